/* The DLL the process program loads into its target by a remote thread at
   LoadLibraryA, without the C run time: its entry, run in the target,
   writes the target's id into the target's mailbox (found through the
   target's own headers). */
#include "process_shared.h"

__declspec(dllimport) HANDLE WINAPI GetModuleHandleA(const char*);
__declspec(dllimport) DWORD WINAPI GetCurrentProcessId(void);

BOOL WINAPI InjectEntry(HANDLE module, DWORD reason, void* reserved) {
  (void)module;
  (void)reserved;
  if (reason != 1) return 1;
  const uint8_t* image = (const uint8_t*)GetModuleHandleA(0);
  const DWORD rva = FindSection(image, 1024, ".mbox");
  if (rva) ((volatile DWORD*)(image + rva))[kMailInjected] = GetCurrentProcessId();
  return 1;
}
