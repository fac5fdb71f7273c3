// The installation's commands (src/install/commands.cpp and runtime_commands.cpp) and the
// environment check the store calls.
import type { Command, NoArgs } from "../../modules/hostBridge/commandMap";
import type { RunMode } from "../gateway/gatewayCommands";

// What the environment check found; the store reads only the run mode.
export type EnvironmentInfo = { run_mode?: RunMode } & Record<string, unknown>;

export interface InstallCommands {
  check_environment: Command<NoArgs, EnvironmentInfo>;

  // bundled runtime and gateway
  get_bundled_paths: Command<NoArgs, unknown>;
  is_bundled_node_installed: Command<NoArgs, unknown>;
  is_bundled_drumvale_installed: Command<NoArgs, unknown>;
  get_bundled_manifest: Command<NoArgs, unknown>;
  check_bundled_resources: Command<NoArgs, unknown>;
  install_bundled_drumvale: Command<NoArgs, unknown>;

  // Node.js and the gateway's npm dependencies
  install_bundled_node: Command<{ useChinaMirror?: boolean }, unknown>;
  check_drumvale_dependencies: Command<NoArgs, unknown>;
  install_drumvale_dependencies: Command<{ useChinaMirror?: boolean }, unknown>;
}
