/*
 * Answers the guest's calls to allocate, free, protect, query, lock, fill and copy virtual memory.
 * A handler decodes its arguments, resolves the process handle where it takes one, and passes base
 * and size to a worker that changes them only on success; the NT forms then leave a status in RAX,
 * the Win32 forms a value or a last error. When the target process has to wait, the handler
 * returns CPU_STEP_SWITCH before touching any memory. Fills and copies longer than API_CHUNK_LIMIT
 * are done piece by piece: the thread's PendingCopy holds the progress, Rip goes back to the call,
 * and ApiPendingOfCall recognises the call when it runs again.
 */
#include "api/handlers/handlers_memory.h"

#include <cstring>

#include "api/api_dispatch.h"
#include "api/api_frame.h"
#include "api/api_handles.h"
#include "api/api_status.h"
#include "platform/win_constants.h"
#include "machine/memory/guest_memory.h"
#include "machine/images/loader.h"
#include "machine/machine.h"
#include "machine/objects/object.h"
#include "machine/memory/page_table.h"
#include "machine/processes/process.h"
#include "machine/memory/virtual_memory.h"

namespace {

constexpr std::uint32_t kProbeRead = EMU_PAGE_READ;
constexpr std::uint32_t kProbeReadWrite = EMU_PAGE_READ | EMU_PAGE_WRITE;

// Compares whole pages, so an address anywhere inside the shared user page matches, not just its
// first byte.
bool InSharedUserPage(std::uint64_t address) {
  return (address & ~EMU_PAGE_MASK) == EMU_SHARED_USER_PAGE;
}

// The cast to 32 bits clears the upper half of RAX: a status of 0xC0000005 arrives as
// 0x00000000C0000005, not sign-extended.
void SetResult(TCpuContext* cpu, NTSTATUS status) {
  cpu->Gpr[CPU_RAX] = static_cast<std::uint32_t>(status);
}

// Unmapping or re-protecting pages may leave the calling processor with a
// cached code page that no longer says what the page table says.
void DropCachedPages(TCpuContext* cpu) {
  // The pointers kept from the last read are dropped together with the code page, since freeing or
  // re-protecting can make either stale.
  cpu->CodePageBase = CPU_NO_CODE_PAGE;
  cpu->CodePage = nullptr;
  cpu->LastReadHost = nullptr;
  cpu->LastReadPageFlags = nullptr;
}

// Win32 forms: last status and error from the status, then RAX = value.
bool ProbeFails(TEmuProcess* process, std::uint64_t address, std::uint64_t size,
                std::uint32_t bits) {
  // An empty range passes without a look at the address, so a zero size succeeds even at null.
  if (size == 0) return false;
  return EmuProbeGuestRange(process, address, size, bits) < 0;
}

// The page-table state of a page: 0 where no table covers it. `skipTo`
// receives the first page address after a whole absent table, so a walk
// over a huge sparse range costs the tables that exist.
std::uint32_t PageStateAt(TEmuPageTable* table, std::uint64_t address, std::uint64_t* skipTo) {
  *skipTo = 0;
  // Past the limit there is nothing to index; the largest possible skip ends the walk in RunEnd.
  if (address >= EMU_ADDRESS_LIMIT) {
    *skipTo = ~0ULL;
    return 0;
  }
  // The page number splits into four 9-bit indexes, the top table taking the highest bits. Address
  // 0x401000 is page 0x401: leaf entry 1, under entry 2 of the level above, under entry 0 of the
  // two upper levels.
  const std::uint64_t page = address >> 12;
  TEmuLevel2Table* l2 = table->Top[(page >> 27) & 511];
  // A missing entry here covers 2^27 pages. Setting the low 27 bits and adding one gives the first
  // page after them: from page 5 the walk goes on at address 0x8000000000.
  if (!l2) {
    *skipTo = ((page | ((1ULL << 27) - 1)) + 1) << 12;
    return 0;
  }
  TEmuLevel3Table* l3 = l2->Tables[(page >> 18) & 511];
  // The same step one level down, over 2^18 pages (1 GiB).
  if (!l3) {
    *skipTo = ((page | ((1ULL << 18) - 1)) + 1) << 12;
    return 0;
  }
  TEmuLeafTable* leaf = l3->Tables[(page >> 9) & 511];
  // A missing leaf covers 512 pages: page 0x401 becomes (0x401 | 0x1FF) + 1 = 0x600, so the walk
  // resumes at 0x600000.
  if (!leaf) {
    *skipTo = ((page | 511) + 1) << 12;
    return 0;
  }
  return leaf->Entries[page & 511].State;
}

// Any kind bit makes a page committed, whatever its other bits say.
bool Committed(std::uint32_t state) { return (state & EMU_PAGE_KIND) != 0; }

// Where the run of pages like the one at `page` ends inside [page, end):
// committed pages with the same protection bits, or pages not committed.
// Charged to the machine by the pages and tables visited.
std::uint64_t RunEnd(TEmuProcess* process, std::uint64_t page, std::uint64_t end) {
  TEmuPageTable* table = &process->PageTable;
  std::uint64_t skip = 0;
  // The first page sets what the rest of the run is compared with. Its protection bits matter only
  // if it is committed; uncommitted pages form one run whether they have entries or not.
  const std::uint32_t first = PageStateAt(table, page, &skip);
  const bool committed = Committed(first);
  const std::uint32_t bits = first & EMU_PAGE_PROTECTION;
  std::uint64_t visited = 1;
  std::uint64_t at = skip ? skip : page + EMU_PAGE_SIZE;
  // The second test catches an address that wrapped past the top of the 64-bit range, which would
  // otherwise start the walk again from low memory.
  while (at < end && at > page) {
    ++visited;
    const std::uint32_t state = PageStateAt(table, at, &skip);
    if (committed) {
      // Either a page that is not committed or a change of protection ends a committed run. With
      // equal pages from 0x400000 up to a differing one at 0x403000, a query at 0x401000 gets
      // 0x403000 back.
      if (!Committed(state) || (state & EMU_PAGE_PROTECTION) != bits) break;
    } else if (Committed(state)) {
      break;
    }
    // A skip lands after a whole absent table, so one step can cross thousands of pages and count
    // as a single visit.
    at = skip ? skip : at + EMU_PAGE_SIZE;
  }
  if (process->Machine) EmuChargeBulkPages(process->Machine, visited);
  // A skip may overshoot the range or wrap, so anything outside (page, end) is cut back to `end`.
  return at < end && at > page ? at : end;
}

// The answer in host form, with addresses and sizes in 64 bits for both kinds of guest.
// QueryAddress fills it and WriteMemoryInformation narrows it to the guest's record.
struct TMemoryInformation {
  std::uint64_t BaseAddress;
  std::uint64_t AllocationBase;
  std::uint32_t AllocationProtect;
  std::uint64_t RegionSize;
  std::uint32_t State;
  std::uint32_t Protect;
  std::uint32_t Type;
};

// MEMORY_BASIC_INFORMATION as programs declare it: the 64-bit record ends
// with four bytes of alignment, and programs compare the answer with its size.
std::uint32_t RecordSize(const TCpuContext* cpu) { return ApiIs64(cpu) ? 48 : 28; }

// Tells three cases apart: a committed page in a region (state 0x1000), an uncommitted page in a
// region (0x2000, protection 0), and an address in no region (0x10000, protection 1). Zeroing the
// record first leaves allocation base and type at 0 for the last case.
NTSTATUS QueryAddress(TEmuProcess* process, std::uint64_t address, TMemoryInformation* out) {
  *out = {};
  // One past the highest user address, so the comparison refuses the first address a program
  // cannot own; it also bounds the last free gap.
  const std::uint64_t limit = process->HighestUserAddress + 1;
  if (address >= limit) return STATUS_INVALID_ADDRESS;
  const std::uint64_t page = address & ~EMU_PAGE_MASK;
  out->BaseAddress = page;
  if (TEmuRegion* r = EmuFindRegion(process, address)) {
    out->AllocationBase = r->Start;
    out->AllocationProtect = r->Protection;
    // The region may carry other allocation bits; only the three type bits reach the guest.
    out->Type = r->AllocationType & (EMU_MEM_PRIVATE | EMU_MEM_MAPPED | EMU_MEM_IMAGE);
    const std::uint32_t state = EmuGetPageFlags(&process->PageTable, page);
    if (Committed(state)) {
      out->State = 0x1000;
      out->Protect = EmuEncodePageProtection(state);
    } else {
      out->State = 0x2000;
      out->Protect = 0;
    }
    // The size counts from the queried page forward, not from the region's start, and stops at the
    // region's end even if the next region looks the same.
    out->RegionSize = RunEnd(process, page, r->End) - page;
    return 0;
  }
  // A free gap: the whole gap, from the region before it to the next one.
  std::uint64_t gapStart = 0, gapEnd = limit;
  std::uint64_t visited = 0;
  // Relies on the region list being in ascending address order. Regions that end at or below the
  // address raise gapStart, and the first one beyond sets gapEnd and stops the walk: between a
  // region ending at 0x20000 and one starting at 0x50000, the gap is exactly those bounds. With no
  // region after it, the gap runs to the limit.
  for (TEmuRegion* r = process->Regions.First; r; r = r->Next) {
    ++visited;
    if (r->End <= address) {
      gapStart = r->End;
    } else {
      if (r->Start < gapEnd) gapEnd = r->Start;
      break;
    }
  }
  // List steps are charged at a sixteenth of a page visit, so a walk over fewer than 16 regions
  // adds nothing.
  if (process->Machine) EmuChargeBulkPages(process->Machine, visited / 16);
  out->RegionSize = gapEnd - gapStart;
  out->State = 0x10000;
  out->Protect = 1;
  return 0;
}

// The record in the guest's layout; the 64-bit form leaves the four bytes
// after AllocationProtect as they were and zeroes its trailing alignment.
TCpuStatus WriteMemoryInformation(TCpuContext* cpu, std::uint64_t buffer,
                                  const TMemoryInformation& info) {
  std::uint8_t b[48] = {};
  // Stores the low `width` bytes, lowest first, so the same 64-bit fields serve the 32-bit record
  // by losing their upper half.
  auto put = [&b](unsigned at, std::uint64_t v, unsigned width) {
    for (unsigned i = 0; i < width; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  if (ApiIs64(cpu)) {
    put(0, info.BaseAddress, 8);
    put(8, info.AllocationBase, 8);
    put(16, info.AllocationProtect, 4);
    put(24, info.RegionSize, 8);
    put(32, info.State, 4);
    put(36, info.Protect, 4);
    put(40, info.Type, 4);
    // Two writes go around bytes 20 to 23. If the second one faults, the first has already reached
    // the guest.
    TCpuStatus st = cpu->WriteData(cpu, buffer, 20, b);
    if (st != CPU_DONE) return st;
    return cpu->WriteData(cpu, buffer + 24, 24, b + 24);
  }
  // The 32-bit record is seven 4-byte fields with no gaps, 28 bytes in all.
  put(0, info.BaseAddress, 4);
  put(4, info.AllocationBase, 4);
  put(8, info.AllocationProtect, 4);
  put(12, info.RegionSize, 4);
  put(16, info.State, 4);
  put(20, info.Protect, 4);
  put(24, info.Type, 4);
  return cpu->WriteData(cpu, buffer, 28, b);
}

// The steps of a query both forms share, up to the record (not written).
NTSTATUS QueryCore(TCpuContext* cpu, std::uint64_t handle, std::uint64_t address,
                   std::uint64_t buffer, std::uint64_t length, std::uint64_t returned,
                   TMemoryInformation* info, bool* reissue) {
  *reissue = false;
  // The order of checks decides which status a call with several bad arguments gets: length, then
  // buffer, then the returned-length cell, then the handle.
  const std::uint32_t size = RecordSize(cpu);
  if (length < size) return STATUS_INFO_LENGTH_MISMATCH;
  TEmuProcess* caller = ApiCallerProcess(cpu);
  // Only read access is asked for here. A buffer that can be read but not written fails later,
  // when the caller of this function stores the record, with the same status.
  if (ProbeFails(caller, buffer, size, kProbeRead)) return STATUS_ACCESS_VIOLATION;
  // A zero address means the length is not wanted. The cell is one guest pointer wide, which
  // StackSize gives.
  if (returned && ProbeFails(caller, returned, cpu->StackSize, kProbeReadWrite))
    return STATUS_ACCESS_VIOLATION;
  TEmuProcess* target = nullptr;
  NTSTATUS st = ApiResolveProcess(cpu, handle, API_PROCESS_QUERY_INFORMATION, &target);
  if (st != 0) return st;
  // The status is 0 here although `info` has not been filled, so callers must look at `reissue`
  // before they look at the status.
  if (ApiTargetWaits(cpu, target)) {
    *reissue = true;
    return 0;
  }
  if (ApiProcessEnding(target)) return STATUS_PROCESS_IS_TERMINATING;
  return QueryAddress(target, ApiPointerArgument(cpu, address), info);
}

// The (base, size) pair an NT virtual-memory call takes through two guest
// pointers and writes back on success: both cells probed for read-write
// access over the pointer size, then read. False: the call answers
// STATUS_ACCESS_VIOLATION.
struct TInOutRange {
  // BaseAddress and SizeAddress are where the guest keeps the pair; Base and Size are the values
  // themselves, which the workers update in place.
  std::uint64_t BaseAddress;
  std::uint64_t SizeAddress;
  std::uint64_t Base;
  std::uint64_t Size;
};

bool ReadInOutRange(TCpuContext* cpu, std::uint64_t baseArgument, std::uint64_t sizeArgument,
                    TInOutRange* r) {
  // The two cells lie in the caller's memory, even when the handle names another process.
  TEmuProcess* caller = ApiCallerProcess(cpu);
  r->BaseAddress = ApiPointerArgument(cpu, baseArgument);
  r->SizeAddress = ApiPointerArgument(cpu, sizeArgument);
  r->Base = r->Size = 0;
  // Both cells are probed before either is read, and the short circuit keeps a failed probe from
  // leading to a read.
  return !ProbeFails(caller, r->BaseAddress, cpu->StackSize, kProbeReadWrite) &&
         !ProbeFails(caller, r->SizeAddress, cpu->StackSize, kProbeReadWrite) &&
         ApiReadPointer(cpu, r->BaseAddress, &r->Base) == CPU_DONE &&
         ApiReadPointer(cpu, r->SizeAddress, &r->Size) == CPU_DONE;
}

// Runs after the worker has changed memory. A failed write turns the handler's status into
// STATUS_ACCESS_VIOLATION, but the change to the pages stands; the base may have been stored when
// the size fails.
bool WriteInOutRange(TCpuContext* cpu, const TInOutRange& r) {
  return ApiWritePointer(cpu, r.BaseAddress, r.Base) == CPU_DONE &&
         ApiWritePointer(cpu, r.SizeAddress, r.Size) == CPU_DONE;
}

// Shared front of the NT allocation forms: the allocation-type rule.
bool BadAllocationType(std::uint32_t type) {
  // Three rules: no bit outside 0x183000, at least one of 0x1000, 0x2000 and 0x80000, and
  // EMU_MEM_RESET only by itself. So 0x3000 passes, 0x4000 breaks the first rule and 0x100000
  // alone the second.
  if (type & ~0x183000u) return true;
  if (!(type & 0x83000u)) return true;
  if ((type & EMU_MEM_RESET) && type != EMU_MEM_RESET) return true;
  return false;
}

// RtlFillMemory / RtlZeroMemory.
TCpuStatus FillCore(TCpuContext* cpu, std::uint64_t destination, std::uint64_t length,
                    std::uint8_t value) {
  // These decoded values also serve as the call's identity: a later pass must build the same three
  // for ApiPendingOfCall to find its fill.
  const std::uint64_t call[3] = {destination, length, value};
  // Set before the run, so RAX holds the destination whether the fill is empty, short or spread
  // over several passes.
  cpu->Gpr[CPU_RAX] = destination;
  return ApiRunChunked(cpu, call, 3, {EMU_PENDING_FILL, destination, 0, length, value}, ApiFillPiece);
}

// One step of a copy between processes: the next piece of the copy this
// call started, or its first piece. Both the NT and the Win32 forms take
// (process, base, buffer, size, count pointer).
std::uint32_t CopyStep(TCpuContext* cpu, std::uint64_t* a, bool write) {
  const std::uint8_t kind = write ? EMU_PENDING_WRITE_PROCESS : EMU_PENDING_READ_PROCESS;
  std::uint32_t r;
  // The raw argument array is compared here and is also what StartCopy records. Passing decoded
  // values in one place and raw ones in the other would break the match, and the copy would start
  // again at its first byte.
  if (TEmuPendingCopy* p = ApiPendingOfCall(cpu, kind, a, 5)) {
    r = ApiCopyProcessMemory(cpu, p);
  } else {
    const std::uint64_t handle = ApiHandleArgument(cpu, a[0]);
    const std::uint64_t base = ApiPointerArgument(cpu, a[1]);
    const std::uint64_t buffer = ApiPointerArgument(cpu, a[2]);
    const std::uint64_t size = ApiPointerArgument(cpu, a[3]);
    const std::uint64_t count = ApiPointerArgument(cpu, a[4]);
    r = write ? ApiWriteProcessMemory(cpu, handle, base, buffer, size, count, a)
              : ApiReadProcessMemory(cpu, handle, base, buffer, size, count, a);
  }
  return r;
}

// NtReadVirtualMemory / NtWriteVirtualMemory.
TCpuStatus NtCopy(TCpuContext* cpu, std::uint64_t* a, bool write) {
  const std::uint32_t r = CopyStep(cpu, a, write);
  // The call has not begun: RAX stays untouched and the processor switches away until the target
  // can be used.
  if (r == API_COPY_REISSUE) return CPU_STEP_SWITCH;
  cpu->Gpr[CPU_RAX] = r;
  return CPU_DONE;
}

// ReadProcessMemory / WriteProcessMemory.
TCpuStatus Win32Copy(TCpuContext* cpu, std::uint64_t* a, bool write) {
  const std::uint32_t r = CopyStep(cpu, a, write);
  if (r == API_COPY_REISSUE) return CPU_STEP_SWITCH;
  // One piece is done and Rip already points at the call again, so RAX must keep the guest's value
  // until the last piece.
  if (r == API_COPY_MORE) return CPU_DONE;
  const auto status = static_cast<NTSTATUS>(r);
  // This status is raised as a page fault in the caller, such as when the byte count cannot be
  // stored. Other failures become a last error.
  if (status == STATUS_ACCESS_VIOLATION) {
    cpu->LastStatus = CPU_FAULT_PF;
    return CPU_FAULT_PF;
  }
  if (status != 0) return ApiFailWin32(cpu, status);
  cpu->Gpr[CPU_RAX] = 1;
  return CPU_DONE;
}

// The first piece of a copy between processes, or all of a short one.
std::uint32_t StartCopy(TCpuContext* cpu, std::uint64_t handle, std::uint64_t base,
                        std::uint64_t buffer, std::uint64_t size, std::uint64_t countAddress,
                        bool write, const std::uint64_t* call) {
  TEmuProcess* target = nullptr;
  NTSTATUS st = ApiResolveProcess(cpu, handle, write ? API_PROCESS_VM_WRITE : API_PROCESS_VM_READ, &target);
  if (st != 0) return static_cast<std::uint32_t>(st);
  if (ApiProcessEnding(target)) return static_cast<std::uint32_t>(STATUS_PROCESS_IS_TERMINATING);
  if (ApiTargetWaits(cpu, target)) return API_COPY_REISSUE;
  const std::uint8_t kind = write ? EMU_PENDING_WRITE_PROCESS : EMU_PENDING_READ_PROCESS;
  // A pending copy needs a thread to live in, so without one even a long copy is done in one go
  // below. The same test keeps ApiBeginPending from returning null.
  if (size > API_CHUNK_LIMIT && cpu->Thread != nullptr) {
    // With no argument array, nothing but the call site, stack pointer, return address and kind
    // identifies the copy.
    TEmuPendingCopy* p = ApiBeginPending(cpu, kind, call, call ? 5 : 0);
    // `base` is always in the target process and `buffer` in the caller, so the direction decides
    // which one is the source.
    p->Source = write ? buffer : base;
    p->Target = write ? base : buffer;
    p->Remaining = size;
    p->Handle = handle;
    p->CountAddress = countAddress;
    return ApiCopyProcessMemory(cpu, p);
  }
  // The target's memory is reached through its own accessor, the caller's through `cpu`; the two
  // change places with the direction.
  TCpuContext* targetSide = &target->MemoryAccessor;
  std::uint64_t done = 0;
  TCpuStatus copied = write ? EmuCopyProcessMemory(targetSide, cpu, base, buffer, size, &done)
                            : EmuCopyProcessMemory(cpu, targetSide, buffer, base, size, &done);
  // Marked only if bytes really landed in a process other than the caller; a process writing to
  // itself leaves the flag alone.
  if (write && done != 0 && target != ApiCallerProcess(cpu)) target->StateFlags |= EMU_PSF_MEMORY_WRITTEN;
  // The count is stored for a partial copy too, so the guest can learn how far it got. A zero
  // address skips it.
  if (countAddress && ApiWritePointer(cpu, countAddress, done) != CPU_DONE)
    return static_cast<std::uint32_t>(STATUS_ACCESS_VIOLATION);
  return (copied != CPU_DONE || done < size) ? static_cast<std::uint32_t>(STATUS_PARTIAL_COPY) : 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared pieces.

TEmuPendingCopy* ApiPendingOfCall(TCpuContext* cpu, std::uint8_t kind,
                                  const std::uint64_t* arguments, unsigned count) {
  // Finds the unfinished operation that this very call started, or null. A thread has one slot, so
  // a match needs the same kind, call site, stack pointer, return address and arguments; comparing
  // less could let a second call with equal arguments continue the first one's work.
  auto* thread = static_cast<TEmuThread*>(cpu->Thread);
  if (!thread) return nullptr;
  TEmuPendingCopy* p = &thread->PendingCopy;
  // Zero bytes remaining is how an empty slot is recognised.
  if (p->Remaining == 0) return nullptr;
  // Rip is already past the calling instruction, so its start is Rip less the instruction's
  // length, the same sum ApiReissueCall uses.
  const std::uint64_t site = cpu->Rip - cpu->Length;
  // The dispatcher found the call's return address (CR14) before the handler ran.
  bool same = p->Kind == kind && p->CallSite == site && p->StackPointer == cpu->Gpr[CPU_RSP] &&
              p->ReturnAddress == cpu->Cr[14];
  // The slot keeps at most five arguments, and a difference in any compared one ends the match.
  for (unsigned i = 0; same && i < count && i < 5; ++i) same = p->Arguments[i] == arguments[i];
  if (same) return p;
  // Left behind by another call (the thread was sent elsewhere between the
  // pieces): it is not this call's to finish.
  *p = {};
  return nullptr;
}

// Clears the thread's slot and records the identity ApiPendingOfCall checks. The caller must then
// set Remaining to a nonzero value, or the slot still counts as empty, along with the addresses to
// work on. Null without a thread.
TEmuPendingCopy* ApiBeginPending(TCpuContext* cpu, std::uint8_t kind,
                                 const std::uint64_t* arguments, unsigned count) {
  auto* thread = static_cast<TEmuThread*>(cpu->Thread);
  if (!thread) return nullptr;
  TEmuPendingCopy* p = &thread->PendingCopy;
  *p = {};
  for (unsigned i = 0; i < count && i < 5; ++i) p->Arguments[i] = arguments[i];
  p->Kind = kind;
  p->CallSite = cpu->Rip - cpu->Length;
  p->StackPointer = cpu->Gpr[CPU_RSP];
  p->ReturnAddress = cpu->Cr[14];
  return p;
}

// Puts Rip back on the calling instruction so it executes again. The guest's stack pointer and
// arguments must be as they were, or the next pass will not recognise its own operation.
void ApiReissueCall(TCpuContext* cpu) { cpu->Rip -= cpu->Length; }

// Runs `work` over an operation in pieces of at most API_CHUNK_LIMIT bytes. A long one on a thread
// does one piece per pass through the call; others finish here. An operation of two and a half
// limits thus takes three passes: a full piece, a full piece and a half.
TCpuStatus ApiRunChunked(TCpuContext* cpu, const std::uint64_t* call, unsigned callCount,
                         const TApiChunkedOperation& operation, TApiPieceWork work) {
  // Stands in for the thread's slot when the operation fits in one piece or there is no thread.
  TEmuPendingCopy local{};
  TEmuPendingCopy* p = ApiPendingOfCall(cpu, operation.Kind, call, callCount);
  if (!p) {
    // Nothing to do counts as success, and the target address is not touched.
    if (operation.Count == 0) return CPU_DONE;
    p = operation.Count > API_CHUNK_LIMIT && cpu->Thread ? ApiBeginPending(cpu, operation.Kind, call, callCount)
                                                          : &local;
    p->Target = operation.Target;
    p->Source = operation.Source;
    p->Remaining = operation.Count;
    p->Value = operation.Value;
  }
  for (;;) {
    const std::uint64_t piece = p->Remaining < API_CHUNK_LIMIT ? p->Remaining : API_CHUNK_LIMIT;
    bool finished = false;
    const TCpuStatus st = work(cpu, p, piece, &finished);
    // A fault empties the slot, so if the guest handles it and repeats the call, the operation
    // starts from the beginning.
    if (st != CPU_DONE) {
      *p = {};
      cpu->LastStatus = st;
      return st;
    }
    // Only the counters move here; advancing the addresses is the worker's part, as ApiFillPiece
    // does with Target.
    p->Remaining -= piece;
    p->Done += piece;
    // A worker can end the operation before the count runs out by setting `finished`.
    if (finished || p->Remaining == 0) {
      *p = {};
      return CPU_DONE;
    }
    // Progress in the thread's slot survives a return to the processor; progress in `local` would
    // be lost, so that case goes round the loop instead.
    if (p != &local) {
      ApiReissueCall(cpu);
      return CPU_DONE;
    }
  }
}

// A fill has no early end, so the last parameter is unused. Target moves on even after a fault,
// which does no harm because ApiRunChunked then clears the slot.
TCpuStatus ApiFillPiece(TCpuContext* cpu, TEmuPendingCopy* p, std::uint64_t size, bool*) {
  const TCpuStatus st = EmuFillGuestMemory(cpu, p->Target, size, static_cast<std::uint8_t>(p->Value));
  p->Target += size;
  return st;
}

// ---------------------------------------------------------------------------
// Workers.

NTSTATUS ApiAllocateVirtualMemory(TEmuProcess* process, std::uint64_t* base, std::uint64_t* size,
                                  std::uint32_t allocationType, std::uint32_t protection) {
  const std::uint64_t given = *base;
  // The shared user page belongs to the system and is refused before the machine is asked.
  if (given != 0 && InSharedUserPage(given)) return STATUS_CONFLICTING_ADDRESSES;
  std::uint64_t reserve = (allocationType & EMU_MEM_RESERVE) ? *size : 0;
  const std::uint64_t commit = (allocationType & EMU_MEM_COMMIT) ? *size : 0;
  // Committing with no base given has no earlier reservation to use, so the same size is reserved
  // as well.
  if (commit != 0 && given == 0) reserve = commit;
  std::uint64_t at = given;
  // Works on the copy `at`, so a failure leaves the caller's base and size as they were.
  NTSTATUS st = EmuAllocateVirtualMemory(process, &at, reserve, commit,
                                         allocationType | EMU_MEM_PRIVATE, protection,
                                         EMU_PURPOSE_GUEST);
  if (st != 0) return st;
  // The pages the request covers, from the base the machine answered.
  const std::uint64_t asked = commit ? commit : reserve;
  // The end is counted from the address the guest gave, then rounded up, while the size is
  // measured from the answered base. If 0x401234 with size 0x1000 is answered with 0x401000, the
  // end is 0x402234, rounded to 0x403000, and the size becomes 0x2000.
  std::uint64_t from = given ? given : at;
  std::uint64_t end = from + asked;
  // On overflow the end becomes the last page boundary, which the rounding below leaves unchanged.
  if (end < from) end = ~EMU_PAGE_MASK;
  end = (end + EMU_PAGE_MASK) & ~EMU_PAGE_MASK;
  *base = at;
  *size = asked ? end - at : 0;
  return 0;
}

NTSTATUS ApiFreeVirtualMemory(TEmuProcess* process, std::uint64_t* base, std::uint64_t* size,
                              std::uint32_t freeType) {
  const std::uint64_t page = *base & ~EMU_PAGE_MASK;
  if (page == EMU_SHARED_USER_PAGE) return STATUS_CONFLICTING_ADDRESSES;
  const bool release = (freeType & EMU_MEM_RELEASE) != 0;
  // A release gives back a whole allocation, so it takes no size and needs a base on the
  // allocation granularity.
  if (release && (*size != 0 || (*base & (EMU_ALLOCATION_GRANULARITY - 1)) != 0))
    return STATUS_UNABLE_TO_FREE_VM;
  if (!release && *size != 0) {
    const std::uint64_t offset = *base & EMU_PAGE_MASK;
    // Keeps the rounding sum on the next line from overflowing into a small length.
    if (*size > ~0ULL - offset - EMU_PAGE_MASK) return STATUS_UNABLE_TO_FREE_VM;
    // Any page the range touches is included: base 0x401800 with size 0x1000 gives 0x800 + 0x1000
    // + 0xFFF, rounded down to 0x2000, so two pages go.
    const std::uint64_t length = (offset + *size + EMU_PAGE_MASK) & ~EMU_PAGE_MASK;
    NTSTATUS st = EmuFreeVirtualMemory(process, page, length, freeType);
    if (st != 0) return st;
    *base = page;
    *size = length;
    return 0;
  }
  // Reached by a release, or by a decommit with size 0, which covers everything from the page to
  // the region's end.
  TEmuRegion* r = EmuFindRegion(process, page);
  if (!r) return STATUS_INVALID_PARAMETER_2;
  // Taken before the free, because a release may take the region record away with it.
  const std::uint64_t length = r->End - page;
  NTSTATUS st = EmuFreeVirtualMemory(process, page, release ? 0 : length, freeType);
  if (st != 0) return st;
  *base = page;
  *size = length;
  return 0;
}

// Validates everything first and changes page flags last, so a refused call leaves the pages
// alone. On success base and size become the page-rounded range, and oldProtection is that of the
// first page, even if later pages had another.
NTSTATUS ApiProtectVirtualMemory(TEmuProcess* process, std::uint64_t* base, std::uint64_t* size,
                                 std::uint32_t protection, std::uint32_t* oldProtection) {
  if (ApiProcessEnding(process)) return STATUS_PROCESS_IS_TERMINATING;
  // A negative result marks a protection value that cannot be decoded.
  const std::int32_t decoded = EmuDecodePageProtection(protection);
  if (decoded < 0) return STATUS_INVALID_PAGE_PROTECTION;
  std::uint32_t bits = static_cast<std::uint32_t>(decoded);
  const std::uint64_t page = *base & ~EMU_PAGE_MASK;
  const std::uint64_t offset = *base & EMU_PAGE_MASK;
  // Guards two sums: rounding the size up to pages, and adding the rounded length to the page
  // address.
  if (*size > ~0ULL - offset - EMU_PAGE_MASK || page > ~0ULL - ((offset + *size + EMU_PAGE_MASK) & ~EMU_PAGE_MASK))
    return STATUS_INVALID_PARAMETER_3;
  const std::uint64_t length = (offset + *size + EMU_PAGE_MASK) & ~EMU_PAGE_MASK;
  const std::uint64_t end = page + length;
  if (end > process->HighestUserAddress + 1) return STATUS_INVALID_PARAMETER_2;
  // Only a zero size on a page boundary gives length 0. At 0x401234 a zero size still rounds up to
  // one page.
  if (length == 0) return STATUS_INVALID_PARAMETER_3;
  if (page == EMU_SHARED_USER_PAGE) return STATUS_CONFLICTING_ADDRESSES;
  TEmuRegion* r = EmuFindRegion(process, page);
  // The range has to lie inside a single region; it may not run into a neighbour even if that one
  // is directly adjacent.
  if (!r || end > r->End) return STATUS_CONFLICTING_ADDRESSES;
  // A mapped view cannot gain rights its own protection lacks. One mapped with 0x02 refuses 0x04
  // by the first rule, and one mapped with 0x04 refuses 0x20 by the second.
  if (r->AllocationType & EMU_MEM_MAPPED) {
    const std::uint32_t reserved = r->Protection;
    if ((protection & 0x44) && !(reserved & 0x44)) return STATUS_SECTION_PROTECTION;
    if ((protection & 0xF0) && reserved < 0x10) return STATUS_SECTION_PROTECTION;
  }
  if (r->AllocationType & EMU_MEM_IMAGE) bits |= EMU_PAGE_SHARED_WITH_SECTION;
  // One page without a kind bit refuses the whole range, before any flag is written.
  if (EmuCheckRangeFlags(process, page, length, EMU_PAGE_KIND) != 0)
    return STATUS_CONFLICTING_ADDRESSES;
  *oldProtection = EmuEncodePageProtection(EmuGetPageFlags(&process->PageTable, page));
  std::uint32_t clear = EMU_PAGE_PROTECTION;
  // Pages that lose all access lose their lock as well, in step with LockPages, which locks only
  // accessible pages.
  if (!(bits & EMU_PAGE_ACCESS)) clear |= EMU_PAGE_LOCKED;
  EmuSetPageFlags(&process->PageTable, page, length / EMU_PAGE_SIZE, clear, bits);
  *base = page;
  *size = length;
  return 0;
}

// Besides a status, the result can be API_COPY_REISSUE, where nothing was copied, or
// API_COPY_MORE, where a piece was copied and Rip already moved back. callArguments is the
// handler's raw array of five, or null.
std::uint32_t ApiReadProcessMemory(TCpuContext* cpu, std::uint64_t handle, std::uint64_t base,
                                   std::uint64_t buffer, std::uint64_t size,
                                   std::uint64_t countAddress, const std::uint64_t* callArguments) {
  return StartCopy(cpu, handle, base, buffer, size, countAddress, false, callArguments);
}

std::uint32_t ApiWriteProcessMemory(TCpuContext* cpu, std::uint64_t handle, std::uint64_t base,
                                    std::uint64_t buffer, std::uint64_t size,
                                    std::uint64_t countAddress, const std::uint64_t* callArguments) {
  return StartCopy(cpu, handle, base, buffer, size, countAddress, true, callArguments);
}

std::uint32_t ApiCopyProcessMemory(TCpuContext* cpu, TEmuPendingCopy* p) {
  const bool write = p->Kind == EMU_PENDING_WRITE_PROCESS;
  // The handle is resolved again for every piece: the target may have
  // ended or the handle been closed since the last one.
  TEmuProcess* target = nullptr;
  NTSTATUS st = ApiResolveProcess(cpu, p->Handle, write ? API_PROCESS_VM_WRITE : API_PROCESS_VM_READ, &target);
  if (st == 0 && ApiProcessEnding(target)) st = STATUS_PROCESS_IS_TERMINATING;
  // The copy is abandoned: the slot is emptied and the byte count is not stored, even if earlier
  // pieces went through.
  if (st != 0) {
    *p = {};
    return static_cast<std::uint32_t>(st);
  }
  TCpuContext* targetSide = &target->MemoryAccessor;
  // Set again for each piece, since they depend on the target just resolved.
  p->SourceAccessor = write ? cpu : targetSide;
  p->TargetAccessor = write ? targetSide : cpu;
  const std::uint64_t piece = p->Remaining < API_CHUNK_LIMIT ? p->Remaining : API_CHUNK_LIMIT;
  std::uint64_t done = 0;
  TCpuStatus copied =
      EmuCopyProcessMemory(p->TargetAccessor, p->SourceAccessor, p->Target, p->Source, piece, &done);
  if (write && done != 0 && target != ApiCallerProcess(cpu)) target->StateFlags |= EMU_PSF_MEMORY_WRITTEN;
  // Done counts bytes that really moved, while the rest advances by the whole piece. The two
  // differ only after a short piece, and that ends the copy.
  p->Done += done;
  p->Remaining -= piece;
  p->Source += piece;
  p->Target += piece;
  std::uint32_t result = 0;
  // A short piece falls through to the end, so the guest still gets the count of what was copied.
  if (copied != CPU_DONE || done < piece) {
    result = static_cast<std::uint32_t>(STATUS_PARTIAL_COPY);
  } else if (p->Remaining != 0) {
    ApiReissueCall(cpu);
    return API_COPY_MORE;
  }
  // Both are saved first, because the slot is cleared before the count is stored.
  const std::uint64_t total = p->Done;
  const std::uint64_t countAddress = p->CountAddress;
  *p = {};
  if (countAddress && ApiWritePointer(cpu, countAddress, total) != CPU_DONE)
    return static_cast<std::uint32_t>(STATUS_ACCESS_VIOLATION);
  return result;
}

// ---------------------------------------------------------------------------
// Handlers.

TCpuStatus Api_NtAllocateVirtualMemory(TCpuContext* cpu, std::uint64_t* a) {
  const auto type = static_cast<std::uint32_t>(a[4]);
  const auto protection = static_cast<std::uint32_t>(a[5]);
  TInOutRange range;
  if (!ReadInOutRange(cpu, a[1], a[3], &range)) {
    SetResult(cpu, STATUS_ACCESS_VIOLATION);
    return CPU_DONE;
  }
  // The third argument is only checked for range: values from 22 up are refused, and smaller ones
  // have no effect on where memory is placed.
  if (ApiPointerArgument(cpu, a[2]) >= 22) {
    SetResult(cpu, STATUS_INVALID_PARAMETER_3);
    return CPU_DONE;
  }
  if (BadAllocationType(type)) {
    SetResult(cpu, STATUS_INVALID_PARAMETER_5);
    return CPU_DONE;
  }
  TEmuProcess* target = nullptr;
  NTSTATUS st = ApiResolveProcess(cpu, ApiHandleArgument(cpu, a[0]), API_PROCESS_VM_OPERATION, &target);
  // Tested before the worker runs, since the whole call will be executed again and must not
  // allocate twice.
  if (st == 0 && ApiTargetWaits(cpu, target)) return CPU_STEP_SWITCH;
  if (st == 0) st = ApiAllocateVirtualMemory(target, &range.Base, &range.Size, type, protection);
  SetResult(cpu, st);
  if (st == 0 && !WriteInOutRange(cpu, range)) SetResult(cpu, STATUS_ACCESS_VIOLATION);
  // The guest's status is in RAX either way; the separate result lets whoever called the handler
  // see that memory ran out.
  return st == STATUS_INSUFFICIENT_RESOURCES ? TCpuStatus(API_RESULT_OUT_OF_MEMORY) : TCpuStatus(CPU_DONE);
}

TCpuStatus Api_VirtualAllocEx(TCpuContext* cpu, std::uint64_t* a) {
  std::uint64_t base = ApiPointerArgument(cpu, a[1]);
  std::uint64_t size = ApiPointerArgument(cpu, a[2]);
  const auto type = static_cast<std::uint32_t>(a[3]);
  const auto protection = static_cast<std::uint32_t>(a[4]);
  // Zero means any address will do, but a nonzero base below 0x10000 is refused with error 87
  // before the type or handle is looked at.
  if (base != 0 && base < 0x10000) {
    ApiSetLastError(cpu, 87);
    cpu->Gpr[CPU_RAX] = 0;
    return CPU_DONE;
  }
  if (BadAllocationType(type)) return ApiFailWin32(cpu, STATUS_INVALID_PARAMETER_5);
  TEmuProcess* target = nullptr;
  NTSTATUS st = ApiResolveProcess(cpu, ApiHandleArgument(cpu, a[0]), API_PROCESS_VM_OPERATION, &target);
  if (st == 0 && ApiTargetWaits(cpu, target)) return CPU_STEP_SWITCH;
  if (st == 0) st = ApiAllocateVirtualMemory(target, &base, &size, type, protection);
  if (st != 0) {
    ApiFailWin32(cpu, st);
    return st == STATUS_INSUFFICIENT_RESOURCES ? TCpuStatus(API_RESULT_OUT_OF_MEMORY) : TCpuStatus(CPU_DONE);
  }
  // The base after the worker's update, which can be lower than the address the guest asked for.
  cpu->Gpr[CPU_RAX] = base;
  return CPU_DONE;
}

TCpuStatus Api_VirtualAlloc(TCpuContext* cpu, std::uint64_t* a) {
  // All ones is the pseudo handle of the current process, so the short form is the Ex form aimed
  // at the caller.
  std::uint64_t shifted[5] = {~0ULL, a[0], a[1], a[2], a[3]};
  return Api_VirtualAllocEx(cpu, shifted);
}

TCpuStatus Api_NtFreeVirtualMemory(TCpuContext* cpu, std::uint64_t* a) {
  const auto type = static_cast<std::uint32_t>(a[3]);
  TInOutRange range;
  if (!ReadInOutRange(cpu, a[1], a[2], &range)) {
    SetResult(cpu, STATUS_ACCESS_VIOLATION);
    return CPU_DONE;
  }
  // Compared for equality, so decommit and release together are refused, as is either one with an
  // extra bit.
  if (type != EMU_MEM_DECOMMIT && type != EMU_MEM_RELEASE) {
    SetResult(cpu, STATUS_INVALID_PARAMETER_4);
    return CPU_DONE;
  }
  TEmuProcess* target = nullptr;
  NTSTATUS st = ApiResolveProcess(cpu, ApiHandleArgument(cpu, a[0]), API_PROCESS_VM_OPERATION, &target);
  if (st == 0 && ApiTargetWaits(cpu, target)) return CPU_STEP_SWITCH;
  if (st == 0) st = ApiFreeVirtualMemory(target, &range.Base, &range.Size, type);
  SetResult(cpu, st);
  if (st == 0) {
    // Comes before the write-back, so the guest's cells are reached through the page table as it
    // is now; they may lie in the range just freed.
    DropCachedPages(cpu);
    if (!WriteInOutRange(cpu, range)) SetResult(cpu, STATUS_ACCESS_VIOLATION);
  }
  return CPU_DONE;
}

TCpuStatus Api_VirtualFreeEx(TCpuContext* cpu, std::uint64_t* a) {
  std::uint64_t base = ApiPointerArgument(cpu, a[1]);
  std::uint64_t size = ApiPointerArgument(cpu, a[2]);
  const auto type = static_cast<std::uint32_t>(a[3]);
  if (type != EMU_MEM_DECOMMIT && type != EMU_MEM_RELEASE)
    return ApiFailWin32(cpu, STATUS_INVALID_PARAMETER_4);
  TEmuProcess* target = nullptr;
  NTSTATUS st = ApiResolveProcess(cpu, ApiHandleArgument(cpu, a[0]), API_PROCESS_VM_OPERATION, &target);
  if (st == 0 && ApiTargetWaits(cpu, target)) return CPU_STEP_SWITCH;
  if (st == 0) st = ApiFreeVirtualMemory(target, &base, &size, type);
  if (st != 0) return ApiFailWin32(cpu, st);
  DropCachedPages(cpu);
  cpu->Gpr[CPU_RAX] = 1;
  return CPU_DONE;
}

TCpuStatus Api_VirtualFree(TCpuContext* cpu, std::uint64_t* a) {
  std::uint64_t shifted[4] = {~0ULL, a[0], a[1], a[2]};
  return Api_VirtualFreeEx(cpu, shifted);
}

TCpuStatus Api_NtProtectVirtualMemory(TCpuContext* cpu, std::uint64_t* a) {
  const auto protection = static_cast<std::uint32_t>(a[3]);
  const std::uint64_t oldAddress = ApiPointerArgument(cpu, a[4]);
  TInOutRange range;
  // All three cells are probed before the protection changes, so a bad pointer leaves the pages as
  // they were.
  if (!ReadInOutRange(cpu, a[1], a[2], &range) ||
      ProbeFails(ApiCallerProcess(cpu), oldAddress, 4, kProbeReadWrite)) {
    SetResult(cpu, STATUS_ACCESS_VIOLATION);
    return CPU_DONE;
  }
  TEmuProcess* target = nullptr;
  NTSTATUS st = ApiResolveProcess(cpu, ApiHandleArgument(cpu, a[0]), API_PROCESS_VM_OPERATION, &target);
  if (st == 0 && ApiTargetWaits(cpu, target)) return CPU_STEP_SWITCH;
  std::uint32_t old = 0;
  if (st == 0) st = ApiProtectVirtualMemory(target, &range.Base, &range.Size, protection, &old);
  SetResult(cpu, st);
  if (st == 0) {
    DropCachedPages(cpu);
    // The new protection may cover these very cells, so the writes can still fail after a good
    // probe.
    if (!WriteInOutRange(cpu, range) || cpu->WriteData(cpu, oldAddress, 4, &old) != CPU_DONE)
      SetResult(cpu, STATUS_ACCESS_VIOLATION);
  }
  return CPU_DONE;
}

TCpuStatus Api_VirtualProtectEx(TCpuContext* cpu, std::uint64_t* a) {
  TEmuProcess* caller = ApiCallerProcess(cpu);
  std::uint64_t base = ApiPointerArgument(cpu, a[1]);
  std::uint64_t size = ApiPointerArgument(cpu, a[2]);
  const auto protection = static_cast<std::uint32_t>(a[3]);
  const std::uint64_t oldAddress = ApiPointerArgument(cpu, a[4]);
  // The old protection has to have somewhere to go before anything changes.
  if (ProbeFails(caller, oldAddress, 4, kProbeReadWrite))
    return ApiFailWin32(cpu, STATUS_ACCESS_VIOLATION);
  TEmuProcess* target = nullptr;
  NTSTATUS st = ApiResolveProcess(cpu, ApiHandleArgument(cpu, a[0]), API_PROCESS_VM_OPERATION, &target);
  if (st == 0 && ApiTargetWaits(cpu, target)) return CPU_STEP_SWITCH;
  std::uint32_t old = 0;
  if (st == 0) st = ApiProtectVirtualMemory(target, &base, &size, protection, &old);
  if (st != 0) return ApiFailWin32(cpu, st);
  DropCachedPages(cpu);
  if (cpu->WriteData(cpu, oldAddress, 4, &old) != CPU_DONE)
    return ApiFailWin32(cpu, STATUS_ACCESS_VIOLATION);
  cpu->Gpr[CPU_RAX] = 1;
  return CPU_DONE;
}

TCpuStatus Api_VirtualProtect(TCpuContext* cpu, std::uint64_t* a) {
  std::uint64_t shifted[5] = {~0ULL, a[0], a[1], a[2], a[3]};
  return Api_VirtualProtectEx(cpu, shifted);
}

TCpuStatus Api_NtQueryVirtualMemory(TCpuContext* cpu, std::uint64_t* a) {
  const auto informationClass = static_cast<std::uint32_t>(a[2]);
  const std::uint64_t buffer = ApiPointerArgument(cpu, a[3]);
  const std::uint64_t length = ApiPointerArgument(cpu, a[4]);
  const std::uint64_t returned = ApiPointerArgument(cpu, a[5]);
  // Only class 0 is answered. Classes 1 and 2 exist but fail with a length mismatch, and from 3 up
  // the class itself is invalid.
  if (informationClass >= 3) {
    SetResult(cpu, STATUS_INVALID_INFO_CLASS);
    return CPU_DONE;
  }
  if (informationClass != 0) {
    SetResult(cpu, STATUS_INFO_LENGTH_MISMATCH);
    return CPU_DONE;
  }
  TMemoryInformation info;
  bool reissue = false;
  NTSTATUS st = QueryCore(cpu, ApiHandleArgument(cpu, a[0]), a[1], buffer, length, returned, &info,
                          &reissue);
  if (reissue) return CPU_STEP_SWITCH;
  if (st == 0) {
    if (WriteMemoryInformation(cpu, buffer, info) != CPU_DONE ||
        (returned && ApiWritePointer(cpu, returned, RecordSize(cpu)) != CPU_DONE))
      st = STATUS_ACCESS_VIOLATION;
  }
  SetResult(cpu, st);
  return CPU_DONE;
}

TCpuStatus Api_VirtualQueryEx(TCpuContext* cpu, std::uint64_t* a) {
  const std::uint64_t buffer = ApiPointerArgument(cpu, a[2]);
  const std::uint64_t length = ApiPointerArgument(cpu, a[3]);
  TMemoryInformation info;
  bool reissue = false;
  NTSTATUS st =
      QueryCore(cpu, ApiHandleArgument(cpu, a[0]), a[1], buffer, length, 0, &info, &reissue);
  // Must come before the status check, because a waiting target reports status 0 with an unfilled
  // record.
  if (reissue) return CPU_STEP_SWITCH;
  if (st == 0 && WriteMemoryInformation(cpu, buffer, info) != CPU_DONE)
    st = STATUS_ACCESS_VIOLATION;
  if (st != 0) return ApiFailWin32(cpu, st);
  // Success is the number of bytes in the record, 48 or 28, not a plain 1.
  cpu->Gpr[CPU_RAX] = RecordSize(cpu);
  return CPU_DONE;
}

TCpuStatus Api_VirtualQuery(TCpuContext* cpu, std::uint64_t* a) {
  std::uint64_t shifted[4] = {~0ULL, a[0], a[1], a[2]};
  return Api_VirtualQueryEx(cpu, shifted);
}

namespace {

// VirtualLock / VirtualUnlock: every page of the range must pass `test`
// before any of them changes. The walk ends at the first page that fails,
// and pages that pass have entries, so it costs the pages that exist.
TCpuStatus LockPages(TCpuContext* cpu, std::uint64_t* a, bool lock) {
  TEmuProcess* process = ApiCallerProcess(cpu);
  const std::uint64_t address = ApiPointerArgument(cpu, a[0]);
  const std::uint64_t size = ApiPointerArgument(cpu, a[1]);
  const std::uint32_t error = lock ? 998 : 158;
  const std::uint64_t first = address & ~EMU_PAGE_MASK;
  // A zero size still tests and changes the one page that holds the address.
  std::uint64_t last = first;
  if (size != 0) {
    // Refuses a range whose last byte would lie beyond the 64-bit address space.
    if (address > ~0ULL - (size - 1)) {
      ApiSetLastError(cpu, error);
      cpu->Gpr[CPU_RAX] = 0;
      return CPU_DONE;
    }
    // Uses the last byte, not the one after it: address 0x1FFF with size 2 ends at 0x2000, giving
    // pages 0x1000 and 0x2000.
    last = (address + size - 1) & ~EMU_PAGE_MASK;
  }
  std::uint64_t pages = 0;
  bool ok = true;
  // Ends on reaching `last` rather than on a less-than test, so a range that includes the topmost
  // page does not wrap and run on.
  for (std::uint64_t page = first;; page += EMU_PAGE_SIZE) {
    ++pages;
    const std::uint32_t state = EmuGetPageFlags(&process->PageTable, page);
    // Locking needs a page with some access; unlocking needs one that is locked already.
    if (lock ? !(state & EMU_PAGE_ACCESS) : !(state & EMU_PAGE_LOCKED)) {
      ok = false;
      break;
    }
    if (page == last) break;
  }
  if (process->Machine) EmuChargeBulkPages(process->Machine, pages);
  if (!ok) {
    ApiSetLastError(cpu, error);
    cpu->Gpr[CPU_RAX] = 0;
    return CPU_DONE;
  }
  const std::uint64_t count = (last - first) / EMU_PAGE_SIZE + 1;
  const std::uint32_t locked = EMU_PAGE_LOCKED;
  // The lock is one bit, not a count: a page locked twice is free after one unlock. The last two
  // arguments are the bits to clear and the bits to set.
  EmuSetPageFlags(&process->PageTable, first, count, lock ? 0u : locked, lock ? locked : 0u);
  cpu->Gpr[CPU_RAX] = 1;
  return CPU_DONE;
}

}  // namespace

TCpuStatus Api_VirtualLock(TCpuContext* cpu, std::uint64_t* a) { return LockPages(cpu, a, true); }
TCpuStatus Api_VirtualUnlock(TCpuContext* cpu, std::uint64_t* a) { return LockPages(cpu, a, false); }

TCpuStatus Api_NtReadVirtualMemory(TCpuContext* cpu, std::uint64_t* a) { return NtCopy(cpu, a, false); }
TCpuStatus Api_NtWriteVirtualMemory(TCpuContext* cpu, std::uint64_t* a) { return NtCopy(cpu, a, true); }
TCpuStatus Api_ReadProcessMemory(TCpuContext* cpu, std::uint64_t* a) { return Win32Copy(cpu, a, false); }
TCpuStatus Api_WriteProcessMemory(TCpuContext* cpu, std::uint64_t* a) { return Win32Copy(cpu, a, true); }

// The fill value is the low byte of the argument, so 0x1FF fills with 0xFF.
TCpuStatus Api_RtlFillMemory(TCpuContext* cpu, std::uint64_t* a) {
  return FillCore(cpu, ApiPointerArgument(cpu, a[0]), static_cast<std::uint32_t>(a[1]),
                  static_cast<std::uint8_t>(a[2]));
}

TCpuStatus Api_RtlZeroMemory(TCpuContext* cpu, std::uint64_t* a) {
  return FillCore(cpu, ApiPointerArgument(cpu, a[0]), static_cast<std::uint32_t>(a[1]), 0);
}
