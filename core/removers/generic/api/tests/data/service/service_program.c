/* A guest program without the C run time that does what malware does
   before it installs itself: it looks up privileges and enables
   SeDebugPrivilege, reads its token's privileges, builds the
   administrators' SID and tests its membership; then installs its second
   program as an own-process service, starts it (the service runs its
   ServiceMain through StartServiceCtrlDispatcherA and reports
   SERVICE_RUNNING), queries, enumerates and reconfigures it, stops and
   deletes it, watching the service's registry key come and go. What it saw
   goes into its ".rslt" section (the fields of service_program_fields.h).
   Built with -DPROBE it first removes what an earlier run left behind and
   copies the second program where the service expects it, and writes the
   record to standard output in hexadecimal (the run under Wine). */
#include "service_shared.h"

enum {
#define FIELD(name, text) k##name,
#include "service_program_fields.h"
#undef FIELD
  kFields
};

__attribute__((section(".rslt"), used)) volatile DWORD results[kFields] = {0};

#define SERVICE_KEY "SYSTEM\\CurrentControlSet\\Services\\" SERVICE_NAME
/* Rounds of a wait for the other program, 20 ms each. */
#define WAIT_ROUNDS 1500

static const char* const kPrivilegeNames[] = {
    "SeCreateTokenPrivilege", "SeAssignPrimaryTokenPrivilege", "SeLockMemoryPrivilege",
    "SeIncreaseQuotaPrivilege", "SeMachineAccountPrivilege", "SeTcbPrivilege",
    "SeSecurityPrivilege", "SeTakeOwnershipPrivilege", "SeLoadDriverPrivilege",
    "SeSystemProfilePrivilege", "SeSystemtimePrivilege", "SeProfileSingleProcessPrivilege",
    "SeIncreaseBasePriorityPrivilege", "SeCreatePagefilePrivilege", "SeCreatePermanentPrivilege",
    "SeBackupPrivilege", "SeRestorePrivilege", "SeShutdownPrivilege",
    "SeAuditPrivilege", "SeSystemEnvironmentPrivilege", "SeChangeNotifyPrivilege",
    "SeRemoteShutdownPrivilege", "SeUndockPrivilege", "SeSyncAgentPrivilege",
    "SeEnableDelegationPrivilege", "SeManageVolumePrivilege", "SeImpersonatePrivilege",
    "SeCreateGlobalPrivilege", "SeTrustedCredManAccessPrivilege", "SeRelabelPrivilege",
    "SeIncreaseWorkingSetPrivilege", "SeTimeZonePrivilege", "SeCreateSymbolicLinkPrivilege",
};

static int Same(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

static DWORD Word(const BYTE* p) { return p[0] | (DWORD)p[1] << 8 | (DWORD)p[2] << 16 | (DWORD)p[3] << 24; }

#ifdef PROBE
#include "probe_report.h"

static void Concat(char* to, const char* a, const char* b) {
  while (*a) *to++ = *a++;
  while (*b) *to++ = *b++;
  *to = 0;
}
/* What an earlier run may have left, then the second program where the
   service expects it. */
static void Prepare(void) {
  SC_HANDLE manager = OpenSCManagerA(0, 0, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE old = manager ? OpenServiceA(manager, SERVICE_NAME, SERVICE_ALL_ACCESS) : 0;
  if (old) {
    SERVICE_STATUS status;
    ControlService(old, SERVICE_CONTROL_STOP, &status);
    DeleteService(old);
    CloseServiceHandle(old);
  }
  if (manager) CloseServiceHandle(manager);
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, SERVICE_RESULT_KEY);
  char from[600];
  DWORD n = GetModuleFileNameA(0, from, 520);
  while (n && from[n - 1] != '\\') --n;
  from[n] = 0;
  char path[600];
  Concat(path, from, "service_child_program_x86_64.exe");
  CreateDirectoryA(SERVICE_FOLDER, 0);
  CopyFileA(path, SERVICE_IMAGE, 0);
}
static void Clean(void) {
  for (int i = 0; i < 100 && !DeleteFileA(SERVICE_IMAGE) && GetLastError() != ERROR_FILE_NOT_FOUND; ++i)
    Sleep(50);
  RemoveDirectoryA(SERVICE_FOLDER);
}
#endif

/* A value of the service's key or of the service's result key. */
static DWORD ReadValue(const char* keyPath, const char* name, void* data, DWORD size) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != 0) return 0;
  DWORD type = 0;
  DWORD got = size;
  LONG st = RegQueryValueExA(key, name, 0, &type, data, &got);
  RegCloseKey(key);
  return st == 0 ? got : 0;
}
static DWORD KeyExists(const char* keyPath) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != 0) return 0;
  RegCloseKey(key);
  return 1;
}

static DWORD StateOf(SC_HANDLE service) {
  SERVICE_STATUS status = {0};
  return QueryServiceStatus(service, &status) ? status.dwCurrentState : 0;
}
static DWORD WaitForState(SC_HANDLE service, DWORD state) {
  for (int i = 0; i < WAIT_ROUNDS; ++i) {
    if (StateOf(service) == state) return 1;
    Sleep(20);
  }
  return 0;
}

static BYTE buffer[65536];

/* The record of our service among enumerated ones (null when absent). */
static const ENUM_SERVICE_STATUSA* FindListed(const ENUM_SERVICE_STATUSA* list, DWORD count) {
  for (DWORD i = 0; i < count; ++i)
    if (Same(list[i].lpServiceName, SERVICE_NAME)) return &list[i];
  return 0;
}

static void Privileges(void) {
  HANDLE token = 0;
  results[kTokenOpened] = OpenProcessToken((HANDLE)(intptr_t)-1, TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token);
  LUID luid = {0, 0};
  results[kDebugLookedUp] = LookupPrivilegeValueA(0, "SeDebugPrivilege", &luid);
  results[kDebugLuidLow] = luid.LowPart;
  results[kDebugLuidHigh] = (DWORD)luid.HighPart;
  for (unsigned i = 0; i < sizeof kPrivilegeNames / sizeof kPrivilegeNames[0]; ++i) {
    LUID each = {0xFFFF, 0};
    LookupPrivilegeValueA(0, kPrivilegeNames[i], &each);
    results[kLuidCreateToken + i] = each.LowPart | (DWORD)each.HighPart << 16;
  }
  LUID lower = {0xFFFF, 0};
  LookupPrivilegeValueA(0, "sedebugprivilege", &lower);
  results[kLuidLowerCase] = lower.LowPart;
  LUID unknown = {0, 0};
  results[kUnknownLookedUp] = LookupPrivilegeValueA(0, "SeNoSuchPrivilege", &unknown);

  TOKEN_PRIVILEGES enable = {1, {{luid, SE_PRIVILEGE_ENABLED}}};
  SetLastError(0xDEAD);
  results[kDebugEnabled] = AdjustTokenPrivileges(token, FALSE, &enable, 0, 0, 0);
  results[kDebugEnabledError] = GetLastError();
  TOKEN_PRIVILEGES notHeld = {1, {{{2, 0}, SE_PRIVILEGE_ENABLED}}};
  results[kNotHeldAdjusted] = AdjustTokenPrivileges(token, FALSE, &notHeld, 0, 0, 0);
  results[kNotHeldError] = GetLastError();

  DWORD size = 0;
  SetLastError(0);
  results[kPrivilegesSized] = GetTokenInformation(token, TokenPrivileges, 0, 0, &size);
  results[kPrivilegesSizedError] = GetLastError();
  results[kPrivilegesSize] = size;
  DWORD got = 0;
  if (size <= sizeof buffer) {
    results[kPrivilegesRead] = GetTokenInformation(token, TokenPrivileges, buffer, size, &got);
    const TOKEN_PRIVILEGES* list = (const TOKEN_PRIVILEGES*)buffer;
    results[kPrivilegesCount] = list->PrivilegeCount;
    results[kPrivilegesAscending] = 1;
    for (DWORD i = 0; i < list->PrivilegeCount; ++i) {
      if (i && list->Privileges[i].Luid.LowPart <= list->Privileges[i - 1].Luid.LowPart)
        results[kPrivilegesAscending] = 0;
      if (list->Privileges[i].Luid.LowPart == luid.LowPart)
        results[kDebugListedEnabled] = (list->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED) != 0;
    }
  }
  HANDLE threadToken = 0;
  SetLastError(0);
  results[kThreadTokenOpened] = OpenThreadToken((HANDLE)(intptr_t)-2, TOKEN_QUERY, FALSE, &threadToken);
  results[kThreadTokenError] = GetLastError();
  if (threadToken) CloseHandle(threadToken);

  SID_IDENTIFIER_AUTHORITY nt = {SECURITY_NT_AUTHORITY};
  PSID sid = 0;
  results[kSidAllocated] =
      AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &sid);
  if (sid) {
    for (int i = 0; i < 4; ++i) results[kSidBytes0 + i] = Word((const BYTE*)sid + 4 * i);
    BOOL member = 7;
    results[kMembershipChecked] = CheckTokenMembership(0, sid, &member);
    results[kIsMember] = (DWORD)member;
    results[kSidFreed] = FreeSid(sid) == 0;
  }
  PSID many = 0;
  SetLastError(0);
  results[kTooManySubAuthorities] = AllocateAndInitializeSid(&nt, 9, 1, 2, 3, 4, 5, 6, 7, 8, &many);
  results[kTooManySubAuthoritiesError] = GetLastError();
  char name[64];
  DWORD count = 1;
  SetLastError(0);
  results[kUserNameShort] = GetUserNameA(name, &count);
  results[kUserNameShortError] = GetLastError();
  CloseHandle(token);
}

/* QueryServiceConfigA into the buffer: its answer. */
static DWORD Config(SC_HANDLE service, QUERY_SERVICE_CONFIGA** config) {
  DWORD needed = 0;
  *config = (QUERY_SERVICE_CONFIGA*)buffer;
  return QueryServiceConfigA(service, *config, sizeof buffer, &needed);
}

static void Services(void) {
  SC_HANDLE manager = OpenSCManagerA(0, 0, SC_MANAGER_ALL_ACCESS);
  results[kManagerOpened] = manager != 0;
  SetLastError(0);
  SC_HANDLE service = CreateServiceA(manager, SERVICE_NAME, SERVICE_DISPLAY, SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                     SERVICE_IMAGE, 0, 0, 0, 0, 0);
  results[kCreated] = service != 0;
  results[kKeyAfterCreate] = KeyExists(SERVICE_KEY);
  char text[300] = {0};
  results[kKeyImagePathMatches] = ReadValue(SERVICE_KEY, "ImagePath", text, sizeof text - 1) && Same(text, SERVICE_IMAGE);
  DWORD start = 0xFFFF;
  ReadValue(SERVICE_KEY, "Start", &start, sizeof start);
  results[kKeyStart] = start;

  SetLastError(0);
  SC_HANDLE again = CreateServiceA(manager, SERVICE_NAME, SERVICE_DISPLAY, SERVICE_ALL_ACCESS,
                                   SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                   SERVICE_IMAGE, 0, 0, 0, 0, 0);
  results[kCreatedAgain] = again != 0;
  results[kCreatedAgainError] = GetLastError();
  SetLastError(0);
  SC_HANDLE missing = OpenServiceA(manager, "PurgixNoSuchService", SERVICE_ALL_ACCESS);
  results[kOpenedMissing] = missing != 0;
  results[kOpenedMissingError] = GetLastError();
  SC_HANDLE own = OpenServiceA(manager, SERVICE_NAME, SERVICE_QUERY_STATUS);
  results[kOpenedOwn] = own != 0;
  if (own) CloseServiceHandle(own);

  SERVICE_STATUS status = {0};
  SetLastError(0);
  results[kStoppedBeforeStart] = ControlService(service, SERVICE_CONTROL_STOP, &status);
  results[kStoppedBeforeStartError] = GetLastError();
  results[kStatusBefore] = QueryServiceStatus(service, &status);
  results[kStateBefore] = status.dwCurrentState;
  results[kTypeBefore] = status.dwServiceType;

  DWORD needed = 0;
  SetLastError(0);
  results[kConfigSized] = QueryServiceConfigA(service, 0, 0, &needed);
  results[kConfigSizedError] = GetLastError();
  results[kConfigSizeEnough] = needed >= sizeof(QUERY_SERVICE_CONFIGA);
  QUERY_SERVICE_CONFIGA* config = 0;
  results[kConfigRead] = needed <= sizeof buffer && QueryServiceConfigA(service, (QUERY_SERVICE_CONFIGA*)buffer, needed, &needed);
  config = (QUERY_SERVICE_CONFIGA*)buffer;
  if (results[kConfigRead]) {
    results[kConfigType] = config->dwServiceType;
    results[kConfigStart] = config->dwStartType;
    results[kConfigErrorControl] = config->dwErrorControl;
    results[kConfigPathMatches] = config->lpBinaryPathName && Same(config->lpBinaryPathName, SERVICE_IMAGE);
    results[kConfigDisplayMatches] = config->lpDisplayName && Same(config->lpDisplayName, SERVICE_DISPLAY);
  }

  HANDLE go = CreateEventA(0, TRUE, FALSE, SERVICE_GO_EVENT);
  HANDLE up = CreateEventA(0, TRUE, FALSE, SERVICE_UP_EVENT);
  results[kStarted] = StartServiceA(service, 0, 0);
  results[kRunning] = WaitForSingleObject(up, 30000) == WAIT_OBJECT_0 && WaitForState(service, SERVICE_RUNNING);
  CloseHandle(up);
  SetLastError(0);
  results[kStartedAgain] = StartServiceA(service, 0, 0);
  results[kStartedAgainError] = GetLastError();
  SERVICE_STATUS_PROCESS process = {0};
  DWORD processSize = 0;
  results[kExStatusRead] =
      QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, (BYTE*)&process, sizeof process, &processSize);
  results[kExState] = process.dwCurrentState;

  DWORD count = 0, resume = 0;
  needed = 0;
  SetLastError(0);
  results[kEnumSized] = EnumServicesStatusA(manager, SERVICE_WIN32, SERVICE_ACTIVE, 0, 0, &needed, &count, &resume);
  results[kEnumSizedError] = GetLastError();
  results[kEnumSizedCount] = count;
  resume = 0;
  results[kEnumRead] = needed <= sizeof buffer &&
                       EnumServicesStatusA(manager, SERVICE_WIN32, SERVICE_ACTIVE, (ENUM_SERVICE_STATUSA*)buffer,
                                           needed, &needed, &count, &resume);
  const ENUM_SERVICE_STATUSA* listed = FindListed((const ENUM_SERVICE_STATUSA*)buffer, results[kEnumRead] ? count : 0);
  results[kEnumFound] = listed != 0;
  if (listed) {
    results[kEnumState] = listed->ServiceStatus.dwCurrentState;
    results[kEnumDisplayMatches] = Same(listed->lpDisplayName, SERVICE_DISPLAY);
  }
  resume = 0;
  count = 0;
  if (EnumServicesStatusA(manager, SERVICE_WIN32, SERVICE_INACTIVE, (ENUM_SERVICE_STATUSA*)buffer, sizeof buffer,
                          &needed, &count, &resume))
    results[kEnumInactiveFound] = FindListed((const ENUM_SERVICE_STATUSA*)buffer, count) != 0;
  resume = 0;
  count = 0;
  results[kEnumExRead] = EnumServicesStatusExA(manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL,
                                               buffer, sizeof buffer, &needed, &count, &resume, 0);
  const ENUM_SERVICE_STATUS_PROCESSA* all = (const ENUM_SERVICE_STATUS_PROCESSA*)buffer;
  for (DWORD i = 0; results[kEnumExRead] && i < count; ++i) {
    if (!Same(all[i].lpServiceName, SERVICE_NAME)) continue;
    results[kEnumExFound] = 1;
    results[kEnumExType] = all[i].ServiceStatusProcess.dwServiceType;
  }

  results[kChanged] = ChangeServiceConfigA(service, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, 0, 0, 0,
                                           0, 0, 0, SERVICE_DISPLAY " 2");
  if (Config(service, &config)) {
    results[kChangedStart] = config->dwStartType;
    results[kChangedDisplayMatches] = config->lpDisplayName && Same(config->lpDisplayName, SERVICE_DISPLAY " 2");
    results[kChangedPathMatches] = config->lpBinaryPathName && Same(config->lpBinaryPathName, SERVICE_IMAGE);
  }
  start = 0xFFFF;
  ReadValue(SERVICE_KEY, "Start", &start, sizeof start);
  results[kChangedKeyStart] = start;

  SetLastError(0);
  results[kPaused] = ControlService(service, SERVICE_CONTROL_PAUSE, &status);
  results[kPausedError] = GetLastError();
  status.dwCurrentState = 0;
  results[kStopped] = ControlService(service, SERVICE_CONTROL_STOP, &status);
  results[kStoppedState] = status.dwCurrentState == SERVICE_STOPPED || status.dwCurrentState == SERVICE_STOP_PENDING;
  SetEvent(go);

  BYTE words[4 * kSvcWords];
  DWORD got = 0;
  for (int i = 0; i < WAIT_ROUNDS && !(got = ReadValue(SERVICE_RESULT_KEY, "Main", words, sizeof words)); ++i)
    Sleep(20);
  results[kServiceRan] = got == sizeof words && Word(words + 4 * kSvcMarker) == SERVICE_MARKER;
  if (got == sizeof words) {
    results[kServiceArgc] = Word(words + 4 * kSvcArgc);
    results[kServiceRegistered] = Word(words + 4 * kSvcRegistered);
    results[kServiceSetPending] = Word(words + 4 * kSvcSetPending);
    results[kServiceSetRunning] = Word(words + 4 * kSvcSetRunning);
    results[kServiceControls] = Word(words + 4 * kSvcControls);
    results[kServiceContextSeen] = Word(words + 4 * kSvcContextSeen);
    results[kServiceWait] = Word(words + 4 * kSvcWait);
  }
  DWORD dispatcher = 0;
  got = 0;
  for (int i = 0; i < WAIT_ROUNDS && !(got = ReadValue(SERVICE_RESULT_KEY, "Dispatcher", &dispatcher, 4)); ++i)
    Sleep(20);
  results[kDispatcherReturned] = got == 4 && dispatcher == 1;
  results[kStoppedAtLast] = WaitForState(service, SERVICE_STOPPED);
  CloseHandle(go);

  results[kDeleted] = DeleteService(service);
  results[kClosed] = CloseServiceHandle(service);
  int gone = 0;
  for (int i = 0; i < WAIT_ROUNDS && !(gone = !KeyExists(SERVICE_KEY)); ++i) Sleep(20);
  results[kKeyGone] = gone;
  SetLastError(0);
  SC_HANDLE deleted = 0;
  for (int i = 0; i < WAIT_ROUNDS; ++i) {
    SetLastError(0);
    deleted = OpenServiceA(manager, SERVICE_NAME, SERVICE_QUERY_STATUS);
    if (deleted || GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) break;
    Sleep(20);
  }
  results[kOpenedDeleted] = deleted != 0;
  results[kOpenedDeletedError] = GetLastError();
  if (deleted) CloseServiceHandle(deleted);
  results[kManagerClosed] = CloseServiceHandle(manager);
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, SERVICE_RESULT_KEY);
}

#ifdef __x86_64__
void start(void) {
#else
void __attribute__((cdecl)) start(void) {
#endif
#ifdef PROBE
  Prepare();
#endif
  Privileges();
  Services();
  results[kMarker] = 0x600DF00D;
#ifdef PROBE
  Report(results, kFields);
  Clean();
#endif
  ExitProcess(results[kRunning] + 2 * results[kServiceRan] + 4 * results[kKeyGone] + 40);
}
