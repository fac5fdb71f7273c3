#pragma once
// Docker registry mirrors for users in mainland China, the user's Docker daemon
// configuration, and a quick test of whether a well-known host in China answers fast.
#include <optional>
#include <string>
#include <vector>

#include "base/outcome.h"
#include "sandbox/docker/flavour.h"

namespace kestrun::sandbox {

// One row of the mirror table: {name, url}.
struct DockerMirror {
    std::string name;
    std::string url;

    ordered_json to_json() const;
};

// Alibaba Cloud, Tencent Cloud, NetEase, in that order; the addresses are the settings
// DOCKER_MIRROR_ALIYUN_URL, DOCKER_MIRROR_TENCENT_URL and DOCKER_MIRROR_NETEASE_URL.
std::vector<DockerMirror> china_mirrors();

// An absolute "https://" address with a host and no white space or control character.
bool is_acceptable_mirror_url(std::string_view url);

// Sets "registry-mirrors" of the daemon's configuration file (flavour.h) to [url],
// keeping every other member; the file is replaced atomically (a system file through
// sudo or pkexec when the panel is not root). A file that cannot be read or is not a JSON
// object is left as it is. Answers what the user must do next: nothing for Docker
// Desktop, else "Registry mirror saved to {file}. Restart Docker to use it: {command}".
// Errors: "Invalid mirror URL: {}", "Cannot find home directory", "Failed to read Docker
// config: {}", "Failed to parse Docker config: {}", "Failed to serialize config: {}",
// "Failed to write Docker config: {}".
Result<std::optional<std::string>> configure_docker_mirror(const std::string& url, const DockerDaemonConfig& config);
Result<std::optional<std::string>> configure_docker_mirror(const std::string& url);

// True when curl connects to CHINA_NETWORK_PROBE_URL in under one second.
bool detect_china_network();

// The judgement of curl's output: a decimal number below 1.0.
bool is_fast_connect_time(std::string_view output);

}  // namespace kestrun::sandbox
