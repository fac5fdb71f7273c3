# Included by deps.cmake here and by platform-windows/CMakeLists.txt: adds the generated
# source to the target kestrun_core of the including project.
# The Node.js releasers' public OpenPGP keys (src/install/data/node-release-keys.asc,
# armored), carried in the core as a text constant: the runtime's checksum list is
# trusted only with a signature by one of them (install/release_signature.h). The file is
# rewritten only when the keys change, so an unchanged tree rebuilds nothing.
set(KESTRUN_NODE_KEYS_FILE ${CMAKE_CURRENT_LIST_DIR}/data/node-release-keys.asc)
file(READ ${KESTRUN_NODE_KEYS_FILE} KESTRUN_NODE_KEYS)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KESTRUN_NODE_KEYS_FILE})
set(KESTRUN_NODE_KEYS_CPP ${CMAKE_BINARY_DIR}/generated/node_release_keys.cpp)
file(WRITE ${KESTRUN_NODE_KEYS_CPP}.new
  "// Generated from src/install/data/node-release-keys.asc by CMake. Do not edit.\n"
  "#include \"install/release_signature.h\"\n\n"
  "namespace kestrun::install {\n"
  "extern const std::string_view kNodeReleaseKeys = R\"kestrun_keys(${KESTRUN_NODE_KEYS})kestrun_keys\";\n"
  "}  // namespace kestrun::install\n")
configure_file(${KESTRUN_NODE_KEYS_CPP}.new ${KESTRUN_NODE_KEYS_CPP} COPYONLY)
target_sources(kestrun_core PRIVATE ${KESTRUN_NODE_KEYS_CPP})
