/*
 * Finds the folder of packaged resources, taking a folder as the right one when it contains
 * manifest.json. bundled_resource_dir gathers the inputs (host folder, executable path,
 * environment variable) into a ResourceSearch, and find_resource_dir tries them in a fixed order.
 * Release builds and a configured RESOURCE_DIR leave only the host folder. The one shared state is
 * the set of notices already written, guarded by a mutex.
 */
#include "install/resources.h"

#include <fmt/format.h>

#include <mutex>
#include <set>
#include <string>

#include "install/install_text.h"
#include "install/paths.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "shell/settings.h"

namespace kestrun::install {

namespace {

constexpr const char* kDevSourceVariable = "KESTRUN_DEV_SOURCE_DIR";
constexpr int kDevFolderCount = 6;  // the executable's folder and five ancestors

bool holds_manifest(const fs::path& dir) { return platform::path_exists(dir / "manifest.json"); }

// The folder is looked for at every status read: each notice reaches standard error once.
void notice_once(const std::string& line) {
    static std::mutex lock;
    static std::set<std::string> said;
    {
        std::lock_guard guard(lock);
        // insert reports false for a line already in the set. The guard's scope ends before the
        // write, so the lock is not held during output.
        if (!said.insert(line).second) return;
    }
    stderr_line(line);
}

#ifdef NDEBUG
constexpr bool kDevBuild = false;
#else
constexpr bool kDevBuild = true;
#endif

}  // namespace

Result<fs::path> host_resource_dir() {
    if (auto configured = settings::get("RESOURCE_DIR"); !configured.empty()) return fs::path(configured);
    return TRY(platform::executable_path()).parent_path() / "resources";
}

Result<fs::path> find_resource_dir(const ResourceSearch& search) {
    // This check has to come before the dereference below, since host_dir may carry an error.
    if (!search.host_dir) return fail(fmt::format("Failed to get resource dir: {}", search.host_dir.error()));
    const fs::path& host = *search.host_dir;
    if (holds_manifest(host)) return host;

    if (search.dev_fallbacks) {
        if (search.executable && search.executable->has_parent_path()) {
            fs::path folder = search.executable->parent_path();
            for (int i = 0; i < kDevFolderCount; ++i) {
                for (const fs::path& candidate : {folder / "resources", folder / "src" / "resources"}) {
                    if (holds_manifest(candidate)) {
                        notice_once("[Bundled] Dev mode: using fallback resource dir: " + candidate.string());
                        return candidate;
                    }
                }
                // Stops early at the top: the parent of "/" is "/" itself, and a bare relative
                // name has no parent. For /w/build/panel the folders tried are /w/build, /w and /.
                if (!folder.has_parent_path() || folder.parent_path() == folder) break;
                folder = folder.parent_path();
            }
        }
        if (search.dev_source) {
            fs::path candidate = fs::path(*search.dev_source) / "resources";
            if (holds_manifest(candidate)) {
                notice_once(fmt::format("[Bundled] Dev mode: using {} resource dir: {}", kDevSourceVariable,
                                        candidate.string()));
                return candidate;
            }
        }
    }

    notice_once("[Bundled] WARNING: manifest.json not found in resource_dir=" + host.string());
    // Success here does not prove that a manifest exists; a caller that needs the file must handle
    // its absence.
    return host;
}

Result<fs::path> bundled_resource_dir(const App&) {
    // A folder named by the setting is the one to use; the development search is for the
    // default place only.
    const bool dev = kDevBuild && settings::get("RESOURCE_DIR").empty();
    ResourceSearch search{host_resource_dir(), std::nullopt, std::nullopt, dev};
    if (dev) {
        if (auto exe = platform::executable_path()) search.executable = *exe;
        search.dev_source = platform::env(kDevSourceVariable);
    }
    return find_resource_dir(search);
}

}  // namespace kestrun::install
