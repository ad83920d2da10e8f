import { useAppStore } from "../store/appStore";
import { useTranslation } from "../i18n/context";
import { Modal } from "./Modal";

export function ReconnectOverlay() {
  const { t } = useTranslation();
  const attempt = useAppStore((s) => s.reconnectAttempt);
  const cancelReconnect = useAppStore((s) => s.cancelReconnect);
  const setView = useAppStore((s) => s.setView);
  return (
    <Modal labelledBy="reconnect-title" testId="reconnect-overlay" z="z-40" className="max-w-sm p-8 text-center">
      <div className="mx-auto mb-5 h-12 w-12 rounded-full border-[3px] border-brand-500/30 border-t-brand-500 animate-spin" />
      <h2 id="reconnect-title" className="mb-1 text-lg font-semibold theme-text">
        {t("conn.reconnecting")}
      </h2>
      <p className="mb-6 text-sm theme-text-muted" data-testid="reconnect-attempt" aria-live="polite">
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
    </Modal>
  );
}
