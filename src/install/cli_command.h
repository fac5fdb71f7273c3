#pragma once
// The gateway's own command line (its CLI), run by the channel and skill commands.
#include <string>
#include <string_view>
#include <vector>

#include "shell/runners.h"

namespace kestrun::install {

// The environment variable that carries the secret arguments into the CLI's process.
inline constexpr std::string_view kCliSecretArgsVariable = "KESTRUN_CLI_SECRET_ARGS";

// The gateway's command line: the private runtime on the installed package when both
// exist, else the bare `drumvale` from the search path.
//
// `secret_args` (channel tokens) reach the CLI's `process.argv` right after `args`, as if
// they stood there, but never the argument vector of the process, which any local user
// can read (`/proc/PID/cmdline`, `ps`). They travel in the environment, which only the
// same user can read, as a JSON array in kCliSecretArgsVariable; a small preload module
// (Node's `--import` with a `data:` URL: on node's argument vector for the private
// runtime, in NODE_OPTIONS for the bare command) moves them onto `process.argv` and
// deletes the variable before the CLI's own module runs, so nothing the CLI starts
// inherits it. Without secret arguments there is neither preload nor variable.
Command gateway_cli_command(const std::vector<std::string>& args, const std::vector<std::string>& secret_args = {});

}  // namespace kestrun::install
