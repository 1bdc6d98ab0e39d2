// The operand helpers of the integer instruction handlers that work on a
// ModRM operand of any size: register access by operand size, the r/m
// operand read, and read-modify-write that either completes or leaves
// registers, flags and memory as they were (results that go to registers
// are committed only after the memory store succeeded, and the flags are
// put back when it failed: a store may fault even after the first page was
// found writable, when the operand crosses into a page that is not).
// Everything here is forced inline: these are the step's hot path.
#pragma once

#include <type_traits>

#include "cpu/cpu_internal.h"

template <class T>
CPU_INLINE T RegGet(TCpuContext* cpu, unsigned n) {
  if constexpr (sizeof(T) == 1)
    return *CpuByteReg(cpu, n);
  else
    return CpuGetReg<T>(cpu, n);
}

template <class T>
CPU_INLINE void RegSet(TCpuContext* cpu, unsigned n, T v) {
  CpuSetReg<T>(cpu, n, v);
}

// Reads the r/m operand (register or memory).
template <class T>
CPU_INLINE TCpuStatus ReadRm(TCpuContext* cpu, T* out) {
  if (cpu->ModRmRm != 16) {
    *out = RegGet<T>(cpu, cpu->ModRmRm);
    return CPU_DONE;
  }
  return CpuReadOperand(cpu, sizeof(T), out);
}

// Reads the memory operand for a read-modify-write. *blocked is set when the
// page or segment cannot be written: the caller must then store the value
// unchanged (StoreUnchanged) so that the write's own fault is raised before
// anything is computed.
template <class T>
CPU_INLINE TCpuStatus RmwRead(TCpuContext* cpu, T* out, bool* blocked) {
  const TCpuStatus st = CpuReadOperandForWrite(cpu, sizeof(T), out);
  if (st) return st;
  *blocked = cpu->LastReadPageFlags != nullptr && !CpuOperandWritable(cpu);
  return CPU_DONE;
}

template <class T>
CPU_INLINE TCpuStatus StoreUnchanged(TCpuContext* cpu, const T& v) {
  return CpuWriteOperand(cpu, sizeof(T), &v);
}

// Read, compute (which may set flags), store; the flags are restored when the
// store fails.
template <class T, class F>
CPU_INLINE TCpuStatus Rmw(TCpuContext* cpu, F compute) {
  T d;
  bool blocked;
  TCpuStatus st = RmwRead<T>(cpu, &d, &blocked);
  if (st) return st;
  if (blocked) return StoreUnchanged<T>(cpu, d);
  const std::uint64_t flags = cpu->Rflags;
  const T r = compute(d);
  st = CpuWriteBack(cpu, &r, sizeof(T));
  if (CPU_UNLIKELY(st)) cpu->Rflags = flags;
  return st;
}

// Register-or-memory read-modify-write.
template <class T, class F>
CPU_INLINE TCpuStatus RmwRm(TCpuContext* cpu, F compute) {
  if (cpu->ModRmRm != 16) {
    RegSet<T>(cpu, cpu->ModRmRm, compute(RegGet<T>(cpu, cpu->ModRmRm)));
    return CPU_DONE;
  }
  return Rmw<T>(cpu, compute);
}

template <class T>
using Signed = std::make_signed_t<T>;

// The handler body that runs fn<T> at the instruction's operand size (16,
// 32 or 64 bits); byte forms have rows and handlers of their own.
#define BY_OPSIZE(fn)                                   \
  switch (cpu->OperandSize) {                           \
    case 2: return fn<std::uint16_t>(cpu);              \
    case 8: return fn<std::uint64_t>(cpu);              \
    default: return fn<std::uint32_t>(cpu);             \
  }
