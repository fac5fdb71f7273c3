// The interface's shared state: one store made of the areas' slices. Every page reads
// gateway, channel, skill and container state here, so one refresh updates them all.
import { create } from "zustand";
import { createAccountSlice, type AccountSlice } from "../features/account/accountSlice";
import { createChannelsSlice, type ChannelsSlice } from "../features/channels/channelsSlice";
import { createConfigSlice, type ConfigSlice } from "../features/config/configSlice";
import { createGatewaySlice, type GatewaySlice } from "../features/gateway/gatewaySlice";
import { createInstallSlice, type InstallSlice } from "../features/install/installSlice";
import { createContainersSlice, type ContainersSlice } from "../features/sandbox/containersSlice";
import { createDockerSlice, type DockerSlice } from "../features/sandbox/dockerSlice";
import { createQemuSlice, type QemuSlice } from "../features/sandbox/qemuSlice";
import { createSkillsSlice, type SkillsSlice } from "../features/skills/skillsSlice";

export type { ChannelInfo } from "../features/channels/channelsCommands";
export type { GatewayConfig } from "../features/config/configCommands";
export type { DesiredGatewayState, GatewayStatus, RunMode } from "../features/gateway/gatewayCommands";
export type { EnvironmentInfo } from "../features/install/installCommands";
export type { ContainerInfo, DockerStatus, HardwareInfo, QemuInstallStatus } from "../features/sandbox/sandboxCommands";
export type { SkillInfo } from "../features/skills/skillsCommands";
export {
  RESTART_REFRESH_MS,
  START_LIMIT_MS,
  STOP_REFRESH_MS,
} from "../features/gateway/gatewaySlice";
export { CONTAINER_RESTART_REFRESH_MS, CONTAINER_START_STOP_REFRESH_MS } from "../features/sandbox/containersSlice";

export interface AppState
  extends InstallSlice,
    GatewaySlice,
    ChannelsSlice,
    SkillsSlice,
    ConfigSlice,
    ContainersSlice,
    DockerSlice,
    QemuSlice,
    AccountSlice {}

export const useAppStore = create<AppState>()((...a) => ({
  ...createInstallSlice(...a),
  ...createGatewaySlice(...a),
  ...createChannelsSlice(...a),
  ...createSkillsSlice(...a),
  ...createConfigSlice(...a),
  ...createContainersSlice(...a),
  ...createDockerSlice(...a),
  ...createQemuSlice(...a),
  ...createAccountSlice(...a),
}));
