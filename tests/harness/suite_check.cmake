# Checks the test harness on suite_probe: the CTest tests the suite listing
# (cmake/gtest_suites_list.cmake) writes for it, that together they run every
# enabled test once, and the exit codes the test binaries' main gives CTest.
#
#   cmake -DPROBE=<suite_probe> -DLIST_SCRIPT=<gtest_suites_list.cmake> -DWORK=<folder> -P suite_check.cmake
cmake_minimum_required(VERSION 3.25)
set(ctest_file ${WORK}/suite_probe_suites.cmake)
file(REMOVE ${ctest_file})
execute_process(COMMAND ${CMAKE_COMMAND} -DTEST_EXECUTABLE=${PROBE} -DTEST_TARGET=suite_probe
                        -DCTEST_FILE=${ctest_file} -P ${LIST_SCRIPT}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT EXISTS ${ctest_file})
  message(FATAL_ERROR "the suite listing failed (${rc})")
endif()

# What the file registers, read with stand-ins for CTest's commands.
function(add_test name executable)
  set_property(GLOBAL APPEND PROPERTY probe_tests "${name}")
  set_property(GLOBAL PROPERTY "probe_args_${name}" "${ARGN}")
endfunction()
function(set_tests_properties name)
  if("DISABLED" IN_LIST ARGN)
    set_property(GLOBAL APPEND PROPERTY probe_disabled "${name}")
  endif()
endfunction()
set(PURGIX_SUITE_PROPERTIES TIMEOUT 60)
set(PURGIX_SUITE_ENVIRONMENT "")
include(${ctest_file})
get_property(tests GLOBAL PROPERTY probe_tests)
get_property(disabled GLOBAL PROPERTY probe_disabled)
set(errors "")

set(want_disabled "Pass.Three;Off.One")
if(NOT disabled STREQUAL want_disabled)
  string(APPEND errors "disabled tests: '${disabled}', want '${want_disabled}'\n")
endif()
set(batches ${tests})
list(REMOVE_ITEM batches ${disabled})
list(SORT batches)
set(want_batches "Inst/Param;Mixed;Pass;Skip;SkipThenFail;Typed/0;Typed/1")
if(NOT batches STREQUAL want_batches)
  string(APPEND errors "suites: '${batches}', want '${want_batches}'\n")
endif()

# Each suite run as CTest runs it: its exit code, and the tests it ran.
set(want_Pass 0)
set(want_Skip 77)
set(want_Mixed 0)
set(want_SkipThenFail 1)
set(want_Inst/Param 0)
set(want_Typed/0 0)
set(want_Typed/1 0)
set(ran "")
foreach(batch IN LISTS batches)
  get_property(args GLOBAL PROPERTY "probe_args_${batch}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PURGIX_GTEST_SKIP_CODE=77 ${PROBE} ${args}
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc STREQUAL "${want_${batch}}")
    string(APPEND errors "suite ${batch}: exit code ${rc}, want ${want_${batch}}\n${out}${err}\n")
  endif()
  string(REGEX MATCHALL "\\[ RUN      \\] [^\n]*" lines "${out}")
  foreach(line IN LISTS lines)
    string(REPLACE "[ RUN      ] " "" name "${line}")
    list(APPEND ran "${name}")
  endforeach()
endforeach()
execute_process(COMMAND ${PROBE} --gtest_list_tests OUTPUT_VARIABLE listing)
string(REGEX MATCHALL "\n  [A-Za-z0-9_/]+" listed "${listing}")
list(FILTER listed EXCLUDE REGEX "DISABLED_")
list(LENGTH listed want_count)
list(LENGTH ran ran_count)
set(unique ${ran})
list(REMOVE_DUPLICATES unique)
list(LENGTH unique unique_count)
# Off.One is disabled by its suite's name, not its own: the listing counts it.
math(EXPR want_count "${want_count} - 1")
if(NOT ran_count EQUAL want_count OR NOT unique_count EQUAL ran_count)
  string(APPEND errors "the suites ran ${ran_count} tests (${unique_count} different), want each of ${want_count} once: ${ran}\n")
endif()

# A filter that selects nothing is an error under CTest, and a suite whose
# every test was skipped passes when run by hand.
execute_process(COMMAND ${CMAKE_COMMAND} -E env PURGIX_GTEST_SKIP_CODE=77 ${PROBE} --gtest_filter=Gone.*
                OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 1)
  string(APPEND errors "a filter that selects nothing: exit code ${rc}, want 1\n")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=PURGIX_GTEST_SKIP_CODE ${PROBE} --gtest_filter=Skip.*
                OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  string(APPEND errors "a skipped suite run by hand: exit code ${rc}, want 0\n")
endif()

if(errors)
  message(FATAL_ERROR "${errors}")
endif()
message(STATUS "suite listing and exit codes as CTest needs them (${ran_count} tests in ${want_batches})")
