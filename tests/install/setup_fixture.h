#pragma once
// Shared pieces of the setup and global-road tests: the fake node, npm and drumvale first
// on PATH, their run log, a loopback stand-in for the Node.js distribution site, and the
// progress events in a comparable form.
#include <httplib.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "install_fixture.h"
#include "platform/sha256.h"
#include "support/release_keys.h"

namespace kestrun::testing {

inline fs::path fake_tools_dir() { return fs::path(KESTRUN_TESTS_SOURCE_DIR) / "fakes" / "fake-tools"; }

// One progress event as (step, progress, message).
struct Seen {
    std::string step;
    uint32_t progress;
    std::string message;
    bool operator==(const Seen&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Seen& s) {
    return out << "(" << s.step << ", " << s.progress << ", " << s.message << ")";
}

inline std::vector<Seen> progress_events(const RecordingEmitter& events, const std::string& name) {
    std::vector<Seen> out;
    for (const auto& [event, payload] : events.events()) {
        if (event == name) out.push_back({payload["step"], payload["progress"], payload["message"]});
    }
    return out;
}

// Serves fixed answers by path on loopback; every other path is a 404.
class StaticServer {
public:
    StaticServer() {
        server_.set_tcp_nodelay(true);
        server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            requests_.push_back(req.path);
            auto found = files_.find(req.path);
            if (found == files_.end()) {
                res.status = 404;
                res.set_content("nothing here", "text/plain");
                return;
            }
            res.status = found->second.first;
            res.set_content(found->second.second, "application/octet-stream");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    ~StaticServer() {
        server_.stop();
        thread_.join();
    }
    void put(const std::string& path, std::string body, int status = 200) {
        std::lock_guard lock(mutex_);
        files_[path] = {status, std::move(body)};
    }
    void remove(const std::string& path) {
        std::lock_guard lock(mutex_);
        files_.erase(path);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, std::pair<int, std::string>> files_;
    std::vector<std::string> requests_;
};

// The distribution site with the release's archive and its checksum list, clear-signed
// by the tests' releaser, whose key the panel then trusts (release_keys.h).
class NodeDistSite {
public:
    explicit NodeDistSite(const std::string& archive) : archive_name_(install::node_archive_name()) {
        const std::string dir = "/dist/v22.22.1/";
        server.put(dir + archive_name_, archive);
        platform::Sha256 digest;
        digest.update(archive);
        const auto list = digest.hex_digest() + "  " + archive_name_ + "\n";
        auto& keys = ReleaseTestKeys::get();
        EXPECT_FALSE(keys.releaser().empty()) << "gpg could not make the test keys";
        keys.use();
        server.put(dir + "SHASUMS256.txt", list);
        server.put(checksums_path(), keys.clear_sign(list, keys.releaser()));
        for (const char* setting : {"KESTRUN_NODE_DIST_OFFICIAL_URL", "KESTRUN_NODE_DIST_CHINA_CDN_URL",
                                    "KESTRUN_NODE_DIST_CHINA_ALT_URL"}) {
            setenv(setting, server.base().c_str(), 1);
        }
    }
    ~NodeDistSite() {
        for (const char* setting : {"KESTRUN_NODE_DIST_OFFICIAL_URL", "KESTRUN_NODE_DIST_CHINA_CDN_URL",
                                    "KESTRUN_NODE_DIST_CHINA_ALT_URL"}) {
            unsetenv(setting);
        }
        ReleaseTestKeys::stop_using();
    }
    std::string archive_path() const { return "/dist/v22.22.1/" + archive_name_; }
    // The signed list; without it the plain one beside it is unsigned, so of no use.
    std::string checksums_path() const { return "/dist/v22.22.1/SHASUMS256.txt.asc"; }

    StaticServer server;

private:
    std::string archive_name_;
};

// An install environment whose PATH starts with the fake docker (answering from a
// scenario folder) and the fake tools; PATH and the fakes' controls are put back afterwards.
class SetupEnv : public InstallEnv {
protected:
    static void TearDownTestSuite() { ReleaseTestKeys::discard(); }

    void SetUp() override {
        InstallEnv::SetUp();
        saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        fs::create_directories(root / "docker-bin");
        fs::create_directories(docker_scenario());
        fs::create_symlink(fake_program("fake-docker"), root / "docker-bin/docker");
        setenv("FAKE_DOCKER_SCENARIO", docker_scenario().c_str(), 1);
        setenv("PATH", ((root / "docker-bin").string() + ":" + fake_tools_dir().string() + ":/usr/bin:/bin").c_str(), 1);
        setenv("FAKE_TOOLS_LOG", tools_log().c_str(), 1);
    }
    void TearDown() override {
        site.reset();
        unsetenv("KESTRUN_NPM_CHINA_REGISTRY_URL");
        setenv("PATH", saved_path_.c_str(), 1);
        for (const char* name : {"FAKE_TOOLS_LOG", "FAKE_DOCKER_SCENARIO", "FAKE_NODE_MODE", "FAKE_NODE_OUTPUT", "FAKE_NODE_ERROR",
                                 "FAKE_NPM_MODE", "FAKE_NPM_OUTPUT", "FAKE_NPM_ERROR", "FAKE_DRUMVALE_MODE",
                                 "FAKE_DRUMVALE_OUTPUT", "FAKE_DRUMVALE_ERROR", "FAKE_PNPM_MODE",
                                 "KESTRUN_DEV_CHECKOUT_DIR", "KESTRUN_GLOBAL_DRUMVALE_SPEC"}) {
            unsetenv(name);
        }
        InstallEnv::TearDown();
    }

    fs::path tools_log() const { return root / "tools.log"; }
    fs::path docker_scenario() const { return root / "docker-scenario"; }
    // Every later `docker <verb>` exits with `exit` after writing `err`.
    void docker_answer(const std::string& verb, int exit, const std::string& err) {
        write_text(docker_scenario() / verb / "stdout", "");
        write_text(docker_scenario() / verb / "stderr", err);
        write_text(docker_scenario() / verb / "exit", std::to_string(exit));
    }
    // The fake tools' runs, one "<name> [arg]..." a line.
    std::vector<std::string> tool_runs() const {
        std::vector<std::string> out;
        std::istringstream in(slurp(tools_log()));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    // A login shell reads ~/.profile after /etc/profile; this puts the fakes back first.
    void fakes_in_login_shell() {
        write_text(home() / ".profile", "export PATH=\"" + fake_tools_dir().string() + ":$PATH\"\n");
    }

    // The distribution site with the fixture runtime; the network probe asks it too.
    void start_node_site() {
        site = std::make_unique<NodeDistSite>(build_node_archive(root / "pack", true));
        setenv("KESTRUN_NPM_CHINA_REGISTRY_URL", site->server.base().c_str(), 1);
    }

    App app() {
        App a;
        a.events = events;
        return a;
    }

    std::shared_ptr<RecordingEmitter> events = std::make_shared<RecordingEmitter>();
    std::unique_ptr<NodeDistSite> site;

private:
    std::string saved_path_;
};

}  // namespace kestrun::testing
