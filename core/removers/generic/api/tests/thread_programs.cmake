# The thread program: built by the mingw-w64 cross compilers (x86 and x64,
# no C run time) as a guest of the machine, and once more for x64 as a probe
# that writes what it saw, run under Wine at build time; the probe's output
# and exit code are the oracle the machine's run is compared with. Without
# a compiler the machine runs are skipped; without Wine, the comparison.
if(NOT TARGET api_tests)
  return()
endif()
set(_src ${CMAKE_CURRENT_LIST_DIR}/data/thread_program.c)
set(_out ${CMAKE_BINARY_DIR}/api_threads)
set(_prefix ${CMAKE_BINARY_DIR}/machine_wine/prefix)
set(_files "")
foreach(arch x86_64 i686)
  find_program(_thr_cc_${arch} ${arch}-w64-mingw32-gcc-posix)
  if(NOT _thr_cc_${arch})
    continue()
  endif()
  if(arch STREQUAL "i686")
    set(entry _start)
  else()
    set(entry start)
  endif()
  add_custom_command(
    OUTPUT ${_out}/thread_program_${arch}.exe
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}
    COMMAND ${_thr_cc_${arch}} -O1 -nostdlib -fno-stack-protector -mno-stack-arg-probe -e ${entry}
            -Wl,--subsystem,console -o ${_out}/thread_program_${arch}.exe ${_src} -lkernel32
    DEPENDS ${_src} ${CMAKE_CURRENT_LIST_DIR}/data/probe_report.h
    COMMENT "Cross-compiling the thread program (${arch})"
    VERBATIM)
  list(APPEND _files ${_out}/thread_program_${arch}.exe)
endforeach()
find_program(_thr_wine NAMES wine64 wine PATHS /usr/lib/wine)
if(_thr_cc_x86_64 AND _thr_wine)
  add_custom_command(
    OUTPUT ${_out}/thread_probe.stamp
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}
    COMMAND ${_thr_cc_x86_64} -O1 -nostdlib -fno-stack-protector -mno-stack-arg-probe -e start -DPROBE
            -Wl,--subsystem,console -o ${_out}/thread_probe.exe ${_src} -lkernel32
    COMMAND sh -c "WINEPREFIX='${_prefix}' WINEDEBUG=-all timeout 300 '${_thr_wine}' '${_out}/thread_probe.exe' > '${_out}/thread_probe.tmp' 2>/dev/null; echo \"exit $?\" >> '${_out}/thread_probe.tmp'; if grep -q '^exit [0-9]' '${_out}/thread_probe.tmp' && [ $(wc -l < '${_out}/thread_probe.tmp') -ge 2 ]; then mv '${_out}/thread_probe.tmp' '${_out}/thread_probe.txt'; else rm -f '${_out}/thread_probe.tmp' '${_out}/thread_probe.txt'; fi"
    COMMAND ${CMAKE_COMMAND} -E touch ${_out}/thread_probe.stamp
    DEPENDS ${_src} ${CMAKE_CURRENT_LIST_DIR}/data/probe_report.h
    COMMENT "Running the thread probe under Wine"
    VERBATIM)
  list(APPEND _files ${_out}/thread_probe.stamp)
endif()
if(_files)
  add_custom_target(api_thread_programs DEPENDS ${_files})
  # One Wine prefix: the probes run one after another.
  if(TARGET api_wine_probe)
    add_dependencies(api_thread_programs api_wine_probe)
  endif()
  add_dependencies(api_tests api_thread_programs)
endif()
target_compile_definitions(api_tests PRIVATE PURGIX_API_THREAD_PROGRAMS="${_out}")
