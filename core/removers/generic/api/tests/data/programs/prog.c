/* A whole program without the C run time that uses the calls unpacking
   stubs and droppers start with: virtual memory, heaps, its own DLL and the
   system DLLs loaded by name, exports by name and by ordinal, its own
   resources, TLS slots, critical sections and exceptions caught by vectored
   handlers (and, in 32-bit code, by frames on the fs:[0] chain). Every
   check folds into the exit code: 0x600D0000 plus the number of checks when
   all of them pass, otherwise 0xBA000000 | failures << 16 | the source line
   of the first wrong answer.

   The ".rslt" section keeps, for the tests, the number of wrong answers,
   the lines of the first 16, and the answers in which systems may differ
   (record sizes and error codes), which the checks only require to be
   failures or non-zero. */
#include <windows.h>

static unsigned checks;
static unsigned failures;
static unsigned first_failure;

enum { kFirstLine = 2, kLines = 16, kFirstAnswer = 18, kAnswers = 14 };
__attribute__((section(".rslt"), used)) volatile unsigned results[32] = {0x544C5352u};

static void Check(int ok, unsigned line) {
  ++checks;
  if (!ok) {
    if (!failures) first_failure = line;
    if (failures < kLines) results[kFirstLine + failures] = line;
    ++failures;
    results[1] = failures;
  }
}

/* The answers that may differ between systems, by index. */
enum {
  kQuerySize,           /* what VirtualQuery returns */
  kReleaseTwiceError,   /* VirtualFree(MEM_RELEASE) of a freed range */
  kReleaseSizeError,    /* VirtualFree(MEM_RELEASE) with a size */
  kModuleMissingError,  /* GetModuleHandleA of a DLL not loaded */
  kNameMissingError,    /* GetProcAddress of a name not exported */
  kOrdinalMissingError, /* GetProcAddress of an ordinal not exported */
  kResourceMissingError,/* FindResourceA of a name not there */
  kTlsRangeError,       /* TlsGetValue of an index beyond the slots */
};

static void Answer(unsigned index, unsigned value) {
  if (index < kAnswers) results[kFirstAnswer + index] = value;
}
#define CHECK(x) Check((x) ? 1 : 0, __LINE__)

/* The compiler may call these for structure copies and clears. */
void* memset(void* d, int c, size_t n) {
  volatile unsigned char* p = (volatile unsigned char*)d;
  while (n--) *p++ = (unsigned char)c;
  return d;
}
void* memcpy(void* d, const void* s, size_t n) {
  volatile unsigned char* p = (volatile unsigned char*)d;
  const unsigned char* q = (const unsigned char*)s;
  while (n--) *p++ = *q++;
  return d;
}

extern IMAGE_DOS_HEADER __ImageBase;

/* ---- virtual memory ---------------------------------------------------- */

static void Memory(void) {
  BYTE* base = (BYTE*)VirtualAlloc(NULL, 0x3000, MEM_RESERVE, PAGE_NOACCESS);
  CHECK(base != NULL);
  if (!base) return;
  CHECK(((ULONG_PTR)base & 0xFFFF) == 0);
  BYTE* page = (BYTE*)VirtualAlloc(base + 0x1000, 0x1000, MEM_COMMIT, PAGE_READWRITE);
  CHECK(page == base + 0x1000);
  if (!page) return;
  for (unsigned i = 0; i < 0x1000; ++i) page[i] = (BYTE)(i * 7);
  DWORD old = 0;
  CHECK(VirtualProtect(page, 0x1000, PAGE_READONLY, &old));
  CHECK(old == PAGE_READWRITE);
  MEMORY_BASIC_INFORMATION mbi;
  SIZE_T size = VirtualQuery(page + 0x10, &mbi, sizeof mbi);
  CHECK(size != 0 && size <= sizeof mbi);
  Answer(kQuerySize, (unsigned)size);
  CHECK(mbi.BaseAddress == page);
  CHECK(mbi.AllocationBase == base);
  CHECK(mbi.AllocationProtect == PAGE_NOACCESS);
  CHECK(mbi.RegionSize == 0x1000);
  CHECK(mbi.State == MEM_COMMIT);
  CHECK(mbi.Protect == PAGE_READONLY);
  CHECK(mbi.Type == MEM_PRIVATE);
  CHECK(VirtualQuery(base, &mbi, sizeof mbi) == size);
  CHECK(mbi.State == MEM_RESERVE && mbi.RegionSize == 0x1000 && mbi.Protect == 0);
  CHECK(VirtualQuery(base + 0x2000, &mbi, sizeof mbi) == size);
  CHECK(mbi.State == MEM_RESERVE && mbi.RegionSize == 0x1000);
  /* The bytes survive the change of protection. */
  unsigned sum = 0;
  for (unsigned i = 0; i < 0x1000; ++i) sum += page[i];
  CHECK(sum == 522240u);
  CHECK(VirtualFree(page, 0x1000, MEM_DECOMMIT));
  CHECK(VirtualQuery(page, &mbi, sizeof mbi) == size);
  CHECK(mbi.State == MEM_RESERVE);
  CHECK(VirtualFree(base, 0, MEM_RELEASE));
  CHECK(VirtualQuery(base, &mbi, sizeof mbi) == size);
  CHECK(mbi.State == MEM_FREE);
  /* Releasing twice fails. */
  SetLastError(0);
  CHECK(!VirtualFree(base, 0, MEM_RELEASE));
  CHECK(GetLastError() != 0);
  Answer(kReleaseTwiceError, GetLastError());
  /* A size with MEM_RELEASE is refused. */
  BYTE* other = (BYTE*)VirtualAlloc(NULL, 0x1000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  CHECK(other != NULL);
  SetLastError(0);
  CHECK(!VirtualFree(other, 0x1000, MEM_RELEASE));
  CHECK(GetLastError() != 0);
  Answer(kReleaseSizeError, GetLastError());
  CHECK(VirtualFree(other, 0, MEM_RELEASE));
}

/* ---- heaps ------------------------------------------------------------- */

static void Heaps(void) {
  HANDLE heap = HeapCreate(0, 0x10000, 0);
  CHECK(heap != NULL);
  if (!heap) return;
  BYTE* block = (BYTE*)HeapAlloc(heap, HEAP_ZERO_MEMORY, 100);
  CHECK(block != NULL);
  if (!block) return;
  unsigned zero = 1;
  for (unsigned i = 0; i < 100; ++i) zero &= block[i] == 0;
  CHECK(zero);
  for (unsigned i = 0; i < 100; ++i) block[i] = (BYTE)(i + 1);
  CHECK(HeapSize(heap, 0, block) == 100);
  BYTE* grown = (BYTE*)HeapReAlloc(heap, HEAP_ZERO_MEMORY, block, 5000);
  CHECK(grown != NULL);
  if (!grown) return;
  unsigned kept = 1;
  for (unsigned i = 0; i < 100; ++i) kept &= grown[i] == (BYTE)(i + 1);
  for (unsigned i = 100; i < 5000; ++i) kept &= grown[i] == 0;
  CHECK(kept);
  CHECK(HeapSize(heap, 0, grown) == 5000);
  void* second = HeapAlloc(heap, 0, 32);
  CHECK(second != NULL && second != grown);
  CHECK(HeapFree(heap, 0, grown));
  CHECK(HeapFree(heap, 0, second));
  CHECK(HeapDestroy(heap));

  HANDLE process = GetProcessHeap();
  CHECK(process != NULL);
  CHECK(process == (HANDLE)(ULONG_PTR) * (volatile ULONG_PTR*)
#ifdef _WIN64
                       ((BYTE*)__readgsqword(0x60) + 0x30)
#else
                       ((BYTE*)__readfsdword(0x30) + 0x18)
#endif
  );
  DWORD* words = (DWORD*)HeapAlloc(process, 0, 64);
  CHECK(words != NULL);
  if (words) {
    for (unsigned i = 0; i < 16; ++i) words[i] = i * i;
    CHECK(words[15] == 225);
    CHECK(HeapFree(process, 0, words));
  }
}

/* ---- modules and exports ----------------------------------------------- */

typedef DWORD (*MixFn)(DWORD, DWORD);
typedef LONG (*CountFn)(void);
typedef DWORD (*SecretFn)(void);

static void Modules(void) {
  HMODULE self = GetModuleHandleA(NULL);
  CHECK(self == (HMODULE)&__ImageBase);
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  CHECK(kernel != NULL);
  CHECK(LoadLibraryA("KERNEL32") == kernel);
  /* The import the loader bound and the export looked up agree. */
  CHECK(GetProcAddress(kernel, "VirtualAlloc") == (FARPROC)(void*)VirtualAlloc);

  HMODULE user = LoadLibraryA("user32.dll");
  CHECK(user != NULL);
  CHECK(GetModuleHandleA("USER32.DLL") == user);
  CHECK(GetProcAddress(user, "MessageBoxA") != NULL);

  SetLastError(0);
  CHECK(GetModuleHandleA("progdll.dll") == NULL);
  CHECK(GetLastError() != 0);
  Answer(kModuleMissingError, GetLastError());
  HMODULE dll = LoadLibraryA("progdll.dll");
  CHECK(dll != NULL);
  if (!dll) return;
  CHECK(GetModuleHandleA("progdll") == dll);
  MixFn mix = (MixFn)(void*)GetProcAddress(dll, "ProgMix");
  CHECK(mix != NULL);
  CHECK((void*)mix == (void*) GetProcAddress(dll, (LPCSTR)1));
  if (mix) CHECK(mix(3, 4) == 3u * 0x10001u + (4u ^ 0x5A5Au));
  SecretFn secret = (SecretFn)(void*)GetProcAddress(dll, (LPCSTR)5);
  CHECK(secret != NULL);
  if (secret) CHECK(secret() == 0x5EC12E7u);
  CountFn count = (CountFn)(void*)GetProcAddress(dll, "ProgAttachCount");
  CHECK(count != NULL);
  if (count) CHECK(count() == 1);
  SetLastError(0);
  CHECK(GetProcAddress(dll, "ProgMissing") == NULL);
  CHECK(GetLastError() != 0);
  Answer(kNameMissingError, GetLastError());
  SetLastError(0);
  CHECK(GetProcAddress(dll, (LPCSTR)9) == NULL);
  CHECK(GetLastError() != 0);
  Answer(kOrdinalMissingError, GetLastError());
  /* A second load gives the same module and no second attach. */
  CHECK(LoadLibraryA("progdll.dll") == dll);
  if (count) CHECK(count() == 1);
}

/* ---- resources --------------------------------------------------------- */

static void Resources(void) {
  HRSRC found = FindResourceA(NULL, MAKEINTRESOURCEA(7), (LPCSTR)RT_RCDATA);
  CHECK(found != NULL);
  if (found) {
    CHECK(SizeofResource(NULL, found) == 15);
    HGLOBAL loaded = LoadResource(NULL, found);
    CHECK(loaded != NULL);
    const char* text = (const char*)LockResource(loaded);
    CHECK(text != NULL);
    if (text) {
      static const char expected[] = "resource seven";
      unsigned same = 1;
      for (unsigned i = 0; i < sizeof expected; ++i) same &= text[i] == expected[i];
      CHECK(same);
    }
  }
  HRSRC named = FindResourceA(GetModuleHandleA(NULL), "BLOBDATA", (LPCSTR)RT_RCDATA);
  CHECK(named != NULL);
  if (named) {
    CHECK(SizeofResource(NULL, named) == 8);
    const BYTE* bytes = (const BYTE*)LockResource(LoadResource(NULL, named));
    CHECK(bytes != NULL);
    if (bytes) CHECK(bytes[0] == 1 && bytes[3] == 4 && bytes[7] == 8);
  }
  SetLastError(0);
  CHECK(FindResourceA(NULL, MAKEINTRESOURCEA(99), (LPCSTR)RT_RCDATA) == NULL);
  CHECK(GetLastError() != 0);
  Answer(kResourceMissingError, GetLastError());
}

/* ---- TLS slots and critical sections ----------------------------------- */

static void Slots(void) {
  DWORD slot = TlsAlloc();
  CHECK(slot != TLS_OUT_OF_INDEXES);
  if (slot == TLS_OUT_OF_INDEXES) return;
  SetLastError(77);
  CHECK(TlsGetValue(slot) == NULL);
  CHECK(GetLastError() == ERROR_SUCCESS);
  CHECK(TlsSetValue(slot, (LPVOID)0x1234));
  CHECK(TlsGetValue(slot) == (LPVOID)0x1234);
  DWORD other = TlsAlloc();
  CHECK(other != TLS_OUT_OF_INDEXES && other != slot);
  CHECK(TlsGetValue(other) == NULL);
  CHECK(TlsFree(other));
  CHECK(TlsFree(slot));
  SetLastError(0);
  CHECK(TlsGetValue(5000) == NULL);
  CHECK(GetLastError() != 0);
  Answer(kTlsRangeError, GetLastError());

  /* A pattern first: a call that does nothing leaves it, and the checks
     fail the same way every time. */
  CRITICAL_SECTION cs;
  memset(&cs, 0xA5, sizeof cs);
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  CHECK(cs.RecursionCount == 1);
  CHECK(TryEnterCriticalSection(&cs));
  CHECK(cs.RecursionCount == 2);
  CHECK((DWORD)(ULONG_PTR)cs.OwningThread == GetCurrentThreadId());
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  CHECK(cs.RecursionCount == 0);
  CHECK(cs.OwningThread == NULL);
  DeleteCriticalSection(&cs);
}

/* ---- exceptions -------------------------------------------------------- */

static BYTE* guarded;
static volatile unsigned order[8];
static volatile unsigned seen;
static volatile ULONG_PTR fault_info[2];
static volatile ULONG_PTR raised_args[3];

static void Seen(unsigned who) {
  if (seen < 8) order[seen] = who;
  ++seen;
}

/* Added first: sees every exception before the other handler. */
static LONG CALLBACK FirstHandler(EXCEPTION_POINTERS* p) {
  DWORD code = p->ExceptionRecord->ExceptionCode;
  Seen(code == EXCEPTION_ACCESS_VIOLATION ? 0x10 : code == 0xE0000123u ? 0x11 : 0x1F);
  if (code == EXCEPTION_ACCESS_VIOLATION && p->ExceptionRecord->NumberParameters == 2) {
    fault_info[0] = p->ExceptionRecord->ExceptionInformation[0];
    fault_info[1] = p->ExceptionRecord->ExceptionInformation[1];
    /* Make the page writable: the write is retried and succeeds. */
    DWORD old;
    if (VirtualProtect(guarded, 0x1000, PAGE_READWRITE, &old)) return EXCEPTION_CONTINUE_EXECUTION;
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

static LONG CALLBACK SecondHandler(EXCEPTION_POINTERS* p) {
  DWORD code = p->ExceptionRecord->ExceptionCode;
  Seen(code == 0xE0000123u ? 0x21 : 0x2F);
  if (code == 0xE0000123u) {
    unsigned n = p->ExceptionRecord->NumberParameters;
    for (unsigned i = 0; i < n && i < 3; ++i) raised_args[i] = p->ExceptionRecord->ExceptionInformation[i];
    if (n == 2 && p->ExceptionRecord->ExceptionFlags == 0) return EXCEPTION_CONTINUE_EXECUTION;
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

#ifndef _WIN64
typedef struct Registration {
  struct Registration* Next;
  void* Handler;
} Registration;

static volatile unsigned frame_calls;
static volatile DWORD frame_code;

static EXCEPTION_DISPOSITION __cdecl FrameHandler(EXCEPTION_RECORD* record, void* frame, CONTEXT* context,
                                                  void* dispatcher) {
  (void)frame;
  (void)dispatcher;
  (void)context;
  ++frame_calls;
  frame_code = record->ExceptionCode;
  if (record->ExceptionCode == 0xE0000456u && !(record->ExceptionFlags & EXCEPTION_NONCONTINUABLE))
    return ExceptionContinueExecution;
  return ExceptionContinueSearch;
}

static void FrameSeh(void) {
  /* An exception registration record on the stack, linked at fs:[0]; no
     vectored handler is left, so the frame's handler answers alone. */
  Registration reg;
  reg.Handler = (void*)FrameHandler;
  __asm__ volatile("movl %%fs:0, %%eax\n\tmovl %%eax, %0\n\tleal %1, %%eax\n\tmovl %%eax, %%fs:0"
                   : "=m"(reg.Next), "+m"(reg)::"eax", "memory");
  RaiseException(0xE0000456u, 0, 0, NULL);
  __asm__ volatile("movl %0, %%fs:0" ::"r"(reg.Next) : "memory");
  CHECK(frame_calls == 1);
  CHECK(frame_code == 0xE0000456u);
}
#endif

static void Exceptions(void) {
  PVOID second = AddVectoredExceptionHandler(0, SecondHandler);
  PVOID first = AddVectoredExceptionHandler(1, FirstHandler);
  CHECK(first != NULL && second != NULL);
  guarded = (BYTE*)VirtualAlloc(NULL, 0x1000, MEM_COMMIT | MEM_RESERVE, PAGE_READONLY);
  CHECK(guarded != NULL);
  if (guarded) {
    *(volatile BYTE*)(guarded + 0x24) = 0x5A;
    CHECK(guarded[0x24] == 0x5A);
    CHECK(fault_info[0] == 1);
    CHECK(fault_info[1] == (ULONG_PTR)(guarded + 0x24));
  }
  ULONG_PTR args[2] = {0xA1, 0xB2};
  RaiseException(0xE0000123u, 0, 2, args);
  CHECK(raised_args[0] == 0xA1 && raised_args[1] == 0xB2);
  CHECK(seen == 3);
  CHECK(order[0] == 0x10 && order[1] == 0x11 && order[2] == 0x21);
  CHECK(RemoveVectoredExceptionHandler(first));
  CHECK(RemoveVectoredExceptionHandler(second));
  CHECK(!RemoveVectoredExceptionHandler(second));
#ifndef _WIN64
  FrameSeh();
#endif
  CHECK(seen == 3);
}

#ifdef _WIN64
void start(void) {
#else
void __cdecl start(void) {
#endif
  Memory();
  Heaps();
  Modules();
  Resources();
  Slots();
  Exceptions();
  UINT code = failures ? 0xBA000000u | (failures & 0xFF) << 16 | (first_failure & 0xFFFF)
                       : 0x600D0000u | checks;
  ExitProcess(code);
}
