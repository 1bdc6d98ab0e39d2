/* A guest program without the C run time that raises and unwinds through
   the emulated kernel32 and ntdll, and records in its ".rslt" section what
   its handlers saw:
   - RaiseException with 20 parameters, caught by a vectored handler;
   - HeapAlloc and HeapReAlloc of a heap that generates exceptions, failing,
     caught by the same vectored handler, which continues execution;
   - 32-bit: an exception searched through two hand-built fs:[0] frames; the
     outer frame's handler unwinds the inner one with RtlUnwind and lands at
     its own code; then a frame of the C compilers' layout whose scope table
     has a termination level inside a filtered level, served by
     _except_handler3;
   - 64-bit: RtlUnwind to a target frame and address.
   It ends by calling an export the tests name. */
#include <stdint.h>

typedef struct {
  uint32_t Marker;
  uint32_t VectoredCalls;
  uint32_t RaisedCode;
  uint32_t RaisedCount;
  uint64_t RaisedLast;
  uint64_t RaisedAddress;
  uint32_t NoMemoryCode;
  uint32_t NoMemoryCount;
  uint64_t NoMemoryResult;
  uint64_t ReAllocResult;
  uint32_t ReAllocCode;
  uint32_t SearchCalls;
  uint32_t UnwindCalls;
  uint32_t UnwindFlags;
  uint32_t OuterCalls;
  uint32_t Landed;
  uint32_t FilterCode;
  uint32_t FinallyRan;
  uint32_t ExceptRan;
  uint32_t Order;
  uint64_t UnwindResult;
} Results;

__attribute__((section(".rslt"), used)) volatile Results results = {0};

#ifdef __x86_64__
#define STDCALL
#define ADDRESS_OFFSET 16
#define COUNT_OFFSET 24
#define PARAMS_OFFSET 32
#else
#define STDCALL __attribute__((stdcall))
#define ADDRESS_OFFSET 12
#define COUNT_OFFSET 16
#define PARAMS_OFFSET 20
#endif

__declspec(dllimport) void* STDCALL AddVectoredExceptionHandler(uint32_t first, void* handler);
__declspec(dllimport) uint32_t STDCALL RemoveVectoredExceptionHandler(void* handle);
__declspec(dllimport) void STDCALL RaiseException(uint32_t code, uint32_t flags, uint32_t count,
                                                  const uintptr_t* arguments);
__declspec(dllimport) void* STDCALL GetProcessHeap(void);
__declspec(dllimport) void* STDCALL HeapCreate(uint32_t options, uintptr_t initial, uintptr_t maximum);
__declspec(dllimport) void* STDCALL HeapAlloc(void* heap, uint32_t flags, uintptr_t size);
__declspec(dllimport) void* STDCALL HeapReAlloc(void* heap, uint32_t flags, void* block, uintptr_t size);
__declspec(dllimport) void STDCALL RtlUnwind(void* frame, void* ip, void* record, void* value);
// An export the machine never answers: the run stops there.
__declspec(dllimport) uintptr_t STDCALL GetLargePageMinimum(void);

typedef struct {
  uint8_t* Record;
  void* Context;
} Pointers;

static uint32_t Code(const uint8_t* record) { return *(const uint32_t*)record; }

static long STDCALL Vectored(Pointers* p) {
  const uint8_t* r = p->Record;
  const uint32_t code = Code(r);
  results.VectoredCalls++;
  if (code == 0xE0000001u) {
    results.RaisedCode = code;
    results.RaisedCount = *(const uint32_t*)(r + COUNT_OFFSET);
    results.RaisedLast = (uint64_t)((const uintptr_t*)(r + PARAMS_OFFSET))[14];
    results.RaisedAddress = (uint64_t)*(const uintptr_t*)(r + ADDRESS_OFFSET);
    return -1;
  }
  if (code == 0xC0000017u) {
    if (results.NoMemoryCode == 0) {
      results.NoMemoryCode = code;
      results.NoMemoryCount = *(const uint32_t*)(r + COUNT_OFFSET);
    } else {
      results.ReAllocCode = code;
    }
    return -1; /* continue: the call answers its failure */
  }
  return 0;
}

static void RaiseWithTwentyParameters(void) {
  uintptr_t arguments[20];
  for (int i = 0; i < 20; ++i) arguments[i] = 0x100 + (uintptr_t)i;
  RaiseException(0xE0000001u, 0, 20, arguments);
}

static void FailingAllocations(void) {
  void* heap = HeapCreate(0, 0x10000, 0);
  void* block = HeapAlloc(heap, 0, 0x20);
  results.NoMemoryResult = (uint64_t)(uintptr_t)HeapAlloc(heap, 4, (uintptr_t)0xFFFFFF00u);
  results.ReAllocResult = (uint64_t)(uintptr_t)HeapReAlloc(heap, 4, block, (uintptr_t)0xFFFFFF00u);
}

#ifndef __x86_64__
typedef struct Frame {
  struct Frame* Next;
  void* Handler;
} Frame;

static uintptr_t landing_sp;
static void* landing_ip;

static uint32_t __attribute__((cdecl)) InnerHandler(uint8_t* record, Frame* frame, void* context,
                                                    void* dispatcher) {
  (void)frame;
  (void)context;
  (void)dispatcher;
  const uint32_t flags = *(const uint32_t*)(record + 4);
  if (flags & 6) {
    results.UnwindCalls++;
    results.UnwindFlags = flags;
  } else {
    results.SearchCalls++;
  }
  return 1; /* ExceptionContinueSearch */
}

static uint32_t __attribute__((cdecl)) OuterHandler(uint8_t* record, Frame* frame, void* context,
                                                    void* dispatcher) {
  (void)context;
  (void)dispatcher;
  if (*(const uint32_t*)(record + 4) & 6) return 1;
  results.OuterCalls++;
  RtlUnwind(frame, 0, record, 0);
  __asm__ volatile("movl %0, %%esp\n\tjmp *%1" ::"r"(landing_sp), "r"(landing_ip));
  __builtin_unreachable();
}

/* Two frames on the fs:[0] chain, the inner one last; the raise is searched
   through both, and the outer handler lands at 1: with the stack of its
   frame. */
static void UnwindThroughTwoFrames(void) {
  __asm__ volatile(
      "pushl %%ebp\n\t"
      "pushl %[outer]\n\t"
      "pushl %%fs:0\n\t"
      "movl %%esp, %%fs:0\n\t"
      "movl %%esp, %[sp]\n\t"
      "movl $1f, %[ip]\n\t"
      "pushl %[inner]\n\t"
      "pushl %%fs:0\n\t"
      "movl %%esp, %%fs:0\n\t"
      "pushl $0\n\t"
      "pushl $0\n\t"
      "pushl $0\n\t"
      "pushl $0xE0000002\n\t"
      "call *__imp__RaiseException@16\n\t"
      "movl $0xBAD, %[landed]\n\t"
      "1:\n\t"
      "movl %%fs:0, %%eax\n\t"
      "cmpl %%esp, %%eax\n\t"
      "jne 2f\n\t"
      "movl $1, %[landed]\n\t"
      "2:\n\t"
      "popl %%fs:0\n\t"
      "addl $4, %%esp\n\t"
      "popl %%ebp\n\t"
      : [sp] "=m"(landing_sp), [ip] "=m"(landing_ip), [landed] "=m"(results.Landed)
      : [outer] "i"(OuterHandler), [inner] "i"(InnerHandler)
      : "eax", "ebx", "ecx", "edx", "esi", "edi", "memory", "cc");
}

/* A frame of the C compilers' layout: registration at EBP-0x10 {next,
   _except_handler3, scope table, try level}, exception pointers at
   EBP-0x14, the saved stack pointer at EBP-0x18 (then EBX, ESI, EDI).
   Level 0 is filtered
   (its filter answers "execute handler"), level 1 inside it is a
   termination level, entered when the exception is raised. */
__attribute__((used)) static uint32_t TakeOrder(void) { return ++results.Order; }
__asm__(
    ".data\n"
    "_ScopeTable:\n"
    "  .long -1, _FilterLevel0, _HandlerLevel0\n"
    "  .long 0, 0, _FinallyLevel1\n"
    ".text\n"
    "_FilterLevel0:\n"
    "  movl -0x14(%ebp), %eax\n"
    "  movl (%eax), %eax\n"
    "  movl (%eax), %eax\n"
    "  movl %eax, _results+80\n"
    "  movl $1, %eax\n"
    "  ret\n"
    "_FinallyLevel1:\n"
    "  call _TakeOrder\n"
    "  movl %eax, _results+84\n"
    "  ret\n"
    "_HandlerLevel0:\n"
    "  movl -0x18(%ebp), %esp\n"
    "  movl $-1, -4(%ebp)\n"
    "  call _TakeOrder\n"
    "  movl %eax, _results+88\n"
    "  jmp _Eh3Done\n"
    ".globl _Eh3Frame\n"
    "_Eh3Frame:\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  pushl $-1\n"
    "  pushl $_ScopeTable\n"
    "  pushl __imp___except_handler3\n"
    "  pushl %fs:0\n"
    "  movl %esp, %fs:0\n"
    "  subl $8, %esp\n"
    "  pushl %ebx\n"
    "  pushl %esi\n"
    "  pushl %edi\n"
    "  movl %esp, -0x18(%ebp)\n"
    "  movl $1, -4(%ebp)\n"
    "  pushl $0\n"
    "  pushl $0\n"
    "  pushl $0\n"
    "  pushl $0xE0000003\n"
    "  call *__imp__RaiseException@16\n"
    "_Eh3Done:\n"
    "  movl -0x10(%ebp), %ecx\n"
    "  movl %ecx, %fs:0\n"
    "  leal -0x24(%ebp), %esp\n"
    "  popl %edi\n"
    "  popl %esi\n"
    "  popl %ebx\n"
    "  movl %ebp, %esp\n"
    "  popl %ebp\n"
    "  ret\n");
void Eh3Frame(void);
#else
/* RtlUnwind to a frame and address of this code: the stack is the frame's,
   RAX the return value. */
static void UnwindToTarget(void) {
  uint64_t value = 0;
  __asm__ volatile(
      "movq %%rsp, %%rcx\n\t"
      "leaq 1f(%%rip), %%rdx\n\t"
      "xorl %%r8d, %%r8d\n\t"
      "movl $0x77, %%r9d\n\t"
      "subq $40, %%rsp\n\t"
      "call *__imp_RtlUnwind(%%rip)\n\t"
      "addq $40, %%rsp\n\t"
      "movl $0xBAD, %%eax\n\t"
      "1:\n\t"
      "movq %%rax, %[value]\n\t"
      : [value] "=m"(value)
      :
      : "rax", "rcx", "rdx", "r8", "r9", "r10", "r11", "memory", "cc");
  results.UnwindResult = value;
  results.Landed = 1;
}
#endif

#ifdef __x86_64__
void start(void) {
#else
void __attribute__((cdecl)) start(void) {
#endif
  void* handle = AddVectoredExceptionHandler(1, (void*)Vectored);
  RaiseWithTwentyParameters();
  FailingAllocations();
#ifndef __x86_64__
  UnwindThroughTwoFrames();
  Eh3Frame();
#else
  UnwindToTarget();
#endif
  RemoveVectoredExceptionHandler(handle);
  results.Marker = 0x600DF00Du;
  GetLargePageMinimum();
}
