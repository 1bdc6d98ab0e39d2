# The GUI program: a GUI-subsystem program built by the mingw-w64 cross
# compilers (x86 and x64, no C run time, importing user32, gdi32 and
# kernel32, with a string table) as a guest of the machine, and once more
# for x64 as a probe run under Wine on a virtual display at build time;
# Wine's user32 is the oracle of its text and window answers. Beside it,
# the window record layouts of the mingw-w64 headers (objects compiled,
# never run). Without a compiler the machine runs and the layout check are
# skipped; without Wine or a virtual display, the comparison.
if(NOT TARGET api_tests)
  return()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/guest_program_probe.cmake)
set(_out ${PURGIX_GUEST_BINARY_DIR}/api_gui)
purgix_api_guest_program(api_gui_programs NAME gui OUT ${_out} GUI
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/data/gui_program.c
  RC ${CMAKE_CURRENT_LIST_DIR}/data/gui_program.rc
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/data/gui_program_fields.h
          ${CMAKE_CURRENT_LIST_DIR}/data/probe_report.h
  LIBS -luser32 -lgdi32 -lkernel32 FLAGS -fno-builtin AFTER api_path_programs)
set(_layout ${CMAKE_CURRENT_LIST_DIR}/data/window_layout_probe.c)
set(_layouts "")
foreach(arch x86_64 i686)
  if(PURGIX_GUEST_CC_${arch})
    if(PURGIX_BUILD_GUESTS)
      add_custom_command(
        OUTPUT ${_out}/window_layout_${arch}.o
        COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}
        COMMAND ${PURGIX_GUEST_CC_${arch}} -O0 -c -o ${_out}/window_layout_${arch}.o ${_layout}
        DEPENDS ${_layout}
        COMMENT "Compiling the ${arch} window record layout probe"
        VERBATIM)
    endif()
    list(APPEND _layouts ${_out}/window_layout_${arch}.o)
  endif()
endforeach()
if(_layouts)
  purgix_guest_target(api_window_layouts DEPENDS ${_layouts})
  add_dependencies(api_tests api_window_layouts)
endif()
target_compile_definitions(api_tests PRIVATE PURGIX_API_GUI_PROGRAMS="${_out}")
