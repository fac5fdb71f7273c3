import { useEffect, useRef, useState } from "react";
import { Loader2, X } from "lucide-react";
import { invokeCommand } from "../../lib/hostBridge/hostBridge";
import { siteLinkSettings } from "../../lib/siteLinks/siteLinks";
import { useAppStore } from "../../store/appStore";
import { openExternal } from "./AppDownloadWindow";
import { channelLogin, pick, prefersChinese, tokenConfig } from "./loginTable";
import { SUCCESS_CLOSE_MS } from "./loginTiming";
import { WebLoginPanel } from "./webLogin/WebLoginPanel";
import { Modal } from "../../components/modal/Modal";

export { SUCCESS_CLOSE_MS } from "./loginTiming";

type Step = "config" | "enabling-plugin" | "success" | "error";

export interface ChannelLoginDialogProps {
  channel: string;
  accountId?: string;
  onClose: () => void;
}

// Enables the channel's gateway plugin; a failure is only logged, the login goes on.
export async function enablePlugin(channel: string): Promise<void> {
  try {
    await invokeCommand("enable_container_plugin", { pluginName: channel });
  } catch (error) {
    console.error("Failed to enable plugin:", error);
  }
}

// The token login's state: the typed values, the account, the step; Escape closes, and the
// success timer ends with the dialog.
function useTokenLogin(channel: string, accountId: string | undefined, onClose: () => void) {
  const login = channelLogin(channel);
  const addChannel = useAppStore((s) => s.addChannel);
  const [step, setStep] = useState<Step>("config");
  const [values, setValues] = useState<Record<string, string>>({});
  const [account, setAccount] = useState(accountId ?? "default");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const live = useRef(true);
  const closeTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => {
    live.current = true;
    void useAppStore.getState().refreshGatewayStatus();
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    document.addEventListener("keydown", onKey);
    return () => {
      live.current = false;
      clearTimeout(closeTimer.current);
      document.removeEventListener("keydown", onKey);
    };
  }, [onClose]);

  const config = tokenConfig(login, values);
  const submit = async () => {
    if (!config || busy) return;
    setBusy(true);
    setError("");
    setStep("enabling-plugin");
    await enablePlugin(channel);
    try {
      await addChannel(channel, account.trim() || "default", config);
      if (!live.current) return;
      setStep("success");
      closeTimer.current = setTimeout(() => {
        void useAppStore.getState().refreshChannels();
        onClose();
      }, SUCCESS_CLOSE_MS);
    } catch (e) {
      if (!live.current) return;
      setError(typeof e === "string" ? e : String(e));
      setStep("error");
    } finally {
      if (live.current) setBusy(false);
    }
  };
  const retry = () => (setError(""), setStep("config"));

  return { login, step, values, setValues, account, setAccount, error, busy, config, submit, retry };
}

type TokenLogin = ReturnType<typeof useTokenLogin>;

// The dialog that connects one account of a channel with its token.
export function ChannelLoginDialog({ channel, accountId, onClose }: ChannelLoginDialogProps) {
  const tokenLogin = useTokenLogin(channel, accountId, onClose);
  const { login, step, account } = tokenLogin;
  const title = `Connect ${login.name}`;
  return (
    // The backdrop does not close it: a token being typed would be lost.
    <Modal label={title} onClose={onClose} backdropClassName="fixed inset-0 z-50 flex items-center justify-center bg-black/50" className="w-96 rounded-lg bg-background p-6">
        <div className="mb-4 flex items-center">
          <h3 className="font-semibold">{title}</h3>
          <button type="button" aria-label="Close" onClick={onClose} className="ms-auto">
            <X size={16} />
          </button>
        </div>
        {login.method === "qr" && <WebLoginPanel channel={channel} name={login.name} accountId={account} onClose={onClose} />}
        {step === "config" && login.method === "token" && <TokenForm channel={channel} tokenLogin={tokenLogin} />}
        {step !== "config" && <TokenLoginOutcome tokenLogin={tokenLogin} />}
    </Modal>
  );
}

// The account field, the channel's token fields, the help link and Connect.
function TokenForm({ channel, tokenLogin }: { channel: string; tokenLogin: TokenLogin }) {
  const { login, values, setValues, account, setAccount, busy, config, submit } = tokenLogin;
  const helpUrl = `${siteLinkSettings().HELP_SITE_URL.replace(/\/+$/, "")}/${prefersChinese() ? "zh" : "en"}/help/channels/${channel}`;
  return (
    <form
      className="space-y-3"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      {login.accountField && (
        <label className="block text-sm">
          Account ID
          <input value={account} placeholder="default" onChange={(e) => setAccount(e.target.value)} className="mt-1 w-full rounded border border-border px-2 py-1" />
          <span className="text-xs text-text-secondary">A unique identifier for this account</span>
        </label>
      )}
      {login.fields.map((f) => (
        <label key={f.key} className="block text-sm">
          {f.label}
          <input
            type="password"
            autoComplete="off"
            value={values[f.key] ?? ""}
            placeholder={f.placeholder}
            onChange={(e) => setValues((v) => ({ ...v, [f.key]: e.target.value }))}
            className="mt-1 w-full rounded border border-border px-2 py-1"
          />
        </label>
      ))}
      <button type="button" className="text-sm text-accent-green underline" onClick={() => void openExternal(helpUrl)}>
        {pick("How to get a token", "如何获取 Token")}
      </button>
      <button type="submit" disabled={busy || !config} className="w-full rounded bg-accent-green py-2 text-white disabled:opacity-50">
        {busy ? (
          <>
            <Loader2 size={14} className="inline animate-spin" /> Connecting...
          </>
        ) : (
          "Connect"
        )}
      </button>
    </form>
  );
}

// The steps after Connect: enabling the plugin, connected, or failed with Try Again.
function TokenLoginOutcome({ tokenLogin }: { tokenLogin: TokenLogin }) {
  const { login, step, error, retry } = tokenLogin;
  return (
    <>
      {step === "enabling-plugin" && (
        <div className="text-center">
          <Loader2 className="mx-auto animate-spin" />
          <p className="font-medium">{pick("Enabling Plugin...", "正在启用插件...")}</p>
          <p className="text-sm">{pick(`Enabling ${login.name} plugin`, `正在启用 ${login.name} 插件`)}</p>
          <p className="text-sm text-text-secondary">{pick("First-time enable requires service restart, please wait...", "首次启用需要重启服务，请稍候...")}</p>
        </div>
      )}
      {step === "success" && (
        <div className="text-center">
          <p className="font-medium">Connected!</p>
          <p className="text-sm">{login.name} has been connected successfully.</p>
        </div>
      )}
      {step === "error" && (
        <div className="space-y-2 text-center">
          <p className="font-medium">Connection Failed</p>
          <p className="text-sm text-red-600" dir="auto">{error}</p>
          <button type="button" className="rounded border border-border px-3 py-1" onClick={retry}>
            Try Again
          </button>
        </div>
      )}
    </>
  );
}
