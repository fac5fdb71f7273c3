// The commands of the isolated run modes the store calls: containers and their images,
// Docker, the machine's hardware and the QEMU runtime.
import type { Command, NoArgs } from "../../lib/hostBridge/commandMap";

export interface DockerStatus {
  installed: boolean;
  version: string | null;
  running: boolean;
  error: string | null;
}

// A registry mirror offered to users in China.
export interface DockerMirror {
  name: string;
  url: string;
}

// The fixed summary of the host's resources that get_hardware_info answers.
export interface HostResources {
  cpu_cores: number;
  cpu_model: string;
  memory_total_gb: number;
  memory_available_gb: number;
  recommended_instances: number;
}
export type HardwareInfo = HostResources;

// Records whose members the store passes through.
export type ContainerInfo = Record<string, unknown>;
export type QemuInstallStatus = Record<string, unknown>;
// An entry of the check's `missing_digests`: a file the sandbox installation refuses to
// download because no valid SHA-256 digest is configured for it; `setting` is the
// environment variable that gives the digest.
export interface MissingDigest {
  file: string;
  setting: string;
}

export interface SandboxCommands {
  // containers
  list_containers: Command<NoArgs, ContainerInfo[]>;
  create_container: Command<{ config: unknown }, unknown>;
  start_container: Command<{ id: string }, unknown>;
  stop_container: Command<{ id: string }, unknown>;
  restart_container: Command<{ id: string }, unknown>;
  remove_container: Command<{ id: string; force?: boolean }, unknown>;
  get_container_logs: Command<{ id: string; lines?: number }, string>;
  get_next_available_port: Command<NoArgs, number>;
  get_drumvale_core_dir: Command<NoArgs, string>;
  // the message bridge's container gateway settings
  initialize_drumvale_config: Command<{ containerName?: string; kestrunToken: string }, unknown>;

  // images
  pull_drumvale_image: Command<NoArgs, unknown>;
  check_drumvale_image: Command<NoArgs, boolean>;
  check_browser_sandbox_image: Command<NoArgs, boolean>;
  build_drumvale_image: Command<NoArgs, string>;
  build_browser_sandbox_image: Command<NoArgs, string>;

  // Docker and the machine
  check_docker_installed: Command<NoArgs, DockerStatus>;
  start_docker: Command<NoArgs, string>;
  wait_for_docker: Command<{ timeoutSecs?: number }, boolean>;
  get_hardware_info: Command<NoArgs, HardwareInfo>;
  get_docker_install_instructions: Command<NoArgs, string>;

  // registry mirrors (no screen calls these)
  get_china_mirrors: Command<NoArgs, DockerMirror[]>;
  // Docker Engine: what to do next ("Registry mirror saved to … Restart Docker …"); Docker Desktop: null.
  configure_docker_mirror: Command<{ mirrorUrl: string }, string | null>;
  detect_china_network: Command<NoArgs, boolean>;

  // QEMU
  check_qemu_installed: Command<NoArgs, QemuInstallStatus>;
  install_qemu_runtime: Command<{ useChinaMirror?: boolean }, unknown>;
  uninstall_qemu: Command<NoArgs, unknown>;

  // not called by the page
  load_bundled_docker_image: Command<NoArgs, string>;
  pull_drumvale_image_with_progress: Command<{ useMirror?: boolean }, string>;
  get_qemu_vm_status: Command<NoArgs, unknown>;
  start_qemu_vm: Command<{ port?: number }, unknown>;
  stop_qemu_vm: Command<NoArgs, unknown>;
}
