# Goat programs built by the mingw-w64 cross compilers at test-build time:
# the hosts the families' test infectors infect (see pe_patcher.h for the
# normalised and cave forms made of them). Included from the root
# CMakeLists.txt after the subsystems.
#   goat_x86.exe, goat_x64.exe   C run time, print "goat ok 499500"
#   goat_nocrt_x86.exe, _x64.exe no C run time (ExitProcess only), exit code 42
#   goat_timing_x86.exe          as goat_x86.exe, importing CreateEventA,
#                                SetThreadAffinityMask and GetTickCount too
#   goat_x86.dll                 an entry point and one export
#   goat_x86.sys                 a native driver importing ntoskrnl.exe
if(NOT TARGET families_tests)
  return()
endif()
set(_dir ${CMAKE_CURRENT_LIST_DIR})
set(_out ${PURGIX_GUEST_BINARY_DIR}/family_goats)
set(_goats "")
# output, compiler, flags, source, libraries
set(_nocrt "-O2 -s -nostdlib -fno-stack-protector -mno-stack-arg-probe -Wl,--subsystem,console")
set(_variants
  "goat_x86.exe|i686-w64-mingw32-gcc-posix|-O2 -s|goat.c|"
  "goat_x64.exe|x86_64-w64-mingw32-gcc-posix|-O2 -s|goat.c|"
  "goat_nocrt_x86.exe|i686-w64-mingw32-gcc-posix|${_nocrt} -e _start|goat_nocrt.c|-lkernel32"
  "goat_nocrt_x64.exe|x86_64-w64-mingw32-gcc-posix|${_nocrt} -e start|goat_nocrt.c|-lkernel32"
  "goat_timing_x86.exe|i686-w64-mingw32-gcc-posix|-O2 -s|goat_timing.c|"
  "goat_x86.dll|i686-w64-mingw32-gcc-posix|-O2 -s -shared|goat_dll.c|"
  "goat_x86.sys|i686-w64-mingw32-gcc-posix|-O2 -s -nostdlib -shared -Wl,--subsystem,native -Wl,--entry,_DriverEntry@8|goat_driver.c|-lntoskrnl")
foreach(v ${_variants})
  string(REPLACE "|" ";" parts "${v}")
  list(GET parts 0 name)
  list(GET parts 1 cc)
  list(GET parts 2 flags)
  list(GET parts 3 src)
  list(LENGTH parts n)
  set(libs "")
  if(n GREATER 4)
    list(GET parts 4 libs)
  endif()
  string(MAKE_C_IDENTIFIER "${cc}" ccvar)
  find_program(_goat_${ccvar} ${cc})
  if(NOT _goat_${ccvar})
    message(WARNING "${cc} not found: the families' goat tests will fail (run scripts/setup.sh)")
    continue()
  endif()
  separate_arguments(flag_list UNIX_COMMAND "${flags}")
  separate_arguments(lib_list UNIX_COMMAND "${libs}")
  if(PURGIX_BUILD_GUESTS)
    add_custom_command(
      OUTPUT ${_out}/${name}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}
      COMMAND ${_goat_${ccvar}} ${flag_list} -o ${_out}/${name} ${_dir}/${src} ${lib_list}
      DEPENDS ${_dir}/${src}
      COMMENT "Cross-compiling the goat ${name}"
      VERBATIM)
  endif()
  list(APPEND _goats ${_out}/${name})
endforeach()
purgix_guest_target(family_goats DEPENDS ${_goats})
add_dependencies(families_tests family_goats PurgixBoot)
# The Wine prefix the build's own probes initialised (machine_wine, in the
# tree that builds the guest programs), which the family tests reuse to run
# goats rather than initialising another.
target_compile_definitions(families_tests PRIVATE PURGIX_FAMILY_GOAT_DIR="${_out}"
                           PURGIX_WINE_PREFIX="${PURGIX_GUEST_BINARY_DIR}/machine_wine/prefix")
