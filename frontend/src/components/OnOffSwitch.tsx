// A small on/off button announced as a switch: accent-tinted when on,
// neutral when off. The caller gives the visible word.
export function OnOffSwitch({ enabled, onClick, label, text }: { enabled: boolean; onClick: () => void; label?: string; text: string }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={enabled}
      aria-label={label}
      onClick={onClick}
      className={`min-w-[3.25rem] rounded-md border px-2.5 py-1 text-xs font-semibold ${
        enabled ? "border-accent-500/40 bg-accent-500/15 text-accent-600 dark:text-accent-400" : "theme-bg-elevated theme-border theme-text-muted"
      }`}
    >
      {text}
    </button>
  );
}
