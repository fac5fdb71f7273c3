// The main page's smaller effects: the autostart switch, the status poll and the unlock bar.
import { useCallback, useEffect, useState } from "react";
import { invokeCommand } from "../../lib/hostBridge/hostBridge";
import { useGatewayStatusPoll } from "../gateway/useGatewayStatusEvents";
import { useLatestTimer } from "./useHostEvent";

export const UNLOCKED_NOTICE_MS = 3000;

// null while unknown (the switch is hidden). An answer that is no boolean (outside the host)
// counts as never set: autostart is switched on. A failed read shows on and writes nothing.
export function useAutostart() {
  const [autostart, setAutostart] = useState<boolean | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let live = true;
    invokeCommand("get_autostart")
      .then((answer) => {
        if (!live) return;
        if (typeof answer === "boolean") return setAutostart(answer);
        invokeCommand("set_autostart", { enabled: true }).catch(() => {});
        setAutostart(true);
      })
      .catch(() => live && setAutostart(true));
    return () => {
      live = false;
    };
  }, []);

  const change = useCallback(async (enabled: boolean) => {
    setBusy(true);
    try {
      await invokeCommand("set_autostart", { enabled });
      setAutostart(enabled);
    } catch (error) {
      console.error("Failed to set autostart:", error);
    } finally {
      setBusy(false);
    }
  }, []);

  return { autostart, busy, change };
}

// The gateway's status at once and every 15 s while the page shows, beside the native
// events: a gateway started outside the panel, or a container or machine that stops,
// sends none.
export const STATUS_POLL_MS = 15_000;

export function useStatusPoll(): void {
  useGatewayStatusPoll(STATUS_POLL_MS);
}

// The unlock bar: the typed password handed to `onManualUnlock`; a success shows its notice
// for 3 s, a refusal or failure the wrong-password text.
export function useUnlock(onManualUnlock: ((password: string) => Promise<boolean>) | undefined, wrongPassword: string) {
  const [password, setPassword] = useState("");
  const [error, setError] = useState("");
  const [unlocking, setUnlocking] = useState(false);
  const [unlockedNotice, setUnlockedNotice] = useState(false);
  const later = useLatestTimer();

  const type = (text: string) => {
    setPassword(text);
    setError("");
  };
  const unlock = async () => {
    if (!password || !onManualUnlock || unlocking) return;
    setUnlocking(true);
    setError("");
    try {
      if (await onManualUnlock(password)) {
        setUnlockedNotice(true);
        setPassword("");
        later(UNLOCKED_NOTICE_MS, () => setUnlockedNotice(false));
      } else {
        setError(wrongPassword);
      }
    } catch {
      setError(wrongPassword);
    } finally {
      setUnlocking(false);
    }
  };
  return { password, type, error, unlocking, unlockedNotice, unlock };
}
