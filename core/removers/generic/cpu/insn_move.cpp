// Data movement and stack instructions of the one-byte map: MOV, LEA,
// XCHG, NOP, CBW/CWD, LAHF/SAHF, XLAT, WAIT, PUSH/POP and their relatives,
// PUSHF/POPF, ENTER and LEAVE.
#include "cpu/cpu_handlers.h"
#include "cpu/cpu_internal.h"

namespace {

unsigned RexB(const TCpuContext* cpu) { return (cpu->Prefixes & CPU_PFX_REX_B) ? 8 : 0; }

TCpuStatus PushReg(TCpuContext* cpu, unsigned n) {
  const unsigned size = CpuStackOpSize(cpu);
  return CpuPush(cpu, cpu->Gpr[n + RexB(cpu)], size);
}

TCpuStatus PopReg(TCpuContext* cpu, unsigned n) {
  const unsigned size = CpuStackOpSize(cpu);
  const unsigned r = n + RexB(cpu);
  std::uint64_t v = 0;
  const TCpuStatus st =
      CpuReadSized(cpu, CPU_SEG_SS, &cpu->Gpr[CPU_RSP], cpu->StackSize, size, &v, 0, 0);
  if (st) return st;
  if (r == CPU_RSP) {
    // POP rSP: the loaded value is not advanced afterwards.
    CpuSetAtSize(&cpu->Gpr[CPU_RSP], size, v);
    return CPU_DONE;
  }
  CpuSetAtSize(&cpu->Gpr[CPU_RSP], cpu->StackSize, cpu->Gpr[CPU_RSP] + size);
  CpuSetAtSize(&cpu->Gpr[r], size, v);
  return CPU_DONE;
}

TCpuStatus PushSeg(TCpuContext* cpu, unsigned seg) {
  if (cpu->Mode == CPU_MODE_LONG) return CPU_FAULT_UD;
  return CpuPush(cpu, cpu->Seg[seg].Selector, CpuDefaultOpSize(cpu));
}

template <class T>
TCpuStatus MovEvGv(TCpuContext* cpu) {
  const T v = CpuGetReg<T>(cpu, cpu->ModRmReg);
  if (cpu->ModRmRm != 16) {
    CpuSetReg<T>(cpu, cpu->ModRmRm, v);
    return CPU_DONE;
  }
  return CpuWriteOperand(cpu, sizeof(T), &v);
}

template <class T>
TCpuStatus MovGvEv(TCpuContext* cpu) {
  if (cpu->ModRmRm != 16) {
    CpuSetReg<T>(cpu, cpu->ModRmReg, CpuGetReg<T>(cpu, cpu->ModRmRm));
    return CPU_DONE;
  }
  T v;
  const TCpuStatus st = CpuReadOperand(cpu, sizeof(T), &v);
  if (st) return st;
  CpuSetReg<T>(cpu, cpu->ModRmReg, v);
  return CPU_DONE;
}

template <class T>
TCpuStatus XchgEvGv(TCpuContext* cpu) {
  const unsigned reg = cpu->ModRmReg;
  T* regPtr;
  if constexpr (sizeof(T) == 1)
    regPtr = CpuByteReg(cpu, reg);
  else
    regPtr = nullptr;
  const T rv = sizeof(T) == 1 ? *regPtr : CpuGetReg<T>(cpu, reg);
  if (cpu->ModRmRm != 16) {
    const unsigned rm = cpu->ModRmRm;
    if constexpr (sizeof(T) == 1) {
      std::uint8_t* other = CpuByteReg(cpu, rm);
      const std::uint8_t ov = *other;
      *other = rv;
      *regPtr = ov;
    } else {
      const T ov = CpuGetReg<T>(cpu, rm);
      CpuSetReg<T>(cpu, rm, rv);
      CpuSetReg<T>(cpu, reg, ov);
    }
    return CPU_DONE;
  }
  T mv;
  TCpuStatus st = CpuReadOperandForWrite(cpu, sizeof(T), &mv);
  if (st) return st;
  if (cpu->LastReadPageFlags && CpuOperandWritable(cpu))
    st = CpuWriteBack(cpu, &rv, sizeof(T));
  else
    st = CpuWriteOperand(cpu, sizeof(T), &rv);
  if (st) return st;
  if constexpr (sizeof(T) == 1)
    *regPtr = mv;
  else
    CpuSetReg<T>(cpu, reg, mv);
  return CPU_DONE;
}

TCpuStatus XchgAcc(TCpuContext* cpu, unsigned n) {
  const unsigned r = n + RexB(cpu);
  std::uint64_t* a = &cpu->Gpr[CPU_RAX];
  std::uint64_t* b = &cpu->Gpr[r];
  const std::uint64_t av = *a, bv = *b;
  const unsigned size = cpu->OperandSize;
  CpuSetAtSize(a, size, bv);
  CpuSetAtSize(b, size, av);
  return CPU_DONE;
}

TCpuStatus MovR8Imm(TCpuContext* cpu, unsigned n) {
  *CpuByteReg(cpu, n + RexB(cpu)) = std::uint8_t(cpu->Immediate);
  return CPU_DONE;
}

TCpuStatus MovRImm(TCpuContext* cpu, unsigned n) {
  std::uint64_t* r = &cpu->Gpr[n + RexB(cpu)];
  if (cpu->ImmSize == 2)
    CpuSetAtSize(r, 2, cpu->Immediate);
  else
    *r = cpu->ImmSize == 8 ? cpu->Immediate : std::uint32_t(cpu->Immediate);
  return CPU_DONE;
}

// The address of a memory-offset MOV.
std::uint64_t MoffsAddress(const TCpuContext* cpu) {
  return cpu->Immediate & CpuSizeMask(cpu->ImmSize);
}

std::uint8_t& Ah(TCpuContext* cpu) {
  return *(reinterpret_cast<std::uint8_t*>(&cpu->Gpr[CPU_RAX]) + 1);
}

}  // namespace

// ---------------------------------------------------------------------------
TCpuStatus CpuOp_PUSH_ES(TCpuContext* cpu) { return PushSeg(cpu, CPU_SEG_ES); }
TCpuStatus CpuOp_PUSH_CS(TCpuContext* cpu) { return PushSeg(cpu, CPU_SEG_CS); }
TCpuStatus CpuOp_PUSH_SS(TCpuContext* cpu) { return PushSeg(cpu, CPU_SEG_SS); }
TCpuStatus CpuOp_PUSH_DS(TCpuContext* cpu) { return PushSeg(cpu, CPU_SEG_DS); }

#define CPU_BY_REG(P, fn)                                                  \
  TCpuStatus P##AX(TCpuContext* cpu) { return fn(cpu, 0); }                \
  TCpuStatus P##CX(TCpuContext* cpu) { return fn(cpu, 1); }                \
  TCpuStatus P##DX(TCpuContext* cpu) { return fn(cpu, 2); }                \
  TCpuStatus P##BX(TCpuContext* cpu) { return fn(cpu, 3); }                \
  TCpuStatus P##SP(TCpuContext* cpu) { return fn(cpu, 4); }                \
  TCpuStatus P##BP(TCpuContext* cpu) { return fn(cpu, 5); }                \
  TCpuStatus P##SI(TCpuContext* cpu) { return fn(cpu, 6); }                \
  TCpuStatus P##DI(TCpuContext* cpu) { return fn(cpu, 7); }
CPU_BY_REG(CpuOp_PUSH_r, PushReg)
CPU_BY_REG(CpuOp_POP_r, PopReg)
#undef CPU_BY_REG

TCpuStatus CpuOp_PUSHA(TCpuContext* cpu) {
  if (cpu->Mode == CPU_MODE_LONG) return CPU_FAULT_UD;
  const unsigned size = CpuDefaultOpSize(cpu);
  std::uint64_t sp = cpu->Gpr[CPU_RSP];
  const std::uint64_t original = sp;
  for (unsigned r = 0; r < 8; ++r) {
    const std::uint64_t v = r == CPU_RSP ? original : cpu->Gpr[r];
    const TCpuStatus st = CpuWriteMemory(cpu, CPU_SEG_SS, &sp, cpu->StackSize, size, &v,
                                         -std::int32_t(size), CPU_MEM_PRE_UPDATE);
    if (st) return st;
  }
  cpu->Gpr[CPU_RSP] = sp;
  return CPU_DONE;
}

TCpuStatus CpuOp_POPA(TCpuContext* cpu) {
  if (cpu->Mode == CPU_MODE_LONG) return CPU_FAULT_UD;
  const unsigned size = CpuDefaultOpSize(cpu);
  std::uint64_t sp = cpu->Gpr[CPU_RSP];
  for (int r = 7; r >= 0; --r) {
    // The SP slot is read like the others (so it faults where the hardware
    // does) and its value dropped.
    std::uint64_t v = 0;
    const TCpuStatus st = CpuReadSized(cpu, CPU_SEG_SS, &sp, cpu->StackSize, size, &v,
                                        std::int32_t(size), CPU_MEM_POST_UPDATE);
    if (st) return st;
    if (r != CPU_RSP) CpuSetAtSize(&cpu->Gpr[r], size, v);
  }
  cpu->Gpr[CPU_RSP] = sp;
  return CPU_DONE;
}

TCpuStatus CpuOp_PUSH_Imm(TCpuContext* cpu) {
  return CpuPush(cpu, cpu->Immediate, CpuStackOpSize(cpu));
}

TCpuStatus CpuOp_XCHG_EbGb(TCpuContext* cpu) { return XchgEvGv<std::uint8_t>(cpu); }
TCpuStatus CpuOp_XCHG_EvGv(TCpuContext* cpu) {
  switch (cpu->OperandSize) {
    case 2: return XchgEvGv<std::uint16_t>(cpu);
    case 8: return XchgEvGv<std::uint64_t>(cpu);
    default: return XchgEvGv<std::uint32_t>(cpu);
  }
}

TCpuStatus CpuOp_MOV_EbGb(TCpuContext* cpu) {
  const std::uint8_t v = *CpuByteReg(cpu, cpu->ModRmReg);
  if (cpu->ModRmRm != 16) {
    *CpuByteReg(cpu, cpu->ModRmRm) = v;
    return CPU_DONE;
  }
  return CpuWriteOperand(cpu, 1, &v);
}

TCpuStatus CpuOp_MOV_EvGv(TCpuContext* cpu) {
  switch (cpu->OperandSize) {
    case 2: return MovEvGv<std::uint16_t>(cpu);
    case 8: return MovEvGv<std::uint64_t>(cpu);
    default: return MovEvGv<std::uint32_t>(cpu);
  }
}

TCpuStatus CpuOp_MOV_GbEb(TCpuContext* cpu) {
  std::uint8_t v;
  if (cpu->ModRmRm != 16) {
    v = *CpuByteReg(cpu, cpu->ModRmRm);
  } else {
    const TCpuStatus st = CpuReadOperand(cpu, 1, &v);
    if (st) return st;
  }
  *CpuByteReg(cpu, cpu->ModRmReg) = v;
  return CPU_DONE;
}

TCpuStatus CpuOp_MOV_GvEv(TCpuContext* cpu) {
  switch (cpu->OperandSize) {
    case 2: return MovGvEv<std::uint16_t>(cpu);
    case 8: return MovGvEv<std::uint64_t>(cpu);
    default: return MovGvEv<std::uint32_t>(cpu);
  }
}

TCpuHandler CpuSpecializeMove(const TCpuContext* cpu, TCpuHandler handler) {
  const std::uint8_t size = cpu->OperandSize;
  if (handler == CpuOp_MOV_EvGv)
    return size == 2 ? MovEvGv<std::uint16_t> : size == 8 ? MovEvGv<std::uint64_t>
                                                          : MovEvGv<std::uint32_t>;
  if (handler == CpuOp_MOV_GvEv)
    return size == 2 ? MovGvEv<std::uint16_t> : size == 8 ? MovGvEv<std::uint64_t>
                                                          : MovGvEv<std::uint32_t>;
  return handler;
}

TCpuStatus CpuOp_MOV_EvSw(TCpuContext* cpu) {
  const unsigned s = cpu->ModRmReg & 7;
  if (s > 5) return CPU_FAULT_UD;
  const std::uint16_t sel = cpu->Seg[s].Selector;
  if (cpu->ModRmRm == 16) return CpuWriteOperand(cpu, 2, &sel);
  std::uint64_t* r = &cpu->Gpr[cpu->ModRmRm];
  if (cpu->OperandSize == 2)
    CpuSetAtSize(r, 2, sel);
  else
    *r = sel;
  return CPU_DONE;
}

TCpuStatus CpuOp_LEA(TCpuContext* cpu) {
  if (cpu->ModRmRm != 16) return CPU_FAULT_UD;
  CpuSetAtSize(&cpu->Gpr[cpu->ModRmReg], cpu->OperandSize, cpu->EffectiveAddress);
  return CPU_DONE;
}

TCpuStatus CpuOp_POP_Ev(TCpuContext* cpu) {
  if ((cpu->ModRmReg & 7) != 0) return CPU_FAULT_UD;
  const unsigned size = CpuStackOpSize(cpu);
  std::uint64_t v = 0;
  TCpuStatus st =
      CpuReadSized(cpu, CPU_SEG_SS, &cpu->Gpr[CPU_RSP], cpu->StackSize, size, &v, 0, 0);
  if (st) return st;
  if (cpu->ModRmRm != 16) {
    const unsigned r = cpu->ModRmRm;
    if (r == CPU_RSP) {
      CpuSetAtSize(&cpu->Gpr[CPU_RSP], size, v);
      return CPU_DONE;
    }
    CpuSetAtSize(&cpu->Gpr[CPU_RSP], cpu->StackSize, cpu->Gpr[CPU_RSP] + size);
    CpuSetAtSize(&cpu->Gpr[r], size, v);
    return CPU_DONE;
  }
  if ((st = CpuWriteOperand(cpu, size, &v))) return st;
  CpuSetAtSize(&cpu->Gpr[CPU_RSP], cpu->StackSize, cpu->Gpr[CPU_RSP] + size);
  return CPU_DONE;
}

TCpuStatus CpuOp_NOP(TCpuContext* cpu) {
  if (cpu->Prefixes & CPU_PFX_REX_B) return XchgAcc(cpu, 0);
  return CPU_DONE;
}

#define CPU_XCHG(R, N) \
  TCpuStatus CpuOp_XCHG_##R##_rAX(TCpuContext* cpu) { return XchgAcc(cpu, N); }
CPU_XCHG(rCX, 1)
CPU_XCHG(rDX, 2)
CPU_XCHG(rBX, 3)
CPU_XCHG(rSP, 4)
CPU_XCHG(rBP, 5)
CPU_XCHG(rSI, 6)
CPU_XCHG(rDI, 7)
#undef CPU_XCHG

TCpuStatus CpuOp_CBW(TCpuContext* cpu) {
  std::uint64_t* a = &cpu->Gpr[CPU_RAX];
  switch (cpu->OperandSize) {
    case 2: CpuSetAtSize(a, 2, std::uint64_t(std::int64_t(std::int8_t(*a)))); break;
    case 8: CpuExtendAccumulator<std::uint64_t>(cpu); break;
    default: CpuExtendAccumulator<std::uint32_t>(cpu); break;
  }
  return CPU_DONE;
}

TCpuStatus CpuOp_CWD(TCpuContext* cpu) {
  const std::uint64_t a = cpu->Gpr[CPU_RAX];
  std::uint64_t* d = &cpu->Gpr[CPU_RDX];
  switch (cpu->OperandSize) {
    case 2: CpuSetAtSize(d, 2, (a & 0x8000) ? 0xFFFF : 0); break;
    case 8: *d = (a >> 63) ? ~0ULL : 0; break;
    default: *d = (a & 0x80000000u) ? 0xFFFFFFFFu : 0; break;
  }
  return CPU_DONE;
}

TCpuStatus CpuOp_WAIT(TCpuContext* cpu) {
  if ((cpu->Cr[0] & 0xA) == 0xA) return CPU_FAULT_NM;
  if ((cpu->Fsw & ~cpu->Fcw & 0x3F) && (cpu->Cr[0] & 0x20)) return CPU_FAULT_MF;
  return CPU_DONE;
}

TCpuStatus CpuOp_PUSHF(TCpuContext* cpu) {
  const unsigned size = CpuStackOpSize(cpu);
  std::uint64_t image = cpu->Rflags & ~(CPU_FLAG_RF | CPU_FLAG_VM);
  if (cpu->Mode == CPU_MODE_V86 && ((cpu->Rflags >> 12) & 3) < 3) {
    if (!(cpu->Cr[4] & 1) || size != 2) {
      cpu->ErrorCode = 0;
      return CPU_FAULT_GP;
    }
    image |= CPU_FLAG_IOPL;
    image = (image & ~CPU_FLAG_IF) | ((cpu->Rflags & CPU_FLAG_VIF) ? CPU_FLAG_IF : 0);
  }
  return CpuPush(cpu, image, size);
}

TCpuStatus CpuOp_POPF(TCpuContext* cpu) {
  const unsigned size = CpuStackOpSize(cpu);
  const std::uint64_t cur = cpu->Rflags;
  std::uint64_t popped = 0;
  const TCpuStatus st =
      CpuReadSized(cpu, CPU_SEG_SS, &cpu->Gpr[CPU_RSP], cpu->StackSize, size, &popped, 0, 0);
  if (st) return st;
  const std::uint64_t mask = CpuSizeMask(size);
  std::uint64_t image = (cur & ~mask) | (popped & mask);
  // Bits 16-23: AC, ID, 22-23 popped; VM, VIF, VIP kept; RF cleared.
  const std::uint64_t kept = CPU_FLAG_VM | CPU_FLAG_VIF | CPU_FLAG_VIP;
  image = (image & ~(kept | CPU_FLAG_RF)) | (cur & kept);
  const unsigned iopl = unsigned(cur >> 12) & 3;
  if (cpu->Mode == CPU_MODE_V86) {
    if (iopl == 3) {
      image = (image & ~CPU_FLAG_IOPL) | CPU_FLAG_IOPL;
    } else {
      if (!(cpu->Cr[4] & 1) || size != 2 || ((image & CPU_FLAG_IF) && (cur & CPU_FLAG_VIP)) ||
          (image & CPU_FLAG_TF)) {
        cpu->ErrorCode = 0;
        return CPU_FAULT_GP;
      }
      const bool newIf = image & CPU_FLAG_IF;
      image = (image & ~(CPU_FLAG_IOPL | CPU_FLAG_IF | CPU_FLAG_VIF)) |
              (cur & (CPU_FLAG_IOPL | CPU_FLAG_IF)) | (newIf ? CPU_FLAG_VIF : 0);
    }
  } else if (cpu->Mode != CPU_MODE_REAL) {
    const unsigned cpl =
        (cpu->Options & CPU_OPT_KERNEL) ? 0 : (cpu->Seg[CPU_SEG_CS].Selector & 3u);
    if (cpl > 0) {
      image = (image & ~CPU_FLAG_IOPL) | (cur & CPU_FLAG_IOPL);
      if (cpl > iopl) image = (image & ~CPU_FLAG_IF) | (cur & CPU_FLAG_IF);
    }
  }
  const std::uint64_t low = (image & 0x3F7FD7) | CPU_FLAG_RESERVED1;
  cpu->Rflags = (cur & ~0xFFFFFFFFULL) | low;
  CpuSetAtSize(&cpu->Gpr[CPU_RSP], cpu->StackSize, cpu->Gpr[CPU_RSP] + size);
  return CPU_DONE;
}

TCpuStatus CpuOp_SAHF(TCpuContext* cpu) {
  if (cpu->Mode == CPU_MODE_LONG) return CPU_FAULT_UD;
  cpu->Rflags = (cpu->Rflags & ~0xFFULL) | (Ah(cpu) & 0xD7) | 2;
  return CPU_DONE;
}

TCpuStatus CpuOp_LAHF(TCpuContext* cpu) {
  if (cpu->Mode == CPU_MODE_LONG) return CPU_FAULT_UD;
  Ah(cpu) = std::uint8_t(cpu->Rflags);
  return CPU_DONE;
}

TCpuStatus CpuOp_MOV_ALOb(TCpuContext* cpu) {
  std::uint64_t addr = MoffsAddress(cpu);
  return CpuReadMemory(cpu, cpu->Segment, &addr, 8, 1, &cpu->Gpr[CPU_RAX], 0, 0);
}

TCpuStatus CpuOp_MOV_eAXOv(TCpuContext* cpu) {
  std::uint64_t addr = MoffsAddress(cpu);
  std::uint64_t v = 0;
  const unsigned size = cpu->OperandSize;
  const TCpuStatus st = CpuReadSized(cpu, cpu->Segment, &addr, 8, size, &v, 0, 0);
  if (st) return st;
  CpuSetAtSize(&cpu->Gpr[CPU_RAX], size, v);
  return CPU_DONE;
}

TCpuStatus CpuOp_MOV_ObAL(TCpuContext* cpu) {
  std::uint64_t addr = MoffsAddress(cpu);
  const std::uint8_t v = std::uint8_t(cpu->Gpr[CPU_RAX]);
  return CpuWriteMemory(cpu, cpu->Segment, &addr, 8, 1, &v, 0, 0);
}

TCpuStatus CpuOp_MOV_OveAX(TCpuContext* cpu) {
  std::uint64_t addr = MoffsAddress(cpu);
  const std::uint64_t v = cpu->Gpr[CPU_RAX];
  return CpuWriteMemory(cpu, cpu->Segment, &addr, 8, cpu->OperandSize, &v, 0, 0);
}

TCpuStatus CpuOp_MOV_AL_Ib(TCpuContext* cpu) { return MovR8Imm(cpu, 0); }
TCpuStatus CpuOp_MOV_CL_Ib(TCpuContext* cpu) { return MovR8Imm(cpu, 1); }
TCpuStatus CpuOp_MOV_DL_Ib(TCpuContext* cpu) { return MovR8Imm(cpu, 2); }
TCpuStatus CpuOp_MOV_BL_Ib(TCpuContext* cpu) { return MovR8Imm(cpu, 3); }
TCpuStatus CpuOp_MOV_AH_Ib(TCpuContext* cpu) { return MovR8Imm(cpu, 4); }
TCpuStatus CpuOp_MOV_CH_Ib(TCpuContext* cpu) { return MovR8Imm(cpu, 5); }
TCpuStatus CpuOp_MOV_DH_Ib(TCpuContext* cpu) { return MovR8Imm(cpu, 6); }
TCpuStatus CpuOp_MOV_BH_Ib(TCpuContext* cpu) { return MovR8Imm(cpu, 7); }

TCpuStatus CpuOp_MOV_rAX_Iv(TCpuContext* cpu) { return MovRImm(cpu, 0); }
TCpuStatus CpuOp_MOV_rCX_Iv(TCpuContext* cpu) { return MovRImm(cpu, 1); }
TCpuStatus CpuOp_MOV_rDX_Iv(TCpuContext* cpu) { return MovRImm(cpu, 2); }
TCpuStatus CpuOp_MOV_rBX_Iv(TCpuContext* cpu) { return MovRImm(cpu, 3); }
TCpuStatus CpuOp_MOV_rSP_Iv(TCpuContext* cpu) { return MovRImm(cpu, 4); }
TCpuStatus CpuOp_MOV_rBP_Iv(TCpuContext* cpu) { return MovRImm(cpu, 5); }
TCpuStatus CpuOp_MOV_rSI_Iv(TCpuContext* cpu) { return MovRImm(cpu, 6); }
TCpuStatus CpuOp_MOV_rDI_Iv(TCpuContext* cpu) { return MovRImm(cpu, 7); }

TCpuStatus CpuOp_MOV_EbIb(TCpuContext* cpu) {
  if ((cpu->ModRmReg & 7) != 0) return CPU_FAULT_UD;
  const std::uint8_t v = std::uint8_t(cpu->Immediate);
  if (cpu->ModRmRm != 16) {
    *CpuByteReg(cpu, cpu->ModRmRm) = v;
    return CPU_DONE;
  }
  return CpuWriteOperand(cpu, 1, &v);
}

TCpuStatus CpuOp_MOV_EvIz(TCpuContext* cpu) {
  if ((cpu->ModRmReg & 7) != 0) return CPU_FAULT_UD;
  const unsigned size = cpu->OperandSize;
  std::uint64_t v = cpu->Immediate;
  if (size == 8) v = std::uint64_t(std::int64_t(std::int32_t(std::uint32_t(v))));
  if (cpu->ModRmRm != 16) {
    CpuSetAtSize(&cpu->Gpr[cpu->ModRmRm], size, v);
    return CPU_DONE;
  }
  return CpuWriteOperand(cpu, size, &v);
}

TCpuStatus CpuOp_ENTER(TCpuContext* cpu) {
  const unsigned size = CpuStackOpSize(cpu);
  const unsigned ss = cpu->StackSize;
  const std::uint64_t frame = cpu->Immediate & 0xFFFF;
  const unsigned level = unsigned(cpu->Immediate >> 16) & 0x1F;
  std::uint64_t sp = cpu->Gpr[CPU_RSP];
  std::uint64_t bp = cpu->Gpr[CPU_RBP];
  TCpuStatus st = CpuWriteMemory(cpu, CPU_SEG_SS, &sp, ss, size, &bp, -std::int32_t(size),
                                 CPU_MEM_PRE_UPDATE);
  if (st) return st;
  const std::uint64_t frameTemp = sp;
  if (level > 0) {
    for (unsigned i = 1; i < level; ++i) {
      CpuSetAtSize(&bp, ss, bp - size);
      std::uint64_t v = 0;
      if ((st = CpuReadSized(cpu, CPU_SEG_SS, &bp, ss, size, &v, 0, 0))) return st;
      if ((st = CpuWriteMemory(cpu, CPU_SEG_SS, &sp, ss, size, &v, -std::int32_t(size),
                               CPU_MEM_PRE_UPDATE)))
        return st;
    }
    if ((st = CpuWriteMemory(cpu, CPU_SEG_SS, &sp, ss, size, &frameTemp, -std::int32_t(size),
                             CPU_MEM_PRE_UPDATE)))
      return st;
  }
  CpuSetAtSize(&sp, ss, sp - frame);
  // With alignment checking on, the new stack pointer itself must be aligned
  // to the operand size (before the frame is probed), though no access of
  // the instruction uses it.
  if (CPU_UNLIKELY(cpu->Cr[0] & cpu->Rflags & CPU_FLAG_AC)) {
    std::uint64_t linear = cpu->Seg[CPU_SEG_SS].Base + (sp & CpuSizeMask(ss));
    if (cpu->Mode != CPU_MODE_LONG) linear = std::uint32_t(linear);
    if (CpuAlignmentMismatch(cpu, linear, size)) return CpuAlignmentFault(cpu);
  }
  if ((st = CpuProbeWrite(cpu, CPU_SEG_SS, &sp, ss, frame ? frame : 1))) return st;
  CpuSetAtSize(&cpu->Gpr[CPU_RBP], size == 2 ? 2 : 8, frameTemp);
  cpu->Gpr[CPU_RSP] = sp;
  return CPU_DONE;
}

TCpuStatus CpuOp_LEAVE(TCpuContext* cpu) {
  const unsigned size = CpuStackOpSize(cpu);
  const unsigned ss = cpu->StackSize;
  std::uint64_t bp = cpu->Gpr[CPU_RBP];
  std::uint64_t v = 0;
  const TCpuStatus st = CpuReadSized(cpu, CPU_SEG_SS, &bp, ss, size, &v, 0, 0);
  if (st) return st;
  CpuSetAtSize(&cpu->Gpr[CPU_RSP], ss, (bp & CpuSizeMask(ss)) + size);
  CpuSetAtSize(&cpu->Gpr[CPU_RBP], size, v);
  return CPU_DONE;
}

TCpuStatus CpuOp_XLAT(TCpuContext* cpu) {
  const unsigned asize = CpuDefaultAddrSize(cpu);
  std::uint64_t addr =
      (cpu->Gpr[CPU_RBX] + (cpu->Gpr[CPU_RAX] & 0xFF)) & CpuSizeMask(asize);
  return CpuReadMemory(cpu, cpu->Segment, &addr, 8, 1, &cpu->Gpr[CPU_RAX], 0, 0);
}
