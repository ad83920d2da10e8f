// The session as the host sees it: who watches, what is shared, the
// quality, the switches and recording, chat and files.
import { useEffect, useRef, useState } from "react";
import { useAppStore } from "../store/appStore";
import { useTranslation } from "../i18n/context";
import { qualityLabel, type TFunction } from "../i18n/translate";
import { BackendApi, BackendEvents } from "../api/backend";
import { isRecord } from "../api/validate";
import type { RecordingInfo } from "../api/types";
import { FingerprintDialog } from "../components/FingerprintDialog";
import { VerificationEndedNotice } from "../components/VerificationEndedNotice";
import { formatRate } from "../lib/format";
import { ControlRow, MetricRow, ToggleSwitch } from "./session/controls";
import { ChatPanel, FileDropZone, FilesPanel, MetricsPanel, useEvent } from "./session/SidePanels";
import { ConnectionWarningNotice } from "./session/ConnectionWarningNotice";
import { ConnectionIdSection, displayLabel, parseDisplays, useRegistration } from "./HostSetupScreen";
import type { DisplayInfo } from "../api/types";
import { peerLabel } from "../lib/words";
import { useMetricsPoll, useSessionSwitches, useFileOffer, useSharedWindowWords, useSwitchStates, FileOfferCard, SessionTabs } from "./session/shared";

const HOST_QUALITIES = ["ultra", "high", "medium", "low", "emergency"];
// What the person may choose: automatic, or a preset that automatic quality never goes above.
const QUALITY_CHOICES = ["auto", ...HOST_QUALITIES];

export interface QualityState {
  quality: string; // the preset in effect
  choice: string; // "auto" or the preset chosen by hand
  lowered: boolean; // automatic quality runs below the preset chosen by hand
}

export function parseQualityState(raw: unknown): QualityState | null {
  if (!isRecord(raw) || typeof raw.quality !== "string" || typeof raw.choice !== "string") return null;
  const quality = raw.quality.toLowerCase();
  const choice = raw.choice.toLowerCase();
  if (!HOST_QUALITIES.includes(quality) || !QUALITY_CHOICES.includes(choice)) return null;
  return { quality, choice, lowered: raw.lowered === true };
}

// The words under the quality choice: what runs now, and why when it is not what was chosen.
function qualityInEffect(t: TFunction, q: QualityState): string {
  const preset = qualityLabel(t, q.quality);
  if (q.choice === "auto") return t("session.qualityAutoNow", { preset });
  if (q.lowered) return t("session.qualityLowered", { preset, chosen: qualityLabel(t, q.choice) });
  return t("session.qualityNow", { preset });
}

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

  const [quality, setQualityState] = useState<QualityState | null>(null);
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
    BackendApi.get_quality_state()
      .then((q) => {
        const parsed = parseQualityState(q);
        if (live.current && parsed) setQualityState(parsed);
      })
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


  // Each change, the person's or automatic quality's, comes as an event; the answer of
  // set_quality is only the backend's word that it took the choice.
  useEvent(listening || verifying || connected, BackendEvents.onQualityChanged, (p) => {
    const parsed = parseQualityState(p);
    if (parsed) setQualityState(parsed);
  });
  const chooseQuality = (q: string) => {
    BackendApi.set_quality(q).then(
      () => {
        if (!live.current) return;
        // A preset chosen by hand runs at once; "auto" goes on from the preset in effect.
        setQualityState((now) => (q === "auto" ? now && { ...now, choice: q, lowered: false } : { quality: q, choice: q, lowered: false }));
      },
      () => {},
    );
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
                  <div className="flex flex-col items-end gap-0.5">
                    <select aria-label={t("session.qualityLabel")} className="theme-select text-xs" value={quality?.choice ?? ""} disabled={!quality} onChange={(e) => chooseQuality(e.target.value)}>
                      {!quality && <option value="" />}
                      {QUALITY_CHOICES.map((v) => (
                        <option key={v} value={v}>
                          {qualityLabel(t, v)}
                        </option>
                      ))}
                    </select>
                    {quality && (
                      <span
                        role="status"
                        data-testid="quality-in-effect"
                        data-quality={quality.quality}
                        data-lowered={quality.lowered ? "true" : "false"}
                        className={`text-[11px] ${quality.lowered ? "font-medium text-amber-700 dark:text-amber-300" : "theme-text-muted"}`}
                      >
                        {qualityInEffect(t, quality)}
                      </span>
                    )}
                  </div>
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
