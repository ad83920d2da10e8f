// Decoding the remote screen's pictures (Base64 JPEG text of "frame" events)
// into drawable bitmaps, off the page's main thread where the engine allows.
//
// The decoder runs in a worker made from this page's own script (a page of
// one script: the script sees that it runs in a worker and serves decodes
// instead of mounting the application). The worker turns the text into
// bytes, the bytes into a bitmap (createImageBitmap decodes on the thread
// that calls it) and hands the bitmap back without copying it. Where no
// worker can start, the same happens on the main thread; where there is no
// createImageBitmap, an image element decodes a data address.

export interface DecodedFrame {
  readonly image: CanvasImageSource;
  readonly width: number;
  readonly height: number;
  // Where it was decoded: in the decoder's worker or on the page's main thread.
  readonly decodedIn: DecodedIn;
  // Frees the picture's memory at once (a bitmap is otherwise held until collected).
  close(): void;
}

export type DecodedIn = "worker" | "page";

export type FrameDecode = (base64: string) => Promise<DecodedFrame>;

interface Base64Decoding {
  fromBase64?: (text: string) => Uint8Array;
}

// The bytes of Base64 text (standard alphabet); throws on text that is not Base64.
export function base64Bytes(text: string): Uint8Array {
  const native = (Uint8Array as unknown as Base64Decoding).fromBase64;
  if (typeof native === "function") return native(text);
  const raw = atob(text);
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out;
}

async function bitmapFromBase64(text: string): Promise<ImageBitmap> {
  const bytes = base64Bytes(text);
  return createImageBitmap(new Blob([bytes as BlobPart], { type: "image/jpeg" }));
}

function fromBitmap(bitmap: ImageBitmap, decodedIn: DecodedIn): DecodedFrame {
  return { image: bitmap, width: bitmap.width, height: bitmap.height, decodedIn, close: () => bitmap.close() };
}

function decodeWithImage(text: string): Promise<DecodedFrame> {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve({ image: img, width: img.naturalWidth, height: img.naturalHeight, decodedIn: "page", close: () => {} });
    img.onerror = () => reject(new Error("undecodable picture"));
    img.src = `data:image/jpeg;base64,${text}`;
  });
}

// Base64 of a JPEG file starts with that of its start-of-image marker
// (FF D8 FF); other text is turned away before it costs a decode.
export function looksLikeJpeg(text: string): boolean {
  return text.startsWith("/9j/");
}
const NOT_JPEG = "not a JPEG picture";

// On the thread that calls it.
export const decodeHere: FrameDecode = (text) =>
  !looksLikeJpeg(text)
    ? Promise.reject(new Error(NOT_JPEG))
    : typeof createImageBitmap === "function" ? bitmapFromBase64(text).then((b) => fromBitmap(b, "page")) : decodeWithImage(text);

interface Request {
  id: number;
  frame: string;
}
type Reply = { id: number; bitmap: ImageBitmap } | { id: number; error: string };

interface WorkerScope {
  onmessage: ((e: MessageEvent<Request>) => void) | null;
  postMessage(message: Reply, transfer?: Transferable[]): void;
}

// The worker's side: answers every request with a bitmap or an error text.
export function serveFrameDecoding(scope: WorkerScope): void {
  scope.onmessage = (e) => {
    const { id, frame } = e.data ?? ({} as Request);
    if (typeof id !== "number" || typeof frame !== "string") return;
    bitmapFromBase64(frame).then(
      (bitmap) => scope.postMessage({ id, bitmap }, [bitmap]),
      (err) => scope.postMessage({ id, error: String(err) }),
    );
  };
}

export function inWorker(): boolean {
  const g = globalThis as { WorkerGlobalScope?: unknown; document?: unknown };
  return typeof g.WorkerGlobalScope === "function" && typeof g.document === "undefined";
}

// Decodes in a worker started from `script`; falls back to decodeHere for
// good when the worker cannot start or fails (the requests it held are
// decoded here instead).
export function workerDecoder(script: string | URL): FrameDecode {
  let worker: Worker | null = null;
  let broken = typeof Worker !== "function" || typeof createImageBitmap !== "function";
  let nextId = 1;
  // Until the worker has answered once, a worker that never answers is given up after a while.
  let answered = false;
  let firstWait: ReturnType<typeof setTimeout> | null = null;
  const pending = new Map<number, { frame: string; resolve: (d: DecodedFrame) => void; reject: (e: unknown) => void }>();

  const giveUp = () => {
    if (firstWait) clearTimeout(firstWait);
    firstWait = null;
    broken = true;
    worker?.terminate();
    worker = null;
    const held = [...pending.values()];
    pending.clear();
    for (const p of held) decodeHere(p.frame).then(p.resolve, p.reject);
  };

  const start = (): Worker | null => {
    if (worker || broken) return worker;
    try {
      worker = new Worker(script, { type: "module" });
    } catch {
      giveUp();
      return null;
    }
    worker.onmessage = (e: MessageEvent<Reply>) => {
      const reply = e.data;
      answered = true;
      if (firstWait) clearTimeout(firstWait);
      firstWait = null;
      const p = pending.get(reply.id);
      if (!p) {
        if ("bitmap" in reply) reply.bitmap.close();
        return;
      }
      pending.delete(reply.id);
      if ("bitmap" in reply) p.resolve(fromBitmap(reply.bitmap, "worker"));
      else p.reject(new Error(reply.error));
    };
    worker.onerror = giveUp;
    return worker;
  };

  // Started at once, so that it is ready when the first picture comes.
  start();
  return (frame) => {
    if (!looksLikeJpeg(frame)) return Promise.reject(new Error(NOT_JPEG));
    const w = start();
    if (!w) return decodeHere(frame);
    return new Promise<DecodedFrame>((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { frame, resolve, reject });
      w.postMessage({ id, frame } satisfies Request);
      if (!answered && !firstWait) firstWait = setTimeout(giveUp, WORKER_START_LIMIT_MS);
    });
  };
}

const WORKER_START_LIMIT_MS = 5000;

let shared: FrameDecode | null = null;

// The page's decoder, one worker for the page's lifetime.
export function frameDecoder(): FrameDecode {
  shared ??= workerDecoder(import.meta.url);
  return shared;
}
