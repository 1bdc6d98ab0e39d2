// System instructions: port input and output, HLT, CLI/STI, group 7 (SGDT,
// SIDT, LGDT, LIDT, SMSW, LMSW, INVLPG, SWAPGS, RDTSCP), LAR and LSL,
// SYSCALL/SYSRET, SYSENTER/SYSEXIT, CLTS, INVD/WBINVD and the moves to and
// from control and debug registers.
#include <initializer_list>

#include "cpu/cpu_handlers.h"
#include "cpu/cpu_internal.h"
#include "cpu/cpu_segment.h"

namespace {

// SCE gates SYSCALL and SYSRET, LME asks for long mode, and LMA records that long mode is active.
// WriteCr0 derives LMA from LME when paging is switched on.
constexpr std::uint64_t kEferSce = 1u << 0;
constexpr std::uint64_t kEferLme = 1u << 8;
constexpr std::uint64_t kEferLma = 1u << 10;

constexpr std::uint64_t kCr0Pe = 1u << 0;
constexpr std::uint64_t kCr0Ts = 1u << 3;
// ET is left out of kCr0Writable, so the CR0 and LMSW write paths have to OR it back in to keep it
// reading as one.
constexpr std::uint64_t kCr0Et = 1u << 4;
constexpr std::uint64_t kCr0Nw = 1u << 29;
constexpr std::uint64_t kCr0Cd = 1u << 30;
constexpr std::uint64_t kCr0Pg = 1u << 31;
// PE MP EM TS NE WP AM NW CD PG: the bits a CR0 write keeps.
constexpr std::uint64_t kCr0Writable = 0xF | (1u << 5) | (1u << 16) | (1u << 18) | kCr0Nw |
                                       kCr0Cd | kCr0Pg;

// VME and PVI matter to CLI and STI: they let code whose privilege is too low for IF change VIF
// instead.
constexpr std::uint64_t kCr4Vme = 1u << 0;
constexpr std::uint64_t kCr4Pvi = 1u << 1;
constexpr std::uint64_t kCr4Tsd = 1u << 2;
constexpr std::uint64_t kCr4De = 1u << 3;
constexpr std::uint64_t kCr4Pae = 1u << 5;

// Returns a reference, so callers use it both to test bits and to set them in the stored MSR
// value.
CPU_INLINE std::uint64_t& Efer(TCpuContext* cpu) { return cpu->Msr[CPU_MSR_EFER].Value; }

CPU_INLINE bool Privileged(const TCpuContext* cpu) { return CpuCurrentPrivilege(cpu) == 0; }

// Callers return this status at once. Nothing is rolled back, so every test that can end here has
// to run before the handler changes registers or segments.
CPU_INLINE TCpuStatus Gp0(TCpuContext* cpu) {
  cpu->ErrorCode = 0;
  return CPU_FAULT_GP;
}

CPU_INLINE void SetZf(TCpuContext* cpu, bool on) {
  cpu->Rflags = on ? (cpu->Rflags | CPU_FLAG_ZF) : (cpu->Rflags & ~CPU_FLAG_ZF);
}

// Operand size of rows decoded without the operand-size flag.
CPU_INLINE unsigned OpSizeW(const TCpuContext* cpu) {
  // REX.W wins over a 66 prefix: with both present the size is 8.
  return (cpu->Prefixes & CPU_PFX_REX_W) ? 8 : CpuDefaultOpSize(cpu);
}

TCpuStatus PortAccess(TCpuContext* cpu, bool in, std::uint16_t port, unsigned size) {
  const std::uint8_t dir = in ? CPU_LOG_PORT_IN : CPU_LOG_PORT_OUT;
  // The log entry is made before the access, so it is present even when AccessPort returns a
  // failure status.
  if (in ? cpu->LogPortIn : cpu->LogPortOut) {
    cpu->LogBits |= dir;
    cpu->PortLogNumber = port;
    cpu->PortLogSize = std::uint8_t(size);
  }
  // Starts as RAX: for OUT this is the data to send, and for IN the callback receives the same
  // buffer for its result.
  std::uint64_t v = cpu->Gpr[CPU_RAX];
  const TCpuStatus st = cpu->AccessPort(cpu, dir, port, std::uint8_t(size), &v);
  if (st) return st;
  if (in) {
    // A 4-byte IN clears the upper half of RAX, while narrower ones leave it alone. A 1-byte IN
    // also keeps AH: with AX = 0x1234 and 0x56 read from the port, AX becomes 0x1256.
    if (size == 4)
      cpu->Gpr[CPU_RAX] = std::uint32_t(v);
    else
      CpuSetAtSize(&cpu->Gpr[CPU_RAX], 2, size == 1 ? ((cpu->Gpr[CPU_RAX] & 0xFF00) | (v & 0xFF)) : v);
  }
  // An I/O breakpoint is a trap, so it is checked after the transfer has succeeded and RAX is
  // updated. It needs CR4.DE and at least one enable bit in the low byte of DR7.
  if ((cpu->Cr[4] & kCr4De) && (cpu->Dr[7] & 0xFF)) CpuCheckIoBreakpoint(cpu, port, size);
  return CPU_DONE;
}

// CR0 write, shared by MOV CR0 and (for bits 0-3) LMSW.
void EnterProtectedMode(TCpuContext* cpu) {
  // Setting PE reloads no selector, so bases and selectors stay and only the access byte becomes
  // that of a present, writable ring-0 data segment. CS is left out of the list, because 0x93
  // would turn it into a data segment.
  for (int s : {CPU_SEG_ES, CPU_SEG_SS, CPU_SEG_DS, CPU_SEG_FS, CPU_SEG_GS}) cpu->Seg[s].Access = 0x93;
  cpu->Mode = CPU_MODE_PROT16;
}

// All tests come before the first change, so a refused value leaves CR0, EFER, Mode and the
// segments as they were.
TCpuStatus WriteCr0(TCpuContext* cpu, std::uint64_t v) {
  if (cpu->Mode == CPU_MODE_LONG && v > 0xFFFFFFFFULL) return Gp0(cpu);
  // NW without CD is an invalid combination, and so is paging without protection on the next line.
  if ((v & kCr0Nw) && !(v & kCr0Cd)) return Gp0(cpu);
  if ((v & kCr0Pg) && !(v & kCr0Pe)) return Gp0(cpu);
  // Switching paging on while LME is set activates long mode, which requires PAE page tables. LMA
  // is set only after that test, the last one that can fail.
  if ((v & kCr0Pg) && (Efer(cpu) & kEferLme)) {
    if (!(cpu->Cr[4] & kCr4Pae)) return Gp0(cpu);
    Efer(cpu) |= kEferLma;
  }
  const std::uint64_t old = cpu->Cr[0];
  // Reserved bits are dropped without a fault and ET is forced on: writing 0x80000001 stores
  // 0x80000011.
  cpu->Cr[0] = (v & kCr0Writable) | kCr0Et;
  // Only a change of PE touches Mode and the segments. Rewriting CR0 with the same PE must not
  // disturb the cached segment state.
  if (!(old & kCr0Pe) && (v & kCr0Pe)) {
    EnterProtectedMode(cpu);
  } else if ((old & kCr0Pe) && !(v & kCr0Pe)) {
    cpu->Mode = CPU_MODE_REAL;
    cpu->StackSize = 2;
    cpu->Options |= CPU_OPT_KERNEL;
    // The loop covers CS as well, so it relies on the segment constants from ES to GS being
    // consecutive.
    for (int s = CPU_SEG_ES; s <= CPU_SEG_GS; ++s) {
      TCpuSegment& seg = cpu->Seg[s];
      // Real-mode addressing: selector 0xF000 gives base 0xF0000.
      seg.Base = std::uint64_t(seg.Selector) << 4;
      seg.Access = s == CPU_SEG_CS ? 0x9B : 0x93;
      seg.Flags = 0;
    }
  }
  return CPU_DONE;
}

// Control and debug register operands: the ModRM byte is the immediate.
CPU_INLINE unsigned CtlReg(const TCpuContext* cpu) {
  // Bits 3-5 of the ModRM byte name the control or debug register, and REX.R adds 8. For 0xD8 this
  // is (0xD8 >> 3) & 7 = 3.
  return ((cpu->Immediate >> 3) & 7) + ((cpu->Prefixes & CPU_PFX_REX_R) ? 8 : 0);
}
CPU_INLINE unsigned CtlGpr(const TCpuContext* cpu) {
  // Bits 0-2 name the general register, and REX.B adds 8. The mod bits are never looked at, so the
  // operand is a register whatever they say.
  return (cpu->Immediate & 7) + ((cpu->Prefixes & CPU_PFX_REX_B) ? 8 : 0);
}
CPU_INLINE std::uint64_t SourceValue(const TCpuContext* cpu, unsigned n) {
  // Outside long mode the upper half of the register is ignored, so stale high bits cannot trip
  // the range tests in the MOV handlers.
  return cpu->Mode == CPU_MODE_LONG ? cpu->Gpr[n] : std::uint32_t(cpu->Gpr[n]);
}
CPU_INLINE void StoreRegister(TCpuContext* cpu, unsigned n, std::uint64_t v) {
  cpu->Gpr[n] = cpu->Mode == CPU_MODE_LONG ? v : std::uint32_t(v);
}

// The control register a MOV names, or -1 for #UD.
int ControlRegister(const TCpuContext* cpu) {
  unsigned n = CtlReg(cpu);
  // LOCK on register 0 is the alternate encoding of CR8 for code that has no REX prefix. It is
  // accepted only while LMA is clear, and LOCK with any other register is refused.
  if (cpu->Prefixes & CPU_PFX_LOCK) {
    if (n != 0 || (cpu->Msr[CPU_MSR_EFER].Value & kEferLma)) return -1;
    n = 8;
  }
  if (n != 0 && n != 2 && n != 3 && n != 4 && n != 8) return -1;
  return int(n);
}

// The debug register a MOV names, or -1 for #UD; DR4/DR5 alias DR6/DR7.
int DebugRegister(const TCpuContext* cpu) {
  unsigned n = CtlReg(cpu);
  if (n >= 8) return -1;
  if (n == 4 || n == 5) {
    // With CR4.DE set the aliases are undefined. Otherwise 4 becomes 6 and 5 becomes 7, so callers
    // never see 4 or 5.
    if (cpu->Cr[4] & kCr4De) return -1;
    n += 2;
  }
  return int(n);
}

// DR7.GD: any debug register access traps first.
CPU_INLINE bool GeneralDetect(TCpuContext* cpu) {
  // This test changes DR6 when it hits, so callers run it after the #UD and privilege tests.
  // Otherwise an access refused for another reason would still leave the detect bit set.
  if (!(cpu->Dr[7] & 0x2000)) return false;
  cpu->Dr[6] |= 0x2000;
  cpu->ErrorCode = 1;
  return true;
}

// LAR (true) and LSL.
TCpuStatus LoadAccessOrLimit(TCpuContext* cpu, bool lar) {
  // Relies on the order of the mode values: everything up to CPU_MODE_V86 has no descriptor tables
  // to query.
  if (cpu->Mode <= CPU_MODE_V86) return CPU_FAULT_UD;
  std::uint16_t sel = 0;
  TCpuStatus st;
  // ModRmRm is a register index, with 16 standing for a memory operand.
  if (cpu->ModRmRm != 16)
    sel = std::uint16_t(cpu->Gpr[cpu->ModRmRm]);
  else if ((st = CpuReadOperand(cpu, 2, &sel)))
    return st;

  const bool ldt = (sel & 4) != 0;
  const TCpuSegment& table = ldt ? cpu->Ldtr : cpu->Gdtr;
  const std::uint64_t offset = sel & ~7u;
  // Selectors 0-3 are null. The descriptor's last byte must lie inside the table: selector 0x2B
  // has offset 0x28 and last byte 0x2F, so a limit of 0x2F passes and 0x2E does not. An unusable
  // selector clears ZF and leaves the destination alone instead of faulting.
  if (sel < 4 || (ldt && cpu->Ldtr.Selector == 0) || (offset | 7) > table.Limit) {
    SetZf(cpu, false);
    return CPU_DONE;
  }
  std::uint8_t d[8];
  std::uint64_t address = table.Base + offset;
  st = CpuReadMemory(cpu, CPU_SEG_FLAT, &address, 8, 8, d, 0, CPU_MEM_SYSTEM | CPU_MEM_NO_ALIGN);
  // A descriptor table that cannot be read is a fault of its own; it is
  // raised rather than passed off as an unusable selector.
  if (st) return st;
  const std::uint8_t access = d[5];
  // Five bits are kept, so the type includes the S bit: values below 0x10 are system descriptors,
  // the rest code or data.
  const unsigned type = access & 0x1F;
  const bool system = (type & 0x10) == 0;
  const bool lma = (cpu->Msr[CPU_MSR_EFER].Value & kEferLma) != 0;
  bool accepted;
  if (!system) {
    accepted = true;
  } else if (lar) {
    // LAR also accepts gates (4, 5 and 0xC), which LSL refuses below because a gate has no limit.
    // In long mode the 16-bit system types and the task gate drop out of both lists.
    accepted = lma ? (type == 2 || type == 9 || type == 0xB || type == 0xC)
                   : (type == 1 || type == 2 || type == 3 || type == 4 || type == 5 ||
                      type == 9 || type == 0xB || type == 0xC);
  } else {
    accepted = lma ? (type == 2 || type == 9 || type == 0xB)
                   : (type == 1 || type == 2 || type == 3 || type == 9 || type == 0xB);
  }
  const unsigned dpl = (access >> 5) & 3;
  // The mask tests three bits at once: not a system descriptor, executable, and conforming. Such
  // code is visible from any privilege level, so the DPL test is skipped for it.
  const bool conformingCode = (access & 0x1C) == 0x1C;
  // CPL and RPL both count: with CPL 0 and RPL 3 the combined level is 3, so a DPL 0 data segment
  // is reported as not accessible.
  if (!accepted || (dpl < ((CpuCurrentPrivilege(cpu) | (sel & 3u)) & 3) && !conformingCode)) {
    SetZf(cpu, false);
    return CPU_DONE;
  }
  // In long mode a system descriptor takes 16 bytes. The type field of the upper half must be
  // zero, or the entry is malformed and raises #GP.
  if (lma && system) {
    std::uint8_t hi[8];
    std::uint64_t a2 = address + 8;
    if ((st = CpuReadMemory(cpu, CPU_SEG_FLAT, &a2, 8, 8, hi, 0, CPU_MEM_SYSTEM | CPU_MEM_NO_ALIGN)))
      return st;
    if (hi[5] & 0x1F) return Gp0(cpu);
  }
  std::uint64_t* dst = &cpu->Gpr[cpu->ModRmReg];
  const unsigned size = cpu->OperandSize;
  if (lar) {
    // The masks below remove the base bytes d[4] and d[7]. With d[5] = 0xFB and d[6] = 0xCF the
    // result is 0x00CFFB00, or 0xFB00 for a 16-bit operand.
    const std::uint32_t hiDword = std::uint32_t(d[4]) | std::uint32_t(d[5]) << 8 |
                                  std::uint32_t(d[6]) << 16 | std::uint32_t(d[7]) << 24;
    if (size == 2)
      CpuSetAtSize(dst, 2, hiDword & 0xFF00);
    else
      *dst = hiDword & 0x00FFFF00;
  } else {
    std::uint64_t limit = std::uint64_t(d[0]) | std::uint64_t(d[1]) << 8;
    // Types 1 and 3 are 16-bit TSSs, whose limit has only 16 bits. For the others d[6] adds bits
    // 16-19, and its top bit scales to 4 KiB units: 0xFFFFF becomes 0xFFFFFFFF, and 0 becomes
    // 0xFFF.
    if (!(system && (type == 1 || type == 3))) {
      limit |= std::uint64_t(d[6] & 0xF) << 16;
      if (d[6] & 0x80) limit = (limit << 12) | 0xFFF;
    }
    if (size == 2)
      CpuSetAtSize(dst, 2, limit);
    else
      *dst = std::uint32_t(limit);
  }
  // ZF is set last, after every read that can fault, so a fault leaves both the flags and the
  // destination untouched.
  SetZf(cpu, true);
  return CPU_DONE;
}

TCpuStatus Group7Memory(TCpuContext* cpu, unsigned op) {
  switch (op) {
    case 0:
    case 1: {
      const TCpuSegment& t = op == 0 ? cpu->Gdtr : cpu->Idtr;
      std::uint8_t buf[10];
      const std::uint16_t limit = std::uint16_t(t.Limit);
      std::memcpy(buf, &limit, 2);
      std::memcpy(buf + 2, &t.Base, 8);
      // The buffer holds the full 8-byte base, but outside long mode only its low four bytes are
      // written.
      const unsigned n = (Efer(cpu) & kEferLma) ? 10 : 6;
      return CpuWriteOperand(cpu, n, buf);
    }
    case 2:
    case 3: {
      if (!Privileged(cpu)) return Gp0(cpu);
      const bool lma = (Efer(cpu) & kEferLma) != 0;
      // A 16-bit operand size loads only a 24-bit base, giving 2 + 3 = 5 bytes. The missing base
      // bytes stay zero because base starts at zero.
      const unsigned n = lma ? 10 : (OpSizeW(cpu) == 2 ? 5 : 6);
      std::uint8_t buf[10] = {};
      const TCpuStatus st = CpuReadMemory(cpu, cpu->Segment, &cpu->EffectiveAddress, 8, n, buf,
                                          0, CPU_MEM_NO_ALIGN);
      if (st) return st;
      std::uint16_t limit;
      std::uint64_t base = 0;
      std::memcpy(&limit, buf, 2);
      std::memcpy(&base, buf + 2, n - 2);
      // The table register is written only after the read and this test have succeeded, so a
      // failed load keeps the old table in use.
      if (!CpuIsCanonical(base)) return Gp0(cpu);
      TCpuSegment& t = op == 2 ? cpu->Gdtr : cpu->Idtr;
      t.Base = base;
      t.Limit = limit;
      return CPU_DONE;
    }
    case 4: {
      const std::uint16_t msw = std::uint16_t(cpu->Cr[0]);
      return CpuWriteOperand(cpu, 2, &msw);
    }
    case 6: {
      if (!Privileged(cpu)) return Gp0(cpu);
      std::uint16_t v;
      const TCpuStatus st = CpuReadOperand(cpu, 2, &v);
      if (st) return st;
      const std::uint64_t old = cpu->Cr[0];
      // LMSW replaces only the low four bits, and it can set PE but not clear it: old CR0
      // 0x80000011 with operand 0 stays 0x80000011.
      cpu->Cr[0] = (old & ~0xFULL) | (v & 0xF) | (old & kCr0Pe) | kCr0Et;
      if (!(old & kCr0Pe) && (v & 1)) EnterProtectedMode(cpu);
      return CPU_DONE;
    }
    case 7:
      if (!Privileged(cpu)) return Gp0(cpu);
      return CPU_DONE;  // INVLPG: no translation caches exist
    default: return CPU_FAULT_UD;
  }
}

// rm arrives cut to three bits and serves only to select the op 7 instruction. The general
// register is indexed with the full cpu->ModRmRm.
TCpuStatus Group7Register(TCpuContext* cpu, unsigned op, unsigned rm) {
  if (op == 4) {
    std::uint64_t* dst = &cpu->Gpr[cpu->ModRmRm];
    // Unlike the memory form, which stores 16 bits, the register form copies all of CR0 unless the
    // operand size is 2.
    if (OpSizeW(cpu) == 2)
      CpuSetAtSize(dst, 2, cpu->Cr[0]);
    else
      *dst = cpu->Cr[0];
    return CPU_DONE;
  }
  if (op == 6) {
    if (!Privileged(cpu)) return Gp0(cpu);
    const std::uint64_t old = cpu->Cr[0];
    const std::uint64_t v = cpu->Gpr[cpu->ModRmRm] & 0xF;
    cpu->Cr[0] = (old & ~0xFULL) | v | (old & kCr0Pe) | kCr0Et;
    if (!(old & kCr0Pe) && (v & 1)) EnterProtectedMode(cpu);
    return CPU_DONE;
  }
  // Ops 0-3 need a memory operand, so their register forms end here.
  if (op != 7) return CPU_FAULT_UD;
  switch (rm) {
    case 0: {  // SWAPGS
      if (cpu->Mode != CPU_MODE_LONG) return CPU_FAULT_UD;
      if (!Privileged(cpu)) return Gp0(cpu);
      // A reference, so the exchange writes straight into the MSR and a second SWAPGS restores
      // both values. Only the base moves; the GS selector and attributes stay.
      std::uint64_t& k = cpu->Msr[CPU_MSR_KERNEL_GS_BASE].Value;
      const std::uint64_t base = cpu->Seg[CPU_SEG_GS].Base;
      cpu->Seg[CPU_SEG_GS].Base = k;
      k = base;
      return CPU_DONE;
    }
    case 1:  // RDTSCP
      if (!Privileged(cpu) && (cpu->Cr[4] & kCr4Tsd)) return Gp0(cpu);
      // Each 32-bit result clears the upper half of its register: a counter of 0x100000002 gives
      // RAX = 2 and RDX = 1.
      cpu->Gpr[CPU_RAX] = std::uint32_t(cpu->Tsc);
      cpu->Gpr[CPU_RDX] = std::uint32_t(cpu->Tsc >> 32);
      cpu->Gpr[CPU_RCX] = std::uint32_t(cpu->Msr[CPU_MSR_TSC_AUX].Value);
      return CPU_DONE;
    default: return CPU_FAULT_UD;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
TCpuStatus CpuOp_IN_ALIb(TCpuContext* cpu) {
  // The immediate is one byte, so this form and its siblings reach ports 0-255. The DX forms below
  // reach all 65536.
  return PortAccess(cpu, true, std::uint8_t(cpu->Immediate), 1);
}
TCpuStatus CpuOp_IN_eAXIb(TCpuContext* cpu) {
  return PortAccess(cpu, true, std::uint8_t(cpu->Immediate), CpuDefaultOpSize(cpu));
}
TCpuStatus CpuOp_OUT_IbAL(TCpuContext* cpu) {
  return PortAccess(cpu, false, std::uint8_t(cpu->Immediate), 1);
}
TCpuStatus CpuOp_OUT_IbeAX(TCpuContext* cpu) {
  return PortAccess(cpu, false, std::uint8_t(cpu->Immediate), CpuDefaultOpSize(cpu));
}
TCpuStatus CpuOp_IN_ALDX(TCpuContext* cpu) {
  return PortAccess(cpu, true, std::uint16_t(cpu->Gpr[CPU_RDX]), 1);
}
TCpuStatus CpuOp_IN_eAXDX(TCpuContext* cpu) {
  return PortAccess(cpu, true, std::uint16_t(cpu->Gpr[CPU_RDX]), CpuDefaultOpSize(cpu));
}
TCpuStatus CpuOp_OUT_DXAL(TCpuContext* cpu) {
  return PortAccess(cpu, false, std::uint16_t(cpu->Gpr[CPU_RDX]), 1);
}
TCpuStatus CpuOp_OUT_DXeAX(TCpuContext* cpu) {
  return PortAccess(cpu, false, std::uint16_t(cpu->Gpr[CPU_RDX]), CpuDefaultOpSize(cpu));
}

TCpuStatus CpuOp_HLT(TCpuContext* cpu) {
  if (!Privileged(cpu)) return Gp0(cpu);
  return CPU_HLT;
}

namespace {
TCpuStatus InterruptFlag(TCpuContext* cpu, bool set) {
  const unsigned iopl = unsigned(cpu->Rflags >> 12) & 3;
  std::uint64_t bit;
  // With enough I/O privilege the real IF changes. Otherwise V86 code under VME, or ring 3 under
  // PVI, changes only VIF and the real IF keeps its value; everyone else gets #GP.
  if (CpuCurrentPrivilege(cpu) <= iopl) {
    bit = CPU_FLAG_IF;
  } else if ((cpu->Mode == CPU_MODE_V86 && (cpu->Cr[4] & kCr4Vme)) ||
             (cpu->Mode >= CPU_MODE_PROT16 && (cpu->Cr[4] & kCr4Pvi) &&
              CpuCurrentPrivilege(cpu) == 3)) {
    bit = CPU_FLAG_VIF;
  } else {
    return Gp0(cpu);
  }
  cpu->Rflags = set ? (cpu->Rflags | bit) : (cpu->Rflags & ~bit);
  return CPU_DONE;
}
}  // namespace

TCpuStatus CpuOp_CLI(TCpuContext* cpu) { return InterruptFlag(cpu, false); }
TCpuStatus CpuOp_STI(TCpuContext* cpu) { return InterruptFlag(cpu, true); }

TCpuStatus CpuOp_Grp7_0F01(TCpuContext* cpu) {
  const unsigned op = cpu->ModRmReg & 7;
  if (op == 5) return CPU_FAULT_UD;
  // The operand form decides the meaning: op 7, for example, is INVLPG with memory but SWAPGS or
  // RDTSCP with a register.
  if (cpu->ModRmRm == 16) return Group7Memory(cpu, op);
  return Group7Register(cpu, op, cpu->ModRmRm & 7);
}

TCpuStatus CpuOp_LAR(TCpuContext* cpu) { return LoadAccessOrLimit(cpu, true); }
TCpuStatus CpuOp_LSL(TCpuContext* cpu) { return LoadAccessOrLimit(cpu, false); }

TCpuStatus CpuOp_SYSCALL(TCpuContext* cpu) {
  // Only the enable bit is tested here. Registers and mode are unchanged when the status reaches
  // the caller.
  return (Efer(cpu) & kEferSce) ? CPU_SYSCALL : CPU_FAULT_UD;
}

TCpuStatus CpuOp_SYSRET(TCpuContext* cpu) {
  if (!(Efer(cpu) & kEferSce)) return CPU_FAULT_UD;
  if (cpu->Mode <= CPU_MODE_V86 || !Privileged(cpu)) return Gp0(cpu);
  CpuTraceBranch(cpu, 17, false);
  // STAR bits 48-63 are the base for both selectors. With 0x23 there, SS becomes 0x2B and CS
  // becomes 0x33 for a 64-bit return or 0x23 for a 32-bit one.
  const std::uint16_t s = std::uint16_t(cpu->Msr[CPU_MSR_STAR].Value >> 48);
  TCpuSegment& cs = cpu->Seg[CPU_SEG_CS];
  TCpuSegment& ss = cpu->Seg[CPU_SEG_SS];
  cs.Base = 0;
  cs.Limit = ~0ULL;
  ss.Base = 0;
  ss.Limit = ~0ULL;
  ss.Selector = std::uint16_t(s + 8);
  if (cpu->Mode == CPU_MODE_LONG) {
    // The row decodes no operand size: only REX.W selects the 64-bit return.
    if (cpu->Prefixes & CPU_PFX_REX_W) {
      cpu->Rip = cpu->Gpr[CPU_RCX];
      cs.Access = 0xFB;
      cs.Flags = 0xEF;
      cs.Selector = std::uint16_t((s + 16) | 3);
    } else {
      // A return without REX.W goes to 32-bit code: the target is cut to 32 bits and Mode leaves
      // long mode, which the stack size choice below depends on.
      cpu->Rip = std::uint32_t(cpu->Gpr[CPU_RCX]);
      cs.Access = 0xFA;
      cs.Flags = 0xCF;
      cs.Selector = std::uint16_t(s | 3);
      cpu->Mode = CPU_MODE_PROT32;
    }
    // The low half of RFLAGS comes from R11, the upper half is kept, and the reserved bit that
    // always reads as one is forced on.
    cpu->Rflags = (cpu->Rflags & ~0xFFFFFFFFULL) | std::uint32_t(cpu->Gpr[CPU_R11]) |
                  CPU_FLAG_RESERVED1;
  } else {
    cpu->Rip = std::uint32_t(cpu->Gpr[CPU_RCX]);
    // Outside long mode R11 is not used: the flags stay as they are except that interrupts are
    // enabled.
    cpu->Rflags |= CPU_FLAG_IF;
    cs.Access = 0xFA;
    cs.Flags = 0xCF;
    cs.Selector = std::uint16_t(s | 3);
    cpu->Mode = CPU_MODE_PROT32;
  }
  // The stack size follows the new SS, as after SYSEXIT: 8 in 64-bit code,
  // else the B bit of the SS cache (SYSRET reloads SS's selector, base and
  // limit and keeps its attributes).
  cpu->StackSize = cpu->Mode == CPU_MODE_LONG ? 8 : (ss.Flags & 0x40) ? 4 : 2;
  return CPU_BRANCH;
}

TCpuStatus CpuOp_SYSENTER(TCpuContext* cpu) {
  // Refused as undefined while long mode is active, and this test comes before the #GP cases. A
  // zero SYSENTER_CS below means the entry point was never set up.
  if (Efer(cpu) & kEferLma) return CPU_FAULT_UD;
  if (cpu->Mode == CPU_MODE_REAL || cpu->Msr[CPU_MSR_SYSENTER_CS].Value == 0) return Gp0(cpu);
  return CPU_SYSENTER;
}

TCpuStatus CpuOp_SYSEXIT(TCpuContext* cpu) {
  if (Efer(cpu) & kEferLma) return CPU_FAULT_UD;
  const std::uint64_t base = cpu->Msr[CPU_MSR_SYSENTER_CS].Value;
  if (cpu->Mode <= CPU_MODE_V86 || !Privileged(cpu) || base == 0) return Gp0(cpu);
  CpuTraceBranch(cpu, 16, false);
  // Both segments are built flat at ring 3 without reading any descriptor table. With SYSENTER_CS
  // = 8, CS becomes 0x1B and SS becomes 0x23.
  cpu->Seg[CPU_SEG_CS] = {0, 0xFFFFFFFF, 0xFA, 0xCF, std::uint16_t((base + 16) | 3)};
  cpu->Seg[CPU_SEG_SS] = {0, 0xFFFFFFFF, 0xF3, 0xCF, std::uint16_t((base + 24) | 3)};
  // The caller supplies the return stack in ECX and the return address in EDX. Only the low halves
  // of RSP and RIP are replaced.
  cpu->Gpr[CPU_RSP] = (cpu->Gpr[CPU_RSP] & ~0xFFFFFFFFULL) | std::uint32_t(cpu->Gpr[CPU_RCX]);
  cpu->Rip = (cpu->Rip & ~0xFFFFFFFFULL) | std::uint32_t(cpu->Gpr[CPU_RDX]);
  cpu->Mode = CPU_MODE_PROT32;
  cpu->StackSize = 4;
  return CPU_BRANCH;
}

TCpuStatus CpuOp_CLTS(TCpuContext* cpu) {
  if (!Privileged(cpu)) return Gp0(cpu);
  cpu->Cr[0] &= ~kCr0Ts;
  return CPU_DONE;
}

TCpuStatus CpuOp_0F08_0F09(TCpuContext* cpu) {
  // Apart from this privilege test the instruction changes nothing.
  if (!Privileged(cpu)) return Gp0(cpu);
  return CPU_DONE;
}

TCpuStatus CpuOp_MOV_RdCd(TCpuContext* cpu) {
  const int n = ControlRegister(cpu);
  // A register that does not exist gives #UD even to unprivileged code, so this test comes before
  // the privilege test.
  if (n < 0) return CPU_FAULT_UD;
  if (!Privileged(cpu)) return Gp0(cpu);
  StoreRegister(cpu, CtlGpr(cpu), cpu->Cr[n]);
  return CPU_DONE;
}

TCpuStatus CpuOp_MOV_CdRd(TCpuContext* cpu) {
  const int n = ControlRegister(cpu);
  if (n < 0) return CPU_FAULT_UD;
  if (!Privileged(cpu)) return Gp0(cpu);
  const std::uint64_t v = SourceValue(cpu, CtlGpr(cpu));
  const bool lma = (Efer(cpu) & kEferLma) != 0;
  switch (n) {
    case 0: return WriteCr0(cpu, v);
    case 2: cpu->Cr[2] = std::uint32_t(v); return CPU_DONE;
    case 3: {
      // With PAE outside long mode the page directory pointer table need not be page aligned, so
      // bits 3-11 are kept as well; otherwise only the page base and two cache bits are. For
      // 0x1234567F the first mask gives 0x12345678, the second 0x12345018.
      const std::uint64_t mask = (!lma && (cpu->Cr[4] & kCr4Pae)) ? 0xFFFFFFF8ULL : 0xFFFFF018ULL;
      cpu->Cr[3] = (cpu->Cr[3] & ~0xFFFFFFFFULL) | (v & mask);
      return CPU_DONE;
    }
    case 4:
      // Only bits 0-10 may be set, so 0x800 already faults. PAE cannot be cleared while long mode
      // is active, since its page tables depend on it.
      if (v > 0xFFFFFFFFULL || (v >> 11) != 0 || (lma && !(v & kCr4Pae))) return Gp0(cpu);
      cpu->Cr[4] = v;
      return CPU_DONE;
    default:
      // CR8 holds a 4-bit priority, so anything above 15 is refused.
      if (v > 15) return Gp0(cpu);
      cpu->Cr[8] = v;
      return CPU_DONE;
  }
}

TCpuStatus CpuOp_MOV_RdDd(TCpuContext* cpu) {
  // DR8-DR15 do not exist: #UD comes before the privilege test, as on the
  // processor; DR4/DR5 with CR4.DE are refused after it.
  if (CtlReg(cpu) >= 8) return CPU_FAULT_UD;
  if (!Privileged(cpu)) return Gp0(cpu);
  const int n = DebugRegister(cpu);
  if (n < 0) return CPU_FAULT_UD;
  if (GeneralDetect(cpu)) return CPU_FAULT_DB;
  StoreRegister(cpu, CtlGpr(cpu), cpu->Dr[n]);
  return CPU_DONE;
}

TCpuStatus CpuOp_MOV_DdRd(TCpuContext* cpu) {
  // DR8-DR15 do not exist: #UD comes before the privilege test, as on the
  // processor; DR4/DR5 with CR4.DE are refused after it.
  if (CtlReg(cpu) >= 8) return CPU_FAULT_UD;
  if (!Privileged(cpu)) return Gp0(cpu);
  const int n = DebugRegister(cpu);
  if (n < 0) return CPU_FAULT_UD;
  if (GeneralDetect(cpu)) return CPU_FAULT_DB;
  const std::uint64_t v = SourceValue(cpu, CtlGpr(cpu));
  if (n < 4) {
    cpu->Dr[n] = v;
    return CPU_DONE;
  }
  // Only DR6 and DR7 get this far, because the aliases were already resolved. Their upper halves
  // must be zero.
  if (v > 0xFFFFFFFFULL) return Gp0(cpu);
  if (n == 6) {
    // Bits 0-3 and 13-15 can be written; the other bits are fixed, so writing 0 stores 0xFFFF0FF0.
    cpu->Dr[6] = (v & 0xE00F) | 0xFFFF0FF0;
    return CPU_DONE;
  }
  // Clears the reserved bits 11, 12, 14 and 15 and forces bit 10 on, so writing 0 stores 0x400.
  const std::uint64_t dr7 = (v & 0xFFFF27FF) | 0x400;
  cpu->Dr[7] = dr7;
  bool writeBreakpoint = false;
  // Breakpoint i has its two enable bits at 2*i and its access type at 16 + 4*i. The low bit of
  // the type is set for write and for read/write, so 0x10001 counts as an enabled write breakpoint
  // on DR0.
  for (unsigned i = 0; i < 4; ++i)
    if (((dr7 >> (2 * i)) & 3) && ((dr7 >> (16 + 4 * i)) & 1)) writeBreakpoint = true;
  // Only bit 1 belongs to the breakpoints and the other bits are kept. It is recomputed on each
  // DR7 write, so disabling the last write breakpoint clears it again.
  cpu->NoDirectWrite = std::uint8_t((cpu->NoDirectWrite & ~2u) | (writeBreakpoint ? 2u : 0u));
  return CPU_DONE;
}
