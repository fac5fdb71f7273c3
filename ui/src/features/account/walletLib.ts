// The parts of the wallet library the account uses. This module is its own chunk, fetched
// on first use through `loadWalletLib` (walletLibLoader.ts), never at start.
import { Contract, FetchRequest, JsonRpcProvider, Network, Wallet } from "ethers";
import { ReceiptTimeout, type ChainNode, type SentTransaction } from "./chain/chainNode";
import { accountKey } from "./sameAccount";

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

const ERC20 = [
  "function balanceOf(address) view returns (uint256)",
  "function allowance(address,address) view returns (uint256)",
  "function approve(address,uint256) returns (bool)",
];

// A node's refusal as a plain error: the node's own message where the library wrapped it,
// the library's code kept (INSUFFICIENT_FUNDS, TIMEOUT …).
function plainError(error: unknown): Error {
  const wrapped = error as { code?: string; shortMessage?: string; message?: string; error?: { message?: string }; info?: { error?: { message?: string } } };
  const message = wrapped?.error?.message || wrapped?.info?.error?.message || wrapped?.shortMessage || wrapped?.message || "";
  return Object.assign(new Error(message), { code: wrapped?.code });
}

const plain = <T>(work: Promise<T>): Promise<T> =>
  work.catch((error) => {
    throw plainError(error);
  });

// One node: a fresh client whose every request gives up after `requestTimeoutMs`. The
// network is fixed (the configured chain id), so the library never asks the node for it.
export function connectChainNode(url: string, chainId: bigint, requestTimeoutMs: number): ChainNode {
  const request = new FetchRequest(url);
  request.timeout = requestTimeoutMs;
  const provider = new JsonRpcProvider(request, Network.from(chainId), { staticNetwork: true });
  provider.pollingInterval = 1000;
  // Addresses go to the library in their account's form (lower case): a setting written in
  // mixed case with a wrong checksum still names the same account.
  const token = (address: string) => new Contract(accountKey(address), ERC20, provider);
  const sent = (response: { hash: string; wait: (confirms: number, timeout: number) => Promise<unknown> }): SentTransaction => ({
    hash: response.hash,
    wait: async (timeoutMs) => {
      try {
        const receipt = (await response.wait(1, timeoutMs)) as { blockNumber: number } | null;
        if (!receipt) throw new Error("transaction dropped");
        return { blockNumber: receipt.blockNumber };
      } catch (error) {
        if ((error as { code?: string }).code === "TIMEOUT") throw new ReceiptTimeout(response.hash);
        throw plainError(error);
      }
    },
  });
  return {
    chainId: () => plain(provider.send("eth_chainId", []).then((id: string) => BigInt(id))),
    tokenBalance: (address, owner) => plain(token(address).balanceOf(accountKey(owner))),
    tokenAllowance: (address, owner, spender) => plain(token(address).allowance(accountKey(owner), accountKey(spender))),
    coinBalance: (address) => plain(provider.getBalance(accountKey(address), "latest")),
    transactionCount: (address, tag) => plain(provider.getTransactionCount(accountKey(address), tag)),
    gasPrice: () => plain(provider.getFeeData().then((fees) => fees.gasPrice)),
    addressOf: (privateKey) => new Wallet(privateKey).address,
    approve: async (privateKey, address, spender, raw, chain) => {
      const wallet = new Wallet(privateKey, provider);
      const contract = new Contract(accountKey(address), ERC20, wallet);
      return sent(await plain(contract.approve(accountKey(spender), raw, { chainId: chain })));
    },
    send: async (privateKey, transaction) => {
      const wallet = new Wallet(privateKey, provider);
      return sent(await plain(wallet.sendTransaction({ ...transaction, to: accountKey(transaction.to), type: 0 })));
    },
    close: () => provider.destroy(),
  };
}
