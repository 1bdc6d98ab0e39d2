# The start-up test programs, built by the mingw-w64 cross compilers at
# test-build time: a program with the C run time's normal start-up, one that
# resolves functions by ordinal, one that imports a DLL of its own (and the
# same with a DLL that refuses to load), one whose exception nobody handles,
# one that maps every DLL with built-in code, and one that makes ntdll's
# system calls itself. The 64-bit builds of the
# first three also run under Wine (through the exit runner of the whole-
# program tests), whose answers the tests compare with the machine's.
# Without the tools the tests that need them are skipped.
if(NOT TARGET api_tests)
  return()
endif()
set(_src ${CMAKE_CURRENT_LIST_DIR}/data/startup)
set(_out ${PURGIX_GUEST_BINARY_DIR}/api_startup)
set(_files "")
# The C run time's string routines come from the program itself while the
# machine does not answer them (while msvcrt binds no handler to them).
set(_startup_msvcrt ${CMAKE_CURRENT_LIST_DIR}/../catalogue/msvcrt.dll.txt)
file(STRINGS ${_startup_msvcrt} _startup_bound REGEX "^(strlen|memcpy) .*bind=Api_")
list(LENGTH _startup_bound _startup_bound_count)
set(_crt_defines "")
if(NOT _startup_bound_count EQUAL 2)
  set(_crt_defines -DOWN_STRING_ROUTINES)
endif()
foreach(arch x86_64 i686)
  find_program(_startup_cc_${arch} ${arch}-w64-mingw32-gcc-posix)
  if(NOT _startup_cc_${arch})
    message(STATUS "${arch} mingw-w64 compiler not found: the start-up program tests will be skipped")
    continue()
  endif()
  if(arch STREQUAL "i686")
    set(start _start)
    set(dll_entry _ImportEntry@12)
  else()
    set(start start)
    set(dll_entry ImportEntry)
  endif()
  set(cc ${_startup_cc_${arch}})
  set(dir ${_out}/${arch})
  set(bare -O1 -nostdlib -fno-stack-protector -e ${start} -Wl,--subsystem,console)
  if(PURGIX_BUILD_GUESTS)
    add_custom_command(
      OUTPUT ${dir}/crt.exe ${dir}/builtin_calls.exe ${dir}/ordinal.exe ${dir}/crash.exe ${dir}/import.exe
             ${dir}/syscall.exe
             ${dir}/import_dll.dll ${dir}/refuse/import_dll.dll
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}/refuse
      COMMAND ${cc} -O1 ${_crt_defines} -o ${dir}/crt.exe ${_src}/crt_program.c -limagehlp -lntdll
      COMMAND ${cc} ${bare} -o ${dir}/builtin_calls.exe ${_src}/builtin_calls.c -luser32 -lmsvcrt -limagehlp
              -lws2_32 -lkernel32
      COMMAND ${cc} ${bare} -o ${dir}/ordinal.exe ${_src}/ordinal_program.c -lkernel32
      COMMAND ${cc} ${bare} -o ${dir}/crash.exe ${_src}/crash_program.c
      COMMAND ${cc} ${bare} -o ${dir}/syscall.exe ${_src}/syscall_program.c -lkernel32
      COMMAND ${cc} -O1 -nostdlib -fno-stack-protector -shared -e ${dll_entry} -o ${dir}/import_dll.dll
              ${_src}/import_dll.c ${_src}/import_dll.def -Wl,--out-implib,${dir}/libimport_dll.a
      COMMAND ${cc} -O1 -nostdlib -fno-stack-protector -shared -e ${dll_entry} -DREFUSE
              -o ${dir}/refuse/import_dll.dll ${_src}/import_dll.c ${_src}/import_dll.def
      COMMAND ${cc} ${bare} -o ${dir}/import.exe ${_src}/import_program.c -L${dir} -limport_dll -lkernel32
      DEPENDS ${_src}/crt_program.c ${_src}/builtin_calls.c ${_src}/ordinal_program.c ${_src}/crash_program.c
              ${_src}/syscall_program.c
              ${_src}/import_dll.c ${_src}/import_dll.def ${_src}/import_program.c
              ${_startup_msvcrt}
      COMMENT "Cross-compiling the start-up test programs (${arch})"
      VERBATIM)
  endif()
  list(APPEND _files ${dir}/crt.exe)
endforeach()

# The Wine oracle: "name exit 0x..." and "name results ..." lines of the
# 64-bit programs, kept only when all four ran to their exit.
set(_prefix ${PURGIX_GUEST_BINARY_DIR}/machine_wine/prefix)
find_program(_startup_wine NAMES wine64 wine PATHS /usr/lib/wine)
set(_wine ${_out}/startup_wine.txt)
if(_startup_cc_x86_64 AND _startup_wine)
  set(dir ${_out}/x86_64)
  set(run ${_out}/wine)
  if(PURGIX_BUILD_GUESTS)
    add_custom_command(
      OUTPUT ${_out}/startup_wine.stamp
      COMMAND ${CMAKE_COMMAND} -E make_directory ${run}/refuse
      COMMAND ${_startup_cc_x86_64} -O1 -static -o ${run}/exit_runner.exe
              ${CMAKE_CURRENT_LIST_DIR}/data/programs/exit_runner.c
      COMMAND ${CMAKE_COMMAND} -E copy ${dir}/crt.exe ${dir}/ordinal.exe ${dir}/import.exe ${dir}/import_dll.dll ${run}
      COMMAND ${CMAKE_COMMAND} -E copy ${dir}/import.exe ${dir}/refuse/import_dll.dll ${run}/refuse
      COMMAND sh -c "cd '${run}' && rm -f '${_wine}.tmp' && for p in crt ordinal import refuse/import; do WINEPREFIX='${_prefix}' WINEDEBUG=-all timeout 300 '${_startup_wine}' exit_runner.exe $p.exe 2>/dev/null | tr -d '\\r' | sed 's|^|'$p' |' >> '${_wine}.tmp'; done; if [ \"$(grep -c ' exit ' '${_wine}.tmp')\" = 4 ]; then mv '${_wine}.tmp' '${_wine}'; else rm -f '${_wine}.tmp' '${_wine}'; fi"
      COMMAND ${CMAKE_COMMAND} -E touch ${_out}/startup_wine.stamp
      DEPENDS ${CMAKE_CURRENT_LIST_DIR}/data/programs/exit_runner.c ${dir}/crt.exe ${dir}/ordinal.exe
              ${dir}/import.exe ${dir}/import_dll.dll ${dir}/refuse/import_dll.dll
      COMMENT "Running the 64-bit start-up test programs under Wine"
      VERBATIM)
  endif()
  purgix_guest_target(api_startup_wine DEPENDS ${_out}/startup_wine.stamp)
  # One Wine prefix: the probes run one after another.
  foreach(before api_programs_wine machine_wine_probe api_wine_probe)
    if(TARGET ${before})
      add_dependencies(api_startup_wine ${before})
    endif()
  endforeach()
  add_dependencies(api_tests api_startup_wine)
else()
  message(STATUS "mingw-w64 or Wine not found: the start-up programs' Wine comparison will be skipped")
endif()
if(_files)
  purgix_guest_target(api_startup_programs DEPENDS ${_files})
  add_dependencies(api_tests api_startup_programs)
endif()
target_compile_definitions(api_tests PRIVATE PURGIX_API_STARTUP_DIR="${_out}" PURGIX_API_STARTUP_WINE="${_wine}")
