/* The guest program of the compiled-kernel benchmark: it runs the kernel
   and ends with the checksum as its exit code. */
#include "compiled_kernel.h"

__declspec(dllimport) void __attribute__((noreturn)) ExitProcess(uint32_t code);

void start(void) { ExitProcess(CompiledKernel(COMPILED_KERNEL_SEED, COMPILED_KERNEL_ROUNDS)); }
