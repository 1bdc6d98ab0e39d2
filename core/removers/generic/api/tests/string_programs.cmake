# The string program: built by the mingw-w64 cross compilers (x86 and x64,
# without the C run time's start-up, importing kernel32 and msvcrt) as a
# guest of the machine, and once more for x64 as a probe that writes what
# it saw, run under Wine at build time: Wine's kernel32 and msvcrt are the
# oracle the machine's answers are compared with. Without a compiler the
# machine runs are skipped; without Wine, the comparison.
if(NOT TARGET api_tests)
  return()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/guest_program_probe.cmake)
set(_out ${PURGIX_GUEST_BINARY_DIR}/api_strings)
# No built-ins: every string routine is a call the machine answers.
purgix_api_guest_program(api_string_programs NAME string OUT ${_out}
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/data/string_program.c
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/data/string_program_fields.h
          ${CMAKE_CURRENT_LIST_DIR}/data/probe_report.h
  LIBS -lkernel32 -lmsvcrt FLAGS -fno-builtin AFTER api_file_programs)
target_compile_definitions(api_tests PRIVATE PURGIX_API_STRING_PROGRAMS="${_out}")
