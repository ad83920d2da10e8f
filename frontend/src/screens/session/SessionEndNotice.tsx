import type { ConnectionStatus } from "../../api/types";
import { useTranslation } from "../../i18n/context";
import { WarningIcon } from "../../components/icons";

// Why a viewed session ended, when the viewer did not end it and it was not
// merely lost (a lost one reconnects instead).
export interface SessionEnd {
  reason: "kicked" | "host_stopped" | "host_ended" | "stream_failed";
  detail: string;
}

export function sessionEndOf(status: ConnectionStatus): SessionEnd | null {
  if (status.type !== "Disconnected") return null;
  const detail = status.end_detail ?? "";
  if (status.end_reason === "stream_failed") return { reason: "stream_failed", detail };
  if (status.ended_by_peer !== true) return null;
  switch (status.end_reason) {
    case "kicked":
    case "host_stopped":
      return { reason: status.end_reason, detail: "" };
    default:
      // A host that names no reason (an older one) still ended the session.
      return { reason: "host_ended", detail: "" };
  }
}

const KEYS: Record<SessionEnd["reason"], string> = {
  kicked: "sessionEnd.kicked",
  host_stopped: "sessionEnd.hostStopped",
  host_ended: "sessionEnd.hostEnded",
  stream_failed: "sessionEnd.streamFailed",
};

// Shown on the screen the viewer comes back to, until closed or left.
export function SessionEndNotice({ end, onClose }: { end: SessionEnd; onClose: () => void }) {
  const { t } = useTranslation();
  return (
    <div
      role="status"
      data-testid="session-end-notice"
      data-reason={end.reason}
      className="mb-4 flex items-start gap-2 rounded-xl border border-yellow-500/20 bg-yellow-500/10 p-3 text-sm text-yellow-700 animate-fade-in dark:text-yellow-400"
    >
      <WarningIcon size={16} className="mt-0.5 shrink-0" />
      <span className="min-w-0 flex-1 break-words">
        {t(KEYS[end.reason])}
        {end.detail !== "" && <span lang="en" title={t("errors.detail")} className="mt-1 block font-mono text-xs opacity-75">{end.detail}</span>}
      </span>
      <button type="button" aria-label={t("a11y.close")} onClick={onClose} className="shrink-0 px-1 leading-none opacity-75 hover:opacity-100">
        ×
      </button>
    </div>
  );
}
