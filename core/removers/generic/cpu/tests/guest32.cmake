# The guest code of the compiled-code test built as 32-bit code: the
# mingw-w64 i686 cross compiler compiles guest_sse_code.cpp with SSE2/SSSE3
# code generation, its linker places it at a fixed address, and the code and
# constant sections become one flat image beside the symbol list. Included
# from the root CMakeLists.txt after the subsystems.
if(NOT TARGET cpu_tests)
  return()
endif()
find_program(_g32_cxx NAMES i686-w64-mingw32-g++-posix i686-w64-mingw32-g++)
find_program(_g32_ld i686-w64-mingw32-ld)
find_program(_g32_objcopy i686-w64-mingw32-objcopy)
find_program(_g32_nm i686-w64-mingw32-nm)
if(NOT _g32_cxx OR NOT _g32_ld OR NOT _g32_objcopy OR NOT _g32_nm)
  message(WARNING "mingw-w64 i686 tools not found: the 32-bit compiled-code test is skipped (run scripts/setup.sh)")
  return()
endif()
set(_g32_src ${CMAKE_CURRENT_LIST_DIR}/guest_sse_code.cpp)
set(_g32_out ${PURGIX_GUEST_BINARY_DIR}/cpu_guest32)
if(PURGIX_BUILD_GUESTS)
  add_custom_command(
    OUTPUT ${_g32_out}/guest32.bin ${_g32_out}/guest32.syms
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_g32_out}
    COMMAND ${_g32_cxx} -std=c++20 -O2 -msse2 -mssse3 -mfpmath=sse -ffreestanding -fno-builtin
            -fno-stack-protector -fno-asynchronous-unwind-tables -fno-exceptions
            -fno-tree-loop-distribute-patterns -fno-math-errno
            -I${CMAKE_SOURCE_DIR}/core/removers/generic -c ${_g32_src} -o ${_g32_out}/guest32.o
    COMMAND ${_g32_ld} -nostdlib -e 0 --image-base=0x10000000 --section-alignment=0x1000
            -o ${_g32_out}/guest32.exe ${_g32_out}/guest32.o
    COMMAND ${_g32_objcopy} -O binary -j .text -j .rdata ${_g32_out}/guest32.exe ${_g32_out}/guest32.bin
    COMMAND sh -c "${_g32_nm} ${_g32_out}/guest32.exe > ${_g32_out}/guest32.syms"
    DEPENDS ${_g32_src} ${CMAKE_CURRENT_LIST_DIR}/guest_sse_code.h
    COMMENT "Cross-compiling the 32-bit guest code of the CPU tests"
    VERBATIM)
endif()
purgix_guest_target(cpu_guest32 DEPENDS ${_g32_out}/guest32.bin ${_g32_out}/guest32.syms)
add_dependencies(cpu_tests cpu_guest32)
target_compile_definitions(cpu_tests PRIVATE PURGIX_CPU_GUEST32_DIR="${_g32_out}")
