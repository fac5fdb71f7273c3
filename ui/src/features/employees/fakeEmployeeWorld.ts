// Test fakes for the employee jobs: a service client and the native commands over one
// in-memory world (the service's employee devices and templates, the local store), with
// every call recorded.
import type { Logger } from "../../lib/logger/logger";
import type { EmployeeCommands, EmployeeServiceClient, EmployeeTemplate, LocalEmployee, ServerEmployeeDevice } from "./types";

export interface FakeWorld {
  authenticated: boolean;
  // The service's employee devices per panel device.
  serverEmployees: Record<string, ServerEmployeeDevice[]>;
  templates: EmployeeTemplate[];
  // Heartbeat refusals by device id (the error text).
  heartbeatErrors: Record<string, string>;
  listingError?: string;
  local: LocalEmployee[];
  calls: string[];
  lines: Array<{ level: string; message: string }>;
  service: EmployeeServiceClient;
  commands: EmployeeCommands;
  log: Logger;
}

// Two accounts' addresses, in the mixed case a wallet stores.
export const ACCOUNT_A = `0xAa${"a1".repeat(19)}`;
export const ACCOUNT_B = `0xBb${"b2".repeat(19)}`;

export function template(id: string, extra: Partial<EmployeeTemplate> = {}): EmployeeTemplate {
  return { id, name: `${id} name`, soul_template: `# ${id}`, specialty: "营销", skills: null, ...extra };
}

export function fakeWorld(init: Partial<Pick<FakeWorld, "serverEmployees" | "templates" | "local">> = {}): FakeWorld {
  const world: FakeWorld = {
    authenticated: true,
    serverEmployees: init.serverEmployees ?? {},
    templates: init.templates ?? [],
    heartbeatErrors: {},
    local: init.local ?? [],
    calls: [],
    lines: [],
    service: {
      isAuthenticated: () => world.authenticated,
      listDeviceEmployees: async (deviceId) => {
        world.calls.push(`listDeviceEmployees ${deviceId}`);
        if (world.listingError) throw new Error(world.listingError);
        return { employees: world.serverEmployees[deviceId] ?? [] };
      },
      getEmployeeTemplates: async () => {
        world.calls.push("getEmployeeTemplates");
        return { templates: world.templates };
      },
      sendDeviceHeartbeat: async (deviceId, body) => {
        world.calls.push(`heartbeat ${deviceId} ${JSON.stringify(body)}`);
        const error = world.heartbeatErrors[deviceId];
        if (error) throw new Error(error);
        return {};
      },
      updateDevice: async (deviceId, body) => {
        world.calls.push(`updateDevice ${deviceId} ${JSON.stringify(body)}`);
        return {};
      },
    },
    commands: {
      listLocalEmployees: async () => world.local.map((e) => ({ ...e })),
      addLocalEmployee: async (args) => {
        world.calls.push(`add ${JSON.stringify(args)}`);
        const stored = world.local.find((e) => e.agent_id === args.agentId);
        if (stored && !stored.owner && args.owner) stored.owner = args.owner;
        if (!stored)
          world.local.push({
            device_id: args.deviceId,
            agent_id: args.agentId,
            name: args.name,
            specialty: args.specialty,
            ...(args.skills?.length ? { skills: args.skills } : {}),
            ...(args.owner ? { owner: args.owner } : {}),
          });
        return null;
      },
      setLocalEmployeeOwner: async (deviceId, owner) => {
        world.calls.push(`setOwner ${deviceId} ${owner}`);
        const stored = world.local.find((e) => e.device_id === deviceId);
        if (!stored) return null;
        stored.owner ??= owner;
        return stored.owner;
      },
      // As the panel: only for the employee's recorded owner.
      removeLocalEmployee: async (agentId, account) => {
        world.calls.push(`remove ${agentId} ${account}`);
        const stored = world.local.find((e) => e.agent_id === agentId);
        if (stored && (!stored.owner || !account || stored.owner.toLowerCase() !== account.toLowerCase()))
          throw new Error(`Local employee ${agentId} belongs to another account`);
        world.local = world.local.filter((e) => e.agent_id !== agentId);
        return null;
      },
      writeWorkspaceTextFile: async (filePath, content) => {
        world.calls.push(`write ${filePath} ${content}`);
        return null;
      },
      getHomeDir: async () => "C:\\Users\\ann",
    },
    log: {
      debug: (message) => void world.lines.push({ level: "debug", message }),
      info: (message) => void world.lines.push({ level: "info", message }),
      warn: (message) => void world.lines.push({ level: "warn", message }),
      error: (message) => void world.lines.push({ level: "error", message }),
    },
  };
  return world;
}

export function employee(deviceId: string, agentId: string, owner?: string): LocalEmployee {
  return { device_id: deviceId, agent_id: agentId, name: agentId, specialty: "营销", ...(owner ? { owner: owner.toLowerCase() } : {}) };
}
