import { describe, expect, it } from "vitest";
import { sharedBrowser, openApp, type AppPage } from "./harness";

// The primary colour saved in the settings recolours the program's own look once it starts:
// the logo, the title and the buttons; without one the stock look stays.

const b = sharedBrowser();

const done = { onboarding_completed: true };
const rgb = (r: number, g: number, bl: number) => `rgb(${r}, ${g}, ${bl})`;
// The shades the page derives from a saved colour: each channel moved by the shade's step.
const shade = (hex: string, delta: number) => {
  const [r, g, bl] = [1, 3, 5].map((i) => Math.min(255, Math.max(0, parseInt(hex.slice(i, i + 2), 16) + delta)));
  return rgb(r, g, bl);
};

async function looks(app: AppPage) {
  await app.page.getByTestId("home-screen").waitFor();
  const style = (testid: string, prop: string) =>
    app.page.getByTestId(testid).evaluate((el, p) => getComputedStyle(el).getPropertyValue(p), prop);
  const logo = await style("app-logo", "background-image");
  const title = await style("app-name", "background-image");
  // The chosen language in the settings is drawn in the primary colour.
  await app.page.getByRole("toolbar", { name: "Management" }).getByRole("button", { name: "Settings" }).click();
  const activeTab = await app.page
    .getByRole("dialog", { name: "Settings" })
    .getByRole("button", { name: "English" })
    .evaluate((el) => getComputedStyle(el).color);
  const button = await app.page
    .getByRole("dialog", { name: "Settings" })
    .getByRole("button", { name: "Save Settings" })
    .evaluate((el) => getComputedStyle(el).getPropertyValue("background-image"));
  return { logo, title, button, activeTab };
}

describe("brand colour", () => {
  it.each(["#e0115f", "#0f9d58"])("a saved primary colour %s reaches the logo, the title and the buttons", async (primary) => {
    const app = await openApp(b, { settings: { ...done, brand_primary_color: primary } });
    const seen = await looks(app);
    expect(seen.logo).toContain(shade(primary, 0));
    expect(seen.title).toContain(shade(primary, 80));
    expect(seen.title).toContain(shade(primary, 40));
    expect(seen.button).toContain(shade(primary, 0));
    expect(seen.button).toContain(shade(primary, -30));
    expect(seen.activeTab).toBe(shade(primary, 40));
    for (const v of Object.values(seen)) expect(v).not.toContain(rgb(99, 102, 241));
    expect(app.errors).toEqual([]);
    await app.page.close();
  });

  it("without a saved colour the stock indigo look stays", async () => {
    const app = await openApp(b, { settings: done });
    const seen = await looks(app);
    expect(seen.logo).toContain(rgb(99, 102, 241));
    expect(seen.title).toContain(rgb(165, 180, 252));
    expect(seen.button).toContain(rgb(88, 92, 237));
    expect(seen.button).toContain(rgb(79, 70, 229));
    expect(seen.activeTab).toBe(rgb(129, 140, 248));
    await app.page.close();
  });
});
