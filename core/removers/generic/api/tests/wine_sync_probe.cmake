# The synchronisation probe: a Windows program built by the mingw-w64 cross
# compiler and run under Wine at build time; its answers on bad handles,
# wrong types, bad counts and wrong owners are the oracle of the handle and
# synchronisation handlers. Without the compiler or Wine the output is
# missing and that test is skipped. It shares the machine probe's Wine
# prefix and runs after it.
if(NOT TARGET api_tests)
  return()
endif()
set(_dir ${CMAKE_CURRENT_LIST_DIR}/data)
set(_out ${PURGIX_GUEST_BINARY_DIR}/api_wine)
set(_prefix ${PURGIX_GUEST_BINARY_DIR}/machine_wine/prefix)
find_program(_api_sync_mingw_cc x86_64-w64-mingw32-gcc-posix)
find_program(_api_sync_wine NAMES wine64 wine PATHS /usr/lib/wine)
if(_api_sync_mingw_cc AND _api_sync_wine)
  purgix_wine_record_command(_api_sync_record ${_prefix} ${_api_sync_wine} ${_out}/sync_probe.exe ${_out}/sync_probe)
  if(PURGIX_BUILD_GUESTS)
    add_custom_command(
      OUTPUT ${_out}/sync_probe.stamp
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}
      COMMAND ${_api_sync_mingw_cc} -O1 -static -o ${_out}/sync_probe.exe ${_dir}/sync_probe.c
      ${_api_sync_record}
      COMMAND ${CMAKE_COMMAND} -E touch ${_out}/sync_probe.stamp
      DEPENDS ${_dir}/sync_probe.c
      COMMENT "Running the synchronisation probe under Wine"
      VERBATIM)
  endif()
  purgix_guest_target(api_wine_sync_probe DEPENDS ${_out}/sync_probe.stamp)
  if(TARGET api_wine_probe)
    add_dependencies(api_wine_sync_probe api_wine_probe)
  elseif(TARGET machine_wine_probe)
    add_dependencies(api_wine_sync_probe machine_wine_probe)
  endif()
  add_dependencies(api_tests api_wine_sync_probe)
else()
  message(STATUS "mingw-w64 or Wine not found: the synchronisation Wine comparison will be skipped")
endif()
target_compile_definitions(api_tests PRIVATE PURGIX_API_WINE_SYNC_PROBE="${_out}/sync_probe.txt")
