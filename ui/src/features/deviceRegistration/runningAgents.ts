// The local agents that should be devices: the native gateway and each running container.
import type { ContainerInfo, GatewayStatus } from "../../store/appStore";
import type { RunningAgent } from "./types";

export const NATIVE_ID = "native";
export const NATIVE_NAME = "Drumvale Native";
const GATEWAY_PORT = 18789;
const CONTAINER_PORT = 18791;

function containerPort(c: ContainerInfo): number {
  const ports = c.ports as Array<{ host_port?: unknown; hostPort?: unknown }> | undefined;
  const first = Array.isArray(ports) ? ports[0] : undefined;
  const port = Number(first?.host_port ?? first?.hostPort);
  return Number.isInteger(port) && port > 0 ? port : CONTAINER_PORT;
}

export function runningAgents(status: GatewayStatus | null, containers: ContainerInfo[], portAlive: boolean): RunningAgent[] {
  const agents: RunningAgent[] = [];
  if (status?.native_running || portAlive) {
    agents.push({ drumvaleId: NATIVE_ID, name: NATIVE_NAME, port: status?.port || GATEWAY_PORT, container: false });
  }
  for (const c of containers) {
    if (c.status !== "running" || typeof c.id !== "string") continue;
    const token = typeof c.auth_token === "string" && c.auth_token ? c.auth_token : undefined;
    agents.push({
      drumvaleId: c.id,
      name: `Drumvale [${typeof c.name === "string" && c.name ? c.name : "Container"}]`,
      port: containerPort(c),
      container: true,
      ...(token ? { gatewayToken: token } : {}),
    });
  }
  return agents;
}
