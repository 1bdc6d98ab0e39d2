// The second oracle: the 32-bit cases run on an independent CPU emulator
// library (Debian's unicorn, a QEMU derivative), for hosts whose kernel does
// not run 32-bit code. The library sees the host runner's layout: the pad of
// int3 bytes with the instruction, the data region with the window, and a
// user-mode thread entered from CPL 0 through IRETD with the flat user
// selectors 0x23 and 0x2B, as Linux runs 32-bit code. FS and GS are null.
//
// Unicorn is a good oracle for what an instruction computes, and a poor one
// for some of the ways an instruction faults; those faults of its own are
// listed as data (kKnownFaults) and counted apart by RunSuite.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unicorn/unicorn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "cpu/tests/oracle/oracle.h"

namespace oracle {
namespace {

using namespace host_cpu;

// Runner pages: GDT and entry stub, its stack (not guest visible in the
// host runner either).
constexpr std::uint64_t kStubPage = kCodeBase;
constexpr std::uint64_t kGdtAt = kStubPage + 0x800;
constexpr std::uint64_t kStubStack = kStubPage + 0x2000;
// The run's end address (never reached: the hooks stop every run).
constexpr std::uint64_t kExit = kStubPage + 0x100;
// Instructions (repeat iterations count one by one) before a run counts as
// looping; an instruction count rather than a time limit, which would start
// a timer thread per run.
constexpr std::size_t kInstructionLimit = 1u << 20;

std::uint64_t Descriptor(std::uint32_t base, std::uint32_t limit, std::uint8_t access,
                         std::uint8_t flags) {
  return (limit & 0xFFFFull) | (std::uint64_t(base & 0xFFFFFF) << 16) |
         (std::uint64_t(access) << 40) | (std::uint64_t((limit >> 16) & 0xF) << 48) |
         (std::uint64_t(flags & 0xF0) << 48) | (std::uint64_t(base >> 24) << 56);
}

// What one run left behind (filled by the hooks).
struct Run {
  const Case* c = nullptr;
  bool stopped = false;  // a hook ended the run and set the result
  bool entered = false;  // the case's first instruction began
  Result r;
  std::uint64_t next = 0;
};

class Engine {
 public:
  Engine() {
    if (uc_open(UC_ARCH_X86, UC_MODE_32, &uc_) != UC_ERR_OK) {
      error_ = "uc_open failed";
      return;
    }
    const uc_err e = Setup();
    if (e != UC_ERR_OK) error_ = std::string("set-up: ") + uc_strerror(e);
  }
  ~Engine() {
    if (saved_) uc_context_free(saved_);
    if (uc_) uc_close(uc_);
  }
  const std::string& error() const { return error_; }
  Result RunCase(const Case& c);

 private:
  uc_err Setup();
  static void OnCode(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* user);
  static void OnInterrupt(uc_engine* uc, std::uint32_t intno, void* user);
  static bool OnUnmapped(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size,
                         std::int64_t value, void* user);
  void ReadState(Result& r);

  uc_engine* uc_ = nullptr;
  uc_context* saved_ = nullptr;
  std::string error_;
  Run run_;
};

uc_err Engine::Setup() {
  uc_err e;
  if ((e = uc_mem_map(uc_, kStubPage, 0x2000, UC_PROT_ALL))) return e;
  if ((e = uc_mem_map(uc_, kPadBase, kPadSize, UC_PROT_ALL))) return e;
  // Executable, unlike the host's data: a branch into it must end the run
  // at the code hook, since a fetch refused there aborts the library.
  if ((e = uc_mem_map(uc_, kDataBase, kDataSize, UC_PROT_ALL))) return e;
  // GDT: 0x08 kernel code, 0x10 kernel data, 0x23 user 32-bit code, 0x2B user data.
  const std::uint64_t gdt[6] = {0,
                                Descriptor(0, 0xFFFFF, 0x9B, 0xC0),
                                Descriptor(0, 0xFFFFF, 0x93, 0xC0),
                                0,
                                Descriptor(0, 0xFFFFF, 0xFB, 0xC0),
                                Descriptor(0, 0xFFFFF, 0xF3, 0xC0)};
  if ((e = uc_mem_write(uc_, kGdtAt, gdt, sizeof(gdt)))) return e;
  uc_x86_mmr gdtr{};
  gdtr.base = kGdtAt;
  gdtr.limit = sizeof(gdt) - 1;
  if ((e = uc_reg_write(uc_, UC_X86_REG_GDTR, &gdtr))) return e;
  std::uint32_t cr4 = 0x600;  // OSFXSR, OSXMMEXCPT: SSE usable
  if ((e = uc_reg_write(uc_, UC_X86_REG_CR4, &cr4))) return e;
  // Kernel selectors first, then IRETD into user mode at the pad.
  const std::uint32_t kcs = 0x08, kds = 0x10;
  if ((e = uc_reg_write(uc_, UC_X86_REG_CS, &kcs))) return e;
  if ((e = uc_reg_write(uc_, UC_X86_REG_SS, &kds))) return e;
  const std::uint8_t stub[] = {0xCF};  // iretd
  if ((e = uc_mem_write(uc_, kStubPage, stub, sizeof(stub)))) return e;
  const std::uint32_t frame[5] = {std::uint32_t(kTestAddr), kCs32, 0x202,
                                  std::uint32_t(kWindowBase + 0x80), kUserDs};
  const std::uint32_t sp = std::uint32_t(kStubStack - sizeof(frame));
  if ((e = uc_mem_write(uc_, sp, frame, sizeof(frame)))) return e;
  if ((e = uc_reg_write(uc_, UC_X86_REG_ESP, &sp))) return e;
  if ((e = uc_emu_start(uc_, kStubPage, kTestAddr, 0, 0))) return e;
  const std::uint32_t uds = kUserDs, null = 0;
  if ((e = uc_reg_write(uc_, UC_X86_REG_DS, &uds))) return e;
  if ((e = uc_reg_write(uc_, UC_X86_REG_ES, &uds))) return e;
  if ((e = uc_reg_write(uc_, UC_X86_REG_FS, &null))) return e;
  if ((e = uc_reg_write(uc_, UC_X86_REG_GS, &null))) return e;
  uc_hook h;
  if ((e = uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(OnCode), this, 1, 0))) return e;
  if ((e = uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(OnInterrupt), this, 1, 0)))
    return e;
  if ((e = uc_hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(OnUnmapped), this, 1,
                       0)))
    return e;
  if ((e = uc_context_alloc(uc_, &saved_))) return e;
  return uc_context_save(uc_, saved_);
}

void Engine::ReadState(Result& r) {
  static const int kRegs[8] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                               UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI};
  for (int i = 0; i < 8; ++i) {
    std::uint32_t v = 0;
    uc_reg_read(uc_, kRegs[i], &v);
    r.out.gpr[i] = v;
  }
  std::uint32_t fl = 0;
  uc_reg_read(uc_, UC_X86_REG_EFLAGS, &fl);
  r.out.rflags = fl;
  std::uint16_t cs = 0;
  uc_reg_read(uc_, UC_X86_REG_CS, &cs);
  r.cs = cs;
  static const int kSegs[kSegCount] = {UC_X86_REG_ES, UC_X86_REG_SS, UC_X86_REG_DS, UC_X86_REG_FS,
                                       UC_X86_REG_GS};
  for (unsigned i = 0; i < kSegCount; ++i) {
    std::uint32_t v = 0;  // wide enough whatever width the library writes
    uc_reg_read(uc_, kSegs[i], &v);
    r.seg[i] = static_cast<std::uint16_t>(v);
  }
  r.segs = true;
  DefaultFxsave(r.fxsave);
  for (int i = 0; i < 8; ++i) uc_reg_read(uc_, UC_X86_REG_XMM0 + i, r.fxsave + kFxXmm0 + 16 * i);
  std::uint32_t mxcsr = 0;
  uc_reg_read(uc_, UC_X86_REG_MXCSR, &mxcsr);
  std::memcpy(r.fxsave + kFxMxcsr, &mxcsr, 4);
}

// Before every instruction: once execution leaves the case's bytes the case
// is over (the host sees the same as landing on a pad int3).
void Engine::OnCode(uc_engine* uc, std::uint64_t address, std::uint32_t, void* user) {
  auto* self = static_cast<Engine*>(user);
  Run& run = self->run_;
  const Case& c = *run.c;
  if (run.stopped) {
    uc_emu_stop(uc);
    return;
  }
  if (address >= c.address && address < c.address + c.length) {
    run.entered = true;
    return;
  }
  run.stopped = true;
  run.r.outcome = Outcome::kDone;
  run.next = address;
  uc_emu_stop(uc);
}

// Exceptions and software interrupts (#UD ends the run as an error instead).
void Engine::OnInterrupt(uc_engine* uc, std::uint32_t intno, void* user) {
  auto* self = static_cast<Engine*>(user);
  Run& run = self->run_;
  if (run.stopped) return;
  run.stopped = true;
  run.r.outcome = Outcome::kFault;
  run.r.vector = std::uint8_t(intno);
  run.entered = true;
  std::uint32_t eip = 0;
  uc_reg_read(uc, UC_X86_REG_EIP, &eip);
  run.next = eip;
  uc_emu_stop(uc);
}

bool Engine::OnUnmapped(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size,
                        std::int64_t, void* user) {
  auto* self = static_cast<Engine*>(user);
  Run& run = self->run_;
  if (run.stopped) return false;
  const Case& c = *run.c;
  // The first byte that is not mapped: an access across a page boundary
  // reports the start of the access.
  std::uint64_t bad = address;
  for (std::uint64_t a = address; a < address + std::uint64_t(size > 0 ? size : 1); ++a) {
    const bool mapped = (a >= kPadBase && a < kPadBase + kPadSize) ||
                        (a >= kDataBase && a < kDataBase + kDataSize) ||
                        (a >= kStubPage && a < kStubPage + 0x2000);
    if (!mapped) {
      bad = a;
      break;
    }
  }
  run.stopped = true;
  std::uint32_t eip = 0;
  uc_reg_read(uc, UC_X86_REG_EIP, &eip);
  address &= 0xFFFFFFFFu;  // reported sign-extended
  bad &= 0xFFFFFFFFu;
  if (type == UC_MEM_FETCH_UNMAPPED && run.entered && !(eip >= c.address && eip < c.address + c.length) &&
      eip != address) {
    // Translating the branch target's block ran into the unmapped page:
    // the target itself is where the instruction went.
    address = eip;
  }
  if (type == UC_MEM_FETCH_UNMAPPED && !(address >= c.address && address < c.address + c.length)) {
    // A branch out of the pad: the instruction completed. Unless it never
    // began: the library translates ahead, and a fetch past the page after
    // the case's last byte stops it before the case runs (a known fault).
    run.r.outcome = run.entered ? Outcome::kDone : Outcome::kCrashed;
    run.next = address;
    return false;
  }
  run.r.outcome = Outcome::kFault;
  run.r.vector = 14;
  run.r.fault_address = bad;
  run.r.error_code = 0x4 | (type == UC_MEM_WRITE_UNMAPPED ? 0x2 : 0) |
                     (type == UC_MEM_FETCH_UNMAPPED ? 0x10 : 0);
  run.next = eip;
  return false;
}

Result Engine::RunCase(const Case& c) {
  run_ = Run{};
  run_.c = &c;
  uc_context_restore(uc_, saved_);
  std::uint8_t pad[kPadSize];
  std::memset(pad, 0xCC, sizeof(pad));
  if (c.address >= kPadBase && c.address < kPadBase + kPadSize) {
    const std::uint64_t room = kPadBase + kPadSize - c.address;
    std::memcpy(pad + (c.address - kPadBase), c.code, std::min<std::uint64_t>(c.length, room));
  }
  uc_mem_write(uc_, kPadBase, pad, sizeof(pad));
  // Writing the bytes does not drop code the library translated from the
  // previous case's bytes at the same address.
  uc_ctl_remove_cache(uc_, kPadBase, kPadBase + kPadSize);
  // Code translated for the previous case must not run again.
  std::uint8_t data[kDataSize] = {};
  std::memcpy(data + (kWindowBase - kDataBase), c.window, kWindowSize);
  uc_mem_write(uc_, kDataBase, data, sizeof(data));
  static const int kRegs[8] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                               UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI};
  for (int i = 0; i < 8; ++i) {
    const std::uint32_t v = std::uint32_t(c.in.gpr[i]);
    uc_reg_write(uc_, kRegs[i], &v);
  }
  const std::uint32_t fl = std::uint32_t((c.in.rflags & kSettableFlags) | 0x202);
  uc_reg_write(uc_, UC_X86_REG_EFLAGS, &fl);
  std::uint8_t fx[kFxsaveSize];
  if (c.fpu) std::memcpy(fx, c.fxsave, kFxsaveSize);
  else DefaultFxsave(fx);
  for (int i = 0; i < 8; ++i) uc_reg_write(uc_, UC_X86_REG_XMM0 + i, fx + kFxXmm0 + 16 * i);
  std::uint32_t mxcsr = 0;
  std::memcpy(&mxcsr, fx + kFxMxcsr, 4);
  uc_reg_write(uc_, UC_X86_REG_MXCSR, &mxcsr);
  const std::uint32_t eip = std::uint32_t(c.address);
  uc_reg_write(uc_, UC_X86_REG_EIP, &eip);

  // A loop is a timeout, as on the host.
  const uc_err e = uc_emu_start(uc_, c.address, kExit, 0, kInstructionLimit);
  Result r = run_.r;
  if (!run_.stopped) {
    if (e == UC_ERR_INSN_INVALID) {
      r.outcome = Outcome::kFault;
      r.vector = 6;
      std::uint32_t at = 0;
      uc_reg_read(uc_, UC_X86_REG_EIP, &at);
      run_.next = at;
    } else if (e == UC_ERR_OK) {
      r.outcome = Outcome::kTimeout;
    } else {
      r.outcome = Outcome::kCrashed;
    }
  }
  ReadState(r);
  r.out.rip = run_.next & 0xFFFFFFFFu;
  // The library reports no error codes but for page faults, whose code the
  // hooks know, and the gates below.
  if (r.outcome == Outcome::kFault && r.vector != 14) r.error_code = kUnknownErrorCode;
  // Software interrupts come as their vector; Linux's gates let user code
  // reach only 3 (#BP) and 4 (#OF), RIP after the instruction; any other
  // INT n is #GP on the instruction with the gate's error code.
  if (r.outcome == Outcome::kFault && c.length >= 2) {
    unsigned at = 0;
    while (at < c.length && (c.code[at] == 0x66 || c.code[at] == 0x67 || c.code[at] == 0xF0 ||
                             c.code[at] == 0xF2 || c.code[at] == 0xF3 || c.code[at] == 0x26 ||
                             c.code[at] == 0x2E || c.code[at] == 0x36 || c.code[at] == 0x3E ||
                             c.code[at] == 0x64 || c.code[at] == 0x65))
      ++at;
    if (at + 1 < c.length && c.code[at] == 0xCD && r.vector == c.code[at + 1] && c.steps <= 1 &&
        r.vector != 3 && r.vector != 4) {
      r.error_code = r.vector * 8u + 2u;
      r.vector = 13;
      r.out.rip = c.address;
    }
  }
  std::uint8_t after[kDataSize];
  uc_mem_read(uc_, kDataBase, after, sizeof(after));
  std::memcpy(r.window, after + (kWindowBase - kDataBase), kWindowSize);
  r.stray_write = -1;
  const std::uint64_t ws = kWindowBase - kDataBase, we = ws + kWindowSize;
  for (std::uint64_t i = 0; i < kDataSize; ++i)
    if ((i < ws || i >= we) && after[i] != 0) {
      r.stray_write = std::int64_t(i);
      break;
    }
  return r;
}

Engine* TheEngine() {
  static thread_local std::unique_ptr<Engine> engine = std::make_unique<Engine>();
  return engine.get();
}

// ---- the library's own known faults -----------------------------------------

bool SecondHasPrefix(const Case& c, std::uint8_t p) {
  for (unsigned i = 0; i < c.length; ++i) {
    const std::uint8_t b = c.code[i];
    if (b == p) return true;
    const bool legacy = b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0x64 ||
                        b == 0x65 || b == 0x66 || b == 0x67 || b == 0xF0 || b == 0xF2 ||
                        b == 0xF3;
    if (!legacy) return false;
  }
  return false;
}

struct KnownFault {
  const char* what;
  bool (*matches)(const OracleCase& oc, const Result& second, const Result& emu);
};

unsigned SecondOpcodeAt(const Case& c) {
  unsigned i = 0;
  while (i < c.length) {
    const std::uint8_t b = c.code[i];
    const bool legacy = b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0x64 ||
                        b == 0x65 || b == 0x66 || b == 0x67 || b == 0xF0 || b == 0xF2 ||
                        b == 0xF3;
    if (!legacy) break;
    ++i;
  }
  return i;
}

bool SecondFaulted(const Result& r, std::uint8_t vector) {
  return r.outcome == Outcome::kFault && r.vector == vector;
}

bool IsPort(std::uint8_t op) {
  return (op >= 0xE4 && op <= 0xE7) || (op >= 0xEC && op <= 0xEF) || (op >= 0x6C && op <= 0x6F);
}

const KnownFault kKnownFaults[] = {
    {"the read of a read-modify-write (and ENTER's probe of the new stack top) faults as a read: "
     "the #PF error code lacks the write bit the processor sets",
     [](const OracleCase& oc, const Result& second, const Result& emu) {
       if (!SecondFaulted(second, 14) || !SecondFaulted(emu, 14) || (second.error_code & 2) ||
           !(emu.error_code & 2))
         return false;
       Result as_write = second;  // everything else must still agree
       as_write.error_code |= 2;
       return Compare(oc, as_write, emu).empty();
     }},
    {"no LOCK check: a LOCK prefix on an instruction that does not take it runs (or aborts the "
     "library) instead of #UD",
     [](const OracleCase& oc, const Result&, const Result& emu) {
       return SecondHasPrefix(oc.c, 0xF0) && SecondFaulted(emu, 6);
     }},
    {"no alignment checking: a misaligned access with AC set runs instead of #AC",
     [](const OracleCase& oc, const Result&, const Result& emu) {
       return (oc.c.in.rflags & kFlagAC) && SecondFaulted(emu, 17);
     }},
    {"no segment checks on data accesses: a null FS or GS is used as base 0 instead of #GP",
     [](const OracleCase& oc, const Result&, const Result& emu) {
       return (SecondHasPrefix(oc.c, 0x64) || SecondHasPrefix(oc.c, 0x65)) && SecondFaulted(emu, 13);
     }},
    {"no I/O permission check: IN, OUT, INS and OUTS run at CPL 3 with IOPL 0 instead of #GP",
     [](const OracleCase& oc, const Result&, const Result& emu) {
       const unsigned at = SecondOpcodeAt(oc.c);
       return at < oc.c.length && IsPort(oc.c.code[at]) && SecondFaulted(emu, 13);
     }},
    {"no 15-byte limit: a 16-byte instruction runs (or faults otherwise) instead of #GP",
     [](const OracleCase& oc, const Result&, const Result& emu) {
       return oc.c.length > 15 && SecondFaulted(emu, 13);
     }},
    {"F6 /1 and F7 /1 (TEST aliases) are #UD",
     [](const OracleCase& oc, const Result& second, const Result&) {
       const unsigned at = SecondOpcodeAt(oc.c);
       return at + 1 < oc.c.length && (oc.c.code[at] == 0xF6 || oc.c.code[at] == 0xF7) &&
              ((oc.c.code[at + 1] >> 3) & 7) == 1 && SecondFaulted(second, 6);
     }},
    {"INT1 (F1) is #UD instead of a #DB trap",
     [](const OracleCase& oc, const Result& second, const Result&) {
       const unsigned at = SecondOpcodeAt(oc.c);
       return at < oc.c.length && oc.c.code[at] == 0xF1 && SecondFaulted(second, 6);
     }},
    {"code that ends at the last byte before an unmapped page never runs: the library fetches "
     "ahead and stops there first",
     [](const OracleCase& oc, const Result& second, const Result&) {
       return second.outcome == Outcome::kCrashed && oc.c.address + oc.c.length == kPadBase + kPadSize;
     }},
    {"PUSHA and POPA fault at the lowest address of the whole block instead of the first slot "
     "that faults",
     [](const OracleCase& oc, const Result& second, const Result& emu) {
       const unsigned at = SecondOpcodeAt(oc.c);
       return at < oc.c.length && (oc.c.code[at] == 0x60 || oc.c.code[at] == 0x61) &&
              SecondFaulted(second, 14) && SecondFaulted(emu, 14);
     }},
    {"a privileged instruction or an undefined encoding running into an unmapped page is #GP "
     "or #UD before the fetch's #PF",
     [](const OracleCase& oc, const Result& second, const Result& emu) {
       return (SecondFaulted(second, 13) || SecondFaulted(second, 6)) && SecondFaulted(emu, 14) &&
              emu.fault_address == kPadBase + kPadSize &&
              oc.c.address + oc.c.length > kPadBase + kPadSize;
     }},
    {"undefined ModRM encodings run: 8F /1-7 as POP, C6 /1-7 and C7 /1-7 as MOV, 0F BA /0-3 as "
     "a bit test, FF /7 as a memory access",
     [](const OracleCase& oc, const Result&, const Result& emu) {
       const bool op = (oc.opcode == 0x8F || oc.opcode == 0xC6 || oc.opcode == 0xC7) && oc.digit != 0;
       return (op || (oc.opcode == 0x1BA && oc.digit < 4) || (oc.opcode == 0xFF && oc.digit == 7)) &&
              SecondFaulted(emu, 6);
     }},
    {"MOV to or from a control register that does not exist is #GP at CPL 3 instead of #UD",
     [](const OracleCase& oc, const Result& second, const Result& emu) {
       const unsigned at = SecondOpcodeAt(oc.c);
       return at + 1 < oc.c.length && oc.c.code[at] == 0x0F &&
              (oc.c.code[at + 1] == 0x20 || oc.c.code[at + 1] == 0x22) && SecondFaulted(second, 13) &&
              SecondFaulted(emu, 6);
     }},
    {"ENTER does not touch the new stack top, so it runs where the processor faults there",
     [](const OracleCase& oc, const Result&, const Result& emu) {
       const unsigned at = SecondOpcodeAt(oc.c);
       return at < oc.c.length && oc.c.code[at] == 0xC8 && SecondFaulted(emu, 14);
     }},
    {"RET Iw in 32-bit code adds the immediate to SP with a 16-bit wrap",
     [](const OracleCase& oc, const Result& second, const Result& emu) {
       const unsigned at = SecondOpcodeAt(oc.c);
       return at < oc.c.length && oc.c.code[at] == 0xC2 && second.out.gpr[4] != emu.out.gpr[4] &&
              ((second.out.gpr[4] ^ emu.out.gpr[4]) & 0xFFFF) == 0;
     }},
    {"LOCK NEG sets the flags of a different subtraction",
     [](const OracleCase& oc, const Result& second, const Result& emu) {
       return SecondHasPrefix(oc.c, 0xF0) && (oc.opcode == 0xF6 || oc.opcode == 0xF7) && oc.digit == 3 &&
              second.outcome == emu.outcome && second.out.rip == emu.out.rip &&
              std::memcmp(second.out.gpr, emu.out.gpr, sizeof(emu.out.gpr)) == 0;
     }},
    {"no single-step trap after PAUSE",
     [](const OracleCase& oc, const Result& second, const Result& emu) {
       const unsigned at = SecondOpcodeAt(oc.c);
       return at > 0 && oc.c.code[at - 1] == 0xF3 && at < oc.c.length && oc.c.code[at] == 0x90 &&
              (oc.c.in.rflags & kFlagTF) && SecondFaulted(emu, 1) && second.outcome == Outcome::kDone;
     }},
    {"a store that crosses into an unmapped page writes its first bytes before the #PF",
     [](const OracleCase&, const Result& second, const Result& emu) {
       return SecondFaulted(second, 14) && SecondFaulted(emu, 14) && second.stray_write >= 0 &&
              emu.stray_write < 0;
     }},
    {"BOUND reads both bounds before it compares, so a fault on the upper bound beats #BR",
     [](const OracleCase& oc, const Result& second, const Result& emu) {
       return oc.opcode == 0x62 && SecondFaulted(second, 14) && SecondFaulted(emu, 5);
     }},
};

}  // namespace

namespace {

// The library aborts the process on some inputs (a fatal error in its code
// generator): the cases run in a forked child, and a case that ends the
// child is reported as crashed while the next child goes on after it.
struct alignas(64) Shared {
  std::atomic<std::int64_t> current;
};

}  // namespace

bool RunOnSecondOracle(const std::vector<Case>& cases, std::vector<Result>& results,
                       std::string* error) {
  results.assign(cases.size(), Result{});
  if (cases.empty()) return true;
  if (!SecondOracleAvailable(error)) return false;
  const std::size_t bytes = sizeof(Shared) + cases.size() * sizeof(Result);
  void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) {
    if (error) *error = std::string("mmap: ") + std::strerror(errno);
    return false;
  }
  auto* shared = new (mem) Shared{};
  auto* out = reinterpret_cast<Result*>(static_cast<char*>(mem) + sizeof(Shared));
  for (std::size_t i = 0; i < cases.size(); ++i) new (&out[i]) Result{};
  bool ok = true;
  std::size_t start = 0;
  while (start < cases.size()) {
    shared->current.store(std::int64_t(start));
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
      if (error) *error = std::string("fork: ") + std::strerror(errno);
      ok = false;
      break;
    }
    if (pid == 0) {
      for (std::size_t i = start; i < cases.size(); ++i) {
        shared->current.store(std::int64_t(i));
        out[i] = cases[i].mode == Mode::k32 ? TheEngine()->RunCase(cases[i]) : Result{};
      }
      _exit(0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) break;
    const std::int64_t cur = shared->current.load();
    if (cur < std::int64_t(start) || cur >= std::int64_t(cases.size())) {
      if (error) *error = "second oracle: the child died outside any case";
      ok = false;
      break;
    }
    out[cur] = Result{};
    out[cur].outcome = Outcome::kCrashed;
    start = std::size_t(cur) + 1;
  }
  if (ok)
    for (std::size_t i = 0; i < cases.size(); ++i) results[i] = out[i];
  munmap(mem, bytes);
  return ok;
}

bool SecondOracleAvailable(std::string* why) {
  Engine* e = TheEngine();
  if (why) *why = e->error().empty() ? std::string() : "unicorn: " + e->error();
  return e->error().empty();
}

Result RunOnSecondOracle(const Case& c) {
  std::vector<Result> r;
  if (!RunOnSecondOracle({c}, r, nullptr)) return Result{};
  return r[0];
}

const char* SecondOracleKnownFault(const OracleCase& oc, const Result& second, const Result& emu) {
  for (const KnownFault& k : kKnownFaults)
    if (k.matches(oc, second, emu)) return k.what;
  return nullptr;
}

std::string SecondOracleName() {
  unsigned major = 0, minor = 0;
  uc_version(&major, &minor);
  char b[48];
  std::snprintf(b, sizeof(b), "unicorn %u.%u", major, minor);
  return b;
}

}  // namespace oracle
