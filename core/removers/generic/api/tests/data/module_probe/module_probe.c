/* The module probe: one sequence of module, export-address, unload and
   resource calls, each recorded as {answer, last error} in the ".rslt"
   section. Built twice from this file: with the C run time for Wine, where
   it prints the record (one line per step), and without it for the
   emulated machine, where it ends at an export the tests name and the
   tests read the record from guest memory. The last error is set to a
   marker before each step, so a step that sets none shows the marker. */
#include <stdint.h>
#include <windows.h>

#define PROBE_STEPS 40
#define ERROR_MARKER 0xDEADu

/* Answers as the record keeps them: 0 for NULL/FALSE, 1 for a handle or
   TRUE, 3 for an odd (data-file) handle, or the number itself. */
typedef struct {
  int32_t Answer[PROBE_STEPS];
  uint32_t Error[PROBE_STEPS];
  uint32_t Count;
  uint32_t Marker;
} Results;

__attribute__((section(".rslt"), used)) volatile Results results = {{0}, {0}, 0, 0};

static void Record(int32_t answer) {
  uint32_t i = results.Count;
  if (i < PROBE_STEPS) {
    results.Answer[i] = answer;
    results.Error[i] = GetLastError();
  }
  results.Count = i + 1;
  SetLastError(ERROR_MARKER);
}
static int32_t Handle(const void* h) { return h == 0 ? 0 : (((uintptr_t)h & 1) ? 3 : 1); }

static void Probe(void) {
  HMODULE k32 = GetModuleHandleA("kernel32.dll");
  HMODULE bad = (HMODULE)(uintptr_t)0x12340000;
  HMODULE out = 0;
  char path[MAX_PATH];
  char small[8];
  SetLastError(ERROR_MARKER);
  /* 0-3: module handles */
  Record(Handle(GetModuleHandleA("nosuchmodule.dll")));
  Record(Handle(GetModuleHandleA("kernel32")));
  Record(Handle(GetModuleHandleA(NULL)));
  Record(Handle(GetModuleHandleA("ntdll.dll")));
  /* 4-10: export addresses */
  Record(Handle((void*)GetProcAddress(k32, "NoSuchExportOfKernel32")));
  Record(Handle((void*)GetProcAddress(k32, (LPCSTR)(uintptr_t)0xFFFF)));
  Record(Handle((void*)GetProcAddress(k32, "VirtualAlloc")));
  Record(Handle((void*)GetProcAddress(bad, "VirtualAlloc")));
  Record(Handle((void*)GetProcAddress(k32, "")));
  Record(Handle((void*)GetProcAddress(k32, "virtualalloc")));
  Record(Handle((void*)GetProcAddress((HMODULE)((char*)k32 + 0x100), "VirtualAlloc")));
  /* 11-13: unloading what names no module */
  Record(FreeLibrary(bad));
  Record(DisableThreadLibraryCalls(bad));
  Record(FreeLibrary((HMODULE)((char*)k32 + 0x100)));
  /* 14-19: GetModuleHandleEx */
  out = (HMODULE)(uintptr_t)1;
  Record(GetModuleHandleExA(3, "kernel32.dll", &out));
  Record(Handle(out));
  Record(GetModuleHandleExA(0, "kernel32.dll", NULL));
  Record(GetModuleHandleExA(0, "nosuchmodule.dll", &out));
  Record(GetModuleHandleExA(4, (LPCSTR)((char*)k32 + 0x100), &out));
  Record(GetModuleHandleExA(4, (LPCSTR)k32, &out));
  /* 20-24: file names */
  Record((int32_t)GetModuleFileNameA(NULL, small, 5));
  Record(small[4] == 0 ? 1 : 0);
  Record((int32_t)GetModuleFileNameA(NULL, small, 0));
  Record((int32_t)GetModuleFileNameA(bad, path, sizeof path));
  Record(GetModuleFileNameA(NULL, path, sizeof path) > 5 ? 1 : 0);
  /* 25-32: resources of this program, and as a data file */
  Record(Handle(FindResourceA(NULL, MAKEINTRESOURCEA(101), MAKEINTRESOURCEA(10))));
  Record(Handle(FindResourceA(NULL, MAKEINTRESOURCEA(999), MAKEINTRESOURCEA(10))));
  Record(Handle(FindResourceA(NULL, MAKEINTRESOURCEA(101), MAKEINTRESOURCEA(77))));
  Record(Handle(FindResourceA(NULL, "#101", MAKEINTRESOURCEA(10))));
  {
    HMODULE data = LoadLibraryExA(path, NULL, LOAD_LIBRARY_AS_DATAFILE);
    Record(Handle(data));
    HRSRC info = data ? FindResourceA(data, MAKEINTRESOURCEA(101), MAKEINTRESOURCEA(10)) : 0;
    const char* bytes = info ? (const char*)LockResource(LoadResource(data, info)) : 0;
    Record(bytes && SizeofResource(data, info) == 12 && bytes[0] == 'p' && bytes[11] == '!' ? 1 : 0);
    Record(Handle((void*)GetProcAddress(data, "VirtualAlloc")));
    Record(data ? FreeLibrary(data) : -1);
  }
  /* 33-34: loading what is not there */
  Record(Handle(LoadLibraryA("nosuchlibrary_probe.dll")));
  Record(Handle(LoadLibraryExA("C:\\nosuchfolder\\nosuch.dll", NULL, LOAD_LIBRARY_AS_DATAFILE)));
  /* 35-38: the string table */
  Record(LoadStringA(NULL, 16, path, sizeof path));
  Record(LoadStringA(NULL, 16, small, 4) == 3 && small[3] == 0 ? 1 : 0);
  Record(LoadStringA(NULL, 100, path, sizeof path));
  Record(LoadStringW(NULL, 16, (LPWSTR)path, 0));
  results.Marker = 0x600DF00Du;
}

#ifdef PROBE_PRINT
#include <stdio.h>
int main(void) {
  Probe();
  for (uint32_t i = 0; i < results.Count && i < PROBE_STEPS; ++i)
    printf("%u %d %lu\n", i, (int)results.Answer[i], (unsigned long)results.Error[i]);
  return 0;
}
#else
void start(void) {
  Probe();
  GetLargePageMinimum();  // the machine never answers it: the run stops there
  for (;;) {
  }
}
#endif
