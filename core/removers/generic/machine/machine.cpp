// Machine configuration defaults, creation and teardown of the machine
// record, the event queue and the time model.
#include "machine/machine.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "machine/api_interface.h"
#include "machine/objects/object.h"
#include "machine/system/network.h"
#include "machine/processes/process.h"
#include "machine/system/registry.h"
#include "machine/system/services.h"
#include "machine/files/vfs.h"
#include "platform/host_memory.h"

bool EmuInitMachineConfig(TEmuMachineConfig* config, TykBasStream* content) {
  std::memset(config, 0, sizeof(*config));
  config->TscBase = 0x24D9F5A63ULL;
  config->FileTimeBase = 0x01C915933A787B40ULL;
  config->FrozenFileTime = 0x01C86E32F07BBB40ULL;
  config->StartTick = 116061;
  config->TimeSlice = 65536;
  config->ObjectBudget = 0x100000;
  config->HandleLimit = 64;
  config->FirstHandle = 196;
  config->PageBudget = 512;
  config->ThreadLimit = 8;
  config->ProcessLimit = 2;
  config->IdSeedLow = 231;
  config->IdSeedFactor = 0x3A575201;
  config->ComputerName = "QORVA";
  config->Sample.Content = content;
  return true;
}

// The record comes from malloc or lies in a block at a multiple of
// kPlatformBlockAlignment, so it must not need more than malloc's alignment.
static_assert(alignof(TEmuMachine) <= alignof(std::max_align_t));

// A machine's large host tables in one block of host memory: the record
// (most of it the inline page frames), the page-table arena, the code cache
// and room for a few frame chunks at its end. Its first machine finds
// them all zero; the head says what a later machine must clear. A fresh
// process's first machine touches pages all over these tables, and in one
// block of large pages that costs a few faults of the host where scattered
// blocks of the heap cost one per 4 KB page.
struct TEmuMachineBlock {
  std::size_t Size;  // as taken
  TEmuTableArena* Arena;
  void* CodeCache;
  TEmuFrameChunk* Chunks;
  std::uint32_t ChunkCount;
  bool ArenaUsed;      // a machine had the arena: its pieces need clearing
  bool CodeCacheUsed;  // a machine placed its code cache there
  std::uint8_t* Slots[EMU_SLOT_COUNT];
  bool SlotTaken[EMU_SLOT_COUNT];
};

namespace {

// The sanitizer build keeps each table a heap block of its own, so that
// an overrun past one is caught at its end.
#if defined(PURGIX_ADDRESS_SANITIZER)
constexpr bool kMachineBlocks = false;
#else
constexpr bool kMachineBlocks = true;
#endif

std::size_t AlignUp(std::size_t n, std::size_t a) { return (n + a - 1) / a * a; }

// The frame chunks of a block: with the inline frames, the default page
// budget. More come from the heap.
constexpr std::uint32_t kBlockFrameChunks = 4;

// A new block: the pieces one after the other. What a machine touches
// wherever it runs lies in the first 2 MB, which the system may hand out as
// one large page: the record's head and its first inline frames, the
// arena, the cache's block slots and its first instruction slots. The rest
// of the instruction slots and the frame chunks come after, in pages of
// their own touched only when used.
TEmuMachineBlock* TakeMachineBlock() {
  const std::size_t record = AlignUp(sizeof(TEmuMachineBlock), kPlatformBlockAlignment);
  const std::size_t arena = AlignUp(record + sizeof(TEmuMachine), kPlatformBlockAlignment);
  const std::size_t cacheAlign = CpuCodeCacheAlignment() > kPlatformBlockAlignment ? CpuCodeCacheAlignment()
                                                                                  : kPlatformBlockAlignment;
  if (cacheAlign % kPlatformBlockAlignment) return nullptr;
  const std::size_t slots = AlignUp(arena + sizeof(TEmuTableArena), kPlatformBlockAlignment);
  const std::size_t cache = AlignUp(slots + EMU_SLOT_COUNT * EMU_BLOCK_SLOT_BYTES, cacheAlign);
  const std::size_t chunks = AlignUp(cache + CpuCodeCacheSize(), kPlatformBlockAlignment);
  const std::size_t size = chunks + kBlockFrameChunks * sizeof(TEmuFrameChunk);
  auto* base = static_cast<std::uint8_t*>(PlatformTakeZeroedBlock(size));
  if (!base) return nullptr;
  auto* block = reinterpret_cast<TEmuMachineBlock*>(base);
  block->Size = size;
  block->Arena = reinterpret_cast<TEmuTableArena*>(base + arena);
  block->CodeCache = base + cache;
  for (std::uint32_t i = 0; i < EMU_SLOT_COUNT; ++i) block->Slots[i] = base + slots + i * EMU_BLOCK_SLOT_BYTES;
  block->Chunks = reinterpret_cast<TEmuFrameChunk*>(base + chunks);
  block->ChunkCount = kBlockFrameChunks;
  return block;
}

TEmuMachine* BlockRecord(TEmuMachineBlock* block) {
  return reinterpret_cast<TEmuMachine*>(reinterpret_cast<std::uint8_t*>(block) +
                                        AlignUp(sizeof(TEmuMachineBlock), kPlatformBlockAlignment));
}

// The record of the last machine torn down, with its page-table arena (and
// the block of both, with the code cache and the frame chunks in it),
// kept for the next machine: a scan makes one machine per emulated file,
// and a record taken over is already in the process's memory, where a new
// one would be touched page by page as its frames and tables are handed
// out. It is made anew from its head exactly as a new record (a frame is
// filled whenever it is handed out, a table piece cleared), so nothing of
// the earlier machine remains visible. Taken and given back whole by
// atomic exchanges, so that machines on two threads never share one.
// The arena stays in the record's pool, which no longer owns it.
std::atomic<TEmuMachine*> g_SpareMachine{nullptr};

TEmuMachine* TakeMachineRecord(TEmuTableArena** arena, TEmuMachineBlock** block) {
  *arena = nullptr;
  *block = nullptr;
  if (TEmuMachine* m = g_SpareMachine.exchange(nullptr, std::memory_order_acquire)) {
    *arena = m->FramePool.Arena;
    *block = m->Block;
    return m;
  }
  if (kMachineBlocks) {
    if (TEmuMachineBlock* b = TakeMachineBlock()) {
      *arena = b->Arena;
      *block = b;
      return BlockRecord(b);
    }
  }
  return static_cast<TEmuMachine*>(std::malloc(sizeof(TEmuMachine)));
}

// After the frame pool's release.
void GiveBackMachineRecord(TEmuMachine* m, TEmuTableArena* arena) {
  m->FramePool.Arena = arena;
  TEmuMachine* none = nullptr;
  if (g_SpareMachine.compare_exchange_strong(none, m, std::memory_order_release)) return;
  if (TEmuMachineBlock* block = m->Block) {
    PlatformGiveBackZeroedBlock(block, block->Size);
    return;
  }
  std::free(arena);
  std::free(m);
}

}  // namespace

TEmuMachine* EmuAllocateMachine(const TEmuMachineConfig* config) {
  // Most of the record is the inline page frames; only the head is zeroed,
  // and the frames are not touched until they are handed out.
  TEmuTableArena* arena = nullptr;
  TEmuMachineBlock* block = nullptr;
  auto* m = TakeMachineRecord(&arena, &block);
  if (!m) return nullptr;
  std::memset(m, 0, offsetof(TEmuMachine, FramePool));
  m->Block = block;
  // The processes of the block's last machine gave their slots back.
  if (block)
    for (bool& taken : block->SlotTaken) taken = false;
  EmuInitList(&m->Threads);
  EmuInitList(&m->Processes);
  EmuInitList(&m->Objects);
  EmuInitList(&m->Services);
  EmuInitList(&m->Timers);
#define EMU_COPY_SETTING(type, name) m->name = config->name;
  EMU_MACHINE_SETTINGS(EMU_COPY_SETTING)
#undef EMU_COPY_SETTING
  if (!m->ComputerName) m->ComputerName = "QORVA";
  m->TickCount = config->StartTick;
  m->BuiltinImages = config->BuiltinImages;
  m->Api = config->Api;
  m->IdBitmap[0] = ~0ULL;
  m->IdBitmap[1] = ~0ULL;
  m->NextFallbackId = 256;
  m->AffinityMask = 1;
  if (block) {
    EmuInitFramePool(&m->FramePool, config->PageBudget, arena, !block->ArenaUsed, block->Chunks, block->ChunkCount);
    block->ArenaUsed = true;
  } else {
    EmuInitFramePool(&m->FramePool, config->PageBudget, arena);
  }
  if (!EmuInitFileSystem(m)) {
    arena = EmuTakeTableArena(&m->FramePool);
    EmuReleaseFramePool(&m->FramePool);
    GiveBackMachineRecord(m, arena);
    return nullptr;
  }
  if (!(m->Flags & EMU_MF_NO_REGISTRY)) EmuInitRegistry(m);
  // Without memory for them the machine is made without the socket lists.
  if (!(m->Flags & EMU_MF_NO_NETWORK)) EmuInitNetwork(m);
  return m;
}

namespace {

void FreeEventList(TEmuMachineEvent* e) {
  while (e) {
    TEmuMachineEvent* next = e->Next;
    std::free(e);
    e = next;
  }
}

}  // namespace

void EmuTearDownMachine(TEmuMachine* machine) {
  if (!machine) return;
  machine->TraceFlags = 0;
  machine->Stopped = 1;
  machine->TearingDown = 1;
  // Every process's address space goes back before the frame pool does.
  while (!EmuListEmpty(&machine->Processes)) {
    TEmuListEntry* link = machine->Processes.Next;
    auto* process = reinterpret_cast<TEmuProcess*>(reinterpret_cast<char*>(link) -
                                                   offsetof(TEmuProcess, MachineLinks));
    EmuDestroyMemoryProcess(process);
  }
  // Objects go before the file system: file objects refer to its nodes.
  EmuDestroyAllObjects(machine);
  EmuFreeFileSystem(machine);
  EmuFreeServices(machine);
  if (machine->Atoms && machine->Api && machine->Api->FreeAtomTable)
    machine->Api->FreeAtomTable(machine->Atoms);
  machine->Atoms = nullptr;
  // The window-class table is one block of plain records.
  std::free(machine->WindowClasses);
  machine->WindowClasses = nullptr;
  EmuFreeRegistry(machine);
  EmuFreeNetwork(machine);
  FreeEventList(machine->EventHead);
  FreeEventList(machine->EventFree);
  machine->EventHead = machine->EventTail = machine->EventFree = nullptr;
  std::free(machine->AllowedApis);
  std::free(machine->Overrides);
  // A cache in the block stays there for the block's next machine.
  if (!machine->Block || machine->CodeCache != machine->Block->CodeCache) CpuDestroyCodeCache(machine->CodeCache);
  machine->CodeCache = nullptr;
  // The processes' tables are freed: the arena goes with the record.
  TEmuTableArena* arena = EmuTakeTableArena(&machine->FramePool);
  EmuReleaseFramePool(&machine->FramePool);
  GiveBackMachineRecord(machine, arena);
}

void* EmuTakeBlockSlot(TEmuMachine* machine, TEmuBlockSlot slot, std::size_t size) {
  TEmuMachineBlock* block = machine->Block;
  if (!block || slot >= EMU_SLOT_COUNT || size > EMU_BLOCK_SLOT_BYTES || block->SlotTaken[slot])
    return nullptr;
  block->SlotTaken[slot] = true;
  std::memset(block->Slots[slot], 0, size);
  return block->Slots[slot];
}

bool EmuGiveBackBlockSlot(TEmuMachine* machine, const void* record) {
  TEmuMachineBlock* block = machine->Block;
  if (!block || !record) return false;
  for (std::uint32_t i = 0; i < EMU_SLOT_COUNT; ++i)
    if (record == block->Slots[i] && block->SlotTaken[i]) {
      block->SlotTaken[i] = false;
      return true;
    }
  return false;
}

TCpuCodeCache* EmuMachineCodeCache(TEmuMachine* machine) {
  if (machine->CodeCache) return machine->CodeCache;
  if (TEmuMachineBlock* block = machine->Block) {
    machine->CodeCache = CpuPlaceCodeCache(block->CodeCache, !block->CodeCacheUsed);
    block->CodeCacheUsed = true;
  } else {
    machine->CodeCache = CpuCreateCodeCache();
  }
  return machine->CodeCache;
}

// ---------------------------------------------------------------------------
namespace {

// A cleared record of `kind` at the queue's tail.
inline TEmuMachineEvent* LinkMachineEvent(TEmuMachine* machine, TEmuMachineEvent* e,
                                          TEmuMachineEventKind kind) {
  std::memset(e, 0, sizeof(*e));
  e->Kind = kind;
  if (machine->EventTail)
    machine->EventTail->Next = e;
  else
    machine->EventHead = e;
  machine->EventTail = e;
  return e;
}

// EmuQueueMachineEvent with the free list empty: a new record, within the
// bound on records. Kept apart so that the common case, which a client
// that stops after every step takes per step, needs no stack frame.
__attribute__((noinline)) TEmuMachineEvent* QueueNewMachineEvent(TEmuMachine* machine,
                                                                 TEmuMachineEventKind kind) {
  if (machine->EventCount >= EMU_MAX_QUEUED_EVENTS) return nullptr;
  auto* e = static_cast<TEmuMachineEvent*>(std::malloc(sizeof(TEmuMachineEvent)));
  if (!e) return nullptr;
  ++machine->EventCount;
  return LinkMachineEvent(machine, e, kind);
}

}  // namespace

TEmuMachineEvent* EmuQueueMachineEvent(TEmuMachine* machine, TEmuMachineEventKind kind) {
  TEmuMachineEvent* e = machine->EventFree;
  if (!e) return QueueNewMachineEvent(machine, kind);
  machine->EventFree = e->Next;
  return LinkMachineEvent(machine, e, kind);
}

void EmuDiscardMachineEvents(TEmuMachine* machine) {
  if (!machine->EventHead) return;
  machine->EventTail->Next = machine->EventFree;
  machine->EventFree = machine->EventHead;
  machine->EventHead = machine->EventTail = nullptr;
}

void EmuQueueIdleEvent(TEmuMachine* machine) { EmuQueueMachineEvent(machine, EMU_EV_IDLE); }

namespace {

TEmuMachineEvent* QueueForCpu(TCpuContext* cpu, TEmuMachineEventKind kind) {
  auto* machine = static_cast<TEmuMachine*>(cpu->Machine);
  TEmuMachineEvent* e = EmuQueueMachineEvent(machine, kind);
  if (e) {
    e->Process = static_cast<TEmuProcess*>(cpu->Process);
    e->Thread = static_cast<TEmuThread*>(cpu->Thread);
  }
  return e;
}

}  // namespace

void EmuQueueOutOfMemoryEvent(TCpuContext* cpu) { QueueForCpu(cpu, EMU_EV_OUT_OF_MEMORY); }

TEmuMachineEvent* EmuQueueSuspiciousEvent(TCpuContext* cpu) {
  TEmuMachineEvent* e = QueueForCpu(cpu, EMU_EV_SUSPICIOUS);
  if (e) {
    auto* machine = static_cast<TEmuMachine*>(cpu->Machine);
    e->SuspiciousInfo.BehaviourBits = machine->Behaviour | machine->Behaviour2;
  }
  return e;
}

void EmuQueueProcAddressEvent(TCpuContext* cpu) {
  auto* machine = static_cast<TEmuMachine*>(cpu->Machine);
  if (machine->TraceFlags & EMU_TRACE_PROC_ADDRESS) QueueForCpu(cpu, EMU_EV_PROC_ADDRESS);
}

EMU_FIELDWISE_COPY bool EmuTakeMachineEvent(TEmuMachine* machine, TEmuMachineEvent* out) {
  TEmuMachineEvent* e = machine->EventHead;
  if (!e) return false;
  machine->EventHead = e->Next;
  if (!machine->EventHead) machine->EventTail = nullptr;
  // The head field by field, as it was written (a whole-record copy loads
  // across those stores); the kind's record as the queueing zeroed it.
  out->Next = nullptr;
  out->Kind = e->Kind;
  out->Process = e->Process;
  out->Thread = e->Thread;
  std::memcpy(static_cast<void*>(&out->CallInfo), &e->CallInfo,
              sizeof *out - offsetof(TEmuMachineEvent, CallInfo));
  e->Next = machine->EventFree;
  machine->EventFree = e;
  return true;
}

// ---------------------------------------------------------------------------
std::uint32_t EmuComputerName(const TEmuMachine* machine, char (&name)[EMU_COMPUTER_NAME_LIMIT + 1]) {
  const char* configured = machine && machine->ComputerName ? machine->ComputerName : "QORVA";
  std::uint32_t n = 0;
  while (n < EMU_COMPUTER_NAME_LIMIT && configured[n]) {
    name[n] = configured[n];
    ++n;
  }
  name[n] = 0;
  return n;
}

std::uint32_t EmuGetTickCount(const TEmuMachine* machine) {
  return machine->Clock / 1000000u + machine->TickCount;
}

std::uint64_t EmuGetSystemTime(const TEmuMachine* machine) {
  if (!(machine->Flags & EMU_MF_TIME_MOVES)) return machine->FrozenFileTime;
  return std::uint64_t(EmuGetTickCount(machine)) * 10000u + machine->FileTimeBase;
}

void EmuChargeBulkPages(TEmuMachine* machine, std::uint64_t pages) {
  // A charge in the middle of a step moves the budget closer than the step
  // callback's grant of uncalled steps foresaw.
  EmuSettleQuietSteps(machine, machine->CurrentThread, true);
  machine->BulkPagesTouched += pages;
  const std::uint64_t cost = pages * EMU_BULK_PAGE_COST;
  const std::uint64_t sum = std::uint64_t(machine->RunCount) + cost;
  machine->RunCount = sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : std::uint32_t(sum);
}
