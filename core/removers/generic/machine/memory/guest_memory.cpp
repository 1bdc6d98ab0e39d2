// Guest memory access: the processor's callbacks and the bulk routines.
//
// The callbacks are the hot path of emulation: an access inside one page
// whose frame is present and which is not special costs one cached leaf
// lookup, one state test and a fixed-size copy. Everything else goes through
// one page walk shared by all routines.
#include "machine/memory/guest_memory.h"

#include <cstring>

#include "platform/win_constants.h"
#include "machine/machine.h"
#include "machine/memory/page_table.h"
#include "machine/processes/process.h"
#include "machine/memory/section_pages.h"
#include "runtime/stream.h"

#define EMU_LIKELY(x) __builtin_expect(!!(x), 1)
#define EMU_UNLIKELY(x) __builtin_expect(!!(x), 0)

namespace {

inline TEmuPageTable* TableOf(TCpuContext* cpu) {
  return static_cast<TEmuPageTable*>(cpu->AddressSpace);
}

inline void SmallCopy(void* dst, const void* src, std::uint64_t n) {
  switch (n) {
    case 1: std::memcpy(dst, src, 1); break;
    case 2: std::memcpy(dst, src, 2); break;
    case 4: std::memcpy(dst, src, 4); break;
    case 8: std::memcpy(dst, src, 8); break;
    case 10: std::memcpy(dst, src, 10); break;
    case 16: std::memcpy(dst, src, 16); break;
    default: std::memcpy(dst, src, n); break;
  }
}

// The state of a page that the write fast path accepts.
constexpr std::uint32_t kFastWriteTest = EMU_PAGE_HAS_FRAME | EMU_PAGE_WRITE | EMU_PAGE_SPECIAL |
                                         EMU_PAGE_GUARD | EMU_PAGE_COPY_ON_WRITE |
                                         EMU_PAGE_SHARED_WITH_SECTION | EMU_PAGE_CODE;
constexpr std::uint32_t kFastWriteState = EMU_PAGE_HAS_FRAME | EMU_PAGE_WRITE;

// The frame of a page watched for code whose stores may keep it watched,
// each giving the frame a new version (EmuWriteGuestMemory, and the
// processor's own through its direct page), or null: a frame this entry
// alone maps and serves, as WatchCodePage watches it, written by the fast
// path (state `state` passes the write test but for the code mark).
inline TEmuPageFrame* StoreKeepsWatched(const TEmuPageEntry* e, std::uint32_t state) {
  TEmuPageFrame* f = e->Frame;
  if ((state & kFastWriteTest) != (kFastWriteState | EMU_PAGE_CODE) || !f ||
      f->Data != e->HostData || f->RefCount != 1)
    return nullptr;
  return f;
}

// Hands the page a fast path has just served to the processor, which then
// reads it (and writes it, where a write would change nothing more: the
// page is dirty and passes the write test) itself while its state word
// stays `state`, the word as the access left it. A dirty page watched for
// code whose stores keep it watched is offered for the processor's own
// stores, which give its frame a new version from the pool's counter. The
// entry, its host address field and the frame of such a page (which goes
// only with a change of the entry's state) live as long as the page table.
inline void OfferDirectPage(TCpuContext* cpu, std::uint64_t address, TEmuPageEntry* e,
                            std::uint32_t state) {
  // A hook in front of either callback sees every access.
  if (cpu->ReadData != EmuReadGuestMemory || cpu->WriteData != EmuWriteGuestMemory) return;
  cpu->DirectPagesUsed = 1;
  TCpuDirectPage* d = CpuDirectSlot(cpu, address);
  const std::uint64_t tag = (address & ~EMU_PAGE_MASK) | 1;
  d->ReadTag = tag;
  d->WriteTag = (state & kFastWriteTest) == kFastWriteState && (state & EMU_PAGE_DIRTY) ? tag : 0;
  d->State = &e->State;
  d->Host = &e->HostData;
  d->ExpectState = state;
  d->CodeVersion = nullptr;
  d->CodeHost = nullptr;
  if (EMU_UNLIKELY(state & EMU_PAGE_CODE) && (state & EMU_PAGE_DIRTY)) {
    if (TEmuPageFrame* f = StoreKeepsWatched(e, state)) {
      d->CodeVersion = &f->CodeVersion;
      d->CodeHost = f->Data;
      cpu->CodeVersionCounter = &TableOf(cpu)->Pool->LastCodeVersion;
    }
  }
}

// The page's bytes are about to change: the code kept from its frame goes
// (a new version), and the code mark with it, so that later stores to the
// page take the fast path until a fetch watches it again.
inline void ForgetKeptCode(TEmuPageTable* table, TEmuPageEntry* e) {
  e->State &= ~EMU_PAGE_CODE;
  if (e->Frame) EmuNewCodeVersion(table->Pool, e->Frame);
}

// Access rights a routine needs (any one of them); 0 = the page must exist.
enum : std::uint32_t {
  kNeedAny = EMU_PAGE_ACCESS,
  kNeedWrite = EMU_PAGE_WRITE,
  kNeedNothing = 0,
};

// What a walk does at each page.
struct TWalkKind {
  std::uint32_t Need;
  bool Write;    // copy-on-write split, dirty bit, write error codes
  bool Special;  // shared user page and guard pages are checked
  bool Quiet;    // a failure leaves CR2 and ErrorCode alone
};

constexpr TWalkKind kReadWalk{kNeedAny, false, true, false};
constexpr TWalkKind kReadPlain{kNeedAny, false, false, false};
constexpr TWalkKind kWriteWalk{kNeedWrite, true, true, false};
constexpr TWalkKind kWritePlain{kNeedWrite, true, false, false};

// A failed access is reported as a write when it is one, or when the
// processor reads for a write (the first half of a read-modify-write).
inline bool ReportsWrite(const TCpuContext* cpu, const TWalkKind& kind) {
  return kind.Write || cpu->ReadForWrite;
}

inline TCpuStatus PageFault(TCpuContext* cpu, const TWalkKind& kind, std::uint64_t address,
                            std::uint32_t errorCode) {
  if (!kind.Quiet) {
    cpu->Cr[2] = address;
    cpu->ErrorCode = errorCode;
  }
  return CPU_FAULT_PF;
}

// The host address of the guest byte at `address` for an access of `kind`
// that began at `start`; null with *status set when the page refuses.
__attribute__((noinline)) std::uint8_t* ResolvePage(TCpuContext* cpu, std::uint64_t address,
                                                    std::uint64_t start, const TWalkKind& kind,
                                                    std::uint32_t need, TCpuStatus* status,
                                                    TEmuPageEntry** entryOut) {
  TEmuPageTable* table = TableOf(cpu);
  const std::uint64_t page = address & ~EMU_PAGE_MASK;
  TEmuPageEntry* e = EmuFindPageEntry(table, address);
  if (!e || e->State == 0) {
    *status = PageFault(cpu, kind, address, ReportsWrite(cpu, kind) ? 3 : 1);
    return nullptr;
  }
  if (kind.Special && (e->State & (EMU_PAGE_SPECIAL | EMU_PAGE_GUARD))) {
    const TCpuStatus st = EmuCheckSpecialPage(cpu, e, page);
    if (st) {
      if (!kind.Quiet) {
        cpu->Cr[2] = start;
        cpu->ErrorCode = 0;
      }
      *status = st;
      return nullptr;
    }
  }
  if (need && !(e->State & need)) {
    *status = PageFault(cpu, kind, address, ReportsWrite(cpu, kind) ? 2 : 1);
    return nullptr;
  }
  std::uint8_t* data = e->HostData;
  if (!(e->State & EMU_PAGE_HAS_FRAME) || !data) {
    data = EmuFaultInPage(static_cast<TEmuProcess*>(cpu->Process), e, page);
    if (!data) {
      *status = PageFault(cpu, kind, address, ReportsWrite(cpu, kind) ? 3 : 1);
      return nullptr;
    }
  }
  if (kind.Write) {
    // Decoded code of this frame goes before its bytes can change.
    if (e->State & EMU_PAGE_CODE) ForgetKeptCode(table, e);
    if (e->State & (EMU_PAGE_COPY_ON_WRITE | EMU_PAGE_SHARED_WITH_SECTION)) {
      const std::uint8_t* before = data;
      data = EmuSplitSharedPage(table, e);
      if (!data) {
        *status = PageFault(cpu, kind, address, 2);
        return nullptr;
      }
      if (data != before && cpu->CodePageBase == page) cpu->CodePageBase = CPU_NO_CODE_PAGE;
    }
    e->State |= EMU_PAGE_ACCESSED | EMU_PAGE_DIRTY;
  } else {
    e->State |= EMU_PAGE_ACCESSED;
  }
  if (entryOut) *entryOut = e;
  return data + (address & EMU_PAGE_MASK);
}

// The code version of the page an instruction fetch caches, or null when
// the processor must compare the bytes of the code it keeps instead. A
// version can be promised only where every write that can reach the frame
// takes the walk: a frame this entry alone maps, or an image page still
// shared copy-on-write with a section that is not shared (every mapping of
// it copies the frame before its first write). The entry is marked so that
// its writes leave the fast path.
inline const std::uint64_t* WatchCodePage(TEmuPageEntry* e) {
  TEmuPageFrame* f = e->Frame;
  if (!f || f->Data != e->HostData) return nullptr;
  const auto* section = static_cast<const TEmuImageSection*>(e->SectionHeader);
  const bool sharedCopy = (e->State & EMU_PAGE_SHARED_WITH_SECTION) &&
                          (e->State & EMU_PAGE_KIND) == EMU_PAGE_IMAGE && section &&
                          !(section->Characteristics & 0x10000000);
  if (f->RefCount != 1 && !sharedCopy) return nullptr;
  f->CodeVersion |= 1;
  e->State |= EMU_PAGE_CODE;
  return &f->CodeVersion;
}

// The processor caches the page a fetch served at `address`, watched for
// kept code where its frame can promise a version.
inline void CacheCodePage(TCpuContext* cpu, std::uint64_t address, TEmuPageEntry* e) {
  cpu->CodePageBase = address & ~EMU_PAGE_MASK;
  cpu->CodePage = e->HostData;
  cpu->CodePageVersion = WatchCodePage(e);
}

inline std::uint64_t PieceAt(std::uint64_t address, std::uint64_t remaining) {
  const std::uint64_t room = EMU_PAGE_SIZE - (address & EMU_PAGE_MASK);
  return remaining < room ? remaining : room;
}

inline void Charge(TCpuContext* cpu, std::uint64_t pages) {
  if (pages && cpu->Machine) EmuChargeBulkPages(static_cast<TEmuMachine*>(cpu->Machine), pages);
}

// Fetch needs execute, or any access while no-execute is off.
inline std::uint32_t FetchNeed(const TCpuContext* cpu) {
  return (cpu->Msr[CPU_MSR_EFER].Value & 0x800) ? EMU_PAGE_EXECUTE : EMU_PAGE_ACCESS;
}

// A page that a fetch's walk serves as it stands, and caches: it has its
// frame, the fetch may read it, and it is checked on no touch.
inline bool FetchServesAsItStands(const TCpuContext* cpu, const TEmuPageEntry* e) {
  const std::uint32_t s = e->State;
  return (s & EMU_PAGE_HAS_FRAME) && e->HostData && (s & FetchNeed(cpu)) &&
         !(s & (EMU_PAGE_SPECIAL | EMU_PAGE_GUARD));
}

// The bulk routines walk a guest range a piece at a time, a piece never
// crossing a page, resolve each piece's page for their access and charge the
// machine the pages they resolved (the refused one too). A walk stops at the
// first page refused, whose status it returns, or where `piece` returns
// false, and returns CPU_DONE.

// One range: piece(host, guest address, length). A refusal of a special
// page is reported at the start of the range.
template <typename Piece>
TCpuStatus WalkGuestRange(TCpuContext* cpu, std::uint64_t address, std::uint64_t size,
                          const TWalkKind& kind, std::uint32_t need, Piece&& piece) {
  std::uint64_t done = 0, pages = 0;
  TCpuStatus st = CPU_DONE;
  while (done < size) {
    const std::uint64_t a = address + done;
    const std::uint64_t n = PieceAt(a, size - done);
    std::uint8_t* p = ResolvePage(cpu, a, address, kind, need, &st, nullptr);
    ++pages;
    if (!p || !piece(p, a, n)) break;
    done += n;
  }
  Charge(cpu, pages);
  return st;
}

// Two ranges of the same size, walked side by side, each in the address
// space of its own processor context: piece(first host, second host,
// offset, length), a piece within one page of each range. The pages are
// counted once per piece and charged through the second context.
template <typename Piece>
TCpuStatus WalkGuestRangePair(TCpuContext* firstCpu, std::uint64_t first, const TWalkKind& firstKind,
                              std::uint32_t firstNeed, TCpuContext* secondCpu, std::uint64_t second,
                              const TWalkKind& secondKind, std::uint32_t secondNeed,
                              std::uint64_t size, Piece&& piece) {
  std::uint64_t done = 0, pages = 0;
  TCpuStatus st = CPU_DONE;
  while (done < size) {
    const std::uint64_t a = first + done, b = second + done;
    std::uint64_t n = PieceAt(a, size - done);
    n = PieceAt(b, n);
    std::uint8_t* pa = ResolvePage(firstCpu, a, a, firstKind, firstNeed, &st, nullptr);
    ++pages;
    if (!pa) break;
    std::uint8_t* pb = ResolvePage(secondCpu, b, b, secondKind, secondNeed, &st, nullptr);
    if (!pb || !piece(pa, pb, done, n)) break;
    done += n;
  }
  Charge(secondCpu, pages);
  return st;
}

__attribute__((noinline)) TCpuStatus ReadSlow(TCpuContext* cpu, std::uint64_t address,
                                              std::uint64_t size, void* buffer) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::uint64_t done = 0;
  TCpuStatus st = CPU_DONE;
  while (done < size) {
    const std::uint64_t a = address + done;
    const std::uint64_t n = PieceAt(a, size - done);
    TEmuPageEntry* e = nullptr;
    std::uint8_t* p = ResolvePage(cpu, a, address, kReadWalk, kNeedAny, &st, &e);
    if (!p) return st;
    SmallCopy(out + done, p, n);
    if (done == 0) {
      cpu->LastReadHost = p;
      cpu->LastReadPageFlags = &e->State;
    }
    done += n;
  }
  cpu->NoDirectWrite = std::uint8_t((cpu->NoDirectWrite & ~1u) | (done > PieceAt(address, size)));
  return CPU_DONE;
}

__attribute__((noinline)) TCpuStatus WriteSlow(TCpuContext* cpu, std::uint64_t address,
                                               std::uint64_t size, const void* data) {
  auto* in = static_cast<const std::uint8_t*>(data);
  std::uint64_t done = 0;
  TCpuStatus st = CPU_DONE;
  while (done < size) {
    const std::uint64_t a = address + done;
    const std::uint64_t n = PieceAt(a, size - done);
    std::uint8_t* p = ResolvePage(cpu, a, address, kWriteWalk, kNeedWrite, &st, nullptr);
    if (!p) return st;
    SmallCopy(p, in + done, n);
    done += n;
  }
  return CPU_DONE;
}

}  // namespace

// ---------------------------------------------------------------------------
// Processor callbacks.

TCpuStatus EmuReadGuestMemory(TCpuContext* cpu, std::uint64_t address, std::uint64_t size,
                              void* buffer) {
  const std::uint64_t offset = address & EMU_PAGE_MASK;
  if (EMU_LIKELY(size <= EMU_PAGE_SIZE - offset)) {
    TEmuPageEntry* e = EmuFindPageEntry(TableOf(cpu), address);
    if (EMU_LIKELY(e != nullptr)) {
      const std::uint32_t s = e->State;
      if (EMU_LIKELY((s & (EMU_PAGE_HAS_FRAME | EMU_PAGE_SPECIAL | EMU_PAGE_GUARD)) ==
                         EMU_PAGE_HAS_FRAME &&
                     (s & EMU_PAGE_ACCESS))) {
        std::uint8_t* p = e->HostData + offset;
        SmallCopy(buffer, p, size);
        e->State = s | EMU_PAGE_ACCESSED;
        cpu->LastReadHost = p;
        cpu->LastReadPageFlags = &e->State;
        cpu->NoDirectWrite &= std::uint8_t(~1u);
        OfferDirectPage(cpu, address, e, s | EMU_PAGE_ACCESSED);
        return CPU_DONE;
      }
    }
  }
  return ReadSlow(cpu, address, size, buffer);
}

TCpuStatus EmuWriteGuestMemory(TCpuContext* cpu, std::uint64_t address, std::uint64_t size,
                               const void* data) {
  const std::uint64_t offset = address & EMU_PAGE_MASK;
  if (EMU_LIKELY(size <= EMU_PAGE_SIZE - offset)) {
    TEmuPageEntry* e = EmuFindPageEntry(TableOf(cpu), address);
    if (EMU_LIKELY(e != nullptr)) {
      const std::uint32_t s = e->State;
      if (EMU_LIKELY((s & kFastWriteTest) == kFastWriteState)) {
        SmallCopy(e->HostData + offset, data, size);
        e->State = s | EMU_PAGE_ACCESSED | EMU_PAGE_DIRTY;
        OfferDirectPage(cpu, address, e, s | EMU_PAGE_ACCESSED | EMU_PAGE_DIRTY);
        return CPU_DONE;
      }
      // A page watched for code and otherwise as above (code that rewrites
      // its own page, as a decryptor does): a frame this entry alone maps
      // stays watched under a new version, the store noted for the code
      // the processor keeps from it, and is offered.
      if (TEmuPageFrame* f = StoreKeepsWatched(e, s)) {
        std::uint8_t* p = e->HostData + offset;
        SmallCopy(p, data, size);
        const std::uint32_t now = s | EMU_PAGE_ACCESSED | EMU_PAGE_DIRTY;
        e->State = now;
        CpuNoteCodeStore(cpu, &f->CodeVersion, &TableOf(cpu)->Pool->LastCodeVersion, p, size);
        OfferDirectPage(cpu, address, e, now);
        return CPU_DONE;
      }
      // Any other: its kept code goes before its bytes change, as the walk
      // does it. The page is not offered: its next fetch watches it again,
      // which brings back the state of a direct read slot filled before
      // this write.
      if ((s & kFastWriteTest) == (kFastWriteState | EMU_PAGE_CODE) && e->Frame) {
        ForgetKeptCode(TableOf(cpu), e);
        e->State |= EMU_PAGE_ACCESSED | EMU_PAGE_DIRTY;
        SmallCopy(e->HostData + offset, data, size);
        return CPU_DONE;
      }
    }
  }
  return WriteSlow(cpu, address, size, data);
}

TCpuStatus EmuReadGuestCode(TCpuContext* cpu, std::uint64_t address, std::uint64_t size,
                            void* buffer) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  // The common case, bytes within one page that has its frame, that a
  // fetch may read and that is checked on no touch: the walk below would
  // only mark it accessed and cache it. A processor serves itself its code
  // page again this way after each store of code that rewrites its page.
  const std::uint64_t offset = address & EMU_PAGE_MASK;
  if (EMU_LIKELY(size <= EMU_PAGE_SIZE - offset)) {
    TEmuPageEntry* e = EmuFindPageEntry(TableOf(cpu), address);
    if (e && FetchServesAsItStands(cpu, e)) {
      e->State |= EMU_PAGE_ACCESSED;
      SmallCopy(out, e->HostData + offset, size);
      CacheCodePage(cpu, address, e);
      return CPU_DONE;
    }
  }
  const TWalkKind kind{FetchNeed(cpu), false, true, false};
  std::uint64_t done = 0;
  TCpuStatus st = CPU_DONE;
  while (done < size) {
    const std::uint64_t a = address + done;
    const std::uint64_t n = PieceAt(a, size - done);
    TEmuPageEntry* e = nullptr;
    std::uint8_t* p = ResolvePage(cpu, a, address, kind, kind.Need, &st, &e);
    if (!p) return st;
    std::memcpy(out + done, p, n);
    done += n;
    // Pages that must be checked on every touch are never cached.
    if (e->State & (EMU_PAGE_SPECIAL | EMU_PAGE_GUARD)) {
      cpu->CodePageBase = CPU_NO_CODE_PAGE;
      cpu->CodePageVersion = nullptr;
    } else {
      CacheCodePage(cpu, a, e);
    }
  }
  return CPU_DONE;
}

bool EmuCodePageStillServes(TCpuContext* cpu) {
  if (cpu->CodePageBase == CPU_NO_CODE_PAGE || !cpu->CodePage) return false;
  TEmuPageEntry* e = EmuFindPageEntry(TableOf(cpu), cpu->CodePageBase);
  if (!e) return false;
  // As EmuReadGuestCode's walk would find it: the frame it cached, a page
  // the fetch may read and would cache, already marked accessed.
  if (!FetchServesAsItStands(cpu, e) || e->HostData != cpu->CodePage ||
      !(e->State & EMU_PAGE_ACCESSED))
    return false;
  // And the version promise as the fetch would give it now: a frame that
  // another mapping shares since gives none, and a frame whose bytes
  // changed gives a new version under the same word (its kept code then
  // does not match).
  return WatchCodePage(e) == cpu->CodePageVersion;
}

namespace {

// EmuAccessGuestMemory page by page through the walk.
__attribute__((noinline)) TCpuStatus AccessSlow(TCpuContext* cpu, std::uint8_t kind,
                                                std::uint64_t address, std::uint64_t size,
                                                void* buffer, std::uint64_t* countOut) {
  const bool write = kind == CPU_ACCESS_WRITE;
  const bool read = kind == CPU_ACCESS_READ || kind == CPU_ACCESS_FETCH;
  const TWalkKind walk{kNeedNothing, write, false, true};
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  std::uint64_t done = 0;
  TCpuStatus st = CPU_DONE;
  while (done < size) {
    const std::uint64_t a = address + done;
    const std::uint64_t n = PieceAt(a, size - done);
    std::uint8_t* p = ResolvePage(cpu, a, address, walk, kNeedNothing, &st, nullptr);
    if (!p) break;
    if (write)
      std::memcpy(p, bytes + done, n);
    else if (read)
      std::memcpy(bytes + done, p, n);
    done += n;
  }
  if (countOut) *countOut = done;
  return done == size ? CPU_DONE : CPU_FAULT_PF;
}

}  // namespace

TCpuStatus EmuAccessGuestMemory(TCpuContext* cpu, std::uint8_t kind, std::uint64_t address,
                                std::uint64_t size, void* buffer, std::uint64_t* countOut) {
  // A read within one page that has its frame (the client's commonest
  // access, such as the code at each stop): what the walk would do.
  if ((kind == CPU_ACCESS_READ || kind == CPU_ACCESS_FETCH) && size != 0 &&
      size <= EMU_PAGE_SIZE - (address & EMU_PAGE_MASK)) {
    TEmuPageEntry* e = EmuFindPageEntry(TableOf(cpu), address);
    if (e && (e->State & EMU_PAGE_HAS_FRAME) && e->HostData) {
      e->State |= EMU_PAGE_ACCESSED;
      std::memcpy(buffer, e->HostData + (address & EMU_PAGE_MASK), size);
      if (countOut) *countOut = size;
      return CPU_DONE;
    }
  }
  return AccessSlow(cpu, kind, address, size, buffer, countOut);
}

TCpuStatus EmuRefusePortAccess(TCpuContext* cpu, std::uint8_t, std::uint16_t, std::uint8_t,
                               void*) {
  cpu->ErrorCode = 0;
  return CPU_FAULT_GP;
}

// ---------------------------------------------------------------------------
// Strings.

namespace {

// Reads guest bytes one at a time, walking a page only when the byte leaves
// the page of the one before.
class TByteReader {
 public:
  explicit TByteReader(TCpuContext* cpu) : Cpu(cpu) {}

  TCpuStatus Get(std::uint64_t address, std::uint8_t* out) {
    const std::uint64_t page = address & ~EMU_PAGE_MASK;
    if (!Data || page != Page) {
      TCpuStatus st = CPU_DONE;
      std::uint8_t* p = ResolvePage(Cpu, address, address, kReadPlain, kNeedAny, &st, nullptr);
      if (!p) return st;
      Data = p - (address & EMU_PAGE_MASK);
      Page = page;
      ++Pages;
    }
    *out = Data[address & EMU_PAGE_MASK];
    return CPU_DONE;
  }

  std::uint64_t Pages = 0;

 private:
  TCpuContext* Cpu;
  std::uint64_t Page = 0;
  const std::uint8_t* Data = nullptr;
};

}  // namespace

TCpuStatus EmuReadGuestString(TCpuContext* cpu, std::uint8_t mode, std::uint64_t address,
                              std::uint32_t bufferBytes, void* buffer, std::uint32_t* countOut) {
  const bool wideIn = mode == EMU_STR_WIDE || mode == EMU_STR_WIDE_TO_NARROW;
  const bool wideOut = mode == EMU_STR_WIDE || mode == EMU_STR_NARROW_TO_WIDE;
  const unsigned inUnit = wideIn ? 2 : 1;
  const unsigned outUnit = wideOut ? 2 : 1;
  const std::uint32_t maxChars = bufferBytes / outUnit;
  auto* out = static_cast<std::uint8_t*>(buffer);
  auto put = [&](std::uint32_t index, std::uint16_t unit) {
    out[index * outUnit] = std::uint8_t(unit);
    if (outUnit == 2) out[index * outUnit + 1] = std::uint8_t(unit >> 8);
  };
  TByteReader reader(cpu);
  TCpuStatus st = CPU_DONE;
  std::uint32_t i = 0;
  for (; i < maxChars; ++i) {
    const std::uint64_t at = address + std::uint64_t(i) * inUnit;
    std::uint8_t lo = 0, hi = 0;
    st = reader.Get(at, &lo);
    if (!st && wideIn) st = reader.Get(at + 1, &hi);
    if (st) break;
    std::uint16_t unit = wideIn ? std::uint16_t(lo | (hi << 8)) : lo;
    const bool end = mode == EMU_STR_WIDE_TO_NARROW ? lo == 0 : unit == 0;
    if (end) break;
    if (!wideOut) unit = std::uint8_t(unit);
    put(i, unit);
  }
  Charge(cpu, reader.Pages);
  if (maxChars == 0) {
    if (countOut) *countOut = 0;
    return st;
  }
  if (i == maxChars) {
    // Cut: the last character gives way to the terminator.
    put(maxChars - 1, 0);
    if (countOut) *countOut = maxChars * outUnit;
    return CPU_DONE;
  }
  put(i, 0);
  if (countOut) *countOut = i * outUnit;
  return st;
}

TCpuStatus EmuGetGuestStringLength(TCpuContext* cpu, std::uint8_t mode, std::uint64_t address,
                                   std::uint32_t maxCharacters, std::uint32_t* countOut) {
  const bool wide = mode == EMU_STR_WIDE || mode == EMU_STR_WIDE_TO_NARROW;
  TByteReader reader(cpu);
  TCpuStatus st = CPU_DONE;
  std::uint32_t i = 0;
  for (; i < maxCharacters; ++i) {
    const std::uint64_t at = address + std::uint64_t(i) * (wide ? 2 : 1);
    std::uint8_t lo = 0, hi = 0;
    st = reader.Get(at, &lo);
    if (!st && wide) st = reader.Get(at + 1, &hi);
    if (st || (lo | hi) == 0) break;
  }
  Charge(cpu, reader.Pages);
  *countOut = i;
  return st;
}

// ---------------------------------------------------------------------------
// Bulk routines.

TCpuStatus EmuFindGuestByte(TCpuContext* cpu, std::uint64_t address, std::uint64_t size,
                            std::uint8_t value, std::uint64_t* resultOut) {
  *resultOut = 0;
  return WalkGuestRange(cpu, address, size, kReadPlain, kNeedAny,
                        [&](const std::uint8_t* p, std::uint64_t a, std::uint64_t n) {
                          const void* hit = std::memchr(p, value, n);
                          if (!hit) return true;
                          *resultOut = a + std::uint64_t(static_cast<const std::uint8_t*>(hit) - p);
                          return false;
                        });
}

TCpuStatus EmuFillGuestMemory(TCpuContext* cpu, std::uint64_t address, std::uint64_t size,
                              std::uint8_t value) {
  return WalkGuestRange(cpu, address, size, kWriteWalk, kNeedWrite,
                        [&](std::uint8_t* p, std::uint64_t, std::uint64_t n) {
                          std::memset(p, value, n);
                          return true;
                        });
}

TCpuStatus EmuCopyGuestMemory(TCpuContext* cpu, std::uint64_t destination, std::uint64_t source,
                              std::uint64_t size) {
  return WalkGuestRangePair(cpu, source, kReadWalk, kNeedAny, cpu, destination, kWriteWalk,
                            kNeedWrite, size,
                            [](const std::uint8_t* from, std::uint8_t* to, std::uint64_t, std::uint64_t n) {
                              std::memmove(to, from, n);
                              return true;
                            });
}

TCpuStatus EmuMoveGuestMemory(TCpuContext* cpu, std::uint64_t destination, std::uint64_t source,
                              std::uint64_t size) {
  if (!(source < destination && destination - source < size))
    return EmuCopyGuestMemory(cpu, destination, source, size);
  // Overlap with the destination above the source: backward from the end.
  std::uint64_t left = size, pages = 0;
  TCpuStatus st = CPU_DONE;
  while (left > 0) {
    const std::uint64_t sEnd = source + left, dEnd = destination + left;
    // The piece ends at sEnd/dEnd and starts no earlier than either page start.
    std::uint64_t n = left;
    const std::uint64_t sRoom = ((sEnd - 1) & EMU_PAGE_MASK) + 1;
    const std::uint64_t dRoom = ((dEnd - 1) & EMU_PAGE_MASK) + 1;
    if (n > sRoom) n = sRoom;
    if (n > dRoom) n = dRoom;
    const std::uint8_t* from =
        ResolvePage(cpu, sEnd - n, sEnd - n, kReadWalk, kNeedAny, &st, nullptr);
    ++pages;
    if (!from) break;
    std::uint8_t* to = ResolvePage(cpu, dEnd - n, dEnd - n, kWriteWalk, kNeedWrite, &st, nullptr);
    if (!to) break;
    std::memmove(to, from, n);
    left -= n;
  }
  Charge(cpu, pages);
  return st;
}

TCpuStatus EmuCompareGuestMemory(TCpuContext* cpu, std::uint64_t first, std::uint64_t second,
                                 std::uint64_t size, int* resultOut) {
  *resultOut = 0;
  return WalkGuestRangePair(cpu, first, kReadWalk, kNeedAny, cpu, second, kReadWalk, kNeedAny, size,
                            [&](const std::uint8_t* pa, const std::uint8_t* pb, std::uint64_t,
                                std::uint64_t n) {
                              const int c = std::memcmp(pa, pb, n);
                              if (!c) return true;
                              *resultOut = c < 0 ? -1 : 1;
                              return false;
                            });
}

NTSTATUS EmuStreamGuestMemory(TCpuContext* cpu, std::uint8_t direction, std::uint64_t address,
                              std::uint64_t size, TykBasSeekableStream* stream,
                              std::int64_t streamOffset) {
  if (streamOffset < 0 || size > std::uint64_t(INT64_MAX - streamOffset))
    return STATUS_INVALID_PARAMETER;
  const bool toStream = direction == EMU_STREAM_TO_STREAM;
  NTSTATUS result = 0;
  const TCpuStatus st = WalkGuestRange(
      cpu, address, size, toStream ? kReadPlain : kWritePlain, toStream ? kNeedAny : kNeedWrite,
      [&](std::uint8_t* p, std::uint64_t a, std::uint64_t n) {
        const std::int64_t at = streamOffset + std::int64_t(a - address);
        std::uint32_t got = 0;
        if (toStream) {
          if (stream->WriteAt(at, p, std::uint32_t(n), &got, nullptr) < 0) {
            result = STATUS_UNSUCCESSFUL;
            return false;
          }
        } else {
          if (stream->ReadAt(at, p, std::uint32_t(n), &got, nullptr) < 0) got = 0;
          if (got < n) std::memset(p + got, 0, n - got);
        }
        return true;
      });
  return st != CPU_DONE ? STATUS_ACCESS_VIOLATION : result;
}

TCpuStatus EmuCopyProcessMemory(TCpuContext* destinationCpu, TCpuContext* sourceCpu,
                                std::uint64_t destination, std::uint64_t source,
                                std::uint64_t size, std::uint64_t* countOut) {
  constexpr TWalkKind kSource{kNeedAny, false, false, true};
  constexpr TWalkKind kTarget{kNeedAny, true, false, true};
  if (countOut) *countOut = 0;
  return WalkGuestRangePair(sourceCpu, source, kSource, kNeedAny, destinationCpu, destination, kTarget,
                            kNeedAny, size,
                            [&](const std::uint8_t* from, std::uint8_t* to, std::uint64_t offset,
                                std::uint64_t n) {
                              std::memmove(to, from, n);
                              if (countOut) *countOut = offset + n;
                              return true;
                            });
}

std::int32_t EmuProbeGuestRange(TEmuProcess* process, std::uint64_t address, std::uint64_t size,
                                std::uint32_t bits) {
  if (size == 0) return 0;
  if (address > ~0ULL - (size - 1)) return std::int32_t(0x80000001u);
  const std::uint64_t last = (address + size - 1) & ~EMU_PAGE_MASK;
  std::uint64_t pages = 0;
  std::int32_t result = 0;
  // Ends at the first page that is missing or lacks a bit, so a probe of a
  // huge reserved range costs one page.
  for (std::uint64_t a = address & ~EMU_PAGE_MASK;; a += EMU_PAGE_SIZE) {
    ++pages;
    TEmuPageEntry* e = EmuFindPageEntry(&process->PageTable, a);
    if (!e || e->State == 0 || (e->State & bits) != bits) {
      result = std::int32_t(0x80000001u);
      break;
    }
    if (!(e->State & EMU_PAGE_HAS_FRAME) && !EmuFaultInPage(process, e, a)) {
      result = -1;
      break;
    }
    if (a == last) break;
  }
  if (process->Machine) EmuChargeBulkPages(process->Machine, pages);
  return result;
}
