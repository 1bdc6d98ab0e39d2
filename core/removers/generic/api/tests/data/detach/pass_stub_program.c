/* Calls that reach exports with pass-through stubs: it adds two vectored
   handlers (the second one first in line; in a 32-bit build from a stack
   whose arguments end at the very top of its memory, so that reading a
   slot past them faults), raises an exception they see in that order, and
   exits with 40 + the number of handler calls. No C run time. */
#include <windows.h>
#include <stdint.h>

typedef struct {
  int32_t Order[4];
  int32_t Calls;
  int32_t Added;
  int32_t Removed;
  int32_t Marker;
} Results;

__attribute__((section(".rslt"), used)) volatile Results results = {0};

static void Note(int32_t who) {
  if (results.Calls < 4) results.Order[results.Calls] = who;
  results.Calls++;
}

static LONG CALLBACK Last(EXCEPTION_POINTERS* e) {
  (void)e;
  Note(2);
  return EXCEPTION_CONTINUE_EXECUTION;
}

static LONG CALLBACK First(EXCEPTION_POINTERS* e) {
  Note(e->ExceptionRecord->ExceptionCode == 0xE0000042 ? 1 : 9);
  return EXCEPTION_CONTINUE_SEARCH;
}

/* AddVectoredExceptionHandler(first, handler), called with its two
   arguments in the last 8 bytes of a fresh page. */
static void* AddAtStackTop(ULONG first, PVECTORED_EXCEPTION_HANDLER handler) {
#ifdef __x86_64__
  return AddVectoredExceptionHandler(first, handler);
#else
  char* page = VirtualAlloc(0, 0x1000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (!page) return 0;
  void* (WINAPI * add)(ULONG, PVECTORED_EXCEPTION_HANDLER) = AddVectoredExceptionHandler;
  void* answer;
  __asm__ volatile(
      "mov %%esp, %%edi\n\t"
      "mov %1, %%esp\n\t"
      "push %3\n\t"
      "push %2\n\t"
      "call *%4\n\t"
      "mov %%edi, %%esp"
      : "=a"(answer)
      : "r"(page + 0x1000), "r"(first), "r"(handler), "r"(add)
      : "edi", "ecx", "edx", "memory");
  return answer;
#endif
}

#ifdef __x86_64__
void start(void) {
#else
void __attribute__((cdecl)) start(void) {
#endif
  void* last = AddVectoredExceptionHandler(0, Last);
  void* first = AddAtStackTop(1, First);
  results.Added = (last != 0) + (first != 0);
  RaiseException(0xE0000042, 0, 0, 0);
  results.Removed = RemoveVectoredExceptionHandler(first) + RemoveVectoredExceptionHandler(last);
  results.Marker = 0x600DF00D;
  ExitProcess(40 + (UINT)results.Calls);
}
