// Shapes of the backend's JSON results and event payloads (snake_case keys
// as the backend writes them) and of the argument objects the frontend sends.

// Why a session ended, as the backend names it once the status is Disconnected.
export type SessionEndReason = "lost" | "host_ended" | "kicked" | "host_stopped" | "stream_failed";

export type ConnectionStatus =
  // ended_by_peer: the peer ended the session on purpose (not a lost connection);
  // end_reason: why it ended; end_detail: what failed (a backend text).
  | { type: "Disconnected"; ended_by_peer?: boolean; end_reason?: SessionEndReason; end_detail?: string }
  | { type: "Listening"; addr: string }
  | { type: "Connecting"; target: string }
  | { type: "VerifyingFingerprint"; target: string; fingerprint: string }
  | { type: "Connected"; remote_addr: string; mode: string; relayed: boolean }
  | { type: "Error"; message: string };

export type ConnectionStatusType = ConnectionStatus["type"];

export interface DeviceInfo {
  fingerprint: string;
  hostname: string;
  os: string;
  version: string;
}

export interface SystemInfo {
  hostname: string;
  os: string;
  version: string;
}

export interface HostFingerprintInfo {
  fingerprint: string;
  is_trusted: boolean;
  peer_name: string | null;
}

export interface InputEventParams {
  eventType: "key" | "mouseMove" | "mouseButton" | "mouseScroll";
  x?: number;
  y?: number;
  button?: number;
  action?: number;
  keyCode?: number;
  scanCode?: number;
  modifiers?: number;
  deltaX?: number;
  deltaY?: number;
}

export interface PipelineMetricsSnapshot {
  uptime_secs: number;
  frames_captured: number;
  capture_fps: number;
  frames_encoded: number;
  encode_fps: number;
  frames_dropped: number;
  avg_encode_us: number;
  max_encode_us: number;
  frames_sent: number;
  frames_decoded: number;
  avg_decode_us: number;
  frames_delivered: number;
  bytes_sent_total: number;
  bytes_received_total: number;
  rtt_ms: number;
  paused: boolean;
}

export interface ChatMessage {
  timestamp_us: number;
  sender_name: string;
  content: string;
  is_local: boolean;
}

export interface DisplayInfo {
  index: number;
  name: string;
  width: number;
  height: number;
  x: number;
  y: number;
  is_primary: boolean;
}

export interface WindowInfo {
  handle: number;
  title: string;
  process_name: string;
  width: number;
  height: number;
}

export interface UnattendedStatus {
  enabled: boolean;
  has_password: boolean;
  auto_accept_trusted: boolean;
}

export interface RecordingInfo {
  path: string;
  width: number;
  height: number;
  start_timestamp_us: number;
  duration_secs: number;
  frame_count: number;
  file_size: number;
  // False once the recording no longer takes frames (stopped, or its file could not be written).
  active?: boolean;
  // Why the recording stopped by itself (the system's text), when it did.
  error?: string | null;
}

export type TransferState =
  | "idle"
  | "pending"
  | "sending"
  | "receiving"
  | "complete"
  | "cancelled"
  | "failed"
  | "rejected"
  | "refused";

export interface TransferProgress {
  transfer_id: string;
  filename: string;
  total_bytes: number;
  bytes_transferred: number;
  chunks_completed: number;
  total_chunks: number;
  speed_bps: number;
  state: TransferState;
  // "send" or "receive", seen from this side; empty before a transfer has started.
  direction: string;
  // Why it ended so: for "cancelled" "local" or "peer", for "refused" "view_only", "no_space" or
  // "unusable", for "failed" the error's text.
  reason: string;
}

// A "frame" event: the picture as Base64 JPEG text, or, where the shell
// shares pictures in memory, the number of the newest one there.
export type FramePayload =
  | { frame: string; width: number; height: number }
  | { picture: number; width: number; height: number };

export interface CursorUpdate {
  x: number;
  y: number;
  shape: string;
  visible: boolean;
}

export interface FileTransferOffer {
  transfer_id: string;
  filename: string;
  total_size: number;
  total_chunks: number;
}

export interface ViewerPeerEvent {
  id: string;
}

// A connection attempt the host gave up on while it goes on hosting.
export interface ConnectionWarning {
  remote: string;
  message: string;
}

export interface AppSettings {
  default_quality: string;
  default_port: number;
  rendezvous_server: string;
  minimize_to_tray: boolean;
  start_minimized: boolean;
  auto_register: boolean;
  clipboard_sync: boolean;
  audio_enabled: boolean;
  device_name: string;
  recordings_dir: string;
  retention_days: number;
  brand_name: string;
  brand_primary_color: string;
  brand_accent_color: string;
  language: string;
  theme: string;
  onboarding_completed: boolean;
}

export interface TrustedPeerEntry {
  fingerprint: string;
  name: string;
  first_seen: number;
  last_seen: number;
  role: string;
}

export interface ConnectionHistoryEntry {
  address: string;
  label: string;
  mode: string;
  fingerprint: string;
  last_connected: number;
  connect_count: number;
  mac_address?: string;
}

export interface AuditRecord {
  sequence: number;
  timestamp_ms: number;
  event_type: string;
  details: string;
}

export interface ActiveSession {
  id: string;
  remote_addr: string;
  mode: string;
  relayed: boolean;
  started_at: number;
}
