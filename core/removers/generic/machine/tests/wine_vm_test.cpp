// The machine's virtual-memory cores against Windows behaviour as Wine
// reproduces it: the same sequence of reservations, commits, frees and
// queries (machine/tests/data/vm_probe_ops.h) run by a Windows program under
// Wine at build time and here through the machine. Rows where the machine
// departs on purpose are listed with the machine's own answer.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "machine/tests/data/vm_probe_ops.h"
#include "machine/tests/machine_fixture.h"
#include "machine/memory/virtual_memory.h"

namespace {

// The format attribute sits on a separate declaration because GCC does not take it on a
// definition. It lets the compiler check each call's arguments against its format string.
std::string Line(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Line(const char* format, ...) {
  // vsnprintf cuts anything longer than 255 characters; a row is a letter and a few numbers, well
  // below that.
  char buf[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof(buf), format, args);
  va_end(args);
  return buf;
}

// NtQueryVirtualMemory's MEMORY_BASIC_INFORMATION, from the machine's
// regions and page states (runs of equal protection merge).
std::string Query(TEmuProcess* p, unsigned index, std::uint64_t address) {
  const std::uint64_t page = address & ~0xFFFULL;
  // Rows carry offsets from VM_PROBE_BASE instead of absolute addresses.
  const std::uint64_t rel = page - std::uint64_t(VM_PROBE_BASE);
  TEmuRegion* r = EmuFindRegion(p, page);
  if (!r) {
    std::uint64_t lo = 0, hi = p->HighestUserAddress + 1;
    for (TEmuRegion* q = p->Regions.First; q; q = q->Next) {
      if (q->End <= page) lo = q->End;
      // Stopping at the first region that starts beyond the page relies on the list being in
      // ascending address order. With no such region, the free range runs to the end of user
      // space.
      if (q->Start > page) {
        hi = q->Start;
        break;
      }
    }
    (void)lo;
    // A free range has no allocation base or allocation protection, so both are 0; 10000 is
    // MEM_FREE, 1 is PAGE_NOACCESS, and the type is 0.
    return Line("Q %u %08x %" PRIx64 " 0 0 %" PRIx64 " 10000 1 0", index, 0u, rel, hi - page);
  }
  TEmuPageTable* t = &p->PageTable;
  const std::uint32_t first = EmuGetPageFlags(t, page);
  const bool committed = (first & 0x70000) != 0;
  std::uint64_t end = page + 0x1000;
  // A committed run goes on while pages stay committed with the same bits under 0x300007. A
  // reserved run goes on until the first committed page, whatever its other flags. Neither leaves
  // the region. Row 30 shows four reserved pages as one run of 4000.
  for (; end < r->End; end += 0x1000) {
    const std::uint32_t s = EmuGetPageFlags(t, end);
    if (committed ? ((s & 0x70000) == 0 || (s & 0x300007) != (first & 0x300007))
                  : (s & 0x70000) != 0)
      break;
  }
  // After the offset come allocation base, allocation protection, run size, state (MEM_COMMIT or
  // MEM_RESERVE), current protection and type. Reserved pages report protection 0, and the mask
  // keeps just the MEM_PRIVATE, MEM_MAPPED and MEM_IMAGE bits.
  return Line("Q %u %08x %" PRIx64 " %" PRIx64 " %x %" PRIx64 " %x %x %x", index, 0u, rel,
              r->Start - std::uint64_t(VM_PROBE_BASE), r->Protection, end - page, committed ? 0x1000u : 0x2000u,
              committed ? EmuEncodePageProtection(first) : 0u, r->AllocationType & 0x1060000u);
}

// Carries out one operation and returns its row in the probe's text format, so that rows compare
// as strings. lastAnywhere lives in the caller because it links one VM_ALLOC_ANYWHERE row to the
// next.
std::string RunOnMachine(TEmuProcess* p, unsigned index, const TVmProbeOp& op,
                         std::uint64_t* lastAnywhere) {
  const std::uint64_t address = VM_PROBE_BASE + op.Offset;
  if (op.Kind == VM_ALLOC_ANYWHERE) {
    std::uint64_t base = 0;
    const std::uint64_t reserve = op.Size;
    const std::uint64_t commit = (op.Type & 0x1000) ? op.Size : 0;
    const NTSTATUS st =
        EmuAllocateVirtualMemory(p, &base, reserve, commit, op.Type | 0x20000, op.Protection, 7);
    // The address chosen may differ from Wine's, so the row holds just its low 16 bits, which show
    // 64 KB alignment, and whether it lies above the previous successful one.
    const std::string line = Line("N %u %08x %x %d", index, std::uint32_t(st),
                                  unsigned(base & 0xFFFF), st >= 0 && base > *lastAnywhere ? 1 : 0);
    if (st >= 0) *lastAnywhere = base;
    return line;
  }
  if (op.Kind == VM_ALLOC) {
    std::uint64_t base = address;
    // Without MEM_RESERVE the reserve size is 0, which makes the call a commit inside an existing
    // reservation.
    const std::uint64_t reserve = (op.Type & 0x2000) ? op.Size : 0;
    const std::uint64_t commit = (op.Type & 0x1000) ? op.Size : 0;
    const NTSTATUS st =
        EmuAllocateVirtualMemory(p, &base, reserve, commit, op.Type | 0x20000, op.Protection, 7);
    // A failed call prints offset 0, as in row 9; a successful one prints the base as the call
    // left it.
    return Line("A %u %08x %" PRIx64, index, std::uint32_t(st), st >= 0 ? base - std::uint64_t(VM_PROBE_BASE) : std::uint64_t(0));
  }
  if (op.Kind == VM_FREE)
    return Line("F %u %08x", index, std::uint32_t(EmuFreeVirtualMemory(p, address, op.Size, op.Type)));
  return Query(p, index, address);
}

// Rows where the machine answers differently from Wine, with its answer.
const std::map<unsigned, std::pair<std::string, const char*>> kDepartures = {
    {9, {"A 9 c0000018 0",
         "a commit that leaves its reservation: STATUS_CONFLICTING_ADDRESSES (Wine answers "
         "STATUS_NOT_MAPPED_VIEW; both are Win32 error 487)"}},
    {24, {"A 24 c0000045 0",
          "PAGE_GUARD with PAGE_NOACCESS is refused, as Windows documents (Wine accepts it)"}},
    {25, {"A 25 00000000 40000",
          "PAGE_WRITECOPY is accepted for private memory (Windows refuses it there)"}},
    {26, {"Q 26 00000000 40000 40000 8 1000 1000 8 20000", "follows from row 25"}},
    {30, {"Q 30 00000000 10000 10000 4 4000 2000 0 20000",
          "a decommit of size 0 at the base decommits the whole region, as Windows documents "
          "(Wine leaves the last committed pages)"}},
    {33, {"F 33 c0000141 ", "freeing where nothing is reserved: STATUS_INVALID_ADDRESS"}},
    {34, {"A 34 c0000018 0", "as row 9"}},
    {38, {"F 38 c000001a",
          "a decommit past the region's end: STATUS_UNABLE_TO_FREE_VM (Wine: "
          "STATUS_INVALID_PARAMETER)"}},
};

TEST(VirtualMemoryAgainstWine, SameAnswersExceptListedRows) {
  std::ifstream in(PURGIX_MACHINE_WINE_PROBE);
  if (!in) GTEST_SKIP() << "no Wine probe output (mingw-w64 or Wine missing at build time)";
  std::vector<std::string> wine;
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    wine.push_back(line);
  }
  // Must stop the test here: the loop below indexes the probe's lines by row number.
  ASSERT_EQ(wine.size(), VM_PROBE_OP_COUNT);
  TMachineFixture f(true);
  std::uint64_t lastAnywhere = 0;
  // Rows share one process and run in table order, since each works on the reservations left by
  // those before it.
  for (unsigned i = 0; i < VM_PROBE_OP_COUNT; ++i) {
    std::string ours = RunOnMachine(f.Process, i, kVmProbeOps[i], &lastAnywhere);
    while (!ours.empty() && ours.back() == ' ') ours.pop_back();
    // The list is keyed by row number, so an operation inserted into the table shifts the keys of
    // the rows after it.
    auto d = kDepartures.find(i);
    if (d == kDepartures.end()) {
      EXPECT_EQ(ours, wine[i]) << "row " << i;
    } else {
      // Trimmed like the other two texts, because an entry may end in a space, as row 33 does.
      std::string expected = d->second.first;
      while (!expected.empty() && expected.back() == ' ') expected.pop_back();
      EXPECT_EQ(ours, expected) << "row " << i << ": " << d->second.second;
      EXPECT_NE(ours, wine[i]) << "row " << i << " now agrees with Wine: drop it from the list";
    }
  }
}

}  // namespace
