/* A goat DLL: an entry point and one export. */
#include <windows.h>

__declspec(dllexport) int GoatValue(void) { return 42; }

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reason;
  (void)reserved;
  return TRUE;
}
