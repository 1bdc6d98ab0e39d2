/* Exception handlers of the built-in dispatch tests, built by the 32-bit
   cross compiler and copied into guest memory as they are. No globals and
   no calls: the code runs at whatever address the test puts it. The
   handlers log into the memory the dispatcher hands them. */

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

/* The exception record's parameters double as a call log of the vectored
   handlers: [0] count, then the ids in call order. */
typedef struct Record {
  unsigned Code, Flags, Nested, Address, Count;
  unsigned Log[15];
} Record;

int __cdecl FrameHandler(Record* record, Registration* frame, void* context,
                         unsigned* dispatcherContext) {
  frame->Calls++;
  frame->SeenRecord = (unsigned)record;
  frame->SeenContext = (unsigned)context;
  frame->SeenDispatcherContext = (unsigned)dispatcherContext;
  frame->SeenFlags = record->Flags;
  if (frame->WriteDispatcherContext) *dispatcherContext = frame->WriteDispatcherContext;
  return (int)frame->Disposition;
}

/* A handler with the callee-cleaned convention: the dispatcher must cope. */
int __stdcall FrameHandlerStdcall(Record* record, Registration* frame, void* context,
                                  unsigned* dispatcherContext) {
  frame->Calls++;
  frame->SeenRecord = (unsigned)record;
  frame->SeenContext = (unsigned)context;
  frame->SeenDispatcherContext = (unsigned)dispatcherContext;
  frame->SeenFlags = record->Flags;
  return (int)frame->Disposition;
}

static long Log(void** pointers, unsigned id, long answer) {
  Record* r = (Record*)pointers[0];
  if (r->Log[0] < 14) r->Log[1 + r->Log[0]++] = id | ((unsigned)pointers[1] == 0 ? 0 : 0x100);
  return answer;
}

long __stdcall VectoredSearchA(void** pointers) { return Log(pointers, 0xA, 0); }
long __stdcall VectoredSearchB(void** pointers) { return Log(pointers, 0xB, 0); }
long __stdcall VectoredContinue(void** pointers) { return Log(pointers, 0xC, -1); }
