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
# A map of the image (its symbols' addresses): the image checks compare the
# entry point with NtProcessStartup's address.
target_link_options(PurgixBoot PRIVATE -Wl,-Map=${CMAKE_BINARY_DIR}/PurgixBoot.map)

# Both boot-time images: this target's, and the other one's, built in the
# other Windows preset's tree (configured there first when it is not yet).
if(PURGIX_WINDOWS_ARCH STREQUAL "x86")
  set(_other_arch x64)
else()
  set(_other_arch x86)
endif()
get_filename_component(_other_dir ${CMAKE_BINARY_DIR}/../mingw-${_other_arch} ABSOLUTE)
set(PURGIX_OTHER_BOOT_TREE ${_other_dir} CACHE PATH
    "Build tree of the other Windows target, whose PurgixBoot the Win32 program carries")
set(_boot_dir ${CMAKE_BINARY_DIR}/boot)
set(_boot_own ${_boot_dir}/PurgixBoot-${PURGIX_WINDOWS_ARCH}.nt)
set(_boot_other ${_boot_dir}/PurgixBoot-${_other_arch}.nt)
add_custom_target(purgix_boot_images ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_boot_dir}
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DTREE=${PURGIX_OTHER_BOOT_TREE}
          -DPRESET=mingw-${_other_arch} -DWERROR=${PURGIX_WERROR}
          -P ${CMAKE_SOURCE_DIR}/cmake/build_other_boot.cmake
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${PURGIX_OTHER_BOOT_TREE}/PurgixBoot.nt ${_boot_other}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:PurgixBoot> ${_boot_own}
  BYPRODUCTS ${_boot_own} ${_boot_other}
  COMMENT "Boot-time images for the Win32 program"
  VERBATIM)
add_dependencies(purgix_boot_images PurgixBoot)

# Purgix: the Win32 program with its resources (the boot-time images inside).
enable_language(RC)
set(_win32_dir ${CMAKE_SOURCE_DIR}/core/removers/generic/win32)
set(_icon ${CMAKE_BINARY_DIR}/resources/purgix.ico)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_custom_command(OUTPUT ${_icon}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/resources
  COMMAND Python3::Interpreter ${_win32_dir}/make_icon.py ${_icon}
  DEPENDS ${_win32_dir}/make_icon.py
  COMMENT "Drawing the program icon"
  VERBATIM)
set(PURGIX_RC_ICON ${_icon})
if(PURGIX_WINDOWS_ARCH STREQUAL "x86")
  set(PURGIX_RC_BOOT_X86 ${_boot_own})
  set(PURGIX_RC_BOOT_X64 ${_boot_other})
else()
  set(PURGIX_RC_BOOT_X86 ${_boot_other})
  set(PURGIX_RC_BOOT_X64 ${_boot_own})
endif()
configure_file(${_win32_dir}/purgix_build_paths.h.in ${CMAKE_BINARY_DIR}/resources/purgix_build_paths.h)
file(GLOB _win32_srcs CONFIGURE_DEPENDS ${_win32_dir}/*.cpp)
add_executable(Purgix WIN32 ${_win32_srcs} ${_win32_dir}/purgix.rc)
target_include_directories(Purgix PRIVATE ${CMAKE_BINARY_DIR}/resources ${_win32_dir})
target_link_libraries(Purgix PRIVATE purgix_remover purgix_runtime purgix_platform comctl32)
set_source_files_properties(${_win32_dir}/purgix.rc PROPERTIES
  OBJECT_DEPENDS "${_icon};${_boot_own};${_boot_other};${_win32_dir}/purgix.manifest;${_win32_dir}/resource_ids.h;${CMAKE_BINARY_DIR}/resources/purgix_build_paths.h")
add_dependencies(Purgix purgix_boot_images)
