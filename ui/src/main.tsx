import { createRoot } from "react-dom/client";
import { App } from "./App";
import { createLogger, installGlobalErrorHandlers, listenBackendLog } from "./modules/logger/logger";
import { initTheme } from "./theme/themeStore";
import "./fonts.css";
import "./styles.css";

// Boot: theme, error handlers, native log, then the root.
initTheme();
installGlobalErrorHandlers();
void listenBackendLog();
createLogger("Boot").info("Panel starting...");
createRoot(document.getElementById("root")!).render(<App />);
