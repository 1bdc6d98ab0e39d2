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
include(${CMAKE_CURRENT_LIST_DIR}/guest_probe_programs.cmake)
set(_out ${CMAKE_BINARY_DIR}/api_registry)
purgix_guest_probe_program(registry SOURCE ${CMAKE_CURRENT_LIST_DIR}/data/registry_program.c OUT ${_out}
                           LIBS -ladvapi32 -lshlwapi -lntdll -lkernel32)
set(_layout ${CMAKE_CURRENT_LIST_DIR}/data/registry_layout_probe.c)
foreach(arch x86_64 i686)
  find_path(_reg_ddk_${arch} ntddk.h
            PATHS /usr/${arch}-w64-mingw32/include/ddk /usr/share/mingw-w64/include/ddk
            NO_DEFAULT_PATH)
  if(PURGIX_GUEST_CC_${arch} AND _reg_ddk_${arch})
    add_custom_command(
      OUTPUT ${_out}/registry_layout_${arch}.o
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}
      COMMAND ${PURGIX_GUEST_CC_${arch}} -I${_reg_ddk_${arch}} -O0 -c -o ${_out}/registry_layout_${arch}.o
              ${_layout}
      DEPENDS ${_layout}
      COMMENT "Compiling the ${arch} registry record layout probe"
      VERBATIM)
    list(APPEND registry_FILES ${_out}/registry_layout_${arch}.o)
  endif()
endforeach()
if(registry_FILES)
  add_custom_target(api_registry_programs DEPENDS ${registry_FILES})
  # One Wine prefix: the probes run one after another.
  if(TARGET api_thread_programs)
    add_dependencies(api_registry_programs api_thread_programs)
  endif()
  add_dependencies(api_tests api_registry_programs)
endif()
target_compile_definitions(api_tests PRIVATE PURGIX_API_REGISTRY_PROGRAMS="${_out}")
