import { describe, expect, it } from "vitest";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { sharedBrowser, openApp, RESULTS } from "./harness";

const b = sharedBrowser();

const done = { onboarding_completed: true };

describe("error boundary", () => {
  it.each([
    ["en", "Recent Connections", "Something went wrong", "Try Again"],
    ["tr", "Son Bağlantılar", "Bir şeyler ters gitti", "Tekrar Dene"],
  ])("%s: replaces the window on a render failure and Try Again mounts the frame anew", async (language, recent, wrong, tryAgain) => {
    const app = await openApp(b, { settings: { ...done, language } });
    await app.page.getByTestId("home-screen").waitFor();
    const uiErrors: string[] = [];
    app.page.on("console", (m) => {
      if (m.type() === "error" && m.text().startsWith("VuzeRuduze UI error:")) uiErrors.push(m.text());
    });

    // Make the next lookup of one screen text throw while rendering.
    await app.page.evaluate(() => {
      const split = String.prototype.split;
      (window as unknown as { __restoreSplit: () => void }).__restoreSplit = () => (String.prototype.split = split);
      String.prototype.split = function (this: string, ...args: never[]) {
        if (String(this) === "home.shareScreen") throw new Error("tile text exploded");
        return split.apply(this, args as never);
      } as typeof split;
    });
    await app.page.getByRole("button", { name: recent }).click();

    const page = app.page.getByRole("alert");
    await page.getByText(wrong).waitFor();
    expect(await page.textContent()).toContain("tile text exploded");
    expect(await app.page.getByTestId("home-screen").count()).toBe(0);
    await expect.poll(() => uiErrors.length).toBeGreaterThan(0);

    const before = await app.fake((f) => f.callsOf("get_device_info").length);
    await app.page.evaluate(() => (window as unknown as { __restoreSplit: () => void }).__restoreSplit());
    await page.getByRole("button", { name: tryAgain }).click();
    await app.page.getByTestId("home-screen").waitFor();
    expect(await app.page.getByText(wrong).count()).toBe(0);
    // The frame started again: the store initialises once more.
    await expect.poll(() => app.fake((f) => f.callsOf("get_device_info").length)).toBe(before + 1);
    await app.page.close();
  });

  it("shows the fixed text for an error without a message", async () => {
    const app = await openApp(b, { settings: done });
    await app.page.getByTestId("home-screen").waitFor();
    await app.page.evaluate(() => {
      const split = String.prototype.split;
      String.prototype.split = function (this: string, ...args: never[]) {
        if (String(this) === "home.shareScreen") throw new Error("");
        return split.apply(this, args as never);
      } as typeof split;
    });
    await app.page.getByRole("button", { name: "Recent Connections" }).click();
    await app.page.getByText("An unexpected error occurred").waitFor();
    await app.page.close();
  });
});

describe("home screen", () => {
  it.each([
    ["dark", "dark", "dark"],
    ["light", "light", "light"],
    ["system", "light", "system-light"],
  ] as const)("renders in the %s theme (screenshot)", async (theme, scheme, name) => {
    const app = await openApp(
      b,
      {
        settings: { ...done, theme },
        update: { version: "0.2.0", contentLength: 1000, chunks: [500, 500] },
      },
      { colorScheme: scheme },
    );
    await app.page.getByTestId("home-fingerprint").getByText("3f2a:9b1c:44d0:e7a2:0c5e:81fb:6d39:a4c7").waitFor();
    await app.page.getByText("Update available").waitFor();
    for (const text of ["Share Screen", "Host a session", "Join a remote PC", "Recent Connections", "Unattended", "Trusted", "Settings", "Audit", "About", "Ready", "v0.1.0"]) {
      expect(await app.page.getByText(text, { exact: true }).first().isVisible(), text).toBe(true);
    }
    expect(await app.page.getByText("WORKSTATION-7").isVisible()).toBe(true);
    await app.page.waitForTimeout(400); // let the entry animations finish
    mkdirSync(RESULTS, { recursive: true });
    await app.page.screenshot({ path: join(RESULTS, `home-${name}.png`) });
    expect(app.errors).toEqual([]);
    await app.page.close();
  });

  it("the update banner installs with progress and offers a restart", async () => {
    const app = await openApp(b, { settings: done, update: { version: "0.2.0", contentLength: 1000, chunks: [400, 600] } });
    await app.page.getByRole("button", { name: "Install Update" }).click();
    await app.page.getByRole("button", { name: "Restart Now" }).click();
    await expect.poll(() => app.fake((f) => f.commands().filter((c) => c.startsWith("plugin:updater") || c.startsWith("plugin:process")))).toEqual([
      "plugin:updater|check",
      "plugin:updater|check",
      "plugin:updater|download_and_install",
      "plugin:process|restart",
    ]);
    await app.page.close();
  });

  it("Later hides the update banner", async () => {
    const app = await openApp(b, { settings: done, update: { version: "0.2.0" } });
    await app.page.getByRole("button", { name: "Later" }).click();
    expect(await app.page.getByText("Update available").count()).toBe(0);
    await app.page.close();
  });
});
