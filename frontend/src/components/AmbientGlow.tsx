import type { CSSProperties } from "react";
import { GLOW_REACH, glowGradient, type GlowDisc } from "../lib/glow";

// The three ambient glow discs behind the framed layout: indigo beyond the
// top-left corner, purple beyond the bottom-right one, green a third down and
// a quarter in from the right. Each is a still, pre-blurred gradient on a
// square that reaches as far as the blur did; `at` places the disc itself.
const DISCS: { disc: GlowDisc; at: { top?: string; bottom?: string; left?: string; right?: string } }[] = [
  { disc: { diameter: 400, rgb: [99, 102, 241], opacity: 0.07 }, at: { top: "-120px", left: "-120px" } },
  { disc: { diameter: 350, rgb: [168, 85, 247], opacity: 0.05 }, at: { bottom: "-100px", right: "-100px" } },
  { disc: { diameter: 200, rgb: [16, 185, 129], opacity: 0.04 }, at: { top: "33%", right: "25%" } },
];

function discStyle({ disc, at }: (typeof DISCS)[number]): CSSProperties {
  const side = disc.diameter + 2 * GLOW_REACH;
  const out = (v: string | undefined) => (v === undefined ? undefined : `calc(${v} - ${GLOW_REACH}px)`);
  return {
    width: side,
    height: side,
    top: out(at.top),
    bottom: out(at.bottom),
    left: out(at.left),
    right: out(at.right),
    background: glowGradient(disc),
  };
}

export function AmbientGlow() {
  return (
    <>
      {DISCS.map((d, i) => (
        <div key={i} className="ambient-glow" aria-hidden="true" data-testid="ambient-glow" style={discStyle(d)} />
      ))}
    </>
  );
}
