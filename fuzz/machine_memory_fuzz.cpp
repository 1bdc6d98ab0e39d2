// The machine's memory under random sequences of virtual-memory, heap and
// guest-memory operations with small budgets: nothing crashes or leaks, the
// frame pool never holds more than its budget allows, the region list stays
// ordered without overlaps, and every heap's host records stay sound
// whatever the guest writes over its headers.
//
// One machine serves every input (making its record costs the sanitizer
// more than a short input's work); each input gets a fresh process, and
// when it is destroyed every frame and heap record must be back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/api_dispatch.h"
#include "machine/memory/guest_memory.h"
#include "machine/memory/heap.h"
#include "machine/machine.h"
#include "machine/processes/process.h"
#include "machine/tests/heap_checker.h"

#include "fuzz_input.h"

namespace {

using TInput = TFuzzInput;

// A size: mostly small, sometimes page-sized or huge.
std::uint64_t Size(TInput& in) {
  switch (in.Byte() & 3) {
    case 0: return in.Byte();
    case 1: return std::uint64_t(in.Byte()) << 12;
    case 2: return in.U32() & 0xFFFFF;
    default: return in.U64();
  }
}

// An address near something that exists, or anywhere.
std::uint64_t Address(TInput& in, TEmuProcess* p, const std::vector<std::uint64_t>& known) {
  const std::uint8_t k = in.Byte();
  if ((k & 3) == 0 || known.empty()) {
    if (k & 4) return in.U64();
    return std::uint64_t(in.U32());
  }
  std::uint64_t base = known[in.Byte() % known.size()];
  if (k & 8) {
    if (TEmuRegion* r = EmuFindRegion(p, base)) base = r->Start;
  }
  const std::int64_t delta = std::int16_t(in.U32());
  return base + std::uint64_t(delta);
}

std::uint32_t Protection(TInput& in) {
  static const std::uint32_t kValues[] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x104,
                                          0x102, 0x03, 0x101};
  return kValues[in.Byte() % (sizeof(kValues) / sizeof(kValues[0]))];
}

void Check(TEmuMachine* m, TEmuProcess* p) {
  const TEmuFramePool& pool = m->FramePool;
  const std::uint32_t cap = pool.Limit > EMU_INLINE_FRAMES ? pool.Limit + EMU_FRAMES_PER_CHUNK
                                                           : EMU_INLINE_FRAMES;
  if (pool.InUse > pool.Capacity || pool.Capacity > cap) std::abort();
  std::uint64_t end = 0;
  std::uint32_t count = 0;
  for (const TEmuRegion* r = p->Regions.First; r; r = r->Next) {
    if (r->Start < end || r->Size == 0 || r->End != r->Start + r->Size) std::abort();
    if (r->Next && r->Next->Prev != r) std::abort();
    end = r->End;
    ++count;
  }
  if (count != p->Regions.Count || count > EMU_MAX_REGIONS) std::abort();
  for (std::uint32_t i = 0; i < p->HeapCount; ++i) {
    const std::string problem = CheckHeapRecords(p->Heaps[i]);
    if (!problem.empty()) {
      std::fprintf(stderr, "heap %u: %s\n", i, problem.c_str());
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  TInput in(data, size);
  static TEmuMachine* m = [] {
    TEmuMachineConfig config;
    EmuInitMachineConfig(&config, nullptr);
    config.Api = &g_ApiMachineInterface;
    config.PageBudget = 384;
    TEmuMachine* machine = EmuAllocateMachine(&config);
    std::atexit([] { EmuTearDownMachine(m); });
    return machine;
  }();
  m->FramePool.Flags = 0;
  TEmuProcess* p = EmuCreateMemoryProcess(m, (in.Byte() & 1) != 0);
  if (!p) return 0;
  std::vector<std::uint64_t> known;   // addresses handed out
  std::vector<std::uint8_t> buffer(0x3000);
  TCpuContext* cpu = &p->MemoryAccessor;
  for (int steps = 0; !in.Empty() && steps < 400; ++steps) {
    const std::uint8_t op = in.Byte();
    switch (op % 14) {
      case 0: {  // allocate
        std::uint64_t a = (op & 0x10) ? 0 : Address(in, p, known);
        const std::uint64_t reserve = (op & 0x20) ? Size(in) : 0;
        const std::uint64_t commit = (op & 0x40) ? Size(in) : 0;
        std::uint32_t type = 0x20000 | (in.Byte() & 1) | ((op & 0x80) ? 0x100000 : 0);
        if (in.Byte() & 1) type |= 0x80000;
        if (EmuAllocateVirtualMemory(p, &a, reserve, commit, type, Protection(in), 7) == 0)
          known.push_back(a);
        break;
      }
      case 1:  // free
        EmuFreeVirtualMemory(p, Address(in, p, known), (op & 0x10) ? Size(in) : 0,
                             (op & 0x20) ? 0x8000 : 0x4000);
        break;
      case 2: {  // protect pages that exist
        const std::int32_t bits = EmuDecodePageProtection(Protection(in));
        if (bits >= 0)
          EmuSetPageFlags(&p->PageTable, Address(in, p, known) & ~0xFFFULL, in.Byte(), 0x300007,
                          std::uint32_t(bits));
        break;
      }
      case 3: {  // heap create
        TEmuHeap* h = EmuCreateHeap(p, (op & 0x10) ? Size(in) : 0, Size(in), in.U32());
        if (h) known.push_back(h->Handle);
        break;
      }
      case 4:
      case 5: {  // heap allocate
        TEmuHeap* h = p->HeapCount ? p->Heaps[in.Byte() % p->HeapCount] : nullptr;
        const std::uint64_t a = EmuAllocateHeap(p, h, Size(in), in.Byte() & 8);
        if (a) known.push_back(a);
        break;
      }
      case 6: {  // heap reallocate
        TEmuHeap* h = p->HeapCount ? p->Heaps[in.Byte() % p->HeapCount] : nullptr;
        std::uint32_t old = 0;
        const std::uint64_t a =
            EmuReAllocateHeap(p, h, Address(in, p, known), Size(in), in.Byte() & 0x18, &old);
        if (a) known.push_back(a);
        break;
      }
      case 7: {  // heap free, of anything
        TEmuHeap* h = p->HeapCount ? p->Heaps[in.Byte() % p->HeapCount] : nullptr;
        EmuFreeHeap(p, h, Address(in, p, known));
        break;
      }
      case 8: {  // guest writes, over heap headers too
        const std::uint64_t a = Address(in, p, known);
        const std::uint32_t n = in.Byte() % 64;
        for (std::uint32_t i = 0; i < n; ++i) buffer[i] = in.Byte();
        if (op & 0x10)
          EmuWriteGuestMemory(cpu, a, n, buffer.data());
        else
          EmuAccessGuestMemory(cpu, CPU_ACCESS_WRITE, a, n, buffer.data(), nullptr);
        break;
      }
      case 9: {
        std::uint8_t b[16];
        EmuReadGuestMemory(cpu, Address(in, p, known), 1 + in.Byte() % 16, b);
        EmuReadGuestCode(cpu, Address(in, p, known), 1 + in.Byte() % 15, b);
        break;
      }
      case 10: {  // bulk routines over any range
        const std::uint64_t a = Address(in, p, known), b = Address(in, p, known);
        const std::uint64_t n = Size(in);
        switch (op >> 5) {
          case 0: EmuCopyGuestMemory(cpu, a, b, n); break;
          case 1: EmuMoveGuestMemory(cpu, a, b, n); break;
          case 2: EmuFillGuestMemory(cpu, a, n, op); break;
          case 3: { int r; EmuCompareGuestMemory(cpu, a, b, n, &r); break; }
          case 4: { std::uint64_t r; EmuFindGuestByte(cpu, a, n, op, &r); break; }
          case 5: EmuProbeGuestRange(p, a, n, in.Byte() & 7); break;
          case 6: EmuCheckRangeFlags(p, a, n, 0x70000); break;
          default: EmuCopyProcessMemory(cpu, cpu, a, b, n, nullptr); break;
        }
        break;
      }
      case 11: {  // strings
        static const std::uint8_t kModes[] = {16, 64, 128, 192};
        std::uint32_t count = 0;
        const std::uint8_t mode = kModes[op >> 6];
        EmuReadGuestString(cpu, mode, Address(in, p, known), in.Byte() % 0x2000, buffer.data(),
                           &count);
        EmuGetGuestStringLength(cpu, mode, Address(in, p, known), in.U32() & 0xFFFFF, &count);
        break;
      }
      case 12:
        if (op & 0x80) EmuMapSharedUserPage(p);
        else m->FramePool.Flags = 0;  // the step handler reports a dry pool
        break;
      default:
        if ((op & 0xF0) == 0xF0) {  // the address space ends and starts over
          EmuCleanUpAddressSpace(p);
          known.clear();
        }
        break;
    }
    Check(m, p);
  }
  EmuDestroyMemoryProcess(p);
  if (m->FramePool.InUse != 0 || m->HeapBlockRecords != 0 || m->ProcessRecords != 0)
    std::abort();
  EmuDiscardMachineEvents(m);
  return 0;
}
