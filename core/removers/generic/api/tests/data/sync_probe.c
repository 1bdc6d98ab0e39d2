/* The answers of the handle, mutex, semaphore, event, duplication and wait
   calls on bad handles, wrong types, bad counts and wrong owners, printed
   one step per line as "name ret err" (ret: the call's result, with a
   handle shown as 1 when it is not null). Built by the mingw-w64 cross
   compiler and run under Wine at build time; the API tests make the same
   calls in the emulated machine and compare. */
#include <stdio.h>
#include <windows.h>

#define BAD ((HANDLE)(ULONG_PTR)0x1234)

static void Line(const char* name, unsigned long long ret, DWORD err) {
  printf("%s %llu %lu\n", name, ret, (unsigned long)err);
}
#define STEP(name, call)                       \
  do {                                         \
    SetLastError(0);                           \
    unsigned long long r_ = (unsigned long long)(call); \
    Line(name, r_, GetLastError());            \
  } while (0)
#define STEP_HANDLE(name, call, out)           \
  do {                                         \
    SetLastError(0);                           \
    out = (call);                              \
    Line(name, out != NULL, GetLastError());   \
  } while (0)

static HANDLE g_mutex;

static DWORD WINAPI ReleaseOther(LPVOID unused) {
  (void)unused;
  SetLastError(0);
  BOOL ok = ReleaseMutex(g_mutex);
  Line("release_mutex_not_owner", ok, GetLastError());
  return 0;
}

static DWORD WINAPI OwnAndEnd(LPVOID unused) {
  (void)unused;
  WaitForSingleObject(g_mutex, INFINITE);
  return 0;
}

int main(void) {
  HANDLE self = GetCurrentProcess();
  HANDLE event, mutex, sem, h, out;
  LONG previous = 0;

  STEP("close_bad", CloseHandle(BAD));
  STEP_HANDLE("create_event", CreateEventA(NULL, TRUE, FALSE, "ProbeEv"), event);
  STEP_HANDLE("create_event_again", CreateEventA(NULL, TRUE, FALSE, "ProbeEv"), h);
  STEP_HANDLE("create_mutex_event_name", CreateMutexA(NULL, FALSE, "ProbeEv"), h);
  STEP_HANDLE("open_mutex_event_name", OpenMutexA(SYNCHRONIZE, FALSE, "ProbeEv"), h);
  STEP_HANDLE("open_semaphore_event_name", OpenSemaphoreA(SYNCHRONIZE, FALSE, "ProbeEv"), h);
  STEP_HANDLE("open_event_missing", OpenEventA(EVENT_ALL_ACCESS, FALSE, "ProbeMissing"), h);
  STEP_HANDLE("open_event", OpenEventA(SYNCHRONIZE, FALSE, "probeev"), h);
  STEP("set_event_bad", SetEvent(BAD));

  STEP_HANDLE("create_mutex_owned", CreateMutexA(NULL, TRUE, NULL), mutex);
  g_mutex = mutex;
  STEP("set_event_on_mutex", SetEvent(mutex));
  h = CreateThread(NULL, 0, ReleaseOther, NULL, 0, NULL);
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
  STEP("release_mutex", ReleaseMutex(mutex));
  STEP("release_mutex_again", ReleaseMutex(mutex));
  STEP("release_mutex_event", ReleaseMutex(event));
  STEP("release_mutex_bad", ReleaseMutex(BAD));
  h = CreateThread(NULL, 0, OwnAndEnd, NULL, 0, NULL);
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
  STEP("wait_abandoned", WaitForSingleObject(mutex, 0));
  STEP("wait_owned_again", WaitForSingleObject(mutex, 0));

  STEP_HANDLE("create_semaphore_above_max", CreateSemaphoreA(NULL, 3, 2, NULL), h);
  STEP_HANDLE("create_semaphore_max_zero", CreateSemaphoreA(NULL, 0, 0, NULL), h);
  STEP_HANDLE("create_semaphore_negative", CreateSemaphoreA(NULL, -1, 2, NULL), h);
  STEP_HANDLE("create_semaphore", CreateSemaphoreA(NULL, 1, 2, "ProbeSem"), sem);
  STEP("release_semaphore_over", ReleaseSemaphore(sem, 2, &previous));
  STEP("release_semaphore", ReleaseSemaphore(sem, 1, &previous));
  Line("release_semaphore_previous", (unsigned long long)previous, 0);
  STEP("release_semaphore_zero", ReleaseSemaphore(sem, 0, &previous));
  STEP("release_semaphore_negative", ReleaseSemaphore(sem, -1, &previous));
  STEP("release_semaphore_event", ReleaseSemaphore(event, 1, NULL));
  STEP("release_semaphore_bad", ReleaseSemaphore(BAD, 1, NULL));
  STEP_HANDLE("create_event_semaphore_name", CreateEventA(NULL, TRUE, FALSE, "ProbeSem"), h);

  STEP("duplicate_bad_source", DuplicateHandle(self, BAD, self, &out, 0, FALSE, DUPLICATE_SAME_ACCESS));
  STEP("duplicate_bad_source_process", DuplicateHandle(event, event, self, &out, 0, FALSE, DUPLICATE_SAME_ACCESS));
  STEP("duplicate_bad_target_process", DuplicateHandle(self, event, BAD, &out, 0, FALSE, DUPLICATE_SAME_ACCESS));
  STEP("duplicate_synchronize", DuplicateHandle(self, event, self, &out, SYNCHRONIZE, FALSE, 0));
  STEP("set_event_without_right", SetEvent(out));
  STEP("wait_without_right_ok", WaitForSingleObject(out, 0));
  STEP("duplicate_close_source", DuplicateHandle(self, out, self, &h, 0, FALSE, DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
  STEP("wait_on_duplicate", WaitForSingleObject(h, 0));
  STEP("close_duplicate", CloseHandle(h));
  STEP("close_duplicate_again", CloseHandle(h));

  STEP("wait_bad", WaitForSingleObject(BAD, 0));
  {
    HANDLE many[65];
    for (int i = 0; i < 65; ++i) many[i] = event;
    STEP("wait_65", WaitForMultipleObjects(65, many, FALSE, 0));
    STEP("wait_0", WaitForMultipleObjects(0, many, FALSE, 0));
    many[1] = BAD;
    STEP("wait_any_bad_second", WaitForMultipleObjects(2, many, FALSE, 0));
  }
  STEP("wait_timeout", WaitForSingleObject(event, 0));
  return 0;
}
