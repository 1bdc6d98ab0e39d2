# The system information program: built by the mingw-w64 cross compilers
# (x86 and x64, no C run time) as a guest of the machine, and once more for
# x64 as a probe run under Wine at build time; it starts and debugs the
# process program's second program. Beside it, the layouts of the records
# these handlers write as the mingw-w64 headers declare them (objects
# compiled, never run). Without a compiler the machine runs and the layout
# check are skipped; without Wine, the comparison.
if(NOT TARGET api_tests)
  return()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/guest_program_probe.cmake)
set(_src ${CMAKE_CURRENT_LIST_DIR}/data/sysinfo)
set(_out ${PURGIX_GUEST_BINARY_DIR}/api_sysinfo)
set(_children "")
foreach(arch x86_64 i686)
  if(PURGIX_GUEST_CC_${arch})
    list(APPEND _children ${PURGIX_GUEST_BINARY_DIR}/api_processes/process_child_program_${arch}.exe)
  endif()
endforeach()
purgix_api_guest_program(api_sysinfo_programs NAME sysinfo OUT ${_out}
  SOURCE ${_src}/sysinfo_program.c
  DEPENDS ${_src}/sysinfo_program_fields.h ${CMAKE_CURRENT_LIST_DIR}/data/probe_report.h ${_children}
  FLAGS -I${CMAKE_CURRENT_LIST_DIR}/data -I${_src}
  LIBS -lpsapi -lshell32 -lntdll -lkernel32 AFTER api_process_programs)
set(_layouts "")
foreach(arch x86_64 i686)
  if(PURGIX_GUEST_CC_${arch})
    if(PURGIX_BUILD_GUESTS)
      add_custom_command(
        OUTPUT ${_out}/sysinfo_layout_${arch}.o
        COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}
        COMMAND ${PURGIX_GUEST_CC_${arch}} -O0 -c -o ${_out}/sysinfo_layout_${arch}.o ${_src}/sysinfo_layout_probe.c
        DEPENDS ${_src}/sysinfo_layout_probe.c
        COMMENT "Compiling the ${arch} system information record layout probe"
        VERBATIM)
    endif()
    list(APPEND _layouts ${_out}/sysinfo_layout_${arch}.o)
  endif()
endforeach()
if(_layouts)
  purgix_guest_target(api_sysinfo_layouts DEPENDS ${_layouts})
  add_dependencies(api_tests api_sysinfo_layouts)
endif()
target_compile_definitions(api_tests PRIVATE PURGIX_API_SYSINFO_PROGRAMS="${_out}")
