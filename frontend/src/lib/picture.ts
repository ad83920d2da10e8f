// Pictures the desktop shell shares with the page: where its web process
// reads the viewer's decoded pictures from shared memory, a "frame" event
// only names the newest ({picture, width, height}) and the page copies the
// rows that changed since the picture it drew last and draws just those,
// with no image to decode.

import { getShell } from "../api/shell";

// What the shell hands over: the picture's RGBA rows in an array that the
// next call reuses (only rows [top, bottom) are new in it), so it is drawn
// at once.
export interface SharedPicture {
  readonly pixels: Uint8ClampedArray<ArrayBuffer>;
  readonly width: number;
  readonly height: number;
  readonly number: number;
  readonly top: number;
  readonly bottom: number;
}

// The picture a canvas shows: its number in the shared memory and its size
// (number 0: none of them, so the next one is drawn whole).
export interface ShownPicture {
  number: number;
  width: number;
  height: number;
}

export function noSharedPicture(): ShownPicture {
  return { number: 0, width: 0, height: 0 };
}

// The "frame" payload that names a shared picture.
export function isSharedPictureEvent(p: Record<string, unknown>): boolean {
  return typeof p.picture === "number" && typeof p.frame !== "string";
}

function usable(p: unknown): p is SharedPicture {
  if (!p || typeof p !== "object") return false;
  const s = p as Record<string, unknown>;
  const whole = (v: unknown) => typeof v === "number" && Number.isInteger(v) && v >= 0;
  if (!(s.pixels instanceof Uint8ClampedArray) || !whole(s.width) || !whole(s.height) || !whole(s.number)) return false;
  const { width, height, top, bottom } = s as unknown as SharedPicture;
  return width > 0 && height > 0 && s.pixels.length === width * height * 4 && whole(top) && whole(bottom) && top <= bottom && bottom <= height;
}

// The newest shared picture's rows changed since `shown`, or null where the
// shell shares none (or it is unusable).
export function takeSharedPicture(shown: ShownPicture): SharedPicture | null {
  let take: unknown;
  try {
    take = (getShell() as { picture?: unknown }).picture;
  } catch {
    return null;
  }
  if (typeof take !== "function") return null;
  let p: unknown;
  try {
    p = (take as (since: number, w: number, h: number) => unknown)(shown.number, shown.width, shown.height);
  } catch {
    return null;
  }
  return usable(p) ? p : null;
}

// Draws the changed rows onto a canvas of the picture's size (the caller
// sizes it; a canvas just sized shows nothing, so `shown` must then be
// noSharedPicture()) and updates `shown`. False when nothing was drawn
// because the picture did not fit the canvas.
export function drawSharedPicture(ctx: CanvasRenderingContext2D, picture: SharedPicture, shown: ShownPicture): boolean {
  const c = ctx.canvas;
  if (c.width !== picture.width || c.height !== picture.height) return false;
  if (picture.bottom > picture.top) {
    const image = new ImageData(picture.pixels, picture.width, picture.height);
    ctx.putImageData(image, 0, 0, 0, picture.top, picture.width, picture.bottom - picture.top);
  }
  shown.number = picture.number;
  shown.width = picture.width;
  shown.height = picture.height;
  return true;
}
