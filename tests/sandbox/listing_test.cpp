// The container listing: Docker's texts parsed, and whole listings from the fake docker.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "config/container_dir.h"
#include "sandbox/docker/docker_call.h"
#include "sandbox/docker/listing.h"
#include "sandbox/docker_fixture.h"

namespace kestrun::sandbox {
namespace {

namespace fs = std::filesystem;

using testing::write_text;

// Matching ignores case, and the uptime comes back in lower case: "Up 2 Hours (healthy)" gives "2
// hours (healthy)". A bare "Up" is running but has no uptime, and a text with none of the known
// words is unknown.
TEST(ContainerTexts, StatusWordsAndUptime) {
    struct Case {
        const char* text;
        const char* status;
        std::optional<std::string> uptime;
    } cases[] = {
        {"Up 3 minutes", "running", "3 minutes"},
        {"Up 2 Hours (healthy)", "running", "2 hours (healthy)"},
        {"Up", "running", std::nullopt},
        {"Paused, up? no: Backup", "running", std::nullopt},  // "up" anywhere counts
        {"Exited (0) 2 hours ago", "stopped", std::nullopt},
        {"Stopped", "stopped", std::nullopt},
        {"Created", "creating", std::nullopt},
        {"Restarting (1) 5 seconds ago", "unknown", std::nullopt},
        {"", "unknown", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parse_status(c.text);
        EXPECT_EQ(parsed.status, c.status) << c.text;
        EXPECT_EQ(parsed.uptime, c.uptime) << c.text;
    }
}

// A mapping needs an arrow and a usable host port, the number after the address's last colon, so
// "[::]:18789" works too. The same port published on IPv4 and IPv6 stays as two entries. A
// container port that is not a number falls back to the host's, but a container port of 0 drops
// the mapping.
TEST(ContainerTexts, PortForms) {
    struct Case {
        const char* text;
        std::vector<PortMapping> ports;
    } cases[] = {
        {"0.0.0.0:18789->18789/tcp, [::]:18789->18789/tcp", {{18789, 18789}, {18789, 18789}}},
        {"127.0.0.1:18800->18789/tcp", {{18800, 18789}}},
        {"18790/tcp", {}},                                  // exposed, not published
        {"0.0.0.0:x->18789/tcp", {}},                       // host port unparsable: skipped
        {"0.0.0.0:18792->y/tcp", {{18792, 18792}}},         // container port unparsable: the host's
        {"0.0.0.0:+18793->+80/tcp", {{18793, 80}}},
        {"0.0.0.0:70000->80/tcp", {}},
        {"0.0.0.0: 18794->80/tcp", {}},                     // pieces are not trimmed
        {"0.0.0.0:0->18789/tcp, 0.0.0.0:18795->18789/tcp", {{18795, 18789}}},  // port 0 is no port
        {"0.0.0.0:18796->0/tcp", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_ports(c.text), c.ports) << c.text;
}

// Sizes are scaled by powers of 1024 and cut to whole bytes: 0.3KiB is 307.2, hence 307. Results
// outside the range are clamped, so a negative size gives 0 and a huge one UINT64_MAX. A plain
// number counts as bytes, while "0B" gives no value.
TEST(ContainerTexts, MemoryAndCpuFigures) {
    struct Case {
        const char* text;
        std::optional<uint64_t> bytes;
    } sizes[] = {
        {"20.5MiB", 21495808},   // 20.5 × 1048576
        {" 7.6GiB", 8160437862}, // 7.6 × 1073741824, fraction dropped
        {"1.5KiB", 1536},
        {"0.3KiB", 307},
        {"0B", std::nullopt},
        {"1024", 1024},
        {"+12", 12},
        {"xMiB", std::nullopt},
        {"MiB", std::nullopt},
        {"--", std::nullopt},
        {"-1MiB", 0},
        {"1e30GiB", UINT64_MAX},
    };
    for (const auto& c : sizes) EXPECT_EQ(parse_mem_size(c.text), c.bytes) << c.text;

    // Trailing percent signs are dropped, even two of them. Unlike a size, a CPU figure with a
    // leading blank is not accepted.
    EXPECT_EQ(parse_cpu("0.50%"), 0.5);
    EXPECT_EQ(parse_cpu("12%%"), 12.0);
    EXPECT_EQ(parse_cpu(" 0.50%"), std::nullopt);
    EXPECT_EQ(parse_cpu("--"), std::nullopt);
}

TEST(ContainerTexts, RecordHasItsThirteenMembersInOrder) {
    // The fields are id, name, status, creation time, ports and image, in the order the ps format
    // asks for them. A seventh field is ignored.
    auto info = parse_listing_line("ab12|docker-drumvale-gateway-1|Up 3 minutes|2025-01-02|127.0.0.1:18789->18789/tcp|drumvale:local|extra");
    ASSERT_TRUE(info);
    // Set by hand because a listing line carries no resource figures. The other members without a
    // value must appear as null rather than be left out.
    info->cpu_usage = 0.5;
    EXPECT_EQ(info->to_json().dump(),
              R"({"id":"ab12","name":"docker-drumvale-gateway-1","status":"running","created_at":"2025-01-02",)"
              R"("ports":[{"host":18789,"container":18789}],"cpu_usage":0.5,"memory_usage":null,"memory_limit":null,)"
              R"("uptime":"3 minutes","image":"drumvale:local","auth_token":null,"browser_url":null,"browser_container_id":null})");
    // Five fields are one too few. The two lines after it have all six, with empty ports, so it is
    // the "browser" or "sandbox" in their names that rules them out.
    EXPECT_FALSE(parse_listing_line("ab12|name|Up|when|ports"));
    EXPECT_FALSE(parse_listing_line("cd|x-browser-1|Up|when||img"));
    EXPECT_FALSE(parse_listing_line("cd|x-sandbox-1|Up|when||img"));
}

class ListingTest : public testing::DockerEnv {};

TEST_F(ListingTest, ListsFromDockersOutput) {
    // Of five lines, the one with two fields and the browser container are skipped, which leaves
    // three records in docker's order.
    answer("ps", {"ab12|docker-drumvale-gateway-1|Up 3 minutes|t1|0.0.0.0:18789->18789/tcp, [::]:18789->18789/tcp|drumvale:local\r\n"
                  "cd34|drumvale-old|Exited (0) 2 hours ago|t2|18790/tcp|drumvale:local\n"
                  "short|line\n"
                  "ef56|drumvale-sandbox-browser|Up 1 minute|t3||browser\n"
                  "gh78|drumvale-two|Up 5 seconds|t4|127.0.0.1:18800->18789/tcp|drumvale:local\n"});
    answer("stats@ab12", {"0.50%|20.5MiB / 7.6GiB\n"});
    // Each half is read on its own: "--" and "0B" give no CPU figure and no usage, but the limit
    // of 1GiB is still read as 1073741824.
    answer("stats@gh78", {"--|0B / 1GiB\n"});
    // No entry is filed under "docker-drumvale-gateway-1", so the first container can only get its
    // token through the service name. The container "drumvale-two" has an entry of its own.
    write_text(home() / ".drumvale/.panel-tokens.json", R"({"drumvale-gateway":"gw-token","drumvale-two":"own"})");
    write_text(home() / ".drumvale/drumvale.json", R"({"agents":{"defaults":{"sandbox":{"browser":{"enabled":true}}}}})");

    auto listed = list_gateway_containers();
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 3u);
    const auto& gateway = (*listed)[0];
    EXPECT_EQ(gateway.id, "ab12");
    EXPECT_EQ(gateway.image, "drumvale:local");  // the carriage return is dropped
    EXPECT_EQ(gateway.ports, (std::vector<PortMapping>{{18789, 18789}, {18789, 18789}}));
    EXPECT_EQ(gateway.cpu_usage, 0.5);
    EXPECT_EQ(gateway.memory_usage, 21495808u);
    EXPECT_EQ(gateway.memory_limit, 8160437862u);
    EXPECT_EQ(gateway.auth_token, "gw-token");  // by the gateway service's entry
    EXPECT_EQ(gateway.browser_url, "http://localhost:6080/vnc.html");

    // A stopped container is not asked for its resource use and gets no browser address, although
    // the browser is enabled in the configuration.
    const auto& stopped = (*listed)[1];
    EXPECT_EQ(stopped.status, "stopped");
    EXPECT_EQ(stopped.cpu_usage, std::nullopt);
    EXPECT_EQ(stopped.browser_url, std::nullopt);
    EXPECT_EQ(stopped.auth_token, std::nullopt);  // no entry of its own, not the gateway service

    const auto& second = (*listed)[2];
    EXPECT_EQ(second.cpu_usage, std::nullopt);
    EXPECT_EQ(second.memory_usage, std::nullopt);
    EXPECT_EQ(second.memory_limit, 1073741824u);
    EXPECT_EQ(second.auth_token, "own");

    // One resource query per running container, with Docker's arguments as given.
    std::vector<json> stats;
    // Other calls, such as the probes made before the listing, are passed over here; only the ps
    // and stats arguments are compared.
    for (const auto& c : calls()) {
        if (c["verb"] == "stats") stats.push_back(c["args"]);
        if (c["verb"] == "ps") {
            EXPECT_EQ(c["args"], json({"ps", "-a", "--filter", "name=drumvale", "--format",
                                       "{{.ID}}|{{.Names}}|{{.Status}}|{{.CreatedAt}}|{{.Ports}}|{{.Image}}"}));
        }
    }
    EXPECT_EQ(stats, (std::vector<json>{{"stats", "ab12", "--no-stream", "--format", "{{.CPUPerc}}|{{.MemUsage}}"},
                                        {"stats", "gh78", "--no-stream", "--format", "{{.CPUPerc}}|{{.MemUsage}}"}}));
    // The published host ports are 18789 and 18800. The stopped container's "18790/tcp" is merely
    // exposed, so 18790 is still free.
    EXPECT_EQ(first_free_port(*listed), 18790);
}

// The count the gateway status shows, and the listing the gateway reads ports and tokens
// from: neither asks Docker for resource use.
TEST_F(ListingTest, CountAndGatewayListingMakeNoResourceQuery) {
    answer("ps", {"ab12|docker-drumvale-gateway-1|Up 3 minutes|t1|127.0.0.1:18789->18789/tcp|drumvale:local\r\n"
                  "cd34|drumvale-old|Exited (0) 2 hours ago|t2||drumvale:local\n"
                  "short|line\n"
                  "ef56|drumvale-sandbox-browser|Up 1 minute|t3||browser\n"
                  "gh78|drumvale-two|Up 5 seconds|t4||drumvale:local\n"});
    answer("stats@ab12", {"0.50%|20.5MiB / 7.6GiB\n"});
    write_text(home() / ".drumvale/.panel-tokens.json", R"({"drumvale-gateway":"gw-token"})");

    auto counted = count_gateway_containers(docker_call_limit());
    ASSERT_TRUE(counted) << counted.error();
    // The total includes the stopped container but neither the short line nor the browser
    // container, the same selection as in the listing.
    EXPECT_EQ(counted->total, 3u);
    EXPECT_EQ(counted->running, 2u);
    // Has to be checked before the listing below, which adds its own calls to the record.
    EXPECT_EQ(verbs(), std::vector<std::string>{"ps"});  // one query: no probe, no stats

    // Leave skips the stats calls, so the figures scripted for ab12 must not show up, while ports
    // and token are filled in as usual.
    auto listed = list_gateway_containers(ResourceUse::Leave);
    ASSERT_TRUE(listed && listed->size() == 3u);
    EXPECT_EQ((*listed)[0].auth_token, "gw-token");
    EXPECT_EQ((*listed)[0].ports, (std::vector<PortMapping>{{18789, 18789}}));
    EXPECT_EQ((*listed)[0].cpu_usage, std::nullopt);
    const auto made = verbs();
    EXPECT_EQ(std::count(made.begin(), made.end(), "stats"), 0);

    // Replaces the earlier ps reply. A failed query is an error, not a count of zero.
    answer("ps", {"partial", 1, "daemon error"});
    EXPECT_EQ(count_gateway_containers(docker_call_limit()).error(), "Command failed: daemon error\npartial");
}

TEST_F(ListingTest, BrowserAddressNeedsTheBooleanTrue) {
    // The container is running, so a missing browser address can only come from the configuration.
    answer("ps", {"ab12|drumvale-gateway|Up 1 minute|t||drumvale:local\n"});
    // In turn: the string "true" instead of the boolean, an array where an object is expected,
    // cut-off JSON and a top-level array. Each means "not enabled", and none makes the listing
    // fail.
    for (const char* config : {R"({"agents":{"defaults":{"sandbox":{"browser":{"enabled":"true"}}}}})",
                               R"({"agents":{"defaults":{"sandbox":[]}}})", "{", "[]"}) {
        write_text(home() / ".drumvale/drumvale.json", config);
        auto listed = list_gateway_containers();
        ASSERT_TRUE(listed && listed->size() == 1u);
        EXPECT_EQ((*listed)[0].browser_url, std::nullopt) << config;
    }
}

TEST_F(ListingTest, DockerDownGivesNothingAndTheFirstPort) {
    // The probe fails, which counts as having no containers rather than as an error. The port
    // search then starts from an empty list and gives its first candidate, 18789, and ps is never
    // run.
    fail("info");
    EXPECT_EQ(list_gateway_containers()->size(), 0u);
    EXPECT_EQ(next_available_port(), 18789);
    for (const auto& verb : verbs()) EXPECT_NE(verb, "ps");
}

// Here the probe passes and the query itself fails. That is reported, and the port search hands on
// the same text instead of offering a port that may be taken.
TEST_F(ListingTest, QueryFailureIsTheRunnersText) {
    answer("ps", {"partial", 1, "daemon error"});
    EXPECT_EQ(list_gateway_containers().error(), "Command failed: daemon error\npartial");
    EXPECT_EQ(next_available_port().error(), "Command failed: daemon error\npartial");
}

TEST_F(ListingTest, NextPortSkipsEveryPublishedHostPort) {
    // The exited container still holds 18789 and the running one has 18790, so the search moves on
    // to 18791.
    answer("ps", {"a|drumvale-a|Exited (0)|t|0.0.0.0:18789->18789/tcp|i\nb|drumvale-b|Up 1 second|t|0.0.0.0:18790->18789/tcp|i\n"});
    EXPECT_EQ(next_available_port(), 18791);
}

TEST_F(ListingTest, TokenFileReadsAndWrites) {
    const auto file = home() / ".drumvale/.panel-tokens.json";
    // Corrupt or non-text content reads as nothing and is replaced whole by the next save.
    for (const char* text : {"{", R"({"drumvale-gateway":"a","x":5})", "[1]", "\xff"}) {
        write_text(file, text);
        EXPECT_EQ(config::read_container_token("drumvale-gateway"), std::nullopt) << text;
        ASSERT_TRUE(config::save_container_token("drumvale-gateway", "new"));
        // The file is written with two-space indentation and no final newline, and nothing of the
        // old content survives.
        EXPECT_EQ(testing::slurp(file), "{\n  \"drumvale-gateway\": \"new\"\n}") << text;
    }
    ASSERT_TRUE(config::save_container_token("drumvale-gateway", "newer"));
    ASSERT_TRUE(config::save_container_token("other", "o"));
    EXPECT_EQ(config::read_container_token("drumvale-gateway"), "newer");
    // Tokens are secrets, so only the owner may read or write the file, also after repeated saves.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    ASSERT_TRUE(config::remove_container_token("drumvale-gateway"));
    EXPECT_EQ(testing::slurp(file), "{\n  \"other\": \"o\"\n}");
    // Removing an absent entry still rewrites a corrupt file, as an empty object.
    write_text(file, "corrupt");
    ASSERT_TRUE(config::remove_container_token("absent"));
    EXPECT_EQ(testing::slurp(file), "{}");
    fs::remove(file);
    ASSERT_TRUE(config::remove_container_token("absent"));
    EXPECT_FALSE(fs::exists(file));  // no file: nothing written
}

// The gateway status allows the listing 5 seconds: three probes, the query and one
// resource query per running container, each a separate process. Prints the time taken.
TEST_F(ListingTest, TwentyRunningContainersOneResourceQueryEach) {
    std::string lines;
    // Host ports run from 18789 to 18808 without a gap, and each id gets its own stats reply.
    for (int i = 0; i < 20; ++i) {
        lines += fmt::format("id{0}|drumvale-{0}|Up 1 minute|t|0.0.0.0:{1}->18789/tcp|drumvale:local\n", i, 18789 + i);
        answer(fmt::format("stats@id{}", i), {"0.10%|1MiB / 1GiB"});
    }
    answer("ps", {lines});
    // A steady clock cannot jump when the system time is changed. The time is printed and not
    // asserted, so a slow machine does not fail the test.
    const auto started = std::chrono::steady_clock::now();
    auto listed = list_gateway_containers();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::printf("listing of 20 running containers: %lld ms\n", static_cast<long long>(took.count()));
    ASSERT_TRUE(listed && listed->size() == 20u);
    for (const auto& c : *listed) EXPECT_EQ(c.memory_usage, 1048576u) << c.id;
    // Kept in a variable because the begin and end given to std::count must belong to the same
    // vector.
    const auto made = verbs();
    EXPECT_EQ(std::count(made.begin(), made.end(), "stats"), 20);
    // Twenty ports in a row from 18789 are taken, so the first free one is 18789 + 20.
    EXPECT_EQ(first_free_port(*listed), 18809);
}

}  // namespace
}  // namespace kestrun::sandbox
