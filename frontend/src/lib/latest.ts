// Pictures decoded one at a time, the newest first: a picture that comes
// while another decodes waits, replacing any older one still waiting. A
// decode once started is never dropped half-way, so a stream faster than the
// decoder still gets pictures drawn, each the newest there was when its
// decode began.

export interface LatestQueue<T> {
  push(item: T): void;
  // Nothing more is decoded or drawn; a decode under way is thrown away.
  close(): void;
}

export interface LatestQueueSteps<T, D> {
  decode(item: T): Promise<D>;
  draw(decoded: D, item: T): void;
  failed(item: T, error: unknown): void;
  // Frees a decoded picture that will not be drawn (the queue was closed meanwhile).
  discard?(decoded: D): void;
}

export function latestQueue<T, D>(steps: LatestQueueSteps<T, D>): LatestQueue<T> {
  let waiting: { item: T } | null = null;
  let busy = false;
  let open = true;

  async function run(): Promise<void> {
    busy = true;
    while (open && waiting) {
      const { item } = waiting;
      waiting = null;
      let decoded: D;
      try {
        decoded = await steps.decode(item);
      } catch (e) {
        if (open) steps.failed(item, e);
        continue;
      }
      if (!open) {
        steps.discard?.(decoded);
        break;
      }
      try {
        steps.draw(decoded, item);
      } catch (e) {
        steps.failed(item, e);
      }
    }
    busy = false;
  }

  return {
    push(item: T) {
      if (!open) return;
      waiting = { item };
      if (!busy) void run();
    },
    close() {
      open = false;
      waiting = null;
    },
  };
}
