# The live-system checks on a running Windows system (Wine): a probe runs
# them by family name while stand-in "victim" programs hold the named
# objects, and dropped files and registry values are seeded in a fresh
# prefix (live_checks_wine.sh). Included by windows_programs.cmake.
add_executable(purgix_live_probe ${_win32_dir}/tests/live_probe.cpp ${_win32_dir}/tests/live_probe_gui.cpp
               ${_win32_dir}/live_checks.cpp ${_win32_dir}/win32_live_system.cpp
               ${_win32_dir}/win32_live_checks.cpp ${_win32_dir}/system_helpers.cpp ${_win32_dir}/text_8bit.cpp)
target_link_libraries(purgix_live_probe PRIVATE purgix_families purgix_remover purgix_runtime purgix_platform)
add_executable(purgix_live_victim ${_win32_dir}/tests/live_victim.cpp)
target_link_libraries(purgix_live_victim PRIVATE purgix_flags)
add_library(purgix_planted_psapi SHARED ${_win32_dir}/tests/planted_psapi.cpp)
set_target_properties(purgix_planted_psapi PROPERTIES PREFIX "" OUTPUT_NAME psapi)

if(PURGIX_TESTS AND PURGIX_WINDOWS_ARCH STREQUAL "x64")
  add_test(NAME purgix_live_checks_wine
           COMMAND ${_win32_dir}/tests/live_checks_wine.sh
                   --loader "${PURGIX_WINE_LOADER}" --server "${PURGIX_WINESERVER}"
                   --prefix ${CMAKE_BINARY_DIR}/wine/purgix_live --template ${PURGIX_WINE_TEMPLATE}
                   --probe $<TARGET_FILE:purgix_live_probe> --victim $<TARGET_FILE:purgix_live_victim>
                   --psapi $<TARGET_FILE:purgix_planted_psapi>)
  set_tests_properties(purgix_live_checks_wine PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77 LABELS wine)
endif()
