/* A DLL that a program imports: its TLS callback and its entry log the
   reasons they are called with (0x100 + reason and 0x200 + reason), and so
   does the program's own TLS callback through ImportLog. Built with REFUSE,
   its entry answers FALSE to the process attach. No C run time. */
#include <windows.h>

static volatile LONG log[17];

volatile LONG* ImportLog(void) { return log; }

static void Append(LONG value) {
  if (log[0] < 16) log[1 + log[0]] = value;
  log[0]++;
}

static void WINAPI TlsCallback(void* module, DWORD reason, void* reserved) {
  (void)module;
  (void)reserved;
  Append(0x100 + (LONG)reason);
}
static void* tls_callbacks[] = {(void*)TlsCallback, 0};
ULONG _tls_index;
const IMAGE_TLS_DIRECTORY _tls_used = {0, 0, (ULONG_PTR)&_tls_index, (ULONG_PTR)tls_callbacks, 0, 0};

BOOL WINAPI ImportEntry(void* module, DWORD reason, void* reserved) {
  (void)module;
  (void)reserved;
  Append(0x200 + (LONG)reason);
#ifdef REFUSE
  return reason != DLL_PROCESS_ATTACH;
#else
  return TRUE;
#endif
}
