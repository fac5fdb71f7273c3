// The page's tabs (browser mode) share one local storage, so one stored account: the wallet
// record, the sealed key and the service token. A change another tab makes there reaches
// this one as a "storage" event (never sent to the tab that made it); this tab then follows
// the stored account at once: the account session moves on (every account-bound hook and
// the message bridge drop the earlier account's data and load the new one's), the earlier
// account's unlocked key and box secret leave this page's memory (the credential store's
// copy is the other tab's; the restore takes it back for the new account), and the page
// says that another tab changed the account.
import { useAppStore } from "../../store/appStore";
import { announceAccount, currentAccount, isSessionAccount } from "./accountSession";
import { forgetEncryptionSecret } from "./boxKeys";
import { walletLog as log } from "./logs";
import { AUTH_TOKEN_KEY } from "./service/token";
import { forgetSessionKeyOfPage } from "./sessionKey";
import { ENCRYPTED_KEY_KEY, WALLET_KEY } from "./wallet";

const ACCOUNT_KEYS: ReadonlySet<string> = new Set([WALLET_KEY, ENCRYPTED_KEY_KEY, AUTH_TOKEN_KEY]);

// Whether a "storage" event is another tab's change of the stored account (a key of it, or
// the whole storage cleared).
export function isStoredAccountChange(event: StorageEvent): boolean {
  if (event.storageArea !== null && event.storageArea !== localStorage) return false;
  return event.key === null || ACCOUNT_KEYS.has(event.key);
}

// This tab takes `address` (none: signed out) as the account another tab left stored.
// Nothing happens when it is the account this tab already follows.
export function followAccountOfAnotherTab(address: string | null): void {
  const held = currentAccount().address;
  if (address === null ? held === null : isSessionAccount(address)) return;
  log.warn("The stored account was changed in another tab; following it", { signedIn: address !== null });
  forgetSessionKeyOfPage();
  forgetEncryptionSecret();
  useAppStore.getState().setAccountChangedInAnotherTab(true);
  announceAccount(address);
}
