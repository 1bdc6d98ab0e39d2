# The structure layouts the mingw-w64 headers declare, as the oracle of the
# machine's process and thread blocks: small C files compiled (never run) by
# the cross compilers of both bitnesses; the test reads the offsets back out
# of the object files. Without the compilers that test is skipped.
if(NOT TARGET machine_tests)
  return()
endif()
set(_dir ${CMAKE_CURRENT_LIST_DIR}/data)
set(_out ${PURGIX_GUEST_BINARY_DIR}/machine_layout)
set(_outputs)
foreach(_arch i686 x86_64)
  find_program(_layout_cc_${_arch} ${_arch}-w64-mingw32-gcc)
  if(NOT _layout_cc_${_arch})
    continue()
  endif()
  # The driver headers sit in their own folder of the include tree.
  find_path(_layout_ddk_${_arch} ntddk.h
            PATHS /usr/${_arch}-w64-mingw32/include/ddk /usr/share/mingw-w64/include/ddk
            NO_DEFAULT_PATH)
  set(_probes user context)
  if(_layout_ddk_${_arch})
    list(APPEND _probes kuser)
  endif()
  foreach(_probe ${_probes})
    set(_flags)
    if(_probe STREQUAL "kuser")
      set(_flags -I${_layout_ddk_${_arch}})
    endif()
    if(PURGIX_BUILD_GUESTS)
      add_custom_command(
        OUTPUT ${_out}/${_probe}_${_arch}.o
        COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}
        COMMAND ${_layout_cc_${_arch}} ${_flags} -O0 -c -o ${_out}/${_probe}_${_arch}.o
                ${_dir}/layout_probe_${_probe}.c
        DEPENDS ${_dir}/layout_probe_${_probe}.c
        COMMENT "Compiling the ${_arch} layout probe (${_probe})"
        VERBATIM)
    endif()
    list(APPEND _outputs ${_out}/${_probe}_${_arch}.o)
  endforeach()
endforeach()
if(_outputs)
  purgix_guest_target(machine_layout_probes DEPENDS ${_outputs})
  add_dependencies(machine_tests machine_layout_probes)
else()
  message(STATUS "mingw-w64 not found: the machine's layout cross-check will be skipped")
endif()
target_compile_definitions(machine_tests PRIVATE PURGIX_MACHINE_LAYOUT_PROBES="${_out}")
