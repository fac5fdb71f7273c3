# Included by deps.cmake here and by platform-windows/CMakeLists.txt: adds the generated
# source to the target kestrun_core of the including project.
get_filename_component(KESTRUN_TEXT_ASSETS_ROOT ${CMAKE_CURRENT_LIST_DIR}/../.. ABSOLUTE)
# The application description, the capability list and the scripts injected into the
# page, carried as text constants (regenerated whenever one of the files changes).
set(KESTRUN_TEXT_ASSETS
  manifest_app_json manifest/app.json
  manifest_capability_json manifest/capability.json
  script_host_core src/host/scripts/host_core.js
  script_transport_webkit src/host/scripts/transport_webkit.js
  script_transport_http src/host/scripts/transport_http.js
  script_module_deep_link src/host/scripts/module_deep_link.js
  script_module_dialog src/host/scripts/module_dialog.js
  script_module_fs src/host/scripts/module_fs.js
  script_module_http src/host/scripts/module_http.js
  script_module_notification src/host/scripts/module_notification.js
  script_module_process src/host/scripts/module_process.js
  script_module_opener src/host/scripts/module_opener.js)
set(KESTRUN_TEXT_CPP "// Generated from manifest/ and src/host/scripts/ by CMake. Do not edit.\n#include \"host/text_assets.h\"\n\nnamespace kestrun::host::text_assets {\n")
list(LENGTH KESTRUN_TEXT_ASSETS n)
math(EXPR last "${n} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET KESTRUN_TEXT_ASSETS ${i} name)
  list(GET KESTRUN_TEXT_ASSETS ${j} file)
  file(READ ${KESTRUN_TEXT_ASSETS_ROOT}/${file} content)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KESTRUN_TEXT_ASSETS_ROOT}/${file})
  string(APPEND KESTRUN_TEXT_CPP "extern const std::string_view ${name} = R\"kestrun_text(${content})kestrun_text\";\n")
endforeach()
string(APPEND KESTRUN_TEXT_CPP "}  // namespace kestrun::host::text_assets\n")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/text_assets.cpp CONTENT "${KESTRUN_TEXT_CPP}" @ONLY)
target_sources(kestrun_core PRIVATE ${CMAKE_BINARY_DIR}/generated/text_assets.cpp)
