// What the files of direct handlers share (cpu_direct.cpp: the integer
// forms, branches and the stack, and the choice; cpu_direct_sse.cpp: the
// SSE forms; cpu_direct_x87.cpp: the x87 forms): the reach of a direct
// handler into its operands, which declines whatever the ordinary handler
// must see, and the choices of the SSE and x87 files. Included by those
// files alone: its routines are each file's own.
#pragma once

#include <cstdint>
#include <cstring>

#include "cpu/cpu_block.h"
#include "cpu/cpu_internal.h"
#include "cpu/cpu_sse_host.h"

namespace {

constexpr TCpuStatus kDeclined = kCpuDirectDeclined;

CPU_INLINE unsigned Reg(const TCpuBlockInsn* e) { return e->Head[kInsnModRmReg]; }
CPU_INLINE unsigned Rm(const TCpuBlockInsn* e) { return e->Head[kInsnModRmRm]; }

// MC, the mode class of the code a handler runs: 2 for 64-bit mode, 1 for
// 32-bit protected mode (32-bit operands and addresses, a 32-bit stack).

// The linear address of a `count`-byte access at `offset` of segment
// `segment`, or false where the ordinary access would fault or check
// alignment: a not-present segment (or one that is not writable, for
// `writable`), a non-canonical address in 64-bit mode, an offset past the
// segment's limit in 32-bit mode.
template <int MC>
CPU_INLINE bool Linear(const TCpuContext* cpu, unsigned segment, std::uint64_t offset,
                       unsigned count, bool writable, std::uint64_t* linear) {
  const TCpuSegment& seg = cpu->Seg[segment];
  const std::uint8_t need = writable ? 0x81 : 0x80;
  if ((seg.Access & need) != need) return false;
  if constexpr (MC == 2) {
    if (!CpuIsCanonicalRange(offset, count)) return false;
  } else {
    if (offset + count - 1 > seg.Limit) return false;
  }
  if (count > 1 && (cpu->Cr[0] & cpu->Rflags & CPU_FLAG_AC)) return false;
  *linear = MC == 2 ? seg.Base + offset : std::uint32_t(seg.Base + offset);
  return true;
}

// The host bytes of a `count`-byte access at `offset` of `segment` that a
// direct page serves (with its linear address and the page), or null.
template <int MC>
CPU_INLINE std::uint8_t* MemoryHost(TCpuContext* cpu, unsigned segment, std::uint64_t offset,
                                    unsigned count, bool write, std::uint64_t* linear,
                                    const TCpuDirectPage** d) {
  if (!Linear<MC>(cpu, segment, offset, count, write, linear)) return nullptr;
  *d = CpuDirectAccess(cpu, *linear, count, write);
  return *d ? CpuDirectHost(*d, *linear) : nullptr;
}

// What a completed read leaves besides the value: the read log and the
// last-read fields.
CPU_INLINE void NoteRead(TCpuContext* cpu, std::uint64_t linear, unsigned count,
                         std::uint8_t* host, const TCpuDirectPage* d) {
  CpuLogRead(cpu, linear, count);
  CpuNoteDirectRead(cpu, host, d);
}

// The effective address of a direct instruction's memory operand: the
// mode's own address size (no address-size prefix gets a direct handler).
template <int MC>
CPU_INLINE std::uint64_t Address(const TCpuContext* cpu, const TCpuBlockInsn* e) {
  const std::uint64_t ea = CpuEntryAddressSum(cpu, e);
  return MC == 2 ? ea : std::uint32_t(ea);
}

// The host bytes of the entry's memory operand of `count` bytes, with its
// effective and linear addresses and its direct page, or null.
template <int MC>
CPU_INLINE std::uint8_t* OperandHost(TCpuContext* cpu, const TCpuBlockInsn* e, unsigned count,
                                     bool write, std::uint64_t* ea, std::uint64_t* linear,
                                     const TCpuDirectPage** d) {
  *ea = Address<MC>(cpu, e);
  return MemoryHost<MC>(cpu, e->Head[kInsnSegment], *ea, count, write, linear, d);
}

// Reads the entry's memory operand (whose linear address must have no bit
// of AlignMask set); false: declined, nothing changed.
template <int MC, class T, std::uint64_t AlignMask = 0>
CPU_INLINE bool ReadOperand(TCpuContext* cpu, const TCpuBlockInsn* e, T* out) {
  std::uint64_t ea, linear;
  const TCpuDirectPage* d;
  std::uint8_t* p = OperandHost<MC>(cpu, e, sizeof(T), false, &ea, &linear, &d);
  if (!p || (linear & AlignMask)) return false;
  std::memcpy(out, p, sizeof(T));
  cpu->EffectiveAddress = ea;
  NoteRead(cpu, linear, sizeof(T), p, d);
  return true;
}

// The direct page through which the processor stores `count` bytes at
// `linear` into a watched code page itself (TCpuDirectPage::CodeVersion),
// or null. A store the write log must see goes through WriteData.
CPU_INLINE const TCpuDirectPage* CodeStorePage(TCpuContext* cpu, std::uint64_t linear,
                                              unsigned count) {
  const TCpuDirectPage* d = CpuDirectAccess(cpu, linear, count, false);
  return d && d->CodeVersion && *d->Host == d->CodeHost && !cpu->LogWrite ? d : nullptr;
}

// The store of `count` bytes just made at `p` into the code page of the
// direct page `d`: the page's version moves on, and the step says so.
CPU_INLINE TCpuStatus CodeStored(TCpuContext* cpu, const TCpuDirectPage* d, const std::uint8_t* p,
                                 unsigned count) {
  CpuNoteCodeStore(cpu, d->CodeVersion, cpu->CodeVersionCounter, p, count);
  return kCpuDirectCodeStored;
}

// The entry's memory operand stored into a watched code page, out of the
// plain store's way: kCpuDirectCodeStored, or declined with nothing
// changed.
template <int MC, class T>
CPU_OUT_OF_LINE TCpuStatus WriteCodeOperand(TCpuContext* cpu, const TCpuBlockInsn* e,
                                                      T v) {
  const std::uint64_t ea = Address<MC>(cpu, e);
  std::uint64_t linear;
  const TCpuDirectPage* d;
  if (!Linear<MC>(cpu, e->Head[kInsnSegment], ea, sizeof(T), true, &linear) ||
      !(d = CodeStorePage(cpu, linear, sizeof(T))))
    return kDeclined;
  std::uint8_t* p = CpuDirectHost(d, linear);
  cpu->EffectiveAddress = ea;
  std::memcpy(p, &v, sizeof(T));
  return CodeStored(cpu, d, p, sizeof(T));
}

// Writes the entry's memory operand: CPU_DONE, kCpuDirectCodeStored (into
// a watched code page), or declined with nothing changed.
template <int MC, class T>
CPU_INLINE TCpuStatus WriteOperand(TCpuContext* cpu, const TCpuBlockInsn* e, T v) {
  std::uint64_t ea, linear;
  const TCpuDirectPage* d;
  std::uint8_t* p = OperandHost<MC>(cpu, e, sizeof(T), true, &ea, &linear, &d);
  if (CPU_UNLIKELY(!p)) return WriteCodeOperand<MC, T>(cpu, e, v);
  cpu->EffectiveAddress = ea;
  CpuLogWrite(cpu, linear, sizeof(T));
  std::memcpy(p, &v, sizeof(T));
  return CPU_DONE;
}

// The byte register `n` as the entry's instruction names it.
CPU_INLINE std::uint8_t* ByteReg(TCpuContext* cpu, const TCpuBlockInsn* e, unsigned n) {
  return CpuByteRegOf(cpu, n, CpuEntryPrefixes(e));
}

// The r/m operand of width S: a register (a byte register as ByteReg names
// it) or memory; false: declined, nothing changed.
template <int MC, class S>
CPU_INLINE bool ReadRm(TCpuContext* cpu, const TCpuBlockInsn* e, S* out) {
  const unsigned rm = Rm(e);
  if (rm < 16) {
    if constexpr (sizeof(S) == 1)
      *out = *ByteReg(cpu, e, rm);
    else
      *out = CpuGetReg<S>(cpu, rm);
    cpu->EffectiveAddress = 0;
    return true;
  }
  return ReadOperand<MC, S>(cpu, e, out);
}

}  // namespace

// The direct handlers of the x87 forms (D8 to DF) in mode class MC, or
// null (cpu_direct_x87.cpp).
template <int MC>
TCpuDirectHandler CpuChooseDirectX87(const TCpuContext* cpu, unsigned index);

#if CPU_SSE_HOST64
// The direct handlers of the packed SSE forms without a prefix (singles)
// or with 66 (`Double`), and of the scalar double forms (F2 0F rows), or
// null (cpu_direct_sse.cpp).
template <int MC, bool Double>
TCpuDirectHandler CpuChooseDirectPacked(unsigned index);
template <int MC>
TCpuDirectHandler CpuChooseDirectScalarDouble(const TCpuContext* cpu, unsigned index);
#endif
