/* The middle DLL of a forwarder chain (FwdDepAttached forwards to
   unload_dep.DepAttached): its entry counts its attaches, and
   FwdAttached tells how often it ran. No C run time. */
#include <stdint.h>

#ifdef __x86_64__
#define STDCALL
#else
#define STDCALL __attribute__((stdcall))
#endif

static volatile int32_t attached;

__declspec(dllexport) int32_t FwdAttached(void) { return attached; }

int STDCALL FwdEntry(void* module, uint32_t reason, void* reserved) {
  (void)module;
  (void)reserved;
  if (reason == 1) attached++;
  return 1;
}
