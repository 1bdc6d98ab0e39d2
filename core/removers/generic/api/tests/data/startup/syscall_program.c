/* Calls NtAllocateVirtualMemory, NtProtectVirtualMemory,
   NtWriteVirtualMemory, NtClose and NtQueryInformationProcess through
   ntdll's exports, then again by reading the service number out of each
   export's stub and making the system call itself: 32-bit through
   KiFastSystemCall (SYSENTER) and through INT 2E, 64-bit with SYSCALL. Every
   way must give the export's answers. Also system calls of numbers no table
   has. The ".rslt" section keeps the results. No C run time. */
#include <stdint.h>

#define STDCALL __attribute__((stdcall))
typedef int32_t NTSTATUS;
__declspec(dllimport) void* STDCALL GetModuleHandleA(const char* name);
__declspec(dllimport) void* STDCALL GetProcAddress(void* module, const char* name);
__declspec(dllimport) void STDCALL ExitProcess(uint32_t code);

__attribute__((section(".rslt"), used)) volatile uint32_t results[32];

enum { kAllocate, kProtect, kWrite, kClose, kQuery, kCalls };
static const char* const kNames[kCalls] = {"NtAllocateVirtualMemory", "NtProtectVirtualMemory",
                                           "NtWriteVirtualMemory", "NtClose", "NtQueryInformationProcess"};

/* The number a stub loads into EAX: 32-bit B8 n, 64-bit 4C 8B D1 B8 n. */
static uint32_t ServiceOf(const uint8_t* stub) {
#ifdef __x86_64__
  if (stub[0] != 0x4C || stub[1] != 0x8B || stub[2] != 0xD1 || stub[3] != 0xB8) return 0xFFFFFFFF;
  stub += 4;
#else
  if (stub[0] != 0xB8) return 0xFFFFFFFF;
  stub += 1;
#endif
  return (uint32_t)stub[0] | (uint32_t)stub[1] << 8 | (uint32_t)stub[2] << 16 | (uint32_t)stub[3] << 24;
}

/* The system call made here: the number in `service`, the arguments where
   the caller put them (cdecl, so the caller removes them). */
volatile uint32_t service;
void* fast;  /* KiFastSystemCall */
typedef NTSTATUS(__cdecl* Call5)(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t);
#ifdef __x86_64__
NTSTATUS __cdecl ViaSyscall(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t);
__asm__(".intel_syntax noprefix\n.text\n.globl ViaSyscall\nViaSyscall:\n"
        "  mov eax, dword ptr [rip+service]\n"
        "  mov r10, rcx\n"
        "  syscall\n"
        "  ret\n"
        ".att_syntax\n");
static const Call5 kWays[] = {ViaSyscall};
#else
NTSTATUS __cdecl ViaSysenter(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t);
NTSTATUS __cdecl ViaInt2E(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t);
__asm__(".intel_syntax noprefix\n.text\n.globl _ViaSysenter\n_ViaSysenter:\n"
        "  mov eax, dword ptr [_service]\n"
        "  call dword ptr [_fast]\n"
        "  ret\n"
        ".globl _ViaInt2E\n_ViaInt2E:\n"
        "  mov eax, dword ptr [_service]\n"
        "  lea edx, [esp+4]\n"
        "  int 0x2e\n"
        "  ret\n"
        ".att_syntax\n");
static const Call5 kWays[] = {ViaSysenter, ViaInt2E};
#endif
#define WAYS (sizeof kWays / sizeof kWays[0])

typedef NTSTATUS(STDCALL* Export5)(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t);
typedef NTSTATUS(STDCALL* Export6)(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t);
typedef NTSTATUS(STDCALL* Export1)(uintptr_t);

/* What one way of calling gave: statuses and the values written back. */
typedef struct {
  NTSTATUS Status[kCalls];
  uintptr_t Base, Size, OldProtection, Written, Query[6], QueryLength;
  uint8_t Copy[16];
} Answers;

static uint8_t pattern[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

/* way 0: the exports; way n: kWays[n - 1] with the numbers read. */
static void Run(void* const* exports, const uint32_t* numbers, unsigned way, Answers* a) {
  for (unsigned i = 0; i < sizeof *a; ++i) ((volatile uint8_t*)a)[i] = 0;
  uintptr_t base = 0, size = 0x1000;
  if (way == 0) {
    a->Status[kAllocate] = ((Export6)exports[kAllocate])((uintptr_t)-1, (uintptr_t)&base, 0, (uintptr_t)&size,
                                                         0x3000, 0x04);
  } else {
    /* Six arguments: the sixth goes after the five the cdecl helper names. */
    service = numbers[kAllocate];
    typedef NTSTATUS(__cdecl* Call6)(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t);
    a->Status[kAllocate] = ((Call6)kWays[way - 1])((uintptr_t)-1, (uintptr_t)&base, 0, (uintptr_t)&size, 0x3000, 0x04);
  }
  a->Base = base ? 1 : 0;
  a->Size = size;
  uintptr_t protectBase = base, protectSize = 0x1000, old = 0;
  if (way == 0) {
    a->Status[kProtect] = ((Export5)exports[kProtect])((uintptr_t)-1, (uintptr_t)&protectBase,
                                                       (uintptr_t)&protectSize, 0x02, (uintptr_t)&old);
  } else {
    service = numbers[kProtect];
    a->Status[kProtect] = kWays[way - 1]((uintptr_t)-1, (uintptr_t)&protectBase, (uintptr_t)&protectSize, 0x02,
                                         (uintptr_t)&old);
  }
  a->OldProtection = old;
  uintptr_t written = 0;
  if (way == 0) {
    a->Status[kWrite] = ((Export5)exports[kWrite])((uintptr_t)-1, (uintptr_t)a->Copy, (uintptr_t)pattern, 16,
                                                   (uintptr_t)&written);
  } else {
    service = numbers[kWrite];
    a->Status[kWrite] = kWays[way - 1]((uintptr_t)-1, (uintptr_t)a->Copy, (uintptr_t)pattern, 16,
                                       (uintptr_t)&written);
  }
  a->Written = written;
  if (way == 0) {
    a->Status[kClose] = ((Export1)exports[kClose])(0x1234);
  } else {
    service = numbers[kClose];
    a->Status[kClose] = kWays[way - 1](0x1234, 0, 0, 0, 0);
  }
  uintptr_t length = 0;
  if (way == 0) {
    a->Status[kQuery] = ((Export5)exports[kQuery])((uintptr_t)-1, 0, (uintptr_t)a->Query, sizeof a->Query,
                                                   (uintptr_t)&length);
  } else {
    service = numbers[kQuery];
    a->Status[kQuery] = kWays[way - 1]((uintptr_t)-1, 0, (uintptr_t)a->Query, sizeof a->Query, (uintptr_t)&length);
  }
  a->QueryLength = length;
}

static int Same(const Answers* x, const Answers* y) {
  for (unsigned i = 0; i < sizeof *x; ++i)
    if (((const uint8_t*)x)[i] != ((const uint8_t*)y)[i]) return 0;
  return 1;
}

void start(void) {
  void* ntdll = GetModuleHandleA("ntdll.dll");
  void* exports[kCalls];
  uint32_t numbers[kCalls];
  for (unsigned i = 0; i < kCalls; ++i) {
    exports[i] = GetProcAddress(ntdll, kNames[i]);
    numbers[i] = exports[i] ? ServiceOf((const uint8_t*)exports[i]) : 0xFFFFFFFF;
    results[2 + i] = numbers[i];
  }
  fast = GetProcAddress(ntdll, "KiFastSystemCall");
  Answers byExport, direct;
  Run(exports, numbers, 0, &byExport);
  for (unsigned i = 0; i < kCalls; ++i) results[8 + i] = (uint32_t)byExport.Status[i];
  results[13] = (uint32_t)(byExport.Base | byExport.Size << 1);
  results[14] = (uint32_t)byExport.OldProtection;
  results[15] = (uint32_t)byExport.Written;
  results[16] = byExport.Copy[0] == 1 && byExport.Copy[15] == 16;
  uint32_t same = 0;
  for (unsigned way = 1; way <= WAYS; ++way) {
    Run(exports, numbers, way, &direct);
    /* The allocations lie at different places: only whether one was made. */
    same |= (uint32_t)Same(&byExport, &direct) << (way - 1);
  }
  results[1] = same;
  /* Numbers no table has: beyond table 0's limit (its first number past
     the end, and the largest), in the window manager's table, and in the
     32-bit table 2. */
#ifdef __x86_64__
  static const uint32_t kUnknown[] = {296, 0xFFF, 0x1005};
#else
  static const uint32_t kUnknown[] = {284, 0xFFF, 0x1005, 0x2005};
#endif
  for (unsigned k = 0; k < sizeof kUnknown / sizeof kUnknown[0]; ++k) {
    service = kUnknown[k];
    results[20 + k] = (uint32_t)kWays[WAYS - 1](0, 0, 0, 0, 0);
  }
  results[0] = 0x600DF00D;
  ExitProcess(5);
}
