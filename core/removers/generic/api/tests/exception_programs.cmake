# Guest programs of the exception tests, built by the mingw-w64 cross
# compilers at test-build time without the C run time. Without the
# compilers those tests are skipped.
if(NOT TARGET api_tests)
  return()
endif()
set(_dir ${CMAKE_CURRENT_LIST_DIR}/data)
set(_out ${CMAKE_BINARY_DIR}/api_exception_programs)
set(_files "")
foreach(arch x86_64 i686)
  find_program(_exc_cc_${arch} ${arch}-w64-mingw32-gcc-posix)
  if(NOT _exc_cc_${arch})
    message(STATUS "${arch} mingw-w64 compiler not found: the exception program tests will be skipped")
    continue()
  endif()
  if(arch STREQUAL "i686")
    set(entry _start)
  else()
    set(entry start)
  endif()
  add_custom_command(
    OUTPUT ${_out}/exception_program_${arch}.exe
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}
    COMMAND ${_exc_cc_${arch}} -O1 -nostdlib -fno-stack-protector -e ${entry}
            -Wl,--subsystem,console -o ${_out}/exception_program_${arch}.exe
            ${_dir}/exception_program.c -lntdll -lkernel32 -lmsvcrt
    DEPENDS ${_dir}/exception_program.c
    COMMENT "Cross-compiling the exception test program (${arch})"
    VERBATIM)
  list(APPEND _files ${_out}/exception_program_${arch}.exe)
endforeach()
if(_files)
  add_custom_target(api_exception_programs DEPENDS ${_files})
  add_dependencies(api_tests api_exception_programs)
endif()
target_compile_definitions(api_tests PRIVATE PURGIX_API_EXCEPTION_PROGRAMS="${_out}")
