# The detach program and its three DLLs, and the pass-through stub programs, built by the mingw-w64 cross
# compilers at test-build time without the C run time (x86 and x64), and
# once more for x64 as a probe that prints its record from the last detach,
# run under Wine: the oracle of the order of the calls. Without a compiler
# the tests are skipped; without Wine, the comparison.
if(NOT TARGET api_tests)
  return()
endif()
set(_src ${CMAKE_CURRENT_LIST_DIR}/data/detach)
set(_out ${PURGIX_GUEST_BINARY_DIR}/api_detach)
set(_prefix ${PURGIX_GUEST_BINARY_DIR}/machine_wine/prefix)
set(_files "")
foreach(arch x86_64 i686)
  find_program(_detach_cc_${arch} ${arch}-w64-mingw32-gcc-posix)
  if(NOT _detach_cc_${arch})
    continue()
  endif()
  if(arch STREQUAL "i686")
    set(start _start)
    set(dll_entry _DetachEntry@12)
  else()
    set(start start)
    set(dll_entry DetachEntry)
  endif()
  set(dir ${_out}/${arch})
  set(flags -O1 -nostdlib -fno-stack-protector -mno-stack-arg-probe)
  set(outputs ${dir}/detach_program.exe)
  set(commands COMMAND ${CMAKE_COMMAND} -E make_directory ${dir})
  foreach(id 1 2 3)
    list(APPEND outputs ${dir}/detach_${id}.dll)
    list(APPEND commands COMMAND ${_detach_cc_${arch}} ${flags} -DDLL_ID=${id} -shared -e ${dll_entry}
         -o ${dir}/detach_${id}.dll ${_src}/detach_dll.c ${_src}/detach_dll.def)
  endforeach()
  list(APPEND commands COMMAND ${_detach_cc_${arch}} ${flags} -e ${start} -Wl,--subsystem,console
       -o ${dir}/detach_program.exe ${_src}/detach_program.c -lkernel32)
  list(APPEND outputs ${dir}/pass_stub_vectored.exe)
  list(APPEND commands COMMAND ${_detach_cc_${arch}} ${flags} -e ${start} -Wl,--subsystem,console
       -o ${dir}/pass_stub_vectored.exe ${_src}/pass_stub_program.c -lkernel32)
  if(arch STREQUAL "x86_64")
    list(APPEND outputs ${dir}/detach_probe.exe)
    list(APPEND commands COMMAND ${_detach_cc_${arch}} ${flags} -DPROBE -e ${start} -Wl,--subsystem,console
         -o ${dir}/detach_probe.exe ${_src}/detach_program.c -lkernel32)
  endif()
  if(PURGIX_BUILD_GUESTS)
    add_custom_command(
      OUTPUT ${outputs}
      ${commands}
      DEPENDS ${_src}/detach_dll.c ${_src}/detach_dll.def ${_src}/detach_program.c ${_src}/pass_stub_program.c
      COMMENT "Cross-compiling the detach program and its DLLs (${arch})"
      VERBATIM)
  endif()
  list(APPEND _files ${dir}/detach_program.exe)
endforeach()
find_program(_detach_wine NAMES wine64 wine PATHS /usr/lib/wine)
if(_detach_cc_x86_64 AND _detach_wine)
  set(dir ${_out}/x86_64)
  if(PURGIX_BUILD_GUESTS)
    add_custom_command(
      OUTPUT ${dir}/detach_probe.stamp
      COMMAND sh -c "cd '${dir}' && WINEPREFIX='${_prefix}' WINEDEBUG=-all timeout 300 '${_detach_wine}' detach_probe.exe > detach_probe.tmp 2>/dev/null; echo \"exit $?\" >> detach_probe.tmp; if grep -q '^exit [0-9]' detach_probe.tmp; then mv detach_probe.tmp detach_probe.txt; else rm -f detach_probe.tmp detach_probe.txt; fi"
      COMMAND ${CMAKE_COMMAND} -E touch ${dir}/detach_probe.stamp
      DEPENDS ${dir}/detach_probe.exe ${dir}/detach_1.dll ${dir}/detach_2.dll ${dir}/detach_3.dll
      COMMENT "Running the detach probe under Wine"
      VERBATIM)
  endif()
  list(APPEND _files ${dir}/detach_probe.stamp)
endif()
if(_files)
  purgix_guest_target(api_detach_samples DEPENDS ${_files})
  # One Wine prefix: the probes run one after another.
  if(TARGET api_thread_programs)
    add_dependencies(api_detach_samples api_thread_programs)
  elseif(TARGET api_wine_probe)
    add_dependencies(api_detach_samples api_wine_probe)
  endif()
  add_dependencies(api_tests api_detach_samples)
endif()
target_compile_definitions(api_tests PRIVATE PURGIX_API_DETACH_DIR="${_out}")
