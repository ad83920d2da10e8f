import { describe, expect, it } from "vitest";
import { formatRelativeTime } from "../../src/lib/format";
import {
  applyBrandColor,
  connectionIdFromLinks,
  effectiveView,
  reconnectDelay,
  resolveTheme,
  titleForStatus,
} from "../../src/lib/frame";
import type { ConnectionStatus } from "../../src/api/types";

describe("formatRelativeTime", () => {
  const now = 1_800_000_000_000; // ms
  const ago = (s: number) => now / 1000 - s;

  it.each([
    ["0", 0, "Never"],
    ["absent", undefined, "Never"],
    ["null", null, "Never"],
    ["not a number", Number.NaN, "Never"],
    ["59 s ago", ago(59), "Just now"],
    ["59.9 s ago", ago(59.9), "Just now"],
    ["60 s ago", ago(60), "1m ago"],
    ["3599 s ago", ago(3599), "59m ago"],
    ["3600 s ago", ago(3600), "1h ago"],
    ["86399 s ago", ago(86399), "23h ago"],
    ["86400 s ago", ago(86400), "1d ago"],
    ["604799 s ago", ago(604799), "6d ago"],
    ["the future", ago(-5000), "Just now"],
  ])("%s gives %j", (_, t, text) => {
    expect(formatRelativeTime(t as number, now)).toBe(text);
  });

  it("gives the local date, without time of day, from 604800 s on", () => {
    const t = ago(604800);
    const text = formatRelativeTime(t, now);
    expect(text).toBe(new Date(t * 1000).toLocaleDateString());
    expect(text).not.toMatch(/ago|:/);
  });

  it("uses the fractional current time", () => {
    // 59.5 s after t by the clock, but only if the fraction is kept.
    expect(formatRelativeTime(1000, 1_059_500)).toBe("Just now");
    expect(formatRelativeTime(1000, 1_060_000)).toBe("1m ago");
  });
});

describe("titleForStatus", () => {
  it.each([
    [{ type: "Disconnected" }, "VuzeRuduze"],
    [{ type: "Listening", addr: "0.0.0.0:4433" }, "VuzeRuduze — Hosting on 0.0.0.0:4433"],
    [{ type: "Connecting", target: "10.0.0.2:4433" }, "VuzeRuduze — Connecting to 10.0.0.2:4433..."],
    [{ type: "VerifyingFingerprint", target: "10.0.0.2:4433", fingerprint: "x" }, "VuzeRuduze — Verifying 10.0.0.2:4433"],
    [{ type: "Connected", remote_addr: "10.0.0.9:5", mode: "host", relayed: false }, "VuzeRuduze — Viewer: 10.0.0.9:5"],
    [{ type: "Connected", remote_addr: "10.0.0.2:4433", mode: "viewer", relayed: true }, "VuzeRuduze — 10.0.0.2:4433"],
    [{ type: "Connected", remote_addr: "support:1", mode: "support-viewer", relayed: false }, "VuzeRuduze — support:1"],
    [{ type: "Error", message: "boom" }, "VuzeRuduze — Error"],
    [{ type: "Sleeping" }, "VuzeRuduze"],
    [null, "VuzeRuduze"],
  ])("%j gives %j", (status, title) => {
    expect(titleForStatus(status as ConnectionStatus)).toBe(title);
  });

  it("separates with an em dash between blanks", () => {
    expect(titleForStatus({ type: "Error", message: "" })).toContain(" \u2014 ");
  });
});

describe("applyBrandColor", () => {
  const target = () => {
    const props: Record<string, string> = {};
    return { props, style: { setProperty: (k: string, v: string) => (props[k] = v) } };
  };

  it("writes five shades of the primary scale", () => {
    const el = target();
    applyBrandColor("primary", "#3b82f6", el);
    expect(el.props).toEqual({
      "--color-primary-300": "139 210 255",
      "--color-primary-400": "99 170 255",
      "--color-primary-500": "59 130 246",
      "--color-primary-600": "29 100 216",
      "--color-primary-700": "0 70 186",
    });
  });

  it("ignores characters after the seventh and clamps at 0 and 255", () => {
    const el = target();
    applyBrandColor("accent", "#ff0010cc", el);
    expect(el.props).toEqual({
      "--color-accent-300": "255 80 96",
      "--color-accent-400": "255 40 56",
      "--color-accent-500": "255 0 16",
      "--color-accent-600": "225 0 0",
      "--color-accent-700": "195 0 0",
    });
  });

  it.each(["", "#3b82f", "3b82f6a", "rgb(1,2,3)", "#zzzzzz"])("sets nothing for %j", (value) => {
    const el = target();
    applyBrandColor("primary", value, el);
    expect(el.props).toEqual({});
  });
});

describe("connectionIdFromLinks", () => {
  it.each([
    [["vuzeruduze://connect/123456789"], "123456789"],
    [["vuzeruduze://connect/12345678901234567890"], "123456789012345"],
    [["open vuzeruduze://connect/42/extra"], "42"],
    [["vuzeruduze://connect/", "vuzeruduze://connect/abc", "x"], null],
    [["vuzeruduze://connect/111111111", "vuzeruduze://connect/222222222"], "111111111"],
    [["other://connect/5", "vuzeruduze://connect/777"], "777"],
    [[5, null, "vuzeruduze://connect/9"], "9"],
    [[], null],
  ])("%j gives %j", (urls, id) => {
    expect(connectionIdFromLinks(urls)).toBe(id);
  });
});

describe("resolveTheme", () => {
  const media = (matches: boolean) => () => ({ matches });

  it.each([
    ["dark", media(false), "dark"],
    ["light", media(true), "light"],
    ["system", media(true), "dark"],
    ["system", media(false), "light"],
    ["blue", media(false), "light"],
    ["system", undefined, "dark"],
    ["system", () => {
      throw new Error("no media");
    }, "dark"],
  ] as const)("%s with a media query answering %s", (theme, mm, result) => {
    expect(resolveTheme(theme, mm as never)).toBe(result);
  });
});

describe("routing and reconnect delay", () => {
  const connected = { type: "Connected", remote_addr: "a", mode: "viewer", relayed: false } as ConnectionStatus;
  const verifying = { type: "VerifyingFingerprint", target: "a", fingerprint: "f" } as ConnectionStatus;
  const listening = { type: "Listening", addr: "x" } as ConnectionStatus;

  it.each([
    [connected, "home", "session"],
    [verifying, "session", "session"],
    [verifying, "home", "connect"],
    [verifying, "host", "connect"],
    [listening, "session", "session"],
    [listening, "host", "host"],
    [{ type: "Disconnected" }, "connect", "connect"],
  ] as const)("%j with view %s shows %s", (status, view, shown) => {
    expect(effectiveView(status as ConnectionStatus, view)).toBe(shown);
  });

  it.each([
    [0, 1000],
    [1, 2000],
    [4, 16000],
    [5, 30000],
    [10, 30000],
  ])("attempt %i waits %i ms", (n, ms) => {
    expect(reconnectDelay(n)).toBe(ms);
  });
});
