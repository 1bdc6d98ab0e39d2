# The object program: built by the mingw-w64 cross compilers (x86 and x64,
# no C run time, GUI subsystem) as a guest of the machine, and once more for
# x64 as a probe run under Wine on a virtual display at build time; Wine's
# shell, COM, OLE automation, URL moniker and window answers are the oracle
# the machine's run is compared with. Built once more with -DON_DEMAND, it
# calls an export of a DLL no file provides. Without a compiler the machine
# runs are skipped; without Wine or a virtual display, the comparison.
if(NOT TARGET api_tests)
  return()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/guest_program_probe.cmake)
set(_out ${PURGIX_GUEST_BINARY_DIR}/api_objects)
set(_libs -lshell32 -lshlwapi -lole32 -loleaut32 -lurlmon -luser32 -ladvapi32 -lkernel32)
purgix_api_guest_program(api_object_programs NAME object OUT ${_out} GUI
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/data/object_program.c
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/data/program_lines.h ${CMAKE_CURRENT_LIST_DIR}/data/guest_memory_routines.h
  LIBS ${_libs} AFTER api_crt_programs)
purgix_api_guest_program(api_on_demand_programs NAME on_demand OUT ${_out} GUI
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/data/object_program.c
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/data/program_lines.h ${CMAKE_CURRENT_LIST_DIR}/data/guest_memory_routines.h
  LIBS ${_libs} FLAGS -DON_DEMAND AFTER api_object_programs)
target_compile_definitions(api_tests PRIVATE PURGIX_API_OBJECT_PROGRAMS="${_out}")
