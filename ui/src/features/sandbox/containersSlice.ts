// The containers' part of the store: the list of gateway containers, the actions on one
// container with their follow-up refreshes, and the images they run.
import { desktopOnly, invokeCommand } from "../../lib/hostBridge/hostBridge";
import { after, commandCall, refresher, type Slice } from "../../store/sliceTools";
import type { ContainerInfo } from "./sandboxCommands";

// Waits of the follow-ups, in milliseconds.
export const CONTAINER_START_STOP_REFRESH_MS = 1000;
export const CONTAINER_RESTART_REFRESH_MS = 2000;

// Answered port outside the desktop host: the gateway's own.
const GATEWAY_PORT = 18789;

export interface ContainersSlice {
  containers: ContainerInfo[];
  containersLoading: boolean;

  refreshContainers: () => Promise<void>;
  createContainer: (config: unknown, token?: string | null) => Promise<unknown>;
  startContainer: (id: string) => Promise<void>;
  stopContainer: (id: string) => Promise<void>;
  restartContainer: (id: string) => Promise<void>;
  removeContainer: (id: string, force?: boolean) => Promise<void>;
  getContainerLogs: (id: string, lines?: number) => Promise<string | undefined>;
  getNextAvailablePort: () => Promise<number | undefined>;
  getDrumvaleCoreDir: () => Promise<string | undefined>;
  pullDrumvaleImage: () => Promise<void>;
  checkDrumvaleImage: () => Promise<boolean>;
  checkBrowserSandboxImage: () => Promise<boolean>;
  buildDrumvaleImage: () => Promise<string | undefined>;
  buildBrowserSandboxImage: () => Promise<string | undefined>;
}

// The fallback of the actions that refuse outside the host: a rejection with the text.
const refuse = (text: string) => (): never => {
  throw text;
};

export const createContainersSlice: Slice<ContainersSlice> = (set, get) => {
  const refreshAfter = (ms: number) => after(ms, () => void get().refreshContainers());

  // An image check: true only for the answer true; a failure logs and answers false.
  const imageCheck = (cmd: "check_drumvale_image" | "check_browser_sandbox_image", failure: string) =>
    desktopOnly(false, async () => {
      try {
        return (await invokeCommand(cmd)) === true;
      } catch (error) {
        console.error(failure, error);
        return false;
      }
    });

  return {
    containers: [],
    containersLoading: false,

    refreshContainers: refresher(
      set,
      "containersLoading",
      () => invokeCommand("list_containers"),
      "Failed to list containers:",
      (containers) => set({ containers }),
    ),
    createContainer: desktopOnly(
      refuse("Container management requires the desktop application"),
      async (config: unknown, token?: string | null) => {
        // The token goes along as it always has; the command reads only `config`.
        const args = { config, kestrunToken: token ?? undefined };
        const answer = await commandCall("create container", "create_container", args);
        await get().refreshContainers();
        return answer;
      },
    ),
    startContainer: desktopOnly(undefined, async (id: string) => {
      await commandCall("start container", "start_container", { id });
      refreshAfter(CONTAINER_START_STOP_REFRESH_MS);
    }),
    stopContainer: desktopOnly(undefined, async (id: string) => {
      await commandCall("stop container", "stop_container", { id });
      refreshAfter(CONTAINER_START_STOP_REFRESH_MS);
    }),
    restartContainer: desktopOnly(undefined, async (id: string) => {
      await commandCall("restart container", "restart_container", { id });
      refreshAfter(CONTAINER_RESTART_REFRESH_MS);
    }),
    removeContainer: desktopOnly(undefined, async (id: string, force = false) => {
      await commandCall("remove container", "remove_container", { id, force });
      await get().refreshContainers();
    }),
    getContainerLogs: desktopOnly("", (id: string, lines = 200) =>
      commandCall("get container logs", "get_container_logs", { id, lines }),
    ),
    getNextAvailablePort: desktopOnly(GATEWAY_PORT, () => commandCall("get next available port", "get_next_available_port")),
    getDrumvaleCoreDir: desktopOnly("", () => commandCall("get core directory", "get_drumvale_core_dir")),

    pullDrumvaleImage: desktopOnly(undefined, async () => {
      await commandCall("pull image", "pull_drumvale_image");
    }),
    checkDrumvaleImage: imageCheck("check_drumvale_image", "Failed to check image:"),
    checkBrowserSandboxImage: imageCheck("check_browser_sandbox_image", "Failed to check browser sandbox image:"),
    buildDrumvaleImage: desktopOnly(refuse("Image building requires the desktop application"), () =>
      commandCall("build image", "build_drumvale_image"),
    ),
    buildBrowserSandboxImage: desktopOnly(refuse("Image building requires the desktop application"), () =>
      commandCall("build browser sandbox image", "build_browser_sandbox_image"),
    ),
  };
};
