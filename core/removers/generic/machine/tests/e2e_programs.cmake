# Guest programs of the end-to-end runs, built by the mingw-w64 cross
# compilers at test-build time without the C run time. Without the
# compilers those tests are skipped.
if(NOT TARGET machine_tests)
  return()
endif()
set(_dir ${CMAKE_CURRENT_LIST_DIR}/data/e2e)
set(_out ${CMAKE_BINARY_DIR}/machine_e2e)
set(_files "")
foreach(arch x86_64 i686)
  find_program(_e2e_cc_${arch} ${arch}-w64-mingw32-gcc-posix)
  if(NOT _e2e_cc_${arch})
    message(STATUS "${arch} mingw-w64 compiler not found: the end-to-end machine tests will be skipped")
    continue()
  endif()
  if(arch STREQUAL "i686")
    set(entry _start)
  else()
    set(entry start)
  endif()
  add_custom_command(
    OUTPUT ${_out}/seh_program_${arch}.exe
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}
    COMMAND ${_e2e_cc_${arch}} -O1 -nostdlib -fno-stack-protector -e ${entry}
            -Wl,--subsystem,console -o ${_out}/seh_program_${arch}.exe
            ${_dir}/seh_program.c -lntdll -lkernel32
    DEPENDS ${_dir}/seh_program.c
    COMMENT "Cross-compiling the end-to-end guest program (${arch})"
    VERBATIM)
  list(APPEND _files ${_out}/seh_program_${arch}.exe)
endforeach()
if(_files)
  add_custom_target(machine_e2e_programs DEPENDS ${_files})
  add_dependencies(machine_tests machine_e2e_programs)
  if(TARGET remover_tests)
    add_dependencies(remover_tests machine_e2e_programs)
  endif()
  if(TARGET emulation_bench)
    add_dependencies(emulation_bench machine_e2e_programs)
  endif()
endif()
set(PURGIX_MACHINE_E2E_DIR ${_out})
target_compile_definitions(machine_tests PRIVATE PURGIX_MACHINE_E2E_DIR="${_out}")
if(TARGET remover_tests)
  target_compile_definitions(remover_tests PRIVATE PURGIX_MACHINE_E2E_DIR="${_out}")
endif()
