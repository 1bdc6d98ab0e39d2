// Far control transfers (CALL/JMP far, RETF, IRET), the code-segment load
// that switches between real, 16-bit, 32-bit and 64-bit operation, and
// group 5 (INC, DEC, near and far indirect CALL/JMP, PUSH).
//
// A far transfer switches mode, stack size and fast fetch as soon as the new
// code segment is accepted, because the pushes and pops that follow work in
// the new mode. Every later step can still fault; the instruction then puts
// those switches back (TCpuModeSnapshot), so the faulting instruction can be
// restarted from exactly the state it started in.
#include "cpu/cpu_handlers.h"
#include "cpu/cpu_internal.h"
#include "cpu/cpu_segment.h"

namespace {

// Stores the error code that goes with the fault. Selector faults pass the selector with its low
// two bits cleared, so 0x1B is reported as 0x18; the other callers pass 0.
CPU_INLINE TCpuStatus Gp(TCpuContext* cpu, std::uint32_t code) {
  cpu->ErrorCode = code;
  return CPU_FAULT_GP;
}

CPU_INLINE std::uint64_t Cut(std::uint64_t v, unsigned size) { return v & CpuSizeMask(size); }

// Tests EFER.LMA, which is also set in compatibility mode. It therefore answers a different
// question from Mode == CPU_MODE_LONG, which holds only while 64-bit code runs.
CPU_INLINE bool LongModeActive(const TCpuContext* cpu) {
  return (cpu->Msr[CPU_MSR_EFER].Value & 0x400) != 0;
}

// Installs the new CS, with its RPL set to the caller's privilege outside
// real and virtual-8086 mode.
CPU_INLINE void InstallCs(TCpuContext* cpu, TCpuSegment seg, unsigned cpl) {
  // Mode is already the new one here, because CpuLoadCodeSegment has run. A far transfer does not
  // change privilege, so selector 0x08 loaded at privilege 3 is stored as 0x0B.
  if (cpu->Mode > CPU_MODE_V86) seg.Selector = std::uint16_t((seg.Selector & ~3u) | cpl);
  cpu->Seg[CPU_SEG_CS] = seg;
}

// CALL far (push true) and JMP far to offset:selector.
TCpuStatus FarTransfer(TCpuContext* cpu, std::uint64_t offset, std::uint16_t selector,
                       unsigned pushSize, bool call, std::uint8_t kind) {
  // Taken before the load, which can change Mode and Options; InstallCs needs the privilege the
  // instruction started with.
  const unsigned cpl = CpuCurrentPrivilege(cpu);
  TCpuModeSnapshot before;
  before.Save(cpu);
  TCpuSegment cs;
  TCpuStatus st = CpuLoadCodeSegment(cpu, offset, selector, &cs);
  if (st) {
    before.Restore(cpu);
    return st;
  }
  // The pushes work on this copy. The real RSP is written only after both have succeeded, so a
  // fault in the second one leaves it unchanged.
  std::uint64_t rsp = cpu->Gpr[CPU_RSP];
  if (call) {
    const std::uint64_t ret = cpu->Rip + cpu->Length;
    std::uint64_t oldCs = cpu->Seg[CPU_SEG_CS].Selector;
    // CS goes first, so the return offset ends at the lower address, where FarReturn pops it
    // first. With 4-byte slots and RSP 0x1000, CS lands at 0xFFC and the offset at 0xFF8. The old
    // CS must be read before InstallCs replaces it.
    if ((st = CpuWriteMemory(cpu, CPU_SEG_SS, &rsp, cpu->StackSize, pushSize, &oldCs,
                             -std::int32_t(pushSize), CPU_MEM_PRE_UPDATE)) ||
        (st = CpuWriteMemory(cpu, CPU_SEG_SS, &rsp, cpu->StackSize, pushSize, &ret,
                             -std::int32_t(pushSize), CPU_MEM_PRE_UPDATE))) {
      before.Restore(cpu);
      return st;
    }
  }
  // Nothing from here on returns a fault, so CS, Rip and RSP change together.
  CpuTraceBranch(cpu, kind, false);
  InstallCs(cpu, cs, cpl);
  cpu->Rip = offset;
  cpu->Gpr[CPU_RSP] = rsp;
  return CPU_BRANCH;
}

// Offset and selector of a far pointer in memory (FF /3, FF /5).
TCpuStatus ReadFarPointer(TCpuContext* cpu, std::uint64_t* offset, std::uint16_t* selector) {
  const unsigned size = CpuDefaultOpSize(cpu);
  std::uint64_t ea = cpu->EffectiveAddress;
  *offset = 0;
  // The offset comes first and the 2-byte selector follows it directly. For a 4-byte offset at
  // 0x100 the selector is at 0x104. The first read does not advance ea, so the second passes the
  // size as its displacement.
  TCpuStatus st = CpuReadMemory(cpu, cpu->Segment, &ea, cpu->AddressSize, size, offset, 0, 0);
  if (st) return st;
  return CpuReadMemory(cpu, cpu->Segment, &ea, cpu->AddressSize, 2, selector,
                       std::int32_t(size), 0);
}

// Pops the offset and then a full-width slot for CS, of which only the low 16 bits count. Both
// pops use the stack size in force before the new code segment is loaded, and they move only the
// local rsp, so a fault in either needs no undo.
TCpuStatus FarReturn(TCpuContext* cpu, std::uint64_t extra, std::uint8_t kind) {
  const unsigned size = cpu->OperandSize;
  const unsigned cpl = CpuCurrentPrivilege(cpu);
  std::uint64_t rsp = cpu->Gpr[CPU_RSP];
  std::uint64_t offset = 0, sel = 0;
  TCpuStatus st;
  if ((st = CpuReadMemory(cpu, CPU_SEG_SS, &rsp, cpu->StackSize, size, &offset,
                          std::int32_t(size), CPU_MEM_POST_UPDATE)) ||
      (st = CpuReadMemory(cpu, CPU_SEG_SS, &rsp, cpu->StackSize, size, &sel,
                          std::int32_t(size), CPU_MEM_POST_UPDATE)))
    return st;
  const std::uint16_t selector = std::uint16_t(sel);
  // A return may not go to a more privileged level: at privilege 3, selector 0x08 faults with
  // error code 0x08. Real and virtual-8086 selectors carry no privilege, so they skip the test.
  if (cpu->Mode > CPU_MODE_V86 && (selector & 3u) < cpl) return Gp(cpu, selector & 0xFFFCu);
  TCpuModeSnapshot before;
  before.Save(cpu);
  TCpuSegment cs;
  if ((st = CpuLoadCodeSegment(cpu, offset, selector, &cs))) {
    before.Restore(cpu);
    return st;
  }
  CpuTraceBranch(cpu, kind, false);
  cpu->Seg[CPU_SEG_CS] = cs;
  cpu->Rip = offset;
  // The extra bytes are released after both pops and at the new stack size. With 4-byte slots, RSP
  // 0x1000 and extra 8, the result is 0x1010.
  CpuSetAtSize(&rsp, cpu->StackSize, rsp + extra);
  cpu->Gpr[CPU_RSP] = rsp;
  return CPU_BRANCH;
}

// The RFLAGS image an IRET loads in protected and long mode.
std::uint64_t ProtectedIretFlags(const TCpuContext* cpu, std::uint64_t image, unsigned size,
                                 unsigned cpl) {
  const std::uint64_t cur = cpu->Rflags;
  std::uint64_t f = image;
  // With a 2-byte operand the caller has already filled the upper bits of the image from the
  // current flags, so they need no filtering.
  if (size >= 4) {
    constexpr std::uint64_t kHigh = 0xFC0000;  // bits 18-23: AC VIF VIP ID and 22-23
    // Privilege 0 may load the upper bits from the image, except VM: entering virtual-8086 mode
    // has its own path in Iret.
    if (cpl == 0) {
      f = (f & ~CPU_FLAG_VM) | (cur & CPU_FLAG_VM);
    } else {
      // Less privileged code may change AC, ID and bits 22-23, while VM, VIF and VIP keep their
      // current values.
      const std::uint64_t fromImage = CPU_FLAG_AC | CPU_FLAG_ID | (3ULL << 22);
      const std::uint64_t keep = CPU_FLAG_VM | CPU_FLAG_VIF | CPU_FLAG_VIP;
      f = (f & ~(kHigh | CPU_FLAG_VM)) | (image & fromImage) | (cur & keep);
    }
    f &= ~CPU_FLAG_RF;
  }
  // IOPL comes from the current flags, not from the image; otherwise a popped image could grant
  // itself the right to change IF. At privilege 3 with current IOPL 0, IF stays as it is even if
  // the image holds IOPL 3.
  const unsigned iopl = unsigned(cur >> 12) & 3;
  if (cpl > iopl) f = (f & ~CPU_FLAG_IF) | (cur & CPU_FLAG_IF);
  if (cpl != 0) f = (f & ~CPU_FLAG_IOPL) | (cur & CPU_FLAG_IOPL);
  return f | CPU_FLAG_RESERVED1;
}

// Pops offset, CS and flags through a local rsp, then branches on the starting mode: real,
// virtual-8086, or protected and long. Each path loads the code segment first and writes flags,
// CS, Rip and RSP only when no check is left that can fault.
TCpuStatus Iret(TCpuContext* cpu) {
  const unsigned size = cpu->OperandSize;
  const bool lma = LongModeActive(cpu);
  if (cpu->Mode >= CPU_MODE_PROT16 && (cpu->Rflags & CPU_FLAG_NT)) {
    if (lma) return Gp(cpu, 0);
    return CPU_DONE;  // nested-task returns are not emulated
  }
  const unsigned cpl = CpuCurrentPrivilege(cpu);
  std::uint64_t rsp = cpu->Gpr[CPU_RSP];
  std::uint64_t offset = 0, sel = 0, flags = 0;
  TCpuStatus st;
  auto pop = [cpu, &rsp, size](std::uint64_t* v) {
    *v = 0;
    return CpuReadMemory(cpu, CPU_SEG_SS, &rsp, cpu->StackSize, size, v, std::int32_t(size),
                         CPU_MEM_POST_UPDATE);
  };
  // Virtual-8086 code with IOPL below 3 needs CR4.VME, bit 0, to run IRET. The test comes before
  // the pops, so the stack is not read when it fails.
  if (cpu->Mode == CPU_MODE_V86 && ((cpu->Rflags >> 12) & 3) != 3 && !(cpu->Cr[4] & 1))
    return Gp(cpu, 0);
  if ((st = pop(&offset)) || (st = pop(&sel)) || (st = pop(&flags))) return st;
  const std::uint16_t selector = std::uint16_t(sel);
  const std::uint64_t mask = CpuSizeMask(size);
  // Only the popped width replaces flags. A 2-byte IRET takes bits 0-15 from the stack and the
  // rest from the current Rflags.
  const std::uint64_t image = (cpu->Rflags & ~mask) | (flags & mask);

  TCpuModeSnapshot before;
  before.Save(cpu);
  TCpuSegment cs;

  if (cpu->Mode == CPU_MODE_REAL) {
    if ((st = CpuLoadCodeSegment(cpu, offset, selector, &cs))) {
      before.Restore(cpu);
      return st;
    }
    constexpr std::uint64_t kKeep = CPU_FLAG_VM | CPU_FLAG_VIF | CPU_FLAG_VIP;
    CpuTraceBranch(cpu, 13, false);
    // Real mode takes the image as popped except for VM, VIF and VIP, which stay as they were. No
    // privilege filter applies here.
    cpu->Rflags = (image & ~kKeep) | (cpu->Rflags & kKeep) | CPU_FLAG_RESERVED1;
    cpu->Seg[CPU_SEG_CS] = cs;
    cpu->Rip = offset;
    cpu->Gpr[CPU_RSP] = rsp;
    return CPU_BRANCH;
  }

  if (cpu->Mode == CPU_MODE_V86) {
    if ((st = CpuLoadCodeSegment(cpu, offset, selector, &cs))) {
      before.Restore(cpu);
      return st;
    }
    if (size != 2 || (image & CPU_FLAG_TF) ||
        ((image & CPU_FLAG_IF) && (cpu->Rflags & CPU_FLAG_VIP))) {
      // CpuLoadCodeSegment succeeded but may have changed the fetch option, so a fault over the
      // flags has to undo that too.
      before.Restore(cpu);
      return Gp(cpu, 0);
    }
    constexpr std::uint64_t kKeep = CPU_FLAG_IF | CPU_FLAG_IOPL;
    std::uint64_t f = (image & ~kKeep) | (cpu->Rflags & kKeep);
    f = (f & ~CPU_FLAG_VIF) | ((image & CPU_FLAG_IF) ? CPU_FLAG_VIF : 0);
    CpuTraceBranch(cpu, 13, false);
    cpu->Rflags = (f & ~CPU_FLAG_RF) | CPU_FLAG_RESERVED1;
    cpu->Seg[CPU_SEG_CS] = cs;
    cpu->Rip = offset;
    cpu->Gpr[CPU_RSP] = rsp;
    return CPU_BRANCH;
  }

  // Protected and long mode.
  if (size >= 4 && (image & CPU_FLAG_VM) && cpl == 0 && !lma) {
    // Return to virtual-8086 mode: ESP, SS, ES, DS, FS, GS follow.
    std::uint32_t rest[6];
    // These slots are 4 bytes each. Mode has not been touched yet, so a failed read can return
    // without a restore.
    for (auto& r : rest) {
      std::uint64_t v = 0;
      if ((st = CpuReadMemory(cpu, CPU_SEG_SS, &rsp, cpu->StackSize, 4, &v, 4,
                              CPU_MEM_POST_UPDATE)))
        return st;
      r = std::uint32_t(v);
    }
    // Mode must change before the code segment is loaded. CpuLoadCodeSegment then skips the
    // protected-mode descriptor checks, which make no sense for a virtual-8086 selector, and
    // leaves the mode at virtual-8086.
    cpu->Mode = CPU_MODE_V86;
    if ((st = CpuLoadCodeSegment(cpu, offset, selector, &cs))) {
      before.Restore(cpu);
      return st;
    }
    CpuTraceBranch(cpu, 13, false);
    const unsigned segs[5] = {CPU_SEG_SS, CPU_SEG_ES, CPU_SEG_DS, CPU_SEG_FS, CPU_SEG_GS};
    // rest[0] is ESP, so the selector for segs[i] sits at rest[i + 1]; the two orders must stay in
    // step.
    for (unsigned i = 0; i < 5; ++i) CpuLoadDescriptor(cpu, std::uint16_t(rest[i + 1]), &cpu->Seg[segs[i]]);
    cpu->Seg[CPU_SEG_CS] = cs;
    cpu->StackSize = 2;
    cpu->Gpr[CPU_RSP] = rest[0];
    // This path requires privilege 0 and VM set in the image, so the whole image is loaded, IOPL
    // and IF included, without ProtectedIretFlags.
    cpu->Rflags = image | CPU_FLAG_RESERVED1;
    cpu->Rip = offset;
    return CPU_BRANCH;
  }
  // As in FarReturn, the new selector may not name a more privileged level. Nothing has been
  // switched yet, so no restore is needed.
  if ((selector & 3u) < cpl) return Gp(cpu, selector & 0xFFFCu);
  const std::uint8_t oldCsDpl = std::uint8_t(cpl);
  if ((st = CpuLoadCodeSegment(cpu, offset, selector, &cs))) {
    before.Restore(cpu);
    return st;
  }
  const unsigned newCpl = (cpu->Options & CPU_OPT_KERNEL) ? 0 : (selector & 3u);
  TCpuSegment ss = cpu->Seg[CPU_SEG_SS];
  // An IRET executed in 64-bit mode always pops SS:RSP, whatever code it
  // returns to; elsewhere (compatibility mode included, even when returning
  // to 64-bit code) only a change of privilege does.
  const bool loadSs = before.Mode == CPU_MODE_LONG || ((cs.Access >> 5) & 3) != oldCsDpl;
  std::uint64_t newRsp = rsp;
  if (loadSs) {
    std::uint64_t sp = 0, ssSel = 0;
    if ((st = pop(&sp)) || (st = pop(&ssSel))) {
      before.Restore(cpu);
      return st;
    }
    // The segment is loaded into a local copy and checked against the privilege being returned to.
    // The live SS is replaced only after this last step that can fault.
    if ((st = CpuLoadSegmentAt(cpu, CPU_SEG_SS, std::uint16_t(ssSel), &ss, newCpl))) {
      before.Restore(cpu);
      return st;
    }
    newRsp = sp;
  }
  CpuTraceBranch(cpu, 13, false);
  // The filter uses the privilege the IRET started at, not the one it returns to. A kernel
  // returning to privilege 3 can therefore still restore IF and IOPL for that code.
  cpu->Rflags = ProtectedIretFlags(cpu, image, size, cpl);
  if (loadSs) {
    cpu->Seg[CPU_SEG_SS] = ss;
    CpuSetAtSize(&cpu->Gpr[CPU_RSP], cpu->StackSize, newRsp);
  } else {
    cpu->Gpr[CPU_RSP] = rsp;
  }
  cpu->Seg[CPU_SEG_CS] = cs;
  cpu->Rip = offset;
  return CPU_BRANCH;
}

// Group 5 near CALL (push true) and JMP through a register or memory.
TCpuStatus NearIndirect(TCpuContext* cpu, bool call) {
  CpuTraceBranch(cpu, call ? 5 : 4, false);
  const unsigned size = CpuStackOpSize(cpu);
  std::uint64_t target = 0;
  // ModRmRm 16 marks a memory operand; lower values index Gpr. The same convention holds in IncDec
  // and the group 5 dispatcher.
  if (cpu->ModRmRm != 16) {
    target = Cut(cpu->Gpr[cpu->ModRmRm], size);
  } else {
    const TCpuStatus st = CpuReadOperand(cpu, size, &target);
    if (st) return st;
  }
  // The target is read and checked before the push. CALL through RSP thus uses the value RSP had
  // before the return address was stored, and a bad target leaves the stack alone.
  if (!CpuBranchTargetOk(cpu, target)) return Gp(cpu, 0);
  if (call) {
    const TCpuStatus st = CpuPush(cpu, cpu->Rip + cpu->Length, size);
    if (st) return st;
  }
  cpu->Rip = target;
  return CPU_BRANCH;
}

// The register form cannot fault and updates in one step. The memory form must leave Rflags as
// they were when the write fails, so that the instruction can be restarted.
template <bool Dec, class T>
TCpuStatus IncDec(TCpuContext* cpu) {
  if (cpu->ModRmRm != 16) {
    CpuSetReg<T>(cpu, cpu->ModRmRm, CpuAluIncDec<Dec, T>(cpu, CpuGetReg<T>(cpu, cpu->ModRmRm)));
    return CPU_DONE;
  }
  T d;
  TCpuStatus st = CpuReadOperandForWrite(cpu, sizeof(T), &d);
  if (st) return st;
  // When the page just read is not writable, the unchanged value goes through the ordinary write,
  // whose status is returned. The arithmetic has not run yet, so the flags are intact.
  if (cpu->LastReadPageFlags && !CpuOperandWritable(cpu)) return CpuWriteOperand(cpu, sizeof(T), &d);
  const std::uint64_t flags = cpu->Rflags;
  const T r = CpuAluIncDec<Dec, T>(cpu, d);
  // CpuAluIncDec has already updated Rflags by now; a nonzero status from the write puts the saved
  // flags back.
  if ((st = CpuWriteBack(cpu, &r, sizeof(T)))) cpu->Rflags = flags;
  return st;
}

template <bool Dec>
TCpuStatus IncDecOp(TCpuContext* cpu) {
  switch (cpu->OperandSize) {
    case 2: return IncDec<Dec, std::uint16_t>(cpu);
    case 8: return IncDec<Dec, std::uint64_t>(cpu);
    // Operand size 4 lands here. The byte forms of INC and DEC belong to another opcode.
    default: return IncDec<Dec, std::uint32_t>(cpu);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
TCpuStatus CpuLoadCodeSegment(TCpuContext* cpu, std::uint64_t target, std::uint16_t selector,
                              TCpuSegment* out) {
  const unsigned cpl = CpuCurrentPrivilege(cpu);
  TCpuStatus st = CpuLoadDescriptor(cpu, selector, out);
  if (st) return st;
  // The mode on entry decides the checks below, even after cpu->Mode has been changed. A far jump
  // that leaves real mode thus skips the protected-mode access checks.
  const TCpuMode mode = cpu->Mode;
  if (mode >= CPU_MODE_PROT16) {
    const std::uint8_t a = out->Access;
    // Bits 3 and 4 of the access byte must both be set, meaning a code segment. 0x9B passes; 0x93,
    // a data segment, faults.
    if ((a & 0x18) != 0x18) return Gp(cpu, selector & 0xFFFCu);
    // The descriptor's privilege is compared with the current privilege ORed with the selector's.
    // A level 0 segment requested from privilege 3 faults, unless bit 2 marks it as conforming.
    if (((a >> 5) & 3) < ((cpl | (selector & 3u)) & 3) && !(a & 0x04))
      return Gp(cpu, selector & 0xFFFCu);
    out->Access &= std::uint8_t(~1u);
    // The present bit is tested after type and privilege, so an absent segment that also breaks
    // those rules reports the general protection fault instead.
    if (!(a & 0x80)) {
      cpu->ErrorCode = selector & 0xFFFCu;
      return CPU_FAULT_NP;
    }
  }
  // Flag 0x20 is the descriptor's L bit, which selects 64-bit code only while long mode is active.
  // Base and limit then no longer apply, so the segment is made flat and the target is tested for
  // canonical form, not against the limit.
  if ((out->Flags & 0x20) && LongModeActive(cpu) && mode >= CPU_MODE_PROT16) {
    if (!CpuIsCanonical(target)) return Gp(cpu, 0);
    out->Base = 0;
    out->Limit = ~0ULL;
    out->Flags = 0xCF;
    out->Access |= 1;
    cpu->Options |= CPU_OPT_FAST_FETCH;
    for (int s = CPU_SEG_ES; s <= CPU_SEG_GS; ++s) cpu->Seg[s].Access |= 1;
    cpu->Mode = CPU_MODE_LONG;
    cpu->StackSize = 8;
    return CPU_DONE;
  }
  // This is the last check, and it comes before the fetch option, mode and stack size are changed
  // on this path.
  if (target > out->Limit) return Gp(cpu, 0);
  if (mode == CPU_MODE_PROT16 || mode == CPU_MODE_PROT32) {
    // The limit must end on the last byte of a 4 KB page: 0xFFFF qualifies, 0x1234 does not.
    if ((out->Limit & 0xFFF) == 0xFFF)
      cpu->Options |= CPU_OPT_FAST_FETCH;
    else
      cpu->Options &= std::uint8_t(~CPU_OPT_FAST_FETCH);
  } else {
    cpu->Options |= CPU_OPT_FAST_FETCH;
  }
  if (mode == CPU_MODE_PROT16 && (cpu->Options & CPU_OPT_KERNEL))
    cpu->Options &= std::uint8_t(~CPU_OPT_KERNEL);
  // Virtual-8086 code stays in virtual-8086 mode.
  if (mode != CPU_MODE_V86) {
    // CR0.PE is looked at here, so a far transfer after software changes that bit completes the
    // switch between real and protected mode. Flag 0x40 is the D bit, which picks 32-bit over
    // 16-bit code.
    if (cpu->Cr[0] & 1) {
      cpu->Mode = (out->Flags & 0x40) ? CPU_MODE_PROT32 : CPU_MODE_PROT16;
      // Leaving 64-bit code, the stack size of 8 no longer fits, and the B bit of the current SS
      // gives 4 or 2. Other transitions on this path keep the stack size they had.
      if (mode == CPU_MODE_LONG) cpu->StackSize = (cpu->Seg[CPU_SEG_SS].Flags & 0x40) ? 4 : 2;
    } else {
      cpu->Mode = CPU_MODE_REAL;
    }
  }
  return CPU_DONE;
}

TCpuStatus CpuOp_CALLF(TCpuContext* cpu) {
  if (cpu->Mode == CPU_MODE_LONG) return CPU_FAULT_UD;
  // The immediate holds the offset with a 2-byte selector above it. With ImmSize 6 the offset
  // takes 4 bytes, so 0x000800401000 splits into offset 0x00401000 and selector 0x0008.
  const unsigned osize = cpu->ImmSize - 2u;
  const std::uint64_t offset = Cut(cpu->Immediate, osize);
  const std::uint16_t sel = std::uint16_t(cpu->Immediate >> (osize * 8));
  return FarTransfer(cpu, offset, sel, osize, true, 8);
}

TCpuStatus CpuOp_JMPF(TCpuContext* cpu) {
  if (cpu->Mode == CPU_MODE_LONG) return CPU_FAULT_UD;
  const unsigned osize = cpu->ImmSize - 2u;
  const std::uint64_t offset = Cut(cpu->Immediate, osize);
  const std::uint16_t sel = std::uint16_t(cpu->Immediate >> (osize * 8));
  // A jump pushes nothing, so the push size of 0 is not used.
  return FarTransfer(cpu, offset, sel, 0, false, 7);
}

TCpuStatus CpuOp_RETF(TCpuContext* cpu) { return FarReturn(cpu, 0, 11); }
TCpuStatus CpuOp_RETF_Iw(TCpuContext* cpu) {
  return FarReturn(cpu, cpu->Immediate & 0xFFFF, 12);
}
TCpuStatus CpuOp_IRET(TCpuContext* cpu) { return Iret(cpu); }

TCpuStatus CpuOp_Grp5_FF(TCpuContext* cpu) {
  const unsigned op = cpu->ModRmReg & 7;
  // LOCK is accepted only with INC and DEC, the two forms that modify memory in place; /7 is
  // undefined.
  if (op == 7 || ((cpu->Prefixes & CPU_PFX_LOCK) && op > 1)) return CPU_FAULT_UD;
  switch (op) {
    case 0: return IncDecOp<false>(cpu);
    case 1: return IncDecOp<true>(cpu);
    case 2: return NearIndirect(cpu, true);
    case 4: return NearIndirect(cpu, false);
    case 3:
    case 5: {
      // A far pointer does not fit the register form, so these two encodings need a memory
      // operand.
      if (cpu->ModRmRm != 16) return CPU_FAULT_UD;
      CpuTraceBranch(cpu, op == 3 ? 10 : 9, false);
      std::uint64_t offset;
      std::uint16_t sel = 0;
      const TCpuStatus st = ReadFarPointer(cpu, &offset, &sel);
      if (st) return st;
      return FarTransfer(cpu, offset, sel, op == 3 ? cpu->OperandSize : 0, op == 3,
                         op == 3 ? 10 : 9);
    }
    // Only /6, PUSH, gets here, since /7 was rejected above. The operand is read before the push,
    // so PUSH of RSP stores the value it had before the instruction.
    default: {
      const unsigned size = CpuStackOpSize(cpu);
      std::uint64_t v = 0;
      if (cpu->ModRmRm != 16) {
        v = cpu->Gpr[cpu->ModRmRm];
      } else {
        const TCpuStatus st = CpuReadOperand(cpu, size, &v);
        if (st) return st;
      }
      return CpuPush(cpu, v, size);
    }
  }
}
