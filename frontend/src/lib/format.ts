// Age of a Unix time (seconds) as a short fixed-English text.
export function formatRelativeTime(t?: number | null, nowMs: number = Date.now()): string {
  if (t === undefined || t === null || t === 0 || !Number.isFinite(t)) return "Never";
  const s = nowMs / 1000 - t;
  if (s < 60) return "Just now";
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  if (s < 86400) return `${Math.floor(s / 3600)}h ago`;
  if (s < 604800) return `${Math.floor(s / 86400)}d ago`;
  return new Date(t * 1000).toLocaleDateString();
}
