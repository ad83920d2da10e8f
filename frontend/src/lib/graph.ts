// The quality graph: at most 60 samples, three scales and three poly-lines
// on a 280 × 80 drawing area.

export interface Sample {
  fps: number;
  rtt: number;
  bw: number;
}

export const MAX_SAMPLES = 60;
export const GRAPH_W = 280;
const TOP = 2;
const BOTTOM = 78;

export function pushSample(samples: readonly Sample[], s: Sample): Sample[] {
  const out = [...samples, s];
  return out.length > MAX_SAMPLES ? out.slice(out.length - MAX_SAMPLES) : out;
}

const roundUp = (v: number, step: number) => Math.ceil(v / step) * step;

export function scales(samples: readonly Sample[]): { fps: number; rtt: number; bw: number } {
  let fps = 30;
  let rtt = 50;
  let bw = 100_000;
  for (const s of samples) {
    fps = Math.max(fps, s.fps);
    rtt = Math.max(rtt, s.rtt);
    bw = Math.max(bw, s.bw);
  }
  return { fps: roundUp(fps, 10), rtt: roundUp(rtt, 50), bw: roundUp(bw, 100_000) };
}

export function linePath(values: readonly number[], scale: number): string {
  const plot = BOTTOM - TOP;
  return values
    .map((v, i) => {
      const x = (i * GRAPH_W) / (MAX_SAMPLES - 1);
      const val = Number.isFinite(v) ? v : 0;
      const y = BOTTOM - (Math.min(val, scale) / scale) * plot;
      return `${i === 0 ? "M" : "L"}${x.toFixed(1)},${y.toFixed(1)}`;
    })
    .join(" ");
}
