// Restarts the gateway when it should run but does not. Comes with the auto-restart
// issue; until then it does nothing.
import type { GatewayStatus } from "./gatewayCommands";

export function useGatewayAutoRestart(_onStatus?: (status: GatewayStatus | null) => void): void {}
