/* A guest program without the C run time: it registers a vectored
   exception handler (and, in 32-bit code, a frame-based handler on the
   fs:[0] chain), raises an access violation, a division by zero, a
   breakpoint and a single-step trap (32-bit code then an access violation
   taken by the frame-based handler alone), records in its ".rslt" section what
   each handler saw (and how often its TLS callback ran), and finally calls an export the tests name. */
#include <stdint.h>

typedef struct {
  uint32_t Count;
  uint32_t FrameHandlerCalls;
  uint32_t Codes[8];
  uint64_t Addresses[8];
  uint64_t Expected[8];
  uint32_t Marker;
  uint32_t TlsCalls;
} Results;

__attribute__((section(".rslt"), used)) volatile Results results = {0};
static volatile uintptr_t resume;

#ifdef __x86_64__
#define STDCALL
#define IP_OFFSET 0xF8
#define FLAGS_OFFSET 0x44
#define ADDRESS_OFFSET 16
#else
#define STDCALL __attribute__((stdcall))
#define IP_OFFSET 0xB8
#define FLAGS_OFFSET 0xC0
#define ADDRESS_OFFSET 12
#endif

__declspec(dllimport) void* STDCALL RtlAddVectoredExceptionHandler(uint32_t first, void* handler);
__declspec(dllimport) uint32_t STDCALL RtlRemoveVectoredExceptionHandler(void* handle);
// An export the machine never answers: the run stops there.
__declspec(dllimport) uintptr_t STDCALL GetLargePageMinimum(void);

typedef struct {
  void* Record;
  void* Context;
} Pointers;

/* A TLS directory with one callback: the loader calls it before the entry
   point unless the callback list was emptied. */
static void STDCALL TlsCallback(void* module, uint32_t reason, void* reserved) {
  (void)module;
  (void)reserved;
  if (reason == 1) results.TlsCalls++;
}
static void* tls_callbacks[] = {(void*)TlsCallback, 0};
uint32_t _tls_index;
typedef struct {
  uintptr_t StartAddressOfRawData;
  uintptr_t EndAddressOfRawData;
  uintptr_t AddressOfIndex;
  uintptr_t AddressOfCallBacks;
  uint32_t SizeOfZeroFill;
  uint32_t Characteristics;
} TlsDirectory;
const TlsDirectory _tls_used = {0, 0, (uintptr_t)&_tls_index, (uintptr_t)tls_callbacks, 0, 0};

static long STDCALL Vectored(Pointers* p) {
  const uint8_t* record = (const uint8_t*)p->Record;
  uint8_t* context = (uint8_t*)p->Context;
  uint32_t code = *(const uint32_t*)record;
  uint32_t i = results.Count;
  if (i < 8) {
    results.Codes[i] = code;
    results.Addresses[i] = (uint64_t)*(const uintptr_t*)(record + ADDRESS_OFFSET);
  }
  results.Count = i + 1;
  if (code == 0x80000004u) {
    /* The trap flag is not in the saved flags: execution goes on after the
       instruction that trapped. */
    *(uint32_t*)(context + FLAGS_OFFSET) &= ~0x100u;
  } else {
    *(uintptr_t*)(context + IP_OFFSET) = resume;
  }
  return -1; /* EXCEPTION_CONTINUE_EXECUTION */
}

#ifdef __x86_64__
#define SET_RESUME "leaq 2f(%%rip), %%rax\n\tmovq %%rax, %[r]\n\t"
#define FAULT_AT "leaq 1f(%%rip), %%rax\n\tmovq %%rax, %[e]\n\t"
#define CLOBBERS "rax", "rcx", "rdx", "memory", "cc"
#else
#define SET_RESUME "movl $2f, %%eax\n\tmovl %%eax, %[r]\n\t"
#define FAULT_AT "movl $1f, %%eax\n\tmovl %%eax, %[e]\n\t"
#define CLOBBERS "eax", "ecx", "edx", "memory", "cc"
#endif

static uintptr_t expected_at;

static void AccessViolation(void) {
  __asm__ volatile(SET_RESUME FAULT_AT "1: movl 0x10, %%eax\n2:\n"
                   : [r] "=m"(resume), [e] "=m"(expected_at)::CLOBBERS);
}

static void DivideByZero(void) {
  __asm__ volatile(SET_RESUME FAULT_AT
                   "movl $7, %%eax\n\txorl %%edx, %%edx\n\txorl %%ecx, %%ecx\n"
                   "1: divl %%ecx\n2:\n"
                   : [r] "=m"(resume), [e] "=m"(expected_at)::CLOBBERS);
}

static void Breakpoint(void) {
  __asm__ volatile(SET_RESUME FAULT_AT "1: int3\n\tnop\n2:\n"
                   : [r] "=m"(resume), [e] "=m"(expected_at)::CLOBBERS);
}

static void SingleStep(void) {
  /* The trap comes after the instruction that follows the POPF. */
#ifdef __x86_64__
  __asm__ volatile("leaq 1f(%%rip), %%rax\n\tmovq %%rax, %[e]\n\t"
                   "pushfq\n\torq $0x100, (%%rsp)\n\tpopfq\n\tnop\n1: nop\n"
                   : [e] "=m"(expected_at)::CLOBBERS);
#else
  __asm__ volatile("movl $1f, %%eax\n\tmovl %%eax, %[e]\n\t"
                   "pushfl\n\torl $0x100, (%%esp)\n\tpopfl\n\tnop\n1: nop\n"
                   : [e] "=m"(expected_at)::CLOBBERS);
#endif
}

#ifndef __x86_64__
/* Frame-based handler of 32-bit code, reached through the fs:[0] chain. */
static uint32_t __attribute__((cdecl)) FrameHandler(void* record, void* frame, void* context,
                                                    void* dispatcher) {
  (void)frame;
  (void)dispatcher;
  uint32_t code = *(const uint32_t*)record;
  uint32_t i = results.Count;
  if (i < 8) {
    results.Codes[i] = code;
    results.Addresses[i] = (uint64_t)*(const uintptr_t*)((const uint8_t*)record + ADDRESS_OFFSET);
  }
  results.Count = i + 1;
  results.FrameHandlerCalls++;
  *(uintptr_t*)((uint8_t*)context + IP_OFFSET) = resume;
  return 0; /* ExceptionContinueExecution */
}
#endif

static void Record(uint32_t index) { results.Expected[index] = (uint64_t)expected_at; }

#ifdef __x86_64__
void start(void) {
#else
void __attribute__((cdecl)) start(void) {
#endif
  void* handle = RtlAddVectoredExceptionHandler(1, (void*)Vectored);
  (void)handle;
  AccessViolation();
  Record(0);
  DivideByZero();
  Record(1);
  Breakpoint();
  Record(2);
  SingleStep();
  Record(3);
#ifndef __x86_64__
  {
    /* Without the vectored handler, an access violation goes to an
       exception registration record on the stack, linked at fs:[0]. */
    RtlRemoveVectoredExceptionHandler(handle);
    struct { void* Next; void* Handler; } registration;
    registration.Handler = (void*)FrameHandler;
    __asm__ volatile("movl %%fs:0, %%eax\n\tmovl %%eax, %[n]\n\t"
                     "leal %[reg], %%eax\n\tmovl %%eax, %%fs:0\n"
                     : [n] "=m"(registration.Next), [reg] "+m"(registration)::"eax", "memory");
    AccessViolation();
    Record(4);
    __asm__ volatile("movl %0, %%fs:0" ::"r"(registration.Next) : "memory");
  }
#endif
  results.Marker = 0x600DF00Du;
  GetLargePageMinimum();
  for (;;) {
  }
}
