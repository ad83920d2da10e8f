// Pictures decoded the newest first: a picture that comes while all the
// decoders are busy waits, replacing any older one still waiting. A decode
// once started is never dropped half-way, so a stream faster than the decoder
// still gets pictures drawn, each the newest there was when its decode began.
// With more than one decode at a time, pictures are still drawn in the order
// they came: one that finishes after a newer one was drawn is thrown away.

export interface LatestQueue<T> {
  push(item: T): void;
  // Nothing more is decoded or drawn; a decode under way is thrown away.
  close(): void;
}

export interface LatestQueueSteps<T, D> {
  decode(item: T): Promise<D>;
  draw(decoded: D, item: T): void;
  failed(item: T, error: unknown): void;
  // Frees a decoded picture that will not be drawn (the queue was closed meanwhile, or a newer
  // picture was drawn first).
  discard?(decoded: D): void;
}

// `decoders`: how many pictures are decoded at the same time (at least one).
export function latestQueue<T, D>(steps: LatestQueueSteps<T, D>, decoders = 1): LatestQueue<T> {
  const limit = Math.max(1, Math.floor(decoders));
  let waiting: { item: T } | null = null;
  let running = 0;
  let open = true;
  let started = 0; // the number of the last decode begun
  let shown = 0; // the number of the last picture drawn

  function finished(): void {
    running -= 1;
    startWaiting();
  }

  function startWaiting(): void {
    while (open && waiting && running < limit) {
      const { item } = waiting;
      waiting = null;
      const number = ++started;
      running += 1;
      new Promise<D>((resolve) => resolve(steps.decode(item))).then(
        (decoded) => {
          if (!open || number < shown) {
            steps.discard?.(decoded);
          } else {
            shown = number;
            try {
              steps.draw(decoded, item);
            } catch (e) {
              steps.failed(item, e);
            }
          }
          finished();
        },
        (e) => {
          if (open) steps.failed(item, e);
          finished();
        },
      );
    }
  }

  return {
    push(item: T) {
      if (!open) return;
      waiting = { item };
      startWaiting();
    },
    close() {
      open = false;
      waiting = null;
    },
  };
}
