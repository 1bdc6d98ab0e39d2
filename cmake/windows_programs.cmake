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
# Every project library is named before the group of support libraries, so
# none lands after it on the link line with its references unresolved.
target_link_libraries(PurgixBoot PRIVATE purgix_families purgix_remover purgix_machine purgix_api purgix_disasm
                      purgix_cpu purgix_runtime purgix_platform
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
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${PURGIX_OTHER_BOOT_TREE}/PurgixBoot.map
          ${_boot_dir}/PurgixBoot-${_other_arch}.map
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:PurgixBoot> ${_boot_own}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_BINARY_DIR}/PurgixBoot.map
          ${_boot_dir}/PurgixBoot-${PURGIX_WINDOWS_ARCH}.map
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
target_link_libraries(Purgix PRIVATE purgix_families purgix_remover purgix_runtime purgix_platform
                      comctl32 comdlg32 user32 gdi32 advapi32 shell32 version)
set_source_files_properties(${_win32_dir}/purgix.rc PROPERTIES
  OBJECT_DEPENDS "${_icon};${_boot_own};${_boot_other};${_win32_dir}/purgix.manifest;${_win32_dir}/resource_ids.h;${CMAKE_BINARY_DIR}/resources/purgix_build_paths.h")
add_dependencies(Purgix purgix_boot_images)

# The repair tools that scan no files run only in copies whose marker names
# them (the program's own names Win32/Mabezat, which the choice takes before
# a tool's short name): one copy per tool, named by the tool's short name,
# beside Purgix.exe.
set(_special_names zqagent zqinduc)
set(_special_classes RemoverAgent RemoverInduc)
set(_special_copies)
foreach(_name _class IN ZIP_LISTS _special_names _special_classes)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/${_name}.exe
    COMMAND Python3::Interpreter ${_win32_dir}/stamp_marker.py $<TARGET_FILE:Purgix>
            ${CMAKE_BINARY_DIR}/${_name}.exe ${_class}
    DEPENDS Purgix ${_win32_dir}/stamp_marker.py
    COMMENT "The Win32 program's copy ${_name}.exe, its marker stamped ${_class}"
    VERBATIM)
  list(APPEND _special_copies ${CMAKE_BINARY_DIR}/${_name}.exe)
endforeach()
add_custom_target(purgix_special_copies ALL DEPENDS ${_special_copies})

# The services the program calls at start-up and during a run, driven by a
# probe under Wine.
include(${_win32_dir}/tests/win32_services.cmake)
include(${_win32_dir}/tests/live_checks_wine.cmake)

# The probe that reads the main dialog back under Wine.
add_executable(purgix_dialog_probe ${_win32_dir}/tests/dialog_probe.cpp)
target_link_libraries(purgix_dialog_probe PRIVATE purgix_flags user32)
# The message box in a test program of its own, with the program's
# resources, answered by a second thread under Wine.
add_executable(purgix_message_box_check ${_win32_dir}/tests/message_box_check.cpp
               ${_win32_dir}/message_box.cpp ${_win32_dir}/message_box_layout.cpp
               ${_win32_dir}/info_dialogs.cpp ${_win32_dir}/gui_globals.cpp ${_win32_dir}/purgix.rc)
target_include_directories(purgix_message_box_check PRIVATE ${CMAKE_BINARY_DIR}/resources ${_win32_dir})
target_link_libraries(purgix_message_box_check PRIVATE purgix_remover purgix_runtime purgix_flags user32 gdi32
                      version)
add_dependencies(purgix_message_box_check Purgix)

if(PURGIX_TESTS)
  # The Win32 program under Wine on a virtual X server: a scan compared with
  # the Linux boot-time program's over the same tree, Stop, About and the
  # message box; screenshots kept in artifacts/.
  set(PURGIX_LINUX_DEMO_TREE ${CMAKE_SOURCE_DIR}/build/release/purgix_demo_tree CACHE FILEPATH
      "Linux build of the demo tree tool that makes the Win32 program's test tree")
  set(PURGIX_LINUX_GOATS ${CMAKE_SOURCE_DIR}/build/release/family_goats CACHE PATH
      "Goat programs of the Linux build (its family_goats target)")
  set(PURGIX_LINUX_BOOT ${CMAKE_SOURCE_DIR}/build/release/PurgixBoot CACHE FILEPATH
      "Linux build of PurgixBoot the Wine runs are compared with")
  add_test(NAME purgix_gui_wine
           COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine_gui_scan_test.sh
                   --loader "${PURGIX_WINE_LOADER}" --server "${PURGIX_WINESERVER}"
                   --prefix ${CMAKE_BINARY_DIR}/wine/purgix_gui --template ${PURGIX_WINE_TEMPLATE}
                   --program $<TARGET_FILE:Purgix> --probe $<TARGET_FILE:purgix_dialog_probe>
                   --boxes $<TARGET_FILE:purgix_message_box_check>
                   --expect-dialog ${_win32_dir}/tests/data/main_dialog.txt
                   --expect-boxes ${_win32_dir}/tests/data/message_boxes.txt
                   --linux-program ${PURGIX_LINUX_BOOT} --demo-tree ${PURGIX_LINUX_DEMO_TREE}
                   --goats ${PURGIX_LINUX_GOATS} --family zqslugin
                   --artifacts ${CMAKE_BINARY_DIR}/artifacts)
  # The longest test here (a scan, the list commands and the message boxes,
  # each waiting on Wine and the virtual display): CTest starts it first, so
  # the others run beside it instead of after it, also on a first run that
  # has no timings yet.
  set_tests_properties(purgix_gui_wine PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77 LABELS wine COST 1000)
  # Goat trees of emulating families (single-stepped, fault-driven, and
  # Virut's) through the boot-time image and the Win32 program under Wine:
  # verdicts and repaired bytes as the Linux program's over the same trees.
  add_test(NAME purgix_family_trees_wine
           COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine_family_trees_test.sh
                   --loader "${PURGIX_WINE_LOADER}" --server "${PURGIX_WINESERVER}"
                   --prefix ${CMAKE_BINARY_DIR}/wine/purgix_family_trees --template ${PURGIX_WINE_TEMPLATE}
                   --program $<TARGET_FILE:Purgix> --probe $<TARGET_FILE:purgix_dialog_probe>
                   --image $<TARGET_FILE:PurgixBoot> --linux-program ${PURGIX_LINUX_BOOT}
                   --demo-tree ${PURGIX_LINUX_DEMO_TREE} --goats ${PURGIX_LINUX_GOATS}
                   --families "zqparite zqelkern zqvirut")
  set_tests_properties(purgix_family_trees_wine PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77 LABELS wine COST 900)
  # A prefix whose user folders link out of it: the boot-time image and the
  # Win32 program scan C:\users and every drive, follow no link, list and
  # change nothing outside the prefix, and give each link its line.
  add_test(NAME purgix_links_wine
           COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine_links_test.sh
                   --loader "${PURGIX_WINE_LOADER}" --server "${PURGIX_WINESERVER}"
                   --prefix ${CMAKE_BINARY_DIR}/wine/purgix_links --template ${PURGIX_WINE_TEMPLATE}
                   --program $<TARGET_FILE:Purgix> --probe $<TARGET_FILE:purgix_dialog_probe>
                   --image $<TARGET_FILE:PurgixBoot> --linux-program ${PURGIX_LINUX_BOOT}
                   --demo-tree ${PURGIX_LINUX_DEMO_TREE} --goats ${PURGIX_LINUX_GOATS})
  set_tests_properties(purgix_links_wine PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77 LABELS wine COST 600)
  # Between judging a file and acting on it the boot-time image waits while
  # the drive is changed (a folder exchanged for a link to the hives'
  # folder, a file replaced at its name): what it does lands on the files
  # it judged, nothing else changes.
  add_test(NAME purgix_race_wine
           COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine_race_test.sh
                   --loader "${PURGIX_WINE_LOADER}" --server "${PURGIX_WINESERVER}"
                   --prefix ${CMAKE_BINARY_DIR}/wine/purgix_race --template ${PURGIX_WINE_TEMPLATE}
                   --image $<TARGET_FILE:PurgixBoot> --linux-program ${PURGIX_LINUX_BOOT}
                   --demo-tree ${PURGIX_LINUX_DEMO_TREE} --goats ${PURGIX_LINUX_GOATS})
  set_tests_properties(purgix_race_wine PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77 LABELS wine COST 200)
  # The copies for the repair tools run their tools; the program as built,
  # named like one, runs its marker's family and says so.
  add_test(NAME purgix_special_copies_wine
           COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine_special_copies_test.sh
                   --loader "${PURGIX_WINE_LOADER}" --server "${PURGIX_WINESERVER}"
                   --prefix ${CMAKE_BINARY_DIR}/wine/purgix_special_copies --template ${PURGIX_WINE_TEMPLATE}
                   --program $<TARGET_FILE:Purgix> --copies ${CMAKE_BINARY_DIR}
                   --probe $<TARGET_FILE:purgix_dialog_probe>)
  set_tests_properties(purgix_special_copies_wine PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77 LABELS wine)
endif()

# Checks of the images and resources, run on the build host: a host program
# compiled with the host's compiler from the project's PE reader.
if(PURGIX_TESTS)
  find_program(PURGIX_HOST_CXX NAMES g++ REQUIRED)
  set(_gen ${CMAKE_SOURCE_DIR}/core/removers/generic)
  set(_check_srcs ${CMAKE_SOURCE_DIR}/tests/windows_images/windows_images_test.cpp
      ${_gen}/remover/scan/pe_image.cpp ${_gen}/runtime/stream.cpp ${_gen}/runtime/memory_stream.cpp
      ${_gen}/runtime/result_codes.cpp)
  set(_check ${CMAKE_BINARY_DIR}/host/windows_images_test)
  set(_werror "")
  if(PURGIX_WERROR)
    set(_werror -Werror)
  endif()
  file(GLOB _check_headers ${_gen}/remover/*/*.h ${_gen}/runtime/*.h)
  add_custom_command(OUTPUT ${_check}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host
    COMMAND ${PURGIX_HOST_CXX} -std=c++20 -O1 -g -Wall -Wextra ${_werror} -I${_gen}
            ${_check_srcs} -lgtest -lgtest_main -pthread -o ${_check}
    DEPENDS ${_check_srcs} ${_check_headers}
    COMMENT "Building the host checker of the Windows images"
    VERBATIM)
  add_custom_target(windows_images_test ALL DEPENDS ${_check})
  if(PURGIX_WINDOWS_ARCH STREQUAL "x86")
    set(_machine 0x14C)
  else()
    set(_machine 0x8664)
  endif()
  add_test(NAME windows_images COMMAND ${_check})
  set_tests_properties(windows_images PROPERTIES TIMEOUT 120 ENVIRONMENT
    "PURGIX_BOOT_X86=${_boot_dir}/PurgixBoot-x86.nt;PURGIX_BOOT_X64=${_boot_dir}/PurgixBoot-x64.nt;PURGIX_BOOT_X86_MAP=${_boot_dir}/PurgixBoot-x86.map;PURGIX_BOOT_X64_MAP=${_boot_dir}/PurgixBoot-x64.map;PURGIX_WIN32_PROGRAM=$<TARGET_FILE:Purgix>;PURGIX_WIN32_MACHINE=${_machine};PURGIX_EXPECT_DIALOG=${_win32_dir}/tests/data/main_dialog.txt;PURGIX_WIN32_COPIES=${CMAKE_BINARY_DIR}/zqagent.exe:RemoverAgent,${CMAKE_BINARY_DIR}/zqinduc.exe:RemoverInduc")
endif()

if(PURGIX_TESTS)
  # The native boot-time image under Wine over a generated tree, compared
  # with the Linux build's run over the same tree.
  add_test(NAME purgix_boot_wine
           COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine_boot_test.sh
                   --loader "${PURGIX_WINE_LOADER}" --server "${PURGIX_WINESERVER}"
                   --prefix ${CMAKE_BINARY_DIR}/wine/purgix_boot --template ${PURGIX_WINE_TEMPLATE}
                   --image $<TARGET_FILE:PurgixBoot> --linux-program ${PURGIX_LINUX_BOOT})
  set_tests_properties(purgix_boot_wine PROPERTIES TIMEOUT 400 SKIP_RETURN_CODE 77 LABELS wine)
endif()
