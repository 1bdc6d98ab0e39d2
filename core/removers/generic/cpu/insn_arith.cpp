// One-byte arithmetic and logic instructions: the eight ALU rows, INC/DEC
// by register, group 1, TEST, IMUL with an immediate, group 2, the decimal
// adjustments, SALC, BOUND and ARPL/MOVSXD.
#include "cpu/cpu_handlers.h"
#include "cpu/cpu_internal.h"

namespace {

// Executes decoded instructions: a handler takes its operands from the context (registers,
// Immediate, or memory when ModRmRm is 16), computes through the shared ALU cores, which also set
// the flags, and returns a status. A nonzero status from a memory access ends the handler before
// it writes a register. Memory destinations of the ALU rows and shifts go through ReadModifyWrite,
// which restores the flags if the store fails. The operand size is chosen on each call by
// SIZE_SWITCH, which returns from the enclosing function, or beforehand by CpuSpecializeArith,
// which replaces a general handler with a sized one.
#define SIZE_SWITCH(size, e16, e32, e64) \
  switch (size) {                        \
    case 2: return e16;                  \
    case 8: return e64;                  \
    default: return e32;                 \
  }

// The store that ends a read-modify-write whose read of the same `size`
// bytes of the decoded operand has just succeeded: CpuWriteBack, but a
// store that goes through WriteData (a page that is shared or holds kept
// code, as a decryptor rewriting its own page) takes the read's linear
// address. The read passed every check the store makes on it (the same
// segment, offset and size: limit, canonical form, alignment) but the
// segment's write permission, tested here; the store's own data
// breakpoints are still looked at.
CPU_INLINE TCpuStatus WriteBackAfterRead(TCpuContext* cpu, const void* buffer, unsigned size) {
  // LastReadPageFlags, LastReadHost and ReadLogAddress must still describe this operand's read, so
  // no other memory access may come between that read and this call.
  std::uint32_t* state = cpu->LastReadPageFlags;
  if (CpuWritesBackDirect(cpu, state)) {
    CpuWriteBackHost(cpu, cpu->LastReadHost, state, buffer, size);
    return CPU_DONE;
  }
  if (CPU_UNLIKELY((cpu->Seg[cpu->Segment].Access & 0x81) != 0x81))
    return CpuWriteOperand(cpu, size, buffer);
  const std::uint64_t linear = cpu->ReadLogAddress;
  // The write is logged before it is tried, so one that WriteData then refuses is in the log as
  // well.
  CpuLogWrite(cpu, linear, size);
  TCpuStatus st = CPU_DONE;
  // Only the WriteData branch can fail; a direct page is copied to at once and leaves st at
  // CPU_DONE.
  if (const TCpuDirectPage* d = CpuDirectAccess(cpu, linear, size, true))
    CpuCopyOperand(CpuDirectHost(d, linear), buffer, size);
  else
    st = cpu->WriteData(cpu, linear, size, buffer);
  if (CPU_UNLIKELY(st)) return st;
  // Reached only once the bytes are stored: a write breakpoint reports after the access, and a
  // failed store must not report one.
  if (CPU_UNLIKELY(cpu->Dr[7] & 0xFF)) CpuCheckDataBreakpoints(cpu, linear, size, true);
  return CPU_DONE;
}

// Read-modify-write of the decoded memory operand with `compute`, which
// sets the flags and returns the new value.
template <class T, class F>
CPU_INLINE TCpuStatus ReadModifyWrite(TCpuContext* cpu, F compute) {
  T d;
  TCpuStatus st = CpuReadOperandForWrite(cpu, sizeof(T), &d);
  if (st) return st;
  // Storing the unchanged value makes CpuWriteOperand produce the status of the refused write, and
  // it does so before compute has touched the flags.
  if (CPU_LIKELY(cpu->LastReadPageFlags != nullptr) && !CpuOperandWritable(cpu))
    return CpuWriteOperand(cpu, sizeof(T), &d);
  // The store can still fail after the test above (an operand that crosses
  // into a page that cannot be written, or a machine without page hints):
  // the old flags come back so that the restarted instruction computes the
  // same result.
  const std::uint64_t flags = cpu->Rflags;
  const T r = compute(d);
  st = WriteBackAfterRead(cpu, &r, sizeof(T));
  // ADC shows the need: run again after a page fault, it must add the carry it started with, not
  // the one its first attempt produced.
  if (CPU_UNLIKELY(st)) cpu->Rflags = flags;
  return st;
}

// d OP s on a memory operand. Kept out of line so that the register forms
// run without the stack frame the memory path needs.
template <int Op, class T>
__attribute__((noinline)) TCpuStatus AluMem(TCpuContext* cpu, T s) {
  // CMP only reads its operand, so it must not ask for write access: comparing with a read-only
  // page is no fault.
  if constexpr (Op == 7) {
    T d;
    const TCpuStatus st = CpuReadOperand(cpu, sizeof(T), &d);
    if (st) return st;
    CpuAluOp<Op, T>(cpu, d, s);
    return CPU_DONE;
  } else {
    return ReadModifyWrite<T>(cpu, [cpu, s](T d) { return CpuAluOp<Op, T>(cpu, d, s); });
  }
}

// d OP s on the r/m operand (register or memory).
template <int Op, class T>
CPU_INLINE TCpuStatus AluRm(TCpuContext* cpu, T s) {
  const unsigned rm = cpu->ModRmRm;
  if (CPU_LIKELY(rm != 16)) {
    // Byte registers go through CpuByteReg because a byte register number can mean AH, CH, DH or
    // BH, which are not the low byte of the register with that number.
    if constexpr (sizeof(T) == 1) {
      std::uint8_t* d = CpuByteReg(cpu, rm);
      const T r = CpuAluOp<Op, T>(cpu, *d, s);
      if (Op != 7) *d = r;
    } else {
      const T r = CpuAluOp<Op, T>(cpu, CpuGetReg<T>(cpu, rm), s);
      // CMP must skip even a write of the old value: writing a 32-bit register clears bits 32-63.
      if (Op != 7) CpuSetReg<T>(cpu, rm, r);
    }
    return CPU_DONE;
  }
  return AluMem<Op, T>(cpu, s);
}

// Reads the r/m operand (register or memory) as a source.
template <class T>
CPU_INLINE TCpuStatus ReadRm(TCpuContext* cpu, T* out) {
  const unsigned rm = cpu->ModRmRm;
  if (rm != 16) {
    if constexpr (sizeof(T) == 1)
      *out = *CpuByteReg(cpu, rm);
    else
      *out = CpuGetReg<T>(cpu, rm);
    return CPU_DONE;
  }
  return CpuReadOperand(cpu, sizeof(T), out);
}

// The r/m operand is the destination and ModRM.reg the source. The source is passed by value, so
// the memory path needs nothing more from the register file.
template <int Op, class T>
CPU_INLINE TCpuStatus AluEvGv(TCpuContext* cpu) {
  if constexpr (sizeof(T) == 1)
    return AluRm<Op, T>(cpu, *CpuByteReg(cpu, cpu->ModRmReg));
  else
    return AluRm<Op, T>(cpu, CpuGetReg<T>(cpu, cpu->ModRmReg));
}

// ModRM.reg is the destination and r/m the source. Memory is only read here, and a failed read
// returns before the register or the flags change.
template <int Op, class T>
CPU_INLINE TCpuStatus AluGvEv(TCpuContext* cpu) {
  T s;
  const TCpuStatus st = ReadRm<T>(cpu, &s);
  if (st) return st;
  if constexpr (sizeof(T) == 1) {
    std::uint8_t* d = CpuByteReg(cpu, cpu->ModRmReg);
    const T r = CpuAluOp<Op, T>(cpu, *d, s);
    if (Op != 7) *d = r;
  } else {
    const unsigned reg = cpu->ModRmReg;
    const T r = CpuAluOp<Op, T>(cpu, CpuGetReg<T>(cpu, reg), s);
    if (Op != 7) CpuSetReg<T>(cpu, reg, r);
  }
  return CPU_DONE;
}

// The immediate is only cut down to T. Nothing here sign-extends it, so the 64-bit form relies on
// Immediate having been widened when it was decoded.
template <int Op, class T>
CPU_INLINE TCpuStatus AluAccImm(TCpuContext* cpu) {
  if constexpr (sizeof(T) == 1) {
    auto* al = reinterpret_cast<std::uint8_t*>(&cpu->Gpr[CPU_RAX]);
    const T r = CpuAluOp<Op, T>(cpu, *al, T(cpu->Immediate));
    if (Op != 7) *al = r;
  } else {
    const T r = CpuAluOp<Op, T>(cpu, CpuGetReg<T>(cpu, CPU_RAX), T(cpu->Immediate));
    if (Op != 7) CpuSetReg<T>(cpu, CPU_RAX, r);
  }
  return CPU_DONE;
}

template <int Op>
TCpuStatus EvGv(TCpuContext* cpu) {
  // The extra parentheses keep the comma between the template arguments from splitting a macro
  // argument.
  SIZE_SWITCH(cpu->OperandSize, (AluEvGv<Op, std::uint16_t>(cpu)),
              (AluEvGv<Op, std::uint32_t>(cpu)), (AluEvGv<Op, std::uint64_t>(cpu)))
}
template <int Op>
TCpuStatus GvEv(TCpuContext* cpu) {
  SIZE_SWITCH(cpu->OperandSize, (AluGvEv<Op, std::uint16_t>(cpu)),
              (AluGvEv<Op, std::uint32_t>(cpu)), (AluGvEv<Op, std::uint64_t>(cpu)))
}
template <int Op>
TCpuStatus AccIz(TCpuContext* cpu) {
  SIZE_SWITCH(cpu->OperandSize, (AluAccImm<Op, std::uint16_t>(cpu)),
              (AluAccImm<Op, std::uint32_t>(cpu)), (AluAccImm<Op, std::uint64_t>(cpu)))
}

// Group 1 with the operation chosen by ModRM.reg.
template <class T>
TCpuStatus Group1(TCpuContext* cpu) {
  const T s = T(cpu->Immediate);
  // ModRmReg can also carry the REX extension bit, which has no part in choosing the operation;
  // hence the mask.
  switch (cpu->ModRmReg & 7) {
    case 0: return AluRm<0, T>(cpu, s);
    case 1: return AluRm<1, T>(cpu, s);
    case 2: return AluRm<2, T>(cpu, s);
    case 3: return AluRm<3, T>(cpu, s);
    case 4: return AluRm<4, T>(cpu, s);
    case 5: return AluRm<5, T>(cpu, s);
    case 6: return AluRm<6, T>(cpu, s);
    default:
      // CMP writes no destination, so a LOCK prefix on it is an invalid opcode, refused before the
      // operand is touched.
      if (cpu->Prefixes & CPU_PFX_LOCK) return CPU_FAULT_UD;
      return AluRm<7, T>(cpu, s);
  }
}

// INC/DEC by register.
template <bool Dec>
TCpuStatus IncDecReg(TCpuContext* cpu, unsigned n) {
  // Opcodes 40-4F are REX prefixes in 64-bit mode, so this form has only 16- and 32-bit operands.
  if (CpuDefaultOpSize(cpu) == 2)
    CpuSetReg<std::uint16_t>(cpu, n, CpuAluIncDec<Dec, std::uint16_t>(cpu, std::uint16_t(cpu->Gpr[n])));
  else
    CpuSetReg<std::uint32_t>(cpu, n, CpuAluIncDec<Dec, std::uint32_t>(cpu, std::uint32_t(cpu->Gpr[n])));
  return CPU_DONE;
}

// TEST r/m with a value.
template <class T>
TCpuStatus TestRm(TCpuContext* cpu, T s) {
  T d;
  const TCpuStatus st = ReadRm<T>(cpu, &d);
  if (st) return st;
  // Operation 4 is AND: its flags are kept and its result is dropped, so the operand needs read
  // access only.
  CpuAluOp<4, T>(cpu, d, s);
  return CPU_DONE;
}

// Group 2 on a 16/32/64-bit operand.
template <class T>
TCpuStatus Shift(TCpuContext* cpu, T* v, unsigned count) {
  switch (cpu->ModRmReg & 7) {
    case 0: return CpuAluRol(cpu, v, count, sizeof(T));
    case 1: return CpuAluRor(cpu, v, count, sizeof(T));
    case 2: return CpuAluRcl(cpu, v, count, sizeof(T));
    case 3: return CpuAluRcr(cpu, v, count, sizeof(T));
    case 4:
    // Encoding 6 behaves as SHL, the same as 4.
    case 6: return CpuAluShl(cpu, v, count, sizeof(T));
    case 5: return CpuAluShr(cpu, v, count, sizeof(T));
    default: return CpuAluSar(cpu, v, count, sizeof(T));
  }
}

// Byte SAR, written out: the cores have no 8-bit form.
void Sar8(TCpuContext* cpu, std::uint8_t* v, unsigned count, bool byOne) {
  const std::uint8_t x = *v;
  if (byOne) {
    const std::uint8_t r = std::uint8_t(std::int8_t(x) >> 1);
    // The result is 0 only for 0 and 1; 0xFF shifts to 0xFF. For x = 0x81 the result is 0xC0, with
    // CF, PF and SF set and ZF clear.
    const std::uint64_t zf = x <= 1 ? CPU_FLAG_ZF : 0;
    CpuSetArithFlags(cpu, (x & 1) | kCpuParity.V[r] | zf | (std::uint64_t(r >> 7) << 7));
    *v = r;
    return;
  }
  const unsigned c = count & 0x1F;
  // A masked count of 0 (32 too) must leave both the value and the flags as they were.
  if (!c) return;
  // From 8 on every result bit is a copy of the sign, which a shift by 7 already gives, so counts
  // 8 to 31 share it.
  const std::uint8_t r = std::uint8_t(std::int8_t(x) >> (c >= 8 ? 7 : c));
  // CF is the last bit shifted out, which is the sign from 8 on. For x = 0x90 and a count of 5, r
  // is 0xFC and CF is bit 4 of x, which is 1.
  const std::uint64_t cf = c >= 8 ? (x >> 7) : ((x >> (c - 1)) & 1);
  CpuSetArithFlags(cpu, cf | CpuSzp(r));
  *v = r;
}

// Works in place on a register byte or on a local copy of a memory byte. Only Sar8 looks at byOne;
// the other cores get the count alone.
void Shift8(TCpuContext* cpu, std::uint8_t* v, unsigned count, bool byOne) {
  switch (cpu->ModRmReg & 7) {
    case 0: CpuAluRol8(cpu, v, count); break;
    case 1: CpuAluRor8(cpu, v, count); break;
    case 2: CpuAluRcl8(cpu, v, count); break;
    case 3: CpuAluRcr8(cpu, v, count); break;
    case 4:
    case 6: CpuAluShl8(cpu, v, count); break;
    case 5: CpuAluShr8(cpu, v, count); break;
    default: Sar8(cpu, v, count, byOne); break;
  }
}

TCpuStatus Group2Byte(TCpuContext* cpu, unsigned count, bool byOne) {
  if (cpu->ModRmRm != 16) {
    Shift8(cpu, CpuByteReg(cpu, cpu->ModRmRm), count, byOne);
    return CPU_DONE;
  }
  // The lambda shifts its own copy and returns it for the store. The store takes place even when
  // the masked count is 0, so a shift by 0 still needs a writable operand.
  return ReadModifyWrite<std::uint8_t>(cpu, [cpu, count, byOne](std::uint8_t d) {
    Shift8(cpu, &d, count, byOne);
    return d;
  });
}

template <class T>
TCpuStatus Group2T(TCpuContext* cpu, unsigned count) {
  if (cpu->ModRmRm != 16) {
    // The register is written even when the masked count is 0, as the
    // hardware does: a 32-bit destination loses bits 32-63 either way.
    T v = CpuGetReg<T>(cpu, cpu->ModRmRm);
    Shift<T>(cpu, &v, count);
    CpuSetReg<T>(cpu, cpu->ModRmRm, v);
    return CPU_DONE;
  }
  // As with the byte form, an unchanged value is stored too, while the flags are left to the shift
  // core.
  return ReadModifyWrite<T>(cpu, [cpu, count](T d) {
    Shift<T>(cpu, &d, count);
    return d;
  });
}

TCpuStatus Group2(TCpuContext* cpu, unsigned count) {
  SIZE_SWITCH(cpu->OperandSize, Group2T<std::uint16_t>(cpu, count),
              Group2T<std::uint32_t>(cpu, count), Group2T<std::uint64_t>(cpu, count))
}

// AL is the lowest byte of the slot and AH the one after it, which relies on a little-endian host.
// Both return references, so assigning through them leaves the rest of RAX alone.
std::uint8_t& Al(TCpuContext* cpu) { return *reinterpret_cast<std::uint8_t*>(&cpu->Gpr[CPU_RAX]); }
std::uint8_t& Ah(TCpuContext* cpu) { return *(reinterpret_cast<std::uint8_t*>(&cpu->Gpr[CPU_RAX]) + 1); }

void SetFlagBits(TCpuContext* cpu, std::uint64_t mask, bool on) {
  cpu->Rflags = on ? (cpu->Rflags | mask) : (cpu->Rflags & ~mask);
}

template <class T>
TCpuStatus ImulImm(TCpuContext* cpu) {
  T a;
  const TCpuStatus st = ReadRm<T>(cpu, &a);
  if (st) return st;
  const T b = T(cpu->Immediate);
  // The source was copied into a first, so the destination may be the same register as the r/m
  // operand.
  return CpuAluImul(cpu, &cpu->Gpr[cpu->ModRmReg], &a, &b, sizeof(T));
}

template <class T>
TCpuStatus Bound(TCpuContext* cpu) {
  using S = std::make_signed_t<T>;
  T lo, hi;
  std::uint64_t addr = cpu->EffectiveAddress;
  // The bounds lie next to each other. The post-update moves addr on by sizeof(T), so the second
  // read takes the upper one; addr is a local copy, and EffectiveAddress keeps its value.
  TCpuStatus st = CpuReadMemory(cpu, cpu->Segment, &addr, cpu->AddressSize, sizeof(T), &lo,
                                std::int32_t(sizeof(T)), CPU_MEM_POST_UPDATE);
  if (st) return st;
  // Below the lower bound faults before the upper bound is read, as on the
  // hardware: an unreadable upper bound then gives #BR, not #PF.
  const S v = S(cpu->Gpr[cpu->ModRmReg]);
  // The comparison is signed and both bounds are allowed values: with 16-bit bounds 0xFFFF and 5,
  // indexes -1 to 5 pass and -2 faults here.
  if (v < S(lo)) return CPU_FAULT_BR;
  if ((st = CpuReadMemory(cpu, cpu->Segment, &addr, cpu->AddressSize, sizeof(T), &hi, 0, 0)))
    return st;
  if (v > S(hi)) return CPU_FAULT_BR;
  return CPU_DONE;
}

}  // namespace

// ---------------------------------------------------------------------------
#define CPU_ALU_ROW(NAME, OP)                                                                 \
  TCpuStatus CpuOp_##NAME##_EbGb(TCpuContext* cpu) { return AluEvGv<OP, std::uint8_t>(cpu); } \
  TCpuStatus CpuOp_##NAME##_EvGv(TCpuContext* cpu) { return EvGv<OP>(cpu); }                  \
  TCpuStatus CpuOp_##NAME##_GbEb(TCpuContext* cpu) { return AluGvEv<OP, std::uint8_t>(cpu); } \
  TCpuStatus CpuOp_##NAME##_GvEv(TCpuContext* cpu) { return GvEv<OP>(cpu); }                  \
  TCpuStatus CpuOp_##NAME##_ALIb(TCpuContext* cpu) { return AluAccImm<OP, std::uint8_t>(cpu); } \
  TCpuStatus CpuOp_##NAME##_eAXIz(TCpuContext* cpu) { return AccIz<OP>(cpu); }

// The numbers are the operation codes of the instruction set: they match bits 3-5 of the row's
// opcodes and ModRM.reg in group 1. CpuAluOp, kAluRows and TGroup1Table all depend on this order.
CPU_ALU_ROW(ADD, 0)
CPU_ALU_ROW(OR, 1)
CPU_ALU_ROW(ADC, 2)
CPU_ALU_ROW(SBB, 3)
CPU_ALU_ROW(AND, 4)
CPU_ALU_ROW(SUB, 5)
CPU_ALU_ROW(XOR, 6)
CPU_ALU_ROW(CMP, 7)

#define CPU_INCDEC(R, N)                                                                  \
  TCpuStatus CpuOp_INC_##R(TCpuContext* cpu) { return IncDecReg<false>(cpu, N); }        \
  TCpuStatus CpuOp_DEC_##R(TCpuContext* cpu) { return IncDecReg<true>(cpu, N); }
CPU_INCDEC(eAX, 0)
CPU_INCDEC(eCX, 1)
CPU_INCDEC(eDX, 2)
CPU_INCDEC(eBX, 3)
CPU_INCDEC(eSP, 4)
CPU_INCDEC(eBP, 5)
CPU_INCDEC(eSI, 6)
CPU_INCDEC(eDI, 7)

TCpuStatus CpuOp_Grp1_80(TCpuContext* cpu) { return Group1<std::uint8_t>(cpu); }

TCpuStatus CpuOp_Grp1_82(TCpuContext* cpu) {
  // Opcode 82 repeats 80 outside 64-bit mode and is invalid within it.
  if (cpu->Mode == CPU_MODE_LONG) return CPU_FAULT_UD;
  return Group1<std::uint8_t>(cpu);
}

namespace {

// Group1 with the operation fixed at compile time, so only the CMP instance carries the LOCK test.
template <int Op, class T>
TCpuStatus Group1Op(TCpuContext* cpu) {
  if constexpr (Op == 7) {
    if (cpu->Prefixes & CPU_PFX_LOCK) return CPU_FAULT_UD;
  }
  return AluRm<Op, T>(cpu, T(cpu->Immediate));
}

// Indexed by the low three bits of ModRM.reg, so the entries must stay in operation order.
template <class T>
struct TGroup1Table {
  static constexpr TCpuStatus (*Ops[8])(TCpuContext*) = {
      Group1Op<0, T>, Group1Op<1, T>, Group1Op<2, T>, Group1Op<3, T>,
      Group1Op<4, T>, Group1Op<5, T>, Group1Op<6, T>, Group1Op<7, T>};
};

}  // namespace

// One indirect call by operand size and ModRM.reg: this row runs for most
// loop counters and pointer updates.
TCpuStatus CpuOp_Grp1_81_83(TCpuContext* cpu) {
  const unsigned op = cpu->ModRmReg & 7;
  switch (cpu->OperandSize) {
    case 2: return TGroup1Table<std::uint16_t>::Ops[op](cpu);
    case 8: return TGroup1Table<std::uint64_t>::Ops[op](cpu);
    default: return TGroup1Table<std::uint32_t>::Ops[op](cpu);
  }
}

namespace {

// Gives the inlined body an ordinary function whose address can go into a handler table.
template <int Op, class T>
TCpuStatus EvGvSized(TCpuContext* cpu) {
  return AluEvGv<Op, T>(cpu);
}
template <int Op, class T>
TCpuStatus GvEvSized(TCpuContext* cpu) {
  return AluGvEv<Op, T>(cpu);
}

// The sized forms of an ALU row: 16, 32, 64 bits.
template <int Op>
struct TAluSized {
  static constexpr TCpuHandler EvGv[3] = {EvGvSized<Op, std::uint16_t>,
                                          EvGvSized<Op, std::uint32_t>,
                                          EvGvSized<Op, std::uint64_t>};
  static constexpr TCpuHandler GvEv[3] = {GvEvSized<Op, std::uint16_t>,
                                          GvEvSized<Op, std::uint32_t>,
                                          GvEvSized<Op, std::uint64_t>};
};

// The two general handlers identify a row; the two pointers lead to its 16-, 32- and 64-bit forms,
// in SizeIndex order.
struct TAluRows {
  TCpuHandler EvGv, GvEv;
  const TCpuHandler* SizedEvGv;
  const TCpuHandler* SizedGvEv;
};

// Looked up by opcode >> 3, so each row must stand at its operation number.
constexpr TAluRows kAluRows[8] = {
    {CpuOp_ADD_EvGv, CpuOp_ADD_GvEv, TAluSized<0>::EvGv, TAluSized<0>::GvEv},
    {CpuOp_OR_EvGv, CpuOp_OR_GvEv, TAluSized<1>::EvGv, TAluSized<1>::GvEv},
    {CpuOp_ADC_EvGv, CpuOp_ADC_GvEv, TAluSized<2>::EvGv, TAluSized<2>::GvEv},
    {CpuOp_SBB_EvGv, CpuOp_SBB_GvEv, TAluSized<3>::EvGv, TAluSized<3>::GvEv},
    {CpuOp_AND_EvGv, CpuOp_AND_GvEv, TAluSized<4>::EvGv, TAluSized<4>::GvEv},
    {CpuOp_SUB_EvGv, CpuOp_SUB_GvEv, TAluSized<5>::EvGv, TAluSized<5>::GvEv},
    {CpuOp_XOR_EvGv, CpuOp_XOR_GvEv, TAluSized<6>::EvGv, TAluSized<6>::GvEv},
    {CpuOp_CMP_EvGv, CpuOp_CMP_GvEv, TAluSized<7>::EvGv, TAluSized<7>::GvEv},
};

// Index of the operand size in the sized tables, as the rows' size switch
// chooses it (anything but 2 and 8 is 32 bits).
unsigned SizeIndex(std::uint8_t size) { return size == 2 ? 0 : size == 8 ? 2 : 1; }

}  // namespace

// The choice is made from the instruction now decoded in cpu, so the result may be reused only for
// the same operand size and, in group 1, the same ModRM.reg. A handler that has no sized form
// comes back unchanged.
TCpuHandler CpuSpecializeArith(const TCpuContext* cpu, TCpuHandler handler) {
  const unsigned size = SizeIndex(cpu->OperandSize);
  if (handler == CpuOp_Grp1_81_83) {
    const unsigned op = cpu->ModRmReg & 7;
    return size == 0 ? TGroup1Table<std::uint16_t>::Ops[op]
           : size == 2 ? TGroup1Table<std::uint64_t>::Ops[op]
                       : TGroup1Table<std::uint32_t>::Ops[op];
  }
  // The ALU rows sit at 01/03, 09/0B, ... 39/3B: operation in bits 3-5.
  const unsigned index = cpu->OpcodeIndex;
  // Opcode 29 has 1 in its low three bits and 5 above them: the SUB row, with entry 2 for a 64-bit
  // operand. Comparing the handler too keeps the swap to the row's own general handler.
  if (index < 0x40 && (index & 7) == 1 && handler == kAluRows[index >> 3].EvGv)
    return kAluRows[index >> 3].SizedEvGv[size];
  if (index < 0x40 && (index & 7) == 3 && handler == kAluRows[index >> 3].GvEv)
    return kAluRows[index >> 3].SizedGvEv[size];
  return handler;
}

TCpuStatus CpuOp_TEST_EbGb(TCpuContext* cpu) {
  return TestRm<std::uint8_t>(cpu, *CpuByteReg(cpu, cpu->ModRmReg));
}

TCpuStatus CpuOp_TEST_EvGv(TCpuContext* cpu) {
  const unsigned r = cpu->ModRmReg;
  SIZE_SWITCH(cpu->OperandSize, TestRm<std::uint16_t>(cpu, std::uint16_t(cpu->Gpr[r])),
              TestRm<std::uint32_t>(cpu, std::uint32_t(cpu->Gpr[r])),
              TestRm<std::uint64_t>(cpu, cpu->Gpr[r]))
}

TCpuStatus CpuOp_TEST_ALIb(TCpuContext* cpu) {
  CpuAluOp<4, std::uint8_t>(cpu, Al(cpu), std::uint8_t(cpu->Immediate));
  return CPU_DONE;
}

TCpuStatus CpuOp_TEST_eAXIz(TCpuContext* cpu) {
  // The full register and immediate are read once and cut to the operand size in each case; RAX
  // itself is never written.
  const std::uint64_t a = cpu->Gpr[CPU_RAX], i = cpu->Immediate;
  switch (cpu->OperandSize) {
    case 2: CpuAluOp<4, std::uint16_t>(cpu, std::uint16_t(a), std::uint16_t(i)); break;
    case 8: CpuAluOp<4, std::uint64_t>(cpu, a, i); break;
    default: CpuAluOp<4, std::uint32_t>(cpu, std::uint32_t(a), std::uint32_t(i)); break;
  }
  return CPU_DONE;
}

TCpuStatus CpuOp_IMUL_GvEvImm(TCpuContext* cpu) {
  SIZE_SWITCH(cpu->OperandSize, ImulImm<std::uint16_t>(cpu), ImulImm<std::uint32_t>(cpu),
              ImulImm<std::uint64_t>(cpu))
}

TCpuStatus CpuOp_Grp2_C0(TCpuContext* cpu) {
  return Group2Byte(cpu, unsigned(cpu->Immediate & 0xFF), false);
}
TCpuStatus CpuOp_Grp2_C1(TCpuContext* cpu) { return Group2(cpu, unsigned(cpu->Immediate & 0xFF)); }
// Only the D0 form sets byOne. A count of 1 from an immediate or from CL takes the counted path of
// Sar8.
TCpuStatus CpuOp_Grp2_D0(TCpuContext* cpu) { return Group2Byte(cpu, 1, true); }
TCpuStatus CpuOp_Grp2_D1(TCpuContext* cpu) { return Group2(cpu, 1); }
TCpuStatus CpuOp_Grp2_D2(TCpuContext* cpu) {
  // The whole of CL is passed on; reducing it to a shift count is left to the shift routines.
  return Group2Byte(cpu, unsigned(cpu->Gpr[CPU_RCX] & 0xFF), false);
}
TCpuStatus CpuOp_Grp2_D3(TCpuContext* cpu) { return Group2(cpu, unsigned(cpu->Gpr[CPU_RCX] & 0xFF)); }

TCpuStatus CpuOp_DAA(TCpuContext* cpu) {
  if (cpu->Mode == CPU_MODE_LONG) return CPU_FAULT_UD;
  const std::uint8_t old = Al(cpu);
  std::uint8_t al = old;
  std::uint64_t f = cpu->Rflags;
  std::uint64_t cf = 0, af = 0;
  // The high digit can go first because adding 0x60 leaves the low digit alone. 79 + 35 leaves AL
  // = 0xAE: it becomes 0x0E with CF set, then 0x14 with AF set, which reads as 114.
  if (old > 0x99 || (f & CPU_FLAG_CF)) {
    cf = 1;
    al = std::uint8_t(old + 0x60);
  }
  if ((al & 0x0F) > 9 || (f & CPU_FLAG_AF)) {
    af = CPU_FLAG_AF;
    al = std::uint8_t(al + 6);
  }
  Al(cpu) = al;
  // OF reports bit 7 going from clear to set: 0x7A adjusts to 0x80 and sets it.
  const std::uint64_t of = (old < 0x80 && al >= 0x80) ? CPU_FLAG_OF : 0;
  CpuSetArithFlags(cpu, cf | af | of | CpuSzp(al));
  return CPU_DONE;
}

TCpuStatus CpuOp_DAS(TCpuContext* cpu) {
  if (cpu->Mode == CPU_MODE_LONG) return CPU_FAULT_UD;
  const std::uint8_t old = Al(cpu);
  const bool oldCf = cpu->Rflags & CPU_FLAG_CF;
  std::uint8_t al = old;
  std::uint64_t af = 0;
  bool borrow = false;
  // 32 - 15 leaves AL = 0x1D with AF set; taking 6 away gives 0x17, and CF stays clear.
  if ((old & 0x0F) > 9 || (cpu->Rflags & CPU_FLAG_AF)) {
    af = CPU_FLAG_AF;
    al = std::uint8_t(old - 6);
    // Taking 6 from a value below 6 wraps, and that borrow must reach CF even when the high digit
    // needs no adjustment: 0x03 with AF set gives 0xFD and CF.
    borrow = old < 6;
  }
  std::uint64_t cf;
  // The high digit is judged by the value before the adjustment, since al may have dropped to 0x99
  // or less by now.
  if (old > 0x99 || oldCf) {
    al = std::uint8_t(al - 0x60);
    cf = 1;
  } else {
    cf = borrow ? 1 : 0;
  }
  Al(cpu) = al;
  const std::uint64_t of = (old >= 0x80 && al < 0x80) ? CPU_FLAG_OF : 0;
  CpuSetArithFlags(cpu, cf | af | of | CpuSzp(al));
  return CPU_DONE;
}

TCpuStatus CpuOp_AAA(TCpuContext* cpu) {
  if (cpu->Mode == CPU_MODE_LONG) return CPU_FAULT_UD;
  std::uint16_t ax = std::uint16_t(cpu->Gpr[CPU_RAX]);
  const std::uint8_t ahOld = std::uint8_t(ax >> 8);
  std::uint64_t cfaf = 0;
  if ((ax & 0x0F) > 9 || (cpu->Rflags & CPU_FLAG_AF)) {
    // One 16-bit addition adds 6 to AL and 1 to AH, and a carry out of AL also goes into AH. AX =
    // 0x000F becomes 0x0115, then 0x0105 once the upper digit is masked off.
    ax = std::uint16_t(ax + 0x106);
    cfaf = CPU_FLAG_CF | CPU_FLAG_AF;
  }
  ax = std::uint16_t(ax & 0xFF0F);
  CpuSetAtSize(&cpu->Gpr[CPU_RAX], 2, ax);
  const std::uint8_t ah = std::uint8_t(ax >> 8);
  const std::uint64_t of = (!(ahOld & 0x80) && (ah & 0x80)) ? CPU_FLAG_OF : 0;
  // PF is taken from AL alone but ZF from all of AX, and SF is not among the flags passed.
  CpuSetArithFlags(cpu, cfaf | of | kCpuParity.V[ax & 0xFF] | (ax == 0 ? CPU_FLAG_ZF : 0));
  return CPU_DONE;
}

TCpuStatus CpuOp_AAS(TCpuContext* cpu) {
  if (cpu->Mode == CPU_MODE_LONG) return CPU_FAULT_UD;
  std::uint16_t ax = std::uint16_t(cpu->Gpr[CPU_RAX]);
  const std::uint8_t ahOld = std::uint8_t(ax >> 8);
  std::uint64_t cfaf = 0;
  if ((ax & 0x0F) > 9 || (cpu->Rflags & CPU_FLAG_AF)) {
    // Both subtractions are 16 bits wide, so a borrow out of AL reaches AH as well. With AX =
    // 0x02FE (23 - 5 before adjustment) they give 0x02F8 and 0x01F8, masked to 0x0108.
    ax = std::uint16_t(ax - 6);
    ax = std::uint16_t(ax - 0x100);
    cfaf = CPU_FLAG_CF | CPU_FLAG_AF;
  }
  ax = std::uint16_t(ax & 0xFF0F);
  CpuSetAtSize(&cpu->Gpr[CPU_RAX], 2, ax);
  const std::uint8_t ah = std::uint8_t(ax >> 8);
  const std::uint64_t of = ((ahOld & 0x80) && !(ah & 0x80)) ? CPU_FLAG_OF : 0;
  CpuSetArithFlags(cpu, cfaf | of | kCpuParity.V[ax & 0xFF] | (ax == 0 ? CPU_FLAG_ZF : 0));
  return CPU_DONE;
}

TCpuStatus CpuOp_AAM(TCpuContext* cpu) {
  if (cpu->Mode == CPU_MODE_LONG) return CPU_FAULT_UD;
  // Cleared before the divisor is tested, so that the #DE for a zero divisor does not carry an
  // overflow mark left by an earlier instruction.
  cpu->TrapBits &= std::uint8_t(~CPU_TRAP_DIV_OVERFLOW);
  const std::uint8_t imm = std::uint8_t(cpu->Immediate);
  if (imm == 0) return CPU_FAULT_DE;
  const std::uint8_t al = Al(cpu);
  // The dividend was copied first because both results overwrite AX. With AL = 75 and a base of
  // 10, AH becomes 7 and AL 5.
  Ah(cpu) = std::uint8_t(al / imm);
  Al(cpu) = std::uint8_t(al % imm);
  CpuSetArithFlags(cpu, CpuSzp(Al(cpu)));
  return CPU_DONE;
}

TCpuStatus CpuOp_AAD(TCpuContext* cpu) {
  if (cpu->Mode == CPU_MODE_LONG) return CPU_FAULT_UD;
  const std::uint8_t imm = std::uint8_t(cpu->Immediate);
  const std::uint8_t old = Al(cpu);
  // The product is cut to 8 bits. AH = 7, AL = 5 and a base of 10 give 70 + 5 = 75.
  const std::uint8_t add = std::uint8_t(Ah(cpu) * imm);
  const std::uint8_t r = std::uint8_t(old + add);
  // The flags are those of the byte addition old + add: a result below old means a carry, and the
  // same test on the low digits gives AF.
  const std::uint64_t cf = r < old ? 1 : 0;
  const std::uint64_t af = (r & 0x0F) < (old & 0x0F) ? CPU_FLAG_AF : 0;
  const std::uint64_t of = ((old ^ r) & (add ^ r) & 0x80) ? CPU_FLAG_OF : 0;
  Al(cpu) = r;
  Ah(cpu) = 0;
  CpuSetArithFlags(cpu, cf | af | of | CpuSzp(r));
  return CPU_DONE;
}

TCpuStatus CpuOp_SALC(TCpuContext* cpu) {
  if (cpu->Mode == CPU_MODE_LONG) return CPU_FAULT_UD;
  // AL is filled from CF, and no flag changes.
  Al(cpu) = (cpu->Rflags & CPU_FLAG_CF) ? 0xFF : 0;
  return CPU_DONE;
}

TCpuStatus CpuOp_BOUND(TCpuContext* cpu) {
  // The bounds exist only in memory, so a register operand is an invalid opcode.
  if (cpu->Mode == CPU_MODE_LONG || cpu->ModRmRm != 16) return CPU_FAULT_UD;
  if (CpuDefaultOpSize(cpu) == 2) return Bound<std::uint16_t>(cpu);
  return Bound<std::uint32_t>(cpu);
}

TCpuStatus CpuOp_ARPL(TCpuContext* cpu) {
  if (cpu->Mode == CPU_MODE_LONG) {
    // MOVSXD.
    const std::uint16_t pfx = cpu->Prefixes;
    // REX.W takes precedence over the operand-size prefix.
    const bool word = (pfx & CPU_PFX_OPSIZE) && !(pfx & CPU_PFX_REX_W);
    std::uint64_t src = 0;
    if (cpu->ModRmRm != 16) {
      src = std::uint32_t(cpu->Gpr[cpu->ModRmRm]);
    } else {
      // The word form reads just two bytes, so the bytes after them cannot cause a fault. src
      // starts at 0 because the read fills only its low part.
      const TCpuStatus st = CpuReadOperand(cpu, word ? 2 : 4, &src);
      if (st) return st;
    }
    std::uint64_t* dst = &cpu->Gpr[cpu->ModRmReg];
    // A source of 0x80000000 gives 0xFFFFFFFF80000000 with REX.W and 0x0000000080000000 without.
    // The word form replaces the low 16 bits of the register.
    if (pfx & CPU_PFX_REX_W)
      *dst = std::uint64_t(std::int64_t(std::int32_t(std::uint32_t(src))));
    else if (word)
      CpuSetAtSize(dst, 2, src);
    else
      *dst = std::uint32_t(src);
    return CPU_DONE;
  }
  // Relies on the order of the mode values: those up to CPU_MODE_V86 have no ARPL.
  if (cpu->Mode <= CPU_MODE_V86) return CPU_FAULT_UD;
  const unsigned srcRpl = unsigned(cpu->Gpr[cpu->ModRmReg] & 3);
  if (cpu->ModRmRm != 16) {
    std::uint64_t* dst = &cpu->Gpr[cpu->ModRmRm];
    // The destination's low two bits are raised to the source's, never lowered: 0x08 against 3
    // becomes 0x0B with ZF set, while 0x1B against 0 stays and clears ZF.
    const bool raise = (*dst & 3) < srcRpl;
    if (raise) *dst = (*dst & ~3ULL) | srcRpl;
    SetFlagBits(cpu, CPU_FLAG_ZF, raise);
    return CPU_DONE;
  }
  // A plain read first (its fault is a read's), then the write-back: the
  // destination is not tested for writing before it was read.
  std::uint16_t v;
  TCpuStatus st = CpuReadOperand(cpu, 2, &v);
  if (st) return st;
  const bool raise = (v & 3u) < srcRpl;
  if (raise) v = std::uint16_t((v & ~3u) | srcRpl);
  // The word is stored even when it did not change, so the operand must be writable either way. ZF
  // is set only afterwards, so a fault leaves the flags as they were.
  if ((st = CpuWriteOperand(cpu, 2, &v))) return st;
  SetFlagBits(cpu, CPU_FLAG_ZF, raise);
  return CPU_DONE;
}
