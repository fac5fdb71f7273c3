import { useEffect, useState } from "react";
import { Loader2 } from "lucide-react";
import { useAppStore } from "../../../store/appStore";
import { formatPairingCode, pick } from "../loginTable";
import { useWebLogin } from "./useWebLogin";
import type { GatewayLinkOptions } from "./gatewayLink";

type Method = "qr" | "pairing";
const PHONE_EXAMPLE = "8613800138000";

const Spinner = () => <Loader2 size={14} className="inline animate-spin" />;

type WebLogin = ReturnType<typeof useWebLogin>;

// The QR and pairing-code logins of the dialog: the method, the gateway check, each step.
export function WebLoginPanel({ channel, name, accountId, onClose, options }: {
  channel: string;
  name: string;
  accountId: string;
  onClose: () => void;
  options?: GatewayLinkOptions;
}) {
  const [method, setMethod] = useState<Method>("qr");
  const [phone, setPhone] = useState("");
  const login = useWebLogin(channel, accountId, {
    ...options,
    onConnected: () => {
      void useAppStore.getState().refreshChannels();
      onClose();
    },
  });
  const { step, error, debug, pairingCode } = login;
  const probe = login.probe;
  useEffect(() => probe(), [probe]);

  return (
    <div className="space-y-2 text-center">
      {step === "config" && <WebLoginForm login={login} name={name} method={method} onMethod={setMethod} phone={phone} onPhone={setPhone} />}
      <WebLoginProgress login={login} name={name} />
      {step === "pairing-code" && <PairingCodeView code={pairingCode} />}
      {step === "success" && (
        <>
          <p className="font-medium">Connected!</p>
          <p className="text-sm">{name} has been connected successfully.</p>
        </>
      )}
      {step === "error" && (
        <>
          <p className="font-medium">Connection Failed</p>
          <p className="text-sm text-red-600" dir="auto">{error}</p>
          {/* The QR login starts again at once; a pairing goes back to the form, the number may be wrong. */}
          <button type="button" className="rounded border border-border px-3 py-1" onClick={() => (method === "qr" ? void login.startQr() : login.reset())}>
            Try Again
          </button>
        </>
      )}
      {debug.length > 0 && (
        <pre className="mt-2 max-h-32 overflow-auto text-start text-xs" data-testid="login-debug">
          调试信息:{"\n"}
          {debug.join("\n")}
        </pre>
      )}
    </div>
  );
}

interface WebLoginFormProps {
  login: WebLogin;
  name: string;
  method: Method;
  onMethod: (method: Method) => void;
  phone: string;
  onPhone: (phone: string) => void;
}

// The method choice, the phone number of a pairing, the gateway notice, and the start.
function WebLoginForm({ login, name, method, onMethod, phone, onPhone }: WebLoginFormProps) {
  const { busy, reachable, starting, error } = login;
  const begin = () => void (method === "qr" ? login.startQr() : login.startPairing(phone));
  const startLabel = busy ? (
    <><Spinner /> {pick("Connecting...", "正在连接...")}</>
  ) : reachable === "unknown" ? (
    <><Spinner /> {pick("Checking...", "检查服务状态...")}</>
  ) : method === "qr" ? pick("Start QR Login", "开始扫码登录") : pick("Get Pairing Code", "获取配对码");
  const selector = (m: Method, label: string) => (
    <button type="button" aria-pressed={method === m} onClick={() => onMethod(m)}
      className={`flex-1 rounded px-2 py-1 ${method === m ? "bg-accent-green text-white" : "border border-border"}`}>
      {label}
    </button>
  );

  return (
    <>
      <div className="flex gap-2 text-sm">
        {selector("qr", pick("QR Code", "扫码登录"))}
        {selector("pairing", pick("Pairing Code", "配对码"))}
      </div>
      {method === "qr" ? (
        <p className="text-sm">{pick(`Scan the QR code with your ${name} app`, `用手机 ${name} 扫描二维码完成关联`)}</p>
      ) : (
        <>
          <p className="text-sm">{pick("Enter your WhatsApp phone number to get a pairing code", "输入 WhatsApp 注册手机号，获取配对码")}</p>
          <input type="tel" value={phone} onChange={(e) => onPhone(e.target.value)}
            aria-label={pick("Phone number", "手机号")}
            placeholder={`${pick("Phone number", "手机号")} (${PHONE_EXAMPLE})`}
            className="w-full rounded border border-border px-2 py-1" />
        </>
      )}
      {reachable === "no" && (
        <div className="rounded bg-yellow-100 p-2 text-sm text-yellow-800" role="status">
          <p>{pick("Gateway service is not running. Start it first.", "Gateway 服务未运行，需要先启动")}</p>
          <button type="button" disabled={starting} onClick={() => void login.startGateway()} className="mt-1 rounded border border-yellow-600 px-2 py-1">
            {starting ? <><Spinner /> {pick("Starting...", "正在启动...")}</> : pick("Start Gateway", "启动 Gateway")}
          </button>
        </div>
      )}
      {error && <p className="text-sm text-red-600" dir="auto">{error}</p>}
      <button type="button" onClick={begin}
        disabled={busy || reachable === "no" || (method === "pairing" && !phone.trim())}
        className="w-full rounded bg-accent-green py-2 text-white disabled:opacity-50">
        {startLabel}
      </button>
    </>
  );
}

// The steps while a login runs: the plugin, the QR code awaited, the QR code shown.
function WebLoginProgress({ login, name }: { login: WebLogin; name: string }) {
  const { step, busy, qr } = login;
  return (
    <>
      {step === "enabling-plugin" && (
        <>
          <Loader2 className="mx-auto animate-spin" />
          <p className="font-medium">{pick("Enabling Plugin...", "正在启用插件...")}</p>
          <p className="text-sm">{pick(`Enabling ${name} plugin`, `正在启用 ${name} 插件`)}</p>
          <p className="text-sm text-text-secondary">{pick("First-time enable requires service restart, please wait...", "首次启用需要重启服务，请稍候...")}</p>
        </>
      )}
      {step === "qr" && (
        <>
          <Loader2 className="mx-auto animate-spin" />
          <p className="font-medium">{busy ? pick("Connecting...", "正在连接...") : pick("Waiting for QR code...", "等待生成二维码...")}</p>
          <p className="text-sm text-text-secondary">
            {busy ? pick("Connecting to service", "正在连接服务") : pick("First connection may take a while", "首次连接可能需要较长时间")}
          </p>
        </>
      )}
      {step === "waiting" && qr && (
        <>
          <img src={qr} alt="WhatsApp QR Code" width={256} height={256} className="mx-auto" />
          <p className="font-medium">{pick("Scan QR Code to Login", "扫描二维码登录")}</p>
          <p className="text-sm">{pick(`Open ${name} → Settings → Linked Devices, scan the QR code above`, `打开 ${name} → 设置 → 关联设备，扫描上方二维码`)}</p>
          <p className="text-sm"><Spinner /> {pick("Waiting for scan...", "等待扫码...")}</p>
          <button type="button" className="rounded border border-border px-3 py-1" onClick={() => void login.startQr()}>
            {pick("Refresh", "刷新")}
          </button>
        </>
      )}
    </>
  );
}

function PairingCodeView({ code }: { code: string | null }) {
  if (!code)
    return (
      <>
        <Loader2 className="mx-auto animate-spin" />
        <p className="font-medium">{pick("Getting pairing code...", "正在获取配对码...")}</p>
        <p className="text-sm text-text-secondary">{pick("Please wait, connecting to service", "请稍候，正在连接服务")}</p>
      </>
    );
  return (
    <>
      <p className="font-medium">{pick("Enter Pairing Code", "输入配对码")}</p>
      <p className="font-mono text-3xl tracking-widest" data-testid="pairing-code">{formatPairingCode(code)}</p>
      <p className="text-sm">
        {pick("Open WhatsApp → Settings → Linked Devices → Link with phone number, enter the code above", "打开 WhatsApp → 设置 → 关联设备 → 使用手机号码关联，输入上方配对码")}
      </p>
      <p className="text-sm"><Spinner /> {pick("Waiting for pairing...", "等待配对完成...")}</p>
    </>
  );
}
