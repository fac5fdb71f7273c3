/*
 * Holds what differs between Docker Desktop on Windows and Docker Engine elsewhere: user texts,
 * ways to start the daemon, installation steps and the place of daemon.json. The flavour is chosen
 * once from the operating system and passed to the other functions. Start attempts are only built
 * here, in order of preference, each with the instruction a person can follow instead; running
 * them and waiting for the daemon is the caller's part. The same list then feeds the failure text,
 * so its order also decides which manual command is shown.
 */
#include "sandbox/docker/flavour.h"

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/os_family.h"
#include "platform/paths.h"
#include "platform/process_id.h"
#include "shell/settings.h"

namespace kestrun::sandbox {

namespace {

// The product's texts for Docker Desktop.
constexpr DockerTexts kDesktopTexts{
    "Docker not found. Please install Docker Desktop.",
    "Docker Compose not available. Please update Docker Desktop.",
    "Docker daemon is not running. Please start Docker Desktop.",
    "Docker Desktop starting...",
};
constexpr const char* kDesktopCannotStart = "无法找到 Docker Desktop。请确保已安装 Docker Desktop，或手动启动它。";

constexpr DockerTexts kEngineTexts{
    "Docker not found. Please install Docker Engine.",
    "Docker Compose not available. Please install the Docker Compose plugin.",
    "Docker daemon is not running. Please start the Docker service.",
    "Docker starting...",
};

// The whole script travels as one argument after -Command, so its quotes and spaces are left for
// PowerShell to interpret.
DockerStartAttempt powershell(std::string script) {
    auto command = hidden_command("powershell");
    command.arg("-Command").arg(script);
    return {std::move(command), "Start Docker Desktop from the Start menu"};
}

// `argv` as root: directly, through `sudo -n` or through pkexec; `by_hand` is the line a
// person types for it.
DockerStartAttempt privileged(const std::vector<std::string>& argv, AptAccess access, std::string by_hand) {
    // argv must hold at least the program name, because argv[0] is read in each case.
    Command command;
    switch (access) {
    case AptAccess::Direct: command = hidden_command(argv[0]); break;
    // With -n sudo fails at once when it would need a password, instead of waiting at a prompt
    // that nobody can see.
    case AptAccess::Sudo: command = hidden_command("sudo"); command.arg("-n").arg(argv[0]); break;
    case AptAccess::Pkexec: command = hidden_command("pkexec"); command.arg(argv[0]); break;
    }
    // Starts at 1 because the switch has already placed argv[0], either as the program or as the
    // first word after sudo or pkexec.
    for (size_t i = 1; i < argv.size(); ++i) command.arg(argv[i]);
    return {std::move(command), std::move(by_hand)};
}

}  // namespace

// Anything that is not Windows counts as Engine.
DockerFlavour docker_flavour() {
    return platform::os_family() == platform::OsFamily::Windows ? DockerFlavour::Desktop : DockerFlavour::Engine;
}

// The reference points to a constant with static lifetime, so callers may keep it.
const DockerTexts& docker_texts(DockerFlavour flavour) {
    return flavour == DockerFlavour::Desktop ? kDesktopTexts : kEngineTexts;
}

// The order matters: earlier entries are preferred, and docker_start_failure quotes the first one.
// On Engine the list is empty when neither systemctl nor service exists, which callers must allow
// for.
std::vector<DockerStartAttempt> docker_start_attempts(DockerFlavour flavour, AptAccess access) {
    std::vector<DockerStartAttempt> attempts;
    if (flavour == DockerFlavour::Desktop) {
        if (command_exists("docker")) attempts.push_back(powershell("Start-Process 'Docker Desktop' -ErrorAction SilentlyContinue"));
        // The first two paths are literal; the $env: ones are expanded by PowerShell, which does
        // so only inside double quotes. That is why the script below wraps the path in double
        // quotes and not single ones.
        for (const char* path : {R"(C:\Program Files\Docker\Docker\Docker Desktop.exe)",
                                 R"(C:\Program Files (x86)\Docker\Docker\Docker Desktop.exe)",
                                 R"($env:LOCALAPPDATA\Docker\Docker Desktop.exe)",
                                 R"($env:ProgramFiles\Docker\Docker\Docker Desktop.exe)"}) {
            attempts.push_back(
                powershell(fmt::format("if (Test-Path \"{0}\") {{ Start-Process \"{0}\" }} else {{ exit 1 }}", path)));
        }
        attempts.push_back(powershell("Start-Process 'Docker Desktop'"));
        return attempts;
    }
    // The start is asked for, not waited for (callers wait with wait_for_docker): a daemon
    // that hangs while it starts holds no systemctl, which run as root through sudo or
    // pkexec could not be ended at the call's limit.
    if (command_exists("systemctl"))
        attempts.push_back(privileged({"systemctl", "start", "--no-block", "docker"}, access, "sudo systemctl start docker"));
    // Added after systemctl and not in place of it, so a machine with both commands gets two
    // attempts.
    if (command_exists("service")) attempts.push_back(privileged({"service", "docker", "start"}, access, "sudo service docker start"));
    return attempts;
}

std::string docker_start_failure(DockerFlavour flavour, const std::vector<DockerStartAttempt>& attempts,
                                 const std::optional<std::string>& why) {
    if (flavour == DockerFlavour::Desktop) return kDesktopCannotStart;
    // An empty list still needs a command to suggest, so the systemctl line stands in; otherwise
    // the preferred attempt supplies it.
    const std::string by_hand = attempts.empty() ? "sudo systemctl start docker" : attempts.front().by_hand;
    // The reason is optional: "timed out" gives "Could not start the Docker service (timed out).
    // Start it by hand: ...", and without one the brackets disappear too.
    const std::string because = why ? fmt::format(" ({})", *why) : std::string();
    return fmt::format("Could not start the Docker service{}. Start it by hand: {}", because, by_hand);
}

// The download and repository addresses come from the settings, so they can change without
// touching the text.
std::string docker_install_instructions_for(DockerFlavour flavour) {
    if (flavour == DockerFlavour::Desktop) {
        return "Install Docker Desktop for Windows:\n"
               "1. Download from " +
               settings::get("DOCKER_DESKTOP_DOWNLOAD_URL") +
               "\n"
               "2. Run the installer and follow the prompts\n"
               "3. Enable WSL 2 when prompted\n"
               "4. Restart your computer if required";
    }
    return "Install Docker Engine on Linux:\n"
           "1. Install the packages: sudo apt-get install -y docker.io docker-compose-plugin\n"
           "   (or use Docker's own repository: " +
           settings::get("DOCKER_ENGINE_INSTALL_URL") +
           ")\n"
           "2. Start the service: sudo systemctl enable --now docker\n"
           "3. Let your user reach Docker: sudo usermod -aG docker $USER\n"
           "4. Log out and back in so the group change takes effect";
}

// Picks the file in three steps: Desktop uses the home folder, a rootless Engine the user's
// configuration folder, and any other Engine the system file. A configured path then replaces the
// choice. Only a missing home or configuration folder is an error; whether daemon.json exists is
// not checked.
Result<DockerDaemonConfig> docker_daemon_config(DockerFlavour flavour) {
    DockerDaemonConfig config;
    // Root matters twice below: it rules out the rootless case even when a user socket is present,
    // and it makes the system file reachable without elevation.
    const bool root = platform::running_as_superuser();
    if (flavour == DockerFlavour::Desktop) {
        const auto home = platform::home_dir();
        if (!home) return fail("Cannot find home directory");
        config.path = *home / ".docker" / "daemon.json";
    } else if (auto runtime = platform::env("XDG_RUNTIME_DIR");
               !root && runtime && !runtime->empty() && platform::path_exists(std::filesystem::path(*runtime) / "docker.sock")) {
        // A rootless daemon: the user's own file and the user's own service.
        const auto config_home = platform::config_home_dir();
        if (!config_home) return fail("Cannot find home directory");
        config.path = *config_home / "docker" / "daemon.json";
        // A rootless daemon runs as a user service, so the restart goes through --user and needs
        // no sudo.
        config.restart_hint = "systemctl --user restart docker";
    } else {
        config.path = "/etc/docker/daemon.json";
        // The system file belongs to root, so other users need elevation, by the method stored in
        // access.
        config.needs_privilege = !root;
        config.access = default_apt_access();
        config.restart_hint = "sudo systemctl restart docker";
    }
    // Comes last so that it overrides every case above. Privilege is cleared along with the path,
    // while the restart hint of the detected daemon is kept.
    if (auto configured = settings::get("DOCKER_DAEMON_CONFIG_PATH"); !configured.empty()) {
        config.path = configured;
        config.needs_privilege = false;
    }
    return config;
}

}  // namespace kestrun::sandbox
