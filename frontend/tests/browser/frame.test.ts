import { describe, expect, it } from "vitest";
import { sharedBrowser, openApp, FP_OTHER } from "./harness";

const b = sharedBrowser();

const done = { onboarding_completed: true };

const rootClass = (app: Awaited<ReturnType<typeof openApp>>) =>
  app.page.evaluate(() => document.documentElement.className);

const baseColour = (app: Awaited<ReturnType<typeof openApp>>) =>
  app.page.evaluate(() => getComputedStyle(document.querySelector("main")!.parentElement!.parentElement!).backgroundColor);

describe("theme", () => {
  it.each([
    ["dark", "light", "dark", "rgb(5, 7, 14)"],
    ["light", "dark", "light", "rgb(244, 246, 251)"],
    ["system", "dark", "dark", "rgb(5, 7, 14)"],
    ["system", "light", "light", "rgb(244, 246, 251)"],
  ] as const)("setting %s with the system in %s gives the %s palette", async (theme, scheme, cls, bg) => {
    const app = await openApp(b, { settings: { ...done, theme } }, { colorScheme: scheme });
    await expect.poll(() => rootClass(app)).toBe(cls);
    await app.page.getByText("Share Screen").waitFor();
    expect(await baseColour(app)).toBe(bg);
    await app.page.close();
  });

  it("system follows the colour scheme as it changes; a fixed theme does not", async () => {
    const sys = await openApp(b, { settings: { ...done, theme: "system" } }, { colorScheme: "light" });
    await expect.poll(() => rootClass(sys)).toBe("light");
    await sys.page.emulateMedia({ colorScheme: "dark" });
    await expect.poll(() => rootClass(sys)).toBe("dark");
    await sys.page.emulateMedia({ colorScheme: "light" });
    await expect.poll(() => rootClass(sys)).toBe("light");
    await sys.page.close();

    const fixed = await openApp(b, { settings: { ...done, theme: "dark" } }, { colorScheme: "dark" });
    await expect.poll(() => rootClass(fixed)).toBe("dark");
    await fixed.page.emulateMedia({ colorScheme: "light" });
    await fixed.page.waitForTimeout(200);
    expect(await rootClass(fixed)).toBe("dark");
    await fixed.page.close();
  });

  it("an unknown stored theme keeps dark", async () => {
    const app = await openApp(b, { settings: { ...done, theme: "blue" } }, { colorScheme: "light" });
    await app.page.getByText("Share Screen").waitFor();
    expect(await rootClass(app)).toBe("dark");
    await app.page.close();
  });
});

describe("ambient glow", () => {
  it.each(["dark", "light"] as const)("three still discs without a blur filter in the %s theme", async (theme) => {
    const app = await openApp(b, { settings: { ...done, theme } });
    await app.page.getByText("Share Screen").waitFor();
    const discs = await app.page.getByTestId("ambient-glow").evaluateAll((all) =>
      all.map((d) => {
        const s = getComputedStyle(d);
        return [s.position, s.filter, s.animationName, s.backgroundImage.startsWith("radial-gradient(")];
      }),
    );
    expect(discs).toEqual(Array(3).fill(["fixed", "none", "none", true]));
    await app.page.close();
  });
});

describe("window title", () => {
  it.each([
    [{ type: "Disconnected" }, "VuzeRuduze"],
    [{ type: "Listening", addr: "0.0.0.0:4433" }, "VuzeRuduze — Hosting on 0.0.0.0:4433"],
    [{ type: "Connecting", target: "10.0.0.2:4433" }, "VuzeRuduze — Connecting to 10.0.0.2:4433..."],
    [{ type: "VerifyingFingerprint", target: "10.0.0.2:4433", fingerprint: FP_OTHER }, "VuzeRuduze — Verifying 10.0.0.2:4433"],
    [{ type: "Connected", remote_addr: "10.0.0.9:50123", mode: "host", relayed: false }, "VuzeRuduze — Viewer: 10.0.0.9:50123"],
    [{ type: "Connected", remote_addr: "10.0.0.2:4433", mode: "viewer", relayed: false }, "VuzeRuduze — 10.0.0.2:4433"],
    [{ type: "Error", message: "bind failed" }, "VuzeRuduze — Error"],
  ])("%j sets %j on the main window", async (status, title) => {
    const app = await openApp(b, { settings: { ...done, brand_name: "Acme Support" }, status });
    await expect.poll(() => app.fake((f) => f.titles.at(-1))).toBe(title);
    const call = await app.fake((f) => f.callsOf("plugin:window|set_title").at(-1));
    expect(call?.args).toEqual({ label: "main", value: title });
    await app.page.close();
  });

  it("follows the 3-second status poll and ignores a refused title change", async () => {
    const app = await openApp(
      b,
      { settings: done, status: { type: "Listening", addr: "0.0.0.0:4433" } },
      { clock: true, setup: (f) => f.fail("plugin:window|set_title", "not allowed") },
    );
    await expect.poll(() => app.page.getByTestId("status-text").textContent()).toBe("Listening");
    await app.fake((f) => {
      f.clearFailure("plugin:window|set_title");
      f.setStatus({ type: "Connected", remote_addr: "10.0.0.9:50123", mode: "host", relayed: false });
    });
    await app.page.clock.runFor(2900);
    expect(await app.fake((f) => f.titles)).toEqual([]);
    await app.page.clock.runFor(200);
    await expect.poll(() => app.fake((f) => f.titles.at(-1))).toBe("VuzeRuduze — Viewer: 10.0.0.9:50123");
    expect(app.errors).toEqual([]);
    await app.page.close();
  });
});

describe("status bar", () => {
  it.each([
    [{ type: "Disconnected" }, "Ready", "rgb(107, 114, 128)", false, false],
    [{ type: "Listening", addr: "0.0.0.0:4433" }, "Listening", "rgb(16, 185, 129)", true, false],
    [{ type: "Connecting", target: "x" }, "Connecting", "rgb(234, 179, 8)", true, false],
    [{ type: "VerifyingFingerprint", target: "x", fingerprint: "f" }, "Verifying", "rgb(245, 158, 11)", true, false],
    [{ type: "Connected", remote_addr: "10.0.0.9:1", mode: "host", relayed: false }, "Connected", "rgb(16, 185, 129)", false, false],
    [{ type: "Connected", remote_addr: "10.0.0.9:1", mode: "host", relayed: true }, "Relayed", "rgb(251, 146, 60)", false, true],
    [{ type: "Error", message: "x" }, "Error", "rgb(239, 68, 68)", false, false],
    [{ type: "Hibernating" }, "Unknown", "rgb(107, 114, 128)", false, false],
  ])("%j reads %j", async (status, text, dot, pulses, relay) => {
    const app = await openApp(b, { settings: done, status, deviceInfo: { fingerprint: "f", hostname: "h", os: "Windows", version: "2.3.4" } });
    const bar = app.page.getByTestId("status-bar");
    await expect.poll(() => bar.getByTestId("status-text").textContent()).toBe(text);
    expect(await bar.textContent()).toContain("v2.3.4");
    const dotInfo = await bar.evaluate((el) => {
      const d = el.querySelector("span.rounded-full") as HTMLElement;
      return { bg: getComputedStyle(d).backgroundColor, pulse: d.classList.contains("animate-pulse") };
    });
    expect(dotInfo).toEqual({ bg: dot, pulse: pulses });
    const relayMark = bar.getByText("(relay)");
    expect(await relayMark.count()).toBe(relay ? 1 : 0);
    if (relay) expect(await relayMark.getAttribute("title")).toBe("Connection goes through relay server");
    await app.page.close();
  });

  it("names a relayed connection in Turkish, its mark and the mark's tooltip", async () => {
    const app = await openApp(b, {
      settings: { ...done, language: "tr" },
      status: { type: "Connected", remote_addr: "10.0.0.9:1", mode: "host", relayed: true },
    });
    const bar = app.page.getByTestId("status-bar");
    await expect.poll(() => bar.getByTestId("status-text").textContent()).toBe("Aktarılıyor");
    const relayMark = bar.getByText("(aktarıcı)");
    expect(await relayMark.getAttribute("title")).toBe("Bağlantı aktarıcı sunucu üzerinden geçiyor");
    await app.page.close();
  });

  // The dots pulse by the page's pulse clock: once when the status changes,
  // then still; never under reduced motion.
  it("pulses once on a change of status and stands still under reduced motion", async () => {
    const listening = { type: "Listening", addr: "0.0.0.0:4433" };
    const connected = { type: "Connected", remote_addr: "10.0.0.9:1", mode: "host", relayed: false };
    const app = await openApp(b, { settings: done, status: listening });
    const bar = app.page.getByTestId("status-bar");
    const look = () => bar.locator("span.rounded-full").evaluate((d) => [document.documentElement.dataset.pulse ?? "", getComputedStyle(d).opacity]);
    // A new status, found by the status poll (every 3 s while hosting).
    const becomes = async (status: Record<string, unknown>, text: string) => {
      await app.fakeWith((f, s) => f.setStatus(s), status);
      await expect.poll(() => bar.getByTestId("status-text").textContent(), { timeout: 10000 }).toBe(text);
    };
    await expect.poll(look).toEqual(["dim", "0.5"]);
    await expect.poll(look).toEqual(["", "1"]);
    await app.page.waitForTimeout(1500);
    expect(await look()).toEqual(["", "1"]);
    await becomes(connected, "Connected");
    await becomes(listening, "Listening");
    await expect.poll(look).toEqual(["dim", "0.5"]);
    await expect.poll(look).toEqual(["", "1"]);
    await app.page.emulateMedia({ reducedMotion: "reduce" });
    await becomes(connected, "Connected");
    await becomes(listening, "Listening");
    await app.page.waitForTimeout(1500);
    expect(await look()).toEqual(["", "1"]);
    expect(app.errors).toEqual([]);
    await app.page.close();
  });

  it("shows v0.1.0 while the device information is missing", async () => {
    const app = await openApp(b, { settings: done }, { setup: (f) => f.fail("get_device_info", "identity not found") });
    await app.page.getByTestId("home-skeleton").waitFor();
    expect(await app.page.getByTestId("status-bar").textContent()).toContain("v0.1.0");
    await app.page.close();
  });
});

describe("brand", () => {
  it.each([
    ["", "VuzeRuduze", "Enterprise Remote Desktop"],
    ["VuzeRuduze", "VuzeRuduze", "Enterprise Remote Desktop"],
    ["Acme Support", "Acme Support", "Acme Support"],
  ])("brand name %j shows %j over %j", async (brand, name, subtitle) => {
    const app = await openApp(b, { settings: { ...done, brand_name: brand, brand_primary_color: "#3b82f6" } });
    await expect.poll(() => app.page.getByTestId("app-name").textContent()).toBe(name);
    expect(await app.page.getByTestId("app-subtitle").textContent()).toBe(subtitle);
    expect(await app.page.evaluate(() => document.documentElement.style.getPropertyValue("--color-primary-300"))).toBe("139 210 255");
    await app.page.close();
  });
});

describe("escape", () => {
  it("returns home from the connect view but not from inside a text field", async () => {
    const app = await openApp(b, { settings: done });
    await app.page.getByRole("button", { name: "Connect" }).first().click();
    const input = app.page.getByTestId("connect-input");
    await input.waitFor();
    await input.focus();
    await app.page.keyboard.press("Escape");
    expect(await app.page.getByTestId("connect-screen").count()).toBe(1);
    await app.page.locator("h2").click();
    // The key goes to the page only once the click has taken the focus out of the field.
    await expect
      .poll(() => app.page.evaluate(() => document.activeElement?.getAttribute("data-testid") ?? ""))
      .not.toBe("connect-input");
    await app.page.keyboard.press("Escape");
    await app.page.getByTestId("home-screen").waitFor();
    await app.page.close();
  });

  it("a click elsewhere right after the connect view opens keeps the focus where it went", async () => {
    const app = await openApp(b, { settings: done }, { clock: true });
    await app.page.getByRole("button", { name: "Connect" }).first().click();
    await app.page.getByTestId("connect-input").waitFor();
    await app.page.locator("h2").click();
    await app.page.clock.runFor(500);
    expect(await app.page.evaluate(() => document.activeElement?.getAttribute("data-testid") ?? "")).not.toBe("connect-input");
    await app.page.keyboard.press("Escape");
    await app.page.getByTestId("home-screen").waitFor();
    await app.page.close();
  });

  it("the connect field takes the focus by itself when nothing else did", async () => {
    const app = await openApp(b, { settings: done }, { clock: true });
    await app.page.getByRole("button", { name: "Connect" }).first().click();
    await app.page.getByTestId("connect-input").waitFor();
    await app.page.clock.runFor(500);
    await expect.poll(() => app.page.evaluate(() => document.activeElement?.getAttribute("data-testid") ?? "")).toBe("connect-input");
    await app.page.close();
  });
});
