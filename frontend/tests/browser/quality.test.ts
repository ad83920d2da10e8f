// The host's quality control shows the preset in effect: the person's choice,
// and, when automatic quality has lowered it for the link, that it has; each
// change on either side reaches it as the backend's event.
import { describe, expect, it } from "vitest";
import { sharedBrowser, openApp, type AppPage } from "./harness";

const b = sharedBrowser();
const done = { onboarding_completed: true };

// Within a second of the change.
const SOON = { timeout: 1000 };

async function hostFromSetup(app: AppPage, choice: string) {
  await app.page.getByTestId("home-screen").getByRole("group").getByRole("button").nth(0).click();
  await app.page.getByTestId("host-setup-screen").waitFor();
  await app.page.getByRole("button", { name: choice, exact: true }).click();
  await app.page.getByRole("button", { name: /Start Hosting|Barındırmayı Başlat/ }).click();
  await app.page.getByTestId("host-session-view").waitFor();
  await app.fake((f) => {
    f.status = { type: "Connected", remote_addr: "10.0.0.9:50123", mode: "host", relayed: false };
    f.emit("connection-accepted", "10.0.0.9:50123");
    f.emit("viewer-joined", { id: "10.0.0.9:50123" });
  });
}

const shown = (app: AppPage) => app.page.getByTestId("quality-in-effect");

describe("the host's quality control", () => {
  it.each([
    { language: "en", chosen: "Low", now: "In effect: Low", lowered: "Lowered to Emergency for the link (chosen: Low)" },
    { language: "tr", chosen: "Düşük", now: "Geçerli: Düşük", lowered: "Bağlantı için Acil düzeyine indirildi (seçilen: Düşük)" },
  ])("in $language, a hand-set Low shows Low, says when automatic quality lowers it, and comes back", async ({ language, chosen, now, lowered }) => {
    const app = await openApp(b, { settings: { ...done, language } });
    await hostFromSetup(app, chosen);
    expect(await app.fake((f) => f.callsOf("start_host").map((c) => c.args.quality))).toEqual(["Low"]);
    const select = app.page.getByRole("combobox", { name: language === "tr" ? "Kalite" : "Quality" });
    await expect.poll(() => select.inputValue()).toBe("low");
    await expect.poll(() => shown(app).textContent()).toBe(now);
    expect(await shown(app).getAttribute("data-lowered")).toBe("false");

    await app.fake((f) => f.autoQuality("emergency"));
    await expect.poll(() => shown(app).textContent(), SOON).toBe(lowered);
    expect(await shown(app).getAttribute("data-lowered")).toBe("true");
    // The choice stays what the person chose.
    expect(await select.inputValue()).toBe("low");

    await app.fake((f) => f.autoQuality("low"));
    await expect.poll(() => shown(app).textContent(), SOON).toBe(now);
    await app.page.close();
  });

  it("Auto shows what automatic quality runs, and a choice in the session takes over at once", async () => {
    const app = await openApp(b, { settings: done });
    await hostFromSetup(app, "Auto");
    expect(await app.fake((f) => f.callsOf("start_host").map((c) => c.args.quality))).toEqual(["Auto"]);
    const select = app.page.getByRole("combobox", { name: "Quality" });
    await expect.poll(() => select.inputValue()).toBe("auto");
    await expect.poll(() => shown(app).textContent()).toBe("Automatic, now High");
    await app.fake((f) => f.autoQuality("ultra"));
    await expect.poll(() => shown(app).textContent(), SOON).toBe("Automatic, now Ultra");
    expect(await shown(app).getAttribute("data-lowered")).toBe("false");

    await select.selectOption("medium");
    await expect.poll(() => shown(app).textContent(), SOON).toBe("In effect: Medium");
    expect(await app.fake((f) => f.callsOf("set_quality").map((c) => c.args))).toEqual([{ quality: "medium" }]);
    await select.selectOption("auto");
    await expect.poll(() => shown(app).textContent(), SOON).toBe("Automatic, now Medium");
    await app.page.close();
  });

  it("takes a change made elsewhere (another window, a script) from the event", async () => {
    const app = await openApp(b, { settings: done });
    await hostFromSetup(app, "High");
    await expect.poll(() => shown(app).textContent()).toBe("In effect: High");
    await app.fake((f) => {
      f.qualityChoice = "low";
      f.quality = "low";
      f.emit("quality-changed", f.qualityState());
    });
    await expect.poll(() => app.page.getByRole("combobox", { name: "Quality" }).inputValue(), SOON).toBe("low");
    await expect.poll(() => shown(app).textContent(), SOON).toBe("In effect: Low");
    await app.page.close();
  });
});
