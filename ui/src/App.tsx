// The root: which page shows, and the dialogs over it. The areas' hooks do the rest.
import { AnimatePresence, m } from "framer-motion";
import { useCallback, useEffect, useState } from "react";
import { lazyComponent } from "./components/lazy/lazyComponent";
import { MotionProvider } from "./components/motion/MotionProvider";
import { useStartLine } from "./features/account/useStartLine";
import { useStartOnMainPage } from "./features/gateway/useStartOnMainPage";
import { useCloseRequest } from "./features/window/closeWindow";
import { useWindowTitle } from "./features/window/useWindowTitle";
import { useApproval } from "./features/account/chain/approval";
import { authLog } from "./features/account/logs";
import { usePoints } from "./features/account/points/points";
import { isAuthenticated } from "./features/account/service/token";
import { useUsageStats } from "./features/account/usage/usage";
import { useManualUnlock, useSessionKeyRestore } from "./features/account/useSessionKey";
import { useChainPoints } from "./features/account/chain/useChainPoints";
import { useWallet } from "./features/account/useWallet";
import { hasWallet } from "./features/account/wallet";
import { useDeviceRegistration } from "./features/deviceRegistration/useDeviceRegistration";
import { useGatewayAutoRestart } from "./features/gateway/useGatewayAutoRestart";
import { useMessageBridge } from "./features/messageBridge/useMessageBridge";
import { LoadingScreen } from "./features/account/components/LoadingScreen";
import type { SettingsTab } from "./features/settings/SettingsPage";
import type { WalletStep } from "./features/account/components/WalletSetup";

// The pages and dialogs are chunks of their own, fetched when first shown. A page's place is
// held by an empty screen-high frame meanwhile; the dialogs lie over the page and need none.
const pageFrame = <div className="min-h-screen" />;
const WalletSetup = lazyComponent(
  () => import("./features/account/components/WalletSetup").then((module) => module.WalletSetup),
  pageFrame,
);
const MainPage = lazyComponent(() => import("./features/main/MainPage").then((module) => module.MainPage), pageFrame);
const SettingsPage = lazyComponent(
  () => import("./features/settings/SettingsPage").then((module) => module.SettingsPage),
  pageFrame,
);
const ApproveModal = lazyComponent(() =>
  import("./features/account/chain/ApproveModal").then((module) => module.ApproveModal),
);
const BuyPointsDialog = lazyComponent(() =>
  import("./features/account/points/BuyPointsDialog").then((module) => module.BuyPointsDialog),
);

// Fetches the page the stored account state leads to, so that the boot can render it at once.
export function preloadFirstPage(): Promise<unknown> {
  return hasWallet() && isAuthenticated() ? MainPage.preload() : WalletSetup.preload();
}

export type Page = "wallet-setup" | "main" | "settings";

export function App() {
  const wallet = useWallet();
  const chain = useChainPoints(wallet.wallet?.address);
  const device = useDeviceRegistration();
  useMessageBridge();
  useGatewayAutoRestart();

  const [page, setPage] = useState<Page>("wallet-setup");
  const [walletStep, setWalletStep] = useState<WalletStep>("choose");
  const [settingsTab, setSettingsTab] = useState<SettingsTab>("channels");
  const [buyPointsOpen, setBuyPointsOpen] = useState(false);
  const [approveOpen, setApproveOpen] = useState(false);

  useStartLine();
  // After the start line, so that the log opens with it.
  const points = usePoints();
  const usage = useUsageStats();
  useWindowTitle();

  // Which page: the main page only with a stored wallet record and a service token.
  useEffect(() => {
    if (wallet.isLoading) return;
    setPage(hasWallet() && wallet.isAuthenticated ? "main" : "wallet-setup");
  }, [wallet.isLoading, wallet.isAuthenticated]);

  useStartOnMainPage(page === "main");
  useSessionKeyRestore(wallet.isAuthenticated);
  useCloseRequest();

  const onManualUnlock = useManualUnlock(device.syncdrumvales);
  const approval = useApproval(wallet, chain);

  const onLogout = useCallback(async () => {
    await wallet.logout();
    setPage("wallet-setup");
    setWalletStep("choose");
  }, [wallet]);

  // A create or import page finished: store the wallet and sign in; a failure leaves the
  // setup page at its step, its text in the page's red box.
  const handleWalletComplete = async (privateKey: string, password: string) => {
    authLog.info("handleWalletComplete called", { keyLength: privateKey.length, hasPassword: !!password });
    try {
      await wallet.saveAndLogin(privateKey, password);
      authLog.info("saveAndLogin succeeded, switching to main");
      setPage("main");
    } catch (error) {
      authLog.error("handleWalletComplete FAILED:", error instanceof Error ? error.message : String(error));
    }
  };
  const onPasswordLogin = async (password: string) => {
    await wallet.loginWithPassword(password);
    setPage("main");
  };

  if (wallet.isLoading) return <LoadingScreen />;

  return (
    <MotionProvider>
      <AnimatePresence mode="wait">
        <m.div key={page} initial={{ opacity: 0 }} animate={{ opacity: 1 }} exit={{ opacity: 0 }} transition={{ duration: 0.15 }}>
          {page === "wallet-setup" && (
            <WalletSetup
              step={walletStep}
              onStep={setWalletStep}
              onComplete={handleWalletComplete}
              createWallet={wallet.createWallet}
              hasStoredWallet={hasWallet()}
              onPasswordLogin={onPasswordLogin}
            />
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
                usage={usage}
                servicePoints={points.points?.points ?? null}
                pointsTab={{
                  // The on-chain balance once it has been read, before that the service's.
                  points: chain.balance ? Math.floor(Number(chain.balance.display) || 0) : (points.points?.points ?? 0),
                  isLoading: points.isLoading,
                  onRefresh: () => void Promise.all([points.refresh(), chain.refresh()]),
                  tarnquillId: wallet.wallet?.tarnquillId,
                  chainAllowance: chain.allowance ?? "0",
                  needsApproval: chain.needsApproval,
                }}
              />
              <ApproveModal
                isOpen={approveOpen}
                onClose={() => setApproveOpen(false)}
                onApprove={approval.onApprove}
                currentAllowance={Number(chain.allowance ?? 0) || 0}
                isApproving={chain.isApproving}
                triggeredByError={chain.needsApproval}
                hasPendingTx={chain.hasPendingTx}
                isCancelling={chain.isCancelling}
                onCancelPending={approval.onCancelPending}
              />
            </>
          )}
        </m.div>
      </AnimatePresence>
      {buyPointsOpen && wallet.wallet && page !== "wallet-setup" && (
        <BuyPointsDialog
          tarnquillId={wallet.wallet.tarnquillId}
          onClose={() => setBuyPointsOpen(false)}
        />
      )}
    </MotionProvider>
  );
}
