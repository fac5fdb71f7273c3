# The page-side host interface, run by Node.js with a scripted transport.
find_program(KESTRUN_NODE node)
if(KESTRUN_NODE)
  add_test(NAME host_script
    COMMAND ${KESTRUN_NODE} ${CMAKE_CURRENT_LIST_DIR}/host_script.test.mjs
            ${CMAKE_SOURCE_DIR}/src/host/scripts/host_core.js)
  set_tests_properties(host_script PROPERTIES TIMEOUT 60)
endif()

# The lazy binding test calls stubs made by tools/lazy_stubs.cmake: zlib's functions, and
# one of a library that does not exist.
if(KESTRUN_LAZY_LIBRARIES)
  foreach(stub IN ITEMS "zlib|libz.so.1|crc32;adler32;gzopen;gzprintf;gzread;gzclose"
                        "absent|libkestrun-absent.so.0|kestrun_absent_function")
    string(REPLACE "|" ";" stub "${stub}")
    list(POP_FRONT stub name soname)
    set(file ${CMAKE_CURRENT_BINARY_DIR}/lazy_test_stubs_${name}.cpp)
    add_custom_command(OUTPUT ${file}
      COMMAND ${CMAKE_COMMAND} -DOUTPUT=${file} -DSONAME=${soname} "-DSYMBOLS=${stub}"
        -P ${CMAKE_SOURCE_DIR}/tools/lazy_stubs.cmake
      DEPENDS ${CMAKE_SOURCE_DIR}/tools/lazy_stubs.cmake VERBATIM)
    target_sources(test_${area} PRIVATE ${file})
  endforeach()
  target_compile_definitions(test_${area} PRIVATE KESTRUN_LAZY_BINDING_TEST=1)
endif()
