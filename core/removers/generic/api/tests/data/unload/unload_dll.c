/* A DLL loaded and freed by unload_program.exe. Its entry logs each reason
   it is called with, and its TLS callback logs its reasons too. The detach
   also goes to the program's record (SetSink), since the log of an unloaded
   DLL cannot be read on Windows. ChainDepAttached forwards to
   unload_fwd.FwdDepAttached, which forwards to unload_dep.DepAttached. No C
   run time. */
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
static void* tls_callbacks[] = {(void*)TlsCallback, 0};
uint32_t _tls_index;
typedef struct {
  uintptr_t StartAddressOfRawData;
  uintptr_t EndAddressOfRawData;
  uintptr_t AddressOfIndex;
  uintptr_t AddressOfCallBacks;
  uint32_t SizeOfZeroFill;
  uint32_t Characteristics;
} TlsDirectory;
const TlsDirectory _tls_used = {0, 0, (uintptr_t)&_tls_index, (uintptr_t)tls_callbacks, 0, 0};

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
