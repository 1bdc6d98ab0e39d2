/* A program that imports a DLL of its own (import_dll.dll): when its entry
   runs, the DLL's TLS callback and entry have run with DLL_PROCESS_ATTACH,
   and after them the program's own TLS callback. The entry copies the log
   into its ".rslt" section (word 0 the count, then the codes) and exits
   with the count. No C run time. */
#include <windows.h>

__declspec(dllimport) volatile LONG* ImportLog(void);

__attribute__((section(".rslt"), used)) volatile unsigned results[32];

static void WINAPI TlsCallback(void* module, DWORD reason, void* reserved) {
  (void)module;
  (void)reserved;
  volatile LONG* log = ImportLog();
  if (log[0] < 16) log[1 + log[0]] = 0x300 + (LONG)reason;
  log[0]++;
}
static void* tls_callbacks[] = {(void*)TlsCallback, 0};
ULONG _tls_index;
const IMAGE_TLS_DIRECTORY _tls_used = {0, 0, (ULONG_PTR)&_tls_index, (ULONG_PTR)tls_callbacks, 0, 0};

void start(void) {
  volatile LONG* log = ImportLog();
  const LONG n = log[0];
  results[0] = (unsigned)n;
  for (LONG i = 0; i < n && i < 16; ++i) results[1 + i] = (unsigned)log[1 + i];
  ExitProcess(0x40 + (UINT)n);
}
