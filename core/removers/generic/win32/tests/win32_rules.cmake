# The Win32 program's rules that need no Windows calls, tested on the build
# host as tables (the Windows parts are tested under Wine by the Windows
# targets, see win32_services.cmake).
set(_win32_dir ${CMAKE_SOURCE_DIR}/core/removers/generic/win32)
add_executable(win32_rules_tests ${_win32_dir}/boot_run_rules.cpp ${_win32_dir}/repair_rules.cpp
               ${_win32_dir}/text_8bit.cpp ${_win32_dir}/text_lines.cpp
               ${_win32_dir}/tests/boot_run_rules_test.cpp ${_win32_dir}/tests/repair_rules_test.cpp
               ${_win32_dir}/tests/text_lines_test.cpp)
target_link_libraries(win32_rules_tests PRIVATE purgix_flags GTest::gtest purgix_gtest_main)
target_compile_options(win32_rules_tests PRIVATE ${PURGIX_TEST_COMPILE_OPTIONS})
purgix_add_gtest_suites(win32_rules_tests TIMEOUT 60 ENVIRONMENT ${PURGIX_TEST_ENVIRONMENT})
