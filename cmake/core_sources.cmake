# The core's sources, one list for the Linux build (CMakeLists.txt) and the Windows build
# (platform-windows/CMakeLists.txt): every .cpp of the feature folders under
# ${KESTRUN_ROOT}/src, found by the glob, so areas only add files. Left out: the window's
# toolkit code (the window module's, KESTRUN_WINDOW_MODULE_SOURCES) and the files that
# give the executable its shape (the panel as a module or linked in), which each build
# picks itself. base/ and platform/ are each build's own.
set(KESTRUN_CORE_FOLDERS shell host config gateway install sandbox setup workspace account app)
set(KESTRUN_CORE_SOURCES)
foreach(folder IN LISTS KESTRUN_CORE_FOLDERS)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${KESTRUN_ROOT}/src/${folder}/*.cpp)
  list(APPEND KESTRUN_CORE_SOURCES ${found})
endforeach()
# The window's toolkit code (GTK, WebKitGTK) goes into the window module, not the core.
set(KESTRUN_WINDOW_MODULE_SOURCES
  ${KESTRUN_ROOT}/src/host/desktop_window_gtk.cpp ${KESTRUN_ROOT}/src/host/page_probe_test_hook.cpp)
list(FILTER KESTRUN_CORE_SOURCES EXCLUDE REGEX
  "/src/(host/desktop_window_gtk|host/page_probe_test_hook|app/panel_module_entry|host/panel_module_(loader|linked))\\.cpp$")
