/* What the service program and the service it installs share: where the
   service's program lies, the names, the event the installer sets when
   the service is to end, and the words the service leaves in the registry
   for the installer (its run as the installer cannot see it). */
#ifndef SERVICE_SHARED_H
#define SERVICE_SHARED_H

#include <stdint.h>
#include <windows.h>

#include "../guest_memory_routines.h"

#define SERVICE_FOLDER "C:\\PurgixServiceProbe"
#define SERVICE_IMAGE SERVICE_FOLDER "\\probesvc.exe"
#define SERVICE_NAME "PurgixProbeSvc"
#define SERVICE_DISPLAY "Purgix Probe Service"
#define SERVICE_GO_EVENT "PurgixProbeServiceGo"
/* Set by the service once it reported SERVICE_RUNNING. */
#define SERVICE_UP_EVENT "PurgixProbeServiceUp"
/* Below HKEY_LOCAL_MACHINE: the value "Main" (the words below, written
   before the service reports its end) and "Dispatcher" (what
   StartServiceCtrlDispatcherA answered, written when it returned). */
#define SERVICE_RESULT_KEY "Software\\PurgixServiceProbe"
#define SERVICE_HANDLER_CONTEXT ((void*)(uintptr_t)0x5EC7)

enum {
  kSvcMarker,        /* 0x5E7F1CE5 once ServiceMain ran */
  kSvcArgc,          /* ServiceMain's argument count */
  kSvcRegistered,    /* RegisterServiceCtrlHandlerExA gave a handle */
  kSvcSetPending,    /* SetServiceStatus(SERVICE_START_PENDING) */
  kSvcSetRunning,    /* SetServiceStatus(SERVICE_RUNNING) */
  kSvcControls,      /* bit n: the handler was called with control n */
  kSvcContextSeen,   /* every handler call had our context */
  kSvcWait,          /* which event ended the wait: 0 the handler's stop, 1 the installer's */
  kSvcWords
};
#define SERVICE_MARKER 0x5E7F1CE5u

#endif
