/* Runs the sequence of memory_probe_ops.h through kernel32 and ntdll and
   prints one line per step (formats in memory_probe_ops.h). */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "memory_probe_ops.h"

typedef ULONG(NTAPI* TStatusToError)(LONG);

/* What the vectored handler saw of an exception (code 0: none); it leaves
   the raising call for the step's code, whether or not the exception could
   be continued. */
static volatile DWORD g_code, g_flags, g_count;
static void* g_resume[5];

static LONG CALLBACK Catch(EXCEPTION_POINTERS* p) {
  g_code = p->ExceptionRecord->ExceptionCode;
  g_flags = p->ExceptionRecord->ExceptionFlags;
  g_count = p->ExceptionRecord->NumberParameters;
  __builtin_longjmp(g_resume, 1);
}

static unsigned long long Address(unsigned long long a) {
  return PROBE_IS_ABS(a) ? PROBE_ADDR(a) : MEMORY_PROBE_BASE + a;
}
static unsigned long long Relative(ULONG_PTR a) {
  return a >= MEMORY_PROBE_BASE ? (unsigned long long)(a - MEMORY_PROBE_BASE) : (unsigned long long)a;
}

int main(void) {
  TStatusToError toError =
      (TStatusToError)GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlNtStatusToDosError");
  HANDLE heaps[4] = {0};
  ULONG_PTR blocks[4] = {0};
  DWORD old = 0;
  for (unsigned i = 0; i < MEMORY_PROBE_OP_COUNT; ++i) {
    const struct TMemoryProbeOp* op = &kMemoryProbeOps[i];
    SetLastError(PROBE_ERROR_BEFORE);
    switch (op->Kind) {
      case P_VALLOC: {
        ULONG_PTR r = (ULONG_PTR)VirtualAlloc((LPVOID)(ULONG_PTR)Address(op->A), (SIZE_T)op->B,
                                              (DWORD)op->C, (DWORD)op->D);
        printf(FMT_VALLOC, i, r ? Relative(r) : 0ULL, (unsigned long)GetLastError());
        break;
      }
      case P_VFREE: {
        BOOL r = VirtualFree((LPVOID)(ULONG_PTR)Address(op->A), (SIZE_T)op->B, (DWORD)op->C);
        printf(FMT_VFREE, i, r ? 1 : 0, (unsigned long)GetLastError());
        break;
      }
      case P_VPROTECT: {
        old = PROBE_OLD_BEFORE;
        BOOL r = VirtualProtect((LPVOID)(ULONG_PTR)Address(op->A), (SIZE_T)op->B, (DWORD)op->C, &old);
        printf(FMT_VPROTECT, i, r ? 1 : 0, (unsigned long)GetLastError(), (unsigned long)old);
        break;
      }
      case P_VQUERY: {
        MEMORY_BASIC_INFORMATION m;
        memset(&m, 0, sizeof m);
        SIZE_T r = VirtualQuery((LPCVOID)(ULONG_PTR)Address(op->A), &m, sizeof m);
        printf(FMT_VQUERY, i, r ? 1 : 0, (unsigned long)GetLastError(),
               Relative((ULONG_PTR)m.BaseAddress), m.AllocationBase ? Relative((ULONG_PTR)m.AllocationBase) : 0ULL,
               (unsigned long)m.AllocationProtect, (unsigned long long)m.RegionSize,
               (unsigned long)m.State, (unsigned long)m.Protect, (unsigned long)m.Type);
        break;
      }
      case P_HCREATE: {
        heaps[op->A] = HeapCreate((DWORD)op->B, (SIZE_T)op->C, (SIZE_T)op->D);
        printf(FMT_HEAP, i, "HC", heaps[op->A] ? 1 : 0, (unsigned long)GetLastError());
        break;
      }
      case P_HALLOC: {
        blocks[op->A] = (ULONG_PTR)HeapAlloc(heaps[op->B], (DWORD)op->C, (SIZE_T)op->D);
        printf(FMT_HEAP, i, "HA", blocks[op->A] ? 1 : 0, (unsigned long)GetLastError());
        break;
      }
      case P_HSIZE: {
        SIZE_T r = HeapSize(heaps[op->B], 0, (LPCVOID)(blocks[op->A] + op->C));
        printf(FMT_SIZE, i, "HS", (unsigned long long)r, (unsigned long)GetLastError());
        break;
      }
      case P_HREALLOC: {
        ULONG_PTR r = (ULONG_PTR)HeapReAlloc(heaps[op->B], (DWORD)op->C, (LPVOID)blocks[op->A], (SIZE_T)op->D);
        if (r) blocks[op->A] = r;
        printf(FMT_HEAP, i, "HR", r ? 1 : 0, (unsigned long)GetLastError());
        break;
      }
      case P_HFREE: {
        BOOL r = HeapFree(heaps[op->B], 0, (LPVOID)(blocks[op->A] + op->C));
        printf(FMT_HEAP, i, "HF", r ? 1 : 0, (unsigned long)GetLastError());
        break;
      }
      case P_HDESTROY: {
        HANDLE h = op->A == 8 ? GetProcessHeap() : op->A == 9 ? NULL : heaps[op->A];
        BOOL r = HeapDestroy(h);
        printf(FMT_HEAP, i, "HD", r ? 1 : 0, (unsigned long)GetLastError());
        break;
      }
      case P_GALLOC: {
        blocks[op->A] = (ULONG_PTR)GlobalAlloc((UINT)op->B, (SIZE_T)op->C);
        const unsigned char* bytes = (const unsigned char*)GlobalLock((HGLOBAL)blocks[op->A]);
        int zeroed = bytes != NULL;
        for (unsigned k = 0; bytes && k < op->C; ++k)
          if (bytes[k]) zeroed = 0;
        printf(FMT_GALLOC, i, blocks[op->A] ? 1 : 0, zeroed, (unsigned long)GetLastError());
        break;
      }
      case P_GSIZE: {
        SIZE_T r = GlobalSize((HGLOBAL)(blocks[op->A] + op->C));
        printf(FMT_SIZE, i, "GS", (unsigned long long)r, (unsigned long)GetLastError());
        break;
      }
      case P_GREALLOC: {
        ULONG_PTR r = (ULONG_PTR)GlobalReAlloc((HGLOBAL)blocks[op->A], (SIZE_T)op->B, (UINT)op->C);
        printf(FMT_HEAP, i, "GR", r == blocks[op->A] ? 1 : r ? 2 : 0, (unsigned long)GetLastError());
        break;
      }
      case P_GFREE: {
        ULONG_PTR h = blocks[op->A] + op->C;
        ULONG_PTR r = (ULONG_PTR)GlobalFree((HGLOBAL)h);
        printf(FMT_HEAP, i, "GF", r == 0 ? 0 : r == h ? 1 : 2, (unsigned long)GetLastError());
        break;
      }
      case P_BADREAD:
        printf(FMT_BAD, i, "BR", IsBadReadPtr((LPCVOID)(ULONG_PTR)Address(op->A), (UINT_PTR)op->B) ? 1 : 0);
        break;
      case P_BADWRITE:
        printf(FMT_BAD, i, "BW", IsBadWritePtr((LPVOID)(ULONG_PTR)Address(op->A), (UINT_PTR)op->B) ? 1 : 0);
        break;
      case P_STATUS:
        printf(FMT_STATUS, i, (unsigned long)toError((LONG)op->A));
        break;
      case P_VQUERYLEN: {
        MEMORY_BASIC_INFORMATION m;
        SIZE_T r = VirtualQuery((LPCVOID)(ULONG_PTR)Address(op->A), &m, (SIZE_T)op->B);
        printf(FMT_VQUERYLEN, i, (unsigned long long)r, (unsigned long)GetLastError());
        break;
      }
      case P_HWALK: {
        PROCESS_HEAP_ENTRY e;
        memset(&e, 0, sizeof e);
        unsigned busy = 0, n = 0;
        BOOL r;
        while ((r = HeapWalk(heaps[op->A], &e)) && n++ < 1000)
          if (e.wFlags & PROCESS_HEAP_ENTRY_BUSY) ++busy;
        printf(FMT_HWALK, i, r ? 1 : 0, (unsigned long)GetLastError(), busy);
        break;
      }
      case P_HWALKBAD: {
        PROCESS_HEAP_ENTRY e;
        memset(&e, 0, sizeof e);
        e.lpData = (PVOID)(blocks[op->B] + op->C);
        e.wFlags = PROCESS_HEAP_ENTRY_BUSY;
        BOOL r = HeapWalk(heaps[op->A], &e);
        printf(FMT_HWALKBAD, i, r ? 1 : 0, (unsigned long)GetLastError());
        break;
      }
      case P_HALLOCX: {
        PVOID handler = AddVectoredExceptionHandler(1, Catch);
        g_code = 0;
        volatile ULONG_PTR r = 0;
        if (__builtin_setjmp(g_resume) == 0) r = (ULONG_PTR)HeapAlloc(heaps[op->A], (DWORD)op->B, (SIZE_T)op->C);
        RemoveVectoredExceptionHandler(handler);
        printf(FMT_HALLOCX, i, r ? 1 : 0, (unsigned long)g_code, (unsigned long)(g_code ? g_flags : 0),
               (unsigned long)(g_code ? g_count : 0));
        break;
      }
    }
  }
  return 0;
}
