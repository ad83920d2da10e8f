import { describe, expect, it } from "vitest";
import { sharedBrowser, openApp, FP_HOST, FP_OTHER, type AppPage } from "./harness";

// The fingerprint question of one side closes, with the reason in the person's language, when the
// other side refuses or goes away; an answer given in the meantime changes nothing.

const b = sharedBrowser();

const ADDR = "192.168.1.20:4433";
const WORDS = {
  en: {
    hosting: "Share Screen",
    start: "Start Hosting",
    waiting: "Waiting for viewer...",
    connect: "Connect",
    direct: "Direct IP",
    accept: "Accept & Connect",
    viewerLeft: "The viewer cancelled the connection before you answered.",
    refused: "The host declined the connection.",
    host_stopped: "The host stopped hosting before the connection was accepted.",
    host_ended: "The host closed the connection before it was accepted.",
    lost: "The connection to the host was lost before it was accepted.",
  },
  tr: {
    hosting: "Ekran Paylaş",
    start: "Barındırmayı Başlat",
    waiting: "İzleyici bekleniyor...",
    connect: "Bağlan",
    direct: "Doğrudan IP",
    accept: "Kabul Et ve Bağlan",
    viewerLeft: "İzleyici, siz yanıt vermeden bağlantıyı iptal etti.",
    refused: "Ana bilgisayar bağlantıyı reddetti.",
    host_stopped: "Ana bilgisayar, bağlantı kabul edilmeden barındırmayı durdurdu.",
    host_ended: "Ana bilgisayar, bağlantı kabul edilmeden bağlantıyı kapattı.",
    lost: "Ana bilgisayarla bağlantı, kabul edilmeden koptu.",
  },
} as const;
type Lang = keyof typeof WORDS;

const settings = (language: Lang) => ({ onboarding_completed: true, language });
const hosts = { [ADDR]: { fingerprint: FP_HOST } };

// Starts hosting from the home screen and lets a viewer arrive: the host's question.
async function hostAsked(app: AppPage, lang: Lang) {
  await app.page.getByTestId("home-screen").waitFor();
  await app.page.getByTestId("home-screen").getByRole("button", { name: WORDS[lang].hosting }).first().click();
  await app.page.getByRole("button", { name: WORDS[lang].start }).click();
  await app.page.getByTestId("host-session-view").waitFor();
  await app.fakeWith((f, fp) => f.viewerArrives("10.0.0.9:50123", fp), FP_OTHER);
  const dialog = app.page.getByRole("dialog");
  await dialog.getByText(FP_OTHER).waitFor();
  return dialog;
}

async function viewerAsked(app: AppPage, lang: Lang) {
  const w = WORDS[lang];
  await app.page.getByRole("button", { name: w.connect }).first().click();
  await app.page.getByRole("tab", { name: w.direct }).click();
  await app.page.getByTestId("connect-input").fill(ADDR);
  await app.page.getByRole("button", { name: w.connect, exact: true }).click();
  const dialog = app.page.getByRole("dialog");
  await dialog.getByText(FP_HOST).waitFor();
  return dialog;
}

describe("the host's question about a viewer that gave up", () => {
  it.each(["en", "tr"] as const)("closes and says so (%s)", async (lang) => {
    const app = await openApp(b, { settings: settings(lang) });
    const dialog = await hostAsked(app, lang);
    await app.fake((f) => f.viewerGivesUp());
    await dialog.waitFor({ state: "detached" });
    expect(await app.page.getByTestId("verification-ended").textContent()).toContain(WORDS[lang].viewerLeft);
    await expect.poll(() => app.page.getByTestId("host-status").textContent()).toBe(WORDS[lang].waiting);
    expect(await app.fake((f) => f.callsOf("confirm_host_fingerprint").length)).toBe(0);
    expect(app.errors).toEqual([]);
    await app.page.close();
  });

  it("an Accept given as the viewer leaves admits nobody and leaves the host listening", async () => {
    const app = await openApp(b, { settings: settings("en") });
    const dialog = await hostAsked(app, "en");
    const release = await app.page.evaluate(() => {
      const w = window as unknown as { __release?: () => void; __VZR_FAKE__: { hold(cmd: string): () => void } };
      w.__release = w.__VZR_FAKE__.hold("confirm_host_fingerprint");
      return true;
    });
    expect(release).toBe(true);
    await dialog.getByRole("button", { name: "Accept & Connect" }).click();
    await app.fake((f) => f.viewerGivesUp());
    await app.page.evaluate(() => (window as unknown as { __release: () => void }).__release());
    await dialog.waitFor({ state: "detached" });
    expect(await app.page.getByTestId("verification-ended").textContent()).toContain(WORDS.en.viewerLeft);
    await expect.poll(() => app.page.getByTestId("host-status").textContent()).toBe(WORDS.en.waiting);
    expect(await app.page.getByText("Verifying viewer identity...").count()).toBe(0);
    expect(await app.fake((f) => f.status.type)).toBe("Listening");
    expect(await app.page.getByRole("dialog").count()).toBe(0);
    expect(app.errors).toEqual([]);
    await app.page.close();
  });
});

describe("the viewer's question about a host that gave up", () => {
  it.each([
    ["en", "refused"],
    ["en", "host_stopped"],
    ["en", "host_ended"],
    ["en", "lost"],
    ["tr", "refused"],
    ["tr", "host_ended"],
  ] as const)("closes and says why (%s, %s)", async (lang, reason) => {
    const app = await openApp(b, { settings: settings(lang), hosts });
    await app.page.getByTestId("home-screen").waitFor();
    const dialog = await viewerAsked(app, lang);
    await app.fakeWith((f, r) => f.hostGivesUp(r), reason);
    await dialog.waitFor({ state: "detached" });
    expect(await app.page.getByTestId("verification-ended").textContent()).toContain(WORDS[lang][reason]);
    expect(await app.page.getByTestId("connect-screen").count()).toBe(1);
    expect(await app.fake((f) => f.callsOf("confirm_fingerprint").length)).toBe(0);
    // A new attempt starts without the old notice.
    await app.page.getByRole("button", { name: WORDS[lang].connect, exact: true }).click();
    await app.page.getByRole("dialog").getByText(FP_HOST).waitFor();
    expect(await app.page.getByTestId("verification-ended").count()).toBe(0);
    expect(app.errors).toEqual([]);
    await app.page.close();
  });

  it("an Accept given as the host refuses shows the refusal, not a verification-state error", async () => {
    const app = await openApp(b, { settings: settings("en"), hosts });
    await app.page.getByTestId("home-screen").waitFor();
    const dialog = await viewerAsked(app, "en");
    await app.page.evaluate(() => {
      const w = window as unknown as { __release?: () => void; __VZR_FAKE__: { hold(cmd: string): () => void } };
      w.__release = w.__VZR_FAKE__.hold("confirm_fingerprint");
    });
    await dialog.getByRole("button", { name: "Accept & Connect" }).click();
    await app.fake((f) => f.hostGivesUp("refused"));
    await app.page.evaluate(() => (window as unknown as { __release: () => void }).__release());
    await dialog.waitFor({ state: "detached" });
    expect(await app.page.getByTestId("verification-ended").textContent()).toContain(WORDS.en.refused);
    await expect.poll(() => app.fake((f) => f.callsOf("confirm_fingerprint").length)).toBe(1);
    expect(await app.page.getByText("Not in fingerprint verification state").count()).toBe(0);
    expect(await app.page.getByTestId("viewer-session-view").count()).toBe(0);
    expect(app.errors).toEqual([]);
    await app.page.close();
  });
});
