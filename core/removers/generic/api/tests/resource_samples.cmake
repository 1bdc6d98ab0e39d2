# A DLL with resources built by the mingw-w64 cross compilers at test-build
# time (the loader's test DLL with an .rc compiled by the cross windres),
# and objdump's report of its exports as the oracle of GetProcAddress.
# Without the tools the tests that need it are skipped.
if(NOT TARGET api_tests)
  return()
endif()
set(_src ${CMAKE_CURRENT_LIST_DIR}/data/resources)
set(_loader ${CMAKE_CURRENT_LIST_DIR}/../../machine/tests/data/loader)
set(_out ${PURGIX_GUEST_BINARY_DIR}/api_resources)
set(_files "")
foreach(arch x86_64 i686)
  find_program(_res_cc_${arch} ${arch}-w64-mingw32-gcc-posix)
  find_program(_res_rc_${arch} ${arch}-w64-mingw32-windres)
  find_program(_res_od_${arch} ${arch}-w64-mingw32-objdump)
  if(NOT _res_cc_${arch} OR NOT _res_rc_${arch} OR NOT _res_od_${arch})
    message(STATUS "${arch} mingw-w64 tools not found: the resource DLL tests will be skipped")
    continue()
  endif()
  set(dll ${_out}/loader_dll_res_${arch}.dll)
  if(PURGIX_BUILD_GUESTS)
    add_custom_command(
      OUTPUT ${dll} ${_out}/loader_dll_res_${arch}.txt
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}
      COMMAND ${_res_rc_${arch}} -I ${_src} -i ${_src}/res_dll.rc -o ${_out}/res_${arch}.o
      COMMAND ${_res_cc_${arch}} -O1 -shared -o ${dll} ${_loader}/loader_dll.c ${_loader}/loader_dll.def
              ${_out}/res_${arch}.o
      COMMAND sh -c "'${_res_od_${arch}}' -p -h '${dll}' > '${_out}/loader_dll_res_${arch}.txt'"
      DEPENDS ${_src}/res_dll.rc ${_src}/blob.bin ${_loader}/loader_dll.c ${_loader}/loader_dll.def
      WORKING_DIRECTORY ${_src}
      COMMENT "Cross-compiling the resource test DLL (${arch})"
      VERBATIM)
  endif()
  list(APPEND _files ${dll})
endforeach()
if(_files)
  purgix_guest_target(api_resource_samples DEPENDS ${_files})
  add_dependencies(api_tests api_resource_samples)
endif()
target_compile_definitions(api_tests PRIVATE PURGIX_MACHINE_LOADER_DIR="${_out}"
                                             PURGIX_API_RESOURCE_SOURCE="${_src}")
