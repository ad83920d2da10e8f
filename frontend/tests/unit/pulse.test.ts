import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PULSE_PERIOD_MS, PULSE_RUN_MS, startPulseClock } from "../../src/lib/pulse";

// A page as the pulse clock sees it: the root element's attributes, the
// page's visibility and the reduced-motion query, each with its listeners.
function page(reducedMotion = false) {
  const listeners = new Map<string, () => void>();
  const query = { matches: reducedMotion, addEventListener: (_: string, f: () => void) => listeners.set("media", f), removeEventListener: () => listeners.delete("media") };
  const doc = {
    documentElement: { dataset: {} as Record<string, string> },
    hidden: false,
    addEventListener: (type: string, f: () => void) => listeners.set(type, f),
    removeEventListener: (type: string) => listeners.delete(type),
  };
  const win = { matchMedia: () => query };
  const clock = startPulseClock(doc as unknown as Document, win as unknown as Window);
  // The attribute at each of the next n periods.
  const turns = (n: number) =>
    Array.from({ length: n }, () => {
      vi.advanceTimersByTime(PULSE_PERIOD_MS);
      return doc.documentElement.dataset.pulse ?? "";
    });
  const setHidden = (hidden: boolean) => {
    doc.hidden = hidden;
    listeners.get("visibilitychange")?.();
  };
  const setReduced = (on: boolean) => {
    query.matches = on;
    listeners.get("media")?.();
  };
  return { clock, turns, setHidden, setReduced, listeners };
}

const RUN = PULSE_RUN_MS / PULSE_PERIOD_MS;

describe("pulse clock", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  // The turns of one run: dim and bright by turns, then settled.
  const oneRun = [...Array.from({ length: RUN - 1 }, (_, i) => (i % 2 ? "bright" : "dim")), "", ""];

  it("pulses by turns for a while after a wake, then settles at full brightness", () => {
    const p = page();
    expect(p.turns(RUN + 1)).toEqual(oneRun);
    expect(vi.getTimerCount()).toBe(0);
    p.clock.wake();
    expect(p.turns(RUN + 1)).toEqual(oneRun);
    // A wake while it runs lengthens the run by a whole run.
    p.clock.wake();
    p.turns(1);
    p.clock.wake();
    const more = p.turns(RUN + 1);
    expect(more.slice(0, RUN - 1).every((v) => v !== "")).toBe(true);
    expect(more.slice(RUN - 1)).toEqual(["", ""]);
    p.clock.wake();
    p.clock.stop();
    expect(p.turns(2)).toEqual(["", ""]);
    expect(p.listeners.size).toBe(0);
  });

  it.each([
    ["hidden page", (p: ReturnType<typeof page>, on: boolean) => p.setHidden(on)],
    ["reduced motion", (p: ReturnType<typeof page>, on: boolean) => p.setReduced(on)],
  ])("stands still for a %s and runs again after it", (_name, set) => {
    const p = page();
    p.turns(1);
    set(p, true);
    expect(p.turns(3)).toEqual(["", "", ""]);
    p.clock.wake();
    expect(p.turns(2)).toEqual(["", ""]);
    set(p, false);
    expect(p.turns(RUN + 1)).toEqual(oneRun);
    p.clock.stop();
  });

  it("never starts under reduced motion", () => {
    const p = page(true);
    expect(p.turns(3)).toEqual(["", "", ""]);
    expect(vi.getTimerCount()).toBe(0);
    p.clock.stop();
  });
});
