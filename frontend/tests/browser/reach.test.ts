// At the window's opening size every control of the host's screens can be
// reached as a person reaches it: by turning the wheel over the page until it
// shows, then clicking it where it is, uncovered.
import { describe, expect, it } from "vitest";
import type { Locator, Page } from "playwright-core";
import { sharedBrowser, openApp, type AppPage } from "./harness";

const b = sharedBrowser();
const OPENING = { width: 1280, height: 800 };

// Turns the wheel over the middle of the window until `target` lies wholly
// inside it; true when it does and the point at its middle is the target's.
async function reachByWheel(page: Page, target: Locator): Promise<boolean> {
  for (let turn = 0; turn < 40; turn++) {
    // A panel that opens slides in: its place counts once it stands still.
    let box = await target.boundingBox();
    for (let again = await target.boundingBox(); JSON.stringify(again) !== JSON.stringify(box); again = await target.boundingBox()) {
      box = again;
      await page.waitForTimeout(100);
    }
    if (box && box.y >= 0 && box.y + box.height <= OPENING.height && box.x >= 0 && box.x + box.width <= OPENING.width) {
      return target.evaluate((el, p) => {
        const hit = document.elementFromPoint(p.x, p.y);
        return hit !== null && (hit === el || el.contains(hit));
      }, { x: box.x + box.width / 2, y: box.y + box.height / 2 });
    }
    await page.mouse.move(OPENING.width / 2, OPENING.height / 2);
    await page.mouse.wheel(0, box && box.y < 0 ? -120 : 120);
    await page.waitForTimeout(50);
  }
  return false;
}

const connected = { type: "Connected", remote_addr: "10.0.0.9:50123 [relay]", mode: "host", relayed: true } as const;

async function hostSession(app: AppPage) {
  await app.page.getByTestId("host-session-view").waitFor();
  await app.fake((f) => f.emit("viewer-joined", { id: "10.0.0.9:50123 [relay]" }));
  await app.page.getByTestId("viewer-count").filter({ hasText: "1 / 5" }).waitFor();
}

describe("the host's controls at the opening size", () => {
  it.each(["en", "tr"])("in %s, Stop Hosting and the file buttons of a session with its panels open", async (language) => {
    const app = await openApp(b, { settings: { onboarding_completed: true, language }, status: connected }, { viewport: OPENING });
    await hostSession(app);
    const files = app.page.getByTestId("host-session-view").getByRole("button", { name: language === "tr" ? "Dosyalar" : "Files", exact: true });
    expect(await reachByWheel(app.page, files)).toBe(true);
    await files.click();
    await app.page.getByTestId("files-panel").waitFor();
    const chat = app.page.getByTestId("host-session-view").getByRole("button", { name: language === "tr" ? "Sohbet" : "Chat", exact: true });
    expect(await reachByWheel(app.page, chat)).toBe(true);
    await chat.click();
    // The file panel's own button that offers a file, and the end of hosting below everything.
    const choose = app.page.getByTestId("files-panel").getByRole("button").last();
    expect(await reachByWheel(app.page, choose)).toBe(true);
    const stop = app.page.getByRole("button", { name: language === "tr" ? "Barındırmayı Durdur" : "Stop Hosting", exact: true });
    expect(await reachByWheel(app.page, stop)).toBe(true);
    await app.page.close();
  });

  it("an offer's answers while the page is scrolled to its end", async () => {
    const app = await openApp(b, { settings: { onboarding_completed: true }, status: connected }, { viewport: OPENING });
    await hostSession(app);
    const stop = app.page.getByRole("button", { name: "Stop Hosting", exact: true });
    expect(await reachByWheel(app.page, stop)).toBe(true);
    await app.fake((f) => {
      f.pendingOffer = { transfer_id: "t1" };
      f.emit("file-transfer-request", { transfer_id: "t1", filename: "quarterly-report.pdf", total_size: 2_400_000, total_chunks: 40 });
    });
    const offer = app.page.getByTestId("file-offer");
    await offer.waitFor();
    for (const answer of [offer.getByRole("button").first(), offer.getByRole("button").last()])
      expect(await reachByWheel(app.page, answer)).toBe(true);
    await app.page.close();
  });

  it("Stop Hosting while listening, with the connection ID shown", async () => {
    const app = await openApp(b, { settings: { onboarding_completed: true, language: "tr" }, status: { type: "Listening", addr: "0.0.0.0:4433" } }, { viewport: OPENING });
    await app.page.getByTestId("home-screen").getByRole("group").getByRole("button").nth(0).click();
    await app.page.getByTestId("listening-panel").waitFor();
    const stop = app.page.getByRole("button", { name: "Barındırmayı Durdur", exact: true });
    expect(await reachByWheel(app.page, stop)).toBe(true);
    await app.page.close();
  });
});
