/* Runs the virtual-memory sequence of vm_probe_ops.h through ntdll's
   NtAllocateVirtualMemory, NtFreeVirtualMemory and NtQueryVirtualMemory and
   prints one line per step:
     A <index> <status> <base>
     F <index> <status>
     Q <index> <status> <base> <allocation base> <allocation protect> <size> <state> <protect> <type>
     N <index> <status> <base within its 64 KB unit> <1 when above the last such base>
   Addresses are printed relative to VM_PROBE_BASE. */
#include <stdio.h>
#include <windows.h>

#include "vm_probe_ops.h"

typedef LONG(NTAPI* TAlloc)(HANDLE, PVOID*, ULONG_PTR, PSIZE_T, ULONG, ULONG);
typedef LONG(NTAPI* TFree)(HANDLE, PVOID*, PSIZE_T, ULONG);
typedef LONG(NTAPI* TQuery)(HANDLE, PVOID, int, PVOID, SIZE_T, PSIZE_T);

int main(void) {
  HMODULE nt = GetModuleHandleA("ntdll.dll");
  TAlloc alloc = (TAlloc)GetProcAddress(nt, "NtAllocateVirtualMemory");
  TFree release = (TFree)GetProcAddress(nt, "NtFreeVirtualMemory");
  TQuery query = (TQuery)GetProcAddress(nt, "NtQueryVirtualMemory");
  HANDLE self = (HANDLE)(LONG_PTR)-1;
  ULONG_PTR lastAnywhere = 0;
  for (unsigned i = 0; i < VM_PROBE_OP_COUNT; ++i) {
    const struct TVmProbeOp* op = &kVmProbeOps[i];
    PVOID base = (PVOID)(ULONG_PTR)(VM_PROBE_BASE + op->Offset);
    SIZE_T size = (SIZE_T)op->Size;
    if (op->Kind == VM_ALLOC_ANYWHERE) {
      base = 0;
      LONG st = alloc(self, &base, 0, &size, op->Type, op->Protection);
      ULONG_PTR b = (ULONG_PTR)base;
      printf("N %u %08lx %llx %d\n", i, (unsigned long)st, (unsigned long long)(b & 0xFFFF),
             st >= 0 && b > lastAnywhere ? 1 : 0);
      if (st >= 0) lastAnywhere = b;
    } else if (op->Kind == VM_ALLOC) {
      LONG st = alloc(self, &base, 0, &size, op->Type, op->Protection);
      printf("A %u %08lx %llx\n", i, (unsigned long)st,
             st >= 0 ? (unsigned long long)((ULONG_PTR)base - VM_PROBE_BASE) : 0ULL);
    } else if (op->Kind == VM_FREE) {
      LONG st = release(self, &base, &size, op->Type);
      printf("F %u %08lx\n", i, (unsigned long)st);
    } else {
      MEMORY_BASIC_INFORMATION m;
      SIZE_T got = 0;
      LONG st = query(self, base, 0, &m, sizeof(m), &got);
      if (st < 0) {
        printf("Q %u %08lx\n", i, (unsigned long)st);
        continue;
      }
      unsigned long long ab = m.AllocationBase
                                  ? (unsigned long long)((ULONG_PTR)m.AllocationBase - VM_PROBE_BASE)
                                  : 0ULL;
      printf("Q %u %08lx %llx %llx %lx %llx %lx %lx %lx\n", i, (unsigned long)st,
             (unsigned long long)((ULONG_PTR)m.BaseAddress - VM_PROBE_BASE), ab,
             (unsigned long)m.AllocationProtect, (unsigned long long)m.RegionSize,
             (unsigned long)m.State, (unsigned long)m.Protect, (unsigned long)m.Type);
    }
  }
  return 0;
}
