import { useEffect, useRef } from "react";
import { Loader2 } from "lucide-react";
import { useAppStore } from "../../../store/appStore";
import { SUCCESS_CLOSE_MS } from "./loginTiming";
import { pick } from "./loginTable";
import { useQrLogin, type QrLoginOptions } from "./useQrLogin";

// The QR login of the dialog: start, the QR code while it waits for the scan, the outcome.
export function QrLoginPanel({ channel, name, accountId, onClose, options }: {
  channel: string;
  name: string;
  accountId: string;
  onClose: () => void;
  options?: QrLoginOptions;
}) {
  const closeTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const { step, qr, error, debug, start } = useQrLogin(channel, accountId, {
    ...options,
    onConnected: () => {
      closeTimer.current = setTimeout(() => {
        void useAppStore.getState().refreshChannels();
        onClose();
      }, SUCCESS_CLOSE_MS);
    },
  });
  useEffect(() => () => clearTimeout(closeTimer.current), []);

  const debugBox = debug.length > 0 && (
    <pre className="mt-2 max-h-32 overflow-auto text-start text-xs" data-testid="login-debug">
      调试信息:{"\n"}
      {debug.join("\n")}
    </pre>
  );
  return (
    <div className="space-y-2 text-center">
      {step === "idle" && (
        <>
          <p className="text-sm">{pick(`Scan the QR code with your ${name} app`, `用手机 ${name} 扫描二维码完成关联`)}</p>
          <button type="button" className="w-full rounded bg-accent-green py-2 text-white" onClick={() => void start()}>
            {pick("Start QR Login", "开始扫码登录")}
          </button>
        </>
      )}
      {step === "qr" && (
        <>
          <Loader2 className="mx-auto animate-spin" />
          <p className="font-medium">{pick("Waiting for QR code...", "等待生成二维码...")}</p>
          <p className="text-sm text-text-secondary">{pick("First connection may take a while", "首次连接可能需要较长时间")}</p>
        </>
      )}
      {step === "waiting" && qr && (
        <>
          <img src={qr} alt="WhatsApp QR Code" width={256} height={256} className="mx-auto" />
          <p className="font-medium">{pick("Scan QR Code to Login", "扫描二维码登录")}</p>
          <p className="text-sm">{pick(`Open ${name} → Settings → Linked Devices, scan the QR code above`, `打开 ${name} → 设置 → 关联设备，扫描上方二维码`)}</p>
          <p className="text-sm">{pick("Waiting for scan...", "等待扫码...")}</p>
          <button type="button" className="rounded border border-border px-3 py-1" onClick={() => void start()}>
            {pick("Refresh", "刷新")}
          </button>
        </>
      )}
      {step === "success" && (
        <>
          <p className="font-medium">Connected!</p>
          <p className="text-sm">{name} has been connected successfully.</p>
        </>
      )}
      {step === "error" && (
        <>
          <p className="font-medium">Connection Failed</p>
          <p className="text-sm text-red-600">{error}</p>
          <button type="button" className="rounded border border-border px-3 py-1" onClick={() => void start()}>
            Try Again
          </button>
        </>
      )}
      {debugBox}
    </div>
  );
}
