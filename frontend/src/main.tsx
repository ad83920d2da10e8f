import { createRoot } from "react-dom/client";
import { AppErrorBoundary } from "./components/AppErrorBoundary";
import { AppRoot } from "./components/AppRoot";
import { startPulseClock } from "./lib/pulse";
import "./styles/index.css";

startPulseClock();
const container = document.getElementById("root");
if (container) {
  createRoot(container).render(
    <AppErrorBoundary>
      <AppRoot />
    </AppErrorBoundary>,
  );
}
