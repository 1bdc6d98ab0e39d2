/* The self-modifying-code cases of the code-cache tests, shared by the
   guest program (built by the mingw-w64 cross compiler, run in the
   emulated machine) and the host's own run of the same kernels: the
   platform gives pages and views, the cases copy kernels into them, change
   the code in every way a program can, and record what each call answered. */
#ifndef PURGIX_SMC_CASES_H
#define PURGIX_SMC_CASES_H
#include <stddef.h>
#include <stdint.h>

#include "smc_kernels.h"

typedef uint64_t(__attribute__((sysv_abi)) * TSmcKernel)(uint8_t* writeView, uint64_t unused);

typedef struct TSmcPlatform TSmcPlatform;
struct TSmcPlatform {
  /* One page, read-write-execute (executable) or read-write; `at`: the
     address wanted, or null for any. Null when none can be had. */
  uint8_t* (*AllocPage)(TSmcPlatform* p, uint8_t* at, int executable);
  /* The page becomes read-execute (executable) or read-write; 0 on success. */
  int (*Protect)(TSmcPlatform* p, uint8_t* page, int executable);
  void (*FreePage)(TSmcPlatform* p, uint8_t* page);
  /* Two views of one page of memory, read-execute and read-write; null
     when the platform has none. */
  uint8_t* ExecView;
  uint8_t* WriteView;
};

enum { SMC_RESULTS = 10 };
#define SMC_NOT_RUN 0xFFFFFFFFFFFFFFFFull

static void SmcCopy(uint8_t* to, const uint8_t* from, const uint8_t* end) {
  volatile uint8_t* t = to;
  for (size_t i = 0; from + i < end; ++i) t[i] = from[i];
}

/* The immediate of the patch kernel's loop, as a store of the caller's. */
static void SmcPatch(uint8_t* kernel, uint32_t value) {
  volatile uint8_t* imm = kernel + (smc_patch_insn - smc_patch_start) + 2;
  for (int i = 0; i < 4; ++i) imm[i] = (uint8_t)(value >> (8 * i));
}

static uint64_t SmcCall(uint8_t* code, uint8_t* writeView) {
  TSmcKernel k;
  void* p = code;
  __builtin_memcpy(&k, &p, sizeof k);
  return k(writeView, 0);
}

static void SmcRun(TSmcPlatform* p, uint64_t* out) {
  for (int i = 0; i < SMC_RESULTS; ++i) out[i] = SMC_NOT_RUN;
  /* One page written and executed through the same addresses. */
  uint8_t* page = p->AllocPage(p, 0, 1);
  if (page) {
    SmcCopy(page, smc_next_start, smc_next_end); /* the next instruction */
    out[0] = SmcCall(page, page);
    SmcCopy(page, smc_block_start, smc_block_end); /* later in the same straight run */
    out[1] = SmcCall(page, page);
    SmcCopy(page, smc_rep_start, smc_rep_end); /* by REP MOVSB */
    out[2] = SmcCall(page, page);
    SmcCopy(page, smc_patch_start, smc_patch_end); /* by the caller, between two calls */
    out[3] = SmcCall(page, page);
    SmcPatch(page, 0x2000);
    out[4] = SmcCall(page, page);
    p->FreePage(p, page);
  }
  /* Code written through a second view of its memory. */
  if (p->ExecView && p->WriteView) {
    SmcCopy(p->WriteView, smc_view_start, smc_view_end);
    out[5] = SmcCall(p->ExecView, p->WriteView);
    SmcCopy(p->WriteView, smc_rep_start, smc_rep_end);
    out[6] = SmcCall(p->ExecView, p->WriteView);
  }
  /* Changed after a protection change: run, made writable, patched, made
     executable again, run. */
  page = p->AllocPage(p, 0, 0);
  if (page) {
    SmcCopy(page, smc_patch_start, smc_patch_end);
    if (p->Protect(p, page, 1) == 0) {
      out[7] = SmcCall(page, page);
      if (p->Protect(p, page, 0) == 0) {
        SmcPatch(page, 0x5000);
        if (p->Protect(p, page, 1) == 0) out[8] = SmcCall(page, page);
      }
    }
    /* Released, and taken again at the same address with other code; bit
       63 tells that the address differed. */
    p->FreePage(p, page);
    uint8_t* again = p->AllocPage(p, page, 1);
    if (again) {
      SmcCopy(again, smc_patch_start, smc_patch_end);
      SmcPatch(again, 0x7000);
      out[9] = SmcCall(again, again) | (again == page ? 0 : 1ull << 63);
      p->FreePage(p, again);
    }
  }
}

#endif
