// A minimal machine for CPU benchmarks: one flat host buffer as guest memory
// at kFlatBase, memory callbacks without page tables, 64-bit user mode, and
// the guest loops the CPU and machine benchmarks share, so that figures of
// different benchmarks are measured on the same code.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "cpu/cpu_context.h"

namespace bench_flat {

inline constexpr std::uint64_t kFlatBase = 0x10000;
inline constexpr std::uint64_t kFlatSize = 1 << 20;

// Reached through TCpuContext::HostSlot4. Every page is writable; code
// pages are versioned for the decoded-instruction cache, which the memory
// owns: a page from which code was fetched carries CPU_PAGE_STATE_CODE and
// an odd version until a write gives it a new one (even, or for a store
// within the page, odd again with the page still watched, as the machine
// does).
struct TFlatMemory {
  static constexpr std::uint64_t kPages = kFlatSize / 0x1000;
  std::vector<std::uint8_t> Memory = std::vector<std::uint8_t>(kFlatSize);
  std::vector<std::uint32_t> PageState = std::vector<std::uint32_t>(kPages, CPU_PAGE_STATE_WRITABLE);
  std::vector<std::uint64_t> PageVersion = std::vector<std::uint64_t>(kPages, 0);
  // Host address of each page, for the processor's direct pages.
  std::vector<std::uint8_t*> PageHost = [this] {
    std::vector<std::uint8_t*> hosts(kPages);
    for (std::uint64_t i = 0; i < kPages; ++i) hosts[i] = Memory.data() + i * 0x1000;
    return hosts;
  }();
  std::uint64_t LastVersion = 0;
  std::unique_ptr<TCpuCodeCache, void (*)(TCpuCodeCache*)> Cache{CpuCreateCodeCache(),
                                                                  CpuDestroyCodeCache};

  // The pages of [a, a + n) are written.
  void Written(std::uint64_t a, std::uint64_t n) {
    for (std::uint64_t p = (a - kFlatBase) >> 12; p <= (a - kFlatBase + n - 1) >> 12; ++p) {
      if (PageState[p] & CPU_PAGE_STATE_CODE) {
        PageState[p] &= ~CPU_PAGE_STATE_CODE;
        PageVersion[p] = ++LastVersion << 1;
      }
    }
  }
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
  TFlatMemory* m = FlatOf(cpu);
  const std::uint64_t index = (page - kFlatBase) >> 12;
  m->PageState[index] |= CPU_PAGE_STATE_CODE;
  m->PageVersion[index] |= 1;
  cpu->CodePageBase = page;
  cpu->CodePage = FlatHost(cpu, page, 1);
  cpu->CodePageVersion = &m->PageVersion[index];
  return CPU_DONE;
}

// As the machine does: a page the callbacks served is left to the processor
// while its state word holds (writes only while no code was fetched from it,
// else the processor's own stores that give the page a new version).
inline TCpuStatus FlatReadData(TCpuContext* cpu, std::uint64_t a, std::uint64_t n, void* out);
inline TCpuStatus FlatWriteData(TCpuContext* cpu, std::uint64_t a, std::uint64_t n,
                                const void* in);
inline void FlatOfferDirectPage(TCpuContext* cpu, std::uint64_t a) {
  if (cpu->ReadData != FlatReadData || cpu->WriteData != FlatWriteData) return;
  cpu->DirectPagesUsed = 1;
  TFlatMemory* m = FlatOf(cpu);
  const std::uint64_t index = (a - kFlatBase) >> 12;
  TCpuDirectPage* d = CpuDirectSlot(cpu, a);
  const std::uint64_t tag = (a & ~0xFFFULL) | 1;
  d->ReadTag = tag;
  const bool code = m->PageState[index] & CPU_PAGE_STATE_CODE;
  d->WriteTag = code ? 0 : tag;
  d->State = &m->PageState[index];
  d->Host = &m->PageHost[index];
  d->ExpectState = m->PageState[index];
  d->CodeVersion = code ? &m->PageVersion[index] : nullptr;
  d->CodeHost = code ? m->PageHost[index] : nullptr;
  cpu->CodeVersionCounter = &m->LastVersion;
}

inline TCpuStatus FlatReadData(TCpuContext* cpu, std::uint64_t a, std::uint64_t n, void* out) {
  std::uint8_t* p = FlatHost(cpu, a, n);
  if (!p) return FlatFault(cpu, a);
  FlatCopy(out, p, n);
  cpu->LastReadHost = p;
  cpu->LastReadPageFlags = &FlatOf(cpu)->PageState[(a - kFlatBase) >> 12];
  cpu->NoDirectWrite = ((a & 0xFFF) + n > 0x1000) ? 1 : 0;
  if (!cpu->NoDirectWrite) FlatOfferDirectPage(cpu, a);
  return CPU_DONE;
}

inline TCpuStatus FlatWriteData(TCpuContext* cpu, std::uint64_t a, std::uint64_t n,
                                const void* in) {
  std::uint8_t* p = FlatHost(cpu, a, n);
  if (!p) return FlatFault(cpu, a);
  TFlatMemory* m = FlatOf(cpu);
  const std::uint64_t index = (a - kFlatBase) >> 12;
  const bool onePage = (a & 0xFFF) + n <= 0x1000;
  FlatCopy(p, in, n);
  if (onePage && (m->PageState[index] & CPU_PAGE_STATE_CODE))
    CpuNoteCodeStore(cpu, &m->PageVersion[index], &m->LastVersion, p, n);
  else
    m->Written(a, n);
  if (onePage) FlatOfferDirectPage(cpu, a);
  return CPU_DONE;
}

inline TCpuStatus FlatAccess(TCpuContext* cpu, std::uint8_t kind, std::uint64_t a,
                             std::uint64_t n, void* buf, std::uint64_t* done) {
  std::uint8_t* p = FlatHost(cpu, a, n);
  if (!p) return FlatFault(cpu, a);
  if (kind == CPU_ACCESS_WRITE) {
    FlatOf(cpu)->Written(a, n);
    std::memcpy(p, buf, n);
  } else {
    std::memcpy(buf, p, n);
  }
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

// The benchmarks' step callbacks only count steps: they promise to leave
// the processor alone (TCpuContext::StepQuietWord) and to read no decode
// field (TCpuContext::StepIgnoresDecode).
inline constexpr std::uint32_t kQuietStepCallback = 0;
inline void PromiseQuietSteps(TCpuContext* cpu) {
  cpu->StepQuietWord = &kQuietStepCallback;
  cpu->StepQuietMask = ~0u;
  cpu->StepIgnoresDecode = 1;
}

// Resets the CPU, attaches the flat memory and copies the code to its start;
// the step callback is the caller's, and only counts.
inline void AttachFlatMemory(TCpuContext* cpu, TFlatMemory* memory,
                             const std::vector<std::uint8_t>& code) {
  CpuReset(cpu);
  cpu->ReadCode = FlatReadCode;
  cpu->ReadData = FlatReadData;
  cpu->WriteData = FlatWriteData;
  cpu->DirectReadData = FlatReadData;
  cpu->DirectWriteData = FlatWriteData;
  cpu->AccessMemory = FlatAccess;
  cpu->AccessPort = FlatNoPorts;
  cpu->HostSlot4 = memory;
  cpu->CodeCache = memory->Cache.get();
  PromiseQuietSteps(cpu);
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

// The integer loop without its store: a load, two ALU operations, the
// counter update and a conditional branch (64-bit mode).
inline const std::vector<std::uint8_t> kIntegerNoStoreLoop = {
    0xBE, 0x00, 0x00, 0x02, 0x00,        // mov esi, 0x20000
    0x31, 0xC9,                          // xor ecx, ecx
    // loop (offset 7):
    0x8B, 0x04, 0x8E,                    // mov eax, [rsi+rcx*4]
    0x01, 0xD8,                          // add eax, ebx
    0x31, 0xC3,                          // xor ebx, eax
    0x83, 0xC1, 0x01,                    // add ecx, 1
    0x81, 0xE1, 0xFF, 0x03, 0x00, 0x00,  // and ecx, 0x3FF
    0x75, 0xEE,                          // jnz loop
    0xEB, 0xEC,                          // jmp loop
};

// Read-modify-write loop: three instructions that read, compute and store a
// memory operand in place (ADD, INC, XOR), counter update and a conditional
// branch over a 4 KiB table (64-bit mode).
inline const std::vector<std::uint8_t> kReadModifyWriteLoop = {
    0xBE, 0x00, 0x00, 0x02, 0x00,        // mov esi, 0x20000
    0x31, 0xC9,                          // xor ecx, ecx
    // loop (offset 7):
    0x01, 0x04, 0x8E,                    // add [rsi+rcx*4], eax
    0xFF, 0x44, 0x8E, 0x04,              // inc dword [rsi+rcx*4+4]
    0x31, 0x5C, 0x8E, 0x08,              // xor [rsi+rcx*4+8], ebx
    0x83, 0xC1, 0x01,                    // add ecx, 1
    0x81, 0xE1, 0xFF, 0x03, 0x00, 0x00,  // and ecx, 0x3FF
    0x75, 0xEA,                          // jnz loop
    0xEB, 0xE8,                          // jmp loop
};

// x87 loop: a multiply-accumulate over two 8 KiB tables of doubles (FLD,
// FMUL m64, FLD, FADDP, FSTP m64), counter update and a conditional branch
// (64-bit mode); 5 of the 8 instructions of an iteration are x87 ones.
inline const std::vector<std::uint8_t> kX87Loop = {
    0xBE, 0x00, 0x00, 0x02, 0x00,        // mov esi, 0x20000
    0xBF, 0x00, 0x00, 0x04, 0x00,        // mov edi, 0x40000
    0x31, 0xC9,                          // xor ecx, ecx
    0xDB, 0xE3,                          // fninit
    // loop (offset 14):
    0xDD, 0x04, 0xCE,                    // fld qword [rsi+rcx*8]
    0xDC, 0x4C, 0xCE, 0x08,              // fmul qword [rsi+rcx*8+8]
    0xDD, 0x04, 0xCF,                    // fld qword [rdi+rcx*8]
    0xDE, 0xC1,                          // faddp st(1), st(0)
    0xDD, 0x1C, 0xCF,                    // fstp qword [rdi+rcx*8]
    0x83, 0xC1, 0x01,                    // add ecx, 1
    0x81, 0xE1, 0xFF, 0x03, 0x00, 0x00,  // and ecx, 0x3FF
    0x75, 0xE6,                          // jnz loop
    0xEB, 0xE4,                          // jmp loop
};

// SSE2 integer loop, as compilers vectorise a copy with a running sum: an
// aligned 16-byte load, a packed add, a packed xor, an aligned store, the
// index update and a conditional branch over 16 KiB (64-bit mode).
inline const std::vector<std::uint8_t> kSse2IntegerLoop = {
    0xBE, 0x00, 0x00, 0x02, 0x00,        // mov esi, 0x20000
    0xBF, 0x00, 0x00, 0x04, 0x00,        // mov edi, 0x40000
    0x31, 0xC9,                          // xor ecx, ecx
    // loop (offset 12):
    0x66, 0x0F, 0x6F, 0x04, 0x0E,        // movdqa xmm0, [rsi+rcx]
    0x66, 0x0F, 0xFE, 0xC8,              // paddd xmm1, xmm0
    0x66, 0x0F, 0xEF, 0xD0,              // pxor xmm2, xmm0
    0x66, 0x0F, 0x7F, 0x04, 0x0F,        // movdqa [rdi+rcx], xmm0
    0x83, 0xC1, 0x10,                    // add ecx, 16
    0x81, 0xE1, 0xF0, 0x3F, 0x00, 0x00,  // and ecx, 0x3FF0
    0x75, 0xE3,                          // jnz loop
    0xEB, 0xE1,                          // jmp loop
};

// SSE2 scalar doubles, as compilers emit them for a loop over an array of
// doubles: a load, a multiply, an add, a truncating conversion, the index
// update and a conditional branch (64-bit mode). XMM2 holds the factor.
inline const std::vector<std::uint8_t> kSse2DoubleLoop = {
    0xBE, 0x00, 0x00, 0x02, 0x00,        // mov esi, 0x20000
    0x31, 0xC9,                          // xor ecx, ecx
    // loop (offset 7):
    0xF2, 0x0F, 0x10, 0x04, 0xCE,        // movsd xmm0, [rsi+rcx*8]
    0xF2, 0x0F, 0x59, 0xC2,              // mulsd xmm0, xmm2
    0xF2, 0x0F, 0x58, 0xC8,              // addsd xmm1, xmm0
    0xF2, 0x0F, 0x2C, 0xC1,              // cvttsd2si eax, xmm1
    0x83, 0xC1, 0x01,                    // add ecx, 1
    0x81, 0xE1, 0xFF, 0x03, 0x00, 0x00,  // and ecx, 0x3FF
    0x75, 0xE4,                          // jnz loop
    0xEB, 0xE2,                          // jmp loop
};
inline constexpr double kSse2DoubleFactor = 1.0000001;

// Register moves and a jump: steps whose own work is next to nothing, so
// that a run of them measures what every step costs besides its
// instruction (the step's records, its counters and its call to the step
// callback).
inline const std::vector<std::uint8_t> kRegisterMoveLoop = {
    0x89, 0xD8,  // mov eax, ebx
    0x89, 0xC1,  // mov ecx, eax
    0x89, 0xCA,  // mov edx, ecx
    0x89, 0xD8,  // mov eax, ebx
    0x89, 0xC1,  // mov ecx, eax
    0x89, 0xCA,  // mov edx, ecx
    0xEB, 0xF2,  // jmp back to the first
};

// A decryptor that rewrites its own code page, as virus decryptors do with
// the body that follows them: each pass XORs the 256 bytes after the loop
// (RIP-relative, so it runs at any address), so every store gives the page
// a new code version and the loop's kept blocks must be found current again
// before the next step runs (64-bit mode).
inline std::vector<std::uint8_t> SelfDecryptLoop() {
  std::vector<std::uint8_t> code = {
      0x48, 0x8D, 0x35, 0x11, 0x00, 0x00, 0x00,  // lea rsi, [rip + body]
      0xB9, 0x00, 0x01, 0x00, 0x00,              // mov ecx, 256
      0x80, 0x36, 0x5A,                          // L: xor byte [rsi], 0x5A
      0x48, 0xFF, 0xC6,                          // inc rsi
      0xFF, 0xC9,                                // dec ecx
      0x75, 0xF6,                                // jnz L
      0xEB, 0xE8,                                // jmp to the start
  };
  code.resize(code.size() + 256, 0x90);  // the body
  return code;
}

// The data the loops read, written into a guest memory image whose first
// byte is the guest address kFlatBase: doubles 1 + i/4096 at 0x20000 for the
// x87 loop, a hashed dword pattern over 16 KiB at 0x20000 for the SSE2
// integer loop, doubles 1 + 0.37 i at 0x20000 for the SSE2 double loop.
inline void FillX87Data(std::uint8_t* image) {
  for (int i = 0; i < 1025; ++i) {
    const double v = 1.0 + i / 4096.0;
    std::memcpy(image + (0x20000 - kFlatBase) + 8 * i, &v, 8);
  }
}
inline void FillSse2IntegerData(std::uint8_t* image) {
  for (std::uint32_t i = 0; i < 0x4000; i += 4) {
    const std::uint32_t v = i * 2654435761u;
    std::memcpy(image + (0x20000 - kFlatBase) + i, &v, 4);
  }
}
inline void FillSse2DoubleData(std::uint8_t* image) {
  for (std::uint32_t i = 0; i < 0x400; ++i) {
    const double v = 1.0 + i * 0.37;
    std::memcpy(image + (0x20000 - kFlatBase) + 8 * i, &v, 8);
  }
}

}  // namespace bench_flat
