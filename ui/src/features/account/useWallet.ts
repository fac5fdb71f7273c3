// The account hook lives with the account module.
export { AUTH_EXPIRED_EVENT } from "../../modules/account/apiClient";
export { useWallet, type WalletHook } from "../../modules/account/useWallet";
export { formatAddress, type NewWallet } from "../../modules/account/wallet";
