// The interface's shared state and its one action per command. Every page reads gateway,
// channel, skill and container state here, so one refresh updates them all.
import { create } from "zustand";
import { invokeCommand, isDesktopHost } from "../modules/hostBridge/hostBridge";
import { getToken } from "../modules/account/serviceClient";
import type {
  ChannelInfo,
  ContainerInfo,
  DesiredGatewayState,
  DockerStatus,
  EnvironmentInfo,
  GatewayConfig,
  GatewayStatus,
  HardwareInfo,
  QemuInstallStatus,
  RunMode,
  SkillInfo,
} from "./types";

export * from "./types";

// Waits of the follow-ups, in milliseconds.
export const START_FIRST_CHECK_MS = 2000;
export const START_CHECK_INTERVAL_MS = 1500;
export const START_CHECKS = 21;
export const STOP_REFRESH_MS = 1000;
export const RESTART_REFRESH_MS = 3000;
export const CONTAINER_START_STOP_REFRESH_MS = 1000;
export const CONTAINER_RESTART_REFRESH_MS = 2000;

export interface AppState {
  environment: EnvironmentInfo | null;
  environmentLoading: boolean;
  gatewayStatus: GatewayStatus | null;
  gatewayLoading: boolean;
  channels: ChannelInfo[];
  channelsLoading: boolean;
  skills: SkillInfo[];
  skillsLoading: boolean;
  config: GatewayConfig | null;
  configLoading: boolean;
  wizardCompleted: boolean;
  setupProgress: unknown;
  runMode: RunMode;
  containers: ContainerInfo[];
  containersLoading: boolean;
  dockerStatus: DockerStatus | null;
  hardwareInfo: HardwareInfo | null;
  qemuInstallStatus: QemuInstallStatus | null;
  qemuInstalling: boolean;
  gatewayDesiredState: DesiredGatewayState;
  gatewayStarting: boolean;

  refreshGatewayStatus: () => Promise<void>;
  startGateway: (caller?: string) => Promise<void>;
  stopGateway: () => Promise<void>;
  restartGateway: (caller?: string) => Promise<void>;
  refreshChannels: () => Promise<void>;
  addChannel: (channel: string, accountId: string, config: unknown) => Promise<void>;
  removeChannel: (channel: string, accountId: string) => Promise<void>;
  toggleChannel: (channel: string, accountId: string, enabled: boolean) => Promise<void>;
  logoutChannel: (channel: string, accountId: string) => Promise<void>;
  loginChannel: (channel: string, accountId: string) => Promise<void>;
  refreshSkills: () => Promise<void>;
  toggleSkill: (name: string, enabled: boolean) => Promise<void>;
  installSkillDeps: (name: string) => Promise<void>;
  refreshContainers: () => Promise<void>;
  refreshDesiredState: () => Promise<void>;
  checkEnvironment: () => Promise<EnvironmentInfo | null | undefined>;
  loadConfig: () => Promise<void>;
  saveConfig: (config: GatewayConfig) => Promise<void>;
  setSetupProgress: (value: unknown) => void;
  setWizardCompleted: (value: boolean) => void;
  checkQemuInstalled: () => Promise<QemuInstallStatus | undefined>;
  installQemuRuntime: (useChinaMirror: boolean) => Promise<void>;
  uninstallQemu: () => Promise<void>;
  checkDockerStatus: () => Promise<DockerStatus | undefined>;
  startDocker: () => Promise<string | undefined>;
  waitForDocker: (timeoutSecs?: number) => Promise<boolean | undefined>;
  getHardwareInfo: () => Promise<HardwareInfo | null | undefined>;
  createContainer: (config: unknown, token?: string | null) => Promise<unknown>;
  startContainer: (id: string) => Promise<void>;
  stopContainer: (id: string) => Promise<void>;
  restartContainer: (id: string) => Promise<void>;
  removeContainer: (id: string, force?: boolean) => Promise<void>;
  getContainerLogs: (id: string, lines?: number) => Promise<string | undefined>;
  setRunMode: (mode: RunMode) => Promise<void>;
  getNextAvailablePort: () => Promise<number | undefined>;
  pullDrumvaleImage: () => Promise<void>;
  checkDrumvaleImage: () => Promise<boolean>;
  checkBrowserSandboxImage: () => Promise<boolean>;
  buildDrumvaleImage: () => Promise<string | undefined>;
  buildBrowserSandboxImage: () => Promise<string | undefined>;
  getDrumvaleCoreDir: () => Promise<string | undefined>;
}

const later = (ms: number, fn: () => void) => setTimeout(fn, ms);

// Where an action was called from, for the store's console lines.
function callerOf(given?: string): string {
  if (given) return given;
  const lines = new Error().stack?.split("\n") ?? [];
  return lines[3]?.trim() ?? "unknown";
}

export const useAppStore = create<AppState>()((set, get) => {
  // A single command call that passes its failure on after a console line.
  async function call<T>(what: string, cmd: string, args?: Record<string, unknown>): Promise<T | undefined> {
    try {
      return await invokeCommand<T>(cmd, args);
    } catch (error) {
      console.error(`Failed to ${what}:`, error);
      throw error;
    }
  }

  // A refresh: the flag while it runs; a failure keeps the previous value and logs.
  async function refresh<T>(flag: keyof AppState | null, cmd: string, failure: string, store: (answer: T) => void) {
    if (!isDesktopHost()) {
      if (flag) set({ [flag]: false } as Partial<AppState>);
      return;
    }
    if (flag) set({ [flag]: true } as Partial<AppState>);
    try {
      const answer = await invokeCommand<T>(cmd);
      store(answer as T);
    } catch (error) {
      console.error(failure, error);
    } finally {
      if (flag) set({ [flag]: false } as Partial<AppState>);
    }
  }

  // Checks the status after a start until it runs, at most START_CHECKS times.
  function followStart() {
    const check = async (n: number) => {
      await get().refreshGatewayStatus();
      if (get().gatewayStatus?.running) {
        set({ gatewayStarting: false });
        return;
      }
      later(START_CHECK_INTERVAL_MS, () => (n + 1 < START_CHECKS ? void check(n + 1) : set({ gatewayStarting: false })));
    };
    later(START_FIRST_CHECK_MS, () => void check(0));
  }

  return {
    environment: null,
    environmentLoading: false,
    gatewayStatus: null,
    gatewayLoading: false,
    channels: [],
    channelsLoading: false,
    skills: [],
    skillsLoading: false,
    config: null,
    configLoading: false,
    wizardCompleted: false,
    setupProgress: null,
    runMode: "native",
    containers: [],
    containersLoading: false,
    dockerStatus: null,
    hardwareInfo: null,
    qemuInstallStatus: null,
    qemuInstalling: false,
    gatewayDesiredState: "unknown",
    gatewayStarting: false,

    refreshGatewayStatus: () =>
      refresh<GatewayStatus>("gatewayLoading", "get_gateway_status", "Failed to get gateway status:", (s) =>
        set({ gatewayStatus: s }),
      ),

    startGateway: async (caller) => {
      const inHost = isDesktopHost();
      console.log(`[Store] startGateway called from ${callerOf(caller)} (desktop host: ${inHost})`);
      if (!inHost) {
        console.log("[Store] Not running inside the desktop application: gateway not started");
        return;
      }
      set({ gatewayStarting: true });
      let answer: unknown;
      try {
        answer = await invokeCommand("start_gateway", { foreground: false, kestrunToken: getToken() ?? undefined });
      } catch (error) {
        set({ gatewayStarting: false });
        console.error("[Store] Failed to start gateway:", error);
        throw error;
      }
      console.log("[Store] start_gateway answered:", answer);
      followStart();
    },

    stopGateway: async () => {
      if (!isDesktopHost()) return;
      await call("stop gateway", "stop_gateway");
      later(STOP_REFRESH_MS, () => void get().refreshGatewayStatus());
    },

    restartGateway: async (caller) => {
      console.log(`[Store] restartGateway called from ${callerOf(caller)} (desktop host: ${isDesktopHost()})`);
      if (!isDesktopHost()) return;
      await call("restart gateway", "restart_gateway", { kestrunToken: getToken() ?? undefined });
      later(RESTART_REFRESH_MS, () => void get().refreshGatewayStatus());
    },

    refreshChannels: () =>
      refresh<ChannelInfo[]>("channelsLoading", "list_channels", "Failed to list channels:", (c) => set({ channels: c })),

    addChannel: async (channel, accountId, config) => {
      if (!isDesktopHost()) return;
      await call("add channel", "add_channel_account", { channel, accountId, config });
      await get().refreshChannels();
    },
    removeChannel: async (channel, accountId) => {
      if (!isDesktopHost()) return;
      await call("remove channel", "remove_channel_account", { channel, accountId });
      await get().refreshChannels();
    },
    toggleChannel: async (channel, accountId, enabled) => {
      if (!isDesktopHost()) return;
      await call("toggle channel", "set_channel_enabled", { channel, accountId, enabled });
      await get().refreshChannels();
    },
    logoutChannel: async (channel, accountId) => {
      if (!isDesktopHost()) return;
      await call("log out of channel", "channel_logout", { channel, accountId });
      await get().refreshChannels();
    },
    loginChannel: async (channel, accountId) => {
      if (!isDesktopHost()) return;
      await call("start channel login", "start_channel_login", { channel, accountId });
    },

    refreshSkills: () =>
      refresh<SkillInfo[]>("skillsLoading", "list_skills", "Failed to list skills:", (s) => set({ skills: s })),
    toggleSkill: async (name, enabled) => {
      if (!isDesktopHost()) return;
      await call("toggle skill", "set_skill_enabled", { name, enabled });
      await get().refreshSkills();
    },
    installSkillDeps: async (name) => {
      if (!isDesktopHost()) return;
      await call("install skill dependencies", "install_skill_deps", { name });
      await get().refreshSkills();
    },

    refreshContainers: () =>
      refresh<ContainerInfo[]>("containersLoading", "list_containers", "Failed to list containers:", (c) =>
        set({ containers: c }),
      ),

    refreshDesiredState: async () => {
      if (!isDesktopHost()) return;
      try {
        const answer = await invokeCommand<string>("get_desired_gateway_state");
        if (answer === "running" || answer === "stopped" || answer === "unknown") set({ gatewayDesiredState: answer });
      } catch {
        // the auto-restart asks again later
      }
    },

    checkEnvironment: async () => {
      if (!isDesktopHost()) return null;
      set({ environmentLoading: true });
      try {
        const env = await call<EnvironmentInfo>("check environment", "check_environment");
        set({ environment: env ?? null, ...(env?.run_mode ? { runMode: env.run_mode } : {}) });
        return env;
      } finally {
        set({ environmentLoading: false });
      }
    },

    loadConfig: async () => {
      if (!isDesktopHost()) return;
      set({ configLoading: true });
      try {
        const config = await invokeCommand<GatewayConfig>("read_drumvale_config");
        set({ config: config ?? null });
      } catch (error) {
        console.error("Failed to load config:", error);
      } finally {
        set({ configLoading: false });
      }
    },
    saveConfig: async (config) => {
      if (!isDesktopHost()) return;
      set({ configLoading: true });
      try {
        await call("save config", "write_drumvale_config", { config });
        set({ config });
      } finally {
        set({ configLoading: false });
      }
    },

    setSetupProgress: (value) => set({ setupProgress: value }),
    setWizardCompleted: (value) => set({ wizardCompleted: value }),

    checkQemuInstalled: async () => {
      if (!isDesktopHost()) return undefined;
      try {
        const status = await invokeCommand<QemuInstallStatus>("check_qemu_installed");
        set({ qemuInstallStatus: status ?? null });
        return status;
      } catch (error) {
        console.error("Failed to check QEMU status:", error);
        return undefined;
      }
    },
    installQemuRuntime: async (useChinaMirror) => {
      if (!isDesktopHost()) return;
      set({ qemuInstalling: true });
      try {
        await call("install QEMU runtime", "install_qemu_runtime", { useChinaMirror });
        const status = await call<QemuInstallStatus>("check QEMU status", "check_qemu_installed");
        set({ qemuInstallStatus: status ?? null });
      } finally {
        set({ qemuInstalling: false });
      }
    },
    uninstallQemu: async () => {
      if (!isDesktopHost()) return;
      await call("uninstall QEMU", "uninstall_qemu");
      set({ qemuInstallStatus: null });
    },

    checkDockerStatus: async () => {
      if (!isDesktopHost()) return { installed: false, version: null, running: false, error: null };
      const status = await call<DockerStatus>("check Docker status", "check_docker_installed");
      set({ dockerStatus: status ?? null });
      return status;
    },
    startDocker: async () => {
      if (!isDesktopHost()) return "";
      return call<string>("start Docker", "start_docker");
    },
    waitForDocker: async (timeoutSecs = 60) => {
      if (!isDesktopHost()) return false;
      const ready = await call<boolean>("wait for Docker", "wait_for_docker", { timeoutSecs });
      if (ready === true) await get().checkDockerStatus();
      return ready;
    },
    getHardwareInfo: async () => {
      if (!isDesktopHost()) return null;
      const info = await call<HardwareInfo>("get hardware info", "get_hardware_info");
      set({ hardwareInfo: info ?? null });
      return info;
    },

    createContainer: async (config, token) => {
      if (!isDesktopHost()) throw "Container management requires the desktop application";
      const answer = await call("create container", "create_container", { config, kestrunToken: token ?? undefined });
      await get().refreshContainers();
      return answer;
    },
    startContainer: async (id) => {
      if (!isDesktopHost()) return;
      await call("start container", "start_container", { id });
      later(CONTAINER_START_STOP_REFRESH_MS, () => void get().refreshContainers());
    },
    stopContainer: async (id) => {
      if (!isDesktopHost()) return;
      await call("stop container", "stop_container", { id });
      later(CONTAINER_START_STOP_REFRESH_MS, () => void get().refreshContainers());
    },
    restartContainer: async (id) => {
      if (!isDesktopHost()) return;
      await call("restart container", "restart_container", { id });
      later(CONTAINER_RESTART_REFRESH_MS, () => void get().refreshContainers());
    },
    removeContainer: async (id, force = false) => {
      if (!isDesktopHost()) return;
      await call("remove container", "remove_container", { id, force });
      await get().refreshContainers();
    },
    getContainerLogs: async (id, lines = 200) => {
      if (!isDesktopHost()) return "";
      return call<string>("get container logs", "get_container_logs", { id, lines });
    },

    setRunMode: async (mode) => {
      if (!isDesktopHost()) return;
      await call("set run mode", "set_run_mode", { mode });
      set({ runMode: mode });
      await get().refreshGatewayStatus();
      if (mode === "container") await get().refreshContainers();
    },
    getNextAvailablePort: async () => {
      if (!isDesktopHost()) return 18789;
      return call<number>("get next available port", "get_next_available_port");
    },
    pullDrumvaleImage: async () => {
      if (!isDesktopHost()) return;
      await call("pull image", "pull_drumvale_image");
    },
    checkDrumvaleImage: async () => {
      if (!isDesktopHost()) return false;
      try {
        return (await invokeCommand<boolean>("check_drumvale_image")) === true;
      } catch (error) {
        console.error("Failed to check image:", error);
        return false;
      }
    },
    checkBrowserSandboxImage: async () => {
      if (!isDesktopHost()) return false;
      try {
        return (await invokeCommand<boolean>("check_browser_sandbox_image")) === true;
      } catch (error) {
        console.error("Failed to check browser sandbox image:", error);
        return false;
      }
    },
    buildDrumvaleImage: async () => {
      if (!isDesktopHost()) throw "Image building requires the desktop application";
      return call<string>("build image", "build_drumvale_image");
    },
    buildBrowserSandboxImage: async () => {
      if (!isDesktopHost()) throw "Image building requires the desktop application";
      return call<string>("build browser sandbox image", "build_browser_sandbox_image");
    },
    getDrumvaleCoreDir: async () => {
      if (!isDesktopHost()) return "";
      return call<string>("get core directory", "get_drumvale_core_dir");
    },
  };
});
