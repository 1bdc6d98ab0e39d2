# The memory probe: a Windows program built by the mingw-w64 cross compiler
# and run under Wine at build time; its output is the oracle the API tests
# compare the memory and heap handlers with. Without the compiler or Wine
# the output is missing and that test is skipped. It shares the machine
# probe's Wine prefix and runs after it.
if(NOT TARGET api_tests)
  return()
endif()
set(_dir ${CMAKE_CURRENT_LIST_DIR}/data)
set(_out ${PURGIX_GUEST_BINARY_DIR}/api_wine)
set(_prefix ${PURGIX_GUEST_BINARY_DIR}/machine_wine/prefix)
find_program(_api_mingw_cc x86_64-w64-mingw32-gcc-posix)
find_program(_api_wine NAMES wine64 wine PATHS /usr/lib/wine)
if(_api_mingw_cc AND _api_wine)
  purgix_wine_record_command(_api_record ${_prefix} ${_api_wine} ${_out}/memory_probe.exe ${_out}/memory_probe)
  if(PURGIX_BUILD_GUESTS)
    add_custom_command(
      OUTPUT ${_out}/memory_probe.stamp
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}
      COMMAND ${_api_mingw_cc} -O1 -static -I${_dir} -o ${_out}/memory_probe.exe ${_dir}/memory_probe.c
      ${_api_record}
      COMMAND ${CMAKE_COMMAND} -E touch ${_out}/memory_probe.stamp
      DEPENDS ${_dir}/memory_probe.c ${_dir}/memory_probe_ops.h
      COMMENT "Running the memory probe under Wine"
      VERBATIM)
  endif()
  purgix_guest_target(api_wine_probe DEPENDS ${_out}/memory_probe.stamp)
  if(TARGET machine_wine_probe)
    add_dependencies(api_wine_probe machine_wine_probe)
  endif()
  add_dependencies(api_tests api_wine_probe)
else()
  message(STATUS "mingw-w64 or Wine not found: the API's Wine comparison will be skipped")
endif()
target_compile_definitions(api_tests PRIVATE PURGIX_API_WINE_PROBE="${_out}/memory_probe.txt")
