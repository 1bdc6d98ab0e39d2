# The C run-time program: built by the mingw-w64 cross compilers (x86 and
# x64, with the C run time's normal start-up, importing kernel32, msvcrt and
# oleaut32) as a guest of the machine, and once more for x64 as a probe run
# under Wine at build time: Wine's msvcrt is the oracle of what the program
# sees, the file it writes included. And the C run time's FILE, open-flag and
# VARIANT layouts of the mingw-w64 headers, compiled (not run) for each
# bitness. Without a compiler the machine runs are skipped; without Wine,
# the comparison.
if(NOT TARGET api_tests)
  return()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/guest_program_probe.cmake)
set(_out ${PURGIX_GUEST_BINARY_DIR}/api_crt)
purgix_api_guest_program(api_crt_programs NAME crt OUT ${_out}
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/data/crt_program.c
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/data/probe_report.h
  LIBS -lkernel32 -lmsvcrt -loleaut32 FLAGS -fno-builtin CRT AFTER api_gui_programs)
set(_layout ${CMAKE_CURRENT_LIST_DIR}/data/crt_layout_probe.c)
set(_layouts "")
foreach(arch x86_64 i686)
  if(PURGIX_GUEST_CC_${arch})
    if(PURGIX_BUILD_GUESTS)
      add_custom_command(
        OUTPUT ${_out}/crt_layout_${arch}.o
        COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}
        COMMAND ${PURGIX_GUEST_CC_${arch}} -O0 -c -o ${_out}/crt_layout_${arch}.o ${_layout}
        DEPENDS ${_layout}
        COMMENT "Compiling the ${arch} C run-time layout probe"
        VERBATIM)
    endif()
    list(APPEND _layouts ${_out}/crt_layout_${arch}.o)
  endif()
endforeach()
if(_layouts)
  purgix_guest_target(api_crt_layouts DEPENDS ${_layouts})
  add_dependencies(api_tests api_crt_layouts)
endif()
# A stand-in for a Visual Basic program (its import library made from a
# list of MSVBVM60's one export the program calls): x86 only, as Visual
# Basic programs are; the machine only.
set(_vb ${CMAKE_CURRENT_LIST_DIR}/data/vb_program.c)
set(_vbs "")
find_program(_crt_dlltool_i686 i686-w64-mingw32-dlltool)
if(PURGIX_GUEST_CC_i686 AND _crt_dlltool_i686)
  set(_def ${_out}/msvbvm60_i686.def)
  file(WRITE ${_def}.in "LIBRARY MSVBVM60.DLL\nEXPORTS\nThunRTMain@4\n")
  configure_file(${_def}.in ${_def} COPYONLY)
  if(PURGIX_BUILD_GUESTS)
    add_custom_command(
      OUTPUT ${_out}/vb_program_i686.exe
      COMMAND ${_crt_dlltool_i686} -k -d ${_def} -l ${_out}/libmsvbvm60_i686.a
      COMMAND ${PURGIX_GUEST_CC_i686} -O1 -nostdlib -fno-stack-protector -Wl,--subsystem,windows
              -e _start -o ${_out}/vb_program_i686.exe ${_vb} ${_out}/libmsvbvm60_i686.a -lkernel32
      DEPENDS ${_vb} ${_def}
      COMMENT "Cross-compiling the Visual Basic stand-in (i686)"
      VERBATIM)
  endif()
  list(APPEND _vbs ${_out}/vb_program_i686.exe)
endif()
if(_vbs)
  purgix_guest_target(api_vb_programs DEPENDS ${_vbs})
  add_dependencies(api_tests api_vb_programs)
endif()
target_compile_definitions(api_tests PRIVATE PURGIX_API_CRT_PROGRAMS="${_out}")
