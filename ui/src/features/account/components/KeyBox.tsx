import { Check, Copy, Eye, EyeOff } from "lucide-react";
import { useState } from "react";
import { useTranslations } from "../../../i18n";
import { useTimedFlag } from "../useTimedFlag";

export const COPIED_MS = 2000;

// The private key in a monospaced box, blurred and not selectable until the eye button
// reveals it; the copy button writes it to the clipboard and shows a check for 2 seconds.
export function KeyBox({ value, copyLabel, copiedLabel }: { value: string; copyLabel: string; copiedLabel?: string }) {
  const t = useTranslations();
  const [shown, setShown] = useState(false);
  const [copied, markCopied] = useTimedFlag(COPIED_MS);
  const copy = async () => {
    await navigator.clipboard?.writeText(value);
    markCopied();
  };
  return (
    <div className="flex items-start gap-2">
      <code
        data-testid="key-text"
        className={`flex-1 break-all rounded-lg border border-border bg-background-secondary p-3 font-mono text-sm ${shown ? "" : "select-none blur-sm"}`}
      >
        {value}
      </code>
      <div className="flex flex-col gap-1">
        <button type="button" onClick={() => setShown(!shown)} aria-label={shown ? t.createWallet.hideKey : t.createWallet.showKey}
          title={shown ? t.createWallet.hideKey : t.createWallet.showKey} className="rounded p-2 hover:bg-background-secondary">
          {shown ? <EyeOff size={16} /> : <Eye size={16} />}
        </button>
        <button type="button" onClick={copy} aria-label={copyLabel} title={copyLabel} className="rounded p-2 hover:bg-background-secondary">
          {copied ? <Check size={16} className="text-accent-green" /> : <Copy size={16} />}
        </button>
        {copied && copiedLabel && <span className="text-xs text-accent-green">{copiedLabel}</span>}
      </div>
    </div>
  );
}

export function ErrorBox({ text }: { text: string | null }) {
  if (!text) return null;
  return (
    <div role="alert" dir="auto" className="rounded-lg border border-red-500/40 bg-red-500/10 p-3 text-sm text-red-500">
      {text}
    </div>
  );
}
