// Asks for the wallet password when the device registration needs the key.
import { Check, Loader2 } from "lucide-react";
import { keyringProblem } from "../account/sessionKey";
import { fillIsolated, useTranslations } from "../../i18n";
import type { useUnlock } from "./pageEffects";

export function UnlockBar({ unlock }: { unlock: ReturnType<typeof useUnlock> }) {
  const t = useTranslations();
  const keyring = keyringProblem();
  if (unlock.unlockedNotice) {
    return (
      <p className="flex items-center gap-1 text-sm text-accent-green" data-testid="unlock-success">
        <Check size={14} />
        {t.botStatus.unlockSuccess}
      </p>
    );
  }
  return (
    <div className="flex w-full max-w-md flex-col gap-1" data-testid="unlock-bar">
      {keyring && (
        <p role="status" className="text-sm text-yellow-700" data-testid="keyring-unavailable">
          {fillIsolated(t.botStatus.keyringUnavailable, { reason: keyring })}
        </p>
      )}
      {/* The whole request as a label; the field's placeholder is only the short name of what
          goes in it, which fits its width in every language. */}
      <label htmlFor="unlock-password" className="text-sm text-text-secondary">
        {t.botStatus.unlockRequired}
      </label>
      <div className="flex gap-2">
        <input
          id="unlock-password"
          type="password"
          value={unlock.password}
          placeholder={t.approve.walletPassword}
          onChange={(e) => unlock.type(e.target.value)}
          onKeyDown={(e) => e.key === "Enter" && void unlock.unlock()}
          className="min-w-0 flex-1 rounded border border-border bg-background px-3 py-1.5 text-sm"
        />
        <button
          type="button"
          onClick={() => void unlock.unlock()}
          disabled={unlock.unlocking || !unlock.password}
          className="flex items-center gap-1 rounded bg-accent-blue px-3 py-1.5 text-sm text-white disabled:opacity-50"
        >
          {unlock.unlocking && <Loader2 size={14} className="animate-spin" />}
          {t.botStatus.unlock}
        </button>
      </div>
      {unlock.error && <p role="alert" className="text-sm text-red-500" dir="auto">{unlock.error}</p>}
    </div>
  );
}
