// The parts of the wallet library the account uses. This module is its own chunk, fetched
// on first use through `loadWalletLib` (walletLibLoader.ts), never at start.
import { Wallet } from "ethers";

export interface KeyPair {
  address: string;
  publicKey: string;
}

// The address and uncompressed public key of a key text ("0x" + 64 hex digits); throws the
// library's error for a key that is no secp256k1 private key (zero, beyond the order).
export function keyPairOf(privateKey: string): KeyPair {
  const wallet = new Wallet(privateKey);
  return { address: wallet.address, publicKey: wallet.signingKey.publicKey };
}

// EIP-191 personal-message signature: "0x" + r, s and v (1b or 1c).
export function signPersonalMessage(message: string, privateKey: string): Promise<string> {
  return new Wallet(privateKey).signMessage(message);
}
