/* A guest program without the C run time that uses threads: TLS slots in
   two threads, a thread created suspended, suspended once more and resumed
   to its start, waited for, its exit code before and after; a user APC
   queued to itself and delivered by an alertable SleepEx; the calls' error
   answers; then a second thread left running while ExitProcess ends the
   process with a code computed from what it saw. What it saw goes into its
   ".rslt" section. Built with -DPROBE it also writes that record to
   standard output in hexadecimal (the run under Wine). */
#include <stdint.h>

#ifdef __x86_64__
#define WINAPI
#else
#define WINAPI __attribute__((stdcall))
#endif
typedef void* HANDLE;
typedef uint32_t DWORD;
typedef uintptr_t ULONG_PTR;
typedef DWORD(WINAPI* THREAD_ROUTINE)(void*);
typedef void(WINAPI* APC_ROUTINE)(ULONG_PTR);

__declspec(dllimport) DWORD WINAPI TlsAlloc(void);
__declspec(dllimport) int WINAPI TlsFree(DWORD);
__declspec(dllimport) void* WINAPI TlsGetValue(DWORD);
__declspec(dllimport) int WINAPI TlsSetValue(DWORD, void*);
__declspec(dllimport) HANDLE WINAPI CreateThread(void*, uintptr_t, THREAD_ROUTINE, void*, DWORD,
                                                 DWORD*);
__declspec(dllimport) DWORD WINAPI SuspendThread(HANDLE);
__declspec(dllimport) DWORD WINAPI ResumeThread(HANDLE);
__declspec(dllimport) DWORD WINAPI WaitForSingleObject(HANDLE, DWORD);
__declspec(dllimport) int WINAPI GetExitCodeThread(HANDLE, DWORD*);
__declspec(dllimport) DWORD WINAPI QueueUserAPC(APC_ROUTINE, HANDLE, ULONG_PTR);
__declspec(dllimport) DWORD WINAPI SleepEx(DWORD, int);
__declspec(dllimport) void WINAPI Sleep(DWORD);
__declspec(dllimport) HANDLE WINAPI GetCurrentThread(void);
__declspec(dllimport) DWORD WINAPI GetLastError(void);
__declspec(dllimport) void WINAPI SetLastError(DWORD);
__declspec(dllimport) int WINAPI TerminateProcess(HANDLE, DWORD);
__declspec(dllimport) void WINAPI ExitProcess(DWORD);
__declspec(dllimport) int WINAPI TerminateThread(HANDLE, DWORD);
__declspec(dllimport) int WINAPI GetExitCodeProcess(HANDLE, DWORD*);
__declspec(dllimport) HANDLE WINAPI CreateRemoteThread(HANDLE, void*, uintptr_t, THREAD_ROUTINE, void*,
                                                       DWORD, DWORD*);
__declspec(dllimport) int WINAPI CheckRemoteDebuggerPresent(HANDLE, int*);
__declspec(dllimport) int WINAPI ProcessIdToSessionId(DWORD, DWORD*);
__declspec(dllimport) DWORD WINAPI GetCurrentProcessId(void);
__declspec(dllimport) void WINAPI GetStartupInfoA(void*);
#ifdef PROBE
__declspec(dllimport) HANDLE WINAPI GetStdHandle(DWORD);
__declspec(dllimport) int WINAPI WriteFile(HANDLE, const void*, DWORD, DWORD*, void*);
#endif

enum {
  kTlsMain, kTlsChild, kTlsValueMain, kTlsValueChild, kExitCodeBefore, kSuspendPrevious,
  kResumePrevious1, kResumePrevious2, kWaitResult, kExitCodeAfter, kApcCalls, kApcData,
  kSleepExResult, kTlsGetBadIndex, kTlsGetBadIndexError, kTlsFreeBadIndex, kTlsFreeBadIndexError,
  kSuspendEnded, kSuspendEndedError, kTerminateNull, kTerminateNullError, kExitCodeBadHandle,
  kExitCodeBadHandleError, kResumeBadHandle, kResumeBadHandleError, kTlsSetBadIndex,
  kTlsSetBadIndexError, kTerminateThreadNull, kTerminateThreadNullError, kExitCodeProcess,
  kRemoteBadHandle, kRemoteBadHandleError, kDebuggerPresentResult, kDebuggerPresent,
  kSessionResult, kSession, kStartupInfoSize, kMarker, kFields
};

__attribute__((section(".rslt"), used)) volatile DWORD results[kFields] = {0};
static DWORD tlsIndex;

static DWORD WINAPI Child(void* argument) {
  results[kTlsChild] = TlsAlloc();
  TlsSetValue(tlsIndex, (void*)0x2222);
  results[kTlsValueChild] = (DWORD)(ULONG_PTR)TlsGetValue(tlsIndex);
  return (DWORD)(ULONG_PTR)argument + 1;
}

static DWORD WINAPI Spinner(void* argument) {
  (void)argument;
  for (;;) Sleep(1);
}

static void WINAPI Apc(ULONG_PTR data) {
  results[kApcCalls] += 1;
  results[kApcData] = (DWORD)data;
}

#ifdef PROBE
#include "probe_report.h"
#endif

#ifdef __x86_64__
void start(void) {
#else
void __attribute__((cdecl)) start(void) {
#endif
  tlsIndex = TlsAlloc();
  results[kTlsMain] = tlsIndex;
  TlsSetValue(tlsIndex, (void*)0x1111);

  DWORD id = 0, code = 0;
  HANDLE child = CreateThread(0, 0, Child, (void*)41, 4 /* CREATE_SUSPENDED */, &id);
  GetExitCodeThread(child, &code);
  results[kExitCodeBefore] = code;
  results[kSuspendPrevious] = SuspendThread(child);
  results[kResumePrevious1] = ResumeThread(child);
  results[kResumePrevious2] = ResumeThread(child);
  results[kWaitResult] = WaitForSingleObject(child, 0xFFFFFFFF);
  GetExitCodeThread(child, &code);
  results[kExitCodeAfter] = code;
  results[kTlsValueMain] = (DWORD)(ULONG_PTR)TlsGetValue(tlsIndex);

  QueueUserAPC(Apc, GetCurrentThread(), 0x55);
  results[kSleepExResult] = SleepEx(1000, 1);

  SetLastError(0);
  results[kTlsGetBadIndex] = (DWORD)(ULONG_PTR)TlsGetValue(1088);
  results[kTlsGetBadIndexError] = GetLastError();
  SetLastError(0);
  results[kTlsFreeBadIndex] = TlsFree(1088);
  results[kTlsFreeBadIndexError] = GetLastError();
  SetLastError(0);
  results[kSuspendEnded] = SuspendThread(child);
  results[kSuspendEndedError] = GetLastError();
  SetLastError(0);
  results[kTerminateNull] = TerminateProcess(0, 1);
  results[kTerminateNullError] = GetLastError();
  HANDLE bad = (HANDLE)(uintptr_t)0x7000;
  SetLastError(0);
  results[kExitCodeBadHandle] = GetExitCodeThread(bad, &code);
  results[kExitCodeBadHandleError] = GetLastError();
  SetLastError(0);
  results[kResumeBadHandle] = ResumeThread(bad);
  results[kResumeBadHandleError] = GetLastError();
  SetLastError(0);
  results[kTlsSetBadIndex] = TlsSetValue(1088, (void*)1);
  results[kTlsSetBadIndexError] = GetLastError();
  SetLastError(0);
  results[kTerminateThreadNull] = TerminateThread(0, 1);
  results[kTerminateThreadNullError] = GetLastError();
  GetExitCodeProcess((HANDLE)(intptr_t)-1, &code);
  results[kExitCodeProcess] = code;
  SetLastError(0);
  results[kRemoteBadHandle] = (DWORD)(uintptr_t)CreateRemoteThread(bad, 0, 0, Child, 0, 0, 0);
  results[kRemoteBadHandleError] = GetLastError();
  int present = 7;
  results[kDebuggerPresentResult] = CheckRemoteDebuggerPresent((HANDLE)(intptr_t)-1, &present);
  results[kDebuggerPresent] = present;
  DWORD session = 7;
  results[kSessionResult] = ProcessIdToSessionId(GetCurrentProcessId(), &session);
  results[kSession] = session;
  DWORD startup[26];
  for (unsigned i = 0; i < 26; ++i) startup[i] = 0xCCCCCCCC;
  GetStartupInfoA(startup);
  results[kStartupInfoSize] = startup[0];

  CreateThread(0, 0, Spinner, 0, 0, 0);
  Sleep(0);
  results[kMarker] = 0x600DF00D;
#ifdef PROBE
  Report(results, kFields);
#endif
  ExitProcess(results[kExitCodeAfter] * 2 + results[kApcCalls]);
}
