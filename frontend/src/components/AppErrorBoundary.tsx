import { Component, type ErrorInfo, type ReactNode } from "react";
import { app } from "../store/appStore";
import { makeT } from "../i18n/translate";

interface State {
  hasError: boolean;
  error: unknown;
}

// Replaces the whole window with a recovery page when rendering fails below it.
export class AppErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { hasError: false, error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { hasError: true, error };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error("VuzeRuduze UI error:", error, info.componentStack);
  }

  handleRetry = () => {
    this.setState({ hasError: false, error: null });
  };

  render() {
    if (!this.state.hasError) return this.props.children;
    // This page stands outside the frame and its translations: it reads
    // the chosen language from the store.
    const t = makeT(app.store.getState().language);
    const err = this.state.error;
    const message =
      err instanceof Error && err.message
        ? err.message
        : typeof err === "string" && err
          ? err
          : t("recovery.unexpected");
    return (
      <div className="fixed inset-0 flex items-center justify-center bg-gradient-to-br from-gray-900 via-gray-950 to-black p-6">
        <div role="alert" className="max-w-md w-full rounded-2xl border border-red-500/40 bg-gray-900/80 p-8 text-center shadow-2xl">
          <div className="mx-auto mb-4 flex h-12 w-12 items-center justify-center rounded-full bg-red-500/15 text-red-400">
            <svg width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
              <path d="M10.3 3.9L1.8 18a2 2 0 0 0 1.7 3h17a2 2 0 0 0 1.7-3L13.7 3.9a2 2 0 0 0-3.4 0z" />
              <path d="M12 9v4M12 17h.01" />
            </svg>
          </div>
          <h1 className="mb-2 text-lg font-semibold text-white">{t("recovery.title")}</h1>
          <p className="mb-6 break-words text-sm text-gray-400">{message}</p>
          <button
            type="button"
            onClick={this.handleRetry}
            className="rounded-lg bg-red-500/90 px-5 py-2 text-sm font-medium text-white hover:bg-red-500"
          >
            {t("recovery.retry")}
          </button>
        </div>
      </div>
    );
  }
}
