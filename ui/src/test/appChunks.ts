// What the root fetches on demand on its way to the main page: the setup and main pages,
// the message bridge's forward, the chain module, the wallet library, the QR library and
// the animation engine. A test file that renders the root loads them once in `beforeAll`,
// so that no test pays for compiling them within its own time limit.
import { preloadMotion } from "../components/motion/MotionProvider";
import { loadWalletLib } from "../features/account/walletLibLoader";

// Ample for the compile on a loaded machine; each test keeps its own limit.
export const APP_CHUNKS_TIMEOUT_MS = 60_000;

export function loadAppChunks(): Promise<unknown> {
  return Promise.all([
    import("../features/account/components/WalletSetup"),
    import("../features/main/MainPage"),
    import("../features/messageBridge/forward/wiring"),
    import("../features/account/chain/chain"),
    import("qrcode"),
    loadWalletLib(),
    preloadMotion(),
  ]);
}
