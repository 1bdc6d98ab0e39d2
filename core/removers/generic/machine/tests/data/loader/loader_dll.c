/* A DLL for the loader's tests: exports by name, by ordinal only and
   forwarded (see loader_dll.def), pointers that need relocation, and a
   thread-local callback. */
#include <windows.h>

static int counter = 7;
/* A table of absolute addresses: every entry is a relocation. */
int* pointer_table[4] = {&counter, &counter, &counter, &counter};

__declspec(dllexport) int LoaderAdd(int a, int b) { return a + b + counter; }
__declspec(dllexport) int LoaderValue(void) { return *pointer_table[2]; }
int LoaderHidden(void) { return 42; } /* exported by ordinal only */
int AlphaFirst(void) { return 1; }
int zetaLast(void) { return 2; }

static void NTAPI TlsCallback(PVOID module, DWORD reason, PVOID reserved) {
  (void)module; (void)reason; (void)reserved;
  counter++;
}
#ifdef _WIN64
#pragma comment(linker, "/INCLUDE:_tls_used")
#endif
__attribute__((section(".CRT$XLB"))) PIMAGE_TLS_CALLBACK loader_tls_callback = TlsCallback;

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance; (void)reason; (void)reserved;
  return TRUE;
}
