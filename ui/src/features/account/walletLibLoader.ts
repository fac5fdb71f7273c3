// The wallet library, fetched once, when first needed.
type WalletLib = typeof import("./walletLib");

let loading: Promise<WalletLib> | null = null;

export function loadWalletLib(): Promise<WalletLib> {
  loading ??= import("./walletLib").catch((error) => {
    loading = null;
    throw error;
  });
  return loading;
}
