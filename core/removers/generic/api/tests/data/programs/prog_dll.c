/* The test program's own DLL: one export by name, one reachable only by
   ordinal, and a count of the process attaches its entry point saw, so the
   program can tell whether the loader ran the entry once. */
#include <windows.h>

static volatile LONG attaches;

BOOL WINAPI DllEntry(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) attaches++;
  return TRUE;
}

DWORD ProgMix(DWORD a, DWORD b) { return a * 0x10001u + (b ^ 0x5A5Au); }

LONG ProgAttachCount(void) { return attaches; }

/* Exported without a name: GetProcAddress finds it by ordinal only. */
DWORD ProgSecret(void) { return 0x5EC12E7u; }
