import { useAppStore } from "../store/appStore";
import { useTranslation } from "../i18n/context";
import { ChevronLeftIcon } from "../components/icons";

// The host setup screen's form is built separately; this frame keeps the
// route and the way back.
export function HostSetupScreen() {
  const { t } = useTranslation();
  const setView = useAppStore((s) => s.setView);
  return (
    <div className="space-y-4" data-testid="host-setup-screen">
      <div className="flex items-center gap-2">
        <button type="button" onClick={() => setView("home")} className="rounded-lg p-1.5 theme-text-muted hover:theme-bg-elevated hover:theme-text" aria-label="Back">
          <ChevronLeftIcon size={18} />
        </button>
        <h2 className="text-base font-semibold theme-text">{t("host.title")}</h2>
      </div>
    </div>
  );
}
