import { describe, expect, it } from "vitest";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { sharedBrowser, DIST, openApp } from "./harness";

const b = sharedBrowser();

describe("built page", () => {
  it("is exactly index.html, one script and one style sheet, without inline script", () => {
    expect(readdirSync(DIST).sort()).toEqual(["assets", "index.html"]);
    const files = readdirSync(join(DIST, "assets"));
    expect(files).toHaveLength(2);
    const assets = [files.find((f) => f.endsWith(".css")), files.find((f) => f.endsWith(".js"))];
    expect(assets[0]).toMatch(/^index-[\w-]+\.css$/);
    expect(assets[1]).toMatch(/^index-[\w-]+\.js$/);
    const html = readFileSync(join(DIST, "index.html"), "utf8");
    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    expect(scripts).toHaveLength(1);
    expect(scripts[0][1]).toMatch(/type="module"/);
    expect(scripts[0][1]).toMatch(/crossorigin/);
    expect(scripts[0][1]).toContain(`src="/assets/${assets[1]}"`);
    expect(scripts[0][2].trim()).toBe("");
    expect(html).toContain(`<link rel="stylesheet" crossorigin href="/assets/${assets[0]}">`);
    expect(html).not.toMatch(/\son\w+=/);
    expect(html).toMatch(/<html lang="en">/);
    expect(html).toContain('<meta name="viewport" content="width=device-width, initial-scale=1.0" />');
    expect(html).toContain("<title>VuzeRuduze</title>");
    expect(html).toMatch(/<body class="bg-gray-950 text-white">\s*<div id="root"><\/div>\s*<\/body>/);
  });

  it("runs under the content security policy without violations or errors", async () => {
    const app = await openApp(b, { settings: { onboarding_completed: true } });
    await app.page.getByText("Share Screen").waitFor();
    expect(await app.page.evaluate(() => (window as unknown as { __cspViolations: string[] }).__cspViolations)).toEqual([]);
    expect(app.errors).toEqual([]);
    expect(app.consoleErrors).toEqual([]);
    await app.page.close();
  });

  it("keeps working when the backend answers with garbage", async () => {
    const app = await openApp(
      b,
      { settings: { onboarding_completed: true } },
      {
        setup: (fake) => {
          fake.on("get_device_info", () => 42);
          fake.on("get_settings", () => "not settings");
        },
      },
    );
    await app.page.getByTestId("home-skeleton").waitFor();
    await app.page.getByTestId("status-text").waitFor();
    expect(await app.page.getByText("Something went wrong").count()).toBe(0);
    expect(app.errors).toEqual([]);
    await app.page.close();
  });
});
