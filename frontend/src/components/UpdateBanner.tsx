import { useEffect, useRef, useState } from "react";
import { useTranslation } from "../i18n/context";
import { ShellApi, type UpdateProgressEvent } from "../api/shellCommands";
import { DownloadIcon } from "./icons";

export interface UpdateBannerProps {
  manualCheck?: boolean;
  onManualCheckDone?: () => void;
}

const validRecord = (r: unknown): r is { rid: number; version: string } =>
  !!r && typeof r === "object" && typeof (r as { version?: unknown }).version === "string";

export function UpdateBanner({ manualCheck, onManualCheckDone }: UpdateBannerProps) {
  const { t } = useTranslation();
  const [available, setAvailable] = useState(false);
  const [version, setVersion] = useState("");
  const [installing, setInstalling] = useState(false);
  const [progress, setProgress] = useState(0);
  const [installed, setInstalled] = useState(false);
  const [dismissed, setDismissed] = useState(false);

  const mounted = useRef(false);
  useEffect(() => {
    const firstRun = !mounted.current;
    mounted.current = true;
    if (!firstRun && !manualCheck) return;
    let live = true;
    (async () => {
      try {
        const record = await ShellApi.checkForUpdate();
        if (live && validRecord(record)) {
          setAvailable(true);
          setVersion(record.version);
        }
      } catch {
        // no banner
      }
      onManualCheckDone?.();
    })();
    return () => {
      live = false;
    };
    // A check runs on mount and whenever a manual check is asked for.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [manualCheck]);

  const install = async () => {
    setInstalling(true);
    setProgress(0);
    try {
      const record = await ShellApi.checkForUpdate();
      if (!validRecord(record)) {
        // Nothing to install after all: back to the offer.
        setInstalling(false);
        return;
      }
      let total = 0;
      let received = 0;
      await ShellApi.downloadAndInstall(record.rid, (e: UpdateProgressEvent) => {
        if (e?.event === "Started") {
          const len = e.data?.contentLength;
          total = typeof len === "number" && len > 0 ? len : 0;
        } else if (e?.event === "Progress") {
          const chunk = e.data?.chunkLength;
          received += typeof chunk === "number" ? chunk : 0;
          if (total > 0) setProgress(Math.round((received / total) * 100));
        } else if (e?.event === "Finished") {
          setProgress(100);
        }
      });
      setInstalled(true);
    } catch {
      setInstalling(false);
    }
  };

  if (dismissed || !available) return null;
  return (
    <div className="mb-4 flex items-center justify-between gap-3 rounded-xl border border-primary-500/20 bg-primary-600/10 p-3 animate-fade-in">
      <div className="flex min-w-0 items-center gap-3">
        <div className="flex h-8 w-8 shrink-0 items-center justify-center rounded-lg bg-primary-500/15 text-primary-400">
          <DownloadIcon size={16} />
        </div>
        <div className="min-w-0">
          <div className="text-sm theme-text">
            {t("update.available")} <span className="text-primary-400">v{version}</span>
          </div>
          {installing && !installed && (
            <div className="mt-1.5 h-1.5 w-48 overflow-hidden rounded-full bg-primary-500/15">
              <div className="h-full bg-primary-500 transition-all duration-300" style={{ width: `${progress}%` }} />
            </div>
          )}
        </div>
      </div>
      <div className="flex shrink-0 items-center gap-2 text-xs">
        {installed ? (
          <button type="button" className="btn-premium rounded-lg px-3 py-1.5 font-medium text-white" onClick={() => ShellApi.restart().catch(() => {})}>
            {t("update.restart")}
          </button>
        ) : installing ? (
          <span className="theme-text-muted">
            {t("update.downloading")} {progress}%
          </span>
        ) : (
          <>
            <button type="button" className="btn-premium rounded-lg px-3 py-1.5 font-medium text-white" onClick={() => void install()}>
              {t("update.installBtn")}
            </button>
            <button type="button" className="theme-text-muted hover:theme-text-secondary px-2 py-1.5" onClick={() => setDismissed(true)}>
              {t("update.dismiss")}
            </button>
          </>
        )}
      </div>
    </div>
  );
}
