// Shell commands of the session views and panels: fullscreen, the file
// dialogs and the window's file-drop events.

import { invoke, listen, windowLabel, type Unlisten } from "./shell";

export const DRAG_OVER_EVENT = "window://drag-over";
export const DRAG_LEAVE_EVENT = "window://drag-leave";
export const DRAG_DROP_EVENT = "window://drag-drop";

// The dropped paths of a drop event; anything else yields an empty list.
export function droppedPaths(payload: unknown): string[] {
  const list =
    payload && typeof payload === "object" && Array.isArray((payload as { paths?: unknown }).paths)
      ? (payload as { paths: unknown[] }).paths
      : [];
  return list.filter((p): p is string => typeof p === "string");
}

export const ShellWindow = {
  isFullscreen: () => invoke<boolean>("plugin:window|is_fullscreen", { label: windowLabel() }),
  setFullscreen: (value: boolean) => invoke<null>("plugin:window|set_fullscreen", { label: windowLabel(), value }),

  // The chosen path, or null when the user cancels.
  openFile: (title: string) =>
    invoke<string | string[] | null>("plugin:dialog|open", { options: { multiple: false, title } }),
  saveFile: (title: string, defaultPath: string) =>
    invoke<string | null>("plugin:dialog|save", {
      options: { title, defaultPath, filters: [{ name: "CSV", extensions: ["csv"] }] },
    }),

  onDragOver: (cb: (p: unknown) => void): Promise<Unlisten> => listen<unknown>(DRAG_OVER_EVENT, cb),
  onDragLeave: (cb: (p: unknown) => void): Promise<Unlisten> => listen<unknown>(DRAG_LEAVE_EVENT, cb),
  onDrop: (cb: (paths: string[]) => void): Promise<Unlisten> => listen<unknown>(DRAG_DROP_EVENT, (p) => cb(droppedPaths(p))),
} as const;
