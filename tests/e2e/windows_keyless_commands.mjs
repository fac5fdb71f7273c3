// What the Windows panel under Wine is asked of its commands without keys: every such
// command of tests/shell/command_list.json has one row here. A row either runs, with
// what its answer must be, or says why it is not run.
//
// A running row's answer is first checked against the command's listed result kind, then
// against the row: `value` (the exact value), `check(value, places, answers)` (an
// assertion of its own, given the scratch's Windows paths and the answers so far),
// `error` (the exact error text) or `errorPrefix`. `writes` rows change files of the
// scratch and run after every reading row. The panel runs with its profile (its home and
// application data) in the scratch, no bundled resources, and its one outside peer (the
// China network probe) at a closed loopback port.
import assert from "node:assert/strict";

// Why a command is not run.
const ENDS_PROCESSES = "ends processes: the gateway's (its tree and the owners of ports 18789/18791)";
const INSTALLS = "installs software: runs npm or an installer, changes the user's PATH";
const DOWNLOADS = "installs software downloaded from the real network";
const DOCKER_CHANGES = "changes Docker: builds or loads images, starts Docker Desktop";
const ENDS_VM = "ends the QEMU sandbox's process and deletes its runtime from the install root";
const REMOVES_SOFTWARE = "removes installed software (bun remove -g, the search tool's launcher and indexes)";
const DAEMON = "installs the gateway as a system service (drumvale onboard --install-daemon)";
const CREDENTIAL_STORE = "deletes an entry of the credential store, which lies outside the scratch (Wine's registry)";

const dockerMissing = {
  installed: false,
  version: null,
  running: false,
  error: "Docker not found. Please install Docker Desktop.",
};

export const keylessCommands = {
  // The panel's own small commands.
  clear_crash_session: { notRun: CREDENTIAL_STORE },
  get_autostart: { run: { value: false } },
  get_home_dir: { run: { check: (home, s) => assert.equal(home, s.home) } },
  get_hostname: { run: { check: (name) => assert.match(name, /^[^\s\\/]+$/) } },
  // The credential store is Wine's, shared with the other tests under Wine: any entry.
  load_crash_session: { run: {} },
  test_invoke: { run: { value: "Invoke is working!" } },

  // The gateway's configuration, channels and skills.
  config_exists: { run: { value: false } },
  get_config_path_info: { run: { check: (path, s) => assert.equal(path, `${s.state}\\drumvale.json`) } },
  read_drumvale_config: { run: { value: {} } },
  get_supported_channels: { run: { check: (rows) => assert.ok(rows.length > 0 && rows.every((r) => r.name && r.label)) } },
  // Every catalogue channel, none linked; the bundled skills, all on. The live lists fall
  // back to the same when the gateway's command line is not installed.
  list_channels: { run: { check: (rows) => assert.ok(rows.length > 0 && rows.every((r) => r.accounts.length === 0)) } },
  list_channels_live: { run: { check: (rows, s, answers) => assert.deepEqual(rows, answers.list_channels) } },
  list_skills: { run: { check: (rows) => assert.ok(rows.length > 0 && rows.every((r) => r.bundled && r.enabled)) } },
  list_skills_live: { run: { check: (rows, s, answers) => assert.deepEqual(rows, answers.list_skills) } },

  // The gateway.
  get_desired_gateway_state: { run: { value: "unknown" } },
  get_run_mode: { run: { value: "native" } },
  stop_gateway: { notRun: ENDS_PROCESSES },
  check_drumvale_status: { run: { value: "Gateway: not running" } },
  get_gateway_status: {
    run: {
      check: (status) =>
        assert.deepEqual({ ...status, seq: 0 }, {
          running: false, native_running: false, pid: null, port: null, mode: null, uptime: null,
          channels_connected: 0, channels_total: 0, version: null, daemon_installed: false, run_mode: "native",
          container_count: 0, containers_running: 0, seq: 0,
          gateway_package: "missing", port_taken: null,
        }),
    },
  },
  is_gateway_port_alive: { run: { value: false } },
  install_daemon: { notRun: DAEMON },
  uninstall_daemon: { run: { error: "Daemon management not supported on this platform" } },
  get_gateway_token: { run: { value: null } },
  clear_active_msg_meta: { run: { value: null, writes: true } },
  read_active_msg_meta: { run: { value: null } },
  read_forwarded_subagent_runs: { run: { value: null } },
  read_subagent_runs: { run: { value: null } },

  // The install root and the first-run setup.
  check_bundled_resources: { run: { value: false } },
  check_drumvale_dependencies: { run: { value: false } },
  check_environment: {
    run: {
      check: (env, s) =>
        assert.deepEqual(env, {
          os: "windows", arch: "x86_64", node_installed: false, node_version: null, node_meets_minimum: false,
          npm_installed: true, npm_version: "bundled", drumvale_installed: false, drumvale_version: null,
          config_exists: false, config_path: `${s.state}\\drumvale.json`, daemon_installed: false,
          gateway_running: false, needs_setup: true, docker_installed: false, docker_version: null,
          docker_running: false, run_mode: "native",
        }),
    },
  },
  check_system: {
    run: {
      check: (info, s) =>
        assert.deepEqual(info, {
          os: "windows", arch: "x86_64", node_installed: false, node_version: null, npm_installed: false,
          npm_version: null, drumvale_installed: false, drumvale_version: null, home_dir: s.home,
          recommended_install_path: `${s.home}/.drumvale`,
        }),
    },
  },
  // Four wmic queries. Wine's wmic answers in UTF-16 tables (no "/value", no "where"),
  // so the values are the defaults here; what counts is that the answer comes.
  detect_hardware: {
    run: {
      check: (info) => {
        assert.equal(info.cpu_arch, "x86_64");
        assert.equal(info.is_apple_silicon, false);
        assert.ok(["full", "basic", "off"].includes(info.recommended_mode));
      },
    },
  },
  get_bundled_manifest: { run: { value: null } },
  // The node runtime's place follows the install root's layout, still the Linux one
  // (node\bin\node) on this build; only its folder is asked here.
  get_bundled_paths: {
    run: {
      check: (paths, s) =>
        assert.deepEqual({ ...paths, node_path: paths.node_path.startsWith(`${s.localData}\\Kestrun\\node\\`) }, {
          install_dir: `${s.localData}\\Kestrun`,
          node_path: true,
          drumvale_path: `${s.localData}\\Kestrun\\drumvale`,
          bin_dir: `${s.localData}\\Kestrun\\bin`,
        }),
    },
  },
  get_node_install_instructions: {
    run: { value: "Download and install from: https://nodejs.org/en/download\n\nOr use winget:\nwinget install OpenJS.NodeJS.LTS" },
  },
  install_bundled_drumvale: { notRun: INSTALLS },
  install_drumvale: { notRun: INSTALLS },
  install_nodejs: { notRun: DOWNLOADS },
  is_bundled_drumvale_installed: { run: { value: false } },
  is_bundled_node_installed: { run: { value: false } },
  is_wizard_completed: { run: { value: false } },
  mark_wizard_completed: { run: { value: null, writes: true } },
  needs_initial_setup: { run: { value: true } },
  run_offline_install: { notRun: INSTALLS },

  // Docker and the QEMU sandbox.
  build_browser_sandbox_image: { notRun: DOCKER_CHANGES },
  build_drumvale_image: { notRun: DOCKER_CHANGES },
  check_browser_sandbox_image: { run: { value: false } },
  check_docker_installed: { run: { value: dockerMissing } },
  check_drumvale_image: { run: { value: false } },
  check_qemu_installed: {
    run: {
      // Nothing in place and no digest configured: both files Safe Mode would fetch are named.
      value: {
        qemu_installed: false, vm_image_installed: false, qemu_version: null, image_version: null, accel: "tcg", accel_available: false,
        missing_digests: [
          { file: "qemu-9.2.0-win-x64.zip", setting: "KESTRUN_QEMU_RUNTIME_SHA256" },
          { file: "kestrun-vm-1.0.0-x86_64.qcow2", setting: "KESTRUN_QEMU_IMAGE_SHA256" },
        ],
      },
    },
  },
  detect_china_network: { run: { value: false } },
  get_china_mirrors: { run: { check: (rows) => assert.ok(rows.length > 0) } },
  get_docker_install_instructions: { run: { check: (text) => assert.match(text, /Docker Desktop/) } },
  get_drumvale_core_dir: { run: { check: (dir, s) => assert.equal(dir, `${s.state}\\docker`), writes: true } },
  get_hardware_info: {
    run: { value: { cpu_cores: 4, cpu_model: "Unknown", memory_total_gb: 8, memory_available_gb: 4, recommended_instances: 2 } },
  },
  get_next_available_port: { run: { value: 18789 } },
  get_qemu_vm_status: { run: { value: { running: false, pid: null, port: 18789, accel: "tcg", uptime_secs: null } } },
  list_containers: { run: { value: [] } },
  load_bundled_docker_image: { notRun: DOCKER_CHANGES },
  pull_drumvale_image: { run: { error: "Official setup uses local builds. Use 'Build Image' instead." } },
  start_docker: { notRun: DOCKER_CHANGES },
  stop_qemu_vm: { notRun: ENDS_VM },
  uninstall_qemu: { notRun: ENDS_VM },

  // Documents, the search tool, employees and the task workspace.
  check_doc_tools: {
    run: {
      check: (rows) => {
        assert.deepEqual(rows.map((r) => r.command), ["pdftotext", "antiword", "unrtf", "ssconvert", "7z"]);
        assert.ok(rows.every((r) => r.installed === false));
      },
    },
  },
  check_qmd_status: { run: { value: { installed: false, version: null, path: null } } },
  install_doc_tools: { notRun: INSTALLS },
  list_local_employees: { run: { value: [] } },
  read_task_progress: { run: { value: null } },
  uninstall_qmd: { notRun: REMOVES_SOFTWARE },

  // The account's own data.
  check_local_memory_files: { run: { value: 0 } },
  get_api_preference: { run: { value: "smart-routing" } },
  get_missing_api_keys: { run: { value: [] } },
  get_supported_apis: { run: { check: (rows) => assert.ok(rows.length > 0) } },
  get_user_api_keys: { run: { value: [] } },
};
