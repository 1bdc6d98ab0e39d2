// A stand-in for a running virus: creates the named objects given on its
// command line ("m:NAME" a mutex, "e:NAME" an event), writes the ready file
// given first, and waits until the stop file appears (at most 60 s). Exit
// code 0 when it ends by itself.
//
// "launch EXITFILE PROGRAM ARGS...": starts PROGRAM with ARGS, waits for it
// (at most 90 s) and writes its exit code as text into EXITFILE, so a test
// sees the code another process ended it with.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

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
  }
  HANDLE ready = CreateFileA(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (ready != INVALID_HANDLE_VALUE) CloseHandle(ready);
  for (int waited = 0; waited < 60000; waited += 50) {
    if (GetFileAttributesA(argv[2]) != INVALID_FILE_ATTRIBUTES) return 0;
    Sleep(50);
  }
  return 0;
}
