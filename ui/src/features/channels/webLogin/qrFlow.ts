// The QR login over the gateway's socket: authenticate, `web.login.start` for the QR code,
// then `web.login.wait` for the scan. Request ids count on across retries; a "515" answer
// clears the account's credentials and starts over after RETRY_DELAY_MS, at most
// MAX_515_RETRIES times per dialog.
import { invokeCommand } from "../../../lib/hostBridge/hostBridge";
import { errorText } from "../../../lib/errors/errorText";
import { eventText, GATEWAY_WS, parseFrame, sendFrame, type GatewayLink, type SocketLike } from "./gatewayLink";
import { mentions515, pick } from "../loginTable";

export const LOGIN_LIMIT_MS = 180_000;
export const RETRY_DELAY_MS = 5_000;
export const MAX_515_RETRIES = 3;
const QR_PREFIX_CHARS = 30;

export interface QrFlowState {
  channel: string;
  accountId: string;
  counter: { current: number };
  retries: { current: number };
  setQr: (qr: string | null) => void;
}

// The start of a data URL up to its comma: the image's kind, never its content.
const qrPrefix = (url: string) => url.slice(0, Math.min(QR_PREFIX_CHARS, url.includes(",") ? url.indexOf(",") : QR_PREFIX_CHARS));

// One attempt's socket and what its frames need.
interface QrAttempt {
  link: GatewayLink;
  s: QrFlowState;
  ws: SocketLike;
  token: string;
  // The next request id.
  next: () => string;
}

// A "515" answer clears the account's credentials and starts over after RETRY_DELAY_MS,
// while retries are left; answers whether it did.
function retryOn515({ link, s }: QrAttempt, message: string, failed: boolean): boolean {
  const { log } = link;
  if (!mentions515(message) || s.retries.current >= MAX_515_RETRIES) return false;
  s.retries.current += 1;
  log(`515 错误${failed ? " (error)" : ""}，自动重试 (${s.retries.current}/${MAX_515_RETRIES})...`);
  link.closeSocket();
  invokeCommand("clear_channel_credentials", { channel: s.channel, accountId: s.accountId })
    .then(() => link.live.current && log("已清理凭据，5秒后重新生成 QR..."))
    .catch((e) => link.live.current && log(`清理凭据失败: ${errorText(e)}`));
  link.later(RETRY_DELAY_MS, () => void runQrLogin(link, s));
  return true;
}

function endWith(attempt: QrAttempt, message: string, failed: boolean) {
  if (retryOn515(attempt, message, failed)) return;
  if (!failed) attempt.link.log(`服务器消息: ${message}`);
  attempt.link.fail(message);
}

// The answer to the connect frame (id "0"): once authenticated, the QR code is asked for.
function onConnectAnswer({ link, s, ws, next }: QrAttempt, msg: Record<string, any>) {
  const { log, gatewayLog } = link;
  if (!msg.ok) {
    const message = msg.error?.message ?? "Authentication failed";
    log(`连接失败: ${message}`);
    gatewayLog.error("Gateway authentication failed", message);
    return link.fail(message);
  }
  gatewayLog.info("Gateway authentication successful");
  log("认证成功! 发送 web.login.start");
  link.setBusy(false);
  sendFrame(ws, { type: "req", id: next(), method: "web.login.start", params: { accountId: s.accountId, force: true, timeoutMs: LOGIN_LIMIT_MS } });
}

// An answer of the login: the QR code (then the wait for the scan), connected, or the end.
function onLoginAnswer(attempt: QrAttempt, msg: Record<string, any>) {
  const { link, s, ws, next } = attempt;
  const { log } = link;
  const payload = msg.payload && typeof msg.payload === "object" ? (msg.payload as Record<string, unknown>) : null;
  // Member names only: the QR data is a login credential.
  log(`响应 id=${msg.id} ok=${msg.ok ? "yes" : "no"} payload=${payload ? Object.keys(payload).join(",") : ""}`);
  if (!msg.ok) return endWith(attempt, msg.error?.message ?? "Login failed", true);
  if (!payload) return;
  log(`payload keys: ${Object.keys(payload).join(", ")}`);
  if (typeof payload.qrDataUrl === "string") {
    log(`收到 QR 码! (长度=${payload.qrDataUrl.length}, 前缀=${qrPrefix(payload.qrDataUrl)}...)`);
    s.setQr(payload.qrDataUrl);
    link.setStep("waiting");
    link.setBusy(false);
    return sendFrame(ws, { type: "req", id: next(), method: "web.login.wait", params: { accountId: s.accountId, timeoutMs: LOGIN_LIMIT_MS } });
  }
  if (payload.connected === true) return link.succeed();
  if (typeof payload.message === "string") endWith(attempt, payload.message, false);
}

function onQrFrame(attempt: QrAttempt, data: unknown) {
  const { link, ws, token } = attempt;
  const { log } = link;
  const msg = parseFrame(data);
  if (typeof msg === "string") return log(`解析错误: ${msg}`);
  log(`收到消息: ${msg.type} ${msg.event ?? msg.method ?? ""}`);
  if (msg.type === "event" && msg.event === "connect.challenge") {
    log("收到 challenge，发送认证...");
    return sendFrame(ws, link.connectFrame(token));
  }
  if (msg.type !== "res") return;
  if (msg.id === "0") return onConnectAnswer(attempt, msg);
  onLoginAnswer(attempt, msg);
}

export async function runQrLogin(link: GatewayLink, s: QrFlowState): Promise<void> {
  const { log, gatewayLog } = link;
  s.setQr(null);
  try {
    const token = await link.prepare("qr", s.channel, "qr");
    if (token === null) return;
    log(`连接 ${GATEWAY_WS}...`);
    gatewayLog.info("Connecting to Gateway WebSocket", { url: GATEWAY_WS });
    const ws = link.open();
    link.limit(ws, LOGIN_LIMIT_MS, ["qr", "waiting"], pick("Login timed out. Please try again.", "登录超时，请重试"));
    const attempt: QrAttempt = { link, s, ws, token, next: () => String(++s.counter.current) };

    ws.onopen = () => {
      log("WebSocket 已连接，等待 challenge...");
      gatewayLog.info("WebSocket connected, waiting for challenge");
    };
    ws.onerror = (e) => {
      if (!link.isCurrent(ws)) return;
      log(`WebSocket 错误: ${eventText(e)}`);
      link.fail(pick("Gateway service is not running. Please start Gateway first.", "Gateway 服务未运行，请先启动 Gateway"));
      link.setReachable("no");
    };
    ws.onmessage = (e) => {
      if (!link.isCurrent(ws)) return;
      onQrFrame(attempt, e.data);
    };
  } catch (e) {
    if (!link.live.current) return;
    log(`QR 登录错误: ${errorText(e)}`);
    link.fail(pick("Failed to connect to Gateway service", "无法连接到 Gateway 服务"));
    link.setReachable("no");
  }
}
