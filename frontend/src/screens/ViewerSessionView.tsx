// The session as the viewer sees it: the host's picture, the input sent to
// it, and the toolbar and side panels around it.
import { Fragment, useCallback, useEffect, useRef, useState } from "react";
import { useAppStore } from "../store/appStore";
import { useTranslation } from "../i18n/context";
import { BackendApi, BackendEvents, ViewerFrames } from "../api/backend";
import { noteDrawn } from "../lib/drawn";
import { latestQueue } from "../lib/latest";
import { decodeFrame, type DecodedFrame } from "../lib/frameDecode";
import {
  coveredRows,
  drawCoveredParts,
  drawSharedPicture,
  drawWholePicture,
  isSharedPictureEvent,
  noSharedPicture,
  placeSurface,
  samePlace,
  surfacePlace,
  takeSharedPicture,
  type SharedPicture,
  type ShownPicture,
  type SurfacePlace,
} from "../lib/picture";
import { isRecord } from "../api/validate";
import type { CursorUpdate, InputEventParams } from "../api/types";
import { formatRate } from "../lib/format";
import { buttonCode, fitSize, HeldInput, isLocalShortcut, mapPointer, modifierMask, WheelSteps } from "../lib/input";
import { CursorIcon, ToolbarButton, useFullscreenControl, useSessionShortcuts } from "./session/controls";
import { ChatPanel, FileDropZone, FilesPanel, MetricsPanel, useEvent } from "./session/SidePanels";
import { peerLabel } from "../lib/words";
import { FRAME_DECODERS, useMetricsPoll, useSessionSwitches, useFileOffer, useSharedWindowWords, useSwitchStates, FileOfferCard, SessionTabs } from "./session/shared";
import { HostSessionView } from "./HostSessionView";

// True while the window is narrower than the query's width.
function useNarrow(query = "(max-width: 767px)") {
  const get = () => typeof window.matchMedia === "function" && window.matchMedia(query).matches;
  const [narrow, setNarrow] = useState(get);
  useEffect(() => {
    if (typeof window.matchMedia !== "function") return;
    const mq = window.matchMedia(query);
    const on = () => setNarrow(mq.matches);
    mq.addEventListener("change", on);
    return () => mq.removeEventListener("change", on);
  }, [query]);
  return narrow;
}

interface Size {
  w: number;
  h: number;
}

// `viewerSide`: the session shown is a viewed one, also while it is lost and
// reconnects (the status is then no viewer's), so that the viewer's own
// screen, with its last picture, stays behind the reconnection's words.
export function ViewerSessionView({ viewerSide = false }: { viewerSide?: boolean }) {
  const { t } = useTranslation();
  const status = useAppStore((s) => s.connectionStatus);
  const disconnectSession = useAppStore((s) => s.disconnectSession);

  const connected = status.type === "Connected";
  const mode = status.type === "Connected" ? status.mode : "";
  const isViewer = mode === "viewer" || mode === "support-viewer";
  // The peer last viewed, named while its session reconnects.
  const lastRemote = useRef("");
  if (status.type === "Connected" && isViewer) lastRemote.current = status.remote_addr;
  const remote = status.type === "Connected" ? status.remote_addr : viewerSide ? lastRemote.current : "";
  const inputEnabled = isViewer && mode !== "support-viewer";
  const relayed = status.type === "Connected" && status.relayed === true;
  const shortcutsOn = status.type === "Connected" || status.type === "Listening";

  const [fps, setFps] = useState(0);
  const [filesOpen, setFilesOpen] = useState(false);
  const [chatOpen, setChatOpen] = useState(false);
  const [cursor, setCursor] = useState<CursorUpdate | null>(null);
  const [toolbarShown, setToolbarShown] = useState(true);
  const [graphOpen, setGraphOpen] = useState(false);
  const [, setLayoutTick] = useState(0);

  const canvas = useRef<HTMLCanvasElement>(null);
  const view = useRef<HTMLDivElement>(null);
  const frame = useRef<Size>({ w: 0, h: 0 });
  const drawn = useRef(0);
  const hideTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // In a narrow window the graph joins the other panels instead of lying
  // over the bottom-left corner, where it would cover them.
  const narrow = useNarrow();

  const { metrics, up: bandwidthUp, down: bandwidthDown } = useMetricsPoll(connected);
  const fs = useFullscreenControl(isViewer);

  const { clipboardOn, audioOn, paused, recording, setClipboardOn, setAudioOn, setPaused, toggleClipboard, toggleAudio, togglePause, toggleRecording } =
    useSessionSwitches();
  const endSession = async () => {
    await fs.exitFullscreen();
    await disconnectSession();
  };

  useSessionShortcuts(
    {
      onEscape: () => void endSession(),
      onDisconnect: () => void endSession(),
      onTogglePause: () => void togglePause(),
      onToggleClipboard: () => void toggleClipboard(),
      onToggleAudio: () => void toggleAudio(),
      onToggleRecording: () => void toggleRecording(),
      onToggleFileTransfer: () => setFilesOpen((v) => !v),
      onToggleChat: () => setChatOpen((v) => !v),
    },
    shortcutsOn,
  );

  useSwitchStates(connected, setClipboardOn, setAudioOn);

  // The backend's pause flag overrides the view's own.
  const metricsPaused = metrics?.paused;
  useEffect(() => {
    if (connected && typeof metricsPaused === "boolean") setPaused(metricsPaused);
  }, [metricsPaused]);

  // A dropped connection leaves fullscreen.
  useEffect(() => {
    if (!connected) void fs.exitFullscreen();
  }, [connected]);

  const { offer: fileOffer, answerOffer } = useFileOffer(connected, setFilesOpen);
  const pictureWords = useSharedWindowWords(isViewer, BackendEvents.onRemotePicture, {
    hidden: "session.remoteWindowHidden",
    offScreen: "session.remoteWindowOffScreen",
  });

  useEvent(isViewer, BackendEvents.onCursorUpdate, (p) => {
    if (isRecord(p)) setCursor({ x: Number(p.x) || 0, y: Number(p.y) || 0, shape: typeof p.shape === "string" ? p.shape : "default", visible: p.visible === true });
  });

  const fit = useCallback(() => {
    const c = canvas.current;
    const area = c?.parentElement;
    const { w, h } = frame.current;
    if (!c || !area || !w || !h) return;
    const size = fitSize(area.clientWidth, area.clientHeight, w, h);
    if (!size) return;
    c.style.width = `${size.width}px`;
    c.style.height = `${size.height}px`;
    setLayoutTick((n) => n + 1);
  }, []);

  // Frames: decoded two at a time (one loads while the other is drawn), the
  // newest first (a newer frame replaces one still waiting, so the display
  // never falls behind the stream, and a decode under way is never cut off,
  // so a fast stream still gets drawn), and drawn as soon as decoded.
  // Paused, the picture stands still (the host keeps sending); resumed, the
  // newest picture comes first.
  useEffect(() => {
    if (!isViewer || paused) return;
    let bad = 0;
    // The shared picture the canvas shows (none once a JPEG is drawn over it).
    const shown = noSharedPicture();
    const sizeCanvas = (c: HTMLCanvasElement, w: number, h: number) => {
      if (c.width === w && c.height === h) return;
      c.width = w;
      c.height = h;
      frame.current = { w, h };
      fit();
    };
    const frames = latestQueue<{ frame: string; receivedAt: number }, DecodedFrame>({
      decode: ({ frame }) => decodeFrame(frame),
      discard: (picture) => picture.close(),
      draw: (picture, { receivedAt }) => {
        bad = 0;
        let readyAt = performance.now();
        try {
          const c = canvas.current;
          const ctx = c?.getContext("2d");
          if (!c || !ctx) return;
          sizeCanvas(c, picture.width, picture.height);
          Object.assign(shown, noSharedPicture());
          readyAt = performance.now();
          try {
            ctx.drawImage(picture.image, 0, 0);
          } catch {
            // a picture that cannot be drawn is skipped
          }
          drawn.current += 1;
          noteDrawn(receivedAt, readyAt);
        } finally {
          picture.close();
        }
      },
      failed: () => {
        bad += 1;
        if (bad >= 10) console.warn(`SessionView: ${bad} consecutive bad frames received`);
      },
    }, FRAME_DECODERS);
    // Where the shell can, it paints the shared pictures itself into the
    // canvas's box (lib/picture.ts): the page then draws only the parts of
    // the canvas that it covers, counts the pictures the shell painted, and
    // once the pictures stand still (or it paints them itself again) draws
    // the newest one whole onto the canvas.
    let surfaceWanted = false;
    let place: SurfacePlace | null = null;
    let surfaceOn = false;
    let last: SharedPicture | null = null;
    let behind = false;
    let settle: ReturnType<typeof setTimeout> | null = null;
    let placing = 0;
    const received = new Map<number, number>();
    // The picture whose every row the shell's array holds. While the window
    // paints, the page copies only the rows under the parts it covers, and
    // the array holds the newest picture whole again only once it asks for it.
    const whole = noSharedPicture();
    const holdsWhole = (p: ShownPicture) => p.number === whole.number && p.width === whole.width && p.height === whole.height;
    const keepWhole = (p: SharedPicture) => {
      whole.number = p.number;
      whole.width = p.width;
      whole.height = p.height;
    };
    const keepShown = (p: SharedPicture) => {
      shown.number = p.number;
      shown.width = p.width;
      shown.height = p.height;
    };
    // The newest picture, whole in the array; null where the shell has none.
    const takeWhole = (): SharedPicture | null => {
      const p = takeSharedPicture(whole);
      if (p) {
        keepWhole(p);
        last = p;
      }
      return p;
    };
    const catchUp = () => {
      const ctx = canvas.current?.getContext("2d");
      if (behind && last && ctx) {
        const picture = takeWhole();
        Object.assign(shown, noSharedPicture());
        if (picture && ctx.canvas.width === picture.width && ctx.canvas.height === picture.height) {
          try {
            drawWholePicture(ctx, picture);
            keepShown(picture);
          } catch {
            // the next picture is drawn whole
          }
        }
      }
      behind = false;
    };
    const onSurfaceDrawn = (n: number) => {
      if (!surfaceOn) return;
      // No time of its own for "ready to draw": the window takes the picture itself.
      drawn.current += 1;
      noteDrawn(received.get(n) ?? performance.now(), -1);
    };
    const covering = (): Element[] => {
      const c = canvas.current;
      const over = c?.parentElement ? Array.from(c.parentElement.children).filter((e) => e !== c) : [];
      // The bar covers where it comes to rest while it slides in (it slides in over the
      // picture in fullscreen), and where it is while it slides out.
      const bar = view.current?.querySelector<HTMLElement>("[data-testid='viewer-toolbar']");
      const rest = bar?.offsetParent?.getBoundingClientRect();
      if (bar && rest && !bar.classList.contains("pointer-events-none")) {
        const box = new DOMRect(rest.left + bar.offsetLeft, rest.top + bar.offsetTop, bar.offsetWidth, bar.offsetHeight);
        over.push({ isConnected: true, getBoundingClientRect: () => box } as unknown as Element);
      } else if (bar) over.push(bar);
      return over;
    };
    const updatePlace = () => {
      placing = 0;
      const c = canvas.current;
      if (!c || !surfaceWanted) return;
      const next = surfacePlace(c, covering());
      if (samePlace(next, place)) return;
      if (!next) catchUp();
      // What the page newly covers shows the newest picture from the start.
      const ctx = c.getContext("2d");
      if (next && behind && last && ctx) {
        const picture = takeWhole();
        try {
          if (!picture || !drawCoveredParts(ctx, picture, next, shown)) Object.assign(shown, noSharedPicture());
        } catch {
          Object.assign(shown, noSharedPicture());
        }
      }
      place = next;
      surfaceOn = placeSurface(next, onSurfaceDrawn) && next !== null;
      if (!surfaceOn) place = null;
    };
    const schedulePlace = () => {
      if (!placing && surfaceWanted) placing = requestAnimationFrame(updatePlace);
    };
    const handBack = () => {
      surfaceWanted = false;
      if (placing) cancelAnimationFrame(placing);
      placing = 0;
      if (settle) clearTimeout(settle);
      settle = null;
      catchUp();
      if (place) placeSurface(null, () => {});
      place = null;
      surfaceOn = false;
    };
    const layout = typeof MutationObserver === "function" ? new MutationObserver(schedulePlace) : null;
    if (view.current) layout?.observe(view.current, { subtree: true, childList: true, attributes: true, attributeFilter: ["style", "class"] });
    layout?.observe(document.body, { childList: true });
    view.current?.addEventListener("transitionend", schedulePlace);

    // The newest picture kept since the connect comes first (it may have
    // arrived before this view was on screen), then every new one.
    // A shared picture is copied and drawn at once: nothing to decode, and
    // its rows are only valid until the next one is taken.
    const drawShared = (receivedAt: number) => {
      const c = canvas.current;
      const ctx = c?.getContext("2d");
      if (!c || !ctx) return;
      // While the window paints, only the rows under what the page covers;
      // else the rows changed since the canvas's picture, which the array
      // then holds whole.
      const partly = surfaceOn && place !== null;
      let picture = partly && place ? takeSharedPicture(whole, coveredRows(place, c.width, c.height)) : takeSharedPicture(holdsWhole(shown) ? shown : noSharedPicture());
      if (!picture) return;
      if (!partly) keepWhole(picture);
      // Up to a few events are on their way at once and each takes the newest
      // picture: one whose picture an earlier event drew has nothing to draw.
      if (picture.number === shown.number && picture.width === shown.width && picture.height === shown.height) return;
      let readyAt = performance.now();
      if (c.width !== picture.width || c.height !== picture.height) {
        // A canvas of a new size is blank: the picture is taken whole.
        sizeCanvas(c, picture.width, picture.height);
        Object.assign(shown, noSharedPicture());
        picture = takeSharedPicture(shown);
        readyAt = performance.now();
        if (!picture) return;
        keepWhole(picture);
        if (!drawSharedPicture(ctx, picture, shown)) return;
      } else {
        try {
          if (surfaceOn && place) {
            if (!drawCoveredParts(ctx, picture, place, shown)) return;
            behind = true;
          } else if (!drawSharedPicture(ctx, picture, shown)) return;
        } catch {
          Object.assign(shown, noSharedPicture());
          return;
        }
      }
      last = picture;
      if (surfaceOn) {
        received.set(picture.number, receivedAt);
        received.delete(picture.number - 64);
        if (settle) clearTimeout(settle);
        settle = setTimeout(() => {
          settle = null;
          catchUp();
        }, 150);
        return;
      }
      drawn.current += 1;
      noteDrawn(receivedAt, readyAt);
    };
    const off = ViewerFrames.follow((p) => {
      if (!isRecord(p)) return;
      if (isSharedPictureEvent(p)) {
        frame.current = { w: Number(p.width) || 0, h: Number(p.height) || 0 };
        const at = performance.now();
        if (!surfaceWanted) {
          surfaceWanted = true;
          drawShared(at);
          updatePlace();
          return;
        }
        drawShared(at);
        return;
      }
      const jpeg = (p as { frame?: unknown }).frame;
      if (typeof jpeg !== "string") return;
      if (surfaceWanted) handBack();
      frame.current = { w: Number(p.width) || 0, h: Number(p.height) || 0 };
      frames.push({ frame: jpeg, receivedAt: performance.now() });
    });
    const tick = setInterval(() => {
      setFps(drawn.current);
      drawn.current = 0;
    }, 1000);
    const onResize = () => {
      fit();
      schedulePlace();
    };
    window.addEventListener("resize", onResize);
    const area = canvas.current?.parentElement;
    const observer = typeof ResizeObserver === "function" && area ? new ResizeObserver(onResize) : null;
    if (area) observer?.observe(area);
    canvas.current?.focus();
    return () => {
      off();
      handBack();
      layout?.disconnect();
      view.current?.removeEventListener("transitionend", schedulePlace);
      frames.close();
      clearInterval(tick);
      // A picture standing still has no rate.
      drawn.current = 0;
      setFps(0);
      window.removeEventListener("resize", onResize);
      observer?.disconnect();
    };
  }, [isViewer, paused, fit]);

  // Input: pointer, wheel and keys on the screen surface.
  useEffect(() => {
    const c = canvas.current;
    if (!isViewer || !c) return;
    const noMenu = (e: Event) => e.preventDefault();
    c.addEventListener("contextmenu", noMenu);
    if (!inputEnabled) return () => c.removeEventListener("contextmenu", noMenu);

    // One call at a time, in the order of the events: calls running side by
    // side in the backend can overtake each other, and a release that reaches
    // the host before its press leaves the key held there.
    let sent: Promise<unknown> = Promise.resolve();
    const send = (params: InputEventParams) => {
      sent = sent.then(() => BackendApi.send_input(params)).catch((e) => console.error("Input send failed:", e));
    };
    const hasFrame = () => frame.current.w > 0 && frame.current.h > 0;
    const at = (e: MouseEvent) => mapPointer(e.clientX, e.clientY, c.getBoundingClientRect(), frame.current.w, frame.current.h);
    // Every key and button pressed on the host is let go there when the
    // picture or the window loses the focus, the window is hidden or input
    // stops (the session ends), so nothing stays held on the host.
    const held = new HeldInput();
    const releaseAll = () => held.releaseAll().forEach(send);

    const onMove = (e: MouseEvent) => {
      if (!hasFrame()) return;
      const p = at(e);
      held.pointerAt(p);
      send({ eventType: "mouseMove", ...p });
    };
    const onDown = (e: MouseEvent) => {
      c.focus();
      if (!hasFrame()) return;
      e.preventDefault();
      const p = at(e);
      const button = buttonCode(e.button);
      held.pointerAt(p);
      held.buttonDown(button);
      send({ eventType: "mouseButton", button, action: 1, ...p });
    };
    // On the window: a button pressed on the picture may be let go beside it.
    const onUp = (e: MouseEvent) => {
      const button = buttonCode(e.button);
      if (!held.buttonUp(button)) return;
      if (e.target === c) e.preventDefault();
      const p = at(e);
      held.pointerAt(p);
      send({ eventType: "mouseButton", button, action: 2, ...p });
    };
    const wheel = new WheelSteps();
    const onWheel = (e: WheelEvent) => {
      if (!hasFrame()) return;
      e.preventDefault();
      const legacy = e as WheelEvent & { wheelDeltaX?: number; wheelDeltaY?: number };
      const steps = wheel.add({
        deltaX: e.deltaX,
        deltaY: e.deltaY,
        deltaMode: e.deltaMode,
        wheelDeltaX: legacy.wheelDeltaX,
        wheelDeltaY: legacy.wheelDeltaY,
      });
      if (steps) send({ eventType: "mouseScroll", ...steps, ...at(e) });
    };
    const onKeyDown = (e: KeyboardEvent) => {
      if (isLocalShortcut(e) || e.key === "F11") return;
      e.preventDefault();
      const keyCode = held.keyDown(e);
      send({ eventType: "key", keyCode, scanCode: keyCode, modifiers: modifierMask(e), action: 1 });
    };
    const onKeyUp = (e: KeyboardEvent) => {
      if (isLocalShortcut(e) || e.key === "F11") return;
      e.preventDefault();
      const keyCode = held.keyUp(e);
      if (keyCode !== null) send({ eventType: "key", keyCode, scanCode: keyCode, modifiers: modifierMask(e), action: 2 });
    };
    const onEnter = () => c.focus();
    // Keyboard capture stays on the screen unless the focus moved to another
    // control (the toolbar, a panel's field).
    let refocus: ReturnType<typeof setTimeout> | null = null;
    const onBlur = () => {
      releaseAll();
      if (refocus) clearTimeout(refocus);
      refocus = setTimeout(() => {
        const a = document.activeElement;
        if (!a || a === document.body) c.focus();
      }, 50);
    };
    const onHidden = () => {
      if (document.visibilityState === "hidden") releaseAll();
    };

    c.addEventListener("mousemove", onMove);
    c.addEventListener("mousedown", onDown);
    window.addEventListener("mouseup", onUp);
    c.addEventListener("wheel", onWheel, { passive: false });
    c.addEventListener("keydown", onKeyDown);
    c.addEventListener("keyup", onKeyUp);
    c.addEventListener("mouseenter", onEnter);
    c.addEventListener("blur", onBlur);
    window.addEventListener("blur", releaseAll);
    document.addEventListener("visibilitychange", onHidden);
    return () => {
      if (refocus) clearTimeout(refocus);
      releaseAll();
      c.removeEventListener("contextmenu", noMenu);
      c.removeEventListener("mousemove", onMove);
      c.removeEventListener("mousedown", onDown);
      window.removeEventListener("mouseup", onUp);
      c.removeEventListener("wheel", onWheel);
      c.removeEventListener("keydown", onKeyDown);
      c.removeEventListener("keyup", onKeyUp);
      c.removeEventListener("mouseenter", onEnter);
      c.removeEventListener("blur", onBlur);
      window.removeEventListener("blur", releaseAll);
      document.removeEventListener("visibilitychange", onHidden);
    };
  }, [isViewer, inputEnabled]);

  // Fullscreen: the bar shows near the top edge and hides 2 s after the
  // pointer leaves it.
  useEffect(() => {
    if (!fs.isFullscreen) {
      if (hideTimer.current) clearTimeout(hideTimer.current);
      hideTimer.current = null;
      setToolbarShown(true);
    }
  }, [fs.isFullscreen]);
  useEffect(
    () => () => {
      if (hideTimer.current) clearTimeout(hideTimer.current);
    },
    [],
  );
  const onViewPointer = (e: React.MouseEvent) => {
    if (!fs.isFullscreen || !view.current) return;
    const top = view.current.getBoundingClientRect().top;
    if (e.clientY - top < 48) {
      setToolbarShown(true);
      if (hideTimer.current) clearTimeout(hideTimer.current);
      hideTimer.current = null;
    } else if (toolbarShown) {
      if (hideTimer.current) clearTimeout(hideTimer.current);
      hideTimer.current = setTimeout(() => {
        hideTimer.current = null;
        setToolbarShown(false);
      }, 2000);
    }
  };

  if (!isViewer && !viewerSide) return <HostSessionView />;

  // The host's cursor over the picture.
  let cursorStyle: { left: number; top: number } | null = null;
  const c = canvas.current;
  const area = c?.parentElement;
  if (cursor && cursor.visible && c && area && frame.current.w && frame.current.h) {
    const r = c.getBoundingClientRect();
    const p = area.getBoundingClientRect();
    cursorStyle = { left: r.left - p.left + (cursor.x * r.width) / frame.current.w, top: r.top - p.top + (cursor.y * r.height) / frame.current.h };
  }

  const rtt = metrics ? Math.round(metrics.rtt_ms) : 0;
  const graph = <MetricsPanel metrics={metrics} bandwidthUp={bandwidthUp} bandwidthDown={bandwidthDown} isHost={false} viewerFps={fps} />;
  const sep = <span className="mx-0.5 h-4 w-px bg-gray-500/30" aria-hidden="true" />;
  const barHidden = fs.isFullscreen && !toolbarShown;
  // Panels sit just under the bar, which lies over the picture in fullscreen.
  const panelTop = fs.isFullscreen ? 48 : 8;

  const buttons = [
    <ToolbarButton key="files" active={filesOpen} title={t("toolbarTips.files")} onClick={() => setFilesOpen((v) => !v)}>
      {t("session.files")}
    </ToolbarButton>,
    <ToolbarButton key="chat" active={chatOpen} title={t("toolbarTips.chat")} onClick={() => setChatOpen((v) => !v)}>
      {t("session.chat")}
    </ToolbarButton>,
    <ToolbarButton key="clip" active={clipboardOn} title={clipboardOn ? t("session.clipOn") : t("session.clipOff")} onClick={() => void toggleClipboard()}>
      {t("session.clipboard")}
    </ToolbarButton>,
    <ToolbarButton key="audio" active={audioOn} title={audioOn ? t("session.audioOn") : t("session.audioOff")} onClick={() => void toggleAudio()}>
      {t("session.audio")}
    </ToolbarButton>,
    <ToolbarButton key="pause" active={!paused} variant={paused ? "warn" : undefined} title={paused ? t("toolbarTips.resume") : t("toolbarTips.pause")} onClick={() => void togglePause()}>
      {paused ? t("session.resume") : t("session.pause")}
    </ToolbarButton>,
    <ToolbarButton key="rec" active={recording} variant={recording ? "danger" : undefined} title={recording ? t("toolbarTips.stopRecording") : t("toolbarTips.startRecording")} onClick={() => void toggleRecording()}>
      {recording ? t("session.stop") : t("session.rec")}
    </ToolbarButton>,
    <ToolbarButton key="graph" active={graphOpen} title={t("toolbarTips.graph")} onClick={() => setGraphOpen((v) => !v)}>
      {t("session.graph")}
    </ToolbarButton>,
    <ToolbarButton key="full" active={fs.isFullscreen} title={fs.isFullscreen ? t("toolbarTips.exitFullscreen") : t("toolbarTips.fullscreen")} onClick={fs.toggleFullscreen}>
      {fs.isFullscreen ? t("session.exitFull") : t("session.full")}
    </ToolbarButton>,
  ];

  return (
    <FileDropZone enabled={connected}>
      <div ref={view} className="relative flex h-full w-full flex-col bg-black" data-testid="viewer-session-view" onMouseMove={onViewPointer}>
        <div
          role="toolbar"
          aria-label={t("names.viewerToolbar")}
          className={`${fs.isFullscreen ? "absolute inset-x-0 top-0 z-30" : "relative"} transition-all duration-200 ${barHidden ? "pointer-events-none -translate-y-full opacity-0" : ""}`}
          style={{ background: "var(--color-bg-subtle)" }}
          data-testid="viewer-toolbar"
        >
          <SessionTabs />
          <div className="flex flex-wrap items-center justify-between gap-x-3 gap-y-1 px-3 py-1.5">
            <div className="flex min-w-0 flex-wrap items-center gap-x-2 text-xs theme-text-secondary" data-testid="status-line">
              <span className={`inline-block h-2 w-2 shrink-0 rounded-full ${relayed ? "bg-orange-400" : "bg-accent-400"}`} />
              <span className="min-w-0 break-all font-mono" data-testid="viewer-remote">
                {peerLabel(t, remote)}
              </span>
              <span className="theme-text-faint">|</span>
              {paused ? (
                <span className="rounded bg-yellow-500/15 px-1.5 font-semibold text-yellow-700 dark:text-yellow-300" data-testid="viewer-paused">
                  {t("session.paused")}
                </span>
              ) : (
                <>
                  <span className="font-mono">{fps} fps</span>
                  {bandwidthDown > 0 && <span className="font-mono">↓ {formatRate(bandwidthDown)}</span>}
                </>
              )}
              {metrics && rtt > 0 && (
                <span className={`font-mono ${metrics.rtt_ms > 100 ? "text-yellow-500" : "text-gray-400"}`} data-testid="rtt">
                  {rtt}ms
                </span>
              )}
              {metrics && metrics.frames_dropped > 0 && <span className="font-mono text-yellow-500">{t("figures.dropped", { n: metrics.frames_dropped })}</span>}
              {relayed && <span className="rounded bg-orange-500/15 px-1.5 text-[10px] text-orange-500">{t("session.relay")}</span>}
            </div>
            <div role="group" aria-label={t("names.sessionControls")} data-testid="session-controls" className="flex flex-wrap items-center gap-1">
              {buttons.map((b, i) => (
                <Fragment key={i}>
                  {b}
                  {(i === 1 || i === 3 || i === 6) && sep}
                </Fragment>
              ))}
              <button type="button" aria-label={t("session.disconnect")} className="toolbar-btn toolbar-btn-danger ml-1.5 px-2 py-1 text-xs" onClick={() => void endSession()}>
                {t("session.disconnect")}
              </button>
            </div>
          </div>
        </div>

        <div className="relative flex min-h-0 flex-1 items-center justify-center overflow-hidden" data-testid="screen-area">
          <canvas
            ref={canvas}
            tabIndex={0}
            role="application"
            aria-label={t("names.remoteScreen")}
            className="cursor-default outline-none"
            data-testid="remote-screen"
            width={0}
            height={0}
            onClick={() => canvas.current?.focus()}
          />
          {cursorStyle && cursor && (
            <div className="pointer-events-none absolute z-10" style={cursorStyle} data-testid="cursor-overlay">
              <CursorIcon shape={cursor.shape} />
            </div>
          )}
          {pictureWords && (
            <div className="pointer-events-none absolute inset-0 z-10 flex items-center justify-center p-4">
              <div role="status" className="rounded-xl bg-black/75 px-4 py-3 text-sm font-medium text-white" data-testid="remote-picture-notice">
                {t(pictureWords)}
              </div>
            </div>
          )}
        {(filesOpen || chatOpen || (graphOpen && narrow)) && (
          <div style={{ top: panelTop, bottom: 8 }} className="pointer-events-none absolute right-4 z-20 flex max-w-[calc(100%-2rem)] flex-row-reverse flex-wrap content-start items-start gap-4 overflow-y-auto">
            {filesOpen && (
              <div className="pointer-events-auto w-72 max-w-full">
                <FilesPanel visible onClose={() => setFilesOpen(false)} />
              </div>
            )}
            {chatOpen && (
              <div className="pointer-events-auto w-80 max-w-full">
                <ChatPanel visible onClose={() => setChatOpen(false)} />
              </div>
            )}
            {graphOpen && narrow && <div className="pointer-events-auto w-72 max-w-full">{graph}</div>}
          </div>
        )}
        {graphOpen && !narrow && (
          <div className="absolute bottom-4 left-4 z-20 w-72 max-w-[calc(100%-2rem)]">
            {graph}
          </div>
        )}
        {fileOffer && (
          <div style={{ top: panelTop }} className="absolute inset-x-0 z-30 flex justify-center">
            <FileOfferCard offer={fileOffer} title={t("session.incomingFile")} onAnswer={(a) => void answerOffer(a)} />
          </div>
        )}
        </div>

      </div>
    </FileDropZone>
  );
}
