/* Loads detach_1.dll and detach_2.dll, turns off the second one's thread
   calls, and starts a worker thread that loads detach_3.dll and leaves
   through FreeLibraryAndExitThread(detach_3, 7); then ends with
   ExitProcess(33). The DLLs write their TLS callbacks' and entries' calls
   into this program's ".rslt" record. Built with -DPROBE, the record is
   written to standard output from the last detach (the Wine oracle). No C
   run time. */
#include <windows.h>
#include <stdint.h>

typedef struct {
  int32_t Count;
  int32_t Events[31];
} Sink;

typedef struct {
  Sink Sink;
  int32_t Loaded; /* the three DLLs loaded: 1 + 2 + 4 */
  int32_t Disable;
  int32_t Wait;
  int32_t WorkerExit;
  int32_t EventsBeforeExit;
  int32_t Marker;
} Results;

__attribute__((section(".rslt"), used)) volatile Results results = {0};

typedef void (*SetSinkFn)(volatile Sink*, void (*)(void));

static void Report(void) {
#ifdef PROBE
  char line[16];
  DWORD written;
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  for (int32_t i = 0; i < results.Sink.Count && i < 31; ++i) {
    int32_t v = results.Sink.Events[i], n = 0;
    char digits[12];
    do digits[n++] = (char)('0' + v % 10); while ((v /= 10) && n < 11);
    for (int32_t k = 0; k < n; ++k) line[k] = digits[n - 1 - k];
    line[n] = '\n';
    WriteFile(out, line, (DWORD)n + 1, &written, 0);
  }
#endif
}

static int Hand(HMODULE dll) {
  SetSinkFn set = dll ? (SetSinkFn)GetProcAddress(dll, "SetSink") : 0;
  if (!set) return 0;
  set(&results.Sink, Report);
  return 1;
}

static DWORD WINAPI Worker(void* arg) {
  (void)arg;
  HMODULE dll = LoadLibraryA("detach_3.dll");
  if (Hand(dll)) results.Loaded |= 4;
  FreeLibraryAndExitThread(dll, 7);
  return 1;
}

#ifdef __x86_64__
void start(void) {
#else
void __attribute__((cdecl)) start(void) {
#endif
  HMODULE one = LoadLibraryA("detach_1.dll");
  HMODULE two = LoadLibraryA("detach_2.dll");
  results.Loaded = Hand(one) | Hand(two) << 1;
  results.Disable = DisableThreadLibraryCalls(two);
  DWORD id = 0;
  HANDLE worker = CreateThread(0, 0, Worker, 0, 0, &id);
  results.Wait = (int32_t)WaitForSingleObject(worker, INFINITE);
  DWORD code = 0;
  GetExitCodeThread(worker, &code);
  results.WorkerExit = (int32_t)code;
  results.EventsBeforeExit = results.Sink.Count;
  results.Marker = 0x600DF00D;
  ExitProcess(33);
}
