// The pulse of status dots (`animate-pulse`, `animate-pulse-slow`) without an
// animation that renders every frame: the pulse clock dims and brightens all
// of them together by turns, once a second, by an attribute on the root
// element. Each turn costs a repaint of the whole window, which without a GPU
// (software rendering, as on most machines a host runs on) is far from free,
// so the clock gives one pulse after each wake (the page opening or coming
// back into view, a new connection status) and then settles with the dots at
// full brightness: a window that waits costs nothing. The clock
// stands still while the page is hidden (minimised, in the tray) and under
// prefers-reduced-motion.

export const PULSE_PERIOD_MS = 1000;
// How long the clock runs after a wake: one pulse, dim and bright again.
export const PULSE_RUN_MS = 2 * PULSE_PERIOD_MS;
const REDUCED = "(prefers-reduced-motion: reduce)";

export interface PulseClock {
  // Runs the clock again for PULSE_RUN_MS (when motion is allowed).
  wake: () => void;
  stop: () => void;
}

export function startPulseClock(doc: Document = document, win: Window = window, runMs: number = PULSE_RUN_MS): PulseClock {
  const root = doc.documentElement;
  let timer: ReturnType<typeof setInterval> | null = null;
  let until = 0;
  const reduced = typeof win.matchMedia === "function" ? win.matchMedia(REDUCED) : null;

  const settle = () => {
    if (timer) clearInterval(timer);
    timer = null;
    delete root.dataset.pulse;
  };
  const tick = () => {
    if (Date.now() >= until) settle();
    else root.dataset.pulse = root.dataset.pulse === "dim" ? "bright" : "dim";
  };
  const wake = () => {
    if (doc.hidden || reduced?.matches) return settle();
    until = Date.now() + runMs;
    if (!timer) timer = setInterval(tick, PULSE_PERIOD_MS);
  };
  const onVisibility = () => (doc.hidden ? settle() : wake());
  const onReduced = () => (reduced?.matches ? settle() : wake());

  wake();
  doc.addEventListener("visibilitychange", onVisibility);
  reduced?.addEventListener?.("change", onReduced);
  return {
    wake,
    stop: () => {
      doc.removeEventListener("visibilitychange", onVisibility);
      reduced?.removeEventListener?.("change", onReduced);
      settle();
    },
  };
}
