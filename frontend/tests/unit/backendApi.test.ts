import { describe, expect, it } from "vitest";
import { BACKEND_COMMANDS, BackendApi, BackendEvents, DEEP_LINK_EVENT, ViewerFrames } from "../../src/api/backend";
import { BACKEND_COMMAND_NAMES } from "../fake/fakeBackend";
import { NO_SHELL_ERROR } from "../../src/api/shell";
import { parseConnectionWarning } from "../../src/api/validate";
import { installFake, settle } from "./helpers";

type Case = [string, () => Promise<unknown>, Record<string, unknown>];

const params = { eventType: "mouseMove", x: 10, y: 20 } as const;
const settings = { language: "tr" } as never;

// Every operation, the values it is given and the exact argument object sent.
const CASES: Case[] = [
  ["get_device_info", () => BackendApi.get_device_info(), {}],
  ["get_connection_status", () => BackendApi.get_connection_status(), {}],
  ["start_host", () => BackendApi.start_host("high", 4433), { quality: "high", port: 4433, displayIndex: null, windowHandle: null }],
  ["stop_host", () => BackendApi.stop_host(), {}],
  ["connect_to_peer", () => BackendApi.connect_to_peer("10.0.0.2:4433"), { addr: "10.0.0.2:4433" }],
  ["confirm_fingerprint", () => BackendApi.confirm_fingerprint(true), { accepted: true }],
  ["confirm_host_fingerprint", () => BackendApi.confirm_host_fingerprint(false), { accepted: false }],
  ["disconnect", () => BackendApi.disconnect(), {}],
  ["get_system_info", () => BackendApi.get_system_info(), {}],
  ["send_input", () => BackendApi.send_input(params), { params }],
  ["get_trusted_peers", () => BackendApi.get_trusted_peers(), {}],
  ["remove_trusted_peer", () => BackendApi.remove_trusted_peer("ab:cd"), { fingerprint: "ab:cd" }],
  ["set_peer_role", () => BackendApi.set_peer_role("ab:cd", "admin"), { fingerprint: "ab:cd", role: "admin" }],
  ["get_pipeline_metrics", () => BackendApi.get_pipeline_metrics(), {}],
  ["toggle_clipboard_sync", () => BackendApi.toggle_clipboard_sync(false), { enabled: false }],
  ["get_clipboard_sync_enabled", () => BackendApi.get_clipboard_sync_enabled(), {}],
  ["pause_session", () => BackendApi.pause_session(), {}],
  ["resume_session", () => BackendApi.resume_session(), {}],
  ["toggle_audio", () => BackendApi.toggle_audio(true), { enabled: true }],
  ["get_audio_enabled", () => BackendApi.get_audio_enabled(), {}],
  ["get_audio_available", () => BackendApi.get_audio_available(), {}],
  ["set_quality", () => BackendApi.set_quality("low"), { quality: "low" }],
  ["get_quality", () => BackendApi.get_quality(), {}],
  ["get_quality_state", () => BackendApi.get_quality_state(), {}],
  ["send_file", () => BackendApi.send_file("C:\\a.txt"), { path: "C:\\a.txt" }],
  ["respond_file_transfer", () => BackendApi.respond_file_transfer("xfer-1", true), { transferId: "xfer-1", accepted: true }],
  ["cancel_file_transfer", () => BackendApi.cancel_file_transfer("xfer-1"), { transferId: "xfer-1" }],
  ["get_transfer_progress", () => BackendApi.get_transfer_progress(), {}],
  ["list_displays", () => BackendApi.list_displays(), {}],
  ["switch_display", () => BackendApi.switch_display(1), { displayIndex: 1 }],
  ["list_windows", () => BackendApi.list_windows(), {}],
  ["register_with_server", () => BackendApi.register_with_server(), { serverAddr: null }],
  ["connect_via_id", () => BackendApi.connect_via_id("123456789"), { connectionId: "123456789", serverAddr: null }],
  ["send_chat_message", () => BackendApi.send_chat_message("hi"), { content: "hi" }],
  ["get_chat_messages", () => BackendApi.get_chat_messages(), {}],
  ["get_unattended_status", () => BackendApi.get_unattended_status(), {}],
  ["set_unattended_password", () => BackendApi.set_unattended_password("secret1"), { password: "secret1" }],
  ["disable_unattended", () => BackendApi.disable_unattended(), {}],
  ["set_unattended_auto_accept_trusted", () => BackendApi.set_unattended_auto_accept_trusted(true), { enabled: true }],
  ["start_recording", () => BackendApi.start_recording(), {}],
  ["stop_recording", () => BackendApi.stop_recording(), {}],
  ["get_recording_status", () => BackendApi.get_recording_status(), {}],
  ["get_settings", () => BackendApi.get_settings(), {}],
  ["update_settings", () => BackendApi.update_settings(settings), { settings }],
  ["get_connection_history", () => BackendApi.get_connection_history(), {}],
  ["add_connection_history", () => BackendApi.add_connection_history("a", "b", "id", ""), { address: "a", label: "b", mode: "id", fingerprint: "" }],
  ["remove_connection_history", () => BackendApi.remove_connection_history("a"), { address: "a" }],
  ["clear_connection_history", () => BackendApi.clear_connection_history(), {}],
  ["wake_on_lan", () => BackendApi.wake_on_lan("AA:BB:CC:DD:EE:FF"), { mac: "AA:BB:CC:DD:EE:FF", broadcast: null }],
  ["get_audit_events", () => BackendApi.get_audit_events(100), { limit: 100, eventTypeFilter: null }],
  ["export_audit_csv", () => BackendApi.export_audit_csv("out.csv"), { outputPath: "out.csv" }],
  ["clear_audit_log", () => BackendApi.clear_audit_log(), {}],
  ["generate_invite_link", () => BackendApi.generate_invite_link(), {}],
  ["list_active_sessions", () => BackendApi.list_active_sessions(), {}],
  ["get_active_session_id", () => BackendApi.get_active_session_id(), {}],
  ["switch_active_session", () => BackendApi.switch_active_session("s1"), { id: "s1" }],
  ["disconnect_session", () => BackendApi.disconnect_session("s1"), { id: "s1" }],
  ["connect_support_session", () => BackendApi.connect_support_session("987654321"), { connectionId: "987654321", serverAddr: null }],
  ["kick_viewer", () => BackendApi.kick_viewer("10.0.0.9:50000"), { viewerId: "10.0.0.9:50000" }],
];

describe("BackendApi commands", () => {
  it("covers exactly the 59 backend commands", () => {
    expect(BACKEND_COMMANDS).toHaveLength(59);
    expect(new Set(BACKEND_COMMANDS)).toEqual(new Set(BACKEND_COMMAND_NAMES));
    expect(new Set(CASES.map((c) => c[0]))).toEqual(new Set(BACKEND_COMMANDS));
  });

  it.each(CASES)("%s sends exactly its argument object", async (cmd, call, args) => {
    const fake = installFake();
    fake.on(cmd, () => "ok");
    await expect(call()).resolves.toBe("ok");
    expect(fake.calls).toEqual([{ cmd, args }]);
  });

  it.each([
    ["start_host", () => BackendApi.start_host("ultra", 5000, 2, 77), { quality: "ultra", port: 5000, displayIndex: 2, windowHandle: 77 }],
    ["get_audit_events", () => BackendApi.get_audit_events(20, "AuthAttempt"), { limit: 20, eventTypeFilter: "AuthAttempt" }],
  ] as Case[])("%s passes optional values when given", async (cmd, call, args) => {
    const fake = installFake();
    fake.on(cmd, () => null);
    await call();
    expect(fake.calls).toEqual([{ cmd, args }]);
  });

  it("resolves with the backend's JSON unchanged", async () => {
    const fake = installFake();
    fake.on("get_recording_status", () => ({ path: "p", frame_count: 3, start_timestamp_us: 5 }));
    await expect(BackendApi.get_recording_status()).resolves.toEqual({ path: "p", frame_count: 3, start_timestamp_us: 5 });
  });

  it.each([
    ["a bare string", "Already in a session. Disconnect first."],
    ["an Error", new Error("No active session")],
    ["an object with a message", { message: "lock error: poisoned" }],
  ])("rejects with the backend's text when it fails with %s", async (_, failure) => {
    const fake = installFake();
    fake.on("disconnect", () => {
      throw failure;
    });
    const text = typeof failure === "string" ? failure : (failure as { message: string }).message;
    await expect(BackendApi.disconnect()).rejects.toThrow(new Error(text));
  });

  it("rejects clearly when no shell bridge is installed", async () => {
    (globalThis as { window?: unknown }).window = {};
    await expect(BackendApi.get_settings()).rejects.toThrow(NO_SHELL_ERROR);
  });
});

describe("BackendApi events", () => {
  const EVENTS: [keyof typeof BackendEvents, string][] = [
    ["onFrame", "frame"],
    ["onConnectionAccepted", "connection-accepted"],
    ["onViewerFingerprint", "viewer-fingerprint"],
    ["onFileTransferComplete", "file-transfer-complete"],
    ["onFileTransferEnded", "file-transfer-ended"],
    ["onRecordingFailed", "session_recording_failed"],
    ["onFileTransferRequest", "file-transfer-request"],
    ["onChatMessage", "chat-message"],
    ["onCursorUpdate", "cursor-update"],
    ["onViewerJoined", "viewer-joined"],
    ["onViewerLeft", "viewer-left"],
    ["onConnectionWarning", "connection-warning"],
    ["onRegistrationState", "registration-state"],
    ["onSharedWindow", "shared-window"],
    ["onRemotePicture", "remote-picture"],
  ];

  it.each(EVENTS)("%s delivers the payload of %s until removed", async (op, event) => {
    const fake = installFake();
    const got: unknown[] = [];
    const subscribe = BackendEvents[op] as (cb: (p: unknown) => void) => Promise<() => void>;
    const unlisten = await subscribe((p) => got.push(p));
    fake.emit(event, { id: "x" });
    unlisten();
    fake.emit(event, { id: "y" });
    expect(got).toEqual([{ id: "x" }]);
    expect(fake.listenerCount(event)).toBe(0);
  });

  it.each([
    ["an object with urls", { urls: ["vuzeruduze://connect/1", 7, "x"] }, ["vuzeruduze://connect/1", "x"]],
    ["a bare list", ["a"], ["a"]],
    ["nothing usable", { other: 1 }, []],
    ["null", null, []],
  ])("the deep-link subscription hands over only the links, from %s", async (_, payload, urls) => {
    const fake = installFake();
    const got: string[][] = [];
    await BackendEvents.onDeepLink((u) => got.push(u));
    fake.emit(DEEP_LINK_EVENT, payload);
    expect(got).toEqual([urls]);
  });
});

describe("connection warnings", () => {
  it("keep the host's text and the remote address", () => {
    expect(parseConnectionWarning({ remote: "10.0.0.9:50123", message: "Handshake failed: noise msg1 read: bad" })).toEqual({
      remote: "10.0.0.9:50123",
      message: "Handshake failed: noise msg1 read: bad",
    });
    expect(parseConnectionWarning({ message: "Accept failed: wrong protocol" })).toEqual({ remote: "", message: "Accept failed: wrong protocol" });
  });

  it.each([
    ["no payload", undefined],
    ["null", null],
    ["a bare string", "Handshake failed"],
    ["no message", { remote: "10.0.0.9:50123" }],
    ["an empty message", { remote: "x", message: "  " }],
    ["a message that is no text", { message: 42 }],
  ])("are dropped for %s", (_, payload) => {
    expect(parseConnectionWarning(payload)).toBeNull();
  });
});

describe("the viewer session's newest picture", () => {
  const pic = (n: number) => ({ frame: `jpeg${n}`, width: 640 + n, height: 360 });
  const HOST_FP = { fingerprint: "ab:cd", is_trusted: false, peer_name: null };

  // The host sends its key frame while the connect is still being answered.
  const keyFrameOnConnect = (fake: ReturnType<typeof installFake>, cmd: string, n: number) =>
    fake.on(cmd, (_, f) => {
      f.emit("frame", pic(n));
      return cmd === "connect_support_session" ? null : HOST_FP;
    });

  it.each([
    ["connect_to_peer", () => BackendApi.connect_to_peer("10.0.0.2:4433")],
    ["connect_via_id", () => BackendApi.connect_via_id("123456789")],
    ["connect_support_session", () => BackendApi.connect_support_session("123456789")],
  ] as const)("a picture sent during %s reaches a view that follows only afterwards, then live ones", async (cmd, connect) => {
    const fake = installFake();
    let listening = -1;
    fake.on(cmd, (_, f) => {
      listening = f.listenerCount("frame");
      f.emit("frame", pic(1));
      return cmd === "connect_support_session" ? null : HOST_FP;
    });
    await connect();
    expect(listening).toBe(1);
    const got: unknown[] = [];
    const stop = ViewerFrames.follow((p) => got.push(p));
    expect(got).toEqual([pic(1)]);
    fake.emit("frame", pic(2));
    expect(got).toEqual([pic(1), pic(2)]);
    stop();
    fake.emit("frame", pic(3));
    expect(got).toEqual([pic(1), pic(2)]);
    expect(ViewerFrames.newest()).toEqual(pic(3));
  });

  it("a new connect forgets the earlier session's picture before it is sent", async () => {
    const fake = installFake();
    keyFrameOnConnect(fake, "connect_to_peer", 1);
    await BackendApi.connect_to_peer("10.0.0.2:4433");
    expect(ViewerFrames.newest()).toEqual(pic(1));
    let kept: unknown = "unread";
    fake.on("connect_via_id", () => {
      kept = ViewerFrames.newest();
      throw "peer not found: 123456789";
    });
    await expect(BackendApi.connect_via_id("123456789")).rejects.toThrow("peer not found");
    expect(kept).toBeNull();
    const got: unknown[] = [];
    ViewerFrames.follow((p) => got.push(p))();
    expect(got).toEqual([]);
  });

  it("a disconnect forgets the picture", async () => {
    const fake = installFake();
    keyFrameOnConnect(fake, "connect_to_peer", 1);
    await BackendApi.connect_to_peer("10.0.0.2:4433");
    await BackendApi.disconnect();
    expect(ViewerFrames.newest()).toBeNull();
  });

  it("keeps one frame listener over many connects and follows", async () => {
    const fake = installFake();
    keyFrameOnConnect(fake, "connect_to_peer", 1);
    for (let i = 0; i < 3; i++) await BackendApi.connect_to_peer("10.0.0.2:4433");
    for (let i = 0; i < 3; i++) ViewerFrames.follow(() => {})();
    expect(fake.listenerCount("frame")).toBe(1);
  });

  it("a new shell bridge gets its own listener and starts with no picture", async () => {
    const first = installFake();
    keyFrameOnConnect(first, "connect_to_peer", 1);
    await BackendApi.connect_to_peer("10.0.0.2:4433");
    const second = installFake();
    const got: unknown[] = [];
    const stop = ViewerFrames.follow((p) => got.push(p));
    await settle();
    expect(got).toEqual([]);
    second.emit("frame", pic(2));
    first.emit("frame", pic(9));
    expect(got).toEqual([pic(2)]);
    stop();
  });
});
