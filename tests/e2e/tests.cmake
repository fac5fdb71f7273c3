# End-to-end tests and the interface's unit tests, run by CTest with Node.js.
find_program(KESTRUN_NODE node)
find_program(KESTRUN_NPM npm)
set(KESTRUN_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
if(KESTRUN_NODE AND EXISTS /usr/bin/chromium)
  add_test(NAME e2e.loopback_bridge
    COMMAND ${KESTRUN_NODE} ${CMAKE_CURRENT_LIST_DIR}/bridge.e2e.mjs
            $<TARGET_FILE:kestrun-panel> ${CMAKE_BINARY_DIR}/test-scratch)
  set_tests_properties(e2e.loopback_bridge PROPERTIES TIMEOUT 240
    ENVIRONMENT "KESTRUN_PLAYWRIGHT=${KESTRUN_UI_DIR}/node_modules/playwright-core")
  add_test(NAME e2e.ui_frame
    COMMAND ${KESTRUN_NODE} ${CMAKE_CURRENT_LIST_DIR}/ui_frame.e2e.mjs
            $<TARGET_FILE:kestrun-panel> ${CMAKE_BINARY_DIR}/test-scratch ${KESTRUN_UI_DIR})
  # Entering the main page starts the gateway, which first frees the fixed gateway ports.
  set_tests_properties(e2e.ui_frame PROPERTIES TIMEOUT 240 RESOURCE_LOCK gateway_ports
    ENVIRONMENT "KESTRUN_PLAYWRIGHT=${KESTRUN_UI_DIR}/node_modules/playwright-core")
  # The channels tab against the fake gateway, which the panel starts on port 18789.
  add_test(NAME e2e.channels
    COMMAND ${KESTRUN_NODE} ${CMAKE_CURRENT_LIST_DIR}/channels.e2e.mjs
            $<TARGET_FILE:kestrun-panel> ${CMAKE_BINARY_DIR}/test-scratch ${KESTRUN_UI_DIR}
            ${CMAKE_SOURCE_DIR}/tests/fakes/fake-gateway)
  set_tests_properties(e2e.channels PROPERTIES TIMEOUT 240 RESOURCE_LOCK gateway_ports
    ENVIRONMENT "KESTRUN_PLAYWRIGHT=${KESTRUN_UI_DIR}/node_modules/playwright-core")
  # The wallet-setup page only: the gateway is not started.
  add_test(NAME e2e.ui_first_paint
    COMMAND ${KESTRUN_NODE} ${CMAKE_CURRENT_LIST_DIR}/first_paint.e2e.mjs
            $<TARGET_FILE:kestrun-panel> ${CMAKE_BINARY_DIR}/test-scratch ${KESTRUN_UI_DIR})
  set_tests_properties(e2e.ui_first_paint PROPERTIES TIMEOUT 240
    ENVIRONMENT "KESTRUN_PLAYWRIGHT=${KESTRUN_UI_DIR}/node_modules/playwright-core")
  # The account against the fake service; entering the main page starts the gateway.
  find_program(KESTRUN_DBUS_RUN_SESSION dbus-run-session)
  find_program(KESTRUN_KEYRING_DAEMON gnome-keyring-daemon)
  if(KESTRUN_DBUS_RUN_SESSION AND KESTRUN_KEYRING_DAEMON)
    add_test(NAME e2e.account
      COMMAND ${KESTRUN_NODE} ${CMAKE_CURRENT_LIST_DIR}/account.e2e.mjs
              $<TARGET_FILE:kestrun-panel> ${CMAKE_BINARY_DIR}/test-scratch ${CMAKE_SOURCE_DIR}/tests/fakes/fake-service)
    set_tests_properties(e2e.account PROPERTIES TIMEOUT 240 RESOURCE_LOCK gateway_ports
      ENVIRONMENT "KESTRUN_PLAYWRIGHT=${KESTRUN_UI_DIR}/node_modules/playwright-core")
  endif()
endif()
if(KESTRUN_NPM)
  add_test(NAME ui.unit COMMAND ${KESTRUN_NPM} --prefix ${KESTRUN_UI_DIR} run --silent test)
  set_tests_properties(ui.unit PROPERTIES TIMEOUT 120)
endif()
find_program(KESTRUN_CURL curl)
if(KESTRUN_CURL)
  add_test(NAME e2e.roles_without_toolkit
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/roles_without_toolkit.sh $<TARGET_FILE:kestrun-panel> ${CMAKE_BINARY_DIR}/test-scratch)
  set_tests_properties(e2e.roles_without_toolkit PROPERTIES TIMEOUT 120)
endif()
find_program(KESTRUN_XVFB_RUN xvfb-run)
# The smoke test reads the window's page probe, a test hook.
if(KESTRUN_XVFB_RUN AND KESTRUN_TEST_HOOKS)
  add_test(NAME e2e.window_smoke
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/window_smoke.sh $<TARGET_FILE:kestrun-panel> ${CMAKE_BINARY_DIR}/test-scratch)
  set_tests_properties(e2e.window_smoke PROPERTIES TIMEOUT 180 RESOURCE_LOCK xvfb)
  add_test(NAME e2e.window_crash_reload
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/window_crash.sh $<TARGET_FILE:kestrun-panel> ${CMAKE_BINARY_DIR}/test-scratch)
  set_tests_properties(e2e.window_crash_reload PROPERTIES TIMEOUT 180 RESOURCE_LOCK xvfb)
endif()
