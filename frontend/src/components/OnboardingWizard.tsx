import { useState } from "react";
import { useTranslation } from "../i18n/context";
import { Modal } from "./Modal";
import { CameraIcon, CheckIcon, LinkIcon, MonitorIcon, ShieldCheckIcon } from "./icons";

const STEPS = 4;

export interface OnboardingWizardProps {
  language: string;
  onChangeLanguage: (language: "en" | "tr") => void;
  onComplete: () => void;
}

function StepBody({ step, language, onChangeLanguage }: { step: number } & Omit<OnboardingWizardProps, "onComplete">) {
  const { t } = useTranslation();
  if (step === 0) {
    return (
      <>
        <div className="mx-auto mb-4 flex h-16 w-16 items-center justify-center rounded-2xl bg-gradient-to-br from-brand-500 to-brand-end-600 text-white shadow-lg">
          <MonitorIcon size={30} />
        </div>
        <h2 id="onboarding-title" className="mb-1 text-xl font-semibold theme-text">{t("onboarding.welcome")}</h2>
        <p className="mb-6 text-sm theme-text-muted">{t("onboarding.welcomeDesc")}</p>
        <p className="mb-2 text-xs font-medium theme-text-tertiary">{t("onboarding.selectLanguage")}</p>
        <div className="flex justify-center gap-2">
          {(
            [
              ["en", "English"],
              ["tr", "Türkçe"],
            ] as const
          ).map(([code, label]) => (
            <button
              key={code}
              type="button"
              onClick={() => onChangeLanguage(code)}
              aria-pressed={language === code}
              className={`toolbar-btn px-4 py-2 text-sm ${language === code ? "toolbar-btn-active" : "toolbar-btn-inactive"}`}
            >
              {label}
            </button>
          ))}
        </div>
      </>
    );
  }
  const tiles = [
    null,
    { icon: <CameraIcon size={26} />, tile: "bg-emerald-500/15 text-emerald-400", title: "onboarding.step1Title", desc: "onboarding.step1Desc" },
    { icon: <LinkIcon size={26} />, tile: "bg-blue-500/15 text-blue-400", title: "onboarding.step2Title", desc: "onboarding.step2Desc" },
    { icon: <ShieldCheckIcon size={26} />, tile: "bg-amber-500/15 text-amber-400", title: "onboarding.step3Title", desc: "onboarding.step3Desc" },
  ];
  const s = tiles[step]!;
  return (
    <>
      <div className={`mx-auto mb-4 flex h-14 w-14 items-center justify-center rounded-2xl ${s.tile}`}>{s.icon}</div>
      <h2 id="onboarding-title" className="mb-2 text-xl font-semibold theme-text">{t(s.title)}</h2>
      <p className="mb-5 text-sm leading-relaxed theme-text-muted">{t(s.desc)}</p>
      {step === 1 && (
        <div className="theme-card-subtle mx-auto w-48 p-3">
          <div className="mb-2 h-16 rounded-md bg-emerald-500/20 border border-emerald-500/30" />
          <div className="font-mono text-sm tracking-widest theme-text">123 456 789</div>
        </div>
      )}
      {step === 2 && (
        <div className="flex items-center justify-center gap-3">
          <div className="theme-card-subtle flex h-12 w-16 items-center justify-center theme-text-tertiary">
            <MonitorIcon size={20} />
          </div>
          <span className="text-blue-400">→</span>
          <div className="theme-card-subtle flex h-12 w-16 items-center justify-center theme-text-tertiary">
            <MonitorIcon size={20} />
          </div>
          <span className="ml-2 text-xs font-medium text-emerald-400">{t("onboarding.e2e")}</span>
        </div>
      )}
      {step === 3 && (
        <div className="flex items-center justify-center gap-3">
          <span className="theme-card-subtle px-3 py-1.5 font-mono text-sm theme-text">A3:F2:9B:C1</span>
          <span className="flex h-6 w-6 items-center justify-center rounded-full bg-emerald-500 text-white">
            <CheckIcon size={14} />
          </span>
          <span className="text-sm font-medium text-emerald-400">{t("onboarding.trusted")}</span>
        </div>
      )}
    </>
  );
}

export function OnboardingWizard({ language, onChangeLanguage, onComplete }: OnboardingWizardProps) {
  const { t } = useTranslation();
  const [step, setStep] = useState(0);
  const last = step === STEPS - 1;
  return (
    <Modal labelledBy="onboarding-title" testId="onboarding" z="z-[60]" className="max-w-md overflow-hidden">
      <div>
        <div className="h-1 w-full" style={{ background: "var(--color-bg-subtle)" }}>
          <div
            className="h-full bg-gradient-to-r from-primary-500 to-accent-500 transition-all duration-500 ease-out"
            style={{ width: `${((step + 1) / STEPS) * 100}%` }}
          />
        </div>
        <div key={step} className="px-8 pb-4 pt-8 text-center animate-fade-in">
          <StepBody step={step} language={language} onChangeLanguage={onChangeLanguage} />
        </div>
        <div className="flex items-center justify-between px-6 pb-6 pt-2">
          {step === 0 ? (
            <button type="button" className="text-sm theme-text-muted hover:theme-text-secondary" onClick={onComplete}>
              {t("onboarding.skip")}
            </button>
          ) : (
            <button type="button" className="text-sm theme-text-muted hover:theme-text-secondary" onClick={() => setStep(step - 1)}>
              {t("onboarding.back")}
            </button>
          )}
          <div className="flex items-center gap-1.5">
            {Array.from({ length: STEPS }, (_, i) => (
              <span
                key={i}
                className={`h-1.5 rounded-full transition-all ${
                  i === step ? "w-5 bg-primary-500" : i < step ? "w-1.5 bg-primary-500/40" : "w-1.5 bg-gray-500/40"
                }`}
              />
            ))}
          </div>
          <button
            type="button"
            className="btn-premium rounded-lg px-4 py-2 text-sm font-medium text-white"
            onClick={() => (last ? onComplete() : setStep(step + 1))}
          >
            {last ? t("onboarding.getStarted") : t("onboarding.next")}
          </button>
        </div>
      </div>
    </Modal>
  );
}
