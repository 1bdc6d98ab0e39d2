# The module probe: one program source built by the x64 mingw-w64 cross
# compiler twice, with the C run time to run under Wine at build time (its
# printed record is the oracle) and without it to run in the emulated
# machine. Without the compiler or Wine the comparison is skipped. It shares
# the machine probe's Wine prefix and runs after it.
if(NOT TARGET api_tests)
  return()
endif()
set(_src ${CMAKE_CURRENT_LIST_DIR}/data/module_probe)
set(_out ${PURGIX_GUEST_BINARY_DIR}/api_module_probe)
set(_prefix ${PURGIX_GUEST_BINARY_DIR}/machine_wine/prefix)
find_program(_modprobe_cc x86_64-w64-mingw32-gcc-posix)
find_program(_modprobe_rc x86_64-w64-mingw32-windres)
find_program(_modprobe_wine NAMES wine64 wine PATHS /usr/lib/wine)
if(_modprobe_cc AND _modprobe_rc)
  if(PURGIX_BUILD_GUESTS)
    add_custom_command(
      OUTPUT ${_out}/module_probe.exe ${_out}/module_probe_wine.exe
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}
      COMMAND ${_modprobe_rc} -i ${_src}/module_probe.rc -o ${_out}/module_probe_res.o
      COMMAND ${_modprobe_cc} -O1 -nostdlib -fno-stack-protector -e start -Wl,--subsystem,console
              -o ${_out}/module_probe.exe ${_src}/module_probe.c ${_out}/module_probe_res.o -lkernel32 -luser32
      COMMAND ${_modprobe_cc} -O1 -static -DPROBE_PRINT -o ${_out}/module_probe_wine.exe
              ${_src}/module_probe.c ${_out}/module_probe_res.o
      DEPENDS ${_src}/module_probe.c ${_src}/module_probe.rc
      COMMENT "Cross-compiling the module probe"
      VERBATIM)
  endif()
  set(_modprobe_outputs ${_out}/module_probe.exe)
  if(_modprobe_wine)
    purgix_wine_record_command(_modprobe_record ${_prefix} ${_modprobe_wine} ${_out}/module_probe_wine.exe
                               ${_out}/module_probe)
    if(PURGIX_BUILD_GUESTS)
      add_custom_command(
        OUTPUT ${_out}/module_probe.stamp
        ${_modprobe_record}
        COMMAND ${CMAKE_COMMAND} -E touch ${_out}/module_probe.stamp
        DEPENDS ${_out}/module_probe_wine.exe
        COMMENT "Running the module probe under Wine"
        VERBATIM)
    endif()
    list(APPEND _modprobe_outputs ${_out}/module_probe.stamp)
  else()
    message(STATUS "Wine not found: the module handlers' Wine comparison will be skipped")
  endif()
  purgix_guest_target(api_module_probe DEPENDS ${_modprobe_outputs})
  if(TARGET machine_wine_probe)
    add_dependencies(api_module_probe machine_wine_probe)
  endif()
  if(TARGET api_wine_probe)
    add_dependencies(api_module_probe api_wine_probe)
  endif()
  add_dependencies(api_tests api_module_probe)
else()
  message(STATUS "mingw-w64 not found: the module handlers' Wine comparison will be skipped")
endif()
target_compile_definitions(api_tests PRIVATE PURGIX_API_MODULE_PROBE_DIR="${_out}")
