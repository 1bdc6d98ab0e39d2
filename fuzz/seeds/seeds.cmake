# The seed corpora of the fuzz targets, made at build time (nothing made
# here is committed): images the mingw-w64 cross compilers build from the
# repository's test programs and DLLs, the Wine PE DLLs installed on the
# host, and purgix_fuzz_seeds, which turns them (and its own builders) into
# one folder of seeds per target in PURGIX_FUZZ_SEED_DIR. Without the cross
# compilers or Wine the seeds that need them are left out.
set(PURGIX_FUZZ_SEED_DIR ${CMAKE_CURRENT_BINARY_DIR}/seeds)
set(_images ${CMAKE_CURRENT_BINARY_DIR}/seed_images/images)
set(_code ${CMAKE_CURRENT_BINARY_DIR}/seed_images/code)
set(_generic ${CMAKE_SOURCE_DIR}/core/removers/generic)
set(_loader ${_generic}/machine/tests/data/loader)
set(_resources ${_generic}/api/tests/data/resources)
set(_goats ${CMAKE_SOURCE_DIR}/tests/support/goats)
set(_here ${CMAKE_CURRENT_LIST_DIR})

add_executable(purgix_fuzz_seeds ${_here}/make_seeds.cpp)
target_link_libraries(purgix_fuzz_seeds PRIVATE purgix_api purgix_machine purgix_runtime purgix_platform
                      purgix_test_support)

set(_made "")
set(_arguments "")
foreach(arch x86_64 i686)
  find_program(_seed_cc_${arch} ${arch}-w64-mingw32-gcc-posix)
  find_program(_seed_rc_${arch} ${arch}-w64-mingw32-windres)
  if(NOT _seed_cc_${arch} OR NOT _seed_rc_${arch})
    message(STATUS "${arch} mingw-w64 tools not found: the fuzz seeds made from its programs are left out")
    continue()
  endif()
  set(cc ${_seed_cc_${arch}})
  if(arch STREQUAL "i686")
    set(entry _start)
  else()
    set(entry start)
  endif()
  set(outputs
      ${_code}/tls_${arch}.exe ${_images}/tls_${arch}.exe ${_images}/exports_${arch}.dll
      ${_images}/imports_${arch}.exe ${_code}/exceptions_${arch}.exe ${_images}/goat_${arch}.exe)
  set(commands
      COMMAND ${cc} -O2 -o ${_code}/tls_${arch}.exe ${_here}/tls_program.c
              -Wl,--disable-dynamicbase,--disable-reloc-section
      COMMAND ${cc} -O2 -s -o ${_images}/tls_${arch}.exe ${_here}/tls_program.c
              -Wl,--disable-dynamicbase,--disable-reloc-section
      COMMAND ${_seed_rc_${arch}} -I ${_resources} -i ${_resources}/res_dll.rc -o ${_images}/res_${arch}.o
      COMMAND ${cc} -O1 -s -shared -o ${_images}/exports_${arch}.dll ${_loader}/loader_dll.c
              ${_loader}/loader_dll.def ${_images}/res_${arch}.o -Wl,--out-implib,${_images}/libexports_${arch}.a
      COMMAND ${cc} -O1 -s -o ${_images}/imports_${arch}.exe ${_loader}/loader_exe.c -L${_images}
              -lexports_${arch} -luser32 -Wl,--dynamicbase
      COMMAND ${cc} -O1 -nostdlib -fno-stack-protector -e ${entry} -Wl,--subsystem,console
              -o ${_code}/exceptions_${arch}.exe ${_generic}/api/tests/data/exception_program.c
              -lkernel32 -lntdll -lmsvcrt
      COMMAND ${cc} -O2 -s -o ${_images}/goat_${arch}.exe ${_goats}/goat.c)
  list(APPEND _arguments --image ${_images}/tls_${arch}.exe --image ${_images}/exports_${arch}.dll
       --image ${_images}/imports_${arch}.exe --image ${_code}/exceptions_${arch}.exe
       --code ${_code}/tls_${arch}.exe --code ${_code}/exceptions_${arch}.exe)
  if(arch STREQUAL "i686")
    list(APPEND outputs ${_images}/goat_${arch}.dll ${_images}/goat_${arch}.sys)
    list(APPEND commands
         COMMAND ${cc} -O2 -s -shared -o ${_images}/goat_${arch}.dll ${_goats}/goat_dll.c
         COMMAND ${cc} -O2 -s -nostdlib -shared -Wl,--subsystem,native -Wl,--entry,_DriverEntry@8
                 -o ${_images}/goat_${arch}.sys ${_goats}/goat_driver.c -lntoskrnl)
    list(APPEND _arguments --goat exe32 ${_images}/goat_${arch}.exe --goat dll32 ${_images}/goat_${arch}.dll
         --goat sys32 ${_images}/goat_${arch}.sys)
  else()
    list(APPEND _arguments --goat exe64 ${_images}/goat_${arch}.exe)
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_images} ${_code}
    ${commands}
    DEPENDS ${_here}/tls_program.c ${_loader}/loader_dll.c ${_loader}/loader_dll.def ${_loader}/loader_exe.c
            ${_resources}/res_dll.rc ${_resources}/blob.bin ${_generic}/api/tests/data/exception_program.c
            ${_goats}/goat.c ${_goats}/goat_dll.c ${_goats}/goat_driver.c
    WORKING_DIRECTORY ${_resources}
    COMMENT "Cross-compiling the fuzz seed programs (${arch})"
    VERBATIM)
  list(APPEND _made ${outputs})
endforeach()

# Small Wine PE DLLs (forwarders, resources only) and cut copies of larger
# ones, when Wine is installed.
foreach(folder /usr/lib/x86_64-linux-gnu/wine/x86_64-windows /usr/lib/i386-linux-gnu/wine/i386-windows)
  foreach(dll icmp.dll sfc.dll lz32.dll msimsg.dll normaliz.dll version.dll psapi.dll)
    if(EXISTS ${folder}/${dll})
      list(APPEND _arguments --image ${folder}/${dll})
      list(APPEND _made ${folder}/${dll})
    endif()
  endforeach()
endforeach()

set(_stamp ${CMAKE_CURRENT_BINARY_DIR}/seeds.stamp)
add_custom_command(
  OUTPUT ${_stamp}
  COMMAND purgix_fuzz_seeds ${PURGIX_FUZZ_SEED_DIR} ${_arguments}
  COMMAND ${CMAKE_COMMAND} -E touch ${_stamp}
  DEPENDS purgix_fuzz_seeds ${_made}
  COMMENT "Writing the fuzz seed corpora"
  VERBATIM)
add_custom_target(purgix_fuzz_seed_corpora ALL DEPENDS ${_stamp})
