// A read-only record of the remote screen's drawing, kept on the window for
// measuring tools that drive the real window: how many pictures were drawn,
// when the last one was drawn, when its "frame" event arrived and when it was
// ready to draw (decoded, or copied from shared memory; -1 where the window
// paints the picture itself), all on the performance.now() clock. It holds no
// picture data.

export interface DrawnRecord {
  readonly count: number;
  readonly lastDrawnAt: number;
  readonly lastReceivedAt: number;
  readonly lastReadyAt: number;
}

declare global {
  interface Window {
    readonly __VZR_DRAWN__?: DrawnRecord;
  }
}

let count = 0;

export function noteDrawn(receivedAt: number, readyAt: number): void {
  if (typeof window === "undefined") return;
  count += 1;
  const record: DrawnRecord = Object.freeze({ count, lastDrawnAt: performance.now(), lastReceivedAt: receivedAt, lastReadyAt: readyAt });
  try {
    Object.defineProperty(window, "__VZR_DRAWN__", { value: record, configurable: true, enumerable: false, writable: false });
  } catch {
    // a window that refuses the property is left as it is
  }
}
