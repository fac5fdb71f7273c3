// The pairing-code login over the gateway's socket: authenticate, `web.login.pair` with the
// phone number for a code the user types on the phone, then `web.login.wait` until the
// phone is linked. Its request ids are fixed: "0" connect, "1" pair, "2" wait.
import { errorText } from "../../../lib/errors/errorText";
import { parseFrame, sendFrame, type GatewayLink } from "./gatewayLink";
import { LOGIN_LIMIT_MS } from "./qrFlow";

export const PAIR_LIMIT_MS = 60_000;

export interface PairingFlowState {
  channel: string;
  accountId: string;
  phone: string;
  setCode: (code: string | null) => void;
}

export async function runPairingLogin(link: GatewayLink, s: PairingFlowState): Promise<void> {
  const { log } = link;
  const phoneNumber = s.phone.trim();
  if (!phoneNumber) return;
  s.setCode(null);
  try {
    const token = await link.prepare("pairing", s.channel, "pairing-code");
    if (token === null) return;
    log("连接 Gateway...");
    const ws = link.open();
    link.limit(ws, LOGIN_LIMIT_MS, ["pairing-code"], "配对超时，请重试");

    ws.onerror = () => {
      if (link.isCurrent(ws)) link.fail("Gateway 服务未运行");
    };
    ws.onmessage = (e) => {
      if (!link.isCurrent(ws)) return;
      const msg = parseFrame(e.data);
      if (typeof msg === "string") return log(`解析错误: ${msg}`);
      log(`收到: ${msg.type} ${msg.event ?? msg.method ?? ""}`);
      if (msg.type === "event" && msg.event === "connect.challenge") return sendFrame(ws, link.connectFrame(token));
      if (msg.type !== "res") return;
      const payload = msg.payload && typeof msg.payload === "object" ? (msg.payload as Record<string, unknown>) : {};
      const text = (fallback: string) => (typeof payload.message === "string" ? payload.message : msg.error?.message ?? fallback);
      if (msg.id === "0") {
        if (!msg.ok) return link.fail(msg.error?.message ?? "Authentication failed");
        log("认证成功，发送 web.login.pair...");
        return sendFrame(ws, { type: "req", id: "1", method: "web.login.pair", params: { phoneNumber, accountId: s.accountId, timeoutMs: PAIR_LIMIT_MS } });
      }
      if (msg.id === "1") {
        if (msg.ok && typeof payload.pairingCode === "string" && payload.pairingCode) {
          log(`配对码: ${payload.pairingCode}`);
          s.setCode(payload.pairingCode);
          link.setBusy(false);
          return sendFrame(ws, { type: "req", id: "2", method: "web.login.wait", params: { accountId: s.accountId, timeoutMs: LOGIN_LIMIT_MS } });
        }
        const failure = text("Failed to get pairing code");
        log(`失败: ${failure}`);
        return link.fail(failure);
      }
      if (msg.id === "2") {
        if (msg.ok && payload.connected === true) return link.succeed();
        const outcome = typeof payload.message === "string" ? payload.message : "Pairing timed out";
        log(`等待结果: ${outcome}`);
        return link.fail(outcome);
      }
    };
  } catch (e) {
    if (link.live.current) link.fail(errorText(e));
  }
}
