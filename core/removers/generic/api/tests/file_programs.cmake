# The file program: built by the mingw-w64 cross compilers (x86 and x64,
# no C run time) as a guest of the machine, and once more for x64 as a probe
# that writes what it saw, run under Wine at build time; the probe's record
# and exit code are the oracle the machine's runs are compared with.
# Without a compiler the machine runs are skipped; without Wine, the
# comparison.
if(NOT TARGET api_tests)
  return()
endif()
set(_src ${CMAKE_CURRENT_LIST_DIR}/data/file_program.c)
set(_fields ${CMAKE_CURRENT_LIST_DIR}/data/file_program_fields.h)
set(_out ${CMAKE_BINARY_DIR}/api_files)
set(_prefix ${CMAKE_BINARY_DIR}/machine_wine/prefix)
set(_files "")
foreach(arch x86_64 i686)
  find_program(_file_cc_${arch} ${arch}-w64-mingw32-gcc-posix)
  if(NOT _file_cc_${arch})
    continue()
  endif()
  if(arch STREQUAL "i686")
    set(entry _start)
  else()
    set(entry start)
  endif()
  add_custom_command(
    OUTPUT ${_out}/file_program_${arch}.exe
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}
    COMMAND ${_file_cc_${arch}} -O1 -nostdlib -fno-stack-protector -mno-stack-arg-probe -e ${entry}
            -Wl,--subsystem,console -o ${_out}/file_program_${arch}.exe ${_src} -lkernel32 -lntdll
    DEPENDS ${_src} ${_fields}
    COMMENT "Cross-compiling the file program (${arch})"
    VERBATIM)
  list(APPEND _files ${_out}/file_program_${arch}.exe)
endforeach()
find_program(_file_wine NAMES wine64 wine PATHS /usr/lib/wine)
if(_file_cc_x86_64 AND _file_wine)
  add_custom_command(
    OUTPUT ${_out}/file_probe.stamp
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}
    COMMAND ${_file_cc_x86_64} -O1 -nostdlib -fno-stack-protector -mno-stack-arg-probe -e start -DPROBE
            -Wl,--subsystem,console -o ${_out}/file_probe.exe ${_src} -lkernel32 -lntdll
    COMMAND sh -c "WINEPREFIX='${_prefix}' WINEDEBUG=-all timeout 300 '${_file_wine}' '${_out}/file_probe.exe' > '${_out}/file_probe.tmp' 2>/dev/null; echo \"exit $?\" >> '${_out}/file_probe.tmp'; if grep -q '^exit [0-9]' '${_out}/file_probe.tmp' && [ $(wc -l < '${_out}/file_probe.tmp') -ge 2 ]; then mv '${_out}/file_probe.tmp' '${_out}/file_probe.txt'; else rm -f '${_out}/file_probe.tmp' '${_out}/file_probe.txt'; fi"
    COMMAND ${CMAKE_COMMAND} -E touch ${_out}/file_probe.stamp
    DEPENDS ${_src} ${_fields}
    COMMENT "Running the file probe under Wine"
    VERBATIM)
  list(APPEND _files ${_out}/file_probe.stamp)
endif()
if(_files)
  add_custom_target(api_file_programs DEPENDS ${_files})
  # One Wine prefix: the probes run one after another.
  if(TARGET api_thread_programs)
    add_dependencies(api_file_programs api_thread_programs)
  endif()
  add_dependencies(api_tests api_file_programs)
endif()
target_compile_definitions(api_tests PRIVATE PURGIX_API_FILE_PROGRAMS="${_out}")
