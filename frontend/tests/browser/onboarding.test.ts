import { describe, expect, it } from "vitest";
import { sharedBrowser, openApp } from "./harness";
import { DEFAULT_SETTINGS } from "../fake/fakeBackend";
import { Translations } from "../../src/i18n/dictionaries";

const b = sharedBrowser();

const stored = { ...DEFAULT_SETTINGS, brand_name: "", default_port: 5000, language: "en", theme: "dark" };

describe("onboarding gate", () => {
  it.each([
    ["false", { ...stored, onboarding_completed: false }],
    ["absent", (({ onboarding_completed: _, ...rest }) => rest)({ ...stored })],
  ])("shows the wizard when onboarding_completed is %s, and Skip saves it whole", async (_, settings) => {
    const app = await openApp(b, {}, { setup: new Function("fake", `fake.settings = ${JSON.stringify(settings)};`) as never });
    const wizard = app.page.getByTestId("onboarding");
    await wizard.getByText("Welcome to VuzeRuduze").waitFor();
    await wizard.getByRole("button", { name: "Skip" }).click();
    await wizard.waitFor({ state: "detached" });
    await expect.poll(() => app.fake((f) => f.callsOf("update_settings").map((c) => c.args))).toEqual([
      { settings: { ...settings, onboarding_completed: true } },
    ]);
    await app.page.close();
  });

  it("walks the four steps and Get Started saves completion", async () => {
    const app = await openApp(b, { settings: { default_port: 5000 } });
    const wizard = app.page.getByTestId("onboarding");
    await wizard.getByText("Welcome to VuzeRuduze").waitFor();
    const titles = ["Share Your Screen", "Connect to Remote", "Security First"];
    for (const title of titles) {
      await wizard.getByRole("button", { name: "Next" }).click();
      await wizard.getByRole("heading", { name: title }).waitFor();
    }
    await wizard.getByRole("button", { name: "Back" }).click();
    await wizard.getByRole("heading", { name: "Connect to Remote" }).waitFor();
    await wizard.getByRole("button", { name: "Next" }).click();
    expect(await wizard.getByRole("button", { name: "Next" }).count()).toBe(0);
    await wizard.getByRole("button", { name: "Get Started" }).click();
    await wizard.waitFor({ state: "detached" });
    const calls = await app.fake((f) => f.callsOf("update_settings").map((c) => c.args));
    expect(calls).toEqual([{ settings: { ...DEFAULT_SETTINGS, default_port: 5000, onboarding_completed: true } }]);
    await app.page.close();
  });

  it.each([
    ["completed", { settings: { onboarding_completed: true } }, undefined],
    ["unreadable", {}, (fake: { fail(c: string, t: string): void }) => fake.fail("get_settings", "boom")],
  ])("is skipped when the settings say %s", async (_, config, setup) => {
    const app = await openApp(b, config, { setup: setup as never });
    await app.page.getByTestId("status-text").waitFor();
    await app.page.waitForTimeout(300);
    expect(await app.page.getByTestId("onboarding").count()).toBe(0);
    expect(await app.fake((f) => f.callsOf("update_settings").length)).toBe(0);
    await app.page.close();
  });
});

// Texts whose Turkish differs from the English, by English text.
const englishOnly = (() => {
  const out = new Set<string>();
  for (const [section, keys] of Object.entries(Translations.en)) {
    for (const [key, text] of Object.entries(keys)) {
      if (Translations.tr[section][key] !== text) out.add(text);
    }
  }
  // The frame's subtitle is a fixed text that happens to equal a keyed one.
  out.delete("Enterprise Remote Desktop");
  return out;
})();

async function visibleTexts(page: import("playwright-core").Page): Promise<string[]> {
  return page.evaluate(() => {
    const out: string[] = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      const text = n.textContent?.trim();
      if (!el || !text) continue;
      const r = el.getBoundingClientRect();
      const st = getComputedStyle(el);
      if (r.width > 0 && r.height > 0 && st.visibility !== "hidden") out.push(text);
    }
    return out;
  });
}

describe("language", () => {
  it("switching to Turkish re-renders every visible text and stores the choice", async () => {
    const app = await openApp(b, {});
    const wizard = app.page.getByTestId("onboarding");
    await wizard.getByText("Welcome to VuzeRuduze").waitFor();
    await app.page.getByText("Share Screen").waitFor();

    const before = await visibleTexts(app.page);
    const keyedBefore = before.filter((t) => englishOnly.has(t));
    expect(keyedBefore).toEqual(expect.arrayContaining(["Share Screen", "Ready", "Skip", "Welcome to VuzeRuduze", "Device Fingerprint"]));

    await wizard.getByRole("button", { name: "Türkçe" }).click();
    await wizard.getByText("VuzeRuduze'a Hoş Geldiniz").waitFor();
    const after = await visibleTexts(app.page);
    expect(after.filter((t) => englishOnly.has(t))).toEqual([]);
    expect(after).toEqual(expect.arrayContaining(["Ekran Paylaş", "Hazır", "Atla", "Cihaz Parmak İzi", "Dilinizi seçin"]));
    // Fixed texts stay as they are.
    expect(after).toEqual(expect.arrayContaining(["English", "Türkçe"]));
    await expect.poll(() => app.fake((f) => f.settings.language)).toBe("tr");
    expect(await wizard.getByRole("button", { name: "Türkçe" }).getAttribute("aria-pressed")).toBe("true");

    // Leaving the wizard keeps both the language and the completion.
    await wizard.getByRole("button", { name: "Atla" }).click();
    await wizard.waitFor({ state: "detached" });
    await expect.poll(() => app.fake((f) => [f.settings.language, f.settings.onboarding_completed])).toEqual(["tr", true]);
    const home = await visibleTexts(app.page);
    expect(home.filter((t) => englishOnly.has(t))).toEqual([]);
    expect(home).toEqual(expect.arrayContaining(["Bağlan", "Son Bağlantılar", "Gözetimsiz", "Hakkında"]));
    await app.page.close();
  });

  it("starts in the stored language", async () => {
    const app = await openApp(b, { settings: { language: "tr", onboarding_completed: true } });
    await app.page.getByText("Ekran Paylaş").waitFor();
    expect(await app.page.getByTestId("status-text").textContent()).toBe("Hazır");
    await app.page.close();
  });
});
