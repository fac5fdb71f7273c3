# The installers check digests with OpenSSL.
find_package(OpenSSL 3 REQUIRED)
target_link_libraries(kestrun_core PUBLIC OpenSSL::Crypto)
