// Frame for the home screen's panels whose contents are not built yet.
export function PanelPlaceholder({ title, onClose }: { title: string; onClose: () => void }) {
  return (
    <div className="theme-card-subtle mt-2 p-4" data-testid="panel">
      <div className="flex items-center justify-between">
        <h3 className="text-sm font-semibold theme-text">{title}</h3>
        <button type="button" onClick={onClose} className="theme-text-muted hover:theme-text" aria-label="Close">
          ✕
        </button>
      </div>
    </div>
  );
}
