// The box library (tweetnacl), a chunk fetched when the wallet key first reaches the page
// (sign-in, restore, unlock). A box key pair exists only after that, so everything that
// seals or opens with the pair finds the library here.
import { errorText } from "../../lib/errors/errorText";
import { authLog as log } from "./logs";

type BoxLib = typeof import("tweetnacl");

let lib: BoxLib | null = null;
let loading: Promise<BoxLib> | null = null;

export function loadBoxCrypto(): Promise<BoxLib> {
  loading ??= import("tweetnacl").then(
    (module) => (lib = (module as { default?: BoxLib }).default ?? module),
    (error: unknown) => {
      // A chunk that failed to arrive may be asked for again.
      loading = null;
      throw error;
    },
  );
  return loading;
}

// The library once fetched; throws before (no key pair can exist then).
export function boxCrypto(): BoxLib {
  if (!lib) throw new Error("The box library is not loaded");
  return lib;
}

// Waits for the library before a key pair is derived from the wallet key. A fetch that
// fails is logged here; the derivation then reports that it made no pair.
export async function prepareBoxCrypto(): Promise<void> {
  await loadBoxCrypto().catch((error: unknown) => log.warn("Failed to load the box library:", errorText(error)));
}
