import type { ReactNode } from "react";
import { Modal } from "./Modal";

// The frame of the home screen's panels: a modal dialog with a title, a
// close control and a body. Escape closes it like the close control.
export function PanelFrame(props: {
  id: string;
  title: ReactNode;
  onClose: () => void;
  // Visible text of the close control; "✕" is labelled by closeLabel.
  closeText?: string;
  closeLabel: string;
  children?: ReactNode;
  className?: string;
  footer?: ReactNode;
}) {
  const { id, title, onClose, closeText, closeLabel, children, className = "max-w-lg", footer } = props;
  return (
    <Modal labelledBy={`${id}-title`} onEscape={onClose} testId={`${id}-dialog`} className={`flex max-h-[calc(100vh-1.5rem)] flex-col p-0 ${className}`}>
      <div className="flex items-center justify-between gap-3 border-b px-5 py-3.5 theme-border-subtle">
        <h2 id={`${id}-title`} className="min-w-0 truncate text-sm font-semibold theme-text">
          {title}
        </h2>
        {closeText ? (
          <button type="button" onClick={onClose} className="shrink-0 rounded-md px-2 py-1 text-xs theme-text-muted hover:theme-text">
            {closeText}
          </button>
        ) : (
          <button type="button" onClick={onClose} aria-label={closeLabel} title={closeLabel} className="shrink-0 rounded-md px-2 py-1 text-sm theme-text-muted hover:theme-text">
            ✕
          </button>
        )}
      </div>
      {children !== undefined && <div className="min-h-0 flex-1 overflow-y-auto px-5 py-4">{children}</div>}
      {footer}
    </Modal>
  );
}
