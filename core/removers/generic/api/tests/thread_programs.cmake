# The thread program in the machine, and its probe under Wine as the oracle.
if(NOT TARGET api_tests)
  return()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/probe_programs.cmake)
api_probe_program(thread ${CMAKE_CURRENT_LIST_DIR}/data/thread_program.c ${CMAKE_BINARY_DIR}/api_threads
                  api_wine_probe PURGIX_API_THREAD_PROGRAMS)
