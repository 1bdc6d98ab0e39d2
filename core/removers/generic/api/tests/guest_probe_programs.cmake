# Guest programs of the API tests that are also probes under Wine.
#
# purgix_guest_probe_program(<stem> SOURCE <file.c> OUT <folder> LIBS <-l...>)
# cross-compiles <file.c> without the C run time (entry `start`) for x86 and
# x64 into <folder>/<stem>_program_<arch>.exe, the guests of the machine,
# and once more for x64 with -DPROBE into <folder>/<stem>_probe.exe, which
# runs under Wine in the shared prefix at build time: its standard output
# and a last line "exit <code>" go to <folder>/<stem>_probe.txt (left out
# when the run printed nothing). The files are listed in the variable
# <stem>_FILES of the caller. Without a compiler, or without Wine, the
# files that need them are not made.
function(purgix_guest_probe_program stem)
  cmake_parse_arguments(ARG "" "SOURCE;OUT" "LIBS" ${ARGN})
  set(prefix ${CMAKE_BINARY_DIR}/machine_wine/prefix)
  set(flags -O1 -nostdlib -fno-stack-protector -mno-stack-arg-probe -Wl,--subsystem,console)
  set(files "")
  foreach(arch x86_64 i686)
    find_program(PURGIX_GUEST_CC_${arch} ${arch}-w64-mingw32-gcc-posix)
    if(NOT PURGIX_GUEST_CC_${arch})
      continue()
    endif()
    if(arch STREQUAL "i686")
      set(entry _start)
    else()
      set(entry start)
    endif()
    add_custom_command(
      OUTPUT ${ARG_OUT}/${stem}_program_${arch}.exe
      COMMAND ${CMAKE_COMMAND} -E make_directory ${ARG_OUT}
      COMMAND ${PURGIX_GUEST_CC_${arch}} ${flags} -e ${entry}
              -o ${ARG_OUT}/${stem}_program_${arch}.exe ${ARG_SOURCE} ${ARG_LIBS}
      DEPENDS ${ARG_SOURCE}
      COMMENT "Cross-compiling the ${stem} program (${arch})"
      VERBATIM)
    list(APPEND files ${ARG_OUT}/${stem}_program_${arch}.exe)
  endforeach()
  find_program(PURGIX_GUEST_WINE NAMES wine64 wine PATHS /usr/lib/wine)
  if(PURGIX_GUEST_CC_x86_64 AND PURGIX_GUEST_WINE)
    set(probe ${ARG_OUT}/${stem}_probe)
    add_custom_command(
      OUTPUT ${probe}.stamp
      COMMAND ${CMAKE_COMMAND} -E make_directory ${ARG_OUT}
      COMMAND ${PURGIX_GUEST_CC_x86_64} ${flags} -e start -DPROBE -o ${probe}.exe ${ARG_SOURCE} ${ARG_LIBS}
      COMMAND sh -c "WINEPREFIX='${prefix}' WINEDEBUG=-all timeout 300 '${PURGIX_GUEST_WINE}' '${probe}.exe' > '${probe}.tmp' 2>/dev/null; echo \"exit $?\" >> '${probe}.tmp'; if grep -q '^exit [0-9]' '${probe}.tmp' && [ $(wc -l < '${probe}.tmp') -ge 2 ]; then mv '${probe}.tmp' '${probe}.txt'; else rm -f '${probe}.tmp' '${probe}.txt'; fi"
      COMMAND ${CMAKE_COMMAND} -E touch ${probe}.stamp
      DEPENDS ${ARG_SOURCE}
      COMMENT "Running the ${stem} probe under Wine"
      VERBATIM)
    list(APPEND files ${probe}.stamp)
  endif()
  set(${stem}_FILES ${files} PARENT_SCOPE)
endfunction()
