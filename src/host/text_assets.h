#pragma once
// Text files compiled into the executable: the application description, the capability
// list and the page scripts (see src/host/deps.cmake).
#include <string_view>

namespace kestrun::host::text_assets {

extern const std::string_view manifest_app_json;
extern const std::string_view manifest_capability_json;
extern const std::string_view script_host_core;
extern const std::string_view script_transport_webkit;
extern const std::string_view script_transport_http;
extern const std::string_view script_module_deep_link;
extern const std::string_view script_module_dialog;
extern const std::string_view script_module_fs;
extern const std::string_view script_module_http;
extern const std::string_view script_module_notification;
extern const std::string_view script_module_process;
extern const std::string_view script_module_opener;

}  // namespace kestrun::host::text_assets
