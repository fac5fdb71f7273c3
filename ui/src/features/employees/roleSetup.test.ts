import { describe, expect, it } from "vitest";
import { fakeWorld } from "./fakeEmployeeWorld";
import { handleRoleSetup, type RoleSetupDeps } from "./roleSetup";
import type { EmployeeInboxMessage } from "./types";

const setup = {
  id: "m7",
  content: "你好",
  device_id: "dev-a",
  metadata: {
    role_setup: true,
    soul_template: "# Sales lead",
    specialty: "营销",
    role_id: "r1",
    role_name: "Sales",
    tips: ["t"],
    sender: "app",
  },
};

function deps(overrides: Partial<RoleSetupDeps<EmployeeInboxMessage>> = {}) {
  const world = fakeWorld();
  const forwarded: string[] = [];
  const d: RoleSetupDeps<EmployeeInboxMessage> = {
    service: world.service,
    commands: world.commands,
    primaryDeviceId: () => "panel-1",
    forwardStreaming: async (m) => void forwarded.push(`stream ${JSON.stringify(m.metadata)}`),
    forwardPlain: async (m) => void forwarded.push(`plain ${JSON.stringify(m.metadata)}`),
    log: world.log,
    ...overrides,
  };
  return { world, forwarded, d };
}

describe("role set-up", () => {
  it("writes the main SOUL.md, updates the receiving device and forwards without the six members", async () => {
    const { world, forwarded, d } = deps();
    await handleRoleSetup(setup, true, d);
    expect(world.calls).toEqual([
      "write C:/Users/ann/.drumvale/workspace/SOUL.md # Sales lead",
      'updateDevice dev-a {"specialty":"营销"}',
    ]);
    expect(forwarded).toEqual(['stream {"sender":"app"}']);
    expect(setup.metadata.role_setup).toBe(true);
    expect(world.lines.map((l) => l.message)).toEqual(["Handling role setup", "SOUL.md written", "Device specialty updated"]);
  });

  it("uses the panel's device when the message names none, and carries on after a failed write", async () => {
    const { world, forwarded, d } = deps();
    world.commands.writeWorkspaceTextFile = async () => {
      throw "Access denied: path is outside workspace directory";
    };
    await handleRoleSetup({ ...setup, device_id: null }, true, d);
    expect(world.calls).toEqual(['updateDevice panel-1 {"specialty":"营销"}']);
    expect(world.lines.map((l) => l.message)).toContain("Failed to write SOUL.md");
    expect(forwarded).toHaveLength(1);
  });

  it("from a sender that is not the account's device it changes nothing and forwards plain chat", async () => {
    const { world, forwarded, d } = deps();
    await handleRoleSetup(setup, false, d);
    expect(world.calls).toEqual([]);
    expect(forwarded).toEqual(['stream {"sender":"app"}']);
  });

  it("falls back to the plain forward, and gives up when that fails too", async () => {
    const failing = async () => {
      throw new Error("gateway down");
    };
    const first = deps({ forwardStreaming: failing });
    await handleRoleSetup(setup, true, first.d);
    expect(first.forwarded).toEqual(['plain {"sender":"app"}']);
    expect(first.world.lines.map((l) => l.message)).toContain("Role setup streaming failed, falling back");

    const both = deps({ forwardStreaming: failing, forwardPlain: failing });
    await handleRoleSetup(setup, true, both.d);
    expect(both.world.lines.at(-1)).toEqual({ level: "error", message: "Role setup forward fallback error" });
  });
});
