// Light checks on what the backend hands us, so that a malformed answer
// becomes a clear error instead of a crash somewhere in a screen.

import type { ConnectionStatus, ConnectionWarning, DeviceInfo, HostFingerprintInfo, SessionEndReason } from "./types";

const END_REASONS: SessionEndReason[] = ["lost", "host_ended", "kicked", "host_stopped", "stream_failed"];

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

const str = (v: unknown): string => (typeof v === "string" ? v : v == null ? "" : String(v));

export function parseConnectionStatus(raw: unknown): ConnectionStatus {
  if (!isObject(raw) || typeof raw.type !== "string") {
    throw new Error("Invalid connection status from backend");
  }
  switch (raw.type) {
    case "Disconnected": {
      const status: ConnectionStatus = { type: "Disconnected" };
      if (raw.ended_by_peer === true) status.ended_by_peer = true;
      if (typeof raw.end_reason === "string" && END_REASONS.includes(raw.end_reason as SessionEndReason))
        status.end_reason = raw.end_reason as SessionEndReason;
      if (typeof raw.end_detail === "string" && raw.end_detail !== "") status.end_detail = raw.end_detail;
      return status;
    }
    case "Listening":
      return { type: "Listening", addr: str(raw.addr) };
    case "Connecting":
      return { type: "Connecting", target: str(raw.target) };
    case "VerifyingFingerprint":
      return { type: "VerifyingFingerprint", target: str(raw.target), fingerprint: str(raw.fingerprint) };
    case "Connected":
      return {
        type: "Connected",
        remote_addr: str(raw.remote_addr),
        mode: str(raw.mode),
        relayed: raw.relayed === true,
      };
    case "Error":
      return { type: "Error", message: str(raw.message) };
    default:
      // An unknown status type is kept as reported; screens show it as unknown.
      return { ...raw } as unknown as ConnectionStatus;
  }
}

export function parseDeviceInfo(raw: unknown): DeviceInfo {
  if (!isObject(raw)) throw new Error("Invalid device information from backend");
  return {
    fingerprint: str(raw.fingerprint),
    hostname: str(raw.hostname),
    os: str(raw.os),
    version: str(raw.version),
  };
}

export function parseFingerprintInfo(raw: unknown): HostFingerprintInfo {
  if (!isObject(raw) || typeof raw.fingerprint !== "string") {
    throw new Error("Invalid fingerprint information from backend");
  }
  return {
    fingerprint: raw.fingerprint,
    is_trusted: raw.is_trusted === true,
    peer_name: typeof raw.peer_name === "string" ? raw.peer_name : null,
  };
}

export function isSettingsObject(raw: unknown): raw is Record<string, unknown> {
  return isObject(raw);
}

export function isRecord(v: unknown): v is Record<string, unknown> {
  return isObject(v);
}

// A list answer, or an empty list when the backend sent something else.
export function asArray(v: unknown): unknown[] {
  return Array.isArray(v) ? v : [];
}

// A "connection-warning" payload, or null when it carries no text to show.
export function parseConnectionWarning(raw: unknown): ConnectionWarning | null {
  if (!isRecord(raw) || typeof raw.message !== "string" || raw.message.trim() === "") return null;
  return { remote: typeof raw.remote === "string" ? raw.remote : "", message: raw.message };
}
