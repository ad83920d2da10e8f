import { Fragment, useCallback, useEffect, useRef, useState } from "react";
import { useAppStore } from "../store/appStore";
import { useTranslation } from "../i18n/context";
import { qualityLabel } from "../i18n/translate";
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
import { asArray, isRecord } from "../api/validate";
import type { ActiveSession, CursorUpdate, FileTransferOffer, InputEventParams, PipelineMetricsSnapshot, RecordingInfo } from "../api/types";
import { FingerprintDialog } from "../components/FingerprintDialog";
import { VerificationEndedNotice } from "../components/VerificationEndedNotice";
import { formatElapsed, formatRate, formatSize, snapshotRates } from "../lib/format";
import { buttonCode, fitSize, HeldInput, isLocalShortcut, mapPointer, modifierMask, WheelSteps } from "../lib/input";
import { ControlRow, CursorIcon, MetricRow, ToggleSwitch, ToolbarButton, useFullscreenControl, useSessionShortcuts } from "./session/controls";
import { ChatPanel, FileDropZone, FilesPanel, MetricsPanel, useEvent } from "./session/SidePanels";
import { ConnectionWarningNotice } from "./session/ConnectionWarningNotice";
import { ConnectionIdSection, displayLabel, parseDisplays, useRegistration } from "./HostSetupScreen";
import type { DisplayInfo } from "../api/types";
import { peerLabel } from "../lib/words";

export function parseOffer(raw: unknown): FileTransferOffer | null {
  if (!isRecord(raw) || typeof raw.transfer_id !== "string") return null;
  return {
    transfer_id: raw.transfer_id,
    filename: typeof raw.filename === "string" ? raw.filename : "",
    total_size: typeof raw.total_size === "number" ? raw.total_size : 0,
    total_chunks: typeof raw.total_chunks === "number" ? raw.total_chunks : 0,
  };
}

export function parseMetrics(raw: unknown): PipelineMetricsSnapshot | null {
  if (!isRecord(raw)) return null;
  const n = (k: string) => (typeof raw[k] === "number" && Number.isFinite(raw[k]) ? (raw[k] as number) : 0);
  return {
    uptime_secs: n("uptime_secs"),
    frames_captured: n("frames_captured"),
    capture_fps: n("capture_fps"),
    frames_encoded: n("frames_encoded"),
    encode_fps: n("encode_fps"),
    frames_dropped: n("frames_dropped"),
    avg_encode_us: n("avg_encode_us"),
    max_encode_us: n("max_encode_us"),
    frames_sent: n("frames_sent"),
    frames_decoded: n("frames_decoded"),
    avg_decode_us: n("avg_decode_us"),
    frames_delivered: n("frames_delivered"),
    bytes_sent_total: n("bytes_sent_total"),
    bytes_received_total: n("bytes_received_total"),
    rtt_ms: n("rtt_ms"),
    paused: raw.paused === true,
  };
}

// Pictures decoded at the same time in the viewer.
const FRAME_DECODERS = 2;

// The metrics poll of both session views: every second while connected.
function useMetricsPoll(connected: boolean) {
  const [metrics, setMetrics] = useState<PipelineMetricsSnapshot | null>(null);
  const [up, setUp] = useState(0);
  const [down, setDown] = useState(0);
  // Frames per second captured and encoded between the last two polls; null
  // until two polls have come.
  const [fps, setFps] = useState<{ capture: number; encode: number } | null>(null);
  const prev = useRef<PipelineMetricsSnapshot | null>(null);
  useEffect(() => {
    if (!connected) return;
    let live = true;
    const timer = setInterval(() => {
      BackendApi.get_pipeline_metrics()
        .then((raw) => {
          const snap = parseMetrics(raw);
          if (!live || !snap) return;
          const rates = snapshotRates(prev.current, snap);
          if (rates) {
            setUp(rates.up);
            setDown(rates.down);
            setFps({ capture: rates.captureFps, encode: rates.encodeFps });
          }
          prev.current = snap;
          setMetrics(snap);
        })
        .catch(() => {});
    }, 1000);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [connected]);
  return { metrics, up, down, fps };
}

// The session switches both views share. Each state changes only after its
// command has succeeded; a refused command leaves it as it was.
function useSessionSwitches(onRecordingStopped?: (info: unknown) => void, onRecordingStarted?: () => void) {
  const [clipboardOn, setClipboardOn] = useState(true);
  const [audioOn, setAudioOn] = useState(true);
  const [paused, setPaused] = useState(false);
  const [recording, setRecording] = useState(false);
  // A recording whose file could not be written has stopped by itself.
  useEvent(true, BackendEvents.onRecordingFailed, (info) => {
    setRecording(false);
    onRecordingStopped?.(info);
  });
  const attempt = async (run: () => Promise<void>) => {
    try {
      await run();
    } catch {
      // unchanged
    }
  };
  return {
    clipboardOn,
    audioOn,
    paused,
    recording,
    setClipboardOn,
    setAudioOn,
    setPaused,
    setRecording,
    toggleClipboard: () =>
      attempt(async () => {
        await BackendApi.toggle_clipboard_sync(!clipboardOn);
        setClipboardOn(!clipboardOn);
      }),
    toggleAudio: () =>
      attempt(async () => {
        await BackendApi.toggle_audio(!audioOn);
        setAudioOn(!audioOn);
      }),
    togglePause: () =>
      attempt(async () => {
        if (paused) await BackendApi.resume_session();
        else await BackendApi.pause_session();
        setPaused(!paused);
      }),
    toggleRecording: () =>
      attempt(async () => {
        if (recording) {
          const info = await BackendApi.stop_recording();
          onRecordingStopped?.(info);
          setRecording(false);
        } else {
          await BackendApi.start_recording();
          setRecording(true);
          onRecordingStarted?.();
        }
      }),
  };
}

// The file offer of both session views. An offer from the peer stands until
// the person answers it or its sender withdraws it; a file refused before
// anyone was asked opens the files panel, which tells why.
function useFileOffer(connected: boolean, setFilesOpen: (open: boolean) => void) {
  const [offer, setOffer] = useState<FileTransferOffer | null>(null);
  useEvent(connected, BackendEvents.onFileTransferRequest, (p) => {
    const o = parseOffer(p);
    if (o) setOffer(o);
  });
  useEvent(connected, BackendEvents.onFileTransferRefused, () => setFilesOpen(true));
  useEvent(connected, BackendEvents.onFileTransferWithdrawn, (p) => {
    if (isRecord(p)) setOffer((o) => (o && o.transfer_id === p.transfer_id ? null : o));
  });
  const answerOffer = async (accepted: boolean) => {
    if (!offer) return;
    try {
      await BackendApi.respond_file_transfer(offer.transfer_id, accepted);
      setOffer(null);
      if (accepted) setFilesOpen(true);
    } catch {
      // the card stays for another answer
    }
  };
  return { offer, answerOffer };
}

// What the last "shared-window" or "remote-picture" event said of the shared window: the key of
// the words to show, or null while its picture is shown.
function useSharedWindowWords(active: boolean, subscribe: (cb: (p: unknown) => void) => Promise<() => void>, keys: { hidden: string; offScreen: string }) {
  const [words, setWords] = useState<string | null>(null);
  useEffect(() => {
    if (!active) setWords(null);
  }, [active]);
  useEvent(active, subscribe, (p) => {
    const state = isRecord(p) ? p.state : null;
    setWords(state === "hidden" ? keys.hidden : state === "off-screen" ? keys.offScreen : null);
  });
  return words;
}

// The switches' real states, asked each time the connection is seen.
function useSwitchStates(connected: boolean, setClipboardOn: (v: boolean) => void, setAudioOn: (v: boolean) => void) {
  useEffect(() => {
    if (!connected) return;
    let live = true;
    BackendApi.get_clipboard_sync_enabled()
      .then((v) => live && typeof v === "boolean" && setClipboardOn(v))
      .catch(() => {});
    BackendApi.get_audio_enabled()
      .then((v) => live && typeof v === "boolean" && setAudioOn(v))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [connected]);
}

function FileOfferCard({ offer, title, onAnswer }: { offer: FileTransferOffer; title: string; onAnswer: (accepted: boolean) => void }) {
  const { t } = useTranslation();
  return (
    <div className="glass-card w-72 max-w-[calc(100%-2rem)] p-3 shadow-xl animate-slide-down" role="region" aria-label={title} data-testid="file-offer">
      <h3 className="mb-2 text-sm font-semibold theme-text">{title}</h3>
      <div className="space-y-1 text-xs">
        <div className="flex justify-between gap-2">
          <span className="theme-text-muted">{t("session.file")}</span>
          <span className="max-w-[160px] truncate theme-text-secondary">{offer.filename}</span>
        </div>
        <div className="flex justify-between gap-2">
          <span className="theme-text-muted">{t("session.size")}</span>
          <span className="theme-text-secondary">{formatSize(offer.total_size)}</span>
        </div>
      </div>
      <div className="mt-3 flex gap-2">
        <button type="button" onClick={() => onAnswer(true)} className="toolbar-btn toolbar-btn-active flex-1 justify-center py-1.5 text-xs">
          {t("session.accept")}
        </button>
        <button type="button" onClick={() => onAnswer(false)} className="toolbar-btn toolbar-btn-danger flex-1 justify-center py-1.5 text-xs">
          {t("session.reject")}
        </button>
      </div>
    </div>
  );
}

// ------------------------------------------------------------------ tabs

function parseSessions(raw: unknown): ActiveSession[] {
  return asArray(raw)
    .filter(isRecord)
    .filter((s) => typeof s.id === "string")
    .map((s) => ({
      id: s.id as string,
      remote_addr: String(s.remote_addr ?? ""),
      mode: String(s.mode ?? ""),
      relayed: s.relayed === true,
      started_at: typeof s.started_at === "number" ? s.started_at : 0,
    }));
}

export function SessionTabs() {
  const { t } = useTranslation();
  const [sessions, setSessions] = useState<ActiveSession[]>([]);
  const [activeId, setActiveId] = useState<string | null>(null);
  const live = useRef(true);

  const refresh = useCallback(() => {
    Promise.all([BackendApi.list_active_sessions(), BackendApi.get_active_session_id()])
      .then(([list, id]) => {
        if (!live.current) return;
        setSessions(parseSessions(list));
        setActiveId(typeof id === "string" ? id : null);
      })
      .catch(() => {});
  }, []);

  useEffect(() => {
    live.current = true;
    refresh();
    const timer = setInterval(refresh, 3000);
    return () => {
      live.current = false;
      clearInterval(timer);
    };
  }, [refresh]);

  if (sessions.length <= 1) return null;

  return (
    <div role="tablist" aria-label={t("session.hostSession")} className="flex flex-wrap gap-1 px-2 pt-1.5" data-testid="session-tabs">
      {sessions.map((s) => {
        const active = s.id === activeId;
        return (
          <div key={s.id} className={`group flex shrink-0 items-center gap-1 rounded-t-lg border border-b-0 px-2 py-1 text-xs ${active ? "theme-bg-elevated theme-border theme-text" : "theme-border-subtle theme-text-muted"}`}>
            <button
              type="button"
              role="tab"
              aria-selected={active}
              onClick={() => BackendApi.switch_active_session(s.id).then(() => live.current && setActiveId(s.id), () => {})}
              className="flex items-center gap-1.5"
            >
              <span className={`inline-block h-1.5 w-1.5 rounded-full ${active ? "bg-emerald-400" : "bg-gray-400"}`} />
              <span className="break-all font-mono">{peerLabel(t, s.remote_addr)}</span>
              <span>{s.mode === "host" ? t("session.hostSession") : t("session.viewer")}</span>
              <span className="font-mono theme-text-faint">{formatElapsed(s.started_at)}</span>
            </button>
            <button
              type="button"
              aria-label={`${t("a11y.closeSession")} ${peerLabel(t, s.remote_addr)}`}
              onClick={() => BackendApi.disconnect_session(s.id).then(refresh, refresh)}
              className="rounded px-1 opacity-60 hover:opacity-100 group-hover:opacity-100"
            >
              ✕
            </button>
          </div>
        );
      })}
    </div>
  );
}

// ------------------------------------------------------------------ viewer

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

// ------------------------------------------------------------------ host

const HOST_QUALITIES = ["ultra", "high", "medium", "low", "emergency"];

function parseRecording(raw: unknown): RecordingInfo | null {
  if (!isRecord(raw)) return null;
  const n = (k: string) => (typeof raw[k] === "number" ? (raw[k] as number) : 0);
  return {
    path: String(raw.path ?? ""),
    width: n("width"),
    height: n("height"),
    start_timestamp_us: n("start_timestamp_us"),
    duration_secs: n("duration_secs"),
    frame_count: n("frame_count"),
    file_size: n("file_size"),
    active: raw.active !== false,
    error: typeof raw.error === "string" ? raw.error : null,
  };
}

export function HostSessionView() {
  const { t } = useTranslation();
  const status = useAppStore((s) => s.connectionStatus);
  const hostPending = useAppStore((s) => s.hostPendingFingerprint);
  const acceptHostFingerprint = useAppStore((s) => s.acceptHostFingerprint);
  const rejectHostFingerprint = useAppStore((s) => s.rejectHostFingerprint);
  const disconnectSession = useAppStore((s) => s.disconnectSession);

  const listening = status.type === "Listening";
  const verifying = status.type === "VerifyingFingerprint";
  const connected = status.type === "Connected";
  const relayed = status.type === "Connected" && status.relayed === true;

  const [quality, setQualityState] = useState("high");
  const [lastRecording, setLastRecording] = useState<RecordingInfo | null>(null);
  const { clipboardOn, audioOn, paused, recording, setClipboardOn, setAudioOn, setPaused, setRecording, toggleClipboard, toggleAudio, togglePause, toggleRecording } =
    useSessionSwitches(
      (info) => setLastRecording(parseRecording(info)),
      () => setLastRecording(null),
    );
  const [displays, setDisplays] = useState<DisplayInfo[]>([]);
  const [filesOpen, setFilesOpen] = useState(false);
  const [chatOpen, setChatOpen] = useState(false);
  const [graphOpen, setGraphOpen] = useState(false);
  const viewers = useAppStore((s) => s.viewers);
  const kick = useAppStore((s) => s.kickViewer);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const { metrics, up, fps: rates } = useMetricsPoll(connected);
  useSwitchStates(connected, setClipboardOn, setAudioOn);

  // The backend's pause flag: on each change, and once when connected.
  const lastPaused = useRef<boolean | null>(null);
  useEffect(() => {
    if (!metrics) return;
    if (lastPaused.current === null || lastPaused.current !== metrics.paused) setPaused(metrics.paused);
    lastPaused.current = metrics.paused;
  }, [metrics]);

  const registration = useRegistration(listening);

  // Whether the host's audio capture runs: asked with every snapshot, as it may fail to start a
  // moment after the connection.
  const [audioAvailable, setAudioAvailable] = useState(true);
  useEffect(() => {
    if (!connected) {
      setAudioAvailable(true);
      return;
    }
    if (!metrics) return;
    BackendApi.get_audio_available()
      .then((v) => live.current && typeof v === "boolean" && setAudioAvailable(v))
      .catch(() => {});
  }, [connected, metrics]);

  useEffect(() => {
    if (!connected) {
      lastPaused.current = null;
      return;
    }
    BackendApi.get_quality()
      .then((q) => live.current && typeof q === "string" && setQualityState(q.toLowerCase()))
      .catch(() => {});
    BackendApi.get_recording_status()
      .then((r) => {
        const rec = parseRecording(r);
        if (live.current && rec) {
          setRecording(rec.active !== false);
          setLastRecording(rec);
        }
      })
      .catch(() => {});
    BackendApi.list_displays()
      .then((d) => live.current && setDisplays(parseDisplays(d)))
      .catch(() => {});
  }, [connected]);

  const { offer, answerOffer } = useFileOffer(connected, setFilesOpen);
  const windowWords = useSharedWindowWords(connected, BackendEvents.onSharedWindow, {
    hidden: "session.windowHidden",
    offScreen: "session.windowOffScreen",
  });


  const chooseQuality = (q: string) => {
    BackendApi.set_quality(q).then(() => live.current && setQualityState(q), () => {});
  };

  const statusText = listening ? t("session.waitingViewer") : verifying ? t("session.verifyingViewer") : t("session.connected");
  const rtt = metrics?.rtt_ms ?? 0;
  const panelBtn = (open: boolean) => `toolbar-btn flex-1 justify-center py-1.5 text-xs ${open ? "toolbar-btn-active" : "toolbar-btn-inactive"}`;

  return (
    <FileDropZone enabled={connected}>
      <div className="space-y-4" data-testid="host-session-view">
        {verifying && hostPending && status.type === "VerifyingFingerprint" && (
          <FingerprintDialog
            fingerprint={hostPending.fingerprint}
            isTrusted={hostPending.is_trusted}
            peerName={hostPending.peer_name}
            target={peerLabel(t, status.target)}
            loading={false}
            onAccept={() => void acceptHostFingerprint()}
            onReject={() => void rejectHostFingerprint()}
          />
        )}
        <SessionTabs />
        <h2 className="text-base font-semibold theme-text">{t("session.hostSession")}</h2>
        <VerificationEndedNotice side="host" />
        <ConnectionWarningNotice active={listening || verifying || connected} />

        <div className="theme-card-subtle space-y-3 p-4">
          <div className="flex items-center gap-2">
            <span className={`inline-block h-2 w-2 rounded-full bg-emerald-400 ${connected ? "" : "animate-pulse"}`} />
            <span className="text-sm font-medium theme-text" data-testid="host-status">
              {statusText}
            </span>
            {relayed && <span className="rounded bg-orange-500/15 px-1.5 text-[10px] text-orange-500">{t("session.relay")}</span>}
            {connected && windowWords && (
              <span role="status" className="min-w-0 text-xs font-medium text-amber-700 dark:text-amber-300" data-testid="shared-window-notice">
                {t(windowWords)}
              </span>
            )}
          </div>
          {listening && <ConnectionIdSection registration={registration} />}
          {status.type === "Listening" && (
            <div className="text-xs theme-text-muted">
              {t("session.listeningOn")} <span className="break-all font-mono theme-text-secondary">{status.addr}</span>
            </div>
          )}
          {status.type === "Connected" && (
            <>
              <div className="text-xs theme-text-muted">
                {t("session.viewer")} <span className="break-all font-mono theme-text-secondary">{peerLabel(t, status.remote_addr)}</span>
              </div>
              {/* The figures' place is kept from the start, so nothing below moves when the
                  first of them come in a second later. */}
              <div className="grid grid-cols-1 gap-x-4 gap-y-1 sm:grid-cols-2" data-testid="host-metrics">
                <MetricRow label={t("session.capture")} value={`${Math.round(rates?.capture ?? 0)} fps`} hidden={!metrics || !rates} />
                <MetricRow label={t("session.encode")} value={`${Math.round(rates?.encode ?? 0)} fps`} hidden={!metrics || !rates} />
                <MetricRow label={t("session.encodeTime")} value={`${((metrics?.avg_encode_us ?? 0) / 1000).toFixed(1)}ms`} hidden={!metrics} />
                <MetricRow label={t("session.sent")} value={String(metrics?.frames_sent ?? 0)} hidden={!metrics} />
                <MetricRow label="↑ BW" value={formatRate(up)} hidden={!metrics || !(up > 0)} />
                <MetricRow label={t("session.rtt")} value={`${Math.round(rtt)}ms`} warn={rtt > 100} hidden={!metrics || !(rtt > 0)} />
                <MetricRow label={t("session.dropped")} value={String(metrics?.frames_dropped ?? 0)} warn hidden={!(metrics && metrics.frames_dropped > 0)} />
              </div>
              <div className="divide-y divide-gray-500/20">
                <ControlRow label={t("session.qualityLabel")}>
                  <select aria-label={t("session.qualityLabel")} className="theme-select text-xs" value={quality} onChange={(e) => chooseQuality(e.target.value)}>
                    {!HOST_QUALITIES.includes(quality) && <option value={quality}>{quality}</option>}
                    {HOST_QUALITIES.map((v) => (
                      <option key={v} value={v}>
                        {qualityLabel(t, v)}
                      </option>
                    ))}
                  </select>
                </ControlRow>
                <ControlRow label={t("session.clipboard")}>
                  <ToggleSwitch enabled={clipboardOn} onClick={() => void toggleClipboard()} label={t("session.clipboard")} />
                </ControlRow>
                <ControlRow label={t("session.audio")}>
                  {audioAvailable ? (
                    <ToggleSwitch enabled={audioOn} onClick={() => void toggleAudio()} label={t("session.audio")} />
                  ) : (
                    <span className="rounded-md border px-2.5 py-1 text-xs font-semibold theme-bg-elevated theme-border theme-text-muted" data-testid="audio-unavailable">
                      {t("session.audioUnavailable")}
                    </span>
                  )}
                </ControlRow>
                <ControlRow label={t("session.sessionLabel")}>
                  <button
                    type="button"
                    onClick={() => void togglePause()}
                    className={`rounded-md border px-2.5 py-1 text-xs font-semibold ${paused ? "border-yellow-500/40 bg-yellow-500/15 text-yellow-600 dark:text-yellow-400" : "border-accent-500/40 bg-accent-500/15 text-accent-600 dark:text-accent-400"}`}
                  >
                    {paused ? t("session.paused") : t("session.active")}
                  </button>
                </ControlRow>
                <ControlRow label={t("session.recording")}>
                  <button
                    type="button"
                    onClick={() => void toggleRecording()}
                    className={`rounded-md border px-2.5 py-1 text-xs font-semibold ${recording ? "border-red-500/40 bg-red-500/15 text-red-600 dark:text-red-400" : "theme-bg-elevated theme-border theme-text-muted"}`}
                  >
                    {recording ? t("session.rec") : t("session.off")}
                  </button>
                </ControlRow>
              </div>
              {!recording && lastRecording && (
                <p className="text-xs theme-text-muted" data-testid="saved-recording">
                  {t("session.savedRecording", { frames: lastRecording.frame_count, size: (lastRecording.file_size / 1048576).toFixed(1) })}
                </p>
              )}
              {!recording && lastRecording?.error && (
                <p className="text-xs text-red-600 dark:text-red-400" role="alert" data-testid="recording-error">
                  {t("session.recordingStopped", { reason: lastRecording.error })}
                </p>
              )}
              <button type="button" aria-expanded={graphOpen} onClick={() => setGraphOpen((v) => !v)} className="text-xs theme-text-muted hover:theme-text">
                {graphOpen ? "▾ " : "▸ "}
                {t("session.graph")}
              </button>
              {graphOpen && <MetricsPanel metrics={metrics} bandwidthUp={up} bandwidthDown={0} isHost hostFps={rates?.encode ?? 0} />}
            </>
          )}
        </div>

        {(listening || connected) && (
          <div className="theme-card-subtle p-4" data-testid="viewers-card">
            <div className="mb-2 flex items-center justify-between">
              <span className="text-sm font-medium theme-text">{t("host.activeViewers")}</span>
              <span className="rounded-full px-2 py-0.5 text-xs theme-bg-elevated theme-text-secondary" data-testid="viewer-count">
                {viewers.length} / 5
              </span>
            </div>
            {viewers.length === 0 ? (
              <p className="text-xs theme-text-muted">{t("host.noViewers")}</p>
            ) : (
              <ul className="space-y-1">
                {viewers.map((v) => (
                  <li key={v} className="flex items-center gap-2 text-xs">
                    <span className="inline-block h-1.5 w-1.5 rounded-full bg-emerald-400" />
                    <span className="min-w-0 flex-1 truncate font-mono theme-text-secondary" title={peerLabel(t, v)}>{peerLabel(t, v)}</span>
                    <button type="button" title={t("host.kick")} onClick={() => void kick(v)} className="rounded-md bg-red-500/15 px-2 py-0.5 text-red-600 dark:text-red-400">
                      {t("host.kick")}
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </div>
        )}

        {/* At the top of the window, over whatever the host's page is scrolled to: an offer
            waits for an answer the person must see at once. */}
        {offer && (
          <div className="pointer-events-none fixed inset-x-0 top-4 z-50 flex justify-center px-4" data-testid="file-offer-place">
            <div className="pointer-events-auto contents" data-overlay>
              <FileOfferCard offer={offer} title={t("session.incomingFileTransfer")} onAnswer={(a) => void answerOffer(a)} />
            </div>
          </div>
        )}

        {connected && displays.length > 1 && (
          <div>
            <label htmlFor="host-session-display" className="mb-1.5 block text-xs font-medium theme-text-tertiary">
              {t("host.display")}
            </label>
            <select
              id="host-session-display"
              className="theme-select w-full text-sm"
              defaultValue=""
              onChange={(e) => {
                const n = parseInt(e.target.value, 10);
                if (!Number.isNaN(n)) BackendApi.switch_display(n).catch(() => {});
              }}
            >
              <option value="" disabled>
                {t("host.display")}
              </option>
              {displays.map((d) => (
                <option key={d.index} value={String(d.index)}>
                  {displayLabel(d, " *")}
                </option>
              ))}
            </select>
          </div>
        )}

        {connected && (
          <>
            <div className="flex gap-2">
              <button type="button" aria-pressed={filesOpen} onClick={() => setFilesOpen((v) => !v)} className={panelBtn(filesOpen)}>
                {filesOpen ? t("session.hide") : t("session.files")}
              </button>
              <button type="button" aria-pressed={chatOpen} onClick={() => setChatOpen((v) => !v)} className={panelBtn(chatOpen)}>
                {chatOpen ? t("session.hide") : t("session.chat")}
              </button>
              <button type="button" aria-pressed={recording} onClick={() => void toggleRecording()} className={`${panelBtn(false)} ${recording ? "!text-red-500" : ""}`}>
                {recording ? t("session.stopRec") : t("session.record")}
              </button>
            </div>
            <FilesPanel visible={filesOpen} onClose={() => setFilesOpen(false)} />
            <ChatPanel visible={chatOpen} onClose={() => setChatOpen(false)} />
          </>
        )}

        <button type="button" onClick={() => void disconnectSession()} className="toolbar-btn toolbar-btn-danger w-full justify-center py-2.5 text-sm">
          {t("session.stopHosting")}
        </button>
      </div>
    </FileDropZone>
  );
}
