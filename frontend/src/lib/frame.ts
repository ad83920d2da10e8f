// Pure helpers of the application frame: window titles, theme resolution,
// brand colours and deep links.

import type { ConnectionStatus } from "../api/types";

export const PRODUCT_NAME = "VuzeRuduze";
const SEP = " \u2014 ";

export function titleForStatus(status: ConnectionStatus | null | undefined): string {
  const s = status as Record<string, unknown> | null | undefined;
  switch (s?.type) {
    case "Disconnected":
      return PRODUCT_NAME;
    case "Listening":
      return `${PRODUCT_NAME}${SEP}Hosting on ${s.addr}`;
    case "Connecting":
      return `${PRODUCT_NAME}${SEP}Connecting to ${s.target}...`;
    case "VerifyingFingerprint":
      return `${PRODUCT_NAME}${SEP}Verifying ${s.target}`;
    case "Connected":
      return s.mode === "host"
        ? `${PRODUCT_NAME}${SEP}Viewer: ${s.remote_addr}`
        : `${PRODUCT_NAME}${SEP}${s.remote_addr}`;
    case "Error":
      return `${PRODUCT_NAME}${SEP}Error`;
    default:
      return PRODUCT_NAME;
  }
}

export const DARK_QUERY = "(prefers-color-scheme: dark)";

type MatchMedia = ((query: string) => { matches: boolean }) | undefined;

export function resolveTheme(theme: string, matchMedia: MatchMedia = globalThis.matchMedia?.bind(globalThis)): "dark" | "light" {
  if (theme === "dark" || theme === "light") return theme;
  if (typeof matchMedia !== "function") return "dark";
  try {
    return matchMedia(DARK_QUERY).matches ? "dark" : "light";
  } catch {
    return "dark";
  }
}

interface StyleTarget {
  style: { setProperty(name: string, value: string): void };
}

const SHADES: [string, number][] = [
  ["300", 80],
  ["400", 40],
  ["500", 0],
  ["600", -30],
  ["700", -60],
];

export function brandShades(value: string): Record<string, string> | null {
  if (typeof value !== "string" || value.length < 7 || !value.startsWith("#")) return null;
  const channels = [1, 3, 5].map((i) => parseInt(value.slice(i, i + 2), 16));
  if (channels.some((c) => Number.isNaN(c))) return null;
  const out: Record<string, string> = {};
  for (const [shade, delta] of SHADES) {
    out[shade] = channels.map((c) => Math.min(255, Math.max(0, c + delta))).join(" ");
  }
  return out;
}

export function applyBrandColor(
  scale: "primary" | "accent",
  value: string,
  target: StyleTarget | undefined = typeof document !== "undefined" ? document.documentElement : undefined,
): void {
  const shades = brandShades(value);
  if (!shades || !target) return;
  for (const [shade, triplet] of Object.entries(shades)) {
    target.style.setProperty(`--color-${scale}-${shade}`, triplet);
  }
}

const DEEP_LINK = /vuzeruduze:\/\/connect\/(\d{1,15})/;

// The connection ID of the first text holding a connect link, or null.
export function connectionIdFromLinks(urls: readonly unknown[]): string | null {
  for (const url of urls) {
    if (typeof url !== "string") continue;
    const m = DEEP_LINK.exec(url);
    if (m) return m[1];
  }
  return null;
}

export type EffectiveView = "home" | "host" | "connect" | "session";

export function effectiveView(status: ConnectionStatus, view: EffectiveView): EffectiveView {
  if (status.type === "Connected") return "session";
  if (status.type === "VerifyingFingerprint") return view === "session" ? "session" : "connect";
  return view;
}

export function reconnectDelay(attempt: number): number {
  return Math.min(1000 * 2 ** attempt, 30000);
}
