// Finishing the wallet setup: store the wallet and sign in. True when signed in; a failure
// is logged.
import { authLog as log } from "./authLog";
import type { WalletHook } from "./useWallet";

export async function completeWalletSetup(wallet: WalletHook, privateKey: string, password: string): Promise<boolean> {
  log.info("handleWalletComplete called", { keyLength: privateKey.length, hasPassword: !!password });
  try {
    await wallet.saveAndLogin(privateKey, password);
    log.info("saveAndLogin succeeded, switching to main");
    return true;
  } catch (error) {
    log.error("handleWalletComplete FAILED:", error instanceof Error ? error.message : String(error));
    return false;
  }
}
