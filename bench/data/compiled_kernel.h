/* The compiled workload of the emulation benchmarks (compiled_kernel.c). */
#ifndef PURGIX_BENCH_COMPILED_KERNEL_H
#define PURGIX_BENCH_COMPILED_KERNEL_H
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
/* Runs `rounds` rounds of the sort, hash and double passes from `seed`
   and returns their checksum. */
uint32_t CompiledKernel(uint32_t seed, uint32_t rounds);
#ifdef __cplusplus
}
#endif

#define COMPILED_KERNEL_SEED 12345u
#define COMPILED_KERNEL_ROUNDS 8u
#endif
