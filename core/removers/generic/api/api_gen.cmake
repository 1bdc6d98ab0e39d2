# The export catalogue and the built-in DLL images, generated at build time
# from the data in catalogue/ and the export facts of gen/export_facts.txt
# (export names and ordinals of Wine's PE DLLs, argument counts of the 32-bit
# mingw-w64 import libraries, read once by gen/export_facts.py and checked
# in: the build reads no installed package). Every line of catalogue/ names
# an export those facts hold or says wine=absent; any other name stops the
# build, naming its line, and so does a name given on two lines of one DLL's
# file, naming both. The bind= lines of catalogue/ are the handlers'
# only registration: the generated handler tables name every handler bound
# there, so a binding without its definition fails the link, and
# handlers.txt lists them for the tests. Included from the root
# CMakeLists.txt after the subsystems.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(_api ${CMAKE_CURRENT_LIST_DIR})
set(_api_out ${CMAKE_BINARY_DIR}/api_gen)
set(_api_facts ${_api}/gen/export_facts.txt)
# Where the export facts were read from; only the tests read them, as oracles.
set(PURGIX_WINE32_DLLS /usr/lib/i386-linux-gnu/wine/i386-windows CACHE PATH
    "Wine's 32-bit PE DLLs (the export facts' source, read by the tests)")
set(PURGIX_WINE64_DLLS /usr/lib/x86_64-linux-gnu/wine/x86_64-windows CACHE PATH
    "Wine's 64-bit PE DLLs (the export facts' source, read by the tests)")
set(PURGIX_MINGW32_LIBS /usr/i686-w64-mingw32/lib CACHE PATH
    "32-bit mingw-w64 import libraries (the export facts' source, read by the tests)")
file(GLOB _api_data CONFIGURE_DEPENDS ${_api}/catalogue/*.txt)
# Every generator module: the catalogue generator imports the built-in code
# modules, so a change to any of them must regenerate the images.
file(GLOB _api_gen_scripts CONFIGURE_DEPENDS ${_api}/gen/*.py)
add_custom_command(
  OUTPUT ${_api_out}/api_catalogue_tables.cpp ${_api_out}/api_handler_tables.cpp ${_api_out}/api_images.cpp
         ${_api_out}/catalogue.tsv ${_api_out}/handlers.txt
  COMMAND Python3::Interpreter ${_api}/gen/api_catalogue_gen.py
          --data ${_api}/catalogue --exports ${_api_facts} --out ${_api_out}
  DEPENDS ${_api_gen_scripts} ${_api_facts} ${_api_data}
  COMMENT "Generating the export catalogue and the built-in DLL images"
  VERBATIM)
# The NTSTATUS -> Win32 error table, from its data file.
add_custom_command(
  OUTPUT ${_api_out}/api_status_table.cpp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_api_out}
  COMMAND Python3::Interpreter ${_api}/gen/status_table_gen.py ${_api}/catalogue/status_errors.txt
          ${_api_out}/api_status_table.cpp
  DEPENDS ${_api}/gen/status_table_gen.py ${_api}/catalogue/status_errors.txt
  COMMENT "Generating the NTSTATUS to Win32 error table"
  VERBATIM)
# The records, rows and images are the catalogue library's (below the
# machine); the handler tables, which name the handlers, the API's.
target_sources(purgix_catalogue PRIVATE ${_api_out}/api_catalogue_tables.cpp ${_api_out}/api_images.cpp)
target_sources(purgix_api PRIVATE ${_api_out}/api_handler_tables.cpp ${_api_out}/api_status_table.cpp)
# The tables are data: no optimisation or sanitizer work is worth their size
# (and a sanitizer would record the generated file's build path in them).
set_source_files_properties(${_api_out}/api_catalogue_tables.cpp ${_api_out}/api_handler_tables.cpp
  ${_api_out}/api_images.cpp PROPERTIES COMPILE_OPTIONS "-O0;-g0;-fno-sanitize=all")
# The embedded images are named relative to their folder.
set_property(SOURCE ${_api_out}/api_images.cpp APPEND PROPERTY COMPILE_OPTIONS
             "-Wa,-I${_api_out}/images")
if(TARGET api_tests)
  string(JOIN " " _api_gen_command "${Python3_EXECUTABLE}" ${_api}/gen/api_catalogue_gen.py
         --data ${_api}/catalogue --exports ${_api_facts})
  target_compile_definitions(api_tests PRIVATE PURGIX_API_GEN_DIR="${_api_out}"
                             PURGIX_API_GEN_COMMAND="${_api_gen_command}"
                             PURGIX_WINE32_DLLS="${PURGIX_WINE32_DLLS}" PURGIX_WINE64_DLLS="${PURGIX_WINE64_DLLS}")
  # The built-in routines' byte tables against the cross assemblers, and the
  # status table against Wine's RtlNtStatusToDosErrorNoTeb (asked by a
  # program of the cross compiler; skipped without the compiler or Wine):
  # checks of the sources, the same for every target, so the Linux trees
  # run them.
  if(NOT PURGIX_WINDOWS)
    add_test(NAME ApiBuiltinCode.AssemblesToItsByteTables
             COMMAND Python3::Interpreter ${_api}/gen/check_builtin_code.py)
    # The generator's check of the names the data files bind or mark,
    # over small data files and a catalogue with a misspelled binding or a
    # name given on a second line.
    add_test(NAME ApiCatalogueGen.RefusesNamesTheExportFactsDoNotHold
             COMMAND Python3::Interpreter ${_api}/tests/api_catalogue_gen_test.py)
    # The checked-in export facts against the installed Wine and mingw-w64
    # they were read from: a new Wine shows here as a difference to review
    # (skipped when they are not installed).
    add_test(NAME ApiExportFacts.MatchTheInstalledWineAndMingw
             COMMAND Python3::Interpreter ${_api}/gen/export_facts.py --data ${_api}/catalogue
                     --wine32 ${PURGIX_WINE32_DLLS} --wine64 ${PURGIX_WINE64_DLLS}
                     --mingw32 ${PURGIX_MINGW32_LIBS} --check ${_api_facts})
    set_tests_properties(ApiExportFacts.MatchTheInstalledWineAndMingw PROPERTIES SKIP_RETURN_CODE 77)
    add_test(NAME ApiStatusTable.MatchesWinesAnswers
             COMMAND Python3::Interpreter ${_api}/gen/status_errors_probe.py --check)
    set_tests_properties(ApiStatusTable.MatchesWinesAnswers PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900
                         ENVIRONMENT "${PURGIX_TEST_ENVIRONMENT}")
  endif()
endif()
if(TARGET api_tests)
  # Guest code for the built-in code tests: objects of the cross compilers
  # of both bitnesses, their code sections as raw bytes and their symbol
  # lists. Without the compilers those tests are skipped.
  set(_api_handlers ${_api_out}/handlers)
  set(_api_handler_files "")
  foreach(bits 32 64)
    if(bits EQUAL 32)
      set(arch i686)
    else()
      set(arch x86_64)
    endif()
    find_program(_api_cc${bits} ${arch}-w64-mingw32-gcc-posix)
    find_program(_api_objcopy${bits} ${arch}-w64-mingw32-objcopy)
    find_program(_api_nm${bits} ${arch}-w64-mingw32-nm)
    if(NOT _api_cc${bits} OR NOT _api_objcopy${bits} OR NOT _api_nm${bits})
      message(STATUS "${arch} mingw-w64 tools not found: the ${bits}-bit built-in code tests will be skipped")
      continue()
    endif()
    set(o ${_api_handlers}/exception_handlers${bits})
    add_custom_command(
      OUTPUT ${o}.bin ${o}.txt
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_api_handlers}
      COMMAND ${_api_cc${bits}} -O1 -c -ffreestanding -fno-asynchronous-unwind-tables
              -o ${o}.o ${_api}/tests/data/exception_handlers.c
      COMMAND ${_api_objcopy${bits}} -O binary -j .text ${o}.o ${o}.bin
      COMMAND sh -c "'${_api_nm${bits}}' '${o}.o' > '${o}.txt'"
      DEPENDS ${_api}/tests/data/exception_handlers.c
      COMMENT "Cross-compiling the guest code of the API tests (${arch})"
      VERBATIM)
    list(APPEND _api_handler_files ${o}.bin ${o}.txt)
  endforeach()
  if(_api_handler_files)
    add_custom_target(api_test_handlers DEPENDS ${_api_handler_files})
    add_dependencies(api_tests api_test_handlers)
  endif()
  target_compile_definitions(api_tests PRIVATE PURGIX_API_HANDLERS_DIR="${_api_handlers}")
endif()
