# purgix_add_gtest_suites(<target> [TIMEOUT s] [ENVIRONMENT NAME=VALUE...])
# (TIMEOUT: for a whole suite; 600 s unless given.)
#
# Registers a GoogleTest binary with CTest as one test per test suite: each
# CTest test runs the binary once for the whole suite (--gtest_filter=Suite.*)
# and prints GoogleTest's line for every test in it, so start-up costs one
# process per suite rather than one per test. A suite passes when every test
# in it passed or was skipped; CTest reports it skipped when all of them were
# skipped (the binary's main exits with PURGIX_GTEST_SKIP_CODE then), and
# failed, with the output of every test, when any failed. Disabled tests are
# registered one by one as disabled CTest tests, as they are not run.
#
# The suites are listed after each link (the binary is asked with
# --gtest_list_tests), so a new test or suite needs no change here.
set(PURGIX_GTEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/gtest_suites_list.cmake)
set(PURGIX_GTEST_SKIP_CODE 77)

function(purgix_add_gtest_suites target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "ENVIRONMENT" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(ctest_include ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake)
  # The script's hash is part of the link command, so a change to the script
  # lists the suites again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PURGIX_GTEST_SUITES_SCRIPT})
  file(MD5 ${PURGIX_GTEST_SUITES_SCRIPT} script_hash)
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS ${ctest_file}
    COMMAND ${CMAKE_COMMAND} -DTEST_EXECUTABLE=$<TARGET_FILE:${target}> -DTEST_TARGET=${target}
            -DCTEST_FILE=${ctest_file} -DSCRIPT_HASH=${script_hash} -P ${PURGIX_GTEST_SUITES_SCRIPT}
    VERBATIM)
  # The properties live here, the list of suites in the file the build
  # writes: both are read when CTest starts. (The environment is a list of
  # its own: it goes to CTest as one quoted value.)
  set(env PURGIX_GTEST_SKIP_CODE=${PURGIX_GTEST_SKIP_CODE} ${ARG_ENVIRONMENT})
  file(WRITE ${ctest_include}
    "set(PURGIX_SUITE_PROPERTIES TIMEOUT ${ARG_TIMEOUT} SKIP_RETURN_CODE ${PURGIX_GTEST_SKIP_CODE}\n"
    "    LABELS ${target} WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==])\n"
    "set(PURGIX_SUITE_ENVIRONMENT [==[${env}]==])\n"
    "if(EXISTS [==[${ctest_file}]==])\n"
    "  include([==[${ctest_file}]==])\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${ctest_include})
endfunction()
