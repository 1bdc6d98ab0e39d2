# The printf probe: a Windows program built by the mingw-w64 cross compiler
# and run under Wine at build time prints what msvcrt's sprintf and user32's
# wsprintfA make of the guest printf engine's comparison cases. Without the
# compiler or Wine the output is missing and the comparison is skipped.
if(NOT TARGET machine_tests)
  return()
endif()
set(_fmt_dir ${CMAKE_CURRENT_LIST_DIR}/data)
set(_fmt_out ${PURGIX_GUEST_BINARY_DIR}/machine_wine)
find_program(_fmt_mingw_cc x86_64-w64-mingw32-gcc-posix)
find_program(_fmt_wine NAMES wine64 wine PATHS /usr/lib/wine)
if(_fmt_mingw_cc AND _fmt_wine)
  purgix_wine_prefix_command(_fmt_fresh_prefix ${_fmt_out}/format_prefix ${_fmt_wine})
  purgix_wine_record_command(_fmt_record ${_fmt_out}/format_prefix ${_fmt_wine} ${_fmt_out}/format_probe.exe
                             ${_fmt_out}/format_probe)
  if(PURGIX_BUILD_GUESTS)
    add_custom_command(
      OUTPUT ${_fmt_out}/format_probe.stamp
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_fmt_out}
      COMMAND ${_fmt_mingw_cc} -O1 -static -Wno-format -I${_fmt_dir} -o ${_fmt_out}/format_probe.exe ${_fmt_dir}/format_probe.c
      COMMAND ${_fmt_fresh_prefix}
      ${_fmt_record}
      COMMAND ${CMAKE_COMMAND} -E touch ${_fmt_out}/format_probe.stamp
      DEPENDS ${_fmt_dir}/format_probe.c ${_fmt_dir}/format_probe_cases.h
      COMMENT "Running the printf probe under Wine"
      VERBATIM)
  endif()
  purgix_guest_target(machine_format_probe DEPENDS ${_fmt_out}/format_probe.stamp)
  add_dependencies(machine_tests machine_format_probe)
endif()
target_compile_definitions(machine_tests PRIVATE PURGIX_MACHINE_FORMAT_PROBE="${_fmt_out}/format_probe.txt")
