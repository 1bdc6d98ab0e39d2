// A minimal machine for CPU benchmarks: one flat host buffer as guest memory
// at kFlatBase, memory callbacks without page tables, 64-bit user mode, and
// the guest loops the CPU and machine benchmarks share, so that figures of
// different benchmarks are measured on the same code.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "cpu/cpu_context.h"

namespace bench_flat {

inline constexpr std::uint64_t kFlatBase = 0x10000;
inline constexpr std::uint64_t kFlatSize = 1 << 20;

// Reached through TCpuContext::HostSlot4.
struct TFlatMemory {
  std::vector<std::uint8_t> Memory = std::vector<std::uint8_t>(kFlatSize);
  std::uint32_t PageState = 0x2;
};

inline TFlatMemory* FlatOf(TCpuContext* cpu) { return static_cast<TFlatMemory*>(cpu->HostSlot4); }

inline std::uint8_t* FlatHost(TCpuContext* cpu, std::uint64_t a, std::uint64_t n) {
  if (a < kFlatBase || a - kFlatBase > kFlatSize || n > kFlatSize - (a - kFlatBase)) return nullptr;
  return FlatOf(cpu)->Memory.data() + (a - kFlatBase);
}

// Fixed-size copies for the common operand sizes.
inline void FlatCopy(void* dst, const void* src, std::uint64_t n) {
  switch (n) {
    case 1: std::memcpy(dst, src, 1); break;
    case 2: std::memcpy(dst, src, 2); break;
    case 4: std::memcpy(dst, src, 4); break;
    case 8: std::memcpy(dst, src, 8); break;
    default: std::memcpy(dst, src, n); break;
  }
}

inline TCpuStatus FlatFault(TCpuContext* cpu, std::uint64_t a) {
  cpu->Cr[2] = a;
  return CPU_FAULT_PF;
}

inline TCpuStatus FlatReadCode(TCpuContext* cpu, std::uint64_t a, std::uint64_t n, void* out) {
  std::uint8_t* p = FlatHost(cpu, a, n);
  if (!p) return FlatFault(cpu, a);
  std::memcpy(out, p, n);
  const std::uint64_t page = (a + n - 1) & ~0xFFFULL;
  cpu->CodePageBase = page;
  cpu->CodePage = FlatHost(cpu, page, 1);
  return CPU_DONE;
}

inline TCpuStatus FlatReadData(TCpuContext* cpu, std::uint64_t a, std::uint64_t n, void* out) {
  std::uint8_t* p = FlatHost(cpu, a, n);
  if (!p) return FlatFault(cpu, a);
  FlatCopy(out, p, n);
  cpu->LastReadHost = p;
  cpu->LastReadPageFlags = &FlatOf(cpu)->PageState;
  cpu->NoDirectWrite = ((a & 0xFFF) + n > 0x1000) ? 1 : 0;
  return CPU_DONE;
}

inline TCpuStatus FlatWriteData(TCpuContext* cpu, std::uint64_t a, std::uint64_t n,
                                const void* in) {
  std::uint8_t* p = FlatHost(cpu, a, n);
  if (!p) return FlatFault(cpu, a);
  FlatCopy(p, in, n);
  return CPU_DONE;
}

inline TCpuStatus FlatAccess(TCpuContext* cpu, std::uint8_t kind, std::uint64_t a,
                             std::uint64_t n, void* buf, std::uint64_t* done) {
  std::uint8_t* p = FlatHost(cpu, a, n);
  if (!p) return FlatFault(cpu, a);
  if (kind == CPU_ACCESS_WRITE)
    std::memcpy(p, buf, n);
  else
    std::memcpy(buf, p, n);
  if (done) *done = n;
  return CPU_DONE;
}

inline TCpuStatus FlatNoPorts(TCpuContext*, std::uint8_t, std::uint16_t, std::uint8_t, void*) {
  return CPU_FAULT_GP;
}

// 64-bit user mode with SSE enabled (as every system runs programs), RIP at
// the start of the buffer and the stack at its end.
inline void SetFlatLongMode(TCpuContext* cpu) {
  cpu->Mode = CPU_MODE_LONG;
  cpu->StackSize = 8;
  cpu->Options = CPU_OPT_FAST_FETCH;
  for (int s = 0; s < 6; ++s) cpu->Seg[s] = {0, ~0ULL, 0xF3, 0x20, 0x2B};
  cpu->Seg[CPU_SEG_CS] = {0, ~0ULL, 0xFA, 0x20, 0x33};
  cpu->Rip = kFlatBase;
  cpu->Gpr[CPU_RSP] = kFlatBase + kFlatSize - 0x100;
  cpu->Cr[4] |= 0x600;  // OSFXSR, OSXMMEXCPT
}

// Resets the CPU, attaches the flat memory and copies the code to its start;
// the step callback is the caller's.
inline void AttachFlatMemory(TCpuContext* cpu, TFlatMemory* memory,
                             const std::vector<std::uint8_t>& code) {
  CpuReset(cpu);
  cpu->ReadCode = FlatReadCode;
  cpu->ReadData = FlatReadData;
  cpu->WriteData = FlatWriteData;
  cpu->AccessMemory = FlatAccess;
  cpu->AccessPort = FlatNoPorts;
  cpu->HostSlot4 = memory;
  SetFlatLongMode(cpu);
  std::memcpy(memory->Memory.data(), code.data(), code.size());
}

// Integer loop: a load, two ALU operations, a store, counter update and a
// conditional branch over a 4 KiB table (64-bit mode).
inline const std::vector<std::uint8_t> kIntegerLoop = {
    0xBE, 0x00, 0x00, 0x02, 0x00,        // mov esi, 0x20000
    0xBF, 0x00, 0x00, 0x04, 0x00,        // mov edi, 0x40000
    0x31, 0xC9,                          // xor ecx, ecx
    // loop (offset 12):
    0x8B, 0x04, 0x8E,                    // mov eax, [rsi+rcx*4]
    0x01, 0xD8,                          // add eax, ebx
    0x31, 0xC3,                          // xor ebx, eax
    0x89, 0x04, 0x8F,                    // mov [rdi+rcx*4], eax
    0x83, 0xC1, 0x01,                    // add ecx, 1
    0x81, 0xE1, 0xFF, 0x03, 0x00, 0x00,  // and ecx, 0x3FF
    0x75, 0xEB,                          // jnz loop
    0xEB, 0xE9,                          // jmp loop
};

// Memory copy: qword load and store with pointer and count updates.
inline const std::vector<std::uint8_t> kMemoryCopyLoop = {
    // restart (offset 0):
    0xBE, 0x00, 0x00, 0x02, 0x00,  // mov esi, 0x20000
    0xBF, 0x00, 0x00, 0x08, 0x00,  // mov edi, 0x80000
    0xB9, 0x00, 0x20, 0x00, 0x00,  // mov ecx, 0x2000
    // loop (offset 15):
    0x48, 0x8B, 0x06,              // mov rax, [rsi]
    0x48, 0x89, 0x07,              // mov [rdi], rax
    0x48, 0x83, 0xC6, 0x08,        // add rsi, 8
    0x48, 0x83, 0xC7, 0x08,        // add rdi, 8
    0x48, 0x83, 0xE9, 0x01,        // sub rcx, 1
    0x75, 0xEC,                    // jnz loop
    0xEB, 0xDB,                    // jmp restart
};

}  // namespace bench_flat
