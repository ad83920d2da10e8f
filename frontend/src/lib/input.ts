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

// One step of 3 per axis that moved, in the host's sense: a positive deltaY
// scrolls the host down (the wheel turned towards the user, the browser's
// deltaY positive too), a positive deltaX scrolls it right.
export function wheelDeltas(deltaX: number, deltaY: number): { deltaX: number; deltaY: number } {
  return { deltaX: 3 * Math.sign(deltaX) || 0, deltaY: 3 * Math.sign(deltaY) || 0 };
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

// Keys whose legacy key code does not tell which key it was (both Ctrl keys
// give 17, both Alt keys 18) or that the browser gives none for (the
// Windows keys under some engines; the ISO key between left Shift and Z,
// reported as the comma's 188): each physical key has its own virtual-key
// code, so the host presses that key.
const KEY_CODES_BY_CODE: Readonly<Record<string, number>> = {
  ShiftRight: 0xa1, // VK_RSHIFT
  ControlRight: 0xa3, // VK_RCONTROL
  AltRight: 0xa5, // VK_RMENU (AltGr)
  MetaLeft: 0x5b, // VK_LWIN
  OSLeft: 0x5b,
  MetaRight: 0x5c, // VK_RWIN
  OSRight: 0x5c,
  ContextMenu: 0x5d, // VK_APPS
  IntlBackslash: 0xe2, // VK_OEM_102
};

// The virtual-key code the host is sent for a key event.
export function hostKeyCode(e: { code?: string; keyCode: number }): number {
  return (e.code && KEY_CODES_BY_CODE[e.code]) || e.keyCode;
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
