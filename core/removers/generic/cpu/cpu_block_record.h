// Recording a block as its steps first run: the instructions the ordinary
// step decodes are appended to the block being recorded while they follow
// each other on its page, and the block joins the code cache
// (cpu_code_cache.h) when it ends. The step's own part of the code cache,
// included by the run loop (cpu_run.cpp) alone: its routines are compiled
// into the step's file, where a call from the step costs no more than it
// must (the compiler knows which registers each of them leaves alone).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cpu/cpu_code_cache.h"

namespace {

constexpr std::uint16_t RegisterOffset(unsigned r) {
  return std::uint16_t(offsetof(TCpuContext, Gpr) + 8 * r);
}
constexpr std::uint16_t kNoRegisterOffset = offsetof(TCpuContext, NoRegister);
constexpr std::uint16_t kRipOffset = offsetof(TCpuContext, Rip);

// Rows that end their block although their status goes on: they may change
// what the next step depends on (RFLAGS.TF and RF, debug and control
// registers and with them the mode, EFER, descriptor tables).
constexpr bool EndsBlock(unsigned index) {
  switch (index) {
    case 0x9D:                                      // POPF
    case 0x100: case 0x101: case 0x106:             // groups 6 and 7, CLTS
    case 0x120: case 0x121: case 0x122: case 0x123:  // MOV to and from CR, DR
    case 0x130:                                     // WRMSR
      return true;
    default:
      return false;
  }
}

// Near jumps, calls and returns: going on with CPU_BRANCH, they have changed
// RIP and the stack, never the mode, CS, the flags or the options.
constexpr bool NearBranch(unsigned index, unsigned reg) {
  if ((index >= 0x70 && index <= 0x7F) || (index >= 0x180 && index <= 0x18F)) return true;
  switch (index) {
    case 0xE0: case 0xE1: case 0xE2: case 0xE3:  // LOOPcc, JrCXZ
    case 0xE8: case 0xE9: case 0xEB:             // CALL, JMP
    case 0xC2: case 0xC3:                        // RET
      return true;
    case 0xFF:                                   // CALL and JMP through r/m
      return (reg & 7) == 2 || (reg & 7) == 4;
    default:
      return false;
  }
}

// The block being recorded: instructions are appended as the ordinary step
// decodes them, while they follow each other on the page the block began on.
// Only Cache starts set: CpuStartRecording sets every other field, and a run
// of one step (a client that stops after each) would otherwise clear them
// all for nothing.
struct TCpuRecorder {
  TCpuCodeCache* Cache = nullptr;  // null: not recording
  TCpuBlock Block;
  std::uint64_t NextLinear;
  const std::uint8_t* NextHost;
  std::uint64_t Flushes;
  std::uint8_t Set;  // kInsnKeep* groups an instruction of the block already set
};

// Reserves room for a block beginning at `linear` (host bytes `host`), on
// the cached code page. A versioned page that changed since the client
// last served it is served again first where `serve` (else, or where it
// then is not the same, it is dropped instead, for the step's fetch).
void CpuStartRecording(TCpuRecorder* rec, TCpuCodeCache* cache, TCpuContext* cpu,
                       std::uint64_t linear, const std::uint8_t* host, bool serve) {
  if (cpu->CodePageVersion && !(*cpu->CodePageVersion & 1)) {
    if (!serve) {
      cpu->CodePageBase = CPU_NO_CODE_PAGE;
      return;
    }
    if (!CpuServeCodePageAgain(cpu)) return;
  }
  if (cache->InsnUsed > TCpuCodeCache::kInsnSlots - TCpuCodeCache::kMaxBlockInsns)
    CpuFlushCodeCache(cache);
  rec->Cache = cache;
  rec->Block.Host = host;
  rec->Block.VersionWord = cpu->CodePageVersion;
  rec->Block.Version = cpu->CodePageVersion ? *cpu->CodePageVersion : 0;
  rec->Block.Insn = &cache->Insns[cache->InsnUsed];
  rec->Block.Count = 0;
  rec->Block.Span = 0;
  rec->Block.ModeTag = std::uint8_t(cpu->Mode + 1);
  rec->Block.Next[0] = rec->Block.Next[1] = nullptr;
  rec->Block.LinkRip[0] = rec->Block.LinkRip[1] = 0;
  rec->Block.LinkEpoch[0] = rec->Block.LinkEpoch[1] = 0;
  rec->NextLinear = linear;
  rec->NextHost = host;
  rec->Flushes = cache->Flushes;
  rec->Set = 0;
  // A nested run on the same cache records after the reserved room.
  cache->InsnUsed += TCpuCodeCache::kMaxBlockInsns;
}

// Ends the recording; a block of at least one instruction joins the cache.
CPU_INLINE void CpuStopRecording(TCpuRecorder* rec) {
  TCpuCodeCache* cache = rec->Cache;
  if (!cache) return;
  rec->Cache = nullptr;
  if (cache->Flushes != rec->Flushes) return;
  const auto first = std::uint32_t(rec->Block.Insn - cache->Insns);
  if (cache->InsnUsed == first + TCpuCodeCache::kMaxBlockInsns)
    cache->InsnUsed = first + rec->Block.Count;
  if (rec->Block.Count == 0) return;
  // The runs of direct instructions, counted from their ends, and the sums
  // of the costs (at most 64 rows of 255 each).
  TCpuBlockInsn* const insns = &cache->Insns[first];
  unsigned run = 0;
  for (TCpuBlockInsn* e = insns + rec->Block.Count; e-- != insns;) {
    run = (e->Head[kInsnFlags] & kInsnDirect) ? run + 1 : 0;
    e->Head[kInsnDirectRun] = std::uint8_t(run);
  }
  std::uint16_t sum = 0;
  for (TCpuBlockInsn* e = insns; e != insns + rec->Block.Count; ++e) {
    sum = std::uint16_t(sum + e->Head[kInsnCost]);
    std::memcpy(e->Head + kInsnCostSum, &sum, sizeof sum);
  }
  const unsigned slot = CpuBlockSlot(rec->Block.Host);
  cache->Blocks[slot] = rec->Block;
  cache->FilledSlots[slot / 64] |= std::uint64_t{1} << (slot % 64);
}

// Appends the instruction the step just decoded (from the cached page, read
// whole at step start) when it continues the block; otherwise the block
// ends before it.
void CpuRecordDecoded(TCpuRecorder* rec, const TCpuContext* cpu, std::uint64_t linear,
                      const TCpuOpcodeRow* row, const TCpuEaRecipe& r) {
  TCpuCodeCache* cache = rec->Cache;
  const std::uint64_t offset = linear & 0xFFF;
  const TCpuBlock& b = rec->Block;
  if (linear != rec->NextLinear || offset > 0x1000 - 16 || cpu->CodePage + offset != rec->NextHost ||
      cpu->CodePageVersion != b.VersionWord || (b.VersionWord && *b.VersionWord != b.Version) ||
      cpu->Mode + 1 != b.ModeTag || b.Count >= TCpuCodeCache::kMaxBlockInsns ||
      cache->Flushes != rec->Flushes || row->Cost > 0xFF) {
    CpuStopRecording(rec);
    return;
  }
  TCpuBlockInsn* e = const_cast<TCpuBlockInsn*>(b.Insn) + b.Count;
  std::memcpy(static_cast<void*>(e), reinterpret_cast<const std::uint8_t*>(cpu) + kCpuDecodeImageOffset, 24);
  std::memcpy(e->Bytes, cpu->InstructionBytes, 16);
  e->Handler = CpuSpecializeHandler(cpu, row->Handler);
  e->OpcodeIndex = cpu->OpcodeIndex;
  const bool modrm = row->Flags & CPU_OPF_MODRM;
  // The groups of fields the instruction sets; the image holds the others as
  // the instruction before left them, which is the block's own doing only
  // where an instruction before it in the block set them.
  const std::uint8_t sets = std::uint8_t((modrm ? kInsnKeepModRm : 0) |
                                         ((row->Flags & CPU_OPF_OPSIZE) ? kInsnKeepOpSize : 0) |
                                         (cpu->ImmSize ? kInsnKeepImm : 0));
  std::uint8_t flags = std::uint8_t(kInsnKeeps & ~(sets | rec->Set));
  rec->Set |= sets;
  if (modrm) flags |= kInsnModRm;
  if (modrm && cpu->ModRmRm == 16) flags |= kInsnMemory;
  if (NearBranch(cpu->OpcodeIndex, cpu->ModRmReg)) flags |= kInsnNearBranch;
  // Direct handlers only in blocks of versioned pages: those run the
  // recorded bytes, which the direct handlers take as the instruction's.
  if (b.VersionWord) {
    if (const TCpuDirectHandler direct = CpuChooseDirect(cpu, row)) {
      e->Handler = reinterpret_cast<TCpuHandler>(reinterpret_cast<void (*)()>(direct));
      flags |= kInsnDirect;
    }
  }
  e->Head[kInsnFlags] = flags;
  e->Head[kInsnCost] = std::uint8_t(row->Cost);
  e->Disp = r.Disp + r.RipOffset;
  e->Base = r.RipOffset ? kRipOffset : r.Base < 16 ? RegisterOffset(r.Base) : kNoRegisterOffset;
  e->Index = r.Index < 16 ? RegisterOffset(r.Index) : kNoRegisterOffset;
  e->Scale = r.Scale;
  e->AddrShift = r.AddrMask == 0xFFFF ? 48 : r.AddrMask == 0xFFFFFFFFULL ? 32 : 0;
  ++rec->Block.Count;
  rec->Block.Span = std::uint16_t(rec->Block.Span + cpu->Length);
  rec->NextLinear = linear + cpu->Length;
  rec->NextHost += cpu->Length;
  if (EndsBlock(cpu->OpcodeIndex)) CpuStopRecording(rec);
}

}  // namespace
