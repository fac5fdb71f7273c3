// The stored wallet record, kept by the wallet module (modules/account).
export {
  ENCRYPTED_KEY_KEY,
  WALLET_KEY,
  hasWallet as hasWalletRecord,
  loadWallet as readWalletRecord,
  type WalletRecord,
} from "../../modules/account/wallet";
