# A program that loads and frees a DLL whose export forwards through two
# more DLLs, built by the
# mingw-w64 cross compilers at test-build time without the C run time.
# Without the compilers the tests that need them are skipped.
if(NOT TARGET api_tests)
  return()
endif()
set(_src ${CMAKE_CURRENT_LIST_DIR}/data/unload)
set(_out ${PURGIX_GUEST_BINARY_DIR}/api_unload)
set(_files "")
foreach(arch x86_64 i686)
  find_program(_unload_cc_${arch} ${arch}-w64-mingw32-gcc-posix)
  if(NOT _unload_cc_${arch})
    message(STATUS "${arch} mingw-w64 compiler not found: the DLL unload tests will be skipped")
    continue()
  endif()
  # Entry symbols as the linker sees them (32-bit: decorated).
  if(arch STREQUAL "i686")
    set(start _start)
    set(chain_entry _ChainEntry@12)
    set(dll_entry _UnloadEntry@12)
  else()
    set(start start)
    set(chain_entry ChainEntry)
    set(dll_entry UnloadEntry)
  endif()
  set(dir ${_out}/${arch})
  set(flags -O1 -nostdlib -fno-stack-protector)
  if(PURGIX_BUILD_GUESTS)
    add_custom_command(
      OUTPUT ${dir}/unload_dep.dll ${dir}/unload_fwd.dll ${dir}/unload_dll.dll ${dir}/unload_program.exe
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${_unload_cc_${arch}} ${flags} -shared -e ${chain_entry} -o ${dir}/unload_fwd.dll
              ${_src}/unload_chain.c ${_src}/unload_fwd.def -Wl,--out-implib,${dir}/libunload_fwd.a
      COMMAND ${_unload_cc_${arch}} ${flags} -DCHAIN_LAST -shared -e ${chain_entry} -o ${dir}/unload_dep.dll
              ${_src}/unload_chain.c -L${dir} -lunload_fwd
      COMMAND ${_unload_cc_${arch}} ${flags} -shared -e ${dll_entry} -o ${dir}/unload_dll.dll ${_src}/unload_dll.c
              ${_src}/unload_dll.def
      COMMAND ${_unload_cc_${arch}} ${flags} -e ${start} -Wl,--subsystem,console
              -o ${dir}/unload_program.exe ${_src}/unload_program.c -lkernel32
      DEPENDS ${_src}/unload_chain.c ${_src}/unload_shared.h ${_src}/unload_fwd.def ${_src}/unload_dll.c
              ${_src}/unload_dll.def ${_src}/unload_program.c
      COMMENT "Cross-compiling the DLL unload test programs (${arch})"
      VERBATIM)
  endif()
  list(APPEND _files ${dir}/unload_program.exe)
endforeach()
if(_files)
  purgix_guest_target(api_unload_samples DEPENDS ${_files})
  add_dependencies(api_tests api_unload_samples)
endif()
target_compile_definitions(api_tests PRIVATE PURGIX_API_UNLOAD_DIR="${_out}")
