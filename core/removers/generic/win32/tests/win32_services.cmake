# The Win32 program's services (boot-run installer, registry backup,
# paging-file skip, Induc repair) driven without the dialog by a probe
# program under Wine, with Wine's reg.exe and the prefix's files as the
# oracles (win32_services_wine.sh). Included by windows_programs.cmake.
set(_probe_dir ${CMAKE_BINARY_DIR}/services_probe)
set(_probe_images ${_probe_dir}/x86.bin ${_probe_dir}/x64.bin ${_probe_dir}/small.bin ${_probe_dir}/exact.bin)
add_custom_command(OUTPUT ${_probe_images}
  COMMAND Python3::Interpreter ${_win32_dir}/tests/make_probe_images.py ${_probe_dir}
  DEPENDS ${_win32_dir}/tests/make_probe_images.py
  COMMENT "Stand-in boot images of the services probe"
  VERBATIM)
file(CONFIGURE OUTPUT ${_probe_dir}/services_probe_paths.h CONTENT
"// Made by the build: the stand-in images the probe carries.
#define PROBE_IMAGE_X86 \"${_probe_dir}/x86.bin\"
#define PROBE_IMAGE_X64 \"${_probe_dir}/x64.bin\"
#define PROBE_IMAGE_SMALL \"${_probe_dir}/small.bin\"
#define PROBE_IMAGE_EXACT \"${_probe_dir}/exact.bin\"
")
set(_services_srcs)
foreach(_f boot_run_rules repair_rules text_8bit text_lines system_helpers boot_run_installer registry_backup induc_repair
        win32_services)
  list(APPEND _services_srcs ${_win32_dir}/${_f}.cpp)
endforeach()
add_executable(purgix_services_probe ${_win32_dir}/tests/services_probe.cpp
               ${_win32_dir}/tests/services_probe_registry.cpp ${_services_srcs}
               ${_win32_dir}/tests/services_probe.rc)
target_include_directories(purgix_services_probe PRIVATE ${_probe_dir})
target_link_libraries(purgix_services_probe PRIVATE purgix_families purgix_remover purgix_runtime
                      purgix_platform)
set_source_files_properties(${_win32_dir}/tests/services_probe.rc PROPERTIES
  OBJECT_DEPENDS "${_probe_images};${_probe_dir}/services_probe_paths.h;${_win32_dir}/resource_ids.h;${_win32_dir}/tests/services_probe_ids.h")
add_executable(purgix_fake_tool ${_win32_dir}/tests/fake_tool.cpp)
target_link_libraries(purgix_fake_tool PRIVATE purgix_flags)

if(PURGIX_TESTS AND PURGIX_WINDOWS_ARCH STREQUAL "x64")
  add_test(NAME purgix_win32_services_wine
           COMMAND ${_win32_dir}/tests/win32_services_wine.sh
                   --loader "${PURGIX_WINE_LOADER}" --server "${PURGIX_WINESERVER}"
                   --prefix ${CMAKE_BINARY_DIR}/wine/purgix_services --template ${PURGIX_WINE_TEMPLATE}
                   --probe $<TARGET_FILE:purgix_services_probe> --tool $<TARGET_FILE:purgix_fake_tool>
                   --images ${_probe_dir})
  set_tests_properties(purgix_win32_services_wine PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77 LABELS wine)
endif()
