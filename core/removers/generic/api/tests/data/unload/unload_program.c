/* Loads unload_dll.dll and reads what its entry logged; resolves its
   export that forwards through unload_fwd.dll to unload_dep.dll (one call
   loads both) and asks both whether their entries ran; turns off the DLL's
   thread calls, frees it (its detach lands in this program's record) and
   tries the calls on handles that name nothing; records everything in its
   ".rslt" section and ends at an export the tests name. No C run time. */
#include "unload_shared.h"

typedef struct {
  uint64_t Module;
  int32_t AttachReasons[8];   /* the DLL's log after LoadLibrary */
  int32_t AttachCount;
  int32_t TlsAtLoad;
  int32_t ChainDep;           /* the forwarded export's answer: the last DLL's attaches */
  int32_t FwdAttached;        /* the middle DLL's attaches */
  int32_t DepSawFwd;          /* the middle DLL's attaches when the last one's entry ran */
  int32_t Disable;
  int32_t Free;
  int32_t Detach[2];          /* what the DLL's detach wrote here */
  int32_t CountAfterFree;     /* the DLL's own count, its memory still mapped here */
  int32_t SecondLoadCount;
  int32_t FreeTwice[2];
  int32_t FreeBad, FreeBadError;
  int32_t DisableBad, DisableBadError;
  uint64_t DataModule;
  int32_t FreeData;
  int32_t Marker;
} Results;

__attribute__((section(".rslt"), used)) volatile Results results = {0};

typedef void* HMOD;
__declspec(dllimport) HMOD STDCALL LoadLibraryA(const char* name);
__declspec(dllimport) HMOD STDCALL LoadLibraryExA(const char* name, void* file, uint32_t flags);
__declspec(dllimport) HMOD STDCALL GetModuleHandleA(const char* name);
__declspec(dllimport) void* STDCALL GetProcAddress(HMOD module, const char* name);
__declspec(dllimport) int STDCALL FreeLibrary(HMOD module);
__declspec(dllimport) int STDCALL DisableThreadLibraryCalls(HMOD module);
__declspec(dllimport) uint32_t STDCALL GetLastError(void);
__declspec(dllimport) void STDCALL SetLastError(uint32_t error);
// An export the machine never answers: the run stops there.
__declspec(dllimport) uintptr_t STDCALL GetLargePageMinimum(void);

typedef volatile Log* (*LogFn)(void);
typedef void (*SinkFn)(volatile int32_t*);
typedef int32_t (*CountFn)(void);

#ifdef __x86_64__
void start(void) {
#else
void __attribute__((cdecl)) start(void) {
#endif
  HMOD dll = LoadLibraryA("unload_dll.dll");
  results.Module = (uint64_t)(uintptr_t)dll;
  if (dll) {
    volatile Log* log = ((LogFn)GetProcAddress(dll, "UnloadLog"))();
    for (int i = 0; i < 8; ++i) results.AttachReasons[i] = log->Reasons[i];
    results.AttachCount = log->Count;
    results.TlsAtLoad = log->TlsCount;
    CountFn chained = (CountFn)GetProcAddress(dll, "ChainDepAttached");
    results.ChainDep = chained ? chained() : -1;
    HMOD fwd = GetModuleHandleA("unload_fwd.dll");
    results.FwdAttached = fwd ? ((CountFn)GetProcAddress(fwd, "FwdAttached"))() : -1;
    HMOD dep = GetModuleHandleA("unload_dep.dll");
    results.DepSawFwd = dep ? ((CountFn)GetProcAddress(dep, "DepSawFwd"))() : -2;
    ((SinkFn)GetProcAddress(dll, "SetSink"))(results.Detach);
    results.Disable = DisableThreadLibraryCalls(dll);
    /* A second reference: the first free does not detach. */
    HMOD again = LoadLibraryA("unload_dll.dll");
    results.SecondLoadCount = log->Count;
    results.FreeTwice[0] = FreeLibrary(again);
    results.FreeTwice[1] = results.Detach[1];
    results.Free = FreeLibrary(dll);
    results.CountAfterFree = log->Count;
  }
  SetLastError(0);
  results.FreeBad = FreeLibrary((HMOD)(uintptr_t)0x12340000);
  results.FreeBadError = (int32_t)GetLastError();
  SetLastError(0);
  results.DisableBad = DisableThreadLibraryCalls((HMOD)(uintptr_t)0x12340000);
  results.DisableBadError = (int32_t)GetLastError();
  HMOD data = LoadLibraryExA("unload_dep.dll", 0, 2);
  results.DataModule = (uint64_t)(uintptr_t)data;
  results.FreeData = data ? FreeLibrary(data) : -1;
  results.Marker = 0x600DF00D;
  GetLargePageMinimum();
  for (;;) {
  }
}
