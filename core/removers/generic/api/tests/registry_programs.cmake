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
include(${CMAKE_CURRENT_LIST_DIR}/guest_program_probe.cmake)
set(_out ${PURGIX_GUEST_BINARY_DIR}/api_registry)
purgix_api_guest_program(api_registry_programs NAME registry OUT ${_out}
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/data/registry_program.c
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/data/program_lines.h
          ${CMAKE_CURRENT_LIST_DIR}/data/guest_memory_routines.h
  LIBS -ladvapi32 -lshlwapi -lntdll -lkernel32 AFTER api_string_programs)
set(_layout ${CMAKE_CURRENT_LIST_DIR}/data/registry_layout_probe.c)
set(_layouts "")
foreach(arch x86_64 i686)
  find_path(_reg_ddk_${arch} ntddk.h
            PATHS /usr/${arch}-w64-mingw32/include/ddk /usr/share/mingw-w64/include/ddk
            NO_DEFAULT_PATH)
  if(PURGIX_GUEST_CC_${arch} AND _reg_ddk_${arch})
    if(PURGIX_BUILD_GUESTS)
      add_custom_command(
        OUTPUT ${_out}/registry_layout_${arch}.o
        COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}
        COMMAND ${PURGIX_GUEST_CC_${arch}} -I${_reg_ddk_${arch}} -O0 -c -o ${_out}/registry_layout_${arch}.o
                ${_layout}
        DEPENDS ${_layout}
        COMMENT "Compiling the ${arch} registry record layout probe"
        VERBATIM)
    endif()
    list(APPEND _layouts ${_out}/registry_layout_${arch}.o)
  endif()
endforeach()
if(_layouts)
  purgix_guest_target(api_registry_layouts DEPENDS ${_layouts})
  add_dependencies(api_tests api_registry_layouts)
endif()
target_compile_definitions(api_tests PRIVATE PURGIX_API_REGISTRY_PROGRAMS="${_out}")
