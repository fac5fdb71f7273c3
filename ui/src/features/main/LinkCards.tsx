// The two cards under the state: the app download (a QR code of its page) and the quick
// start with the web chat.
import { useEffect, useState } from "react";
import { openExternal } from "../channels/AppDownloadWindow";
import { useTranslations } from "../../i18n";
import { siteLinkSettings, webChatUrl } from "../../lib/siteLinks/siteLinks";

export const QR_SIZE = 120;

export function LinkCards({ online }: { online: boolean }) {
  const t = useTranslations();
  const downloadUrl = siteLinkSettings().APP_DOWNLOAD_URL;
  const [qr, setQr] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    // The QR library is fetched with the first code, not with the page.
    import("qrcode")
      .then(({ default: QRCode }) => QRCode.toDataURL(downloadUrl, { width: QR_SIZE, margin: 1, color: { dark: "#000000", light: "#ffffff" } }))
      .then((url) => live && setQr(url))
      .catch((error) => console.error("Failed to draw QR code:", error));
    return () => {
      live = false;
    };
  }, [downloadUrl]);

  return (
    <div className="grid w-full max-w-2xl grid-cols-2 gap-4">
      <div className="flex flex-col items-center gap-2 rounded-lg border border-border p-4 text-center">
        {qr ? <img src={qr} width={QR_SIZE} height={QR_SIZE} alt={downloadUrl} data-testid="download-qr" /> : <div style={{ width: QR_SIZE, height: QR_SIZE }} />}
        <p className="text-sm">{t.botStatus.scanDownload}</p>
        {t.botStatus.scanTip && <p className="text-sm text-red-600">{t.botStatus.scanTip}</p>}
        <button type="button" onClick={() => void openExternal(downloadUrl)} className="rounded bg-accent-green px-3 py-1 text-sm text-white">
          {t.botStatus.downloadApp}
        </button>
      </div>
      <div className="flex flex-col gap-2 rounded-lg border border-border p-4">
        <h2 className="font-semibold">{t.botStatus.quickStartTitle}</h2>
        <p className="flex-1 text-sm text-text-secondary">{online ? t.botStatus.guideOnline : t.botStatus.guideOffline}</p>
        <button type="button" onClick={() => void openExternal(webChatUrl())} className="self-start rounded border border-border px-3 py-1 text-sm hover:bg-background-secondary">
          {t.botStatus.openWorkspace}
        </button>
      </div>
    </div>
  );
}
