# A guest program of the machine tests and its probe under Wine: the C
# source is built by the mingw-w64 cross compilers for x86 and x64 (no C run
# time) as ${OUT}/${NAME}_program_<arch>.exe, and once more for x64 with
# -DPROBE as ${OUT}/${NAME}_probe.exe, which runs under Wine at build time
# and leaves what it wrote, with its exit code on a last line "exit N", in
# ${OUT}/${NAME}_probe.txt (no file when the run failed). Without a compiler
# nothing of that bitness is built; without Wine, no probe runs. The target
# runs after the AFTER targets (one Wine prefix: its probes run one after
# another) and before api_tests.
#
#   purgix_api_guest_program(<target> NAME <stem> SOURCE <file.c> OUT <dir>
#                            [DEPENDS <files>...] [LIBS <libraries>...] [FLAGS <flags>...]
#                            [AFTER <targets>...])
function(purgix_api_guest_program target)
  cmake_parse_arguments(P "" "NAME;SOURCE;OUT" "DEPENDS;LIBS;FLAGS;AFTER" ${ARGN})
  set(prefix ${CMAKE_BINARY_DIR}/machine_wine/prefix)
  set(flags -O1 -nostdlib -fno-stack-protector -mno-stack-arg-probe -Wl,--subsystem,console ${P_FLAGS})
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
    set(exe ${P_OUT}/${P_NAME}_program_${arch}.exe)
    add_custom_command(
      OUTPUT ${exe}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${P_OUT}
      COMMAND ${PURGIX_GUEST_CC_${arch}} ${flags} -e ${entry} -o ${exe} ${P_SOURCE} ${P_LIBS}
      DEPENDS ${P_SOURCE} ${P_DEPENDS}
      COMMENT "Cross-compiling the ${P_NAME} program (${arch})"
      VERBATIM)
    list(APPEND files ${exe})
  endforeach()
  find_program(PURGIX_GUEST_WINE NAMES wine64 wine PATHS /usr/lib/wine)
  if(PURGIX_GUEST_CC_x86_64 AND PURGIX_GUEST_WINE)
    set(probe ${P_OUT}/${P_NAME}_probe)
    add_custom_command(
      OUTPUT ${probe}.stamp
      COMMAND ${CMAKE_COMMAND} -E make_directory ${P_OUT}
      COMMAND ${PURGIX_GUEST_CC_x86_64} ${flags} -e start -DPROBE -o ${probe}.exe ${P_SOURCE} ${P_LIBS}
      COMMAND sh -c "WINEPREFIX='${prefix}' WINEDEBUG=-all timeout 300 '${PURGIX_GUEST_WINE}' '${probe}.exe' > '${probe}.tmp' 2>/dev/null; echo \"exit $?\" >> '${probe}.tmp'; if grep -q '^exit [0-9]' '${probe}.tmp' && [ $(wc -l < '${probe}.tmp') -ge 2 ]; then mv '${probe}.tmp' '${probe}.txt'; else rm -f '${probe}.tmp' '${probe}.txt'; fi"
      COMMAND ${CMAKE_COMMAND} -E touch ${probe}.stamp
      DEPENDS ${P_SOURCE} ${P_DEPENDS}
      COMMENT "Running the ${P_NAME} probe under Wine"
      VERBATIM)
    list(APPEND files ${probe}.stamp)
  endif()
  if(files)
    add_custom_target(${target} DEPENDS ${files})
    foreach(after ${P_AFTER})
      if(TARGET ${after})
        add_dependencies(${target} ${after})
      endif()
    endforeach()
    add_dependencies(api_tests ${target})
  endif()
endfunction()
