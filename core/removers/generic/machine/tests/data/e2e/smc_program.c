/* A guest program without the C run time that runs the self-modifying-code
   cases of smc_cases.h (64-bit code only): its pages come from VirtualAlloc,
   its protection changes from VirtualProtect, and the two views of one page
   from the test, which maps them and writes their addresses into ".smcv"
   before the entry point runs. What each case answered goes to ".rslt";
   the program ends with ExitProcess. */
#include <stdint.h>

#ifdef __x86_64__
#include "smc_cases.h"

__declspec(dllimport) void* VirtualAlloc(void* address, uint64_t size, uint32_t type, uint32_t protection);
__declspec(dllimport) int VirtualProtect(void* address, uint64_t size, uint32_t protection, uint32_t* old);
__declspec(dllimport) int VirtualFree(void* address, uint64_t size, uint32_t type);
__declspec(dllimport) void __attribute__((noreturn)) ExitProcess(uint32_t code);

typedef struct {
  uint64_t ExecView;
  uint64_t WriteView;
} TViews;

__attribute__((section(".smcv"), used)) volatile TViews views = {0, 0};
__attribute__((section(".rslt"), used)) volatile uint64_t results[SMC_RESULTS];

static uint8_t* Alloc(TSmcPlatform* p, uint8_t* at, int executable) {
  (void)p;
  return (uint8_t*)VirtualAlloc(at, 0x1000, 0x3000, executable ? 0x40 : 0x04);
}
static int Protect(TSmcPlatform* p, uint8_t* page, int executable) {
  (void)p;
  uint32_t old = 0;
  return VirtualProtect(page, 0x1000, executable ? 0x20 : 0x04, &old) ? 0 : -1;
}
static void Free(TSmcPlatform* p, uint8_t* page) {
  (void)p;
  VirtualFree(page, 0, 0x8000);
}

void start(void) {
  TSmcPlatform platform = {Alloc, Protect, Free, (uint8_t*)(uintptr_t)views.ExecView,
                           (uint8_t*)(uintptr_t)views.WriteView};
  uint64_t out[SMC_RESULTS];
  SmcRun(&platform, out);
  for (int i = 0; i < SMC_RESULTS; ++i) results[i] = out[i];
  ExitProcess(0);
}
#else
__declspec(dllimport) void __attribute__((noreturn, stdcall)) ExitProcess(uint32_t code);
void start(void) { ExitProcess(1); }
#endif
