import { createRoot } from "react-dom/client";
import { App, preloadFirstPage } from "./App";
import { preloadMotion } from "./components/motion/MotionProvider";
import { whenLanguageReady } from "./i18n";
import { createLogger, installGlobalErrorHandlers, listenBackendLog } from "./lib/logger/logger";
import { initTheme } from "./lib/theme/themeStore";
import "./fonts.css";
import "./styles.css";

// Boot: theme, error handlers, native log, then the root once the language's table, the
// first page and the animation engine are here (the first frame is in the chosen language,
// with its direction). A page or the engine that fails to arrive is fetched again when shown.
initTheme();
installGlobalErrorHandlers();
void listenBackendLog();
createLogger("Boot").info("Panel starting...");
const chunks = [preloadFirstPage(), preloadMotion()].map((chunk) => chunk.catch(() => undefined));
void Promise.all([whenLanguageReady(), ...chunks]).then(() =>
  createRoot(document.getElementById("root")!).render(<App />),
);
