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
  # The browser mode under the watchdog: a crash restart keeps the open page, a new start
  # its origin; a refused page says how to reach the running panel.
  add_test(NAME e2e.serve_ui_restarts
    COMMAND ${KESTRUN_NODE} ${CMAKE_CURRENT_LIST_DIR}/serve_ui_restarts.e2e.mjs
            $<TARGET_FILE:kestrun-panel> ${CMAKE_BINARY_DIR}/test-scratch ${KESTRUN_UI_DIR})
  set_tests_properties(e2e.serve_ui_restarts PROPERTIES TIMEOUT 240
    ENVIRONMENT "KESTRUN_PLAYWRIGHT=${KESTRUN_UI_DIR}/node_modules/playwright-core")
  # A page whose panel ends: it says so with the bot's status unknown, goes on with a run of
  # the same key, and names the address after a start with another; that address typed into
  # the tab (also one opened without a key) goes on without a reload, and after a stop and a
  # new start it starts the bot as a page opened there does; the fake gateway runs on the
  # fixed ports.
  add_test(NAME e2e.panel_gone
    COMMAND ${KESTRUN_NODE} ${CMAKE_CURRENT_LIST_DIR}/panel_gone.e2e.mjs
            $<TARGET_FILE:kestrun-panel> ${CMAKE_BINARY_DIR}/test-scratch ${CMAKE_SOURCE_DIR}/tests/fakes)
  set_tests_properties(e2e.panel_gone PROPERTIES TIMEOUT 240 RESOURCE_LOCK gateway_ports
    ENVIRONMENT "KESTRUN_PLAYWRIGHT=${KESTRUN_UI_DIR}/node_modules/playwright-core")
  # The notices on reaching the panel in a right-to-left language, laid out by Chromium: the
  # terminal's words read left to right. On the wallet-setup page: the gateway is not started.
  add_test(NAME e2e.rtl_notices
    COMMAND ${KESTRUN_NODE} ${CMAKE_CURRENT_LIST_DIR}/rtl_notices.e2e.mjs
            $<TARGET_FILE:kestrun-panel> ${CMAKE_BINARY_DIR}/test-scratch ${KESTRUN_UI_DIR})
  set_tests_properties(e2e.rtl_notices PROPERTIES TIMEOUT 240
    ENVIRONMENT "KESTRUN_PLAYWRIGHT=${KESTRUN_UI_DIR}/node_modules/playwright-core")
  # The message bridge against the fake service and the fake gateway, which the main page
  # starts on the fixed ports.
  add_test(NAME e2e.bridge_devices
    COMMAND ${KESTRUN_NODE} ${CMAKE_CURRENT_LIST_DIR}/bridge_devices.e2e.mjs
            $<TARGET_FILE:kestrun-panel> ${CMAKE_BINARY_DIR}/test-scratch ${CMAKE_SOURCE_DIR}/tests/fakes)
  set_tests_properties(e2e.bridge_devices PROPERTIES TIMEOUT 240 RESOURCE_LOCK gateway_ports
    ENVIRONMENT "KESTRUN_PLAYWRIGHT=${KESTRUN_UI_DIR}/node_modules/playwright-core")
  # The forward: sealed streams, reply files, late results and the queue, with figures.
  add_test(NAME e2e.bridge_forward
    COMMAND ${KESTRUN_NODE} ${CMAKE_CURRENT_LIST_DIR}/bridge_forward.e2e.mjs
            $<TARGET_FILE:kestrun-panel> ${CMAKE_BINARY_DIR}/test-scratch ${CMAKE_SOURCE_DIR}/tests/fakes)
  # Run alone as well: beside the rest of the suite its gateway was ended mid-answer twice.
  # A closing window stops a gateway it sees on the gateway port, so the window tests now
  # hold the port lock too; alone it has always passed.
  set_tests_properties(e2e.bridge_forward PROPERTIES TIMEOUT 300 RESOURCE_LOCK gateway_ports RUN_SERIAL ON
    ENVIRONMENT "KESTRUN_PLAYWRIGHT=${KESTRUN_UI_DIR}/node_modules/playwright-core")
  # A phone's message sent while no page is open, answered once a page is open again.
  add_test(NAME e2e.bridge_pending
    COMMAND ${KESTRUN_NODE} ${CMAKE_CURRENT_LIST_DIR}/bridge_pending.e2e.mjs
            $<TARGET_FILE:kestrun-panel> ${CMAKE_BINARY_DIR}/test-scratch ${CMAKE_SOURCE_DIR}/tests/fakes)
  set_tests_properties(e2e.bridge_pending PROPERTIES TIMEOUT 240 RESOURCE_LOCK gateway_ports
    ENVIRONMENT "KESTRUN_PLAYWRIGHT=${KESTRUN_UI_DIR}/node_modules/playwright-core")
  # Several pages of one panel: each phone message answered once, with one task folder.
  add_test(NAME e2e.bridge_once
    COMMAND ${KESTRUN_NODE} ${CMAKE_CURRENT_LIST_DIR}/bridge_once.e2e.mjs
            $<TARGET_FILE:kestrun-panel> ${CMAKE_BINARY_DIR}/test-scratch ${CMAKE_SOURCE_DIR}/tests/fakes)
  set_tests_properties(e2e.bridge_once PROPERTIES TIMEOUT 300 RESOURCE_LOCK gateway_ports
    ENVIRONMENT "KESTRUN_PLAYWRIGHT=${KESTRUN_UI_DIR}/node_modules/playwright-core")
  # A page reloaded or closed mid-answer hands its message on within seconds, with the
  # panel's own lease: ten reloads and ten closes, each answered once.
  add_test(NAME e2e.bridge_handover
    COMMAND ${KESTRUN_NODE} ${CMAKE_CURRENT_LIST_DIR}/bridge_handover.e2e.mjs
            $<TARGET_FILE:kestrun-panel> ${CMAKE_BINARY_DIR}/test-scratch ${CMAKE_SOURCE_DIR}/tests/fakes)
  set_tests_properties(e2e.bridge_handover PROPERTIES TIMEOUT 600 RESOURCE_LOCK gateway_ports
    ENVIRONMENT "KESTRUN_PLAYWRIGHT=${KESTRUN_UI_DIR}/node_modules/playwright-core")
  # The bridge's trust rules: control messages from the account's phones only, opened
  # first; replays after a reload and oversized sealed content refused.
  add_test(NAME e2e.bridge_trust
    COMMAND ${KESTRUN_NODE} ${CMAKE_CURRENT_LIST_DIR}/bridge_trust.e2e.mjs
            $<TARGET_FILE:kestrun-panel> ${CMAKE_BINARY_DIR}/test-scratch ${CMAKE_SOURCE_DIR}/tests/fakes)
  set_tests_properties(e2e.bridge_trust PROPERTIES TIMEOUT 240 RESOURCE_LOCK gateway_ports
    ENVIRONMENT "KESTRUN_PLAYWRIGHT=${KESTRUN_UI_DIR}/node_modules/playwright-core")
  # The files of a phone's messages: its own sealed file opened and saved; the same file
  # served again, and the panel's own reply file served back as the phone's, refused.
  add_test(NAME e2e.bridge_files
    COMMAND ${KESTRUN_NODE} ${CMAKE_CURRENT_LIST_DIR}/bridge_files.e2e.mjs
            $<TARGET_FILE:kestrun-panel> ${CMAKE_BINARY_DIR}/test-scratch ${CMAKE_SOURCE_DIR}/tests/fakes)
  set_tests_properties(e2e.bridge_files PROPERTIES TIMEOUT 240 RESOURCE_LOCK gateway_ports
    ENVIRONMENT "KESTRUN_PLAYWRIGHT=${KESTRUN_UI_DIR}/node_modules/playwright-core")
  # The configuration tab in four languages; entering the main page starts the gateway.
  add_test(NAME e2e.settings
    COMMAND ${KESTRUN_NODE} ${CMAKE_CURRENT_LIST_DIR}/settings.e2e.mjs
            $<TARGET_FILE:kestrun-panel> ${CMAKE_BINARY_DIR}/test-scratch ${KESTRUN_UI_DIR})
  set_tests_properties(e2e.settings PROPERTIES TIMEOUT 240 RESOURCE_LOCK gateway_ports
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
    # A sign-in to a service that words its challenge its own way; points, the allowance on
    # the fake chain, usage, referral and the cloud backup.
    add_test(NAME e2e.account2
      COMMAND ${KESTRUN_NODE} ${CMAKE_CURRENT_LIST_DIR}/account2.e2e.mjs
              $<TARGET_FILE:kestrun-panel> ${CMAKE_BINARY_DIR}/test-scratch ${CMAKE_SOURCE_DIR}/tests/fakes/fake-service)
    set_tests_properties(e2e.account2 PROPERTIES TIMEOUT 240 RESOURCE_LOCK gateway_ports
      ENVIRONMENT "KESTRUN_PLAYWRIGHT=${KESTRUN_UI_DIR}/node_modules/playwright-core")
    # The account's pages follow the account signed in: a late sign-in, a second account,
    # the allowance card's reasons, a backup registered at the next try.
    add_test(NAME e2e.account_switch
      COMMAND ${KESTRUN_NODE} ${CMAKE_CURRENT_LIST_DIR}/account_switch.e2e.mjs
              $<TARGET_FILE:kestrun-panel> ${CMAKE_BINARY_DIR}/test-scratch ${CMAKE_SOURCE_DIR}/tests/fakes/fake-service)
    set_tests_properties(e2e.account_switch PROPERTIES TIMEOUT 300 RESOURCE_LOCK gateway_ports
      ENVIRONMENT "KESTRUN_PLAYWRIGHT=${KESTRUN_UI_DIR}/node_modules/playwright-core")
    # One page in two tabs: an account change in one is followed by the other, whose
    # approval is signed by the account it shows.
    add_test(NAME e2e.account_tabs
      COMMAND ${KESTRUN_NODE} ${CMAKE_CURRENT_LIST_DIR}/account_tabs.e2e.mjs
              $<TARGET_FILE:kestrun-panel> ${CMAKE_BINARY_DIR}/test-scratch ${CMAKE_SOURCE_DIR}/tests/fakes/fake-service)
    set_tests_properties(e2e.account_tabs PROPERTIES TIMEOUT 240 RESOURCE_LOCK gateway_ports
      ENVIRONMENT "KESTRUN_PLAYWRIGHT=${KESTRUN_UI_DIR}/node_modules/playwright-core")
    # Close Wallet and another account's sign-in: the running gateway's files hold only the
    # second account's token within seconds, the gateway restarted for it.
    add_test(NAME e2e.account_gateway
      COMMAND ${KESTRUN_NODE} ${CMAKE_CURRENT_LIST_DIR}/account_gateway.e2e.mjs
              $<TARGET_FILE:kestrun-panel> ${CMAKE_BINARY_DIR}/test-scratch ${CMAKE_SOURCE_DIR}/tests/fakes)
    set_tests_properties(e2e.account_gateway PROPERTIES TIMEOUT 300 RESOURCE_LOCK gateway_ports
      ENVIRONMENT "KESTRUN_PLAYWRIGHT=${KESTRUN_UI_DIR}/node_modules/playwright-core")
    # The bot restarted for another account with the main page in two tabs: each reads it
    # as a start until the bot answers, never as an offline bot with Retry.
    add_test(NAME e2e.account_restart_tabs
      COMMAND ${KESTRUN_NODE} ${CMAKE_CURRENT_LIST_DIR}/account_restart_tabs.e2e.mjs
              $<TARGET_FILE:kestrun-panel> ${CMAKE_BINARY_DIR}/test-scratch ${CMAKE_SOURCE_DIR}/tests/fakes)
    set_tests_properties(e2e.account_restart_tabs PROPERTIES TIMEOUT 240 RESOURCE_LOCK gateway_ports
      ENVIRONMENT "KESTRUN_PLAYWRIGHT=${KESTRUN_UI_DIR}/node_modules/playwright-core")
    # The fake service failing on command: no empty texts, each section's failure and
    # recovery without a reload, and a claim whose answer is lost sent once.
    add_test(NAME e2e.service_failures
      COMMAND ${KESTRUN_NODE} ${CMAKE_CURRENT_LIST_DIR}/service_failures.e2e.mjs
              $<TARGET_FILE:kestrun-panel> ${CMAKE_BINARY_DIR}/test-scratch ${CMAKE_SOURCE_DIR}/tests/fakes/fake-service
              ${KESTRUN_UI_DIR})
    set_tests_properties(e2e.service_failures PROPERTIES TIMEOUT 240 RESOURCE_LOCK gateway_ports
      ENVIRONMENT "KESTRUN_PLAYWRIGHT=${KESTRUN_UI_DIR}/node_modules/playwright-core")
    # Every modal dialog a signed-in user reaches: Tab and Shift+Tab stay inside, Escape
    # closes it, and the focus goes back to its control.
    add_test(NAME e2e.dialogs
      COMMAND ${KESTRUN_NODE} ${CMAKE_CURRENT_LIST_DIR}/dialogs.e2e.mjs
              $<TARGET_FILE:kestrun-panel> ${CMAKE_BINARY_DIR}/test-scratch ${CMAKE_SOURCE_DIR}/tests/fakes/fake-service
              ${KESTRUN_UI_DIR})
    set_tests_properties(e2e.dialogs PROPERTIES TIMEOUT 240 RESOURCE_LOCK gateway_ports
      ENVIRONMENT "KESTRUN_PLAYWRIGHT=${KESTRUN_UI_DIR}/node_modules/playwright-core")
  endif()
  # A gateway that exits at start (the fake gateway's switch): the main page's reason and
  # Retry within the start's time limit, then Retry once the fault is cleared.
  add_test(NAME e2e.start_failure
    COMMAND ${KESTRUN_NODE} ${CMAKE_CURRENT_LIST_DIR}/start_failure.e2e.mjs
            $<TARGET_FILE:kestrun-panel> ${CMAKE_BINARY_DIR}/test-scratch ${KESTRUN_UI_DIR}
            ${CMAKE_SOURCE_DIR}/tests/fakes/fake-gateway)
  set_tests_properties(e2e.start_failure PROPERTIES TIMEOUT 240 RESOURCE_LOCK gateway_ports
    ENVIRONMENT "KESTRUN_PLAYWRIGHT=${KESTRUN_UI_DIR}/node_modules/playwright-core")
  # A browser-mode page reloaded twenty times while its bot runs: no second start, the
  # gateway's process unchanged, never "Bot Offline".
  add_test(NAME e2e.reload_running
    COMMAND ${KESTRUN_NODE} ${CMAKE_CURRENT_LIST_DIR}/reload_running.e2e.mjs
            $<TARGET_FILE:kestrun-panel> ${CMAKE_BINARY_DIR}/test-scratch ${KESTRUN_UI_DIR}
            ${CMAKE_SOURCE_DIR}/tests/fakes/fake-gateway)
  set_tests_properties(e2e.reload_running PROPERTIES TIMEOUT 240 RESOURCE_LOCK gateway_ports
    ENVIRONMENT "KESTRUN_PLAYWRIGHT=${KESTRUN_UI_DIR}/node_modules/playwright-core")
  # The main page signed in against the fake service: the gateway from the packaged
  # resources, Safe Mode from the fake download server and the fake QEMU, then with the
  # system's QEMU (skipped without it).
  add_test(NAME e2e.main_page
    COMMAND ${KESTRUN_NODE} ${CMAKE_CURRENT_LIST_DIR}/main_page.e2e.mjs
            $<TARGET_FILE:kestrun-panel> ${CMAKE_BINARY_DIR}/test-scratch ${CMAKE_SOURCE_DIR}/tests/fakes
            $<TARGET_FILE:fake_fake_qemu> $<TARGET_FILE:fake_download_host>)
  set_tests_properties(e2e.main_page PROPERTIES TIMEOUT 480 RESOURCE_LOCK gateway_ports
    ENVIRONMENT "KESTRUN_PLAYWRIGHT=${KESTRUN_UI_DIR}/node_modules/playwright-core")
  # The road from a fresh home to a phone's answer, in Chromium: the fake service, the fake
  # download host for the runtime, the packaged resources and the fake gateway on the fixed ports.
  add_test(NAME e2e.road
    COMMAND ${KESTRUN_NODE} ${CMAKE_CURRENT_LIST_DIR}/road.e2e.mjs
            $<TARGET_FILE:kestrun-panel> ${CMAKE_BINARY_DIR}/test-scratch ${CMAKE_SOURCE_DIR}/tests/fakes
            $<TARGET_FILE:fake_download_host>)
  set_tests_properties(e2e.road PROPERTIES TIMEOUT 240 RESOURCE_LOCK gateway_ports
    ENVIRONMENT "KESTRUN_PLAYWRIGHT=${KESTRUN_UI_DIR}/node_modules/playwright-core")
endif()
if(KESTRUN_NPM)
  add_test(NAME ui.unit COMMAND ${KESTRUN_NPM} --prefix ${KESTRUN_UI_DIR} run --silent test)
  set_tests_properties(ui.unit PROPERTIES TIMEOUT 600)
endif()
find_program(KESTRUN_CURL curl)
if(KESTRUN_CURL)
  add_test(NAME e2e.roles_without_toolkit
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/roles_without_toolkit.sh $<TARGET_FILE:kestrun-panel> ${CMAKE_BINARY_DIR}/test-scratch)
  set_tests_properties(e2e.roles_without_toolkit PROPERTIES TIMEOUT 120)
endif()
find_program(KESTRUN_XVFB_RUN xvfb-run)
# A stop signal to each role ends the panel, the native gateway and every program it started;
# the window's rows (Xvfb, the window's test hook) where both are there.
if(KESTRUN_NODE)
  set(KESTRUN_STOP_SIGNAL_WINDOW 0)
  if(KESTRUN_XVFB_RUN AND KESTRUN_TEST_HOOKS)
    set(KESTRUN_STOP_SIGNAL_WINDOW 1)
  endif()
  add_test(NAME e2e.stop_signals
    COMMAND ${KESTRUN_NODE} ${CMAKE_CURRENT_LIST_DIR}/stop_signals.e2e.mjs
            $<TARGET_FILE:kestrun-panel> ${CMAKE_BINARY_DIR}/test-scratch ${CMAKE_BINARY_DIR}/fakes
            ${CMAKE_SOURCE_DIR}/tests)
  set_tests_properties(e2e.stop_signals PROPERTIES TIMEOUT 600 RESOURCE_LOCK "gateway_ports;xvfb"
    ENVIRONMENT "KESTRUN_STOP_SIGNAL_WINDOW=${KESTRUN_STOP_SIGNAL_WINDOW}")
endif()
# A window start beside a panel serving its page, under Xvfb: no second panel.
if(KESTRUN_CURL AND KESTRUN_XVFB_RUN)
  add_test(NAME e2e.one_panel
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/one_panel.sh $<TARGET_FILE:kestrun-panel> ${CMAKE_BINARY_DIR}/test-scratch)
  set_tests_properties(e2e.one_panel PROPERTIES TIMEOUT 240 RESOURCE_LOCK xvfb)
endif()
# The smoke test reads the window's page probe, a test hook.
if(KESTRUN_XVFB_RUN AND KESTRUN_TEST_HOOKS)
  # Closing the window stops a gateway the page sees on the gateway port: these hold the
  # port lock so they never end another test's gateway.
  add_test(NAME e2e.window_smoke
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/window_smoke.sh $<TARGET_FILE:kestrun-panel> ${CMAKE_BINARY_DIR}/test-scratch)
  set_tests_properties(e2e.window_smoke PROPERTIES TIMEOUT 360 RESOURCE_LOCK "gateway_ports;xvfb")
  add_test(NAME e2e.window_crash_reload
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/window_crash.sh $<TARGET_FILE:kestrun-panel> ${CMAKE_BINARY_DIR}/test-scratch)
  set_tests_properties(e2e.window_crash_reload PROPERTIES TIMEOUT 360 RESOURCE_LOCK "gateway_ports;xvfb")
  # The road in the real window, driven through the page probe; the gateway on the fixed ports.
  if(KESTRUN_NODE)
    add_test(NAME e2e.road_window
      COMMAND ${KESTRUN_NODE} ${CMAKE_CURRENT_LIST_DIR}/road_window.e2e.mjs
              $<TARGET_FILE:kestrun-panel> ${CMAKE_BINARY_DIR}/test-scratch ${CMAKE_SOURCE_DIR}/tests/fakes
              $<TARGET_FILE:fake_download_host>)
    set_tests_properties(e2e.road_window PROPERTIES TIMEOUT 240 RESOURCE_LOCK "gateway_ports;xvfb")
    # A window panel's terminal over many status reads; closing the window stops a gateway
    # it sees on the gateway port.
    add_test(NAME e2e.window_terminal
      COMMAND ${KESTRUN_NODE} ${CMAKE_CURRENT_LIST_DIR}/window_terminal.e2e.mjs
              $<TARGET_FILE:kestrun-panel> ${CMAKE_BINARY_DIR}/test-scratch)
    set_tests_properties(e2e.window_terminal PROPERTIES TIMEOUT 240 RESOURCE_LOCK "gateway_ports;xvfb")
    # The window on a 1280x800 screen lies wholly on it; on a larger one it has its asked size.
    add_test(NAME e2e.window_fit
      COMMAND ${KESTRUN_NODE} ${CMAKE_CURRENT_LIST_DIR}/window_fit.e2e.mjs
              $<TARGET_FILE:kestrun-panel> ${CMAKE_BINARY_DIR}/test-scratch)
    set_tests_properties(e2e.window_fit PROPERTIES TIMEOUT 240 RESOURCE_LOCK "gateway_ports;xvfb")
  endif()
endif()
