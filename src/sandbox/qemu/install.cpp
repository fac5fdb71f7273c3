/*
 * Brings the QEMU runtime and the guest image into place under one install lock and reports
 * progress events on a shared scale of 0 to 100. A piece already on disk is skipped; otherwise a
 * download must match a digest from the settings before it is unpacked or renamed. Where QEMU
 * comes from the system, apt-get replaces the runtime download. A failed runtime ends the run
 * before the image is tried. Presence is judged by the files, so the final move or rename is what
 * makes a piece count as installed.
 */
#include "base/ascii.h"
#include "sandbox/qemu/install.h"

#include <algorithm>
#include <vector>
#include <fmt/format.h>

#include "config/state_dir.h"

#include "install/download.h"
#include "install/install_lock.h"
#include "install/paths.h"
#include "install/progress.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "sandbox/qemu/fetch.h"
#include "sandbox/qemu/layout.h"
#include "shell/logs.h"
#include "shell/settings.h"
#include "shell/system_packages.h"

namespace kestrun::sandbox {

namespace {

// A slice of the overall scale: a download at p percent reports base + p * span / 100 in whole
// numbers. The runtime runs from 5 to 40 and the image from 50 to 95; the runtime at 50 percent
// shows 5 + 17 = 22.
struct Piece {
    const char* step;
    uint32_t failed_at;  // the progress of its failure events
    uint32_t base;
    uint32_t span;
};
constexpr Piece kRuntime{"qemu", 0, 5, 35};
constexpr Piece kImage{"vm_image", 50, 50, 45};

void send_qemu_progress(const App& app, std::string step, uint32_t progress, std::string message, bool completed = false,
          std::optional<std::string> error = std::nullopt) {
    install::emit_progress(app, install::kQemuInstallProgressEvent,
                           {std::move(step), progress, std::move(message), completed, std::move(error)});
}

// Returns the error it was given, so a caller can report and fail in one expression. The message
// goes to the event alone, the error to both.
std::string piece_failed(const App& app, const Piece& piece, std::string message, std::string error) {
    send_qemu_progress(app, piece.step, piece.failed_at, std::move(message), false, error);
    return error;
}


// The configured digest in lower case, when it is one.
std::optional<std::string> configured_digest(const char* setting) {
    // A wrong length or a non-hex character answers like a missing setting. Lower case matters
    // because fetch_piece compares the text exactly with the lower-case digest from
    // download_to_file.
    std::string digest = settings::get(setting);
    if (digest.size() != 64) return std::nullopt;
    for (auto& c : digest) {
        if (!ascii_is_xdigit(c)) return std::nullopt;
        c = ascii_lower_char(c);
    }
    return digest;
}

bool loopback_http(std::string_view base) {
    for (std::string_view host : {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:", "http://localhost/",
                                  "http://[::1]:", "http://[::1]/"}) {
        if (base.starts_with(host)) return true;
    }
    return false;
}

// Downloads one piece to `destination` and checks its digest; the error is the answer.
Result<void> fetch_piece(const App& app, const Piece& piece, const std::string& file, const char* digest_setting,
                         const fs::path& destination) {
    // The digest is looked up before the network is touched: without one there would be nothing to
    // check the bytes against.
    const auto expected = configured_digest(digest_setting);
    if (!expected) {
        auto text = fmt::format("No valid SHA-256 digest is configured for {}; refusing to install it", file);
        return fail(piece_failed(app, piece, text, text));
    }
    auto base = qemu_download_base();
    if (!base) return fail(piece_failed(app, piece, fmt::format("Download failed: {}", base.error()), base.error()));
    auto report = [&](uint32_t overall, uint32_t percent) {
        send_qemu_progress(app, piece.step, overall, fmt::format("Downloading... {}%", percent));
    };
    auto actual = download_to_file(fmt::format("{}/{}", *base, file), destination, piece.base, piece.span, report);
    if (!actual) return fail(piece_failed(app, piece, fmt::format("Download failed: {}", actual.error()), actual.error()));
    // On a mismatch the file has to be removed here, because download_to_file cleans up after its
    // own failures and this one comes after it succeeded.
    if (*actual != *expected) {
        (void)platform::remove_file(destination);
        auto text = fmt::format("SHA-256 mismatch for {}: expected {}, got {}; the download was discarded", file,
                                *expected, *actual);
        return fail(piece_failed(app, piece, text, text));
    }
    return {};
}

// Moves the unpacked runtime into place, `bin` last: until then nothing counts as installed.
Status move_into_place(const fs::path& staging) {
    std::error_code error;
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(staging, error)) entries.push_back(entry.path());
    // The private runtime's executable lies in bin, so an interruption before the last rename
    // leaves it absent and the next install starts over. Entries bin, share, docs are moved in the
    // order share, docs, bin.
    std::ranges::stable_partition(entries, [](const fs::path& p) { return p.filename() != "bin"; });
    for (const auto& from : entries) {
        const auto to = qemu_dir() / from.filename();
        // A leftover from an earlier attempt has to go first, because a folder cannot be renamed
        // onto one that is not empty.
        fs::remove_all(to, error);
        fs::rename(from, to, error);
        if (error) return fail(fmt::format("Failed to install {}: {}", from.filename().string(), error.message()));
    }
    return {};
}

Status install_runtime(const App& app) {
    const auto file = qemu_archive_name();
    auto temp = platform::user_temp_dir();
    if (!temp) return fail(temp.error());
    const auto archive = *temp / ("kestrun-qemu-" + file);
    send_qemu_progress(app, kRuntime.step, 5, "Downloading QEMU runtime...");
    TRY(fetch_piece(app, kRuntime, file, "QEMU_RUNTIME_SHA256", archive));
    send_qemu_progress(app, kRuntime.step, 42, "Extracting QEMU runtime...");
    std::error_code ignored;
    fs::create_directories(qemu_dir(), ignored);
    // Staging sits inside qemu_dir() so that the later renames stay on one file system; a rename
    // across file systems fails.
    auto staging = platform::make_unique_folder(qemu_dir(), ".staging-");
    Status placed = staging ? extract_archive(archive, *staging) : fail(staging.error().message());
    if (placed) placed = move_into_place(*staging);
    // Cleanup comes before placed is examined, so it also runs after a failed unpack or move.
    if (staging) fs::remove_all(*staging, ignored);
    (void)platform::remove_file(archive);
    TRY(placed);
    // The empty second argument leaves a recorded image version as it was.
    write_qemu_manifest(std::string(kQemuVersion), std::nullopt);
    send_qemu_progress(app, kRuntime.step, 48, "QEMU runtime installed", true);
    qemu_debug_log(fmt::format("QEMU runtime installed at {}", qemu_dir().string()));
    return {};
}

// The distribution's QEMU through apt-get, apt's own progress mapped onto the runtime's
// span; every failure names the command that installs it by hand.
Status install_system_runtime(const App& app, AptAccess access) {
    const std::vector<std::string> packages(kSystemQemuPackages.begin(), kSystemQemuPackages.end());
    const auto by_hand = fmt::format("Install QEMU by hand: {}", apt_install_hint(packages));
    auto give_up = [&](const std::string& reason) {
        const auto text = fmt::format("{}. {}", reason, by_hand);
        return fail(piece_failed(app, kRuntime, "Installation failed", text));
    };
    if (!command_exists("apt-get")) return give_up("apt-get is not available on this system");
    auto temp = platform::user_temp_dir();
    if (!temp) return give_up(temp.error());
    send_qemu_progress(app, kRuntime.step, kRuntime.base, "Installing QEMU from the system packages...");
    uint32_t last = kRuntime.base;
    auto report = [&](uint32_t percent) {
        const uint32_t overall = kRuntime.base + percent * kRuntime.span / 100;
        // Events are thinned to steps of at least 3 overall: with last at 5, 8 percent gives 5 + 2
        // = 7 and is dropped, while 10 percent gives 5 + 3 = 8 and is sent.
        if (overall < last + 3) return;
        last = overall;
        send_qemu_progress(app, kRuntime.step, overall, fmt::format("Installing... {}%", percent));
    };
    if (auto installed = run_apt_install(packages, access, *temp / "kestrun-qemu-apt.log", report); !installed)
        return give_up(installed.error());
    // Success from apt-get is not taken as proof: the path is looked up again, and a configured
    // QEMU_SYSTEM_PATH can still name a file that does not exist.
    const auto exe = qemu_exe_path();
    if (exe.empty() || !platform::path_exists(exe))
        return give_up("apt-get finished but qemu-system-x86_64 is not on the search path");
    send_qemu_progress(app, kRuntime.step, 48, "QEMU runtime installed", true);
    qemu_debug_log(fmt::format("QEMU runtime installed at {}", exe.string()));
    return {};
}

// Downloads under a .part name beside the final one, so the image's own name appears after the
// digest has matched. Sharing a folder keeps the rename within one file system.
Status install_image(const App& app) {
    const auto image = vm_image_path();
    const auto part = fs::path(image.string() + ".part");
    send_qemu_progress(app, kImage.step, 50, "Downloading VM image...");
    TRY(fetch_piece(app, kImage, vm_image_name(), "QEMU_IMAGE_SHA256", part));
    std::error_code error;
    fs::rename(part, image, error);
    if (error) {
        (void)platform::remove_file(part);
        return fail(piece_failed(app, kImage, fmt::format("Failed to install {}: {}", vm_image_name(), error.message()),
                           error.message()));
    }
    write_qemu_manifest(std::nullopt, std::string(kImageVersion));
    qemu_debug_log(fmt::format("VM image installed at {}", image.string()));
    return {};
}

}  // namespace

std::string qemu_archive_name() { return fmt::format("qemu-{}-win-x64.zip", kQemuVersion); }

// Trailing slashes go first because fetch_piece joins the base and the file name with a slash of
// its own. An empty setting matches neither form and is refused.
Result<std::string> qemu_download_base() {
    std::string base = settings::get("QEMU_DOWNLOAD_BASE_URL");
    while (base.ends_with('/')) base.pop_back();
    if (base.starts_with("https://") || loopback_http(base)) return base;
    return fail(fmt::format("Refusing the download address {}: only https, or http to this machine", base));
}

// Repeats the decisions of install_qemu_runtime without downloading, so the two must change
// together. The settings are read without the KESTRUN_ prefix, which belongs to the environment
// variable named in the answer.
std::vector<MissingDigest> missing_install_digests(bool qemu_installed, bool vm_image_installed) {
    std::vector<MissingDigest> missing;
    if (!qemu_installed && qemu_source() != platform::QemuSource::SystemPackage &&
        !configured_digest("QEMU_RUNTIME_SHA256"))
        missing.push_back({qemu_archive_name(), "KESTRUN_QEMU_RUNTIME_SHA256"});
    if (!vm_image_installed && !configured_digest("QEMU_IMAGE_SHA256"))
        missing.push_back({vm_image_name(), "KESTRUN_QEMU_IMAGE_SHA256"});
    return missing;
}

Result<std::string> install_qemu_runtime(const App& app, std::optional<bool> use_china_mirror) {
    return install_qemu_runtime(app, use_china_mirror, default_apt_access());
}

Result<std::string> install_qemu_runtime(const App& app, std::optional<bool> use_china_mirror, AptAccess access) {
    if (!use_china_mirror) {
        send_qemu_progress(app, "detect", 0, "Detecting network...");
        (void)install::http_head(settings::get("NPM_CHINA_REGISTRY_URL"), std::chrono::milliseconds(3000));
    }
    // Taken before the presence checks and kept until return, so that what they find still holds
    // while a piece is being put in place.
    auto lock = TRY(install::InstallLock::acquire(install::app_data_dir()));
    if (const auto exe = qemu_exe_path(); !exe.empty() && platform::path_exists(exe)) {
        qemu_debug_log("QEMU runtime already installed, skipping");
    } else if (qemu_source() == platform::QemuSource::SystemPackage) {
        TRY(install_system_runtime(app, access));
    } else {
        TRY(install_runtime(app));
    }
    if (platform::path_exists(vm_image_path())) {
        qemu_debug_log("VM image already installed, skipping");
    } else {
        TRY(install_image(app));
    }
    send_qemu_progress(app, "done", 100, "Installation complete", true);
    return std::string("QEMU sandbox installed successfully");
}

}  // namespace kestrun::sandbox
