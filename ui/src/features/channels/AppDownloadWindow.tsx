import { useEffect, useState } from "react";
import { X } from "lucide-react";
import QRCode from "qrcode";
import { Modal } from "../../components/modal/Modal";
import { useTranslations } from "../../i18n";
import { isDesktopHost, invokeCommand } from "../../lib/hostBridge/hostBridge";
import { siteLinkSettings, webChatUrl } from "../../lib/siteLinks/siteLinks";

// Opens an address through the host, or in a new browser tab when that is not possible.
export async function openExternal(url: string): Promise<void> {
  try {
    if (isDesktopHost()) {
      await invokeCommand("open_url", { url });
      return;
    }
  } catch (error) {
    console.error("Failed to open link:", error);
  }
  window.open(url, "_blank", "noopener");
}

// The window that leads to the Kestrun app: a QR code of the download page and two links.
export function AppDownloadWindow({ onClose }: { onClose: () => void }) {
  const t = useTranslations();
  const bot = t.botStatus as Partial<Record<string, string>>;
  const downloadUrl = siteLinkSettings().APP_DOWNLOAD_URL;
  const [qr, setQr] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    QRCode.toDataURL(downloadUrl, { width: 160, margin: 1 })
      .then((url) => live && setQr(url))
      .catch((error) => console.error("Failed to draw QR code:", error));
    return () => {
      live = false;
    };
  }, [downloadUrl]);

  const title = bot.downloadApp ?? "Download App";
  return (
    <Modal label={title} onClose={onClose} closeOnBackdrop backdropClassName="fixed inset-0 z-50 flex items-center justify-center bg-black/50" className="relative w-80 rounded-lg bg-background p-6 text-center">
        <button type="button" aria-label={t.common?.close ?? "Close"} onClick={onClose} className="absolute end-3 top-3">
          <X size={16} />
        </button>
        <h3 className="font-semibold">{title}</h3>
        <p className="mt-2 text-sm">{bot.guideOnline ?? "Open the Kestrun App to chat with your bot and control it like a real person."}</p>
        {qr && <img src={qr} width={160} height={160} alt={downloadUrl} className="mx-auto mt-3" />}
        <p className="mt-2 text-sm">{bot.scanDownload ?? "Scan to download"}</p>
        {bot.scanTip && <p className="text-sm text-red-600">{bot.scanTip}</p>}
        <div className="mt-4 flex justify-center gap-2">
          <button type="button" className="rounded bg-accent-green px-3 py-1 text-white" onClick={() => void openExternal(downloadUrl)}>
            {title}
          </button>
          <button type="button" className="rounded border border-border px-3 py-1" onClick={() => void openExternal(webChatUrl())}>
            {bot.openWorkspace ?? "Chat Online"}
          </button>
        </div>
    </Modal>
  );
}
