import { describe, expect, it } from "vitest";
import { sharedBrowser, openApp, FP_HOST, FP_OTHER, type AppPage } from "./harness";

const b = sharedBrowser();

const done = { onboarding_completed: true };
const ADDR = "192.168.1.20:4433";

describe("deep links", () => {
  it("opens the connect view with the ID filled in and connects nothing", async () => {
    const app = await openApp(b, { settings: done });
    await app.page.getByTestId("home-screen").waitFor();
    await app.fake((f) => f.emit("deep-link://new-url", { urls: ["https://x", "vuzeruduze://connect/123456789", "vuzeruduze://connect/999999999"] }));
    const input = app.page.getByTestId("connect-input");
    await expect.poll(() => input.inputValue()).toBe("123456789");
    expect(await app.page.getByRole("tab", { name: "Connection ID" }).getAttribute("aria-selected")).toBe("true");
    const connect = app.page.getByRole("button", { name: "Connect", exact: true });
    expect(await connect.isEnabled()).toBe(true);
    expect(await app.fake((f) => f.commands().filter((c) => c.startsWith("connect")))).toEqual([]);
    await app.page.close();
  });

  it("shows a long ID whole with Connect disabled, and the first edit cuts it to nine digits", async () => {
    const app = await openApp(b, { settings: done });
    await app.page.getByTestId("home-screen").waitFor();
    await app.fake((f) => f.emit("deep-link://new-url", { urls: ["vuzeruduze://connect/12345678901234567890"] }));
    const input = app.page.getByTestId("connect-input");
    await expect.poll(() => input.inputValue()).toBe("123456789012345");
    expect(await app.page.getByRole("button", { name: "Connect", exact: true }).isDisabled()).toBe(true);
    await input.press("End");
    await input.press("Backspace");
    expect(await input.inputValue()).toBe("123456789");
    await app.page.close();
  });

  it("ignores texts without a link", async () => {
    const app = await openApp(b, { settings: done });
    await app.page.getByTestId("home-screen").waitFor();
    await app.fake((f) => f.emit("deep-link://new-url", { urls: ["vuzeruduze://connect/", "vuzeruduze://connect/abc"] }));
    await app.fake((f) => f.emit("deep-link://new-url", "garbage"));
    await app.page.waitForTimeout(200);
    expect(await app.page.getByTestId("home-screen").count()).toBe(1);
    expect(app.errors).toEqual([]);
    await app.page.close();
  });
});

// Connects to ADDR through the connect screen and accepts the host.
const CONNECT_NAMES = {
  en: { connect: "Connect", direct: "Direct IP", accept: "Accept & Connect" },
  tr: { connect: "Bağlan", direct: "Doğrudan IP", accept: "Kabul Et ve Bağlan" },
};

async function connectAsViewer(app: AppPage, lang: "en" | "tr" = "en") {
  const names = CONNECT_NAMES[lang];
  await app.page.getByRole("button", { name: names.connect }).first().click();
  await app.page.getByRole("tab", { name: names.direct }).click();
  await app.page.getByTestId("connect-input").fill(ADDR);
  await app.page.getByRole("button", { name: names.connect, exact: true }).click();
  const dialog = app.page.getByRole("dialog");
  await dialog.getByText(FP_HOST).waitFor();
  expect(await dialog.textContent()).toContain(ADDR);
  expect(await dialog.boundingBox()).toEqual({ x: 0, y: 0, width: 1280, height: 800 });
  expect(await app.fake((f) => f.callsOf("confirm_fingerprint").length)).toBe(0);
  await dialog.getByRole("button", { name: names.accept }).click();
  await app.page.getByTestId("viewer-session-view").waitFor();
}

const overlay = (app: AppPage) => app.page.getByTestId("reconnect-overlay");

// After the status poll the page shows home with the "disconnected" notification, and no
// reconnection follows.
async function endsHomeWithoutReconnecting(app: AppPage) {
    await app.page.clock.runFor(3000);
    await app.page.getByTestId("home-screen").waitFor();
    expect(await overlay(app).count()).toBe(0);
    expect(await app.fake((f) => f.notifications)).toEqual([{ title: "Disconnected", body: "Remote session ended" }]);
    await app.page.clock.runFor(60000);
    expect(await app.fake((f) => f.callsOf("connect_to_peer").length)).toBe(0);
    await app.page.close();
}

describe("reconnection", () => {
  async function dropViewer() {
    const app = await openApp(b, { settings: done, hosts: { [ADDR]: { fingerprint: FP_HOST } } }, { clock: true });
    await connectAsViewer(app);
    await app.fake((f) => {
      f.notifications = [];
      f.calls = [];
      f.setStatus({ type: "Disconnected" });
    });
    await app.page.clock.runFor(3000);
    await overlay(app).waitFor();
    expect(await app.page.getByTestId("reconnect-attempt").textContent()).toBe("Attempt 1 of 5");
    expect(await app.fake((f) => f.notifications)).toEqual([{ title: "Disconnected", body: "Remote session ended" }]);
    return app;
  }

  it("a viewed session the host ended notifies and goes home without reconnecting", async () => {
    const app = await openApp(b, { settings: done, hosts: { [ADDR]: { fingerprint: FP_HOST } } }, { clock: true });
    await connectAsViewer(app);
    await app.fake((f) => {
      f.notifications = [];
      f.calls = [];
      f.setStatus({ type: "Disconnected", ended_by_peer: true });
    });
    await endsHomeWithoutReconnecting(app);
  });

  it("resumes without asking when the host presents the accepted fingerprint", async () => {
    const app = await dropViewer();
    await app.page.clock.runFor(999);
    expect(await app.fake((f) => f.callsOf("connect_to_peer").length)).toBe(0);
    await app.page.clock.runFor(1);
    await app.page.getByTestId("viewer-session-view").waitFor();
    await overlay(app).waitFor({ state: "detached" });
    expect(await app.fake((f) => f.appCalls().map((c) => [c.cmd, c.args]).filter(([c]) => /^(connect|confirm)/.test(c as string)))).toEqual([
      ["connect_to_peer", { addr: ADDR }],
      ["confirm_fingerprint", { accepted: true }],
    ]);
    expect(await app.page.getByRole("dialog").count()).toBe(0);
    await app.page.close();
  });

  it("asks again when the host presents another fingerprint", async () => {
    const app = await dropViewer();
    await app.fakeWith((f, addr) => (f.hosts[addr] = { fingerprint: "ffff:eeee:dddd:cccc:bbbb:aaaa:9999:8888" }), ADDR);
    await app.page.clock.runFor(1000);
    const dialog = app.page.getByRole("dialog");
    await dialog.getByText(FP_OTHER).waitFor();
    await app.page.getByTestId("connect-screen").waitFor();
    await overlay(app).waitFor({ state: "detached" });
    expect(await app.fake((f) => f.callsOf("confirm_fingerprint").length)).toBe(0);
    await app.page.close();
  });

  it("counts attempts 1 to 5 while the host stays unreachable, then says why in words", async () => {
    const app = await dropViewer();
    await app.fakeWith((f, addr) => (f.hosts[addr] = { fingerprint: "x", fail: "Connection failed: timed out" }), ADDR);
    const attempts = () => app.fake((f) => f.callsOf("connect_to_peer").length);
    const shown = () => app.page.getByTestId("reconnect-attempt").textContent();
    // Attempt n runs min(1000 × 2^(n-1), 30000) ms after the previous one.
    for (const [n, delay] of [[1, 1000], [2, 2000], [3, 4000], [4, 8000], [5, 16000]] as const) {
      expect(await shown()).toBe(`Attempt ${n} of 5`);
      await app.page.clock.runFor(delay - 1);
      expect(await attempts()).toBe(n - 1);
      await app.page.clock.runFor(1);
      await expect.poll(attempts).toBe(n);
      if (n < 5) await expect.poll(shown).toBe(`Attempt ${n + 1} of 5`);
    }
    await overlay(app).waitFor({ state: "detached" });
    await app.page.getByTestId("connect-screen").waitFor();
    await app.page.getByRole("alert").getByText("Could not connect to the host: the other side did not answer in time").waitFor();
    // No further attempt is scheduled.
    await app.page.clock.runFor(60000);
    expect(await attempts()).toBe(5);
    await app.page.close();
  });

  it("keeps the viewer's own screen behind the words through every attempt", async () => {
    const app = await dropViewer();
    await app.fakeWith((f, addr) => (f.hosts[addr] = { fingerprint: "x", fail: "Connection failed: timed out" }), ADDR);
    const behind = async () => [
      await app.page.getByTestId("viewer-session-view").count(),
      await app.page.getByTestId("host-session-view").count(),
      await app.page.getByTestId("connect-screen").count(),
    ];
    const attempts = () => app.fake((f) => f.callsOf("connect_to_peer").length);
    expect(await behind()).toEqual([1, 0, 0]);
    expect(await app.page.getByTestId("viewer-remote").textContent()).toBe(ADDR);
    for (const [n, delay] of [[1, 1000], [2, 2000], [3, 4000], [4, 8000]] as const) {
      await app.page.clock.runFor(delay);
      await expect.poll(attempts).toBe(n);
      await expect.poll(() => app.page.getByTestId("reconnect-attempt").textContent()).toBe(`Attempt ${n + 1} of 5`);
      expect(await behind()).toEqual([1, 0, 0]);
      expect(await app.page.getByRole("alert").count()).toBe(0);
    }
    await app.page.close();
  });

  it("a host that answers on a later attempt resumes the session", async () => {
    const app = await dropViewer();
    await app.fakeWith((f, addr) => (f.hosts[addr] = { fingerprint: "x", fail: "Connection failed: timed out" }), ADDR);
    await app.page.clock.runFor(1000);
    await expect.poll(() => app.page.getByTestId("reconnect-attempt").textContent()).toBe("Attempt 2 of 5");
    await app.fakeWith((f, a) => (f.hosts[a.addr] = { fingerprint: a.fp }), { addr: ADDR, fp: FP_HOST });
    await app.page.clock.runFor(2000);
    await app.page.getByTestId("viewer-session-view").waitFor();
    await overlay(app).waitFor({ state: "detached" });
    expect(await app.fake((f) => f.callsOf("connect_to_peer").length)).toBe(2);
    await app.page.close();
  });

  it("Cancel before the attempt ends the reconnection on the home view", async () => {
    const app = await dropViewer();
    await overlay(app).getByRole("button", { name: "Cancel" }).click();
    await app.page.getByTestId("home-screen").waitFor();
    await app.page.clock.runFor(60000);
    expect(await app.fake((f) => f.callsOf("connect_to_peer").length)).toBe(0);
    await app.page.close();
  });

  it("a host's session that ends notifies and goes home without reconnecting", async () => {
    const app = await openApp(b, { settings: done, status: { type: "Listening", addr: "0.0.0.0:4433" } }, { clock: true });
    await app.page.getByTestId("home-screen").waitFor();
    await app.fake((f) => f.viewerArrives("10.0.0.9:50123", "ffff:eeee:dddd:cccc:bbbb:aaaa:9999:8888"));
    await app.page.getByTestId("connect-screen").waitFor(); // VerifyingFingerprint outside the session view
    // The viewer is accepted: the backend reports Connected, then tells the page.
    await app.fake((f) => {
      f.pendingViewer = null;
      f.setStatus({ type: "Connected", remote_addr: "10.0.0.9:50123", mode: "host", relayed: false });
      f.emit("connection-accepted", "10.0.0.9:50123");
    });
    await app.page.getByTestId("host-session-view").waitFor();
    await app.page.clock.runFor(3000);
    await app.fake((f) => {
      f.notifications = [];
      f.setStatus({ type: "Disconnected" });
    });
    await endsHomeWithoutReconnecting(app);
  });
});


describe("why a viewed session ended", () => {
  const words = {
    en: {
      kicked: "The host ended the session and removed you from it.",
      host_stopped: "The host ended the session: it stopped hosting.",
      host_ended: "The host ended the session.",
      stream_failed: "The session ended because a stream failed.",
    },
    tr: {
      kicked: "Ana bilgisayar oturumu sonlandırdı ve sizi oturumdan çıkardı.",
      host_stopped: "Ana bilgisayar oturumu sonlandırdı: barındırmayı durdurdu.",
      host_ended: "Ana bilgisayar oturumu sonlandırdı.",
      stream_failed: "Bir veri akışı başarısız olduğu için oturum sona erdi.",
    },
  } as const;
  const detail = "video recv failed: stream error: frame too large: 16777217 bytes (max 16777216)";
  const cases = [
    ["kicked", { type: "Disconnected", ended_by_peer: true, end_reason: "kicked" }, ""],
    ["host_stopped", { type: "Disconnected", ended_by_peer: true, end_reason: "host_stopped" }, ""],
    // A host that names no reason.
    ["host_ended", { type: "Disconnected", ended_by_peer: true }, ""],
    // This side's stream failed: no reconnection either, and what failed is shown as the backend says it.
    ["stream_failed", { type: "Disconnected", end_reason: "stream_failed", end_detail: detail }, detail],
  ] as const;

  it.each((["en", "tr"] as const).flatMap((lang) => cases.map((c) => [lang, ...c] as const)))(
    "%s: %s is said on the home screen, with notifications off, and nothing reconnects",
    async (lang, reason, status, shownDetail) => {
      const app = await openApp(
        b,
        { settings: { ...done, language: lang }, hosts: { [ADDR]: { fingerprint: FP_HOST } }, notificationPermission: "denied" },
        { clock: true },
      );
      await connectAsViewer(app, lang);
      await app.fake((f) => void (f.calls = []));
      await app.fakeWith((f, s) => f.setStatus(s as never), status);
      await app.page.clock.runFor(3000);
      await app.page.getByTestId("home-screen").waitFor();
      const notice = app.page.getByTestId("session-end-notice");
      await notice.waitFor();
      expect(await notice.getAttribute("data-reason")).toBe(reason);
      expect(await notice.textContent()).toBe(words[lang][reason] + shownDetail + "×");
      expect(await overlay(app).count()).toBe(0);
      expect(await app.fake((f) => f.notifications)).toEqual([]);
      await app.page.clock.runFor(60000);
      expect(await app.fake((f) => f.callsOf("connect_to_peer").length)).toBe(0);
      // Closed, the words go.
      await notice.getByRole("button").click();
      expect(await notice.count()).toBe(0);
      await app.page.close();
    },
  );

  it("a lost session says nothing of the host and reconnects", async () => {
    const app = await openApp(b, { settings: done, hosts: { [ADDR]: { fingerprint: FP_HOST } } }, { clock: true });
    await connectAsViewer(app);
    await app.fake((f) => f.setStatus({ type: "Disconnected", end_reason: "lost" }));
    await app.page.clock.runFor(3000);
    await overlay(app).waitFor();
    expect(await app.page.getByTestId("session-end-notice").count()).toBe(0);
    await app.page.close();
  });
});
