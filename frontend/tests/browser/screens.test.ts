import { describe, expect, it } from "vitest";
import { sharedBrowser, openApp, FP_HOST, FP_OTHER, type AppPage } from "./harness";

const b = sharedBrowser();

const done = { onboarding_completed: true };
const ADDR = "192.168.1.20:4433";

// Records what the page writes to the clipboard, itself or through the shell. As in the desktop
// shell's web view, the page's own write counts only while it handles the click that asked for
// it (after an await it is refused).
function recordClipboard() {
  (window as unknown as { __copied: string[] }).__copied = [];
  Object.defineProperty(navigator, "clipboard", {
    configurable: true,
    value: {
      writeText: async (t: string) => {
        if (window.event?.type !== "click") throw new DOMException("not allowed", "NotAllowedError");
        (window as unknown as { __copied: string[] }).__copied.push(t);
      },
    },
  });
}
const copied = async (app: AppPage) => [
  ...(await app.page.evaluate(() => (window as unknown as { __copied: string[] }).__copied)),
  ...(await app.fake((f) => f.clipboard)),
];

const tiles = (app: AppPage) => app.page.getByTestId("home-screen").getByRole("group", { name: "Share Screen / Connect" }).getByRole("button");

async function openConnect(app: AppPage) {
  await tiles(app).nth(1).click();
  await app.page.getByTestId("connect-screen").waitFor();
}

describe("connect screen", () => {
  it("keeps only the digits of a typed ID, connects by ID and confirms only on Accept", async () => {
    const app = await openApp(b, { settings: done, hosts: { "123456789": { fingerprint: FP_HOST } } });
    await openConnect(app);
    const input = app.page.getByTestId("connect-input");
    const connect = app.page.getByRole("button", { name: "Connect", exact: true });
    await input.pressSequentially("123-456-78");
    expect(await input.inputValue()).toBe("12345678");
    expect(await connect.isDisabled()).toBe(true);
    await input.pressSequentially("9 0");
    expect(await input.inputValue()).toBe("123456789");
    await input.fill("ab 98 76x54 32 10 99");
    expect(await input.inputValue()).toBe("987654321");
    await input.fill("123 456 789");
    await connect.click();
    const dialog = app.page.getByRole("dialog", { name: "Verify Identity" });
    await dialog.getByText(FP_HOST).waitFor();
    expect(await app.fake((f) => f.callsOf("connect_via_id").map((c) => c.args))).toEqual([{ connectionId: "123456789", serverAddr: null }]);
    expect(await app.fake((f) => f.callsOf("confirm_fingerprint").length)).toBe(0);
    await dialog.getByRole("button", { name: "Accept & Connect" }).click();
    await app.page.getByTestId("viewer-session-view").waitFor();
    expect(await app.fake((f) => f.callsOf("confirm_fingerprint").map((c) => c.args))).toEqual([{ accepted: true }]);
    await app.page.close();
  });

  it.each([
    ["192.168.1.5:4433", true],
    ["999.1.1.1:99999", true],
    ["192.168.1.5", false],
    [" 192.168.1.5:4433", false],
    ["192.168.1.5:4433 ", false],
    ["host.example.com:4433", false],
    ["[::1]:4433", false],
    ["1.2.3:4433", false],
  ])("direct address %j enables Connect: %s", async (addr, ok) => {
    const app = await openApp(b, { settings: done });
    await openConnect(app);
    await app.page.getByRole("tab", { name: "Direct IP" }).click();
    const input = app.page.getByTestId("connect-input");
    await input.fill(addr);
    expect(await app.page.getByRole("button", { name: "Connect", exact: true }).isEnabled()).toBe(ok);
    await input.press("Enter");
    if (!ok) expect(await app.fake((f) => f.callsOf("connect_to_peer").length)).toBe(0);
    else await expect.poll(() => app.fake((f) => f.callsOf("connect_to_peer").map((c) => c.args))).toEqual([{ addr }]);
    await app.page.close();
  });

  it("Reject closes the dialog and keeps the typed values; the dialog keeps the focus and ignores Escape", async () => {
    const app = await openApp(b, { settings: done, hosts: { [ADDR]: { fingerprint: FP_HOST } } });
    await openConnect(app);
    await app.page.getByRole("tab", { name: "Direct IP" }).click();
    await app.page.getByTestId("connect-input").fill(ADDR);
    await app.page.getByTestId("connect-input").press("Enter");
    const dialog = app.page.getByRole("dialog", { name: "Verify Identity" });
    await dialog.waitFor();
    expect(await dialog.getAttribute("aria-modal")).toBe("true");
    expect(await dialog.getByText("New device - verify fingerprint matches").count()).toBe(1);
    for (let i = 0; i < 4; i++) {
      await app.page.keyboard.press("Tab");
      expect(await dialog.evaluate((d) => d.contains(document.activeElement))).toBe(true);
    }
    await app.page.keyboard.press("Escape");
    expect(await dialog.count()).toBe(1);
    await dialog.getByRole("button", { name: "Reject" }).click();
    await dialog.waitFor({ state: "detached" });
    expect(await app.fake((f) => f.callsOf("confirm_fingerprint").map((c) => c.args))).toEqual([{ accepted: false }]);
    expect(await app.page.getByTestId("connect-input").inputValue()).toBe(ADDR);
    await app.page.close();
  });

  it("history: Connect on an ID entry dials by ID, on any other entry by address", async () => {
    const history = [
      { address: "482915736", label: "", mode: "id", fingerprint: "", last_connected: 1, connect_count: 2 },
      { address: ADDR, label: "Office", mode: "relay", fingerprint: "", last_connected: 1, connect_count: 1 },
    ];
    for (const [row, cmd, args] of [
      [0, "connect_via_id", { connectionId: "482915736", serverAddr: null }],
      [1, "connect_to_peer", { addr: ADDR }],
    ] as const) {
      const app = await openApp(b, { settings: done, history });
      await app.page.getByRole("button", { name: "Recent Connections" }).click();
      const dialog = app.page.getByRole("dialog", { name: "Recent Connections" });
      const entries = dialog.getByTestId("history-entry");
      await entries.first().waitFor();
      expect(await entries.nth(0).textContent()).toContain("(2x)");
      expect(await entries.nth(1).textContent()).not.toContain("x)");
      expect(await entries.nth(0).getByText("ID", { exact: true }).count()).toBe(1);
      expect(await entries.nth(1).getByText("Direct", { exact: true }).count()).toBe(1);
      await entries.nth(row).getByRole("button", { name: "Connect" }).click();
      await expect.poll(() => app.fakeWith((f, c) => f.callsOf(c).map((x) => x.args), cmd)).toEqual([args]);
      await app.page.close();
    }
  });
});

describe("host setup", () => {
  async function openHost(app: AppPage) {
    await tiles(app).nth(0).click();
    await app.page.getByTestId("host-setup-screen").waitFor();
  }
  const start = (app: AppPage) => app.page.getByRole("button", { name: "Start Hosting" });

  it.each([
    ["medium", "Medium"],
    ["MEDIUM", "Medium"],
  ])("a stored quality %s selects %s", async (stored, shown) => {
    const app = await openApp(b, { settings: { ...done, default_quality: stored } });
    await openHost(app);
    await expect.poll(() => app.page.getByRole("button", { name: shown, exact: true }).getAttribute("aria-pressed")).toBe("true");
    await app.page.close();
  });

  it("keeps a port and quality chosen before the stored defaults arrive", async () => {
    type Gate = { __release: () => void; __answered: number };
    const app = await openApp(b, { settings: { ...done, default_port: 5555, default_quality: "low" } });
    // The stored settings answer only once released, and say when they have.
    await app.fake((f) => {
      const w = window as unknown as Gate;
      const gate = new Promise<void>((r) => (w.__release = r));
      w.__answered = 0;
      f.on("get_settings", async (_args, fake) => {
        await gate;
        w.__answered += 1;
        return fake.settings;
      });
    });
    await openHost(app);
    await app.page.getByLabel("Listen Port").fill("34228");
    await app.page.getByRole("button", { name: "Medium", exact: true }).click();
    await app.fake(() => (window as unknown as Gate).__release());
    await expect.poll(() => app.fake(() => (window as unknown as Gate).__answered)).toBeGreaterThan(0);
    expect(await app.page.getByLabel("Listen Port").inputValue()).toBe("34228");
    await start(app).click();
    await expect.poll(() => app.fake((f) => f.callsOf("start_host").map((c) => c.args))).toEqual([
      { quality: "Medium", port: 34228, displayIndex: null, windowHandle: null },
    ]);
    await app.page.close();
  });

  it("sends nothing for ports outside 1 to 65535 and accepts 65535", async () => {
    const app = await openApp(b, { settings: done });
    await openHost(app);
    const port = app.page.getByLabel("Listen Port");
    for (const text of ["0", "65536", ""]) {
      await port.fill(text);
      await start(app).click();
    }
    expect(await app.fake((f) => f.callsOf("start_host").length)).toBe(0);
    await port.fill("65535");
    await start(app).click();
    await expect.poll(() => app.fake((f) => f.callsOf("start_host").map((c) => c.args))).toEqual([
      { quality: "Auto", port: 65535, displayIndex: null, windowHandle: null },
    ]);
    await app.page.close();
  });

  it("sends the chosen display and window, and Auto as the backend's automatic choice", async () => {
    const app = await openApp(b, { settings: { ...done, default_quality: "high" } });
    await openHost(app);
    await app.page.getByRole("button", { name: "Auto", exact: true }).click();
    const display = app.page.getByLabel("Display");
    await display.waitFor();
    expect(await display.locator("option").allTextContents()).toEqual(["Primary Display", "\\\\.\\DISPLAY1 (1920x1080) - Primary", "\\\\.\\DISPLAY2 (2560x1440)"]);
    await display.selectOption("1");
    await app.page.getByRole("button", { name: "Application" }).click();
    const win = app.page.getByLabel("Select window");
    await win.waitFor();
    expect(await win.locator("option").allTextContents()).toEqual(["Select window...", "sheet.exe — Report.xlsx - Spreadsheet (1280x720)"]);
    await win.selectOption("132456");
    await start(app).click();
    await app.page.getByTestId("host-session-view").waitFor();
    expect(await app.fake((f) => f.callsOf("start_host").map((c) => c.args))).toEqual([
      { quality: "Auto", port: 4433, displayIndex: 1, windowHandle: 132456 },
    ]);
    await app.page.close();
  });

  it("shows no display list with one display and the window hint when no window is listed", async () => {
    const app = await openApp(b, { settings: done }, { setup: (f) => {
      f.displays = f.displays.slice(0, 1);
      f.windows = [];
    } });
    await openHost(app);
    await app.page.getByRole("button", { name: "Application" }).click();
    await app.page.getByText("No windows found").waitFor();
    await app.page.getByRole("button", { name: "Full Screen" }).click();
    expect(await app.page.getByLabel("Display").count()).toBe(0);
    await start(app).click();
    await expect.poll(() => app.fake((f) => f.callsOf("start_host").map((c) => c.args.windowHandle))).toEqual([null]);
    await app.page.close();
  });

  it("listening panel: registers automatically, copies the ID without blanks and falls back to a local link", async () => {
    const app = await openApp(
      b,
      { settings: { ...done, auto_register: true }, status: { type: "Listening", addr: "0.0.0.0:4433" } },
      { setup: recordClipboard },
    );
    await openHost(app);
    const panel = app.page.getByTestId("listening-panel");
    await panel.getByTestId("connection-id").waitFor();
    expect(await panel.getByTestId("connection-id").textContent()).toBe("482 915 736");
    expect(await panel.textContent()).toContain("0.0.0.0:4433");
    await panel.getByRole("button", { name: "Copy ID" }).click();
    await panel.getByRole("button", { name: "Copy ID" }).getByText("Copied!").waitFor();
    await app.fake((f) => f.fail("generate_invite_link", "No active connection ID - register with server first"));
    await panel.getByRole("button", { name: "Copy Link" }).click();
    await panel.getByRole("button", { name: "Copy Link" }).getByText("Copied!").waitFor();
    await app.fake((f) => f.clearFailure("generate_invite_link"));
    await app.fake((f) => (f.connectionId = "111222333"));
    await panel.getByRole("button", { name: "Copy Link" }).click();
    await expect.poll(() => copied(app)).toEqual(["482915736", "vuzeruduze://connect/482915736", "vuzeruduze://connect/111222333"]);
    // Choosing a display while listening switches at once.
    await panel.getByLabel("Display").selectOption("1");
    await expect.poll(() => app.fake((f) => f.callsOf("switch_display").map((c) => c.args))).toEqual([{ displayIndex: 1 }]);
    await panel.getByRole("button", { name: "Stop Hosting" }).click();
    await app.page.getByTestId("home-screen").waitFor();
    await app.page.close();
  });

  it("the copy confirmation ends 2000 ms after the first of two presses", async () => {
    const app = await openApp(
      b,
      { settings: { ...done, auto_register: true }, status: { type: "Listening", addr: "0.0.0.0:4433" } },
      { setup: recordClipboard, clock: true },
    );
    await openHost(app);
    const copy = app.page.getByTestId("listening-panel").getByRole("button", { name: "Copy ID" });
    await copy.waitFor();
    await copy.click();
    await app.page.clock.runFor(1500);
    await copy.click();
    await app.page.clock.runFor(499);
    expect(await copy.textContent()).toBe("Copied!");
    await app.page.clock.runFor(1);
    await expect.poll(() => copy.textContent()).toBe("Copy ID");
    await app.page.close();
  });
});

describe("messages", () => {
  it("an error stays with the screen that made it, and the controls stay where they are", async () => {
    const app = await openApp(b, { settings: done });
    await openConnect(app);
    await app.page.getByRole("tab", { name: "Direct IP" }).click();
    await app.page.getByTestId("connect-input").fill("10.0.0.1:4433");
    const connect = app.page.getByRole("button", { name: "Connect", exact: true });
    const tabs = app.page.getByRole("tab", { name: "Support" });
    // Where the field and the tabs are (the pressed button itself rises under the pointer).
    const place = async () => [(await app.page.getByTestId("connect-input").boundingBox())?.y, (await tabs.boundingBox())?.y];
    const before = await place();
    await app.fake((f) => f.fail("connect_to_peer", "Connection failed: timed out"));
    await connect.click();
    await app.page.getByRole("alert").getByText("Could not connect to the host: the other side did not answer in time").waitFor();
    expect(await place()).toEqual(before);
    // Another tab is about another target: the error goes.
    await tabs.click();
    await expect.poll(() => app.page.getByRole("alert").count()).toBe(0);
    expect(await place()).toEqual(before);
    // A failure on the host setup screen does not follow into the connect screen.
    await app.page.getByRole("button", { name: "Back" }).click();
    await tiles(app).nth(0).click();
    await app.fake((f) => f.fail("start_host", "Failed to bind: address in use"));
    await app.page.getByRole("button", { name: "Start Hosting" }).click();
    await app.page.getByRole("alert").getByText("Hosting could not start: the port is already used by another program").waitFor();
    await app.page.getByRole("button", { name: "Back" }).click();
    await openConnect(app);
    expect(await app.page.getByRole("alert").count()).toBe(0);
    await app.page.close();
  });
});

describe("host session", () => {
  async function hostListening(app: AppPage) {
    await tiles(app).nth(0).click();
    await app.page.getByRole("button", { name: "Start Hosting" }).click();
    await app.page.getByTestId("host-session-view").waitFor();
  }

  it.each([
    { autoRegister: true, registersOnStart: true },
    { autoRegister: false, registersOnStart: false },
  ])("registers on the start of hosting only where auto-register is $autoRegister; Get Connection ID registers by hand", async ({ autoRegister, registersOnStart }) => {
    const app = await openApp(b, { settings: { ...done, auto_register: autoRegister } });
    await hostListening(app);
    const view = app.page.getByTestId("host-session-view");
    const registrations = () => app.fake((f) => f.callsOf("register_with_server").length);
    if (registersOnStart) {
      await view.getByTestId("connection-id").waitFor();
      expect(await registrations()).toBe(1);
    } else {
      const get = view.getByRole("button", { name: "Get Connection ID" });
      await get.waitFor();
      // The settings were read and nothing registered.
      await expect.poll(() => app.fake((f) => f.callsOf("get_settings").length)).toBeGreaterThan(0);
      expect(await registrations()).toBe(0);
      expect(await view.getByTestId("connection-id").count()).toBe(0);
      await get.click();
      await view.getByTestId("connection-id").waitFor();
      expect(await registrations()).toBe(1);
    }
    expect(await view.getByTestId("connection-id").textContent()).toBe("482 915 736");
    await app.page.close();
  });

  it("asks about an arriving viewer, then lists it once and kicks it", async () => {
    const app = await openApp(b, { settings: done });
    await hostListening(app);
    await app.fakeWith((f, fp) => f.viewerArrives("10.0.0.9:50123", fp, "Accounting laptop", true), FP_OTHER);
    const dialog = app.page.getByRole("dialog", { name: "Verify Identity" });
    await dialog.getByText(FP_OTHER).waitFor();
    expect(await dialog.textContent()).toContain("Previously verified (Accounting laptop)");
    expect(await dialog.textContent()).toContain("10.0.0.9:50123");
    expect(await app.page.getByTestId("host-status").textContent()).toBe("Verifying viewer identity...");
    await dialog.getByRole("button", { name: "Accept & Connect" }).click();
    await dialog.waitFor({ state: "detached" });
    expect(await app.fake((f) => f.callsOf("confirm_host_fingerprint").map((c) => c.args))).toEqual([{ accepted: true }]);
    await expect.poll(() => app.page.getByTestId("host-status").textContent()).toBe("Connected");
    // "viewer-joined" came right after "connection-accepted", as the backend sends them.
    await expect.poll(() => app.page.getByTestId("viewer-count").textContent()).toBe("1 / 5");
    await app.fake((f) => f.emit("viewer-left", { id: "10.9.9.9:1" }));
    await app.fake((f) => f.emit("viewer-joined", { id: "10.0.0.9:50123" }));
    expect(await app.page.getByTestId("viewer-count").textContent()).toBe("1 / 5");
    await app.page.getByRole("button", { name: "Kick" }).click();
    await expect.poll(() => app.page.getByTestId("viewer-count").textContent()).toBe("0 / 5");
    expect(await app.fake((f) => f.callsOf("kick_viewer").map((c) => c.args))).toEqual([{ viewerId: "10.0.0.9:50123" }]);
    await app.page.getByText("No viewers connected").waitFor();
    await app.page.close();
  });

  it("keeps the host's controls in place while figures come and go", async () => {
    const status = { type: "Connected", remote_addr: "10.0.0.9:50123", mode: "host", relayed: false };
    // No figures until the test gives them, however long the page takes to open.
    const app = await openApp(b, { settings: done, status }, { setup: (f) => { f.metricsPending = true; } });
    // Each new snapshot a second later than the one before (rates come from the differences).
    let uptime = 10;
    const figures = (sent: number, rtt: number, dropped: number) =>
      app.fakeWith(
        (f, m) => {
          f.metrics = m;
          f.metricsPending = false;
        },
        { uptime_secs: uptime++, frames_captured: 600, capture_fps: 60, frames_encoded: 600 - dropped, encode_fps: 60, frames_dropped: dropped, avg_encode_us: 4200, max_encode_us: 9000, frames_sent: 598, frames_decoded: 0, avg_decode_us: 0, frames_delivered: 0, bytes_sent_total: sent, bytes_received_total: 0, rtt_ms: rtt, paused: false },
      );
    await app.fake((f) => f.emit("viewer-joined", { id: "10.0.0.9:50123" }));
    const kick = app.page.getByRole("button", { name: "Kick" });
    const stop = app.page.getByRole("button", { name: "Stop Hosting" });
    const capture = app.page.getByTestId("host-metrics").getByText("Capture");
    const bw = app.page.getByTestId("host-metrics").getByText("↑ BW");
    const rtt = app.page.getByTestId("host-metrics").getByText("RTT");
    await kick.waitFor();
    const where = async () => [(await kick.boundingBox())?.y, (await stop.boundingBox())?.y];
    const before = await where();
    expect(before.every((y) => y !== undefined)).toBe(true);
    // The first rates come with the second snapshot, a second after the first, where their
    // place was kept.
    expect(await capture.isVisible()).toBe(false);
    const polls = () => app.fake((f) => f.callsOf("get_pipeline_metrics").length);
    await figures(1000, 0, 0);
    const first = await polls();
    await expect.poll(polls).toBeGreaterThan(first);
    await figures(1000, 0, 0);
    await expect.poll(() => capture.isVisible()).toBe(true);
    expect(await where()).toEqual(before);
    expect(await bw.isVisible()).toBe(false);
    // Data flows, the round trip is known, frames wait for the encoder: the rows show...
    for (const sent of [2_000_000, 4_000_000]) await figures(sent, 140, 3);
    await expect.poll(() => bw.isVisible()).toBe(true);
    await expect.poll(() => rtt.isVisible()).toBe(true);
    expect(await where()).toEqual(before);
    // ...and go again on a still screen, with nothing under the pointer moving.
    await figures(4_000_000, 0, 0);
    await expect.poll(() => bw.isVisible()).toBe(false);
    expect(await rtt.isVisible()).toBe(false);
    expect(await where()).toEqual(before);
    await app.page.close();
  });

  it("shows the frame rates of the last second, not the session's average", async () => {
    const status = { type: "Connected", remote_addr: "10.0.0.9:50123", mode: "host", relayed: false };
    const app = await openApp(b, { settings: done, status }, { setup: (f) => { f.metricsPending = true; } });
    // 10 s at 12 fps, then 30 fps captured and 29 encoded: the averages stay far below.
    const figures = (uptime: number, captured: number, encoded: number) =>
      app.fakeWith(
        (f, m) => {
          f.metrics = m;
          f.metricsPending = false;
        },
        { uptime_secs: uptime, frames_captured: captured, capture_fps: captured / uptime, frames_encoded: encoded, encode_fps: encoded / uptime, frames_dropped: captured - encoded, avg_encode_us: 4200, max_encode_us: 9000, frames_sent: encoded, frames_decoded: 0, avg_decode_us: 0, frames_delivered: 0, bytes_sent_total: 0, bytes_received_total: 0, rtt_ms: 0, paused: false },
      );
    const row = (label: string) => app.page.getByTestId("host-metrics").getByText(label, { exact: true }).locator("..");
    const polls = () => app.fake((f) => f.callsOf("get_pipeline_metrics").length);
    await figures(10, 120, 120);
    const first = await polls();
    await expect.poll(polls).toBeGreaterThan(first);
    // One snapshot gives no rate yet.
    expect(await row("Capture").isVisible()).toBe(false);
    for (let s = 1; s <= 2; s++) {
      await figures(10 + s, 120 + 30 * s, 120 + 29 * s);
      await expect.poll(() => row("Capture").textContent()).toBe("Capture30 fps");
    }
    expect(await row("Encode").textContent()).toBe("Encode29 fps");
    await app.page.close();
  });

  it("shows a failed attempt's warning as a notice while hosting goes on", async () => {
    const app = await openApp(b, { settings: done });
    await hostListening(app);
    const notice = app.page.getByTestId("connection-warning");
    await app.fake((f) => f.emit("connection-warning", { remote: "10.0.0.7:40000", message: "Handshake failed: stream closed during handshake" }));
    await notice.waitFor();
    expect(await notice.getAttribute("role")).toBe("status");
    expect(await notice.textContent()).toContain("The secure handshake with the other side failed: the other side closed the connection");
    expect(await notice.textContent()).toContain("10.0.0.7:40000");
    expect(await app.page.getByTestId("host-status").textContent()).toBe("Waiting for viewer...");
    // A payload without text changes nothing; a newer warning replaces the shown one.
    await app.fake((f) => f.emit("connection-warning", { remote: "10.0.0.8:1" }));
    await app.fake((f) => f.emit("connection-warning", { remote: "10.0.0.8:2", message: "Accept failed: no application protocol" }));
    await expect.poll(() => notice.textContent()).toContain("A viewer's connection could not be accepted: it does not speak this program's protocol");
    expect(await notice.textContent()).not.toContain("secure handshake");
    // The host's controls stay usable under the notice.
    await app.page.getByTestId("viewers-card").waitFor();
    await notice.getByRole("button", { name: "Close" }).click();
    await notice.waitFor({ state: "detached" });
    expect(await app.fake((f) => f.callsOf("stop_host").length)).toBe(0);
    await app.page.close();
  });

  it("a warning notice goes away on its own after 10 s", async () => {
    const app = await openApp(b, { settings: done }, { clock: true });
    await hostListening(app);
    const notice = app.page.getByTestId("connection-warning");
    await app.fake((f) => f.emit("connection-warning", { remote: "10.0.0.7:40000", message: "Host pipeline start failed" }));
    await notice.waitFor();
    await app.page.clock.runFor(9999);
    expect(await notice.count()).toBe(1);
    await app.page.clock.runFor(1);
    await notice.waitFor({ state: "detached" });
    await app.page.close();
  });

  it("rejecting a viewer sends false and goes on listening", async () => {
    const app = await openApp(b, { settings: done });
    await hostListening(app);
    await app.fakeWith((f, fp) => f.viewerArrives("10.0.0.9:50123", fp), FP_OTHER);
    const dialog = app.page.getByRole("dialog", { name: "Verify Identity" });
    expect(await dialog.getByText("New device - verify fingerprint matches").textContent()).toBeTruthy();
    await dialog.getByRole("button", { name: "Reject" }).click();
    await dialog.waitFor({ state: "detached" });
    expect(await app.fake((f) => f.callsOf("confirm_host_fingerprint").map((c) => c.args))).toEqual([{ accepted: false }]);
    await expect.poll(() => app.page.getByTestId("host-status").textContent()).toBe("Waiting for viewer...");
    await app.page.close();
  });

  it("session tabs show elapsed times, switch and close sessions", async () => {
    const app = await openApp(
      b,
      { settings: done, status: { type: "Connected", remote_addr: "10.0.0.9:50123", mode: "host", relayed: false } },
      {
        clock: true,
        setup: (f) => {
          const now = Math.floor(Date.now() / 1000);
          f.activeSessions = [
            { id: "s1", remote_addr: "10.0.0.9:50123", mode: "host", relayed: false, started_at: now - 187 },
            { id: "s2", remote_addr: "192.168.1.20:4433", mode: "viewer", relayed: false, started_at: now - 3725 },
          ];
          f.activeSessionId = "s1";
        },
      },
    );
    const tabs = app.page.getByTestId("session-tabs").getByRole("tab");
    await expect.poll(() => tabs.count()).toBe(2);
    expect(await tabs.nth(0).textContent()).toContain("3:07");
    expect(await tabs.nth(1).textContent()).toContain("62:05");
    expect(await tabs.nth(0).getAttribute("aria-selected")).toBe("true");
    await tabs.nth(1).click();
    await expect.poll(() => tabs.nth(1).getAttribute("aria-selected")).toBe("true");
    expect(await app.fake((f) => f.callsOf("switch_active_session").map((c) => c.args))).toEqual([{ id: "s2" }]);
    await app.page.getByRole("button", { name: "Close session 192.168.1.20:4433" }).click();
    // Closing refreshes at once; one session left shows no tabs.
    await app.page.getByTestId("session-tabs").waitFor({ state: "detached" });
    expect(await app.fake((f) => f.callsOf("disconnect_session").map((c) => c.args))).toEqual([{ id: "s2" }]);
    await app.page.close();
  });

  it.each([
    { language: "en", audio: "Audio", unavailable: "Unavailable" },
    { language: "tr", audio: "Ses", unavailable: "Kullanılamıyor" },
  ])("the audio switch says audio is unavailable once the host's capture could not start ($language)", async ({ language, audio, unavailable }) => {
    const status = { type: "Connected", remote_addr: "10.0.0.9:50123", mode: "host", relayed: false };
    const app = await openApp(b, { settings: { ...done, language }, status });
    const view = app.page.getByTestId("host-session-view");
    await view.getByRole("switch", { name: audio }).waitFor();
    expect(await view.getByTestId("audio-unavailable").count()).toBe(0);
    await app.fake((f) => (f.audioAvailable = false));
    await view.getByTestId("audio-unavailable").waitFor();
    expect(await view.getByTestId("audio-unavailable").textContent()).toBe(unavailable);
    expect(await view.getByRole("switch", { name: audio }).count()).toBe(0);
    await app.page.close();
  });

  it.each([
    { mode: "host", language: "en", event: "shared-window", testid: "shared-window-notice", hidden: "The shared window is closed or hidden", off: "The shared window is off the screen" },
    { mode: "host", language: "tr", event: "shared-window", testid: "shared-window-notice", hidden: "Paylaşılan pencere kapalı ya da gizli", off: "Paylaşılan pencere ekranın dışında" },
    { mode: "viewer", language: "en", event: "remote-picture", testid: "remote-picture-notice", hidden: "The host's shared window is closed or hidden", off: "The host's shared window is off its screen" },
    { mode: "viewer", language: "tr", event: "remote-picture", testid: "remote-picture-notice", hidden: "Karşı tarafın paylaştığı pencere kapalı ya da gizli", off: "Karşı tarafın paylaştığı pencere ekranının dışında" },
  ])("the $mode says in words ($language) when the shared window cannot be shown, until it is back", async ({ mode, language, event, testid, hidden, off }) => {
    const status = { type: "Connected", remote_addr: "10.0.0.9:50123", mode, relayed: false };
    const app = await openApp(b, { settings: { ...done, language }, status });
    const notice = app.page.getByTestId(testid);
    await app.page.getByTestId(mode === "host" ? "host-session-view" : "remote-screen").waitFor({ state: "attached" });
    // Events are listened to once the view is up; the first may come before, so it is repeated.
    await expect.poll(async () => {
      await app.fakeWith((f, e) => f.emit(e, { state: "hidden" }), event);
      return notice.count();
    }).toBe(1);
    expect(await notice.textContent()).toBe(hidden);
    await app.fakeWith((f, e) => f.emit(e, { state: "off-screen" }), event);
    await expect.poll(() => notice.textContent()).toBe(off);
    await app.fakeWith((f, e) => f.emit(e, { state: "shown" }), event);
    await notice.waitFor({ state: "detached" });
    await app.page.close();
  });

  it("the session's switches start as the saved settings say, and follow a save during the session", async () => {
    const app = await openApp(b, { settings: { ...done, clipboard_sync: false, audio_enabled: true }, status: { type: "Connected", remote_addr: "10.0.0.9:50123", mode: "host", relayed: false } });
    const view = app.page.getByTestId("host-session-view");
    const clipboard = view.getByRole("switch", { name: "Clipboard" });
    const audio = view.getByRole("switch", { name: "Audio" });
    await expect.poll(() => clipboard.getAttribute("aria-checked")).toBe("false");
    await expect.poll(() => audio.getAttribute("aria-checked")).toBe("true");
    // A save elsewhere (the settings dialog, another window) turns audio off and clipboard on.
    await app.fake((f) => void f.invoke("update_settings", { settings: { ...f.settings, clipboard_sync: true, audio_enabled: false } }));
    await expect.poll(() => clipboard.getAttribute("aria-checked"), { timeout: 1000 }).toBe("true");
    await expect.poll(() => audio.getAttribute("aria-checked"), { timeout: 1000 }).toBe("false");
    await app.page.close();
  });

  it("a connected host records, shows the saved recording and sets the quality", async () => {
    const app = await openApp(b, { settings: done, status: { type: "Connected", remote_addr: "10.0.0.9:50123", mode: "host", relayed: true } });
    const view = app.page.getByTestId("host-session-view");
    await view.getByText("relay", { exact: true }).waitFor();
    await view.getByRole("button", { name: "Record", exact: true }).click();
    await view.getByRole("button", { name: "Stop Rec" }).click();
    await view.getByTestId("saved-recording").waitFor();
    expect(await view.getByTestId("saved-recording").textContent()).toBe("Saved: 750 frames, 5.2MB");
    await view.getByLabel("Quality").selectOption("low");
    await expect.poll(() => app.fake((f) => f.callsOf("set_quality").map((c) => c.args))).toEqual([{ quality: "low" }]);
    await view.getByRole("switch", { name: "Clipboard" }).click();
    await expect.poll(() => view.getByRole("switch", { name: "Clipboard" }).getAttribute("aria-checked")).toBe("false");
    await view.getByRole("button", { name: "Active" }).click();
    await view.getByRole("button", { name: "Paused" }).waitFor();
    expect(await app.fake((f) => f.appCalls().filter((c) => /^(start_rec|stop_rec|toggle|pause)/.test(c.cmd)).map((c) => [c.cmd, c.args]))).toEqual([
      ["start_recording", {}],
      ["stop_recording", {}],
      ["toggle_clipboard_sync", { enabled: false }],
      ["pause_session", {}],
    ]);
    await app.page.close();
  });
});
