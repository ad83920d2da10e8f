import { afterEach, describe, expect, it } from "vitest";
import { coveredRows, drawCoveredParts, isSharedPictureEvent, noSharedPicture, placeSurface, samePlace, surfacePlace, takeSharedPicture } from "../../src/lib/picture";

// The shell's answer to picture(since, width, height) is checked before it
// reaches a canvas: anything that is not a whole picture with rows inside it
// is no picture.
function withShell(picture: unknown) {
  const asked: unknown[][] = [];
  (globalThis as { window?: unknown }).window = {
    __VZR_SHELL__: {
      invoke: async () => null,
      listen: async () => () => {},
      windowLabel: "main",
      ...(picture === undefined
        ? {}
        : {
            picture: (...args: unknown[]) => {
              asked.push(args);
              if (picture instanceof Error) throw picture;
              return picture;
            },
          }),
    },
  };
  return asked;
}

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

const good = () => ({ pixels: new Uint8ClampedArray(4 * 3 * 4), width: 4, height: 3, number: 7, top: 1, bottom: 3 });

describe("shared pictures", () => {
  it("passes the picture drawn last and takes a whole, well-formed answer", () => {
    const asked = withShell(good());
    const shown = { number: 6, width: 4, height: 3 };
    expect(takeSharedPicture(shown)).toMatchObject({ width: 4, height: 3, number: 7, top: 1, bottom: 3 });
    expect(asked).toEqual([[6, 4, 3]]);
    expect(takeSharedPicture(noSharedPicture())).not.toBeNull();
    expect(asked[1]).toEqual([0, 0, 0]);
    // Only some rows: those are passed on.
    expect(takeSharedPicture(shown, [1, 2])).not.toBeNull();
    expect(asked[2]).toEqual([6, 4, 3, 1, 2]);
  });

  it.each([
    ["no shell function", undefined],
    ["null", null],
    ["a function that throws", new Error("gone")],
    ["pixels of another length", { ...good(), pixels: new Uint8ClampedArray(47) }],
    ["pixels in a plain array", { ...good(), pixels: new Array(48).fill(0) }],
    ["rows past the bottom", { ...good(), bottom: 4 }],
    ["top below bottom", { ...good(), top: 3, bottom: 2 }],
    ["a fractional row", { ...good(), top: 0.5 }],
    ["a width of 0", { ...good(), width: 0, pixels: new Uint8ClampedArray(0) }],
    ["a negative number", { ...good(), number: -1 }],
    ["no number", { ...good(), number: undefined }],
  ])("turns away %s", (_what, answer) => {
    withShell(answer);
    expect(takeSharedPicture(noSharedPicture())).toBeNull();
  });

  it("tells a shared picture's event from a JPEG frame", () => {
    expect(isSharedPictureEvent({ picture: 3, width: 4, height: 3 })).toBe(true);
    expect(isSharedPictureEvent({ frame: "/9j/", width: 4, height: 3 })).toBe(false);
    expect(isSharedPictureEvent({ picture: "3", width: 4, height: 3 })).toBe(false);
    expect(isSharedPictureEvent({ picture: 3, frame: "/9j/", width: 4, height: 3 })).toBe(false);
  });

  it("gives nothing without a shell", () => {
    expect(takeSharedPicture(noSharedPicture())).toBeNull();
  });
});

// The window's own painting: the page describes the canvas's box and the
// parts it covers, and draws only those parts itself.

function element(box: { x: number; y: number; width: number; height: number }, connected = true) {
  return { isConnected: connected, getBoundingClientRect: () => box } as unknown as Element;
}

function canvasAt(box: { x: number; y: number; width: number; height: number }, width = 1920, height = 1080) {
  return { width, height, isConnected: true, getBoundingClientRect: () => box } as unknown as HTMLCanvasElement;
}

const docWith = (overlay: boolean) => ({ querySelector: () => (overlay ? {} : null) }) as unknown as Document;

describe("the window's painting of the pictures", () => {
  const box = { x: 0, y: 60, width: 1600, height: 900 };

  it("describes the box and only the parts that lie over it, cut to it", () => {
    const c = canvasAt(box);
    const cursor = element({ x: 800, y: 500, width: 32, height: 32 });
    const bar = element({ x: 0, y: 0, width: 1600, height: 60 }); // beside the box
    const panel = element({ x: 1500, y: 40, width: 200, height: 300 }); // over its corner
    expect(surfacePlace(c, [c, cursor, bar, panel, element({ x: 10, y: 70, width: 5, height: 5 }, false)], docWith(false))).toEqual([
      0, 60, 1600, 900, 800, 500, 32, 32, 1500, 60, 100, 280,
    ]);
  });

  it("asks for none where the page must paint the pictures itself", () => {
    const cases: [string, HTMLCanvasElement, Document][] = [
      ["a dialog or the drop overlay over the screen", canvasAt(box), docWith(true)],
      ["a canvas without a picture", canvasAt(box, 0, 0), docWith(false)],
      ["a canvas with no box", canvasAt({ x: 0, y: 0, width: 0, height: 0 }), docWith(false)],
    ];
    for (const [what, c, doc] of cases) expect(surfacePlace(c, [], doc), what).toBeNull();
  });

  it("tells places apart", () => {
    expect(samePlace([1, 2, 3, 4], [1, 2, 3, 4])).toBe(true);
    expect(samePlace([1, 2, 3, 4], [1, 2, 3, 5])).toBe(false);
    expect(samePlace([1, 2, 3, 4], [1, 2, 3, 4, 0, 0, 1, 1])).toBe(false);
    expect(samePlace(null, null)).toBe(true);
    expect(samePlace(null, [1, 2, 3, 4])).toBe(false);
  });

  it("hands the place to the shell where it paints, and says so", () => {
    const asked: unknown[] = [];
    (globalThis as { window?: unknown }).window = {
      __VZR_SHELL__: { invoke: async () => null, listen: async () => () => {}, windowLabel: "main", surface: (p: unknown) => (asked.push(p), true) },
    };
    expect(placeSurface([0, 0, 10, 10], () => {})).toBe(true);
    expect(placeSurface(null, () => {})).toBe(true);
    expect(asked).toEqual([[0, 0, 10, 10], null]);
    withShell(good()); // a shell that does not paint
    expect(placeSurface([0, 0, 10, 10], () => {})).toBe(false);
  });

  it("draws only the covered parts, mapped onto the picture with a margin, and keeps track of the picture", () => {
    const g = globalThis as { ImageData?: unknown };
    const had = g.ImageData;
    g.ImageData = class {
      constructor(
        readonly data: Uint8ClampedArray,
        readonly width: number,
        readonly height: number,
      ) {}
    };
    try {
      const puts: number[][] = [];
      const ctx = {
        canvas: { width: 400, height: 200 },
        putImageData: (_i: unknown, dx: number, dy: number, x: number, y: number, w: number, h: number) => puts.push([dx, dy, x, y, w, h]),
      } as unknown as CanvasRenderingContext2D;
      const picture = { pixels: new Uint8ClampedArray(400 * 200 * 4), width: 400, height: 200, number: 9, top: 0, bottom: 200 };
      const shown = noSharedPicture();
      // The box shows the picture at half its size; one part inside, one at the far corner.
      expect(drawCoveredParts(ctx, picture, [100, 50, 200, 100, 150, 75, 10, 10, 290, 140, 20, 20], shown)).toBe(true);
      expect(puts).toEqual([
        [0, 0, 98, 48, 24, 24],
        [0, 0, 378, 178, 22, 22],
      ]);
      expect(shown).toEqual({ number: 9, width: 400, height: 200 });
      // While the window paints, the page takes only the rows the parts reach: those it draws.
      expect(coveredRows([100, 50, 200, 100, 150, 75, 10, 10, 290, 140, 20, 20], 400, 200)).toEqual([48, 200]);
      expect(coveredRows([100, 50, 200, 100, 150, 75, 10, 10], 400, 200)).toEqual([48, 72]);
      // Covering nothing (or only outside the picture): no rows at all.
      expect(coveredRows([100, 50, 200, 100], 400, 200)).toEqual([0, 0]);
      expect(coveredRows([100, 50, 200, 100, 0, 0, 0, 0], 400, 200)).toEqual([0, 0]);
      // A canvas of another size takes nothing.
      expect(drawCoveredParts({ ...ctx, canvas: { width: 10, height: 10 } } as unknown as CanvasRenderingContext2D, picture, [0, 0, 1, 1, 0, 0, 1, 1], noSharedPicture())).toBe(
        false,
      );
    } finally {
      g.ImageData = had;
    }
  });
});
