// Whether a phone's sealed message waits at the service for the wallet key: the page holds
// none (the credential store could not give it back) and the bridge left the message
// pending. The main page then asks for the password, as it does for a registration.
import { create } from "zustand";

const useKeyWaitStore = create<{ waiting: boolean }>(() => ({ waiting: false }));

export function setSealedMessageWaits(waiting: boolean): void {
  if (useKeyWaitStore.getState().waiting !== waiting) useKeyWaitStore.setState({ waiting });
}

export function useSealedMessageWaits(): boolean {
  return useKeyWaitStore((s) => s.waiting);
}
