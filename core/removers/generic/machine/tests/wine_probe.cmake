# The virtual-memory probe: a Windows program built by the mingw-w64 cross
# compiler and run under Wine at build time; its output is the oracle the
# machine's virtual-memory test compares against. Without the compiler or
# Wine the output is missing and that test is skipped.
if(NOT TARGET machine_tests)
  return()
endif()
set(_dir ${CMAKE_CURRENT_LIST_DIR}/data)
set(_out ${PURGIX_GUEST_BINARY_DIR}/machine_wine)
find_program(_mingw_cc x86_64-w64-mingw32-gcc-posix)
find_program(_wine NAMES wine64 wine PATHS /usr/lib/wine)
if(_mingw_cc AND _wine)
  # The prefix (shared by the probes that run after this one) is a copy of
  # the initialised one of the loader.
  purgix_wine_prefix_command(_fresh_prefix ${_out}/prefix ${_wine})
  purgix_wine_record_command(_record ${_out}/prefix ${_wine} ${_out}/vm_probe.exe ${_out}/vm_probe)
  if(PURGIX_BUILD_GUESTS)
    add_custom_command(
      OUTPUT ${_out}/vm_probe.stamp
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}
      COMMAND ${_mingw_cc} -O1 -static -I${_dir} -o ${_out}/vm_probe.exe ${_dir}/vm_probe.c
      COMMAND ${_fresh_prefix}
      ${_record}
      COMMAND ${CMAKE_COMMAND} -E touch ${_out}/vm_probe.stamp
      DEPENDS ${_dir}/vm_probe.c ${_dir}/vm_probe_ops.h
      COMMENT "Running the virtual-memory probe under Wine"
      VERBATIM)
  endif()
  purgix_guest_target(machine_wine_probe DEPENDS ${_out}/vm_probe.stamp)
  add_dependencies(machine_tests machine_wine_probe)
else()
  message(STATUS "mingw-w64 or Wine not found: the machine's Wine comparison will be skipped")
endif()
target_compile_definitions(machine_tests PRIVATE PURGIX_MACHINE_WINE_PROBE="${_out}/vm_probe.txt")
