/* Self-modifying code kernels, x86-64, position independent, assembled as
   data: copied into memory that may be executed, then called as
     uint64_t kernel(uint8_t* writeView, uint64_t unused)
   with the System V convention (the first argument in RDI), where writeView
   maps the kernel's own bytes (the executing copy itself, or a second view
   of the same memory). Each answers a sum that depends on every rewrite of
   its code taking effect at once. */
#ifndef PURGIX_SMC_KERNELS_H
#define PURGIX_SMC_KERNELS_H
#include <stdint.h>

#if defined(_WIN32)
#define SMC_KERNEL_SECTION ".section .rdata,\"dr\"\n"
#else
#define SMC_KERNEL_SECTION ".section .rodata\n"
#endif

__asm__(SMC_KERNEL_SECTION
        ".intel_syntax noprefix\n"
        /* The next instruction's immediate, written just before it runs. */
        ".globl smc_next_start\n"
        "smc_next_start:\n"
        "  xor edx, edx\n"
        "  mov ecx, 5\n"
        "1:\n"
        "  mov byte ptr [rip + 2f + 2], cl\n"
        "2:\n"
        "  add edx, 0x7F\n"
        "  dec ecx\n"
        "  jnz 1b\n"
        "  mov eax, edx\n"
        "  ret\n"
        ".globl smc_next_end\n"
        "smc_next_end:\n"
        /* An instruction three further on in the same straight run. */
        ".globl smc_block_start\n"
        "smc_block_start:\n"
        "  xor edx, edx\n"
        "  mov ecx, 6\n"
        "1:\n"
        "  lea eax, [rcx + rcx * 2]\n"
        "  mov dword ptr [rip + 2f + 2], eax\n"
        "  nop\n"
        "  xor r8d, r8d\n"
        "2:\n"
        "  add edx, 0x12345678\n"
        "  dec ecx\n"
        "  jnz 1b\n"
        "  mov eax, edx\n"
        "  ret\n"
        ".globl smc_block_end\n"
        "smc_block_end:\n"
        /* The write goes through RDI, the other view of the same bytes. */
        ".globl smc_view_start\n"
        "smc_view_start:\n"
        "  xor edx, edx\n"
        "  mov ecx, 5\n"
        "1:\n"
        "  lea eax, [rcx * 4 + 1]\n"
        "  mov byte ptr [rdi + 2f + 2 - smc_view_start], al\n"
        "2:\n"
        "  add edx, 0x7F\n"
        "  dec ecx\n"
        "  jnz 1b\n"
        "  mov eax, edx\n"
        "  ret\n"
        ".globl smc_view_end\n"
        "smc_view_end:\n"
        /* REP MOVSB copies one of two instructions over a later one, through
           RDI's view. */
        ".globl smc_rep_start\n"
        "smc_rep_start:\n"
        "  xor edx, edx\n"
        "  mov r9d, 4\n"
        "1:\n"
        "  lea rsi, [rip + 3f]\n"
        "  lea r10, [rip + 4f]\n"
        "  test r9d, 1\n"
        "  cmovnz rsi, r10\n"
        "  mov r11, rdi\n"
        "  lea rdi, [rdi + 2f - smc_rep_start]\n"
        "  mov ecx, 5\n"
        "  rep movsb\n"
        "  mov rdi, r11\n"
        "2:\n"
        "  mov eax, 0x11111111\n"
        "  add edx, eax\n"
        "  dec r9d\n"
        "  jnz 1b\n"
        "  mov eax, edx\n"
        "  ret\n"
        "3:\n"
        "  mov eax, 100\n"
        "4:\n"
        "  mov eax, 1000\n"
        ".globl smc_rep_end\n"
        "smc_rep_end:\n"
        /* A loop whose immediate the caller changes between calls. */
        ".globl smc_patch_start\n"
        "smc_patch_start:\n"
        "  xor edx, edx\n"
        "  mov ecx, 3\n"
        "1:\n"
        ".globl smc_patch_insn\n"
        "smc_patch_insn:\n"
        "  add edx, 0x1000\n"
        "  dec ecx\n"
        "  jnz 1b\n"
        "  mov eax, edx\n"
        "  ret\n"
        ".globl smc_patch_end\n"
        "smc_patch_end:\n"
        ".att_syntax prefix\n"
        ".text\n");

#ifdef __cplusplus
extern "C" {
#endif
extern const uint8_t smc_next_start[], smc_next_end[];
extern const uint8_t smc_block_start[], smc_block_end[];
extern const uint8_t smc_view_start[], smc_view_end[];
extern const uint8_t smc_rep_start[], smc_rep_end[];
extern const uint8_t smc_patch_start[], smc_patch_insn[], smc_patch_end[];
#ifdef __cplusplus
}
#endif

#endif
