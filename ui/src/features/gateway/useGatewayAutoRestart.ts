// The restart of a gateway that should run but does not; the hook watches nothing.
import type { GatewayStatus } from "./gatewayCommands";

export function useGatewayAutoRestart(_onStatus?: (status: GatewayStatus | null) => void): void {}
