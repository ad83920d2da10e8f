// The pulse of status dots (`animate-pulse`, `animate-pulse-slow`) without an
// animation that renders every frame: the pulse clock dims and brightens all
// of them together by turns, once a second, by an attribute on the root
// element, so a window that waits costs one small repaint a second. The clock
// stands still while the page is hidden (minimised, in the tray) and under
// prefers-reduced-motion, with the dots at full brightness.

export const PULSE_PERIOD_MS = 1000;
const REDUCED = "(prefers-reduced-motion: reduce)";

export function startPulseClock(doc: Document = document, win: Window = window): () => void {
  const root = doc.documentElement;
  let timer: ReturnType<typeof setInterval> | null = null;
  const reduced = typeof win.matchMedia === "function" ? win.matchMedia(REDUCED) : null;

  const update = () => {
    const run = !doc.hidden && !reduced?.matches;
    if (run && !timer) {
      timer = setInterval(() => {
        root.dataset.pulse = root.dataset.pulse === "dim" ? "bright" : "dim";
      }, PULSE_PERIOD_MS);
    } else if (!run && timer) {
      clearInterval(timer);
      timer = null;
      delete root.dataset.pulse;
    }
  };
  update();
  doc.addEventListener("visibilitychange", update);
  reduced?.addEventListener?.("change", update);
  return () => {
    doc.removeEventListener("visibilitychange", update);
    reduced?.removeEventListener?.("change", update);
    if (timer) clearInterval(timer);
    timer = null;
    delete root.dataset.pulse;
  };
}
