// The application frame's ambient glow discs, drawn as still radial
// gradients that already hold the blur: a disc of diameter d softened by a
// Gaussian blur of 80 px (standard deviation) is a radial profile that fades
// out about three deviations beyond its edge. Painting that profile once
// costs nothing afterwards, where a blur filter over the disc is computed
// again on every repaint of the area under it.

export const GLOW_BLUR = 80;
// How far beyond the disc's edge the blur reaches (three deviations).
export const GLOW_REACH = 3 * GLOW_BLUR;
const STOPS = 24;
const RINGS = 48;
const ANGLES = 64;

// Coverage (0..1) at distance r from the centre of a disc of radius R after
// a Gaussian blur with deviation s: the disc's area weighted by the blur
// kernel around the point, summed ring by ring.
export function blurredDisc(r: number, R: number, s: number = GLOW_BLUR): number {
  if (R <= 0) return 0;
  if (s <= 0) return r < R ? 1 : 0;
  const k = 1 / (2 * s * s);
  let sum = 0;
  const dr = R / RINGS;
  const da = (2 * Math.PI) / ANGLES;
  for (let i = 0; i < RINGS; i++) {
    const p = (i + 0.5) * dr;
    let ring = 0;
    for (let j = 0; j < ANGLES; j++) {
      const d2 = r * r + p * p - 2 * r * p * Math.cos((j + 0.5) * da);
      ring += Math.exp(-d2 * k);
    }
    sum += ring * p * dr * da;
  }
  return Math.min(1, (sum * k) / Math.PI);
}

export interface GlowDisc {
  diameter: number;
  rgb: readonly [number, number, number];
  opacity: number;
}

const gradients = new Map<string, string>();

// The CSS background of a square of side diameter + 2 × GLOW_REACH, centred
// on the disc: the blurred disc in its colour, its opacity folded into the
// colour stops (so no transparency layer is needed).
export function glowGradient({ diameter, rgb, opacity }: GlowDisc): string {
  const key = `${diameter}|${rgb.join(",")}|${opacity}`;
  const known = gradients.get(key);
  if (known) return known;
  const R = diameter / 2;
  const outer = R + GLOW_REACH;
  const stops: string[] = [];
  for (let i = 0; i <= STOPS; i++) {
    const r = (outer * i) / STOPS;
    const a = i === STOPS ? 0 : opacity * blurredDisc(r, R);
    stops.push(`rgb(${rgb[0]} ${rgb[1]} ${rgb[2]} / ${+a.toFixed(5)}) ${+((100 * i) / STOPS).toFixed(3)}%`);
  }
  const css = `radial-gradient(circle closest-side, ${stops.join(", ")})`;
  gradients.set(key, css);
  return css;
}
