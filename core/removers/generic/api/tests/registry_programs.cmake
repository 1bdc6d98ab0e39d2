# The registry program: built by the mingw-w64 cross compilers (x86 and x64,
# no C run time) as a guest of the machine, and once more for x64 as a probe
# that prints its lines, run under Wine at build time; Wine's answers are the
# oracle the machine's run is compared with. Beside it, the layouts of the
# native registry records as the mingw-w64 driver headers declare them
# (objects compiled, never run). Without a compiler the machine runs and the
# layout check are skipped; without Wine, the comparison.
if(NOT TARGET api_tests)
  return()
endif()
set(_src ${CMAKE_CURRENT_LIST_DIR}/data/registry_program.c)
set(_layout ${CMAKE_CURRENT_LIST_DIR}/data/registry_layout_probe.c)
set(_out ${CMAKE_BINARY_DIR}/api_registry)
set(_prefix ${CMAKE_BINARY_DIR}/machine_wine/prefix)
set(_libs -ladvapi32 -lshlwapi -lntdll -lkernel32)
set(_files "")
foreach(arch x86_64 i686)
  find_program(_reg_cc_${arch} ${arch}-w64-mingw32-gcc-posix)
  if(NOT _reg_cc_${arch})
    continue()
  endif()
  if(arch STREQUAL "i686")
    set(entry _start)
  else()
    set(entry start)
  endif()
  add_custom_command(
    OUTPUT ${_out}/registry_program_${arch}.exe
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}
    COMMAND ${_reg_cc_${arch}} -O1 -nostdlib -fno-stack-protector -mno-stack-arg-probe -e ${entry}
            -Wl,--subsystem,console -o ${_out}/registry_program_${arch}.exe ${_src} ${_libs}
    DEPENDS ${_src}
    COMMENT "Cross-compiling the registry program (${arch})"
    VERBATIM)
  find_path(_reg_ddk_${arch} ntddk.h
            PATHS /usr/${arch}-w64-mingw32/include/ddk /usr/share/mingw-w64/include/ddk
            NO_DEFAULT_PATH)
  if(_reg_ddk_${arch})
    add_custom_command(
      OUTPUT ${_out}/registry_layout_${arch}.o
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}
      COMMAND ${_reg_cc_${arch}} -I${_reg_ddk_${arch}} -O0 -c -o ${_out}/registry_layout_${arch}.o ${_layout}
      DEPENDS ${_layout}
      COMMENT "Compiling the ${arch} registry record layout probe"
      VERBATIM)
    list(APPEND _files ${_out}/registry_layout_${arch}.o)
  endif()
  list(APPEND _files ${_out}/registry_program_${arch}.exe)
endforeach()
find_program(_reg_wine NAMES wine64 wine PATHS /usr/lib/wine)
if(_reg_cc_x86_64 AND _reg_wine)
  add_custom_command(
    OUTPUT ${_out}/registry_probe.stamp
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}
    COMMAND ${_reg_cc_x86_64} -O1 -nostdlib -fno-stack-protector -mno-stack-arg-probe -e start -DPROBE
            -Wl,--subsystem,console -o ${_out}/registry_probe.exe ${_src} ${_libs}
    COMMAND sh -c "WINEPREFIX='${_prefix}' WINEDEBUG=-all timeout 300 '${_reg_wine}' '${_out}/registry_probe.exe' > '${_out}/registry_probe.tmp' 2>/dev/null; echo \"exit $?\" >> '${_out}/registry_probe.tmp'; if grep -q '^exit [0-9]' '${_out}/registry_probe.tmp' && [ $(wc -l < '${_out}/registry_probe.tmp') -ge 2 ]; then mv '${_out}/registry_probe.tmp' '${_out}/registry_probe.txt'; else rm -f '${_out}/registry_probe.tmp' '${_out}/registry_probe.txt'; fi"
    COMMAND ${CMAKE_COMMAND} -E touch ${_out}/registry_probe.stamp
    DEPENDS ${_src}
    COMMENT "Running the registry probe under Wine"
    VERBATIM)
  list(APPEND _files ${_out}/registry_probe.stamp)
endif()
if(_files)
  add_custom_target(api_registry_programs DEPENDS ${_files})
  # One Wine prefix: the probes run one after another.
  if(TARGET api_thread_programs)
    add_dependencies(api_registry_programs api_thread_programs)
  elseif(TARGET api_wine_probe)
    add_dependencies(api_registry_programs api_wine_probe)
  endif()
  add_dependencies(api_tests api_registry_programs)
endif()
target_compile_definitions(api_tests PRIVATE PURGIX_API_REGISTRY_PROGRAMS="${_out}")
