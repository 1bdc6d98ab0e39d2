# The hollow program, its victim and the payload it puts in the victim's
# place: built by the mingw-w64 cross compilers (x86 and x64, no C run time)
# as guests of the machine, and the program once more for x64 as a probe
# that places the other two where its steps expect them and writes its
# lines, run under Wine at build time; the probe's lines are the oracle the
# machine's runs are compared with. Without a compiler the machine runs are
# skipped; without Wine, the comparison.
if(NOT TARGET api_tests)
  return()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/guest_program_probe.cmake)
set(_src ${CMAKE_CURRENT_LIST_DIR}/data/hollow)
set(_out ${PURGIX_GUEST_BINARY_DIR}/api_hollow)
set(_flags -O1 -nostdlib -fno-stack-protector -mno-stack-arg-probe -Wl,--subsystem,console)
set(_companions "")
foreach(arch x86_64 i686)
  find_program(PURGIX_GUEST_CC_${arch} ${arch}-w64-mingw32-gcc-posix)
  if(NOT PURGIX_GUEST_CC_${arch})
    continue()
  endif()
  if(arch STREQUAL "i686")
    set(entry _start)
  else()
    set(entry start)
  endif()
  set(victim ${_out}/hollow_victim_${arch}.exe)
  set(payload ${_out}/hollow_payload_${arch}.exe)
  if(PURGIX_BUILD_GUESTS)
    add_custom_command(
      OUTPUT ${victim} ${payload}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}
      COMMAND ${PURGIX_GUEST_CC_${arch}} ${_flags} -e ${entry} -o ${victim} ${_src}/hollow_victim.c
      COMMAND ${PURGIX_GUEST_CC_${arch}} ${_flags} -e ${entry} -o ${payload} ${_src}/hollow_payload.c
      DEPENDS ${_src}/hollow_victim.c ${_src}/hollow_payload.c
      COMMENT "Cross-compiling the hollow program's victim and payload (${arch})"
      VERBATIM)
  endif()
  list(APPEND _companions ${victim} ${payload})
endforeach()
purgix_api_guest_program(api_hollow_programs NAME hollow OUT ${_out}
  SOURCE ${_src}/hollow_program.c
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/data/program_lines.h ${CMAKE_CURRENT_LIST_DIR}/data/guest_memory_routines.h ${_companions}
  LIBS -lkernel32 -lntdll AFTER api_view_programs)
target_compile_definitions(api_tests PRIVATE PURGIX_API_HOLLOW_PROGRAMS="${_out}")
