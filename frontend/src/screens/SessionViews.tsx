import { useAppStore } from "../store/appStore";
import { useTranslation } from "../i18n/context";
import { FingerprintDialog } from "../components/FingerprintDialog";

// Session views: the full viewer and host views are built separately; these
// keep the routes, the status and the way out of a session.

export function HostSessionView() {
  const { t } = useTranslation();
  const status = useAppStore((s) => s.connectionStatus);
  const hostPending = useAppStore((s) => s.hostPendingFingerprint);
  const stopHosting = useAppStore((s) => s.stopHosting);
  const acceptHostFingerprint = useAppStore((s) => s.acceptHostFingerprint);
  const rejectHostFingerprint = useAppStore((s) => s.rejectHostFingerprint);
  const line =
    status.type === "Listening"
      ? `${t("session.listeningOn")} ${status.addr}`
      : status.type === "VerifyingFingerprint"
        ? t("session.verifyingViewer")
        : status.type === "Connected"
          ? `${t("session.connected")} ${status.remote_addr}`
          : t("session.waitingViewer");
  return (
    <div className="space-y-4" data-testid="host-session-view">
      <h2 className="text-base font-semibold theme-text">{t("session.hostSession")}</h2>
      <p className="font-mono text-sm theme-text-secondary">{line}</p>
      <button type="button" className="toolbar-btn toolbar-btn-danger w-full py-2 text-sm" onClick={() => void stopHosting()}>
        {t("session.stopHosting")}
      </button>
      {status.type === "VerifyingFingerprint" && hostPending && (
        <FingerprintDialog
          fingerprint={hostPending.fingerprint}
          isTrusted={hostPending.is_trusted}
          peerName={hostPending.peer_name}
          target={status.target}
          loading={false}
          onAccept={() => void acceptHostFingerprint()}
          onReject={() => void rejectHostFingerprint()}
        />
      )}
    </div>
  );
}

export function ViewerSessionView() {
  const { t } = useTranslation();
  const status = useAppStore((s) => s.connectionStatus);
  const disconnectSession = useAppStore((s) => s.disconnectSession);
  const viewer = status.type === "Connected" && (status.mode === "viewer" || status.mode === "support-viewer");
  if (!viewer) return <HostSessionView />;
  return (
    <div className="flex h-full w-full flex-col bg-black" data-testid="viewer-session-view">
      <div className="flex items-center justify-between px-3 py-2 theme-bg-subtle">
        <span className="font-mono text-sm theme-text-secondary" data-testid="viewer-remote">
          {status.remote_addr}
        </span>
        <button type="button" className="toolbar-btn toolbar-btn-danger" onClick={() => void disconnectSession()}>
          {t("session.disconnect")}
        </button>
      </div>
      <div className="flex-1" />
    </div>
  );
}
