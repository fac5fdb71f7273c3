// The login dialog's link to the local gateway: its one socket, every timer, the debug
// lines, and the steps both interactive logins share (the plugin, the gateway's readiness,
// the token, the connect frame, the reachability probe). All of it ends when the dialog
// goes: a timer that fires late finds the link dead and does nothing.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../../../lib/errors/errorText";
import { invokeCommand } from "../../../lib/hostBridge/hostBridge";
import { createLogger } from "../../../lib/logger/logger";
import { siteLinkSettings } from "../../../lib/siteLinks/siteLinks";
import { openWebSocket } from "../../../lib/webSocket/openWebSocket";
import { useAppStore } from "../../../store/appStore";
import { pick } from "../loginTable";
import { SUCCESS_CLOSE_MS } from "../loginTiming";

export const GATEWAY_WS = "ws://127.0.0.1:18789";
export const PROBE_LIMIT_MS = 3000;
export const START_SETTLE_MS = 3000;
export const READY_POLL_MS = 1500;
export const READY_POLLS = 13;
const DEBUG_LINES = 10;

export interface SocketLike {
  send(data: string): void;
  close(): void;
  onopen: (() => void) | null;
  onmessage: ((e: { data: unknown }) => void) | null;
  onerror: ((e: unknown) => void) | null;
  onclose: (() => void) | null;
}

export type LoginStep = "config" | "enabling-plugin" | "qr" | "waiting" | "pairing-code" | "success" | "error";
export type Reachable = "unknown" | "yes" | "no";
// Which login runs: the two write slightly different debug lines.
export type Flow = "qr" | "pairing";

export interface GatewayLinkOptions {
  openSocket?: (url: string) => SocketLike;
  fallbackToken?: string;
  // Starts the gateway; the store's single start by default.
  startGateway?: () => Promise<void>;
  // Called once, SUCCESS_CLOSE_MS after a login connected.
  onConnected?: () => void;
}

const gatewayLog = createLogger("Gateway");
const storeStart = () => useAppStore.getState().startGateway("ChannelLoginDialog");
const eventText = (e: unknown) => (e && typeof e === "object" && "type" in e ? String((e as { type: unknown }).type) : errorText(e));

// The link's lifetime: its sockets and timers, all ended when the dialog goes.
function useLinkLifetime() {
  const live = useRef(true);
  const socket = useRef<SocketLike | null>(null);
  const probeSocket = useRef<SocketLike | null>(null);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());

  useEffect(() => {
    live.current = true;
    const pending = timers.current;
    return () => {
      live.current = false;
      pending.forEach(clearTimeout);
      pending.clear();
      socket.current?.close();
      socket.current = null;
      probeSocket.current?.close();
      probeSocket.current = null;
    };
  }, []);

  const later = (ms: number, fn: () => void) => {
    const id = setTimeout(() => {
      timers.current.delete(id);
      if (live.current) fn();
    }, ms);
    timers.current.add(id);
  };
  // Resolves after `ms`, never when the dialog went first: the flow waiting on it just stops.
  const wait = (ms: number) => new Promise<void>((resolve) => later(ms, resolve));
  return { live, socket, probeSocket, later, wait };
}

// What the dialog shows: the step (also readable at once), the error, the busy flag, the
// debug lines, the probe's verdict and the start under way.
function useLinkState() {
  const [step, setStepState] = useState<LoginStep>("config");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [debug, setDebug] = useState<string[]>([]);
  const [reachable, setReachable] = useState<Reachable>("unknown");
  const [starting, setStarting] = useState(false);
  const stepNow = useRef<LoginStep>("config");

  const log = (line: string) => {
    console.log("DEBUG:", line);
    setDebug((d) => [...d, `[${new Date().toLocaleTimeString()}] ${line}`].slice(-DEBUG_LINES));
  };
  const setStep = (next: LoginStep) => {
    stepNow.current = next;
    setStepState(next);
  };
  return {
    state: { step, error, busy, debug, reachable, starting },
    stepNow, log, setStep, setError, setBusy, setDebug, setReachable, setStarting,
  };
}

type Lifetime = ReturnType<typeof useLinkLifetime>;
type LinkState = ReturnType<typeof useLinkState>;

// The dialog's one login socket and the two ways a login ends on it.
function loginSocket(life: Lifetime, ui: LinkState, openSocket: (url: string) => SocketLike, onConnected: { current?: () => void }) {
  const { live, socket, later } = life;
  const closeSocket = () => {
    socket.current?.close();
    socket.current = null;
  };
  const fail = (text: string) => {
    ui.setError(text);
    ui.setStep("error");
    ui.setBusy(false);
    closeSocket();
  };
  // Opens the dialog's one socket, closing any other first.
  const open = (): SocketLike => {
    closeSocket();
    const ws = openSocket(GATEWAY_WS);
    socket.current = ws;
    ws.onclose = () => {
      if (socket.current === ws) socket.current = null;
    };
    return ws;
  };
  const isCurrent = (ws: SocketLike) => live.current && socket.current === ws;
  // Ends `attempt` at step error after `ms` unless it already left the given steps.
  const limit = (ws: SocketLike, ms: number, steps: LoginStep[], text: string) =>
    later(ms, () => {
      if (socket.current === ws && steps.includes(ui.stepNow.current)) fail(text);
    });
  const succeed = () => {
    ui.log("已连接!");
    ui.setStep("success");
    ui.setBusy(false);
    closeSocket();
    later(SUCCESS_CLOSE_MS, () => onConnected.current?.());
  };
  return { closeSocket, fail, open, isCurrent, limit, succeed };
}

interface PrepareDeps {
  life: Lifetime;
  ui: LinkState;
  fail: (text: string) => void;
  startGateway: () => Promise<void>;
  fallbackToken: string;
}

// A failed enable is only logged: the login goes on.
async function enablePlugin({ life, ui }: PrepareDeps, channel: string, after: LoginStep) {
  ui.setStep("enabling-plugin");
  await invokeCommand("enable_container_plugin", { pluginName: channel }).catch((e) => console.error("Failed to enable plugin:", e));
  if (life.live.current) ui.setStep(after);
}

async function ensureGateway({ life, ui, startGateway }: PrepareDeps, flow: Flow) {
  const { log } = ui;
  const alive = async () => (await invokeCommand("is_gateway_port_alive").catch(() => false)) === true;
  if (await alive()) return log("Gateway 已在运行");
  log("启动 Gateway...");
  try {
    await startGateway();
  } catch (e) {
    return log(flow === "qr" ? `Gateway 启动失败: ${errorText(e)}, 继续尝试...` : `Gateway 启动失败: ${errorText(e)}`);
  }
  if (flow === "qr") log("等待 Gateway 启动...");
  for (let i = 1; i <= READY_POLLS; i++) {
    await life.wait(READY_POLL_MS);
    if (await alive()) return flow === "qr" ? log("Gateway 已就绪") : undefined;
    log(`等待中... (${(i * 1.5).toFixed(1)}s)`);
  }
  if (flow === "qr") log("Gateway 启动超时，继续尝试...");
}

// The gateway token, else the configured fallback, else "" (the caller then stops). No
// line shows the token or any part of it. Only the QR login writes the interface log.
async function gatewayToken({ ui, fallbackToken }: PrepareDeps, flow: Flow): Promise<string> {
  const note = flow === "qr" ? gatewayLog : null;
  note?.debug("Requesting gateway token from the panel");
  try {
    const answer = await invokeCommand("get_gateway_token");
    if (typeof answer === "string" && answer) {
      note?.info("Gateway token received");
      return answer;
    }
    if (fallbackToken) note?.warn("No gateway token returned, using default");
    else note?.warn("No gateway token returned");
  } catch (e) {
    note?.error("Failed to get gateway token", errorText(e));
    if (flow === "qr") ui.log(fallbackToken ? `获取 token 失败: ${errorText(e)}, 使用默认 token` : `获取 token 失败: ${errorText(e)}`);
  }
  return fallbackToken;
}

// The start both logins share: busy, a clean slate, the plugin, the gateway, the token.
// Answers the token; null when the dialog went, or when there is none (then at step error).
async function prepareLogin(deps: PrepareDeps, flow: Flow, channel: string, at: LoginStep): Promise<string | null> {
  const { ui } = deps;
  ui.setBusy(true);
  ui.setError("");
  ui.setDebug([]);
  ui.setStep(at);
  await enablePlugin(deps, channel, at);
  await ensureGateway(deps, flow);
  const token = await gatewayToken(deps, flow);
  if (!deps.life.live.current) return null;
  if (!token) deps.fail(pick("No gateway token. Start the gateway, then try again.", "未获取到 Gateway 令牌，请先启动 Gateway 后重试"));
  return token || null;
}

// Checks that something answers on the gateway's socket within PROBE_LIMIT_MS.
function probeGateway({ live, probeSocket, later }: Lifetime, { log, setReachable }: LinkState, openSocket: (url: string) => SocketLike) {
  probeSocket.current?.close();
  log(`检查 Gateway: ${GATEWAY_WS}`);
  setReachable("unknown");
  let settled = false;
  let ws: SocketLike;
  const settle = (result: Reachable, line: string) => {
    if (settled || !live.current) return;
    settled = true;
    log(line);
    ws.close();
    if (probeSocket.current === ws) probeSocket.current = null;
    setReachable(result);
  };
  try {
    ws = openSocket(GATEWAY_WS);
  } catch (e) {
    log(`Gateway 连接失败: ${errorText(e)}`);
    return setReachable("no");
  }
  probeSocket.current = ws;
  ws.onopen = () => settle("yes", "Gateway 连接成功!");
  ws.onerror = (e) => settle("no", `Gateway 连接失败: ${eventText(e)}`);
  later(PROBE_LIMIT_MS, () => settle("no", "Gateway 连接超时"));
}

// The notice's "Start Gateway": start, let it settle, check again.
async function startAndProbe({ life, ui, startGateway }: PrepareDeps, probe: () => void) {
  ui.setStarting(true);
  ui.setError("");
  try {
    await startGateway();
    await life.wait(START_SETTLE_MS);
    probe();
  } catch (e) {
    if (life.live.current) ui.setError(errorText(e));
  } finally {
    if (life.live.current) ui.setStarting(false);
  }
}

const connectFrame = (token: string) => ({
  type: "req",
  method: "connect",
  id: "0",
  params: {
    minProtocol: 3,
    maxProtocol: 3,
    client: { id: "webchat", displayName: "drumvale Panel", version: "1.0.0", platform: "web", mode: "webchat" },
    auth: { token },
  },
});

export function useGatewayLink(options: GatewayLinkOptions = {}) {
  const { openSocket = openWebSocket<SocketLike>, startGateway = storeStart } = options;
  const fallbackToken = options.fallbackToken ?? siteLinkSettings().GATEWAY_FALLBACK_TOKEN;
  const onConnected = useRef(options.onConnected);
  onConnected.current = options.onConnected;

  const ui = useLinkState();
  const life = useLinkLifetime();
  const { closeSocket, fail, open, isCurrent, limit, succeed } = loginSocket(life, ui, openSocket, onConnected);
  const deps: PrepareDeps = { life, ui, fail, startGateway, fallbackToken };

  // The first render's probe serves the whole dialog.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const probe = useCallback(() => probeGateway(life, ui, openSocket), []);
  const prepare = (flow: Flow, channel: string, at: LoginStep) => prepareLogin(deps, flow, channel, at);
  const startNow = () => startAndProbe(deps, probe);
  const reset = () => {
    ui.setError("");
    ui.setDebug([]);
    ui.setStep("config");
  };

  const { later, wait, live } = life;
  const { log, setStep, setError, setBusy, setDebug, setReachable } = ui;
  return {
    state: ui.state,
    later, wait, log, setStep, setError, setBusy, setDebug, setReachable, fail, succeed, open, isCurrent, closeSocket, limit,
    prepare, probe, startNow, reset, connectFrame, gatewayLog, live,
  };
}

export type GatewayLink = ReturnType<typeof useGatewayLink>;

export const sendFrame = (ws: SocketLike, frame: object) => ws.send(JSON.stringify(frame));
export { eventText };

// A received frame, or the parse error's text.
export function parseFrame(data: unknown): Record<string, any> | string {
  try {
    const value = JSON.parse(String(data));
    return value && typeof value === "object" ? value : "not an object";
  } catch (e) {
    return errorText(e);
  }
}
