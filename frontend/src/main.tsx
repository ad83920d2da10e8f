import { createRoot } from "react-dom/client";
import { AppErrorBoundary } from "./components/AppErrorBoundary";
import { AppRoot } from "./components/AppRoot";
import "./styles/index.css";

const container = document.getElementById("root");
if (container) {
  createRoot(container).render(
    <AppErrorBoundary>
      <AppRoot />
    </AppErrorBoundary>,
  );
}
