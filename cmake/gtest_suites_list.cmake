# Writes the CTest tests of one GoogleTest binary, one per test suite (see
# gtest_suites.cmake): cmake -DTEST_EXECUTABLE= -DTEST_TARGET= -DCTEST_FILE= -P
# The tests take their properties from PURGIX_SUITE_PROPERTIES and
# PURGIX_SUITE_ENVIRONMENT, which the including file sets.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${TEST_EXECUTABLE} --gtest_list_tests
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc TIMEOUT 120)
if(NOT rc EQUAL 0)
  file(REMOVE ${CTEST_FILE})
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${rc}):\n${listing}\n${errors}")
endif()

# The listing: a suite line ("Suite." or "Prefix/Suite.", perhaps followed by
# "  # TypeParam = ..."), then its tests, indented by two spaces (perhaps
# followed by "  # GetParam() = ...").
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "  #.*" "" line "${line}")
  string(STRIP "${line}" name)
  if(name STREQUAL "")
    continue()
  endif()
  if(NOT line MATCHES "^ ")
    if(name MATCHES "^(.+)\\.$")
      set(suite "${CMAKE_MATCH_1}")
      list(APPEND suites "${suite}")
      set(enabled_${suite} 0)
      set(disabled_${suite} "")
    else()
      set(suite "")  # a line of text before the listing
    endif()
  elseif(NOT suite STREQUAL "")
    if(suite MATCHES "(^|/)DISABLED_" OR name MATCHES "^DISABLED_")
      list(APPEND disabled_${suite} "${name}")
    else()
      math(EXPR enabled_${suite} "${enabled_${suite}} + 1")
    endif()
  endif()
endforeach()

set(out "# Made by the build from ${TEST_EXECUTABLE} --gtest_list_tests.\n")
set(total 0)
foreach(suite IN LISTS suites)
  if(enabled_${suite} GREATER 0)
    string(APPEND out
      "add_test([==[${suite}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${suite}]==] PROPERTIES \${PURGIX_SUITE_PROPERTIES}"
      " ENVIRONMENT \"\${PURGIX_SUITE_ENVIRONMENT}\")\n")
    math(EXPR total "${total} + ${enabled_${suite}}")
  endif()
  # Disabled tests are shown by name, as not run; the name leaves out the
  # DISABLED_ marks.
  foreach(test IN LISTS disabled_${suite})
    string(REGEX REPLACE "(^|[./])DISABLED_" "\\1" shown "${suite}.${test}")
    string(APPEND out
      "add_test([==[${shown}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.${test}]==]"
      " --gtest_also_run_disabled_tests)\n"
      "set_tests_properties([==[${shown}]==] PROPERTIES \${PURGIX_SUITE_PROPERTIES}"
      " ENVIRONMENT \"\${PURGIX_SUITE_ENVIRONMENT}\" DISABLED TRUE)\n")
  endforeach()
endforeach()
if(total EQUAL 0)
  string(APPEND out "add_test(${TEST_TARGET}_HAS_NO_TESTS ${TEST_TARGET}_HAS_NO_TESTS)\n")
endif()
file(WRITE ${CTEST_FILE} "${out}")
