/* The service the service program installs (no C run time): its main
   thread hands itself to the service control manager; ServiceMain registers
   an extended control handler, reports SERVICE_START_PENDING and then
   SERVICE_RUNNING (and sets the installer's event that says so), waits until its
   handler is told to stop or the installer sets its event (the emulated
   manager does not call handlers on a stop), leaves what it saw in the
   registry and reports SERVICE_STOPPED. What the dispatcher answered is
   written when it returned. */
#include "service_shared.h"

static HANDLE stopEvent;
static SERVICE_STATUS_HANDLE statusHandle;
static DWORD words[kSvcWords];

static void Store(const char* name, const void* data, DWORD size) {
  HKEY key;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, SERVICE_RESULT_KEY, 0, 0, 0, KEY_ALL_ACCESS, 0, &key, 0) != 0) return;
  RegSetValueExA(key, name, 0, REG_BINARY, data, size);
  RegCloseKey(key);
}

static DWORD WINAPI Handler(DWORD control, DWORD type, void* data, void* context) {
  (void)type;
  (void)data;
  if (control < 32) words[kSvcControls] |= 1u << control;
  if (context != SERVICE_HANDLER_CONTEXT) words[kSvcContextSeen] = 0;
  if (control == SERVICE_CONTROL_STOP) {
    SERVICE_STATUS status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOP_PENDING, 0, 0, 0, 1, 3000};
    SetServiceStatus(statusHandle, &status);
    SetEvent(stopEvent);
  }
  return NO_ERROR;
}

static void WINAPI ServiceMain(DWORD argc, char** argv) {
  (void)argv;
  words[kSvcMarker] = SERVICE_MARKER;
  words[kSvcArgc] = argc;
  words[kSvcContextSeen] = 1;
  statusHandle = RegisterServiceCtrlHandlerExA(SERVICE_NAME, Handler, SERVICE_HANDLER_CONTEXT);
  words[kSvcRegistered] = statusHandle != 0;
  SERVICE_STATUS status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 1, 3000};
  words[kSvcSetPending] = SetServiceStatus(statusHandle, &status);
  status.dwCurrentState = SERVICE_RUNNING;
  status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
  status.dwCheckPoint = status.dwWaitHint = 0;
  words[kSvcSetRunning] = SetServiceStatus(statusHandle, &status);
  HANDLE up = OpenEventA(EVENT_MODIFY_STATE, FALSE, SERVICE_UP_EVENT);
  if (up) {
    SetEvent(up);
    CloseHandle(up);
  }
  HANDLE waits[2] = {stopEvent, OpenEventA(SYNCHRONIZE, FALSE, SERVICE_GO_EVENT)};
  words[kSvcWait] = waits[1] ? WaitForMultipleObjects(2, waits, FALSE, 60000) : 0xFFFF;
  Store("Main", words, sizeof words);
  if (waits[1]) CloseHandle(waits[1]);
  status.dwCurrentState = SERVICE_STOPPED;
  status.dwControlsAccepted = 0;
  SetServiceStatus(statusHandle, &status);
}

#ifdef __x86_64__
void start(void) {
#else
void __attribute__((cdecl)) start(void) {
#endif
  stopEvent = CreateEventA(0, TRUE, FALSE, 0);
  SERVICE_TABLE_ENTRYA table[2] = {{(char*)SERVICE_NAME, ServiceMain}, {0, 0}};
  DWORD answer = StartServiceCtrlDispatcherA(table);
  Store("Dispatcher", &answer, sizeof answer);
  ExitProcess(answer ? 0 : 1);
}
