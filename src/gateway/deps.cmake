# HTTP client for the gateway's HTTP interface.
find_package(CURL REQUIRED)
target_link_libraries(kestrun_core PUBLIC CURL::libcurl)
