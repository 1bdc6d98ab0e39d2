# The thread program: built by the mingw-w64 cross compilers (x86 and x64,
# no C run time) as a guest of the machine, and once more for x64 as a probe
# that writes what it saw, run under Wine at build time; the probe's output
# and exit code are the oracle the machine's run is compared with. Without
# a compiler the machine runs are skipped; without Wine, the comparison.
if(NOT TARGET api_tests)
  return()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/guest_probe_programs.cmake)
set(_out ${CMAKE_BINARY_DIR}/api_threads)
purgix_guest_probe_program(thread SOURCE ${CMAKE_CURRENT_LIST_DIR}/data/thread_program.c OUT ${_out}
                           LIBS -lkernel32)
if(thread_FILES)
  add_custom_target(api_thread_programs DEPENDS ${thread_FILES})
  # One Wine prefix: the probes run one after another.
  if(TARGET api_wine_probe)
    add_dependencies(api_thread_programs api_wine_probe)
  endif()
  add_dependencies(api_tests api_thread_programs)
endif()
target_compile_definitions(api_tests PRIVATE PURGIX_API_THREAD_PROGRAMS="${_out}")
