# Install step of the packaged resources (packaging/package.cmake sets KESTRUN_PACKAGING_NODE,
# KESTRUN_GATEWAY_BUNDLER and KESTRUN_RESOURCES_DIR before it): lays out the gateway package
# named by KESTRUN_GATEWAY_PACKAGE (its lock file by KESTRUN_GATEWAY_LOCK when the package
# carries none), or says plainly that this package carries no gateway.
set(gateway "$ENV{KESTRUN_GATEWAY_PACKAGE}")
if(gateway STREQUAL "")
  message(WARNING "No gateway package given (KESTRUN_GATEWAY_PACKAGE): this package does not include "
    "the Drumvale gateway, so its first start cannot install one.")
  return()
endif()
if(NOT KESTRUN_PACKAGING_NODE)
  message(FATAL_ERROR "Node.js (node) is needed to bundle the gateway package, and was not found")
endif()
set(arguments "${KESTRUN_RESOURCES_DIR}" "${gateway}")
if(NOT "$ENV{KESTRUN_GATEWAY_LOCK}" STREQUAL "")
  list(APPEND arguments --lock "$ENV{KESTRUN_GATEWAY_LOCK}")
endif()
execute_process(COMMAND "${KESTRUN_PACKAGING_NODE}" "${KESTRUN_GATEWAY_BUNDLER}" ${arguments} RESULT_VARIABLE failed)
if(NOT failed EQUAL 0)
  message(FATAL_ERROR "Could not bundle the gateway package ${gateway}")
endif()
message(STATUS "Bundled the gateway package ${gateway} into ${KESTRUN_RESOURCES_DIR}")
