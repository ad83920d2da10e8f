import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { useAppStore } from "../store/appStore";
import { BackendApi } from "../api/backend";
import { useTranslation } from "../i18n/context";
import { FingerprintDialog } from "../components/FingerprintDialog";
import { ErrorText } from "../components/ErrorText";
import { peerLabel } from "../lib/words";
import { VerificationEndedNotice } from "../components/VerificationEndedNotice";
import { ArrowsIcon, ChevronLeftIcon, LinkIcon, SignalIcon, Spinner, WarningIcon } from "../components/icons";

type Tab = "id" | "direct" | "support";

const ID_PATTERN = /^\d{9}$/;
const ADDR_PATTERN = /^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}:\d{1,5}$/;

export const digitsOnly = (text: string) => text.replace(/\D/g, "").slice(0, 9);

export interface ConnectScreenProps {
  initialId?: string | null;
  onConsumeDeepLink?: () => void;
}

// The host part of a "host:port" server text ("[v6]:port" keeps its brackets).
export const serverHost = (server: string) => {
  const colon = server.lastIndexOf(":");
  return colon > 0 && !server.endsWith("]") ? server.slice(0, colon) : server;
};

export function ConnectScreen({ initialId, onConsumeDeepLink }: ConnectScreenProps) {
  const { t } = useTranslation();
  const status = useAppStore((s) => s.connectionStatus);
  const pending = useAppStore((s) => s.pendingFingerprint);
  const loading = useAppStore((s) => s.loading);
  const error = useAppStore((s) => s.error);
  const setView = useAppStore((s) => s.setView);
  const clearError = useAppStore((s) => s.clearError);
  const connectViaId = useAppStore((s) => s.connectViaId);
  const connectToRemote = useAppStore((s) => s.connectToRemote);
  const connectSupportSession = useAppStore((s) => s.connectSupportSession);
  const acceptFingerprint = useAppStore((s) => s.acceptFingerprint);
  const rejectFingerprint = useAppStore((s) => s.rejectFingerprint);

  const [tab, setTab] = useState<Tab>("id");
  const [id, setId] = useState("");
  const [addr, setAddr] = useState("");
  const [support, setSupport] = useState("");
  const inputRef = useRef<HTMLInputElement>(null);
  // The relay is the rendezvous server's; its default comes from the backend's settings.
  const [relayHost, setRelayHost] = useState("");

  useEffect(() => {
    let live = true;
    BackendApi.get_settings()
      .then((s) => {
        if (live && s && typeof s.rendezvous_server === "string") setRelayHost(serverHost(s.rendezvous_server));
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, []);

  // The field takes the focus as soon as it is there: a later, timed focus would take it back
  // from wherever the person has put it meanwhile.
  useEffect(() => {
    inputRef.current?.focus();
  }, [tab]);

  useEffect(() => {
    if (initialId) {
      setTab("id");
      setId(initialId);
      onConsumeDeepLink?.();
    }
  }, [initialId, onConsumeDeepLink]);

  const value = tab === "id" ? id : tab === "direct" ? addr : support;
  const valid = tab === "direct" ? ADDR_PATTERN.test(addr) : ID_PATTERN.test(value);
  const canSubmit = valid && !loading;

  const submit = async () => {
    if (!canSubmit) return;
    if (tab === "id") await connectViaId(id);
    else if (tab === "direct") await connectToRemote(addr);
    else await connectSupportSession(support);
  };

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") void submit();
  };

  const relay = status.type === "Connecting" && status.target.includes("[relay]");
  const busyText =
    status.type === "Connecting" ? (relay ? t("conn.connectingRelay") : t("conn.connectingDirect")) : t("conn.connecting");

  const tabs: { key: Tab; label: string }[] = [
    { key: "id", label: t("conn.connectionId") },
    { key: "direct", label: t("conn.directIp") },
    { key: "support", label: t("conn.supportSession") },
  ];

  const fields = {
    id: { label: "conn.connectionId", placeholder: "conn.idPlaceholder", hint: "conn.idHint" },
    direct: { label: "conn.addrLabel", placeholder: "conn.addrPlaceholder", hint: "conn.addrHint" },
    support: { label: "conn.supportSession", placeholder: "conn.supportIdPlaceholder", hint: "conn.supportHint" },
  }[tab];

  const onChange = (text: string) => {
    if (tab === "id") setId(digitsOnly(text));
    else if (tab === "support") setSupport(digitsOnly(text));
    else setAddr(text);
  };

  return (
    <div className="space-y-4" data-testid="connect-screen">
      <div className="flex items-center gap-2">
        <button type="button" onClick={() => setView("home")} className="rounded-lg p-1.5 theme-text-muted hover:theme-bg-elevated hover:theme-text" aria-label={t("a11y.back")}>
          <ChevronLeftIcon size={18} />
        </button>
        <h2 className="text-base font-semibold theme-text">{t("conn.title")}</h2>
      </div>

      <div role="tablist" aria-label={t("conn.title")} className="grid grid-cols-3 gap-1 rounded-xl p-1 theme-bg-subtle">
        {tabs.map((tb) => {
          const active = tab === tb.key;
          const fill = tb.key === "support" ? "from-emerald-500 to-teal-600" : "from-brand-500 to-brand-600";
          return (
            <button
              key={tb.key}
              type="button"
              role="tab"
              aria-selected={active}
              onClick={() => {
                // The last attempt's error was about the other tab's target.
                if (tb.key !== tab) clearError();
                setTab(tb.key);
              }}
              className={`rounded-lg px-2 py-1.5 text-xs font-medium ${
                active ? `bg-gradient-to-r ${fill} text-white shadow` : "theme-text-muted hover:theme-text-secondary"
              }`}
            >
              {tb.label}
            </button>
          );
        })}
      </div>

      <div>
        <label htmlFor="connect-input" className="mb-1.5 block text-xs font-medium theme-text-tertiary">
          {t(fields.label)}
        </label>
        <input
          id="connect-input"
          ref={inputRef}
          data-testid="connect-input"
          className={`theme-input w-full ${
            tab === "direct" ? "font-mono" : "text-center font-mono text-xl tracking-[0.3em]"
          }`}
          placeholder={t(fields.placeholder)}
          value={value}
          onChange={(e) => onChange(e.target.value)}
          onKeyDown={onKeyDown}
          inputMode={tab === "direct" ? "text" : "numeric"}
          autoComplete="off"
          spellCheck={false}
        />
        <p className="mt-1.5 text-xs theme-text-muted">{t(fields.hint)}</p>
      </div>

      <button
        type="button"
        disabled={!canSubmit}
        onClick={() => void submit()}
        className={`${tab === "support" ? "btn-emerald" : "btn-premium"} flex w-full items-center justify-center gap-2 rounded-xl py-2.5 text-sm font-medium text-white`}
      >
        {loading && !pending ? <Spinner /> : <LinkIcon size={16} />}
        {loading && !pending ? busyText : t("conn.connectBtn")}
      </button>

      {loading && !pending && (
        <div className="theme-card-subtle flex items-center gap-3 p-3">
          <span className={relay ? "text-orange-400" : "text-brand-400"}>{relay ? <ArrowsIcon /> : <SignalIcon />}</span>
          <div>
            <div className="text-sm theme-text">{relay ? t("conn.relayTitle") : t("conn.directTitle")}</div>
            <div className="text-xs theme-text-muted">{relay ? t("conn.relayDesc", { host: relayHost || "rendezvous" }) : t("conn.directDesc")}</div>
          </div>
        </div>
      )}

      <VerificationEndedNotice side="viewer" />

      {error && (
        <div role="alert" className="flex items-start gap-2 rounded-xl border border-red-500/20 bg-red-500/10 p-3 text-sm text-red-700 dark:text-red-400">
          <WarningIcon size={16} className="mt-0.5 shrink-0" />
          <ErrorText text={error} className="min-w-0 break-words" />
        </div>
      )}

      {pending && (
        <FingerprintDialog
          fingerprint={pending.fingerprint}
          isTrusted={pending.is_trusted}
          peerName={pending.peer_name}
          target={status.type === "VerifyingFingerprint" ? peerLabel(t, status.target) : undefined}
          loading={loading}
          onAccept={() => void acceptFingerprint()}
          onReject={() => void rejectFingerprint()}
        />
      )}
    </div>
  );
}
