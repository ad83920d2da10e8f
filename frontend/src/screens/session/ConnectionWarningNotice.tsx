import { useEffect, useState } from "react";
import { BackendEvents } from "../../api/backend";
import { parseConnectionWarning } from "../../api/validate";
import type { ConnectionWarning } from "../../api/types";
import { useTranslation } from "../../i18n/context";
import { WarningIcon } from "../../components/icons";
import { useEvent } from "./SidePanels";
import { ErrorText } from "../../components/ErrorText";
import { peerLabel } from "../../lib/words";

// How long a warning stays on screen unless dismissed or replaced.
export const WARNING_NOTICE_MS = 10000;

// The latest connection attempt the host gave up on, shown above the host's
// screen while hosting goes on. It blocks nothing: a newer warning replaces
// it, and it goes away on its own or with its close button.
export function ConnectionWarningNotice({ active }: { active: boolean }) {
  const { t } = useTranslation();
  const [warning, setWarning] = useState<ConnectionWarning | null>(null);

  useEvent(active, BackendEvents.onConnectionWarning, (p) => {
    const w = parseConnectionWarning(p);
    if (w) setWarning(w);
  });

  useEffect(() => {
    if (!active) setWarning(null);
  }, [active]);

  useEffect(() => {
    if (!warning) return;
    const timer = setTimeout(() => setWarning(null), WARNING_NOTICE_MS);
    return () => clearTimeout(timer);
  }, [warning]);

  if (!warning) return null;
  return (
    <div
      role="status"
      data-testid="connection-warning"
      className="flex items-start gap-2 rounded-xl border border-yellow-500/20 bg-yellow-500/10 p-3 text-sm text-yellow-700 animate-fade-in dark:text-yellow-400"
    >
      <WarningIcon size={16} className="mt-0.5 shrink-0" />
      <span className="min-w-0 flex-1 break-words">
        <ErrorText text={warning.message} />
        {warning.remote !== "" && <span className="ml-1 font-mono text-xs opacity-75">({peerLabel(t, warning.remote)})</span>}
      </span>
      <button type="button" aria-label={t("a11y.close")} onClick={() => setWarning(null)} className="shrink-0 px-1 leading-none opacity-75 hover:opacity-100">
        ×
      </button>
    </div>
  );
}
