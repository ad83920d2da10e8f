import { createRoot } from "react-dom/client";
import { AppErrorBoundary } from "./components/AppErrorBoundary";
import { AppRoot } from "./components/AppRoot";
import { inWorker, serveFrameDecoding } from "./lib/frameDecode";
import { startPulseClock } from "./lib/pulse";
import { app } from "./store/appStore";
import "./styles/index.css";

// The page is one script: started as the frame decoder's worker
// (lib/frameDecode), it serves decodes instead of mounting the application.
if (inWorker()) {
  serveFrameDecoding(self as unknown as Parameters<typeof serveFrameDecoding>[0]);
} else {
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
}
