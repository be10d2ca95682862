# Read by CTest before it runs (the TEST_INCLUDE_FILES of tests/unit): asks
# the unit test executable for its tests and adds each as a CTest entry of
# its own, named Suite.Test. Set by the including file: unit_tests_exe (the
# executable), unit_tests_dir (the folder the tests run in) and
# unit_tests_cmake (the cmake command: CTest sets no CMAKE_COMMAND here).
#
# GoogleTest's gtest_discover_tests does the same, but passes the
# executable's path to its script in a list, and under a clone path holding
# an unmatched [ that list does not split (see core/CMakeLists.txt). Here no
# path is ever part of a list.
#
# An error here would stop CTest before it ran any test. So when the build
# did not make the executable (the serve command builds the connectors
# alone), one entry, unit_tests, says so and which command builds and runs
# the tests, and CTest shows it as skipped; its command is CMake's own
# (unit_tests_cmake), so that CTest finds every entry's program. When the
# executable is there but cannot list its tests, unit_tests runs it whole
# and fails. Either way CTest runs the other tests.
if(NOT EXISTS "${unit_tests_exe}")
  add_test(unit_tests "${unit_tests_cmake}" -E echo
           "unit_tests was not built (the serve command builds the connectors alone): bash tools/test.sh builds and runs the tests")
  set_tests_properties(unit_tests PROPERTIES SKIP_REGULAR_EXPRESSION "^unit_tests was not built ")
  return()
endif()
execute_process(COMMAND "${unit_tests_exe}" --gtest_list_tests
                OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  add_test(unit_tests "${unit_tests_exe}")
  set_tests_properties(unit_tests PROPERTIES WORKING_DIRECTORY "${unit_tests_dir}")
  return()
endif()
# Value-parameterized and typed tests carry a comment ("  # GetParam() = ...")
# that may hold any character: drop it before the lines become a list.
string(REGEX REPLACE "[ ]+#[^\n]*" "" _out "${_out}")
string(REPLACE "\n" ";" _lines "${_out}")
set(_suite "")
foreach(_line IN LISTS _lines)
  if(_line MATCHES "^([A-Za-z0-9_/]+)\\.$")
    set(_suite "${CMAKE_MATCH_1}")
  elseif(_line MATCHES "^  ([A-Za-z0-9_/]+)$")
    set(_name "${_suite}.${CMAKE_MATCH_1}")
    add_test("${_name}" "${unit_tests_exe}" "--gtest_filter=${_name}" "--gtest_also_run_disabled_tests")
    set_tests_properties("${_name}" PROPERTIES WORKING_DIRECTORY "${unit_tests_dir}"
                         SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
    if(_name MATCHES "(^|\\.)DISABLED_")
      set_tests_properties("${_name}" PROPERTIES DISABLED TRUE)
    endif()
  endif()
endforeach()
