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
# RC names a resource script, compiled by each bitness's windres and linked
# in. GUI builds GUI-subsystem programs; Wine shows such a program's windows
# only on a display, so its probe runs under xvfb-run (and without one no
# probe runs), in a Wine prefix of the GUI probes whose Wine session is
# ended before and after each run: a session started by a console program
# has no display for windows, and one left by an earlier run keeps a
# display that is gone.
#
#   purgix_api_guest_program(<target> NAME <stem> SOURCE <file.c> OUT <dir>
#                            [DEPENDS <files>...] [LIBS <libraries>...] [FLAGS <flags>...]
#                            [AFTER <targets>...] [RC <file.rc>] [GUI] [CRT])
#
# CRT: the program is linked with the C run time's normal start-up (its
# `main` is called by it) instead of starting at its own entry.

# The flags of every guest program but its subsystem.
set(PURGIX_GUEST_FLAGS -O1 -nostdlib -fno-stack-protector -mno-stack-arg-probe)

# The entry symbol of a guest program of `arch` (its start routine).
function(purgix_api_guest_entry arch var)
  if(arch STREQUAL "i686")
    set(${var} _start PARENT_SCOPE)
  else()
    set(${var} start PARENT_SCOPE)
  endif()
endfunction()

function(purgix_api_guest_program target)
  cmake_parse_arguments(P "GUI;CRT" "NAME;SOURCE;OUT;RC" "DEPENDS;LIBS;FLAGS;AFTER" ${ARGN})
  set(prefix ${PURGIX_GUEST_BINARY_DIR}/machine_wine/prefix)
  set(base ${PURGIX_GUEST_FLAGS})
  if(P_CRT)
    list(REMOVE_ITEM base -nostdlib)
  endif()
  if(P_GUI)
    set(flags ${base} -Wl,--subsystem,windows ${P_FLAGS})
  else()
    set(flags ${base} -Wl,--subsystem,console ${P_FLAGS})
  endif()
  set(files "")
  foreach(arch x86_64 i686)
    find_program(PURGIX_GUEST_CC_${arch} ${arch}-w64-mingw32-gcc-posix)
    if(NOT PURGIX_GUEST_CC_${arch})
      continue()
    endif()
    purgix_api_guest_entry(${arch} entry)
    set(entry_flags -e ${entry})
    if(P_CRT)
      set(entry_flags "")
    endif()
    set(resources_${arch} "")
    if(P_RC)
      find_program(PURGIX_GUEST_RC_${arch} ${arch}-w64-mingw32-windres)
      if(NOT PURGIX_GUEST_RC_${arch})
        continue()
      endif()
      set(resources_${arch} ${P_OUT}/${P_NAME}_resources_${arch}.o)
      if(PURGIX_BUILD_GUESTS)
        add_custom_command(
          OUTPUT ${resources_${arch}}
          COMMAND ${CMAKE_COMMAND} -E make_directory ${P_OUT}
          COMMAND ${PURGIX_GUEST_RC_${arch}} -i ${P_RC} -o ${resources_${arch}}
          DEPENDS ${P_RC}
          COMMENT "Compiling the ${P_NAME} program's resources (${arch})"
          VERBATIM)
      endif()
    endif()
    set(exe ${P_OUT}/${P_NAME}_program_${arch}.exe)
    if(PURGIX_BUILD_GUESTS)
      add_custom_command(
        OUTPUT ${exe}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${P_OUT}
        COMMAND ${PURGIX_GUEST_CC_${arch}} ${flags} ${entry_flags} -o ${exe} ${P_SOURCE}
                ${resources_${arch}} ${P_LIBS}
        DEPENDS ${P_SOURCE} ${P_DEPENDS} ${resources_${arch}}
        COMMENT "Cross-compiling the ${P_NAME} program (${arch})"
        VERBATIM)
    endif()
    list(APPEND files ${exe})
  endforeach()
  find_program(PURGIX_GUEST_WINE NAMES wine64 wine PATHS /usr/lib/wine)
  set(display "")
  set(tries 1)
  set(session "")
  set(fresh_prefix "")
  if(P_GUI)
    find_program(PURGIX_GUEST_XVFB xvfb-run)
    find_program(PURGIX_GUEST_WINESERVER NAMES wineserver PATHS /usr/lib/wine)
    if(PURGIX_GUEST_XVFB AND PURGIX_GUEST_WINESERVER)
      set(prefix ${PURGIX_GUEST_BINARY_DIR}/machine_wine/gui_prefix)
      # A copy of the loader's initialised prefix, made afresh for each
      # run (instead of one Wine initialises on first use).
      purgix_wine_prefix_command(fresh_prefix ${prefix} ${PURGIX_GUEST_WINE})
      set(fresh_prefix COMMAND ${fresh_prefix})
      set(display "'${PURGIX_GUEST_XVFB}' -a ")
      set(session "WINEPREFIX='${prefix}' '${PURGIX_GUEST_WINESERVER}' -k 2>/dev/null; WINEPREFIX='${prefix}' '${PURGIX_GUEST_WINESERVER}' -w 2>/dev/null; ")
      # A virtual display that another run takes at the same moment fails
      # to start: one more try.
      set(tries 2)
    endif()
  endif()
  if(PURGIX_GUEST_CC_x86_64 AND PURGIX_GUEST_WINE AND (NOT P_RC OR resources_x86_64)
     AND (NOT P_GUI OR display))
    set(probe ${P_OUT}/${P_NAME}_probe)
    set(probe_entry -e start)
    if(P_CRT)
      set(probe_entry "")
    endif()
    # No debugger is started for an exception no handler takes
    # (winedbg.exe disabled): with Wine's own crash debugger attaching, a
    # probe that ends on such a fault exited 0 instead of with the
    # exception's code in about one run in four on a loaded host.
    if(PURGIX_BUILD_GUESTS)
      add_custom_command(
        OUTPUT ${probe}.stamp
        COMMAND ${CMAKE_COMMAND} -E make_directory ${P_OUT}
        COMMAND ${PURGIX_GUEST_CC_x86_64} ${flags} ${probe_entry} -DPROBE -o ${probe}.exe ${P_SOURCE}
                ${resources_x86_64} ${P_LIBS}
        ${fresh_prefix}
        COMMAND sh -c "rm -f '${probe}.txt'; for try in $(seq ${tries}); do ${session}WINEPREFIX='${prefix}' WINEDEBUG=-all WINEDLLOVERRIDES=winedbg.exe=d timeout 300 ${display}'${PURGIX_GUEST_WINE}' '${probe}.exe' > '${probe}.tmp' 2>/dev/null; echo \"exit $?\" >> '${probe}.tmp'; if grep -q '^exit [0-9]' '${probe}.tmp' && [ $(wc -l < '${probe}.tmp') -ge 2 ]; then mv '${probe}.tmp' '${probe}.txt'; break; fi; rm -f '${probe}.tmp'; done; ${session}true"
        COMMAND ${CMAKE_COMMAND} -E touch ${probe}.stamp
        DEPENDS ${P_SOURCE} ${P_DEPENDS} ${resources_x86_64}
        COMMENT "Running the ${P_NAME} probe under Wine"
        VERBATIM)
    endif()
    list(APPEND files ${probe}.stamp)
  endif()
  if(files)
    purgix_guest_target(${target} DEPENDS ${files})
    foreach(after ${P_AFTER})
      if(TARGET ${after})
        add_dependencies(${target} ${after})
      endif()
    endforeach()
    add_dependencies(api_tests ${target})
  endif()
endfunction()

# A second program a guest program starts, built like it for each bitness
# there is a cross compiler for, as ${OUT}/${NAME}_<arch>.exe; <var>
# receives the list (a DEPENDS of the guest program, whose probe finds the
# x64 one beside itself).
#
#   purgix_api_guest_companion(<var> NAME <stem> SOURCE <file.c> OUT <dir>
#                              [DEPENDS <files>...] [LIBS <libraries>...])
function(purgix_api_guest_companion var)
  cmake_parse_arguments(P "" "NAME;SOURCE;OUT" "DEPENDS;LIBS" ${ARGN})
  set(files "")
  foreach(arch x86_64 i686)
    find_program(PURGIX_GUEST_CC_${arch} ${arch}-w64-mingw32-gcc-posix)
    if(NOT PURGIX_GUEST_CC_${arch})
      continue()
    endif()
    purgix_api_guest_entry(${arch} entry)
    set(exe ${P_OUT}/${P_NAME}_${arch}.exe)
    if(PURGIX_BUILD_GUESTS)
      add_custom_command(
        OUTPUT ${exe}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${P_OUT}
        COMMAND ${PURGIX_GUEST_CC_${arch}} ${PURGIX_GUEST_FLAGS} -Wl,--subsystem,console -e ${entry} -o ${exe} ${P_SOURCE} ${P_LIBS}
        DEPENDS ${P_SOURCE} ${P_DEPENDS}
        COMMENT "Cross-compiling ${P_NAME} (${arch})"
        VERBATIM)
    endif()
    list(APPEND files ${exe})
  endforeach()
  set(${var} ${files} PARENT_SCOPE)
endfunction()
