# The installers check digests with OpenSSL.
find_package(OpenSSL 3 REQUIRED)
target_link_libraries(kestrun_core PUBLIC OpenSSL::Crypto)
# The Node.js releasers' public keys, a generated source (also built for Windows).
include(${CMAKE_CURRENT_LIST_DIR}/node_release_keys.cmake)
