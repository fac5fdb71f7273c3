# The page-side host interface, run by Node.js with a scripted transport.
find_program(KESTRUN_NODE node)
if(KESTRUN_NODE)
  add_test(NAME host_script
    COMMAND ${KESTRUN_NODE} ${CMAKE_CURRENT_LIST_DIR}/host_script.test.mjs
            ${CMAKE_SOURCE_DIR}/src/host/scripts/host_core.js)
  set_tests_properties(host_script PROPERTIES TIMEOUT 60)
  # The loopback transport's page side: a panel that stops answering, comes back or is gone.
  add_test(NAME host_transport_http
    COMMAND ${KESTRUN_NODE} ${CMAKE_CURRENT_LIST_DIR}/transport_http.test.mjs
            ${CMAKE_SOURCE_DIR}/src/host/scripts/transport_http.js)
  set_tests_properties(host_transport_http PROPERTIES TIMEOUT 60)
endif()

# The io module's start check runs the built panel beside an io module that needs a library
# found nowhere (tests/platform/tests.cmake builds it).
add_dependencies(test_host fake_io_module_gone kestrun-io)
