// The code cache: the decoded blocks a run keeps (their records and the
// cache that holds them), kept current as their pages change, and replayed
// (cpu_block_run.cpp). The run loop (cpu_run.cpp) records blocks
// (cpu_block_record.h) and enters kept ones; cpu_code_cache.cpp makes and
// empties the cache.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cpu/cpu_block.h"
#include "cpu/cpu_internal.h"
#include "cpu/cpu_step.h"

// ---------------------------------------------------------------------------
// Decoded blocks.
//
// Decoding is a pure function of the instruction's bytes and the mode: the
// prefixes, opcode row, ModRM fields, immediate, length and default segment
// depend on nothing else, and the effective address depends on the registers
// (and RIP) only through the recipe kept with the instruction. A block is a
// straight run of instructions of one code page, recorded as they first run
// and kept in the client's cache under the host address of its first byte
// and the mode. It is reused while the bytes it was decoded from are
// unchanged: on a versioned page (TCpuContext::CodePageVersion, the client's
// promise) while the page's version word holds the value the block was
// recorded under, with no look at the bytes; on other pages, by comparing
// each instruction's bytes with the live page before it runs.
//
// A block is entered only where an ordinary step would take the fast start.
// Before each later instruction the executor makes sure that nothing else a
// step depends on has moved: RIP and the CS base and limit, the mode, the
// cached code page, the cache itself (not flushed under it), and every
// reason for the slow start of a step (trap and resume flags, breakpoints,
// a resumed string instruction, the fetch log, fast fetch off). While the
// step callback promises to leave the processor alone (StepQuietWord) only
// what the instruction itself may have changed is checked, the code's
// version or bytes: instructions that may change the rest with a status
// that goes on (POPF, moves to control and debug registers, WRMSR, the
// descriptor-table group) end their block. A failed check leaves the block
// before the instruction and the ordinary step takes it from there, so
// every step leaves the state the ordinary step would.
//
// Only instructions read whole from the cached page at step start, at most
// 0xFF0 bytes into it (the 16 bytes a step copies into InstructionBytes
// then all come from the page), and decoded the same way whatever the
// options say, are recorded: none with a LOCK prefix (CPU_OPT_IGNORE_LOCK),
// no repeated string instruction (CPU_OPT_STOP_AT_REP).
struct TCpuBlock {
  const std::uint8_t* Host;          // host address of the first byte; null: empty slot
  const std::uint64_t* VersionWord;  // null: an unversioned page
  // Renewed where the page changed elsewhere (CpuRenewBlock).
  mutable std::uint64_t Version;
  const TCpuBlockInsn* Insn;         // its first instruction, in the cache's Insns
  std::uint8_t Count;
  std::uint8_t ModeTag;              // Mode + 1
  std::uint16_t Span;                // the bytes of its instructions, from Host on
  // The blocks that last followed this one in a granted run, after its
  // last instruction went on (0) and after it branched (1), or null: where
  // the next block is looked for first.
  mutable const TCpuBlock* Next[2];
  // Next[way] as found at RIP LinkRip[way] by the RunDirect of link epoch
  // LinkEpoch[way] (0: none). Within one RunDirect the block at an address
  // stays the same, so that RunDirect takes it again without looking
  // (RunNextBlock).
  mutable std::uint64_t LinkRip[2];
  mutable std::uint64_t LinkEpoch[2];
};

struct TCpuCodeCache {
  static constexpr unsigned kBlockSlots = 4096;  // a power of two
  static constexpr unsigned kInsnSlots = 16384;
  static constexpr unsigned kMaxBlockInsns = 64;  // their costs' sum fits 16 bits
  TCpuBlock Blocks[kBlockSlots];
  // One bit per block slot ever filled since the slots were last cleared:
  // clearing then writes only those, so that a cache whose code used a few
  // slots never touches the pages of the others.
  std::uint64_t FilledSlots[kBlockSlots / 64];
  TCpuBlockInsn Insns[kInsnSlots];
  std::uint32_t InsnUsed;
  // Counts the flushes: a block being run or recorded is only trusted while
  // no flush (from a nested run on the same cache) took its instructions.
  std::uint64_t Flushes;
  // Steps whose direct handler declined them.
  std::uint64_t DirectDeclined;
  // The link epoch of the latest RunDirect (TCpuBlock::LinkEpoch): one
  // more for every RunDirect, so it never comes round again.
  std::uint64_t LinkEpoch;
};
static_assert(TCpuCodeCache::kMaxBlockInsns * 0xFF <= 0xFFFF, "a block's cost sum fits 16 bits");

// The decode fields the blocks replay in bulk lie side by side.
constexpr std::size_t kCpuDecodeHeadOffset = offsetof(TCpuContext, Prefixes);
static_assert(offsetof(TCpuContext, PrefixCount) == kCpuDecodeHeadOffset + 2 &&
              offsetof(TCpuContext, ImmSize) == kCpuDecodeHeadOffset + 3 &&
              offsetof(TCpuContext, Length) == kCpuDecodeHeadOffset + 4 &&
              offsetof(TCpuContext, AddressSize) == kCpuDecodeHeadOffset + 5 &&
              offsetof(TCpuContext, ModRmReg) == kCpuDecodeHeadOffset + 6 &&
              offsetof(TCpuContext, ModRmRm) == kCpuDecodeHeadOffset + 7 &&
              offsetof(TCpuContext, Segment) == kCpuDecodeHeadOffset + 8 &&
              offsetof(TCpuContext, OperandSize) == kCpuDecodeHeadOffset + 9,
              "decode fields Prefixes..OperandSize must be contiguous");
// Immediate and the 16 bytes from Prefixes (the fields to OperandSize and
// padding) form one 24-byte image.
static_assert(offsetof(TCpuContext, Immediate) + 8 == kCpuDecodeHeadOffset &&
                  offsetof(TCpuContext, InstructionBytes) >= kCpuDecodeHeadOffset + 16,
              "Immediate and Prefixes..OperandSize form one image followed by padding");
constexpr std::size_t kCpuDecodeImageOffset = offsetof(TCpuContext, Immediate);

CPU_INLINE std::uint64_t CpuLoad64(const void* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

CPU_INLINE unsigned CpuBlockSlot(const std::uint8_t* host) {
  const auto h = std::uint64_t(reinterpret_cast<std::uintptr_t>(host));
  return unsigned((h * 0x9E3779B97F4A7C15ULL) >> 52) & (TCpuCodeCache::kBlockSlots - 1);
}
static_assert(TCpuCodeCache::kBlockSlots == 4096, "CpuBlockSlot takes 12 bits");

// The masks of an instruction's bytes within its two 8-byte words, by
// length (1 to 15): looked up, since a renewed block compares every
// instruction it holds at each store of code into its page.
struct TCpuLengthMasks {
  std::uint64_t Low, High;
};
constexpr auto kCpuLengthMasks = [] {
  std::array<TCpuLengthMasks, 16> m{};
  for (unsigned len = 0; len < 16; ++len) {
    m[len].Low = len >= 8 ? ~0ULL : (1ULL << (8 * len)) - 1;
    m[len].High = len > 8 ? (1ULL << (8 * (len - 8))) - 1 : 0;
  }
  return m;
}();

// The live bytes at `host` differ from the instruction's.
CPU_INLINE bool CpuBytesDiffer(const std::uint8_t* host, const TCpuBlockInsn* e) {
  const TCpuLengthMasks& m = kCpuLengthMasks[e->Head[4] & 15];  // Length: 1 to 15
  return (((CpuLoad64(host) ^ CpuLoad64(e->Bytes)) & m.Low) |
          ((CpuLoad64(host + 8) ^ CpuLoad64(e->Bytes + 8)) & m.High)) != 0;
}

// Whether the one change of b's page since the block's version is the
// last store the context noted (TCpuContext::CodeStoreWord: from the
// block's version to `version`, which the page's word now holds) and that
// store lies outside the block's bytes: then the block holds the page's
// code under `version` without a look at its bytes.
CPU_INLINE bool CpuStoreMissedBlock(const TCpuContext* cpu, const TCpuBlock* b,
                                    std::uint64_t version) {
  if (b->VersionWord != cpu->CodeStoreWord || b->Version != cpu->CodeStoreFrom ||
      version != cpu->CodeStoreTo)
    return false;
  const auto store = reinterpret_cast<std::uintptr_t>(cpu->CodeStoreHost);
  const auto first = reinterpret_cast<std::uintptr_t>(b->Host);
  return store + cpu->CodeStoreSize <= first || store >= first + b->Span;
}

// Empties the cache: its blocks and the instruction slots they hold.
void CpuFlushCodeCache(TCpuCodeCache* cache);

// ---------------------------------------------------------------------------
// Keeping blocks current. These routines are compiled into each file that
// calls them (the run loop with its recording, the replay) as that file's
// own: the compiler then knows which registers each of them leaves alone,
// and the run loop's step saves none around a call that it need not.

namespace {

// The cached code page, which holds RIP, changed since the client last
// served it (its word is even: a store of the code's own, as a decryptor
// writing the bytes that follow it). The client marks it for kept code
// again only when it next serves it: served now as the next step's first
// fetch would be, so that the code kept from it can be renewed and
// recorded instead of decoded afresh step by step. Answers whether the
// page is still the one cached, marked again; otherwise it is dropped, for
// the ordinary fetch.
[[maybe_unused]] bool CpuServeCodePageAgain(TCpuContext* cpu) {
  const std::uint64_t page = cpu->CodePageBase;
  const std::uint8_t* const host = cpu->CodePage;
  const std::uint64_t* const word = cpu->CodePageVersion;
  std::uint8_t first;
  if (CpuFetchCode(cpu, 1, &first, 0) == CPU_DONE && cpu->CodePageBase == page &&
      cpu->CodePage == host && cpu->CodePageVersion == word && (*word & 1))
    return true;
  cpu->CodePageBase = CPU_NO_CODE_PAGE;
  return false;
}

// A kept block of a page that changed since the block was decoded (its
// word holds another value) is renewed where the page is marked for kept
// code again (an odd value) and every byte of the block is as it was: the
// decode depends on nothing else (the mode is the block's tag). Code that
// rewrites bytes of its own page elsewhere than in its loop keeps the
// loop's blocks. Where the one change since the block's version is the
// last store the context noted and that store lies outside the block's
// bytes (CpuStoreMissedBlock), those bytes are as they were without a look.
// Answers whether the block now holds the page's version.
[[maybe_unused]] bool CpuRenewBlock(const TCpuContext* cpu, const TCpuBlock* b) {
  const std::uint64_t version = *b->VersionWord;
  if (!(version & 1)) return false;
  if (CpuStoreMissedBlock(cpu, b, version)) {
    b->Version = version;
    return true;
  }
  const std::uint8_t* host = b->Host;
  const TCpuBlockInsn* e = b->Insn;
  for (const TCpuBlockInsn* end = e + b->Count; e != end; ++e) {
    if (CpuBytesDiffer(host, e)) return false;
    host += e->Head[kInsnLength];
  }
  b->Version = version;
  return true;
}

// CpuRenewBlock for a block of the cached code page, which holds RIP: a
// page that changed since the client last served it (an even word) is
// served again first (CpuServeCodePageAgain).
[[maybe_unused]] bool CpuRenewServedBlock(TCpuContext* cpu, const TCpuBlock* b) {
  return ((*b->VersionWord & 1) || CpuServeCodePageAgain(cpu)) && CpuRenewBlock(cpu, b);
}

}  // namespace

// ---------------------------------------------------------------------------
// Replay (cpu_block_run.cpp).

// Answers of CpuRunBlock besides the step answers that end CpuRun.
enum : std::uint8_t {
  kCpuBlockLeft = 0,        // the block ended or was left after at least one step
  kCpuBlockNotEntered = 1,  // its first instruction did not pass: take an ordinary step
};

// How a block run takes its steps (CpuRunBlock).
enum class TCpuBlockRun : std::uint8_t {
  // A block of an unversioned page: each instruction's bytes are compared
  // with the live page before it runs.
  Compared,
  // A block of a versioned page: its version is checked before each step,
  // and every step writes its decode fields.
  Versioned,
  // As Versioned, for a step callback that promised to read no decode
  // field (TCpuContext::StepIgnoresDecode): a direct step leaves them
  // unwritten.
  Unwritten,
  // As Unwritten, entered with steps granted (QuietSteps above 0): until
  // the grant runs out no plain step calls the step callback.
  Granted,
};

// Runs the steps of the kept block `b` and of the blocks that follow it on
// the page, as long as nothing the next step depends on moved but RIP; the
// caller has found the block current and the fast start open. Answers a
// step answer that ends CpuRun, kCpuBlockLeft, or kCpuBlockNotEntered.
template <int MC, TCpuBlockRun Kind>
std::uint8_t CpuRunBlock(TCpuContext* cpu, const TCpuCodeCache* cache, const TCpuBlock* b);
// The block run of a step callback that is called after every step and
// promised to read no decode field, with no steps granted.
template <int MC>
std::uint8_t CpuRunHookedBlock(TCpuContext* cpu, const TCpuCodeCache* cache, const TCpuBlock* b);

// The first instruction of a kept block that went stale, where its bytes
// at `host` are as they were recorded and it lies within the CS limit: one
// step of it runs as a fresh decode of those bytes would, from the record.
template <int MC>
CPU_INLINE const TCpuBlockInsn* CpuReplayableFirst(const TCpuContext* cpu, const TCpuBlock* b,
                                                   const std::uint8_t* host) {
  const TCpuBlockInsn* e = b->Insn;
  if constexpr (MC != 2) {
    if (!CpuWithinCsLimit(cpu, cpu->Rip, e->Head[kInsnLength])) return nullptr;
  }
  return CpuBytesDiffer(host, e) ? nullptr : e;
}

// One step of the recorded instruction `e` (CpuReplayableFirst), as a
// block run takes it on a versioned page.
template <int MC>
TCpuStatus CpuReplayStep(TCpuContext* cpu, const TCpuBlockInsn* e);
