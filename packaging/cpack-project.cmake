# Read by cpack for each package it makes (CPACK_PROJECT_CONFIG_FILE, packaging/package.cmake),
# in the environment of that run, where KESTRUN_GATEWAY_PACKAGE names the gateway package the
# install rules bundle (packaging/install-gateway.cmake). The two builds must never be taken
# for each other: one that carries the gateway has the gateway's version in its own
# (1.0.19+drumvale2026.1.0, so in its file name too, and it sorts above the same panel
# without it) and says so in its summary and description; one without says that it has none.
set(_kestrun_gateway "$ENV{KESTRUN_GATEWAY_PACKAGE}")
if(_kestrun_gateway STREQUAL "")
  string(APPEND CPACK_PACKAGE_DESCRIPTION_SUMMARY " (without the gateway)")
  string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}\n\n"
    "This build carries no Drumvale gateway, so its first start cannot install one: install\n"
    "a build that carries it (its version names the gateway's, as in ${CPACK_PACKAGE_VERSION}+drumvale2026.1.0)\n"
    "or Drumvale itself (the drumvale command on the search path).")
else()
  # The package's own description: package.json of the folder, or package/package.json of
  # the archive as npm pack makes it (tar prints nothing for a link in its place).
  if(IS_DIRECTORY "${_kestrun_gateway}")
    set(_kestrun_description_file "${_kestrun_gateway}/package.json")
    if(EXISTS "${_kestrun_description_file}" AND NOT IS_SYMLINK "${_kestrun_description_file}")
      file(READ "${_kestrun_description_file}" _kestrun_description)
    endif()
  else()
    execute_process(COMMAND tar -xOf "${_kestrun_gateway}" package/package.json
      OUTPUT_VARIABLE _kestrun_description ERROR_QUIET)
  endif()
  string(JSON _kestrun_gateway_version ERROR_VARIABLE _kestrun_failed GET "${_kestrun_description}" version)
  if(_kestrun_failed OR _kestrun_gateway_version STREQUAL "")
    message(FATAL_ERROR "The gateway package ${_kestrun_gateway} names no version in its package.json")
  endif()
  # A Debian version without a revision holds no "-": a pre-release (2026.2.0-beta.1) sorts
  # before its release written with "~", as it does in npm.
  string(REPLACE "-" "~" _kestrun_debian_gateway "${_kestrun_gateway_version}")
  if(NOT _kestrun_debian_gateway MATCHES "^[0-9A-Za-z][0-9A-Za-z.+~]*$")
    message(FATAL_ERROR "The gateway package's version \"${_kestrun_gateway_version}\" cannot be part of the "
      "package's version (letters, digits and . + - only)")
  endif()
  set(CPACK_DEBIAN_PACKAGE_VERSION "${CPACK_PACKAGE_VERSION}+drumvale${_kestrun_debian_gateway}")
  string(APPEND CPACK_PACKAGE_DESCRIPTION_SUMMARY " (with Drumvale ${_kestrun_gateway_version})")
  string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}\n\n"
    "This build carries the Drumvale gateway ${_kestrun_gateway_version} (its npm package), which the panel\n"
    "installs at its first start, downloading the gateway's npm dependencies then.")
endif()
