// The memory and heap handlers against Wine: the sequence of
// data/memory_probe_ops.h runs here through the emulated exports of a
// 64-bit guest and, at build time, through kernel32 and ntdll under Wine
// (data/memory_probe.c); both print one line per step in the same form and
// the lines must agree, except for the steps where the emulated Windows
// answers otherwise on purpose (listed below with the reason).
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "api/api_status.h"
#include "api/tests/api_call_fixture.h"
#include "api/tests/wine_compare.h"

namespace {

#include "api/tests/data/memory_probe_ops.h"

std::string Line(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Line(const char* format, ...) {
  char buffer[256];
  va_list list;
  va_start(list, format);
  std::vsnprintf(buffer, sizeof buffer, format, list);
  va_end(list);
  return buffer;
}

std::uint64_t Address(unsigned long long a) {
  return PROBE_IS_ABS(a) ? PROBE_ADDR(a) : MEMORY_PROBE_BASE + a;
}
unsigned long long Relative(std::uint64_t a) {
  return a >= MEMORY_PROBE_BASE ? a - MEMORY_PROBE_BASE : a;
}

// The emulated side of every step.
std::vector<std::string> RunEmulated() {
  TApiCallFixture f(true);
  const std::uint64_t cell = f.Allocate(0x1000);
  std::uint64_t heaps[4] = {};
  std::uint64_t blocks[4] = {};
  std::vector<std::string> out;
  for (unsigned i = 0; i < MEMORY_PROBE_OP_COUNT; ++i) {
    const TMemoryProbeOp& op = kMemoryProbeOps[i];
    switch (op.Kind) {
      case P_VALLOC: {
        TApiCallResult r = f.Call("kernel32!VirtualAlloc", {Address(op.A), op.B, op.C, op.D});
        out.push_back(Line(FMT_VALLOC, i, r.Rax ? Relative(r.Rax) : 0ULL, (unsigned long)r.LastError));
        break;
      }
      case P_VFREE: {
        TApiCallResult r = f.Call("kernel32!VirtualFree", {Address(op.A), op.B, op.C});
        out.push_back(Line(FMT_VFREE, i, r.Rax ? 1 : 0, (unsigned long)r.LastError));
        break;
      }
      case P_VPROTECT: {
        f.PokeLe(cell, PROBE_OLD_BEFORE, 4);
        TApiCallResult r = f.Call("kernel32!VirtualProtect", {Address(op.A), op.B, op.C, cell});
        out.push_back(Line(FMT_VPROTECT, i, r.Rax ? 1 : 0, (unsigned long)r.LastError,
                           (unsigned long)f.PeekLe(cell, 4)));
        break;
      }
      case P_VQUERY: {
        f.Poke(cell, std::vector<std::uint8_t>(48, 0));
        TApiCallResult r = f.Call("kernel32!VirtualQuery", {Address(op.A), cell, 48});
        const std::uint64_t allocationBase = f.PeekLe(cell + 8, 8);
        out.push_back(Line(FMT_VQUERY, i, r.Rax ? 1 : 0, (unsigned long)r.LastError,
                           Relative(f.PeekLe(cell, 8)), allocationBase ? Relative(allocationBase) : 0ULL,
                           (unsigned long)f.PeekLe(cell + 16, 4),
                           (unsigned long long)f.PeekLe(cell + 24, 8), (unsigned long)f.PeekLe(cell + 32, 4),
                           (unsigned long)f.PeekLe(cell + 36, 4), (unsigned long)f.PeekLe(cell + 40, 4)));
        break;
      }
      case P_HCREATE: {
        TApiCallResult r = f.Call("kernel32!HeapCreate", {op.B, op.C, op.D});
        heaps[op.A] = r.Rax;
        out.push_back(Line(FMT_HEAP, i, "HC", r.Rax ? 1 : 0, (unsigned long)r.LastError));
        break;
      }
      case P_HALLOC: {
        TApiCallResult r = f.Call("kernel32!HeapAlloc", {heaps[op.B], op.C, op.D});
        blocks[op.A] = r.Rax;
        out.push_back(Line(FMT_HEAP, i, "HA", r.Rax ? 1 : 0, (unsigned long)r.LastError));
        break;
      }
      case P_HSIZE: {
        TApiCallResult r = f.Call("kernel32!HeapSize", {heaps[op.B], 0, blocks[op.A] + op.C});
        out.push_back(Line(FMT_SIZE, i, "HS", (unsigned long long)r.Rax, (unsigned long)r.LastError));
        break;
      }
      case P_HREALLOC: {
        TApiCallResult r = f.Call("kernel32!HeapReAlloc", {heaps[op.B], op.C, blocks[op.A], op.D});
        if (r.Rax) blocks[op.A] = r.Rax;
        out.push_back(Line(FMT_HEAP, i, "HR", r.Rax ? 1 : 0, (unsigned long)r.LastError));
        break;
      }
      case P_HFREE: {
        TApiCallResult r = f.Call("kernel32!HeapFree", {heaps[op.B], 0, blocks[op.A] + op.C});
        out.push_back(Line(FMT_HEAP, i, "HF", r.Rax ? 1 : 0, (unsigned long)r.LastError));
        break;
      }
      case P_HDESTROY: {
        const std::uint64_t h = op.A == 8 ? f.Process->DefaultHeap->Handle : op.A == 9 ? 0 : heaps[op.A];
        TApiCallResult r = f.Call("kernel32!HeapDestroy", {h});
        out.push_back(Line(FMT_HEAP, i, "HD", r.Rax ? 1 : 0, (unsigned long)r.LastError));
        break;
      }
      case P_GALLOC: {
        TApiCallResult r = f.Call("kernel32!GlobalAlloc", {op.B, op.C});
        blocks[op.A] = r.Rax;
        const std::uint64_t bytes = f.Call("kernel32!GlobalLock", {r.Rax}).Rax;
        const bool zeroed = bytes && f.Peek(bytes, op.C) == std::vector<std::uint8_t>(op.C, 0);
        out.push_back(Line(FMT_GALLOC, i, r.Rax ? 1 : 0, zeroed ? 1 : 0, (unsigned long)r.LastError));
        break;
      }
      case P_GSIZE: {
        TApiCallResult r = f.Call("kernel32!GlobalSize", {blocks[op.A] + op.C});
        out.push_back(Line(FMT_SIZE, i, "GS", (unsigned long long)r.Rax, (unsigned long)r.LastError));
        break;
      }
      case P_GREALLOC: {
        TApiCallResult r = f.Call("kernel32!GlobalReAlloc", {blocks[op.A], op.B, op.C});
        out.push_back(Line(FMT_HEAP, i, "GR", r.Rax == blocks[op.A] ? 1 : r.Rax ? 2 : 0,
                           (unsigned long)r.LastError));
        break;
      }
      case P_GFREE: {
        const std::uint64_t h = blocks[op.A] + op.C;
        TApiCallResult r = f.Call("kernel32!GlobalFree", {h});
        out.push_back(Line(FMT_HEAP, i, "GF", r.Rax == 0 ? 0 : r.Rax == h ? 1 : 2, (unsigned long)r.LastError));
        break;
      }
      case P_BADREAD:
        out.push_back(Line(FMT_BAD, i, "BR", f.Call("kernel32!IsBadReadPtr", {Address(op.A), op.B}).Rax ? 1 : 0));
        break;
      case P_BADWRITE:
        out.push_back(Line(FMT_BAD, i, "BW", f.Call("kernel32!IsBadWritePtr", {Address(op.A), op.B}).Rax ? 1 : 0));
        break;
      case P_STATUS:
        out.push_back(Line(FMT_STATUS, i, (unsigned long)ApiSetLastStatus(f.Cpu, NTSTATUS(op.A))));
        break;
      case P_VQUERYLEN: {
        TApiCallResult r = f.Call("kernel32!VirtualQuery", {Address(op.A), cell, op.B});
        out.push_back(Line(FMT_VQUERYLEN, i, (unsigned long long)r.Rax, (unsigned long)r.LastError));
        break;
      }
      case P_HWALK: {
        f.Poke(cell, std::vector<std::uint8_t>(40, 0));
        unsigned busy = 0, n = 0;
        TApiCallResult r;
        while ((r = f.Call("kernel32!HeapWalk", {heaps[op.A], cell})).Rax && n++ < 1000)
          if (f.PeekLe(cell + 14, 2) & 4) ++busy;
        out.push_back(Line(FMT_HWALK, i, r.Rax ? 1 : 0, (unsigned long)r.LastError, busy));
        break;
      }
      case P_HWALKBAD: {
        f.Poke(cell, std::vector<std::uint8_t>(40, 0));
        f.PokeLe(cell, blocks[op.B] + op.C, 8);
        f.PokeLe(cell + 14, 4, 2);
        TApiCallResult r = f.Call("kernel32!HeapWalk", {heaps[op.A], cell});
        out.push_back(Line(FMT_HWALKBAD, i, r.Rax ? 1 : 0, (unsigned long)r.LastError));
        break;
      }
      case P_HALLOCX: {
        // A raise goes to the user exception dispatcher: the run stops
        // there with the record on the stack.
        f.Process->KiUserExceptionDispatcher = cell + 0x800;
        TApiCallResult r = f.Call("kernel32!HeapAlloc", {heaps[op.A], op.B, op.C});
        unsigned long code = 0, flags = 0, count = 0;
        if (!r.Returned && f.Cpu->Rip == cell + 0x800) {
          const std::uint64_t record = f.Cpu->Gpr[CPU_RSP] + 1232;
          code = (unsigned long)f.PeekLe(record, 4);
          flags = (unsigned long)f.PeekLe(record + 4, 4);
          count = (unsigned long)f.PeekLe(record + 24, 4);
          r.Rax = 0;
        }
        out.push_back(Line(FMT_HALLOCX, i, r.Rax ? 1 : 0, code, flags, count));
        break;
      }
    }
  }
  return out;
}

// Steps where the emulated Windows answers otherwise on purpose.
const std::map<unsigned, const char*> kWineMemoryDeliberate = {
    {9, "a free gap's RegionSize is the whole gap, not from the queried page on"},
    {22, "a free gap's RegionSize is the whole gap, not from the queried page on"},
    {3, "MEM_RESET with another type bit is refused before the address is looked at (87; Wine "
        "looks at the address first, 487)"},
    {18, "a run of reserved pages goes on over a page decommitted since (Wine ends it there)"},
    {12, "VirtualProtect of size 0 on a page boundary is refused (STATUS_INVALID_PARAMETER_3)"},
    {15, "release not on a 64 KB boundary: STATUS_UNABLE_TO_FREE_VM (87), not "
         "STATUS_FREE_VM_NOT_AT_BASE (487)"},
    {34, "HeapSize of a non-block answers (SIZE_T)-1 but sets no last error (Wine: 87)"},
    {43, "HeapDestroy(NULL) fails with 6 (Wine answers TRUE)"},
    {73, "an address beyond the user range: STATUS_INVALID_ADDRESS, whose Win32 code is 59 "
         "(Wine: STATUS_INVALID_PARAMETER, 87)"},
    {78, "HeapWalk from an entry that names no block of the heap fails with 87 (Wine walks on)"},
    {79, "STATUS_NO_MEMORY of a heap that generates exceptions is raised continuable, so a "
         "handler may continue and the call answers NULL (Wine raises it non-continuable)"},
    {82, "the heap's own HEAP_GENERATE_EXCEPTIONS raises for every allocation of it, as "
         "HeapCreate's option is documented (Wine raises only for the call's flag)"},
};

TEST(MemoryHandlersAgainstWine, SameAnswersExceptListedSteps) {
  std::ifstream in(PURGIX_API_WINE_PROBE);
  if (!in) GTEST_SKIP() << "no Wine probe output (mingw-w64 or Wine missing at build time)";
  std::vector<std::string> wine;
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();  // the Windows program's line ends
    wine.push_back(l + "\n");
  }
  const std::vector<std::string> emulated = RunEmulated();
  ASSERT_EQ(wine.size(), emulated.size());
  RecordProperty("AgreeingSteps", int(ExpectSameAsWineExceptListed(wine, emulated, kWineMemoryDeliberate)));
}

}  // namespace
