import { useEffect, useRef, useState, type ReactNode } from "react";
import { ShellWindow } from "../../api/shellWindow";
import { isTextTarget } from "../../lib/input";
import { OnOffSwitch } from "../../components/OnOffSwitch";
import { useTranslation } from "../../i18n/context";

// Small shared pieces of the session views: toolbar buttons, the host's
// rows and switches, the cursor figure, and the window-wide shortcuts and
// fullscreen control.

export function ToolbarButton(props: {
  active: boolean;
  onClick: () => void;
  title: string;
  children: ReactNode;
  variant?: "danger" | "warn";
}) {
  const { active, onClick, title, children, variant } = props;
  const tone =
    variant === "danger"
      ? "border border-red-500/40 bg-red-500/10 text-red-500 dark:text-red-400"
      : variant === "warn"
        ? "border border-yellow-500/40 bg-yellow-500/10 text-yellow-600 dark:text-yellow-400"
        : active
          ? "toolbar-btn-active"
          : "toolbar-btn-inactive";
  return (
    <button type="button" className={`toolbar-btn ${tone} px-2 py-1 text-xs`} title={title} aria-label={title} aria-pressed={active} onClick={onClick}>
      {children}
    </button>
  );
}

// A hidden row keeps its place, so that the controls below stay where the pointer is while
// figures come and go.
export function MetricRow({ label, value, warn, hidden }: { label: string; value: string; warn?: boolean; hidden?: boolean }) {
  return (
    <div className={`flex items-center justify-between gap-2 text-xs${hidden ? " invisible" : ""}`} aria-hidden={hidden || undefined}>
      <span className="theme-text-muted">{label}</span>
      <span className={`font-mono ${warn ? "text-yellow-600 dark:text-yellow-400" : "theme-text-secondary"}`}>{value}</span>
    </div>
  );
}

export function ControlRow({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="flex items-center justify-between gap-3 py-1">
      <span className="text-sm theme-text-secondary">{label}</span>
      {children}
    </div>
  );
}

export function ToggleSwitch({ enabled, onClick, label }: { enabled: boolean; onClick: () => void; label?: string }) {
  const { t } = useTranslation();
  return <OnOffSwitch enabled={enabled} onClick={onClick} label={label} text={enabled ? t("session.on") : t("session.off")} />;
}

const ARROW = "M5 3l14 8-6.5 1.5L10 19z";

export function CursorIcon({ shape }: { shape: string }) {
  const c = "#34d399";
  let body: ReactNode;
  switch (shape) {
    case "pointer":
      body = <path d="M9 11V4.5a1.5 1.5 0 0 1 3 0V10l5 1.2a2 2 0 0 1 1.5 2.3L17.5 20H10l-4-5.5a1.4 1.4 0 0 1 2.2-1.7L9 14z" fill={c} stroke="#000" strokeWidth={1.2} />;
      break;
    case "text":
      body = <path d="M9 4h6M12 4v16M9 20h6" stroke={c} strokeWidth={2} fill="none" />;
      break;
    case "wait":
      body = (
        <g stroke={c} strokeWidth={2} fill="none">
          <circle cx="12" cy="12" r="8" />
          <path d="M12 7v5l3 2" />
        </g>
      );
      break;
    case "crosshair":
      body = (
        <g stroke={c} strokeWidth={2} fill="none">
          <circle cx="12" cy="12" r="5" />
          <path d="M12 2v5M12 17v5M2 12h5M17 12h5" />
        </g>
      );
      break;
    case "move":
      body = <path d="M12 2l3 3h-2v6h6V9l3 3-3 3v-2h-6v6h2l-3 3-3-3h2v-6H5v2l-3-3 3-3v2h6V5H9z" fill={c} />;
      break;
    case "not-allowed":
      body = (
        <g stroke="#ef4444" strokeWidth={2} fill="none">
          <circle cx="12" cy="12" r="8" />
          <path d="M6.5 6.5l11 11" />
        </g>
      );
      break;
    default:
      body = <path d={ARROW} fill={c} stroke="#000" strokeWidth={1.2} />;
  }
  return (
    <svg width={20} height={20} viewBox="0 0 24 24" aria-hidden="true" data-testid="cursor-icon" data-shape={shape}>
      {body}
    </svg>
  );
}

export interface ShortcutHandlers {
  onEscape?: () => void;
  onDisconnect?: () => void;
  onTogglePause?: () => void;
  onToggleClipboard?: () => void;
  onToggleAudio?: () => void;
  onToggleRecording?: () => void;
  onToggleFileTransfer?: () => void;
  onToggleChat?: () => void;
}

const BY_KEY: Record<string, keyof ShortcutHandlers> = {
  d: "onDisconnect",
  p: "onTogglePause",
  c: "onToggleClipboard",
  a: "onToggleAudio",
  r: "onToggleRecording",
  f: "onToggleFileTransfer",
  m: "onToggleChat",
};

// The window-wide local shortcuts. The handlers of the latest render are
// used; changing them registers nothing anew.
export function useSessionShortcuts(handlers: ShortcutHandlers, enabled = true) {
  const current = useRef(handlers);
  current.current = handlers;
  useEffect(() => {
    if (!enabled) return;
    const onKey = (e: KeyboardEvent) => {
      if (isTextTarget(e.target)) return;
      if (e.key === "Escape") {
        e.preventDefault();
        current.current.onEscape?.();
        return;
      }
      if (e.ctrlKey && e.shiftKey) {
        const name = BY_KEY[String(e.key).toLowerCase()];
        if (!name) return;
        e.preventDefault();
        current.current[name]?.();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [enabled]);
}

// Fullscreen through the shell; the state is what the shell last confirmed.
export function useFullscreenControl(enabled = true) {
  const [isFullscreen, setIsFullscreen] = useState(false);
  const state = useRef(false);
  state.current = isFullscreen;
  const on = useRef(enabled);
  on.current = enabled;

  const set = async (value: boolean) => {
    if (!on.current) return;
    try {
      await ShellWindow.setFullscreen(value);
      setIsFullscreen(value);
    } catch {
      // refused: nothing changes
    }
  };
  const toggle = useRef(() => void set(!state.current));
  toggle.current = () => void set(!state.current);

  useEffect(() => {
    if (!enabled) return;
    let live = true;
    ShellWindow.isFullscreen()
      .then((v) => live && typeof v === "boolean" && setIsFullscreen(v))
      .catch(() => {});
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "F11") return;
      e.preventDefault();
      toggle.current();
    };
    window.addEventListener("keydown", onKey);
    return () => {
      live = false;
      window.removeEventListener("keydown", onKey);
      // Leaving the viewer (a dropped connection, the view going away)
      // leaves fullscreen too.
      if (state.current) {
        ShellWindow.setFullscreen(false)
          .then(() => setIsFullscreen(false))
          .catch(() => {});
      }
    };
  }, [enabled]);

  return {
    isFullscreen,
    toggleFullscreen: () => toggle.current(),
    exitFullscreen: async () => {
      if (state.current) await set(false);
    },
  };
}
