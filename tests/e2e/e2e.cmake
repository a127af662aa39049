# vorlin_e2e_test(NAME FILES file.py... [NEEDS target...]): one CTest test per pytest file, labelled e2e,
# run against this build's programs (VORLIN_BIN_DIR), so the sanitizer build tests its own binaries.
# Separate CTest tests run in parallel; each test of a file gets its own sandbox.
function(vorlin_e2e_test name)
  cmake_parse_arguments(T "" "" "FILES;NEEDS" ${ARGN})
  foreach(target ${T_NEEDS})
    if(NOT TARGET ${target})
      message(STATUS "e2e ${name}: skipped, target ${target} does not exist yet")
      return()
    endif()
  endforeach()
  foreach(file ${T_FILES})
    get_filename_component(stem ${file} NAME_WE)
    set(test e2e_${name}_${stem})
    add_test(NAME ${test}
             COMMAND /usr/bin/python3 -m pytest -q -c ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/pytest.ini
                     --rootdir ${CMAKE_CURRENT_FUNCTION_LIST_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${file}
             WORKING_DIRECTORY ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
    set_tests_properties(${test} PROPERTIES LABELS e2e TIMEOUT 600
      ENVIRONMENT "VORLIN_BIN_DIR=${CMAKE_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1")
  endforeach()
endfunction()
