// The Turkish screen as a person reads it: the page names its language, so
// upper-case headings take the Turkish dotted capital; what the backend
// refuses in English is said in Turkish; and what waits for the host's answer
// is where the host sees it.
import { describe, expect, it } from "vitest";
import { sharedBrowser, openApp } from "./harness";

const b = sharedBrowser();

const done = { onboarding_completed: true };
const ADDR = "192.168.1.20:4433";

describe("the page's language", () => {
  it.each([
    ["en", "DEVICE FINGERPRINT"],
    ["tr", "CİHAZ PARMAK İZİ"],
  ])("%s: <html lang> names it and the upper-case heading reads %j", async (language, heading) => {
    const app = await openApp(b, { settings: { ...done, language } });
    await app.page.getByTestId("home-screen").waitFor();
    await expect.poll(() => app.page.evaluate(() => document.documentElement.lang)).toBe(language);
    const shown = await app.page.getByTestId("home-screen").locator(".uppercase").first().evaluate((el) => (el as HTMLElement).innerText);
    expect(shown).toBe(heading);
    await app.page.close();
  });

  it("follows a switch of the language at once", async () => {
    const app = await openApp(b, { settings: { ...done, language: "en" } });
    await app.page.getByTestId("home-screen").waitFor();
    await app.page.getByTestId("management").getByRole("button").nth(2).click();
    await app.page.getByRole("dialog").getByRole("button", { name: "Türkçe" }).click();
    await expect.poll(() => app.page.evaluate(() => document.documentElement.lang)).toBe("tr");
    await app.page.close();
  });
});

// What the backend refuses with, how the connect screen is made to meet it,
// and what the Turkish screen says.
const REFUSALS: { name: string; tab: number; input: string; fail?: string; words: string }[] = [
  { name: "an ID no host holds", tab: 0, input: "957714590", words: "Bu kimlikle şu anda kayıtlı bir ana bilgisayar yok" },
  { name: "a malformed address", tab: 1, input: "10.0.0.1:4433", fail: "Invalid address: invalid socket address syntax", words: "Bu, 192.168.1.5:4433 biçiminde bir adres değil" },
  { name: "a host busy with another viewer", tab: 1, input: ADDR, fail: "Connection failed (direct + relay): connection failed: connection closed by peer: host busy", words: "Ana bilgisayar başka bir izleyiciyle meşgul. Daha sonra yeniden deneyin." },
  { name: "a host that does not answer", tab: 1, input: "10.0.0.1:4433", words: "Ana bilgisayara bağlanılamadı: karşı taraf zamanında yanıt vermedi" },
  { name: "an unreachable rendezvous server", tab: 0, input: "123456789", fail: "Failed to connect to rendezvous server: connection failed: signaling connect: could not resolve to any address", words: "Buluşma sunucusuna ulaşılamıyor: sunucunun adı bulunamıyor" },
];

describe("the backend's refusals in Turkish", () => {
  it.each(REFUSALS)("$name", async ({ tab, input, fail, words }) => {
    const app = await openApp(b, { settings: { ...done, language: "tr" } });
    if (fail) await app.fakeWith((f, text) => f.fail(text.startsWith("Invalid") || text.startsWith("Connection") ? "connect_to_peer" : "connect_via_id", text), fail);
    await app.page.getByTestId("home-screen").getByRole("group").getByRole("button").nth(1).click();
    await app.page.getByRole("tab").nth(tab).click();
    await app.page.getByTestId("connect-input").fill(input);
    await app.page.getByTestId("connect-input").press("Enter");
    const alert = app.page.getByRole("alert");
    await alert.waitFor();
    expect((await alert.textContent())?.trim()).toBe(words);
    // Nothing is left in English, and the backend's text reaches the page unchanged.
    expect(await alert.getByTestId("error-detail").count()).toBe(0);
    const backend = (await alert.locator("[data-error]").getAttribute("data-error")) ?? "";
    expect(backend).toBe(fail ?? (tab === 0 ? "Peer lookup failed: connection failed: peer not found: no host is registered under this connection ID" : "Connection failed: timed out"));
    await app.page.close();
  });

  it("a text it cannot word is kept whole, marked as English, under a Turkish sentence", async () => {
    const app = await openApp(b, { settings: { ...done, language: "tr" } });
    await app.fake((f) => f.fail("connect_to_peer", "Connection failed: quantum flux"));
    await app.page.getByTestId("home-screen").getByRole("group").getByRole("button").nth(1).click();
    await app.page.getByRole("tab").nth(1).click();
    await app.page.getByTestId("connect-input").fill(ADDR);
    await app.page.getByTestId("connect-input").press("Enter");
    const detail = app.page.getByRole("alert").getByTestId("error-detail");
    await detail.waitFor();
    expect(await detail.textContent()).toBe("Connection failed: quantum flux");
    expect(await detail.getAttribute("lang")).toBe("en");
    expect(await app.page.getByRole("alert").textContent()).toContain("Ana bilgisayara bağlanılamadı");
    await app.page.close();
  });
});

describe("the host's incoming file", () => {
  it("is offered at the top of the window, whatever the page below holds", async () => {
    const app = await openApp(
      b,
      { settings: { ...done, language: "tr" }, status: { type: "Connected", remote_addr: "10.0.0.9:50123", mode: "host", relayed: false } },
      { viewport: { width: 1280, height: 800 } },
    );
    await app.page.getByTestId("host-session-view").waitFor();
    await app.fake((f) => {
      f.emit("viewer-joined", { id: "10.0.0.9:50123" });
      f.pendingOffer = { transfer_id: "t1" };
      f.emit("file-transfer-request", { transfer_id: "t1", filename: "report.pdf", total_size: 2048, total_chunks: 1 });
    });
    const card = app.page.getByTestId("file-offer");
    await card.waitFor();
    for (const name of ["Kabul Et", "Reddet"]) {
      const box = await card.getByRole("button", { name }).boundingBox();
      expect(box).not.toBeNull();
      expect(box!.y).toBeGreaterThanOrEqual(0);
      expect(box!.y + box!.height).toBeLessThanOrEqual(400);
    }
    // Nothing lies over it: a click on Accept answers the offer.
    await card.getByRole("button", { name: "Kabul Et" }).click();
    await expect.poll(() => app.fake((f) => f.callsOf("respond_file_transfer").map((c) => c.args))).toEqual([{ transferId: "t1", accepted: true }]);
    await card.waitFor({ state: "detached" });
    await app.page.close();
  });
});

describe("the host's connection ID while the rendezvous server is away", () => {
  it("says the ID cannot be reached now and shows it again once it is registered anew", async () => {
    const app = await openApp(b, { settings: { ...done, language: "tr" }, status: { type: "Listening", addr: "0.0.0.0:4433" } });
    await app.page.getByTestId("home-screen").getByRole("group").getByRole("button").nth(0).click();
    await app.page.getByRole("button", { name: "Bağlantı Kimliği Al" }).click();
    const id = app.page.getByTestId("connection-id");
    await expect.poll(() => id.textContent()).toBe("482 915 736");
    const notice = app.page.getByTestId("registration-unreachable");
    const tell = (payload: { connection_id: string; reachable: boolean }) => app.fakeWith((f, p) => f.emit("registration-state", p), payload);

    await tell({ connection_id: "482915736", reachable: false });
    await notice.waitFor();
    expect(await notice.textContent()).toContain("Buluşma sunucusuna ulaşılamıyor");
    expect(await id.count()).toBe(0);
    // Word of another registration's ID changes nothing.
    await tell({ connection_id: "111222333", reachable: true });
    await app.page.waitForTimeout(200);
    expect(await notice.count()).toBe(1);
    await tell({ connection_id: "482915736", reachable: true });
    await notice.waitFor({ state: "detached" });
    expect(await id.textContent()).toBe("482 915 736");
    await app.page.close();
  });
});
