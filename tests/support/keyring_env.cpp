/*
 * Runs a message bus and a keyring daemon as child processes for a test and points the process at
 * them through DBUS_SESSION_BUS_ADDRESS. The bus comes first, because its address is read back
 * from a file and exported before the keyring daemon is forked and inherits it. Start-up then
 * polls the bus until the Secret Service name has an owner. The child pids and the address are the
 * state shared between starting and stopping, and a process-wide flag lets only the first keyring
 * fixture in a process go ahead.
 */
#include "support/keyring_env.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

namespace kestrun::testing {

namespace {

using namespace std::chrono_literals;
// One budget for both daemons: the deadline is fixed once, after the bus is forked, so a bus that
// takes 10 s leaves the keyring 5 s.
constexpr auto kStartLimit = 15s;
constexpr const char* kTestPassword = "kestrun-test-keyring-password";

// Splits PATH at colons and answers the first executable match. Empty entries are skipped, not
// read as the current folder: "/a::/b" tries /a, skips the entry at index 3, then tries /b.
std::optional<fs::path> find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

// fork + exec in `dir`, the child dying with us; stdout and stderr to `log`, stdin from
// `input_fd` (or /dev/null).
pid_t start_daemon(const std::vector<std::string>& argv, const fs::path& dir, const fs::path& log, int input_fd) {
    // Taken before the fork so that the child can tell whether its parent is still the same one.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl; if it died earlier, the child
    // has been reparented and must end itself here.
    if (::getppid() != parent) ::_exit(127);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    // The keyring's control socket goes in $XDG_RUNTIME_DIR/keyring; a socket path must
    // fit in 107 bytes, so the runtime folder is named relative to the working folder.
    ::setenv("XDG_RUNTIME_DIR", "run", 1);
    ::unsetenv("GNOME_KEYRING_CONTROL");
    const int in = input_fd >= 0 ? input_fd : ::open("/dev/null", O_RDONLY);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::setpgid(0, 0);
    // The pointers borrow from `argv`, which outlives the call to execv; the closing null marks
    // the end of the list.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
}

// Does not block: waitpid answers 0 while the child runs. A true answer has also reaped the child,
// so the caller must forget the pid, which the system may then give to another process.
bool exited(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

void stop_daemon(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    // Up to 200 waits of 10 ms, about 2 s, for the daemon to end by itself after SIGTERM.
    for (int i = 0; i < 200 && !exited(pid); ++i) std::this_thread::sleep_for(10ms);
    // Signal 0 only probes. A child reaped in the loop no longer exists and the probe fails; one
    // still running is killed and then reaped with a blocking wait.
    if (::kill(pid, 0) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    // Written through the reference, so a later stop, such as the destructor's after TearDown,
    // does nothing for this daemon.
    pid = -1;
}

// Asks the bus itself over a short-lived connection of its own, separate from the one libsecret
// keeps. A failed connection or call counts as "not owned", so the caller simply polls again.
bool secrets_name_owned(const std::string& address) {
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", "org.freedesktop.secrets"),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    // GLib writes a gboolean, which is an int, so a C++ bool must not be passed here.
    gboolean owned = FALSE;
    if (reply != nullptr) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_clear_error(&error);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return owned != FALSE;
}

std::string tail_of(const fs::path& log) {
    std::string text = slurp(log);
    return text.size() > 600 ? text.substr(text.size() - 600) : text;
}

}  // namespace

// On failure, whatever was already started stays recorded in the members, and stop() or the
// destructor ends it.
std::optional<PrivateSecretService::StartError> PrivateSecretService::start(const fs::path& root) {
    auto dbus_daemon = find_on_path("dbus-daemon");
    auto keyring_daemon = find_on_path("gnome-keyring-daemon");
    if (!dbus_daemon || !keyring_daemon) {
        return StartError{true, "dbus-daemon or gnome-keyring-daemon is not installed (scripts/deps installs them)"};
    }
    const fs::path dir = root / "secret-service";
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);

    // A socket path must fit in 107 bytes; deep build trees get an abstract name instead.
    std::string listen = "unix:path=" + (dir / "bus").string();
    if ((dir / "bus").native().size() > 100) {
        // An abstract name has no file in a private folder to keep it apart, so the pid and a
        // clock reading make it unique.
        listen = "unix:abstract=kestrun-test-bus-" + std::to_string(::getpid()) + "-" +
                 std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    write_text(dir / "bus.conf",
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>session</type>\n"
               "  <listen>" + listen + "</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n"
               "    <allow own=\"*\"/>\n"
               "  </policy>\n"
               "</busconfig>\n");

    const fs::path address_file = dir / "address";
    // Truncated so that the polling below cannot pick up an address left by an earlier run.
    const int address_fd = ::open(address_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const pid_t parent = ::getpid();
    bus_pid_ = ::fork();
    if (bus_pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        const int null_fd = ::open("/dev/null", O_RDWR);
        const int log = ::open((dir / "dbus.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(null_fd, 0);
        ::dup2(address_fd, 1);
        ::dup2(log, 2);
        ::setpgid(0, 0);
        // With --nofork the daemon stays in this process, so `bus_pid_` remains the pid to watch
        // and stop.
        const std::string config = "--config-file=" + (dir / "bus.conf").string();
        ::execl(dbus_daemon->c_str(), dbus_daemon->c_str(), "--nofork", config.c_str(), "--print-address=1",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(address_fd);
    if (bus_pid_ < 0) return StartError{false, "fork failed"};

    const auto limit = std::chrono::steady_clock::now() + kStartLimit;
    for (;;) {
        std::string text = slurp(address_file);
        // The newline shows that the whole address has been written; a partial line is left for
        // the next poll.
        if (auto nl = text.find('\n'); nl != std::string::npos) {
            address_ = text.substr(0, nl);
            break;
        }
        if (exited(bus_pid_)) {
            // Already reaped by exited(), so stop() must not signal this pid.
            bus_pid_ = -1;
            return StartError{false, "dbus-daemon ended: " + tail_of(dir / "dbus.log")};
        }
        if (std::chrono::steady_clock::now() > limit) return StartError{false, "dbus-daemon printed no address"};
        std::this_thread::sleep_for(5ms);
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);

    int password[2];
    // Close-on-exec keeps the write end out of the daemon; holding it, the daemon would never see
    // the end of its own input.
    if (::pipe2(password, O_CLOEXEC) != 0) return StartError{false, "pipe failed"};
    // The child's stdin is a dup2 copy, so the close-on-exec flag does not reach it.
    keyring_pid_ = start_daemon({keyring_daemon->string(), "--foreground", "--unlock", "--components=secrets"},
                                dir, dir / "keyring.log", password[0]);
    ::close(password[0]);
    const std::string secret = kTestPassword;
    [[maybe_unused]] auto written = ::write(password[1], secret.data(), secret.size());
    ::close(password[1]);
    if (keyring_pid_ < 0) return StartError{false, "fork failed"};

    // A running daemon is not yet a usable one: owning the name is what lets libsecret calls reach
    // it.
    while (!secrets_name_owned(address_)) {
        if (exited(keyring_pid_)) {
            keyring_pid_ = -1;
            return StartError{false, "gnome-keyring-daemon ended: " + tail_of(dir / "keyring.log")};
        }
        if (std::chrono::steady_clock::now() > limit) {
            return StartError{false, "gnome-keyring-daemon did not take the Secret Service name: " +
                                         tail_of(dir / "keyring.log")};
        }
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

// Ends the keyring before the bus it is connected to. Both TearDown and the destructor call this,
// so it must also cope with nothing being left to stop.
void PrivateSecretService::stop() {
    // libsecret keeps one connection to the Secret Service per process; drop it so that a
    // later test in the same process connects afresh.
    secret_service_disconnect();
    stop_daemon(keyring_pid_);
    stop_daemon(bus_pid_);
    if (!address_.empty()) {
        const char* current = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        // Unset only while it still holds this bus's address, so a value set since then by other
        // code survives.
        if (current != nullptr && address_ == current) ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        address_.clear();
    }
}

namespace {
// Never reset, since stopping the daemons does not give the process a fresh start.
bool started_in_this_process = false;
}

bool secret_service_connection_cached() { return started_in_this_process; }

void KeyringEnv::SetUp() {
    ScratchEnv::SetUp();
    if (started_in_this_process) {
        GTEST_SKIP() << "a keyring test needs a process of its own (libsecret keeps its first bus "
                        "connection); ctest runs each test so, by hand use --gtest_filter";
    }
    // Set before the attempt, so a start that fails also makes later keyring tests in this process
    // skip.
    started_in_this_process = true;
    if (auto error = keyring.start(root)) {
        if (error->missing_program) GTEST_SKIP() << error->text;
        FAIL() << "private Secret Service: " << error->text;
    }
}

// The daemons keep their files under the scratch root, so they end before the base fixture's
// teardown.
void KeyringEnv::TearDown() {
    keyring.stop();
    ScratchEnv::TearDown();
}

}  // namespace kestrun::testing
