# A guest program with a probe: the C source built by the mingw-w64 cross
# compilers (x86 and x64, no C run time) as a guest of the machine, and once
# more for x64 with -DPROBE, run under Wine at build time; the probe's record
# (data/probe_report.h) and exit code are the oracle the machine's run is
# compared with. Without a compiler the machine runs are skipped; without
# Wine, the comparison.
#
#   api_probe_program(<stem> <source> <output folder> <run after> <definition>)
#
# gives <folder>/<stem>_program_<arch>.exe and <folder>/<stem>_probe.txt
# (absent when the probe did not run), the target api_<stem>_programs, run
# after the target <run after> when it exists (one Wine prefix: the probes
# run one after another), and the folder to api_tests as <definition>.
function(api_probe_program stem src out after definition)
  set(prefix ${CMAKE_BINARY_DIR}/machine_wine/prefix)
  set(report ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/data/probe_report.h)
  set(flags -O1 -nostdlib -fno-stack-protector -mno-stack-arg-probe -Wl,--subsystem,console)
  set(files "")
  foreach(arch x86_64 i686)
    find_program(_probe_cc_${arch} ${arch}-w64-mingw32-gcc-posix)
    if(NOT _probe_cc_${arch})
      continue()
    endif()
    if(arch STREQUAL "i686")
      set(entry _start)
    else()
      set(entry start)
    endif()
    add_custom_command(
      OUTPUT ${out}/${stem}_program_${arch}.exe
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
      COMMAND ${_probe_cc_${arch}} ${flags} -e ${entry} -o ${out}/${stem}_program_${arch}.exe ${src} -lkernel32
      DEPENDS ${src} ${report}
      COMMENT "Cross-compiling the ${stem} program (${arch})"
      VERBATIM)
    list(APPEND files ${out}/${stem}_program_${arch}.exe)
  endforeach()
  find_program(_probe_wine NAMES wine64 wine PATHS /usr/lib/wine)
  if(_probe_cc_x86_64 AND _probe_wine)
    set(probe ${out}/${stem}_probe)
    add_custom_command(
      OUTPUT ${probe}.stamp
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
      COMMAND ${_probe_cc_x86_64} ${flags} -e start -DPROBE -o ${probe}.exe ${src} -lkernel32
      COMMAND sh -c "WINEPREFIX='${prefix}' WINEDEBUG=-all timeout 300 '${_probe_wine}' '${probe}.exe' > '${probe}.tmp' 2>/dev/null; echo \"exit $?\" >> '${probe}.tmp'; if grep -q '^exit [0-9]' '${probe}.tmp' && [ $(wc -l < '${probe}.tmp') -ge 2 ]; then mv '${probe}.tmp' '${probe}.txt'; else rm -f '${probe}.tmp' '${probe}.txt'; fi"
      COMMAND ${CMAKE_COMMAND} -E touch ${probe}.stamp
      DEPENDS ${src} ${report}
      COMMENT "Running the ${stem} probe under Wine"
      VERBATIM)
    list(APPEND files ${probe}.stamp)
  endif()
  if(files)
    add_custom_target(api_${stem}_programs DEPENDS ${files})
    if(TARGET ${after})
      add_dependencies(api_${stem}_programs ${after})
    endif()
    add_dependencies(api_tests api_${stem}_programs)
  endif()
  target_compile_definitions(api_tests PRIVATE ${definition}="${out}")
endfunction()
