/* A DLL of the detach test, built three times (DLL_ID 1, 2, 3). Its TLS
   callback and entry write DLL_ID * 100 + reason (+ 10 for the callback)
   into the program's event list once the program has handed it over
   (SetSink). DLL 1 is the first loaded and so the last to detach: its
   process detach also calls the program's report routine. No C run time. */
#include <windows.h>
#include <stdint.h>

#ifdef __x86_64__
#define STDCALL
#else
#define STDCALL __attribute__((stdcall))
#endif

typedef struct {
  int32_t Count;
  int32_t Events[31];
} Sink;

static volatile Sink* sink;
static void (*report)(void);

void SetSink(volatile Sink* where, void (*done)(void)) {
  sink = where;
  report = done;
}

static void Note(int32_t code) {
  if (!sink) return;
  if (sink->Count < 31) sink->Events[sink->Count] = code;
  sink->Count++;
}

static void STDCALL TlsCallback(void* module, uint32_t reason, void* reserved) {
  (void)module;
  (void)reserved;
  Note(DLL_ID * 100 + 10 + (int32_t)reason);
}
static void* tls_callbacks[] = {(void*)TlsCallback, 0};
ULONG _tls_index;
const IMAGE_TLS_DIRECTORY _tls_used = {0, 0, (ULONG_PTR)&_tls_index, (ULONG_PTR)tls_callbacks, 0, 0};

int STDCALL DetachEntry(void* module, uint32_t reason, void* reserved) {
  (void)module;
  (void)reserved;
  Note(DLL_ID * 100 + (int32_t)reason);
  if (reason == DLL_PROCESS_DETACH && DLL_ID == 1 && report) report();
  return 1;
}
