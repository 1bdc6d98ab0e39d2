# The live-system checks of the families over a scripted system, on the
# build host; their dropped files are built by the test infectors from the
# cross-compiled goats. Included after the goats.
if(NOT TARGET family_goats)
  return()
endif()
set(_win32_dir ${CMAKE_SOURCE_DIR}/core/removers/generic/win32)
add_executable(live_checks_tests ${_win32_dir}/live_checks.cpp ${_win32_dir}/tests/live_checks_test.cpp)
target_include_directories(live_checks_tests PRIVATE ${CMAKE_SOURCE_DIR}/core/removers/generic)
target_link_libraries(live_checks_tests PRIVATE purgix_families purgix_remover purgix_test_support GTest::gtest
                      purgix_gtest_main)
target_compile_options(live_checks_tests PRIVATE ${PURGIX_TEST_COMPILE_OPTIONS})
target_compile_definitions(live_checks_tests PRIVATE PURGIX_FAMILY_GOAT_DIR="${PURGIX_GUEST_BINARY_DIR}/family_goats")
add_dependencies(live_checks_tests family_goats)
purgix_add_gtest_suites(live_checks_tests TIMEOUT 60 ENVIRONMENT ${PURGIX_TEST_ENVIRONMENT})
