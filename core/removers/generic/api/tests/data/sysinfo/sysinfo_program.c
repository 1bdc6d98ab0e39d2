/* A guest program without the C run time that looks at the system it runs
   on the way malware fingerprints a machine and hunts for processes: the
   version and system information, the computer name, the clocks and the
   calendar conversions, the system process list, Toolhelp walks of the
   processes (by name too), threads, modules and heaps, psapi's lists and
   names, the shell folders and command lines; then it starts a second
   program through ShellExecute and ShellExecuteEx (and fails to start one
   that is not there), and debugs another run of it until its end. What it
   saw goes into its ".rslt" section (the fields of
   sysinfo_program_fields.h). Built with -DPROBE it first copies the second
   program where the steps expect it, and writes the record to standard
   output in hexadecimal (the run under Wine). */
#define PSAPI_VERSION 1
#include <windows.h>
#include <winternl.h>
#include <tlhelp32.h>
#include <psapi.h>
#include <shellapi.h>
#include <shlobj.h>

#define CHILD_DIR "C:\\PurgixSysinfo"
#define CHILD_PATH CHILD_DIR "\\child app.exe"

enum {
#define FIELD(name, text) k##name,
#include "sysinfo_program_fields.h"
#undef FIELD
  kFields
};

__attribute__((section(".rslt"), used)) volatile DWORD results[kFields] = {0};

#ifdef PROBE
#include "probe_report.h"
static void PlaceFiles(void) {
  static char from[600];
  DWORD n = GetModuleFileNameA(0, from, 500);
  while (n && from[n - 1] != '\\') --n;
  const char name[] = "..\\api_processes\\process_child_program_x86_64.exe";
  for (unsigned i = 0; i < sizeof name; ++i) from[n + i] = name[i];
  CreateDirectoryA(CHILD_DIR, 0);
  CopyFileA(from, CHILD_PATH, 0);
}
static void RemoveFiles(void) {
  for (int i = 0; i < 50 && !DeleteFileA(CHILD_PATH) && GetLastError() != 2; ++i) Sleep(100);
  RemoveDirectoryA(CHILD_DIR);
}
#endif

static char Lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c + 32) : c; }
static int SameText(const char* a, const char* b) {
  for (; *a && Lower(*a) == Lower(*b); ++a, ++b) {
  }
  return Lower(*a) == Lower(*b);
}
static int SameWide(const WCHAR* a, const char* b) {
  for (; *a && *a < 128 && Lower((char)*a) == Lower(*b); ++a, ++b) {
  }
  return *a == 0 && *b == 0;
}
static int EndsWith(const WCHAR* text, const char* tail) {
  unsigned n = 0, m = 0;
  while (text[n]) ++n;
  while (tail[m]) ++m;
  return n >= m && SameWide(text + n - m, tail);
}
static const char* LastPart(const char* path) {
  const char* name = path;
  for (; *path; ++path)
    if (*path == '\\') name = path + 1;
  return name;
}

static char image[MAX_PATH];      /* our image's path */
static const char* imageName;     /* its last part */

static void Version(void) {
  results[kVersion] = GetVersion();
  static OSVERSIONINFOA a;
  a.dwOSVersionInfoSize = sizeof a;
  results[kVersionExA] = GetVersionExA(&a);
  results[kVersionMajorMinor] = a.dwMajorVersion << 8 | a.dwMinorVersion;
  results[kVersionBuild] = a.dwBuildNumber;
  results[kVersionPlatform] = a.dwPlatformId;
  results[kVersionServicePack] = SameText(a.szCSDVersion, "Service Pack 2");
  a.dwOSVersionInfoSize = 152;
  SetLastError(0);
  results[kVersionExBadSize] = GetVersionExA(&a);
  results[kVersionExBadSizeError] = GetLastError();
  static OSVERSIONINFOEXW w;
  w.dwOSVersionInfoSize = sizeof w;
  results[kVersionExW] = GetVersionExW((OSVERSIONINFOW*)&w);
  results[kVersionServicePackMajor] = w.wServicePackMajor;
  results[kVersionProductType] = w.wProductType;
}

static void SystemInformation(void) {
  static SYSTEM_INFO s, n;
  GetSystemInfo(&s);
  GetNativeSystemInfo(&n);
  results[kPageSize] = s.dwPageSize;
  results[kGranularity] = s.dwAllocationGranularity;
  results[kMinimumAddress] = (DWORD)(ULONG_PTR)s.lpMinimumApplicationAddress;
  results[kSomeProcessors] = s.dwNumberOfProcessors >= 1 && s.dwActiveProcessorMask != 0;
  results[kNativeSameAsSystem] = n.dwNumberOfProcessors == s.dwNumberOfProcessors &&
                                 n.wProcessorLevel == s.wProcessorLevel &&
                                 n.wProcessorRevision == s.wProcessorRevision;
}

static void ComputerName(void) {
  static char name[64], env[64];
  DWORD size = 1;
  SetLastError(0);
  results[kComputerNameShort] = GetComputerNameA(name, &size);
  results[kComputerNameShortError] = GetLastError();
  const DWORD asked = size;
  size = sizeof name;
  results[kComputerNameOk] = GetComputerNameA(name, &size);
  results[kComputerNameSizeNeeded] = asked == size + 1;
  GetEnvironmentVariableA("COMPUTERNAME", env, sizeof env);
  results[kComputerNameMatchesEnvironment] = SameText(name, env);
}

static void Clocks(void) {
  const DWORD first = GetTickCount();
  Sleep(20);
  results[kTickRises] = GetTickCount() >= first;
  static SYSTEMTIME st, back;
  st.wYear = 2004, st.wMonth = 8, st.wDay = 7, st.wHour = 12, st.wMinute = 34, st.wSecond = 56;
  st.wMilliseconds = 789;
  FILETIME ft;
  results[kFileTimeOk] = SystemTimeToFileTime(&st, &ft);
  results[kFileTimeLow] = ft.dwLowDateTime;
  results[kFileTimeHigh] = ft.dwHighDateTime;
  FileTimeToSystemTime(&ft, &back);
  results[kSystemTimeBack] = back.wYear == 2004 && back.wMonth == 8 && back.wDay == 7 && back.wDayOfWeek == 6 &&
                             back.wHour == 12 && back.wMinute == 34 && back.wSecond == 56 &&
                             back.wMilliseconds == 789;
  st.wYear = 1900, st.wMonth = 2, st.wDay = 29;
  SetLastError(0);
  results[kBadDateOk] = SystemTimeToFileTime(&st, &ft);
  results[kBadDateError] = GetLastError();
  /* DOS times count two seconds: an even second, and 57.5 s. */
  st.wYear = 2004, st.wMonth = 8, st.wDay = 7, st.wMilliseconds = 0;
  SystemTimeToFileTime(&st, &ft);
  WORD date = 0, time = 0;
  results[kDosEvenOk] = FileTimeToDosDateTime(&ft, &date, &time);
  results[kDosEvenDate] = date;
  results[kDosEvenTime] = time;
  st.wSecond = 57, st.wMilliseconds = 500;
  SystemTimeToFileTime(&st, &ft);
  FileTimeToDosDateTime(&ft, &date, &time);
  results[kDosOddTime] = time;
  st.wYear = 1979, st.wMonth = 6, st.wDay = 1, st.wMilliseconds = 0;
  SystemTimeToFileTime(&st, &ft);
  SetLastError(0);
  results[kDosEarlyOk] = FileTimeToDosDateTime(&ft, &date, &time);
  results[kDosEarlyError] = GetLastError();
}

static void SystemProcessList(void) {
  static BYTE small[16];
  ULONG needed = 0;
  results[kListLengthStatus] = (DWORD)NtQuerySystemInformation(SystemProcessInformation, small, sizeof small, &needed);
  results[kListLengthGiven] = needed > sizeof small;
  const ULONG size = 512 * 1024;
  BYTE* buffer = VirtualAlloc(0, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  results[kListStatus] = (DWORD)NtQuerySystemInformation(SystemProcessInformation, buffer, size, &needed);
  if (results[kListStatus] != 0) return;
  const SYSTEM_PROCESS_INFORMATION* first = (const SYSTEM_PROCESS_INFORMATION*)buffer;
  results[kListFirstIdle] = first->UniqueProcessId == 0;
  for (const BYTE* at = buffer;;) {
    const SYSTEM_PROCESS_INFORMATION* p = (const SYSTEM_PROCESS_INFORMATION*)at;
    if ((ULONG_PTR)p->UniqueProcessId == GetCurrentProcessId()) {
      results[kListHasSelf] = 1;
      results[kListSelfThreads] = p->NumberOfThreads;
      results[kListSelfName] = p->ImageName.Buffer && SameWide(p->ImageName.Buffer, imageName);
      const SYSTEM_THREAD_INFORMATION* t = (const SYSTEM_THREAD_INFORMATION*)(p + 1);
      results[kListSelfThreadId] = p->NumberOfThreads >= 1 &&
                                   (ULONG_PTR)t->ClientId.UniqueThread == GetCurrentThreadId() &&
                                   (ULONG_PTR)t->ClientId.UniqueProcess == GetCurrentProcessId();
    }
    if (!p->NextEntryOffset) break;
    at += p->NextEntryOffset;
  }
  VirtualFree(buffer, 0, MEM_RELEASE);
}

static void ToolhelpProcesses(void) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  results[kSnapProcessOk] = snapshot != INVALID_HANDLE_VALUE;
  static PROCESSENTRY32 e;
  e.dwSize = sizeof e - 1;
  SetLastError(0);
  results[kProcessShortSize] = Process32First(snapshot, &e);
  results[kProcessShortSizeError] = GetLastError();
  e.dwSize = sizeof e;
  results[kProcessFirstOk] = Process32First(snapshot, &e);
  static char selfName[MAX_PATH];
  for (BOOL more = results[kProcessFirstOk]; more; more = Process32Next(snapshot, &e)) {
    if (e.th32ProcessID == GetCurrentProcessId()) {
      results[kProcessHasSelf] = 1;
      results[kProcessSelfThreads] = e.cntThreads;
      for (unsigned i = 0; i < MAX_PATH; ++i) selfName[i] = e.szExeFile[i];
    }
    if (SameText(e.szExeFile, "explorer.exe")) results[kProcessFindsExplorer] = 1;
    if (SameText(e.szExeFile, "csrss.exe")) results[kProcessFindsCsrss] = 1;
  }
  results[kProcessEndError] = GetLastError();
  static PROCESSENTRY32W w;
  w.dwSize = sizeof w;
  for (BOOL more = Process32FirstW(snapshot, &w); more; more = Process32NextW(snapshot, &w))
    if (w.th32ProcessID == GetCurrentProcessId()) results[kProcessWideMatches] = SameWide(w.szExeFile, selfName);
  CloseHandle(snapshot);
}

static void ToolhelpThreadsModulesHeaps(void) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  results[kSnapThreadOk] = snapshot != INVALID_HANDLE_VALUE;
  static THREADENTRY32 t;
  t.dwSize = 32;
  SetLastError(0);
  results[kThreadWrongSize] = Thread32First(snapshot, &t);
  results[kThreadWrongSizeError] = GetLastError();
  t.dwSize = sizeof t;
  for (BOOL more = Thread32First(snapshot, &t); more; more = Thread32Next(snapshot, &t))
    if (t.th32OwnerProcessID == GetCurrentProcessId()) ++results[kThreadsOfSelf];
  CloseHandle(snapshot);

  snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
  results[kSnapModuleOk] = snapshot != INVALID_HANDLE_VALUE;
  static MODULEENTRY32 m;
  m.dwSize = sizeof m;
  HMODULE self = GetModuleHandleA(0);
  if (Module32First(snapshot, &m)) {
    results[kModuleFirstIsImage] = m.hModule == self && m.modBaseAddr == (BYTE*)self;
    results[kModuleFirstProcess] = m.th32ProcessID == GetCurrentProcessId();
    static MODULEENTRY32W mw;
    mw.dwSize = sizeof mw;
    results[kModuleWideMatches] = Module32FirstW(snapshot, &mw) && SameWide(mw.szModule, m.szModule);
    do {
      if (SameText(m.szModule, "kernel32.dll")) results[kModuleHasKernel32] = 1;
    } while (Module32Next(snapshot, &m));
    results[kModuleEndError] = GetLastError();
  }
  CloseHandle(snapshot);

  snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPHEAPLIST, 0);
  results[kSnapHeapOk] = snapshot != INVALID_HANDLE_VALUE;
  static HEAPLIST32 h;
  h.dwSize = sizeof h;
  for (BOOL more = Heap32ListFirst(snapshot, &h); more; more = Heap32ListNext(snapshot, &h))
    if (h.th32HeapID == (ULONG_PTR)GetProcessHeap()) results[kHeapHasProcessHeap] = 1;
  CloseHandle(snapshot);
}

static void ProcessStatus(void) {
  static DWORD ids[4096];
  DWORD bytes = 0;
  EnumProcesses(ids, 16, &bytes);
  results[kEnumShortBytes] = bytes;
  EnumProcesses(ids, sizeof ids, &bytes);
  for (DWORD i = 0; i < bytes / 4; ++i)
    if (ids[i] == GetCurrentProcessId()) results[kEnumHasSelf] = 1;
  static HMODULE modules[256];
  DWORD needed = 0;
  HANDLE self = GetCurrentProcess();
  results[kEnumModulesOk] = EnumProcessModules(self, modules, sizeof modules, &needed);
  results[kEnumModulesFirstIsImage] = modules[0] == GetModuleHandleA(0);
  results[kEnumModulesNeeded] = needed % sizeof(HMODULE) == 0 && needed > sizeof(HMODULE);
  static char name[MAX_PATH];
  GetModuleBaseNameA(self, 0, name, sizeof name);
  results[kBaseNameMatches] = SameText(name, imageName);
  static char five[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  results[kBaseNameShort] = GetModuleBaseNameA(self, 0, five, 5) | (DWORD)(BYTE)five[4] << 16;
  static WCHAR path[MAX_PATH];
  GetModuleFileNameExW(self, GetModuleHandleA("kernel32.dll"), path, MAX_PATH);
  results[kFileNameExKernel32] = EndsWith(path, "kernel32.dll");
  HANDLE opened = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, GetCurrentProcessId());
  name[0] = 0;
  GetModuleBaseNameA(opened, 0, name, sizeof name);
  results[kOpenedBaseNameMatches] = SameText(name, imageName);
  CloseHandle(opened);
}

static void ShellFolders(void) {
  static char folder[MAX_PATH], windows[MAX_PATH];
  results[kFolderWindowsOk] = (DWORD)SHGetFolderPathA(0, CSIDL_WINDOWS, 0, 0, folder);
  GetWindowsDirectoryA(windows, sizeof windows);
  results[kFolderWindowsMatches] = SameText(folder, windows);
  folder[0] = 0;
  SHGetSpecialFolderPathA(0, folder, CSIDL_APPDATA, TRUE);
  const DWORD attributes = GetFileAttributesA(folder);
  results[kFolderAppDataIsFolder] = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
  results[kFolderUnknown] = (DWORD)SHGetFolderPathA(0, 0x3C, 0, 0, folder);
  LPITEMIDLIST list = 0;
  results[kFolderLocationSystem] = (DWORD)SHGetSpecialFolderLocation(0, CSIDL_SYSTEM, &list);
  folder[0] = 0;
  GetSystemDirectoryA(windows, sizeof windows);
  results[kFolderFromIdListMatches] = list && SHGetPathFromIDListA(list, folder) && SameText(folder, windows);
  int count = 0;
  static const WCHAR line[] = {'a', ' ', '"', 'b', ' ', 'c', '"', ' ', 'd', 0};
  WCHAR** argv = CommandLineToArgvW(line, &count);
  results[kArgvCount] = count;
  results[kArgvQuoted] = argv && count > 1 && SameWide(argv[1], "b c");
}

static void ShellExecution(void) {
  results[kShellExecuteStarted] = (ULONG_PTR)ShellExecuteA(0, "open", CHILD_PATH, "x y", 0, SW_HIDE) > 32;
  static SHELLEXECUTEINFOA info;
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpFile = CHILD_PATH;
  info.lpParameters = "shell 2";
  info.nShow = SW_HIDE;
  results[kShellExecuteExOk] = ShellExecuteExA(&info);
  results[kShellExecuteExInstance] = (ULONG_PTR)info.hInstApp > 32;
  if (info.hProcess) {
    DWORD code = 0;
    WaitForSingleObject(info.hProcess, INFINITE);
    GetExitCodeProcess(info.hProcess, &code);
    results[kShellExecuteExExit] = code;
    CloseHandle(info.hProcess);
  }
  info.cbSize = sizeof info - 4;
  SetLastError(0);
  results[kShellExecuteExBadSize] = ShellExecuteExA(&info);
  results[kShellExecuteExBadSizeError] = GetLastError();
  results[kShellExecuteMissing] = (DWORD)(ULONG_PTR)ShellExecuteA(0, 0, CHILD_DIR "\\none.exe", 0, 0, SW_HIDE);
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  info.lpFile = CHILD_DIR "\\none.exe";
  info.hInstApp = 0;
  SetLastError(0);
  results[kShellExecuteExMissing] = ShellExecuteExA(&info);
  results[kShellExecuteExMissingError] = GetLastError();
  results[kShellExecuteExMissingInstance] = (DWORD)(ULONG_PTR)info.hInstApp;
}

static void Debugging(void) {
  SetLastError(0);
  results[kDebugSelf] = DebugActiveProcess(GetCurrentProcessId()) | GetLastError() << 8;
  static STARTUPINFOA si;
  static PROCESS_INFORMATION pi;
  static char line[] = "\"" CHILD_PATH "\" wait 3";
  si.cb = sizeof si;
  results[kDebugStarted] = CreateProcessA(0, line, 0, 0, FALSE, 0, 0, 0, &si, &pi);
  if (!results[kDebugStarted]) return;
  Sleep(300);
  results[kDebugAttached] = DebugActiveProcess(pi.dwProcessId);
  static DEBUG_EVENT e;
  for (int i = 0; i < 64 && results[kDebugAttached]; ++i) {
    if (!WaitForDebugEvent(&e, 5000)) break;
    if (i == 0) results[kDebugFirstEvent] = e.dwDebugEventCode;
    DWORD status = DBG_CONTINUE;
    if (e.dwDebugEventCode == EXCEPTION_DEBUG_EVENT) {
      if (e.u.Exception.ExceptionRecord.ExceptionCode == EXCEPTION_BREAKPOINT && !results[kDebugBreakpoint]) {
        results[kDebugBreakpoint] = 1;
        TerminateProcess(pi.hProcess, 77);
      } else if (e.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT) {
        status = DBG_EXCEPTION_NOT_HANDLED;
      }
    }
    if (e.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT && e.u.CreateProcessInfo.hFile)
      CloseHandle(e.u.CreateProcessInfo.hFile);
    if (e.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT && e.u.LoadDll.hFile) CloseHandle(e.u.LoadDll.hFile);
    const int end = e.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT;
    if (end) results[kDebugExitCode] = e.u.ExitProcess.dwExitCode;
    ContinueDebugEvent(e.dwProcessId, e.dwThreadId, status);
    if (end) break;
  }
  SetLastError(0);
  results[kDebugNoMore] = WaitForDebugEvent(&e, 10) | GetLastError() << 8;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

#ifdef __x86_64__
void start(void) {
#else
void __attribute__((cdecl)) start(void) {
#endif
#ifdef PROBE
  PlaceFiles();
#endif
  GetModuleFileNameA(0, image, sizeof image);
  imageName = LastPart(image);
  Version();
  SystemInformation();
  ComputerName();
  Clocks();
  SystemProcessList();
  ToolhelpProcesses();
  ToolhelpThreadsModulesHeaps();
  ProcessStatus();
  ShellFolders();
  ShellExecution();
  Debugging();
  results[kMarker] = 0x600DF00D;
#ifdef PROBE
  Report(results, kFields);
  RemoveFiles();
#endif
  ExitProcess(results[kShellExecuteExExit] % 200 + 1);
}
