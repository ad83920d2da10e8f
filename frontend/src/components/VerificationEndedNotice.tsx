import { useAppStore } from "../store/appStore";
import { useTranslation } from "../i18n/context";
import { WarningIcon } from "./icons";

// What the person reads when the peer gave up while they were asked about its fingerprint.
const VIEWER_REASONS: Record<string, string> = {
  refused: "fpEnded.hostRefused",
  host_stopped: "fpEnded.hostStopped",
  lost: "fpEnded.connectionLost",
};

export function verificationEndedKey(side: "host" | "viewer", reason: string): string {
  if (side === "host") return "fpEnded.viewerLeft";
  return VIEWER_REASONS[reason] ?? "fpEnded.hostClosed";
}

// Shown on the side whose fingerprint question closed because the peer refused or left.
export function VerificationEndedNotice({ side }: { side: "host" | "viewer" }) {
  const { t } = useTranslation();
  const ended = useAppStore((s) => s.verificationEnded);
  const dismiss = useAppStore((s) => s.dismissVerificationEnded);
  if (!ended || ended.side !== side) return null;
  return (
    <div
      role="alert"
      data-testid="verification-ended"
      className="flex items-start gap-2 rounded-xl border border-amber-500/20 bg-amber-500/10 p-3 text-sm text-amber-700 dark:text-amber-300"
    >
      <WarningIcon size={16} className="mt-0.5 shrink-0" />
      <span className="min-w-0 flex-1 break-words">{t(verificationEndedKey(ended.side, ended.reason))}</span>
      <button type="button" className="shrink-0 text-xs underline" aria-label={t("a11y.close")} onClick={dismiss}>
        ×
      </button>
    </div>
  );
}
