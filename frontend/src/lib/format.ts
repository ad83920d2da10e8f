// Short texts for times, sizes and rates, and the small formatting rules
// the screens share.
import { makeT, type TFunction } from "../i18n/translate";

const english = makeT("en");

// Age of a Unix time (seconds) as a short text in the language of `tr`
// (English without one).
export function formatRelativeTime(t?: number | null, nowMs: number = Date.now(), tr: TFunction = english): string {
  if (t === undefined || t === null || t === 0 || !Number.isFinite(t)) return tr("common.never");
  const s = nowMs / 1000 - t;
  if (s < 60) return tr("common.justNow");
  if (s < 3600) return tr("common.mAgo", { n: Math.floor(s / 60) });
  if (s < 86400) return tr("common.hAgo", { n: Math.floor(s / 3600) });
  if (s < 604800) return tr("common.dAgo", { n: Math.floor(s / 86400) });
  return new Date(t * 1000).toLocaleDateString();
}

// The history panel's age: like formatRelativeTime, by whole minutes, and
// never "Never".
export function formatHistoryAge(lastConnected: number, nowMs: number = Date.now(), tr: TFunction = english): string {
  const t = Number.isFinite(lastConnected) ? lastConnected : 0;
  const m = Math.floor((nowMs - t * 1000) / 60000);
  if (m < 1) return tr("common.justNow");
  if (m < 60) return tr("common.mAgo", { n: m });
  const h = Math.floor(m / 60);
  if (h < 24) return tr("common.hAgo", { n: h });
  const d = Math.floor(h / 24);
  if (d < 7) return tr("common.dAgo", { n: d });
  return new Date(t * 1000).toLocaleDateString();
}

const num = (n: unknown): number => (typeof n === "number" && Number.isFinite(n) ? n : 0);

// Sizes count in powers of 1024.
export function formatSize(bytes: number): string {
  const n = num(bytes);
  if (n < 1024) return `${n} B`;
  if (n < 1024 ** 2) return `${(n / 1024).toFixed(1)} KB`;
  if (n < 1024 ** 3) return `${(n / 1024 ** 2).toFixed(1)} MB`;
  return `${(n / 1024 ** 3).toFixed(1)} GB`;
}

// Rates count in powers of 1000.
export function formatRate(bytesPerSecond: number): string {
  const n = num(bytesPerSecond);
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(1)} MB/s`;
  if (n >= 1000) return `${Math.round(n / 1000)} KB/s`;
  return `${n} B/s`;
}

// A connection ID in three groups of three: the first run of nine digits
// is regrouped, everything else stays as it is.
export function groupConnectionId(id: string): string {
  return String(id ?? "").replace(/\d{9}/, (d) => `${d.slice(0, 3)} ${d.slice(3, 6)} ${d.slice(6)}`);
}

export const INVITE_PREFIX = "vuzeruduze://connect/";

// Minutes and two-digit seconds since a Unix time in seconds.
export function formatElapsed(startedAt: number, nowMs: number = Date.now()): string {
  const s = Math.max(0, Math.floor(nowMs / 1000 - num(startedAt)));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

const pad = (n: number, w = 2) => String(n).padStart(w, "0");

// Local date and time of a Unix time in milliseconds: YYYY-MM-DD HH:MM:SS.
export function formatAuditTime(ms: number): string {
  const d = new Date(num(ms));
  return `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

// The audit export's file name, from the current time in UTC.
export function auditExportName(nowMs: number = Date.now()): string {
  const d = new Date(nowMs);
  const stamp = `${pad(d.getUTCFullYear(), 4)}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}T${pad(d.getUTCHours())}-${pad(d.getUTCMinutes())}-${pad(d.getUTCSeconds())}`;
  return `audit-export-${stamp}.csv`;
}

// Transfer figures: whole percent (halves up) and MB/s with one decimal.
export function transferPercent(done: number, total: number): number {
  const t = num(total);
  if (t <= 0) return 0;
  return Math.floor((num(done) / t) * 100 + 0.5);
}

export function transferSpeed(speedBps: number): string {
  const s = num(speedBps);
  if (s <= 0) return "0.0";
  return (Math.floor((s / 8 / 1_000_000) * 10 + 0.5) / 10).toFixed(1);
}

// The file name part of a path: after the last "/" or "\", or the whole
// path when that part is empty.
export function baseName(path: string): string {
  const part = path.split(/[\\/]/).pop() ?? "";
  return part === "" ? path : part;
}

// Quality names as the host setup shows them: first letter upper case.
export function capitalise(word: string): string {
  return word === "" ? "" : word[0].toUpperCase() + word.slice(1).toLowerCase();
}

// The current rates between two metrics snapshots (the counters' change
// divided by the time between them): bytes per second each way and frames
// per second captured and encoded; null when no time passed.
export function snapshotRates(
  prev: SnapshotCounters | null,
  next: SnapshotCounters,
): { up: number; down: number; captureFps: number; encodeFps: number } | null {
  if (!prev) return null;
  const dt = num(next.uptime_secs) - num(prev.uptime_secs);
  if (!(dt > 0)) return null;
  const rate = (k: keyof SnapshotCounters) => Math.max(0, num(next[k]) - num(prev[k])) / dt;
  return {
    up: Math.round(rate("bytes_sent_total")),
    down: Math.round(rate("bytes_received_total")),
    captureFps: rate("frames_captured"),
    encodeFps: rate("frames_encoded"),
  };
}

interface SnapshotCounters {
  uptime_secs: number;
  bytes_sent_total: number;
  bytes_received_total: number;
  frames_captured?: number;
  frames_encoded?: number;
}
