import { useEffect, useRef, useState } from "react";
import { BackendApi } from "../../api/backend";
import { errorText } from "../../api/shell";
import { ShellWindow } from "../../api/shellWindow";
import { asArray, isRecord } from "../../api/validate";
import { useTranslation } from "../../i18n/context";
import { useAppStore } from "../../store/appStore";
import { PanelFrame } from "../../components/PanelFrame";
import { OnOffSwitch } from "../../components/OnOffSwitch";
import { auditExportName, formatAuditTime, formatRelativeTime } from "../../lib/format";
import type { AuditRecord, SystemInfo, TrustedPeerEntry, UnattendedStatus } from "../../api/types";
import type { PanelProps } from "./SettingsDialog";
import { ErrorText } from "../../components/ErrorText";
import { auditDetails, auditKindLabel, errorLine } from "../../lib/words";

function useLive() {
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  return live;
}

// ---------------------------------------------------------------- unattended

function parseUnattended(raw: unknown): UnattendedStatus {
  if (!isRecord(raw)) throw new Error("Invalid unattended status from backend");
  return { enabled: raw.enabled === true, has_password: raw.has_password === true, auto_accept_trusted: raw.auto_accept_trusted === true };
}

export function UnattendedDialog({ visible, onClose }: PanelProps) {
  const { t } = useTranslation();
  const live = useLive();
  const [status, setStatus] = useState<UnattendedStatus | null>(null);
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  // A refusal of the page's own (a catalogue text) or of the backend (its text, worded when shown).
  const [error, setError] = useState("");
  const [failure, setFailure] = useState("");
  const [success, setSuccess] = useState("");
  const clearMessages = () => {
    setError("");
    setFailure("");
    setSuccess("");
  };

  const load = () =>
    BackendApi.get_unattended_status().then((s) => {
      if (live.current) setStatus(parseUnattended(s));
    });

  useEffect(() => {
    if (visible) load().catch(() => {});
  }, [visible]);

  if (!visible) return null;

  const enable = async () => {
    clearMessages();
    if (password.length < 6) return setError(t("unattended.passwordMinLength"));
    if (password !== confirm) return setError(t("unattended.passwordMismatch"));
    try {
      await BackendApi.set_unattended_password(password);
      if (!live.current) return;
      setPassword("");
      setConfirm("");
      setSuccess(t("unattended.enabledSuccess"));
      await load();
    } catch (e) {
      if (live.current) setFailure(errorText(e));
    }
  };

  const disable = async () => {
    clearMessages();
    try {
      await BackendApi.disable_unattended();
      if (!live.current) return;
      setSuccess(t("unattended.disabledSuccess"));
      await load();
    } catch (e) {
      if (live.current) setFailure(errorText(e));
    }
  };

  const toggleAuto = async () => {
    if (!status) return;
    const next = !status.auto_accept_trusted;
    try {
      await BackendApi.set_unattended_auto_accept_trusted(next);
      if (live.current) setStatus((s) => (s ? { ...s, auto_accept_trusted: next } : s));
    } catch (e) {
      if (live.current) setFailure(errorText(e));
    }
  };

  return (
    <PanelFrame id="unattended" title={t("unattended.title")} onClose={onClose} closeLabel={t("a11y.close")} className="max-w-md">
      {status && (
        <div className="space-y-3">
          <div className="flex items-center gap-2 text-sm theme-text-secondary" data-testid="unattended-state">
            <span className={`inline-block h-2 w-2 rounded-full ${status.enabled ? "bg-emerald-500" : "bg-gray-400"}`} />
            {status.enabled ? t("unattended.enabled") : t("unattended.disabled")}
          </div>
          {status.enabled ? (
            <>
              <div className="flex flex-wrap items-center justify-between gap-2">
                <span className="text-sm theme-text-secondary">{t("unattended.autoAcceptTrusted")}</span>
                <OnOffSwitch
                  enabled={status.auto_accept_trusted}
                  onClick={() => void toggleAuto()}
                  label={t("unattended.autoAcceptTrusted")}
                  text={status.auto_accept_trusted ? t("common.on") : t("common.off")}
                />
              </div>
              <button type="button" onClick={() => void disable()} className="toolbar-btn toolbar-btn-danger w-full py-2 text-sm">
                {t("unattended.disableBtn")}
              </button>
            </>
          ) : (
            <>
              <input
                type="password"
                className="theme-input w-full text-sm"
                placeholder={t("unattended.setPassword")}
                aria-label={t("unattended.setPassword")}
                value={password}
                onChange={(e) => setPassword(e.target.value)}
                autoComplete="new-password"
              />
              <input
                type="password"
                className="theme-input w-full text-sm"
                placeholder={t("unattended.confirmPassword")}
                aria-label={t("unattended.confirmPassword")}
                value={confirm}
                onChange={(e) => setConfirm(e.target.value)}
                autoComplete="new-password"
              />
              <button type="button" onClick={() => void enable()} className="w-full rounded-lg border border-accent-500/40 bg-accent-500/15 py-2 text-sm font-medium text-accent-600 dark:text-accent-300">
                {t("unattended.enableBtn")}
              </button>
            </>
          )}
          {(error || failure) && (
            <p role="alert" className="break-words text-sm text-red-600 dark:text-red-400">
              {error || <ErrorText text={failure} />}
            </p>
          )}
          {success && (
            <p role="status" className="text-sm text-emerald-600 dark:text-emerald-400">
              {success}
            </p>
          )}
        </div>
      )}
    </PanelFrame>
  );
}

// ---------------------------------------------------------------- trusted peers

const ROLES = [
  { value: "admin", label: "peers.admin", desc: "peers.adminDesc", on: "border-orange-500/40 bg-orange-500/15 text-orange-700 dark:text-orange-300" },
  { value: "operator", label: "peers.operator", desc: "peers.operatorDesc", on: "border-accent-500/40 bg-accent-500/15 text-accent-600 dark:text-accent-300" },
  { value: "viewonly", label: "peers.viewOnly", desc: "peers.viewOnlyDesc", on: "border-blue-500/40 bg-blue-500/15 text-blue-700 dark:text-blue-300" },
] as const;

function parsePeer(raw: unknown): TrustedPeerEntry | null {
  if (!isRecord(raw) || typeof raw.fingerprint !== "string") return null;
  const n = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
  return {
    fingerprint: raw.fingerprint,
    name: typeof raw.name === "string" ? raw.name : "",
    first_seen: n(raw.first_seen),
    last_seen: n(raw.last_seen),
    role: typeof raw.role === "string" ? raw.role : "",
  };
}

export function TrustedPeersDialog({ visible, onClose }: PanelProps) {
  const { t } = useTranslation();
  const live = useLive();
  const [peers, setPeers] = useState<TrustedPeerEntry[]>([]);
  const [loading, setLoading] = useState(false);
  const [revoking, setRevoking] = useState<string | null>(null);

  useEffect(() => {
    if (!visible) return;
    setLoading(true);
    BackendApi.get_trusted_peers()
      .then((list) => {
        if (!live.current) return;
        const parsed = asArray(list).map(parsePeer).filter((p): p is TrustedPeerEntry => p !== null);
        setPeers(parsed.sort((a, b) => b.last_seen - a.last_seen));
      })
      .catch(() => {})
      .finally(() => live.current && setLoading(false));
  }, [visible]);

  if (!visible) return null;

  const remove = (fp: string) => {
    BackendApi.remove_trusted_peer(fp).then(() => {
      if (!live.current) return;
      setPeers((list) => list.filter((p) => p.fingerprint !== fp));
      setRevoking(null);
    }, () => {});
  };
  const setRole = (fp: string, role: string) => {
    BackendApi.set_peer_role(fp, role).then(() => {
      if (live.current) setPeers((list) => list.map((p) => (p.fingerprint === fp ? { ...p, role } : p)));
    }, () => {});
  };

  return (
    <PanelFrame id="peers" title={t("peers.title")} onClose={onClose} closeText={t("peers.close")} closeLabel={t("peers.close")}>
      {loading ? (
        <p className="py-4 text-center text-sm theme-text-muted">{t("peers.loading")}</p>
      ) : peers.length === 0 ? (
        <p className="py-4 text-center text-sm theme-text-muted">{t("peers.noPeers")}</p>
      ) : (
        <ul className="max-h-80 space-y-2 overflow-y-auto">
          {peers.map((p) => (
            <li key={p.fingerprint} className="theme-card-subtle space-y-2 p-3" data-testid="peer-card">
              <div className="flex flex-wrap items-start justify-between gap-2">
                <div className="min-w-0 flex-1">
                  <div className="flex items-center gap-1.5">
                    <span className="truncate text-sm font-medium theme-text">{p.name || t("peers.unknownDevice")}</span>
                    <span title={t("home.trusted")} className="inline-block h-1.5 w-1.5 shrink-0 rounded-full bg-emerald-500" />
                  </div>
                  <div className="break-all font-mono text-[11px] theme-text-muted">{p.fingerprint}</div>
                </div>
                {revoking === p.fingerprint ? (
                  <div className="flex shrink-0 gap-1">
                    <button type="button" onClick={() => remove(p.fingerprint)} className="rounded-md bg-red-500/15 px-2 py-1 text-xs font-medium text-red-600 dark:text-red-400">
                      {t("peers.confirm")}
                    </button>
                    <button type="button" onClick={() => setRevoking(null)} className="rounded-md px-2 py-1 text-xs theme-text-muted">
                      {t("peers.cancel")}
                    </button>
                  </div>
                ) : (
                  <button type="button" title={t("names.revokeTrust")} onClick={() => setRevoking(p.fingerprint)} className="shrink-0 rounded-md px-2 py-1 text-xs text-red-600 hover:bg-red-500/10 dark:text-red-400">
                    {t("peers.revoke")}
                  </button>
                )}
              </div>
              <div className="flex flex-wrap items-center gap-1.5" role="group" aria-label={t("peers.role")}>
                <span className="mr-1 text-xs theme-text-muted">{t("peers.role")}</span>
                {ROLES.map((r) => (
                  <button
                    key={r.value}
                    type="button"
                    title={t(r.desc)}
                    aria-pressed={p.role === r.value}
                    onClick={() => setRole(p.fingerprint, r.value)}
                    className={`rounded-md border px-2 py-0.5 text-xs ${p.role === r.value ? r.on : "theme-bg-elevated theme-border theme-text-muted"}`}
                  >
                    {t(r.label)}
                  </button>
                ))}
              </div>
              <div className="flex flex-wrap gap-x-3 text-[11px] theme-text-muted">
                <span>
                  {t("peers.firstSeen")}: {formatRelativeTime(p.first_seen / 1000, Date.now(), t)}
                </span>
                <span>
                  {t("peers.lastSeen")}: {formatRelativeTime(p.last_seen / 1000, Date.now(), t)}
                </span>
              </div>
            </li>
          ))}
        </ul>
      )}
      <p className="mt-3 text-xs theme-text-muted">{t("peers.tofuHint")}</p>
    </PanelFrame>
  );
}

// ---------------------------------------------------------------- audit log

export const AUDIT_FILTERS = ["All", "SessionStarted", "SessionEnded", "InputEvent", "FileTransfer", "ClipboardAccess", "AuthAttempt"];

const BADGE: Record<string, string> = {
  SessionStarted: "border-green-500/40 bg-green-500/15 text-green-800 dark:text-green-300",
  SessionEnded: "border-gray-500/40 bg-gray-500/15 text-gray-700 dark:text-gray-300",
  InputEvent: "border-blue-500/40 bg-blue-500/15 text-blue-700 dark:text-blue-300",
  FileTransfer: "border-purple-500/40 bg-purple-500/15 text-purple-700 dark:text-purple-300",
  ClipboardAccess: "border-yellow-500/40 bg-yellow-500/15 text-yellow-700 dark:text-yellow-300",
  AuthAttempt: "border-orange-500/40 bg-orange-500/15 text-orange-800 dark:text-orange-300",
};

export function AuditEventBadge({ type }: { type: string }) {
  const { t } = useTranslation();
  const cls = Object.prototype.hasOwnProperty.call(BADGE, type) ? BADGE[type] : BADGE.SessionEnded;
  return (
    <span className={`rounded border px-1.5 py-0.5 text-[10px] font-semibold ${cls}`} data-kind={type}>
      {auditKindLabel(t, type)}
    </span>
  );
}

function parseAudit(raw: unknown): AuditRecord | null {
  if (!isRecord(raw)) return null;
  return {
    sequence: typeof raw.sequence === "number" ? raw.sequence : 0,
    timestamp_ms: typeof raw.timestamp_ms === "number" ? raw.timestamp_ms : 0,
    event_type: typeof raw.event_type === "string" ? raw.event_type : "",
    details: typeof raw.details === "string" ? raw.details : "",
  };
}

// The path the export is written to: the shell's save dialog proposes the
// file name; without the dialog the bare name goes to the backend, which
// writes it into its working folder.
async function chooseExportPath(title: string, name: string): Promise<string | null> {
  let chosen: unknown;
  try {
    chosen = await ShellWindow.saveFile(title, name);
  } catch {
    return name;
  }
  return typeof chosen === "string" && chosen !== "" ? chosen : null;
}

// The most records one listing returns: all of them.
const ALL_RECORDS = 4294967295;

export function AuditLogDialog({ visible, onClose }: PanelProps) {
  const { t } = useTranslation();
  const live = useLive();
  const [records, setRecords] = useState<AuditRecord[]>([]);
  const [loading, setLoading] = useState(false);
  const [filter, setFilter] = useState("All");
  const [exporting, setExporting] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  // The number of records a confirmed Clear removes, while it asks.
  const [clearing, setClearing] = useState<number | null>(null);

  const load = (which: string) => {
    setLoading(true);
    BackendApi.get_audit_events(500, which === "All" ? null : which)
      .then((list) => {
        if (live.current) setRecords(asArray(list).map(parseAudit).filter((r): r is AuditRecord => r !== null));
      })
      .catch(() => live.current && setRecords([]))
      .finally(() => live.current && setLoading(false));
  };

  useEffect(() => {
    if (visible) load(filter);
  }, [visible, filter]);

  if (!visible) return null;

  const exportCsv = async () => {
    setExporting(true);
    setMessage(null);
    const name = auditExportName();
    try {
      const path = await chooseExportPath(t("export.saveTitle"), name);
      if (path !== null) {
        const count = await BackendApi.export_audit_csv(path);
        if (live.current) {
          const text = t("auditLog.exported", { count: String(count), filename: path });
          setMessage(text);
          setTimeout(() => live.current && setMessage((m) => (m === text ? null : m)), 4000);
        }
      }
    } catch (e) {
      if (live.current) setMessage(`${t("auditLog.exportFailed")}. ${errorLine(t, errorText(e))}`);
    }
    if (live.current) setExporting(false);
  };

  // Clear removes the whole log, whatever the filter shows: it first asks,
  // naming how many records go.
  const askClear = () => {
    BackendApi.get_audit_events(ALL_RECORDS, null).then(
      (list) => live.current && setClearing(asArray(list).length),
      () => live.current && setClearing(records.length),
    );
  };
  const clear = () => {
    setClearing(null);
    BackendApi.clear_audit_log().then(() => live.current && setRecords([]), () => {});
  };

  const count = records.length;

  return (
    <PanelFrame id="audit" title={t("auditLog.title")} onClose={onClose} closeLabel={t("a11y.close")} className="max-w-2xl">
      {clearing !== null ? (
        <div role="alertdialog" aria-label={t("auditLog.clear")} className="flex flex-wrap items-center gap-2" data-testid="audit-clear-confirm">
          <p className="min-w-0 flex-1 text-xs text-red-700 dark:text-red-300">
            {clearing === 1 ? t("auditClear.askOne") : t("auditClear.askMany", { count: clearing })}
          </p>
          <button type="button" onClick={clear} className="toolbar-btn toolbar-btn-danger px-2.5 py-1 text-xs">
            {t("auditClear.confirm")}
          </button>
          <button type="button" onClick={() => setClearing(null)} className="toolbar-btn toolbar-btn-inactive px-2.5 py-1 text-xs">
            {t("peers.cancel")}
          </button>
        </div>
      ) : (
        <div className="flex flex-wrap items-center gap-2">
          <select aria-label={t("auditLog.title")} className="theme-select text-xs" value={filter} onChange={(e) => setFilter(e.target.value)}>
            {AUDIT_FILTERS.map((f) => (
              <option key={f} value={f}>
                {f === "All" ? t("auditLog.allEvents") : auditKindLabel(t, f)}
              </option>
            ))}
          </select>
          <button type="button" disabled={loading} onClick={() => load(filter)} className="toolbar-btn toolbar-btn-inactive px-2.5 py-1 text-xs disabled:opacity-50">
            {loading ? "..." : t("auditLog.refresh")}
          </button>
          <div className="flex-1" />
          <button
            type="button"
            disabled={exporting || count === 0}
            onClick={() => void exportCsv()}
            className="toolbar-btn toolbar-btn-active px-2.5 py-1 text-xs disabled:cursor-not-allowed disabled:opacity-40"
          >
            {exporting ? t("auditLog.exporting") : t("auditLog.exportCsv")}
          </button>
          <button type="button" disabled={count === 0} onClick={askClear} className="toolbar-btn toolbar-btn-danger px-2.5 py-1 text-xs disabled:cursor-not-allowed disabled:opacity-40">
            {t("auditLog.clear")}
          </button>
        </div>
      )}
      {message && (
        <p role="status" className="mt-2 break-all rounded-md bg-accent-500/10 px-3 py-1.5 text-xs text-accent-600 dark:text-accent-300">
          {message}
        </p>
      )}
      <div className="mt-3 max-h-72 overflow-y-auto">
        {count === 0 ? (
          <p className="py-6 text-center text-sm theme-text-muted">{loading ? t("common.loading") : t("auditLog.noRecords")}</p>
        ) : (
          <ul className="space-y-1.5" data-testid="audit-list">
            {records.map((r, i) => (
              <li key={`${r.sequence}-${i}`} className="theme-card-subtle px-3 py-2">
                <div className="flex flex-wrap items-center gap-2">
                  <AuditEventBadge type={r.event_type} />
                  <span className="font-mono text-xs theme-text-muted">#{r.sequence}</span>
                  <span className="ml-auto font-mono text-[11px] theme-text-muted">{formatAuditTime(r.timestamp_ms)}</span>
                </div>
                <AuditDetails kind={r.event_type} details={r.details} />
              </li>
            ))}
          </ul>
        )}
      </div>
      <p className="mt-2 text-xs theme-text-muted" data-testid="audit-footer">
        {count} {count === 1 ? t("auditLog.record") : t("auditLog.records")}
        {filter !== "All" ? ` (${t("auditLog.filtered")}: ${auditKindLabel(t, filter)})` : ""}
      </p>
    </PanelFrame>
  );
}

// A record's details in words; details of a form the page does not know stay as the backend wrote
// them, marked as English.
function AuditDetails({ kind, details }: { kind: string; details: string }) {
  const { t } = useTranslation();
  const d = auditDetails(t, kind, details);
  return (
    <div className="mt-1 break-all text-xs theme-text-secondary" lang={d.worded ? undefined : "en"} data-details={details}>
      {d.text}
    </div>
  );
}

// ---------------------------------------------------------------- about

function InfoRow({ label, value, mono }: { label: string; value: string; mono?: boolean }) {
  return (
    <div className="flex items-center justify-between gap-3 py-1">
      <span className="shrink-0 text-sm theme-text-muted">{label}</span>
      <span className={`text-right theme-text-secondary ${mono ? "font-mono text-xs" : "text-sm"} break-all`}>{value}</span>
    </div>
  );
}

export function AboutDialog({ visible, onClose }: PanelProps) {
  const { t } = useTranslation();
  const live = useLive();
  const device = useAppStore((s) => s.deviceInfo);
  const [info, setInfo] = useState<SystemInfo | null>(null);

  useEffect(() => {
    if (!visible) return;
    BackendApi.get_system_info()
      .then((s) => {
        if (live.current && isRecord(s)) setInfo({ hostname: String(s.hostname ?? ""), os: typeof s.os === "string" ? s.os : "", version: String(s.version ?? "") });
      })
      .catch(() => {});
  }, [visible]);

  if (!visible) return null;
  const dash = (v: string | undefined | null) => (v ? v : "—");

  return (
    <PanelFrame id="about" title={t("aboutDialog.title")} onClose={onClose} closeText={t("aboutDialog.close")} closeLabel={t("aboutDialog.close")} className="max-w-md">
      <div className="text-center">
        <div className="gradient-text text-2xl font-bold">VuzeRuduze</div>
        <div className="text-sm theme-text-muted">{t("aboutDialog.subtitle")}</div>
        <div className="mt-1 font-mono text-xs theme-text-tertiary">v{device?.version || "0.1.0"}</div>
      </div>
      <div className="mt-4">
        <InfoRow label={t("aboutDialog.hostname")} value={dash(device?.hostname)} />
        <InfoRow label={t("aboutDialog.os")} value={dash(info?.os || device?.os)} />
        <InfoRow label={t("aboutDialog.fingerprintLabel")} value={dash(device?.fingerprint)} mono />
      </div>
      <div className="mt-3 space-y-1 border-t pt-3 text-xs theme-text-muted theme-border-subtle">
        <p>{t("aboutDialog.techStack")}</p>
        <p>{t("aboutDialog.protocols")}</p>
      </div>
      <p className="mt-3 border-t pt-3 text-center text-xs theme-text-faint theme-border-subtle">{t("aboutDialog.copyright", { year: new Date().getFullYear() })}</p>
    </PanelFrame>
  );
}
