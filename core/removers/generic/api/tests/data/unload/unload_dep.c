/* The last DLL of a forwarder chain. It imports the middle DLL (already
   loaded when the chain reaches it), and its entry counts its attaches and
   notes whether the middle DLL's entry had run before it. No C run time. */
#include <stdint.h>

#ifdef __x86_64__
#define STDCALL
#else
#define STDCALL __attribute__((stdcall))
#endif

static volatile int32_t attached;
static volatile int32_t fwdAtAttach = -1;

__declspec(dllimport) int32_t FwdAttached(void);

__declspec(dllexport) int32_t DepAttached(void) { return attached; }
__declspec(dllexport) int32_t DepSawFwd(void) { return fwdAtAttach; }

int STDCALL DepEntry(void* module, uint32_t reason, void* reserved) {
  (void)module;
  (void)reserved;
  if (reason == 1) {
    attached++;
    fwdAtAttach = FwdAttached();
  }
  return 1;
}
