import { afterEach, describe, expect, it, vi } from "vitest";
import { initialState } from "../../src/store/appStore";
import { FP_HOST, FP_OTHER, settle, setup } from "./helpers";

const connectedViewer = (addr: string) => ({ type: "Connected", remote_addr: addr, mode: "viewer", relayed: false });

afterEach(() => {
  vi.useRealTimers();
});

describe("initialize", () => {
  it("reads permission, device, status and settings, then subscribes the host events", async () => {
    const { fake, get } = setup({
      settings: { language: "tr", theme: "system" },
      status: { type: "Listening", addr: "0.0.0.0:4433" },
    });
    await get().initialize();
    expect(fake.commands()).toEqual([
      "plugin:notification|is_permission_granted",
      "get_device_info",
      "get_connection_status",
      "get_settings",
    ]);
    expect(get().deviceInfo).toEqual(fake.deviceInfo);
    expect(get().connectionStatus).toEqual({ type: "Listening", addr: "0.0.0.0:4433" });
    expect(get().language).toBe("tr");
    expect(get().theme).toBe("system");
    expect(get().error).toBeNull();
    await settle();
    expect(fake.listenerCount("connection-accepted")).toBe(1);
    expect(fake.listenerCount("viewer-fingerprint")).toBe(1);
  });

  it("a second initialisation refreshes the state but keeps one handler per event", async () => {
    const { fake, get } = setup();
    await get().initialize();
    fake.setStatus({ type: "Listening", addr: "0.0.0.0:4433" });
    await get().initialize();
    await settle();
    expect(get().connectionStatus.type).toBe("Listening");
    expect(fake.listenerCount("connection-accepted")).toBe(1);
    expect(fake.listenerCount("viewer-fingerprint")).toBe(1);
  });

  it.each([
    ["unknown codes", { language: "de", theme: "blue" }],
    ["empty values", { language: "", theme: "" }],
    ["wrong types", { language: 1, theme: null }],
  ])("keeps English and dark for settings with %s", async (_, settings) => {
    const { get } = setup({ settings });
    await get().initialize();
    expect(get().language).toBe("en");
    expect(get().theme).toBe("dark");
  });

  it("drops a failed settings read and still stores device and status", async () => {
    const { fake, get } = setup();
    fake.fail("get_settings", "settings broke");
    await get().initialize();
    expect(get().deviceInfo).not.toBeNull();
    expect(get().error).toBeNull();
    expect(get().language).toBe("en");
  });

  it.each([
    ["get_device_info", "device broke"],
    ["get_connection_status", "status broke"],
    ["plugin:notification|is_permission_granted", "permission broke"],
  ])("shows the text when %s fails and registers no handlers", async (cmd, text) => {
    const { fake, get } = setup();
    fake.fail(cmd, text);
    await get().initialize();
    expect(get().error).toBe(text);
    expect(get().deviceInfo).toBeNull();
    await settle();
    expect(fake.listenerCount("connection-accepted")).toBe(0);
    expect(fake.listenerCount("viewer-fingerprint")).toBe(0);
  });

  it("reports a malformed status instead of storing it", async () => {
    const { fake, get } = setup();
    fake.on("get_connection_status", () => "Listening");
    await get().initialize();
    expect(get().error).toBe("Invalid connection status from backend");
    expect(get().connectionStatus).toEqual({ type: "Disconnected" });
  });

  it.each([
    ["already granted", "granted", false, true],
    ["granted on request", "ask-granted", true, true],
    ["refused on request", "ask-denied", true, false],
  ] as const)("notification permission %s", async (_, permission, asked, permitted) => {
    const { fake, app, get } = setup({ notificationPermission: permission });
    await get().initialize();
    expect(fake.callsOf("plugin:notification|request_permission")).toHaveLength(asked ? 1 : 0);
    expect(app.notificationsPermitted()).toBe(permitted);
    app.notifyDisconnected();
    await settle();
    expect(fake.notifications).toEqual(permitted ? [{ title: "Disconnected", body: "Remote session ended" }] : []);
  });
});

describe("host-side events", () => {
  it("connection-accepted stores the status, notifies and shows the session; the viewer's temporary address goes into no history", async () => {
    const { fake, get, store } = setup();
    await get().initialize();
    await settle();
    store.setState({ hostPendingFingerprint: { fingerprint: FP_OTHER, is_trusted: false, peer_name: null } });
    fake.calls = [];
    fake.setStatus({ type: "Connected", remote_addr: "10.0.0.9:50123", mode: "host", relayed: false });
    fake.emit("connection-accepted", "10.0.0.9:50123");
    await settle();
    expect(fake.appCalls()).toEqual([{ cmd: "get_connection_status", args: {} }]);
    expect(fake.notifications).toEqual([{ title: "Connected", body: "Viewer connected from 10.0.0.9:50123" }]);
    expect(get()).toMatchObject({ view: "session", hostPendingFingerprint: null });
    expect(get().connectionStatus.type).toBe("Connected");
  });

  it("connection-accepted with another status stores it without notice or history", async () => {
    const { fake, get } = setup();
    await get().initialize();
    await settle();
    fake.setStatus({ type: "Listening", addr: "0.0.0.0:4433" });
    fake.emit("connection-accepted", "x");
    await settle();
    expect(fake.callsOf("add_connection_history")).toHaveLength(0);
    expect(fake.notifications).toEqual([]);
    expect(get().view).toBe("session");
    expect(get().connectionStatus).toEqual({ type: "Listening", addr: "0.0.0.0:4433" });
  });

  it.each([
    ["a full fingerprint", FP_OTHER, "Fingerprint: ffff:eeee:dddd:c..."],
    ["a short fingerprint", "ab:cd", "Fingerprint: ab:cd..."],
  ])("viewer-fingerprint with %s notifies and holds it for a decision", async (_, fp, body) => {
    const { fake, get } = setup();
    await get().initialize();
    await settle();
    fake.viewerArrives("10.0.0.9:50123", fp, "Laptop");
    await settle();
    expect(fake.notifications).toEqual([{ title: "Verify Identity", body }]);
    expect(get().hostPendingFingerprint).toEqual({ fingerprint: fp, is_trusted: false, peer_name: "Laptop" });
    expect(get().connectionStatus).toEqual({ type: "VerifyingFingerprint", target: "10.0.0.9:50123", fingerprint: fp });
  });

  it("drops a malformed viewer-fingerprint payload", async () => {
    const { fake, get } = setup();
    await get().initialize();
    await settle();
    fake.emit("viewer-fingerprint", { fingerprint: 42 });
    await settle();
    expect(get().hostPendingFingerprint).toBeNull();
    expect(get().error).toBeNull();
  });
});

describe("startHosting", () => {
  it("starts the host, reads the status and shows the session", async () => {
    const { fake, get } = setup();
    const run = get().startHosting("medium", 5000, 1);
    expect(get()).toMatchObject({ loading: true, error: null });
    await run;
    expect(fake.appCalls()).toEqual([
      { cmd: "start_host", args: { quality: "medium", port: 5000, displayIndex: 1, windowHandle: null } },
      { cmd: "get_connection_status", args: {} },
    ]);
    expect(get()).toMatchObject({ loading: false, view: "session", connectionStatus: { type: "Listening", addr: "0.0.0.0:5000" } });
  });

  it.each([
    ["start_host", "bind failed: address in use"],
    ["get_connection_status", "status broke"],
  ])("keeps the view when %s fails", async (cmd, text) => {
    const { fake, get, store } = setup();
    store.setState({ view: "host", error: "old" });
    fake.fail(cmd, text);
    await get().startHosting("high", 4433);
    expect(get()).toMatchObject({ error: text, loading: false, view: "host" });
  });
});

describe("connectToRemote / connectViaId", () => {
  const hosts = {
    "192.168.1.20:4433": { fingerprint: FP_HOST, peerName: "Office" },
    "123456789": { fingerprint: FP_HOST },
  };

  it.each([
    ["connectToRemote", "192.168.1.20:4433", "connect_to_peer", { addr: "192.168.1.20:4433" }, "direct", "192.168.1.20:4433"],
    ["connectViaId", "123456789", "connect_via_id", { connectionId: "123456789", serverAddr: null }, "id", "123456789 (rendezvous.vuzeruduze.net:9800) [direct]"],
  ] as const)("%s holds the host's fingerprint for the user", async (action, target, cmd, args, mode, statusTarget) => {
    const { fake, get, store } = setup({ hosts });
    store.setState({ view: "connect" });
    await get()[action](target);
    expect(fake.appCalls()).toEqual([{ cmd, args }, { cmd: "get_connection_status", args: {} }]);
    expect(get().pendingFingerprint).toEqual({ fingerprint: FP_HOST, is_trusted: false, peer_name: mode === "direct" ? "Office" : null, target, mode });
    expect(get().connectionStatus).toEqual({ type: "VerifyingFingerprint", target: statusTarget, fingerprint: FP_HOST });
    expect(get()).toMatchObject({ loading: false, view: "connect", error: null });
    expect(fake.callsOf("confirm_fingerprint")).toHaveLength(0);
  });

  it("a refused second attempt keeps the pending decision and shows the text", async () => {
    const { get, store } = setup({ hosts });
    await get().connectToRemote("192.168.1.20:4433");
    const first = get().pendingFingerprint;
    store.setState({ view: "home" });
    await get().connectToRemote("192.168.1.20:4433");
    expect(get().error).toBe("Already in a session. Disconnect first.");
    expect(get()).toMatchObject({ view: "connect", loading: false });
    expect(get().pendingFingerprint).toEqual(first);
  });

  it.each([
    ["connectToRemote", "10.9.9.9:1", "Connection failed: timed out"],
    ["connectToRemote", "host.example:4433", "Invalid address: host.example:4433"],
    ["connectViaId", "555555555", "Peer lookup failed: connection failed: peer not found: no host is registered under this connection ID"],
  ] as const)("%s(%s) failing keeps the backend text (worded on screen) on the connect view", async (action, target, text) => {
    const { get } = setup({ hosts });
    await get()[action](target);
    expect(get()).toMatchObject({ error: text, loading: false, view: "connect", pendingFingerprint: null });
  });

  it("a malformed connect answer becomes a clear error", async () => {
    const { fake, get } = setup();
    fake.on("connect_to_peer", () => ({ nothing: true }));
    await get().connectToRemote("1.2.3.4:5");
    expect(get().error).toBe("Invalid fingerprint information from backend");
  });
});

describe("connectSupportSession", () => {
  it("joins without a fingerprint step and shows the session", async () => {
    const { fake, get } = setup({ hosts: { "support:987654321": { fingerprint: "" } } });
    await get().connectSupportSession("987654321");
    expect(fake.appCalls()).toEqual([
      { cmd: "connect_support_session", args: { connectionId: "987654321", serverAddr: null } },
      { cmd: "get_connection_status", args: {} },
    ]);
    expect(get()).toMatchObject({ view: "session", loading: false, pendingFingerprint: null });
    expect(get().connectionStatus).toMatchObject({ type: "Connected", mode: "support-viewer" });
    expect(fake.callsOf("add_connection_history")).toHaveLength(0);
  });

  it("shows the failure on the connect view", async () => {
    const { fake, get } = setup();
    fake.fail("connect_support_session", "Server error: unknown error");
    await get().connectSupportSession("987654321");
    expect(get()).toMatchObject({ error: "Server error: unknown error", view: "connect", loading: false });
  });
});

describe("acceptFingerprint", () => {
  it.each([
    ["by address", "connectToRemote", "192.168.1.20:4433", "192.168.1.20:4433", "direct"],
    ["by connection ID", "connectViaId", "123456789", "123456789 (rendezvous.vuzeruduze.net:9800) [direct]", "id"],
  ] as const)("after a connect %s confirms, records history and remembers the host", async (_, action, target, remote, mode) => {
    const { fake, get } = setup({ hosts: { [target]: { fingerprint: FP_HOST } } });
    await get()[action](target);
    fake.calls = [];
    await get().acceptFingerprint();
    await settle();
    expect(fake.appCalls()).toEqual([
      { cmd: "confirm_fingerprint", args: { accepted: true } },
      { cmd: "get_connection_status", args: {} },
      { cmd: "add_connection_history", args: { address: target, label: remote, mode, fingerprint: "" } },
    ]);
    expect(get()).toMatchObject({ view: "session", loading: false, pendingFingerprint: null, error: null });
    expect(get().acceptedFingerprint).toEqual({ address: remote, fingerprint: FP_HOST });
  });

  it("without a remembered decision records the status address as direct", async () => {
    const { fake, get } = setup({ status: { type: "VerifyingFingerprint", target: "10.1.1.1:4433", fingerprint: FP_HOST } });
    await get().acceptFingerprint();
    await settle();
    expect(fake.callsOf("add_connection_history")[0].args).toEqual({
      address: "10.1.1.1:4433", label: "10.1.1.1:4433", mode: "direct", fingerprint: "",
    });
    expect(get().acceptedFingerprint).toBeNull();
  });

  it("with a resulting Error status shows the session but records nothing", async () => {
    const { fake, get, store } = setup({ hosts: { "1.1.1.1:1": { fingerprint: FP_HOST } } });
    await get().connectToRemote("1.1.1.1:1");
    const before = { address: "x", fingerprint: "y" };
    store.setState({ acceptedFingerprint: before });
    fake.on("confirm_fingerprint", (_a, f) => {
      f.setStatus({ type: "Error", message: "Viewer pipeline failed: boom" });
      return null;
    });
    await get().acceptFingerprint();
    await settle();
    expect(get().view).toBe("session");
    expect(get().acceptedFingerprint).toEqual(before);
    expect(fake.callsOf("add_connection_history")).toHaveLength(0);
  });

  it("a refusal keeps the pending decision so the dialog can be answered again", async () => {
    const { fake, get } = setup({ hosts: { "1.1.1.1:1": { fingerprint: FP_HOST } } });
    await get().connectToRemote("1.1.1.1:1");
    fake.fail("confirm_fingerprint", "No pending connection");
    await get().acceptFingerprint();
    expect(get()).toMatchObject({ error: "No pending connection", loading: false, view: "home" });
    expect(get().pendingFingerprint?.fingerprint).toBe(FP_HOST);
  });

  it("a dropped history write is silent", async () => {
    const { fake, get } = setup({ hosts: { "1.1.1.1:1": { fingerprint: FP_HOST } } });
    await get().connectToRemote("1.1.1.1:1");
    fake.fail("add_connection_history", "failed to write history file: disk full");
    await get().acceptFingerprint();
    await settle();
    expect(get().error).toBeNull();
    expect(get().view).toBe("session");
  });
});

describe("rejectFingerprint", () => {
  it("declines and returns to the connect view without reading the status", async () => {
    const { fake, get, store } = setup({ hosts: { "1.1.1.1:1": { fingerprint: FP_HOST } } });
    await get().connectToRemote("1.1.1.1:1");
    store.setState({ acceptedFingerprint: { address: "1.1.1.1:1", fingerprint: FP_OTHER }, error: "old" });
    fake.calls = [];
    await get().rejectFingerprint();
    expect(fake.appCalls()).toEqual([{ cmd: "confirm_fingerprint", args: { accepted: false } }]);
    expect(get()).toMatchObject({
      connectionStatus: { type: "Disconnected" },
      pendingFingerprint: null,
      acceptedFingerprint: null,
      view: "connect",
      error: null,
    });
  });

  it("on failure writes only the error", async () => {
    const { fake, get, store } = setup();
    store.setState({ pendingFingerprint: { fingerprint: FP_HOST, is_trusted: false, peer_name: null, target: "t", mode: "direct" }, view: "home" });
    fake.fail("confirm_fingerprint", "Not in fingerprint verification state");
    await get().rejectFingerprint();
    expect(get()).toMatchObject({ error: "Not in fingerprint verification state", view: "home" });
    expect(get().pendingFingerprint).not.toBeNull();
  });
});

describe("host fingerprint answers", () => {
  it("acceptHostFingerprint confirms and clears the decision; the event brings the session", async () => {
    const { fake, get } = setup({ status: { type: "Listening", addr: "0.0.0.0:4433" } });
    await get().initialize();
    await settle();
    fake.viewerArrives("10.0.0.9:5", FP_OTHER);
    await settle();
    fake.calls = [];
    await get().acceptHostFingerprint();
    expect(fake.appCalls()[0]).toEqual({ cmd: "confirm_host_fingerprint", args: { accepted: true } });
    expect(get().hostPendingFingerprint).toBeNull();
    await settle();
    expect(get().view).toBe("session");
    expect(get().connectionStatus).toMatchObject({ type: "Connected", mode: "host" });
  });

  it("rejectHostFingerprint declines and reads the status", async () => {
    const { fake, get } = setup({ status: { type: "Listening", addr: "0.0.0.0:4433" } });
    await get().initialize();
    await settle();
    fake.viewerArrives("10.0.0.9:5", FP_OTHER);
    await settle();
    fake.calls = [];
    await get().rejectHostFingerprint();
    expect(fake.appCalls()).toEqual([
      { cmd: "confirm_host_fingerprint", args: { accepted: false } },
      { cmd: "get_connection_status", args: {} },
    ]);
    expect(get().hostPendingFingerprint).toBeNull();
    expect(get().connectionStatus).toEqual({ type: "Listening", addr: "0.0.0.0:4433" });
  });

  it.each(["acceptHostFingerprint", "rejectHostFingerprint"] as const)("%s with nobody waiting shows the text", async (action) => {
    const { store, get } = setup();
    const pending = { fingerprint: FP_OTHER, is_trusted: false, peer_name: null };
    store.setState({ hostPendingFingerprint: pending });
    await get()[action]();
    expect(get().error).toBe("No pending host fingerprint confirmation");
    expect(get().hostPendingFingerprint).toEqual(pending);
  });
});

describe("ending actions", () => {
  const busy = {
    view: "session" as const,
    connectionStatus: connectedViewer("1.1.1.1:1") as never,
    error: "old",
    pendingFingerprint: { fingerprint: FP_HOST, is_trusted: true, peer_name: null, target: "t", mode: "direct" as const },
    hostPendingFingerprint: { fingerprint: FP_OTHER, is_trusted: false, peer_name: null },
    acceptedFingerprint: { address: "1.1.1.1:1", fingerprint: FP_HOST },
    reconnecting: true,
    reconnectAttempt: 2,
  };

  it("disconnectSession cancels the reconnect, disconnects, notifies and resets", async () => {
    vi.useFakeTimers();
    const { fake, app, get, store } = setup({ status: connectedViewer("1.1.1.1:1") });
    await app.ensureNotificationPermission();
    store.setState(busy);
    const fired = vi.fn();
    app.setReconnectTimer(setTimeout(fired, 1000));
    fake.calls = [];
    await get().disconnectSession();
    expect(fake.appCalls()).toEqual([{ cmd: "disconnect", args: {} }]);
    expect(fake.notifications).toEqual([{ title: "Disconnected", body: "Remote session ended" }]);
    expect(get()).toMatchObject({
      connectionStatus: { type: "Disconnected" }, view: "home", error: null, pendingFingerprint: null,
      hostPendingFingerprint: null, acceptedFingerprint: null, reconnecting: false, reconnectAttempt: 0,
    });
    vi.advanceTimersByTime(5000);
    expect(fired).not.toHaveBeenCalled();
    expect(app.hasReconnectTimer()).toBe(false);
  });

  it("disconnectSession failing keeps status and view but still cancels the timer", async () => {
    vi.useFakeTimers();
    const { fake, app, get, store } = setup();
    store.setState(busy);
    const fired = vi.fn();
    app.setReconnectTimer(setTimeout(fired, 1000));
    fake.fail("disconnect", "lock error: poisoned");
    await get().disconnectSession();
    expect(get()).toMatchObject({ error: "lock error: poisoned", view: "session", connectionStatus: busy.connectionStatus, reconnecting: true });
    vi.advanceTimersByTime(5000);
    expect(fired).not.toHaveBeenCalled();
  });

  it("stopHosting stops, resets the host keys and does not notify", async () => {
    vi.useFakeTimers();
    const { fake, app, get, store } = setup({ status: { type: "Listening", addr: "0.0.0.0:4433" } });
    await app.ensureNotificationPermission();
    store.setState(busy);
    const fired = vi.fn();
    app.setReconnectTimer(setTimeout(fired, 1000));
    fake.calls = [];
    await get().stopHosting();
    expect(fake.appCalls()).toEqual([{ cmd: "stop_host", args: {} }]);
    expect(fake.notifications).toEqual([]);
    expect(get()).toMatchObject({
      connectionStatus: { type: "Disconnected" }, view: "home", error: null, hostPendingFingerprint: null,
      reconnecting: false, reconnectAttempt: 0,
    });
    // The viewer-side decisions are not the host's to clear.
    expect(get().pendingFingerprint).toEqual(busy.pendingFingerprint);
    expect(get().acceptedFingerprint).toEqual(busy.acceptedFingerprint);
    vi.advanceTimersByTime(5000);
    expect(fired).not.toHaveBeenCalled();
  });

  it("stopHosting failing writes only the error", async () => {
    const { fake, get, store } = setup();
    store.setState(busy);
    fake.fail("stop_host", "boom");
    await get().stopHosting();
    expect(get()).toMatchObject({ error: "boom", view: "session", reconnecting: true });
  });
});

describe("language and theme", () => {
  it.each([
    ["setLanguage", "tr", "language"],
    ["setTheme", "system", "theme"],
  ] as const)("%s switches at once and saves the whole settings with one field changed", async (action, value, key) => {
    const { fake, get } = setup({ settings: { brand_name: "Acme", onboarding_completed: true } });
    const before = { ...fake.settings };
    (get()[action] as (v: string) => void)(value);
    expect(get()[key]).toBe(value);
    await settle();
    expect(fake.appCalls().map((c) => c.cmd)).toEqual(["get_settings", "update_settings"]);
    expect(fake.callsOf("update_settings")[0].args).toEqual({ settings: { ...before, [key]: value } });
  });

  it.each([["get_settings"], ["update_settings"]])("a failing %s keeps the new language for this run", async (cmd) => {
    const { fake, get } = setup();
    fake.fail(cmd, "failed to write settings file: denied");
    get().setLanguage("tr");
    await settle();
    expect(get().language).toBe("tr");
    expect(get().error).toBeNull();
    expect(fake.settings.language).toBe("en");
  });

  it("ignores codes it does not know", async () => {
    const { fake, get } = setup();
    get().setLanguage("de" as never);
    get().setTheme("blue" as never);
    await settle();
    expect(get().language).toBe("en");
    expect(get().theme).toBe("dark");
    expect(fake.calls).toEqual([]);
  });
});

describe("small actions", () => {
  it("setView and clearError write their one key", () => {
    const { get, store } = setup();
    store.setState({ error: "x" });
    get().setView("host");
    get().clearError();
    expect(get()).toMatchObject({ ...initialState(), view: "host", error: null, setView: get().setView });
  });

  it("an error stays with its screen: another view starts without it, the same view keeps it", () => {
    const { get, store } = setup();
    store.setState({ view: "connect", error: "Connection failed: timed out" });
    get().setView("connect");
    expect(get().error).toBe("Connection failed: timed out");
    get().setView("home");
    expect(get()).toMatchObject({ view: "home", error: null });
  });

  it("cancelReconnect with no timer only resets the reconnect keys", () => {
    const { get, store, app } = setup();
    store.setState({ reconnecting: true, reconnectAttempt: 3, view: "session" });
    get().cancelReconnect();
    expect(get()).toMatchObject({ reconnecting: false, reconnectAttempt: 0, view: "session" });
    expect(app.hasReconnectTimer()).toBe(false);
  });

  it("setReconnectTimer keeps one pending timer, cancelling the earlier one", () => {
    vi.useFakeTimers();
    const { app } = setup();
    const first = vi.fn();
    const second = vi.fn();
    app.setReconnectTimer(setTimeout(first, 100));
    app.setReconnectTimer(setTimeout(second, 100));
    vi.advanceTimersByTime(200);
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledOnce();
  });

  it("refreshStatus replaces the status and drops failures", async () => {
    const { fake, get } = setup({ status: { type: "Listening", addr: "0.0.0.0:1" } });
    await get().refreshStatus();
    const polled = get().connectionStatus;
    expect(polled).toEqual({ type: "Listening", addr: "0.0.0.0:1" });
    // The same status again keeps the same object (no new render).
    await get().refreshStatus();
    expect(get().connectionStatus).toBe(polled);
    fake.fail("get_connection_status", "x");
    await get().refreshStatus();
    expect(get().connectionStatus).toEqual({ type: "Listening", addr: "0.0.0.0:1" });
    expect(get().error).toBeNull();
  });

  it.each([
    ["host", "10.0.0.9:1", "Viewer connected from 10.0.0.9:1"],
    ["viewer", "10.0.0.2:4433", "Connected to host at 10.0.0.2:4433"],
    ["support-viewer", "support:123", "Connected to host at support:123"],
  ])("notifyConnected for mode %s", async (mode, addr, body) => {
    const { fake, app } = setup();
    await app.ensureNotificationPermission();
    app.notifyConnected(addr, mode);
    await settle();
    expect(fake.notifications).toEqual([{ title: "Connected", body }]);
  });

  it.each([
    ["en", [
      { title: "Connected", body: "Viewer connected from 10.0.0.9:1" },
      { title: "Connected", body: "Connected to host at 10.0.0.2:4433" },
      { title: "Disconnected", body: "Remote session ended" },
      { title: "Verify Identity", body: "Fingerprint: a1b2:c3d4:e5f6:0..." },
    ]],
    ["tr", [
      { title: "Bağlandı", body: "İzleyici 10.0.0.9:1 adresinden bağlandı" },
      { title: "Bağlandı", body: "10.0.0.2:4433 adresindeki ana bilgisayara bağlanıldı" },
      { title: "Bağlantı kesildi", body: "Uzak oturum sona erdi" },
      { title: "Kimliği Doğrula", body: "Parmak izi: a1b2:c3d4:e5f6:0..." },
    ]],
  ] as const)("notifications speak the chosen language: %s", async (language, expected) => {
    const { fake, app, store } = setup();
    await app.ensureNotificationPermission();
    store.setState({ language });
    app.notifyConnected("10.0.0.9:1", "host");
    app.notifyConnected("10.0.0.2:4433", "viewer");
    app.notifyDisconnected();
    app.notifyVerifyIdentity("a1b2:c3d4:e5f6:0718:293a");
    await settle();
    expect(fake.notifications).toEqual(expected);
  });
});
