# The thread program: built by the mingw-w64 cross compilers (x86 and x64,
# no C run time) as a guest of the machine, and once more for x64 as a probe
# that writes what it saw, run under Wine at build time; the probe's output
# and exit code are the oracle the machine's run is compared with. Without
# a compiler the machine runs are skipped; without Wine, the comparison.
if(NOT TARGET api_tests)
  return()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/guest_program_probe.cmake)
set(_out ${PURGIX_GUEST_BINARY_DIR}/api_threads)
purgix_api_guest_program(api_thread_programs NAME thread OUT ${_out}
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/data/thread_program.c
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/data/probe_report.h
  LIBS -lkernel32 AFTER api_wine_probe)
target_compile_definitions(api_tests PRIVATE PURGIX_API_THREAD_PROGRAMS="${_out}")
