// The account's part of the store: the running sign-in's step (shown by the loading screen),
// the last sign-in failure (shown by the wallet-setup page), the account session that every
// account-bound hook follows (accountSession.ts) and whether another tab changed it.
import type { Slice } from "../../store/sliceTools";
import { sameAccount } from "./sameAccount";
import { AUTH_TOKEN_KEY } from "./service/token";
import type { LoginStep } from "./signIn";
import { loadWallet } from "./wallet";

export interface AccountSession {
  // Grows at every change of the account signed in.
  generation: number;
  // The signed-in wallet's address (as stored), none while signed out.
  address: string | null;
}

// The session a change leads to: the same one when nothing changed (the same account, or
// still signed out), else the next generation.
export function nextSession(held: AccountSession, address: string | null): AccountSession {
  const stillSignedOut = !held.address && !address;
  return stillSignedOut || sameAccount(held.address, address) ? held : { generation: held.generation + 1, address };
}

// The session the stored wallet and token stand for (the page's start): signed in only with
// both, the wallet read as everywhere else (`loadWallet`).
export function storedSession(): AccountSession {
  const token = localStorage.getItem(AUTH_TOKEN_KEY);
  return { generation: 1, address: token ? (loadWallet()?.address ?? null) : null };
}

export interface AccountSlice {
  loginProgress: LoginStep | null;
  signInError: string | null;
  // The service refused the sign-in after the shared refresh failed: the wallet-setup page
  // says why the user is there until the next sign-in.
  signInExpired: boolean;
  accountSession: AccountSession;
  // Another tab of the page changed the stored account and this one followed it: the page
  // says so until it is dismissed or this tab signs in or out itself.
  accountChangedInAnotherTab: boolean;
  setAccountChangedInAnotherTab: (changed: boolean) => void;
  setSignInExpired: (expired: boolean) => void;
  setLoginProgress: (step: LoginStep | null) => void;
  setSignInError: (text: string | null) => void;
  setAccountSession: (address: string | null) => void;
}

export const createAccountSlice: Slice<AccountSlice> = (set, get) => ({
  loginProgress: null,
  signInError: null,
  signInExpired: false,
  accountSession: storedSession(),
  accountChangedInAnotherTab: false,
  setAccountChangedInAnotherTab: (accountChangedInAnotherTab) => set({ accountChangedInAnotherTab }),
  setSignInExpired: (signInExpired) => set({ signInExpired }),
  setLoginProgress: (loginProgress) => set({ loginProgress }),
  setSignInError: (signInError) => set({ signInError }),
  setAccountSession: (address) => {
    const held = get().accountSession;
    const next = nextSession(held, address);
    if (next !== held) set({ accountSession: next });
  },
});
