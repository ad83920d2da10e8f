import { Modal } from "./Modal";
import { useTranslation } from "../i18n/context";
import { ShieldCheckIcon, Spinner, WarningIcon } from "./icons";

export interface FingerprintDialogProps {
  fingerprint: string;
  isTrusted: boolean;
  peerName?: string | null;
  target?: string | null;
  loading: boolean;
  onAccept: () => void;
  onReject: () => void;
}

// Modal in which the user compares a peer's fingerprint and accepts or rejects it.
// It has no close control and handles no keys: it ends when its caller stops
// showing it.
export function FingerprintDialog(props: FingerprintDialogProps) {
  const { t } = useTranslation();
  const { fingerprint, isTrusted, peerName, target, loading, onAccept, onReject } = props;
  return (
    <Modal labelledBy="fp-title" className="max-w-md p-6" initialFocus="dialog">
      <div>
        <div className="mb-4 flex items-center gap-3">
          <div
            className={`flex h-11 w-11 shrink-0 items-center justify-center rounded-full ${
              isTrusted ? "bg-emerald-500/15 text-emerald-600 dark:text-emerald-400" : "bg-amber-500/15 text-amber-600 dark:text-amber-400"
            }`}
          >
            {isTrusted ? <ShieldCheckIcon size={22} /> : <WarningIcon size={22} />}
          </div>
          <div className="min-w-0">
            <h2 id="fp-title" className="text-base font-semibold theme-text">
              {t("fp.verifyIdentity")}
            </h2>
            {target ? <p className="truncate font-mono text-xs theme-text-muted">{target}</p> : null}
          </div>
        </div>

        {isTrusted ? (
          <div className="mb-4 rounded-xl border border-emerald-500/20 bg-emerald-500/10 px-3 py-2 text-xs text-emerald-700 dark:text-emerald-400">
            {t("fp.previouslyVerified")}
            {peerName ? ` (${peerName})` : ""}
          </div>
        ) : (
          <div className="mb-4 rounded-xl border border-amber-500/20 bg-amber-500/10 px-3 py-2 text-xs text-amber-700 dark:text-amber-400">
            {t("fp.newDevice")}
          </div>
        )}

        <div className="theme-card-subtle mb-5 p-3">
          <div className="mb-1 text-[10px] font-semibold uppercase tracking-wider theme-text-muted">
            {t("fp.deviceFingerprint")}
          </div>
          <div className="select-all break-all font-mono text-sm theme-text" data-testid="fp-value">
            {fingerprint}
          </div>
        </div>

        <div className="grid grid-cols-2 gap-3">
          <button
            type="button"
            disabled={loading}
            onClick={onReject}
            className="toolbar-btn toolbar-btn-danger py-2.5 text-sm disabled:cursor-not-allowed disabled:opacity-40"
          >
            {t("fp.rejectBtn")}
          </button>
          <button
            type="button"
            disabled={loading}
            onClick={onAccept}
            className="btn-premium flex items-center justify-center gap-2 rounded-lg py-2.5 text-sm font-medium text-white"
          >
            {loading ? (
              <>
                <Spinner />
                {t("fp.connectingBtn")}
              </>
            ) : (
              t("fp.acceptBtn")
            )}
          </button>
        </div>
      </div>
    </Modal>
  );
}
