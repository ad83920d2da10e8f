import { useEffect, useRef, useState, type ReactNode } from "react";
import { BackendApi } from "../../api/backend";
import { ShellApi } from "../../api/shellCommands";
import { isSettingsObject } from "../../api/validate";
import { useTranslation } from "../../i18n/context";
import { qualityLabel } from "../../i18n/translate";
import { useAppStore, type Language, type Theme } from "../../store/appStore";
import { PanelFrame } from "../../components/PanelFrame";
import { Spinner } from "../../components/icons";
import { OnOffSwitch } from "../../components/OnOffSwitch";

export interface PanelProps {
  visible: boolean;
  onClose: () => void;
}

type Settings = Record<string, unknown>;

const QUALITIES = ["auto", "ultra", "high", "medium", "low"];
// Days kept; 0 keeps everything.
const RETENTION = [0, 7, 30, 90, 180, 365];
const SHORTCUTS: [string, string][] = [
  ["Ctrl+Shift+D", "settings.disconnectKey"],
  ["Ctrl+Shift+P", "settings.pauseKey"],
  ["Ctrl+Shift+C", "settings.clipboardKey"],
  ["Ctrl+Shift+A", "settings.audioKey"],
  ["Ctrl+Shift+R", "settings.recordKey"],
  ["Ctrl+Shift+F", "settings.fileKey"],
  ["Ctrl+Shift+M", "settings.chatKey"],
  ["F11", "settings.fullscreenKey"],
  ["Escape", "settings.escapeKey"],
];

// The numbers the backend takes only within a range: each is checked before anything is saved,
// and one out of range keeps the whole record from being written.
export const NUMBER_RANGES: { key: string; label: string; min: number; max: number }[] = [
  { key: "default_port", label: "settings.defaultPort", min: 1, max: 65535 },
  { key: "retention_days", label: "settings.retentionPeriod", min: 0, max: 4294967295 },
];

// The keys of `settings` whose number is missing, not whole or out of its range.
export function outOfRange(settings: Record<string, unknown>): string[] {
  return NUMBER_RANGES.filter(({ key, min, max }) => {
    const v = settings[key];
    return typeof v !== "number" || !Number.isInteger(v) || v < min || v > max;
  }).map((r) => r.key);
}

// The number field's rule: the base-10 integer of the text, 4433 for no number or 0.
export function portFromText(text: string): number {
  const n = parseInt(text, 10);
  return Number.isNaN(n) || n === 0 ? 4433 : n;
}

export function SettingToggle({ enabled, onChange, label }: { enabled: boolean; onChange: (v: boolean) => void; label?: string }) {
  const { t } = useTranslation();
  return <OnOffSwitch enabled={enabled} onClick={() => onChange(!enabled)} label={label} text={enabled ? t("common.on") : t("common.off")} />;
}

export function ShortcutChip({ keys, label }: { keys: string; label: string }) {
  return (
    <div className="flex items-center justify-between gap-2 py-1">
      <span className="min-w-0 text-xs theme-text-muted">{label}</span>
      <kbd className="theme-kbd shrink-0 font-mono text-[10px]">{keys}</kbd>
    </div>
  );
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="border-t pt-3 first:border-t-0 first:pt-0 theme-border-subtle">
      <h3 className="mb-2 text-[10px] font-semibold uppercase tracking-wider theme-text-muted">{title}</h3>
      <div className="space-y-2">{children}</div>
    </section>
  );
}

function Row({ label, htmlFor, children }: { label: string; htmlFor?: string; children: ReactNode }) {
  return (
    <div className="flex flex-wrap items-center justify-between gap-x-3 gap-y-1">
      <label htmlFor={htmlFor} className="min-w-0 text-sm theme-text-secondary">
        {label}
      </label>
      {children}
    </div>
  );
}

const str = (v: unknown) => (typeof v === "string" ? v : "");

export function SettingsDialog({ visible, onClose }: PanelProps) {
  const { t } = useTranslation();
  const language = useAppStore((s) => s.language);
  const theme = useAppStore((s) => s.theme);
  const setLanguage = useAppStore((s) => s.setLanguage);
  const setTheme = useAppStore((s) => s.setTheme);
  const [copy, setCopy] = useState<Settings | null>(null);
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);
  // The fields a save found out of range, and whether the backend refused the last save.
  const [invalid, setInvalid] = useState<string[]>([]);
  const [saveFailed, setSaveFailed] = useState(false);
  const [checking, setChecking] = useState(false);
  const [upToDate, setUpToDate] = useState(false);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  useEffect(() => {
    if (!visible) {
      setCopy(null);
      setInvalid([]);
      setSaveFailed(false);
      return;
    }
    BackendApi.get_settings()
      .then((s) => {
        if (live.current && isSettingsObject(s)) setCopy({ ...s });
      })
      .catch(() => {});
  }, [visible]);

  if (!visible || !copy) return null;

  const edit = (key: string, value: unknown) => {
    setCopy((c) => (c ? { ...c, [key]: value } : c));
    setSaved(false);
    setSaveFailed(false);
    // A field found out of range is checked again as it is corrected.
    if (invalid.includes(key)) setInvalid(outOfRange({ ...copy, [key]: value }));
  };

  const chooseLanguage = (code: Language) => {
    setLanguage(code);
    setCopy((c) => (c ? { ...c, language: code } : c));
  };
  const chooseTheme = (name: Theme) => {
    setTheme(name);
    setCopy((c) => (c ? { ...c, theme: name } : c));
  };

  const save = async () => {
    if (!copy) return;
    // Nothing is written while a field is out of range; what was typed stays for correcting.
    const wrong = outOfRange(copy);
    setInvalid(wrong);
    setSaveFailed(false);
    if (wrong.length > 0) {
      document.getElementById(`set-${wrong[0] === "default_port" ? "port" : "retention"}`)?.focus();
      return;
    }
    setSaving(true);
    try {
      await BackendApi.update_settings(copy as never);
      if (live.current) {
        setSaved(true);
        setTimeout(() => live.current && setSaved(false), 2000);
      }
    } catch {
      // The edits stay for another try.
      if (live.current) setSaveFailed(true);
    }
    if (live.current) setSaving(false);
  };

  const rangeText = (key: string) => {
    const r = NUMBER_RANGES.find((n) => n.key === key);
    return r ? t("settingsCheck.outOfRange", { field: t(r.label), min: r.min, max: r.max }) : "";
  };
  const rangeHint = (key: string) =>
    invalid.includes(key) ? (
      <p id={`${key}-range`} className="w-full text-right text-xs text-red-600 dark:text-red-400" data-testid={`range-${key}`}>
        {rangeText(key)}
      </p>
    ) : null;

  const checkUpdate = async () => {
    setChecking(true);
    setUpToDate(false);
    try {
      const answer = await ShellApi.checkForUpdate();
      if (!answer && live.current) {
        setUpToDate(true);
        setTimeout(() => live.current && setUpToDate(false), 3000);
      }
    } catch {
      // dropped
    }
    if (live.current) setChecking(false);
  };

  const text = (key: string, id: string, opts: { mono?: boolean; placeholder?: string } = {}) => (
    <input
      id={id}
      className={`theme-input w-full ${opts.mono ? "font-mono text-sm" : "text-sm"}`}
      value={str(copy[key])}
      placeholder={opts.placeholder}
      onChange={(e) => edit(key, e.target.value)}
      spellCheck={false}
    />
  );

  const toggle = (key: string, label: string) => (
    <Row label={label}>
      <SettingToggle enabled={copy[key] === true} onChange={(v) => edit(key, v)} label={label} />
    </Row>
  );

  const color = (key: string, id: string, label: string, fallback: string) => {
    const value = str(copy[key]);
    return (
      <div className="min-w-0">
        <label htmlFor={id} className="mb-1 block text-xs theme-text-tertiary">
          {label}
        </label>
        <div className="flex items-center gap-2">
          <input
            type="color"
            aria-label={label}
            className="h-8 w-8 shrink-0 cursor-pointer rounded border-0 bg-transparent p-0"
            value={/^#[0-9a-fA-F]{6}$/.test(value) ? value.toLowerCase() : fallback}
            onChange={(e) => edit(key, e.target.value.toLowerCase())}
          />
          <input id={id} className="theme-input w-full min-w-0 font-mono text-sm" value={value} placeholder={fallback} onChange={(e) => edit(key, e.target.value)} spellCheck={false} />
        </div>
      </div>
    );
  };

  const quality = str(copy.default_quality);
  const retention = typeof copy.retention_days === "number" ? copy.retention_days : 0;
  const port = typeof copy.default_port === "number" ? copy.default_port : 4433;

  const footer = (
    <div className="border-t px-5 py-3 theme-border-subtle">
    {(invalid.length > 0 || saveFailed) && (
      <p role="alert" className="mb-2 text-xs text-red-600 dark:text-red-400" data-testid="settings-not-saved">
        {invalid.length > 0 ? `${t("settingsCheck.notSaved")} ${invalid.map(rangeText).join(" ")}` : t("settingsCheck.saveFailed")}
      </p>
    )}
    <div className="flex gap-2">
      <button
        type="button"
        disabled={saving}
        onClick={() => void save()}
        className={`flex flex-[2] items-center justify-center gap-2 rounded-lg py-2 text-sm font-medium ${
          saved && !saving ? "border border-emerald-500/40 bg-emerald-500/15 text-emerald-600 dark:text-emerald-400" : "btn-premium text-white"
        }`}
      >
        {saving && <Spinner />}
        {saving ? t("settings.saving") : saved ? t("settings.saved") : t("settings.saveBtn")}
      </button>
      <button
        type="button"
        disabled={checking}
        onClick={() => void checkUpdate()}
        className={`flex-1 rounded-lg border px-2 py-2 text-xs font-medium ${
          upToDate ? "border-emerald-500/40 bg-emerald-500/15 text-emerald-600 dark:text-emerald-400" : "theme-bg-elevated theme-border theme-text-secondary"
        }`}
      >
        {checking ? t("update.checking") : upToDate ? t("update.upToDate") : t("update.checkBtn")}
      </button>
    </div>
    </div>
  );

  return (
    <PanelFrame id="settings" title={t("settings.title")} onClose={onClose} closeLabel={t("a11y.close")} footer={footer}>
      <div className="space-y-4">
        <Section title={t("settings.general")}>
          <label htmlFor="set-device-name" className="block text-sm theme-text-secondary">
            {t("settings.deviceName")}
          </label>
          {text("device_name", "set-device-name", { placeholder: t("settings.deviceNamePlaceholder") })}
          {toggle("minimize_to_tray", t("settings.minimizeToTray"))}
          {toggle("start_minimized", t("settings.startMinimized"))}
        </Section>

        <Section title={t("settings.language")}>
          <div className="grid grid-cols-2 gap-2" role="group" aria-label={t("settings.language")}>
            {(
              [
                ["en", "English"],
                ["tr", "Türkçe"],
              ] as const
            ).map(([code, label]) => (
              <button
                key={code}
                type="button"
                aria-pressed={language === code}
                onClick={() => chooseLanguage(code)}
                className={`toolbar-btn py-1.5 text-sm ${language === code ? "toolbar-btn-active" : "toolbar-btn-inactive"}`}
              >
                {label}
              </button>
            ))}
          </div>
        </Section>

        <Section title={t("settings.theme")}>
          <div className="grid grid-cols-3 gap-2" role="group" aria-label={t("settings.theme")}>
            {(
              [
                ["dark", "settings.themeDark"],
                ["light", "settings.themeLight"],
                ["system", "settings.themeSystem"],
              ] as const
            ).map(([name, key]) => (
              <button
                key={name}
                type="button"
                aria-pressed={theme === name}
                onClick={() => chooseTheme(name)}
                className={`toolbar-btn py-1.5 text-sm ${theme === name ? "toolbar-btn-active" : "toolbar-btn-inactive"}`}
              >
                {t(key)}
              </button>
            ))}
          </div>
        </Section>

        <Section title={t("settings.sessionDefaults")}>
          <Row label={t("settings.defaultQuality")} htmlFor="set-quality">
            <select id="set-quality" className="theme-select text-sm" value={quality} onChange={(e) => edit("default_quality", e.target.value)}>
              {!QUALITIES.includes(quality) && <option value={quality}>{quality}</option>}
              {QUALITIES.map((v) => (
                <option key={v} value={v}>
                  {qualityLabel(t, v)}
                </option>
              ))}
            </select>
          </Row>
          <Row label={t("settings.defaultPort")} htmlFor="set-port">
            <input
              id="set-port"
              type="number"
              min={1}
              max={65535}
              className={`theme-input w-28 font-mono text-sm ${invalid.includes("default_port") ? "border-red-500" : ""}`}
              aria-invalid={invalid.includes("default_port")}
              aria-describedby={invalid.includes("default_port") ? "default_port-range" : undefined}
              value={String(port)}
              onChange={(e) => edit("default_port", portFromText(e.target.value))}
            />
            {rangeHint("default_port")}
          </Row>
          {toggle("clipboard_sync", t("settings.clipboardSync"))}
          {toggle("audio_enabled", t("settings.audioLabel"))}
        </Section>

        <Section title={t("settings.network")}>
          <label htmlFor="set-rendezvous" className="block text-sm theme-text-secondary">
            {t("settings.rendezvousServer")}
          </label>
          {text("rendezvous_server", "set-rendezvous", { mono: true, placeholder: "host:9800" })}
          {toggle("auto_register", t("settings.autoRegister"))}
        </Section>

        <Section title={t("settings.recordingSection")}>
          <label htmlFor="set-recordings" className="block text-sm theme-text-secondary">
            {t("settings.recordingsDir")}
          </label>
          {text("recordings_dir", "set-recordings", { mono: true, placeholder: t("settings.recordingsDirPlaceholder") })}
        </Section>

        <Section title={t("settings.branding")}>
          <label htmlFor="set-brand" className="block text-sm theme-text-secondary">
            {t("settings.customAppName")}
          </label>
          {text("brand_name", "set-brand", { placeholder: "VuzeRuduze" })}
          <div className="grid grid-cols-1 gap-3 sm:grid-cols-2">
            {color("brand_primary_color", "set-primary", t("settings.primaryColor"), "#3b82f6")}
            {color("brand_accent_color", "set-accent", t("settings.accentColor"), "#22d3ee")}
          </div>
          <p className="text-xs theme-text-muted">{t("settings.brandingHint")}</p>
        </Section>

        <Section title={t("settings.dataRetention")}>
          <Row label={t("settings.retentionPeriod")} htmlFor="set-retention">
            <select id="set-retention" className="theme-select text-sm" value={String(retention)} onChange={(e) => edit("retention_days", parseInt(e.target.value, 10))}>
              {!RETENTION.includes(retention) && <option value={String(retention)}>{retention}</option>}
              {RETENTION.map((d) => (
                <option key={d} value={String(d)}>
                  {d === 0 ? t("settings.keepForever") : d === 365 ? t("retention.year") : t("retention.days", { n: d })}
                </option>
              ))}
            </select>
            {rangeHint("retention_days")}
          </Row>
          <p className="text-xs theme-text-muted">{t("settings.retentionHint")}</p>
        </Section>

        <Section title={t("settings.shortcuts")}>
          <div className="grid grid-cols-1 gap-x-4 sm:grid-cols-2">
            {SHORTCUTS.map(([keys, label]) => (
              <ShortcutChip key={keys} keys={keys} label={t(label)} />
            ))}
          </div>
        </Section>
      </div>
    </PanelFrame>
  );
}
