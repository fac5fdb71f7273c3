#include "platform/attached_child.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "platform/wait_status_linux.h"

extern char** environ;

namespace kestrun::platform {

Result<ExitStatus> run_attached(const std::filesystem::path& program, const std::vector<std::string>& args) {
    std::vector<std::string> storage;
    storage.push_back(program.string());
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Our standard streams only; no other descriptor of ours reaches the child.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail(os_error_text(rc));

    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) return fail(os_error_text(errno));
    return exit_status_from_wait(status);
}

}  // namespace kestrun::platform
