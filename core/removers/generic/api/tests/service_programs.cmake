# The service program and the service it installs: built by the mingw-w64
# cross compilers (x86 and x64, no C run time) as guests of the machine, and
# the program once more for x64 as a probe that copies the service where
# its steps expect it and writes what it saw, run under Wine at build time
# (Wine's service manager starts the service for real); the probe's record
# and exit code are the oracle the machine's runs are compared with. Beside
# them, the layouts of the security and service records as the mingw-w64
# headers declare them (objects compiled, never run), and the SIDs of the
# handler tests written out by Python from their string forms. Without a
# compiler the machine runs and the layout check are skipped; without Wine,
# the comparison.
if(NOT TARGET api_tests)
  return()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/guest_program_probe.cmake)
set(_src ${CMAKE_CURRENT_LIST_DIR}/data/service)
set(_out ${PURGIX_GUEST_BINARY_DIR}/api_services)
purgix_api_guest_companion(_services NAME service_child_program OUT ${_out}
  SOURCE ${_src}/service_child.c
  DEPENDS ${_src}/service_shared.h ${CMAKE_CURRENT_LIST_DIR}/data/guest_memory_routines.h
  LIBS -ladvapi32 -lkernel32)
set(_layouts "")
foreach(arch x86_64 i686)
  if(NOT PURGIX_GUEST_CC_${arch})
    continue()
  endif()
  set(layout ${_out}/security_layout_${arch}.o)
  if(PURGIX_BUILD_GUESTS)
    add_custom_command(
      OUTPUT ${layout}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}
      COMMAND ${PURGIX_GUEST_CC_${arch}} -O0 -c -o ${layout}
              ${CMAKE_CURRENT_LIST_DIR}/data/security_layout_probe.c
      DEPENDS ${CMAKE_CURRENT_LIST_DIR}/data/security_layout_probe.c
      COMMENT "Compiling the ${arch} security and service record layout probe"
      VERBATIM)
  endif()
  list(APPEND _layouts ${layout})
endforeach()
purgix_api_guest_program(api_service_programs NAME service OUT ${_out}
  SOURCE ${_src}/service_program.c
  DEPENDS ${_src}/service_program_fields.h ${_src}/service_shared.h
          ${CMAKE_CURRENT_LIST_DIR}/data/guest_memory_routines.h
          ${CMAKE_CURRENT_LIST_DIR}/data/probe_report.h ${_services}
  FLAGS -I${CMAKE_CURRENT_LIST_DIR}/data
  LIBS -ladvapi32 -lkernel32 AFTER api_process_programs)
set(_sids ${_out}/security_sids.inc)
if(PURGIX_BUILD_GUESTS)
  add_custom_command(
    OUTPUT ${_sids}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}
    COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/data/security_sids.py ${_sids}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/data/security_sids.py
    COMMENT "Writing the SIDs of the security tests"
    VERBATIM)
endif()
purgix_guest_target(api_security_records DEPENDS ${_sids} ${_layouts})
add_dependencies(api_tests api_security_records)
target_compile_definitions(api_tests PRIVATE PURGIX_API_SERVICE_PROGRAMS="${_out}"
                           PURGIX_API_SECURITY_SIDS="${_sids}")
