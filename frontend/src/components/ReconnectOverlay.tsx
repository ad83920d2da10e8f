import { useAppStore } from "../store/appStore";
import { useTranslation } from "../i18n/context";

export function ReconnectOverlay() {
  const { t } = useTranslation();
  const attempt = useAppStore((s) => s.reconnectAttempt);
  const cancelReconnect = useAppStore((s) => s.cancelReconnect);
  const setView = useAppStore((s) => s.setView);
  return (
    <div className="fixed inset-0 z-40 flex items-center justify-center bg-black/70 backdrop-blur-[4px]" data-testid="reconnect-overlay">
      <div className="glass-card inner-glow w-full max-w-sm p-8 text-center animate-fade-in">
        <div className="mx-auto mb-5 h-12 w-12 rounded-full border-[3px] border-indigo-500/30 border-t-indigo-500 animate-spin" />
        <h2 className="mb-1 text-lg font-semibold theme-text">{t("conn.reconnecting")}</h2>
        <p className="mb-6 text-sm theme-text-muted" data-testid="reconnect-attempt">
          {t("conn.reconnectAttempt", { n: attempt, max: "5" })}
        </p>
        <button
          type="button"
          className="toolbar-btn toolbar-btn-inactive mx-auto px-5 py-2 text-sm"
          onClick={() => {
            cancelReconnect();
            setView("home");
          }}
        >
          {t("conn.cancelReconnect")}
        </button>
      </div>
    </div>
  );
}
