// Every screen of the app in the states a person meets, each reached from a
// fresh page by a few steps, in both themes and both languages, at the
// window's opening size and at its minimum: what `npm run screenshots`
// pictures and the screens check examines.
import { openApp, FP_HOST, type AppPage, type Browser } from "../browser/harness";
import type { FakeBackend } from "../fake/fakeBackend";

const ADDR = "192.168.1.20:4433";
export const SIZES = [
  { width: 1280, height: 800 },
  { width: 600, height: 500 },
];
export const VARIANTS = ["dark", "light"].flatMap((theme) => ["en", "tr"].map((language) => ({ theme, language })));

export type Step = (app: AppPage) => Promise<void>;

export function seed(f: FakeBackend) {
  const now = Date.now();
  f.history = [
    { address: "192.168.1.20:4433", label: "Design workstation", mode: "direct", fingerprint: "", last_connected: Math.floor(now / 1000) - 7200, connect_count: 3 },
    { address: "482915736", label: "", mode: "id", fingerprint: "", last_connected: Math.floor(now / 1000) - 30, connect_count: 1, mac_address: "AA:BB:CC:DD:EE:FF" },
    // Dialled by ID: the backend labels the entry with the path it took.
    { address: "957714590", label: "957714590 (127.0.0.1:4433) [direct]", mode: "id", fingerprint: "", last_connected: Math.floor(now / 1000) - 600, connect_count: 2 },
  ];
  f.trustedPeers.set("a1b2:c3d4:e5f6:0718:293a:4b5c:6d7e:8f90", { name: "Accounting laptop", first_seen: now - 86400000 * 3, last_seen: now - 7200000, role: "operator" });
  f.trustedPeers.set("ffff:eeee:dddd:cccc:bbbb:aaaa:9999:8888", { name: "", first_seen: now - 30000, last_seen: now - 30000, role: "viewonly" });
  f.audit = [
    // As the backend writes them.
    { sequence: 12, timestamp_ms: now - 1000, event_type: "AuthAttempt", details: "fingerprint ffff:eeee:dddd:cccc:bbbb:aaaa:9999:8888 accepted" },
    { sequence: 11, timestamp_ms: now - 60000, event_type: "SessionStarted", details: "host session a1b2:c3d4:e5f6:0718:293a:4b5c:6d7e:8f90 from ffff:eeee:dddd:cccc:bbbb:aaaa:9999:8888" },
    { sequence: 10, timestamp_ms: now - 120000, event_type: "SessionEnded", details: "session a1b2:c3d4:e5f6:0718:293a:4b5c:6d7e:8f90: viewer left before the host answered" },
  ];
  f.metrics = { uptime_secs: 10, frames_captured: 600, capture_fps: 59.6, frames_encoded: 598, encode_fps: 59.4, frames_dropped: 2, avg_encode_us: 4200, max_encode_us: 9000, frames_sent: 598, frames_decoded: 0, avg_decode_us: 0, frames_delivered: 0, bytes_sent_total: 12_000_000, bytes_received_total: 20000, rtt_ms: 140, paused: false };
  f.activeSessions = [
    { id: "s1", remote_addr: "10.0.0.9:50123", mode: "host", relayed: false, started_at: Math.floor(now / 1000) - 187 },
    { id: "s2", remote_addr: "192.168.1.20:4433", mode: "viewer", relayed: false, started_at: Math.floor(now / 1000) - 3725 },
  ];
  f.activeSessionId = "s1";
  f.chat = [
    { timestamp_us: 1, sender_name: "HOST-PC", content: "Hello, can you see my screen?", is_local: false },
    { timestamp_us: 2, sender_name: "WORKSTATION-7", content: "Yes, all good.", is_local: true },
  ];
}

const openPanel = (index: number) => async (app: AppPage) => {
  await app.page.getByTestId("management").getByRole("button").nth(index).click();
  await app.page.getByRole("dialog").waitFor();
  await app.page.waitForTimeout(300);
};

async function viewer(app: AppPage) {
  await app.page.getByTestId("viewer-session-view").waitFor();
  await app.page.evaluate(() => {
    const c = document.createElement("canvas");
    c.width = 1920;
    c.height = 1080;
    const ctx = c.getContext("2d")!;
    const g = ctx.createLinearGradient(0, 0, 1920, 1080);
    g.addColorStop(0, "#1e3a8a");
    g.addColorStop(1, "#0f766e");
    ctx.fillStyle = g;
    ctx.fillRect(0, 0, 1920, 1080);
    ctx.fillStyle = "#fff";
    ctx.font = "64px sans-serif";
    ctx.fillText("Remote desktop", 100, 200);
    const data = c.toDataURL("image/jpeg").split(",")[1];
    window.__VZR_FAKE__!.emit("frame", { frame: data, width: 1920, height: 1080 });
    window.__VZR_FAKE__!.emit("cursor-update", { x: 960, y: 540, shape: "pointer", visible: true });
  });
  await app.page.waitForTimeout(1500);
}

export const SCREENS: [string, Record<string, unknown>, Step][] = [
  ["home", {}, async () => {}],
  ["connect", {}, async (app) => {
    await app.page.getByTestId("home-screen").getByRole("group").getByRole("button").nth(1).click();
    await app.page.getByTestId("connect-input").fill("123-456-789");
  }],
  ["connect-error", {}, async (app) => {
    await app.page.getByTestId("home-screen").getByRole("group").getByRole("button").nth(1).click();
    await app.page.getByRole("tab").nth(1).click();
    await app.page.getByTestId("connect-input").fill("10.0.0.1:4433");
    await app.page.getByTestId("connect-input").press("Enter");
    await app.page.getByRole("alert").waitFor();
  }],
  // A connection ID no host holds now: the backend's refusal, worded.
  ["connect-id-error", {}, async (app) => {
    await app.page.getByTestId("home-screen").getByRole("group").getByRole("button").nth(1).click();
    await app.page.getByTestId("connect-input").fill("957714590");
    await app.page.getByTestId("connect-input").press("Enter");
    await app.page.getByRole("alert").waitFor();
  }],
  // A host that has its viewer already refuses a second one.
  ["connect-busy", {}, async (app) => {
    await app.fakeWith((f, addr) => (f.hosts[addr] = { fingerprint: "x", fail: "Connection failed (direct + relay): connection failed: connection closed by peer: host busy" }), ADDR);
    await app.page.getByTestId("home-screen").getByRole("group").getByRole("button").nth(1).click();
    await app.page.getByRole("tab").nth(1).click();
    await app.page.getByTestId("connect-input").fill(ADDR);
    await app.page.getByTestId("connect-input").press("Enter");
    await app.page.getByRole("alert").waitFor();
  }],
  ["fingerprint", {}, async (app) => {
    await app.fakeWith((f, a) => (f.hosts[a.addr] = { fingerprint: a.fp }), { addr: ADDR, fp: FP_HOST });
    await app.page.getByTestId("home-screen").getByRole("group").getByRole("button").nth(1).click();
    await app.page.getByRole("tab").nth(1).click();
    await app.page.getByTestId("connect-input").fill(ADDR);
    await app.page.getByTestId("connect-input").press("Enter");
    await app.page.getByRole("dialog").waitFor();
  }],
  ["host-setup", {}, async (app) => {
    await app.page.getByTestId("home-screen").getByRole("group").getByRole("button").nth(0).click();
    await app.page.getByTestId("host-setup-screen").waitFor();
    await app.page.waitForTimeout(300);
  }],
  ["host-setup-window", {}, async (app) => {
    await app.page.getByTestId("home-screen").getByRole("group").getByRole("button").nth(0).click();
    await app.page.getByRole("group").last().getByRole("button").nth(1).click();
    await app.page.waitForTimeout(300);
  }],
  ["host-listening", { status: { type: "Listening", addr: "0.0.0.0:4433" } }, async (app) => {
    await app.page.getByTestId("home-screen").getByRole("group").getByRole("button").nth(0).click();
    await app.page.getByRole("button", { name: /Get Connection ID|Bağlantı/ }).click().catch(() => {});
    await app.page.waitForTimeout(300);
  }],
  // The rendezvous server went away after the host registered.
  ["host-unreachable", { status: { type: "Listening", addr: "0.0.0.0:4433" } }, async (app) => {
    await app.page.getByTestId("home-screen").getByRole("group").getByRole("button").nth(0).click();
    await app.page.getByRole("button", { name: /Get Connection ID|Bağlantı/ }).click();
    await app.page.getByTestId("connection-id").waitFor();
    await app.fake((f) => f.emit("registration-state", { connection_id: "482915736", reachable: false }));
    await app.page.getByTestId("registration-unreachable").waitFor();
  }],
  ["host-session", { status: { type: "Connected", remote_addr: "10.0.0.9:50123", mode: "host", relayed: false } }, async (app) => {
    await app.page.getByTestId("host-session-view").waitFor();
    await app.fake((f) => f.emit("viewer-joined", { id: "10.0.0.9:50123" }));
    await app.page.waitForTimeout(2500);
  }],
  // Hand-set Low, lowered by automatic quality for a poor link.
  ["host-session-lowered", { status: { type: "Connected", remote_addr: "10.0.0.9:50123", mode: "host", relayed: false } }, async (app) => {
    await app.page.getByTestId("host-session-view").waitFor();
    await app.fake((f) => {
      f.emit("viewer-joined", { id: "10.0.0.9:50123" });
      f.qualityChoice = "low";
      f.autoQuality("emergency");
    });
    await app.page.locator("[data-testid='quality-in-effect'][data-lowered='true']").waitFor();
    await app.page.waitForTimeout(1500);
  }],
  ["host-verify", {}, async (app) => {
    await app.page.getByTestId("home-screen").getByRole("group").getByRole("button").nth(0).click();
    await app.page.getByTestId("host-setup-screen").getByRole("button").last().click();
    await app.page.getByTestId("host-session-view").waitFor();
    await app.fake((f) => f.viewerArrives("10.0.0.9:50123", "ffff:eeee:dddd:cccc:bbbb:aaaa:9999:8888", "Accounting laptop", true));
    await app.page.getByRole("dialog").waitFor();
  }],
  // A viewer offers the host a file while the host's page is scrolled to its top.
  ["host-offer", { status: { type: "Connected", remote_addr: "10.0.0.9:50123 [relay]", mode: "host", relayed: true } }, async (app) => {
    await app.page.getByTestId("host-session-view").waitFor();
    await app.fake((f) => {
      f.emit("viewer-joined", { id: "10.0.0.9:50123 [relay]" });
      f.pendingOffer = { transfer_id: "t1" };
      f.emit("file-transfer-request", { transfer_id: "t1", filename: "quarterly-report.pdf", total_size: 2_400_000, total_chunks: 40 });
    });
    await app.page.getByTestId("file-offer").waitFor();
    await app.page.waitForTimeout(1500);
  }],
  // Reached by ID through the relay: the longest target the toolbar names.
  ["viewer", { status: { type: "Connected", remote_addr: "482915736 (203.0.113.50:4433) [relay]", mode: "viewer", relayed: true } }, viewer],
  ["viewer-panels", { status: { type: "Connected", remote_addr: "192.168.1.20:4433", mode: "viewer", relayed: true } }, async (app) => {
    await viewer(app);
    const bar = app.page.getByTestId("session-controls");
    await bar.getByRole("button").nth(0).click();
    await bar.getByRole("button").nth(1).click();
    await bar.getByRole("button").nth(6).click();
    await app.fake((f) => {
      f.transfer = { transfer_id: "xfer-1", filename: "quarterly-report-final-version.pdf", total_bytes: 10_000_000, bytes_transferred: 4_200_000, chunks_completed: 42, total_chunks: 100, speed_bps: 12_000_000, state: "sending" };
    });
    await app.page.waitForTimeout(2500);
  }],
  // The viewed host is lost: the viewer's own screen, with its last picture, behind the words.
  ["viewer-reconnecting", {}, async (app) => {
    await app.fakeWith((f, a) => (f.hosts[a.addr] = { fingerprint: a.fp }), { addr: ADDR, fp: FP_HOST });
    await app.page.getByTestId("home-screen").getByRole("group").getByRole("button").nth(1).click();
    await app.page.getByRole("tab").nth(1).click();
    await app.page.getByTestId("connect-input").fill(ADDR);
    await app.page.getByTestId("connect-input").press("Enter");
    await app.page.getByRole("dialog").getByRole("button", { name: /Accept|Kabul/ }).click();
    await viewer(app);
    // Lost, and the host stays away.
    await app.fakeWith((f, addr) => (f.hosts[addr] = { fingerprint: "x", fail: "Connection failed: timed out" }), ADDR);
    await app.fake((f) => f.setStatus({ type: "Disconnected", end_reason: "lost" }));
    await app.page.getByTestId("reconnect-overlay").waitFor({ timeout: 10000 });
    await app.page.waitForTimeout(500);
  }],
  ["history", {}, async (app) => {
    await app.page.getByTestId("home-screen").locator("button[aria-expanded]").click();
    await app.page.getByRole("dialog").waitFor();
  }],
  ["unattended", {}, openPanel(0)],
  ["trusted", {}, openPanel(1)],
  ["settings", {}, openPanel(2)],
  ["audit", {}, openPanel(3)],
  ["about", {}, async (app) => {
    await app.page.getByTestId("home-screen").locator("button").last().click();
    await app.page.getByRole("dialog").waitFor();
  }],
  ["onboarding", { onboarding: true }, async (app) => {
    await app.page.getByTestId("onboarding").waitFor();
  }],
];

export type Variant = { theme: string; language: string };

// Opens the app for one screen in one variant and size and takes the steps
// to it.
export async function openScreen(b: Browser, screen: (typeof SCREENS)[number], v: Variant, size: { width: number; height: number }, init?: string): Promise<AppPage> {
  const [, extra, step] = screen;
  const app = await openApp(
    b,
    {
      settings: { onboarding_completed: extra.onboarding !== true, language: v.language, theme: v.theme },
      status: (extra.status as Record<string, unknown>) ?? undefined,
    },
    { viewport: size, setup: seed, init },
  );
  await app.page.locator("[data-testid=home-screen], [data-testid=onboarding], [data-testid=viewer-session-view], [data-testid=host-session-view]").first().waitFor();
  await step(app);
  await app.page.waitForTimeout(400);
  return app;
}
