// BackendApi: one operation per backend command and one subscription per
// backend event. Screens go through these and never call the shell directly.
//
// Every operation sends exactly the argument keys listed for its command;
// optional values the caller leaves out go as null. The rendezvous / support
// server and the wake-on-LAN broadcast address are always left to the
// backend's built-in defaults (sent as null).

import { getShell, invoke, listen, type ShellBridge, type Unlisten } from "./shell";
import type {
  ActiveSession,
  AppSettings,
  AuditRecord,
  ChatMessage,
  ConnectionHistoryEntry,
  ConnectionStatus,
  CursorUpdate,
  DeviceInfo,
  DisplayInfo,
  FileTransferOffer,
  FramePayload,
  HostFingerprintInfo,
  InputEventParams,
  PipelineMetricsSnapshot,
  RecordingInfo,
  SystemInfo,
  TransferProgress,
  TrustedPeerEntry,
  UnattendedStatus,
  ViewerPeerEvent,
  WindowInfo,
} from "./types";

const none = {};

// Newest picture of the current viewer session. The host sends its first key
// frame as soon as the session starts and then only on change, so that
// picture can come before the session view is on screen; one listener,
// registered before any connect is sent, keeps it for the view to draw when
// it mounts. A new connect or a disconnect drops it, so a picture of an
// earlier session is never shown.
type FrameFollower = (p: FramePayload) => void;
let newestFrame: FramePayload | null = null;
let frameShell: ShellBridge | null = null;
let frameWatch: Promise<unknown> | null = null;
const frameFollowers = new Set<FrameFollower>();

function watchFrames(): Promise<unknown> {
  let shell: ShellBridge;
  try {
    shell = getShell();
  } catch (e) {
    return Promise.reject(e);
  }
  if (frameWatch && frameShell === shell) return frameWatch;
  frameShell = shell;
  newestFrame = null;
  const watch: Promise<unknown> = listen<FramePayload>("frame", (p) => {
    if (frameShell !== shell) return;
    newestFrame = p;
    for (const f of [...frameFollowers]) f(p);
  }).catch(() => {
    if (frameWatch === watch) frameWatch = null;
  });
  frameWatch = watch;
  return watch;
}

export function dropNewestFrame(): void {
  newestFrame = null;
}

// Starts a viewer session: forgets the previous picture and makes sure the
// frame listener is in place before the backend is asked to connect.
async function beginViewerSession<T>(run: () => Promise<T>): Promise<T> {
  dropNewestFrame();
  await watchFrames().catch(() => {});
  return run();
}

export const ViewerFrames = {
  // Calls cb with the newest picture kept so far (if any), then with every
  // new one; returns the function that stops following.
  follow(cb: FrameFollower): Unlisten {
    let on = true;
    const f: FrameFollower = (p) => {
      if (on) cb(p);
    };
    frameFollowers.add(f);
    watchFrames().catch(() => {});
    if (newestFrame) f(newestFrame);
    return () => {
      on = false;
      frameFollowers.delete(f);
    };
  },
  newest: (): FramePayload | null => newestFrame,
  drop: dropNewestFrame,
} as const;

export const BackendApi = {
  // Session control
  get_device_info: () => invoke<DeviceInfo>("get_device_info", none),
  get_connection_status: () => invoke<ConnectionStatus>("get_connection_status", none),
  start_host: (quality: string, port: number, displayIndex?: number | null, windowHandle?: number | null) =>
    invoke<unknown>("start_host", {
      quality,
      port,
      displayIndex: displayIndex ?? null,
      windowHandle: windowHandle ?? null,
    }),
  stop_host: () => invoke<null>("stop_host", none),
  connect_to_peer: (addr: string) =>
    beginViewerSession(() => invoke<HostFingerprintInfo>("connect_to_peer", { addr })),
  confirm_fingerprint: (accepted: boolean) => invoke<null>("confirm_fingerprint", { accepted }),
  confirm_host_fingerprint: (accepted: boolean) => invoke<null>("confirm_host_fingerprint", { accepted }),
  disconnect: () => {
    dropNewestFrame();
    return invoke<null>("disconnect", none);
  },
  get_system_info: () => invoke<SystemInfo>("get_system_info", none),
  send_input: (params: InputEventParams) => invoke<null>("send_input", { params }),

  // Trusted peers
  get_trusted_peers: () => invoke<TrustedPeerEntry[]>("get_trusted_peers", none),
  remove_trusted_peer: (fingerprint: string) => invoke<null>("remove_trusted_peer", { fingerprint }),
  set_peer_role: (fingerprint: string, role: string) => invoke<null>("set_peer_role", { fingerprint, role }),

  // Session switches and metrics
  get_pipeline_metrics: () => invoke<PipelineMetricsSnapshot | null>("get_pipeline_metrics", none),
  toggle_clipboard_sync: (enabled: boolean) => invoke<null>("toggle_clipboard_sync", { enabled }),
  get_clipboard_sync_enabled: () => invoke<boolean>("get_clipboard_sync_enabled", none),
  pause_session: () => invoke<null>("pause_session", none),
  resume_session: () => invoke<null>("resume_session", none),
  toggle_audio: (enabled: boolean) => invoke<null>("toggle_audio", { enabled }),
  get_audio_enabled: () => invoke<boolean>("get_audio_enabled", none),
  get_audio_available: () => invoke<boolean>("get_audio_available", none),
  set_quality: (quality: string) => invoke<null>("set_quality", { quality }),
  get_quality: () => invoke<string>("get_quality", none),
  // The preset in effect, the person's choice ("auto" or the ceiling) and whether automatic
  // quality runs below that choice.
  get_quality_state: () => invoke<unknown>("get_quality_state", none),

  // File transfer
  send_file: (path: string) => invoke<unknown>("send_file", { path }),
  respond_file_transfer: (transferId: string, accepted: boolean) =>
    invoke<null>("respond_file_transfer", { transferId, accepted }),
  cancel_file_transfer: (transferId: string) => invoke<null>("cancel_file_transfer", { transferId }),
  get_transfer_progress: () => invoke<TransferProgress | null>("get_transfer_progress", none),

  // Displays and windows
  list_displays: () => invoke<DisplayInfo[]>("list_displays", none),
  switch_display: (displayIndex: number) => invoke<null>("switch_display", { displayIndex }),
  list_windows: () => invoke<WindowInfo[]>("list_windows", none),

  // Rendezvous
  register_with_server: () => invoke<string>("register_with_server", { serverAddr: null }),
  connect_via_id: (connectionId: string) =>
    beginViewerSession(() => invoke<HostFingerprintInfo>("connect_via_id", { connectionId, serverAddr: null })),

  // Chat
  send_chat_message: (content: string) => invoke<null>("send_chat_message", { content }),
  get_chat_messages: () => invoke<ChatMessage[]>("get_chat_messages", none),

  // Unattended access
  get_unattended_status: () => invoke<UnattendedStatus>("get_unattended_status", none),
  set_unattended_password: (password: string) => invoke<null>("set_unattended_password", { password }),
  disable_unattended: () => invoke<null>("disable_unattended", none),
  set_unattended_auto_accept_trusted: (enabled: boolean) =>
    invoke<null>("set_unattended_auto_accept_trusted", { enabled }),

  // Recording
  start_recording: () => invoke<unknown>("start_recording", none),
  stop_recording: () => invoke<RecordingInfo | null>("stop_recording", none),
  get_recording_status: () => invoke<RecordingInfo | null>("get_recording_status", none),

  // Settings
  get_settings: () => invoke<AppSettings>("get_settings", none),
  update_settings: (settings: AppSettings) => invoke<null>("update_settings", { settings }),

  // Connection history
  get_connection_history: () => invoke<ConnectionHistoryEntry[]>("get_connection_history", none),
  add_connection_history: (address: string, label: string, mode: string, fingerprint: string) =>
    invoke<null>("add_connection_history", { address, label, mode, fingerprint }),
  remove_connection_history: (address: string) => invoke<null>("remove_connection_history", { address }),
  clear_connection_history: () => invoke<null>("clear_connection_history", none),
  wake_on_lan: (mac: string) => invoke<null>("wake_on_lan", { mac, broadcast: null }),

  // Audit log
  get_audit_events: (limit: number, eventTypeFilter?: string | null) =>
    invoke<AuditRecord[]>("get_audit_events", { limit, eventTypeFilter: eventTypeFilter ?? null }),
  export_audit_csv: (outputPath: string) => invoke<number>("export_audit_csv", { outputPath }),
  clear_audit_log: () => invoke<null>("clear_audit_log", none),

  // Invitations and sessions
  generate_invite_link: () => invoke<string>("generate_invite_link", none),
  list_active_sessions: () => invoke<ActiveSession[]>("list_active_sessions", none),
  get_active_session_id: () => invoke<string | null>("get_active_session_id", none),
  switch_active_session: (id: string) => invoke<null>("switch_active_session", { id }),
  disconnect_session: (id: string) => invoke<null>("disconnect_session", { id }),
  connect_support_session: (connectionId: string) =>
    beginViewerSession(() => invoke<null>("connect_support_session", { connectionId, serverAddr: null })),
  kick_viewer: (viewerId: string) => invoke<null>("kick_viewer", { viewerId }),
} as const;

export const BACKEND_COMMANDS = Object.keys(BackendApi) as (keyof typeof BackendApi)[];

export const DEEP_LINK_EVENT = "deep-link://new-url";

// Deep-link payloads carry `urls`; anything else yields an empty list.
export function deepLinkUrls(payload: unknown): string[] {
  const list = Array.isArray(payload)
    ? payload
    : payload && typeof payload === "object" && Array.isArray((payload as { urls?: unknown }).urls)
      ? (payload as { urls: unknown[] }).urls
      : [];
  return list.filter((u): u is string => typeof u === "string");
}

export const BackendEvents = {
  onFrame: (cb: (p: FramePayload) => void) => listen<FramePayload>("frame", cb),
  onConnectionAccepted: (cb: (p: unknown) => void) => listen<unknown>("connection-accepted", cb),
  onViewerFingerprint: (cb: (p: HostFingerprintInfo) => void) =>
    listen<HostFingerprintInfo>("viewer-fingerprint", cb),
  onFileTransferComplete: (cb: (p: unknown) => void) => listen<unknown>("file-transfer-complete", cb),
  // A transfer that ended without the file being stored (failed, cancelled, declined, refused):
  // its last record, with the reason.
  onFileTransferEnded: (cb: (p: unknown) => void) => listen<unknown>("file-transfer-ended", cb),
  // A recording that stopped because its file could not be written: its RecordingInfo, with
  // the error.
  onRecordingFailed: (cb: (p: unknown) => void) => listen<unknown>("session_recording_failed", cb),
  onFileTransferRequest: (cb: (p: FileTransferOffer) => void) =>
    listen<FileTransferOffer>("file-transfer-request", cb),
  // An incoming file refused before anyone was asked (not enough free disk space).
  onFileTransferRefused: (cb: (p: unknown) => void) => listen<unknown>("file-transfer-refused", cb),
  // The sender gave up an offer before it was answered.
  onFileTransferWithdrawn: (cb: (p: unknown) => void) => listen<unknown>("file-transfer-withdrawn", cb),
  onChatMessage: (cb: (p: ChatMessage) => void) => listen<ChatMessage>("chat-message", cb),
  onCursorUpdate: (cb: (p: CursorUpdate) => void) => listen<CursorUpdate>("cursor-update", cb),
  onDeepLink: (cb: (urls: string[]) => void): Promise<Unlisten> =>
    listen<unknown>(DEEP_LINK_EVENT, (p) => cb(deepLinkUrls(p))),
  onViewerJoined: (cb: (p: ViewerPeerEvent) => void) => listen<ViewerPeerEvent>("viewer-joined", cb),
  onViewerLeft: (cb: (p: ViewerPeerEvent) => void) => listen<ViewerPeerEvent>("viewer-left", cb),
  onConnectionWarning: (cb: (p: unknown) => void) => listen<unknown>("connection-warning", cb),
  // Whether viewers can reach the host's connection ID now: {connection_id, reachable}.
  onRegistrationState: (cb: (p: unknown) => void) => listen<unknown>("registration-state", cb),
  // What became of the shared window's picture: on the host, and as the host told the viewer.
  onSharedWindow: (cb: (p: unknown) => void) => listen<unknown>("shared-window", cb),
  // The host's quality changed, by the person or by automatic quality: {quality, choice, lowered}.
  onQualityChanged: (cb: (p: unknown) => void) => listen<unknown>("quality-changed", cb),
  // Saved settings changed the clipboard and audio switches: {clipboard_sync, audio_enabled}.
  onSwitchesChanged: (cb: (p: unknown) => void) => listen<unknown>("switches-changed", cb),
  onRemotePicture: (cb: (p: unknown) => void) => listen<unknown>("remote-picture", cb),
  // The fingerprint check this side's user was asked about ended without them: the peer
  // refused or went away.
  onFingerprintPromptEnded: (cb: (p: unknown) => void) => listen<unknown>("fingerprint-prompt-ended", cb),
} as const;
