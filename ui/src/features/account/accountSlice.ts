// The account's part of the store: the running sign-in's step (shown by the loading screen)
// and the last sign-in failure (shown by the wallet-setup page).
import type { Slice } from "../../store/sliceTools";
import type { LoginStep } from "./signIn";

export interface AccountSlice {
  loginProgress: LoginStep | null;
  signInError: string | null;
  setLoginProgress: (step: LoginStep | null) => void;
  setSignInError: (text: string | null) => void;
}

export const createAccountSlice: Slice<AccountSlice> = (set) => ({
  loginProgress: null,
  signInError: null,
  setLoginProgress: (loginProgress) => set({ loginProgress }),
  setSignInError: (signInError) => set({ signInError }),
});
