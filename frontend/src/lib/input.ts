// How the viewer turns the browser's pointer, wheel and key events into the
// host's input events, and which keys stay on this side.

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
