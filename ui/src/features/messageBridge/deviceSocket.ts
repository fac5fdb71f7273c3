// The device socket: connects while wanted, subscribes the devices, pings every 30 s,
// reconnects after a close (1 s doubling to 30 s), and resubscribes when the list changes.
import type { Logger } from "../../lib/logger/logger";
import { frame, nextReconnectDelay, parseFrames, PING_INTERVAL_MS, RECONNECT_FIRST_MS, type Frame } from "./frames";

export interface SocketLike {
  readonly readyState: number;
  send: (data: string) => void;
  close: () => void;
  onopen: ((e: unknown) => void) | null;
  onclose: ((e: unknown) => void) | null;
  onmessage: ((e: { data: unknown }) => void) | null;
  onerror: ((e: unknown) => void) | null;
}

const OPEN = 1;

export interface DeviceSocketDeps {
  // The address and its logged form; null without a session token.
  address: () => { url: string; shown: string } | null;
  open: (url: string) => SocketLike;
  onFrame: (frame: Frame) => void;
  onConnectionChange: (connected: boolean) => void;
  now: () => number;
  log: Logger;
}

export class DeviceSocket {
  private socket: SocketLike | null = null;
  private devices: string[] = [];
  private wanted = false;
  private delay = RECONNECT_FIRST_MS;
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  private pingTimer: ReturnType<typeof setInterval> | null = null;
  connected = false;

  constructor(private readonly deps: DeviceSocketDeps) {}

  // The devices to listen for and whether the socket is wanted (signed in).
  update(devices: string[], enabled: boolean): void {
    const countChanged = devices.length !== this.devices.length;
    const listChanged = devices.join(",") !== this.devices.join(",");
    const enabledChanged = enabled !== this.wanted;
    this.devices = devices;
    this.wanted = enabled && devices.length > 0;
    if (countChanged || enabledChanged) {
      this.drop();
      if (this.wanted) this.connect();
      return;
    }
    if (listChanged && this.connected) this.subscribe();
    if (this.wanted && !this.socket && !this.reconnectTimer) this.connect();
  }

  stop(): void {
    this.wanted = false;
    this.drop();
  }

  send(type: string, fields: Omit<Frame, "type" | "ts">): boolean {
    if (!this.socket || this.socket.readyState !== OPEN) return false;
    this.socket.send(frame(type, this.deps.now(), fields));
    return true;
  }

  private connect(): void {
    const address = this.deps.address();
    if (!address) {
      this.deps.log.warn("[WS] No auth token, skipping connection");
      return;
    }
    this.deps.log.info(`[WS] Connecting to ${address.shown}`);
    const socket = this.deps.open(address.url);
    this.socket = socket;
    socket.onopen = () => {
      this.setConnected(true);
      this.delay = RECONNECT_FIRST_MS;
      this.subscribe();
      this.pingTimer = setInterval(() => this.send("ping", {}), PING_INTERVAL_MS);
    };
    socket.onmessage = (e) => {
      for (const f of parseFrames(String(e.data), () => this.deps.log.warn("[WS] Failed to parse message part"))) this.deps.onFrame(f);
    };
    socket.onerror = () => this.deps.log.warn("[WS] Socket error");
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this.clearTimers();
      this.socket = null;
      this.setConnected(false);
      if (!this.wanted) return;
      const wait = this.delay;
      this.delay = nextReconnectDelay(this.delay);
      this.reconnectTimer = setTimeout(() => {
        this.reconnectTimer = null;
        if (this.wanted) this.connect();
      }, wait);
    };
  }

  private subscribe(): void {
    if (this.devices.length > 0) this.send("subscribe", { payload: { device_ids: this.devices } });
  }

  private setConnected(value: boolean): void {
    if (this.connected === value) return;
    this.connected = value;
    this.deps.onConnectionChange(value);
  }

  private clearTimers(): void {
    if (this.pingTimer) clearInterval(this.pingTimer);
    if (this.reconnectTimer) clearTimeout(this.reconnectTimer);
    this.pingTimer = null;
    this.reconnectTimer = null;
  }

  private drop(): void {
    this.clearTimers();
    const socket = this.socket;
    this.socket = null;
    if (socket) {
      socket.onclose = null;
      socket.close();
    }
    this.setConnected(false);
    this.delay = RECONNECT_FIRST_MS;
  }
}
