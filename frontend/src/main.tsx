import { createRoot } from "react-dom/client";
import { AppErrorBoundary } from "./components/AppErrorBoundary";
import { AppRoot } from "./components/AppRoot";
import { startPulseClock } from "./lib/pulse";
import { app } from "./store/appStore";
import "./styles/index.css";

// The dots pulse for a while whenever the connection status changes.
const pulse = startPulseClock();
app.store.subscribe((s, before) => {
  if (s.connectionStatus.type !== before.connectionStatus.type) pulse.wake();
});
const container = document.getElementById("root");
if (container) {
  createRoot(container).render(
    <AppErrorBoundary>
      <AppRoot />
    </AppErrorBoundary>,
  );
}
