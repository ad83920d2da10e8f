// Puts words of the person's language on what the backend hands the page as
// English text or as raw labels. The backend's texts are not changed: the
// page recognises them by their stable beginnings and the known causes
// within them, and words them from the catalogue (i18n/words.ts). What the
// page cannot word stays as the backend wrote it, on a line of its own
// marked as English.
import type { TFunction } from "../i18n/translate";
import type { ConnectionStatus } from "../api/types";
import { groupConnectionId } from "./format";
import { PRODUCT_NAME } from "./frame";

export interface WordedError {
  // The catalogue key of the sentence and its parameters.
  key: string;
  params?: Record<string, string>;
  // The catalogue key of why, when the text names a known cause.
  cause?: string;
  // The backend's own text, kept when neither the sentence nor its cause
  // say all that the text says; null when the words say it all.
  detail: string | null;
}

// What failed, by the text's beginning (or a fragment that decides alone).
// The first rule that matches wins; `full` marks texts that say nothing more
// than their words.
interface Rule {
  match: RegExp;
  key: string;
  params?: (m: RegExpMatchArray) => Record<string, string>;
  full?: boolean;
}

const RULES: Rule[] = [
  // A second viewer is refused by a host that has one: the close reason reaches the viewer
  // inside whatever step it broke.
  { match: /\bhost busy\b/, key: "errors.hostBusy", full: true },
  // The rendezvous server's own words for an ID nobody is registered under.
  { match: /^Peer lookup failed: .*peer not found: no host is registered under this connection ID$/, key: "errors.idNotFound", full: true },
  { match: /^Peer lookup failed\b/, key: "errors.lookupFailed" },
  { match: /^Already in a session\b/, key: "errors.alreadyInSession", full: true },
  { match: /^Already connected or connecting$/, key: "errors.alreadyConnecting", full: true },
  { match: /^Invalid address\b/, key: "errors.invalidAddress", full: true },
  { match: /^Failed to connect to rendezvous server\b/, key: "errors.rendezvousUnreachable" },
  { match: /^Registration failed\b/, key: "errors.registrationFailed" },
  { match: /^Connection failed\b/, key: "errors.connectFailed" },
  { match: /^Handshake failed\b/, key: "errors.handshakeFailed" },
  { match: /^Accept failed\b/, key: "errors.acceptFailed" },
  { match: /^Not in fingerprint verification state$/, key: "errors.notVerifying", full: true },
  { match: /^No pending host fingerprint confirmation$/, key: "errors.noPendingViewer", full: true },
  { match: /^No pending host fingerprint confirmation: the viewer left/, key: "errors.viewerLeftBeforeAnswer", full: true },
  { match: /^Viewer not found: /, key: "errors.viewerNotFound", full: true },
  { match: /^Session ended, but it had not let go\b/, key: "errors.releaseSlow", full: true },
  { match: /^No pending connection$/, key: "errors.noPendingConnection", full: true },
  { match: /^Unknown quality preset: (.*)$/, key: "errors.unknownQuality", params: (m) => ({ name: m[1] }), full: true },
  { match: /^Failed to start server\b|^Failed to bind\b/, key: "errors.startFailed" },
  { match: /^Must be hosting \(listening\) before registering$/, key: "errors.mustBeHosting", full: true },
  { match: /^No active connection ID\b/, key: "errors.noConnectionId", full: true },
  { match: /^Failed to save config\b/, key: "errors.saveFailed" },
  { match: /^Password must be at least 6 characters$/, key: "unattended.passwordMinLength", full: true },
  { match: /^No audit records found$/, key: "errors.noAuditRecords", full: true },
  { match: /^failed to write CSV\b/i, key: "errors.writeFailed" },
  { match: /^File not found: (.*)$/, key: "errors.fileNotFound", params: (m) => ({ path: m[1] }), full: true },
  { match: /^No active (viewer )?session$/, key: "errors.noSession", full: true },
  { match: /^Not connected$/, key: "errors.notConnected", full: true },
  { match: /^A file transfer is already in progress$|^Transfer cipher already consumed/, key: "errors.transferBusy", full: true },
  { match: /^No transfer peer available$/, key: "errors.noTransferPeer", full: true },
  { match: /^No pending file transfer to respond to$/, key: "errors.noPendingOffer", full: true },
  { match: /^No active transfer to cancel$/, key: "errors.noTransfer", full: true },
  { match: /^Recording already in progress$/, key: "errors.recordingRunning", full: true },
  { match: /^No active session to record$/, key: "errors.recordingNoSession", full: true },
  { match: /^Failed to start recording\b/, key: "errors.recordingFailed" },
  { match: /^Session not found\b/, key: "errors.sessionNotFound", full: true },
  { match: /^Quality control not available \(viewer mode\)$/, key: "errors.viewerOnly", full: true },
  { match: /^Display switching not available$/, key: "errors.noDisplaySwitch", full: true },
  { match: /^Failed to enumerate (displays|windows)\b/, key: "errors.listFailed" },
  { match: /^Input send failed\b/, key: "errors.inputFailed" },
  { match: /^(WebSocket|Server error)\b/, key: "errors.supportFailed" },
  { match: /^Failed to bind UDP socket\b|^invalid MAC\b/i, key: "errors.wakeFailed" },
  { match: /^unknown role\b/, key: "errors.peerRole", full: true },
  { match: /^peer not found: /, key: "errors.peerGone", full: true },
  // A file's chunks stopped crossing: the sender's write or the receiver's read failed.
  { match: /^(network error: stream error: (write|read) payload failed|chunk receive failed)\b/, key: "errors.transferBroken" },
  { match: /^Desktop shell bridge is not available$/, key: "errors.noShell", full: true },
  { match: /^Invalid .* from backend$/, key: "errors.badAnswer", full: true },
];

// Why, by a fragment anywhere in the text; the first that occurs is taken.
const CAUSES: [RegExp, string][] = [
  [/timed out|time(d)?out\b/i, "causes.timedOut"],
  [/connection refused/i, "causes.refused"],
  [/could not resolve|failed to resolve|name or service not known/i, "causes.unresolved"],
  [/address (already )?in use/i, "causes.addressInUse"],
  [/permission denied/i, "causes.permissionDenied"],
  [/disk full|no space left/i, "causes.diskFull"],
  [/no application protocol/i, "causes.noAlpn"],
  [/fingerprint mismatch|identity mismatch/i, "causes.fingerprint"],
  // This side closed the connection: its session ended (the peer went silent, or was left).
  [/connection closed locally/i, "causes.sessionEnded"],
  [/stream closed|connection closed|closed by peer|peer closed|connection reset|broken pipe|end of file|eof\b/i, "causes.streamClosed"],
  [/invalid socket address/i, "causes.badAddress"],
  [/registration failed: |server refused/i, "causes.refusedByServer"],
];

// The words for one backend error text.
export function describeError(text: string): WordedError {
  const trimmed = String(text ?? "").trim();
  for (const rule of RULES) {
    const m = trimmed.match(rule.match);
    if (!m) continue;
    const params = rule.params?.(m);
    if (rule.full) return { key: rule.key, params, detail: null };
    const cause = CAUSES.find(([re]) => re.test(trimmed))?.[1];
    return { key: rule.key, params, cause, detail: cause ? null : detailAfter(trimmed) };
  }
  const cause = CAUSES.find(([re]) => re.test(trimmed))?.[1];
  return { key: "errors.unknown", cause, detail: trimmed === "" ? null : trimmed };
}

// The text past its first "what failed" part: "Connection failed: x: y" keeps
// "x: y". A text that is only the prefix keeps nothing.
function detailAfter(text: string): string | null {
  const colon = text.indexOf(": ");
  const rest = colon < 0 ? "" : text.slice(colon + 2).trim();
  return rest === "" ? null : text;
}

// The worded error as one line: the sentence and, when known, its cause.
export function errorSentence(t: TFunction, text: string): string {
  const w = describeError(text);
  const sentence = t(w.key, w.params);
  return w.cause ? `${sentence}: ${t(w.cause)}` : sentence;
}

// The same with what could not be worded after it, for a one-line message.
export function errorLine(t: TFunction, text: string): string {
  const detail = describeError(text).detail;
  return detail === null ? errorSentence(t, text) : `${errorSentence(t, text)} (${detail})`;
}

// A peer as the backend labels it: "957714590 (10.0.0.5:4433) [direct]" for a
// host dialled by ID, "10.0.0.9:50123 [relay]" for a viewer that came through
// the relay; any other label is an address and stays as it is.
export function peerLabel(t: TFunction, label: string): string {
  const text = String(label ?? "");
  const byId = text.match(/^(\d{9}) \((.*)\) \[(direct|relay)\]$/);
  if (byId) return t(byId[3] === "relay" ? "peerLabel.byIdRelay" : "peerLabel.byIdDirect", { id: groupConnectionId(byId[1]), address: byId[2] });
  const relayed = text.match(/^(.*\S) \[relay\]$/);
  if (relayed) return t("peerLabel.relayed", { address: relayed[1] });
  return text;
}

// ------------------------------------------------------------------ audit

export const AUDIT_KINDS = ["SessionStarted", "SessionEnded", "InputEvent", "FileTransfer", "ClipboardAccess", "AuthAttempt"];

// An audit kind's name; a kind the page does not know stays as written.
export function auditKindLabel(t: TFunction, kind: string): string {
  return AUDIT_KINDS.includes(kind) ? t(`auditKinds.${kind}`) : kind;
}

const sizeText = (bytes: string) => {
  const n = Number(bytes);
  if (!Number.isFinite(n)) return `${bytes} B`;
  if (n < 1024) return `${n} B`;
  if (n < 1024 ** 2) return `${(n / 1024).toFixed(1)} KB`;
  if (n < 1024 ** 3) return `${(n / 1024 ** 2).toFixed(1)} MB`;
  return `${(n / 1024 ** 3).toFixed(1)} GB`;
};

// Reasons of a session's end that the backend writes into the audit log.
const END_REASONS: Record<string, string> = {
  "viewer left before the host answered": "auditDetails.endedLeftEarly",
};

export interface WordedDetail {
  text: string;
  // True when the page worded it; false when it is the backend's text as it came.
  worded: boolean;
}

// An audit record's details in words, by the record's kind and the form the
// backend writes for it; details of another form stay as they came.
export function auditDetails(t: TFunction, kind: string, details: string): WordedDetail {
  const raw = String(details ?? "");
  const done = (text: string): WordedDetail => ({ text, worded: true });
  let m: RegExpMatchArray | null;
  switch (kind) {
    case "SessionStarted":
      if ((m = raw.match(/^(\S+) session (\S*) from (\S*)$/))) {
        const key = m[1] === "host" ? "auditDetails.startedHost" : m[1] === "viewer" ? "auditDetails.startedViewer" : "auditDetails.startedOther";
        return done(t(key, { mode: m[1], session: m[2], peer: m[3] }));
      }
      break;
    case "SessionEnded":
      if ((m = raw.match(/^session (\S*): (.*)$/))) {
        const known = END_REASONS[m[2]];
        if (known) return done(t(known, { session: m[1] }));
        const reason = errorSentence(t, m[2]);
        if (describeError(m[2]).detail === null) return done(t("auditDetails.ended", { session: m[1], reason }));
      }
      break;
    case "FileTransfer":
      if ((m = raw.match(/^(\S+) (.*) \((\d+)B\) id=(\S*)$/))) {
        const params = { direction: m[1], name: m[2], size: sizeText(m[3]), id: m[4] };
        const key = /^(send|sent|outgoing)$/i.test(m[1]) ? "auditDetails.fileSent" : /^(receive|received|incoming)$/i.test(m[1]) ? "auditDetails.fileReceived" : null;
        if (key) return done(t(key, params));
      }
      break;
    case "ClipboardAccess":
      if ((m = raw.match(/^clipboard (.*)$/))) {
        if (/^(to[_ -]?host|viewer[_ -]?to[_ -]?host|outgoing)$/i.test(m[1])) return done(t("auditDetails.clipboardToHost"));
        if (/^(to[_ -]?viewer|host[_ -]?to[_ -]?viewer|incoming)$/i.test(m[1])) return done(t("auditDetails.clipboardToViewer"));
      }
      break;
    case "AuthAttempt":
      if ((m = raw.match(/^fingerprint (\S*) (accepted|rejected)$/))) {
        return done(t(m[2] === "accepted" ? "auditDetails.authAccepted" : "auditDetails.authRejected", { fingerprint: m[1] }));
      }
      break;
  }
  return { text: raw, worded: false };
}

// ------------------------------------------------------------------ window

const SEP = " \u2014 ";

// The window's title for a status, in the person's language.
export function windowTitle(t: TFunction, status: ConnectionStatus | null | undefined): string {
  const s = status as Record<string, unknown> | null | undefined;
  const addr = (v: unknown) => peerLabel(t, String(v ?? ""));
  switch (s?.type) {
    case "Listening":
      return `${PRODUCT_NAME}${SEP}${t("windowTitle.hosting", { address: String(s.addr ?? "") })}`;
    case "Connecting":
      return `${PRODUCT_NAME}${SEP}${t("windowTitle.connecting", { address: addr(s.target) })}`;
    case "VerifyingFingerprint":
      return `${PRODUCT_NAME}${SEP}${t("windowTitle.verifying", { address: addr(s.target) })}`;
    case "Connected":
      return s.mode === "host"
        ? `${PRODUCT_NAME}${SEP}${t("windowTitle.viewer", { address: addr(s.remote_addr) })}`
        : `${PRODUCT_NAME}${SEP}${addr(s.remote_addr)}`;
    case "Error":
      return `${PRODUCT_NAME}${SEP}${t("windowTitle.error")}`;
    default:
      return PRODUCT_NAME;
  }
}
