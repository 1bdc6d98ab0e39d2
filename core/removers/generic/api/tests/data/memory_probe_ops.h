/* The call sequence of the memory probe: run by a Windows program under Wine
   and by the API tests through the emulated exports, each printing one line
   per step in the same form. Addresses are relative to MEMORY_PROBE_BASE
   unless marked absolute. */
#ifndef MEMORY_PROBE_OPS_H
#define MEMORY_PROBE_OPS_H

#define MEMORY_PROBE_BASE 0x20000000ULL
#define ABS(a) ((a) | (1ULL << 62))
#define PROBE_IS_ABS(a) (((a) >> 62) & 1)
#define PROBE_ADDR(a) ((a) & ~(1ULL << 62))

enum {
  P_VALLOC = 1,   /* A address, B size, C type, D protection */
  P_VFREE,        /* A address, B size, C type */
  P_VPROTECT,     /* A address, B size, C protection */
  P_VQUERY,       /* A address */
  P_HCREATE,      /* A heap slot, B options, C initial, D maximum */
  P_HALLOC,       /* A block slot, B heap slot, C flags, D size */
  P_HSIZE,        /* A block slot, B heap slot, C offset into the block */
  P_HREALLOC,     /* A block slot, B heap slot, C flags, D size */
  P_HFREE,        /* A block slot, B heap slot, C offset into the block */
  P_HDESTROY,     /* A heap slot; 8 the process heap, 9 a null handle */
  P_GALLOC,       /* A block slot, B flags, C size */
  P_GSIZE,        /* A block slot, C offset */
  P_GREALLOC,     /* A block slot, B size, C flags */
  P_GFREE,        /* A block slot, C offset */
  P_BADREAD,      /* A address, B size */
  P_BADWRITE,     /* A address, B size */
  P_STATUS,       /* A NTSTATUS: its Win32 error */
  P_VQUERYLEN,    /* A address, B buffer length */
  P_HWALK,        /* A heap slot: a whole walk from the start */
  P_HWALKBAD,     /* A heap slot, B block slot, C offset into the block: a walk from there */
  P_HALLOCX       /* A heap slot, B flags, C size: a failing allocation that may raise */
};

struct TMemoryProbeOp {
  int Kind;
  unsigned long long A, B, C, D;
};

static const struct TMemoryProbeOp kMemoryProbeOps[] = {
    /* 0 */ {P_VALLOC, 0, 0x20000, 0x2000, 0x04},
    /* 1 */ {P_VALLOC, 0x1234, 0x10, 0x1000, 0x04},
    /* 2 */ {P_VALLOC, ABS(0x8000), 0x1000, 0x3000, 0x04},
    /* 3 */ {P_VALLOC, 0x40000, 0x1000, 0x81000, 0x04},
    /* 4 */ {P_VALLOC, 0x40000, 0x1000, 0x3000, 0x03},
    /* 5 */ {P_VALLOC, 0x50000, 0x1000, 0x1000, 0x04},
    /* 6 */ {P_VQUERY, 0, 0, 0, 0},
    /* 7 */ {P_VQUERY, 0x1800, 0, 0, 0},
    /* 8 */ {P_VQUERY, 0x2000, 0, 0, 0},
    /* 9 */ {P_VQUERY, 0x30000, 0, 0, 0},
    /* 10 */ {P_VPROTECT, 0x1000, 0x1000, 0x02, 0},
    /* 11 */ {P_VPROTECT, 0x1000, 0x2000, 0x04, 0},
    /* 12 */ {P_VPROTECT, 0x1000, 0, 0x04, 0},
    /* 13 */ {P_VPROTECT, 0x1000, 0x1000, 0x05, 0},
    /* 14 */ {P_VQUERY, 0x1000, 0, 0, 0},
    /* 15 */ {P_VFREE, 0x1000, 0, 0x8000, 0},
    /* 16 */ {P_VFREE, 0, 0x1000, 0x8000, 0},
    /* 17 */ {P_VFREE, 0x1000, 0x1000, 0x4000, 0},
    /* 18 */ {P_VQUERY, 0x1000, 0, 0, 0},
    /* 19 */ {P_VFREE, 0, 0, 0xC000, 0},
    /* 20 */ {P_VFREE, 0x60000, 0, 0x4000, 0},
    /* 21 */ {P_VFREE, 0, 0, 0x8000, 0},
    /* 22 */ {P_VQUERY, 0, 0, 0, 0},
    /* 23 */ {P_VALLOC, 0x80000, 0x1000, 0x3000, 0x02},
    /* 24 */ {P_BADREAD, 0x80000, 0x1000, 0, 0},
    /* 25 */ {P_BADWRITE, 0x80000, 1, 0, 0},
    /* 26 */ {P_BADREAD, 0x80800, 0x1000, 0, 0},
    /* 27 */ {P_BADREAD, ABS(0), 0, 0, 0},
    /* 28 */ {P_BADREAD, ABS(0), 1, 0, 0},
    /* 29 */ {P_VPROTECT, 0x80000, 0x1000, 0x40, 0},
    /* 30 */ {P_VQUERY, 0x80000, 0, 0, 0},
    /* 31 */ {P_HCREATE, 0, 0, 0x10000, 0},
    /* 32 */ {P_HALLOC, 0, 0, 8, 100},
    /* 33 */ {P_HSIZE, 0, 0, 0, 0},
    /* 34 */ {P_HSIZE, 0, 0, 8, 0},
    /* 35 */ {P_HFREE, 0, 0, 8, 0},
    /* 36 */ {P_HREALLOC, 0, 0, 0, 300000},
    /* 37 */ {P_HSIZE, 0, 0, 0, 0},
    /* 38 */ {P_HALLOC, 1, 0, 0, 40},
    /* 39 */ {P_HREALLOC, 1, 0, 0, 20},
    /* 40 */ {P_HSIZE, 1, 0, 0, 0},
    /* 41 */ {P_HFREE, 0, 0, 0, 0},
    /* 42 */ {P_HDESTROY, 8, 0, 0, 0},
    /* 43 */ {P_HDESTROY, 9, 0, 0, 0},
    /* 44 */ {P_HDESTROY, 0, 0, 0, 0},
    /* 45 */ {P_GALLOC, 2, 0x42, 16, 0},
    /* 46 */ {P_GSIZE, 2, 0, 0, 0},
    /* 47 */ {P_GREALLOC, 2, 100, 0x80, 0},
    /* 48 */ {P_GSIZE, 2, 0, 0, 0},
    /* 49 */ {P_GFREE, 2, 0, 0, 0},
    /* 50 */ {P_STATUS, 0xC000001A, 0, 0, 0},
    /* 51 */ {P_STATUS, 0xC0000045, 0, 0, 0},
    /* 52 */ {P_STATUS, 0xC000004E, 0, 0, 0},
    /* 53 */ {P_STATUS, 0xC0000021, 0, 0, 0},
    /* 54 */ {P_STATUS, 0xC000009F, 0, 0, 0},
    /* 55 */ {P_STATUS, 0xC00000A0, 0, 0, 0},
    /* 56 */ {P_STATUS, 0xC0000019, 0, 0, 0},
    /* 57 */ {P_STATUS, 0xC000002D, 0, 0, 0},
    /* 58 */ {P_STATUS, 0xC0000141, 0, 0, 0},
    /* 59 */ {P_STATUS, 0x8000000D, 0, 0, 0},
    /* 60 */ {P_STATUS, 0xC0000018, 0, 0, 0},
    /* 61 */ {P_STATUS, 0xC00000F0, 0, 0, 0},
    /* 62 */ {P_STATUS, 0xC0000005, 0, 0, 0},
    /* 63 */ {P_STATUS, 0xC000010A, 0, 0, 0},
    /* 64 */ {P_STATUS, 0xC0000004, 0, 0, 0},
    /* 65 */ {P_STATUS, 0xC0000003, 0, 0, 0},
    /* 66 */ {P_STATUS, 0xC0000008, 0, 0, 0},
    /* 67 */ {P_STATUS, 0xC000000D, 0, 0, 0},
    /* 68 */ {P_STATUS, 0xC0000017, 0, 0, 0},
    /* 69 */ {P_STATUS, 0xC000009A, 0, 0, 0},
    /* 70 */ {P_STATUS, 0xC0000022, 0, 0, 0},
    /* 71 */ {P_STATUS, 0xC0000024, 0, 0, 0},
    /* 72 */ {P_VQUERYLEN, 0x80000, 16, 0, 0},
    /* 73 */ {P_VQUERY, ABS(0x800000000000ULL), 0, 0, 0},
    /* 74 */ {P_HCREATE, 2, 0, 0x10000, 0},
    /* 75 */ {P_HALLOC, 2, 2, 0, 0x20},
    /* 76 */ {P_HALLOC, 3, 2, 0, 0x40},
    /* 77 */ {P_HWALK, 2, 0, 0, 0},
    /* 78 */ {P_HWALKBAD, 2, 2, 8, 0},
    /* 79 */ {P_HALLOCX, 2, 4, 0x7FFFFFFFFFFF0000ULL, 0},
    /* 80 */ {P_HALLOCX, 2, 0, 0x7FFFFFFFFFFF0000ULL, 0},
    /* 81 */ {P_HCREATE, 3, 4, 0x10000, 0},
    /* 82 */ {P_HALLOCX, 3, 0, 0x7FFFFFFFFFFF0000ULL, 0},
};

/* One line per step, the same on both sides. */
#define FMT_VALLOC "%u VA %llx %lx\n"            /* base relative (0 failed), error */
#define FMT_VFREE "%u VF %d %lx\n"               /* result, error */
#define FMT_VPROTECT "%u VP %d %lx %lx\n"        /* result, error, old protection */
#define FMT_VQUERY "%u VQ %d %lx %llx %llx %lx %llx %lx %lx %lx\n"
/* result non-zero, error, base, allocation base (relative; 0 none),
   allocation protect, size, state, protect, type */
#define FMT_HEAP "%u %s %d %lx\n"                /* result non-zero, error */
#define FMT_SIZE "%u %s %llx %lx\n"              /* size, error */
#define FMT_GALLOC "%u GA %d %d %lx\n"           /* non-zero, zeroed, error */
#define FMT_BAD "%u %s %d\n"                     /* result */
#define FMT_STATUS "%u ST %lx\n"                 /* Win32 error of the status */
#define FMT_VQUERYLEN "%u VL %llx %lx\n"          /* result, error */
#define FMT_HWALK "%u HW %d %lx %u\n"             /* last result, its error, busy entries seen */
#define FMT_HWALKBAD "%u HB %d %lx\n"             /* result, error */
#define FMT_HALLOCX "%u HX %d %lx %lx %lu\n"      /* result non-zero, raised code (0 none), flags, parameters */
#define PROBE_ERROR_BEFORE 0x5A5A5A5AUL
#define PROBE_OLD_BEFORE 0x77777777UL

#define MEMORY_PROBE_OP_COUNT (sizeof(kMemoryProbeOps) / sizeof(kMemoryProbeOps[0]))

#endif
