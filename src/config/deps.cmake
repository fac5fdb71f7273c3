# Secure random numbers for the gateway token.
find_package(OpenSSL REQUIRED)
target_link_libraries(kestrun_core PUBLIC OpenSSL::Crypto)
