import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launch, openApp, FP_HOST, type AppPage, type Browser } from "./harness";

let b: Browser;
beforeAll(async () => {
  b = await launch();
});
afterAll(async () => {
  await b?.close();
});

const ADDR = "192.168.1.20:4433";
const settings = { onboarding_completed: true };

async function openViewer(mode = "viewer", viewport?: { width: number; height: number }): Promise<AppPage> {
  const app = await openApp(b, { settings, status: { type: "Connected", remote_addr: ADDR, mode, relayed: false } }, { viewport });
  await app.page.getByTestId("viewer-session-view").waitFor();
  return app;
}

// Sends one JPEG picture of the given size as a "frame" event and waits until it is drawn.
async function sendFrame(app: AppPage, width: number, height: number) {
  await app.page.evaluate(
    ([w, h]) => {
      const c = document.createElement("canvas");
      c.width = w;
      c.height = h;
      const ctx = c.getContext("2d")!;
      ctx.fillStyle = "#2563eb";
      ctx.fillRect(0, 0, w, h);
      window.__VZR_FAKE__!.emit("frame", { frame: c.toDataURL("image/jpeg").split(",")[1], width: w, height: h });
    },
    [width, height],
  );
  const screen = app.page.getByTestId("remote-screen");
  await expect.poll(() => screen.evaluate((c: HTMLCanvasElement) => `${c.width}x${c.height}`)).toBe(`${width}x${height}`);
}

const inputs = (app: AppPage) => app.fake((f) => f.callsOf("send_input").map((c) => (c.args as { params: unknown }).params));
const clearCalls = (app: AppPage) => app.fake((f) => void (f.calls = []));

describe("viewer screen", () => {
  it.each([
    [1920, 1080],
    [640, 360],
    [1000, 1000],
    [800, 1600],
  ])("fits a %ix%i picture into the screen area keeping its aspect ratio, and maps the pointer onto its pixels", async (w, h) => {
    const app = await openViewer();
    await sendFrame(app, w, h);
    const area = (await app.page.getByTestId("screen-area").boundingBox())!;
    const box = (await app.page.getByTestId("remote-screen").boundingBox())!;
    const scale = Math.min(area.width / w, area.height / h);
    expect(box.width).toBe(Math.floor(w * scale));
    expect(box.height).toBe(Math.floor(h * scale));
    // Centred: letterboxed on one axis, filling the other.
    expect(Math.abs(box.x - area.x - (area.width - box.width) / 2)).toBeLessThanOrEqual(1);
    expect(Math.abs(box.y - area.y - (area.height - box.height) / 2)).toBeLessThanOrEqual(1);
    await clearCalls(app);
    const points = [
      [0.25, 0.5],
      [0.999, 0.001],
    ];
    // Mouse events carry whole client pixels.
    const pixels = points.map(([fx, fy]) => [Math.floor(box.x + box.width * fx), Math.ceil(box.y + box.height * fy)]);
    for (const [px, py] of pixels) await app.page.mouse.move(px, py);
    const expected = pixels.map(([px, py]) => ({
      eventType: "mouseMove",
      x: Math.round(((px - box.x) * w) / box.width),
      y: Math.round(((py - box.y) * h) / box.height),
    }));
    await expect.poll(() => inputs(app)).toEqual(expected);
    await app.page.close();
  });

  it("refits after a window resize and on a picture of a new size", async () => {
    const app = await openViewer();
    await sendFrame(app, 1280, 720);
    await app.page.setViewportSize({ width: 700, height: 600 });
    const area = (await app.page.getByTestId("screen-area").boundingBox())!;
    const scale = Math.min(area.width / 1280, area.height / 720);
    await expect.poll(async () => (await app.page.getByTestId("remote-screen").boundingBox())!.width).toBe(Math.floor(1280 * scale));
    await sendFrame(app, 720, 1280);
    const s2 = Math.min(area.width / 720, area.height / 1280);
    await expect.poll(async () => (await app.page.getByTestId("remote-screen").boundingBox())!.height).toBe(Math.floor(1280 * s2));
    await app.page.close();
  });

  it("sends pointer events only after the first frame, and keys before it", async () => {
    const app = await openViewer();
    const screen = app.page.getByTestId("remote-screen");
    await screen.focus();
    const box = (await app.page.getByTestId("screen-area").boundingBox())!;
    await app.page.mouse.move(box.x + 50, box.y + 50);
    await app.page.mouse.wheel(0, 100);
    await screen.press("a");
    await expect.poll(() => inputs(app)).toEqual([
      { eventType: "key", keyCode: 65, scanCode: 65, modifiers: 0, action: 1 },
      { eventType: "key", keyCode: 65, scanCode: 65, modifiers: 0, action: 2 },
    ]);
    await app.page.close();
  });

  it("maps buttons and wheel turns", async () => {
    const app = await openViewer();
    await sendFrame(app, 1920, 1080);
    const screen = app.page.getByTestId("remote-screen");
    const box = (await screen.boundingBox())!;
    const cx = box.x + box.width / 2;
    const cy = box.y + box.height / 2;
    await clearCalls(app);
    await screen.evaluate(
      (c, [x, y]) => {
        for (const button of [1, 2, 3, 4, 0, 9]) {
          c.dispatchEvent(new MouseEvent("mousedown", { button, clientX: x, clientY: y, bubbles: true }));
          c.dispatchEvent(new MouseEvent("mouseup", { button, clientX: x, clientY: y, bubbles: true }));
        }
        for (const [dx, dy] of [[0, 100], [0, -40], [120, 0], [-1, 0]]) {
          c.dispatchEvent(new WheelEvent("wheel", { deltaX: dx, deltaY: dy, clientX: x, clientY: y, bubbles: true, cancelable: true }));
        }
      },
      [cx, cy],
    );
    const at = { x: 960, y: 540 };
    const press = (button: number) => [
      { eventType: "mouseButton", button, action: 1, ...at },
      { eventType: "mouseButton", button, action: 2, ...at },
    ];
    await expect.poll(() => inputs(app)).toEqual([
      ...press(3),
      ...press(2),
      ...press(4),
      ...press(5),
      ...press(1),
      ...press(1),
      { eventType: "mouseScroll", deltaX: 0, deltaY: 3, ...at },
      { eventType: "mouseScroll", deltaX: 0, deltaY: -3, ...at },
      { eventType: "mouseScroll", deltaX: 3, deltaY: 0, ...at },
      { eventType: "mouseScroll", deltaX: -3, deltaY: 0, ...at },
    ]);
    await app.page.close();
  });

  it("forwards modifier keys and keeps the local shortcuts on this side", async () => {
    const app = await openViewer();
    const screen = app.page.getByTestId("remote-screen");
    await screen.focus();
    const kb = app.page.keyboard;
    await kb.down("Control");
    await kb.down("Alt");
    await kb.press("Delete");
    await kb.up("Alt");
    await kb.down("Shift");
    await kb.press("KeyX");
    await kb.up("Shift");
    await kb.up("Control");
    await expect.poll(() => inputs(app)).toEqual([
      { eventType: "key", keyCode: 17, scanCode: 17, modifiers: 2, action: 1 },
      { eventType: "key", keyCode: 18, scanCode: 18, modifiers: 6, action: 1 },
      { eventType: "key", keyCode: 46, scanCode: 46, modifiers: 6, action: 1 },
      { eventType: "key", keyCode: 46, scanCode: 46, modifiers: 6, action: 2 },
      { eventType: "key", keyCode: 18, scanCode: 18, modifiers: 2, action: 2 },
      { eventType: "key", keyCode: 16, scanCode: 16, modifiers: 3, action: 1 },
      { eventType: "key", keyCode: 88, scanCode: 88, modifiers: 3, action: 1 },
      { eventType: "key", keyCode: 88, scanCode: 88, modifiers: 3, action: 2 },
      { eventType: "key", keyCode: 16, scanCode: 16, modifiers: 2, action: 2 },
      { eventType: "key", keyCode: 17, scanCode: 17, modifiers: 0, action: 2 },
    ]);
    // Ctrl+Shift+D ends the session; no key event for the letter.
    await clearCalls(app);
    await kb.press("Control+Shift+KeyD");
    await app.page.getByTestId("home-screen").waitFor();
    expect((await inputs(app)).filter((p) => (p as { keyCode?: number }).keyCode === 68)).toEqual([]);
    expect(await app.fake((f) => f.callsOf("disconnect").length)).toBe(1);
    await app.page.close();
  });

  it("Escape ends the session and F11 toggles fullscreen, neither reaching the host", async () => {
    const app = await openViewer();
    const screen = app.page.getByTestId("remote-screen");
    await screen.focus();
    await app.page.keyboard.press("F11");
    await expect.poll(() => app.fake((f) => f.fullscreen)).toBe(true);
    await app.page.getByRole("button", { name: "Exit Fullscreen (F11)" }).waitFor();
    await screen.focus();
    await app.page.keyboard.press("Escape");
    await app.page.getByTestId("home-screen").waitFor();
    expect(await inputs(app)).toEqual([]);
    expect(await app.fake((f) => f.callsOf("plugin:window|set_fullscreen").map((c) => c.args))).toEqual([
      { label: "main", value: true },
      { label: "main", value: false },
    ]);
    await app.page.close();
  });

  it("a support viewer shows the picture but sends no input", async () => {
    const app = await openViewer("support-viewer");
    await sendFrame(app, 1920, 1080);
    const screen = app.page.getByTestId("remote-screen");
    const box = (await screen.boundingBox())!;
    await app.page.mouse.click(box.x + 10, box.y + 10);
    await screen.focus();
    await app.page.keyboard.press("a");
    await app.fake((f) => f.emit("cursor-update", { x: 10, y: 10, shape: "bogus", visible: true }));
    await app.page.getByTestId("cursor-overlay").waitFor();
    expect(await app.page.getByTestId("cursor-icon").getAttribute("data-shape")).toBe("bogus");
    await app.fake((f) => f.emit("cursor-update", { x: 10, y: 10, shape: "text", visible: false }));
    await app.page.getByTestId("cursor-overlay").waitFor({ state: "detached" });
    expect(await inputs(app)).toEqual([]);
    await app.page.close();
  });

  it("draws only the newest of frames that arrive faster than they decode", async () => {
    const app = await openViewer();
    await sendFrame(app, 320, 200);
    // Ten pictures of growing width in one go: the last one is the one shown.
    await app.page.evaluate(() => {
      for (let i = 1; i <= 10; i++) {
        const c = document.createElement("canvas");
        c.width = 320 + i * 8;
        c.height = 200;
        c.getContext("2d")!.fillRect(0, 0, c.width, 200);
        window.__VZR_FAKE__!.emit("frame", { frame: c.toDataURL("image/jpeg").split(",")[1], width: c.width, height: 200 });
      }
    });
    const screen = app.page.getByTestId("remote-screen");
    await expect.poll(() => screen.evaluate((c: HTMLCanvasElement) => c.width)).toBe(400);
    await app.page.close();
  });

  it("warns from the tenth undecodable frame in a row on", async () => {
    const app = await openViewer();
    const warnings: string[] = [];
    app.page.on("console", (m) => m.type() === "warning" && warnings.push(m.text()));
    await app.page.evaluate(async () => {
      for (let i = 0; i < 11; i++) {
        window.__VZR_FAKE__!.emit("frame", { frame: `bad${i}`, width: 10, height: 10 });
        await new Promise((r) => setTimeout(r, 20));
      }
    });
    await expect.poll(() => warnings.filter((w) => w.startsWith("SessionView:"))).toEqual([
      "SessionView: 10 consecutive bad frames received",
      "SessionView: 11 consecutive bad frames received",
    ]);
    await app.page.close();
  });
});

describe("viewer toolbar", () => {
  const bar = (app: AppPage) => app.page.getByRole("group", { name: "Session controls" });

  it("switches clipboard, audio, pause and recording after their commands succeed", async () => {
    const app = await openViewer();
    const clip = bar(app).getByRole("button", { name: "Clipboard ON" });
    await clip.click();
    await bar(app).getByRole("button", { name: "Clipboard OFF" }).waitFor();
    expect(await bar(app).getByRole("button", { name: "Clipboard OFF" }).getAttribute("aria-pressed")).toBe("false");
    await app.fake((f) => f.fail("toggle_audio", "No active session"));
    await bar(app).getByRole("button", { name: "Audio ON" }).click();
    await expect.poll(() => app.fake((f) => f.callsOf("toggle_audio").length)).toBe(1);
    expect(await bar(app).getByRole("button", { name: "Audio ON" }).count()).toBe(1);
    await bar(app).getByRole("button", { name: "Pause (Ctrl+Shift+P)" }).click();
    await bar(app).getByRole("button", { name: "Resume (Ctrl+Shift+P)" }).getByText("Resume").waitFor();
    await bar(app).getByRole("button", { name: "Start Recording" }).click();
    await bar(app).getByRole("button", { name: "Stop Recording" }).getByText("Stop").waitFor();
    // The same switches by their shortcuts.
    await app.page.getByTestId("remote-screen").focus();
    await app.page.keyboard.press("Control+Shift+KeyC");
    await bar(app).getByRole("button", { name: "Clipboard ON" }).waitFor();
    await app.page.keyboard.press("Control+Shift+KeyR");
    await bar(app).getByRole("button", { name: "Start Recording" }).waitFor();
    await app.page.keyboard.press("Control+Shift+KeyF");
    await app.page.getByTestId("files-panel").waitFor();
    await app.page.keyboard.press("Control+Shift+KeyM");
    await app.page.getByTestId("chat-panel").waitFor();
    expect(await app.fake((f) => f.appCalls().filter((c) => /^(toggle|pause|resume|start_rec|stop_rec)/.test(c.cmd)).map((c) => [c.cmd, c.args]))).toEqual([
      ["toggle_clipboard_sync", { enabled: false }],
      ["toggle_audio", { enabled: false }],
      ["pause_session", {}],
      ["start_recording", {}],
      ["toggle_clipboard_sync", { enabled: true }],
      ["stop_recording", {}],
    ]);
    // Ctrl and Shift reach the host; the letters of the shortcuts do not.
    const codes = (await inputs(app)).map((p) => (p as { keyCode: number }).keyCode);
    expect(codes.filter((c) => ![16, 17].includes(c))).toEqual([]);
    await app.page.close();
  });

  it("paused, the picture stands still; resumed, the newest picture shows", async () => {
    const app = await openViewer();
    await sendFrame(app, 640, 360);
    await bar(app).getByRole("button", { name: "Pause (Ctrl+Shift+P)" }).click();
    await bar(app).getByRole("button", { name: "Resume (Ctrl+Shift+P)" }).waitFor();
    await app.page.evaluate(() => {
      const c = document.createElement("canvas");
      c.width = 320;
      c.height = 180;
      window.__VZR_FAKE__!.emit("frame", { frame: c.toDataURL("image/jpeg").split(",")[1], width: 320, height: 180 });
    });
    const size = () => app.page.getByTestId("remote-screen").evaluate((c: HTMLCanvasElement) => `${c.width}x${c.height}`);
    await app.page.waitForTimeout(500);
    expect(await size()).toBe("640x360");
    // The toolbar says the picture is paused and gives no rate for it, while the host's data
    // still flows.
    const flowing = (uptime: number) =>
      app.fakeWith((f, m) => (f.metrics = m), {
        uptime_secs: uptime, frames_captured: 0, capture_fps: 0, frames_encoded: 0, encode_fps: 0, frames_dropped: 0, avg_encode_us: 0, max_encode_us: 0,
        frames_sent: 0, frames_decoded: 31 * uptime, avg_decode_us: 2000, frames_delivered: 31 * uptime, bytes_sent_total: 0, bytes_received_total: 62_000 * uptime, rtt_ms: 0, paused: true,
      });
    const line = app.page.getByTestId("status-line");
    for (const uptime of [20, 21, 22]) {
      await flowing(uptime);
      await app.page.waitForTimeout(1100);
    }
    await line.getByTestId("viewer-paused").getByText("Paused").waitFor();
    expect(await line.textContent()).not.toMatch(/fps|↓/);
    await bar(app).getByRole("button", { name: "Resume (Ctrl+Shift+P)" }).click();
    await expect.poll(size).toBe("320x180");
    await app.page.close();
  });

  it("in fullscreen the bar hides 2 s after the pointer leaves the top edge, and a dropped connection leaves fullscreen", async () => {
    const app = await openApp(b, { settings, status: { type: "Connected", remote_addr: ADDR, mode: "viewer", relayed: false } }, { clock: true });
    await app.page.getByTestId("viewer-session-view").waitFor();
    await bar(app).getByRole("button", { name: "Fullscreen (F11)" }).click();
    await bar(app).getByRole("button", { name: "Exit Fullscreen (F11)" }).waitFor();
    const toolbar = app.page.getByTestId("viewer-toolbar");
    const hidden = () => toolbar.evaluate((el) => el.className.includes("opacity-0"));
    await app.page.mouse.move(400, 400);
    await app.page.clock.runFor(1999);
    expect(await hidden()).toBe(false);
    await app.page.clock.runFor(1);
    await expect.poll(hidden).toBe(true);
    await app.page.mouse.move(400, 10);
    await expect.poll(hidden).toBe(false);
    await app.fake((f) => f.setStatus({ type: "Disconnected" }));
    await app.page.clock.runFor(3000);
    await expect.poll(() => app.fake((f) => f.fullscreen)).toBe(false);
    await app.page.close();
  });

  it("shows the round-trip time in yellow above 100 ms and hides it at 0", async () => {
    const app = await openApp(b, { settings, status: { type: "Connected", remote_addr: ADDR, mode: "viewer", relayed: true } }, { clock: true });
    await app.page.getByTestId("viewer-session-view").waitFor();
    const base = { uptime_secs: 10, frames_captured: 0, capture_fps: 0, frames_encoded: 0, encode_fps: 0, frames_dropped: 3, avg_encode_us: 0, max_encode_us: 0, frames_sent: 0, frames_decoded: 0, avg_decode_us: 0, frames_delivered: 0, bytes_sent_total: 0, bytes_received_total: 1_000_000, paused: false };
    const line = app.page.getByTestId("status-line");
    for (const [rtt, shown, yellow] of [[150, "150ms", true], [100, "100ms", false], [0, null, false]] as const) {
      await app.fakeWith((f, m) => (f.metrics = m), { ...base, rtt_ms: rtt });
      await app.page.clock.runFor(1000);
      if (shown === null) {
        await expect.poll(() => line.getByTestId("rtt").count()).toBe(0);
      } else {
        await expect.poll(() => line.getByTestId("rtt").textContent()).toBe(shown);
        expect(await line.getByTestId("rtt").getAttribute("class")).toContain(yellow ? "text-yellow" : "text-gray");
      }
    }
    expect(await line.textContent()).toContain("3 drop");
    expect(await line.textContent()).toContain("relay");
    await app.page.close();
  });
});

describe("side panels", () => {
  it("chat sends the trimmed text, ignores blanks and keeps Escape in its field", async () => {
    const app = await openViewer();
    await app.page.getByRole("button", { name: "Chat (Ctrl+Shift+M)" }).click();
    const panel = app.page.getByTestId("chat-panel");
    await panel.getByText("No messages yet").waitFor();
    const input = panel.getByRole("textbox");
    await input.fill("   ");
    expect(await panel.getByRole("button", { name: "Send" }).isDisabled()).toBe(true);
    await input.press("Enter");
    await input.fill("  hello there  ");
    await input.press("Enter");
    await panel.getByTestId("chat-message").getByText("hello there").waitFor();
    expect(await input.inputValue()).toBe("");
    await input.press("Escape");
    expect(await app.page.getByTestId("viewer-session-view").count()).toBe(1);
    expect(await app.fake((f) => f.callsOf("send_chat_message").map((c) => c.args))).toEqual([{ content: "hello there" }]);
    await app.fake((f) => f.emit("chat-message", { timestamp_us: 5, sender_name: "HOST-PC", content: "hi back", is_local: false }));
    await panel.getByText("hi back").waitFor();
    await app.page.close();
  });

  it("files: sends the chosen file and follows its progress to completion", async () => {
    const app = await openViewer();
    await app.page.getByRole("button", { name: "File Transfer (Ctrl+Shift+F)" }).click();
    const panel = app.page.getByTestId("files-panel");
    await panel.getByRole("button", { name: "Select File to Send" }).click();
    await expect.poll(() => app.fake((f) => f.callsOf("send_file").map((c) => c.args))).toEqual([{ path: "C:\\Users\\me\\report.pdf" }]);
    expect(await app.fake((f) => f.callsOf("plugin:dialog|open").map((c) => c.args))).toEqual([{ options: { multiple: false, title: "Select file to send" } }]);
    await app.fake((f) => {
      f.transfer = { transfer_id: "xfer-1", filename: "report.pdf", total_bytes: 1000, bytes_transferred: 425, chunks_completed: 3, total_chunks: 8, speed_bps: 12_000_000, state: "sending" };
    });
    const bar = panel.getByRole("progressbar");
    await expect.poll(() => bar.getAttribute("aria-valuenow")).toBe("43");
    const text = await panel.getByTestId("transfer-progress").textContent();
    expect(text).toContain("43%");
    expect(text).toContain("3/8 chunks");
    expect(text).toContain("1.5 MB/s");
    await app.fake((f) => {
      f.transfer = { ...f.transfer!, bytes_transferred: 1000, chunks_completed: 8, state: "complete" };
      f.emit("file-transfer-complete");
    });
    await panel.getByText("Transfer complete").waitFor();
    // A second send on the same connection is refused with the backend's text.
    await panel.getByRole("button", { name: "Send Another" }).click();
    await panel.getByText("Transfer cipher already consumed (transfer in progress?)").waitFor();
    await panel.getByRole("button", { name: "Dismiss" }).click();
    await panel.getByRole("button", { name: "Select File to Send" }).waitFor();
    expect(await app.fake((f) => f.callsOf("cancel_file_transfer").length)).toBe(0);
    await app.page.close();
  });

  it.each([
    ["en", "File Transfer (Ctrl+Shift+F)", "Transfer failed"],
    ["tr", "Dosya Aktarımı (Ctrl+Shift+F)", "Aktarım başarısız"],
  ])("files (%s): opened by %s, a failed record reads %s", async (language, button, text) => {
    const app = await openApp(b, { settings: { ...settings, language }, status: { type: "Connected", remote_addr: ADDR, mode: "viewer", relayed: false } });
    await app.page.getByTestId("viewer-session-view").waitFor();
    await app.page.getByRole("button", { name: button }).click();
    await app.fake((f) => {
      f.transfer = { transfer_id: "xfer-1", filename: "a.bin", total_bytes: 0, bytes_transferred: 0, chunks_completed: 0, total_chunks: 0, speed_bps: 0, state: "failed" };
    });
    await app.page.getByTestId("files-panel").getByText(text).waitFor();
    await app.page.close();
  });

  it("an incoming file offer: a later one replaces it, Accept answers it and opens the files panel", async () => {
    const app = await openViewer();
    await app.fake((f) => {
      f.pendingOffer = { transfer_id: "t1" };
      f.emit("file-transfer-request", { transfer_id: "t1", filename: "one.txt", total_size: 100, total_chunks: 1 });
      f.emit("file-transfer-request", { transfer_id: "t2", filename: "two.txt", total_size: 2048, total_chunks: 1 });
    });
    const card = app.page.getByTestId("file-offer");
    await card.getByText("two.txt").waitFor();
    expect(await card.textContent()).toContain("2.0 KB");
    await card.getByRole("button", { name: "Accept" }).click();
    await app.page.getByTestId("files-panel").waitFor();
    expect(await app.fake((f) => f.callsOf("respond_file_transfer").map((c) => c.args))).toEqual([{ transferId: "t2", accepted: true }]);
    await app.page.close();
  });

  it("a dropped file goes to the host; only the first of several", async () => {
    const app = await openViewer();
    await app.fake((f) => f.emit("window://drag-over", { paths: ["/tmp/a.txt"] }));
    await app.page.getByText("Drop files here to transfer").waitFor();
    await app.fake((f) => f.emit("window://drag-drop", { paths: ["/tmp/a.txt", "/tmp/b.txt", "/tmp/c.txt"] }));
    await app.page.getByTestId("drop-overlay").waitFor({ state: "detached" });
    await expect.poll(() => app.fake((f) => f.callsOf("send_file").map((c) => c.args))).toEqual([{ path: "/tmp/a.txt" }]);
    await app.page.close();
  });
});

describe("the first picture of a session", () => {
  // The host sends its key frame once, as the session starts, and nothing
  // more while its screen stays still: here it comes while the fingerprint
  // is being confirmed, before the session view exists.
  const keyFrameOnConfirm = (app: AppPage, size: { w: number; h: number } | null) =>
    app.fakeWith(
      (f, a) =>
        f.on("confirm_fingerprint", (args, fake) => {
          if (args.accepted !== true) return null;
          fake.setStatus({ type: "Connected", remote_addr: a.addr, mode: "viewer", relayed: false });
          if (a.size) {
            const c = document.createElement("canvas");
            c.width = a.size.w;
            c.height = a.size.h;
            const ctx = c.getContext("2d")!;
            ctx.fillStyle = "#16a34a";
            ctx.fillRect(0, 0, c.width, c.height);
            fake.emit("frame", { frame: c.toDataURL("image/jpeg").split(",")[1], width: c.width, height: c.height });
          }
          return null;
        }),
      { addr: ADDR, size },
    );

  async function connect(app: AppPage) {
    await app.page.getByRole("button", { name: "Connect" }).first().click();
    await app.page.getByRole("tab", { name: "Direct IP" }).click();
    await app.page.getByTestId("connect-input").fill(ADDR);
    await app.page.getByRole("button", { name: "Connect", exact: true }).click();
    await app.page.getByRole("dialog").getByRole("button", { name: "Accept & Connect" }).click();
    await app.page.getByTestId("viewer-session-view").waitFor();
  }

  const screenSize = (app: AppPage) =>
    app.page.getByTestId("remote-screen").evaluate((c: HTMLCanvasElement) => `${c.width}x${c.height}`);
  const centrePixel = (app: AppPage) =>
    app.page.getByTestId("remote-screen").evaluate((c: HTMLCanvasElement) => {
      const d = c.getContext("2d")!.getImageData(c.width >> 1, c.height >> 1, 1, 1).data;
      return [d[0], d[1], d[2]];
    });
  const drawnCount = (app: AppPage) => app.page.evaluate(() => window.__VZR_DRAWN__?.count ?? 0);

  it("is drawn although it came before the view was on screen", async () => {
    const app = await openApp(b, { settings, hosts: { [ADDR]: { fingerprint: FP_HOST } } });
    await keyFrameOnConfirm(app, { w: 320, h: 200 });
    await connect(app);
    await expect.poll(() => screenSize(app)).toBe("320x200");
    // #16a34a, give or take the JPEG rounding.
    const [r, g, bl] = await centrePixel(app);
    expect([Math.abs(r - 22), Math.abs(g - 163), Math.abs(bl - 74)].every((d) => d <= 8)).toBe(true);
    expect(app.errors).toEqual([]);
    await app.page.close();
  });

  it("never shows the picture of an earlier session", async () => {
    const app = await openApp(b, { settings, hosts: { [ADDR]: { fingerprint: FP_HOST } } });
    await keyFrameOnConfirm(app, { w: 320, h: 200 });
    await connect(app);
    await expect.poll(() => screenSize(app)).toBe("320x200");
    await expect.poll(() => drawnCount(app)).toBe(1);
    await app.page.getByRole("button", { name: "Disconnect" }).first().click();
    await app.page.getByTestId("home-screen").waitFor();
    // The second session's host sends nothing before the view is up.
    await keyFrameOnConfirm(app, null);
    await connect(app);
    await sendFrame(app, 200, 100);
    expect(await drawnCount(app)).toBe(2);
    expect(await screenSize(app)).toBe("200x100");
    await app.page.close();
  });

  it("keeps a read-only record of the drawing that carries no picture", async () => {
    const app = await openViewer();
    await sendFrame(app, 64, 48);
    await expect.poll(() => drawnCount(app)).toBe(1);
    const record = await app.page.evaluate(() => {
      const r = window.__VZR_DRAWN__!;
      try {
        (window as { __VZR_DRAWN__?: unknown }).__VZR_DRAWN__ = { count: 99 };
      } catch {
        // refused in strict mode
      }
      return { keys: Object.keys(r).sort(), count: window.__VZR_DRAWN__!.count, drawnAfterReceived: r.lastDrawnAt >= r.lastReceivedAt && r.lastReceivedAt > 0 };
    });
    expect(record).toEqual({ keys: ["count", "lastDrawnAt", "lastReceivedAt"], count: 1, drawnAfterReceived: true });
    await app.page.close();
  });
});
