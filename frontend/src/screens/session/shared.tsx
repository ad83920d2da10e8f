// What the host and the viewer session views share: the parsing of the
// backend's answers, the polls and switches every session has, the file
// offer card and the tabs of the running sessions.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "../../i18n/context";
import { BackendApi, BackendEvents } from "../../api/backend";
import { asArray, isRecord } from "../../api/validate";
import type { ActiveSession, FileTransferOffer, PipelineMetricsSnapshot } from "../../api/types";
import { formatElapsed, formatSize, snapshotRates } from "../../lib/format";
import { useEvent } from "./SidePanels";
import { peerLabel } from "../../lib/words";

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
export const FRAME_DECODERS = 2;

// The metrics poll of both session views: every second while connected.
export function useMetricsPoll(connected: boolean) {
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
export function useSessionSwitches(onRecordingStopped?: (info: unknown) => void, onRecordingStarted?: () => void) {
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
export function useFileOffer(connected: boolean, setFilesOpen: (open: boolean) => void) {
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
export function useSharedWindowWords(active: boolean, subscribe: (cb: (p: unknown) => void) => Promise<() => void>, keys: { hidden: string; offScreen: string }) {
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
export function useSwitchStates(connected: boolean, setClipboardOn: (v: boolean) => void, setAudioOn: (v: boolean) => void) {
  // Saving the settings sets the switches too, also in a running session.
  useEvent(connected, BackendEvents.onSwitchesChanged, (p) => {
    if (!isRecord(p)) return;
    if (typeof p.clipboard_sync === "boolean") setClipboardOn(p.clipboard_sync);
    if (typeof p.audio_enabled === "boolean") setAudioOn(p.audio_enabled);
  });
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

export function FileOfferCard({ offer, title, onAnswer }: { offer: FileTransferOffer; title: string; onAnswer: (accepted: boolean) => void }) {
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
