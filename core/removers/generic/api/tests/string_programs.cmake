# The string program: built by the mingw-w64 cross compilers (x86 and x64,
# without the C run time's start-up, importing kernel32 and msvcrt) as a
# guest of the machine, and once more for x64 as a probe that writes what
# it saw, run under Wine at build time: Wine's kernel32 and msvcrt are the
# oracle the machine's answers are compared with. Without a compiler the
# machine runs are skipped; without Wine, the comparison.
if(NOT TARGET api_tests)
  return()
endif()
set(_dir ${CMAKE_CURRENT_LIST_DIR}/data)
set(_src ${_dir}/string_program.c)
set(_deps ${_src} ${_dir}/string_program_fields.h ${_dir}/probe_report.h)
set(_out ${CMAKE_BINARY_DIR}/api_strings)
set(_prefix ${CMAKE_BINARY_DIR}/machine_wine/prefix)
set(_flags -O1 -nostdlib -fno-builtin -fno-stack-protector -mno-stack-arg-probe -I${_dir}
    -Wl,--subsystem,console)
set(_files "")
foreach(arch x86_64 i686)
  find_program(_str_cc_${arch} ${arch}-w64-mingw32-gcc-posix)
  if(NOT _str_cc_${arch})
    continue()
  endif()
  if(arch STREQUAL "i686")
    set(entry _start)
  else()
    set(entry start)
  endif()
  add_custom_command(
    OUTPUT ${_out}/string_program_${arch}.exe
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}
    COMMAND ${_str_cc_${arch}} ${_flags} -e ${entry} -o ${_out}/string_program_${arch}.exe ${_src}
            -lkernel32 -lmsvcrt
    DEPENDS ${_deps}
    COMMENT "Cross-compiling the string program (${arch})"
    VERBATIM)
  list(APPEND _files ${_out}/string_program_${arch}.exe)
endforeach()
find_program(_str_wine NAMES wine64 wine PATHS /usr/lib/wine)
if(_str_cc_x86_64 AND _str_wine)
  add_custom_command(
    OUTPUT ${_out}/string_probe.stamp
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}
    COMMAND ${_str_cc_x86_64} ${_flags} -e start -DPROBE -o ${_out}/string_probe.exe ${_src}
            -lkernel32 -lmsvcrt
    COMMAND sh -c "WINEPREFIX='${_prefix}' WINEDEBUG=-all timeout 300 '${_str_wine}' '${_out}/string_probe.exe' > '${_out}/string_probe.tmp' 2>/dev/null; echo \"exit $?\" >> '${_out}/string_probe.tmp'; if grep -q '^exit [0-9]' '${_out}/string_probe.tmp' && [ $(wc -l < '${_out}/string_probe.tmp') -ge 2 ]; then mv '${_out}/string_probe.tmp' '${_out}/string_probe.txt'; else rm -f '${_out}/string_probe.tmp' '${_out}/string_probe.txt'; fi"
    COMMAND ${CMAKE_COMMAND} -E touch ${_out}/string_probe.stamp
    DEPENDS ${_deps}
    COMMENT "Running the string probe under Wine"
    VERBATIM)
  list(APPEND _files ${_out}/string_probe.stamp)
endif()
if(_files)
  add_custom_target(api_string_programs DEPENDS ${_files})
  # One Wine prefix: the probes run one after another.
  if(TARGET api_thread_programs)
    add_dependencies(api_string_programs api_thread_programs)
  elseif(TARGET api_wine_probe)
    add_dependencies(api_string_programs api_wine_probe)
  endif()
  add_dependencies(api_tests api_string_programs)
endif()
target_compile_definitions(api_tests PRIVATE PURGIX_API_STRING_PROGRAMS="${_out}")
