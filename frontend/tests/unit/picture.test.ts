import { afterEach, describe, expect, it } from "vitest";
import { isSharedPictureEvent, noSharedPicture, takeSharedPicture } from "../../src/lib/picture";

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
