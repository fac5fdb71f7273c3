# The panel under the locales its users have, set the way the window sets it: the toolkit
# calls setlocale(LC_ALL, "") at start, so the C library's case maps, classes, numbers and
# messages follow the user's environment from then on. Turkish (whose "i" has no ASCII
# capital) and German (decimal commas, translated system messages); scripts/deps makes
# both. The test executables take the environment's locale when KESTRUN_TEST_USER_LOCALE
# is set (support/panel_main.cpp); the window sets it itself.
foreach(locale tr_TR de_DE)
  set(locale_env "LANG=${locale}.UTF-8;LC_ALL=${locale}.UTF-8;KESTRUN_TEST_USER_LOCALE=1")
  # The command table's own checks, and the settings.
  add_test(NAME locale.${locale}.command_table COMMAND test_shell
    --gtest_filter=CommandArgsTest.*:CommandListTest.*:CommandListOverLoopback.*:SettingOverrides.*)
  set_tests_properties(locale.${locale}.command_table PROPERTIES TIMEOUT 240 ENVIRONMENT "${locale_env}")
  # The runtime's install: its digest setting, download, check and unpacking.
  add_test(NAME locale.${locale}.runtime_install COMMAND test_install --gtest_filter=NodeRuntime.*:NodeChecksums.*)
  set_tests_properties(locale.${locale}.runtime_install PROPERTIES TIMEOUT 300 ENVIRONMENT "${locale_env}")
  # From the runtime's download to a started gateway.
  add_test(NAME locale.${locale}.gateway_start COMMAND test_gateway
    --gtest_filter=StartTest.FreshInstall*:StartTest.AStopDuringASlowStart*:StartTest.StartThenStreamedChat*)
  set_tests_properties(locale.${locale}.gateway_start PROPERTIES TIMEOUT 300 RESOURCE_LOCK gateway_ports
    ENVIRONMENT "${locale_env}")
  # Archives and document tools.
  add_test(NAME locale.${locale}.workspace_files COMMAND test_workspace
    --gtest_filter=WorkspaceZip.*:Extraction.RealTools*:Extraction.ToolsGive*)
  set_tests_properties(locale.${locale}.workspace_files PROPERTIES TIMEOUT 240 ENVIRONMENT "${locale_env}")
  # The real window: the smoke test, and the road from a fresh home (the runtime's
  # download included) to a phone's answer.
  if(KESTRUN_XVFB_RUN AND KESTRUN_TEST_HOOKS)
    add_test(NAME e2e.window_smoke.${locale}
      COMMAND ${CMAKE_CURRENT_LIST_DIR}/e2e/window_smoke.sh $<TARGET_FILE:kestrun-panel> ${CMAKE_BINARY_DIR}/test-scratch)
    set_tests_properties(e2e.window_smoke.${locale} PROPERTIES TIMEOUT 360 RESOURCE_LOCK "gateway_ports;xvfb"
      ENVIRONMENT "LANG=${locale}.UTF-8;LC_ALL=${locale}.UTF-8")
    if(KESTRUN_NODE)
      add_test(NAME e2e.road_window.${locale}
        COMMAND ${KESTRUN_NODE} ${CMAKE_CURRENT_LIST_DIR}/e2e/road_window.e2e.mjs
                $<TARGET_FILE:kestrun-panel> ${CMAKE_BINARY_DIR}/test-scratch ${CMAKE_SOURCE_DIR}/tests/fakes
                $<TARGET_FILE:fake_download_host>)
      set_tests_properties(e2e.road_window.${locale} PROPERTIES TIMEOUT 240 RESOURCE_LOCK "gateway_ports;xvfb"
        ENVIRONMENT "LANG=${locale}.UTF-8;LC_ALL=${locale}.UTF-8")
    endif()
  endif()
endforeach()
