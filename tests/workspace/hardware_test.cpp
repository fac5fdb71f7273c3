// Hardware detection: the key=value reading and the recommendation as tables, the Linux
// query layer on a made-up /proc, /sys and pci.ids, and the Windows one on a fake wmic.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/test_env.h"
#include "workspace/hardware.h"

namespace kestrun::workspace {
namespace {

// The rows feed raw query text straight into the parser, so no process or system file is involved.
// Each row checks the name, capability and mode together, because the mode follows from the
// adapter, the memory and the free disk at once.
TEST(Hardware, RuleAndParsingFromQueryTexts) {
    struct Case {
        std::string name;
        // Filled by position: processor, adapters, memory, disk. All four are plain text, so
        // swapping two of them in a row still compiles.
        HardwareQueries queries;
        // Null means no Name line was answered at all, while an empty string means the line was
        // there with nothing after the equals sign.
        std::optional<std::string> gpu;
        bool capable;
        std::string mode;
    };
    // Far above the disk limit, so in rows that use it the disk never decides the mode.
    const std::string plenty = "FreeSpace=107374182400";  // 100 GiB
    // The limits are inclusive: 8589934592 bytes is 8 * 1024^3 and 5368709120 is 5 * 1024^3, and
    // together they still give "full", while one byte less memory gives "basic". In the
    // bad-numbers row the empty, negative and 20-digit values are passed over, the last because it
    // exceeds 64 bits, and the later line with a plus sign is used.
    const Case cases[] = {
        {"16 GiB with an RTX first", {"Name=AMD Ryzen 7", "Name=NVIDIA GeForce RTX 3060\r\n", "TotalPhysicalMemory=17179869184", plenty},
         "NVIDIA GeForce RTX 3060", true, "full"},
        {"4.9 GiB free is off whatever else", {"Name=x", "Name=NVIDIA A100", "TotalPhysicalMemory=68719476736", "FreeSpace=5261334937"},
         "NVIDIA A100", true, "off"},
        {"the first adapter counts", {"Name=x", "Name=Intel UHD Graphics\nName=NVIDIA GeForce RTX 4090", "TotalPhysicalMemory=34359738368", plenty},
         "Intel UHD Graphics", false, "basic"},
        {"exactly 8 GiB", {"Name=x", "Name=AMD Radeon RX 6600", "TotalPhysicalMemory=8589934592", "FreeSpace=5368709120"},
         "AMD Radeon RX 6600", true, "full"},
        {"one byte under 8 GiB", {"Name=x", "Name=AMD Radeon RX 6600", "TotalPhysicalMemory=8589934591", "FreeSpace=5368709120"},
         "AMD Radeon RX 6600", true, "basic"},
        {"FirePro is not capable", {"Name=x", "Name=AMD FirePro W5100", "TotalPhysicalMemory=17179869184", plenty},
         "AMD FirePro W5100", false, "basic"},
        {"lower-case nvidia is not", {"Name=x", "Name=nvidia geforce", "TotalPhysicalMemory=17179869184", plenty},
         "nvidia geforce", false, "basic"},
        {"pci.ids spells AMD out", {"Name=x", "Name=Advanced Micro Devices, Inc. [AMD/ATI] Navi 23 [Radeon RX 6600]", "TotalPhysicalMemory=17179869184", plenty},
         "Advanced Micro Devices, Inc. [AMD/ATI] Navi 23 [Radeon RX 6600]", true, "full"},
        {"an empty adapter name", {"Name=x", "Name=", "TotalPhysicalMemory=17179869184", plenty}, "", false, "basic"},
        {"bad numbers are skipped", {"Name=x", "Name=NVIDIA T4", "TotalPhysicalMemory=\nTotalPhysicalMemory=-5\nTotalPhysicalMemory=+17179869184", "FreeSpace=99999999999999999999\nFreeSpace=+107374182400"},
         "NVIDIA T4", true, "full"},
        {"nothing answered", {}, std::nullopt, false, "off"},
    };
    for (const auto& c : cases) {
        const auto info = hardware_from_queries(c.queries);
        EXPECT_EQ(info.gpu_name, c.gpu) << c.name;
        EXPECT_EQ(info.has_capable_gpu, c.capable) << c.name;
        EXPECT_EQ(info.recommended_mode, c.mode) << c.name;
    }
    // The comparison is on the dumped text, so it also pins the key order, null rather than an
    // empty string for the adapter, and 0.0 rather than 0 for the sizes.
    const auto none = hardware_from_queries({});
    const std::string defaults =
        R"({"cpu_arch":"x86_64","cpu_model":"Unknown","is_apple_silicon":false,"gpu_name":null,)"
        R"("has_capable_gpu":false,"ram_gb":0.0,"disk_free_gb":0.0,"recommended_mode":"off"})";
    EXPECT_EQ(none.to_json().dump(), defaults);
    // 1610612736 / 1024^3 is 1.5, so the size counts in units of 1024^3 and keeps its fraction.
    EXPECT_DOUBLE_EQ(hardware_from_queries({"", "", "TotalPhysicalMemory=1610612736", ""}).ram_gb, 1.5);
    EXPECT_EQ(hardware_from_queries({"Name=  Xeon  \n", "", "", ""}).cpu_model, "Xeon");
}

class HardwareQueriesOnLinux : public testing::ScratchEnv {};

// All the paths are passed in, so the result depends on the made-up tree and not on the machine,
// apart from the free disk space.
TEST_F(HardwareQueriesOnLinux, ReadsProcSysAndPciIds) {
    const auto proc = root / "proc", pci = root / "pci", ids = root / "pci.ids";
    testing::write_text(proc / "cpuinfo", "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) Gold\n");
    // 16777216 kB * 1024 is 17179869184 bytes, the 16.0 expected below. The MemFree line is there
    // to show that the total is picked by its key.
    testing::write_text(proc / "meminfo", "MemTotal:       16777216 kB\nMemFree: 1 kB\n");
    // Each attribute is a file of its own with one line and a newline, as in sysfs, so the reader
    // has to trim before it compares or looks up ids.
    auto device = [&](const std::string& address, const std::string& klass, const std::string& vendor,
                      const std::string& id) {
        testing::write_text(pci / address / "class", klass + "\n");
        testing::write_text(pci / address / "vendor", vendor + "\n");
        testing::write_text(pci / address / "device", id + "\n");
    };
    // This has the lowest address of the three, so it would be reported if the class were not
    // checked.
    device("0000:00:01.0", "0x020000", "0x8086", "0x100e");  // network: not a display
    // Written before the Intel display although its address sorts after it, so creation order
    // cannot produce the expected answer.
    device("0000:01:00.0", "0x030000", "0x10de", "0x2504");
    device("0000:00:02.0", "0x030000", "0x8086", "0x9a49");  // the first display by address
    // Indentation carries the meaning: no tab for a vendor, one tab for a device of the vendor
    // above, two for a subsystem. A device id therefore counts only below its own vendor.
    testing::write_text(ids, "# pci.ids\n8086  Intel Corporation\n\t100e  82540EM Gigabit\n\t9a49  TigerLake-LP GT2 [Iris Xe Graphics]\n"
                             "\t\t1028 0a1f  Subsystem line\n10de  NVIDIA Corporation\n\t2504  GA106 [GeForce RTX 3060 Lite Hash Rate]\n");

    // The last argument is a real folder, whose free space differs between machines. That is why
    // the disk is only checked to be above zero and the mode is not checked here.
    const auto info = detect_hardware({proc, pci, ids, root});
    EXPECT_EQ(info.cpu_model, "Intel(R) Xeon(R) Gold");
    EXPECT_EQ(info.gpu_name, "Intel Corporation TigerLake-LP GT2 [Iris Xe Graphics]");
    EXPECT_FALSE(info.has_capable_gpu);
    EXPECT_DOUBLE_EQ(info.ram_gb, 16.0);
    EXPECT_GT(info.disk_free_gb, 0.0);

    fs::remove_all(pci / "0000:00:02.0");
    EXPECT_EQ(detect_hardware({proc, pci, ids, root}).gpu_name, "NVIDIA Corporation GA106 [GeForce RTX 3060 Lite Hash Rate]");
    // With no entry for the vendor both raw ids are shown. With the vendor known and the device
    // not, as in the next check, only the device falls back to its id.
    EXPECT_EQ(pci_device_name("", "1af4", "1050"), "Device 1af4:1050");
    EXPECT_EQ(pci_device_name("10de  NVIDIA Corporation\n\t2504  X\n", "10de", "9999"), "NVIDIA Corporation Device 9999");

    // Unreadable sources and a missing home must end in the same defaults as empty query texts,
    // not in an error.
    const auto nothing = detect_hardware({root / "none", root / "none", root / "none", std::nullopt});
    EXPECT_EQ(nothing.to_json(), hardware_from_queries({}).to_json());
}

// The system and the wmic runner are both injected, so the Windows branch can be tested on another
// host.
TEST(HardwareQueriesOnWindows, AsksWmicInOrderForTheHomeDrive) {
    std::vector<std::string> asked;
    HardwareSources sources;
    sources.system = platform::OsFamily::Windows;
    // A drive other than C: shows that the disk query takes its letter from the home folder.
    sources.home = fs::path("D:\\Users\\ann");
    // wmic's lines end in CR CR LF; one answer per query, keyed by its first word.
    sources.wmic = [&](const std::vector<std::string>& args) -> std::optional<std::string> {
        std::string line;
        // Joining with blanks drops the argument boundaries, so the check on the queries pins the
        // words and their order, not how they were split.
        for (const auto& arg : args) line += (line.empty() ? "" : " ") + arg;
        asked.push_back(line);
        if (args[0] == "cpu") return "\r\r\nName=AMD Ryzen 7 5800X\r\r\n\r\r\n";
        if (args[0] == "path") return "\r\r\nName=NVIDIA GeForce RTX 3060\r\r\nName=Intel UHD\r\r\n";
        if (args[0] == "computersystem") return "\r\r\nTotalPhysicalMemory=17179869184\r\r\n";
        return std::nullopt;  // the disk query fails
    };
    const auto info = detect_hardware(sources);
    EXPECT_EQ(asked, (std::vector<std::string>{"cpu get Name /value", "path Win32_VideoController get Name /value",
                                               "computersystem get TotalPhysicalMemory /value",
                                               "logicaldisk where DeviceID='D:' get FreeSpace /value"}));
    EXPECT_EQ(info.cpu_model, "AMD Ryzen 7 5800X");
    EXPECT_EQ(info.gpu_name, "NVIDIA GeForce RTX 3060");
    EXPECT_DOUBLE_EQ(info.ram_gb, 16.0);
    EXPECT_EQ(info.disk_free_gb, 0.0);
    // A failed disk query counts as 0 bytes free, which forces "off" despite 16 GiB and a capable
    // adapter.
    EXPECT_EQ(info.recommended_mode, "off");

    struct Case {
        std::optional<fs::path> home;
        const char* device;
    };
    for (const auto& c : {Case{fs::path(""), "DeviceID='C:'"}, Case{std::nullopt, "DeviceID='/:'"}}) {
        // Cleared so that the last entry belongs to this run; the disk query is the last of the
        // four.
        asked.clear();
        sources.home = c.home;
        (void)detect_hardware(sources);
        EXPECT_EQ(asked.back(), fmt::format("logicaldisk where {} get FreeSpace /value", c.device));
    }
}

}  // namespace
}  // namespace kestrun::workspace
