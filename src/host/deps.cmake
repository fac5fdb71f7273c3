# Libraries and generated sources of the web-view host.
find_package(OpenSSL REQUIRED)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

# The web interface: built into dist/ by scripts/build-ui (npm ci from the lock file when
# needed, then vite). With KESTRUN_BUILD_UI on (the default) the CMake build runs that
# script itself whenever a file under ui/ is newer than the last build, so a plain
# `cmake -S . -B build && cmake --build build` builds everything. Turn it off to embed
# whatever dist/ already holds.
option(KESTRUN_BUILD_UI "Build the web interface (npm) as part of the CMake build" ON)
set(KESTRUN_UI_STAMP ${CMAKE_BINARY_DIR}/ui-built.stamp)
file(GLOB_RECURSE KESTRUN_UI_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/ui/src/*
  ${CMAKE_SOURCE_DIR}/ui/public/*)
list(APPEND KESTRUN_UI_SOURCES
  ${CMAKE_SOURCE_DIR}/ui/index.html ${CMAKE_SOURCE_DIR}/ui/package-lock.json
  ${CMAKE_SOURCE_DIR}/ui/vite.config.ts ${CMAKE_SOURCE_DIR}/ui/tsconfig.json)
if(KESTRUN_BUILD_UI)
  add_custom_command(OUTPUT ${KESTRUN_UI_STAMP}
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/build-ui
    COMMAND ${CMAKE_COMMAND} -E touch ${KESTRUN_UI_STAMP}
    DEPENDS ${KESTRUN_UI_SOURCES}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    COMMENT "Building the web interface into dist/"
    USES_TERMINAL VERBATIM)
else()
  file(GLOB_RECURSE KESTRUN_DIST_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/dist/*)
  add_custom_command(OUTPUT ${KESTRUN_UI_STAMP}
    COMMAND ${CMAKE_COMMAND} -E touch ${KESTRUN_UI_STAMP}
    DEPENDS ${KESTRUN_DIST_FILES} VERBATIM)
endif()

# The generator that packs dist/ (Brotli) into a source file of the core library.
add_executable(embed_frontend ${CMAKE_SOURCE_DIR}/tools/embed_frontend.cpp)
target_link_libraries(embed_frontend PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)
set(KESTRUN_FRONTEND_CPP ${CMAKE_BINARY_DIR}/generated/frontend_assets.cpp)
add_custom_command(OUTPUT ${KESTRUN_FRONTEND_CPP}
  COMMAND embed_frontend ${CMAKE_SOURCE_DIR}/dist ${KESTRUN_FRONTEND_CPP}
  DEPENDS embed_frontend ${KESTRUN_UI_STAMP}
  COMMENT "Embedding dist/ into the executable" VERBATIM)
target_sources(kestrun_core PRIVATE ${KESTRUN_FRONTEND_CPP})

target_link_libraries(kestrun_core PUBLIC PkgConfig::BROTLI)

# The application description, the capability list and the page's scripts as text
# constants, a generated source (also built for Windows).
include(${CMAKE_CURRENT_LIST_DIR}/text_assets.cmake)

# The desktop window's toolkit, linked into the window module only (CMakeLists.txt).
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
