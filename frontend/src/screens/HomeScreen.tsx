import { useState } from "react";
import { useAppStore } from "../store/appStore";
import { useTranslation } from "../i18n/context";
import { copyText } from "../api/shellCommands";
import { IconSet } from "../components/IconSet";
import { UpdateBanner } from "../components/UpdateBanner";
import { CheckIcon, ChevronDownIcon, ClockIcon, CopyIcon, LinkIcon, MonitorIcon } from "../components/icons";
import { HistoryDialog } from "./panels/HistoryDialog";
import { SettingsDialog } from "./panels/SettingsDialog";
import { AboutDialog, AuditLogDialog, TrustedPeersDialog, UnattendedDialog } from "./panels/SecurityDialogs";

type Panel = "history" | "unattended" | "trusted" | "settings" | "audit" | "about";

const MANAGEMENT: { key: Panel; icon: string; label: string }[] = [
  { key: "unattended", icon: "lock", label: "home.unattended" },
  { key: "trusted", icon: "shield", label: "home.trusted" },
  { key: "settings", icon: "cog", label: "home.settings" },
  { key: "audit", icon: "document", label: "home.audit" },
];

function HomeSkeleton() {
  return (
    <div className="space-y-4" data-testid="home-skeleton">
      <div className="theme-card-subtle space-y-3 p-4">
        <div className="skeleton h-3 w-32" />
        <div className="skeleton h-4 w-full" />
      </div>
      <div className="grid grid-cols-2 gap-3">
        {[0, 1].map((i) => (
          <div key={i} className="theme-card-subtle space-y-3 p-4">
            <div className="skeleton h-10 w-10" />
            <div className="skeleton h-3 w-20" />
          </div>
        ))}
      </div>
      <div className="skeleton h-10 w-full" />
      <div className="grid grid-cols-4 gap-2">
        {[0, 1, 2, 3].map((i) => (
          <div key={i} className="skeleton h-14" />
        ))}
      </div>
    </div>
  );
}

export function HomeScreen() {
  const { t } = useTranslation();
  const deviceInfo = useAppStore((s) => s.deviceInfo);
  const setView = useAppStore((s) => s.setView);
  const connectViaId = useAppStore((s) => s.connectViaId);
  const connectToRemote = useAppStore((s) => s.connectToRemote);
  const [panel, setPanel] = useState<Panel | null>(null);
  const [copied, setCopied] = useState(false);

  if (!deviceInfo) return <HomeSkeleton />;

  const toggle = (p: Panel) => setPanel((cur) => (cur === p ? null : p));
  const close = () => setPanel(null);
  const fingerprint = deviceInfo.fingerprint ?? "";

  const copy = () => {
    copyText(fingerprint);
    setCopied(true);
    setTimeout(() => setCopied(false), 2000);
  };

  return (
    <div className="space-y-4" data-testid="home-screen">
      <UpdateBanner />

      <div className="theme-card-subtle p-4">
        <div className="mb-2 flex items-center justify-between">
          <div className="flex items-center gap-2">
            <span className="status-glow inline-block h-2 w-2 rounded-full bg-emerald-400 text-emerald-400" />
            <span className="text-[11px] font-semibold uppercase tracking-wider theme-text-muted">{t("home.fingerprint")}</span>
          </div>
          <button
            type="button"
            onClick={copy}
            className={`flex items-center gap-1 rounded-md px-2 py-1 text-xs ${copied ? "text-emerald-400" : "theme-text-muted hover:theme-text-secondary"}`}
          >
            {copied ? <CheckIcon size={13} /> : <CopyIcon size={13} />}
            {copied ? t("home.copied") : t("home.copy")}
          </button>
        </div>
        <div className="select-all break-all font-mono text-[13px] leading-relaxed theme-text-secondary" data-testid="home-fingerprint">
          {fingerprint}
        </div>
      </div>

      <div className="grid grid-cols-2 gap-3" role="group" aria-label={`${t("home.shareScreen")} / ${t("home.connect")}`}>
        <button
          type="button"
          onClick={() => setView("host")}
          className="group theme-card-subtle flex flex-col items-start gap-3 p-4 text-left hover:border-brand-500/40"
        >
          <span className="flex h-10 w-10 items-center justify-center rounded-xl bg-gradient-to-br from-brand-500 to-brand-700 text-white shadow-md">
            <MonitorIcon size={20} />
          </span>
          <span>
            <span className="block text-sm font-semibold theme-text">{t("home.shareScreen")}</span>
            <span className="block text-xs theme-text-muted">{t("home.shareScreenSub")}</span>
          </span>
        </button>
        <button
          type="button"
          onClick={() => setView("connect")}
          className="group theme-card-subtle flex flex-col items-start gap-3 p-4 text-left hover:border-emerald-500/40"
        >
          <span className="flex h-10 w-10 items-center justify-center rounded-xl bg-gradient-to-br from-emerald-500 to-teal-600 text-white shadow-md">
            <LinkIcon size={20} />
          </span>
          <span>
            <span className="block text-sm font-semibold theme-text">{t("home.connect")}</span>
            <span className="block text-xs theme-text-muted">{t("home.connectSub")}</span>
          </span>
        </button>
      </div>

      <div>
        <button
          type="button"
          onClick={() => toggle("history")}
          aria-expanded={panel === "history"}
          className="theme-card-subtle flex w-full items-center gap-2 px-4 py-2.5 text-sm theme-text-secondary hover:theme-text"
        >
          <ClockIcon size={15} />
          <span className="flex-1 text-left">{t("home.recentConnections")}</span>
          <ChevronDownIcon size={15} className={`transition-transform ${panel === "history" ? "rotate-180" : ""}`} />
        </button>
        <HistoryDialog
          visible={panel === "history"}
          onClose={close}
          onConnect={(address, mode) => void (mode === "id" ? connectViaId(address) : connectToRemote(address))}
        />
      </div>

      <div role="toolbar" aria-label={t("names.management")} data-testid="management" className="grid grid-cols-4 gap-2">
        {MANAGEMENT.map((m) => (
          <button
            key={m.key}
            type="button"
            onClick={() => toggle(m.key)}
            aria-pressed={panel === m.key}
            className={`toolbar-btn flex-col py-2.5 ${panel === m.key ? "toolbar-btn-active" : "toolbar-btn-inactive"}`}
          >
            <IconSet type={m.icon} />
            <span className="text-[11px]">{t(m.label)}</span>
          </button>
        ))}
      </div>

      {panel === "unattended" && <UnattendedDialog visible onClose={close} />}
      {panel === "trusted" && <TrustedPeersDialog visible onClose={close} />}
      {panel === "settings" && <SettingsDialog visible onClose={close} />}
      {panel === "audit" && <AuditLogDialog visible onClose={close} />}
      {panel === "about" && <AboutDialog visible onClose={close} />}

      <div className="flex items-center justify-between pt-1 text-xs theme-text-muted">
        <span className="truncate">
          {deviceInfo.hostname} <span className="theme-text-faint">|</span> {deviceInfo.os}
        </span>
        <button type="button" onClick={() => toggle("about")} className="hover:theme-text-secondary">
          {t("home.about")}
        </button>
      </div>
    </div>
  );
}
