// The whole store, action by action: the commands each sends, the refreshes that follow,
// its answer outside the host, and its console line when the command fails.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installMockHost, type Handler } from "../test/mockHost";
import { useAppStore, type AppState } from "./appStore";

beforeEach(() => {
  useAppStore.setState(useAppStore.getInitialState(), true);
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
});

type Action = (s: AppState) => Promise<unknown>;
type Call = [string, Record<string, unknown>];

// Answers that let every action run to its end.
const answers: Record<string, Handler> = {
  get_gateway_status: () => ({ running: true, native_running: true }),
  list_channels: () => [],
  list_skills: () => [],
  list_containers: () => [],
  check_qemu_installed: () => ({ installed: true }),
  check_docker_installed: () => ({ installed: true, version: "27", running: true, error: null }),
  wait_for_docker: () => true,
};

describe("each action's commands, immediately after it resolves", () => {
  const cases: Array<[string, Action, Call[]]> = [
    ["refreshGatewayStatus", (s) => s.refreshGatewayStatus(), [["get_gateway_status", {}]]],
    ["startGateway", (s) => s.startGateway("test"), [["start_gateway", { foreground: false }], ["get_gateway_status", {}]]],
    ["stopGateway", (s) => s.stopGateway(), [["stop_gateway", {}]]],
    ["restartGateway", (s) => s.restartGateway("test"), [["restart_gateway", {}]]],
    ["refreshDesiredState", (s) => s.refreshDesiredState(), [["get_desired_gateway_state", {}]]],
    ["setRunMode", (s) => s.setRunMode("sandbox"), [["set_run_mode", { mode: "sandbox" }], ["get_gateway_status", {}]]],
    ["refreshChannels", (s) => s.refreshChannels(), [["list_channels", {}]]],
    [
      "addChannel",
      (s) => s.addChannel("telegram", "a1", { token: "t" }),
      [["add_channel_account", { channel: "telegram", accountId: "a1", config: { token: "t" } }], ["list_channels", {}]],
    ],
    ["removeChannel", (s) => s.removeChannel("telegram", "a1"), [["remove_channel_account", { channel: "telegram", accountId: "a1" }], ["list_channels", {}]]],
    [
      "toggleChannel",
      (s) => s.toggleChannel("telegram", "a1", false),
      [["set_channel_enabled", { channel: "telegram", accountId: "a1", enabled: false }], ["list_channels", {}]],
    ],
    ["logoutChannel", (s) => s.logoutChannel("whatsapp", "a1"), [["channel_logout", { channel: "whatsapp", accountId: "a1" }], ["list_channels", {}]]],
    ["loginChannel", (s) => s.loginChannel("whatsapp", "a1"), [["start_channel_login", { channel: "whatsapp", accountId: "a1" }]]],
    ["refreshSkills", (s) => s.refreshSkills(), [["list_skills", {}]]],
    ["toggleSkill", (s) => s.toggleSkill("weather", true), [["set_skill_enabled", { name: "weather", enabled: true }], ["list_skills", {}]]],
    ["installSkillDeps", (s) => s.installSkillDeps("weather"), [["install_skill_deps", { name: "weather" }], ["list_skills", {}]]],
    ["checkEnvironment", (s) => s.checkEnvironment(), [["check_environment", {}]]],
    ["loadConfig", (s) => s.loadConfig(), [["read_drumvale_config", {}]]],
    ["saveConfig", (s) => s.saveConfig({ a: 1 }), [["write_drumvale_config", { config: { a: 1 } }]]],
    ["checkQemuInstalled", (s) => s.checkQemuInstalled(), [["check_qemu_installed", {}]]],
    ["installQemuRuntime", (s) => s.installQemuRuntime(true), [["install_qemu_runtime", { useChinaMirror: true }], ["check_qemu_installed", {}]]],
    ["uninstallQemu", (s) => s.uninstallQemu(), [["uninstall_qemu", {}]]],
    ["checkDockerStatus", (s) => s.checkDockerStatus(), [["check_docker_installed", {}]]],
    ["startDocker", (s) => s.startDocker(), [["start_docker", {}]]],
    ["waitForDocker", (s) => s.waitForDocker(5), [["wait_for_docker", { timeoutSecs: 5 }], ["check_docker_installed", {}]]],
    ["getHardwareInfo", (s) => s.getHardwareInfo(), [["get_hardware_info", {}]]],
    [
      "createContainer",
      (s) => s.createContainer({ name: "c" }, "tok"),
      [["create_container", { config: { name: "c" }, kestrunToken: "tok" }], ["list_containers", {}]],
    ],
    ["createContainer without a token", (s) => s.createContainer({ name: "c" }, null), [["create_container", { config: { name: "c" } }], ["list_containers", {}]]],
    ["refreshContainers", (s) => s.refreshContainers(), [["list_containers", {}]]],
    ["startContainer", (s) => s.startContainer("c1"), [["start_container", { id: "c1" }]]],
    ["stopContainer", (s) => s.stopContainer("c1"), [["stop_container", { id: "c1" }]]],
    ["restartContainer", (s) => s.restartContainer("c1"), [["restart_container", { id: "c1" }]]],
    ["removeContainer", (s) => s.removeContainer("c1"), [["remove_container", { id: "c1", force: false }], ["list_containers", {}]]],
    ["removeContainer by force", (s) => s.removeContainer("c1", true), [["remove_container", { id: "c1", force: true }], ["list_containers", {}]]],
    ["getContainerLogs", (s) => s.getContainerLogs("c1", 50), [["get_container_logs", { id: "c1", lines: 50 }]]],
    ["getNextAvailablePort", (s) => s.getNextAvailablePort(), [["get_next_available_port", {}]]],
    ["pullDrumvaleImage", (s) => s.pullDrumvaleImage(), [["pull_drumvale_image", {}]]],
    ["checkDrumvaleImage", (s) => s.checkDrumvaleImage(), [["check_drumvale_image", {}]]],
    ["checkBrowserSandboxImage", (s) => s.checkBrowserSandboxImage(), [["check_browser_sandbox_image", {}]]],
    ["buildDrumvaleImage", (s) => s.buildDrumvaleImage(), [["build_drumvale_image", {}]]],
    ["buildBrowserSandboxImage", (s) => s.buildBrowserSandboxImage(), [["build_browser_sandbox_image", {}]]],
    ["getDrumvaleCoreDir", (s) => s.getDrumvaleCoreDir(), [["get_drumvale_core_dir", {}]]],
  ];
  it.each(cases)("%s", async (_name, action, expected) => {
    vi.useFakeTimers();
    const host = installMockHost(new Proxy(answers, { get: (handlers, cmd: string) => handlers[cmd] ?? (() => null) }));
    await action(useAppStore.getState());
    expect(host.calls.map((c): Call => [c.cmd, c.args])).toEqual(expected);
  });
});

describe("follow-up delays", () => {
  const cases: Array<[string, Action, string, string, number]> = [
    ["stopGateway", (s) => s.stopGateway(), "stop_gateway", "get_gateway_status", 1000],
    ["restartGateway", (s) => s.restartGateway(), "restart_gateway", "get_gateway_status", 3000],
    ["startContainer", (s) => s.startContainer("c1"), "start_container", "list_containers", 1000],
    ["stopContainer", (s) => s.stopContainer("c1"), "stop_container", "list_containers", 1000],
    ["restartContainer", (s) => s.restartContainer("c1"), "restart_container", "list_containers", 2000],
  ];
  it.each(cases)("%s refreshes after its delay", async (_name, action, cmd, refreshCmd, delay) => {
    vi.useFakeTimers();
    const host = installMockHost({ [cmd]: () => null, get_gateway_status: () => ({ running: false }), list_containers: () => [] });
    await action(useAppStore.getState());
    await vi.advanceTimersByTimeAsync(delay - 1);
    expect(host.callsOf(refreshCmd)).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(host.callsOf(refreshCmd)).toHaveLength(1);
  });
});

describe("outside the host", () => {
  // The answer of each action; nothing reaches a host.
  const cases: Array<[string, Action, unknown]> = [
    ["refreshGatewayStatus", (s) => s.refreshGatewayStatus(), undefined],
    ["startGateway", (s) => s.startGateway("test"), undefined],
    ["stopGateway", (s) => s.stopGateway(), undefined],
    ["restartGateway", (s) => s.restartGateway("test"), undefined],
    ["refreshDesiredState", (s) => s.refreshDesiredState(), undefined],
    ["setRunMode", (s) => s.setRunMode("container"), undefined],
    ["refreshChannels", (s) => s.refreshChannels(), undefined],
    ["addChannel", (s) => s.addChannel("telegram", "a1", {}), undefined],
    ["removeChannel", (s) => s.removeChannel("telegram", "a1"), undefined],
    ["toggleChannel", (s) => s.toggleChannel("telegram", "a1", true), undefined],
    ["logoutChannel", (s) => s.logoutChannel("telegram", "a1"), undefined],
    ["loginChannel", (s) => s.loginChannel("telegram", "a1"), undefined],
    ["refreshSkills", (s) => s.refreshSkills(), undefined],
    ["toggleSkill", (s) => s.toggleSkill("weather", true), undefined],
    ["installSkillDeps", (s) => s.installSkillDeps("weather"), undefined],
    ["checkEnvironment", (s) => s.checkEnvironment(), null],
    ["loadConfig", (s) => s.loadConfig(), undefined],
    ["saveConfig", (s) => s.saveConfig({ a: 1 }), undefined],
    ["checkQemuInstalled", (s) => s.checkQemuInstalled(), undefined],
    ["installQemuRuntime", (s) => s.installQemuRuntime(false), undefined],
    ["uninstallQemu", (s) => s.uninstallQemu(), undefined],
    ["checkDockerStatus", (s) => s.checkDockerStatus(), { installed: false, version: null, running: false, error: null }],
    ["startDocker", (s) => s.startDocker(), ""],
    ["waitForDocker", (s) => s.waitForDocker(), false],
    ["getHardwareInfo", (s) => s.getHardwareInfo(), null],
    ["refreshContainers", (s) => s.refreshContainers(), undefined],
    ["startContainer", (s) => s.startContainer("c1"), undefined],
    ["stopContainer", (s) => s.stopContainer("c1"), undefined],
    ["restartContainer", (s) => s.restartContainer("c1"), undefined],
    ["removeContainer", (s) => s.removeContainer("c1"), undefined],
    ["getContainerLogs", (s) => s.getContainerLogs("c1"), ""],
    ["getNextAvailablePort", (s) => s.getNextAvailablePort(), 18789],
    ["pullDrumvaleImage", (s) => s.pullDrumvaleImage(), undefined],
    ["checkDrumvaleImage", (s) => s.checkDrumvaleImage(), false],
    ["checkBrowserSandboxImage", (s) => s.checkBrowserSandboxImage(), false],
    ["getDrumvaleCoreDir", (s) => s.getDrumvaleCoreDir(), ""],
  ];
  it.each(cases)("%s answers %o and changes no state", async (_name, action, answer) => {
    vi.useFakeTimers();
    const before = useAppStore.getState();
    await expect(action(before)).resolves.toEqual(answer);
    await vi.runAllTimersAsync();
    expect(useAppStore.getState()).toEqual(before);
  });

  const refusals: Array<[string, Action, string]> = [
    ["createContainer", (s) => s.createContainer({}, null), "Container management requires the desktop application"],
    ["buildDrumvaleImage", (s) => s.buildDrumvaleImage(), "Image building requires the desktop application"],
    ["buildBrowserSandboxImage", (s) => s.buildBrowserSandboxImage(), "Image building requires the desktop application"],
  ];
  it.each(refusals)("%s refuses with the plain text", async (_name, action, text) => {
    await expect(action(useAppStore.getState())).rejects.toBe(text);
  });

  it("clears a refresh's flag that was left set", async () => {
    useAppStore.setState({ gatewayLoading: true, channelsLoading: true, skillsLoading: true, containersLoading: true });
    const s = useAppStore.getState();
    await Promise.all([s.refreshGatewayStatus(), s.refreshChannels(), s.refreshSkills(), s.refreshContainers()]);
    expect(useAppStore.getState()).toMatchObject({
      gatewayLoading: false,
      channelsLoading: false,
      skillsLoading: false,
      containersLoading: false,
    });
  });

  it("logs where a start or restart was called from and that nothing started", async () => {
    await useAppStore.getState().startGateway("Settings");
    await useAppStore.getState().restartGateway("Tray");
    expect(vi.mocked(console.log).mock.calls).toEqual([
      ["[Store] startGateway called from Settings (desktop host: false)"],
      ["[Store] Not running inside the desktop application: gateway not started"],
      ["[Store] restartGateway called from Tray (desktop host: false)"],
    ]);
  });
});

describe("when the command fails", () => {
  // [action, whether it passes the failure on (else it answers), the console line]
  const cases: Array<[string, Action, "rejects" | "resolves", string]> = [
    ["refreshGatewayStatus", (s) => s.refreshGatewayStatus(), "resolves", "Failed to get gateway status:"],
    ["startGateway", (s) => s.startGateway("test"), "rejects", "[Store] Failed to start gateway:"],
    ["stopGateway", (s) => s.stopGateway(), "rejects", "Failed to stop gateway:"],
    ["restartGateway", (s) => s.restartGateway("test"), "rejects", "Failed to restart gateway:"],
    ["setRunMode", (s) => s.setRunMode("native"), "rejects", "Failed to set run mode:"],
    ["refreshChannels", (s) => s.refreshChannels(), "resolves", "Failed to list channels:"],
    ["addChannel", (s) => s.addChannel("telegram", "a1", {}), "rejects", "Failed to add channel:"],
    ["removeChannel", (s) => s.removeChannel("telegram", "a1"), "rejects", "Failed to remove channel:"],
    ["toggleChannel", (s) => s.toggleChannel("telegram", "a1", true), "rejects", "Failed to toggle channel:"],
    ["logoutChannel", (s) => s.logoutChannel("telegram", "a1"), "rejects", "Failed to log out of channel:"],
    ["loginChannel", (s) => s.loginChannel("telegram", "a1"), "rejects", "Failed to start channel login:"],
    ["refreshSkills", (s) => s.refreshSkills(), "resolves", "Failed to list skills:"],
    ["toggleSkill", (s) => s.toggleSkill("weather", true), "rejects", "Failed to toggle skill:"],
    ["installSkillDeps", (s) => s.installSkillDeps("weather"), "rejects", "Failed to install skill dependencies:"],
    ["checkEnvironment", (s) => s.checkEnvironment(), "rejects", "Failed to check environment:"],
    ["loadConfig", (s) => s.loadConfig(), "resolves", "Failed to load config:"],
    ["saveConfig", (s) => s.saveConfig({}), "rejects", "Failed to save config:"],
    ["checkQemuInstalled", (s) => s.checkQemuInstalled(), "resolves", "Failed to check QEMU status:"],
    ["installQemuRuntime", (s) => s.installQemuRuntime(false), "rejects", "Failed to install QEMU runtime:"],
    ["uninstallQemu", (s) => s.uninstallQemu(), "rejects", "Failed to uninstall QEMU:"],
    ["checkDockerStatus", (s) => s.checkDockerStatus(), "rejects", "Failed to check Docker status:"],
    ["startDocker", (s) => s.startDocker(), "rejects", "Failed to start Docker:"],
    ["waitForDocker", (s) => s.waitForDocker(), "rejects", "Failed to wait for Docker:"],
    ["getHardwareInfo", (s) => s.getHardwareInfo(), "rejects", "Failed to get hardware info:"],
    ["createContainer", (s) => s.createContainer({}), "rejects", "Failed to create container:"],
    ["refreshContainers", (s) => s.refreshContainers(), "resolves", "Failed to list containers:"],
    ["startContainer", (s) => s.startContainer("c1"), "rejects", "Failed to start container:"],
    ["stopContainer", (s) => s.stopContainer("c1"), "rejects", "Failed to stop container:"],
    ["restartContainer", (s) => s.restartContainer("c1"), "rejects", "Failed to restart container:"],
    ["removeContainer", (s) => s.removeContainer("c1"), "rejects", "Failed to remove container:"],
    ["getContainerLogs", (s) => s.getContainerLogs("c1"), "rejects", "Failed to get container logs:"],
    ["getNextAvailablePort", (s) => s.getNextAvailablePort(), "rejects", "Failed to get next available port:"],
    ["pullDrumvaleImage", (s) => s.pullDrumvaleImage(), "rejects", "Failed to pull image:"],
    ["checkDrumvaleImage", (s) => s.checkDrumvaleImage(), "resolves", "Failed to check image:"],
    ["checkBrowserSandboxImage", (s) => s.checkBrowserSandboxImage(), "resolves", "Failed to check browser sandbox image:"],
    ["buildDrumvaleImage", (s) => s.buildDrumvaleImage(), "rejects", "Failed to build image:"],
    ["buildBrowserSandboxImage", (s) => s.buildBrowserSandboxImage(), "rejects", "Failed to build browser sandbox image:"],
    ["getDrumvaleCoreDir", (s) => s.getDrumvaleCoreDir(), "rejects", "Failed to get core directory:"],
  ];
  it.each(cases)("%s %s and logs %s", async (_name, action, outcome, line) => {
    installMockHost(new Proxy({}, { get: () => () => Promise.reject("boom") }));
    const done = action(useAppStore.getState());
    if (outcome === "rejects") await expect(done).rejects.toBe("boom");
    else await done;
    // A failed start reads the status once (another program on the port would be its
    // reason) and is an entry of the interface log (the page links to it), whose file
    // write fails here like every command.
    const entry =
      _name === "startGateway"
        ? [["Failed to get gateway status:", "boom"], ["[Gateway] Gateway start failed: boom", ""], ["[Logger] File write failed:", "boom"]]
        : [];
    expect(vi.mocked(console.error).mock.calls).toEqual([[line, "boom"], ...entry]);
    expect(useAppStore.getState()).toMatchObject({
      gatewayLoading: false,
      gatewayStarting: false,
      channelsLoading: false,
      skillsLoading: false,
      containersLoading: false,
      environmentLoading: false,
      configLoading: false,
      qemuInstalling: false,
    });
  });

  it("keeps the desired state quietly", async () => {
    installMockHost({ get_desired_gateway_state: () => Promise.reject("boom") });
    await useAppStore.getState().refreshDesiredState();
    expect(useAppStore.getState().gatewayDesiredState).toBe("unknown");
    expect(console.error).not.toHaveBeenCalled();
  });
});

describe("the caller in the start and restart lines", () => {
  it("is the stack line of the action's caller when none is given", async () => {
    async function openMainPage() {
      await useAppStore.getState().startGateway();
      await useAppStore.getState().restartGateway();
    }
    await openMainPage();
    const lines = vi.mocked(console.log).mock.calls.map(([line]) => String(line));
    expect(lines[0]).toMatch(/^\[Store\] startGateway called from at openMainPage \(.*\) \(desktop host: false\)$/);
    expect(lines[2]).toMatch(/^\[Store\] restartGateway called from at openMainPage \(.*\) \(desktop host: false\)$/);
  });
});
