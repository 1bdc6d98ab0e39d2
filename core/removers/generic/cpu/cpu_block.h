// One decoded instruction of a kept block (the code cache,
// cpu_code_cache.h), and the direct handlers that run some of them from the
// entry itself.
#pragma once

#include <cstdint>
#include <cstring>

#include "cpu/cpu_internal.h"

struct TCpuBlockInsn {
  // The decode fields as the recording step left them: Immediate, and
  // Prefixes..OperandSize (Length at 4) with the padding after them, in the
  // context's order; and InstructionBytes. Fields that the instruction keeps
  // hold what the block's instruction before it left, so later runs store
  // the image whole, but where no instruction before it in the block set
  // them (kInsnKeep*): those are merged with what the step before left.
  // Head[10] to Head[14], stored into the context's padding, hold the
  // instruction's flags, the row's cost, the length of the run of direct
  // instructions it begins and the block's costs through it.
  std::uint64_t Immediate;
  std::uint8_t Head[16];
  std::uint8_t Bytes[16];
  // The row's handler, specialised for the decode fields; with kInsnDirect
  // a TCpuDirectHandler.
  TCpuHandler Handler;
  std::uint64_t Disp;       // effective-address displacement, RIP offset included
  std::uint16_t OpcodeIndex;
  // The address is Disp + [Base] + ([Index] << Scale) with Base and Index
  // offsets of 64-bit fields of the context (a register, RIP, or the zero
  // NoRegister), reduced to the address size (~0 >> AddrShift).
  std::uint16_t Base, Index;
  std::uint8_t Scale;
  std::uint8_t AddrShift;
};
static_assert(sizeof(TCpuBlockInsn) == 64, "one instruction is one host cache line");

// Positions in TCpuBlockInsn::Head.
enum : unsigned {
  kInsnPrefixes = 0,
  kInsnLength = 4,
  kInsnModRmReg = 6,
  kInsnModRmRm = 7,
  kInsnSegment = 8,
  kInsnOperandSize = 9,
  kInsnFlags = 10,
  kInsnCost = 11,
  kInsnDirectRun = 12,  // direct instructions from this one on in its block (0: not direct)
  kInsnCostSum = 13,    // two bytes: the costs of the block's instructions through this one
};

// The costs of the instructions of e's block from its first through e.
CPU_INLINE unsigned CpuEntryCostSum(const TCpuBlockInsn* e) {
  std::uint16_t sum;
  std::memcpy(&sum, e->Head + kInsnCostSum, sizeof sum);
  return sum;
}

enum : std::uint8_t {
  kInsnModRm = 0x01,       // sets AddressSize, ModRmReg and EffectiveAddress
  kInsnKeepOpSize = 0x02,  // keeps OperandSize from before the block
  kInsnKeepImm = 0x04,     // keeps Immediate from before the block
  kInsnMemory = 0x08,      // the r/m operand is in memory: its address is formed
  kInsnNearBranch = 0x10,  // a near jump, call or return: a branch moves RIP (and RSP) alone
  kInsnDirect = 0x20,      // Handler is a direct handler
  kInsnKeepModRm = 0x80,   // keeps AddressSize and ModRmReg from before the block
  kInsnKeeps = kInsnKeepOpSize | kInsnKeepImm | kInsnKeepModRm,
};

// A direct handler runs its instruction from the entry, reading neither the
// context's decode fields nor writing them, but for EffectiveAddress, which
// it leaves as the ordinary handler would. It runs only the common case: it
// answers CPU_DONE or CPU_BRANCH having done exactly what the ordinary
// handler does, or kCpuDirectDeclined having changed nothing at all, and
// then the ordinary handler runs the instruction (every fault, every
// access through the data callbacks, traced branches and any case the
// direct form leaves out). So a direct handler never raises a fault, never
// calls a callback and needs no decode field written before it returns.
//
// A direct handler that stored into a watched code page itself (through a
// direct page that names the page's version word) answers
// kCpuDirectCodeStored in place of CPU_DONE: the step went on plainly, but
// the page's version moved, so the code kept from it must be checked
// before the next step runs from a block.
using TCpuDirectHandler = TCpuStatus (*)(TCpuContext* cpu, const TCpuBlockInsn* e);
inline constexpr TCpuStatus kCpuDirectDeclined = 0xFE;
inline constexpr TCpuStatus kCpuDirectCodeStored = 0xFD;

// The direct handler of the instruction the ordinary step has just decoded
// (its decode fields in the context, row `row`), or null. Only 64-bit code
// and 32-bit protected-mode code have direct handlers.
TCpuDirectHandler CpuChooseDirect(const TCpuContext* cpu, const TCpuOpcodeRow* row);

CPU_INLINE std::uint64_t CpuContextWord(const TCpuContext* cpu, unsigned offset) {
  std::uint64_t v;
  std::memcpy(&v, reinterpret_cast<const std::uint8_t*>(cpu) + offset, 8);
  return v;
}

// Disp + [Base] + ([Index] << Scale) of the entry's memory operand, before
// the reduction to the address size.
CPU_INLINE std::uint64_t CpuEntryAddressSum(const TCpuContext* cpu, const TCpuBlockInsn* e) {
  return e->Disp + CpuContextWord(cpu, e->Base) + (CpuContextWord(cpu, e->Index) << e->Scale);
}

// The effective address of the entry's memory operand.
CPU_INLINE std::uint64_t CpuEntryAddress(const TCpuContext* cpu, const TCpuBlockInsn* e) {
  return CpuEntryAddressSum(cpu, e) & (~0ULL >> e->AddrShift);
}

// The entry's prefixes (TCpuContext::Prefixes as its step left them).
CPU_INLINE TCpuPrefix CpuEntryPrefixes(const TCpuBlockInsn* e) {
  TCpuPrefix p;
  std::memcpy(&p, e->Head + kInsnPrefixes, sizeof p);
  return p;
}

// What a code cache holds, for tests: the direct instructions of its
// current blocks by opcode row (0-511), and the steps whose direct handler
// declined since it was made.
struct TCpuCodeCacheCounts {
  std::uint32_t DirectInsns[512];
  std::uint64_t DirectDeclined;
};
TCpuCodeCacheCounts CpuCountCodeCache(const TCpuCodeCache* cache);
