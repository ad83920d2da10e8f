import { describe, expect, it } from "vitest";
import { sharedBrowser, openApp, type AppPage } from "./harness";

const b = sharedBrowser();

const done = { onboarding_completed: true };
const management = (app: AppPage) => app.page.getByRole("toolbar", { name: "Management" });

async function openPanel(app: AppPage, button: string, title: string) {
  await management(app).getByRole("button", { name: button }).click();
  const dialog = app.page.getByRole("dialog", { name: title });
  await dialog.waitFor();
  return dialog;
}

describe("home dialogs", () => {
  it.each([
    ["Unattended", "Unattended Access", "unattended"],
    ["Trusted", "Trusted Peers", "peers"],
    ["Settings", "Settings", "settings"],
    ["Audit", "Audit Log", "audit"],
  ])("%s opens a modal dialog that keeps the focus and closes with Escape", async (button, title) => {
    const app = await openApp(b, { settings: done });
    const dialog = await openPanel(app, button, title);
    expect(await dialog.getAttribute("aria-modal")).toBe("true");
    await expect.poll(() => dialog.evaluate((d) => d.contains(document.activeElement))).toBe(true);
    for (let i = 0; i < 30; i++) {
      await app.page.keyboard.press(i % 3 === 2 ? "Shift+Tab" : "Tab");
      expect(await dialog.evaluate((d) => d.contains(document.activeElement))).toBe(true);
    }
    await app.page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    // The focus goes back to the button that opened it.
    expect(await management(app).getByRole("button", { name: button }).evaluate((el) => el === document.activeElement)).toBe(true);
    expect(await app.page.getByTestId("home-screen").count()).toBe(1);
    await app.page.close();
  });

  it("the about dialog shows the device and closes with its Close button", async () => {
    const app = await openApp(b, { settings: done });
    await app.page.getByRole("button", { name: "About", exact: true }).click();
    const dialog = app.page.getByRole("dialog", { name: "About VuzeRuduze" });
    await dialog.getByText("WORKSTATION-7").waitFor();
    expect(await dialog.textContent()).toContain("v0.1.0");
    await dialog.getByRole("button", { name: "Close" }).click();
    await dialog.waitFor({ state: "detached" });
    await app.page.close();
  });
});

describe("settings", () => {
  it("saves the whole record with the edits and the language chosen, and the interface follows the language", async () => {
    const app = await openApp(b, { settings: done });
    const dialog = await openPanel(app, "Settings", "Settings");
    await dialog.getByLabel("Device Name").fill("Front desk");
    await dialog.getByLabel("Default Port").fill("0");
    expect(await dialog.getByLabel("Default Port").inputValue()).toBe("4433");
    await dialog.getByLabel("Default Quality").selectOption("low");
    await dialog.getByRole("switch", { name: "Auto-register on Host" }).click();
    await dialog.getByLabel("Retention Period").selectOption("30");
    await dialog.getByRole("button", { name: "Türkçe" }).click();
    const tr = app.page.getByRole("dialog", { name: "Ayarlar" });
    await tr.waitFor();
    await tr.getByRole("button", { name: "Ayarları Kaydet" }).click();
    await tr.getByRole("button", { name: "Kaydedildi!" }).waitFor();
    const saved = await app.fake((f) => f.settings);
    expect(saved).toMatchObject({
      device_name: "Front desk",
      default_port: 4433,
      default_quality: "low",
      auto_register: true,
      retention_days: 30,
      language: "tr",
      brand_primary_color: "",
      brand_accent_color: "",
      onboarding_completed: true,
    });
    expect(Object.keys(saved as object)).toHaveLength(17);
    // An edit ends "Saved!" at once.
    await tr.getByLabel("Cihaz Adı").fill("Front desk 2");
    await tr.getByRole("button", { name: "Ayarları Kaydet" }).waitFor();
    await app.page.close();
  });

  it("a save the backend refuses shows no Saved!, says it was not saved and keeps the edits", async () => {
    const app = await openApp(b, { settings: done });
    const dialog = await openPanel(app, "Settings", "Settings");
    await dialog.getByLabel("Default Port").fill("7000");
    await app.fake((f) => f.fail("update_settings", "failed to write settings file: No space left on device"));
    await dialog.getByRole("button", { name: "Save Settings" }).click();
    await expect.poll(() => app.fake((f) => f.callsOf("update_settings").length)).toBe(1);
    await dialog.getByRole("button", { name: "Save Settings" }).waitFor();
    expect(await dialog.getByRole("button", { name: "Saved!" }).count()).toBe(0);
    expect(await dialog.getByTestId("settings-not-saved").textContent()).toBe(
      "The settings could not be saved. Your changes are kept; try again.",
    );
    expect(await dialog.getByLabel("Default Port").inputValue()).toBe("7000");
    await app.page.close();
  });

  it.each([
    ["en", "44335001", "Default Port must be a whole number from 1 to 65535."],
    ["en", "-1", "Default Port must be a whole number from 1 to 65535."],
    ["tr", "70000", "Varsayılan Bağlantı Noktası 1 ile 65535 arasında bir tam sayı olmalıdır."],
  ] as const)("an out-of-range port (%s, %s) saves nothing, names the field and its range, and keeps every edit", async (lang, port, words) => {
    const app = await openApp(b, { settings: { ...done, language: lang } });
    const names =
      lang === "en"
        ? { title: "Settings", device: "Device Name", port: "Default Port", save: "Save Settings", saved: "Saved!", notSaved: "Nothing was saved." }
        : { title: "Ayarlar", device: "Cihaz Adı", port: "Varsayılan Bağlantı Noktası", save: "Ayarları Kaydet", saved: "Kaydedildi!", notSaved: "Hiçbir şey kaydedilmedi." };
    await app.page.getByRole("toolbar", { name: lang === "en" ? "Management" : "Yönetim" }).getByRole("button", { name: names.title }).click();
    const dialog = app.page.getByRole("dialog", { name: names.title });
    await dialog.waitFor();
    const before = await app.fake((f) => f.settings);
    await dialog.getByLabel(names.device).fill("Front desk");
    await dialog.locator("#set-quality").selectOption("low");
    await dialog.getByLabel(names.port).fill(port);
    await dialog.getByRole("button", { name: names.save }).click();

    // Beside the field and above the button: which field, and what it takes.
    expect(await dialog.getByTestId("range-default_port").textContent()).toBe(words);
    expect(await dialog.getByTestId("settings-not-saved").textContent()).toBe(`${names.notSaved} ${words}`);
    expect(await dialog.getByLabel(names.port).getAttribute("aria-invalid")).toBe("true");
    expect(await dialog.getByLabel(names.port).evaluate((el) => el === document.activeElement)).toBe(true);
    expect(await dialog.getByRole("button", { name: names.saved }).count()).toBe(0);
    // Nothing half: the backend was not asked, and what was typed is still there.
    expect(await app.fake((f) => f.callsOf("update_settings").length)).toBe(0);
    expect(await app.fake((f) => f.settings)).toEqual(before);
    expect(await dialog.getByLabel(names.port).inputValue()).toBe(port);
    expect(await dialog.getByLabel(names.device).inputValue()).toBe("Front desk");

    // Corrected, the whole record is saved at once.
    await dialog.getByLabel(names.port).fill("5000");
    expect(await dialog.getByTestId("range-default_port").count()).toBe(0);
    await dialog.getByRole("button", { name: names.save }).click();
    await dialog.getByRole("button", { name: names.saved }).waitFor();
    expect(await app.fake((f) => f.callsOf("update_settings").length)).toBe(1);
    expect(await app.fake((f) => f.settings)).toMatchObject({ default_port: 5000, device_name: "Front desk", default_quality: "low" });
    expect(await dialog.getByTestId("settings-not-saved").count()).toBe(0);
    await app.page.close();
  });

  it("the theme buttons switch the page at once", async () => {
    const app = await openApp(b, { settings: done });
    const dialog = await openPanel(app, "Settings", "Settings");
    await dialog.getByRole("button", { name: "Light" }).click();
    await expect.poll(() => app.page.evaluate(() => document.documentElement.className)).toBe("light");
    await expect.poll(() => app.fake((f) => f.settings.theme)).toBe("light");
    await app.page.close();
  });
});

describe("unattended access", () => {
  it.each([
    ["12345", "12345", "Password must be at least 6 characters"],
    ["secret1", "secret2", "Passwords do not match"],
  ])("password %j / %j never reaches the backend: %s", async (pw, confirm, message) => {
    const app = await openApp(b, { settings: done });
    const dialog = await openPanel(app, "Unattended", "Unattended Access");
    await dialog.getByPlaceholder("Set access password").fill(pw);
    await dialog.getByPlaceholder("Confirm password").fill(confirm);
    await dialog.getByRole("button", { name: "Enable Unattended Access" }).click();
    await dialog.getByRole("alert").getByText(message).waitFor();
    expect(await app.fake((f) => f.callsOf("set_unattended_password").length)).toBe(0);
    expect(await dialog.getByPlaceholder("Set access password").inputValue()).toBe(pw);
    await app.page.close();
  });

  it("enables with a good password, switches auto-accept and disables again", async () => {
    const app = await openApp(b, { settings: done });
    const dialog = await openPanel(app, "Unattended", "Unattended Access");
    await dialog.getByPlaceholder("Set access password").fill("secret1");
    await dialog.getByPlaceholder("Confirm password").fill("secret1");
    await dialog.getByRole("button", { name: "Enable Unattended Access" }).click();
    await dialog.getByText("Unattended access enabled").waitFor();
    expect(await dialog.getByTestId("unattended-state").textContent()).toBe("Enabled");
    expect(await dialog.getByPlaceholder("Set access password").count()).toBe(0);
    expect(await app.fake((f) => f.callsOf("set_unattended_password").map((c) => c.args))).toEqual([{ password: "secret1" }]);
    const auto = dialog.getByRole("switch", { name: "Auto-accept trusted" });
    await auto.click();
    await expect.poll(() => auto.getAttribute("aria-checked")).toBe("true");
    expect(await app.fake((f) => f.callsOf("set_unattended_auto_accept_trusted").map((c) => c.args))).toEqual([{ enabled: true }]);
    await dialog.getByRole("button", { name: "Disable Unattended Access" }).click();
    await dialog.getByText("Unattended access disabled").waitFor();
    expect(await dialog.getByPlaceholder("Set access password").inputValue()).toBe("");
    await app.page.close();
  });

  it("words the backend's refusal", async () => {
    const app = await openApp(b, { settings: done });
    await app.fake((f) => f.fail("set_unattended_password", "Failed to save config: disk full"));
    const dialog = await openPanel(app, "Unattended", "Unattended Access");
    await dialog.getByPlaceholder("Set access password").fill("secret1");
    await dialog.getByPlaceholder("Confirm password").fill("secret1");
    await dialog.getByRole("button", { name: "Enable Unattended Access" }).click();
    await dialog.getByRole("alert").getByText("The settings could not be saved: the disk is full").waitFor();
    await app.page.close();
  });
});

describe("trusted peers", () => {
  const seed = (f: import("../fake/fakeBackend").FakeBackend) => {
    const now = Date.now();
    f.trustedPeers.set("aaaa:0000:0000:0000:0000:0000:0000:0001", { name: "Old laptop", first_seen: now - 30000, last_seen: now - 2 * 3600000 - 1000, role: "operator" });
    f.trustedPeers.set("bbbb:0000:0000:0000:0000:0000:0000:0002", { name: "", first_seen: now - 30000, last_seen: now - 30000, role: "admin" });
  };

  it("lists peers newest first with their ages, and sets a role", async () => {
    const app = await openApp(b, { settings: done }, { setup: seed });
    const dialog = await openPanel(app, "Trusted", "Trusted Peers");
    const cards = dialog.getByTestId("peer-card");
    await cards.first().waitFor();
    expect(await cards.nth(0).textContent()).toContain("Unknown Device");
    expect(await cards.nth(0).textContent()).toContain("First seen: Just now");
    expect(await cards.nth(1).textContent()).toContain("Last seen: 2h ago");
    const viewOnly = cards.nth(1).getByRole("button", { name: "View Only" });
    expect(await viewOnly.getAttribute("title")).toBe("Screen only");
    await viewOnly.click();
    await expect.poll(() => viewOnly.getAttribute("aria-pressed")).toBe("true");
    expect(await cards.nth(1).getByRole("button", { name: "Operator" }).getAttribute("aria-pressed")).toBe("false");
    expect(await app.fake((f) => f.callsOf("set_peer_role").map((c) => c.args))).toEqual([
      { fingerprint: "aaaa:0000:0000:0000:0000:0000:0000:0001", role: "viewonly" },
    ]);
    await app.page.close();
  });

  it("Revoke moves the confirmation between peers and only Confirm removes", async () => {
    const app = await openApp(b, { settings: done }, { setup: seed });
    const dialog = await openPanel(app, "Trusted", "Trusted Peers");
    const cards = dialog.getByTestId("peer-card");
    await cards.first().waitFor();
    await cards.nth(0).getByRole("button", { name: "Revoke" }).click();
    await cards.nth(1).getByRole("button", { name: "Revoke" }).click();
    expect(await cards.nth(0).getByRole("button", { name: "Confirm" }).count()).toBe(0);
    await cards.nth(1).getByRole("button", { name: "Confirm" }).click();
    await expect.poll(() => cards.count()).toBe(1);
    expect(await app.fake((f) => f.callsOf("remove_trusted_peer").map((c) => c.args))).toEqual([{ fingerprint: "aaaa:0000:0000:0000:0000:0000:0000:0001" }]);
    await app.page.close();
  });
});

describe("audit log", () => {
  const seed = (f: import("../fake/fakeBackend").FakeBackend) => {
    f.audit = [
      { sequence: 3, timestamp_ms: 1700000000000, event_type: "AuthAttempt", details: "viewer 10.0.0.9 accepted" },
      { sequence: 2, timestamp_ms: 1699999990000, event_type: "SessionStarted", details: "session with 10.0.0.9" },
      { sequence: 1, timestamp_ms: 1699999980000, event_type: "Mystery", details: "x" },
    ];
  };

  it("filters by event type and counts what it shows", async () => {
    const app = await openApp(b, { settings: done }, { setup: seed });
    const dialog = await openPanel(app, "Audit", "Audit Log");
    const footer = dialog.getByTestId("audit-footer");
    await expect.poll(() => footer.textContent()).toBe("3 records");
    await dialog.getByRole("combobox").selectOption("AuthAttempt");
    await expect.poll(() => footer.textContent()).toBe("1 record (filtered: Identity check)");
    await dialog.getByRole("combobox").selectOption("FileTransfer");
    await expect.poll(() => footer.textContent()).toBe("0 records (filtered: File transfer)");
    await dialog.getByText("No audit records found").waitFor();
    expect(await app.fake((f) => f.callsOf("get_audit_events").map((c) => c.args))).toEqual([
      { limit: 500, eventTypeFilter: null },
      { limit: 500, eventTypeFilter: "AuthAttempt" },
      { limit: 500, eventTypeFilter: "FileTransfer" },
    ]);
    expect(await dialog.getByRole("button", { name: "Export CSV" }).isDisabled()).toBe(true);
    expect(await dialog.getByRole("button", { name: "Clear" }).isDisabled()).toBe(true);
    await app.page.close();
  });

  it("exports to the path chosen in the save dialog; a cancelled dialog exports nothing", async () => {
    const app = await openApp(b, { settings: done }, { setup: seed });
    const dialog = await openPanel(app, "Audit", "Audit Log");
    const exportBtn = dialog.getByRole("button", { name: "Export CSV" });
    await expect.poll(() => exportBtn.isEnabled()).toBe(true);
    await exportBtn.click();
    await expect.poll(() => app.fake((f) => f.callsOf("plugin:dialog|save").length)).toBe(1);
    expect(await app.fake((f) => f.callsOf("export_audit_csv").length)).toBe(0);
    const save = await app.fake((f) => f.callsOf("plugin:dialog|save")[0].args as { options: { defaultPath: string } });
    expect(save.options.defaultPath).toMatch(/^audit-export-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.csv$/);
    await app.fake((f) => (f.saveDialogAnswer = "/home/me/audit.csv"));
    await exportBtn.click();
    await dialog.getByText("Exported 3 records to /home/me/audit.csv").waitFor();
    expect(await app.fake((f) => f.callsOf("export_audit_csv").map((c) => c.args))).toEqual([{ outputPath: "/home/me/audit.csv" }]);
    await app.page.close();
  });

  it("without a save dialog it writes the bare file name; a refusal is worded from the backend's text", async () => {
    const app = await openApp(b, { settings: done }, { setup: seed });
    await app.fake((f) => f.fail("plugin:dialog|save", "dialog.save not allowed"));
    const dialog = await openPanel(app, "Audit", "Audit Log");
    const exportBtn = dialog.getByRole("button", { name: "Export CSV" });
    await expect.poll(() => exportBtn.isEnabled()).toBe(true);
    await exportBtn.click();
    await expect.poll(() => app.fake((f) => f.callsOf("export_audit_csv").length)).toBe(1);
    const path = await app.fake((f) => f.callsOf("export_audit_csv")[0].args.outputPath as string);
    expect(path).toMatch(/^audit-export-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.csv$/);
    await app.fake((f) => f.fail("export_audit_csv", "failed to write CSV: Permission denied (os error 13)"));
    await exportBtn.click();
    await dialog.getByText("Export failed. The file could not be written: permission denied").waitFor();
    // Clear asks first, naming every record that goes (not only those a filter shows); a
    // cancelled question clears nothing.
    await dialog.getByRole("combobox").selectOption("AuthAttempt");
    await expect.poll(() => dialog.getByTestId("audit-footer").textContent()).toMatch(/^1 record/);
    await dialog.getByRole("button", { name: "Clear" }).click();
    const question = dialog.getByRole("alertdialog");
    await question.getByText("Delete all 3 audit records? This cannot be undone.").waitFor();
    await question.getByRole("button", { name: "Cancel" }).click();
    expect(await question.count()).toBe(0);
    expect(await app.fake((f) => f.callsOf("clear_audit_log").length)).toBe(0);
    // Confirmed, it empties the list without a reload.
    await dialog.getByRole("button", { name: "Clear" }).click();
    await question.getByRole("button", { name: "Delete" }).click();
    await dialog.getByText("No audit records found").waitFor();
    expect(await app.fake((f) => f.callsOf("clear_audit_log").length)).toBe(1);
    await app.page.close();
  });
});
