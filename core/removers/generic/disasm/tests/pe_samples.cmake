# Windows programs built by the mingw-w64 cross compilers at test-build time:
# their code sections are the real code the disassembler's length oracle
# decodes. Included from the root CMakeLists.txt after the subsystems.
if(NOT TARGET disasm_tests)
  return()
endif()
set(_src ${CMAKE_CURRENT_LIST_DIR}/data/pe_sample.cpp)
set(_out ${PURGIX_GUEST_BINARY_DIR}/disasm_pe)
set(_pe_files "")
# name, compiler, flags
set(_variants
  "x64_o2|x86_64-w64-mingw32-g++-posix|-O2"
  "x64_o3_ssse3|x86_64-w64-mingw32-g++-posix|-O3 -mssse3"
  "x86_o2|i686-w64-mingw32-g++-posix|-O2"
  "x86_o3_sse3|i686-w64-mingw32-g++-posix|-O3 -msse3 -mssse3 -mfpmath=sse")
foreach(v ${_variants})
  string(REPLACE "|" ";" parts "${v}")
  list(GET parts 0 name)
  list(GET parts 1 cxx)
  list(GET parts 2 flags)
  find_program(_cxx_${name} ${cxx})
  if(NOT _cxx_${name})
    message(WARNING "${cxx} not found: the disassembler's PE oracle test will fail (run scripts/setup.sh)")
    continue()
  endif()
  separate_arguments(flag_list UNIX_COMMAND "${flags}")
  if(PURGIX_BUILD_GUESTS)
    add_custom_command(
      OUTPUT ${_out}/${name}.exe
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}
      COMMAND ${_cxx_${name}} ${flag_list} -static -o ${_out}/${name}.exe ${_src}
      DEPENDS ${_src}
      COMMENT "Cross-compiling the disassembler's PE sample ${name}"
      VERBATIM)
  endif()
  list(APPEND _pe_files ${_out}/${name}.exe)
endforeach()
purgix_guest_target(disasm_pe_samples DEPENDS ${_pe_files})
add_dependencies(disasm_tests disasm_pe_samples)
target_compile_definitions(disasm_tests PRIVATE PURGIX_DISASM_PE_DIR="${_out}")
