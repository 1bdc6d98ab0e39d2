// The replay of kept blocks: a block's steps run from their records, the
// direct ones by their direct handlers, from block to block while nothing
// the next step depends on moved but RIP; each step leaves the state the
// ordinary step would (cpu_code_cache.h says when a block may run).
#include <cstdint>
#include <cstring>

#include "cpu/cpu_code_cache.h"

namespace {

constexpr std::uint64_t kKeepModRm = 0x00FFFF0000000000ULL;  // AddressSize, ModRmReg
constexpr std::uint64_t kKeepOperandSize = 0xFF00;             // in the image's third word

// Puts the instruction's decode fields where the ordinary step leaves them,
// all but EffectiveAddress: the recorded image, merged with the fields the
// instruction keeps from a step before the block. `live` holds the bytes
// for InstructionBytes.
CPU_INLINE void ApplyDecodeImage(TCpuContext* cpu, const TCpuBlockInsn* e, const std::uint8_t* live) {
  std::uint8_t* image = reinterpret_cast<std::uint8_t*>(cpu) + kCpuDecodeImageOffset;
  const unsigned f = e->Head[kInsnFlags];
  if (CPU_LIKELY(!(f & (kInsnKeepModRm | kInsnKeepOpSize)))) {
    std::memcpy(image + 8, e->Head, 16);
  } else {
    const std::uint64_t keepLo = (f & kInsnKeepModRm) ? kKeepModRm : 0;
    const std::uint64_t keepHi = (f & kInsnKeepOpSize) ? kKeepOperandSize : 0;
    const std::uint64_t lo = (CpuLoad64(image + 8) & keepLo) | (CpuLoad64(e->Head) & ~keepLo);
    const std::uint64_t hi = (CpuLoad64(image + 16) & keepHi) | (CpuLoad64(e->Head + 8) & ~keepHi);
    std::memcpy(image + 8, &lo, 8);
    std::memcpy(image + 16, &hi, 8);
  }
  if (!(f & kInsnKeepImm)) cpu->Immediate = e->Immediate;
  std::memcpy(cpu->InstructionBytes, live, 16);
  cpu->OpcodeIndex = e->OpcodeIndex;
}

// EffectiveAddress as the decode leaves it: a memory operand has a ModR/M
// byte too; a register operand's address is 0.
CPU_INLINE void ApplyEffectiveAddress(TCpuContext* cpu, const TCpuBlockInsn* e) {
  const unsigned f = e->Head[kInsnFlags];
  if (f & kInsnMemory)
    cpu->EffectiveAddress = CpuEntryAddress(cpu, e);
  else if (f & kInsnModRm)
    cpu->EffectiveAddress = 0;
}

// The whole of the decode fields, EffectiveAddress included.
CPU_INLINE void ApplyDecoded(TCpuContext* cpu, const TCpuBlockInsn* e, const std::uint8_t* live) {
  ApplyDecodeImage(cpu, e, live);
  ApplyEffectiveAddress(cpu, e);
}

// The decode fields of a direct step left unwritten, out of line: a
// granted block run writes them once per block at most.
__attribute__((noinline)) void WriteDecodeImage(TCpuContext* cpu, const TCpuBlockInsn* e) {
  ApplyDecodeImage(cpu, e, e->Bytes);
}

// A direct handler declined its instruction: the ordinary handler runs it,
// with every decode field in place (Imaged: all but EffectiveAddress were
// put there before the direct handler ran).
template <bool Imaged>
__attribute__((noinline)) TCpuStatus RunDeclined(TCpuContext* cpu, const TCpuBlockInsn* e) {
  ++cpu->CodeCache->DirectDeclined;
  if constexpr (Imaged)
    ApplyEffectiveAddress(cpu, e);
  else
    ApplyDecoded(cpu, e, e->Bytes);
  return CpuSpecializeHandler(cpu, CpuOpcodeTable[e->OpcodeIndex].Handler)(cpu);
}

// Whether `n` is the block that begins at `host` in the mode `modeTag`
// under the version word `versionWord`.
CPU_INLINE bool BlockHolds(const TCpuBlock* n, const std::uint8_t* host, std::uint8_t modeTag,
                           const std::uint64_t* versionWord) {
  return n->Host == host && n->ModeTag == modeTag && n->VersionWord == versionWord;
}

// The kept block at RIP on the code page `page`, recorded in the mode of
// `modeTag` under the version word `versionWord`, or null. Whether its
// code is current is the caller's to check.
template <int MC>
CPU_INLINE const TCpuBlock* BlockAtRip(const TCpuContext* cpu, const TCpuCodeCache* cache,
                                       std::uint64_t page, std::uint8_t modeTag,
                                       const std::uint64_t* versionWord) {
  const std::uint64_t linear = CpuCodeLinear<MC>(cpu, cpu->Rip);
  if ((linear & ~0xFFFULL) != page) return nullptr;
  const std::uint8_t* host = cpu->CodePage + (linear & 0xFFF);
  const TCpuBlock* n = &cache->Blocks[CpuBlockSlot(host)];
  return BlockHolds(n, host, modeTag, versionWord) ? n : nullptr;
}

// BlockAtRip for the block that follows `block`, whose last step went on
// (way 0) or branched (way 1): the block that followed it that way last
// time, where it is the one at RIP, else the one BlockAtRip finds, which
// is then kept as the one that follows that way. A block lies only in the
// slot of its first byte, so a slot that holds the block at RIP is the one
// BlockAtRip would find; the next block is found without waiting for RIP.
template <int MC>
CPU_INLINE const TCpuBlock* NextBlock(const TCpuContext* cpu, const TCpuCodeCache* cache,
                                      const TCpuBlock* block, unsigned way, std::uint64_t page,
                                      std::uint8_t modeTag, const std::uint64_t* versionWord) {
  const std::uint64_t linear = CpuCodeLinear<MC>(cpu, cpu->Rip);
  if ((linear & ~0xFFFULL) != page) return nullptr;
  const std::uint8_t* host = cpu->CodePage + (linear & 0xFFF);
  // A loop of one block: the block itself, of this page and mode.
  if (host == block->Host) return block;
  const TCpuBlock* n = block->Next[way];
  if (n && BlockHolds(n, host, modeTag, versionWord)) return n;
  n = &cache->Blocks[CpuBlockSlot(host)];
  if (!BlockHolds(n, host, modeTag, versionWord)) return nullptr;
  block->Next[way] = n;
  return n;
}

// A new link epoch for a RunDirect: epochs count up from 1, so one never
// comes round again.
CPU_INLINE std::uint64_t NewLinkEpoch(const TCpuCodeCache* cache) {
  return ++const_cast<TCpuCodeCache*>(cache)->LinkEpoch;
}

// NextBlock within one RunDirect (its link epoch `epoch`, its blocks'
// version `version`): the block at RIP, current, or null. Which block lies
// at a RIP does not change within one epoch of a RunDirect (the page, its
// host address, the mode, the segment bases and the code cache stay: its
// direct handlers touch none of them, and the step callback of a hooked
// run promises as much), so the block found at a RIP earlier in the same
// epoch is the one there now, and is taken without a look where it holds
// the run's version. (A store into the page moves the version on: the
// blocks that held the old one hold the new one only once renewed, and a
// version never comes back.)
template <int MC>
CPU_INLINE const TCpuBlock* RunNextBlock(const TCpuContext* cpu, const TCpuCodeCache* cache,
                                         const TCpuBlock* block, unsigned way, std::uint64_t page,
                                         std::uint8_t modeTag, const std::uint64_t* versionWord,
                                         std::uint64_t version, std::uint64_t epoch) {
  const std::uint64_t rip = cpu->Rip;
  if (block->LinkEpoch[way] == epoch && block->LinkRip[way] == rip) {
    const TCpuBlock* n = block->Next[way];
    if (!n) __builtin_unreachable();  // linked below, never null
    return n->Version == version ? n : nullptr;
  }
  const TCpuBlock* n = NextBlock<MC>(cpu, cache, block, way, page, modeTag, versionWord);
  if (!n || n->Version != version) return nullptr;
  block->Next[way] = n;
  block->LinkRip[way] = rip;
  block->LinkEpoch[way] = epoch;
  return n;
}

// Where a granted or hooked block run is: its next instruction, the end of
// its block, the block's version, and the direct step whose decode fields
// are left unwritten (or null).
struct TBlockCursor {
  const TCpuBlock* Block;  // the block E is in
  const TCpuBlockInsn* E;
  const TCpuBlockInsn* End;
  std::uint64_t Version;
  const TCpuBlockInsn* Pending;
  std::uint8_t Answer;  // hooked runs: the step callback's answer that ends CpuRun, or 0
};

// Entering the next block of a block run after the direct step `last`,
// whose fields are left unwritten, with `owed` the image owed before it
// (or null); answers what is owed now. The next block's kept fields merge
// with the last step's: written now where they in turn merge with the
// steps' before its block, else (a whole image, as a block ending in a
// compare and branch leaves) owed until a step of the next block with
// kept fields needs them.
CPU_INLINE const TCpuBlockInsn* OwedBeforeBlock(TCpuContext* cpu, const TCpuBlockInsn* last,
                                                const TCpuBlockInsn* owed) {
  if (!(last->Head[kInsnFlags] & kInsnKeeps)) return last;
  if (owed) WriteDecodeImage(cpu, owed);
  WriteDecodeImage(cpu, last);
  return nullptr;
}

// Whether every instruction of a kept block lies within the CS limit
// wherever RIP finds it (32-bit code): CS is flat (base 0, limit 4 GB - 1),
// so RIP is the linear address, and a block's instructions lie whole
// within its page (none is recorded past 0xFF0 into it), which ends at
// 4 GB at most.
CPU_INLINE bool FlatCs(const TCpuContext* cpu) {
  const TCpuSegment& cs = cpu->Seg[CPU_SEG_CS];
  return cs.Base == 0 && cs.Limit == 0xFFFFFFFFULL;
}

// Whether a block run goes on at `e`, the first instruction of the next
// block: a direct one, within the CS limit (`flat`: FlatCs).
template <int MC>
CPU_INLINE bool RunsDirectly(const TCpuContext* cpu, const TCpuBlockInsn* e, bool flat) {
  if (!(e->Head[kInsnFlags] & kInsnDirect)) return false;
  if constexpr (MC != 2) return flat || CPU_LIKELY(CpuWithinCsLimit(cpu, cpu->Rip, e->Head[kInsnLength]));
  return true;
}

// A step of a hooked block run (RunDirect), finished with `status`: counted
// and called back. Answers whether the run may go on: the callback answered
// a status that goes on (else c->Answer is what it answered where that ends
// CpuRun), granted no steps, kept its promise to leave the processor alone
// and left the code current.
CPU_INLINE bool HookedStepGoesOn(TCpuContext* cpu, const TCpuBlockInsn* e, TCpuStatus status,
                                 const std::uint32_t* quietWord, std::uint32_t quietMask,
                                 const std::uint64_t* versionWord, std::uint64_t version,
                                 TBlockCursor* c) {
  cpu->InstructionCount += 1;
  cpu->Tsc += e->Head[kInsnCost];
  cpu->LastStatus = status;
  const std::uint8_t answer = cpu->OnStep(cpu, status);
  if (CPU_UNLIKELY(answer >= CPU_STEP_STOP && answer <= CPU_STEP_SWITCH)) {
    c->Answer = answer;
    return false;
  }
  return CPU_LIKELY(((*quietWord & quietMask) | cpu->QuietSteps) == 0 && *versionWord == version);
}

// Runs the direct instructions of a block run from c->E (its code current,
// within the CS limit) as plain steps, and after a near branch or at the
// end of a block that a near branch ended without branching, the direct
// instructions of the block at RIP, as CpuRunBlock would. Nothing but direct
// handlers runs meanwhile, and they read no counter and change nothing the
// blocks depend on but RIP and, by a store into the code page
// (kCpuDirectCodeStored), the page's version: the run then goes on only
// where its block is renewed at once.
//
// Granted (not Hooked): a step granted. The steps are counted
// (InstructionCount, Tsc, the grant, LastStatus) once at the end, and no
// block's code is checked but at its entry. Answers CPU_DONE with c->E the
// next instruction: one without a direct handler, the end of a block that
// no near branch ended or whose next block is not current, an instruction
// past the CS limit, or any once the grant is used up; or the answer of
// c->E's handler other than CPU_DONE (a branch not followed, or declined),
// that step not yet counted.
//
// Hooked: the step callback is called after every step and promised to
// read no decode field (TCpuContext::StepIgnoresDecode); no step granted.
// Each step is counted and called back as CpuRunBlock does, and the run goes
// on while the callback answers a status that goes on, grants no steps,
// keeps its promise to leave the processor alone (quietWord, quietMask)
// and leaves the code current. Answers CPU_DONE where it stopped after a
// step called back, with c->Pending that step and c->Answer the callback's
// answer where it ends CpuRun; or the answer of c->E's handler other than
// CPU_DONE (a branch not followed, or declined), that step not yet counted
// nor called back.
template <int MC, bool Hooked>
__attribute__((noinline)) TCpuStatus RunDirect(TCpuContext* cpu, const TCpuCodeCache* cache,
                                               const std::uint64_t* versionWord,
                                               std::uint8_t modeTag, TBlockCursor* c,
                                               const std::uint32_t* quietWord = nullptr,
                                               std::uint32_t quietMask = 0) {
  const std::uint64_t page = cpu->CodePageBase;
  const std::uint64_t epoch = NewLinkEpoch(cache);
  const TCpuBlock* block = c->Block;
  const TCpuBlockInsn* e = c->E;
  const TCpuBlockInsn* end = c->End;
  const TCpuBlockInsn* pending = c->Pending;
  // Every block of the run holds this version (RunNextBlock).
  std::uint64_t version = c->Version;
  const std::uint32_t granted = Hooked ? 0 : cpu->QuietSteps;
  std::uint32_t left = granted;
  // The steps' costs: each run of steps but the first begins at a block's
  // first instruction, so a run costs the sum through its last step; the
  // first run's begins at c->E, whose block's costs before it are taken off
  // here (the sum wraps back at the first run's end).
  std::uint64_t cost = Hooked ? 0 : std::uint64_t(e->Head[kInsnCost]) - CpuEntryCostSum(e);
  TCpuStatus last = CPU_DONE;  // the last counted step's status
  // The last step of the block before the current one, a whole image
  // left unwritten (see the block's entry below), or null.
  const TCpuBlockInsn* owed = nullptr;
  // Neither the CS base nor its limit moves within the run (the direct
  // handlers change no segment, and the step callback of a hooked run
  // promises as much): on a flat CS no step needs the limit's check.
  const bool flat = MC != 2 && FlatCs(cpu);
  TCpuStatus st;
  // The run of direct instructions from `start`, as far as the grant goes,
  // and RIP, kept here too: a handler that goes on plainly leaves it alone,
  // so each step stores it without reading it back.
  const TCpuBlockInsn* start;
  const TCpuBlockInsn* stop;
  std::uint64_t rip;
  const auto startRun = [&] {
    start = e;
    const unsigned run = e->Head[kInsnDirectRun];
    stop = e + (Hooked || run < left ? run : left);
    rip = cpu->Rip;
  };
  for (;;) {
    startRun();
    for (;;) {
      if constexpr (Hooked) cpu->BranchKind = 255;
      cpu->LogBits = 0;
      st = reinterpret_cast<TCpuDirectHandler>(reinterpret_cast<void (*)()>(e->Handler))(cpu, e);
      if (CPU_UNLIKELY(st != CPU_DONE)) {
        if (st == kCpuDirectCodeStored) {
          // A plain step that stored into a watched code page: the blocks
          // of the run no longer hold the page's version. The run goes on
          // where its block holds the page's code under the new version
          // (the store lay outside the block's bytes, or left them as
          // they were): the blocks linked before are taken again only
          // where renewed (RunNextBlock). Otherwise it ends after this
          // step, counted (and called back) as a plain step, and the
          // caller checks the code before the next step.
          st = CPU_DONE;
          // (A store into another watched page leaves the run's blocks as
          // they are.)
          const std::uint64_t now = *versionWord;
          if (CPU_UNLIKELY(now == version)) goto plain;
          if (CPU_LIKELY(CpuStoreMissedBlock(cpu, block, now))) {
            block->Version = now;
            version = now;
          } else if (CpuRenewBlock(cpu, block)) {
            version = block->Version;
          } else if constexpr (!Hooked) {
            rip += e->Head[kInsnLength];
            if constexpr (MC != 2) rip = std::uint32_t(rip);
            cpu->Rip = rip;
            ++e;
            break;
          }
          // (A hooked step whose block went stale leaves after its call.)
          goto plain;
        }
        // A near branch to a current block of the page goes on here, the
        // commonest way out of a block, without leaving this loop: what
        // the steps after it depend on stays in place. Anything else
        // leaves the run.
        if (st != CPU_BRANCH || !(e->Head[kInsnFlags] & kInsnNearBranch)) break;
        if constexpr (!Hooked) {
          // Not the grant's last step: the caller finishes that one.
          if (left - unsigned(e - start) <= 1) break;
        } else {
          // The branch's step, counted and called back: finished.
          if (CPU_UNLIKELY(!HookedStepGoesOn(cpu, e, CPU_BRANCH, quietWord, quietMask,
                                             versionWord, version, c))) {
            pending = e;
            st = CPU_DONE;
            goto leave;
          }
        }
        const TCpuBlock* n =
            RunNextBlock<MC>(cpu, cache, block, 1, page, modeTag, versionWord, version, epoch);
        if (!n) {
          if constexpr (!Hooked) break;  // the branch returned, not counted
          pending = e;
          st = CPU_DONE;
          goto counted;
        }
        if constexpr (!Hooked) {
          // The steps of the run, the branch's included (its cost is in
          // the sum through it).
          left -= unsigned(e - start) + 1;
          cost += CpuEntryCostSum(e);
          last = CPU_BRANCH;
        }
        st = CPU_DONE;
        pending = e;
        owed = OwedBeforeBlock(cpu, pending, owed);
        block = n;
        e = n->Insn;
        end = e + n->Count;
        if (!RunsDirectly<MC>(cpu, e, flat)) goto counted;
        startRun();
        continue;
      }
    plain:
      rip += e->Head[kInsnLength];
      if constexpr (MC != 2) rip = std::uint32_t(rip);
      cpu->Rip = rip;
      if constexpr (Hooked) {
        if (CPU_UNLIKELY(!HookedStepGoesOn(cpu, e, CPU_DONE, quietWord, quietMask, versionWord,
                                           version, c))) {
          pending = e;
          goto leave;
        }
      }
      if (++e == stop) break;
      if constexpr (MC != 2) {
        if (!flat && CPU_UNLIKELY(!CpuWithinCsLimit(cpu, rip, e->Head[kInsnLength]))) break;
      }
    }
    if (e != start) {
      if constexpr (!Hooked) {
        left -= unsigned(e - start);
        cost += CpuEntryCostSum(e - 1);
      }
      pending = e - 1;
      last = CPU_DONE;
    }
    // Declined, or a branch the caller finishes (the grant's last step, or
    // one whose next block is not current); or stopped before `e`: the run
    // goes on at the next block only after a near branch that went on
    // without branching, with steps left.
    if (st != CPU_DONE || (!Hooked && left == 0) || e != end ||
        !(e[-1].Head[kInsnFlags] & kInsnNearBranch))
      break;
    const TCpuBlock* n =
        RunNextBlock<MC>(cpu, cache, block, 0, page, modeTag, versionWord, version, epoch);
    if (!n) break;
    block = n;
    owed = OwedBeforeBlock(cpu, pending, owed);
    e = n->Insn;
    end = e + n->Count;
    if (!RunsDirectly<MC>(cpu, e, flat)) break;
  }
counted:
  if (!Hooked && left != granted) {
    cpu->InstructionCount += granted - left;
    cpu->Tsc += cost;
    cpu->QuietSteps = left;
    cpu->LastStatus = last;
  }
[[maybe_unused]] leave:
  // The caller writes the pending step's fields merged with the context's,
  // and drops them before an ordinary step: what is owed is written unless
  // a whole image of a later block supersedes it.
  if (owed && (owed == pending || (pending->Head[kInsnFlags] & kInsnKeeps)))
    WriteDecodeImage(cpu, owed);
  c->Block = block;
  c->E = e;
  c->End = end;
  c->Version = version;
  c->Pending = pending;
  return st;
}

// The step callback's promise to leave the processor alone (its word and
// mask, TCpuContext::StepQuietWord); without one, a word that never says
// quiet.
struct TStepQuiet {
  const std::uint32_t* Word;
  std::uint32_t Mask;
};
CPU_INLINE TStepQuiet StepQuiet(const TCpuContext* cpu) {
  static constexpr std::uint32_t kNeverQuiet = ~0u;
  return cpu->StepQuietWord ? TStepQuiet{cpu->StepQuietWord, cpu->StepQuietMask}
                            : TStepQuiet{&kNeverQuiet, ~0u};
}

// The step callback for a step of a block run that finished with `st`,
// after which the run leaves the block: the callback's answer where it ends
// CpuRun, else kCpuBlockLeft.
CPU_INLINE std::uint8_t CallBackAndLeave(TCpuContext* cpu, TCpuStatus st) {
  cpu->LastStatus = st;
  const std::uint8_t answer = cpu->OnStep(cpu, st);
  if (answer >= CPU_STEP_STOP && answer <= CPU_STEP_SWITCH) return answer;
  // As in the run loop: the machine's own work after faults, interrupts
  // and system calls may unmap or re-protect the cached code page.
  if (st > CPU_BRANCH) cpu->CodePageBase = CPU_NO_CODE_PAGE;
  return kCpuBlockLeft;
}

}  // namespace

// Runs the steps of a block from its first instruction until one of them
// transfers control, faults or fails its check, or the block ends; then,
// while nothing the next step depends on moved but RIP and RIP stays on the
// code page, the block that begins there, without going back through the
// run loop. The caller has found the block current and the fast start open.
//
// TCpuBlockRun::Granted: until the grant runs out no plain step calls the
// step callback, so a direct step leaves its decode fields unwritten: the
// next step's image supersedes them, and they are written only where
// someone may read them (before the next block, whose kept fields merge
// with them, and when the run leaves the block). The run leaves when the
// grant is used up, for the steps that call the callback after every step.
// Those leave a direct step's fields unwritten in the same way where the
// callback promises not to read them (TCpuBlockRun::Unwritten).
template <int MC, TCpuBlockRun Kind>
__attribute__((noinline)) std::uint8_t CpuRunBlock(TCpuContext* cpu, const TCpuCodeCache* cache,
                                                   const TCpuBlock* b) {
  constexpr bool Versioned = Kind != TCpuBlockRun::Compared;
  constexpr bool Granted = Kind == TCpuBlockRun::Granted;
  constexpr bool Unwritten = Kind == TCpuBlockRun::Unwritten || Granted;
  const TCpuBlock* block = b;
  const TCpuBlockInsn* e = b->Insn;
  const TCpuBlockInsn* end = e + b->Count;
  const std::uint8_t* host = b->Host;
  const std::uint64_t page = cpu->CodePageBase;
  const std::uint8_t* const codePage = cpu->CodePage;
  const std::uint64_t csBase = cpu->Seg[CPU_SEG_CS].Base;
  const std::uint64_t flushes = cache->Flushes;
  const std::uint64_t* const versionWord = b->VersionWord;
  std::uint64_t version = b->Version;
  const std::uint8_t modeTag = b->ModeTag;
  const auto [quietWord, quietMask] = StepQuiet(cpu);
  const TCpuMode mode = cpu->Mode;
  const auto readData = reinterpret_cast<std::uintptr_t>(cpu->ReadData);
  const auto writeData = reinterpret_cast<std::uintptr_t>(cpu->WriteData);
  // Everything a step's fast start and the blocks depend on but RIP, as a
  // value that is 0 while none of it moved: options (fast fetch on, not
  // resuming), trap bits (no single step) and the mode among them. Each
  // byte field is read alone: the steps have just stored their neighbours
  // one by one, and a wider load over those stores waits for them.
  const auto moved = [&] {
    return std::uint64_t((cpu->Options ^ CPU_OPT_FAST_FETCH) & (CPU_OPT_RESUME | CPU_OPT_FAST_FETCH)) |
           (cpu->TrapBits & CPU_TRAP_STEP) | (cpu->Mode ^ mode) |
           (cpu->Rflags & (CPU_FLAG_TF | CPU_FLAG_RF)) | (cpu->Dr[7] & 0xFF) | cpu->LogFetch |
           (cpu->CodePageBase ^ page) | (cpu->Seg[CPU_SEG_CS].Base ^ csBase) |
           (cache->Flushes ^ flushes) |
           (reinterpret_cast<std::uintptr_t>(cpu->ReadData) ^ readData) |
           (reinterpret_cast<std::uintptr_t>(cpu->WriteData) ^ writeData);
  };
  // The instruction at `e` may run: wholly within the CS limit, and its
  // code unchanged.
  const auto passes = [&](unsigned length) -> bool {
    if constexpr (MC != 2) {
      if (CPU_UNLIKELY(!CpuWithinCsLimit(cpu, cpu->Rip, length))) return false;
    }
    if constexpr (Versioned) {
      return CPU_LIKELY(*versionWord == version);
    } else {
      return CPU_LIKELY(!CpuBytesDiffer(host, e));
    }
  };
  // The block's code went stale in the middle of the run (its own store
  // or the client's wrote the page): the run goes on where the run loop
  // would renew the block at once, the page still the one cached and
  // watched for kept code again, and every byte of the block as it was.
  const auto renewed = [&](unsigned length) -> bool {
    if constexpr (Versioned) {
      if constexpr (MC != 2) {
        if (!CpuWithinCsLimit(cpu, cpu->Rip, length)) return false;
      }
      if (cpu->CodePageBase != page || cpu->CodePage != codePage ||
          cpu->CodePageVersion != versionWord || cache->Flushes != flushes ||
          !CpuRenewServedBlock(cpu, block))
        return false;
      version = block->Version;
      return true;
    }
    return false;
  };
  if (!passes(e->Head[4])) return kCpuBlockNotEntered;
  const TCpuBlockInsn* pending = nullptr;  // a direct step's fields left unwritten
  const auto writePending = [&] {
    if (pending) WriteDecodeImage(cpu, pending);
    pending = nullptr;
  };
  const auto leave = [&](std::uint8_t answer) {
    writePending();
    return answer;
  };
  // A granted run's ordinary handler whose data callback ended the grant in
  // the middle of its step (the machine's charge of bulk page work): the
  // step callback is owed for this step, and the run leaves after it, as a
  // run without a grant would go on.
  const auto grantEnded = [&](TCpuStatus st) { return CallBackAndLeave(cpu, st); };
  for (;;) {
    unsigned length = e->Head[4];
    if (CPU_UNLIKELY(!passes(length)) && !renewed(length)) return leave(kCpuBlockLeft);
    cpu->BranchKind = 255;
    cpu->LogBits = 0;
    TCpuStatus st;
    if (Versioned && (e->Head[kInsnFlags] & kInsnDirect)) {
      if constexpr (Granted) {
        TBlockCursor c{block, e, end, version, pending, 0};
        st = RunDirect<MC, false>(cpu, cache, versionWord, modeTag, &c);
        block = c.Block;
        e = c.E;
        end = c.End;
        version = c.Version;
        pending = c.Pending;
        if (st == CPU_DONE) {
          if (cpu->QuietSteps == 0) return leave(kCpuBlockLeft);
          if (e != end) continue;
          // A near branch that went on without branching moved RIP alone.
          if (e[-1].Head[kInsnFlags] & kInsnNearBranch) goto next_block_at_rip;
          goto next_block;
        }
        // The step at `e` answered otherwise: finished here. Its image
        // supersedes every field a step before left unwritten (its kept
        // fields no step of the block set).
        length = e->Head[4];
        pending = e;
      } else {
        // The image supersedes every field a step of the block before left
        // unwritten (as above).
        if constexpr (Unwritten)
          pending = e;
        else
          ApplyDecodeImage(cpu, e, e->Bytes);
        st = reinterpret_cast<TCpuDirectHandler>(reinterpret_cast<void (*)()>(e->Handler))(cpu, e);
      }
      // The commonest answer first: a plain step, then a branch (or a
      // plain step that stored into the code page: the next step's check
      // of the block's version sees it).
      if (CPU_LIKELY(st == CPU_DONE)) {
        st = CpuFinishDirectStep<MC>(cpu, CPU_DONE, e->Head[kInsnCost], length);
      } else if (CPU_LIKELY(st != kCpuDirectDeclined)) {
        st = CpuFinishDirectStep<MC>(cpu, st == kCpuDirectCodeStored ? TCpuStatus{CPU_DONE} : st,
                                     e->Head[kInsnCost], length);
      } else {
        // Its image is in place unless left unwritten (then `pending` is e).
        const bool imaged = pending == nullptr;
        pending = nullptr;
        st = CpuFinishStep<MC>(cpu, imaged ? RunDeclined<true>(cpu, e) : RunDeclined<false>(cpu, e),
                               e->Head[kInsnCost], length);
        if (Granted && CPU_UNLIKELY(cpu->QuietSteps == 0)) return grantEnded(st);
      }
    } else {
      pending = nullptr;
      ApplyDecoded(cpu, e, Versioned ? e->Bytes : host);
      st = CpuExecuteStep<MC>(cpu, e->Handler, e->Head[kInsnCost], length);
      if (Granted && CPU_UNLIKELY(cpu->QuietSteps == 0)) return grantEnded(st);
    }
    cpu->LastStatus = st;
    host += length;
    // A granted run has steps left at every step's start (direct steps take
    // none but their own; see grantEnded for the others): it leaves when
    // they are used up.
    if (CPU_LIKELY(st == CPU_DONE) && (Granted || cpu->QuietSteps != 0)) {
      // The commonest step: a plain one the client lets go by (the callback
      // would have answered the status and changed nothing).
      if (--cpu->QuietSteps == 0 && Granted) return leave(kCpuBlockLeft);
      if (CPU_LIKELY(++e != end)) continue;
      // A near branch that went on without branching (its condition not
      // met) moved RIP alone, as when it branches.
      if (e[-1].Head[kInsnFlags] & kInsnNearBranch) goto next_block_at_rip;
      goto next_block;
    }
    {
      // Whether the step callback was called and may have moved anything,
      // and where the step left RIP.
      bool loud = false;
      std::uint64_t stepRip = 0;
      if ((Granted || cpu->QuietSteps != 0) && st <= CPU_BRANCH) {
        if (--cpu->QuietSteps == 0 && Granted) return leave(kCpuBlockLeft);
      } else {
        stepRip = cpu->Rip;
        // A granted direct step comes here only after a trap; one whose
        // callback promised not to read its fields goes on unwritten.
        if constexpr (Granted) writePending();
        const std::uint8_t answer = cpu->OnStep(cpu, st);
        if (CPU_UNLIKELY(answer >= CPU_STEP_STOP && answer <= CPU_STEP_SWITCH)) return leave(answer);
        loud = (*quietWord & quietMask) != 0;
      }
      if (st != CPU_DONE) {
        // As in the run loop: the machine's own work after faults,
        // interrupts and system calls may unmap or re-protect the cached
        // code page.
        if (CPU_UNLIKELY(st > CPU_BRANCH)) {
          cpu->CodePageBase = CPU_NO_CODE_PAGE;
          return leave(kCpuBlockLeft);
        }
        if (st == CPU_BRANCH) {
          // After a near branch, while the step callback keeps its promise
          // (or was not called), only RIP moved.
          if ((e->Head[kInsnFlags] & kInsnNearBranch) && !loud) goto next_block_at_rip;
          goto next_block;
        }
      }
      if (++e == end) {
        if ((e[-1].Head[kInsnFlags] & kInsnNearBranch) && !loud) goto next_block_at_rip;
        goto next_block;
      }
      // The step callback may have moved anything.
      if (loud && CPU_UNLIKELY((moved() | (cpu->Rip ^ stepRip)) != 0)) return leave(kCpuBlockLeft);
    }
    continue;
  next_block:
    // The run loop's own test for entering a block: the fast start open,
    // the code page cached, and a current block at RIP.
    if (CPU_UNLIKELY(moved() != 0)) return leave(kCpuBlockLeft);
  next_block_at_rip:
    writePending();
    // The step callback granted steps: the granted run takes over.
    if (Versioned && !Granted && CPU_UNLIKELY(cpu->QuietSteps != 0)) return kCpuBlockLeft;
    {
      // On the page the client serves (it may have dropped it while the
      // branch read or wrote memory) and the one the block ran on.
      if (cpu->CodePageBase != page) return leave(kCpuBlockLeft);
      const TCpuBlock* n = BlockAtRip<MC>(cpu, cache, page, modeTag, versionWord);
      if (!n || n->VersionWord != cpu->CodePageVersion) return leave(kCpuBlockLeft);
      block = n;
      host = n->Host;
      version = n->Version;
      e = n->Insn;
      end = e + n->Count;
    }
  }
}

// The block run of a client whose step callback is called after every step
// and promised to read no decode field (TCpuContext::StepIgnoresDecode),
// with no steps granted; the caller has found the block current and the
// fast start open. A block that begins with a run of direct instructions
// long enough to pay for the entry (or wholly direct) runs in RunDirect,
// which goes on from block to block while the callback lets it. Where that
// run stops, the run loop takes over: each stop is a point another block
// may begin at. Any other block runs in CpuRunBlock.
template <int MC>
__attribute__((noinline)) std::uint8_t CpuRunHookedBlock(TCpuContext* cpu, const TCpuCodeCache* cache,
                                                         const TCpuBlock* b) {
  const TCpuBlockInsn* const first = b->Insn;
  const unsigned run = first->Head[kInsnDirectRun];
  bool direct = run >= 4 || (run != 0 && run == b->Count);
  if constexpr (MC != 2) direct = direct && CpuWithinCsLimit(cpu, cpu->Rip, first->Head[kInsnLength]);
  if (!direct) return CpuRunBlock<MC, TCpuBlockRun::Unwritten>(cpu, cache, b);
  const auto [quietWord, quietMask] = StepQuiet(cpu);
  TBlockCursor c{b, first, first + b->Count, b->Version, nullptr, 0};
  TCpuStatus st =
      RunDirect<MC, true>(cpu, cache, b->VersionWord, b->ModeTag, &c, quietWord, quietMask);
  if (st == CPU_DONE) {
    if (c.Pending) WriteDecodeImage(cpu, c.Pending);
    return c.Answer ? c.Answer : std::uint8_t(kCpuBlockLeft);
  }
  // The step at c.E answered otherwise (declined, or a branch RunDirect
  // does not follow): finished here as CpuRunBlock finishes it, its image
  // superseding the fields the steps before left unwritten.
  const TCpuBlockInsn* const e = c.E;
  const unsigned length = e->Head[kInsnLength];
  if (st == kCpuDirectDeclined) {
    st = CpuFinishStep<MC>(cpu, RunDeclined<false>(cpu, e), e->Head[kInsnCost], length);
  } else {
    WriteDecodeImage(cpu, e);
    st = CpuFinishDirectStep<MC>(cpu, st, e->Head[kInsnCost], length);
  }
  return CallBackAndLeave(cpu, st);
}

// One step of the recorded instruction `e`, as CpuRunBlock takes it on a
// versioned page.
template <int MC>
__attribute__((noinline)) TCpuStatus CpuReplayStep(TCpuContext* cpu, const TCpuBlockInsn* e) {
  cpu->BranchKind = 255;
  cpu->LogBits = 0;
  const unsigned length = e->Head[kInsnLength];
  const std::uint32_t cost = e->Head[kInsnCost];
  if (e->Head[kInsnFlags] & kInsnDirect) {
    ApplyDecodeImage(cpu, e, e->Bytes);
    const TCpuStatus st =
        reinterpret_cast<TCpuDirectHandler>(reinterpret_cast<void (*)()>(e->Handler))(cpu, e);
    if (CPU_LIKELY(st != kCpuDirectDeclined))
      return CpuFinishDirectStep<MC>(cpu, st == kCpuDirectCodeStored ? TCpuStatus{CPU_DONE} : st, cost, length);
    return CpuFinishStep<MC>(cpu, RunDeclined<true>(cpu, e), cost, length);
  }
  ApplyDecoded(cpu, e, e->Bytes);
  return CpuExecuteStep<MC>(cpu, e->Handler, cost, length);
}

// The block runs of each mode class, for the run loop.
#define CPU_BLOCK_RUNS(MC)                                                                              \
  template std::uint8_t CpuRunBlock<MC, TCpuBlockRun::Compared>(TCpuContext*, const TCpuCodeCache*,    \
                                                                const TCpuBlock*);                     \
  template std::uint8_t CpuRunBlock<MC, TCpuBlockRun::Versioned>(TCpuContext*, const TCpuCodeCache*,   \
                                                                 const TCpuBlock*);                    \
  template std::uint8_t CpuRunBlock<MC, TCpuBlockRun::Granted>(TCpuContext*, const TCpuCodeCache*,     \
                                                               const TCpuBlock*);                      \
  template std::uint8_t CpuRunHookedBlock<MC>(TCpuContext*, const TCpuCodeCache*, const TCpuBlock*);  \
  template TCpuStatus CpuReplayStep<MC>(TCpuContext*, const TCpuBlockInsn*);
CPU_BLOCK_RUNS(0)
CPU_BLOCK_RUNS(1)
CPU_BLOCK_RUNS(2)
#undef CPU_BLOCK_RUNS
