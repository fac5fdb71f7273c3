/*
 * Gathers the machine's processor, display, memory and free disk figures and derives a recommended
 * mode from them. query_hardware collects four optional texts: from wmic on Windows, and elsewhere
 * from system files, PCI device folders and the home folder's file system. The second road writes
 * its findings in the same "Key=value" form that wmic answers, so hardware_from_queries reads both
 * with first_value and first_number. No state is kept between calls.
 */
#include "workspace/hardware.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/ascii.h"
#include "platform/files.h"
#include "platform/path_text.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "shell/runners.h"
#include "shell/settings.h"

namespace kestrun::workspace {

namespace {

// Sizes are counted in units of 2^30 bytes: 5,000,000,000 free bytes come to about 4.66, which is
// under the limit of 5 in recommend_mode.
constexpr double kGiB = 1073741824.0;

// Lines split at line feeds, each trimmed (a carriage return included).
std::vector<std::string> trimmed_lines(std::string_view text) {
    std::vector<std::string> lines;
    // The part after the last line feed is a line too, so "a\n" gives "a" and "", and an empty
    // text gives one empty line.
    while (true) {
        const auto end = text.find('\n');
        lines.push_back(platform::trim_white_space(text.substr(0, end)));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Brings an id to the bare lower-case digits that pci_device_name compares exactly: "0x10DE\n"
// becomes "10de".
std::string pci_id_digits(std::string_view id) {
    if (id.starts_with("0x")) id.remove_prefix(2);
    return ascii_lower(platform::trim_white_space(id));
}

std::optional<std::string> read_system_file(const fs::path& path) {
    auto text = platform::read_file(path);
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::string processor_query(const fs::path& proc) {
    auto info = read_system_file(proc / "cpuinfo");
    if (!info) return {};
    // The first "model name" line with a colon decides; further processors are not looked at. The
    // space after the colon stays here and is trimmed by first_value.
    for (const auto& line : trimmed_lines(*info)) {
        if (!line.starts_with("model name")) continue;
        const auto colon = line.find(':');
        if (colon != std::string::npos) return "Name=" + line.substr(colon + 1);
    }
    return {};
}

std::string video_query(const HardwareSources& sources) {
    std::vector<fs::path> devices;
    std::error_code ec;
    for (fs::directory_iterator it(sources.pci_devices, ec), end; !ec && it != end; it.increment(ec)) {
        devices.push_back(it->path());
    }
    // Directory order is unspecified; sorting makes the same display controller come first on
    // every run.
    std::sort(devices.begin(), devices.end());
    for (const auto& device : devices) {
        auto klass = read_system_file(device / "class");
        if (!klass || !pci_id_digits(*klass).starts_with("03")) continue;  // 0x03: display controllers
        auto vendor = read_system_file(device / "vendor");
        auto id = read_system_file(device / "device");
        // A controller whose ids cannot be read is passed over for the next one. A missing id
        // database is no obstacle: the name is then made of the numbers.
        if (!vendor || !id) continue;
        auto database = read_system_file(sources.pci_ids).value_or("");
        return "Name=" + pci_device_name(database, pci_id_digits(*vendor), pci_id_digits(*id));
    }
    return {};
}

std::string memory_query(const fs::path& proc) {
    auto info = read_system_file(proc / "meminfo");
    if (!info) return {};
    for (const auto& line : trimmed_lines(*info)) {
        if (!line.starts_with("MemTotal:")) continue;
        auto value = platform::trim_white_space(std::string_view(line).substr(9));
        if (value.ends_with(" kB")) value.resize(value.size() - 3);
        auto kib = settings::parse_number(value);
        // The bound keeps the multiplication from wrapping. "MemTotal: 16384000 kB" becomes
        // 16777216000 bytes, later 15.625 in ram_gb.
        if (kib && *kib <= UINT64_MAX / 1024) return fmt::format("TotalPhysicalMemory={}", *kib * 1024);
    }
    return {};
}

std::string disk_query(const std::optional<fs::path>& home) {
    if (!home) return {};
    std::error_code ec;
    const auto space = fs::space(*home, ec);
    if (ec) return {};
    return fmt::format("FreeSpace={}", space.available);
}

}  // namespace

ordered_json HardwareInfo::to_json() const {
    ordered_json info;
    info["cpu_arch"] = cpu_arch;
    info["cpu_model"] = cpu_model;
    info["is_apple_silicon"] = is_apple_silicon;
    info["gpu_name"] = gpu_name ? ordered_json(*gpu_name) : ordered_json(nullptr);
    info["has_capable_gpu"] = has_capable_gpu;
    info["ram_gb"] = ram_gb;
    info["disk_free_gb"] = disk_free_gb;
    info["recommended_mode"] = recommended_mode;
    return info;
}

// The first line starting with the key decides, even when nothing follows it: "Name=" gives an
// empty text, not nullopt.
std::optional<std::string> first_value(std::string_view text, std::string_view key) {
    for (const auto& line : trimmed_lines(text)) {
        if (line.starts_with(key)) return platform::trim_white_space(std::string_view(line).substr(key.size()));
    }
    return std::nullopt;
}

// Unlike first_value, this goes on to later lines when the rest of a matching line does not parse
// as a number. One leading "+" is accepted.
std::optional<uint64_t> first_number(std::string_view text, std::string_view key) {
    for (const auto& line : trimmed_lines(text)) {
        if (!line.starts_with(key)) continue;
        auto rest = platform::trim_white_space(std::string_view(line).substr(key.size()));
        std::string_view digits = rest;
        if (digits.starts_with('+')) digits.remove_prefix(1);
        if (auto value = settings::parse_number(digits)) return value;
    }
    return std::nullopt;
}

bool is_capable_gpu(std::string_view name) {
    if (name.find("NVIDIA") != std::string_view::npos) return true;
    if (name.find("AMD Radeon") != std::string_view::npos) return true;
    // The PCI id database names this vendor in full, so its cards reach here without the words
    // "AMD Radeon" side by side.
    return name.starts_with("Advanced Micro Devices") && name.find("Radeon") != std::string_view::npos;
}

std::string recommend_mode(double ram_gb, double disk_free_gb, bool capable_gpu) {
    // Disk space is tested first and overrules the rest: 4.9 free gives "off" even with 32 of
    // memory and a capable GPU.
    if (disk_free_gb < 5) return "off";
    if (ram_gb >= 8 && capable_gpu) return "full";
    return "basic";
}

HardwareInfo hardware_from_queries(const HardwareQueries& queries) {
    HardwareInfo info;
    // A query that ran but named no processor gives "Unknown"; one that did not run leaves the
    // field at its initial value.
    if (queries.processor) info.cpu_model = first_value(*queries.processor, "Name=").value_or("Unknown");
    if (queries.video) info.gpu_name = first_value(*queries.video, "Name=");
    info.has_capable_gpu = info.gpu_name && is_capable_gpu(*info.gpu_name);
    if (queries.memory) {
        if (auto bytes = first_number(*queries.memory, "TotalPhysicalMemory=")) info.ram_gb = static_cast<double>(*bytes) / kGiB;
    }
    if (queries.disk) {
        if (auto bytes = first_number(*queries.disk, "FreeSpace=")) info.disk_free_gb = static_cast<double>(*bytes) / kGiB;
    }
    info.recommended_mode = recommend_mode(info.ram_gb, info.disk_free_gb, info.has_capable_gpu);
    return info;
}

HardwareSources default_hardware_sources() {
    HardwareSources sources;
    sources.home = platform::home_dir();
    return sources;
}

// Walks the database once: finds the unindented vendor line, then reads its one-tab device lines.
// With "10de  NVIDIA Corporation" followed by "\t2484  GeForce RTX 3070", the ids 10de and 2484
// give "NVIDIA Corporation GeForce RTX 3070".
std::string pci_device_name(std::string_view pci_ids, std::string_view vendor, std::string_view device) {
    std::optional<std::string> vendor_name;
    while (!pci_ids.empty()) {
        const auto end = pci_ids.find('\n');
        std::string_view line = pci_ids.substr(0, end);
        pci_ids.remove_prefix(end == std::string_view::npos ? pci_ids.size() : end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (!vendor_name) {
            if (line.front() != '\t' && line.size() > 6 && line.substr(0, 4) == vendor && line.substr(4, 2) == "  ") {
                vendor_name = std::string(line.substr(6));
            }
            continue;
        }
        if (line.front() != '\t') break;  // the next vendor: the device is not listed
        // The length test comes first so that the fixed positions exist. A second tab marks a
        // subsystem line, which must not be taken for a device.
        if (line.size() > 7 && line[1] != '\t' && line.substr(1, 4) == device && line.substr(5, 2) == "  ") {
            return fmt::format("{} {}", *vendor_name, line.substr(7));
        }
    }
    // The vendor's name is kept for an unlisted device, so "NVIDIA Corporation Device 2484" still
    // passes is_capable_gpu, while "Device 10de:2484" does not.
    if (vendor_name) return fmt::format("{} Device {}", *vendor_name, device);
    return fmt::format("Device {}:{}", vendor, device);
}

std::optional<std::string> run_wmic(const std::vector<std::string>& args) {
    auto command = hidden_command("wmic");
    for (const auto& arg : args) command.arg(arg);
    auto ran = run_captured(command);  // no time limit, as the queries are asked for
    // A command that cannot run and one that ends with a failure status both count as no answer.
    if (!ran || !ran->status.success()) return std::nullopt;
    return platform::utf8_lossy(ran->out);
}

namespace {

// The drive of the home folder: its path's first character ("C" for an empty path); "/"
// without a home folder, which names no drive.
std::string home_drive(const std::optional<fs::path>& home) {
    if (!home) return "/";
    const auto text = platform::path_utf8(*home);
    return text.empty() ? "C" : text.substr(0, 1);
}

HardwareQueries wmic_queries(const HardwareSources& sources) {
    const auto& wmic = sources.wmic;
    auto processor = wmic({"cpu", "get", "Name", "/value"});
    auto video = wmic({"path", "Win32_VideoController", "get", "Name", "/value"});
    auto memory = wmic({"computersystem", "get", "TotalPhysicalMemory", "/value"});
    auto disk = wmic({"logicaldisk", "where", fmt::format("DeviceID='{}:'", home_drive(sources.home)), "get",
                      "FreeSpace", "/value"});
    // Values are matched to members by position, so this order must follow the declaration of
    // HardwareQueries; the same holds in query_hardware.
    return {std::move(processor), std::move(video), std::move(memory), std::move(disk)};
}

}  // namespace

HardwareQueries query_hardware(const HardwareSources& sources) {
    if (sources.system == platform::OsFamily::Windows) return wmic_queries(sources);
    // These four always hold a text, empty when nothing was found, so an unreadable cpuinfo ends
    // as "Unknown".
    return {processor_query(sources.proc), video_query(sources), memory_query(sources.proc), disk_query(sources.home)};
}

HardwareInfo detect_hardware(const HardwareSources& sources) { return hardware_from_queries(query_hardware(sources)); }

}  // namespace kestrun::workspace
