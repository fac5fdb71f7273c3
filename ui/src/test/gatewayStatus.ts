// A gateway status record as `get_gateway_status` answers it, for the gateway's tests.
import type { GatewayStatus } from "../features/gateway/gatewayCommands";

export function gatewayStatus(running: boolean, extra: Partial<GatewayStatus> = {}): GatewayStatus {
  return {
    running,
    native_running: running,
    pid: null,
    port: running ? 18789 : null,
    mode: running ? "native" : null,
    uptime: null,
    channels_connected: 0,
    channels_total: 0,
    version: null,
    daemon_installed: false,
    run_mode: "native",
    container_count: 0,
    containers_running: 0,
    ...extra,
  };
}
