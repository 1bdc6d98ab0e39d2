/* Guest code of the built-in code tests, built by the cross compilers of
   both bitnesses and copied into guest memory as it is. No globals and no
   calls to other files: the code runs wherever the test puts it, and logs
   into memory the caller hands it. */
typedef __UINTPTR_TYPE__ uptr;

/* A registration record as the tests build it: the two fields every
   registration has, then what the handler answers and what it saw. */
typedef struct Registration {
  struct Registration* Next;
  void* Handler;
  unsigned Disposition;
  unsigned Calls;
  unsigned SeenRecord;
  unsigned SeenContext;
  unsigned SeenDispatcherContext;
  unsigned SeenFlags;
  unsigned WriteDispatcherContext; /* written to *dispatcher context when not 0 */
} Registration;

/* EXCEPTION_RECORD of the guest's bitness; the parameters double as the
   call log of the vectored handlers: [0] count, then the ids in call order. */
typedef struct Record {
  unsigned Code, Flags;
  uptr Nested, Address;
  unsigned Count;
  uptr Log[15];
} Record;

int __cdecl FrameHandler(Record* record, Registration* frame, void* context,
                         unsigned* dispatcherContext) {
  frame->Calls++;
  frame->SeenRecord = (unsigned)(uptr)record;
  frame->SeenContext = (unsigned)(uptr)context;
  frame->SeenDispatcherContext = (unsigned)(uptr)dispatcherContext;
  frame->SeenFlags = record->Flags;
  if (frame->WriteDispatcherContext) *dispatcherContext = frame->WriteDispatcherContext;
  return (int)frame->Disposition;
}

/* A handler with the callee-cleaned convention: the dispatcher must cope. */
int __stdcall FrameHandlerStdcall(Record* record, Registration* frame, void* context,
                                  unsigned* dispatcherContext) {
  frame->Calls++;
  frame->SeenRecord = (unsigned)(uptr)record;
  frame->SeenContext = (unsigned)(uptr)context;
  frame->SeenDispatcherContext = (unsigned)(uptr)dispatcherContext;
  frame->SeenFlags = record->Flags;
  return (int)frame->Disposition;
}

static long Log(void** pointers, unsigned id, long answer) {
  Record* r = (Record*)pointers[0];
  if (r->Log[0] < 14) r->Log[1 + r->Log[0]++] = id | (pointers[1] == 0 ? 0 : 0x100);
  return answer;
}

long __stdcall VectoredSearchA(void** pointers) { return Log(pointers, 0xA, 0); }
long __stdcall VectoredSearchB(void** pointers) { return Log(pointers, 0xB, 0); }
long __stdcall VectoredContinue(void** pointers) { return Log(pointers, 0xC, -1); }

/* A DLL entry point and TLS callback: appends {module, reason, reserved}
   to the shared log whose address the module keeps at offset 0x7F0 of its
   image (the tests' images have room there). Answers TRUE. */
int __stdcall LoggingEntry(void* module, unsigned reason, void* reserved) {
  uptr* log = *(uptr**)((char*)module + 0x7F0);
  uptr n = log[0]++;
  log[1 + 3 * n] = (uptr)module;
  log[2 + 3 * n] = reason;
  log[3 + 3 * n] = (uptr)reserved;
  return 1;
}

/* The same log, answering FALSE: a DLL that refuses to be loaded. */
int __stdcall RefusingEntry(void* module, unsigned reason, void* reserved) {
  LoggingEntry(module, reason, reserved);
  return 0;
}
