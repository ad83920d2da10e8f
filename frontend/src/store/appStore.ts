// AppStore: the frontend's single state store and the actions that drive a
// session from the user's side, plus the desktop notifications and the
// holder of the one pending reconnect timer.

import { createStore, type StoreApi } from "zustand/vanilla";
import { useStore } from "zustand";
import { BackendApi, BackendEvents } from "../api/backend";
import { ShellApi } from "../api/shellCommands";
import { errorText } from "../api/shell";
import { makeT } from "../i18n/translate";
import {
  isRecord,
  isSettingsObject,
  parseConnectionStatus,
  parseDeviceInfo,
  parseFingerprintInfo,
} from "../api/validate";
import type { AppSettings, ConnectionStatus, DeviceInfo, HostFingerprintInfo } from "../api/types";

export type View = "home" | "host" | "connect" | "session";
export type Language = "en" | "tr";
export type Theme = "dark" | "light" | "system";

export const LANGUAGES: readonly Language[] = ["en", "tr"];
export const THEMES: readonly Theme[] = ["dark", "light", "system"];

export const isLanguage = (v: unknown): v is Language => LANGUAGES.includes(v as Language);
export const isTheme = (v: unknown): v is Theme => THEMES.includes(v as Theme);

export interface PendingFingerprint extends HostFingerprintInfo {
  target: string;
  mode: "direct" | "id";
}

export interface AcceptedFingerprint {
  address: string;
  fingerprint: string;
}

// A fingerprint check that the peer ended while this side's user was asked: "host" when the
// viewer left, "viewer" when the host refused, stopped or went away.
export interface VerificationEnd {
  side: "host" | "viewer";
  reason: string;
}

export interface AppStateData {
  view: View;
  deviceInfo: DeviceInfo | null;
  connectionStatus: ConnectionStatus;
  error: string | null;
  loading: boolean;
  pendingFingerprint: PendingFingerprint | null;
  hostPendingFingerprint: HostFingerprintInfo | null;
  acceptedFingerprint: AcceptedFingerprint | null;
  verificationEnded: VerificationEnd | null;
  language: Language;
  theme: Theme;
  reconnectAttempt: number;
  reconnecting: boolean;
  // The viewers connected to this host, by their ids, in the order they came.
  viewers: string[];
}

export interface AppActions {
  setView: (view: View) => void;
  setLanguage: (language: Language) => void;
  setTheme: (theme: Theme) => void;
  initialize: () => Promise<void>;
  startHosting: (quality: string, port: number, displayIndex?: number | null, windowHandle?: number | null) => Promise<void>;
  connectToRemote: (address: string) => Promise<void>;
  connectViaId: (connectionId: string) => Promise<void>;
  connectSupportSession: (connectionId: string) => Promise<void>;
  acceptFingerprint: () => Promise<void>;
  rejectFingerprint: () => Promise<void>;
  acceptHostFingerprint: () => Promise<void>;
  rejectHostFingerprint: () => Promise<void>;
  disconnectSession: () => Promise<void>;
  stopHosting: () => Promise<void>;
  clearError: () => void;
  cancelReconnect: () => void;
  refreshStatus: () => Promise<void>;
  kickViewer: (viewerId: string) => Promise<void>;
  dismissVerificationEnded: () => void;
}

export type AppState = AppStateData & AppActions;

export const DISCONNECTED: ConnectionStatus = { type: "Disconnected" };

export const initialState = (): AppStateData => ({
  view: "home",
  deviceInfo: null,
  connectionStatus: { type: "Disconnected" },
  error: null,
  loading: false,
  pendingFingerprint: null,
  hostPendingFingerprint: null,
  acceptedFingerprint: null,
  verificationEnded: null,
  language: "en",
  theme: "dark",
  reconnectAttempt: 0,
  reconnecting: false,
  viewers: [],
});

type TimerHandle = ReturnType<typeof setTimeout> | number;

export interface AppStoreInstance {
  store: StoreApi<AppState>;
  setReconnectTimer: (handle: TimerHandle) => void;
  clearReconnectTimer: () => void;
  hasReconnectTimer: () => boolean;
  ensureNotificationPermission: () => Promise<void>;
  notificationsPermitted: () => boolean;
  notify: (title: string, body: string) => void;
  notifyConnected: (address: string, mode: string) => void;
  notifyDisconnected: () => void;
  notifyVerifyIdentity: (fingerprint: string) => void;
}

const ignore = () => {};

async function readStatus(): Promise<ConnectionStatus> {
  return parseConnectionStatus(await BackendApi.get_connection_status());
}

// Settings are always written whole: read the record, replace some fields,
// write it back. Writes go one after another so that two of them (say the
// language choice and the end of the onboarding) cannot undo each other.
let settingsQueue: Promise<void> = Promise.resolve();

export function saveSettings(patch: Partial<AppSettings>): Promise<void> {
  const run = async () => {
    const settings = await BackendApi.get_settings();
    if (!isSettingsObject(settings)) throw new Error("Invalid settings from backend");
    await BackendApi.update_settings({ ...settings, ...patch });
  };
  const result = settingsQueue.then(run, run);
  settingsQueue = result.catch(ignore);
  return result;
}

export function createAppStore(): AppStoreInstance {
  let reconnectTimer: TimerHandle | null = null;
  let permitted = false;
  // The store's event handlers live as long as the page; a second
  // initialisation (after the frame is mounted again) keeps the first ones.
  let subscribed = false;

  const setReconnectTimer = (handle: TimerHandle) => {
    if (reconnectTimer !== null) clearTimeout(reconnectTimer);
    reconnectTimer = handle;
  };
  const clearReconnectTimer = () => {
    if (reconnectTimer !== null) clearTimeout(reconnectTimer);
    reconnectTimer = null;
  };

  const ensureNotificationPermission = async () => {
    let granted = (await ShellApi.isNotificationPermissionGranted()) === true;
    if (!granted) {
      granted = (await ShellApi.requestNotificationPermission()) === "granted";
    }
    permitted = granted;
  };

  const notify = (title: string, body: string) => {
    if (!permitted) return;
    try {
      ShellApi.sendNotification(title, body).catch(ignore);
    } catch {
      // no shell: nothing to show
    }
  };
  // The notifications speak the language chosen when they are sent.
  const tr = () => makeT(store.getState().language);
  const notifyConnected = (address: string, mode: string) => {
    const t = tr();
    notify(t("notices.connected"), t(mode === "host" ? "notices.viewerConnected" : "notices.connectedToHost", { address }));
  };
  const notifyDisconnected = () => {
    const t = tr();
    notify(t("notices.disconnected"), t("notices.sessionEnded"));
  };
  const notifyVerifyIdentity = (fingerprint: string) => {
    const t = tr();
    notify(t("notices.verifyIdentity"), t("notices.fingerprint", { fingerprint: fingerprint.slice(0, 16) }));
  };

  const store = createStore<AppState>()((set, get) => {
    const fail = (e: unknown) => set({ error: errorText(e) });

    const onConnectionAccepted = async () => {
      try {
        const status = await readStatus();
        // No history here: a viewer's address is a port of its own for this one connection,
        // nothing a person can connect to. The viewer's side records its connections.
        if (status.type === "Connected") notifyConnected(status.remote_addr, status.mode);
        set({ connectionStatus: status, view: "session", hostPendingFingerprint: null });
      } catch {
        // background event: dropped
      }
    };

    // A viewer joins right after its connection is accepted, before any view
    // that shows it may be up: the list is kept here, from the page's start.
    const viewerId = (p: unknown) => (isRecord(p) && typeof p.id === "string" ? p.id : null);
    const onViewerJoined = (p: unknown) => {
      const id = viewerId(p);
      if (id && !get().viewers.includes(id)) set({ viewers: [...get().viewers, id] });
    };
    const dropViewer = (id: string | null) => {
      if (id && get().viewers.includes(id)) set({ viewers: get().viewers.filter((v) => v !== id) });
    };

    const onViewerFingerprint = async (payload: unknown) => {
      try {
        const info = parseFingerprintInfo(payload);
        notifyVerifyIdentity(info.fingerprint);
        const status = await readStatus();
        set({ connectionStatus: status, hostPendingFingerprint: info, verificationEnded: null });
      } catch {
        // background event: dropped
      }
    };

    // The peer gave up while this side's user was asked: the question closes and says why. An
    // answer given after this changes nothing.
    const onFingerprintPromptEnded = async (payload: unknown) => {
      if (!isRecord(payload)) return;
      const side = payload.side === "host" ? "host" : payload.side === "viewer" ? "viewer" : null;
      if (!side) return;
      const reason = typeof payload.reason === "string" ? payload.reason : "";
      const ended: VerificationEnd = { side, reason };
      if (side === "host") {
        set({ hostPendingFingerprint: null, verificationEnded: ended });
      } else {
        set({ pendingFingerprint: null, loading: false, error: null, verificationEnded: ended, view: "connect" });
      }
      try {
        set({ connectionStatus: await readStatus() });
      } catch {
        // the status is read again with the next change
      }
    };

    const connectWith = async (
      target: string,
      mode: "direct" | "id",
      call: () => Promise<HostFingerprintInfo>,
    ) => {
      set({ loading: true, error: null, verificationEnded: null });
      try {
        const info = parseFingerprintInfo(await call());
        const status = await readStatus();
        set({
          connectionStatus: status,
          loading: false,
          pendingFingerprint: {
            fingerprint: info.fingerprint,
            is_trusted: info.is_trusted,
            peer_name: info.peer_name,
            target,
            mode,
          },
        });
      } catch (e) {
        set({ error: errorText(e), loading: false, view: "connect" });
      }
    };

    return {
      ...initialState(),

      // An error belongs to the screen that made it: another screen starts
      // without it.
      setView: (view) => set((s) => (s.view === view ? { view } : { view, error: null })),

      setLanguage: (language) => {
        if (!isLanguage(language)) return;
        set({ language });
        saveSettings({ language }).catch(ignore);
      },

      setTheme: (theme) => {
        if (!isTheme(theme)) return;
        set({ theme });
        saveSettings({ theme }).catch(ignore);
      },

      initialize: async () => {
        try {
          await ensureNotificationPermission();
          const device = parseDeviceInfo(await BackendApi.get_device_info());
          const status = await readStatus();
          try {
            const settings = await BackendApi.get_settings();
            if (isSettingsObject(settings)) {
              if (isLanguage(settings.language)) set({ language: settings.language });
              if (isTheme(settings.theme)) set({ theme: settings.theme });
            }
          } catch {
            // settings unreadable: keep the defaults
          }
          set({ deviceInfo: device, connectionStatus: status });
          const subscribe = (p: () => Promise<unknown>) => {
            try {
              p().catch(ignore);
            } catch {
              // registration failed: dropped
            }
          };
          if (!subscribed) {
            subscribed = true;
            subscribe(() => BackendEvents.onConnectionAccepted(() => void onConnectionAccepted()));
            subscribe(() => BackendEvents.onViewerFingerprint((p) => void onViewerFingerprint(p)));
            subscribe(() => BackendEvents.onViewerJoined(onViewerJoined));
            subscribe(() => BackendEvents.onViewerLeft((p) => dropViewer(viewerId(p))));
            subscribe(() => BackendEvents.onFingerprintPromptEnded((p) => void onFingerprintPromptEnded(p)));
          }
        } catch (e) {
          fail(e);
        }
      },

      startHosting: async (quality, port, displayIndex, windowHandle) => {
        set({ loading: true, error: null });
        try {
          await BackendApi.start_host(quality, port, displayIndex ?? null, windowHandle ?? null);
          const status = await readStatus();
          set({ connectionStatus: status, loading: false, view: "session", viewers: [] });
        } catch (e) {
          set({ error: errorText(e), loading: false });
        }
      },

      connectToRemote: (address) => connectWith(address, "direct", () => BackendApi.connect_to_peer(address)),

      connectViaId: (connectionId) => connectWith(connectionId, "id", () => BackendApi.connect_via_id(connectionId)),

      connectSupportSession: async (connectionId) => {
        set({ loading: true, error: null });
        try {
          await BackendApi.connect_support_session(connectionId);
          const status = await readStatus();
          set({ connectionStatus: status, loading: false, view: "session" });
        } catch (e) {
          set({ error: errorText(e), loading: false, view: "connect" });
        }
      },

      acceptFingerprint: async () => {
        const remembered = get().pendingFingerprint;
        set({ loading: true, error: null });
        try {
          await BackendApi.confirm_fingerprint(true);
          const status = await readStatus();
          const connected = status.type === "Connected";
          set({
            connectionStatus: status,
            loading: false,
            pendingFingerprint: null,
            view: "session",
            ...(connected && remembered
              ? { acceptedFingerprint: { address: status.remote_addr, fingerprint: remembered.fingerprint } }
              : {}),
          });
          if (connected) {
            const addr = status.remote_addr;
            BackendApi.add_connection_history(
              remembered ? remembered.target : addr,
              addr,
              remembered ? remembered.mode : "direct",
              "",
            ).catch(ignore);
          }
        } catch (e) {
          // The host refused or went away meanwhile: its reason is shown, not this late failure.
          if (get().verificationEnded?.side === "viewer") set({ loading: false });
          else set({ error: errorText(e), loading: false });
        }
      },

      rejectFingerprint: async () => {
        try {
          await BackendApi.confirm_fingerprint(false);
          set({
            connectionStatus: { type: "Disconnected" },
            pendingFingerprint: null,
            acceptedFingerprint: null,
            view: "connect",
            error: null,
          });
        } catch (e) {
          fail(e);
        }
      },

      acceptHostFingerprint: async () => {
        try {
          await BackendApi.confirm_host_fingerprint(true);
          set({ hostPendingFingerprint: null });
          // An answer to a viewer that left is lost: the host listens again.
          const status = await readStatus();
          if (get().connectionStatus.type === "VerifyingFingerprint") set({ connectionStatus: status });
        } catch (e) {
          if (get().verificationEnded?.side !== "host") fail(e);
        }
      },

      rejectHostFingerprint: async () => {
        try {
          await BackendApi.confirm_host_fingerprint(false);
          const status = await readStatus();
          set({ connectionStatus: status, hostPendingFingerprint: null });
        } catch (e) {
          if (get().verificationEnded?.side !== "host") fail(e);
        }
      },

      disconnectSession: async () => {
        clearReconnectTimer();
        try {
          await BackendApi.disconnect();
          notifyDisconnected();
          set({
            connectionStatus: { type: "Disconnected" },
            view: "home",
            error: null,
            pendingFingerprint: null,
            hostPendingFingerprint: null,
            acceptedFingerprint: null,
            reconnecting: false,
            reconnectAttempt: 0,
            viewers: [],
          });
        } catch (e) {
          fail(e);
        }
      },

      stopHosting: async () => {
        clearReconnectTimer();
        try {
          await BackendApi.stop_host();
          set({
            connectionStatus: { type: "Disconnected" },
            view: "home",
            error: null,
            hostPendingFingerprint: null,
            reconnecting: false,
            reconnectAttempt: 0,
            viewers: [],
          });
        } catch (e) {
          fail(e);
        }
      },

      clearError: () => set({ error: null }),

      dismissVerificationEnded: () => set({ verificationEnded: null }),

      cancelReconnect: () => {
        clearReconnectTimer();
        set({ reconnecting: false, reconnectAttempt: 0 });
      },

      kickViewer: async (viewerId) => {
        try {
          await BackendApi.kick_viewer(viewerId);
          dropViewer(viewerId);
        } catch {
          // the viewer stays listed
        }
      },

      refreshStatus: async () => {
        try {
          // A poll that finds the status as it was keeps the store as it is:
          // nothing on the page renders again for it.
          const status = await readStatus();
          if (JSON.stringify(status) !== JSON.stringify(get().connectionStatus)) set({ connectionStatus: status });
        } catch {
          // polled in the background: dropped
        }
      },
    };
  });

  return {
    store,
    setReconnectTimer,
    clearReconnectTimer,
    hasReconnectTimer: () => reconnectTimer !== null,
    ensureNotificationPermission,
    notificationsPermitted: () => permitted,
    notify,
    notifyConnected,
    notifyDisconnected,
    notifyVerifyIdentity,
  };
}

// The page's one store.
export const app = createAppStore();

export function useAppStore<T>(selector: (s: AppState) => T): T {
  return useStore(app.store, selector);
}
