// The root: which page shows, and the dialogs over it. The areas' hooks do the rest.
import { errorText } from "./lib/errors/errorText";
import { AnimatePresence, m } from "framer-motion";
import { useCallback, useEffect, useState } from "react";
import { lazyComponent } from "./components/lazy/lazyComponent";
import { MotionProvider } from "./components/motion/MotionProvider";
import { useApproval, type Approval } from "./features/account/chain/approval";
import { useChainPoints, type ChainPointsHook } from "./features/account/chain/useChainPoints";
import { AccountChangedNotice } from "./features/account/components/AccountChangedNotice";
import { LoadingScreen } from "./features/account/components/LoadingScreen";
import type { WalletStep } from "./features/account/components/WalletSetup";
import { authLog } from "./features/account/logs";
import { usePoints, type PointsHook } from "./features/account/points/points";
import { pointsTabBalances } from "./features/account/points/pointsTabBalances";
import { chainConfigured } from "./features/account/service/pageSettings";
import { isAuthenticated } from "./features/account/service/token";
import { useUsageStats, type UsageStatsHook } from "./features/account/usage/usage";
import { useManualUnlock, useSessionKeyRestore } from "./features/account/useSessionKey";
import { useStartLine } from "./features/account/useStartLine";
import { useWallet, type WalletHook } from "./features/account/useWallet";
import { hasWallet } from "./features/account/wallet";
import { useDeviceRegistration } from "./features/deviceRegistration/useDeviceRegistration";
import { useGatewayAutoRestart } from "./features/gateway/useGatewayAutoRestart";
import { useGatewayStatusEvents, useGatewayStatusSafetyNet } from "./features/gateway/useGatewayStatusEvents";
import { useStartOnMainPage } from "./features/gateway/useStartOnMainPage";
import { useSealedMessageWaits } from "./features/messageBridge/keyWait";
import { useMessageBridge } from "./features/messageBridge/useMessageBridge";
import type { SettingsTab } from "./features/settings/SettingsPage";
import { useCloseRequest } from "./features/window/closeWindow";
import { PanelGoneNotice, usePanelGone } from "./features/window/panelGone";
import { PanelUnreachableBanner, usePanelReach, usePanelRun, usePanelUnreachable } from "./features/window/panelReach";
import { useWindowTitle } from "./features/window/useWindowTitle";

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

// Which page shows, the setup page's step, the settings tab, and the two dialogs.
function useNavigation() {
  const [page, setPage] = useState<Page>("wallet-setup");
  const [walletStep, setWalletStep] = useState<WalletStep>("choose");
  const [settingsTab, setSettingsTab] = useState<SettingsTab>("channels");
  const [buyPointsOpen, setBuyPointsOpen] = useState(false);
  const [approveOpen, setApproveOpen] = useState(false);
  return { page, setPage, walletStep, setWalletStep, settingsTab, setSettingsTab, buyPointsOpen, setBuyPointsOpen, approveOpen, setApproveOpen };
}

type Navigation = ReturnType<typeof useNavigation>;

// Which page: the main page only with a stored wallet record and a service token.
function usePageFromAccount(wallet: WalletHook, setPage: (page: Page) => void) {
  useEffect(() => {
    if (wallet.isLoading) return;
    setPage(hasWallet() && wallet.isAuthenticated ? "main" : "wallet-setup");
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [wallet.isLoading, wallet.isAuthenticated]);
}

// Signing in from the setup page, and signing out.
function useAccountActions(wallet: WalletHook, nav: Navigation) {
  const { setPage, setWalletStep } = nav;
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
      authLog.error("handleWalletComplete FAILED:", errorText(error));
    }
  };
  const onPasswordLogin = async (password: string) => {
    await wallet.loginWithPassword(password);
    setPage("main");
  };
  return { onLogout, handleWalletComplete, onPasswordLogin };
}

export function App() {
  usePanelReach();
  // A new key taken in this tab (the address of a panel started again, typed into it): the
  // pages start afresh under it, as a page just opened on that address does. Their hooks run
  // again from the start: the wallet and its key, the auto-restart, the start on entering the
  // main page, the bridge.
  return <PanelPage key={usePanelRun()} />;
}

function PanelPage() {
  const wallet = useWallet();
  const chain = useChainPoints(wallet.wallet?.address);
  const device = useDeviceRegistration();
  useMessageBridge();
  // A phone's message waits for the wallet key as a registration does: the password is asked.
  const needsUnlock = useSealedMessageWaits() || device.needsUnlock;
  useGatewayAutoRestart();
  useGatewayStatusEvents();
  useGatewayStatusSafetyNet();

  const nav = useNavigation();
  const { page, setPage } = nav;

  useStartLine();
  // After the start line, so that the log opens with it.
  const points = usePoints();
  const usage = useUsageStats();
  useWindowTitle();
  usePageFromAccount(wallet, setPage);
  useStartOnMainPage(page === "main");
  useSessionKeyRestore(wallet.isAuthenticated);
  useCloseRequest();

  const onManualUnlock = useManualUnlock(device.syncdrumvales);
  const approval = useApproval(wallet, chain, wallet.wallet?.address);
  const { onLogout, handleWalletComplete, onPasswordLogin } = useAccountActions(wallet, nav);
  const panelGone = usePanelGone();
  const unreachable = usePanelUnreachable();

  // Every call of this page is refused now: say how to reach the running panel instead.
  if (panelGone) return <PanelGoneNotice />;
  // The panel does not answer for now: the page stays as it is, under a word saying so.
  const banner = unreachable && <PanelUnreachableBanner />;
  if (wallet.isLoading)
    return (
      <>
        {banner}
        <LoadingScreen />
      </>
    );

  return (
    <MotionProvider>
      {banner}
      <AccountChangedNotice />
      <AnimatePresence mode="wait">
        <m.div key={page} initial={{ opacity: 0 }} animate={{ opacity: 1 }} exit={{ opacity: 0 }} transition={{ duration: 0.15 }}>
          {page === "wallet-setup" && (
            <WalletSetup
              step={nav.walletStep}
              onStep={nav.setWalletStep}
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
              onBuyPoints={() => nav.setBuyPointsOpen(true)}
              onReferral={() => {
                nav.setSettingsTab("referral");
                setPage("settings");
              }}
              needsUnlock={needsUnlock}
              onManualUnlock={onManualUnlock}
            />
          )}
          {page === "settings" && (
            <SettingsView nav={nav} wallet={wallet} chain={chain} points={points} usage={usage} approval={approval} onLogout={onLogout} />
          )}
        </m.div>
      </AnimatePresence>
      {nav.buyPointsOpen && wallet.wallet && page !== "wallet-setup" && (
        <BuyPointsDialog
          tarnquillId={wallet.wallet.tarnquillId}
          onClose={() => nav.setBuyPointsOpen(false)}
        />
      )}
    </MotionProvider>
  );
}

interface SettingsViewProps {
  nav: Navigation;
  wallet: WalletHook;
  chain: ChainPointsHook;
  points: PointsHook;
  usage: UsageStatsHook;
  approval: Approval;
  onLogout: () => Promise<void>;
}

// The settings page and, over it, the approval dialog.
function SettingsView({ nav, wallet, chain, points, usage, approval, onLogout }: SettingsViewProps) {
  return (
    <>
      <SettingsPage
        tab={nav.settingsTab}
        onTab={nav.setSettingsTab}
        onBack={() => nav.setPage("main")}
        onLogout={onLogout}
        onBuyPoints={() => nav.setBuyPointsOpen(true)}
        onApprove={() => nav.setApproveOpen(true)}
        usage={usage}
        servicePoints={points.points?.points ?? null}
        servicePointsStatus={points.status}
        pointsTab={{
          ...pointsTabBalances(chain, points, chainConfigured()),
          isLoading: points.isLoading,
          onRefresh: () => void Promise.all([points.refresh(), chain.refresh()]),
          tarnquillId: wallet.wallet?.tarnquillId,
        }}
      />
      <ApproveModal
        isOpen={nav.approveOpen}
        onClose={() => nav.setApproveOpen(false)}
        onApprove={approval.onApprove}
        // None when it could not be read (the dialog says so rather than "Not authorized").
        currentAllowance={chain.allowanceStatus === "failed" || chain.allowance === null ? null : Number(chain.allowance) || 0}
        isApproving={chain.isApproving}
        triggeredByError={chain.needsApproval}
        hasPendingTx={chain.hasPendingTx}
        isCancelling={chain.isCancelling}
        onCancelPending={approval.onCancelPending}
      />
    </>
  );
}
