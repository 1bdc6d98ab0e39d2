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
if(TARGET api_tests)
  # Exception handlers for the built-in dispatch tests: a 32-bit object of
  # the cross compiler, its code section as raw bytes and its symbol list.
  # Without the compiler those tests are skipped.
  find_program(_api_cc32 i686-w64-mingw32-gcc-posix)
  find_program(_api_objcopy32 i686-w64-mingw32-objcopy)
  find_program(_api_nm32 i686-w64-mingw32-nm)
  set(_api_handlers ${_api_out}/handlers)
  if(_api_cc32 AND _api_objcopy32 AND _api_nm32)
    add_custom_command(
      OUTPUT ${_api_handlers}/exception_handlers32.bin ${_api_handlers}/exception_handlers32.txt
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_api_handlers}
      COMMAND ${_api_cc32} -O1 -c -ffreestanding -fno-asynchronous-unwind-tables
              -o ${_api_handlers}/exception_handlers32.o ${_api}/tests/data/exception_handlers.c
      COMMAND ${_api_objcopy32} -O binary -j .text ${_api_handlers}/exception_handlers32.o
              ${_api_handlers}/exception_handlers32.bin
      COMMAND sh -c "'${_api_nm32}' '${_api_handlers}/exception_handlers32.o' > '${_api_handlers}/exception_handlers32.txt'"
      DEPENDS ${_api}/tests/data/exception_handlers.c
      COMMENT "Cross-compiling the exception handlers of the API tests"
      VERBATIM)
    add_custom_target(api_test_handlers DEPENDS ${_api_handlers}/exception_handlers32.bin)
    add_dependencies(api_tests api_test_handlers)
  else()
    message(STATUS "i686 mingw-w64 tools not found: the built-in dispatch tests will be skipped")
  endif()
  target_compile_definitions(api_tests PRIVATE PURGIX_API_HANDLERS_DIR="${_api_handlers}")
endif()
