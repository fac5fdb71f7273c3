// Which account the page's account-bound data belong to. The store holds the session (the
// signed-in wallet's address, or none, and a generation that grows at every change: a
// sign-in, Close Wallet, a sign-out or an expired sign-in). Every hook that holds one
// account's data keys its state by the generation (`useAccountState`: under another
// generation the state reads as its initial value, in the very render that follows the
// change), loads again when it changes, and drops a reply whose generation has passed
// (`isCurrentAccount`). So no value of one account is shown under another, and a sign-in
// that ends at any time after the start is followed by the loads at once.
import { useCallback, useRef, useState, type Dispatch, type SetStateAction } from "react";
import { useAppStore } from "../../store/appStore";
import type { AccountSession } from "./accountSlice";
import { sameAccount } from "./sameAccount";

export { nextSession, storedSession, type AccountSession } from "./accountSlice";

export const currentAccount = (): AccountSession => useAppStore.getState().accountSession;
export const currentAccountGeneration = (): number => currentAccount().generation;
// Whether a load begun under `generation` may still show what it brought.
export const isCurrentAccount = (generation: number): boolean => currentAccountGeneration() === generation;

// Whether `address` is the account signed in (none signed in: no address is).
export const isSessionAccount = (address: string): boolean => sameAccount(currentAccount().address, address);

// Announces the account now signed in (null: none). Nothing happens when it is unchanged.
export function announceAccount(address: string | null): void {
  useAppStore.getState().setAccountSession(address);
}

export function useAccountGeneration(): number {
  return useAppStore((state) => state.accountSession.generation);
}

export function useAccountAddress(): string | null {
  return useAppStore((state) => state.accountSession.address);
}

// State that belongs to the account of its generation: read under a later generation it is
// `initial`, and a write counts for the generation current at the write.
export function useAccountState<T>(initial: T): [T, Dispatch<SetStateAction<T>>] {
  const generation = useAccountGeneration();
  const first = useRef(initial).current;
  const [cell, setCell] = useState(() => ({ generation, value: first }));
  const set = useCallback<Dispatch<SetStateAction<T>>>(
    (next) =>
      setCell((held) => {
        const now = currentAccountGeneration();
        const base = held.generation === now ? held.value : first;
        return { generation: now, value: typeof next === "function" ? (next as (value: T) => T)(base) : next };
      }),
    [first],
  );
  return [cell.generation === generation ? cell.value : first, set];
}
