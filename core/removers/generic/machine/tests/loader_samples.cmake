# Programs and DLLs built by the mingw-w64 cross compilers at test-build
# time for the loader's tests, with what objdump reports of them (headers,
# sections, exports, imports, relocations) as the oracle. Without the
# compilers the loader's oracle tests are skipped.
if(NOT TARGET machine_tests)
  return()
endif()
set(_dir ${CMAKE_CURRENT_LIST_DIR}/data/loader)
set(_out ${PURGIX_GUEST_BINARY_DIR}/machine_loader)
set(_files "")
foreach(arch x86_64 i686)
  find_program(_loader_cc_${arch} ${arch}-w64-mingw32-gcc-posix)
  find_program(_loader_objdump_${arch} ${arch}-w64-mingw32-objdump)
  if(NOT _loader_cc_${arch} OR NOT _loader_objdump_${arch})
    message(STATUS "${arch} mingw-w64 tools not found: the loader's oracle tests will be skipped")
    continue()
  endif()
  set(cc ${_loader_cc_${arch}})
  set(od ${_loader_objdump_${arch}})
  if(PURGIX_BUILD_GUESTS)
    add_custom_command(
      OUTPUT ${_out}/loader_dll_${arch}.dll ${_out}/loader_exe_${arch}.exe
             ${_out}/loader_dll_${arch}.txt ${_out}/loader_exe_${arch}.txt
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}
      COMMAND ${cc} -O1 -shared -o ${_out}/loader_dll_${arch}.dll ${_dir}/loader_dll.c
              ${_dir}/loader_dll.def -Wl,--out-implib,${_out}/libloader_${arch}.a
      COMMAND ${cc} -O1 -o ${_out}/loader_exe_${arch}.exe ${_dir}/loader_exe.c
              -L${_out} -lloader_${arch} -luser32 -Wl,--dynamicbase
      COMMAND sh -c "'${od}' -p -h '${_out}/loader_dll_${arch}.dll' > '${_out}/loader_dll_${arch}.txt'"
      COMMAND sh -c "'${od}' -p -h '${_out}/loader_exe_${arch}.exe' > '${_out}/loader_exe_${arch}.txt'"
      DEPENDS ${_dir}/loader_dll.c ${_dir}/loader_dll.def ${_dir}/loader_exe.c
      COMMENT "Cross-compiling the loader's test images (${arch})"
      VERBATIM)
  endif()
  list(APPEND _files ${_out}/loader_dll_${arch}.dll ${_out}/loader_exe_${arch}.exe)
endforeach()
if(_files)
  purgix_guest_target(machine_loader_samples DEPENDS ${_files})
  add_dependencies(machine_tests machine_loader_samples)
endif()
target_compile_definitions(machine_tests PRIVATE PURGIX_MACHINE_LOADER_DIR="${_out}")
