/* A DLL loaded and freed by unload_program.exe. Its entry logs each reason
   it is called with, and its TLS callback logs its reasons too. The detach
   also goes to the program's record (SetSink), since the log of an unloaded
   DLL cannot be read on Windows. ChainDepAttached forwards to
   unload_fwd.FwdDepAttached, which forwards to unload_dep.DepAttached. No C
   run time. */
#include <windows.h>

#include "unload_shared.h"

static volatile Log log;
static volatile int32_t* sink;

volatile Log* UnloadLog(void) { return &log; }
void SetSink(volatile int32_t* where) { sink = where; }

static void STDCALL TlsCallback(void* module, uint32_t reason, void* reserved) {
  (void)module;
  (void)reserved;
  if (log.TlsCount < 8) log.TlsReasons[log.TlsCount] = (int32_t)reason;
  log.TlsCount++;
}
/* The TLS directory the linker points the image at (no C run time
   provides one). */
static void* tls_callbacks[] = {(void*)TlsCallback, 0};
ULONG _tls_index;
const IMAGE_TLS_DIRECTORY _tls_used = {0, 0, (ULONG_PTR)&_tls_index, (ULONG_PTR)tls_callbacks, 0, 0};

int STDCALL UnloadEntry(void* module, uint32_t reason, void* reserved) {
  (void)module;
  (void)reserved;
  if (log.Count < 8) log.Reasons[log.Count] = (int32_t)reason;
  log.Count++;
  if (reason == 0 && sink) {
    sink[0] = (int32_t)reason + 100;
    sink[1]++;
  }
  return 1;
}
