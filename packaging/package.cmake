# The Debian package: `cpack -G DEB` in a build without tests (scripts/package) makes
# kestrun-panel_<version>_amd64.deb, or kestrun-panel_<version>+drumvale<gateway version>_amd64.deb
# when it carries the gateway. The executable sits beside its modules in
# /usr/lib/kestrun-panel/ (it finds them beside its own real path) and /usr/bin/kestrun-panel
# points at it; the desktop entry and the manifest's icons go where desktops look for them.
# Every library the executable and the modules link becomes a dependency through
# dpkg-shlibdeps, which is why nothing is bound at run time by name.
include(GNUInstallDirs)
set(KESTRUN_PACKAGE_LIB lib/kestrun-panel)
install(TARGETS kestrun-panel RUNTIME DESTINATION ${KESTRUN_PACKAGE_LIB})
install(TARGETS kestrun-core kestrun-window kestrun-io LIBRARY DESTINATION ${KESTRUN_PACKAGE_LIB})
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
file(CREATE_LINK ../${KESTRUN_PACKAGE_LIB}/kestrun-panel ${CMAKE_BINARY_DIR}/packaging/kestrun-panel SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/packaging/kestrun-panel DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/kestrun-panel.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size IN ITEMS 32 48 128 256 512)
  install(FILES ${CMAKE_SOURCE_DIR}/manifest/icons/${size}x${size}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME kestrun-panel.png)
endforeach()
# The packaged resources: the gateway's npm package, named by KESTRUN_GATEWAY_PACKAGE in the
# environment of the install rules (cpack, cmake --install; scripts/package passes it on),
# laid out with its manifest by packaging/bundle-gateway.mjs in resources/ beside the
# executable, where the panel finds them (src/install/resources.cpp). Without it the
# package carries no gateway (packaging/install-gateway.cmake).
find_program(KESTRUN_PACKAGING_NODE node)
install(CODE "set(KESTRUN_PACKAGING_NODE \"${KESTRUN_PACKAGING_NODE}\")
set(KESTRUN_GATEWAY_BUNDLER \"${CMAKE_SOURCE_DIR}/packaging/bundle-gateway.mjs\")
set(KESTRUN_RESOURCES_DIR \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${KESTRUN_PACKAGE_LIB}/resources\")")
install(SCRIPT ${CMAKE_SOURCE_DIR}/packaging/install-gateway.cmake)

set(CPACK_PACKAGE_NAME kestrun-panel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Kestrun")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Kestrun Drumvale Panel - AI Assistant Control Center")
set(CPACK_PACKAGE_DESCRIPTION
  "Installs, configures, starts and watches the Drumvale AI-agent gateway on this computer\n(natively, in a Docker container or in a QEMU virtual machine), with its chat channels,\nskills, local AI employees and workspace files.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Kestrun <support@kestrun.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# What the panel runs rather than links: gpgv checks the signature of the runtime's sums
# (without it no runtime installs); the keyring holds its secrets; the sandboxes the user
# may choose.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "gpgv")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "docker.io, qemu-system-x86, qemu-utils, poppler-utils")
# <name>_<Debian version>_<architecture>.deb; the Debian version, summary and description
# say whether the package carries the gateway, and which (packaging/cpack-project.cmake).
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/packaging/cpack-project.cmake)
set(CPACK_GENERATOR DEB)
include(CPack)
