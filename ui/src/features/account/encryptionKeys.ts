// The box key pair lives with the account module.
export {
  ENCRYPTION_KEYS_UPDATED,
  deriveEncryptionKeyPairFromHex,
  storeWalletEncryptionKeys,
  type EncryptionKeyPair,
} from "../../modules/account/boxKeys";
export { useEncryptionKeys } from "../../modules/account/useEncryptionKeys";
