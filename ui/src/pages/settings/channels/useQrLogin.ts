// The QR login of a channel over the local gateway's WebSocket. The socket and every timer
// live here and end when the dialog goes: a late retry never opens a socket nor clears
// credentials.
import { useCallback, useEffect, useRef, useState } from "react";
import { invokeCommand } from "../../../modules/hostBridge/hostBridge";
import { getToken } from "../../../modules/account/token";
import { siteLinkSettings } from "../../../modules/siteLinks/siteLinks";
import { mentions515, pick } from "./loginTable";

export const GATEWAY_WS = "ws://127.0.0.1:18789";
export const LOGIN_LIMIT_MS = 180_000;
export const RETRY_DELAY_MS = 5_000;
export const MAX_515_RETRIES = 3;

export interface SocketLike {
  send(data: string): void;
  close(): void;
  onopen: (() => void) | null;
  onmessage: ((e: { data: unknown }) => void) | null;
  onerror: ((e: unknown) => void) | null;
  onclose: (() => void) | null;
}

export type QrStep = "idle" | "qr" | "waiting" | "success" | "error";

export interface QrLoginOptions {
  openSocket?: (url: string) => SocketLike;
  fallbackToken?: string;
  onConnected?: () => void;
}

const NO_TOKEN = () => pick("No gateway token. Start the gateway, then try again.", "未获取到 Gateway 令牌，请先启动 Gateway 后重试");

export function useQrLogin(channel: string, accountId: string, options: QrLoginOptions = {}) {
  const { openSocket = (url) => new WebSocket(url) as unknown as SocketLike, onConnected } = options;
  const fallbackToken = options.fallbackToken ?? siteLinkSettings().GATEWAY_FALLBACK_TOKEN;
  const [step, setStep] = useState<QrStep>("idle");
  const [qr, setQr] = useState<string | null>(null);
  const [error, setError] = useState("");
  const [debug, setDebug] = useState<string[]>([]);
  const live = useRef(true);
  const socket = useRef<SocketLike | null>(null);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const counter = useRef(0);
  const retries = useRef(0);

  const later = (ms: number, fn: () => void) => {
    const id = setTimeout(() => {
      timers.current.delete(id);
      if (live.current) fn();
    }, ms);
    timers.current.add(id);
  };
  const wait = (ms: number) => new Promise<void>((resolve) => later(ms, resolve));
  const log = (line: string) => {
    console.log("DEBUG:", line);
    setDebug((d) => [...d, `[${new Date().toLocaleTimeString()}] ${line}`].slice(-10));
  };
  const fail = (text: string) => {
    setError(text);
    setStep("error");
    socket.current?.close();
    socket.current = null;
  };

  useEffect(() => {
    live.current = true;
    const pending = timers.current;
    return () => {
      live.current = false;
      pending.forEach(clearTimeout);
      pending.clear();
      socket.current?.close();
      socket.current = null;
    };
  }, []);

  const ensureGateway = async () => {
    const alive = async () => (await invokeCommand("is_gateway_port_alive").catch(() => false)) === true;
    if (await alive()) return log("Gateway 已在运行");
    log("启动 Gateway...");
    try {
      await invokeCommand("start_gateway", { foreground: false, kestrunToken: getToken() ?? undefined });
      log("等待 Gateway 启动...");
      for (let i = 1; i <= 13; i++) {
        await wait(1500);
        if (await alive()) return log("Gateway 已就绪");
        log(`等待中... (${(i * 1.5).toFixed(1)}s)`);
      }
      log("Gateway 启动超时，继续尝试...");
    } catch (e) {
      log(`Gateway 启动失败: ${String(e)}, 继续尝试...`);
    }
  };

  const gatewayToken = async (): Promise<string> => {
    try {
      const answer = await invokeCommand("get_gateway_token");
      if (typeof answer === "string" && answer) return answer;
    } catch (e) {
      log(`获取 token 失败: ${String(e)}, 使用默认 token`);
    }
    return fallbackToken;
  };

  const send = (ws: SocketLike, frame: object) => ws.send(JSON.stringify(frame));

  const start = useCallback(async () => {
    setError("");
    setQr(null);
    setDebug([]);
    setStep("qr");
    await invokeCommand("enable_container_plugin", { pluginName: channel }).catch((e) => console.error("Failed to enable plugin:", e));
    await ensureGateway();
    const token = await gatewayToken();
    if (!live.current) return;
    if (!token) return fail(NO_TOKEN());
    log(`连接 ${GATEWAY_WS}...`);
    socket.current?.close();
    const ws = openSocket(GATEWAY_WS);
    socket.current = ws;
    later(LOGIN_LIMIT_MS, () => {
      if (socket.current !== ws) return;
      setStep((s) => {
        if (s !== "qr" && s !== "waiting") return s;
        ws.close();
        socket.current = null;
        setError(pick("Login timed out. Please try again.", "登录超时，请重试"));
        return "error";
      });
    });
    const retryOn515 = (message: string, failed: boolean) => {
      if (!mentions515(message) || retries.current >= MAX_515_RETRIES) return false;
      retries.current += 1;
      log(`515 错误${failed ? " (error)" : ""}，自动重试 (${retries.current}/${MAX_515_RETRIES})...`);
      ws.close();
      socket.current = null;
      invokeCommand("clear_channel_credentials", { channel, accountId })
        .then(() => log("已清理凭据，5秒后重新生成 QR..."))
        .catch((e) => log(`清理凭据失败: ${String(e)}`));
      later(RETRY_DELAY_MS, () => void start());
      return true;
    };
    ws.onopen = () => log("WebSocket 已连接，等待 challenge...");
    ws.onerror = () => {
      log("WebSocket 错误");
      fail(pick("Gateway service is not running. Please start Gateway first.", "Gateway 服务未运行，请先启动 Gateway"));
    };
    ws.onclose = () => {
      if (socket.current === ws) socket.current = null;
    };
    ws.onmessage = (e) => {
      let msg: Record<string, any>;
      try {
        msg = JSON.parse(String(e.data));
      } catch (err) {
        return log(`解析错误: ${String(err)}`);
      }
      log(`收到消息: ${msg.type} ${msg.event ?? msg.method ?? ""}`);
      if (msg.type === "event" && msg.event === "connect.challenge") {
        log("收到 challenge，发送认证...");
        const client = { id: "webchat", displayName: "drumvale Panel", version: "1.0.0", platform: "web", mode: "webchat" };
        return send(ws, { type: "req", method: "connect", id: "0", params: { minProtocol: 3, maxProtocol: 3, client, auth: { token } } });
      }
      if (msg.type !== "res") return;
      if (msg.id === "0") {
        if (!msg.ok) return fail(msg.error?.message ?? "Authentication failed");
        log("认证成功! 发送 web.login.start");
        counter.current += 1;
        return send(ws, { type: "req", id: String(counter.current), method: "web.login.start", params: { accountId, force: true, timeoutMs: LOGIN_LIMIT_MS } });
      }
      const payload = msg.payload && typeof msg.payload === "object" ? msg.payload : null;
      log(`响应 id=${msg.id} ok=${msg.ok ? "yes" : "no"} payload=${payload ? Object.keys(payload).join(",") : ""}`);
      if (msg.ok && payload) {
        if (typeof payload.qrDataUrl === "string") {
          setQr(payload.qrDataUrl);
          setStep("waiting");
          counter.current += 1;
          return send(ws, { type: "req", id: String(counter.current), method: "web.login.wait", params: { accountId, timeoutMs: LOGIN_LIMIT_MS } });
        }
        if (payload.connected === true) {
          log("已连接!");
          setStep("success");
          ws.close();
          socket.current = null;
          return onConnected?.();
        }
        if (typeof payload.message === "string" && !retryOn515(payload.message, false)) fail(payload.message);
        return;
      }
      if (!msg.ok) {
        const message = msg.error?.message ?? "Login failed";
        if (!retryOn515(message, true)) fail(message);
      }
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [channel, accountId]);

  return { step, qr, error, debug, start };
}
