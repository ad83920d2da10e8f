import { useEffect, useRef, useState } from "react";
import { useAppStore } from "../store/appStore";
import { useTranslation } from "../i18n/context";
import { qualityLabel } from "../i18n/translate";
import { BackendApi, BackendEvents } from "../api/backend";
import { copyText } from "../api/shellCommands";
import { asArray, isRecord, isSettingsObject } from "../api/validate";
import type { DisplayInfo, WindowInfo } from "../api/types";
import { CheckIcon, ChevronLeftIcon, LinkIcon, MonitorIcon, Spinner, WarningIcon } from "../components/icons";
import { INVITE_PREFIX, capitalise, groupConnectionId } from "../lib/format";
import { ConnectionWarningNotice } from "./session/ConnectionWarningNotice";
import { ErrorText } from "../components/ErrorText";
import { useEvent } from "./session/SidePanels";

// "Auto" starts at High and lets automatic quality go anywhere; a preset chosen here is the best
// that automatic quality may run the session at.
export const QUALITY_NAMES = ["Auto", "Ultra", "High", "Medium", "Low"];

type ShareMode = "screen" | "window";

export function parseDisplays(raw: unknown): DisplayInfo[] {
  return asArray(raw)
    .filter(isRecord)
    .filter((d) => typeof d.index === "number")
    .map((d) => ({
      index: d.index as number,
      name: String(d.name ?? ""),
      width: Number(d.width) || 0,
      height: Number(d.height) || 0,
      x: Number(d.x) || 0,
      y: Number(d.y) || 0,
      is_primary: d.is_primary === true,
    }));
}

export function parseWindows(raw: unknown): WindowInfo[] {
  return asArray(raw)
    .filter(isRecord)
    .filter((w) => typeof w.handle === "number")
    .map((w) => ({
      handle: w.handle as number,
      title: String(w.title ?? ""),
      process_name: String(w.process_name ?? ""),
      width: Number(w.width) || 0,
      height: Number(w.height) || 0,
    }));
}

// The port text as Start Hosting reads it, or null when it is no valid port.
export function parsePort(text: string): number | null {
  const n = parseInt(text, 10);
  return Number.isNaN(n) || n < 1 || n > 65535 ? null : n;
}

// Copy ID and Copy Link with their 2-second confirmations; shared with the
// host session view.
export function useCopyButtons(connectionId: string | null) {
  const [idCopied, setIdCopied] = useState(false);
  const [linkCopied, setLinkCopied] = useState(false);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  const flash = (set: (v: boolean) => void) => {
    set(true);
    setTimeout(() => live.current && set(false), 2000);
  };
  const copyId = () => {
    if (!connectionId) return;
    copyText(connectionId);
    flash(setIdCopied);
  };
  const copyLink = async () => {
    if (!connectionId) return;
    let text: string;
    try {
      const link = await BackendApi.generate_invite_link();
      if (typeof link !== "string") throw new Error("no link");
      text = link;
    } catch {
      text = INVITE_PREFIX + connectionId;
    }
    copyText(text);
    if (live.current) flash(setLinkCopied);
  };
  return { idCopied, linkCopied, copyId, copyLink };
}

// `reachable`: false while the rendezvous server is away, when viewers cannot use the ID; the
// card says so instead of showing it, and shows it again once it is registered anew.
export function ConnectionIdCard({ connectionId, reachable = true }: { connectionId: string; reachable?: boolean }) {
  const { t } = useTranslation();
  const { idCopied, linkCopied, copyId, copyLink } = useCopyButtons(connectionId);
  const btn = (on: boolean) => `toolbar-btn flex-1 justify-center py-1.5 text-xs ${on ? "toolbar-btn-active" : "toolbar-btn-inactive"}`;
  return (
    <div className="theme-card-subtle p-4" data-testid="connection-id-card">
      <div className="mb-1 flex items-center gap-2">
        <span className={`inline-block h-2 w-2 rounded-full ${reachable ? "animate-pulse bg-emerald-400" : "bg-amber-500"}`} />
        <span className="text-[11px] font-semibold uppercase tracking-wider theme-text-muted">{t("host.connectionId")}</span>
      </div>
      {!reachable && (
        <p role="status" className="text-sm text-amber-700 dark:text-amber-300" data-testid="registration-unreachable">
          {t("registration.unreachable")}
        </p>
      )}
      {reachable && (
      <>
      <div className="select-all break-all text-center font-mono text-2xl font-semibold tracking-[0.15em] theme-text sm:text-3xl" data-testid="connection-id">
        {groupConnectionId(connectionId)}
      </div>
      <div className="mt-3 flex gap-2">
        <button type="button" aria-label={t("host.copyId")} onClick={copyId} className={btn(idCopied)}>
          {idCopied ? <CheckIcon size={13} /> : null}
          {idCopied ? t("host.copiedId") : t("host.copyId")}
        </button>
        <button type="button" aria-label={t("host.copyLink")} onClick={() => void copyLink()} className={btn(linkCopied)}>
          <LinkIcon size={13} />
          {linkCopied ? t("host.copiedId") : t("host.copyLink")}
        </button>
      </div>
      <p className="mt-2 text-center text-xs theme-text-muted">{t("host.shareIdHint")}</p>
      </>
      )}
    </div>
  );
}

// The host's connection ID: registered by hand (Get Connection ID), or once automatically when
// hosting starts to listen where the auto-register setting is on. A failure shows nothing and is
// not repeated automatically while the screen stays open.
export function useRegistration(listening: boolean) {
  const [connectionId, setConnectionId] = useState<string | null>(null);
  const [registering, setRegistering] = useState(false);
  const [reachable, setReachable] = useState(true);
  const autoTried = useRef(false);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const register = async () => {
    setRegistering(true);
    try {
      const id = await BackendApi.register_with_server();
      if (live.current && typeof id === "string") {
        setConnectionId(id);
        setReachable(true);
      }
    } catch {
      // no ID, nothing shown
    }
    if (live.current) setRegistering(false);
  };

  useEffect(() => {
    if (!listening || connectionId || autoTried.current) return;
    BackendApi.get_settings()
      .then((s) => {
        if (!live.current || autoTried.current || !isSettingsObject(s) || s.auto_register !== true) return;
        autoTried.current = true;
        void register();
      })
      .catch(() => {});
  }, [listening, connectionId]);

  // The backend tells when its signaling client loses the server and when it has registered
  // the ID again; an earlier registration's word is not about this ID.
  useEvent(listening, BackendEvents.onRegistrationState, (p) => {
    if (isRecord(p) && connectionId !== null && p.connection_id === connectionId && typeof p.reachable === "boolean") setReachable(p.reachable);
  });

  return { connectionId, registering, register, reachable };
}

// The connection ID once known; until then the Get Connection ID button.
export function ConnectionIdSection({ registration }: { registration: ReturnType<typeof useRegistration> }) {
  const { t } = useTranslation();
  const { connectionId, registering, register, reachable } = registration;
  return connectionId ? (
    <ConnectionIdCard connectionId={connectionId} reachable={reachable} />
  ) : (
    <button
      type="button"
      disabled={registering}
      onClick={() => void register()}
      className="btn-premium flex w-full items-center justify-center gap-2 rounded-xl py-2.5 text-sm font-medium text-white"
    >
      {registering && <Spinner />}
      {registering ? t("host.registering") : t("host.getConnectionId")}
    </button>
  );
}

export function displayLabel(d: DisplayInfo, primaryMark: string): string {
  return `${d.name} (${d.width}x${d.height})${d.is_primary ? primaryMark : ""}`;
}

export function HostSetupScreen() {
  const { t } = useTranslation();
  const status = useAppStore((s) => s.connectionStatus);
  const loading = useAppStore((s) => s.loading);
  const error = useAppStore((s) => s.error);
  const setView = useAppStore((s) => s.setView);
  const startHosting = useAppStore((s) => s.startHosting);
  const stopHosting = useAppStore((s) => s.stopHosting);

  const [quality, setQuality] = useState("Auto");
  const [portText, setPortText] = useState("4433");
  const [displays, setDisplays] = useState<DisplayInfo[]>([]);
  const [display, setDisplay] = useState<number | null>(null);
  const [mode, setMode] = useState<ShareMode>("screen");
  const [windows, setWindows] = useState<WindowInfo[]>([]);
  const [windowHandle, setWindowHandle] = useState<number | null>(null);
  const live = useRef(true);
  // What the person changed before the stored defaults arrived is kept.
  const chosen = useRef({ quality: false, port: false });

  const listening = status.type === "Listening";

  useEffect(() => {
    live.current = true;
    BackendApi.get_settings()
      .then((s) => {
        if (!live.current || !isSettingsObject(s)) return;
        if (!chosen.current.quality && typeof s.default_quality === "string" && s.default_quality !== "") setQuality(capitalise(s.default_quality));
        if (!chosen.current.port && typeof s.default_port === "number" && s.default_port !== 0) setPortText(String(s.default_port));
      })
      .catch(() => {});
    BackendApi.list_displays()
      .then((d) => live.current && setDisplays(parseDisplays(d)))
      .catch(() => {});
    return () => {
      live.current = false;
    };
  }, []);

  const loadWindows = () =>
    BackendApi.list_windows()
      .then((w) => live.current && setWindows(parseWindows(w)))
      .catch(() => live.current && setWindows([]));

  const chooseMode = (m: ShareMode) => {
    if (m === mode) return;
    setMode(m);
    if (m === "window") void loadWindows();
  };

  const registration = useRegistration(listening);

  const start = () => {
    const port = parsePort(portText);
    if (port === null) return;
    void startHosting(quality, port, display, mode === "window" ? windowHandle : null);
  };

  const back = () => {
    if (listening) void stopHosting();
    else setView("home");
  };

  const displayList = (onChoose: (v: number | null) => void) =>
    mode === "screen" && displays.length > 1 ? (
      <div>
        <label htmlFor="host-display" className="mb-1.5 block text-xs font-medium theme-text-tertiary">
          {t("host.display")}
        </label>
        <select
          id="host-display"
          className="theme-select w-full text-sm"
          value={display === null ? "" : String(display)}
          onChange={(e) => onChoose(e.target.value === "" ? null : parseInt(e.target.value, 10))}
        >
          <option value="">{t("host.primaryDisplay")}</option>
          {displays.map((d) => (
            <option key={d.index} value={String(d.index)}>
              {displayLabel(d, ` - ${t("common.primary")}`)}
            </option>
          ))}
        </select>
      </div>
    ) : null;

  const errorBox = error ? (
    <div role="alert" className="flex items-start gap-2 rounded-xl border border-red-500/20 bg-red-500/10 p-3 text-sm text-red-600 dark:text-red-400">
      <WarningIcon size={16} className="mt-0.5 shrink-0" />
      <ErrorText text={error} className="min-w-0 break-words" />
    </div>
  ) : null;

  const sel = (on: boolean) => `toolbar-btn justify-center py-2 text-sm ${on ? "toolbar-btn-active" : "toolbar-btn-inactive"}`;

  return (
    <div className="space-y-4" data-testid="host-setup-screen">
      <div className="flex items-center gap-2">
        <button type="button" onClick={back} className="rounded-lg p-1.5 theme-text-muted hover:theme-bg-elevated hover:theme-text" aria-label={t("a11y.back")}>
          <ChevronLeftIcon size={18} />
        </button>
        <h2 className="text-base font-semibold theme-text">{listening ? t("host.hosting") : t("host.title")}</h2>
      </div>

      {listening ? (
        <div className="space-y-4" data-testid="listening-panel">
          <ConnectionWarningNotice active={listening} />
          <ConnectionIdSection registration={registration} />
          <div className="theme-card-subtle flex items-center gap-3 p-3">
            <span className="inline-block h-2 w-2 shrink-0 animate-pulse rounded-full bg-emerald-400" />
            <div className="min-w-0">
              <div className="text-sm theme-text">{t("host.waitingForConnections")}</div>
              <div className="break-all font-mono text-xs theme-text-muted">{status.addr}</div>
            </div>
          </div>
          {displayList((v) => {
            setDisplay(v);
            BackendApi.switch_display(v ?? 0).catch(() => {});
          })}
          <button type="button" onClick={() => void stopHosting()} className="toolbar-btn toolbar-btn-danger w-full justify-center py-2.5 text-sm">
            {t("host.stopHosting")}
          </button>
        </div>
      ) : (
        <div className="space-y-4">
          <div>
            <div className="mb-1.5 text-xs font-medium theme-text-tertiary" id="host-quality-label">
              {t("host.quality")}
            </div>
            <div className="grid grid-cols-5 gap-1" role="group" aria-labelledby="host-quality-label">
              {QUALITY_NAMES.map((q) => (
                <button key={q} type="button" aria-pressed={quality === q} onClick={() => {
                    chosen.current.quality = true;
                    setQuality(q);
                  }} className={`${sel(quality === q)} px-1 text-xs`}>
                  {qualityLabel(t, q)}
                </button>
              ))}
            </div>
          </div>
          <div>
            <label htmlFor="host-port" className="mb-1.5 block text-xs font-medium theme-text-tertiary">
              {t("host.listenPort")}
            </label>
            <input
              id="host-port"
              type="number"
              min={1}
              max={65535}
              className="theme-input w-full font-mono text-sm"
              value={portText}
              onChange={(e) => {
                chosen.current.port = true;
                setPortText(e.target.value);
              }}
            />
          </div>
          <div>
            <div className="mb-1.5 text-xs font-medium theme-text-tertiary" id="host-mode-label">
              {t("host.shareMode")}
            </div>
            <div className="grid grid-cols-2 gap-2" role="group" aria-labelledby="host-mode-label">
              <button type="button" aria-pressed={mode === "screen"} onClick={() => chooseMode("screen")} className={sel(mode === "screen")}>
                <MonitorIcon size={15} />
                {t("host.fullScreen")}
              </button>
              <button type="button" aria-pressed={mode === "window"} onClick={() => chooseMode("window")} className={sel(mode === "window")}>
                <WindowIcon />
                {t("host.application")}
              </button>
            </div>
          </div>
          {mode === "window" && (
            <div>
              <div className="mb-1.5 flex items-center justify-between">
                <label htmlFor="host-window" className="text-xs font-medium theme-text-tertiary">
                  {t("host.selectWindow")}
                </label>
                <button type="button" title={t("host.refreshWindows")} onClick={() => void loadWindows()} className="rounded-md px-2 py-0.5 text-xs theme-text-muted hover:theme-text">
                  ↻ {t("host.refreshWindows")}
                </button>
              </div>
              {windows.length === 0 ? (
                <p className="text-sm theme-text-muted">{t("host.noWindows")}</p>
              ) : (
                <select
                  id="host-window"
                  className="theme-select w-full text-sm"
                  value={windowHandle === null ? "" : String(windowHandle)}
                  onChange={(e) => {
                    const n = parseInt(e.target.value, 10);
                    setWindowHandle(Number.isNaN(n) ? null : n);
                  }}
                >
                  <option value="">{t("host.selectWindow")}...</option>
                  {windows.map((w) => (
                    <option key={w.handle} value={String(w.handle)}>
                      {`${w.process_name} — ${w.title} (${w.width}x${w.height})`}
                    </option>
                  ))}
                </select>
              )}
            </div>
          )}
          {displayList(setDisplay)}
          <button
            type="button"
            disabled={loading}
            onClick={start}
            className="btn-premium flex w-full items-center justify-center gap-2 rounded-xl py-2.5 text-sm font-medium text-white"
          >
            {loading ? <Spinner /> : <span aria-hidden="true">▶</span>}
            {loading ? t("host.starting") : t("host.startHosting")}
          </button>
        </div>
      )}
      {errorBox}
    </div>
  );
}

function WindowIcon() {
  return (
    <svg width={15} height={15} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.75} aria-hidden="true">
      <rect x="3" y="4" width="18" height="16" rx="2" />
      <path d="M3 9h18" />
    </svg>
  );
}
