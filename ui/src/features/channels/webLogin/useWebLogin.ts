// The interactive logins of a channel (QR code or pairing code) over the local gateway's
// WebSocket, with the reachability probe and the gateway start of the dialog. One link per
// dialog: one socket at a time, and every timer ends with it.
import { useRef, useState } from "react";
import { useGatewayLink, type GatewayLinkOptions } from "./gatewayLink";
import { runPairingLogin } from "./pairingFlow";
import { runQrLogin } from "./qrFlow";

export type { SocketLike, LoginStep, Reachable } from "./gatewayLink";
export { GATEWAY_WS, PROBE_LIMIT_MS, START_SETTLE_MS } from "./gatewayLink";
export { LOGIN_LIMIT_MS, MAX_515_RETRIES, RETRY_DELAY_MS } from "./qrFlow";

export function useWebLogin(channel: string, accountId: string, options: GatewayLinkOptions = {}) {
  const link = useGatewayLink(options);
  const [qr, setQr] = useState<string | null>(null);
  const [pairingCode, setPairingCode] = useState<string | null>(null);
  // Both live as long as the dialog: "Try Again" keeps them.
  const counter = useRef(0);
  const retries = useRef(0);

  const startQr = () => runQrLogin(link, { channel, accountId, counter, retries, setQr });
  const startPairing = (phone: string) => runPairingLogin(link, { channel, accountId, phone, setCode: setPairingCode });

  return {
    ...link.state,
    qr,
    pairingCode,
    startQr,
    startPairing,
    probe: link.probe,
    startGateway: link.startNow,
    reset: link.reset,
  };
}
