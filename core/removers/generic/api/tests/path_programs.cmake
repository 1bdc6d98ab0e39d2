# The path program in the machine, and its probe under Wine as the oracle.
if(NOT TARGET api_tests)
  return()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/guest_program_probe.cmake)
set(_out ${PURGIX_GUEST_BINARY_DIR}/api_paths)
purgix_api_guest_program(api_path_programs NAME path OUT ${_out}
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/data/path_program.c
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/data/probe_report.h
  LIBS -lkernel32 AFTER api_registry_programs)
target_compile_definitions(api_tests PRIVATE PURGIX_API_PATH_PROGRAMS="${_out}")
