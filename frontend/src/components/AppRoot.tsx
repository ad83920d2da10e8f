import { useCallback, useEffect, useRef, useState } from "react";
import { app, saveSettings, useAppStore, type View } from "../store/appStore";
import { TranslationProvider } from "../i18n/context";
import { makeT } from "../i18n/translate";
import { windowTitle } from "../lib/words";
import { BackendApi, BackendEvents } from "../api/backend";
import { ShellApi } from "../api/shellCommands";
import { isSettingsObject } from "../api/validate";
import type { ConnectionStatusType } from "../api/types";
import {
  DARK_QUERY,
  PRODUCT_NAME,
  applyBrandColor,
  connectionIdFromLinks,
  effectiveView,
  reconnectDelay,
  resolveTheme,
} from "../lib/frame";
import { AmbientGlow } from "./AmbientGlow";
import { StatusBar } from "./StatusBar";
import { ReconnectOverlay } from "./ReconnectOverlay";
import { OnboardingWizard } from "./OnboardingWizard";
import { MonitorIcon } from "./icons";
import { HomeScreen } from "../screens/HomeScreen";
import { ConnectScreen } from "../screens/ConnectScreen";
import { HostSetupScreen } from "../screens/HostSetupScreen";
import { ViewerSessionView } from "../screens/ViewerSessionView";
import { SessionEndNotice, sessionEndOf, type SessionEnd } from "../screens/session/SessionEndNotice";

const ignore = () => {};
const MAX_ATTEMPTS = 5;

interface BrandInfo {
  appName: string;
  // A custom brand's name; null shows the product's own subtitle in the
  // person's language.
  subtitle: string | null;
}

interface LastConnection {
  addr: string;
  mode: string;
}

const isTextField = (target: EventTarget | null) => {
  const el = target as HTMLElement | null;
  const tag = el?.tagName;
  return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT";
};

const SESSION_KEYS = new Set(["d", "p", "c", "a", "r", "f", "m"]);

export function AppRoot() {
  const status = useAppStore((s) => s.connectionStatus);
  const view = useAppStore((s) => s.view);
  const language = useAppStore((s) => s.language);
  const theme = useAppStore((s) => s.theme);
  const reconnecting = useAppStore((s) => s.reconnecting);
  const setLanguage = useAppStore((s) => s.setLanguage);
  const setView = useAppStore((s) => s.setView);

  const [showOnboarding, setShowOnboarding] = useState<boolean | null>(null);
  const [deepLinkId, setDeepLinkId] = useState<string | null>(null);
  const [brand, setBrand] = useState<BrandInfo>({ appName: PRODUCT_NAME, subtitle: null });
  const lastConnection = useRef<LastConnection | null>(null);
  const previousStatusType = useRef<ConnectionStatusType>(status.type);

  // Start-up: brand, store, onboarding gate, deep links.
  useEffect(() => {
    let live = true;

    BackendApi.get_settings()
      .then((settings) => {
        if (!live || !isSettingsObject(settings)) return;
        const raw = settings.brand_name;
        const name = typeof raw === "string" && raw !== "" ? raw : PRODUCT_NAME;
        setBrand({ appName: name, subtitle: name !== PRODUCT_NAME ? name : null });
        const primary = settings.brand_primary_color;
        if (typeof primary === "string" && primary !== "") applyBrandColor("primary", primary);
        const accent = settings.brand_accent_color;
        if (typeof accent === "string" && accent !== "") applyBrandColor("accent", accent);
      })
      .catch(ignore);

    void app.store.getState().initialize();

    BackendApi.get_settings()
      .then((settings) => {
        if (!live) return;
        setShowOnboarding(isSettingsObject(settings) ? settings.onboarding_completed !== true : false);
      })
      .catch(() => live && setShowOnboarding(false));

    let unlisten: (() => void) | null = null;
    BackendEvents.onDeepLink((urls) => {
      const id = connectionIdFromLinks(urls);
      if (id === null) return;
      setDeepLinkId(id);
      app.store.getState().setView("connect");
    })
      .then((fn) => {
        if (live) unlisten = fn;
        else fn();
      })
      .catch(ignore);

    return () => {
      live = false;
      unlisten?.();
      app.clearReconnectTimer();
    };
  }, []);

  // Theme classes on the root element; "system" follows the colour-scheme query.
  useEffect(() => {
    const root = document.documentElement;
    const apply = (cls: "dark" | "light") => {
      root.classList.remove("dark", "light");
      root.classList.add(cls);
    };
    apply(resolveTheme(theme));
    if (theme === "dark" || theme === "light" || typeof window.matchMedia !== "function") return;
    let mq: MediaQueryList;
    try {
      mq = window.matchMedia(DARK_QUERY);
    } catch {
      return;
    }
    const onChange = () => apply(mq.matches ? "dark" : "light");
    mq.addEventListener("change", onChange);
    return () => mq.removeEventListener("change", onChange);
  }, [theme]);

  // The page's language is the person's: screen readers, hyphenation and the
  // letter case of upper-case headings ("i" is "İ" in Turkish) follow it.
  useEffect(() => {
    document.documentElement.lang = language;
  }, [language]);

  // Window title and last connection follow every replacement of the status.
  useEffect(() => {
    if (status.type === "Connected") {
      lastConnection.current = { addr: status.remote_addr, mode: status.mode };
    }
    try {
      ShellApi.setWindowTitle(windowTitle(makeT(language), status)).catch(ignore);
    } catch {
      // no shell: the title stays
    }
  }, [status, language]);

  // Status poll while hosting or connected.
  const pollable = status.type === "Connected" || status.type === "Listening" ? status.type : null;
  useEffect(() => {
    if (!pollable) return;
    const timer = setInterval(() => void app.store.getState().refreshStatus(), 3000);
    return () => clearInterval(timer);
  }, [pollable]);

  // One reconnection attempt. An attempt that cannot reach the host (the
  // store has recorded its error) schedules the next one, up to five in all,
  // each after twice the previous delay; a host that answers ends the series
  // whatever it presents.
  const runReconnectAttempt = useCallback(async () => {
    const state = app.store.getState();
    if (state.connectionStatus.type === "Connected" || !state.reconnecting) {
      app.clearReconnectTimer();
      return;
    }
    let unreachable = false;
    try {
      const addr = lastConnection.current?.addr ?? "";
      await state.connectToRemote(addr);
      const after = app.store.getState();
      const pending = after.pendingFingerprint;
      if (pending) {
        const accepted = after.acceptedFingerprint;
        if (accepted && accepted.address === addr && accepted.fingerprint === pending.fingerprint) {
          await after.acceptFingerprint();
        } else {
          after.setView("connect");
        }
      } else if (after.connectionStatus.type !== "Connected") {
        unreachable = true;
      }
    } catch {
      unreachable = true;
    }
    const now = app.store.getState();
    if (!now.reconnecting) return; // cancelled while the attempt ran
    const n = now.reconnectAttempt;
    if (unreachable && n < MAX_ATTEMPTS) {
      // The failed attempt took the page to the connect screen: the viewer's own screen stays
      // behind the words until the attempts are over.
      if (now.view === "connect") now.setView("session");
      app.store.setState({ reconnectAttempt: n + 1 });
      app.setReconnectTimer(setTimeout(() => void runReconnectRef.current(), reconnectDelay(n)));
    } else {
      app.store.setState({ reconnecting: false, reconnectAttempt: 0 });
    }
  }, []);
  const runReconnectRef = useRef(runReconnectAttempt);
  runReconnectRef.current = runReconnectAttempt;

  // Drop rule: a hosted or viewed session that ends while its view is shown.
  // A viewed session that was lost reconnects; one the host ended (or whose
  // stream failed) goes home and says why.
  const endedByPeer = status.type === "Disconnected" && status.ended_by_peer === true;
  const [sessionEnd, setSessionEnd] = useState<SessionEnd | null>(null);
  useEffect(() => {
    const prev = previousStatusType.current;
    const type = status.type;
    if ((prev === "Connected" || prev === "Listening") && type === "Disconnected" && view === "session") {
      app.notifyDisconnected();
      const last = lastConnection.current;
      const ended = last && last.mode === "viewer" ? sessionEndOf(app.store.getState().connectionStatus) : null;
      if (ended) setSessionEnd(ended);
      if (last && last.addr && last.mode === "viewer" && !ended) {
        const n = app.store.getState().reconnectAttempt;
        if (n < MAX_ATTEMPTS) {
          app.store.setState({ reconnecting: true, reconnectAttempt: n + 1 });
          app.setReconnectTimer(setTimeout(() => void runReconnectAttempt(), reconnectDelay(n)));
        } else {
          app.store.setState({ reconnecting: false, reconnectAttempt: 0 });
          setView("home");
        }
      } else {
        setView("home");
      }
    }
    if (type === "Connected" && app.store.getState().reconnecting) {
      app.clearReconnectTimer();
      app.store.getState().cancelReconnect();
    }
    previousStatusType.current = type;
  }, [status.type, endedByPeer, view, reconnecting, setView, runReconnectAttempt]);

  // Escape leaves the host setup and connect views outside a session.
  const escapeActive = status.type !== "Connected" && status.type !== "Listening";
  useEffect(() => {
    if (!escapeActive) return;
    const onKey = (e: KeyboardEvent) => {
      if (isTextField(e.target)) return;
      if (e.key === "Escape") {
        e.preventDefault();
        const v = app.store.getState().view;
        if (v === "host" || v === "connect") app.store.getState().setView("home");
      } else if (e.ctrlKey && e.shiftKey && SESSION_KEYS.has(e.key.toLowerCase())) {
        e.preventDefault();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [escapeActive]);

  const completeOnboarding = useCallback(() => {
    setShowOnboarding(false);
    saveSettings({ onboarding_completed: true }).catch(ignore);
  }, []);

  const consumeDeepLink = useCallback(() => setDeepLinkId(null), []);

  // While a lost session reconnects, a failed attempt's move to the connect
  // screen does not show: the viewer's screen stays until the attempts end.
  const effective = reconnecting && view === "connect" && status.type !== "VerifyingFingerprint" ? "session" : effectiveView(status, view as View);
  // The words stay on the screen the viewer came back to, until it is left or
  // another session starts.
  const previousEffective = useRef(effective);
  useEffect(() => {
    const left = previousEffective.current === "home" && effective !== "home";
    if (left || status.type !== "Disconnected") setSessionEnd(null);
    previousEffective.current = effective;
  }, [effective, status.type]);
  // A viewed session keeps the viewer's screen while it is lost and reconnects
  // (and for the moment between its end and the screen that follows).
  const viewedLost = status.type !== "Connected" && (reconnecting || (status.type === "Disconnected" && previousStatusType.current === "Connected" && lastConnection.current?.mode === "viewer"));
  const viewerFullWindow =
    effective === "session" &&
    ((status.type === "Connected" && (status.mode === "viewer" || status.mode === "support-viewer")) || viewedLost);

  let screen;
  switch (effective) {
    case "connect":
      screen = <ConnectScreen initialId={deepLinkId} onConsumeDeepLink={consumeDeepLink} />;
      break;
    case "host":
      screen = <HostSetupScreen />;
      break;
    case "session":
      screen = <ViewerSessionView viewerSide={viewerFullWindow} />;
      break;
    default:
      screen = <HomeScreen />;
  }

  return (
    <TranslationProvider language={language} setLanguage={setLanguage}>
      {viewerFullWindow ? (
        <div className="fixed inset-0 overflow-hidden">{screen}</div>
      ) : (
        <div
          className="fixed inset-0 flex overflow-y-auto overflow-x-hidden p-6"
          style={{ background: "var(--color-bg-base)" }}
        >
          <AmbientGlow />
          {/* Anchored at a top offset that depends on the window alone, so a
              message coming or going below the controls never moves them. */}
          <div className="relative mx-auto mb-auto mt-[max(0px,calc(50vh-20rem))] w-full max-w-[32rem]">
            <header className="mb-5 px-1">
              <div className="flex items-center gap-3">
                <div className="flex h-9 w-9 items-center justify-center rounded-xl bg-gradient-to-br from-brand-500 to-brand-end-600 text-white shadow-lg" data-testid="app-logo">
                  <MonitorIcon size={18} />
                </div>
                <h1 className="gradient-text text-xl font-bold tracking-tight" data-testid="app-name">
                  {brand.appName}
                </h1>
              </div>
              <p className="mt-1 text-xs theme-text-muted" data-testid="app-subtitle">
                {brand.subtitle ?? makeT(language)("aboutDialog.subtitle")}
              </p>
            </header>
            <main className="glass-card glass-card-still inner-glow p-6">
              {sessionEnd && effective === "home" && <SessionEndNotice end={sessionEnd} onClose={() => setSessionEnd(null)} />}
              {screen}
            </main>
            <StatusBar />
          </div>
        </div>
      )}
      {reconnecting && <ReconnectOverlay />}
      {showOnboarding === true && (
        <OnboardingWizard language={language} onChangeLanguage={setLanguage} onComplete={completeOnboarding} />
      )}
    </TranslationProvider>
  );
}
