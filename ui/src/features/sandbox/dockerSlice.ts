// Docker's part of the store: whether Docker is there and runs, starting it and waiting
// for it, and the machine's hardware.
import { desktopOnly } from "../../lib/hostBridge/hostBridge";
import { commandCall, type Slice } from "../../store/sliceTools";
import type { DockerStatus, HardwareInfo } from "./sandboxCommands";

export interface DockerSlice {
  dockerStatus: DockerStatus | null;
  hardwareInfo: HardwareInfo | null;

  checkDockerStatus: () => Promise<DockerStatus | undefined>;
  startDocker: () => Promise<string | undefined>;
  waitForDocker: (timeoutSecs?: number) => Promise<boolean | undefined>;
  getHardwareInfo: () => Promise<HardwareInfo | null | undefined>;
}

export const createDockerSlice: Slice<DockerSlice> = (set, get) => ({
  dockerStatus: null,
  hardwareInfo: null,

  checkDockerStatus: desktopOnly(
    (): DockerStatus => ({ installed: false, version: null, running: false, error: null }),
    async () => {
      const status = await commandCall("check Docker status", "check_docker_installed");
      set({ dockerStatus: status ?? null });
      return status;
    },
  ),
  startDocker: desktopOnly("", () => commandCall("start Docker", "start_docker")),
  waitForDocker: desktopOnly(false, async (timeoutSecs = 60) => {
    const ready = await commandCall("wait for Docker", "wait_for_docker", { timeoutSecs });
    if (ready === true) await get().checkDockerStatus();
    return ready;
  }),
  getHardwareInfo: desktopOnly(null, async () => {
    const info = await commandCall("get hardware info", "get_hardware_info");
    set({ hardwareInfo: info ?? null });
    return info;
  }),
});
