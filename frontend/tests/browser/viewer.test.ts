import { describe, expect, it } from "vitest";
import { sharedBrowser, openApp, FP_HOST, type AppPage } from "./harness";

const b = sharedBrowser();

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
        // A notch down in pixels, two half notches up, two notches right at once, a
        // touchpad's small amounts to the left that make one notch, a notch down in lines.
        for (const [dx, dy, deltaMode] of [[0, 120, 0], [0, -60, 0], [0, -60, 0], [240, 0, 0], [-1, 0, 0], [-119, 0, 0], [0, 3, 1]]) {
          c.dispatchEvent(new WheelEvent("wheel", { deltaX: dx, deltaY: dy, deltaMode, clientX: x, clientY: y, bubbles: true, cancelable: true }));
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
      { eventType: "mouseScroll", deltaX: 0, deltaY: 1, ...at },
      { eventType: "mouseScroll", deltaX: 0, deltaY: -1, ...at },
      { eventType: "mouseScroll", deltaX: 2, deltaY: 0, ...at },
      { eventType: "mouseScroll", deltaX: -1, deltaY: 0, ...at },
      { eventType: "mouseScroll", deltaX: 0, deltaY: 1, ...at },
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

  it("sends each key as itself, and a release sends what its press sent", async () => {
    const app = await openViewer();
    const screen = app.page.getByTestId("remote-screen");
    await screen.focus();
    const kb = app.page.keyboard;
    for (const key of ["ControlRight", "AltRight", "MetaLeft", "ShiftRight"]) await kb.press(key);
    // The ISO key beside left Shift, as engines report it (the comma's legacy code).
    await screen.evaluate((c) => {
      for (const type of ["keydown", "keyup"]) c.dispatchEvent(new KeyboardEvent(type, { code: "IntlBackslash", key: "<", keyCode: 188, bubbles: true, cancelable: true }));
    });
    // A Turkish ş (right of L), for which the engine gives no legacy code.
    await screen.evaluate((c) => {
      for (const type of ["keydown", "keyup"]) c.dispatchEvent(new KeyboardEvent(type, { code: "Semicolon", key: "ş", keyCode: 0, bubbles: true, cancelable: true }));
    });
    // Keypad 1 pressed with NumLock off is End; let go after NumLock went on, it reports the
    // digit. It is the keypad's 1 key both times (the host's Num Lock says what it types).
    await kb.down("Numpad1");
    await screen.evaluate((c) => c.dispatchEvent(new KeyboardEvent("keyup", { code: "Numpad1", key: "1", keyCode: 97, bubbles: true, cancelable: true })));
    await kb.up("Numpad1"); // nothing left to release
    const both = (code: number) => [
      [code, 1],
      [code, 2],
    ];
    await expect
      .poll(async () => (await inputs(app)).map((p) => [(p as { keyCode: number }).keyCode, (p as { action: number }).action]))
      .toEqual([...both(0xa3), ...both(0xa5), ...both(0x5b), ...both(0xa1), ...both(0xe2), ...both(0xba), ...both(0x61)]);
    await app.page.close();
  });

  it("sends one input at a time, in the order of the events, so a release never overtakes its press", async () => {
    const app = await openViewer();
    const screen = app.page.getByTestId("remote-screen");
    await screen.focus();
    await app.fake((f) => {
      (window as unknown as { releaseInput: () => void }).releaseInput = f.hold("send_input");
    });
    await app.page.keyboard.press("KeyA");
    await app.page.keyboard.press("KeyB");
    // The first call is still unanswered: nothing else has gone.
    await new Promise((r) => setTimeout(r, 200));
    expect(await inputs(app)).toEqual([{ eventType: "key", keyCode: 65, scanCode: 65, modifiers: 0, action: 1 }]);
    await app.page.evaluate(() => (window as unknown as { releaseInput: () => void }).releaseInput());
    await expect
      .poll(async () => (await inputs(app)).map((p) => [(p as { keyCode: number }).keyCode, (p as { action: number }).action]))
      .toEqual([
        [65, 1],
        [65, 2],
        [66, 1],
        [66, 2],
      ]);
    await app.page.close();
  });

  it("lets go on the host of the keys and buttons it holds when the picture or the window loses the focus or the window is hidden", async () => {
    const app = await openViewer();
    await sendFrame(app, 1920, 1080);
    const screen = app.page.getByTestId("remote-screen");
    const box = (await screen.boundingBox())!;
    const kb = app.page.keyboard;
    await screen.focus();
    await kb.down("Shift");
    await app.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await app.page.mouse.down();
    await expect.poll(async () => (await inputs(app)).length).toBe(3);
    await clearCalls(app);
    // The picture loses the focus to a toolbar button.
    await app.page.getByTitle("Chat (Ctrl+Shift+M)").focus();
    await expect.poll(() => inputs(app)).toEqual([
      { eventType: "key", keyCode: 16, scanCode: 16, modifiers: 0, action: 2 },
      { eventType: "mouseButton", button: 1, action: 2, x: 960, y: 540 },
    ]);
    // Let go afterwards, beside the picture: they were released already.
    await kb.up("Shift");
    await app.page.mouse.up();
    await new Promise((r) => setTimeout(r, 200));
    expect(await inputs(app)).toHaveLength(2);

    // A button let go beside the picture is let go on the host too.
    await clearCalls(app);
    await app.page.mouse.move(box.x + 10, box.y + 10);
    await app.page.mouse.down({ button: "right" });
    await app.page.mouse.move(box.x + box.width + 5, box.y + 10);
    await app.page.mouse.up({ button: "right" });
    await expect.poll(async () => (await inputs(app)).filter((p) => (p as { eventType: string }).eventType === "mouseButton").map((p) => (p as { action: number }).action)).toEqual([1, 2]);

    // The window loses the focus; the window is hidden.
    for (const lose of [
      () => window.dispatchEvent(new Event("blur")),
      () => {
        Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
        document.dispatchEvent(new Event("visibilitychange"));
      },
    ]) {
      await screen.focus();
      await clearCalls(app);
      await kb.down("ControlRight");
      await app.page.evaluate(lose);
      await expect.poll(() => inputs(app)).toEqual([
        { eventType: "key", keyCode: 0xa3, scanCode: 0xa3, modifiers: 2, action: 1 },
        { eventType: "key", keyCode: 0xa3, scanCode: 0xa3, modifiers: 0, action: 2 },
      ]);
      await kb.up("ControlRight");
      await app.page.evaluate(() => {
        Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "visible" });
      });
    }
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

  // Where the shell shares pictures in memory, a "frame" event names the
  // newest; the page asks for the rows changed since the one it drew and
  // draws only those, and asks for a whole picture after a JPEG or a resize.
  it("draws pictures the shell shares in memory, only the rows that changed since the last one drawn", async () => {
    const app = await openViewer();
    await app.fake((f) => {
      const w = 64;
      const h = 48;
      const pixels = new Uint8ClampedArray(w * h * 4);
      const state = { number: 0, top: 0, bottom: 0, asked: [] as number[][] };
      const paint = (top: number, bottom: number, rgb: number[]) => {
        for (let i = top * w * 4; i < bottom * w * 4; i += 4) pixels.set([rgb[0], rgb[1], rgb[2], 255], i);
      };
      (window as unknown as Record<string, unknown>).__board = { state, paint };
      f.sharedPicture = (since, sw, sh) => {
        state.asked.push([since, sw, sh]);
        // Like the shell: everything when the page has nothing of this size.
        const whole = since === 0 || sw !== w || sh !== h;
        return { pixels, width: w, height: h, number: state.number, top: whole ? 0 : state.top, bottom: whole ? h : state.bottom };
      };
    });
    type Board = { state: { number: number; top: number; bottom: number; asked: number[][] }; paint: (t: number, b: number, rgb: number[]) => void };
    const board = (fn: (b: Board) => void, emit = true) =>
      app.page.evaluate(
        ([body, send]) => {
          const b = (window as unknown as Record<string, Board>).__board;
          new Function("b", body as string)(b);
          if (send) window.__VZR_FAKE__!.emit("frame", { picture: b.state.number, width: 64, height: 48 });
        },
        [`(${fn.toString()})(b)`, emit] as const,
      );
    const screen = app.page.getByTestId("remote-screen");
    const rowColour = (y: number) =>
      screen.evaluate((c: HTMLCanvasElement, row) => Array.from(c.getContext("2d")!.getImageData(10, row, 1, 1).data.slice(0, 3)), y);
    const asked = () => app.page.evaluate(() => (window as unknown as Record<string, Board>).__board.state.asked.splice(0));

    await board((b) => {
      b.paint(0, 48, [37, 99, 235]);
      Object.assign(b.state, { number: 1, top: 0, bottom: 48 });
    });
    await expect.poll(() => screen.evaluate((c: HTMLCanvasElement) => `${c.width}x${c.height}`)).toBe("64x48");
    await expect.poll(() => rowColour(40)).toEqual([37, 99, 235]);
    expect((await asked()).every(([since]) => since === 0)).toBe(true);

    // Picture 2 changes rows 16-31; the array also holds other rows the page
    // must leave alone (they are not new).
    await board((b) => {
      b.paint(0, 16, [0, 200, 0]);
      b.paint(16, 32, [220, 30, 30]);
      Object.assign(b.state, { number: 2, top: 16, bottom: 32 });
    });
    await expect.poll(() => rowColour(20)).toEqual([220, 30, 30]);
    expect(await rowColour(8)).toEqual([37, 99, 235]);
    expect(await rowColour(40)).toEqual([37, 99, 235]);
    expect(await asked()).toEqual([[1, 64, 48]]);
    const drawnCount = await app.page.evaluate(() => window.__VZR_DRAWN__?.count ?? 0);
    expect(drawnCount).toBeGreaterThanOrEqual(2);

    // Another event naming picture 2, which an earlier event drew: nothing new
    // is drawn and no draw is counted.
    await board(() => {});
    await expect.poll(() => app.page.evaluate(() => (window as unknown as Record<string, Board>).__board.state.asked.length)).toBe(1);
    expect(await asked()).toEqual([[2, 64, 48]]);
    expect(await app.page.evaluate(() => window.__VZR_DRAWN__?.count ?? 0)).toBe(drawnCount);

    // A JPEG drawn over it: the next shared picture is asked for whole.
    await sendFrame(app, 64, 48);
    await expect.poll(() => rowColour(20)).not.toEqual([220, 30, 30]);
    await board((b) => {
      b.paint(0, 48, [240, 200, 40]);
      Object.assign(b.state, { number: 3, top: 40, bottom: 48 });
    });
    await expect.poll(() => rowColour(8)).toEqual([240, 200, 40]);
    expect(await asked()).toEqual([[0, 0, 0]]);

    // A shell without shared pictures: the event draws nothing and breaks nothing.
    await app.fake((f) => void (f.sharedPicture = null));
    await board((b) => Object.assign(b.state, { number: 4 }));
    await sendFrame(app, 80, 60);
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

  it("files (tr): the file chooser is titled in the chosen language", async () => {
    const app = await openApp(b, { settings: { ...settings, language: "tr" }, status: { type: "Connected", remote_addr: ADDR, mode: "viewer", relayed: false } });
    await app.page.getByTestId("viewer-session-view").waitFor();
    await app.page.getByRole("button", { name: "Dosya Aktarımı (Ctrl+Shift+F)" }).click();
    await app.page.getByTestId("files-panel").getByRole("button", { name: "Gönderilecek Dosyayı Seçin" }).click();
    await expect.poll(() => app.fake((f) => f.callsOf("plugin:dialog|open").map((c) => c.args))).toEqual([{ options: { multiple: false, title: "Gönderilecek dosyayı seçin" } }]);
    await app.page.close();
  });

  it("files: sends the chosen file, follows it to completion and sends another in the same session", async () => {
    const app = await openViewer();
    await app.page.getByRole("button", { name: "File Transfer (Ctrl+Shift+F)" }).click();
    const panel = app.page.getByTestId("files-panel");
    await panel.getByRole("button", { name: "Select File to Send" }).click();
    await expect.poll(() => app.fake((f) => f.callsOf("send_file").map((c) => c.args))).toEqual([{ path: "C:\\Users\\me\\report.pdf" }]);
    expect(await app.fake((f) => f.callsOf("plugin:dialog|open").map((c) => c.args))).toEqual([{ options: { multiple: false, title: "Select file to send" } }]);
    await app.fake((f) => {
      f.transfer = { transfer_id: "xfer-1", filename: "report.pdf", total_bytes: 1000, bytes_transferred: 425, chunks_completed: 3, total_chunks: 8, speed_bps: 12_000_000, state: "sending", direction: "send", reason: "" };
    });
    const bar = panel.getByRole("progressbar");
    await expect.poll(() => bar.getAttribute("aria-valuenow")).toBe("43");
    const text = await panel.getByTestId("transfer-progress").textContent();
    expect(text).toContain("43%");
    expect(text).toContain("3/8 chunks");
    expect(text).toContain("1.5 MB/s");
    await app.fake((f) => {
      f.transfer = { ...f.transfer!, bytes_transferred: 1000, chunks_completed: 8, state: "complete" };
      f.emit("file-transfer-complete", "xfer-1");
    });
    await panel.getByText("Transfer complete").waitFor();
    // Another file on the same connection: a new transfer, shown from its start.
    await panel.getByRole("button", { name: "Send Another" }).click();
    await expect.poll(() => app.fake((f) => f.callsOf("send_file").length)).toBe(2);
    await panel.getByTestId("transfer-progress").waitFor();
    await expect.poll(() => bar.getAttribute("aria-valuenow")).toBe("0");
    expect(await app.fake((f) => f.transfer!.transfer_id)).toBe("xfer-2");
    await app.fake((f) => {
      f.transfer = { ...f.transfer!, total_bytes: 10, bytes_transferred: 10, chunks_completed: 1, total_chunks: 1, state: "complete" };
    });
    await panel.getByText("Transfer complete").waitFor();
    // Done puts the record away for good: the poll does not bring it back.
    await panel.getByRole("button", { name: "Done" }).click();
    await panel.getByRole("button", { name: "Select File to Send" }).waitFor();
    await app.page.waitForTimeout(600);
    expect(await panel.getByTestId("transfer-outcome").count()).toBe(0);
    expect(await app.fake((f) => f.callsOf("cancel_file_transfer").length)).toBe(0);
    // A refused send shows the backend's text; Dismiss returns to the select button.
    await app.fake((f) => void (f.status = { type: "Disconnected" }));
    await panel.getByRole("button", { name: "Select File to Send" }).click();
    await panel.getByText("There is no session running").waitFor();
    await panel.getByRole("button", { name: "Dismiss" }).click();
    await panel.getByRole("button", { name: "Select File to Send" }).waitFor();
    await app.page.close();
  });

  // Every way a transfer ends, as each side's panel words it.
  const outcomes: { record: Record<string, unknown>; en: string; tr: string }[] = [
    { record: { state: "complete", direction: "send", reason: "" }, en: "Transfer complete", tr: "Aktarım tamamlandı" },
    { record: { state: "complete", direction: "receive", reason: "" }, en: "Transfer complete", tr: "Aktarım tamamlandı" },
    { record: { state: "rejected", direction: "send", reason: "" }, en: "The receiver declined the file", tr: "Alıcı dosyayı reddetti" },
    { record: { state: "refused", direction: "send", reason: "view_only" }, en: "Refused: this host only lets you watch", tr: "Reddedildi: bu ana bilgisayar yalnızca izlemenize izin veriyor" },
    { record: { state: "refused", direction: "send", reason: "no_space" }, en: "Refused: not enough free disk space on the receiving side", tr: "Reddedildi: alıcı tarafta yeterli boş disk alanı yok" },
    { record: { state: "refused", direction: "receive", reason: "no_space" }, en: "Refused: not enough free disk space to receive this file", tr: "Reddedildi: bu dosyayı almak için yeterli boş disk alanı yok" },
    { record: { state: "refused", direction: "send", reason: "unusable" }, en: "Refused by the receiving side", tr: "Alıcı taraf reddetti" },
    { record: { state: "refused", direction: "receive", reason: "unusable" }, en: "Refused: this file could not be received", tr: "Reddedildi: bu dosya alınamadı" },
    { record: { state: "cancelled", direction: "send", reason: "local" }, en: "You cancelled the transfer", tr: "Aktarımı iptal ettiniz" },
    { record: { state: "cancelled", direction: "receive", reason: "local" }, en: "You cancelled the transfer", tr: "Aktarımı iptal ettiniz" },
    { record: { state: "cancelled", direction: "send", reason: "peer" }, en: "The receiver cancelled the transfer", tr: "Alıcı aktarımı iptal etti" },
    { record: { state: "cancelled", direction: "receive", reason: "peer" }, en: "The sender cancelled the transfer", tr: "Gönderen aktarımı iptal etti" },
    { record: { state: "cancelled", direction: "send", reason: "" }, en: "Transfer cancelled", tr: "Aktarım iptal edildi" },
    { record: { state: "failed", direction: "send", reason: "network error: connection lost" }, en: "Transfer failed", tr: "Aktarım başarısız" },
    { record: { state: "failed", direction: "receive", reason: "reassemble failed: io error: disk full" }, en: "Transfer failed", tr: "Aktarım başarısız" },
  ];

  it.each([
    ["en", "File Transfer (Ctrl+Shift+F)", "Send Another", "Done", "Select File to Send"],
    ["tr", "Dosya Aktarımı (Ctrl+Shift+F)", "Başka Gönder", "Tamam", "Gönderilecek Dosyayı Seçin"],
  ] as const)("files (%s): every outcome is told in words, with the way to send a file again", async (language, files, another, done, select) => {
    const app = await openApp(b, { settings: { ...settings, language }, status: { type: "Connected", remote_addr: ADDR, mode: "viewer", relayed: false } });
    await app.page.getByTestId("viewer-session-view").waitFor();
    await app.page.getByRole("button", { name: files }).click();
    const panel = app.page.getByTestId("files-panel");
    for (const [i, c] of outcomes.entries()) {
      const id = `xfer-o${i}`;
      await app.fakeWith(
        (f, arg) => {
          f.transfer = { transfer_id: arg.id, filename: "a.bin", total_bytes: 4096, bytes_transferred: 1024, chunks_completed: 1, total_chunks: 4, speed_bps: 0, ...arg.record };
        },
        { id, record: c.record },
      );
      const outcome = panel.getByTestId("transfer-outcome");
      await expect.poll(() => outcome.getAttribute("data-state").catch(() => null)).toBe(c.record.state);
      await expect.poll(() => outcome.getByRole("status").textContent()).toBe(c[language]);
      if (c.record.state === "failed") await outcome.getByText(c.record.reason as string).waitFor();
      expect(await panel.getByRole("button", { name: another }).count()).toBe(1);
      expect(await panel.getByTestId("transfer-progress").count()).toBe(0);
      await panel.getByRole("button", { name: done }).click();
      await panel.getByRole("button", { name: select }).waitFor();
    }
    expect(await app.fake((f) => f.callsOf("cancel_file_transfer").length)).toBe(0);
    await app.page.close();
  });

  // The host died in the middle of a transfer: the texts the backend then gives, as a real
  // session gave them (the sender's write, the receiver's read), are worded in full.
  it.each([
    ["send", "network error: stream error: write payload failed: connection closed locally"],
    ["receive", "chunk receive failed: stream error: read payload failed: connection closed locally"],
  ] as const)("files (tr): a transfer broken off by the host's end says why in Turkish (%s)", async (direction, reason) => {
    const app = await openApp(b, { settings: { ...settings, language: "tr" }, status: { type: "Connected", remote_addr: ADDR, mode: "viewer", relayed: false } });
    await app.page.getByTestId("viewer-session-view").waitFor();
    await app.page.getByRole("button", { name: "Dosya Aktarımı (Ctrl+Shift+F)" }).click();
    await app.fakeWith(
      (f, arg) => {
        f.transfer = { transfer_id: "xfer-died", filename: "a.bin", total_bytes: 4096, bytes_transferred: 1024, chunks_completed: 1, total_chunks: 4, speed_bps: 0, state: "failed", direction: arg.direction, reason: arg.reason };
      },
      { direction, reason },
    );
    const outcome = app.page.getByTestId("files-panel").getByTestId("transfer-outcome");
    await expect.poll(() => outcome.getByRole("status").textContent()).toBe("Aktarım başarısız");
    await expect.poll(() => outcome.locator("[data-error]").textContent()).toBe("Dosya aktarımı yarıda kesildi: oturum sona erdi");
    expect(await outcome.locator("[data-error]").getAttribute("data-error")).toBe(reason);
    expect(await outcome.getByTestId("error-detail").count()).toBe(0);
    await app.page.close();
  });

  it.each([
    ["en", "Files", "Close", "Cancel Transfer", "Cancelling…", "3/8 chunks", "You cancelled the transfer"],
    ["tr", "Dosyalar", "Kapat", "Aktarımı İptal Et", "İptal ediliyor…", "3/8 parça", "Aktarımı iptal ettiniz"],
  ] as const)("files (%s): the host's Cancel stops the incoming file and its panel says so", async (language, files, close, cancelText, cancelling, chunks, outcome) => {
    const app = await openApp(b, { settings: { ...settings, language }, status: { type: "Connected", remote_addr: ADDR, mode: "host", relayed: false } });
    await app.page.getByTestId("host-session-view").waitFor();
    await app.page.getByRole("button", { name: files }).click();
    const panel = app.page.getByTestId("files-panel");
    await app.fake((f) => {
      f.transfer = { transfer_id: "xfer-in", filename: "movie.mkv", total_bytes: 8000, bytes_transferred: 3000, chunks_completed: 3, total_chunks: 8, speed_bps: 8_000_000, state: "receiving", direction: "receive", reason: "" };
    });
    await expect.poll(() => panel.getByTestId("transfer-progress").textContent()).toContain(chunks);
    // Closed and opened again while the file is on its way, the panel still follows it.
    await panel.getByRole("button", { name: close, exact: true }).click();
    await panel.waitFor({ state: "detached" });
    await app.page.getByRole("button", { name: files }).click();
    await expect.poll(() => panel.getByTestId("transfer-progress").textContent()).toContain(chunks);
    // The backend takes its time: the panel waits for the transfer's last record.
    await app.fake((f) => void f.overrides.set("cancel_file_transfer", () => null));
    await panel.getByRole("button", { name: cancelText }).click();
    await panel.getByRole("button", { name: cancelling }).waitFor();
    expect(await panel.getByRole("button", { name: cancelling }).isDisabled()).toBe(true);
    expect(await app.fake((f) => f.callsOf("cancel_file_transfer").map((c) => c.args))).toEqual([{ transferId: "xfer-in" }]);
    await app.fake((f) => {
      f.transfer = { ...f.transfer!, state: "cancelled", reason: "local", speed_bps: 0 };
    });
    await expect.poll(() => panel.getByTestId("transfer-outcome").getByRole("status").textContent()).toBe(outcome);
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

  it("an incoming file refused for want of disk space opens the files panel with the reason", async () => {
    const app = await openViewer();
    expect(await app.page.getByTestId("files-panel").count()).toBe(0);
    await app.fake((f) => {
      f.transfer = { transfer_id: "xfer-big", filename: "huge.iso", total_bytes: 1 << 30, bytes_transferred: 0, chunks_completed: 0, total_chunks: 4096, speed_bps: 0, state: "refused", direction: "receive", reason: "no_space" };
      f.emit("file-transfer-refused", f.transfer);
    });
    const panel = app.page.getByTestId("files-panel");
    await panel.getByText("Refused: not enough free disk space to receive this file").waitFor();
    await panel.getByText("huge.iso").waitFor();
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

  it("an offer its sender gave up before it was answered leaves the screen", async () => {
    const app = await openViewer();
    await app.fake((f) => {
      f.pendingOffer = { transfer_id: "t7" };
      f.emit("file-transfer-request", { transfer_id: "t7", filename: "seven.txt", total_size: 7, total_chunks: 1 });
    });
    const card = app.page.getByTestId("file-offer");
    await card.getByText("seven.txt").waitFor();
    // Another transfer's withdrawal leaves it; its own removes it.
    await app.fake((f) => f.emit("file-transfer-withdrawn", { transfer_id: "t6" }));
    await app.page.waitForTimeout(300);
    expect(await card.count()).toBe(1);
    await app.fake((f) => f.emit("file-transfer-withdrawn", { transfer_id: "t7" }));
    await card.waitFor({ state: "detached" });
    expect(await app.fake((f) => f.callsOf("respond_file_transfer").length)).toBe(0);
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
      return { keys: Object.keys(r).sort(), count: window.__VZR_DRAWN__!.count, drawnAfterReceived: r.lastDrawnAt >= r.lastReadyAt && r.lastReadyAt >= r.lastReceivedAt && r.lastReceivedAt > 0 };
    });
    expect(record).toEqual({ keys: ["count", "lastDrawnAt", "lastReadyAt", "lastReceivedAt"], count: 1, drawnAfterReceived: true });
    await app.page.close();
  });
});
