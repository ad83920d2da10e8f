import { useTranslation } from "../i18n/context";
import { describeError } from "../lib/words";

// A backend error text in the person's language: the sentence for what
// failed and why; what the page cannot word follows on a line of its own as
// the backend wrote it, marked as English. The backend's text stays in
// data-error for whoever needs it whole.
export function ErrorText({ text, className }: { text: string; className?: string }) {
  const { t } = useTranslation();
  const w = describeError(text);
  const sentence = t(w.key, w.params);
  return (
    <span className={className} data-error={text}>
      {w.cause ? `${sentence}: ${t(w.cause)}` : sentence}
      {w.detail !== null && (
        <span lang="en" title={t("errors.detail")} className="mt-1 block break-all font-mono text-xs opacity-75" data-testid="error-detail">
          {w.detail}
        </span>
      )}
    </span>
  );
}
