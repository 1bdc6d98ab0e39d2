# Whole test programs of the API handlers, built by the mingw-w64 cross
# tools at test-build time without the C run time: a program that uses
# memory, heaps, its own DLL and resources, TLS, critical sections and
# exceptions, and a self-unpacking program packed by the tests' own packer
# script. The 64-bit builds also run under Wine (through a small runner that
# prints the full exit code), whose answers the tests compare with the
# machine's. Without the tools the tests that need them are skipped.
if(NOT TARGET api_tests)
  return()
endif()
set(_src ${CMAKE_CURRENT_LIST_DIR}/data/programs)
set(_out ${PURGIX_GUEST_BINARY_DIR}/api_programs)
set(_files "")
find_program(_prog_python python3)
foreach(arch x86_64 i686)
  find_program(_prog_cc_${arch} ${arch}-w64-mingw32-gcc-posix)
  find_program(_prog_rc_${arch} ${arch}-w64-mingw32-windres)
  if(NOT _prog_cc_${arch} OR NOT _prog_rc_${arch} OR NOT _prog_python)
    message(STATUS "${arch} mingw-w64 tools or Python not found: the whole-program API tests will be skipped")
    continue()
  endif()
  if(arch STREQUAL "i686")
    set(entry _start)
    set(dll_entry _DllEntry@12)
  else()
    set(entry start)
    set(dll_entry DllEntry)
  endif()
  set(flags -O1 -nostdlib -fno-stack-protector -fno-jump-tables)
  if(PURGIX_BUILD_GUESTS)
    add_custom_command(
      OUTPUT ${_out}/prog_${arch}.exe ${_out}/progdll_${arch}.dll
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}
      COMMAND ${_prog_rc_${arch}} -i ${_src}/prog.rc -o ${_out}/prog_res_${arch}.o
      COMMAND ${_prog_cc_${arch}} ${flags} -e ${entry} -Wl,--subsystem,console
              -o ${_out}/prog_${arch}.exe ${_src}/prog.c ${_out}/prog_res_${arch}.o -lkernel32
      COMMAND ${_prog_cc_${arch}} ${flags} -shared -e ${dll_entry}
              -o ${_out}/progdll_${arch}.dll ${_src}/prog_dll.c ${_src}/prog_dll.def -lkernel32
      DEPENDS ${_src}/prog.c ${_src}/prog.rc ${_src}/prog_dll.c ${_src}/prog_dll.def
      COMMENT "Cross-compiling the whole API test program (${arch})"
      VERBATIM)
  endif()
  if(PURGIX_BUILD_GUESTS)
    add_custom_command(
      OUTPUT ${_out}/unpack_${arch}.exe ${_out}/packed_${arch}.exe
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}
      COMMAND ${_prog_cc_${arch}} ${flags} -e ${entry} -Wl,--subsystem,console
              -o ${_out}/unpack_${arch}.exe ${_src}/unpack.c -lkernel32
      COMMAND ${_prog_python} ${_src}/pack.py ${_out}/unpack_${arch}.exe ${_out}/packed_${arch}.exe
      DEPENDS ${_src}/unpack.c ${_src}/pack.py
      COMMENT "Cross-compiling and packing the self-unpacking test program (${arch})"
      VERBATIM)
  endif()
  list(APPEND _files ${_out}/prog_${arch}.exe ${_out}/packed_${arch}.exe)
endforeach()

# The Wine oracle: the 64-bit programs' exit codes and the values they left
# in their ".rslt" section, as "name exit 0x..." and "name results ..."
# lines; kept only when all three programs ran to their exit. It shares the machine probe's Wine prefix and runs after the other
# Wine probes.
set(_prefix ${PURGIX_GUEST_BINARY_DIR}/machine_wine/prefix)
find_program(_prog_wine NAMES wine64 wine PATHS /usr/lib/wine)
set(_wine_codes ${_out}/wine_exit_codes.txt)
if(_prog_cc_x86_64 AND _prog_rc_x86_64 AND _prog_python AND _prog_wine)
  set(_run ${_out}/wine)
  if(PURGIX_BUILD_GUESTS)
    add_custom_command(
      OUTPUT ${_out}/wine_exit_codes.stamp
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_run}
      COMMAND ${_prog_cc_x86_64} -O1 -static -o ${_run}/exit_runner.exe ${_src}/exit_runner.c
      COMMAND ${CMAKE_COMMAND} -E copy ${_out}/prog_x86_64.exe ${_run}/prog.exe
      COMMAND ${CMAKE_COMMAND} -E copy ${_out}/progdll_x86_64.dll ${_run}/progdll.dll
      COMMAND ${CMAKE_COMMAND} -E copy ${_out}/unpack_x86_64.exe ${_run}/unpack.exe
      COMMAND ${CMAKE_COMMAND} -E copy ${_out}/packed_x86_64.exe ${_run}/packed.exe
      COMMAND sh -c "cd '${_run}' && rm -f '${_wine_codes}.tmp' && for p in prog unpack packed; do WINEPREFIX='${_prefix}' WINEDEBUG=-all timeout 300 '${_prog_wine}' exit_runner.exe $p.exe 2>/dev/null | tr -d '\\r' | sed 's/^/'$p' /' >> '${_wine_codes}.tmp'; done; if [ \"$(grep -c ' exit ' '${_wine_codes}.tmp')\" = 3 ]; then mv '${_wine_codes}.tmp' '${_wine_codes}'; else rm -f '${_wine_codes}.tmp' '${_wine_codes}'; fi"
      COMMAND ${CMAKE_COMMAND} -E touch ${_out}/wine_exit_codes.stamp
      DEPENDS ${_src}/exit_runner.c ${_out}/prog_x86_64.exe ${_out}/progdll_x86_64.dll
              ${_out}/unpack_x86_64.exe ${_out}/packed_x86_64.exe
      COMMENT "Running the 64-bit whole API test programs under Wine"
      VERBATIM)
  endif()
  purgix_guest_target(api_programs_wine DEPENDS ${_out}/wine_exit_codes.stamp)
  if(TARGET machine_wine_probe)
    add_dependencies(api_programs_wine machine_wine_probe)
  endif()
  if(TARGET api_wine_probe)
    add_dependencies(api_programs_wine api_wine_probe)
  endif()
  add_dependencies(api_tests api_programs_wine)
else()
  message(STATUS "mingw-w64 or Wine not found: the whole-program Wine comparison will be skipped")
endif()
if(_files)
  purgix_guest_target(api_programs DEPENDS ${_files})
  add_dependencies(api_tests api_programs)
endif()
target_compile_definitions(api_tests PRIVATE PURGIX_API_PROGRAMS_DIR="${_out}"
                                             PURGIX_API_PROGRAMS_WINE="${_wine_codes}")
