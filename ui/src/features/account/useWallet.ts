// Account hook: the stored wallet record and session token, which decide the page, and
// signing out. Creating a wallet and signing in with one are refused; unlocking answers
// no key.
import { useEffect, useState } from "react";
import { getToken } from "./serviceClient";
import { readWalletRecord, type WalletRecord } from "./walletRecord";
import { clearSessionKey } from "./sessionKey";
import { AUTH_TOKEN_KEY } from "./serviceClient";
import { ENCRYPTED_KEY_KEY, WALLET_KEY } from "./walletRecord";

export const AUTH_EXPIRED_EVENT = "kestrun:auth_expired";

export interface NewWallet {
  address: string;
  privateKey: string;
}

export interface WalletHook {
  wallet: WalletRecord | null;
  isLoading: boolean;
  isAuthenticated: boolean;
  createWallet: () => Promise<NewWallet>;
  saveAndLogin: (privateKey: string, password: string) => Promise<void>;
  unlockPrivateKey: (password: string) => Promise<string | null>;
  logout: () => Promise<void>;
}

const REFUSED = "Account creation is not available yet";

export function formatAddress(address: string, keep = 6): string {
  if (address.length <= 2 * keep + 3) return address;
  return `${address.slice(0, keep)}...${address.slice(-keep)}`;
}

export function useWallet(): WalletHook {
  const [wallet, setWallet] = useState<WalletRecord | null>(null);
  const [isLoading, setIsLoading] = useState(true);
  const [isAuthenticated, setIsAuthenticated] = useState(false);

  useEffect(() => {
    const record = readWalletRecord();
    setWallet(record);
    setIsAuthenticated(record !== null && getToken() !== null);
    setIsLoading(false);
    const expired = () => setIsAuthenticated(false);
    window.addEventListener(AUTH_EXPIRED_EVENT, expired);
    return () => window.removeEventListener(AUTH_EXPIRED_EVENT, expired);
  }, []);

  return {
    wallet,
    isLoading,
    isAuthenticated,
    createWallet: async () => {
      throw new Error(REFUSED);
    },
    saveAndLogin: async () => {
      throw new Error(REFUSED);
    },
    unlockPrivateKey: async () => null,
    logout: async () => {
      for (const key of [AUTH_TOKEN_KEY, WALLET_KEY, ENCRYPTED_KEY_KEY]) localStorage.removeItem(key);
      await clearSessionKey();
      setWallet(null);
      setIsAuthenticated(false);
    },
  };
}
