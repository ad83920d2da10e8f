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

// The newest shared picture's rows changed since `shown` (only those among
// `rows`, [from, to), where given), or null where the shell shares none (or
// it is unusable).
export function takeSharedPicture(shown: ShownPicture, rows?: readonly [number, number]): SharedPicture | null {
  let take: unknown;
  try {
    take = (getShell() as { picture?: unknown }).picture;
  } catch {
    return null;
  }
  if (typeof take !== "function") return null;
  let p: unknown;
  try {
    const ask = take as (since: number, w: number, h: number, from?: number, to?: number) => unknown;
    p = rows ? ask(shown.number, shown.width, shown.height, rows[0], rows[1]) : ask(shown.number, shown.width, shown.height);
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

// ---- the window's own painting of the pictures
//
// Where the shell can, it paints the shared pictures itself, scaled into the
// canvas's box, over the page: the page's engine then never paints a whole
// picture. The page says where the box is and which parts of it it draws
// over itself (the host's cursor, panels, notices, the bar in fullscreen);
// under those parts it keeps the canvas current, and once the pictures stand
// still it draws the whole newest one onto the canvas too, so the canvas
// holds what the window shows.

export interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

// The box and the covered parts as the shell takes them: [x, y, width,
// height, (x, y, width, height)...], page pixels from the page's top left.
export type SurfacePlace = number[];

function boxOf(r: DOMRect | Box): Box {
  return { x: r.x, y: r.y, width: r.width, height: r.height };
}

function meet(a: Box, b: Box): Box | null {
  const x = Math.max(a.x, b.x);
  const y = Math.max(a.y, b.y);
  const right = Math.min(a.x + a.width, b.x + b.width);
  const bottom = Math.min(a.y + a.height, b.y + b.height);
  return right > x && bottom > y ? { x, y, width: right - x, height: bottom - y } : null;
}

// The place of the pictures: the canvas's box and the parts of it that
// `over` (the page's elements that can lie over it) cover, or null where the
// page must paint them itself: no box, or something over the whole screen
// that shows the picture through itself (a dialog's blurred backdrop, the
// drop overlay).
export function surfacePlace(canvas: HTMLCanvasElement, over: readonly Element[], doc: Document = document): SurfacePlace | null {
  if (!canvas.width || !canvas.height || !canvas.isConnected) return null;
  if (doc.querySelector("[aria-modal='true'], [data-testid='drop-overlay']")) return null;
  const box = boxOf(canvas.getBoundingClientRect());
  if (box.width < 1 || box.height < 1) return null;
  const place: SurfacePlace = [box.x, box.y, box.width, box.height];
  for (const e of over) {
    if (e === canvas || !e.isConnected) continue;
    const part = meet(box, boxOf(e.getBoundingClientRect()));
    if (part) place.push(part.x, part.y, part.width, part.height);
  }
  return place;
}

export function samePlace(a: SurfacePlace | null, b: SurfacePlace | null): boolean {
  if (!a || !b) return a === b;
  return a.length === b.length && a.every((v, i) => v === b[i]);
}

// Asks the shell to paint the pictures at `place` (null: the page paints
// them again); `drawn` hears of each picture it has painted. False where the
// shell cannot.
export function placeSurface(place: SurfacePlace | null, drawn: (number: number) => void): boolean {
  let ask: unknown;
  try {
    ask = (getShell() as { surface?: unknown }).surface;
  } catch {
    return false;
  }
  if (typeof ask !== "function") return false;
  try {
    return (ask as (p: SurfacePlace | null, d: (n: number) => void) => unknown)(place, drawn) === true;
  } catch {
    return false;
  }
}

// Draws onto the canvas (of the picture's size) only the parts of `picture`
// under the covered parts of `place` (page pixels, mapped onto the
// picture's), with two pixels more on each side for the scaling's neighbours,
// and updates `shown` as drawSharedPicture does. False when the picture does
// not fit the canvas.
export function drawCoveredParts(ctx: CanvasRenderingContext2D, picture: SharedPicture, place: SurfacePlace, shown: ShownPicture): boolean {
  const c = ctx.canvas;
  if (c.width !== picture.width || c.height !== picture.height) return false;
  const parts = coveredParts(place, picture.width, picture.height);
  if (parts.length > 0) {
    const image = new ImageData(picture.pixels, picture.width, picture.height);
    for (const [x0, y0, x1, y1] of parts) ctx.putImageData(image, 0, 0, x0, y0, x1 - x0, y1 - y0);
  }
  shown.number = picture.number;
  shown.width = picture.width;
  shown.height = picture.height;
  return true;
}

// The covered parts of `place` on a picture `width` × `height`, as
// [x0, y0, x1, y1) in its pixels, with two pixels more on each side for the
// scaling's neighbours; those that hold no pixel are left out.
export function coveredParts(place: SurfacePlace, width: number, height: number): [number, number, number, number][] {
  const [bx, by, bw, bh] = place;
  const out: [number, number, number, number][] = [];
  if (place.length <= 4 || !(bw > 0) || !(bh > 0)) return out;
  const sx = width / bw;
  const sy = height / bh;
  for (let i = 4; i + 3 < place.length; i += 4) {
    const x0 = Math.max(0, Math.floor((place[i] - bx) * sx) - 2);
    const y0 = Math.max(0, Math.floor((place[i + 1] - by) * sy) - 2);
    const x1 = Math.min(width, Math.ceil((place[i] + place[i + 2] - bx) * sx) + 2);
    const y1 = Math.min(height, Math.ceil((place[i + 1] + place[i + 3] - by) * sy) + 2);
    if (x1 > x0 && y1 > y0) out.push([x0, y0, x1, y1]);
  }
  return out;
}

// The rows [from, to) of a picture `width` × `height` that the covered parts
// of `place` reach ([0, 0] when it covers none): all the page needs of a
// picture while the window paints it.
export function coveredRows(place: SurfacePlace, width: number, height: number): [number, number] {
  const parts = coveredParts(place, width, height);
  if (parts.length === 0) return [0, 0];
  return [Math.min(...parts.map((p) => p[1])), Math.max(...parts.map((p) => p[3]))];
}

// Draws the whole of `picture` (its array holds the whole newest picture
// the page took) onto a canvas of its size.
export function drawWholePicture(ctx: CanvasRenderingContext2D, picture: SharedPicture): void {
  const c = ctx.canvas;
  if (c.width !== picture.width || c.height !== picture.height) return;
  ctx.putImageData(new ImageData(picture.pixels, picture.width, picture.height), 0, 0);
}
