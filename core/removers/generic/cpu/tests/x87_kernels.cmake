# Floating-point code compiled by the host compiler to x87 instructions and
# linked into flat images (64-bit position-independent, 32-bit at a fixed
# base): the CPU tests run them natively and on the emulator. Included from
# the root CMakeLists.txt after the subsystems.
if(NOT TARGET cpu_tests)
  return()
endif()
set(_dir ${CMAKE_CURRENT_LIST_DIR}/data)
set(_src ${_dir}/x87_kernels.c)
set(_lds ${_dir}/x87_kernels.ld)
set(_out ${CMAKE_BINARY_DIR}/x87_kernels)
set(_flags -O2 -mfpmath=387 -mno-sse -mno-sse2 -mno-mmx -ffreestanding -fno-builtin
           -fno-stack-protector -fno-asynchronous-unwind-tables -fno-jump-tables
           -fcf-protection=none)
find_program(_x87_ld ld REQUIRED)
# name, -m flag, extra flags, ld emulation, image base
set(_x87_variants
  "k64|-m64|-fpie|elf_x86_64|0x0"
  "k32|-m32|-march=i686,-fno-pic|elf_i386|0x400000")
set(_x87_files "")
foreach(v ${_x87_variants})
  string(REPLACE "|" ";" parts "${v}")
  list(GET parts 0 name)
  list(GET parts 1 mflag)
  list(GET parts 2 extra)
  list(GET parts 3 emu)
  list(GET parts 4 base)
  string(REPLACE "," ";" extra "${extra}")
  add_custom_command(
    OUTPUT ${_out}/${name}.bin
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}
    COMMAND ${CMAKE_C_COMPILER} ${mflag} ${_flags} ${extra} -c ${_src} -o ${_out}/${name}.o
    COMMAND ${_x87_ld} -m ${emu} -T ${_lds} -Ttext=${base} -o ${_out}/${name}.bin ${_out}/${name}.o
    DEPENDS ${_src} ${_lds}
    COMMENT "Compiling the x87 test kernels (${name})"
    VERBATIM)
  list(APPEND _x87_files ${_out}/${name}.bin)
endforeach()
add_custom_target(cpu_x87_kernels DEPENDS ${_x87_files})
add_dependencies(cpu_tests cpu_x87_kernels)
target_compile_definitions(cpu_tests PRIVATE PURGIX_X87_KERNELS_DIR="${_out}")
