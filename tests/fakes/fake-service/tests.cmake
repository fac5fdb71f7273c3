# Self-test of the fake Kestrun service (a Node.js program): its signature helpers,
# sign-in, refresh, switches and record on a free port, in a scratch folder of the build tree.
find_program(KESTRUN_NODE node)
if(KESTRUN_NODE)
  add_test(NAME fake_service_selftest
    COMMAND ${KESTRUN_NODE} ${CMAKE_CURRENT_LIST_DIR}/selftest.mjs
            ${CMAKE_BINARY_DIR}/test-scratch/fake-service-selftest)
  set_tests_properties(fake_service_selftest PROPERTIES TIMEOUT 120)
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
