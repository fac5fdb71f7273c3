# Self-test of the fake gateway (a Node.js program): its command line, HTTP and
# WebSocket paths on a free port, in a scratch folder of the build tree.
find_program(KESTRUN_NODE node)
if(KESTRUN_NODE)
  add_test(NAME fake_gateway_selftest
    COMMAND ${KESTRUN_NODE} ${CMAKE_CURRENT_LIST_DIR}/selftest.mjs
            ${CMAKE_BINARY_DIR}/test-scratch/fake-gateway-selftest)
  set_tests_properties(fake_gateway_selftest PROPERTIES TIMEOUT 120)
else()
  message(STATUS "node not found: the fake gateway's self-test is not run")
endif()
