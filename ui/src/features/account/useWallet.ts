// The account hook: the stored wallet, whether a service token is held, the sign-in, the
// unlock and closing the wallet. Each holder has its own copy; they agree through local
// storage at mount, through the auth-expired event, and through the "storage" event by which
// another tab's change of the stored account arrives (otherTabs.ts). Each change of the
// account signed in is announced to the store (accountSession.ts), which the account-bound
// hooks follow; a sign-in and Close Wallet also hand the gateway the token of the account
// now signed in (or none), so the bot never works as an account that is no longer signed in.
import { useCallback, useEffect, useState } from "react";
import { useAppStore } from "../../store/appStore";
import { announceAccount } from "./accountSession";
import { forgetEncryptionSecret } from "./boxKeys";
import { errorText } from "../../lib/errors/errorText";
import { authLog, walletLog } from "./logs";
import { AUTH_EXPIRED_EVENT } from "./service/apiClient";
import { clearToken, getToken } from "./service/token";
import { forgetPendingRegistration } from "./memoryBackup";
import { followAccountOfAnotherTab, isStoredAccountChange } from "./otherTabs";
import { clearSessionKey } from "./sessionKey";
import { saveAndSignIn, signInWithPassword, type OnStep } from "./signIn";
import { clearWallet, createWallet, formatAddress, loadWallet, unlockPrivateKey, type NewWallet, type WalletRecord } from "./wallet";

export interface WalletHook {
  wallet: WalletRecord | null;
  isLoading: boolean;
  isAuthenticated: boolean;
  error: string | null;
  createWallet: () => Promise<NewWallet>;
  saveAndLogin: (privateKey: string, password: string) => Promise<void>;
  loginWithPassword: (password: string) => Promise<void>;
  unlockPrivateKey: (password: string) => Promise<string | null>;
  logout: () => Promise<void>;
  formatAddress: typeof formatAddress;
}

export function useWallet(): WalletHook {
  const [wallet, setWallet] = useState<WalletRecord | null>(null);
  const [isLoading, setIsLoading] = useState(true);
  const [isAuthenticated, setIsAuthenticated] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    const record = loadWallet();
    setWallet(record);
    const signedIn = record !== null && getToken() !== null;
    setIsAuthenticated(signedIn);
    announceAccount(signedIn ? record.address : null);
    setIsLoading(false);
    const expired = () => {
      walletLog.warn("Auth expired event received, updating state");
      setIsAuthenticated(false);
      announceAccount(null);
      useAppStore.getState().setSignInExpired(true);
    };
    const storedElsewhere = (event: StorageEvent) => {
      if (!isStoredAccountChange(event)) return;
      const stored = loadWallet();
      const signedInThere = stored !== null && getToken() !== null;
      setWallet(stored);
      setIsAuthenticated(signedInThere);
      followAccountOfAnotherTab(signedInThere ? stored.address : null);
    };
    window.addEventListener(AUTH_EXPIRED_EVENT, expired);
    window.addEventListener("storage", storedElsewhere);
    return () => {
      window.removeEventListener(AUTH_EXPIRED_EVENT, expired);
      window.removeEventListener("storage", storedElsewhere);
    };
  }, []);

  // Runs a sign-in with the loading screen over the window and its step in the store.
  const signIn = useCallback(async (run: (onStep: OnStep) => Promise<WalletRecord>) => {
    const { setLoginProgress, setSignInError } = useAppStore.getState();
    setError(null);
    setSignInError(null);
    setIsLoading(true);
    try {
      const record = await run(setLoginProgress);
      setWallet(record);
      setIsAuthenticated(true);
      announceAccount(record.address);
      void useAppStore.getState().followAccountInGateway(getToken(), record.address);
      useAppStore.getState().setSignInExpired(false);
      useAppStore.getState().setAccountChangedInAnotherTab(false);
      authLog.info("saveAndLogin COMPLETE - authenticated");
    } catch (failure) {
      const text = errorText(failure) || "Failed to save and login";
      setError(text);
      setSignInError(text);
      authLog.error(`saveAndLogin FAILED: ${text}`);
      throw failure instanceof Error ? failure : new Error(text);
    } finally {
      setIsLoading(false);
      setLoginProgress(null);
    }
  }, []);

  return {
    wallet,
    isLoading,
    isAuthenticated,
    error,
    createWallet: async () => {
      try {
        return await createWallet();
      } catch (failure) {
        setError(errorText(failure) || "Failed to create wallet");
        throw failure;
      }
    },
    saveAndLogin: (privateKey, password) => signIn((onStep) => saveAndSignIn(privateKey, password, onStep)),
    loginWithPassword: (password) => signIn((onStep) => signInWithPassword(password, onStep)),
    unlockPrivateKey,
    logout: async () => {
      clearToken();
      clearWallet();
      clearSessionKey();
      forgetEncryptionSecret();
      forgetPendingRegistration();
      setWallet(null);
      setIsAuthenticated(false);
      announceAccount(null);
      useAppStore.getState().setAccountChangedInAnotherTab(false);
      void useAppStore.getState().followAccountInGateway(null);
      setError(null);
    },
    formatAddress,
  };
}
