// A scriptable stand-in for the desktop shell and the backend behind it.
// It answers all backend commands with the backend's own texts, the shell
// commands the page uses, records every invocation and can push any event.
// Vitest installs it on a fake `window`; the browser tests bundle it and
// install it with an init script before the page loads.

export type Json = unknown;
export type Handler = (args: Record<string, unknown>, fake: FakeBackend) => Json | Promise<Json>;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export interface FakeHost {
  fingerprint: string;
  peerName?: string | null;
  // When set, the connect attempt fails with this text.
  fail?: string;
}

export interface FakeConfig {
  settings?: Record<string, unknown>;
  status?: Record<string, unknown>;
  deviceInfo?: Record<string, unknown>;
  notificationPermission?: "granted" | "denied" | "ask-granted" | "ask-denied";
  // Hosts reachable by address ("a.b.c.d:port") or by 9-digit connection ID.
  hosts?: Record<string, FakeHost>;
  history?: Record<string, unknown>[];
  update?: { version: string; contentLength?: number | null; chunks?: number[] } | null;
}

export const DEFAULT_SETTINGS = {
  default_quality: "auto",
  default_port: 4433,
  rendezvous_server: "rendezvous.vuzeruduze.net:9800",
  minimize_to_tray: true,
  start_minimized: false,
  auto_register: false,
  clipboard_sync: true,
  audio_enabled: true,
  device_name: "",
  recordings_dir: "",
  retention_days: 0,
  brand_name: "",
  brand_primary_color: "",
  brand_accent_color: "",
  language: "en",
  theme: "dark",
  onboarding_completed: false,
};

export const DEFAULT_DEVICE = {
  fingerprint: "3f2a:9b1c:44d0:e7a2:0c5e:81fb:6d39:a4c7",
  hostname: "WORKSTATION-7",
  os: "Windows",
  version: "0.1.0",
};

const RENDEZVOUS = "rendezvous.vuzeruduze.net:9800";
const SUPPORT_HOST = "support.vuzeruduze.net";
const QUALITIES = ["ultra", "high", "medium", "low", "emergency"];
const SOCKET_ADDR = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3}):(\d{1,5})$/;

const clone = <T>(v: T): T => (v === undefined ? v : JSON.parse(JSON.stringify(v)));

function isSocketAddr(addr: string): boolean {
  const m = SOCKET_ADDR.exec(addr);
  if (!m) return false;
  return m.slice(1, 5).every((g) => Number(g) <= 255) && Number(m[5]) <= 65535;
}

type ArgKind = "string" | "boolean" | "number" | "object" | "string?" | "number?" | "null";

// Required argument keys and their kinds, as the IPC layer checks them.
const ARGS: Record<string, Record<string, ArgKind>> = {
  get_device_info: {},
  get_connection_status: {},
  start_host: { quality: "string", port: "number", displayIndex: "number?", windowHandle: "number?" },
  stop_host: {},
  connect_to_peer: { addr: "string" },
  confirm_fingerprint: { accepted: "boolean" },
  confirm_host_fingerprint: { accepted: "boolean" },
  disconnect: {},
  get_system_info: {},
  send_input: { params: "object" },
  get_trusted_peers: {},
  remove_trusted_peer: { fingerprint: "string" },
  set_peer_role: { fingerprint: "string", role: "string" },
  get_pipeline_metrics: {},
  toggle_clipboard_sync: { enabled: "boolean" },
  get_clipboard_sync_enabled: {},
  pause_session: {},
  resume_session: {},
  toggle_audio: { enabled: "boolean" },
  get_audio_enabled: {},
  get_audio_available: {},
  set_quality: { quality: "string" },
  get_quality: {},
  get_quality_state: {},
  send_file: { path: "string" },
  respond_file_transfer: { transferId: "string", accepted: "boolean" },
  cancel_file_transfer: { transferId: "string" },
  get_transfer_progress: {},
  list_displays: {},
  switch_display: { displayIndex: "number" },
  list_windows: {},
  register_with_server: { serverAddr: "string?" },
  connect_via_id: { connectionId: "string", serverAddr: "string?" },
  send_chat_message: { content: "string" },
  get_chat_messages: {},
  get_unattended_status: {},
  set_unattended_password: { password: "string" },
  disable_unattended: {},
  set_unattended_auto_accept_trusted: { enabled: "boolean" },
  start_recording: {},
  stop_recording: {},
  get_recording_status: {},
  get_settings: {},
  update_settings: { settings: "object" },
  get_connection_history: {},
  add_connection_history: { address: "string", label: "string", mode: "string", fingerprint: "string" },
  remove_connection_history: { address: "string" },
  clear_connection_history: {},
  wake_on_lan: { mac: "string", broadcast: "string?" },
  get_audit_events: { limit: "number?", eventTypeFilter: "string?" },
  export_audit_csv: { outputPath: "string" },
  clear_audit_log: {},
  generate_invite_link: {},
  list_active_sessions: {},
  get_active_session_id: {},
  switch_active_session: { id: "string" },
  disconnect_session: { id: "string" },
  connect_support_session: { connectionId: "string", serverAddr: "string?" },
  kick_viewer: { viewerId: "string" },
};

export const BACKEND_COMMAND_NAMES = Object.keys(ARGS);

function checkArgs(cmd: string, args: Record<string, unknown>): void {
  const expected = ARGS[cmd];
  if (!expected) return;
  for (const [key, kind] of Object.entries(expected)) {
    const v = args[key];
    const optional = kind.endsWith("?");
    if (optional && (v === undefined || v === null)) continue;
    const base = kind.replace("?", "");
    const ok =
      base === "object" ? typeof v === "object" && v !== null && !Array.isArray(v) : typeof v === base;
    if (!ok) {
      throw `invalid args \`${key}\` for command \`${cmd}\`: ${v === undefined ? "missing required key" : "invalid type"} ${key}`;
    }
  }
}

export class FakeBackend {
  calls: Call[] = [];
  settings: Record<string, unknown>;
  status: Record<string, unknown>;
  deviceInfo: Record<string, unknown>;
  hosts: Record<string, FakeHost>;
  history: Record<string, unknown>[];
  trustedPeers = new Map<string, { name: string; first_seen: number; last_seen: number; role: string }>();
  unattended = { enabled: false, has_password: false, auto_accept_trusted: false };
  chat: Record<string, unknown>[] = [];
  audioEnabled = true;
  // False: the host's audio capture could not start.
  audioAvailable = true;
  clipboardSync = true;
  paused = false;
  quality = "high";
  // The person's choice: "auto" or the preset that is the ceiling of automatic quality.
  qualityChoice = "auto";
  recording: Record<string, unknown> | null = null;
  // The record get_transfer_progress answers with (the transfer shown, either way).
  transfer: Record<string, unknown> | null = null;
  transferCount = 0;
  pendingOffer: Record<string, unknown> | null = null;
  audit: Record<string, unknown>[] = [];
  connectionId: string | null = null;
  activeSessions: Record<string, unknown>[] = [];
  activeSessionId: string | null = null;
  pendingViewer: Record<string, unknown> | null = null;
  staleHostAnswer = false;
  notificationPermission: NonNullable<FakeConfig["notificationPermission"]>;
  notifications: { title: string; body: string }[] = [];
  // Texts the page put on the clipboard through the shell.
  clipboard: string[] = [];
  titles: string[] = [];
  update: FakeConfig["update"];
  fullscreen = false;
  // Answers of the shell's file dialogs (null: the user cancelled).
  openDialogAnswer: string | null = "C:\\Users\\me\\report.pdf";
  saveDialogAnswer: string | null = null;
  displays: Record<string, unknown>[] = [
    { index: 0, name: "\\\\.\\DISPLAY1", width: 1920, height: 1080, x: 0, y: 0, is_primary: true },
    { index: 1, name: "\\\\.\\DISPLAY2", width: 2560, height: 1440, x: 1920, y: 0, is_primary: false },
  ];
  windows: Record<string, unknown>[] = [
    { handle: 132456, title: "Report.xlsx - Spreadsheet", process_name: "sheet.exe", width: 1280, height: 720 },
  ];
  // When set, get_pipeline_metrics answers this while connected.
  metrics: Record<string, unknown> | null = null;
  // While set, get_pipeline_metrics has no figures yet (as in a session's first second).
  metricsPending = false;
  listeners = new Map<string, Set<(payload: unknown) => void>>();
  overrides = new Map<string, Handler>();
  failures = new Map<string, string>();
  delays = new Map<string, Promise<void>>();

  // Where set, the shell shares pictures in memory as the window's web
  // process does, and this answers the page's picture(since, width, height).
  sharedPicture: ((since: number, width: number, height: number) => unknown) | null = null;

  readonly shell = {
    invoke: (cmd: string, args?: Record<string, unknown>) => this.invoke(cmd, args ?? {}),
    listen: (event: string, cb: (payload: unknown) => void) => this.listen(event, cb),
    windowLabel: "main",
    picture: (since: number, width: number, height: number) => (this.sharedPicture ? this.sharedPicture(since, width, height) : null),
  };

  constructor(config: FakeConfig = {}) {
    this.settings = { ...DEFAULT_SETTINGS, ...(config.settings ?? {}) };
    // The switches start as the saved settings say, as the backend's do.
    this.clipboardSync = this.settings.clipboard_sync !== false;
    this.audioEnabled = this.settings.audio_enabled !== false;
    this.status = config.status ?? { type: "Disconnected" };
    this.deviceInfo = config.deviceInfo ?? { ...DEFAULT_DEVICE };
    this.hosts = config.hosts ?? {};
    this.history = config.history ?? [];
    this.notificationPermission = config.notificationPermission ?? "granted";
    this.update = config.update ?? null;
  }

  // ---- scripting ----

  // Replace a command's answer; a handler that throws a string rejects with it.
  on(cmd: string, handler: Handler): this {
    this.overrides.set(cmd, handler);
    return this;
  }

  // Make every later call of a command fail with a text, until cleared.
  fail(cmd: string, text: string): this {
    this.failures.set(cmd, text);
    return this;
  }

  clearFailure(cmd: string): this {
    this.failures.delete(cmd);
    return this;
  }

  // Hold a command's answers until the returned release function is called.
  hold(cmd: string): () => void {
    let release!: () => void;
    this.delays.set(cmd, new Promise<void>((r) => (release = r)));
    return () => {
      this.delays.delete(cmd);
      release();
    };
  }

  setStatus(status: Record<string, unknown>): void {
    this.status = status;
  }

  // What the backend's get_quality_state answers and its "quality-changed" event carries.
  qualityState(): { quality: string; choice: string; lowered: boolean } {
    const lowered = this.qualityChoice !== "auto" && QUALITIES.indexOf(this.quality) > QUALITIES.indexOf(this.qualityChoice);
    return { quality: this.quality, choice: this.qualityChoice, lowered };
  }

  // Automatic quality moves the preset in effect, as the backend's does.
  autoQuality(quality: string): void {
    this.quality = quality;
    this.emit("quality-changed", this.qualityState());
  }

  emit(event: string, payload?: unknown): void {
    for (const cb of [...(this.listeners.get(event) ?? [])]) cb(clone(payload));
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  commands(): string[] {
    return this.calls.map((c) => c.cmd);
  }

  appCalls(): Call[] {
    return this.calls.filter((c) => !c.cmd.startsWith("plugin:"));
  }

  callsOf(cmd: string): Call[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  // A host-side viewer arriving for confirmation.
  viewerArrives(addr: string, fingerprint: string, peerName: string | null = null, isTrusted = false): void {
    this.pendingViewer = { addr, fingerprint };
    this.staleHostAnswer = false;
    this.status = { type: "VerifyingFingerprint", target: addr, fingerprint };
    this.emit("viewer-fingerprint", { fingerprint, is_trusted: isTrusted, peer_name: peerName });
  }

  // The viewer being asked about leaves (it refused, or went away): as the backend, the host
  // listens again, tells the page, and refuses the one late answer without admitting anybody.
  viewerGivesUp(): void {
    const fingerprint = this.pendingViewer ? String(this.pendingViewer.fingerprint) : "";
    this.pendingViewer = null;
    this.staleHostAnswer = true;
    this.status = { type: "Listening", addr: "0.0.0.0:4433" };
    this.emit("fingerprint-prompt-ended", { side: "host", reason: "viewer_left", fingerprint });
  }

  // The host this viewer is asked about refuses it, stops or goes away.
  hostGivesUp(reason: string): void {
    const fingerprint = this.status.type === "VerifyingFingerprint" ? String(this.status.fingerprint) : "";
    this.status = { type: "Disconnected", ended_by_peer: reason !== "lost" };
    this.emit("fingerprint-prompt-ended", { side: "viewer", reason, fingerprint });
  }

  // ---- bridge ----

  async listen(event: string, cb: (payload: unknown) => void): Promise<() => void> {
    const set = this.listeners.get(event) ?? new Set();
    set.add(cb);
    this.listeners.set(event, set);
    return () => {
      set.delete(cb);
    };
  }

  async invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args: clone(args) });
    const delay = this.delays.get(cmd);
    if (delay) await delay;
    const failure = this.failures.get(cmd);
    if (failure !== undefined) throw failure;
    const override = this.overrides.get(cmd);
    if (override) return clone(await override(args, this));
    if (cmd.startsWith("plugin:")) return this.plugin(cmd, args);
    if (!(cmd in ARGS)) throw `Command ${cmd} not found`;
    checkArgs(cmd, args);
    return clone(this.command(cmd, args));
  }

  private plugin(cmd: string, args: Record<string, unknown>): unknown {
    switch (cmd) {
      case "plugin:window|set_title":
        this.titles.push(String(args.value));
        return null;
      case "plugin:notification|is_permission_granted":
        return this.notificationPermission === "granted";
      case "plugin:notification|request_permission":
        return this.notificationPermission === "ask-granted" ? "granted" : "denied";
      case "plugin:notification|notify": {
        const o = (args.options ?? {}) as { title?: string; body?: string };
        this.notifications.push({ title: String(o.title), body: String(o.body) });
        return null;
      }
      case "plugin:updater|check":
        return this.update ? { rid: 1, version: this.update.version, currentVersion: "0.1.0" } : null;
      case "plugin:updater|download_and_install": {
        const channel = String(args.onEvent);
        const u = this.update;
        if (!u) throw "no update";
        this.emit(channel, { event: "Started", data: u.contentLength == null ? {} : { contentLength: u.contentLength } });
        for (const c of u.chunks ?? []) this.emit(channel, { event: "Progress", data: { chunkLength: c } });
        this.emit(channel, { event: "Finished" });
        return null;
      }
      case "plugin:process|restart":
        return null;
      case "plugin:clipboard-manager|write_text":
        this.clipboard.push(String(args.text));
        return null;
      case "plugin:window|is_fullscreen":
        return this.fullscreen;
      case "plugin:window|set_fullscreen":
        this.fullscreen = args.value === true;
        return null;
      case "plugin:dialog|open":
        return this.openDialogAnswer;
      case "plugin:dialog|save":
        return this.saveDialogAnswer;
      default:
        throw `${cmd} not allowed`;
    }
  }

  private requireSession(): void {
    if (this.status.type !== "Connected" && this.status.type !== "Listening" && this.status.type !== "VerifyingFingerprint") {
      throw "No active session";
    }
  }

  private command(cmd: string, a: Record<string, unknown>): unknown {
    const st = this.status;
    switch (cmd) {
      case "get_device_info":
        return this.deviceInfo;
      case "get_connection_status":
        return this.status;
      case "get_system_info":
        return { hostname: this.deviceInfo.hostname, os: "Windows", version: "0.1.0" };

      case "start_host": {
        if (st.type !== "Disconnected") throw "Already in a session. Disconnect first.";
        const q = String(a.quality).toLowerCase();
        if (q !== "auto" && !QUALITIES.includes(q)) throw `Unknown quality preset: ${a.quality}`;
        const port = a.port as number;
        if (!Number.isInteger(port) || port < 0 || port > 65535) throw `Invalid port: ${port}`;
        this.quality = q === "auto" ? "high" : q;
        this.qualityChoice = q;
        this.status = { type: "Listening", addr: `0.0.0.0:${port}` };
        return "Hosting on 0.0.0.0:" + port;
      }
      case "stop_host":
        this.status = { type: "Disconnected" };
        this.pendingViewer = null;
        return null;

      case "connect_to_peer": {
        if (st.type !== "Disconnected") throw "Already in a session. Disconnect first.";
        const addr = a.addr as string;
        if (!isSocketAddr(addr)) throw `Invalid address: ${addr}`;
        return this.dial(addr, addr);
      }
      case "connect_via_id": {
        if (st.type !== "Disconnected") throw "Already in a session. Disconnect first.";
        const id = a.connectionId as string;
        const server = (a.serverAddr as string | null) ?? RENDEZVOUS;
        this.status = { type: "Connecting", target: `${id} (${server})` };
        const host = this.hosts[id];
        if (!host) {
          this.status = { type: "Disconnected" };
          throw "Peer lookup failed: connection failed: peer not found: no host is registered under this connection ID";
        }
        return this.dial(id, `${id} (${server}) [direct]`);
      }
      case "confirm_fingerprint": {
        if (st.type !== "VerifyingFingerprint") throw "Not in fingerprint verification state";
        if (a.accepted !== true) {
          this.status = { type: "Disconnected" };
          return null;
        }
        const target = String(st.target);
        const fp = String(st.fingerprint);
        const known = this.trustedPeers.get(fp);
        this.trustedPeers.set(fp, {
          name: known?.name ?? target,
          first_seen: known?.first_seen ?? Date.now(),
          last_seen: Date.now(),
          role: known?.role ?? "operator",
        });
        this.status = { type: "Connected", remote_addr: target, mode: "viewer", relayed: target.includes("[relay]") };
        return null;
      }
      case "confirm_host_fingerprint": {
        if (!this.pendingViewer && this.staleHostAnswer) {
          this.staleHostAnswer = false;
          throw "No pending host fingerprint confirmation: the viewer left before the answer";
        }
        if (!this.pendingViewer) throw "No pending host fingerprint confirmation";
        const viewer = this.pendingViewer;
        this.pendingViewer = null;
        if (a.accepted === true) {
          this.status = { type: "Connected", remote_addr: viewer.addr, mode: "host", relayed: false };
          queueMicrotask(() => {
            this.emit("connection-accepted", viewer.addr);
            this.emit("viewer-joined", { id: viewer.addr });
          });
        } else {
          this.status = { type: "Listening", addr: "0.0.0.0:4433" };
        }
        return null;
      }
      case "disconnect":
        this.status = { type: "Disconnected" };
        this.chat = [];
        return null;

      case "send_input":
        if (!(st.type === "Connected" && st.mode === "viewer")) throw "No active viewer session";
        return null;

      case "get_trusted_peers":
        return [...this.trustedPeers.entries()].map(([fingerprint, p]) => ({ fingerprint, ...p }));
      case "remove_trusted_peer":
        this.trustedPeers.delete(a.fingerprint as string);
        return null;
      case "set_peer_role": {
        const raw = a.role as string;
        const r = raw.toLowerCase();
        const role = r === "view_only" || r === "view-only" ? "viewonly" : r;
        if (!["admin", "operator", "viewonly"].includes(role)) throw `unknown role: ${raw}`;
        const peer = this.trustedPeers.get(a.fingerprint as string);
        if (!peer) throw `peer not found: ${a.fingerprint}`;
        peer.role = role;
        return null;
      }

      case "get_pipeline_metrics":
        if (st.type !== "Connected" || this.metricsPending) return null;
        if (this.metrics) return this.metrics;
        return {
          uptime_secs: 10, frames_captured: 0, capture_fps: 0, frames_encoded: 0, encode_fps: 0, frames_dropped: 0,
          avg_encode_us: 0, max_encode_us: 0, frames_sent: 0, frames_decoded: 300, avg_decode_us: 2100,
          frames_delivered: 300, bytes_sent_total: 1200, bytes_received_total: 4_800_000, rtt_ms: 12.5, paused: this.paused,
        };
      case "toggle_clipboard_sync":
        this.clipboardSync = a.enabled as boolean;
        return null;
      case "get_clipboard_sync_enabled":
        return this.clipboardSync;
      case "pause_session":
      case "resume_session":
        this.requireSession();
        this.paused = cmd === "pause_session";
        return null;
      case "toggle_audio":
        this.audioEnabled = a.enabled as boolean;
        return null;
      case "get_audio_enabled":
        return this.audioEnabled;
      case "get_audio_available":
        return this.audioAvailable;
      case "set_quality": {
        const q = String(a.quality).toLowerCase();
        if (q !== "auto" && !QUALITIES.includes(q)) throw `Unknown quality preset: ${a.quality}`;
        this.requireSession();
        if (st.mode === "viewer") throw "Quality control not available (viewer mode)";
        this.qualityChoice = q;
        if (q !== "auto") this.quality = q;
        this.emit("quality-changed", this.qualityState());
        return null;
      }
      case "get_quality":
        this.requireSession();
        if (st.mode === "viewer") throw "Quality control not available (viewer mode)";
        return this.quality;
      case "get_quality_state":
        this.requireSession();
        if (st.mode === "viewer") throw "Quality control not available (viewer mode)";
        return this.qualityState();

      case "send_file": {
        if (st.type !== "Connected") throw "No active session";
        const path = a.path as string;
        if (path.includes("missing")) throw `File not found: ${path}`;
        const busy = this.transfer && this.transfer.direction === "send" && ["pending", "sending"].includes(this.transfer.state as string);
        if (busy) throw "A file transfer is already in progress";
        const id = `xfer-${++this.transferCount}`;
        this.transfer = {
          transfer_id: id, filename: path.split(/[\\/]/).pop(), total_bytes: 0,
          bytes_transferred: 0, chunks_completed: 0, total_chunks: 0, speed_bps: 0, state: "pending",
          direction: "send", reason: "",
        };
        return id;
      }
      case "respond_file_transfer":
        if (!this.pendingOffer) throw "No pending file transfer to respond to";
        this.pendingOffer = null;
        return null;
      case "cancel_file_transfer":
        if (!this.transfer) throw "No active transfer to cancel";
        this.transfer = { ...this.transfer, state: "cancelled", reason: "local", speed_bps: 0 };
        return null;
      case "get_transfer_progress":
        return this.transfer;

      case "list_displays":
        return this.displays;
      case "switch_display":
        this.requireSession();
        if (st.mode === "viewer") throw "Display switching not available";
        return null;
      case "list_windows":
        return this.windows;

      case "register_with_server":
        if (st.type !== "Listening") throw "Must be hosting (listening) before registering";
        this.connectionId = "482915736";
        return this.connectionId;
      case "generate_invite_link":
        if (!this.connectionId) throw "No active connection ID - register with server first";
        return `vuzeruduze://connect/${this.connectionId}`;

      case "send_chat_message": {
        if (st.type !== "Connected") throw "Not connected";
        const msg = { timestamp_us: Date.now() * 1000, sender_name: this.deviceInfo.hostname, content: a.content, is_local: true };
        this.chat.push(msg);
        queueMicrotask(() => this.emit("chat-message", msg));
        return null;
      }
      case "get_chat_messages":
        return this.chat;

      case "get_unattended_status":
        return this.unattended;
      case "set_unattended_password":
        if (new TextEncoder().encode(a.password as string).length < 6) throw "Password must be at least 6 characters";
        this.unattended.enabled = true;
        this.unattended.has_password = true;
        return null;
      case "disable_unattended":
        this.unattended.enabled = false;
        this.unattended.has_password = false;
        return null;
      case "set_unattended_auto_accept_trusted":
        this.unattended.auto_accept_trusted = a.enabled as boolean;
        return null;

      case "start_recording":
        if (st.type !== "Connected") throw "No active session to record";
        if (this.recording) throw "Recording already in progress";
        this.recording = {
          path: "recordings/session-1700000000.vzrec", width: 1920, height: 1080,
          start_timestamp_us: Date.now() * 1000, duration_secs: 0, frame_count: 0, file_size: 0,
        };
        return "recording started";
      case "stop_recording": {
        const rec = this.recording;
        this.recording = null;
        return rec ? { ...rec, duration_secs: 12.5, frame_count: 750, file_size: 5_452_595 } : null;
      }
      case "get_recording_status":
        return this.recording;

      case "get_settings":
        return this.settings;
      case "update_settings": {
        const s = a.settings as Record<string, unknown>;
        for (const key of Object.keys(DEFAULT_SETTINGS)) {
          if (key === "language" || key === "theme") continue;
          if (!(key in s)) throw `invalid args \`settings\` for command \`update_settings\`: missing field \`${key}\``;
        }
        const before = this.settings;
        this.settings = { language: "en", theme: "dark", ...s };
        // A saved switch that changed sets the session's switch, and the page is told.
        let changed = false;
        if (before.clipboard_sync !== s.clipboard_sync && this.clipboardSync !== (s.clipboard_sync === true)) {
          this.clipboardSync = s.clipboard_sync === true;
          changed = true;
        }
        if (before.audio_enabled !== s.audio_enabled && this.audioEnabled !== (s.audio_enabled === true)) {
          this.audioEnabled = s.audio_enabled === true;
          changed = true;
        }
        if (changed) this.emit("switches-changed", { clipboard_sync: this.clipboardSync, audio_enabled: this.audioEnabled });
        return null;
      }

      case "get_connection_history":
        return this.history;
      case "add_connection_history": {
        const now = Math.floor(Date.now() / 1000);
        const found = this.history.find((e) => e.address === a.address);
        if (found) {
          Object.assign(found, { label: a.label, fingerprint: a.fingerprint, last_connected: now });
          found.connect_count = (found.connect_count as number) + 1;
        } else {
          this.history.push({ address: a.address, label: a.label, mode: a.mode, fingerprint: a.fingerprint, last_connected: now, connect_count: 1 });
        }
        this.history.sort((x, y) => (y.last_connected as number) - (x.last_connected as number));
        this.history = this.history.slice(0, 50);
        return null;
      }
      case "remove_connection_history":
        this.history = this.history.filter((e) => e.address !== a.address);
        return null;
      case "clear_connection_history":
        this.history = [];
        return null;
      case "wake_on_lan": {
        const mac = (a.mac as string).replace(/[:-]/g, "");
        if (new TextEncoder().encode(mac).length !== 12) {
          throw "Invalid MAC address: expected 6 hex bytes (e.g. AA:BB:CC:DD:EE:FF)";
        }
        for (let i = 0; i < 12; i += 2) {
          if (!/^[0-9a-fA-F]{2}$/.test(mac.slice(i, i + 2))) throw "Invalid MAC hex byte: invalid digit found in string";
        }
        return null;
      }

      case "get_audit_events": {
        const limit = (a.limit as number | null) ?? 500;
        const filter = a.eventTypeFilter as string | null;
        return this.audit
          .filter((r) => !filter || String(r.event_type).toLowerCase() === filter.toLowerCase())
          .slice(0, limit);
      }
      case "export_audit_csv":
        if (this.audit.length === 0) throw "No audit records found";
        return this.audit.length;
      case "clear_audit_log":
        this.audit = [];
        return null;

      case "list_active_sessions":
        return this.activeSessions;
      case "get_active_session_id":
        return this.activeSessionId;
      case "switch_active_session":
        if (!this.activeSessions.some((s) => s.id === a.id)) throw `Session not found: ${a.id}`;
        this.activeSessionId = a.id as string;
        return null;
      case "disconnect_session":
        if (!this.activeSessions.some((s) => s.id === a.id)) throw `Session not found: ${a.id}`;
        this.activeSessions = this.activeSessions.filter((s) => s.id !== a.id);
        return null;
      case "connect_support_session": {
        if (st.type !== "Disconnected") throw "Already connected or connecting";
        const id = a.connectionId as string;
        const host = this.hosts[`support:${id}`];
        if (!host) throw `WebSocket connection failed: wss://${(a.serverAddr as string | null) ?? SUPPORT_HOST}/ws/support unreachable`;
        this.status = { type: "Connected", remote_addr: `support:${id}`, mode: "support-viewer", relayed: false };
        return null;
      }
      case "kick_viewer":
        if (st.type === "Disconnected") throw "No active session";
        return null;
      default:
        throw `Command ${cmd} not found`;
    }
  }

  private dial(key: string, target: string): unknown {
    this.status = { type: "Connecting", target };
    const host = this.hosts[key];
    if (!host || host.fail) {
      this.status = { type: "Disconnected" };
      throw host?.fail ?? "Connection failed: timed out";
    }
    this.status = { type: "VerifyingFingerprint", target, fingerprint: host.fingerprint };
    const trusted = this.trustedPeers.get(host.fingerprint);
    return {
      fingerprint: host.fingerprint,
      is_trusted: !!trusted,
      peer_name: trusted ? trusted.name : host.peerName ?? null,
    };
  }
}

export function createFakeBackend(config?: FakeConfig): FakeBackend {
  return new FakeBackend(config);
}
