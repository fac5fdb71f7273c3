/*
 * Maps each kind word of the command list to sample values and the exact error reasons expected
 * for them. Tests look a kind up with samples(), put the value under a key and build the full
 * error text around the reason. A changed reason here therefore changes what is expected of every
 * command with a key of that kind.
 */
#pragma once
// Argument values per kind of the command list: one each kind accepts, and wrong ones with
// the reader's reason the panel answers for them.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/outcome.h"

namespace kestrun::testing {

// A value each kind accepts, and values it refuses with the reader's reason.
struct KindSamples {
    // The argument tests expect this value back from decoding exactly as it was sent.
    json valid;
    // Empty for JSON, which takes any value, so code that reads the first entry needs a kind that
    // has one.
    std::vector<std::pair<json, std::string>> wrong;
    std::string null_reason;  // a required key sent as null; empty when null is a value
};

// The table is built on the first call and lives until the program ends, so the returned reference
// may be kept. The numbers sit just outside or well beyond a kind's range: 4294967296 is one more
// than the largest u32, and 70000 is above the u16 limit of 65535. The second wrong list is an
// array whose item 1 is refused, which shows that items are checked too and that the reason then
// names the item's type.
inline const KindSamples& samples(const std::string& kind) {
    static const std::map<std::string, KindSamples> table = {
        {"text", {"a", {{5, "invalid type: integer `5`, expected a string"}, {{{"a", 1}}, "invalid type: map, expected a string"}},
                  "invalid type: null, expected a string"}},
        {"bool", {true, {{"true", "invalid type: string \"true\", expected a boolean"}, {1, "invalid type: integer `1`, expected a boolean"}},
                  "invalid type: null, expected a boolean"}},
        {"u16", {18789, {{70000, "invalid value: integer `70000`, expected u16"}, {-1, "invalid value: integer `-1`, expected u16"}},
                 "invalid type: null, expected u16"}},
        {"u32", {7, {{4294967296, "invalid value: integer `4294967296`, expected u32"}, {"7", "invalid type: string \"7\", expected u32"}},
                 "invalid type: null, expected u32"}},
        {"u64", {7, {{-1, "invalid value: integer `-1`, expected u64"}, {1.5, "invalid type: floating point `1.5`, expected u64"}},
                 "invalid type: null, expected u64"}},
        {"list", {json::array({"a"}), {{"a", "invalid type: string \"a\", expected a sequence"},
                                       {json::array({"a", 1}), "invalid type: integer `1`, expected a string"}},
                  "invalid type: null, expected a sequence"}},
        {"JSON", {{{"a", 1}}, {}, ""}},
        {"RunMode", {"native", {{"fast", "unknown variant `fast`, expected one of `native`, `container`, `sandbox`"},
                                {5, "invalid type: 5, expected value of enum RunMode"}},
                     "invalid type: null, expected value of enum RunMode"}},
        {"ContainerConfig",
         {{{"name", "g1"}, {"port", 18790}, {"volumes", json::array()}, {"env_vars", json::object()},
           {"auto_start", false}, {"enable_browser", false}},
          {{"x", "invalid type: string \"x\", expected struct ContainerConfig"}, {{{"port", 1}}, "missing field `name`"}},
          "invalid type: null, expected struct ContainerConfig"}},
        {"SetupOptions",
         {{{"install_node", false}, {"install_drumvale", false}, {"install_daemon", false}, {"channels", json::array()}},
          {{"x", "invalid type: string \"x\", expected struct SetupOptions"},
           {json::array(), "invalid length 0, expected struct SetupOptions with 7 elements"}},
          "invalid type: null, expected struct SetupOptions"}},
    };
    // A kind without a row throws std::out_of_range, so a new kind word in the list needs its
    // samples here.
    return table.at(kind);
}

}  // namespace kestrun::testing
