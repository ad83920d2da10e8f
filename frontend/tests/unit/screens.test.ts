import { describe, expect, it } from "vitest";
import {
  auditExportName,
  baseName,
  capitalise,
  formatAuditTime,
  formatElapsed,
  formatHistoryAge,
  formatRelativeTime,
  formatRate,
  formatSize,
  groupConnectionId,
  snapshotRates,
  transferPercent,
  transferSpeed,
} from "../../src/lib/format";
import { buttonCode, fitSize, HeldInput, hostKeyCode, isLocalShortcut, mapPointer, modifierMask, vkOfCode, WheelSteps } from "../../src/lib/input";
import { linePath, pushSample, scales, type Sample } from "../../src/lib/graph";
import { parsePort } from "../../src/screens/HostSetupScreen";
import { portFromText } from "../../src/screens/panels/SettingsDialog";
import { makeT } from "../../src/i18n/translate";
import { ExtraTexts } from "../../src/i18n/extra";
import { Translations } from "../../src/i18n/dictionaries";

const NOW = Date.UTC(2026, 2, 1, 12, 0, 0);
const ago = (s: number) => NOW / 1000 - s;

describe("text formats", () => {
  it.each([
    [999, "999 B/s"],
    [1000, "1 KB/s"],
    [1500, "2 KB/s"],
    [999999, "1000 KB/s"],
    [1500000, "1.5 MB/s"],
    [2345678, "2.3 MB/s"],
    [0, "0 B/s"],
    [Number.NaN, "0 B/s"],
  ])("formatRate(%s) is %s", (n, text) => expect(formatRate(n)).toBe(text));

  it.each([
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1048576, "1.0 MB"],
    [1073741824, "1.0 GB"],
    [3670016, "3.5 MB"],
  ])("formatSize(%s) is %s", (n, text) => expect(formatSize(n)).toBe(text));

  it.each([
    [ago(30), "Just now"],
    [ago(125), "2m ago"],
    [ago(7200), "2h ago"],
    [ago(3 * 86400), "3d ago"],
  ])("the history age of %s is %s", (t, text) => expect(formatHistoryAge(t, NOW)).toBe(text));

  it.each([
    [ago(30), "Az önce"],
    [ago(125), "2 dk önce"],
    [ago(7200), "2 sa önce"],
    [ago(3 * 86400), "3 gün önce"],
  ])("in Turkish the history age of %s is %s", (t, text) => expect(formatHistoryAge(t, NOW, makeT("tr"))).toBe(text));

  it.each([
    [0, "Hiçbir zaman"],
    [ago(30), "Az önce"],
    [ago(125), "2 dk önce"],
  ])("in Turkish the age of %s is %s", (t, text) => expect(formatRelativeTime(t, NOW, makeT("tr"))).toBe(text));

  it.each([
    ["123456789", "123 456 789"],
    ["x123456789y", "x123 456 789y"],
    ["12345678", "12345678"],
    ["1234567890", "123 456 7890"],
  ])("groups the connection ID %s as %s", (id, text) => expect(groupConnectionId(id)).toBe(text));

  it.each([
    [187, "3:07"],
    [3725, "62:05"],
    [0, "0:00"],
  ])("the elapsed time of %i seconds reads %s", (s, text) => expect(formatElapsed(NOW / 1000 - s, NOW)).toBe(text));

  it("names the audit export after the UTC time, whatever the zone", () => {
    expect(auditExportName(Date.UTC(2025, 2, 4, 5, 6, 7, 890))).toBe("audit-export-2025-03-04T05-06-07.csv");
    expect(auditExportName(Date.UTC(2025, 11, 31, 23, 59, 59, 999))).toBe("audit-export-2025-12-31T23-59-59.csv");
  });

  it("writes audit times as local YYYY-MM-DD HH:MM:SS", () => {
    const ms = Date.UTC(2023, 10, 14, 22, 13, 20);
    const d = new Date(ms);
    const p = (n: number) => String(n).padStart(2, "0");
    expect(formatAuditTime(ms)).toBe(`${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`);
    expect(formatAuditTime(ms)).toMatch(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  });

  it.each([
    [425, 1000, 43],
    [0, 0, 0],
    [5, 1000, 1],
    [1000, 1000, 100],
  ])("%i of %i bytes is %i %%", (done, total, pct) => expect(transferPercent(done, total)).toBe(pct));

  it.each([
    [12_000_000, "1.5"],
    [0, "0.0"],
    [-5, "0.0"],
    [1_000_000, "0.1"],
  ])("a speed of %i bit/s reads %s MB/s", (bps, text) => expect(transferSpeed(bps)).toBe(text));

  it.each([
    ["C:\\Users\\me\\report.pdf", "report.pdf"],
    ["/home/me/a.txt", "a.txt"],
    ["/home/me/", "/home/me/"],
    ["plain", "plain"],
  ])("the file name of %s is %s", (path, name) => expect(baseName(path)).toBe(name));

  it.each([
    ["medium", "Medium"],
    ["MEDIUM", "Medium"],
    ["emergency", "Emergency"],
  ])("capitalise(%s) is %s", (w, text) => expect(capitalise(w)).toBe(text));

  it("computes rates only when time passed between two snapshots", () => {
    const a = { uptime_secs: 10, bytes_sent_total: 1000, bytes_received_total: 5000 };
    expect(snapshotRates(null, a)).toBeNull();
    expect(snapshotRates(a, { ...a })).toBeNull();
    expect(snapshotRates(a, { uptime_secs: 12, bytes_sent_total: 2001, bytes_received_total: 9000 })).toEqual({ up: 501, down: 2000, captureFps: 0, encodeFps: 0 });
  });

  it("gives the frame rates of the time between two snapshots, not of the whole session", () => {
    // 10 s at 12 fps, then 2 s at 30 fps: the session's average is 15, the rate now 30.
    const a = { uptime_secs: 10, bytes_sent_total: 0, bytes_received_total: 0, frames_captured: 120, frames_encoded: 118 };
    const b = { uptime_secs: 12, bytes_sent_total: 0, bytes_received_total: 0, frames_captured: 180, frames_encoded: 176 };
    expect(snapshotRates(a, b)).toEqual({ up: 0, down: 0, captureFps: 30, encodeFps: 29 });
    // A new pipeline's counters start again: no negative rate.
    expect(snapshotRates(b, { ...a, uptime_secs: 13 })).toEqual({ up: 0, down: 0, captureFps: 0, encodeFps: 0 });
  });
});

describe("ports", () => {
  it.each([
    ["0", null],
    ["65536", null],
    ["", null],
    ["abc", null],
    ["65535", 65535],
    ["1", 1],
  ])("Start Hosting reads %j as %s", (text, port) => expect(parsePort(text)).toBe(port));

  it.each([
    ["0", 4433],
    ["", 4433],
    ["x", 4433],
    ["70000", 70000],
    ["8080", 8080],
  ])("the settings port field stores %j as %i", (text, port) => expect(portFromText(text)).toBe(port));
});

describe("input mapping", () => {
  it("fits a 1280 × 720 picture into a 1000 × 1000 area as 1000 × 562", () => {
    expect(fitSize(1000, 1000, 1280, 720)).toEqual({ width: 1000, height: 562 });
    expect(fitSize(1000, 1000, 100, 50)).toEqual({ width: 1000, height: 500 });
    expect(fitSize(1000, 1000, 0, 50)).toBeNull();
  });

  it("maps a pointer 999 px into a 1920-wide frame shown 1000 px wide to x 1918, without clamping", () => {
    const r = { left: 10, top: 20, width: 1000, height: 562.5 };
    expect(mapPointer(1009, 20, r, 1920, 1080)).toEqual({ x: 1918, y: 0 });
    expect(mapPointer(1200, 10, r, 1920, 1080)).toEqual({ x: 2285, y: -19 });
    expect(mapPointer(500, 500, r, 0, 0)).toEqual({ x: 0, y: 0 });
  });

  it.each([
    [0, 1],
    [1, 3],
    [2, 2],
    [3, 4],
    [4, 5],
    [7, 1],
  ])("browser button %i is host button %i", (b, code) => expect(buttonCode(b)).toBe(code));

  // One notch is one notch on the host whatever unit the engine counts in;
  // a touchpad's small amounts add up to whole notches.
  it.each([
    ["a notch down as WebKitGTK gives it", [{ deltaX: 0, deltaY: 86, wheelDeltaY: -120 }], [[0, 1]]],
    ["a notch up as WebKitGTK gives it", [{ deltaX: 0, deltaY: -86, wheelDeltaY: 120 }], [[0, -1]]],
    ["a notch to the right", [{ deltaX: 86, deltaY: 0, wheelDeltaX: -120 }], [[1, 0]]],
    ["a legacy amount against the delta is not believed", [{ deltaX: 0, deltaY: 120, wheelDeltaY: 120 }], [[0, 1]]],
    ["a notch in lines", [{ deltaX: 0, deltaY: 3, deltaMode: 1 }], [[0, 1]]],
    ["a page", [{ deltaX: 0, deltaY: -1, deltaMode: 2 }], [[0, -1]]],
    ["a notch in pixels without legacy amounts", [{ deltaX: 0, deltaY: 120 }], [[0, 1]]],
    ["two notches at once", [{ deltaX: 0, deltaY: 240 }], [[0, 2]]],
    ["a touchpad's tenths", Array(10).fill({ deltaX: 0, deltaY: 8.6, wheelDeltaY: -12 }), [...Array(9).fill(null), [0, 1]]],
    ["a touchpad's half notches", [{ deltaX: 0, deltaY: 60 }, { deltaX: 0, deltaY: 60 }, { deltaX: 0, deltaY: 60 }], [null, [0, 1], null]],
    ["a turn back forgets what the other way left", [{ deltaX: 0, deltaY: 90 }, { deltaX: 0, deltaY: -90 }, { deltaX: 0, deltaY: -30 }], [null, null, [0, -1]]],
    ["diagonal", [{ deltaX: -120, deltaY: 120 }], [[-1, 1]]],
    ["nothing", [{ deltaX: 0, deltaY: 0 }], [null]],
    ["a wild amount", [{ deltaX: 0, deltaY: 1e12 }], [[0, 100]]],
  ] as [string, { deltaX: number; deltaY: number; deltaMode?: number; wheelDeltaX?: number; wheelDeltaY?: number }[], ([number, number] | null)[]][])(
    "wheel: %s",
    (_, events, sent) => {
      const wheel = new WheelSteps();
      expect(events.map((e) => wheel.add(e)).map((r) => (r ? [r.deltaX, r.deltaY] : null))).toEqual(sent);
    },
  );

  it("sums the modifiers", () => {
    expect(modifierMask({ shiftKey: true, ctrlKey: true, altKey: true, metaKey: true })).toBe(15);
    expect(modifierMask({ shiftKey: false, ctrlKey: true, altKey: true, metaKey: false })).toBe(6);
  });

  it.each([
    [{ key: "Escape", ctrlKey: false, shiftKey: false }, true],
    [{ key: "D", ctrlKey: true, shiftKey: true }, true],
    [{ key: "m", ctrlKey: true, shiftKey: true }, true],
    [{ key: "X", ctrlKey: true, shiftKey: true }, false],
    [{ key: "d", ctrlKey: true, shiftKey: false }, false],
    [{ key: "F11", ctrlKey: false, shiftKey: false }, false],
  ])("isLocalShortcut(%j) is %s", (e, local) => expect(isLocalShortcut(e)).toBe(local));

  // Each key is sent as the key at its place on the keyboard (the virtual
  // key a US keyboard has there), whatever the layout puts on it or the
  // legacy code the engine gives: WebKitGTK gives 0 for ş ç ğ ı ö ü.
  it.each([
    ["ControlLeft", 17, 0x11],
    ["ControlRight", 17, 0xa3],
    ["AltLeft", 18, 0x12],
    ["AltRight", 18, 0xa5],
    ["AltRight", 225, 0xa5],
    ["ShiftLeft", 16, 0x10],
    ["ShiftRight", 16, 0xa1],
    ["MetaLeft", 0, 0x5b],
    ["OSLeft", 91, 0x5b],
    ["MetaRight", 0, 0x5c],
    ["ContextMenu", 93, 0x5d],
    ["IntlBackslash", 188, 0xe2],
    ["Comma", 188, 0xbc],
    ["KeyA", 65, 0x41],
    ["KeyZ", 89, 0x5a], // a German keyboard's Y is at the US Z
    ["KeyQ", 65, 0x51], // a French keyboard's A is at the US Q
    ["Semicolon", 0, 0xba], // ş (Turkish), ö (German), m (French)
    ["Quote", 0, 0xde], // i (Turkish), ä (German), ù (French)
    ["BracketLeft", 0, 0xdb], // ğ, ü, ^ (a dead key)
    ["BracketRight", 0, 0xdd], // ü, +, $
    ["Comma", 0, 0xbc], // ö (Turkish)
    ["Period", 0, 0xbe], // ç (Turkish)
    ["KeyI", 73, 0x49], // ı (Turkish)
    ["Minus", 56, 0xbd], // * (Turkish), ß (German), ) (French)
    ["Equal", 189, 0xbb],
    ["Backquote", 0, 0xc0], // " (Turkish), ^ (German), ² (French)
    ["Backslash", 0, 0xdc], // , (Turkish), # (German), * (French)
    ["Slash", 0, 0xbf],
    ["Digit1", 49, 0x31],
    ["Digit0", 48, 0x30],
    ["Numpad1", 35, 0x61], // by position: the host's Num Lock says 1 or End
    ["NumpadMultiply", 106, 0x6a],
    ["NumpadEnter", 13, 0x0d],
    ["F1", 112, 0x70],
    ["F24", 135, 0x87],
    ["ArrowLeft", 37, 0x25],
    ["Delete", 46, 0x2e],
    ["IntlRo", 0, 0xc1],
    ["IntlYen", 0, 0xdf],
    ["", 65, 65], // an engine without codes: the legacy code
    ["Unidentified", 65, 65],
    ["NoSuchKey", 90, 90],
  ])("the key %s (legacy code %i) is sent as %i", (code, keyCode, sent) => expect(hostKeyCode({ code, keyCode })).toBe(sent));

  // Every key of a Turkish, German or French keyboard is some key on the host.
  it("knows every code of an ISO keyboard", () => {
    const iso = [
      "Backquote", ...Array.from({ length: 10 }, (_, i) => `Digit${i}`), "Minus", "Equal", "Backspace",
      "Tab", ..."QWERTYUIOP".split("").map((c) => `Key${c}`), "BracketLeft", "BracketRight", "Enter",
      "CapsLock", ..."ASDFGHJKL".split("").map((c) => `Key${c}`), "Semicolon", "Quote", "Backslash",
      "ShiftLeft", "IntlBackslash", ..."ZXCVBNM".split("").map((c) => `Key${c}`), "Comma", "Period", "Slash", "ShiftRight",
      "ControlLeft", "MetaLeft", "AltLeft", "Space", "AltRight", "MetaRight", "ContextMenu", "ControlRight",
      "Escape", ...Array.from({ length: 12 }, (_, i) => `F${i + 1}`), "PrintScreen", "ScrollLock", "Pause",
      "Insert", "Home", "PageUp", "Delete", "End", "PageDown", "ArrowUp", "ArrowLeft", "ArrowDown", "ArrowRight",
      "NumLock", "NumpadDivide", "NumpadMultiply", "NumpadSubtract", "NumpadAdd", "NumpadEnter", "NumpadDecimal",
      ...Array.from({ length: 10 }, (_, i) => `Numpad${i}`),
    ];
    const missing = iso.filter((c) => !vkOfCode(c));
    expect(missing).toEqual([]);
    // Keys at different places have different codes (but the two Enter keys).
    const codes = iso.filter((c) => c !== "NumpadEnter").map((c) => vkOfCode(c));
    expect(new Set(codes).size).toBe(codes.length);
  });

  it("releases what each press sent, whatever NumLock did in between", () => {
    const held = new HeldInput();
    // Keypad 1 pressed with NumLock off (End), NumLock pressed and released, keypad 1 let go (now the digit).
    // The keypad goes by position (VK_NUMPAD1 both times); the host's Num Lock says what it is.
    expect(held.keyDown({ code: "Numpad1", keyCode: 35 })).toBe(0x61);
    expect(held.keyDown({ code: "NumLock", keyCode: 144 })).toBe(144);
    expect(held.keyUp({ code: "NumLock", keyCode: 144 })).toBe(144);
    expect(held.keyDown({ code: "Numpad1", keyCode: 97 })).toBe(0x61); // an auto-repeat
    expect(held.keyUp({ code: "Numpad1", keyCode: 97 })).toBe(0x61);
    // An engine without codes keys what is held by the legacy code.
    expect(held.keyDown({ code: "", keyCode: 65 })).toBe(65);
    expect(held.keyUp({ code: "", keyCode: 65 })).toBe(65);
    // A release of a key this side never pressed on the host sends nothing.
    expect(held.keyUp({ code: "Numpad1", keyCode: 97 })).toBeNull();
    expect(held.keyUp({ code: "KeyB", keyCode: 66 })).toBeNull();
    expect(held.releaseAll()).toEqual([]);
  });

  it("lets go of every held key and button at once, at the last pointer position, latest first", () => {
    const held = new HeldInput();
    held.keyDown({ code: "ShiftLeft", keyCode: 16 });
    held.keyDown({ code: "ControlRight", keyCode: 17 });
    held.keyDown({ code: "KeyA", keyCode: 65 });
    held.keyUp({ code: "KeyA", keyCode: 65 });
    held.pointerAt({ x: 10, y: 20 });
    held.buttonDown(1);
    held.buttonDown(2);
    expect(held.buttonUp(2)).toBe(true);
    expect(held.buttonUp(3)).toBe(false);
    held.pointerAt({ x: 30, y: 40 });
    expect(held.releaseAll()).toEqual([
      { eventType: "key", keyCode: 0xa3, scanCode: 0xa3, modifiers: 0, action: 2 },
      { eventType: "key", keyCode: 16, scanCode: 16, modifiers: 0, action: 2 },
      { eventType: "mouseButton", button: 1, action: 2, x: 30, y: 40 },
    ]);
    expect(held.releaseAll()).toEqual([]);
    expect(held.keyUp({ code: "ShiftLeft", keyCode: 16 })).toBeNull();
    expect(held.buttonUp(1)).toBe(false);
  });
});

describe("quality graph", () => {
  const s = (fps: number, rtt: number, bw: number): Sample => ({ fps, rtt, bw });

  it("rounds the scales up from their floors", () => {
    expect(scales([])).toEqual({ fps: 30, rtt: 50, bw: 100000 });
    expect(scales([s(61, 120, 250000)])).toEqual({ fps: 70, rtt: 150, bw: 300000 });
    expect(scales([s(0, 0, 0)])).toEqual({ fps: 30, rtt: 50, bw: 100000 });
  });

  it("draws the first sample as a move-to at x 0, the 60th at x 280, and keeps 60", () => {
    expect(linePath([0], 30)).toBe("M0.0,78.0");
    expect(linePath([30], 30)).toBe("M0.0,2.0");
    let list: Sample[] = [];
    for (let i = 0; i < 61; i++) list = pushSample(list, s(i, 0, 0));
    expect(list).toHaveLength(60);
    expect(list[0].fps).toBe(1);
    expect(linePath(list.map((x) => x.rtt), 50).split(" ").pop()).toBe("L280.0,78.0");
  });
});

describe("extra texts", () => {
  it("hold the same keys in both languages and come after the product's texts", () => {
    const keys = (l: "en" | "tr") => Object.entries(ExtraTexts[l]).flatMap(([s, k]) => Object.keys(k).map((x) => `${s}.${x}`));
    expect(keys("tr")).toEqual(keys("en"));
    expect(makeT("tr")("a11y.close")).toBe("Kapat");
    expect(makeT("en")("home.copy")).toBe("Copy");
    expect(makeT("en")("no.such")).toBe("no.such");
  });
});

describe("texts named in the screens", () => {
  it("every translation key written in the sources exists in both languages", async () => {
    const { readdirSync, readFileSync, statSync } = await import("node:fs");
    const { join } = await import("node:path");
    const files: string[] = [];
    const walk = (dir: string) => {
      for (const name of readdirSync(dir)) {
        const path = join(dir, name);
        if (statSync(path).isDirectory()) walk(path);
        else if (/\.tsx?$/.test(name) && !path.includes("i18n")) files.push(path);
      }
    };
    walk(join(__dirname, "../../src"));
    const sections = [...Object.keys(Translations.en), ...Object.keys(ExtraTexts.en)].join("|");
    const pattern = new RegExp(`["'\`]((?:${sections})\\.[A-Za-z]+)["'\`]`, "g");
    const keys = new Set(files.flatMap((f) => [...readFileSync(f, "utf8").matchAll(pattern)].map((m) => m[1])));
    expect(keys.size).toBeGreaterThan(150);
    const missing = [...keys].filter((k) => makeT("en")(k) === k || makeT("tr")(k) === k);
    expect(missing).toEqual([]);
  });
});
