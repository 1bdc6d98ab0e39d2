# The process program, its second program and the DLL it injects: built by
# the mingw-w64 cross compilers (x86 and x64, no C run time) as guests of
# the machine, and the program once more for x64 as a probe that places the
# other two where its steps expect them and writes what it saw, run under
# Wine at build time; the probe's record and exit code are the oracle the
# machine's runs are compared with. Without a compiler the machine runs are
# skipped; without Wine, the comparison.
if(NOT TARGET api_tests)
  return()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/guest_program_probe.cmake)
set(_src ${CMAKE_CURRENT_LIST_DIR}/data/process)
set(_out ${PURGIX_GUEST_BINARY_DIR}/api_processes)
set(_flags -O1 -nostdlib -fno-stack-protector -mno-stack-arg-probe)
set(_companions "")
foreach(arch x86_64 i686)
  find_program(PURGIX_GUEST_CC_${arch} ${arch}-w64-mingw32-gcc-posix)
  if(NOT PURGIX_GUEST_CC_${arch})
    continue()
  endif()
  if(arch STREQUAL "i686")
    set(entry _start)
    set(dll_entry _InjectEntry@12)
  else()
    set(entry start)
    set(dll_entry InjectEntry)
  endif()
  set(child ${_out}/process_child_program_${arch}.exe)
  set(dll ${_out}/process_inject_${arch}.dll)
  if(PURGIX_BUILD_GUESTS)
    add_custom_command(
      OUTPUT ${child} ${dll}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}
      COMMAND ${PURGIX_GUEST_CC_${arch}} ${_flags} -e ${entry} -Wl,--subsystem,console -o ${child}
              ${_src}/process_child.c -lkernel32
      COMMAND ${PURGIX_GUEST_CC_${arch}} ${_flags} -shared -e ${dll_entry} -o ${dll}
              ${_src}/process_inject.c -lkernel32
      DEPENDS ${_src}/process_child.c ${_src}/process_inject.c ${_src}/process_shared.h
      COMMENT "Cross-compiling the process program's second program and DLL (${arch})"
      VERBATIM)
  endif()
  list(APPEND _companions ${child} ${dll})
endforeach()
purgix_api_guest_program(api_process_programs NAME process OUT ${_out}
  SOURCE ${_src}/process_program.c
  DEPENDS ${_src}/process_program_fields.h ${_src}/process_shared.h
          ${CMAKE_CURRENT_LIST_DIR}/data/probe_report.h ${_companions}
  FLAGS -I${CMAKE_CURRENT_LIST_DIR}/data
  LIBS -lkernel32 -lntdll AFTER api_path_programs)
target_compile_definitions(api_tests PRIVATE PURGIX_API_PROCESS_PROGRAMS="${_out}")
