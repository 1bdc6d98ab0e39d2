# What the Windows targets (mingw-x86, mingw-x64) add to the build: GoogleTest
# built from the sources Debian ships (googletest package) with the cross
# compiler, and a test that runs a cross-built test binary under Wine.

set(PURGIX_WINDOWS_ARCH x64)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(PURGIX_WINDOWS_ARCH x86)
endif()

macro(purgix_cross_gtest)
  set(_gtest_src /usr/src/googletest)
  if(NOT EXISTS ${_gtest_src}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${_gtest_src} (run scripts/setup.sh)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(${_gtest_src} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(_t gtest gmock gtest_main gmock_main)
    if(NOT TARGET GTest::${_t})
      add_library(GTest::${_t} ALIAS ${_t})
    endif()
  endforeach()
endmacro()

# Wine: the 64-bit loader runs x64 programs; 32-bit programs need the i386
# loader, which needs a kernel that can start 32-bit Linux programs.
# (PURGIX_WINE64, PURGIX_WINE32, PURGIX_WINESERVER: cmake/wine.cmake.)
if(PURGIX_WINDOWS_ARCH STREQUAL "x64")
  set(PURGIX_WINE_LOADER ${PURGIX_WINE64})
else()
  set(PURGIX_WINE_LOADER ${PURGIX_WINE32})
endif()
set(PURGIX_WINE_RUN ${CMAKE_SOURCE_DIR}/scripts/wine_run.sh)
# The loader's initialised Wine prefix, copied for each run (made by the
# first run that needs it; see cmake/wine.cmake and scripts/wine_prefix.sh).
purgix_wine_template(PURGIX_WINE_TEMPLATE "${PURGIX_WINE_LOADER}")

# The unit test binaries are built where Wine can run them: a kernel that
# cannot start 32-bit Linux programs cannot start Wine's 32-bit loader, and
# then the x86 test binaries would only be compiled, never run (the x64 ones
# compile the same test sources). Override with -DPURGIX_WINDOWS_UNIT_TESTS=ON.
set(_wine_runs OFF)
if(PURGIX_WINE_LOADER)
  execute_process(COMMAND ${PURGIX_WINE_LOADER} --version RESULT_VARIABLE _rc
                  OUTPUT_QUIET ERROR_QUIET)
  if(_rc EQUAL 0)
    set(_wine_runs ON)
  endif()
endif()
option(PURGIX_WINDOWS_UNIT_TESTS "Build the unit test binaries for this Windows target"
       ${_wine_runs})
if(NOT PURGIX_WINDOWS_UNIT_TESTS)
  message(STATUS "Windows ${PURGIX_WINDOWS_ARCH}: unit test binaries not built "
                 "(Wine cannot run ${PURGIX_WINDOWS_ARCH} programs on this host)")
endif()

# purgix_wine_test(<target>): the whole test binary as one test, run under
# Wine in a prefix of its own (see scripts/wine_run.sh); judged by what
# GoogleTest printed, not by Wine's exit code alone.
function(purgix_wine_test target)
  add_test(NAME ${target}_wine
           COMMAND ${PURGIX_WINE_RUN} --loader "${PURGIX_WINE_LOADER}"
                   --server "${PURGIX_WINESERVER}"
                   --prefix ${CMAKE_BINARY_DIR}/wine/${target}
                   --template ${PURGIX_WINE_TEMPLATE} --gtest
                   -- $<TARGET_FILE:${target}>)
  set_tests_properties(${target}_wine PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77
                       LABELS wine)
endfunction()
