// Records the native commands answer, as the store keeps them.
export interface GatewayStatus {
  running: boolean;
  native_running: boolean;
  pid: number | null;
  port: number;
  mode: string;
  uptime: number | null;
  channels_connected: number;
  channels_total: number;
  version: string | null;
  daemon_installed: boolean;
  run_mode: string;
  container_count: number;
  containers_running: number;
}

export type RunMode = "native" | "container" | "sandbox";
export type DesiredGatewayState = "running" | "stopped" | "unknown";

export interface DockerStatus {
  installed: boolean;
  version: string | null;
  running: boolean;
  error: string | null;
}

// Records whose members belong to other areas; the store passes them through.
export type EnvironmentInfo = { run_mode?: RunMode } & Record<string, unknown>;
export type ChannelInfo = Record<string, unknown>;
export type SkillInfo = Record<string, unknown>;
export type ContainerInfo = Record<string, unknown>;
export type HardwareInfo = Record<string, unknown>;
export type QemuInstallStatus = Record<string, unknown>;
export type GatewayConfig = Record<string, unknown>;
