// Commands of the desktop shell itself (window, notifications, updater,
// process). They travel over the same bridge under "plugin:<area>|<command>".

import { invoke, listen, windowLabel } from "./shell";

export const ShellApi = {
  setWindowTitle: (value: string) =>
    invoke<null>("plugin:window|set_title", { label: windowLabel(), value }),

  isNotificationPermissionGranted: () =>
    invoke<boolean | null>("plugin:notification|is_permission_granted", {}),
  requestNotificationPermission: () => invoke<string>("plugin:notification|request_permission", {}),
  sendNotification: (title: string, body: string) =>
    invoke<null>("plugin:notification|notify", { options: { title, body } }),

  // Resolves with null when no update is available.
  checkForUpdate: () => invoke<UpdateRecord | null>("plugin:updater|check", {}),

  // Progress arrives as events on a channel named for this one install; the
  // call itself completes when the update is installed.
  downloadAndInstall: async (rid: number, onEvent: (e: UpdateProgressEvent) => void) => {
    const channel = `updater://progress/${rid}/${Date.now()}-${Math.floor(Math.random() * 1e9)}`;
    const unlisten = await listen<UpdateProgressEvent>(channel, onEvent);
    try {
      return await invoke<null>("plugin:updater|download_and_install", { rid, onEvent: channel });
    } finally {
      unlisten();
    }
  },

  restart: () => invoke<null>("plugin:process|restart", {}),

  writeClipboardText: (text: string) => invoke<null>("plugin:clipboard-manager|write_text", { text }),
} as const;

// Puts a text on the system clipboard without waiting for it. The shell
// writes it: the page's own clipboard write counts only while the click that
// asked for it is being handled, and Copy Link first waits for the backend's
// link. Where the shell cannot, the page's own write is tried.
export function copyText(text: string): void {
  ShellApi.writeClipboardText(text).catch(() => {
    try {
      navigator.clipboard?.writeText(text).catch(() => {});
    } catch {
      // no clipboard at all: the confirmation shows all the same
    }
  });
}

export interface UpdateRecord {
  rid: number;
  version: string;
  currentVersion?: string;
  body?: string | null;
  date?: string | null;
}

export type UpdateProgressEvent =
  | { event: "Started"; data?: { contentLength?: number | null } }
  | { event: "Progress"; data?: { chunkLength?: number } }
  | { event: "Finished"; data?: unknown };
