import { useEffect, useRef, type ReactNode, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { createPortal } from "react-dom";

// A modal dialog: rendered into the document body over the whole window,
// announced as a modal dialog named by its heading, keeping the keyboard
// focus inside while it is open and giving it back when it closes. Escape
// closes it only when the caller passes onEscape.

const FOCUSABLE =
  'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

// Open dialogs, innermost last: only the innermost one holds the focus.
const stack: HTMLElement[] = [];

function focusables(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => el.getClientRects().length > 0 || el === document.activeElement);
}

export interface ModalProps {
  labelledBy: string;
  onEscape?: () => void;
  children: ReactNode;
  // Classes of the dialog box itself (width, padding).
  className?: string;
  testId?: string;
  z?: string;
  // Where the focus goes on opening: the first control, or the dialog itself
  // (for a decision that a key pressed a moment too late must not take).
  initialFocus?: "first" | "dialog";
}

export function Modal({ labelledBy, onEscape, children, className = "", testId, z = "z-50", initialFocus = "first" }: ModalProps) {
  const box = useRef<HTMLDivElement>(null);
  const escape = useRef(onEscape);
  escape.current = onEscape;

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const before = document.activeElement as HTMLElement | null;
    stack.push(el);
    const first = initialFocus === "first" ? focusables(el)[0] : undefined;
    (first ?? el).focus();
    const keepInside = (e: FocusEvent) => {
      if (stack[stack.length - 1] !== el) return;
      const target = e.target as Node | null;
      if (target && !el.contains(target)) {
        const list = focusables(el);
        (list[0] ?? el).focus();
      }
    };
    document.addEventListener("focusin", keepInside);
    return () => {
      document.removeEventListener("focusin", keepInside);
      const i = stack.indexOf(el);
      if (i >= 0) stack.splice(i, 1);
      if (before && document.contains(before) && typeof before.focus === "function") before.focus();
    };
  }, []);

  const onKeyDown = (e: ReactKeyboardEvent<HTMLDivElement>) => {
    const el = box.current;
    if (!el || stack[stack.length - 1] !== el) return;
    if (e.key === "Escape") {
      // The dialog owns Escape while it is open, whether or not it closes.
      e.stopPropagation();
      e.nativeEvent.stopImmediatePropagation();
      e.preventDefault();
      escape.current?.();
      return;
    }
    if (e.key !== "Tab") return;
    const list = focusables(el);
    if (list.length === 0) {
      e.preventDefault();
      el.focus();
      return;
    }
    const first = list[0];
    const last = list[list.length - 1];
    const active = document.activeElement;
    if (e.shiftKey && (active === first || active === el)) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && active === last) {
      e.preventDefault();
      first.focus();
    }
  };

  return createPortal(
    <div
      ref={box}
      role="dialog"
      aria-modal="true"
      aria-labelledby={labelledBy}
      tabIndex={-1}
      onKeyDown={onKeyDown}
      data-testid={testId}
      className={`fixed inset-0 ${z} flex items-center justify-center overflow-y-auto bg-black/50 p-3 dark:bg-black/70 outline-none backdrop-blur-sm sm:p-6`}
    >
      <div className={`glass-card inner-glow my-auto w-full animate-scale-in ${className}`} style={{ background: "var(--color-bg-surface)" }}>
        {children}
      </div>
    </div>,
    document.body,
  );
}
