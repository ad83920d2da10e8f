// The one seam between the page and the desktop shell. The shell (or the
// browser tests' fake backend) installs `window.__VZR_SHELL__` before any
// page script runs.

export type Unlisten = () => void;

export interface ShellBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, cb: (payload: unknown) => void): Promise<Unlisten>;
  windowLabel: string;
  // Where the shell shares the viewer's pictures in memory: the newest one's
  // rows changed since picture `since` (of that size), only those among rows
  // [rowsFrom, rowsTo) where given, see lib/picture.ts; null while it has
  // none.
  picture?(since: number, sinceWidth: number, sinceHeight: number, rowsFrom?: number, rowsTo?: number): unknown;
  // Where the shell paints the shared pictures itself: asks it to paint them
  // into a box of the page, outside the parts the page covers (see
  // lib/picture.ts); false where it cannot.
  surface?(place: readonly number[] | null, drawn: (number: number) => void): boolean;
}

declare global {
  interface Window {
    __VZR_SHELL__?: ShellBridge;
  }
}

export const NO_SHELL_ERROR = "Desktop shell bridge is not available";

export function getShell(): ShellBridge {
  const shell = typeof window !== "undefined" ? window.__VZR_SHELL__ : undefined;
  if (!shell || typeof shell.invoke !== "function" || typeof shell.listen !== "function") {
    throw new Error(NO_SHELL_ERROR);
  }
  return shell;
}

// Rejections carry the backend's English text; keep it unchanged whatever
// form it arrives in (a bare string, an Error, or an object with a message).
export function errorText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  if (err && typeof err === "object" && "message" in err) {
    const m = (err as { message: unknown }).message;
    if (typeof m === "string") return m;
  }
  try {
    return JSON.stringify(err) ?? String(err);
  } catch {
    return String(err);
  }
}

export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const shell = getShell();
  try {
    return (await shell.invoke(cmd, args)) as T;
  } catch (err) {
    throw new Error(errorText(err));
  }
}

export async function listen<T>(event: string, cb: (payload: T) => void): Promise<Unlisten> {
  const shell = getShell();
  const unlisten = await shell.listen(event, (payload) => cb(payload as T));
  return typeof unlisten === "function" ? unlisten : () => {};
}

export function windowLabel(): string {
  const label = typeof window !== "undefined" ? window.__VZR_SHELL__?.windowLabel : undefined;
  return typeof label === "string" && label !== "" ? label : "main";
}
