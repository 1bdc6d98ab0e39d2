# The export catalogue and the built-in DLL images, generated at build time
# from the data in catalogue/, Wine's PE DLLs (export names and ordinals) and
# the 32-bit mingw-w64 import libraries (argument counts). Included from the
# root CMakeLists.txt after the subsystems.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(_api ${CMAKE_CURRENT_LIST_DIR})
set(_api_out ${CMAKE_BINARY_DIR}/api_gen)
set(PURGIX_WINE32_DLLS /usr/lib/i386-linux-gnu/wine/i386-windows CACHE PATH
    "Wine's 32-bit PE DLLs (export lists of the emulated DLLs)")
set(PURGIX_WINE64_DLLS /usr/lib/x86_64-linux-gnu/wine/x86_64-windows CACHE PATH
    "Wine's 64-bit PE DLLs (export lists of the emulated DLLs)")
set(PURGIX_MINGW32_LIBS /usr/i686-w64-mingw32/lib CACHE PATH
    "32-bit mingw-w64 import libraries (argument counts of the emulated exports)")
file(GLOB _api_data CONFIGURE_DEPENDS ${_api}/catalogue/*.txt)
add_custom_command(
  OUTPUT ${_api_out}/api_catalogue_tables.cpp ${_api_out}/api_images.cpp ${_api_out}/catalogue.tsv
  COMMAND Python3::Interpreter ${_api}/gen/api_catalogue_gen.py
          --data ${_api}/catalogue --handlers ${_api}/handlers.txt
          --wine32 ${PURGIX_WINE32_DLLS} --wine64 ${PURGIX_WINE64_DLLS}
          --mingw32 ${PURGIX_MINGW32_LIBS} --out ${_api_out}
  DEPENDS ${_api}/gen/api_catalogue_gen.py ${_api}/gen/builtin_code.py ${_api}/handlers.txt
          ${_api_data}
  COMMENT "Generating the export catalogue and the built-in DLL images"
  VERBATIM)
target_sources(purgix_api PRIVATE ${_api_out}/api_catalogue_tables.cpp ${_api_out}/api_images.cpp)
# The tables are data: no optimisation or sanitizer work is worth their size.
set_source_files_properties(${_api_out}/api_catalogue_tables.cpp ${_api_out}/api_images.cpp
  PROPERTIES COMPILE_OPTIONS "-O0;-g0")
if(TARGET api_tests)
  string(JOIN " " _api_gen_command "${Python3_EXECUTABLE}" ${_api}/gen/api_catalogue_gen.py
         --data ${_api}/catalogue --handlers ${_api}/handlers.txt
         --wine32 ${PURGIX_WINE32_DLLS} --wine64 ${PURGIX_WINE64_DLLS} --mingw32 ${PURGIX_MINGW32_LIBS})
  target_compile_definitions(api_tests PRIVATE PURGIX_API_GEN_DIR="${_api_out}"
                             PURGIX_API_GEN_COMMAND="${_api_gen_command}")
  # The built-in routines' byte tables against the cross assemblers.
  add_test(NAME ApiBuiltinCode.AssemblesToItsByteTables
           COMMAND Python3::Interpreter ${_api}/gen/check_builtin_code.py)
endif()
