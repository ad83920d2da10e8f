import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { BackendApi, BackendEvents } from "../../api/backend";
import { errorText } from "../../api/shell";
import { ErrorText } from "../../components/ErrorText";
import { ShellWindow } from "../../api/shellWindow";
import { asArray, isRecord } from "../../api/validate";
import { useTranslation } from "../../i18n/context";
import { baseName, formatRate, transferPercent, transferSpeed } from "../../lib/format";
import { GRAPH_W, linePath, pushSample, scales, type Sample } from "../../lib/graph";
import type { ChatMessage, PipelineMetricsSnapshot, TransferProgress } from "../../api/types";

const STATES = ["idle", "pending", "sending", "receiving", "complete", "cancelled", "failed", "rejected", "refused"];
const FINAL_STATES = ["complete", "cancelled", "failed", "rejected", "refused"];

// Whether a record is the last one of its transfer.
export function isFinalState(state: string): boolean {
  return FINAL_STATES.includes(state);
}

// The words that tell how a transfer ended, and whether that is good news.
export function transferOutcome(p: TransferProgress, t: (key: string) => string): { text: string; ok: boolean } {
  const incoming = p.direction === "receive";
  switch (p.state) {
    case "complete":
      return { text: t("transfer.transferComplete"), ok: true };
    case "rejected":
      return { text: t("transfer.declined"), ok: false };
    case "refused":
      if (p.reason === "view_only") return { text: t("transfer.refusedViewOnly"), ok: false };
      if (p.reason === "no_space") return { text: t(incoming ? "transfer.refusedNoSpaceHere" : "transfer.refusedNoSpacePeer"), ok: false };
      return { text: t(incoming ? "transfer.refusedHere" : "transfer.refusedPeer"), ok: false };
    case "cancelled":
      if (p.reason === "local") return { text: t("transfer.cancelledByYou"), ok: false };
      if (p.reason === "peer") return { text: t(incoming ? "transfer.cancelledBySender" : "transfer.cancelledByReceiver"), ok: false };
      return { text: t("transfer.cancelled"), ok: false };
    default:
      return { text: t("transfer.transferFailed"), ok: false };
  }
}

export function parseProgress(raw: unknown): TransferProgress | null {
  if (!isRecord(raw)) return null;
  const n = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
  const state = typeof raw.state === "string" && STATES.includes(raw.state) ? raw.state : "failed";
  return {
    transfer_id: typeof raw.transfer_id === "string" ? raw.transfer_id : "",
    filename: typeof raw.filename === "string" ? raw.filename : "",
    total_bytes: n(raw.total_bytes),
    bytes_transferred: n(raw.bytes_transferred),
    chunks_completed: n(raw.chunks_completed),
    total_chunks: n(raw.total_chunks),
    speed_bps: n(raw.speed_bps),
    state: state as TransferProgress["state"],
    direction: typeof raw.direction === "string" ? raw.direction : "",
    reason: typeof raw.reason === "string" ? raw.reason : "",
  };
}

// Subscribes while `active`; a subscription that completes after it was
// ended is released at once.
export function useEvent<T>(active: boolean, subscribe: (cb: (p: T) => void) => Promise<() => void>, cb: (p: T) => void) {
  const handler = useRef(cb);
  handler.current = cb;
  useEffect(() => {
    if (!active) return;
    let live = true;
    let off: (() => void) | null = null;
    try {
      subscribe((p) => live && handler.current(p))
        .then((fn) => {
          if (live) off = fn;
          else fn();
        })
        .catch(() => {});
    } catch {
      // no shell: nothing to listen to
    }
    return () => {
      live = false;
      off?.();
    };
  }, [active]);
}

function PanelShell({ title, closeText, onClose, children, testId }: { title: string; closeText: string; onClose: () => void; children: ReactNode; testId: string }) {
  return (
    <section className="glass-card flex flex-col p-3 shadow-xl" aria-label={title} data-testid={testId}>
      <div className="mb-2 flex items-center justify-between gap-2">
        <h3 className="text-sm font-semibold theme-text">{title}</h3>
        <button type="button" onClick={onClose} className="rounded-md px-2 py-0.5 text-xs theme-text-muted hover:theme-text">
          {closeText}
        </button>
      </div>
      {children}
    </section>
  );
}

// Shows the transfer the backend reports, outgoing or incoming, until it ends, then how it ended
// with the way to send a file (again). A record the person has put away (Done, Dismiss, Send
// Another) is not shown again.
export function FilesPanel({ visible, onClose }: { visible: boolean; onClose: () => void }) {
  const { t } = useTranslation();
  const [progress, setProgress] = useState<TransferProgress | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [cancelling, setCancelling] = useState<string | null>(null);
  const dismissed = useRef(new Set<string>());
  const sending = useRef(false);

  const take = (raw: unknown) => {
    const p = parseProgress(raw);
    if (!p || p.state === "idle" || sending.current) return;
    if (dismissed.current.has(p.transfer_id)) return;
    setProgress(p);
  };

  useEffect(() => {
    if (!visible) return;
    const timer = setInterval(() => {
      BackendApi.get_transfer_progress().then(take).catch(() => {});
    }, 250);
    return () => clearInterval(timer);
  }, [visible]);

  useEvent(visible, BackendEvents.onFileTransferComplete, () => {
    BackendApi.get_transfer_progress().then(take).catch(() => {});
  });
  useEvent(visible, BackendEvents.onFileTransferEnded, () => {
    BackendApi.get_transfer_progress().then(take).catch(() => {});
  });

  if (!visible) return null;

  // A transfer that has ended stays away once put away; one under way comes back with the poll.
  const putAway = () => {
    if (progress && progress.transfer_id !== "" && isFinalState(progress.state)) dismissed.current.add(progress.transfer_id);
    setProgress(null);
    setError(null);
    setCancelling(null);
  };

  const choose = async () => {
    putAway();
    let path: string;
    try {
      const answer = await ShellWindow.openFile(t("sendDialog.title"));
      const chosen = Array.isArray(answer) ? answer[0] : answer;
      if (typeof chosen !== "string" || chosen === "") return;
      path = chosen;
    } catch (e) {
      setError(errorText(e));
      return;
    }
    const placeholder: TransferProgress = { transfer_id: "", filename: baseName(path), total_bytes: 0, bytes_transferred: 0, chunks_completed: 0, total_chunks: 0, speed_bps: 0, state: "pending", direction: "send", reason: "" };
    setProgress(placeholder);
    sending.current = true;
    try {
      const id = await BackendApi.send_file(path);
      if (typeof id === "string") setProgress((p) => (p === placeholder ? { ...placeholder, transfer_id: id } : p));
    } catch (e) {
      setError(errorText(e));
    } finally {
      sending.current = false;
    }
  };

  // Cancel asks the backend to stop; the panel then shows the transfer's last record. A request
  // that cannot be made clears the panel.
  const cancel = () => {
    if (!progress || progress.transfer_id === "") {
      putAway();
      return;
    }
    const id = progress.transfer_id;
    setCancelling(id);
    BackendApi.cancel_file_transfer(id).catch(() => {
      dismissed.current.add(id);
      setProgress((p) => (p && p.transfer_id === id ? null : p));
      setCancelling(null);
    });
  };

  const close = () => {
    putAway();
    onClose();
  };

  const ended = progress !== null && isFinalState(progress.state);
  const percent = progress ? transferPercent(progress.bytes_transferred, progress.total_bytes) : 0;
  const outcome = progress && ended ? transferOutcome(progress, t) : null;

  return (
    <PanelShell title={t("transfer.title")} closeText={t("transfer.close")} onClose={close} testId="files-panel">
      <div className="space-y-2 text-sm">
        {!progress && !error && (
          <button type="button" onClick={() => void choose()} className="btn-premium w-full rounded-lg py-2 text-sm font-medium text-white">
            {t("transfer.selectFile")}
          </button>
        )}
        {progress && !ended && !error && (
          <div className="space-y-1.5" data-testid="transfer-progress">
            <div className="flex items-center justify-between gap-2">
              <span className="max-w-[60%] truncate theme-text" title={progress.filename}>{progress.filename}</span>
              <span className="font-mono text-xs theme-text-secondary">{percent}%</span>
            </div>
            <div className="h-1.5 w-full overflow-hidden rounded-full theme-bg-elevated" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent} aria-label={progress.filename}>
              <div className="h-full rounded-full bg-gradient-to-r from-primary-500 to-accent-500" style={{ width: `${percent}%` }} />
            </div>
            <div className="flex justify-between font-mono text-[11px] theme-text-muted">
              <span>
                {progress.chunks_completed}/{progress.total_chunks} {t("transfer.chunks")}
              </span>
              <span>{transferSpeed(progress.speed_bps)} MB/s</span>
            </div>
            <button type="button" onClick={cancel} disabled={cancelling === progress.transfer_id} className="toolbar-btn toolbar-btn-danger w-full justify-center py-1.5 text-xs disabled:opacity-60">
              {cancelling === progress.transfer_id ? t("transfer.cancelling") : t("transfer.cancelTransfer")}
            </button>
          </div>
        )}
        {progress && outcome && !error && (
          <div className="space-y-1.5" data-testid="transfer-outcome" data-state={progress.state}>
            <p role="status" className={outcome.ok ? "text-emerald-600 dark:text-emerald-400" : "text-red-600 dark:text-red-400"}>
              {outcome.text}
            </p>
            <p className="truncate text-xs theme-text-secondary">{progress.filename}</p>
            {progress.state === "failed" && progress.reason !== "" && <p className="break-words text-[11px] theme-text-muted"><ErrorText text={progress.reason} /></p>}
            <div className="flex gap-2">
              <button type="button" onClick={() => void choose()} className="toolbar-btn toolbar-btn-active flex-1 justify-center py-1.5 text-xs">
                {t("transfer.sendAnother")}
              </button>
              <button type="button" onClick={putAway} className="toolbar-btn toolbar-btn-inactive flex-1 justify-center py-1.5 text-xs">
                {t("transfer.done")}
              </button>
            </div>
          </div>
        )}
        {error && (
          <div className="space-y-1.5">
            <p role="alert" className="break-words text-xs text-red-600 dark:text-red-400">
              <ErrorText text={error} />
            </p>
            <button type="button" onClick={putAway} className="toolbar-btn toolbar-btn-inactive w-full justify-center py-1.5 text-xs">
              {t("transfer.dismiss")}
            </button>
          </div>
        )}
      </div>
    </PanelShell>
  );
}

function parseChat(raw: unknown): ChatMessage | null {
  if (!isRecord(raw)) return null;
  return {
    timestamp_us: typeof raw.timestamp_us === "number" ? raw.timestamp_us : 0,
    sender_name: typeof raw.sender_name === "string" ? raw.sender_name : "",
    content: typeof raw.content === "string" ? raw.content : String(raw.content ?? ""),
    is_local: raw.is_local === true,
  };
}

export function ChatPanel({ visible, onClose }: { visible: boolean; onClose: () => void }) {
  const { t } = useTranslation();
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [input, setInput] = useState("");
  const [sending, setSending] = useState(false);
  const end = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!visible) return;
    let live = true;
    BackendApi.get_chat_messages()
      .then((list) => live && setMessages(asArray(list).map(parseChat).filter((m): m is ChatMessage => m !== null)))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [visible]);

  useEvent(visible, BackendEvents.onChatMessage, (p) => {
    const m = parseChat(p);
    if (m) setMessages((list) => [...list, m]);
  });

  useEffect(() => {
    end.current?.scrollIntoView?.({ behavior: "smooth", block: "end" });
  }, [messages]);

  if (!visible) return null;

  const trimmed = input.trim();
  const send = async () => {
    if (trimmed === "" || sending) return;
    setSending(true);
    try {
      await BackendApi.send_chat_message(trimmed);
      setInput("");
    } catch {
      // kept for another try
    }
    setSending(false);
  };

  return (
    <PanelShell title={t("chatPanel.title")} closeText={t("chatPanel.close")} onClose={onClose} testId="chat-panel">
      <div className="h-48 space-y-2 overflow-y-auto pr-1" data-testid="chat-log">
        {messages.length === 0 ? (
          <p className="pt-16 text-center text-xs theme-text-muted">{t("chatPanel.noMessages")}</p>
        ) : (
          messages.map((m, i) => (
            <div key={i} className={`flex flex-col ${m.is_local ? "items-end" : "items-start"}`} data-testid="chat-message">
              <span className="text-[10px] theme-text-muted">{m.sender_name}</span>
              <span
                className={`max-w-[85%] break-words rounded-lg px-2.5 py-1.5 text-sm ${
                  m.is_local ? "bg-accent-500/20 text-accent-600 dark:text-accent-200" : "theme-bg-elevated theme-text"
                }`}
              >
                {m.content}
              </span>
            </div>
          ))
        )}
        <div ref={end} />
      </div>
      <div className="mt-2 flex gap-2">
        <input
          className="theme-input min-w-0 flex-1 text-sm"
          placeholder={t("chatPanel.placeholder")}
          aria-label={t("chatPanel.placeholder")}
          value={input}
          onChange={(e) => setInput(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey) {
              e.preventDefault();
              void send();
            }
          }}
        />
        <button type="button" disabled={trimmed === "" || sending} onClick={() => void send()} className="btn-premium rounded-lg px-3 text-sm text-white disabled:opacity-40">
          {t("chatPanel.send")}
        </button>
      </div>
    </PanelShell>
  );
}

export function MetricsPanel(props: { metrics: PipelineMetricsSnapshot | null; bandwidthUp: number; bandwidthDown: number; isHost: boolean; viewerFps?: number; hostFps?: number }) {
  const { t } = useTranslation();
  const { metrics, bandwidthUp, bandwidthDown, isHost, viewerFps = 0, hostFps = 0 } = props;
  const [samples, setSamples] = useState<Sample[]>([]);

  useEffect(() => {
    if (!metrics) return;
    const fps = isHost ? hostFps : viewerFps;
    setSamples((list) => pushSample(list, { fps: Number(fps) || 0, rtt: Number(metrics.rtt_ms) || 0, bw: isHost ? bandwidthUp : bandwidthDown }));
  }, [metrics, bandwidthUp, bandwidthDown, isHost]);

  const { paths, newest } = useMemo(() => {
    const sc = scales(samples);
    return {
      paths: {
        fps: linePath(samples.map((s) => s.fps), sc.fps),
        rtt: linePath(samples.map((s) => s.rtt), sc.rtt),
        bw: linePath(samples.map((s) => s.bw), sc.bw),
      },
      newest: samples[samples.length - 1],
    };
  }, [samples]);

  return (
    <section className="glass-card p-3 shadow-xl" aria-label={t("session.graph")} data-testid="metrics-panel">
      <div className="mb-1 flex flex-wrap items-center justify-between gap-2 text-xs">
        <span className="font-semibold theme-text">{t("session.graph")}</span>
        {newest && (
          <span className="flex gap-2 font-mono">
            <span className="text-emerald-500">{Math.round(newest.fps)} fps</span>
            {newest.rtt > 0 && <span className="text-sky-500">{Math.round(newest.rtt)}ms</span>}
            <span className="text-orange-500">{formatRate(newest.bw)}</span>
          </span>
        )}
      </div>
      <svg viewBox={`0 0 ${GRAPH_W} 80`} preserveAspectRatio="none" className="h-20 w-full" aria-hidden="true">
        {[21, 40, 59].map((y) => (
          <line key={y} x1={0} x2={GRAPH_W} y1={y} y2={y} stroke="rgb(128 128 128)" strokeOpacity={0.3} strokeWidth={0.5} />
        ))}
        {samples.length > 0 && (
          <>
            <path d={paths.fps} stroke="#34d399" strokeWidth={1.5} strokeOpacity={0.8} fill="none" data-series="fps" />
            <path d={paths.rtt} stroke="#38bdf8" strokeWidth={1.5} strokeOpacity={0.8} fill="none" data-series="rtt" />
            <path d={paths.bw} stroke="#fb923c" strokeWidth={1.5} strokeOpacity={0.8} fill="none" data-series="bw" />
          </>
        )}
      </svg>
      <div className="mt-1 flex gap-3 text-[10px] theme-text-muted">
        {(
          [
            ["FPS", "#34d399"],
            ["RTT", "#38bdf8"],
            ["BW", "#fb923c"],
          ] as const
        ).map(([label, colour]) => (
          <span key={label} className="flex items-center gap-1">
            <span className="inline-block h-0.5 w-3" style={{ background: colour }} />
            {label}
          </span>
        ))}
      </div>
    </section>
  );
}

export function FileDropZone({ enabled, children }: { enabled: boolean; children: ReactNode }) {
  const { t } = useTranslation();
  const [dragging, setDragging] = useState(false);
  const sending = useRef(false);

  useEvent(enabled, ShellWindow.onDragOver, () => setDragging(true));
  useEvent(enabled, ShellWindow.onDragLeave, () => setDragging(false));
  useEvent(enabled, ShellWindow.onDrop, (paths: string[]) => {
    setDragging(false);
    if (paths.length === 0 || sending.current) return;
    sending.current = true;
    BackendApi.send_file(paths[0])
      .catch(() => {})
      .finally(() => {
        sending.current = false;
      });
  });

  return (
    <div className="relative h-full w-full">
      {children}
      {enabled && dragging && (
        <div className="pointer-events-none absolute inset-0 z-40 flex flex-col items-center justify-center gap-2 rounded-xl border-2 border-dashed border-accent-500 bg-accent-500/10 backdrop-blur-sm" data-testid="drop-overlay">
          <span className="text-3xl text-accent-500" aria-hidden="true">
            ↑
          </span>
          <span className="text-sm font-medium theme-text">{t("transfer.dropHere")}</span>
        </div>
      )}
    </div>
  );
}
