/* The virtual-memory sequence that the Windows probe runs under Wine and the
   machine's test runs through the machine's cores. Plain C: both compilers
   read it. Addresses are offsets from a base free in both address spaces. */
#ifndef VM_PROBE_OPS_H
#define VM_PROBE_OPS_H

#include <stdint.h>

#define VM_PROBE_BASE 0x6000000000ULL

/* VM_ALLOC_ANYWHERE reserves with base 0 and reports the base's offset in
   its 64 KB unit and whether it lies above the last such base. */
enum { VM_ALLOC = 1, VM_FREE = 2, VM_QUERY = 3, VM_ALLOC_ANYWHERE = 4 };

struct TVmProbeOp {
  int Kind;
  uint64_t Offset; /* from VM_PROBE_BASE */
  uint64_t Size;
  uint32_t Type; /* allocation or free type */
  uint32_t Protection;
};

static const struct TVmProbeOp kVmProbeOps[] = {
    /* 0 */ {VM_ALLOC, 0x12345, 0x1000, 0x2000, 0x04},
    /* 1 */ {VM_QUERY, 0x10000, 0, 0, 0},
    /* 2 */ {VM_QUERY, 0x13FFF, 0, 0, 0},
    /* 3 */ {VM_ALLOC, 0x11000, 0x2000, 0x1000, 0x04},
    /* 4 */ {VM_ALLOC, 0x12800, 0x100, 0x1000, 0x02},
    /* 5 */ {VM_QUERY, 0x10000, 0, 0, 0},
    /* 6 */ {VM_QUERY, 0x11000, 0, 0, 0},
    /* 7 */ {VM_QUERY, 0x12000, 0, 0, 0},
    /* 8 */ {VM_QUERY, 0x13000, 0, 0, 0},
    /* 9 */ {VM_ALLOC, 0x13000, 0x2000, 0x1000, 0x04},
    /* 10 */ {VM_ALLOC, 0x20000, 0x10000, 0x3000, 0x40},
    /* 11 */ {VM_ALLOC, 0x28000, 0x1000, 0x2000, 0x04},
    /* 12 */ {VM_FREE, 0x21000, 0, 0x8000, 0},
    /* 13 */ {VM_FREE, 0x21000, 0x1000, 0x4000, 0},
    /* 14 */ {VM_QUERY, 0x20000, 0, 0, 0},
    /* 15 */ {VM_QUERY, 0x21000, 0, 0, 0},
    /* 16 */ {VM_QUERY, 0x22000, 0, 0, 0},
    /* 17 */ {VM_FREE, 0x22000, 0x1800, 0x4000, 0},
    /* 18 */ {VM_QUERY, 0x22000, 0, 0, 0},
    /* 19 */ {VM_QUERY, 0x24000, 0, 0, 0},
    /* 20 */ {VM_FREE, 0x20000, 0, 0x8000, 0},
    /* 21 */ {VM_ALLOC, 0x30000, 0x1000, 0x3000, 0x03},
    /* 22 */ {VM_ALLOC, 0x30000, 0x1000, 0x3000, 0x104},
    /* 23 */ {VM_QUERY, 0x30000, 0, 0, 0},
    /* 24 */ {VM_ALLOC, 0x90000, 0x1000, 0x3000, 0x101},
    /* 25 */ {VM_ALLOC, 0x40000, 0x1000, 0x3000, 0x08},
    /* 26 */ {VM_QUERY, 0x40000, 0, 0, 0},
    /* 27 */ {VM_ALLOC, 0x11000, 0x1000, 0x80000, 0x04},
    /* 28 */ {VM_QUERY, 0x11000, 0, 0, 0},
    /* 29 */ {VM_FREE, 0x10000, 0, 0x4000, 0},
    /* 30 */ {VM_QUERY, 0x10000, 0, 0, 0},
    /* 31 */ {VM_FREE, 0x11000, 0, 0x4000, 0},
    /* 32 */ {VM_FREE, 0x10000, 0, 0x8000, 0},
    /* 33 */ {VM_FREE, 0x10000, 0, 0x8000, 0},
    /* 34 */ {VM_ALLOC, 0x50000, 0x1000, 0x1000, 0x04},
    /* 35 */ {VM_ALLOC, 0x60000, 0x21000, 0x3000, 0x02},
    /* 36 */ {VM_QUERY, 0x80000, 0, 0, 0},
    /* 37 */ {VM_FREE, 0x60000, 0x10000, 0x8000, 0},
    /* 38 */ {VM_FREE, 0x61000, 0x80000, 0x4000, 0},
    /* 39 */ {VM_ALLOC_ANYWHERE, 0, 0x1000, 0x2000, 0x04},
    /* 40 */ {VM_ALLOC_ANYWHERE, 0, 0x1000, 0x102000, 0x04},
    /* 41 */ {VM_ALLOC_ANYWHERE, 0, 0x3000, 0x3000, 0x04},
    /* 42 */ {VM_ALLOC_ANYWHERE, 0, 0x11000, 0x103000, 0x02},
};

#define VM_PROBE_OP_COUNT (sizeof(kVmProbeOps) / sizeof(kVmProbeOps[0]))

#endif
