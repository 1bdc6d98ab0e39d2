// Integer instructions of the two-byte map (CMOVcc, SETcc, bit tests,
// double shifts, IMUL Gv,Ev, CMPXCHG, XADD, MOVZX/MOVSX, BSF/BSR, BSWAP,
// groups 8 and 9). Every read-modify-write here either completes or leaves
// registers, flags and memory as they were (insn_operands.h).
#include "cpu/cpu_handlers.h"
#include "cpu/cpu_internal.h"
#include "cpu/insn_operands.h"

namespace {

// ---------------------------------------------------------------------------
// Bit tests. Kind 4 BT, 5 BTS, 6 BTR, 7 BTC.
template <class T>
CPU_INLINE T BitOp(TCpuContext* cpu, T v, unsigned bit, unsigned kind) {
  // The shift relies on bit being below the width of T; both callers reduce it first, BitTestReg
  // with src & (w - 1) and group 8 with a mask on the immediate.
  const T m = T(T(1) << bit);
  // CF takes the bit as it was before the change. The extracted 0 or 1 goes straight into Rflags
  // because CF is bit 0; the other flags are kept.
  cpu->Rflags = (cpu->Rflags & ~CPU_FLAG_CF) | ((v >> bit) & 1);
  switch (kind) {
    case 5: return T(v | m);
    case 6: return T(v & ~m);
    case 7: return T(v ^ m);
    default: return v;
  }
}

// Tests one bit of the r/m operand, in a register or, when ModRmRm is 16, in memory at the current
// EffectiveAddress. Any address movement must be done before the call, since bit here only selects
// within one operand of type T.
template <class T>
TCpuStatus BitTestAt(TCpuContext* cpu, unsigned bit, unsigned kind) {
  if (cpu->ModRmRm != 16) {
    const unsigned rm = cpu->ModRmRm;
    const T r = BitOp<T>(cpu, RegGet<T>(cpu, rm), bit, kind);
    // BT must not write back at all: even storing the same 32-bit value could clear bits 32-63 of
    // the register.
    if (kind != 4) {
      // A 32-bit result clears bits 32-63 only in 64-bit mode.
      if (sizeof(T) == 4 && cpu->Mode != CPU_MODE_LONG)
        cpu->Gpr[rm] = (cpu->Gpr[rm] & ~0xFFFFFFFFULL) | r;
      else
        RegSet<T>(cpu, rm, r);
    }
    return CPU_DONE;
  }
  // BT stores nothing, so it uses a plain read instead of the read-modify-write path. A failed
  // read returns before BitOp has touched CF.
  if (kind == 4) {
    T v;
    const TCpuStatus st = CpuReadOperand(cpu, sizeof(T), &v);
    if (st) return st;
    BitOp<T>(cpu, v, bit, 4);
    return CPU_DONE;
  }
  // The lambda changes CF while it works out the new value, so keeping the flags intact on a
  // failed store is up to Rmw.
  return Rmw<T>(cpu, [cpu, bit, kind](T v) { return BitOp<T>(cpu, v, bit, kind); });
}

// Register bit offset: a memory operand is moved by the signed offset.
template <class T>
TCpuStatus BitTestReg(TCpuContext* cpu, unsigned kind) {
  constexpr unsigned w = sizeof(T) * 8;
  const T src = CpuGetReg<T>(cpu, cpu->ModRmReg);
  if (cpu->ModRmRm == 16) {
    // The offset is signed at operand width. With a 16-bit source of 0xFFFF, n is -1, units is -1
    // >> 4 = -1, the address moves back 2 bytes and bit 15 of that word is tested.
    const std::int64_t n = std::int64_t(Signed<T>(src));
    const std::int64_t units = n >> std::countr_zero(w);  // floor(n / w)
    // The multiplication is done unsigned so that a negative unit count wraps to the right
    // backward distance modulo 2^64.
    const std::uint64_t ea =
        cpu->EffectiveAddress + std::uint64_t(units) * std::uint64_t(sizeof(T));
    // The moved address is cut to the address size and left in the context, because BitTestAt
    // takes its memory operand from there.
    cpu->EffectiveAddress = ea & CpuSizeMask(cpu->AddressSize);
  }
  // A register operand uses only this masked bit number: offset 35 on a 32-bit register tests bit
  // 3.
  return BitTestAt<T>(cpu, unsigned(src & (w - 1)), kind);
}

template <unsigned Kind>
TCpuStatus BitTestRegOp(TCpuContext* cpu) {
  switch (cpu->OperandSize) {
    case 2: return BitTestReg<std::uint16_t>(cpu, Kind);
    case 8: return BitTestReg<std::uint64_t>(cpu, Kind);
    default: return BitTestReg<std::uint32_t>(cpu, Kind);
  }
}

// ---------------------------------------------------------------------------
// SHLD / SHRD.
template <class T, bool Right>
TCpuStatus DoubleShift(TCpuContext* cpu, unsigned count) {
  // The source is copied before anything is written, so the shift stays correct when both operands
  // name the same register.
  const T src = CpuGetReg<T>(cpu, cpu->ModRmReg);
  // Works on a copy of the destination and returns it, which lets the register path and Rmw share
  // it. The count is passed on unreduced, 0 to 255.
  auto shift = [cpu, src, count](T d) {
    if (Right)
      CpuAluShrd(cpu, &d, &src, count, sizeof(T));
    else
      CpuAluShld(cpu, &d, &src, count, sizeof(T));
    return d;
  };
  if (cpu->ModRmRm != 16) {
    // The register is written even for a masked count of 0, so a 32-bit
    // destination always loses bits 32-63, as on the processor.
    RegSet<T>(cpu, cpu->ModRmRm, shift(RegGet<T>(cpu, cpu->ModRmRm)));
    return CPU_DONE;
  }
  return Rmw<T>(cpu, shift);
}

template <bool Right>
TCpuStatus DoubleShiftOp(TCpuContext* cpu, unsigned count) {
  switch (cpu->OperandSize) {
    case 2: return DoubleShift<std::uint16_t, Right>(cpu, count);
    case 8: return DoubleShift<std::uint64_t, Right>(cpu, count);
    default: return DoubleShift<std::uint32_t, Right>(cpu, count);
  }
}

// ---------------------------------------------------------------------------
template <class T>
TCpuStatus ImulGvEv(TCpuContext* cpu) {
  T b;
  // The r/m operand is read first, so a fault leaves the destination and flags alone. The
  // destination is also the first factor, hence the copies a and b.
  const TCpuStatus st = ReadRm<T>(cpu, &b);
  if (st) return st;
  const T a = CpuGetReg<T>(cpu, cpu->ModRmReg);
  return CpuAluImul(cpu, &cpu->Gpr[cpu->ModRmReg], &a, &b, sizeof(T));
}

// CMPXCHG: the byte form stores in both outcomes, the wider forms only when
// the values were equal.
template <class T>
TCpuStatus Cmpxchg(TCpuContext* cpu) {
  const T acc = RegGet<T>(cpu, CPU_RAX);
  const T src = RegGet<T>(cpu, cpu->ModRmReg);
  if (cpu->ModRmRm != 16) {
    const unsigned rm = cpu->ModRmRm;
    const T d = RegGet<T>(cpu, rm);
    // Operation 7 is the compare acc - d; only its flags are wanted. With AL = 5 and a destination
    // of 7, the destination stays and AL becomes 7.
    CpuAluOp<7, T>(cpu, acc, d);
    if (acc == d)
      RegSet<T>(cpu, rm, src);
    else
      RegSet<T>(cpu, CPU_RAX, d);
    return CPU_DONE;
  }
  T d;
  bool blocked;
  TCpuStatus st = RmwRead<T>(cpu, &d, &blocked);
  if (st) return st;
  // The operand was read but cannot be stored normally, so the instruction ends with the status of
  // StoreUnchanged, before flags or the accumulator change.
  if (blocked) return StoreUnchanged<T>(cpu, d);
  const bool equal = acc == d;
  if (equal || sizeof(T) == 1) {
    const T r = equal ? src : d;
    if ((st = CpuWriteBack(cpu, &r, sizeof(T)))) return st;
  }
  // Flags and accumulator are updated only after the write has succeeded, so a faulting
  // instruction can be run again from the same state.
  CpuAluOp<7, T>(cpu, acc, d);
  if (!equal) RegSet<T>(cpu, CPU_RAX, d);
  return CPU_DONE;
}

template <class T>
TCpuStatus Xadd(TCpuContext* cpu) {
  const unsigned reg = cpu->ModRmReg;
  const T s = RegGet<T>(cpu, reg);
  if (cpu->ModRmRm != 16) {
    const unsigned rm = cpu->ModRmRm;
    const T d = RegGet<T>(cpu, rm);
    const T sum = CpuAluOp<0, T>(cpu, d, s);
    // The order matters when both operands are the same register: the sum must be written last.
    // XADD EAX, EAX with 3 has to leave 6, not the old 3.
    RegSet<T>(cpu, reg, d);
    RegSet<T>(cpu, rm, sum);
    return CPU_DONE;
  }
  T d;
  bool blocked;
  TCpuStatus st = RmwRead<T>(cpu, &d, &blocked);
  if (st) return st;
  if (blocked) return StoreUnchanged<T>(cpu, d);
  // The addition sets the flags before the store is known to succeed, so they are saved here and
  // put back if the write fails.
  const std::uint64_t flags = cpu->Rflags;
  const T sum = CpuAluOp<0, T>(cpu, d, s);
  if ((st = CpuWriteBack(cpu, &sum, sizeof(T)))) {
    cpu->Rflags = flags;
    return st;
  }
  RegSet<T>(cpu, reg, d);
  return CPU_DONE;
}

// CMPXCHG8B / CMPXCHG16B on a memory operand of twice the size of T.
template <class T>
TCpuStatus CmpxchgDouble(TCpuContext* cpu) {
  // Only the 16-byte form demands alignment, and it is judged on the linear address, segment base
  // included. An address ending in 8 gives a general protection fault with error code 0.
  if (sizeof(T) == 8) {
    const std::uint64_t linear = cpu->Seg[cpu->Segment].Base + cpu->EffectiveAddress;
    if (linear & 15) {
      cpu->ErrorCode = 0;
      return CPU_FAULT_GP;
    }
  }
  T v[2];
  bool blocked;
  TCpuStatus st = CpuReadOperandForWrite(cpu, 2 * sizeof(T), v);
  if (st) return st;
  blocked = cpu->LastReadPageFlags != nullptr && !CpuOperandWritable(cpu);
  // Writing back the bytes just read changes no data; the call is made for the status it returns.
  if (blocked) return CpuWriteOperand(cpu, 2 * sizeof(T), v);
  const bool equal = v[0] == T(cpu->Gpr[CPU_RAX]) && v[1] == T(cpu->Gpr[CPU_RDX]);
  // On a mismatch out still holds the old value, so memory is written in both outcomes.
  T out[2] = {v[0], v[1]};
  if (equal) {
    out[0] = T(cpu->Gpr[CPU_RBX]);
    out[1] = T(cpu->Gpr[CPU_RCX]);
  }
  if ((st = CpuWriteBack(cpu, out, 2 * sizeof(T)))) return st;
  if (equal) {
    cpu->Rflags |= CPU_FLAG_ZF;
  } else {
    // ZF is the only flag this instruction changes. For the 8-byte form v holds 32-bit halves, so
    // these assignments clear bits 32-63 of RAX and RDX.
    cpu->Rflags &= ~CPU_FLAG_ZF;
    cpu->Gpr[CPU_RAX] = v[0];
    cpu->Gpr[CPU_RDX] = v[1];
  }
  return CPU_DONE;
}

// MOVZX / MOVSX from a byte or word source.
template <class S, bool Sign>
TCpuStatus MoveExtend(TCpuContext* cpu) {
  S v;
  const TCpuStatus st = ReadRm<S>(cpu, &v);
  if (st) return st;
  // The value is extended to 64 bits once and then cut to the operand size. A byte 0x80 under
  // MOVSX becomes 0xFFFFFFFFFFFFFF80; a 32-bit destination receives 0xFFFFFF80 with a zero upper
  // half.
  std::uint64_t x = Sign ? std::uint64_t(std::int64_t(Signed<S>(v))) : std::uint64_t(v);
  std::uint64_t* dst = &cpu->Gpr[cpu->ModRmReg];
  switch (cpu->OperandSize) {
    case 2: CpuSetAtSize(dst, 2, x); break;
    case 8: *dst = x; break;
    default: *dst = std::uint32_t(x); break;
  }
  return CPU_DONE;
}

template <class T, bool Reverse>
TCpuStatus BitScan(TCpuContext* cpu) {
  T v;
  const TCpuStatus st = ReadRm<T>(cpu, &v);
  if (st) return st;
  // A zero source has no bit to find: ZF is set and the destination register is not written.
  if (v == 0) {
    cpu->Rflags |= CPU_FLAG_ZF;
    return CPU_DONE;
  }
  cpu->Rflags &= ~CPU_FLAG_ZF;
  // For a 32-bit 0x90, the forward scan counts 4 trailing zeros and gives 4; the reverse scan has
  // 24 leading zeros and gives 31 - 24 = 7.
  const T index = T(Reverse ? (kBits<T> - 1 - unsigned(std::countl_zero(v)))
                            : unsigned(std::countr_zero(v)));
  RegSet<T>(cpu, cpu->ModRmReg, index);
  return CPU_DONE;
}


}  // namespace

#define CPU_CC_HANDLERS(SUFFIX, CC)                                                       \
  TCpuStatus CpuOp_CMOV##SUFFIX(TCpuContext* cpu) {                                       \
    return CpuMoveConditional(cpu, CpuCondition(cpu, CC));                                \
  }                                                                                       \
  TCpuStatus CpuOp_SET##SUFFIX(TCpuContext* cpu) {                                        \
    return CpuSetConditional(cpu, CpuCondition(cpu, CC));                                 \
  }
// The number is the low four bits of the CMOVcc and SETcc opcodes; each odd condition is the
// negation of the even one before it.
CPU_CC_HANDLERS(O, 0)
CPU_CC_HANDLERS(NO, 1)
CPU_CC_HANDLERS(B, 2)
CPU_CC_HANDLERS(NB, 3)
CPU_CC_HANDLERS(Z, 4)
CPU_CC_HANDLERS(NZ, 5)
CPU_CC_HANDLERS(BE, 6)
CPU_CC_HANDLERS(A, 7)
CPU_CC_HANDLERS(S, 8)
CPU_CC_HANDLERS(NS, 9)
CPU_CC_HANDLERS(P, 10)
CPU_CC_HANDLERS(NP, 11)
CPU_CC_HANDLERS(L, 12)
CPU_CC_HANDLERS(GE, 13)
CPU_CC_HANDLERS(LE, 14)
CPU_CC_HANDLERS(G, 15)
#undef CPU_CC_HANDLERS

TCpuStatus CpuOp_BT(TCpuContext* cpu) { return BitTestRegOp<4>(cpu); }
TCpuStatus CpuOp_BTS(TCpuContext* cpu) { return BitTestRegOp<5>(cpu); }
TCpuStatus CpuOp_BTR(TCpuContext* cpu) { return BitTestRegOp<6>(cpu); }
TCpuStatus CpuOp_BTC(TCpuContext* cpu) { return BitTestRegOp<7>(cpu); }

TCpuStatus CpuOp_Grp8_0FBA(TCpuContext* cpu) {
  const unsigned kind = cpu->ModRmReg & 7;
  // BT only reads: LOCK is refused as for any instruction that does not write.
  if (kind < 4 || (kind == 4 && (cpu->Prefixes & CPU_PFX_LOCK))) return CPU_FAULT_UD;
  // Unlike a register offset, the immediate is reduced to the operand width and does not move the
  // address: BTS on a word with 17 sets bit 1 of that same word.
  const unsigned imm = unsigned(cpu->Immediate & 0xFF);
  switch (cpu->OperandSize) {
    case 2: return BitTestAt<std::uint16_t>(cpu, imm & 15, kind);
    case 8: return BitTestAt<std::uint64_t>(cpu, imm & 63, kind);
    default: return BitTestAt<std::uint32_t>(cpu, imm & 31, kind);
  }
}

TCpuStatus CpuOp_SHLD_Ib(TCpuContext* cpu) {
  return DoubleShiftOp<false>(cpu, unsigned(cpu->Immediate & 0xFF));
}
TCpuStatus CpuOp_SHLD_CL(TCpuContext* cpu) {
  return DoubleShiftOp<false>(cpu, unsigned(cpu->Gpr[CPU_RCX] & 0xFF));
}
TCpuStatus CpuOp_SHRD_Ib(TCpuContext* cpu) {
  return DoubleShiftOp<true>(cpu, unsigned(cpu->Immediate & 0xFF));
}
TCpuStatus CpuOp_SHRD_CL(TCpuContext* cpu) {
  return DoubleShiftOp<true>(cpu, unsigned(cpu->Gpr[CPU_RCX] & 0xFF));
}

TCpuStatus CpuOp_IMUL_GvEv(TCpuContext* cpu) { BY_OPSIZE(ImulGvEv) }

TCpuStatus CpuOp_CMPXCHG_EbGb(TCpuContext* cpu) { return Cmpxchg<std::uint8_t>(cpu); }
TCpuStatus CpuOp_CMPXCHG_EvGv(TCpuContext* cpu) { BY_OPSIZE(Cmpxchg) }

TCpuStatus CpuOp_XADD_EbGb(TCpuContext* cpu) { return Xadd<std::uint8_t>(cpu); }
TCpuStatus CpuOp_XADD_EvGv(TCpuContext* cpu) { BY_OPSIZE(Xadd) }

TCpuStatus CpuOp_MOVZX_GvEb(TCpuContext* cpu) { return MoveExtend<std::uint8_t, false>(cpu); }
TCpuStatus CpuOp_MOVZX_GvEw(TCpuContext* cpu) { return MoveExtend<std::uint16_t, false>(cpu); }
TCpuStatus CpuOp_MOVSX_GvEb(TCpuContext* cpu) { return MoveExtend<std::uint8_t, true>(cpu); }
TCpuStatus CpuOp_MOVSX_GvEw(TCpuContext* cpu) { return MoveExtend<std::uint16_t, true>(cpu); }

TCpuStatus CpuOp_BSF(TCpuContext* cpu) {
  switch (cpu->OperandSize) {
    case 2: return BitScan<std::uint16_t, false>(cpu);
    case 8: return BitScan<std::uint64_t, false>(cpu);
    default: return BitScan<std::uint32_t, false>(cpu);
  }
}
TCpuStatus CpuOp_BSR(TCpuContext* cpu) {
  switch (cpu->OperandSize) {
    case 2: return BitScan<std::uint16_t, true>(cpu);
    case 8: return BitScan<std::uint64_t, true>(cpu);
    default: return BitScan<std::uint32_t, true>(cpu);
  }
}

TCpuStatus CpuOp_Grp9_0FC7(TCpuContext* cpu) {
  // Only the /1 encoding with a memory operand is accepted. An operand size of 8 selects the
  // 16-byte exchange; the other sizes, 2 included, use the 8-byte one.
  if ((cpu->ModRmReg & 7) != 1 || cpu->ModRmRm != 16) return CPU_FAULT_UD;
  if (cpu->OperandSize == 8) return CmpxchgDouble<std::uint64_t>(cpu);
  return CmpxchgDouble<std::uint32_t>(cpu);
}

TCpuStatus CpuOp_BSWAP(TCpuContext* cpu) { return CpuAluBswap(cpu, cpu->OpcodeIndex & 7); }
