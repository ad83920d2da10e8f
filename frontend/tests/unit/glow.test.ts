import { describe, expect, it } from "vitest";
import { blurredDisc, glowGradient, GLOW_REACH } from "../../src/lib/glow";

describe("blurredDisc", () => {
  // At the centre the blurred disc has the closed form 1 - exp(-R²/2s²).
  it.each([
    ["centre of the 400 px disc", 0, 200, 80, 1 - Math.exp(-(200 ** 2) / (2 * 80 ** 2))],
    ["centre of the 200 px disc", 0, 100, 80, 1 - Math.exp(-(100 ** 2) / (2 * 80 ** 2))],
    ["inside a disc without blur", 10, 100, 0, 1],
    ["outside a disc without blur", 101, 100, 0, 0],
    ["beyond the reach of the blur", 200 + GLOW_REACH + 80, 200, 80, 0],
    ["a disc of no size", 0, 0, 80, 0],
  ])("%s", (_name, r, R, s, want) => {
    expect(blurredDisc(r, R, s)).toBeCloseTo(want, 2);
  });

  // Against a plain sum over the disc's pixels.
  it.each([0, 120, 200, 280, 400])("matches a pixel sum over the disc %i px from its centre", (r) => {
    const R = 200, s = 80;
    let sum = 0;
    for (let y = -R + 0.5; y < R; y++)
      for (let x = -R + 0.5; x < R; x++) if (x * x + y * y < R * R) sum += Math.exp(-((x - r) ** 2 + y ** 2) / (2 * s * s));
    expect(blurredDisc(r, R, s)).toBeCloseTo(sum / (2 * Math.PI * s * s), 3);
  });

  it("fades steadily from the centre outwards", () => {
    let last = Infinity;
    for (let r = 0; r <= 200 + GLOW_REACH; r += 10) {
      const v = blurredDisc(r, 200);
      expect(v).toBeLessThanOrEqual(last + 1e-9);
      last = v;
    }
    expect(last).toBeLessThan(0.01);
  });
});

describe("glowGradient", () => {
  it("carries the colour with the opacity folded in and ends transparent", () => {
    const css = glowGradient({ diameter: 400, rgb: [99, 102, 241], opacity: 0.07 });
    expect(css.startsWith("radial-gradient(circle closest-side, ")).toBe(true);
    const stops = [...css.matchAll(/rgb\((\d+) (\d+) (\d+) \/ ([\d.e-]+)\) ([\d.]+)%/g)];
    expect(stops).toHaveLength(25);
    expect(stops.every((m) => m[1] === "99" && m[2] === "102" && m[3] === "241")).toBe(true);
    expect(Number(stops[0][4])).toBeCloseTo(0.07 * (1 - Math.exp(-(200 ** 2) / (2 * 80 ** 2))), 3);
    expect(stops.at(-1)![4]).toBe("0");
    expect(stops.at(-1)![5]).toBe("100");
  });
});
