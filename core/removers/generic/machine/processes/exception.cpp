// Exception records, fault delivery, debug events, guest calls and the
// initial processor state of a process.
#include "machine/processes/exception.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "cpu/x87_state.h"
#include "machine/memory/guest_blocks.h"
#include "machine/memory/guest_memory.h"
#include "machine/objects/handle_table.h"
#include "machine/images/module.h"
#include "machine/objects/sync.h"
#include "machine/processes/thread.h"

namespace {

// The Put and Get helpers move values a byte at a time in little-endian order, so records can be
// built at any offset without alignment demands and without depending on the host's byte order.
// Wider values are cut to the field's width.
void Put16(std::uint8_t* p, std::uint64_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
}
void Put32(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
void Put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
std::uint16_t Get16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
std::uint32_t Get32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
         (std::uint32_t(p[3]) << 24);
}
std::uint64_t Get64(const std::uint8_t* p) {
  return std::uint64_t(Get32(p)) | (std::uint64_t(Get32(p + 4)) << 32);
}

// The processor context keeps its owners as untyped pointers. Either may be null, so callers test
// the result before using it.
TEmuProcess* ProcessOf(const TCpuContext* cpu) { return static_cast<TEmuProcess*>(cpu->Process); }
TEmuThread* ThreadOf(const TCpuContext* cpu) { return static_cast<TEmuThread*>(cpu->Thread); }

// A context without a process counts as not Wow64.
bool IsWow64(const TCpuContext* cpu) {
  const TEmuProcess* p = ProcessOf(cpu);
  return p && p->Wow64;
}

// The exception code, address and parameters of a fault, independent of
// the record layout. False: no record.
struct TFaultRecord {
  // Code is meaningful only when DescribeFault answers true; on a false answer it may not have
  // been set.
  std::uint32_t Code;
  std::uint64_t Address;
  std::uint32_t Count;
  // Three is the largest count in use: a 32-bit breakpoint reports EAX, ECX and EDX.
  std::uint64_t Parameters[3];
};

// Translates a processor fault into a Windows exception for both record builders and for the exit
// status in EmuDeliverException. Address starts as the current Rip and Count as 0; the cases below
// change them only where the exception differs. False means the fault has no exception to report,
// and nothing may then be delivered.
bool DescribeFault(TCpuContext* cpu, TCpuStatus status, bool is64, TFaultRecord* r) {
  const std::uint64_t rip = cpu->Rip;
  r->Address = rip;
  r->Count = 0;
  // Bit 1 of a page-fault error code tells a write from a read, so error code 6 gives 1 and error
  // code 4 gives 0. This becomes the first parameter of the memory exceptions.
  const std::uint64_t writeFlag = (cpu->ErrorCode >> 1) & 1;
  auto two = [&](std::uint32_t code, std::uint64_t a, std::uint64_t b) {
    r->Code = code;
    r->Count = 2;
    r->Parameters[0] = a;
    r->Parameters[1] = b;
  };
  switch (status) {
    case CPU_FAULT_DE: {
      bool overflow = (cpu->TrapBits & CPU_TRAP_DIV_OVERFLOW) != 0;
      // In 32-bit code outside Wow64, an address-size prefix turns a quotient overflow into a
      // plain divide-by-zero report.
      if (!is64 && overflow && (cpu->Prefixes & CPU_PFX_ADDR) && !IsWow64(cpu)) overflow = false;
      r->Code = overflow ? EMU_EXC_INT_OVERFLOW : EMU_EXC_INT_DIVIDE_BY_ZERO;
      return true;
    }
    case CPU_FAULT_DB:
      r->Code = EMU_EXC_SINGLE_STEP;
      return true;
    case CPU_FAULT_BP:
      r->Code = EMU_EXC_BREAKPOINT;
      // Rip already stands behind the one-byte INT3, so an instruction at 0x401000 that left Rip
      // at 0x401001 is reported at 0x401000. EmuDeliverToGuest copies this address into the saved
      // context as well.
      r->Address = rip - 1;
      if (is64) {
        r->Count = 1;
        r->Parameters[0] = 0;
      } else {
        r->Count = 3;
        r->Parameters[0] = std::uint32_t(cpu->Gpr[CPU_RAX]);
        r->Parameters[1] = std::uint32_t(cpu->Gpr[CPU_RCX]);
        r->Parameters[2] = std::uint32_t(cpu->Gpr[CPU_RDX]);
      }
      return true;
    case CPU_FAULT_OF:
      r->Code = EMU_EXC_INT_OVERFLOW;
      r->Address = rip - 1;
      return true;
    case CPU_FAULT_BR:
      r->Code = EMU_EXC_ARRAY_BOUNDS;
      return true;
    case CPU_FAULT_UD:
      // The LOCK prefix gets its own code in 32-bit mode only; 64-bit code sees an illegal
      // instruction either way.
      r->Code = (!is64 && (cpu->Prefixes & CPU_PFX_LOCK)) ? EMU_EXC_INVALID_LOCK
                                                          : EMU_EXC_ILLEGAL_INSTRUCTION;
      return true;
    case CPU_FAULT_STACK:
      two(EMU_EXC_STACK_OVERFLOW, writeFlag, cpu->Cr[2]);
      return true;
    case CPU_FAULT_NP:
      // The faulting selector is reported as if it were an address, with its two low bits set:
      // error code 0x28 becomes 0x2B.
      two(EMU_EXC_ACCESS_VIOLATION, 0, cpu->ErrorCode | 3u);
      return true;
    case CPU_FAULT_SS:
      if (is64) {
        two(EMU_EXC_ACCESS_VIOLATION, 3, 0);
        return true;
      }
      // Without the usual user stack selector the fault has no record, and the caller stops
      // instead of delivering.
      if (cpu->Seg[CPU_SEG_SS].Selector != 0x23) return false;
      two(EMU_EXC_ACCESS_VIOLATION, 16, std::uint32_t(cpu->Gpr[CPU_RSP]));
      return true;
    case CPU_FAULT_GP: {
      // One processor fault covers several Windows exceptions, so the instruction bytes decide.
      // Privileged and illegal instructions carry no parameters. The rest is reported as a read of
      // the highest address, cut to 32 bits for 32-bit code, because the processor supplies no
      // address for this fault.
      const std::uint32_t code = EmuClassifyGeneralProtection(cpu);
      if (code == EMU_EXC_PRIVILEGED || code == EMU_EXC_ILLEGAL_INSTRUCTION)
        r->Code = code;
      else
        two(code, 0, is64 ? ~0ULL : 0xFFFFFFFFULL);
      return true;
    }
    case CPU_FAULT_PF:
      two(EMU_EXC_ACCESS_VIOLATION, writeFlag, cpu->Cr[2]);
      return true;
    case CPU_FAULT_GUARD:
      // The page's start is reported, not the exact address: 0x12F7A8 becomes 0x12F000.
      two(EMU_EXC_GUARD_PAGE, writeFlag, cpu->Cr[2] & ~0xFFFULL);
      return true;
    case CPU_FAULT_MF: {
      const std::uint16_t fsw = cpu->Fsw;
      // An x87 error surfaces at a later floating-point instruction than the one that caused it,
      // so the saved FPU instruction pointer is used instead of Rip.
      r->Address = cpu->FpuIp;
      r->Count = 1;
      r->Parameters[0] = 0;
      // Several status flags can be set together and the first match wins, so the order of these
      // tests is part of the result. The stack check must come before the plain invalid test,
      // since it needs IE as well as SF. It also replaces the single zero parameter with two, the
      // second being the FPU data pointer.
      if ((fsw & CPU_FSW_IE) && (fsw & CPU_FSW_SF)) {
        two(EMU_EXC_FLT_STACK_CHECK, 0, cpu->FpuDp);
      } else if (fsw & CPU_FSW_IE) {
        r->Code = EMU_EXC_FLT_INVALID;
      } else if (fsw & CPU_FSW_ZE) {
        // With both ZE and PE set, for example, the exception is a divide by zero; the inexact
        // flag matters only when nothing above it is set.
        r->Code = EMU_EXC_FLT_DIVIDE_BY_ZERO;
      } else if (fsw & CPU_FSW_DE) {
        r->Code = EMU_EXC_FLT_INVALID;
      } else if (fsw & CPU_FSW_OE) {
        r->Code = EMU_EXC_FLT_OVERFLOW;
      } else if (fsw & CPU_FSW_UE) {
        r->Code = EMU_EXC_FLT_UNDERFLOW;
      } else if (fsw & CPU_FSW_PE) {
        r->Code = EMU_EXC_FLT_INEXACT;
      } else {
        return false;
      }
      return true;
    }
    case CPU_FAULT_AC:
      r->Code = EMU_EXC_DATATYPE_MISALIGNMENT;
      return true;
    case CPU_FAULT_XM: {
      const std::uint32_t m = cpu->Mxcsr;
      // The status flags form two groups, bits 0 to 2 and bits 3 to 5, and the lower group wins
      // when both have bits set. An MXCSR of 0x1F84 has bit 2 set and takes the first branch;
      // 0x1F80 has no flag set and gives no record.
      if (m & 0x7)
        r->Code = EMU_EXC_FLT_MULTIPLE_TRAPS;
      else if (m & 0x38)
        r->Code = EMU_EXC_FLT_MULTIPLE_FAULTS;
      else
        return false;
      r->Count = 1;
      r->Parameters[0] = 0;
      return true;
    }
    default:
      return false;
  }
}

// ---- x87 and SSE groups -----------------------------------------------------

unsigned AbridgedTags(const TCpuContext* cpu) {
  // FXSAVE keeps one bit per register instead of the two-bit tags: set means in use, clear means
  // empty. With just registers 6 and 7 in use the result is 0xC0.
  unsigned tags = 0;
  for (unsigned i = 0; i < 8; ++i)
    if (CpuFpuTagOf(cpu, i) != CPU_FTAG_EMPTY) tags |= 1u << i;
  return tags;
}

void SaveRegister(const TCpuContext* cpu, unsigned n, std::uint8_t* out) {
  // Registers are held as doubles, so the ten bytes written are a widened double.
  CpuConvertDoubleToExtended(cpu->Fpr[n].Q[0], out);
}

void LoadRegister(TCpuContext* cpu, unsigned n, const std::uint8_t* in) {
  double v = 0;
  // Narrowing to a double loses whatever precision the ten-byte value had beyond it, so a save
  // after a load need not return the same bytes. Tags are left alone here; the caller must set
  // them.
  CpuConvertExtendedToDouble(in, &v);
  cpu->Fpr[n].Q[0] = CpuDoubleBits(v);
}

// Tags from an abridged tag byte: a marked register is classified by its new
// value, an unmarked one is empty. Raw memory images no longer describe the
// registers.
void RebuildTags(TCpuContext* cpu, unsigned abridged) {
  for (unsigned i = 0; i < 8; ++i) {
    CpuSetFpuTag(cpu, i,
                 (abridged >> i) & 1 ? CpuGetFpuTag(cpu->Fpr[i].Q[0]) : CPU_FTAG_EMPTY);
    cpu->FpuRawValid[i] = CPU_FRAW_NONE;
  }
}

// The 512-byte FXSAVE-shaped area (x64 FltSave, x86 ExtendedRegisters).
void SaveFxArea(const TCpuContext* cpu, std::uint8_t* a, unsigned xmmCount, bool selectors) {
  // Writes just the fields it knows. Reserved bytes, such as byte 5 and the last six bytes of each
  // x87 slot, keep what the buffer held, so callers clear the buffer first.
  Put16(a + 0, cpu->Fcw);
  Put16(a + 2, cpu->Fsw);
  a[4] = std::uint8_t(AbridgedTags(cpu));
  Put16(a + 6, cpu->Fop);
  Put32(a + 8, cpu->FpuIp);
  Put32(a + 16, cpu->FpuDp);
  // Left out for the x64 layout, where these bytes stay at the zeros the caller put there.
  if (selectors) {
    Put16(a + 12, cpu->Fcs);
    Put16(a + 20, cpu->Fds);
  }
  Put32(a + 24, cpu->Mxcsr);
  Put32(a + 28, 0xFFFFFFFFu);
  // Each ten-byte register has a 16-byte slot, so register 3 starts at 32 + 48 = 80. The eight
  // slots end at 160, where the XMM registers begin.
  for (unsigned i = 0; i < 8; ++i) SaveRegister(cpu, i, a + 32 + 16 * i);
  for (unsigned i = 0; i < xmmCount; ++i) std::memcpy(a + 160 + 16 * i, cpu->Xmm[i].B, 16);
}

void LoadFxArea(TCpuContext* cpu, const std::uint8_t* a, unsigned xmmCount) {
  // Bit 6 is forced on, and bit 7 and bits 13 to 15 are forced off, whatever the guest supplied: 0
  // loads as 0x0040 and 0xFFFF as 0x1F7F. The opcode and the FPU instruction and data pointers in
  // the area are not read back.
  cpu->Fcw = std::uint16_t((Get16(a) | 0x40) & 0x1F7F);
  cpu->Fsw = Get16(a + 2);
  for (unsigned i = 0; i < 8; ++i) LoadRegister(cpu, i, a + 32 + 16 * i);
  // This has to follow the register loads, because tags are worked out from the new register
  // values.
  RebuildTags(cpu, a[4]);
  // Bit 6, denormals-are-zero, is dropped: 0x1FC0 loads as 0x1F80.
  cpu->Mxcsr = Get32(a + 24) & ~0x40u;
  for (unsigned i = 0; i < xmmCount; ++i) std::memcpy(cpu->Xmm[i].B, a + 160 + 16 * i, 16);
}

// ---- debug registers ----------------------------------------------------------

void LoadDebugRegisters(TCpuContext* cpu, const std::uint64_t dr[4], std::uint64_t dr6,
                        std::uint64_t dr7, bool is64) {
  const TEmuProcess* p = ProcessOf(cpu);
  // Breakpoint addresses above the user range are replaced by 0, so guest code cannot watch higher
  // addresses. Without a process, a fixed limit for the mode stands in.
  const std::uint64_t highest = p ? p->HighestUserAddress : (is64 ? 0x7FFFFFEFFFFULL : 0x7FFEFFFF);
  for (int i = 0; i < 4; ++i) cpu->Dr[i] = dr[i] > highest ? 0 : dr[i];
  // The status bits in 0xE00F come from the guest and the remaining low bits are fixed: 0x4001
  // becomes 0xFFFF4FF1.
  cpu->Dr[6] = (dr6 & 0xE00F) | 0xFFFF0FF0u;
  // The global enable bits (1, 3, 5 and 7) are cleared, which leaves the local ones as the only
  // way to switch a breakpoint on. A value of 0x000D0003 becomes 0x000D0401.
  cpu->Dr[7] = (dr7 & ~std::uint64_t(is64 ? 0xFEAA : 0xFAAA)) | 0x400;
  if (!is64) cpu->Dr[7] &= 0xFFFFFFFFu;
  bool writeBreakpoint = false;
  for (int i = 0; i < 4; ++i) {
    // Breakpoint i has its local enable at bit 2*i and its access type at bit 16 + 4*i. The low
    // type bit is set for both write and read-write breakpoints. With 0x000D0401, bits 0 and 16
    // are set, so breakpoint 0 watches writes.
    const bool enabled = (cpu->Dr[7] >> (2 * i)) & 1;
    const bool writes = (cpu->Dr[7] >> (16 + 4 * i)) & 1;
    if (enabled && writes) writeBreakpoint = true;
  }
  // Bit 1 is the part of NoDirectWrite that belongs to the debug registers. It is set or cleared
  // on each load, and the other bits must survive because they are not decided here.
  cpu->NoDirectWrite =
      std::uint8_t(writeBreakpoint ? (cpu->NoDirectWrite | 2) : (cpu->NoDirectWrite & ~2));
}

}  // namespace

// ---------------------------------------------------------------------------
std::uint32_t EmuClassifyGeneralProtection(const TCpuContext* cpu) {
  // Decides from the bytes of the faulting instruction which Windows exception a general
  // protection fault becomes. Prefixes are skipped by count, then one- and two-byte opcodes that
  // need kernel rights are picked out. Anything not recognised is an access violation.
  const bool is64 = cpu->Mode == CPU_MODE_LONG;
  // With 15 or more prefixes no opcode fits into the 15-byte limit of an instruction.
  if (cpu->PrefixCount > 14) return EMU_EXC_ILLEGAL_INSTRUCTION;
  const unsigned at = cpu->PrefixCount < 15 ? cpu->PrefixCount : 14;
  const std::uint8_t op = cpu->InstructionBytes[at];
  if (op == 0x0F && at + 1 < 16) {
    const std::uint8_t op2 = cpu->InstructionBytes[at + 1];
    // For the opcode groups, the middle three bits of the ModRM byte select the instruction. In 0F
    // 01 15 the byte 0x15 gives (0x15 >> 3) & 7 = 2, which is LGDT and therefore privileged. If
    // the ModRM byte would lie past the buffer, 0 is used, which matches none of the tests below.
    const unsigned reg = at + 2 < 16 ? (cpu->InstructionBytes[at + 2] >> 3) & 7 : 0;
    if (op2 == 0x00 && (reg == 2 || reg == 3)) return EMU_EXC_PRIVILEGED;
    if (op2 == 0x01 && (reg == 2 || reg == 3 || reg == 6)) return EMU_EXC_PRIVILEGED;
    // INVLPG, like SYSRET (0F 07) below, is privileged in long mode and under Wow64 but an access
    // violation on a plain 32-bit system.
    if (op2 == 0x01 && reg == 7)
      return (is64 || IsWow64(cpu)) ? EMU_EXC_PRIVILEGED : EMU_EXC_ACCESS_VIOLATION;
    switch (op2) {
      case 0x06: case 0x08: case 0x09:
      case 0x20: case 0x21: case 0x22: case 0x23: case 0x24: case 0x26:
      case 0x30: case 0x31: case 0x32: case 0x33: case 0x35:
        return EMU_EXC_PRIVILEGED;
      case 0x07:
        if (is64 || IsWow64(cpu)) return EMU_EXC_PRIVILEGED;
        return EMU_EXC_ACCESS_VIOLATION;
      default:
        return EMU_EXC_ACCESS_VIOLATION;
    }
  }
  const bool portOrInterrupt = (op >= 0x6C && op <= 0x6F) || (op >= 0xE4 && op <= 0xE7) ||
                               (op >= 0xEC && op <= 0xEF) || op == 0xFA || op == 0xFB;
  if (portOrInterrupt) {
    const unsigned iopl = unsigned((cpu->Rflags >> 12) & 3);
    // Port access, CLI and STI depend on the I/O privilege level. With Rflags 0x202 that level is
    // 0, so user code at level 3 gets the privileged-instruction exception. When the level does
    // permit the instruction, the fault is reported as an access violation.
    return iopl < CpuCurrentPrivilege(cpu) ? EMU_EXC_PRIVILEGED : EMU_EXC_ACCESS_VIOLATION;
  }
  if (op == 0xF4) return EMU_EXC_PRIVILEGED;
  return EMU_EXC_ACCESS_VIOLATION;
}

// Writes the 64-bit EXCEPTION_RECORD for a fault and returns the bytes used: 32 for the fixed part
// and 8 per parameter, so 48 for an access violation and 40 for a breakpoint. Zero means no
// record, with the buffer untouched. The flags and the nested-record pointer stay zero from the
// memset.
std::uint32_t EmuBuildExceptionRecord64(TCpuContext* cpu, TCpuStatus status, std::uint8_t* record) {
  TFaultRecord r{};
  if (!DescribeFault(cpu, status, true, &r)) return 0;
  const std::uint32_t size = 32 + 8 * r.Count;
  std::memset(record, 0, size);
  Put32(record + 0, r.Code);
  Put64(record + 16, r.Address);
  Put32(record + 24, r.Count);
  for (std::uint32_t i = 0; i < r.Count; ++i) Put64(record + 32 + 8 * i, r.Parameters[i]);
  return size;
}

// The 32-bit layout has a 20-byte fixed part and 4 bytes per parameter, so an access violation
// takes 28 bytes and a breakpoint 32. Addresses and parameters are cut to 32 bits.
std::uint32_t EmuBuildExceptionRecord32(TCpuContext* cpu, TCpuStatus status, std::uint8_t* record) {
  TFaultRecord r{};
  if (!DescribeFault(cpu, status, false, &r)) return 0;
  const std::uint32_t size = 20 + 4 * r.Count;
  std::memset(record, 0, size);
  Put32(record + 0, r.Code);
  Put32(record + 12, r.Address);
  Put32(record + 16, r.Count);
  for (std::uint32_t i = 0; i < r.Count; ++i) Put32(record + 20 + 4 * i, r.Parameters[i]);
  return size;
}

// ---------------------------------------------------------------------------
std::uint32_t EmuSaveContext64(TCpuContext* cpu, std::uint8_t* c) {
  // The caller states which groups it wants in the flags field of the buffer itself. The field
  // must therefore be set before the call, and it is read here before the memset wipes it and
  // written back afterwards. Without the AMD64 bit the buffer is left as it is, though the size is
  // still returned.
  const std::uint32_t flags = Get32(c + EMU_CTX64_FLAGS);
  if (!(flags & EMU_CONTEXT_AMD64)) return EMU_CONTEXT64_SIZE;
  std::memset(c, 0, EMU_CONTEXT64_SIZE);
  Put32(c + EMU_CTX64_FLAGS, flags);
  if (flags & EMU_CONTEXT_CONTROL) {
    Put64(c + EMU_CTX64_RSP, cpu->Gpr[CPU_RSP]);
    Put64(c + EMU_CTX64_RIP, cpu->Rip);
    // The trap flag is hidden from the saved flags, so restoring this context does not start
    // single-stepping.
    Put32(c + EMU_CTX64_EFLAGS, cpu->Rflags & ~CPU_FLAG_TF);
    Put16(c + EMU_CTX64_SEGCS, cpu->Seg[CPU_SEG_CS].Selector);
    Put16(c + EMU_CTX64_SEGSS, cpu->Seg[CPU_SEG_SS].Selector);
  }
  // The record lists the registers in processor numbering from RAX on, so the index gives the
  // offset directly. RSP is skipped because it belongs to the control group; a request without
  // that group leaves its slot zero.
  if (flags & EMU_CONTEXT_INTEGER)
    for (unsigned i = 0; i < 16; ++i)
      if (i != CPU_RSP) Put64(c + EMU_CTX64_RAX + 8 * i, cpu->Gpr[i]);
  if (flags & EMU_CONTEXT_SEGMENTS) {
    Put16(c + EMU_CTX64_SEGGS, cpu->Seg[CPU_SEG_GS].Selector);
    Put16(c + EMU_CTX64_SEGFS, cpu->Seg[CPU_SEG_FS].Selector);
    Put16(c + EMU_CTX64_SEGES, cpu->Seg[CPU_SEG_ES].Selector);
    Put16(c + EMU_CTX64_SEGDS, cpu->Seg[CPU_SEG_DS].Selector);
  }
  if (flags & EMU_CONTEXT_FLOATING_POINT) {
    Put32(c + EMU_CTX64_MXCSR, cpu->Mxcsr);
    SaveFxArea(cpu, c + EMU_CTX64_FLTSAVE, 16, false);
  }
  // Debug registers are reported only while some breakpoint is enabled in DR7; otherwise the
  // fields read as zero.
  if ((flags & EMU_CONTEXT_DEBUG_REGISTERS) && (cpu->Dr[7] & 0xFF)) {
    for (int i = 0; i < 4; ++i) Put64(c + EMU_CTX64_DR0 + 8 * i, cpu->Dr[i]);
    Put64(c + EMU_CTX64_DR6, cpu->Dr[6]);
    Put64(c + EMU_CTX64_DR7, cpu->Dr[7]);
  }
  return EMU_CONTEXT64_SIZE;
}

// The counterpart of EmuSaveContext64. Groups not named in the flags keep their present values,
// and a record without the AMD64 bit changes nothing.
std::uint32_t EmuLoadContext64(TCpuContext* cpu, const std::uint8_t* c) {
  const std::uint32_t flags = Get32(c + EMU_CTX64_FLAGS);
  if (!(flags & EMU_CONTEXT_AMD64)) return EMU_CONTEXT64_SIZE;
  if (flags & EMU_CONTEXT_CONTROL) {
    cpu->Gpr[CPU_RSP] = Get64(c + EMU_CTX64_RSP);
    cpu->Rip = Get64(c + EMU_CTX64_RIP);
    // The guest may change only the flags in the mask, and bit 1 and the interrupt flag are forced
    // on. A value of 0x3046 loads as 0x246: the I/O privilege bits are dropped, so guest code
    // cannot raise its own level.
    cpu->Rflags = (Get32(c + EMU_CTX64_EFLAGS) & 0x3E0DD5u) | 0x202u;
    // The two low bits are forced to 3, which keeps the selectors at user privilege whatever the
    // record says.
    cpu->Seg[CPU_SEG_CS].Selector = std::uint16_t(Get16(c + EMU_CTX64_SEGCS) | 3);
    cpu->Seg[CPU_SEG_SS].Selector = std::uint16_t(Get16(c + EMU_CTX64_SEGSS) | 3);
  }
  if (flags & EMU_CONTEXT_SEGMENTS) {
    // Only selectors change here; the segment bases stay as they were.
    cpu->Seg[CPU_SEG_GS].Selector = Get16(c + EMU_CTX64_SEGGS);
    cpu->Seg[CPU_SEG_FS].Selector = Get16(c + EMU_CTX64_SEGFS);
    cpu->Seg[CPU_SEG_ES].Selector = Get16(c + EMU_CTX64_SEGES);
    cpu->Seg[CPU_SEG_DS].Selector = Get16(c + EMU_CTX64_SEGDS);
  }
  if (flags & EMU_CONTEXT_INTEGER)
    for (unsigned i = 0; i < 16; ++i)
      if (i != CPU_RSP) cpu->Gpr[i] = Get64(c + EMU_CTX64_RAX + 8 * i);
  // MXCSR comes from the copy inside the FX area. The separate MXCSR field written on saving is
  // not read back.
  if (flags & EMU_CONTEXT_FLOATING_POINT) LoadFxArea(cpu, c + EMU_CTX64_FLTSAVE, 16);
  if (flags & EMU_CONTEXT_DEBUG_REGISTERS) {
    std::uint64_t dr[4];
    for (int i = 0; i < 4; ++i) dr[i] = Get64(c + EMU_CTX64_DR0 + 8 * i);
    LoadDebugRegisters(cpu, dr, Get64(c + EMU_CTX64_DR6), Get64(c + EMU_CTX64_DR7), true);
  }
  return EMU_CONTEXT64_SIZE;
}

namespace {
// x86 CONTEXT general registers in record order (EDI first) as Gpr numbers.
constexpr std::uint8_t kIntegerOrder32[6] = {CPU_RDI, CPU_RSI, CPU_RBX, CPU_RDX, CPU_RCX, CPU_RAX};
}  // namespace

std::uint32_t EmuSaveContext32(TCpuContext* cpu, std::uint8_t* c) {
  const std::uint32_t flags = Get32(c + EMU_CTX32_FLAGS);
  // The extended area is optional, and the buffer must be large enough for what the flags request.
  // The memset below clears exactly this size, so nothing past a basic record is touched when the
  // extended group is not asked for.
  const std::uint32_t size =
      (flags & EMU_CONTEXT_EXTENDED_REGISTERS) ? EMU_CONTEXT32_SIZE : EMU_CONTEXT32_BASIC_SIZE;
  if (!(flags & EMU_CONTEXT_I386)) return size;
  std::memset(c, 0, size);
  Put32(c + EMU_CTX32_FLAGS, flags);
  if (flags & EMU_CONTEXT_CONTROL) {
    Put32(c + EMU_CTX32_EBP, cpu->Gpr[CPU_RBP]);
    Put32(c + EMU_CTX32_EIP, cpu->Rip);
    Put32(c + EMU_CTX32_SEGCS, cpu->Seg[CPU_SEG_CS].Selector);
    Put32(c + EMU_CTX32_EFLAGS, cpu->Rflags & ~CPU_FLAG_TF);
    Put32(c + EMU_CTX32_ESP, cpu->Gpr[CPU_RSP]);
    Put32(c + EMU_CTX32_SEGSS, cpu->Seg[CPU_SEG_SS].Selector);
  }
  // The x86 record starts with EDI, unlike the processor's numbering, hence the order table. EBP
  // and ESP are not in it because they travel with the control group.
  if (flags & EMU_CONTEXT_INTEGER)
    for (unsigned i = 0; i < 6; ++i) Put32(c + EMU_CTX32_EDI + 4 * i, cpu->Gpr[kIntegerOrder32[i]]);
  if (flags & EMU_CONTEXT_SEGMENTS) {
    Put32(c + EMU_CTX32_SEGGS, cpu->Seg[CPU_SEG_GS].Selector);
    Put32(c + EMU_CTX32_SEGFS, cpu->Seg[CPU_SEG_FS].Selector);
    Put32(c + EMU_CTX32_SEGES, cpu->Seg[CPU_SEG_ES].Selector);
    Put32(c + EMU_CTX32_SEGDS, cpu->Seg[CPU_SEG_DS].Selector);
  }
  if (flags & EMU_CONTEXT_FLOATING_POINT) {
    std::uint8_t* f = c + EMU_CTX32_FLOATSAVE;
    Put32(f + 0, cpu->Fcw);
    Put32(f + 4, cpu->Fsw);
    // The older x87 layout stores the full two-bit tags and packs its registers ten bytes apart,
    // unlike the 16-byte slots of the extended area.
    Put32(f + 8, cpu->Ftw);
    Put32(f + 12, cpu->FpuIp);
    Put32(f + 16, cpu->Fcs);
    Put32(f + 20, cpu->FpuDp);
    Put32(f + 24, cpu->Fds);
    for (unsigned i = 0; i < 8; ++i) SaveRegister(cpu, i, c + EMU_CTX32_REGISTER_AREA + 10 * i);
  }
  if ((flags & EMU_CONTEXT_DEBUG_REGISTERS) && (cpu->Dr[7] & 0xFF)) {
    for (int i = 0; i < 4; ++i) Put32(c + EMU_CTX32_DR0 + 4 * i, cpu->Dr[i]);
    Put32(c + EMU_CTX32_DR6, cpu->Dr[6]);
    Put32(c + EMU_CTX32_DR7, cpu->Dr[7]);
  }
  if (flags & EMU_CONTEXT_EXTENDED_REGISTERS) SaveFxArea(cpu, c + EMU_CTX32_EXTENDED, 8, true);
  return size;
}

std::uint32_t EmuLoadContext32(TCpuContext* cpu, const std::uint8_t* c) {
  const std::uint32_t flags = Get32(c + EMU_CTX32_FLAGS);
  const std::uint32_t size =
      (flags & EMU_CONTEXT_EXTENDED_REGISTERS) ? EMU_CONTEXT32_SIZE : EMU_CONTEXT32_BASIC_SIZE;
  if (!(flags & EMU_CONTEXT_I386)) return size;
  if (flags & EMU_CONTEXT_CONTROL) {
    cpu->Gpr[CPU_RSP] = Get32(c + EMU_CTX32_ESP);
    cpu->Rip = Get32(c + EMU_CTX32_EIP);
    cpu->Rflags = (Get32(c + EMU_CTX32_EFLAGS) & 0x3E0DD5u) | 0x202u;
    cpu->Gpr[CPU_RBP] = Get32(c + EMU_CTX32_EBP);
    // CS is fixed to the user code selector instead of being taken from the record. The record's
    // SS is ignored too.
    cpu->Seg[CPU_SEG_CS].Selector = 0x1B;
  }
  if (flags & EMU_CONTEXT_SEGMENTS) {
    // GS is cleared and just FS is taken from the record; its ES and DS values have no effect.
    cpu->Seg[CPU_SEG_GS].Selector = 0;
    cpu->Seg[CPU_SEG_FS].Selector = std::uint16_t(Get32(c + EMU_CTX32_SEGFS));
  }
  if (flags & EMU_CONTEXT_INTEGER)
    for (unsigned i = 0; i < 6; ++i) cpu->Gpr[kIntegerOrder32[i]] = Get32(c + EMU_CTX32_EDI + 4 * i);
  if (flags & EMU_CONTEXT_FLOATING_POINT) {
    const std::uint8_t* f = c + EMU_CTX32_FLOATSAVE;
    cpu->Fcw = Get16(f + 0);
    cpu->Fsw = Get16(f + 4);
    cpu->Ftw = Get16(f + 8);
    cpu->FpuIp = Get32(f + 12);
    cpu->Fcs = Get16(f + 16);
    cpu->FpuDp = Get32(f + 20);
    cpu->Fds = Get16(f + 24);
    for (unsigned i = 0; i < 8; ++i) {
      LoadRegister(cpu, i, c + EMU_CTX32_REGISTER_AREA + 10 * i);
      // The registers now hold new values, so any raw memory image kept for them must be dropped.
      cpu->FpuRawValid[i] = CPU_FRAW_NONE;
    }
  }
  if (flags & EMU_CONTEXT_DEBUG_REGISTERS) {
    std::uint64_t dr[4];
    for (int i = 0; i < 4; ++i) dr[i] = Get32(c + EMU_CTX32_DR0 + 4 * i);
    LoadDebugRegisters(cpu, dr, Get32(c + EMU_CTX32_DR6), Get32(c + EMU_CTX32_DR7), false);
  }
  // This runs after the older x87 group, so when a record carries both, the registers, control
  // word, status word and tags of the extended area win.
  if (flags & EMU_CONTEXT_EXTENDED_REGISTERS) LoadFxArea(cpu, c + EMU_CTX32_EXTENDED, 8);
  return size;
}

// ---------------------------------------------------------------------------
TCpuStatus EmuDeliverToGuest(TCpuContext* cpu, const std::uint8_t* record,
                             std::uint32_t recordSize, bool fault) {
  // Builds on the guest stack what the guest's exception dispatcher expects, the record and a
  // CONTEXT of the interrupted state, and then points Rip at the dispatcher. The context is saved
  // first because the segment registers are reset for the dispatcher afterwards. A failed stack
  // write returns its status before RSP and Rip are changed here.
  TEmuProcess* process = ProcessOf(cpu);
  TEmuThread* thread = ThreadOf(cpu);
  const bool is64 = cpu->Mode == CPU_MODE_LONG;
  const std::uint64_t teb = thread ? thread->TebAddress : 0;
  alignas(16) std::uint8_t context[EMU_CONTEXT64_SIZE];
  const std::uint32_t code = Get32(record);
  if (is64) {
    // The local buffer is uninitialised, and EmuSaveContext64 reads its request from this field.
    Put32(context + EMU_CTX64_FLAGS, 0x10001F);
    EmuSaveContext64(cpu, context);
    // For a breakpoint the saved RIP moves back onto the INT3, in step with the record's address,
    // so a handler that continues unchanged meets the breakpoint again.
    if (fault && code == EMU_EXC_BREAKPOINT) Put64(context + EMU_CTX64_RIP, Get64(record + 16));
    cpu->Seg[CPU_SEG_ES].Selector = cpu->Seg[CPU_SEG_DS].Selector = 0x2B;
    cpu->Seg[CPU_SEG_SS].Selector = cpu->Seg[CPU_SEG_GS].Selector = 0x2B;
    cpu->Seg[CPU_SEG_CS].Selector = 0x33;
    cpu->Seg[CPU_SEG_FS].Selector = 0x53;
    cpu->Seg[CPU_SEG_FS].Base = cpu->Msr[CPU_MSR_FS_BASE].Value;
    cpu->Seg[CPU_SEG_GS].Base = teb;
    // The segment base and the MSR describe the same GS base and are set together, so that TEB
    // access through GS works in the dispatcher.
    cpu->Msr[CPU_MSR_GS_BASE].Value = teb;
    // The record's slot is a whole number of 16-byte units: records with an
    // odd number of parameters (a breakpoint has one) would otherwise leave
    // the CONTEXT below them on an 8-byte boundary, and RtlRestoreContext /
    // NtContinue refuse a 64-bit CONTEXT that is not 16-byte aligned. The
    // dispatcher finds the record directly above the CONTEXT either way.
    const std::uint64_t recordAt = ((cpu->Gpr[CPU_RSP] & ~0xFULL) - recordSize) & ~0xFULL;
    // With RSP 0x14FF38 and a 40-byte record, rounding gives 0x14FF30, subtracting gives 0x14FF08
    // and rounding again puts the record at 0x14FF00. The CONTEXT ends exactly there.
    const std::uint64_t contextAt = recordAt - EMU_CONTEXT64_SIZE;
    TCpuStatus st = EmuWriteGuestMemory(cpu, recordAt, recordSize, record);
    if (st == 0) st = EmuWriteGuestMemory(cpu, contextAt, EMU_CONTEXT64_SIZE, context);
    if (st != 0) return st;
    cpu->Gpr[CPU_RSP] = contextAt;
  } else {
    Put32(context + EMU_CTX32_FLAGS, 0x1003F);
    EmuSaveContext32(cpu, context);
    if (fault && code == EMU_EXC_BREAKPOINT) Put32(context + EMU_CTX32_EIP, Get32(record + 12));
    for (int s : {CPU_SEG_ES, CPU_SEG_DS, CPU_SEG_SS})
      cpu->Seg[s] = {0, 0xFFFFFFFF, 0xF3, 0xCF, 0x23};
    cpu->Seg[CPU_SEG_CS] = {0, 0xFFFFFFFF, 0xFA, 0xCF, 0x1B};
    cpu->Seg[CPU_SEG_FS] = IsWow64(cpu)
                               ? TCpuSegment{teb, 0x3C00, 0xF3, 0x40, EMU_WOW64_TEB_SELECTOR | 3}
                               : TCpuSegment{teb, 0xFFF, 0xF3, 0x40, 0x3B};
    cpu->Seg[CPU_SEG_GS] = {0, 0, 0, 0, 0};
    // From high to low addresses the stack receives the CONTEXT, the record, and the two pointers
    // the 32-bit dispatcher takes as arguments, record first. ESP ends on those pointers, with no
    // return address below them.
    const std::uint32_t esp = std::uint32_t(cpu->Gpr[CPU_RSP]) & ~3u;
    const std::uint32_t contextAt = esp - EMU_CONTEXT32_SIZE;
    const std::uint32_t recordAt = contextAt - recordSize;
    const std::uint32_t framesAt = recordAt - 8;
    std::uint8_t pointers[8];
    Put32(pointers, recordAt);
    Put32(pointers + 4, contextAt);
    TCpuStatus st = EmuWriteGuestMemory(cpu, contextAt, EMU_CONTEXT32_SIZE, context);
    if (st == 0) st = EmuWriteGuestMemory(cpu, recordAt, recordSize, record);
    if (st == 0) st = EmuWriteGuestMemory(cpu, framesAt, 8, pointers);
    if (st != 0) return st;
    cpu->Gpr[CPU_RSP] = framesAt;
  }
  cpu->Rip = process ? process->KiUserExceptionDispatcher : 0;
  cpu->Rflags = (cpu->Rflags & ~CPU_FLAG_TF) | CPU_FLAG_IF | CPU_FLAG_RESERVED1;
  // The step trap is dropped along with the trap flag; otherwise the dispatcher's first
  // instruction could raise a single step of its own.
  cpu->TrapBits &= std::uint8_t(~CPU_TRAP_STEP);
  // Rip has moved to other code, so the remembered code page no longer applies.
  cpu->CodePageBase = CPU_NO_CODE_PAGE;
  return 0;
}

void EmuEndProcessOnException(TCpuContext* cpu) {
  TEmuThread* thread = ThreadOf(cpu);
  TEmuProcess* process = ProcessOf(cpu);
  // The termination kinds are recorded before anything is ended. If the process cannot be
  // terminated, at least the current thread is, so it does not run on past the exception.
  if (thread) thread->TerminationKind = EMU_TERMINATION_EXCEPTION;
  if (!process) return;
  process->TerminationKind = EMU_TERMINATION_EXCEPTION;
  if (EmuTerminateProcess(process, EMU_EXIT_UNDELIVERABLE, EMU_TERM_PROCESS_EVENT) != 0 && thread)
    EmuTerminateThread(thread, EMU_EXIT_UNDELIVERABLE, EMU_TERM_PROCESS_EVENT);
}

std::uint8_t EmuDeliverException(TCpuContext* cpu, TCpuStatus status, std::uint8_t chance) {
  TEmuThread* thread = ThreadOf(cpu);
  TEmuProcess* process = ProcessOf(cpu);
  // A thread that has already ended gets no exception; its run simply stops.
  if (!thread || thread->State >= EMU_THREAD_ENDED) return CPU_STEP_STOP;
  // Chance 1 is the first chance and goes to the guest's dispatcher further down. Any other value
  // means the exception was not handled.
  if (chance != 1) {
    // A second chance nobody takes ends the process with the exception's
    // code as its exit status, as Windows does; never with 0, which would
    // tell a waiting parent that the program succeeded.
    TFaultRecord fault{};
    const std::uint32_t exitStatus = DescribeFault(cpu, status, cpu->Mode == CPU_MODE_LONG, &fault)
                                         ? fault.Code
                                         : EMU_EXIT_UNDELIVERABLE;
    thread->TerminationKind = EMU_TERMINATION_EXCEPTION;
    if (process) {
      process->TerminationKind = EMU_TERMINATION_EXCEPTION;
      EmuTerminateProcess(process, exitStatus, EMU_TERM_PROCESS_EVENT);
    }
    return CPU_STEP_STOP;
  }
  alignas(8) std::uint8_t record[EMU_EXCEPTION_RECORD64_MAX];
  const std::uint32_t size = cpu->Mode == CPU_MODE_LONG
                                 ? EmuBuildExceptionRecord64(cpu, status, record)
                                 : EmuBuildExceptionRecord32(cpu, status, record);
  // A fault without a record cannot be shown to the guest, so the thread's run stops here.
  if (!size) return CPU_STEP_STOP;
  // Zero lets the guest go on in its dispatcher. A failed stack write hands its own status back,
  // for the caller to deal with.
  return EmuDeliverToGuest(cpu, record, size);
}

// ---------------------------------------------------------------------------
std::uint8_t EmuPushGuestCall(TCpuContext* cpu, const TEmuGuestCall* call,
                              std::uint32_t argumentCount, std::uint32_t flags) {
  // Makes the guest call a function as if from its current Rip, which becomes the return address.
  // The count is capped at 15, so the block of 16 slots has room for the return address as well.
  const std::uint32_t n = argumentCount < 15 ? argumentCount : 15;
  std::uint8_t block[16 * 8] = {};
  if (cpu->Mode != CPU_MODE_LONG) {
    std::uint32_t size = 0;
    // The 32-bit frame is the return address, the arguments in order and, if asked, the old EAX
    // above them. Two arguments with a saved EAX take 4 + 8 + 4 = 16 bytes.
    Put32(block, cpu->Rip);
    size = 4;
    for (std::uint32_t i = 0; i < n; ++i, size += 4) Put32(block + size, call->Arguments[i]);
    if (flags & EMU_GUEST_CALL_SAVE_RESULT) {
      Put32(block + size, cpu->Gpr[CPU_RAX]);
      size += 4;
    }
    // The subtraction wraps within 32 bits, as ESP does.
    const std::uint64_t at = (cpu->Gpr[CPU_RSP] - size) & 0xFFFFFFFFu;
    const TCpuStatus st = EmuWriteGuestMemory(cpu, at, size, block);
    if (st != 0) return st;
    cpu->Gpr[CPU_RSP] = at;
  } else {
    // Arguments one to four travel in registers; further ones follow the
    // return address in the slots of the block, and the last slot keeps
    // RAX when asked.
    Put64(block, cpu->Rip);
    for (std::uint32_t i = 0; i + 1 < n && i < 14; ++i) Put64(block + 8 + 8 * i, call->Arguments[i]);
    if (flags & EMU_GUEST_CALL_SAVE_RESULT) Put64(block + 15 * 8, cpu->Gpr[CPU_RAX]);
    const std::uint64_t at = cpu->Gpr[CPU_RSP] - 8;
    const TCpuStatus st = EmuWriteGuestMemory(cpu, at, sizeof block, block);
    if (st != 0) return st;
    static constexpr std::uint8_t kRegs[4] = {CPU_RCX, CPU_RDX, CPU_R8, CPU_R9};
    // Registers are loaded after the stack write has succeeded, so a failing write leaves them
    // unchanged.
    for (std::uint32_t i = 0; i < n && i < 4; ++i) cpu->Gpr[kRegs[i]] = call->Arguments[i];
    cpu->Gpr[CPU_RSP] = at;
  }
  cpu->Rip = call->Target;
  return 0;
}

// ---------------------------------------------------------------------------
void EmuInitProcessCpuState(TEmuProcess* process, std::uint64_t entryPoint) {
  // Fills the process's processor template, not a running thread. The entry point goes into a
  // register, RCX for 64-bit and EAX for 32-bit, and Rip is not set here. Fields not assigned
  // below keep what the template already held.
  TCpuContext* c = &process->CpuTemplate;
  const bool is64 = process->Is64Bit != 0;
  c->Seg[CPU_SEG_CS].Selector = 8;
  c->Seg[CPU_SEG_CS].Access = 0xFA;
  c->Seg[CPU_SEG_CS].Limit = 0xFFFFFFFF;
  c->Seg[CPU_SEG_CS].Base = 0;
  for (int s : {CPU_SEG_ES, CPU_SEG_SS, CPU_SEG_DS}) {
    c->Seg[s].Limit = 0xFFFFFFFF;
    c->Seg[s].Flags = 0xCF;
  }
  if (is64) {
    c->Seg[CPU_SEG_CS].Flags = 0xCF;
    for (int s : {CPU_SEG_ES, CPU_SEG_SS, CPU_SEG_DS, CPU_SEG_FS}) c->Seg[s].Access = 0xF3;
    c->Seg[CPU_SEG_FS].Limit = 0xFFF;
    c->Seg[CPU_SEG_GS].Limit = 0;
    c->Seg[CPU_SEG_GS].Access = 0;
    c->Gpr[CPU_RCX] = entryPoint;
    c->Gpr[CPU_RDX] = 0;
    c->Gpr[CPU_R8] = 0;
  } else {
    c->Seg[CPU_SEG_ES].Selector = c->Seg[CPU_SEG_DS].Selector = 0x23;
    c->Seg[CPU_SEG_SS].Selector = 0x10;
    c->Seg[CPU_SEG_FS] = {process->PebAddress, 0xFFF, 0xF3, c->Seg[CPU_SEG_FS].Flags, 0x30};
    // The present base and flags are carried over while limit, access and selector are cleared.
    c->Seg[CPU_SEG_GS] = {c->Seg[CPU_SEG_GS].Base, 0, 0, c->Seg[CPU_SEG_GS].Flags, 0};
    c->Gdtr.Base = 0x8003F000;
    c->Gdtr.Limit = 0x3FF;
    c->Idtr.Base = 0x8003F400;
    c->Idtr.Limit = 0x7FF;
    c->Ldtr.Base = 0xF711AD60;
    c->Ldtr.Limit = 0xFFFF;
    c->Tr.Selector = 0x28;
    c->Gpr[CPU_RAX] = entryPoint;
    c->Gpr[CPU_RBX] = 0;
    c->Gpr[CPU_RCX] = 0;
    c->Gpr[CPU_RDX] = 0x110E0003;
    c->Rflags = 0x200246;
    c->Cr[0] = 0x80010031;
    c->Msr[CPU_MSR_SYSENTER_CS].Value = 8;
  }
  // A 64-bit process keeps its CR4 and a 32-bit one gets a fixed value. This assignment must stay
  // ahead of the OR below, which would otherwise be overwritten.
  c->Cr[4] = is64 ? c->Cr[4] : 0x6D9;
  // Windows turns SSE on for every process: without OSFXSR every SSE
  // instruction would be #UD, without OSXMMEXCPT SIMD faults would be #UD.
  c->Cr[4] |= 0x200 | 0x400;
  // The x87 state FNINIT leaves.
  c->Fcw = 0x37F;
  c->Fsw = 0;
  // All eight two-bit tags are 3, meaning empty.
  c->Ftw = 0xFFFF;
  c->Fop = 0;
  c->FpuIp = c->FpuDp = 0;
  c->Fcs = c->Fds = 0;
  for (unsigned i = 0; i < 8; ++i) c->FpuRawValid[i] = CPU_FRAW_NONE;
  // The processor's reset value: every SIMD exception masked and no status flag set.
  c->Mxcsr = 0x1F80;
}

// ---------------------------------------------------------------------------
NTSTATUS EmuGetThreadContext(TEmuThread* thread, std::uint8_t* context) {
  if (!thread || !thread->Process) return STATUS_INVALID_PARAMETER;
  // The layout follows the thread, not just the process: a Wow64 thread in a 64-bit process uses
  // the 32-bit record. The caller must have set the flags field in the buffer, since the save
  // functions read their request from it.
  if (thread->Process->Is64Bit && !thread->Wow64)
    EmuSaveContext64(&thread->Cpu, context);
  else
    EmuSaveContext32(&thread->Cpu, context);
  return 0;
}

NTSTATUS EmuSetThreadContext(TEmuThread* thread, const std::uint8_t* context) {
  if (!thread || !thread->Process) return STATUS_INVALID_PARAMETER;
  if (thread->Process->Is64Bit && !thread->Wow64)
    EmuLoadContext64(&thread->Cpu, context);
  else
    EmuLoadContext32(&thread->Cpu, context);
  // The loaded record may have moved Rip, so the remembered code page must not be used for the
  // next instruction.
  thread->Cpu.CodePageBase = CPU_NO_CODE_PAGE;
  return 0;
}

// ---------------------------------------------------------------------------
NTSTATUS EmuQueueDebugEvent(TEmuThread* thread, std::uint32_t code, std::uint64_t payload) {
  // Writes a DEBUG_EVENT for the process's debugger, appends it to the debugger's queue, suspends
  // the debuggee and wakes the debugger. Payload depends on the code: the first-chance flag for an
  // exception, the base address for a DLL event, and unused otherwise. The early failures leave
  // the queue and all threads untouched.
  TEmuProcess* process = thread->Process;
  TEmuThread* debugger = process ? process->Debugger : nullptr;
  if (!debugger) return STATUS_INVALID_PARAMETER;
  if (debugger->DebugEventCount >= EMU_MAX_DEBUG_EVENTS) return STATUS_INSUFFICIENT_RESOURCES;
  auto* e = static_cast<TEmuDebugEvent*>(std::calloc(1, sizeof(TEmuDebugEvent)));
  if (!e) return STATUS_INSUFFICIENT_RESOURCES;
  TEmuProcess* debuggerProcess = debugger->Process;
  // The debugger's own width picks the layout, since it is the debugger that reads the record; the
  // debuggee may differ.
  const bool wide = debuggerProcess->Is64Bit && !debugger->Wow64;
  std::uint8_t* r = e->Record;
  e->Size = wide ? EMU_DEBUG_EVENT64_SIZE : EMU_DEBUG_EVENT32_SIZE;
  e->Debuggee = thread;
  e->LastStatus = thread->Cpu.LastStatus;
  Put32(r + 0, code);
  Put32(r + 4, process->ProcessId);
  Put32(r + 8, thread->ThreadId);
  // Three 32-bit fields take 12 bytes. In the 64-bit layout the union holds pointers and so starts
  // at the next multiple of 8, which is 16.
  std::uint8_t* u = r + (wide ? 16 : 12);
  const unsigned ptr = wide ? 8 : 4;
  auto putPtr = [&](std::uint8_t* at, std::uint64_t v) {
    if (wide)
      Put64(at, v);
    else
      Put32(at, v);
  };
  // Handles are made in the debugger's process, where they will be used. A missing object or a
  // failed creation gives 0 in the field, and the event is still sent.
  auto newHandle = [&](TEmuObjectHeader* object, std::uint32_t access) -> std::uint64_t {
    TEmuHandle h = 0;
    if (!object || EmuCreateHandle(debuggerProcess, object, access, 0, 0, &h) != 0) return 0;
    EmuReferenceObject(object);
    return h;
  };
  switch (code) {
    case EMU_DBG_EXCEPTION: {
      std::uint8_t* rec = u;
      if (wide)
        EmuBuildExceptionRecord64(&thread->Cpu, thread->Cpu.LastStatus, rec);
      else
        EmuBuildExceptionRecord32(&thread->Cpu, thread->Cpu.LastStatus, rec);
      // The first-chance flag follows a full-size record with room for 15 parameters: 32 + 15 * 8
      // = 152, or 20 + 15 * 4 = 80. The builder writes just the part in use, and calloc has
      // already zeroed the rest.
      Put32(u + (wide ? 152 : 80), payload);
      break;
    }
    case EMU_DBG_CREATE_THREAD:
      putPtr(u, newHandle(thread->Object, 0x12007B));
      putPtr(u + ptr, thread->TebAddress);
      putPtr(u + 2 * ptr, thread->Cpu.Rip);
      break;
    case EMU_DBG_CREATE_PROCESS: {
      // hFile, hProcess, hThread, lpBaseOfImage, dwDebugInfoFileOffset,
      // nDebugInfoSize, lpThreadLocalBase, lpStartAddress, ...
      std::uint64_t imageBase = process->ImageBase;
      // The first module's base takes precedence over the process's own ImageBase once module
      // records exist.
      if (process->Modules && process->ModuleCount) imageBase = process->Modules[0].Base;
      putPtr(u + ptr, newHandle(process->Object, 0x12067B));
      putPtr(u + 2 * ptr, newHandle(thread->Object, 0x12007B));
      putPtr(u + 3 * ptr, imageBase);
      // The extra 8 bytes step over the two 32-bit debug-info fields. This puts the TEB address at
      // 40 and the start address at 48 in the 64-bit layout, or at 24 and 28 in the 32-bit one.
      // The file handle in the first slot stays zero.
      putPtr(u + 4 * ptr + 8, thread->TebAddress);
      putPtr(u + 5 * ptr + 8, thread->Cpu.Rip);
      break;
    }
    case EMU_DBG_EXIT_THREAD:
      Put32(u, thread->ExitStatus);
      break;
    case EMU_DBG_EXIT_PROCESS:
      Put32(u, process->ExitStatus);
      break;
    case EMU_DBG_LOAD_DLL:
      // The first slot is the file handle, left zero, so the base comes second. An unload event
      // has the base alone.
      putPtr(u + ptr, payload);
      break;
    case EMU_DBG_UNLOAD_DLL:
      putPtr(u, payload);
      break;
    default:
      break;
  }
  if (debugger->DebugEventTail)
    debugger->DebugEventTail->Next = e;
  else
    debugger->DebugEventHead = e;
  debugger->DebugEventTail = e;
  ++debugger->DebugEventCount;

  // The debuggee stops until the debugger continues it.
  for (TEmuThread* t : EmuListRange<TEmuThread, offsetof(TEmuThread, ProcessLinks)>(&process->Threads)) {
    if (t->State >= EMU_THREAD_ENDED) continue;
    // The test needs the count from before the increment: a thread waiting on one object leaves
    // that object's queue when it goes from running to suspended, so a signal is not spent on a
    // thread that cannot run.
    if (t->SuspendCount == 0 && t->State == EMU_THREAD_WAITING && t->WaitCount == 1)
      EmuDetachWaiter(t);
    // The count stops at 0xFF instead of wrapping to 0, which would make the thread look runnable.
    if (t->SuspendCount < 0xFF) ++t->SuspendCount;
  }
  // The event is already queued at this point, so the debugger finds it as soon as it runs.
  if (debugger->State == EMU_THREAD_WAITING) EmuEndWait(debugger, 1);
  return 0;
}

TEmuDebugEvent* EmuTakeDebugEvent(TEmuThread* debugger) {
  // Removes the oldest event and hands its ownership to the caller, who releases it with
  // EmuFreeDebugEvent. Null means the queue is empty. The debuggee's suspended threads are not
  // resumed here.
  TEmuDebugEvent* e = debugger->DebugEventHead;
  if (!e) return nullptr;
  debugger->DebugEventHead = e->Next;
  // When the last event leaves, the tail must be cleared too, or the next EmuQueueDebugEvent would
  // link onto an event that may have been freed.
  if (!debugger->DebugEventHead) debugger->DebugEventTail = nullptr;
  --debugger->DebugEventCount;
  e->Next = nullptr;
  return e;
}

void EmuFreeDebugEvent(TEmuDebugEvent* event) { std::free(event); }

void EmuDiscardDebugEvents(TEmuThread* thread) {
  while (TEmuDebugEvent* e = EmuTakeDebugEvent(thread)) EmuFreeDebugEvent(e);
}
