/*
 * Turns the JSON compiled into the executable into one AppContext, draws the window icon and puts
 * the page's host script together. build_app_context parses and checks the parts in turn and stops
 * at the first failure; the start-up variant runs the same function on a thread with a stack of
 * chosen size. The context keeps plain pointers to the frontend and the icon: the caller's
 * frontend must outlive it, while the icon lasts until the program ends.
 */
#include "host/app_context.h"

#include <fmt/format.h>

#include <cstdio>
#include <regex>

#include "base/json_limits.h"
#include "host/page_settings.h"
#include "host/text_assets.h"
#include "platform/threads.h"
#include "shell/settings.h"

namespace kestrun::host {

namespace {

constexpr size_t kStartupStack = 8 * 1024 * 1024;

// The whole text must match: "1.0.19" gives 1, 0 and 19, while "1.0", "01.0.0" and "1.0.0-beta"
// are refused. A number too large for int makes stoi throw, which the catch in build_app_context
// turns into a failure.
Result<std::array<int, 3>> parse_version(const std::string& text) {
    static const std::regex semver(R"((0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*))");
    std::smatch m;
    if (!std::regex_match(text, m, semver)) return fail(fmt::format("invalid version {}", text));
    return std::array{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])};
}

Status check_dev_url(const std::string& url) {
    static const std::regex http(R"(https?://[A-Za-z0-9.-]+(:\d{1,5})?/.*)");
    if (!std::regex_match(url, http)) return fail(fmt::format("invalid development address {}", url));
    return {};
}

}  // namespace

const std::array<uint8_t, kWindowIconSize * kWindowIconSize * 4>& window_icon() {
    // A rounded blue square with a light "K".
    static const auto icon = [] {
        // Starts as zeros, which is fully transparent; the four corner pixels skipped below stay
        // that way and give the rounded look.
        std::array<uint8_t, kWindowIconSize * kWindowIconSize * 4> px{};
        for (int y = 0; y < kWindowIconSize; ++y) {
            for (int x = 0; x < kWindowIconSize; ++x) {
                // Four bytes a pixel, row by row: x = 2, y = 1 starts at byte (16 + 2) * 4 = 72.
                uint8_t* p = &px[(y * kWindowIconSize + x) * 4];
                bool corner = (x == 0 || x == 15) && (y == 0 || y == 15);
                bool stem = x >= 4 && x <= 5 && y >= 3 && y <= 12;
                int d = y - 8;
                // The two arms of the "K" leave the stem at row 8 and move one column right with
                // each row away from it, two pixels wide. Row 8 lights columns 6 and 7; row 3,
                // where d is -5, lights 11 and 12; row 12, where d is 4, lights 10 and 11.
                bool arm = y >= 3 && y <= 12 && (x - 6 == (d < 0 ? -d : d) || x - 7 == (d < 0 ? -d : d));
                if (corner) continue;
                if (stem || arm) {
                    p[0] = 240, p[1] = 246, p[2] = 255;
                } else {
                    p[0] = 34, p[1] = 110, p[2] = 214;
                }
                p[3] = 255;
            }
        }
        return px;
    }();
    return icon;
}

Result<AppContext> build_app_context(const EmbeddedFrontend& frontend) {
    // A text that does not parse becomes a JSON null, so the one is_object test covers both bad
    // syntax and a wrong top-level type.
    const json description = parse_json_limited(text_assets::manifest_app_json).value_or(json());
    if (!description.is_object()) return fail("the application description does not parse");
    const json capability_list = parse_json_limited(text_assets::manifest_capability_json).value_or(json());
    if (!capability_list.is_object()) return fail("the capability list does not parse");
    try {
        AppContext context;
        context.config = description;
        // 1. identity
        const std::string product = description.at("product_name");
        const std::string version = description.at("version");
        context.identifier = settings::get("APP_IDENTIFIER");
        // 2. the window
        const json& w = description.at("window");
        // Filled by position: the order must follow the members of WindowRecord. Two neighbouring
        // flags swapped here would still compile.
        context.window = WindowRecord{w.at("label"),  w.at("url"),          w.at("title"),        w.at("width"),
                                      w.at("height"), w.at("min_width"),    w.at("min_height"),   w.at("center"),
                                      w.at("resizable"), w.at("decorations"), w.at("visible"), w.at("focus"),
                                      w.at("drag_drop_enabled"), w.at("zoom_hotkeys_enabled")};
        // 3. build settings
        context.dev_url = description.at("build").at("dev_url");
        TRY(check_dev_url(context.dev_url));
        // 4. bundle icons
        context.bundle_icons = description.at("bundle_icons").get<std::vector<std::string>>();
        // 5. plugin settings
        context.plugins = description.at("plugins");
        context.opener_pattern = context.plugins.at("opener").at("open");
        // 6. package information
        const auto parsed = TRY(parse_version(version));
        context.package = {product, parsed[0], parsed[1], parsed[2], version,
                           settings::get("TEAM_NAME"), description.at("description"), description.at("package_name")};
        // 7-9. the resolved capability
        context.capability = TRY(parse_capability(capability_list));
        // 10. the context itself
        context.frontend = &frontend;
        // The array is a function-local static, so the pointer stays valid after this call.
        context.window_icon_rgba = window_icon().data();
        context.module_scripts = {std::string(text_assets::script_module_deep_link),
                                  std::string(text_assets::script_module_dialog),
                                  std::string(text_assets::script_module_fs),
                                  std::string(text_assets::script_module_http),
                                  std::string(text_assets::script_module_notification),
                                  std::string(text_assets::script_module_process),
                                  std::string(text_assets::script_module_opener)};
        return context;
    } catch (const std::exception& e) {
        // Reached when `at` finds no such member or a value has the wrong type; what() names the
        // cause.
        return fail(fmt::format("the application description is incomplete: {}", e.what()));
    }
}

Result<AppContext> build_app_context_on_startup_thread(const EmbeddedFrontend& frontend) {
    // A Result needs some content before the thread runs; the lambda overwrites it through the
    // reference, which is why this function must wait for the thread.
    Result<AppContext> result = fail("not built");
    if (!platform::run_on_thread_with_stack(kStartupStack, [&] { result = build_app_context(frontend); }))
        return fail("unable to create thread with 8MiB stack");
    return result;
}

std::string core_page_script(Transport transport, const std::string& invoke_key) {
    std::string part(transport == Transport::WebKit ? text_assets::script_transport_webkit
                                                    : text_assets::script_transport_http);
    if (transport == Transport::WebKit) {
        const std::string placeholder = "__KESTRUN_INVOKE_KEY__";
        // Replaces the first occurrence. The WebKit script has to contain the placeholder: without
        // it find gives npos and replace throws std::out_of_range.
        part.replace(part.find(placeholder), placeholder.size(), invoke_key);
    }
    // Doubled braces print as single ones. The scripts go in as arguments, so their own braces are
    // not read as format fields. The early return makes a second run in the same page do nothing.
    return fmt::format("(function () {{\n\"use strict\";\nif (window.__KESTRUN_HOST__) return;\n{}\n{}\n{}\n}})();\n",
                       page_settings_script(), part, text_assets::script_host_core);
}

}  // namespace kestrun::host
