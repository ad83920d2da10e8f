import { useAppStore } from "../store/appStore";
import { useTranslation } from "../i18n/context";
import type { ConnectionStatus } from "../api/types";

interface Look {
  dot: string;
  key: string;
  pulse: boolean;
}

export function statusLook(status: ConnectionStatus): Look {
  switch (status.type) {
    case "Disconnected":
      return { dot: "bg-[#6b7280]", key: "status.ready", pulse: false };
    case "Listening":
      return { dot: "bg-accent-500", key: "status.listening", pulse: true };
    case "Connecting":
      return { dot: "bg-[#eab308]", key: "status.connecting", pulse: true };
    case "VerifyingFingerprint":
      return { dot: "bg-[#f59e0b]", key: "status.verifying", pulse: true };
    case "Connected":
      return status.relayed
        ? { dot: "bg-[#fb923c]", key: "status.relayed", pulse: false }
        : { dot: "bg-accent-500", key: "status.connected", pulse: false };
    case "Error":
      return { dot: "bg-[#ef4444]", key: "status.error", pulse: false };
    default:
      return { dot: "bg-[#6b7280]", key: "status.unknown", pulse: false };
  }
}

export function StatusBar() {
  const { t } = useTranslation();
  const status = useAppStore((s) => s.connectionStatus);
  const deviceInfo = useAppStore((s) => s.deviceInfo);
  const look = statusLook(status);
  const connected = status.type === "Connected";
  const relayed = connected && status.relayed;
  return (
    <div className="mt-3 flex items-center justify-between px-2 text-[11px] theme-text-faint" data-testid="status-bar">
      <span className="font-mono">v{deviceInfo?.version ?? "0.1.0"}</span>
      <span className="flex items-center gap-1.5">
        <span className={`inline-block h-1.5 w-1.5 rounded-full ${look.dot} ${look.pulse ? "animate-pulse" : ""}`} />
        <span className={connected ? "theme-text-tertiary" : ""} data-testid="status-text">
          {t(look.key)}
        </span>
        {relayed && (
          <span className="text-orange-400/70" title={t("names.relayed")}>
            ({t("session.relay")})
          </span>
        )}
      </span>
    </div>
  );
}
