// A stand-in for a running virus: creates the named objects given on its
// command line ("m:NAME" a mutex, "e:NAME" an event), writes the ready file
// given first, and waits until the stop file appears (at most 60 s). Exit
// code 0 when it ends by itself. "x:entry" points its own image's entry
// point, in its mapped headers, at code a family's check looks for;
// "x:dll" marks its mapped image a DLL as well.
//
// "launch EXITFILE PROGRAM ARGS...": starts PROGRAM with ARGS, waits for it
// (at most 90 s) and writes its exit code as text into EXITFILE, so a test
// sees the code another process ended it with.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The entry code the check of the running worm looks for: a compiler's
// start-up code, then 38 bytes on the call to GetVersion and what follows
// (wildcards as 0).
unsigned char LuderEntry[80] = {
    0x55, 0x8B, 0xEC, 0x6A, 0xFF, 0x68, 0xB8, 0x70, 0x40, 0x00, 0x68, 0xD8, 0x3E, 0x40, 0x00, 0x64,
    0xA1, 0x00, 0x00, 0x00, 0x00, 0x50, 0x64, 0x89, 0x25, 0x00, 0x00, 0x00, 0x00, 0x83, 0xEC, 0x58,
    0x53, 0x56, 0x57, 0x89, 0x65, 0xE8, 0xFF, 0x15, 0x00, 0x00, 0x40, 0x00, 0x33, 0xD2, 0x8A, 0xD4,
    0x89, 0x15, 0x00, 0x00, 0x41, 0x00, 0x8B, 0xC8, 0x81, 0xE1, 0xFF, 0x00, 0x00, 0x00, 0x89, 0x0D,
    0x00, 0x00, 0x41, 0x00, 0xC1, 0xE1};

// Rewrites the mapped headers: entry point at LuderEntry, DLL flag when asked.
bool RewriteHeaders(bool entry, bool dll) {
  auto* base = reinterpret_cast<unsigned char*>(GetModuleHandleA(nullptr));
  DWORD old = 0;
  if (!VirtualProtect(base, 0x1000, PAGE_READWRITE, &old)) return false;
  LONG lfanew = 0;
  std::memcpy(&lfanew, base + 0x3C, sizeof lfanew);
  unsigned char* nt = base + lfanew;
  if (entry) {
    const DWORD rva = static_cast<DWORD>(LuderEntry - base);
    std::memcpy(nt + 0x28, &rva, sizeof rva);
  }
  if (dll) nt[4 + 19] |= 0x20;  // IMAGE_FILE_DLL, high byte of Characteristics
  return VirtualProtect(base, 0x1000, old, &old) != 0;
}

int Launch(int argc, char** argv) {
  if (argc < 4) return 2;
  std::string line = std::string("\"") + argv[3] + "\"";
  for (int i = 4; i < argc; ++i) line += std::string(" \"") + argv[i] + "\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(argv[3], line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
    return 4;
  DWORD code = 999;
  if (WaitForSingleObject(process.hProcess, 90000) == WAIT_OBJECT_0) GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  FILE* out = std::fopen(argv[2], "w");
  if (!out) return 5;
  std::fprintf(out, "%lu\n", static_cast<unsigned long>(code));
  std::fclose(out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "launch") == 0) return Launch(argc, argv);
  if (argc < 3) return 2;
  for (int i = 3; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] == 'm' && arg[1] == ':') CreateMutexA(nullptr, FALSE, arg + 2);
    if (arg[0] == 'e' && arg[1] == ':') CreateEventA(nullptr, TRUE, FALSE, arg + 2);
    if (std::strcmp(arg, "x:entry") == 0 && !RewriteHeaders(true, false)) return 6;
    if (std::strcmp(arg, "x:dll") == 0 && !RewriteHeaders(false, true)) return 6;
  }
  HANDLE ready = CreateFileA(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (ready != INVALID_HANDLE_VALUE) CloseHandle(ready);
  for (int waited = 0; waited < 60000; waited += 50) {
    if (GetFileAttributesA(argv[2]) != INVALID_FILE_ATTRIBUTES) return 0;
    Sleep(50);
  }
  return 0;
}
