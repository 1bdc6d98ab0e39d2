/* A guest program without the C run time that starts other programs and
   works on them the way droppers and injectors do: CreateProcess of a
   second program by a quoted and an unquoted name with blanks, by an
   application name without extension and by a bare name in the current
   folder, a missing one, one created suspended; then a target that waits:
   opened by its id, asked for its information classes, its memory read
   (its headers, to find its mailbox) and written, a DLL of our own loaded
   in it by a remote thread at LoadLibraryA, created suspended (whose entry marks the target's
   mailbox); then our own process's and thread's information, priorities,
   opens of ids no process has, WinExec and a preset id. What it saw goes
   into its ".rslt" section (the fields of process_program_fields.h); its
   exit code is made from its children's. Built with -DPROBE it first copies
   the second program and the DLL where the steps expect them, and writes
   the record to standard output in hexadecimal (the run under Wine). */
#include <stdint.h>

#include "process_shared.h"

typedef struct {
  DWORD cb;
  void* lpReserved;
  void* lpDesktop;
  void* lpTitle;
  DWORD dw[8];
  uint16_t wShowWindow, cbReserved2;
  void* lpReserved2;
  HANDLE hStdInput, hStdOutput, hStdError;
} STARTUPINFOA;
typedef struct {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
} PROCESS_INFORMATION;
typedef struct {
  ULONG_PTR ExitStatus;  /* an NTSTATUS widened to the pointer size */
  ULONG_PTR PebBaseAddress;
  ULONG_PTR AffinityMask;
  ULONG_PTR BasePriority;
  ULONG_PTR UniqueProcessId;
  ULONG_PTR InheritedFromUniqueProcessId;
} PROCESS_BASIC_INFORMATION;
typedef struct {
  ULONG_PTR ExitStatus;
  ULONG_PTR TebBaseAddress;
  ULONG_PTR UniqueProcess;
  ULONG_PTR UniqueThread;
  ULONG_PTR AffinityMask;
  int32_t Priority;
  int32_t BasePriority;
} THREAD_BASIC_INFORMATION;
typedef DWORD(WINAPI* THREAD_ROUTINE)(void*);

__declspec(dllimport) BOOL WINAPI CreateProcessA(const char*, char*, void*, void*, BOOL, DWORD, void*,
                                                 const char*, STARTUPINFOA*, PROCESS_INFORMATION*);
__declspec(dllimport) BOOL WINAPI CreateProcessW(const WCHAR*, WCHAR*, void*, void*, BOOL, DWORD, void*,
                                                 const WCHAR*, STARTUPINFOA*, PROCESS_INFORMATION*);
__declspec(dllimport) DWORD WINAPI WaitForSingleObject(HANDLE, DWORD);
__declspec(dllimport) BOOL WINAPI GetExitCodeProcess(HANDLE, DWORD*);
__declspec(dllimport) BOOL WINAPI GetExitCodeThread(HANDLE, DWORD*);
__declspec(dllimport) BOOL WINAPI CloseHandle(HANDLE);
__declspec(dllimport) DWORD WINAPI GetLastError(void);
__declspec(dllimport) void WINAPI SetLastError(DWORD);
__declspec(dllimport) DWORD WINAPI ResumeThread(HANDLE);
__declspec(dllimport) HANDLE WINAPI OpenProcess(DWORD, BOOL, DWORD);
__declspec(dllimport) BOOL WINAPI ReadProcessMemory(HANDLE, const void*, void*, uintptr_t, uintptr_t*);
__declspec(dllimport) BOOL WINAPI WriteProcessMemory(HANDLE, void*, const void*, uintptr_t, uintptr_t*);
__declspec(dllimport) void* WINAPI VirtualAllocEx(HANDLE, void*, uintptr_t, DWORD, DWORD);
__declspec(dllimport) HANDLE WINAPI CreateRemoteThread(HANDLE, void*, uintptr_t, THREAD_ROUTINE, void*,
                                                       DWORD, DWORD*);
__declspec(dllimport) HANDLE WINAPI GetModuleHandleA(const char*);
__declspec(dllimport) void* WINAPI GetProcAddress(HANDLE, const char*);
__declspec(dllimport) DWORD WINAPI GetCurrentProcessId(void);
__declspec(dllimport) DWORD WINAPI GetCurrentThreadId(void);
__declspec(dllimport) BOOL WINAPI SetCurrentDirectoryA(const char*);
__declspec(dllimport) DWORD WINAPI GetPriorityClass(HANDLE);
__declspec(dllimport) BOOL WINAPI SetPriorityClass(HANDLE, DWORD);
__declspec(dllimport) int WINAPI GetThreadPriority(HANDLE);
__declspec(dllimport) BOOL WINAPI SetThreadPriority(HANDLE, int);
__declspec(dllimport) DWORD WINAPI WinExec(const char*, DWORD);
__declspec(dllimport) void WINAPI Sleep(DWORD);
__declspec(dllimport) void WINAPI ExitProcess(DWORD);
__declspec(dllimport) NTSTATUS WINAPI NtQueryInformationProcess(HANDLE, DWORD, void*, DWORD, DWORD*);
__declspec(dllimport) NTSTATUS WINAPI NtSetInformationProcess(HANDLE, DWORD, void*, DWORD);
__declspec(dllimport) NTSTATUS WINAPI NtQueryInformationThread(HANDLE, DWORD, void*, DWORD, DWORD*);
#ifdef PROBE
__declspec(dllimport) HANDLE WINAPI GetStdHandle(DWORD);
__declspec(dllimport) BOOL WINAPI WriteFile(HANDLE, const void*, DWORD, DWORD*, void*);
__declspec(dllimport) DWORD WINAPI GetModuleFileNameA(HANDLE, char*, DWORD);
__declspec(dllimport) BOOL WINAPI CreateDirectoryA(const char*, void*);
__declspec(dllimport) BOOL WINAPI RemoveDirectoryA(const char*);
__declspec(dllimport) BOOL WINAPI CopyFileA(const char*, const char*, BOOL);
__declspec(dllimport) BOOL WINAPI DeleteFileA(const char*);
#endif

enum {
#define FIELD(name, text) k##name,
#include "process_program_fields.h"
#undef FIELD
  kFields
};

__attribute__((section(".rslt"), used)) volatile DWORD results[kFields] = {0};

#define PROCESS_ALL_RIGHTS_TO_INJECT (0x2 | 0x8 | 0x10 | 0x20 | 0x400)
#define PROCESS_READ_RIGHTS (0x10 | 0x400)
#define CREATE_SUSPENDED 0x4
#define INFINITE 0xFFFFFFFF

static const char kDllPath[] = CHILD_FOLDER "\\inject.dll";

#ifdef PROBE
#include "probe_report.h"

static char probeDir[520];
static void Concat(char* to, const char* a, const char* b) {
  while (*a) *to++ = *a++;
  while (*b) *to++ = *b++;
  *to = 0;
}
/* The second program and the DLL, where the steps expect them. */
static void PlaceFiles(void) {
  DWORD n = GetModuleFileNameA(0, probeDir, sizeof probeDir);
  while (n && probeDir[n - 1] != '\\') --n;
  probeDir[n] = 0;
  char from[600];
  CreateDirectoryA(CHILD_FOLDER, 0);
  CreateDirectoryA(KID_FOLDER, 0);
  Concat(from, probeDir, "process_child_program_x86_64.exe");
  CopyFileA(from, CHILD_FOLDER "\\child app.exe", 0);
  CopyFileA(from, KID_FOLDER "\\kid.exe", 0);
  Concat(from, probeDir, "process_inject_x86_64.dll");
  CopyFileA(from, kDllPath, 0);
}
static void RemoveFiles(void) {
  /* The WinExec child may still be ending. */
  for (int i = 0; i < 50; ++i) {
    BOOL gone = DeleteFileA(KID_FOLDER "\\kid.exe");
    if (gone || GetLastError() == 2) break;
    Sleep(100);
  }
  DeleteFileA(CHILD_FOLDER "\\child app.exe");
  DeleteFileA(kDllPath);
  RemoveDirectoryA(CHILD_FOLDER);
  RemoveDirectoryA(KID_FOLDER);
}
#endif

static STARTUPINFOA startup;

/* Starts `line` (and `name`) and waits for the child: whether it started,
   the wait's answer and the child's exit code. */
static BOOL Run(const char* name, const char* line, DWORD flags, PROCESS_INFORMATION* pi) {
  static char buffer[300];
  char* b = 0;
  if (line) {
    unsigned i = 0;
    for (; line[i] && i + 1 < sizeof buffer; ++i) buffer[i] = line[i];
    buffer[i] = 0;
    b = buffer;
  }
  startup.cb = sizeof startup;
  SetLastError(0);
  return CreateProcessA(name, b, 0, 0, 0, flags, 0, 0, &startup, pi);
}

static DWORD Finish(PROCESS_INFORMATION* pi, DWORD* wait) {
  DWORD code = 0;
  DWORD w = WaitForSingleObject(pi->hProcess, INFINITE);
  if (wait) *wait = w;
  GetExitCodeProcess(pi->hProcess, &code);
  CloseHandle(pi->hThread);
  CloseHandle(pi->hProcess);
  return code;
}

/* The address of a section of another process's main image, read through
   its PEB and headers. */
static ULONG_PTR RemoteSection(HANDLE process, ULONG_PTR peb, const char* wanted) {
  ULONG_PTR base = 0;
  uint8_t headers[1024];
  if (!ReadProcessMemory(process, (const void*)(peb + 2 * sizeof(void*)), &base, sizeof base, 0) ||
      !ReadProcessMemory(process, (const void*)base, headers, sizeof headers, 0))
    return 0;
  const DWORD rva = FindSection(headers, sizeof headers, wanted);
  return rva ? base + rva : 0;
}

static int ReadWord(HANDLE process, ULONG_PTR address, DWORD* value) {
  return ReadProcessMemory(process, (const void*)address, value, 4, 0);
}

#ifdef __x86_64__
void start(void) {
#else
void __attribute__((cdecl)) start(void) {
#endif
#ifdef PROBE
  PlaceFiles();
#endif
  PROCESS_INFORMATION pi;
  DWORD wait = 0;

  /* A quoted name with blanks, and the same unquoted (CreateProcessW). */
  static const char quoted[] = "\"" CHILD_FOLDER "\\child app.exe\" quoted 1";
  results[kQuotedCreated] = Run(0, quoted, 0, &pi);
  if (results[kQuotedCreated]) {
    results[kQuotedExit] = Finish(&pi, &wait);
    results[kQuotedWait] = wait;
  }
  static const char unquoted[] = CHILD_FOLDER "\\child app.exe unquoted 2";
  WCHAR wide[128];
  unsigned n = 0;
  for (; unquoted[n]; ++n) wide[n] = (uint8_t)unquoted[n];
  wide[n] = 0;
  startup.cb = sizeof startup;
  results[kUnquotedCreated] = CreateProcessW(0, wide, 0, 0, 0, 0, 0, 0, &startup, &pi);
  if (results[kUnquotedCreated]) results[kUnquotedExit] = Finish(&pi, 0);

  /* An application name without extension, no command line. */
  results[kBareNameCreated] = Run(KID_FOLDER "\\kid", 0, 0, &pi);
  results[kBareNameError] = GetLastError();
  if (results[kBareNameCreated]) results[kBareNameExit] = Finish(&pi, 0);

  /* A bare name, found in the current folder with ".exe" added. */
  SetCurrentDirectoryA(KID_FOLDER);
  results[kRelativeCreated] = Run(0, "kid relative 4", 0, &pi);
  if (results[kRelativeCreated]) results[kRelativeExit] = Finish(&pi, 0);
  SetCurrentDirectoryA("C:\\");

  results[kMissingCreated] = Run(0, KID_FOLDER "\\missing.exe", 0, &pi);
  results[kMissingError] = GetLastError();
  results[kMissingFolderCreated] = Run(0, "C:\\NoSuchFolder\\missing.exe", 0, &pi);
  results[kMissingFolderError] = GetLastError();

  /* Suspended: it runs once resumed. */
  results[kSuspendedCreated] = Run(0, "\"" KID_FOLDER "\\kid.exe\" suspended 7", CREATE_SUSPENDED, &pi);
  if (results[kSuspendedCreated]) {
    results[kSuspendedWaitBefore] = WaitForSingleObject(pi.hProcess, 0);
    results[kSuspendedResume] = ResumeThread(pi.hThread);
    results[kSuspendedExit] = Finish(&pi, 0);
  }

  /* The target: it waits until its go word is written. */
  static const char target[] = "\"" CHILD_FOLDER "\\child app.exe\" wait 8";
  results[kTargetCreated] = Run(0, target, 0, &pi);
  HANDLE reader = OpenProcess(PROCESS_READ_RIGHTS, 0, pi.dwProcessId);
  results[kReaderOpened] = reader != 0;
  PROCESS_BASIC_INFORMATION basic;
  DWORD length = 0;
  results[kBasicStatus] = NtQueryInformationProcess(reader, 0, &basic, sizeof basic, &length);
  results[kBasicLength] = length;
  results[kBasicExitStatus] = (DWORD)basic.ExitStatus;
  results[kBasicPebGiven] = basic.PebBaseAddress != 0;
  results[kBasicIdMatches] = basic.UniqueProcessId == pi.dwProcessId;
  results[kBasicParentMatches] = basic.InheritedFromUniqueProcessId == GetCurrentProcessId();
  results[kBasicShortStatus] = NtQueryInformationProcess(reader, 0, &basic, sizeof basic - 1, 0);
  ULONG_PTR port = 7;
  length = 0;
  results[kDebugPortStatus] = NtQueryInformationProcess(reader, 7, &port, sizeof port, &length);
  results[kDebugPortLength] = length;
  results[kDebugPortValue] = (DWORD)port;
  results[kDebugObjectStatus] = NtQueryInformationProcess(reader, 30, &port, sizeof port, 0);
  DWORD flags = 7;
  length = 0;
  results[kDebugFlagsStatus] = NtQueryInformationProcess(reader, 31, &flags, sizeof flags, &length);
  results[kDebugFlagsLength] = length;
  results[kDebugFlagsValue] = flags;

  /* Its mailbox, found through its headers, says when it has started. */
  ULONG_PTR mailbox = RemoteSection(reader, basic.PebBaseAddress, ".mbox");
  DWORD ready = 0;
  for (int i = 0; i < 20000 && mailbox && ReadWord(reader, mailbox + 4 * kMailReady, &ready) && !ready; ++i)
    Sleep(1);
  results[kTargetReady] = ready;
  DWORD word = 0;
  ReadWord(reader, mailbox + 4 * kMailProcessId, &word);
  results[kTargetIdMatches] = word == pi.dwProcessId;
  ReadWord(reader, mailbox + 4 * kMailHash, &word);
  results[kTargetHashMatches] = word == LineHash(target);

  /* Without PROCESS_VM_WRITE and PROCESS_CREATE_THREAD: no writes, no
     threads. */
  DWORD go = 0x55;
  SetLastError(0);
  results[kReaderWrite] = WriteProcessMemory(reader, (void*)(mailbox + 4 * kMailGo), &go, 4, 0);
  results[kReaderWriteError] = GetLastError();
  SetLastError(0);
  results[kReaderThread] = CreateRemoteThread(reader, 0, 0, (THREAD_ROUTINE)(ULONG_PTR)0x1000, 0, 0, 0) != 0;
  results[kReaderThreadError] = GetLastError();
  results[kTargetPriorityClass] = GetPriorityClass(reader);

  /* The injector: our DLL's path into the target, LoadLibraryA run there. */
  HANDLE injector = OpenProcess(PROCESS_ALL_RIGHTS_TO_INJECT, 0, pi.dwProcessId);
  results[kInjectorOpened] = injector != 0;
  void* remote = VirtualAllocEx(injector, 0, 4096, 0x3000, 0x04);
  results[kRemoteAllocated] = remote != 0;
  uintptr_t written = 0;
  results[kRemoteWritten] = WriteProcessMemory(injector, remote, kDllPath, sizeof kDllPath, &written);
  results[kRemoteWrittenCount] = (DWORD)written;
  THREAD_ROUTINE loadLibrary = (THREAD_ROUTINE)GetProcAddress(GetModuleHandleA("kernel32.dll"), "LoadLibraryA");
  DWORD remoteId = 0;
  HANDLE remoteThread = CreateRemoteThread(injector, 0, 0, loadLibrary, remote, CREATE_SUSPENDED, &remoteId);
  results[kRemoteThreadMade] = remoteThread != 0;
  results[kRemoteResumed] = ResumeThread(remoteThread);
  results[kRemoteWait] = WaitForSingleObject(remoteThread, INFINITE);
  /* Its Win32 start address (Wine knows it once the thread has run). */
  ULONG_PTR startAddress = 0;
  results[kRemoteStartStatus] =
      NtQueryInformationThread(remoteThread, 9, &startAddress, sizeof startAddress, 0);
  results[kRemoteStartMatches] = startAddress == (ULONG_PTR)loadLibrary;
  DWORD loaded = 0;
  GetExitCodeThread(remoteThread, &loaded);
  results[kRemoteLoaded] = loaded != 0;
  THREAD_BASIC_INFORMATION thread;
  length = 0;
  results[kRemoteBasicStatus] = NtQueryInformationThread(remoteThread, 0, &thread, sizeof thread, &length);
  results[kRemoteBasicLength] = length;
  results[kRemoteClientIdMatches] =
      thread.UniqueProcess == pi.dwProcessId && thread.UniqueThread == remoteId;
  results[kRemoteExitMatches] = (DWORD)thread.ExitStatus == loaded;
  CloseHandle(remoteThread);
  ReadWord(reader, mailbox + 4 * kMailInjected, &word);
  results[kDllEntryRan] = word == pi.dwProcessId;

  /* Let the target end, and read its exit code both ways. */
  results[kGoWritten] = WriteProcessMemory(injector, (void*)(mailbox + 4 * kMailGo), &go, 4, 0);
  results[kTargetWait] = WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(reader, &code);
  results[kTargetExitByReader] = code;
  results[kTargetExit] = Finish(&pi, 0);
  NtQueryInformationProcess(reader, 0, &basic, sizeof basic, 0);
  results[kTargetEndedStatus] = (DWORD)basic.ExitStatus;
  CloseHandle(injector);
  CloseHandle(reader);

  /* Our own process and thread. */
  results[kOwnBasicStatus] = NtQueryInformationProcess((HANDLE)(intptr_t)-1, 0, &basic, sizeof basic, 0);
  results[kOwnIdMatches] = basic.UniqueProcessId == GetCurrentProcessId();
  results[kOwnDebugPort] = NtQueryInformationProcess((HANDLE)(intptr_t)-1, 7, &port, sizeof port, 0) | port;
  results[kOwnDebugObject] = NtQueryInformationProcess((HANDLE)(intptr_t)-1, 30, &port, sizeof port, 0);
  NtQueryInformationProcess((HANDLE)(intptr_t)-1, 31, &flags, sizeof flags, 0);
  results[kOwnDebugFlags] = flags;
  length = 0;
  results[kOwnThreadStatus] = NtQueryInformationThread((HANDLE)(intptr_t)-2, 0, &thread, sizeof thread, &length);
  results[kOwnThreadLength] = length;
  results[kOwnTebMatches] = thread.TebBaseAddress == (ULONG_PTR)CurrentTeb();
  results[kOwnClientIdMatches] =
      thread.UniqueProcess == GetCurrentProcessId() && thread.UniqueThread == GetCurrentThreadId();
  NtQueryInformationThread((HANDLE)(intptr_t)-2, 9, &startAddress, sizeof startAddress, 0);
  results[kOwnStartMatches] = startAddress == (ULONG_PTR)&start;
  DWORD last = 7;
  results[kAmILastStatus] = NtQueryInformationThread((HANDLE)(intptr_t)-2, 12, &last, sizeof last, 0);
  results[kAmILast] = last;
  DWORD mode = 1;
  results[kErrorModeSet] = NtSetInformationProcess((HANDLE)(intptr_t)-1, 12, &mode, sizeof mode);
  mode = 7;
  NtQueryInformationProcess((HANDLE)(intptr_t)-1, 12, &mode, sizeof mode, 0);
  results[kErrorModeRead] = mode;

  /* Priorities. */
  results[kPriorityClassBefore] = GetPriorityClass((HANDLE)(intptr_t)-1);
  results[kPriorityClassSet] = SetPriorityClass((HANDLE)(intptr_t)-1, 0x4000);
  results[kPriorityClassAfter] = GetPriorityClass((HANDLE)(intptr_t)-1);
  SetLastError(0);
  results[kPriorityClassBad] = SetPriorityClass((HANDLE)(intptr_t)-1, 1);
  results[kPriorityClassBadError] = GetLastError();
  SetPriorityClass((HANDLE)(intptr_t)-1, 0x20);
  results[kThreadPrioritySet] = SetThreadPriority((HANDLE)(intptr_t)-2, 15);
  results[kThreadPriorityHigh] = GetThreadPriority((HANDLE)(intptr_t)-2);
  SetThreadPriority((HANDLE)(intptr_t)-2, -2);
  results[kThreadPriorityLow] = GetThreadPriority((HANDLE)(intptr_t)-2);
  SetThreadPriority((HANDLE)(intptr_t)-2, 0);
  SetLastError(0);
  results[kThreadPriorityBad] = GetThreadPriority((HANDLE)(uintptr_t)0x7000);
  results[kThreadPriorityBadError] = GetLastError();

  /* Ids no process has. */
  SetLastError(0);
  results[kOpenZero] = OpenProcess(0x400, 0, 0) != 0;
  results[kOpenZeroError] = GetLastError();
  SetLastError(0);
  results[kOpenUnknown] = OpenProcess(0x400, 0, 0x7FFFFFF0) != 0;
  results[kOpenUnknownError] = GetLastError();

  /* A program started without handles, and a well-known process id. */
  results[kWinExecStarted] = WinExec(KID_FOLDER "\\kid.exe winexec 9", 0) > 31;
  HANDLE preset = OpenProcess(0x400, 0, 36);
  results[kPresetOpened] = preset != 0;
  if (preset) CloseHandle(preset);

  results[kMarker] = 0x600DF00D;
#ifdef PROBE
  Report(results, kFields);
  RemoveFiles();
#endif
  ExitProcess((results[kQuotedExit] + results[kSuspendedExit] + results[kTargetExit]) % 200 + 1);
}
