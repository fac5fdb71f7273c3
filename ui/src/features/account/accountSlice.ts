// The account's part of the store: the running sign-in's step (shown by the loading screen)
// and the last sign-in failure (shown by the wallet-setup page).
import type { Slice } from "../../store/sliceTools";
import type { LoginStep } from "./signIn";

export interface AccountSlice {
  loginProgress: LoginStep | null;
  signInError: string | null;
  // The service refused the sign-in after the shared refresh failed: the wallet-setup page
  // says why the user is there until the next sign-in.
  signInExpired: boolean;
  setSignInExpired: (expired: boolean) => void;
  setLoginProgress: (step: LoginStep | null) => void;
  setSignInError: (text: string | null) => void;
}

export const createAccountSlice: Slice<AccountSlice> = (set) => ({
  loginProgress: null,
  signInError: null,
  signInExpired: false,
  setSignInExpired: (signInExpired) => set({ signInExpired }),
  setLoginProgress: (loginProgress) => set({ loginProgress }),
  setSignInError: (signInError) => set({ signInError }),
});
