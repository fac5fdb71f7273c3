# The Node.js releasers' public keys, a generated source (also built for Windows).
include(${CMAKE_CURRENT_LIST_DIR}/node_release_keys.cmake)
