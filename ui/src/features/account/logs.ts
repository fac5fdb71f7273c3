// The account's log categories. Keys, passwords, signatures, tokens and the authorisation
// text never reach them: only lengths and presence flags.
import { createLogger } from "../../lib/logger/logger";

export const apiLog = createLogger("API");
export const authLog = createLogger("Auth");
export const walletLog = createLogger("Wallet");

export const approveLog = createLogger("ApproveModal");
