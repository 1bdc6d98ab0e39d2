# The Windows programs.
#
# PurgixBoot: a native-subsystem image (entry NtProcessStartup) that imports
# from ntdll only. No C library starts it or serves it: the C and C++ support
# the compiler's libraries need comes from the platform's native library
# (platform/win/native), over ntdll.
set(_native_dir ${CMAKE_SOURCE_DIR}/core/removers/generic/platform/win/native)
file(GLOB _native_srcs CONFIGURE_DEPENDS ${_native_dir}/*.cpp)
add_library(purgix_native_crt STATIC ${_native_srcs})
target_link_libraries(purgix_native_crt PUBLIC purgix_flags)

if(PURGIX_WINDOWS_ARCH STREQUAL "x86")
  set(_native_entry _NtProcessStartup@4)
else()
  set(_native_entry NtProcessStartup)
endif()
add_executable(PurgixBoot ${PURGIX_PROGRAMS}/boot_main_native.cpp)
set_target_properties(PurgixBoot PROPERTIES OUTPUT_NAME PurgixBoot SUFFIX .nt)
target_link_options(PurgixBoot PRIVATE -nostdlib -nostartfiles -Wl,--subsystem,native
                    -Wl,--entry,${_native_entry} -Wl,--image-base,0x10000)
target_link_libraries(PurgixBoot PRIVATE purgix_remover purgix_runtime purgix_platform
                      -Wl,--start-group stdc++ gcc gcc_eh purgix_native_crt ntdll ntdllcrt -Wl,--end-group)
