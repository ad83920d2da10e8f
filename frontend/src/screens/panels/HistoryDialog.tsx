import { useEffect, useState } from "react";
import { BackendApi } from "../../api/backend";
import { useTranslation } from "../../i18n/context";
import { PanelFrame } from "../../components/PanelFrame";
import { formatHistoryAge } from "../../lib/format";
import { asArray, isRecord } from "../../api/validate";
import { peerLabel } from "../../lib/words";
import type { ConnectionHistoryEntry } from "../../api/types";

export interface HistoryDialogProps {
  visible: boolean;
  onClose: () => void;
  onConnect: (address: string, mode: string) => void;
}

function parseEntry(raw: unknown): ConnectionHistoryEntry | null {
  if (!isRecord(raw) || typeof raw.address !== "string") return null;
  return {
    address: raw.address,
    label: typeof raw.label === "string" ? raw.label : "",
    mode: typeof raw.mode === "string" ? raw.mode : "",
    fingerprint: typeof raw.fingerprint === "string" ? raw.fingerprint : "",
    last_connected: typeof raw.last_connected === "number" ? raw.last_connected : 0,
    connect_count: typeof raw.connect_count === "number" ? raw.connect_count : 0,
    mac_address: typeof raw.mac_address === "string" ? raw.mac_address : undefined,
  };
}

export function HistoryDialog({ visible, onClose, onConnect }: HistoryDialogProps) {
  const { t } = useTranslation();
  const [entries, setEntries] = useState<ConnectionHistoryEntry[]>([]);
  const [woke, setWoke] = useState<string | null>(null);

  const load = () =>
    BackendApi.get_connection_history()
      .then((list) => setEntries(asArray(list).map(parseEntry).filter((e): e is ConnectionHistoryEntry => e !== null)))
      .catch(() => {});

  useEffect(() => {
    if (visible) void load();
  }, [visible]);

  if (!visible) return null;

  const remove = (address: string) => {
    BackendApi.remove_connection_history(address).then(load, () => {});
  };
  const clearAll = () => {
    BackendApi.clear_connection_history().then(() => setEntries([]), () => {});
  };
  const wake = (mac: string) => {
    BackendApi.wake_on_lan(mac).then(() => {
      setWoke(mac);
      setTimeout(() => setWoke(null), 3000);
    }, () => {});
  };

  return (
    <PanelFrame id="history" title={t("history.title")} onClose={onClose} closeLabel={t("a11y.close")}>
      {entries.length > 0 && (
        <div className="mb-2 flex justify-end">
          <button type="button" onClick={clearAll} className="rounded-md px-2 py-1 text-xs text-red-500 hover:bg-red-500/10 dark:text-red-400">
            {t("history.clearAll")}
          </button>
        </div>
      )}
      <div className="max-h-64 overflow-y-auto">
        {entries.length === 0 ? (
          <p className="py-6 text-center text-sm theme-text-muted">{t("history.noHistory")}</p>
        ) : (
          <ul className="space-y-1.5" data-testid="history-list">
            {entries.map((e) => (
              <li key={e.address} className="group theme-card-subtle flex flex-wrap items-center gap-2 px-3 py-2" data-testid="history-entry">
                <div className="min-w-0 flex-1">
                  <div className="flex items-center gap-2">
                    <span className="truncate text-sm font-medium theme-text" title={peerLabel(t, e.label || e.address)}>{peerLabel(t, e.label || e.address)}</span>
                    <span
                      className={`shrink-0 rounded px-1.5 py-0.5 text-[10px] font-semibold ${
                        e.mode === "id" ? "bg-brand-500/15 text-brand-600 dark:text-brand-300" : "bg-sky-500/15 text-sky-700 dark:text-sky-300"
                      }`}
                    >
                      {e.mode === "id" ? t("history.idBadge") : t("history.directBadge")}
                    </span>
                  </div>
                  <div className="flex flex-wrap gap-x-2 text-xs theme-text-muted">
                    <span className="break-all font-mono">{e.address}</span>
                    <span>{formatHistoryAge(e.last_connected, Date.now(), t)}</span>
                    {e.connect_count > 1 && <span>({e.connect_count}x)</span>}
                  </div>
                </div>
                <div className="flex shrink-0 items-center gap-1 opacity-100 sm:opacity-0 sm:group-hover:opacity-100 sm:group-focus-within:opacity-100">
                  {e.mac_address && (
                    <button
                      type="button"
                      disabled={woke === e.mac_address}
                      onClick={() => wake(e.mac_address!)}
                      className={`rounded-md px-2 py-1 text-xs ${woke === e.mac_address ? "text-emerald-500" : "text-yellow-600 dark:text-yellow-400"}`}
                    >
                      {woke === e.mac_address ? t("history.wolSent") : t("history.wakeBtn")}
                    </button>
                  )}
                  <button type="button" onClick={() => onConnect(e.address, e.mode)} className="toolbar-btn toolbar-btn-active px-2.5 py-1 text-xs">
                    {t("history.connectBtn")}
                  </button>
                  <button type="button" onClick={() => remove(e.address)} aria-label={`${t("a11y.remove")} ${e.address}`} className="rounded-md px-2 py-1 text-xs theme-text-muted hover:text-red-500">
                    ✕
                  </button>
                </div>
              </li>
            ))}
          </ul>
        )}
      </div>
    </PanelFrame>
  );
}
