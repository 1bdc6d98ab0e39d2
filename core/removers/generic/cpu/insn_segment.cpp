// Segment descriptors and segment register loads: descriptor reads, the load
// rules of ES/SS/DS/FS/GS, POP Sreg, MOV Sreg, the far-pointer loads, PUSH
// FS/GS, LDTR and TR, and group 6 (SLDT, STR, LLDT, LTR, VERR, VERW).
#include "cpu/cpu_handlers.h"
#include "cpu/cpu_internal.h"
#include "cpu/cpu_segment.h"

namespace {

CPU_INLINE bool LongModeActive(const TCpuContext* cpu) {
  return (cpu->Msr[CPU_MSR_EFER].Value & 0x400) != 0;
}

CPU_INLINE TCpuStatus SelectorFault(TCpuContext* cpu, std::uint16_t selector,
                                    TCpuStatus status = CPU_FAULT_GP) {
  cpu->ErrorCode = selector & 0xFFFCu;
  return status;
}

CPU_INLINE std::uint32_t DescriptorBase(const std::uint8_t* d) {
  return std::uint32_t(d[2]) | std::uint32_t(d[3]) << 8 | std::uint32_t(d[4]) << 16 |
         std::uint32_t(d[7]) << 24;
}

CPU_INLINE std::uint64_t DescriptorLimit(const std::uint8_t* d) {
  const std::uint64_t raw = std::uint64_t(d[0]) | std::uint64_t(d[1]) << 8 |
                            std::uint64_t(d[6] & 0x0F) << 16;
  return (d[6] & 0x80) ? (raw << 12) | 0xFFF : raw;
}

CPU_INLINE bool IsGateType(unsigned type) {
  return (type >= 4 && type <= 7) || type == 0xC || type == 0xE || type == 0xF;
}

CPU_INLINE unsigned Dpl(std::uint8_t access) { return (access >> 5) & 3; }

std::uint16_t ReadSelectorOperand(TCpuContext* cpu, TCpuStatus* st) {
  std::uint16_t sel = 0;
  *st = CPU_DONE;
  if (cpu->ModRmRm != 16)
    sel = std::uint16_t(cpu->Gpr[cpu->ModRmRm]);
  else
    *st = CpuReadOperand(cpu, 2, &sel);
  return sel;
}

// Pop size of POP Sreg and push size of PUSH FS/GS.
CPU_INLINE unsigned SegmentStackSize(const TCpuContext* cpu) {
  if (cpu->Mode == CPU_MODE_LONG) return (cpu->Prefixes & CPU_PFX_OPSIZE) ? 2 : 8;
  return CpuDefaultOpSize(cpu);
}

TCpuStatus PopSegment(TCpuContext* cpu, unsigned reg) {
  if (cpu->Mode == CPU_MODE_LONG && reg < CPU_SEG_FS) return CPU_FAULT_UD;
  const unsigned size = SegmentStackSize(cpu);
  std::uint64_t v = 0;
  TCpuStatus st =
      CpuReadMemory(cpu, CPU_SEG_SS, &cpu->Gpr[CPU_RSP], cpu->StackSize, size, &v, 0, 0);
  if (st) return st;
  TCpuSegment seg;
  if ((st = CpuLoadSegment(cpu, reg, std::uint16_t(v), &seg))) return st;
  std::uint64_t* rsp = &cpu->Gpr[CPU_RSP];
  CpuSetAtSize(rsp, cpu->StackSize, *rsp + size);
  cpu->Seg[reg] = seg;
  if (reg == CPU_SEG_SS) cpu->TrapBits &= std::uint8_t(~CPU_TRAP_STEP);
  return CPU_DONE;
}

// LES, LDS, LSS, LFS, LGS.
TCpuStatus LoadFarPointer(TCpuContext* cpu, unsigned reg) {
  if (cpu->ModRmRm != 16) return CPU_FAULT_UD;
  unsigned size = (cpu->Prefixes & CPU_PFX_REX_W) ? 8 : CpuDefaultOpSize(cpu);
  std::uint64_t offset = 0;
  std::uint64_t ea = cpu->EffectiveAddress;
  TCpuStatus st = CpuReadMemory(cpu, cpu->Segment, &ea, cpu->AddressSize, size, &offset, 0, 0);
  if (st) return st;
  std::uint16_t sel = 0;
  if ((st = CpuReadMemory(cpu, cpu->Segment, &ea, cpu->AddressSize, 2, &sel,
                          std::int32_t(size), 0)))
    return st;
  TCpuSegment seg;
  if ((st = CpuLoadSegment(cpu, reg, sel, &seg))) return st;
  std::uint64_t* dst = &cpu->Gpr[cpu->ModRmReg];
  if (size == 2)
    CpuSetAtSize(dst, 2, offset);
  else if (size == 4)
    *dst = std::uint32_t(offset);
  else
    *dst = offset;
  // Unlike MOV SS and POP SS, LSS does not hold off a single-step trap: it
  // loads the whole stack pointer at once.
  cpu->Seg[reg] = seg;
  return CPU_DONE;
}

// VERR (write false) and VERW.
TCpuStatus Verify(TCpuContext* cpu, bool write) {
  TCpuStatus st;
  const std::uint16_t sel = ReadSelectorOperand(cpu, &st);
  if (st) return st;
  TCpuSegment d;
  st = CpuLoadDescriptor(cpu, sel, &d);
  bool ok = false;
  if (st == CPU_DONE) {
    const unsigned level = (CpuCurrentPrivilege(cpu) | (sel & 3u)) & 3;
    const std::uint8_t a = d.Access;
    const bool dplOk = Dpl(a) >= level;
    if (write) {
      ok = (a & 0x1E) == 0x12 && dplOk;
    } else {
      const bool code = (a & 0x18) == 0x18;
      const bool readable = (a & 0x02) != 0;
      const bool conforming = (a & 0x04) != 0;
      const bool data = (a & 0x18) == 0x10;
      ok = (code && readable && conforming) || ((data || (code && readable)) && dplOk);
    }
  } else if (st != CPU_FAULT_GP) {
    // The descriptor table itself could not be read: that fault is real and
    // is raised, not reported as an unusable selector.
    return st;
  }
  cpu->Rflags = ok ? (cpu->Rflags | CPU_FLAG_ZF) : (cpu->Rflags & ~CPU_FLAG_ZF);
  return CPU_DONE;
}

}  // namespace

// ---------------------------------------------------------------------------
TCpuStatus CpuLoadDescriptor(TCpuContext* cpu, std::uint16_t selector, TCpuSegment* out) {
  out->Selector = selector;
  if (cpu->Mode <= CPU_MODE_V86) {
    out->Base = std::uint64_t(selector) << 4;
    out->Limit = 0xFFFF;
    out->Access = cpu->Mode == CPU_MODE_V86 ? 0xFF : 0x9F;
    out->Flags = 0;
    return CPU_DONE;
  }
  if ((selector & 0xFFFC) == 0) return SelectorFault(cpu, selector);
  const bool ldt = (selector & 4) != 0;
  if (ldt && cpu->Ldtr.Selector < 8) return SelectorFault(cpu, selector);
  const TCpuSegment& table = ldt ? cpu->Ldtr : cpu->Gdtr;
  const std::uint64_t offset = selector & ~7u;
  if ((offset | 7) > table.Limit) return SelectorFault(cpu, selector);
  std::uint8_t d[8];
  std::uint64_t address = table.Base + offset;
  TCpuStatus st = CpuReadMemory(cpu, CPU_SEG_FLAT, &address, 8, 8, d, 0,
                                CPU_MEM_SYSTEM | CPU_MEM_NO_ALIGN);
  if (st) return st;
  const unsigned type = d[5] & 0x1F;
  const bool system = (type & 0x10) == 0;
  if (!LongModeActive(cpu)) {
    if (type == 0 || type == 8 || type == 0xA || type == 0xD) return SelectorFault(cpu, selector);
  } else if (system) {
    if (type != 2 && type != 9 && type != 0xB && !IsGateType(type) ) return SelectorFault(cpu, selector);
    if (type >= 4 && type <= 7) return SelectorFault(cpu, selector);
    std::uint8_t hi[8];
    std::uint64_t a2 = address + 8;
    if ((st = CpuReadMemory(cpu, CPU_SEG_FLAT, &a2, 8, 8, hi, 0,
                            CPU_MEM_SYSTEM | CPU_MEM_NO_ALIGN)))
      return st;
    if (hi[5] & 0x1F) return SelectorFault(cpu, selector);
  }
  if (system && IsGateType(type)) {
    out->Base = std::uint64_t(d[2]) | std::uint64_t(d[3]) << 8;
    out->Limit = std::uint64_t(d[0]) | std::uint64_t(d[1]) << 8 | std::uint64_t(d[6]) << 16 |
                 std::uint64_t(d[7]) << 24;
  } else if (!system && LongModeActive(cpu) && (d[6] & 0x20)) {
    out->Base = 0;
    out->Limit = ~0ULL;
  } else {
    out->Base = DescriptorBase(d);
    out->Limit = DescriptorLimit(d);
  }
  out->Access = d[5];
  out->Flags = d[6];
  return CPU_DONE;
}

TCpuStatus CpuLoadSegment(TCpuContext* cpu, unsigned reg, std::uint16_t selector,
                          TCpuSegment* out) {
  return CpuLoadSegmentAt(cpu, reg, selector, out, CpuCurrentPrivilege(cpu));
}

TCpuStatus CpuLoadSegmentAt(TCpuContext* cpu, unsigned reg, std::uint16_t selector,
                            TCpuSegment* out, unsigned cpl) {
  if (cpu->Mode <= CPU_MODE_V86) return CpuLoadDescriptor(cpu, selector, out);
  if (selector < 4) {
    if (reg == CPU_SEG_SS && !(cpu->Mode == CPU_MODE_LONG && cpl < 3)) {
      cpu->ErrorCode = 0;
      return CPU_FAULT_GP;
    }
    *out = cpu->Seg[reg];
    out->Selector = selector;
    if (cpu->Mode != CPU_MODE_LONG) out->Access &= 0x7F;
    return CPU_DONE;
  }
  TCpuStatus st = CpuLoadDescriptor(cpu, selector, out);
  if (st) return st;
  const std::uint8_t a = out->Access;
  const unsigned rpl = selector & 3u;
  if (reg == CPU_SEG_SS) {
    if ((a & 0x1A) != 0x12 || Dpl(a) != cpl || rpl != cpl) return SelectorFault(cpu, selector);
    out->Access |= 1;
  } else {
    const bool data = (a & 0x18) == 0x10;
    const bool readableCode = (a & 0x1A) == 0x1A;
    if (!data && !readableCode) return SelectorFault(cpu, selector);
    if (Dpl(a) < ((cpl | rpl) & 3) && (a & 0x1C) != 0x1C) return SelectorFault(cpu, selector);
    if ((a & 0x1A) == 0x12)
      out->Access |= 1;
    else
      out->Access &= std::uint8_t(~1u);
  }
  if (!(a & 0x80))
    return SelectorFault(cpu, selector, reg == CPU_SEG_SS ? CPU_FAULT_SS : CPU_FAULT_NP);
  if (cpu->Mode == CPU_MODE_LONG) {
    // 64-bit mode ignores the type of a loaded data segment: writes through
    // it never fault on the segment.
    out->Access |= 1;
    out->Base = reg == CPU_SEG_FS   ? cpu->Msr[CPU_MSR_FS_BASE].Value
                : reg == CPU_SEG_GS ? cpu->Msr[CPU_MSR_GS_BASE].Value
                                    : 0;
    out->Limit = ~0ULL;
  } else if (reg == CPU_SEG_SS) {
    cpu->StackSize = (out->Flags & 0x40) ? 4 : 2;
  }
  return CPU_DONE;
}

TCpuStatus CpuLoadSystemSegment(TCpuContext* cpu, unsigned kind, std::uint16_t selector) {
  TCpuSegment& target = kind == 2 ? cpu->Ldtr : cpu->Tr;
  if (selector < 4) {
    if (kind != 2) {
      cpu->ErrorCode = 0;
      return CPU_FAULT_GP;
    }
    target.Selector = selector;
    target.Base = 0;
    target.Limit = 0;
    return CPU_DONE;
  }
  if (selector & 4) return SelectorFault(cpu, selector);
  TCpuSegment d;
  const TCpuStatus st = CpuLoadDescriptor(cpu, selector, &d);
  if (st) return st;
  if ((d.Access & 0x1F) != (kind == 2 ? 2u : 9u) || !CpuIsCanonical(d.Base))
    return SelectorFault(cpu, selector);
  if (!(d.Access & 0x80)) return SelectorFault(cpu, selector, CPU_FAULT_NP);
  target.Selector = selector;
  target.Base = d.Base;
  target.Limit = d.Limit;
  if (kind != 2) target.Access = d.Access;
  return CPU_DONE;
}

TCpuStatus CpuLoadFarPointer(TCpuContext* cpu, unsigned reg) { return LoadFarPointer(cpu, reg); }

// ---------------------------------------------------------------------------
TCpuStatus CpuOp_POP_ES(TCpuContext* cpu) { return PopSegment(cpu, CPU_SEG_ES); }
TCpuStatus CpuOp_POP_SS(TCpuContext* cpu) { return PopSegment(cpu, CPU_SEG_SS); }
TCpuStatus CpuOp_POP_DS(TCpuContext* cpu) { return PopSegment(cpu, CPU_SEG_DS); }
TCpuStatus CpuOp_POP_FS(TCpuContext* cpu) { return PopSegment(cpu, CPU_SEG_FS); }
TCpuStatus CpuOp_POP_GS(TCpuContext* cpu) { return PopSegment(cpu, CPU_SEG_GS); }

TCpuStatus CpuOp_PUSH_FS(TCpuContext* cpu) {
  return CpuPush(cpu, cpu->Seg[CPU_SEG_FS].Selector, SegmentStackSize(cpu));
}
TCpuStatus CpuOp_PUSH_GS(TCpuContext* cpu) {
  return CpuPush(cpu, cpu->Seg[CPU_SEG_GS].Selector, SegmentStackSize(cpu));
}

TCpuStatus CpuOp_MOV_SwEw(TCpuContext* cpu) {
  const unsigned reg = cpu->ModRmReg & 7;
  if (reg == CPU_SEG_CS || reg > CPU_SEG_GS) return CPU_FAULT_UD;
  TCpuStatus st;
  const std::uint16_t sel = ReadSelectorOperand(cpu, &st);
  if (st) return st;
  TCpuSegment seg;
  if ((st = CpuLoadSegment(cpu, reg, sel, &seg))) return st;
  cpu->Seg[reg] = seg;
  if (reg == CPU_SEG_SS) cpu->TrapBits &= std::uint8_t(~CPU_TRAP_STEP);
  return CPU_DONE;
}

TCpuStatus CpuOp_LES(TCpuContext* cpu) {
  if (cpu->Mode == CPU_MODE_LONG) return CPU_FAULT_UD;
  return LoadFarPointer(cpu, CPU_SEG_ES);
}
TCpuStatus CpuOp_LDS(TCpuContext* cpu) {
  if (cpu->Mode == CPU_MODE_LONG) return CPU_FAULT_UD;
  return LoadFarPointer(cpu, CPU_SEG_DS);
}
TCpuStatus CpuOp_LSS(TCpuContext* cpu) { return LoadFarPointer(cpu, CPU_SEG_SS); }
TCpuStatus CpuOp_LFS(TCpuContext* cpu) { return LoadFarPointer(cpu, CPU_SEG_FS); }
TCpuStatus CpuOp_LGS(TCpuContext* cpu) { return LoadFarPointer(cpu, CPU_SEG_GS); }

TCpuStatus CpuOp_Grp6_0F00(TCpuContext* cpu) {
  const unsigned op = cpu->ModRmReg & 7;
  if (op >= 6 || cpu->Mode <= CPU_MODE_V86) return CPU_FAULT_UD;
  switch (op) {
    case 0:
    case 1: {
      const std::uint16_t sel = op == 0 ? cpu->Ldtr.Selector : cpu->Tr.Selector;
      if (cpu->ModRmRm == 16) return CpuWriteOperand(cpu, 2, &sel);
      const unsigned size = (cpu->Prefixes & CPU_PFX_REX_W) ? 8 : CpuDefaultOpSize(cpu);
      std::uint64_t* dst = &cpu->Gpr[cpu->ModRmRm];
      if (size == 2)
        CpuSetAtSize(dst, 2, sel);
      else
        *dst = sel;
      return CPU_DONE;
    }
    case 2:
    case 3: {
      if (CpuCurrentPrivilege(cpu) != 0) {
        cpu->ErrorCode = 0;
        return CPU_FAULT_GP;
      }
      TCpuStatus st;
      const std::uint16_t sel = ReadSelectorOperand(cpu, &st);
      if (st) return st;
      return CpuLoadSystemSegment(cpu, op == 2 ? 2 : 11, sel);
    }
    default: return Verify(cpu, op == 5);
  }
}
