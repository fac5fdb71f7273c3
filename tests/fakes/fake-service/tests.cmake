# Self-test of the fake Kestrun service (a Node.js program): its signature helpers,
# sign-in, refresh, switches and record on a free port, in a scratch folder of the build tree.
find_program(KESTRUN_NODE node)
if(KESTRUN_NODE)
  add_test(NAME fake_service_selftest
    COMMAND ${KESTRUN_NODE} ${CMAKE_CURRENT_LIST_DIR}/selftest.mjs
            ${CMAKE_BINARY_DIR}/test-scratch/fake-service-selftest)
  set_tests_properties(fake_service_selftest PROPERTIES TIMEOUT 120)
  # Its files, AI proxy script and the phone's view of sealed output, without a server.
  add_test(NAME fake_service_output_selftest COMMAND ${KESTRUN_NODE} ${CMAKE_CURRENT_LIST_DIR}/outputSelftest.mjs)
  set_tests_properties(fake_service_output_selftest PROPERTIES TIMEOUT 60)
  # The chain nodes, driven by the interface's wallet library (ui/node_modules).
  if(EXISTS ${CMAKE_SOURCE_DIR}/ui/node_modules/ethers)
    add_test(NAME fake_service_chain_selftest
      COMMAND ${KESTRUN_NODE} ${CMAKE_CURRENT_LIST_DIR}/chain_selftest.mjs
              ${CMAKE_BINARY_DIR}/test-scratch/fake-service-chain-selftest)
    set_tests_properties(fake_service_chain_selftest PROPERTIES TIMEOUT 120)
  endif()
else()
  message(STATUS "node not found: the fake service's self-test is not run")
endif()
# The message calls, the device socket and the phones' script API (Node 20 has its
# WebSocket client behind a flag).
if(KESTRUN_NODE)
  add_test(NAME fake_service_phones_selftest
    COMMAND ${KESTRUN_NODE} --experimental-websocket ${CMAKE_CURRENT_LIST_DIR}/phones_selftest.mjs
            ${CMAKE_BINARY_DIR}/test-scratch/fake-service-phones-selftest)
  set_tests_properties(fake_service_phones_selftest PROPERTIES TIMEOUT 120)
endif()
