#include "api/handlers/handlers_heap.h"

#include "api/api_frame.h"
#include "api/api_status.h"
#include "api/handlers/handlers_exception.h"
#include "api/handlers/handlers_memory.h"
#include "machine/memory/guest_memory.h"
#include "machine/memory/heap.h"
#include "machine/machine.h"
#include "machine/memory/page_table.h"
#include "machine/processes/process.h"
#include "machine/run/run_loop.h"
#include "platform/le_bytes.h"

namespace {

constexpr std::uint64_t kNotFoundSize = 0xFFFFFFFFu;

TEmuHeap* HeapOf(TCpuContext* cpu, std::uint64_t handle) {
  return EmuFindHeap(ApiCallerProcess(cpu), ApiPointerArgument(cpu, handle));
}

bool InAnySegment(const TEmuHeap* heap, std::uint64_t address) {
  for (std::uint32_t i = 0; i < heap->SegmentCount; ++i)
    if (address >= heap->Segments[i].Start && address < heap->Segments[i].End) return true;
  return false;
}

// The size of the block starting at `address`: a block of a segment, or a
// large block when no segment holds the address. False when none.
bool BlockSize(TEmuHeap* heap, std::uint64_t address, std::uint32_t* size) {
  if (TEmuHeapBlock* b = EmuFindHeapBlock(heap, address)) {
    *size = b->UserSize;
    return true;
  }
  if (InAnySegment(heap, address)) return false;
  if (TEmuLargeBlock* lb = EmuFindLargeHeapBlock(heap, address)) {
    *size = lb->UserSize;
    return true;
  }
  return false;
}

// The heap a process cannot do without: the machine hands out blocks of it
// (thread scratch blocks, service handle blocks) and the process block
// names it.
bool IsDefaultHeap(TCpuContext* cpu, const TEmuHeap* heap) {
  return heap != nullptr && heap == ApiCallerProcess(cpu)->DefaultHeap;
}

// A failed allocation of a heap asked to generate exceptions (by the call's
// flags or the heap's own) raises STATUS_NO_MEMORY without parameters in the
// calling thread; RAX is 0 first, so a handler that continues execution sees
// the failure's answer. An unknown heap only answers 0.
bool GeneratesExceptions(const TEmuHeap* heap, std::uint32_t flags) {
  return heap && ((flags | heap->Flags) & EMU_HEAP_GENERATE_EXCEPTIONS) != 0;
}

TCpuStatus FailAllocation(TCpuContext* cpu, const TEmuHeap* heap, std::uint32_t flags) {
  cpu->Gpr[CPU_RAX] = 0;
  if (!GeneratesExceptions(heap, flags)) return CPU_DONE;
  std::uint8_t record[32] = {};
  for (int i = 0; i < 4; ++i) record[i] = std::uint8_t(std::uint32_t(STATUS_NO_MEMORY) >> (8 * i));
  const unsigned at = ApiIs64(cpu) ? 16 : 12;
  for (unsigned i = 0; i < (ApiIs64(cpu) ? 8u : 4u); ++i) record[at + i] = std::uint8_t(cpu->Rip >> (8 * i));
  const TCpuStatus outcome = ApiRaiseIntoGuest(cpu, record, ApiIs64(cpu) ? 32 : 20, 1);
  if (outcome == CPU_DONE || outcome == EMU_STEP_ANSWER_SWITCH) return CPU_BRANCH;
  return outcome;
}

// The next piece of a reallocation that moves a block; at the end the old
// block is freed. RAX keeps the new address the first call set.
TCpuStatus MovePiece(TCpuContext* cpu, TEmuPendingCopy* p) {
  TEmuProcess* process = ApiCallerProcess(cpu);
  const std::uint64_t piece = p->Remaining < API_CHUNK_LIMIT ? p->Remaining : API_CHUNK_LIMIT;
  TCpuStatus st = EmuCopyGuestMemory(cpu, p->Target, p->Source, piece);
  if (st != CPU_DONE) {
    *p = {};
    cpu->LastStatus = st;
    return st;
  }
  p->Remaining -= piece;
  p->Done += piece;
  p->Source += piece;
  p->Target += piece;
  if (p->Remaining != 0) {
    ApiReissueCall(cpu);
    return CPU_DONE;
  }
  // The heap is found again by its handle: it may have been destroyed
  // between the pieces, and then there is nothing left to free.
  if (TEmuHeap* heap = EmuFindHeap(process, p->Handle); heap == p->Heap && heap)
    EmuFreeHeap(process, heap, p->Value);
  *p = {};
  return CPU_DONE;
}

// `call`: the raw arguments of the handler (four), which tie a pending move
// to its call.
TCpuStatus ReAllocate(TCpuContext* cpu, TEmuHeap* heap, std::uint64_t address, std::uint64_t size,
                      std::uint32_t flags, const std::uint64_t* call) {
  if (TEmuPendingCopy* p = ApiPendingOfCall(cpu, EMU_PENDING_HEAP_MOVE, call, 4))
    return MovePiece(cpu, p);
  TEmuProcess* process = ApiCallerProcess(cpu);
  std::uint32_t toMove = 0;
  const std::uint64_t moved =
      heap ? EmuReAllocateHeap(process, heap, address, size, flags, &toMove) : 0;
  if (moved == 0) return FailAllocation(cpu, heap, flags);
  cpu->Gpr[CPU_RAX] = moved;
  if (moved == address) return CPU_DONE;
  std::uint64_t bytes = toMove < size ? toMove : size;
  const std::uint64_t piece = bytes < API_CHUNK_LIMIT ? bytes : API_CHUNK_LIMIT;
  if (piece != 0) {
    TCpuStatus st = EmuCopyGuestMemory(cpu, moved, address, piece);
    if (st != CPU_DONE) {
      cpu->LastStatus = st;
      return st;
    }
  }
  if (bytes > piece && cpu->Thread != nullptr) {
    TEmuPendingCopy* p = ApiBeginPending(cpu, EMU_PENDING_HEAP_MOVE, call, 4);
    p->Source = address + piece;
    p->Target = moved + piece;
    p->Remaining = bytes - piece;
    p->Done = piece;
    p->Heap = heap;
    p->Handle = heap->Handle;
    p->Value = address;
    ApiReissueCall(cpu);
    return CPU_DONE;
  }
  if (bytes > piece) {
    // No thread to keep the rest pending: move it at once.
    TCpuStatus st = EmuCopyGuestMemory(cpu, moved + piece, address + piece, bytes - piece);
    if (st != CPU_DONE) {
      cpu->LastStatus = st;
      return st;
    }
  }
  EmuFreeHeap(process, heap, address);
  return CPU_DONE;
}

// Page test of IsBad*Ptr: 0 when every page of [address, address + size)
// is committed (or a view or image page) with `bits`; 1 otherwise. The walk
// ends at the first page that fails.
std::uint64_t PagesBad(TCpuContext* cpu, std::uint64_t address, std::uint64_t size,
                       std::uint32_t bits) {
  if (static_cast<std::int32_t>(size) < 0) return 1;
  if (size == 0) return 0;
  TEmuProcess* process = ApiCallerProcess(cpu);
  if (address > ~0ULL - (size - 1)) return 1;
  const std::uint64_t last = (address + size - 1) & ~EMU_PAGE_MASK;
  std::uint64_t pages = 0;
  std::uint64_t bad = 0;
  for (std::uint64_t page = address & ~EMU_PAGE_MASK;; page += EMU_PAGE_SIZE) {
    ++pages;
    const std::uint32_t state = EmuGetPageFlags(&process->PageTable, page);
    if (!(state & EMU_PAGE_KIND) || (state & bits) != bits) {
      bad = 1;
      break;
    }
    if (page == last) break;
  }
  if (process->Machine) EmuChargeBulkPages(process->Machine, pages);
  return bad;
}

TCpuStatus StringBad(TCpuContext* cpu, std::uint64_t* a, bool wide) {
  const std::uint64_t address = ApiPointerArgument(cpu, a[0]);
  std::uint64_t maximum = ApiPointerArgument(cpu, a[1]);
  if (maximum == 0) {
    cpu->Gpr[CPU_RAX] = 0;
    return CPU_DONE;
  }
  if (maximum > 65536) maximum = 65536;
  std::uint32_t count = 0;
  const TCpuStatus st =
      EmuGetGuestStringLength(cpu, wide ? EMU_STR_WIDE : EMU_STR_NARROW, address,
                              static_cast<std::uint32_t>(wide ? maximum * 2 : maximum), &count);
  cpu->Gpr[CPU_RAX] = st == CPU_FAULT_PF ? 1 : 0;
  return CPU_DONE;
}

// One entry of a heap walk: a segment (region), a used block or a free
// block of a segment, or a large block, in that order.
enum TWalkKind : std::uint8_t { WALK_SEGMENT, WALK_BUSY, WALK_FREE };

struct TWalkEntry {
  std::uint64_t Data;
  std::uint64_t Size;
  std::uint8_t Overhead;
  std::uint8_t Region;
  TWalkKind Kind;
  std::uint32_t Committed;
  std::uint32_t Uncommitted;
  std::uint64_t First;
  std::uint64_t Last;
};

enum TWalkResult { WALK_NEXT, WALK_END, WALK_LOST };

// The entry after the one the guest holds (`data` 0: the first entry), in
// one pass over the heap's records; the records visited are charged to the
// run budget as the heap's own searches are. WALK_LOST when the guest's
// entry names nothing of the heap.
TWalkResult NextHeapEntry(TEmuHeap* heap, std::uint64_t data, bool segment, TWalkEntry* out) {
  bool take = data == 0;
  std::uint64_t visits = 0;
  auto offer = [&](const TWalkEntry& e) {
    ++visits;
    if (take) {
      *out = e;
      return true;
    }
    take = e.Data == data && (e.Kind == WALK_SEGMENT) == segment;
    return false;
  };
  TWalkResult result = WALK_END;
  for (std::uint32_t i = 0; i < heap->SegmentCount && result == WALK_END; ++i) {
    const TEmuHeapSegment& seg = heap->Segments[i];
    TWalkEntry e{};
    e.Kind = WALK_SEGMENT;
    e.Data = seg.Start;
    e.Size = seg.End - seg.Start;
    e.Region = std::uint8_t(i);
    e.Committed = seg.Committed;
    e.Uncommitted = seg.Reserved - seg.Committed;
    e.First = seg.FirstBlock ? seg.FirstBlock->Address : seg.Start;
    e.Last = seg.End;
    if (offer(e)) result = WALK_NEXT;
    for (TEmuHeapBlock* b = seg.FirstBlock; b && result == WALK_END; b = b->NextBlock) {
      TWalkEntry block{};
      block.Region = std::uint8_t(i);
      if (b->Flags & EMU_BLOCK_USED) {
        block.Kind = WALK_BUSY;
        block.Data = b->UserAddress;
        block.Size = b->UserSize;
        block.Overhead = std::uint8_t(b->Size - b->UserSize > 0xFF ? 0xFF : b->Size - b->UserSize);
      } else {
        block.Kind = WALK_FREE;
        block.Data = b->Address;
        block.Size = b->Size;
      }
      if (offer(block)) result = WALK_NEXT;
    }
  }
  for (TEmuLargeBlock* lb = heap->LargeFirst; lb && result == WALK_END; lb = lb->Next) {
    TWalkEntry e{};
    e.Kind = WALK_BUSY;
    e.Data = lb->UserAddress;
    e.Size = lb->UserSize;
    e.Region = std::uint8_t(heap->SegmentCount);
    if (offer(e)) result = WALK_NEXT;
  }
  TEmuMachine* m = heap->Process ? heap->Process->Machine : nullptr;
  if (m) {
    const std::uint64_t sum = std::uint64_t(m->RunCount) + visits / EMU_HEAP_VISITS_PER_CLOCK;
    m->RunCount = sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : std::uint32_t(sum);
  }
  if (result == WALK_END && !take) return WALK_LOST;
  return result;
}


}  // namespace

TCpuStatus Api_RtlCreateHeap(TCpuContext* cpu, std::uint64_t* a) {
  TEmuHeap* heap = EmuCreateHeap(ApiCallerProcess(cpu), ApiPointerArgument(cpu, a[2]),
                                 ApiPointerArgument(cpu, a[3]), static_cast<std::uint32_t>(a[0]));
  cpu->Gpr[CPU_RAX] = heap ? heap->Handle : 0;
  return CPU_DONE;
}

TCpuStatus Api_HeapCreate(TCpuContext* cpu, std::uint64_t* a) {
  TEmuHeap* heap = EmuCreateHeap(ApiCallerProcess(cpu), ApiPointerArgument(cpu, a[2]),
                                 ApiPointerArgument(cpu, a[1]), static_cast<std::uint32_t>(a[0]));
  cpu->Gpr[CPU_RAX] = heap ? heap->Handle : 0;
  return CPU_DONE;
}

TCpuStatus Api_RtlDestroyHeap(TCpuContext* cpu, std::uint64_t* a) {
  const std::uint64_t handle = ApiPointerArgument(cpu, a[0]);
  TEmuHeap* heap = HeapOf(cpu, handle);
  // The default heap stays: the answer is the one for a heap not destroyed.
  if (!heap || IsDefaultHeap(cpu, heap)) {
    cpu->Gpr[CPU_RAX] = handle;
    return CPU_DONE;
  }
  EmuDestroyHeap(ApiCallerProcess(cpu), heap);
  cpu->Gpr[CPU_RAX] = 0;
  return CPU_DONE;
}

TCpuStatus Api_HeapDestroy(TCpuContext* cpu, std::uint64_t* a) {
  TEmuHeap* heap = HeapOf(cpu, a[0]);
  if (!heap || IsDefaultHeap(cpu, heap)) {
    ApiSetLastError(cpu, 6);
    cpu->Gpr[CPU_RAX] = 0;
    return CPU_DONE;
  }
  EmuDestroyHeap(ApiCallerProcess(cpu), heap);
  cpu->Gpr[CPU_RAX] = 1;
  return CPU_DONE;
}

TCpuStatus Api_RtlAllocateHeap(TCpuContext* cpu, std::uint64_t* a) {
  TEmuHeap* heap = HeapOf(cpu, a[0]);
  const auto flags = static_cast<std::uint32_t>(a[1]);
  const std::uint64_t block =
      heap ? EmuAllocateHeap(ApiCallerProcess(cpu), heap, ApiPointerArgument(cpu, a[2]), flags) : 0;
  if (block == 0) return FailAllocation(cpu, heap, flags);
  cpu->Gpr[CPU_RAX] = block;
  return CPU_DONE;
}

TCpuStatus Api_RtlFreeHeap(TCpuContext* cpu, std::uint64_t* a) {
  TEmuHeap* heap = HeapOf(cpu, a[0]);
  const std::uint64_t address = ApiPointerArgument(cpu, a[2]);
  if (!heap || !EmuFreeHeap(ApiCallerProcess(cpu), heap, address)) {
    ApiSetLastStatus(cpu, STATUS_INVALID_PARAMETER);
    cpu->Gpr[CPU_RAX] = 0;
    return CPU_DONE;
  }
  cpu->Gpr[CPU_RAX] = 1;
  return CPU_DONE;
}

// Not a block: (SIZE_T)-1 in the guest's width, the value callers test for.
TCpuStatus Api_RtlSizeHeap(TCpuContext* cpu, std::uint64_t* a) {
  TEmuHeap* heap = HeapOf(cpu, a[0]);
  std::uint32_t size = 0;
  cpu->Gpr[CPU_RAX] = heap && BlockSize(heap, ApiPointerArgument(cpu, a[2]), &size)
                          ? size
                          : ApiPointerArgument(cpu, ~0ULL);
  return CPU_DONE;
}

TCpuStatus Api_RtlReAllocateHeap(TCpuContext* cpu, std::uint64_t* a) {
  return ReAllocate(cpu, HeapOf(cpu, a[0]), ApiPointerArgument(cpu, a[2]), ApiPointerArgument(cpu, a[3]),
                    static_cast<std::uint32_t>(a[1]), a);
}

TCpuStatus Api_GlobalAlloc(TCpuContext* cpu, std::uint64_t* a) {
  TEmuProcess* process = ApiCallerProcess(cpu);
  const std::uint32_t flags = (a[0] & 0x40) ? std::uint32_t(EMU_HEAP_ZERO_MEMORY) : 0u;
  cpu->Gpr[CPU_RAX] = process->DefaultHeap ? EmuAllocateHeap(process, process->DefaultHeap,
                                                             ApiPointerArgument(cpu, a[1]), flags)
                                           : 0;
  return CPU_DONE;
}

TCpuStatus Api_GlobalFree(TCpuContext* cpu, std::uint64_t* a) {
  TEmuProcess* process = ApiCallerProcess(cpu);
  const std::uint64_t handle = ApiPointerArgument(cpu, a[0]);
  if (!process->DefaultHeap || !EmuFreeHeap(process, process->DefaultHeap, handle)) {
    ApiSetLastStatus(cpu, STATUS_INVALID_HANDLE);
    cpu->Gpr[CPU_RAX] = handle;
    return CPU_DONE;
  }
  cpu->Gpr[CPU_RAX] = 0;
  return CPU_DONE;
}

TCpuStatus Api_GlobalSize(TCpuContext* cpu, std::uint64_t* a) {
  TEmuHeap* heap = ApiCallerProcess(cpu)->DefaultHeap;
  std::uint32_t size = 0;
  cpu->Gpr[CPU_RAX] =
      heap && BlockSize(heap, ApiPointerArgument(cpu, a[0]), &size) ? size : kNotFoundSize;
  return CPU_DONE;
}

TCpuStatus Api_GlobalReAlloc(TCpuContext* cpu, std::uint64_t* a) {
  const std::uint64_t handle = ApiPointerArgument(cpu, a[0]);
  const auto flags = static_cast<std::uint32_t>(a[2]);
  if (flags & 0x80) {
    cpu->Gpr[CPU_RAX] = handle;
    return CPU_DONE;
  }
  const std::uint64_t call[4] = {a[0], a[1], a[2], 0};
  return ReAllocate(cpu, ApiCallerProcess(cpu)->DefaultHeap, handle, ApiPointerArgument(cpu, a[1]), flags, call);
}

TCpuStatus Api_IsBadHugeReadPtr(TCpuContext* cpu, std::uint64_t* a) {
  cpu->Gpr[CPU_RAX] = PagesBad(cpu, ApiPointerArgument(cpu, a[0]), ApiPointerArgument(cpu, a[1]),
                               EMU_PAGE_READ);
  return CPU_DONE;
}

TCpuStatus Api_IsBadHugeWritePtr(TCpuContext* cpu, std::uint64_t* a) {
  cpu->Gpr[CPU_RAX] = PagesBad(cpu, ApiPointerArgument(cpu, a[0]), ApiPointerArgument(cpu, a[1]),
                               EMU_PAGE_WRITE);
  return CPU_DONE;
}

TCpuStatus Api_IsBadCodePtr(TCpuContext* cpu, std::uint64_t* a) {
  cpu->Gpr[CPU_RAX] = PagesBad(cpu, ApiPointerArgument(cpu, a[0]), 1, EMU_PAGE_READ);
  return CPU_DONE;
}

TCpuStatus Api_IsBadStringPtrA(TCpuContext* cpu, std::uint64_t* a) {
  return StringBad(cpu, a, false);
}

TCpuStatus Api_IsBadStringPtrW(TCpuContext* cpu, std::uint64_t* a) {
  return StringBad(cpu, a, true);
}

// HeapWalk (heap, PROCESS_HEAP_ENTRY*): lpData, cbData (u32), cbOverhead,
// iRegionIndex, wFlags (1 region, 4 busy), then the region's committed and
// uncommitted sizes and first and last block. The end of the heap: FALSE
// with ERROR_NO_MORE_ITEMS; an entry that names nothing of the heap or an
// unknown heap: FALSE with ERROR_INVALID_PARAMETER / ERROR_INVALID_HANDLE.
TCpuStatus Api_HeapWalk(TCpuContext* cpu, std::uint64_t* a) {
  TEmuHeap* heap = HeapOf(cpu, a[0]);
  const std::uint64_t entry = ApiPointerArgument(cpu, a[1]);
  const unsigned width = ApiIs64(cpu) ? 8 : 4;
  const unsigned size = ApiIs64(cpu) ? 40 : 28;
  if (!heap) {
    ApiSetLastError(cpu, 6);
    cpu->Gpr[CPU_RAX] = 0;
    return CPU_DONE;
  }
  std::uint8_t b[40] = {};
  if (TCpuStatus st = cpu->ReadData(cpu, entry, size, b); st != CPU_DONE) {
    cpu->LastStatus = st;
    return st;
  }
  TWalkEntry e{};
  const std::uint16_t held = std::uint16_t(LoadLe(b + width + 6, 2));
  const TWalkResult r = NextHeapEntry(heap, LoadLe(b, width), (held & 1) != 0, &e);
  if (r != WALK_NEXT) {
    ApiSetLastError(cpu, r == WALK_END ? 259 : 87);
    cpu->Gpr[CPU_RAX] = 0;
    return CPU_DONE;
  }
  std::uint8_t out[40] = {};
  StoreLe(out, e.Data, width);
  StoreLe(out + width, e.Size > 0xFFFFFFFFu ? 0xFFFFFFFFu : e.Size, 4);
  out[width + 4] = e.Overhead;
  out[width + 5] = e.Region;
  StoreLe(out + width + 6, e.Kind == WALK_SEGMENT ? 1 : e.Kind == WALK_BUSY ? 4 : 0, 2);
  const unsigned u = width + 8;
  if (e.Kind == WALK_SEGMENT) {
    StoreLe(out + u, e.Committed, 4);
    StoreLe(out + u + 4, e.Uncommitted, 4);
    StoreLe(out + u + 8, e.First, width);
    StoreLe(out + u + 8 + width, e.Last, width);
  }
  if (TCpuStatus st = cpu->WriteData(cpu, entry, size, out); st != CPU_DONE) {
    cpu->LastStatus = st;
    return st;
  }
  cpu->Gpr[CPU_RAX] = 1;
  return CPU_DONE;
}

// RtlWalkHeap (heap, RTL_HEAP_WALK_ENTRY*, 28 or 48 bytes): DataAddress,
// DataSize (pointer sized), OverheadBytes, SegmentIndex, Flags (1 busy, 2
// segment), then the segment's committed and uncommitted sizes and first and
// last entry.
// STATUS_NO_MORE_ENTRIES at the end; STATUS_INVALID_PARAMETER for an entry
// that names nothing of the heap or an unknown heap; STATUS_ACCESS_VIOLATION
// for an entry that cannot be read or written.
TCpuStatus Api_RtlWalkHeap(TCpuContext* cpu, std::uint64_t* a) {
  TEmuHeap* heap = HeapOf(cpu, a[0]);
  const std::uint64_t entry = ApiPointerArgument(cpu, a[1]);
  const unsigned width = ApiIs64(cpu) ? 8 : 4;
  const unsigned size = ApiIs64(cpu) ? 48 : 28;
  if (!heap) {
    cpu->Gpr[CPU_RAX] = std::uint32_t(STATUS_INVALID_PARAMETER);
    return CPU_DONE;
  }
  std::uint8_t b[48] = {};
  if (cpu->ReadData(cpu, entry, size, b) != CPU_DONE) {
    cpu->Gpr[CPU_RAX] = std::uint32_t(STATUS_ACCESS_VIOLATION);
    return CPU_DONE;
  }
  TWalkEntry e{};
  const std::uint16_t held = std::uint16_t(LoadLe(b + 2 * width + 2, 2));
  const TWalkResult r = NextHeapEntry(heap, LoadLe(b, width), (held & 2) != 0, &e);
  if (r != WALK_NEXT) {
    cpu->Gpr[CPU_RAX] = r == WALK_END ? std::uint32_t(STATUS_NO_MORE_ENTRIES) : std::uint32_t(STATUS_INVALID_PARAMETER);
    return CPU_DONE;
  }
  std::uint8_t out[48] = {};
  StoreLe(out, e.Data, width);
  StoreLe(out + width, e.Size, width);
  out[2 * width] = e.Overhead;
  out[2 * width + 1] = e.Region;
  StoreLe(out + 2 * width + 2, e.Kind == WALK_SEGMENT ? 2 : e.Kind == WALK_BUSY ? 1 : 0, 2);
  const unsigned u = ApiIs64(cpu) ? 24 : 12;
  if (e.Kind == WALK_SEGMENT) {
    StoreLe(out + u, e.Committed, 4);
    StoreLe(out + u + 4, e.Uncommitted, 4);
    StoreLe(out + u + 8, e.First, width);
    StoreLe(out + u + 8 + width, e.Last, width);
  }
  if (cpu->WriteData(cpu, entry, size, out) != CPU_DONE) {
    cpu->Gpr[CPU_RAX] = std::uint32_t(STATUS_ACCESS_VIOLATION);
    return CPU_DONE;
  }
  cpu->Gpr[CPU_RAX] = 0;
  return CPU_DONE;
}
