// The installation's commands (src/install/commands.cpp and runtime_commands.cpp) and the
// environment check the store calls.
import type { Command, NoArgs } from "../../lib/hostBridge/commandMap";
import type { RunMode } from "../gateway/gatewayCommands";

// What the environment check found; the store reads only the run mode.
export type EnvironmentInfo = { run_mode?: RunMode } & Record<string, unknown>;

// What the first-run setup does (src/install/setup/initial_setup.h).
export interface SetupOptions {
  install_node: boolean;
  install_drumvale: boolean;
  install_daemon: boolean;
  ai_provider?: string | null;
  api_key?: string | null;
  channels: string[];
  run_mode?: RunMode | null;
}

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

  // the global runtime, the first-run setup and the wizard
  detect_hardware: Command<NoArgs, unknown>;
  check_system: Command<NoArgs, unknown>;
  needs_initial_setup: Command<NoArgs, boolean>;
  run_initial_setup: Command<{ options: SetupOptions }, unknown>;
  install_nodejs: Command<NoArgs, unknown>;
  install_drumvale: Command<NoArgs, unknown>;
  get_node_install_instructions: Command<NoArgs, string>;
  is_wizard_completed: Command<NoArgs, boolean>;
  mark_wizard_completed: Command<NoArgs, unknown>;
  run_onboard: Command<{ installDaemon: boolean }, unknown>;
  run_offline_install: Command<NoArgs, unknown>;
}
