/* The two DLLs behind a forwarder chain, built from this file twice. The
   middle one (unload_fwd.dll, see unload_fwd.def) forwards FwdDepAttached
   to unload_dep.DepAttached; the last one (unload_dep.dll, with
   CHAIN_LAST) imports the middle one, which is already loaded when the
   chain reaches it. Each entry counts its attaches; the last one also
   notes whether the middle one's entry had run before it. No C run time. */
#include "unload_shared.h"

static volatile int32_t attached;

#ifdef CHAIN_LAST
static volatile int32_t fwdAtAttach = -1;
__declspec(dllimport) int32_t FwdAttached(void);
__declspec(dllexport) int32_t DepAttached(void) { return attached; }
__declspec(dllexport) int32_t DepSawFwd(void) { return fwdAtAttach; }
#else
__declspec(dllexport) int32_t FwdAttached(void) { return attached; }
#endif

int STDCALL ChainEntry(void* module, uint32_t reason, void* reserved) {
  (void)module;
  (void)reserved;
  if (reason == 1) {
    attached++;
#ifdef CHAIN_LAST
    fwdAtAttach = FwdAttached();
#endif
  }
  return 1;
}
