import { AnimatePresence, motion } from "framer-motion";
import { X } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { ApproveModal } from "./features/account/components/ApproveModal";
import { BuyPointsPanel } from "./features/account/components/BuyPointsPanel";
import { useTranslations } from "./i18n";
import { deriveEncryptionKeyPairFromHex, keepEncryptionKeys } from "./features/account/encryptionKeys";
import {
  decryptStoredKey,
  hasSessionKey,
  persistSessionKey,
  restoreSessionKey,
} from "./features/account/sessionKey";
import { useChainPoints, type ChainResult } from "./features/account/useChainPoints";
import { usePoints } from "./features/account/usePoints";
import { useUsageStats } from "./features/account/useUsageStats";
import { useWallet } from "./features/account/useWallet";
import { hasWalletRecord } from "./features/account/walletRecord";
import { useDeviceRegistration } from "./modules/deviceRegistration/useDeviceRegistration";
import { useGatewayAutoRestart } from "./features/gateway/useGatewayAutoRestart";
import { appVersion, destroyWindow, onCloseRequested, setWindowTitle } from "./modules/hostBridge/window";
import { createLogger } from "./modules/logger/logger";
import { useMessageBridge } from "./modules/messageBridge/useMessageBridge";
import { MainPage } from "./pages/main/MainPage";
import { SettingsPage, type SettingsTab } from "./pages/settings/SettingsPage";
import { WalletSetup, type WalletStep } from "./pages/walletSetup/WalletSetup";
import { useAppStore } from "./store/appStore";

export type Page = "wallet-setup" | "main" | "settings";

const log = createLogger("Auth");

// How long closing waits for the gateway to stop before the window closes anyway.
export const CLOSE_STOP_LIMIT_MS = 8000;

// The account key's hexadecimal digits without a leading "0x" give the end-to-end key pair.
function keepKeysFrom(privateKey: string): void {
  const hex = privateKey.startsWith("0x") ? privateKey.slice(2) : privateKey;
  keepEncryptionKeys({ ...deriveEncryptionKeyPairFromHex(hex), derivedFrom: "wallet" });
}

// Closing: stop a natively running gateway (bounded in time), then close the window.
export async function closeWindow(limitMs = CLOSE_STOP_LIMIT_MS): Promise<void> {
  if (useAppStore.getState().gatewayStatus?.native_running) {
    let timer: ReturnType<typeof setTimeout> | undefined;
    try {
      await Promise.race([
        useAppStore.getState().stopGateway(),
        new Promise((_, reject) => {
          timer = setTimeout(() => reject(`no answer within ${limitMs} ms`), limitMs);
        }),
      ]);
    } catch (error) {
      console.error("[App] Failed to stop gateway on close:", error);
    } finally {
      clearTimeout(timer);
    }
  }
  await destroyWindow();
}

function LoadingScreen() {
  const t = useTranslations();
  return (
    <div className="flex min-h-screen flex-col items-center justify-center gap-3" data-testid="loading-screen">
      <img src="/logo.png" alt="" className="h-16 w-16 animate-pulse" />
      <p className="text-text-secondary">{t.common.loading}</p>
    </div>
  );
}

export function App() {
  const wallet = useWallet();
  usePoints();
  const chain = useChainPoints(wallet.wallet?.address);
  useUsageStats();
  const device = useDeviceRegistration();
  useMessageBridge();
  useGatewayAutoRestart();

  const t = useTranslations();
  const [page, setPage] = useState<Page>("wallet-setup");
  const [walletStep, setWalletStep] = useState<WalletStep>("choose");
  const [settingsTab, setSettingsTab] = useState<SettingsTab>("channels");
  const [buyPointsOpen, setBuyPointsOpen] = useState(false);
  const [approveOpen, setApproveOpen] = useState(false);

  useEffect(() => {
    log.info("App initialized");
  }, []);

  // The window title follows the table: "{title} v{version}".
  useEffect(() => {
    const title = t.common.windowTitle;
    if (!title) return;
    let current = true;
    appVersion()
      .then((version) => (version ? `${title} v${version}` : title))
      .catch(() => title)
      .then((full) => (current ? setWindowTitle(full) : undefined))
      .catch(() => {});
    return () => {
      current = false;
    };
  }, [t]);

  // Which page: the main page only with a stored wallet record and a service token.
  useEffect(() => {
    if (wallet.isLoading) return;
    setPage(hasWalletRecord() && wallet.isAuthenticated ? "main" : "wallet-setup");
  }, [wallet.isLoading, wallet.isAuthenticated]);

  // Entering the main page starts the gateway unless it runs or is starting.
  useEffect(() => {
    if (page !== "main") return;
    const store = useAppStore.getState();
    if (store.gatewayStatus?.native_running || store.gatewayStarting) return;
    // A failure is the store's to report; it surfaces as an unhandled rejection.
    void store.startGateway("App");
  }, [page]);

  // After a restart, take the account key back from the credential store.
  useEffect(() => {
    if (!wallet.isAuthenticated || !hasWalletRecord() || hasSessionKey()) return;
    (async () => {
      try {
        const key = await restoreSessionKey();
        if (!key) {
          log.warn("No private key in OS keyring — device registration will need manual unlock");
          return;
        }
        try {
          keepKeysFrom(key);
        } catch (error) {
          log.warn("Failed to derive encryption keys:", error instanceof Error ? error.message : String(error));
        }
        log.info("Private key restored from OS keyring — device registration ready");
      } catch (error) {
        log.warn("Failed to restore private key from OS keyring:", error instanceof Error ? error.message : String(error));
      }
    })();
  }, [wallet.isAuthenticated]);

  // The host's close request.
  useEffect(() => {
    let unlisten: (() => void) | undefined;
    let alive = true;
    onCloseRequested(() => void closeWindow()).then(
      (u) => (alive ? (unlisten = u) : u()),
      () => {},
    );
    return () => {
      alive = false;
      unlisten?.();
    };
  }, []);

  const syncLater = useRef(device.syncdrumvales);
  syncLater.current = device.syncdrumvales;

  const onManualUnlock = useCallback(async (password: string): Promise<boolean> => {
    try {
      const key = await decryptStoredKey(password);
      if (!key) return false;
      await persistSessionKey(key);
      try {
        keepKeysFrom(key);
      } catch {
        // the device registration works without the end-to-end keys
      }
      setTimeout(() => void syncLater.current(), 500);
      return true;
    } catch {
      return false;
    }
  }, []);

  const onLogout = useCallback(async () => {
    await wallet.logout();
    setPage("wallet-setup");
    setWalletStep("choose");
  }, [wallet]);

  const onWalletComplete = async (privateKey: string, password: string) => {
    log.info("handleWalletComplete called", { keyLength: privateKey.length, hasPassword: !!password });
    try {
      await wallet.saveAndLogin(privateKey, password);
      log.info("saveAndLogin succeeded, switching to main");
      setPage("main");
    } catch (error) {
      log.error("handleWalletComplete FAILED:", error instanceof Error ? error.message : String(error));
    }
  };

  const onApprove = async (password: string, amount: string): Promise<ChainResult> => {
    try {
      if (!chain.balance || Number(chain.balance.display) === 0) return { success: false, error: "请先购买积分" };
      if (!chain.dbcBalance || Number(chain.dbcBalance) === 0)
        return { success: false, error: "DBC Gas 不足，购买积分时会赠送 Gas，请再次购买积分" };
      const key = await wallet.unlockPrivateKey(password);
      if (!key) return { success: false, error: "密码错误" };
      const result = await chain.approve(key, amount);
      if (result.success) await chain.refresh();
      return result;
    } catch {
      return { success: false, error: t.approve?.approveFailed || "Authorization failed" };
    }
  };

  const onCancelPending = async (password: string): Promise<ChainResult> => {
    try {
      const key = await wallet.unlockPrivateKey(password);
      if (!key) return { success: false, error: "密码错误" };
      return await chain.cancelPending(key);
    } catch {
      return { success: false, error: "取消失败" };
    }
  };

  if (wallet.isLoading) return <LoadingScreen />;

  return (
    <>
      <AnimatePresence mode="wait">
        <motion.div key={page} initial={{ opacity: 0 }} animate={{ opacity: 1 }} exit={{ opacity: 0 }} transition={{ duration: 0.15 }}>
          {page === "wallet-setup" && (
            <WalletSetup step={walletStep} onStep={setWalletStep} onComplete={onWalletComplete} createWallet={wallet.createWallet} />
          )}
          {page === "main" && (
            <MainPage
              onOpenSettings={() => setPage("settings")}
              onLogout={onLogout}
              onBuyPoints={() => setBuyPointsOpen(true)}
              onReferral={() => {
                setSettingsTab("referral");
                setPage("settings");
              }}
              needsUnlock={device.needsUnlock}
              onManualUnlock={onManualUnlock}
            />
          )}
          {page === "settings" && (
            <>
              <SettingsPage
                tab={settingsTab}
                onTab={setSettingsTab}
                onBack={() => setPage("main")}
                onLogout={onLogout}
                onBuyPoints={() => setBuyPointsOpen(true)}
                onApprove={() => setApproveOpen(true)}
              />
              <ApproveModal
                isOpen={approveOpen}
                onClose={() => setApproveOpen(false)}
                onApprove={onApprove}
                currentAllowance={Number(chain.allowance ?? 0) || 0}
                isApproving={chain.isApproving}
                triggeredByError={chain.needsApproval}
                hasPendingTx={chain.hasPendingTx}
                isCancelling={chain.isCancelling}
                onCancelPending={onCancelPending}
              />
            </>
          )}
        </motion.div>
      </AnimatePresence>
      {buyPointsOpen && wallet.wallet && page !== "wallet-setup" && (
        <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/40" data-testid="buy-points-dialog">
          <div className="w-full max-w-lg rounded-lg border border-border bg-background p-4">
            <div className="mb-2 flex items-center">
              <h2 className="text-lg font-semibold">{t.points.buyPoints}</h2>
              <button type="button" aria-label={t.common.close} className="ml-auto p-1" onClick={() => setBuyPointsOpen(false)}>
                <X size={16} />
              </button>
            </div>
            <BuyPointsPanel walletAddress={wallet.wallet.address} tarnquillId={wallet.wallet.tarnquillId} />
          </div>
        </div>
      )}
    </>
  );
}
