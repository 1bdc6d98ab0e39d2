# Guest programs of the end-to-end runs, built by the mingw-w64 cross
# compilers at test-build time without the C run time (kernel32 before
# ntdll, so that exports of both bind to kernel32): the machine's own
# (seh_program) and the API tests' (exception_program). Without the
# compilers those tests are skipped.
if(NOT TARGET machine_tests)
  return()
endif()
set(_out ${PURGIX_GUEST_BINARY_DIR}/machine_e2e)
set(_e2e_sources
    seh_program ${CMAKE_CURRENT_LIST_DIR}/data/e2e/seh_program.c
    exception_program ${CMAKE_SOURCE_DIR}/core/removers/generic/api/tests/data/exception_program.c
    smc_program ${CMAKE_CURRENT_LIST_DIR}/data/e2e/smc_program.c
    isolation_writer ${CMAKE_CURRENT_LIST_DIR}/data/e2e/isolation_writer.c
    isolation_reader ${CMAKE_CURRENT_LIST_DIR}/data/e2e/isolation_reader.c)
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
  set(_list ${_e2e_sources})
  while(_list)
    list(POP_FRONT _list _name _source)
    if(PURGIX_BUILD_GUESTS)
      add_custom_command(
        OUTPUT ${_out}/${_name}_${arch}.exe
        COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}
        COMMAND ${_e2e_cc_${arch}} -O1 -nostdlib -fno-stack-protector -e ${entry}
                -Wl,--subsystem,console -o ${_out}/${_name}_${arch}.exe
                ${_source} -lkernel32 -lntdll -lmsvcrt -ladvapi32
        DEPENDS ${_source} ${CMAKE_CURRENT_LIST_DIR}/data/e2e/smc_cases.h
                ${CMAKE_CURRENT_LIST_DIR}/data/e2e/smc_kernels.h
                ${CMAKE_CURRENT_LIST_DIR}/data/e2e/isolation_shared.h
        COMMENT "Cross-compiling the end-to-end guest program ${_name} (${arch})"
        VERBATIM)
    endif()
    list(APPEND _files ${_out}/${_name}_${arch}.exe)
  endwhile()
endforeach()
set(_e2e_users machine_tests remover_tests api_tests)
if(_files)
  purgix_guest_target(machine_e2e_programs DEPENDS ${_files})
  foreach(t ${_e2e_users} emulation_bench)
    if(TARGET ${t})
      add_dependencies(${t} machine_e2e_programs)
    endif()
  endforeach()
endif()
set(PURGIX_MACHINE_E2E_DIR ${_out})
foreach(t ${_e2e_users})
  if(TARGET ${t})
    target_compile_definitions(${t} PRIVATE PURGIX_MACHINE_E2E_DIR="${_out}")
  endif()
endforeach()
