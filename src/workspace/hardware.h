#pragma once
// Hardware detection for the local memory search: the processor, the first display
// adapter, the memory and the home folder's free space, and the search mode they
// suit ("full", "basic" or "off").
//
// The probes answer key=value lines ("Name=...", "TotalPhysicalMemory=...",
// "FreeSpace=..."); reading them and the recommendation are pure functions, so the
// rule is tested on canned texts, the Linux query layer on a made-up /proc and /sys, and
// the Windows one (`wmic`) on a fake.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"
#include "platform/os_family.h"

namespace kestrun::workspace {

namespace fs = std::filesystem;

struct HardwareInfo {
    std::string cpu_arch = "x86_64";
    std::string cpu_model = "Unknown";
    bool is_apple_silicon = false;
    std::optional<std::string> gpu_name;
    bool has_capable_gpu = false;
    double ram_gb = 0;
    double disk_free_gb = 0;
    std::string recommended_mode = "off";

    ordered_json to_json() const;  // members in the order above
};

// The probes' texts; a probe that failed gives nothing.
struct HardwareQueries {
    std::optional<std::string> processor;  // "Name=..."
    std::optional<std::string> video;      // "Name=..." per adapter, in the system's order
    std::optional<std::string> memory;     // "TotalPhysicalMemory=<bytes>"
    std::optional<std::string> disk;       // "FreeSpace=<bytes>"
};

// The rest of the first line that begins with `key`, trimmed.
std::optional<std::string> first_value(std::string_view text, std::string_view key);
// The first line that begins with `key` whose rest is an unsigned decimal (one leading
// "+" allowed, 64 bits); other such lines are skipped.
std::optional<uint64_t> first_number(std::string_view text, std::string_view key);
// NVIDIA, AMD Radeon, or an AMD vendor name (as pci.ids spells it) with a Radeon device.
bool is_capable_gpu(std::string_view name);
// "off" below 5 GiB free; "full" with 8 GiB or more and a capable GPU; else "basic".
std::string recommend_mode(double ram_gb, double disk_free_gb, bool capable_gpu);

HardwareInfo hardware_from_queries(const HardwareQueries& queries);

// Runs `wmic` with these arguments and answers its standard output (invalid UTF-8
// replaced) when it exits with 0; nothing when it cannot start or fails.
using WmicRun = std::function<std::optional<std::string>(const std::vector<std::string>&)>;
std::optional<std::string> run_wmic(const std::vector<std::string>& args);

// Where the queries look: on Linux the files below (tests point them at made-up trees),
// on Windows four `wmic` runs (tests give a fake). The home folder's file system (Linux)
// or drive (Windows) is the one whose free space counts.
struct HardwareSources {
    fs::path proc = "/proc";
    fs::path pci_devices = "/sys/bus/pci/devices";
    fs::path pci_ids = "/usr/share/misc/pci.ids";
    std::optional<fs::path> home;
    platform::OsFamily system = platform::os_family();
    WmicRun wmic = run_wmic;
};
HardwareSources default_hardware_sources();

// "Vendor Device" from the pci.ids database for two hex ids ("10de", "2504"); the ids
// themselves when the database does not know them.
std::string pci_device_name(std::string_view pci_ids, std::string_view vendor, std::string_view device);

HardwareQueries query_hardware(const HardwareSources& sources);

// Never fails: every probe that fails falls back to its default.
HardwareInfo detect_hardware(const HardwareSources& sources);

}  // namespace kestrun::workspace
