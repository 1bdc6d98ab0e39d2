# The path program in the machine, and its probe under Wine as the oracle.
if(NOT TARGET api_tests)
  return()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/probe_programs.cmake)
api_probe_program(path ${CMAKE_CURRENT_LIST_DIR}/data/path_program.c ${CMAKE_BINARY_DIR}/api_paths
                  api_thread_programs PURGIX_API_PATH_PROGRAMS)
