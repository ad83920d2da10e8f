// How the viewer turns the browser's pointer, wheel and key events into the
// host's input events, and which keys stay on this side.

import type { InputEventParams } from "../api/types";

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

// Displayed size of a frame fitted into an area, keeping its aspect ratio.
export function fitSize(areaW: number, areaH: number, frameW: number, frameH: number): { width: number; height: number } | null {
  if (!(frameW > 0 && frameH > 0 && areaW > 0 && areaH > 0)) return null;
  const scale = Math.min(areaW / frameW, areaH / frameH);
  return { width: Math.floor(frameW * scale), height: Math.floor(frameH * scale) };
}

// A client position mapped onto the frame's pixel grid (not clamped).
export function mapPointer(clientX: number, clientY: number, r: Rect, frameW: number, frameH: number): { x: number; y: number } {
  if (!(frameW > 0 && frameH > 0 && r.width > 0 && r.height > 0)) return { x: 0, y: 0 };
  return {
    x: Math.floor(((clientX - r.left) * frameW) / r.width + 0.5),
    y: Math.floor(((clientY - r.top) * frameH) / r.height + 0.5),
  };
}

// Browser button number → host button code (1 left, 2 right, 3 middle, 4/5 side).
export function buttonCode(button: number): number {
  switch (button) {
    case 1:
      return 3;
    case 2:
      return 2;
    case 3:
      return 4;
    case 4:
      return 5;
    default:
      return 1;
  }
}

// Browser wheel amounts as whole wheel notches for the host, one notch on
// the wire (1, which the host turns into 120 wheel units) per notch the
// person turned: a positive deltaY scrolls the host down (the wheel turned
// towards the user, the browser's deltaY positive too), a positive deltaX
// scrolls it right. A smooth-scrolling touchpad gives many small amounts;
// they add up, and each whole notch they make is sent once it is complete.
export const WHEEL_UNITS_PER_NOTCH = 120;
// One notch in the browser's own units, for amounts the legacy 120-per-notch
// amount does not count: lines as the engines count three to a notch, a page
// as one notch, and pixels of an engine without the legacy amount as 120 to
// a notch. (WebKitGTK gives one notch of a mouse wheel as 86 pixels and a
// legacy amount of 120.)
export const LINES_PER_NOTCH = 3;
export const PIXELS_PER_NOTCH = 120;

export interface WheelAmounts {
  deltaX: number;
  deltaY: number;
  deltaMode?: number;
  // Legacy amounts of the engines: 120 per notch, positive away from the user / to the left.
  wheelDeltaX?: number;
  wheelDeltaY?: number;
}

// One axis's amount in notches, positive when the content moves down or right.
function notches(delta: number, wheelDelta: number | undefined, mode: number): number {
  if (!delta) return 0;
  if (mode === 1) return delta / LINES_PER_NOTCH;
  if (mode === 2) return delta;
  // For pixel amounts the engines' legacy amount counts the notches the
  // platform reported (a touchpad's fractions as fractions of 120): a pixel
  // amount is a notch scaled by the engine's own scroll step.
  if (typeof wheelDelta === "number" && wheelDelta !== 0 && Math.sign(wheelDelta) === -Math.sign(delta))
    return -wheelDelta / WHEEL_UNITS_PER_NOTCH;
  return delta / PIXELS_PER_NOTCH;
}

export class WheelSteps {
  private rest = { x: 0, y: 0 };

  // The whole notches this event completes on each axis, or null when it
  // completes none (its amount waits for the next events).
  add(e: WheelAmounts): { deltaX: number; deltaY: number } | null {
    const mode = e.deltaMode ?? 0;
    const x = this.axis("x", notches(e.deltaX, e.wheelDeltaX, mode));
    const y = this.axis("y", notches(e.deltaY, e.wheelDeltaY, mode));
    return x || y ? { deltaX: x, deltaY: y } : null;
  }

  private axis(a: "x" | "y", amount: number): number {
    if (!Number.isFinite(amount) || amount === 0) return 0;
    // A turn the other way starts afresh.
    if (Math.sign(this.rest[a]) === -Math.sign(amount)) this.rest[a] = 0;
    // Tolerance for amounts that are a notch but for rounding (a touchpad's 0.1 steps).
    const total = this.rest[a] + amount;
    const whole = Math.trunc(total + Math.sign(total) * 1e-6);
    this.rest[a] = total - whole;
    // A peer's int32 field: a wild amount is cut to a sane number of notches.
    return Math.max(-100, Math.min(100, whole));
  }
}

export interface ModifierFlags {
  shiftKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

export function modifierMask(e: ModifierFlags): number {
  return (e.shiftKey ? 1 : 0) + (e.ctrlKey ? 2 : 0) + (e.altKey ? 4 : 0) + (e.metaKey ? 8 : 0);
}

export const SHORTCUT_KEYS = ["d", "p", "c", "a", "r", "f", "m"] as const;

// Keys that belong to the viewer and never reach the host.
export function isLocalShortcut(e: { key: string; ctrlKey: boolean; shiftKey: boolean }): boolean {
  if (e.key === "Escape") return true;
  return e.ctrlKey && e.shiftKey && (SHORTCUT_KEYS as readonly string[]).includes(String(e.key).toLowerCase());
}

export function isTextTarget(target: EventTarget | null): boolean {
  const tag = (target as { tagName?: unknown } | null)?.tagName;
  if (typeof tag !== "string") return false;
  const t = tag.toLowerCase();
  return t === "input" || t === "textarea" || t === "select";
}

// The virtual-key code of each physical key (KeyboardEvent.code): the code
// that key has on a US keyboard. The host presses the key at that position
// under its own layout, so the same layout on both sides gives the same
// characters (the key right of L is ş on a Turkish layout, ö on a German
// one), and keys that a layout gives no legacy key code (0 under WebKitGTK
// for ş ç ğ ı ö ü) still arrive. Right-hand modifiers have their own codes
// (right Alt is AltGr where the host's layout has one).
const VK_BY_CODE: Readonly<Record<string, number>> = (() => {
  const m: Record<string, number> = {
    Backquote: 0xc0, // VK_OEM_3
    Minus: 0xbd, // VK_OEM_MINUS
    Equal: 0xbb, // VK_OEM_PLUS
    IntlYen: 0xdf, // VK_OEM_8 (the Yen key left of Backspace)
    Backspace: 0x08,
    Tab: 0x09,
    BracketLeft: 0xdb, // VK_OEM_4
    BracketRight: 0xdd, // VK_OEM_6
    Backslash: 0xdc, // VK_OEM_5
    CapsLock: 0x14,
    Semicolon: 0xba, // VK_OEM_1
    Quote: 0xde, // VK_OEM_7
    Enter: 0x0d,
    ShiftLeft: 0x10,
    IntlBackslash: 0xe2, // VK_OEM_102 (the ISO key between left Shift and Z)
    Comma: 0xbc, // VK_OEM_COMMA
    Period: 0xbe, // VK_OEM_PERIOD
    Slash: 0xbf, // VK_OEM_2
    IntlRo: 0xc1, // VK_ABNT_C1 (the key left of right Shift)
    ShiftRight: 0xa1, // VK_RSHIFT
    ControlLeft: 0x11,
    MetaLeft: 0x5b, // VK_LWIN
    OSLeft: 0x5b,
    AltLeft: 0x12,
    Space: 0x20,
    AltRight: 0xa5, // VK_RMENU (AltGr)
    MetaRight: 0x5c, // VK_RWIN
    OSRight: 0x5c,
    ContextMenu: 0x5d, // VK_APPS
    ControlRight: 0xa3, // VK_RCONTROL
    Convert: 0x1c,
    NonConvert: 0x1d,
    KanaMode: 0x15,
    Lang1: 0x15, // VK_HANGUL / VK_KANA
    Lang2: 0x19, // VK_HANJA
    Escape: 0x1b,
    PrintScreen: 0x2c,
    ScrollLock: 0x91,
    Pause: 0x13,
    Insert: 0x2d,
    Delete: 0x2e,
    Home: 0x24,
    End: 0x23,
    PageUp: 0x21,
    PageDown: 0x22,
    Help: 0x2f,
    ArrowLeft: 0x25,
    ArrowUp: 0x26,
    ArrowRight: 0x27,
    ArrowDown: 0x28,
    NumLock: 0x90,
    NumpadDivide: 0x6f,
    NumpadMultiply: 0x6a,
    NumpadSubtract: 0x6d,
    NumpadAdd: 0x6b,
    NumpadEnter: 0x0d,
    NumpadDecimal: 0x6e,
    NumpadComma: 0xc2, // VK_ABNT_C2
    NumpadEqual: 0x92, // VK_OEM_NEC_EQUAL
    NumpadSeparator: 0x6c,
    BrowserBack: 0xa6,
    BrowserForward: 0xa7,
    BrowserRefresh: 0xa8,
    BrowserStop: 0xa9,
    BrowserSearch: 0xaa,
    BrowserFavorites: 0xab,
    BrowserHome: 0xac,
    AudioVolumeMute: 0xad,
    VolumeMute: 0xad,
    AudioVolumeDown: 0xae,
    VolumeDown: 0xae,
    AudioVolumeUp: 0xaf,
    VolumeUp: 0xaf,
    MediaTrackNext: 0xb0,
    MediaTrackPrevious: 0xb1,
    MediaStop: 0xb2,
    MediaPlayPause: 0xb3,
    LaunchMail: 0xb4,
    MediaSelect: 0xb5,
    LaunchMediaPlayer: 0xb5,
    LaunchApp1: 0xb6,
    LaunchApp2: 0xb7,
    Sleep: 0x5f,
  };
  for (let i = 0; i < 26; i++) m[`Key${String.fromCharCode(65 + i)}`] = 0x41 + i;
  for (let i = 0; i < 10; i++) {
    m[`Digit${i}`] = 0x30 + i;
    m[`Numpad${i}`] = 0x60 + i; // by position: the host's Num Lock says digit or cursor key
  }
  for (let i = 1; i <= 24; i++) m[`F${i}`] = 0x6f + i;
  return m;
})();

// The virtual-key code for a physical key code, or null for a code this table does not know.
export function vkOfCode(code: string): number | null {
  return Object.prototype.hasOwnProperty.call(VK_BY_CODE, code) ? VK_BY_CODE[code] : null;
}

// The virtual-key code the host is sent for a key event: by the physical
// key; an engine that gives no code (or one unknown here) falls back on the
// legacy key code.
export function hostKeyCode(e: { code?: string; keyCode: number }): number {
  return (e.code && vkOfCode(e.code)) || e.keyCode;
}

// The physical key of an event; engines without a code fall back on the key code.
function keyId(e: { code?: string; keyCode: number }): string {
  return e.code && e.code !== "Unidentified" ? e.code : `#${e.keyCode}`;
}

// What this side has pressed on the host and not released yet: keys by
// physical key, with the code their press sent, and mouse buttons. A release
// sends what its press sent, whatever lock keys changed in between (keypad 1
// pressed with NumLock off is End, released after NumLock went on it reports
// the digit), and a release of something never pressed there sends nothing.
export class HeldInput {
  private keys = new Map<string, number>();
  private buttons = new Set<number>();
  private at = { x: 0, y: 0 };

  // The key code to send for a press (a repeat keeps the first press's code).
  keyDown(e: { code?: string; keyCode: number }): number {
    const id = keyId(e);
    const held = this.keys.get(id);
    if (held !== undefined) return held;
    const code = hostKeyCode(e);
    this.keys.set(id, code);
    return code;
  }

  // The key code its press sent, or null when this key was not pressed on the host.
  keyUp(e: { code?: string; keyCode: number }): number | null {
    const id = keyId(e);
    const held = this.keys.get(id);
    if (held === undefined) return null;
    this.keys.delete(id);
    return held;
  }

  // The last position sent with a pointer event: releases sent without an
  // event of their own happen there.
  pointerAt(p: { x: number; y: number }): void {
    this.at = { x: p.x, y: p.y };
  }

  buttonDown(button: number): void {
    this.buttons.add(button);
  }

  // Whether the button was pressed on the host (and is now counted released).
  buttonUp(button: number): boolean {
    return this.buttons.delete(button);
  }

  // The releases of everything still held, the latest press first; afterwards nothing is held.
  releaseAll(): InputEventParams[] {
    const out: InputEventParams[] = [];
    for (const code of [...this.keys.values()].reverse())
      out.push({ eventType: "key", keyCode: code, scanCode: code, modifiers: 0, action: 2 });
    for (const button of [...this.buttons].reverse()) out.push({ eventType: "mouseButton", button, action: 2, ...this.at });
    this.keys.clear();
    this.buttons.clear();
    return out;
  }
}
