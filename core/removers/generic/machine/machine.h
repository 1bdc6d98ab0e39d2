// The root record of one emulated machine: configuration, clocks and
// budgets, the lists of processes, threads and objects, the event queue
// through which the machine reports to its client, and the machine-wide pool
// of guest page frames.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpu/cpu_context.h"
#include "machine/memory/page_table.h"

class TykBasStream;
struct TEmuApiInterface;
struct TEmuProcess;
struct TEmuThread;
struct TEmuMachine;
struct TEmuVfsDirectory;
struct TEmuVfsVolume;
struct TEmuRegHive;
struct TEmuMachineBlock;

// ---------------------------------------------------------------------------
// Intrusive circular list: an empty head points to itself.
struct TEmuListEntry {
  TEmuListEntry* Next;
  TEmuListEntry* Prev;
};

inline void EmuInitList(TEmuListEntry* head) { head->Next = head->Prev = head; }
inline bool EmuListEmpty(const TEmuListEntry* head) { return head->Next == head; }
inline void EmuListAppend(TEmuListEntry* head, TEmuListEntry* entry) {
  entry->Prev = head->Prev;
  entry->Next = head;
  head->Prev->Next = entry;
  head->Prev = entry;
}
inline void EmuListRemove(TEmuListEntry* entry) {
  entry->Prev->Next = entry->Next;
  entry->Next->Prev = entry->Prev;
  entry->Next = entry->Prev = entry;
}

// The record of type T whose list entry at byte `LinksOffset` is `entry`.
template <typename T, std::size_t LinksOffset>
T* EmuListRecord(TEmuListEntry* entry) {
  return reinterpret_cast<T*>(reinterpret_cast<char*>(entry) - LinksOffset);
}

// A list walked as the records its entries lie in, from the first entry
// after `head`:
//
//   for (TEmuThread* t : EmuListRange<TEmuThread, offsetof(TEmuThread, ProcessLinks)>(&process->Threads))
//
// The next entry is read after the body has run, so the body must not take
// the record in hand off the list. A null link ends the walk.
template <typename T, std::size_t LinksOffset>
class EmuListRange {
 public:
  class Iterator {
   public:
    explicit Iterator(TEmuListEntry* entry, const TEmuListEntry* head) : Entry(entry), Head(head) {}
    T* operator*() const { return EmuListRecord<T, LinksOffset>(Entry); }
    Iterator& operator++() {
      Entry = Entry->Next;
      return *this;
    }
    bool operator!=(const Iterator&) const { return Entry && Entry != Head; }

   private:
    TEmuListEntry* Entry;
    const TEmuListEntry* Head;
  };
  explicit EmuListRange(TEmuListEntry* head) : Head(head) {}
  Iterator begin() const { return Iterator(Head->Next, Head); }
  Iterator end() const { return Iterator(Head, Head); }

 private:
  TEmuListEntry* Head;
};

// ---------------------------------------------------------------------------
// Configuration.
struct TEmuSampleFile {
  void* Headers;
  const char* RequestedPath;
  char* GuestPath;
  TykBasStream* Content;
  const char* HostPath;
  const void* Buffer;
  std::uint32_t BufferLength;
  std::uint32_t Flags;
};

struct TEmuStartRecord {
  void* Headers;
  const char* ImagePath;
  const char* AlternatePath;
  std::uintptr_t CommandLine;
  std::uintptr_t CurrentDirectory;
  std::uint32_t Flags;
  // Set by the machine's creation when it cannot load the sample's image
  // (the creation then answers RC_BAD_FORMAT): the status the image was
  // refused with, which names the reason; 0 otherwise.
  NTSTATUS ImageRefusal;
};

// Content of a built-in image by name ("stub_program", "stub_driver",
// "UNIDLL" or a DLL file name) and bitness; false when there is none.
using TEmuBuiltinImageLookup = bool (*)(const char* name, bool is64Bit, const void** data,
                                        std::uint32_t* length);

// The settings a machine is made with (TEmuMachineConfig) and keeps as its
// own (TEmuMachine): the bases of its clocks, its flags, budgets and limits,
// the seed of its ids, its computer name and its client. One list for both
// records and the copy from the one to the other: X(type, name).
#define EMU_MACHINE_SETTINGS(X)     \
  X(std::uint64_t, TscBase)         \
  X(std::uint64_t, FileTimeBase)    \
  X(std::uint64_t, FrozenFileTime)  \
  X(std::uint32_t, Flags)           \
  X(std::uint32_t, TimeSlice)       \
  X(std::uint32_t, ObjectBudget)    \
  X(std::uint32_t, HandleLimit)     \
  X(std::uint32_t, FirstHandle)     \
  X(std::uint32_t, PageBudget)      \
  X(std::uint32_t, ThreadLimit)     \
  X(std::uint32_t, ProcessLimit)    \
  X(std::uint32_t, IdSeedLow)       \
  X(std::uint32_t, IdSeedFactor)    \
  X(const char*, ComputerName)      \
  X(void*, Client)
#define EMU_MACHINE_SETTING_FIELD(type, name) type name;

struct TEmuMachineConfig {
  EMU_MACHINE_SETTINGS(EMU_MACHINE_SETTING_FIELD)
  // The tick count the machine starts at (TEmuMachine::TickCount).
  std::uint32_t StartTick;
  TEmuSampleFile Sample;
  TEmuStartRecord Start;
  // Where the initial files get their bytes; none: they read as zeros.
  TEmuBuiltinImageLookup BuiltinImages;
  // The emulated API (machine/api_interface.h); none: every API call stops
  // the machine as unhandled.
  const TEmuApiInterface* Api;
};

// TEmuMachine::Flags.
enum : std::uint32_t {
  EMU_MF_32BIT = 0x1,
  EMU_MF_64BIT = 0x2,
  EMU_MF_BUILD_ONLY = 0x4,
  EMU_MF_API_FILTER = 0x40,
  EMU_MF_NO_SECURITY_PRIVILEGE_TEST = 0x80,
  EMU_MF_LARGE_USER_SPACE = 0x100,
  EMU_MF_NO_REGISTRY = 0x400,
  EMU_MF_NO_NETWORK = 0x800,
  EMU_MF_NO_SERVICES = 0x1000,
  EMU_MF_NO_EXECUTE = 0x2000,
  EMU_MF_TIME_MOVES = 0x10000,
};

// ---------------------------------------------------------------------------
// Events.
using TEmuMachineEventKind = std::uint8_t;
enum : TEmuMachineEventKind {
  EMU_EV_IDLE = '0',
  EMU_EV_BUDGET = '1',
  EMU_EV_API_UNHANDLED = '3',
  EMU_EV_OUT_OF_MEMORY = '4',
  EMU_EV_INPUT_WAIT = '5',
  EMU_EV_STEP = '7',
  EMU_EV_BRANCH = '8',
  EMU_EV_EXCEPTION = '9',
  EMU_EV_PROCESS_CREATED = ':',
  EMU_EV_PROCESS_EXITED = ';',
  EMU_EV_THREAD_CREATED = '<',
  EMU_EV_THREAD_EXITED = '=',
  EMU_EV_GUEST_ENTRY = '>',
  EMU_EV_IMAGE_MAPPED = '@',
  EMU_EV_IMAGE_UNMAPPED = 'A',
  EMU_EV_PROC_ADDRESS = 'B',
  EMU_EV_FILE_WRITTEN = 'C',
  EMU_EV_SUSPICIOUS = 'D',
  EMU_EV_API_TRACE = 'E',
};

// The run loop's internal answer for "switch threads"; never an event.
inline constexpr std::uint8_t EMU_STEP_SWITCH = '2';

using TEmuTraceFlags = std::uint32_t;
enum : TEmuTraceFlags {
  EMU_TRACE_STEP = 0x1,
  EMU_TRACE_BRANCH = 0x2,
  EMU_TRACE_BRANCH_LOW_KINDS = 0x4,
  EMU_TRACE_EXCEPTION = 0x8,
  EMU_TRACE_PROC_ADDRESS = 0x10,
  EMU_TRACE_STEP_FILTER = 0x20,
  EMU_TRACE_BRANCH_FILTER = 0x40,
  EMU_TRACE_ALL_BRANCHES = 0x200,
  EMU_TRACE_TRANSFERS = 0x400,
  EMU_TRACE_STOP_REP_ON_LOG = 0x800,
  EMU_TRACE_API = 0x1000,
  EMU_TRACE_READS = 0x10000,
  EMU_TRACE_WRITES = 0x20000,
  EMU_TRACE_PORT_IN = 0x40000,
  EMU_TRACE_PORT_OUT = 0x80000,
};

struct TEmuCallInfo {
  const char* ModuleName;
  const char* ExportName;
  std::uint32_t ApiId;
  std::uint8_t FromSystemCall;
};

struct TEmuTraceInfo {
  std::uint64_t ReadAddress;
  std::uint64_t WriteAddress;
  std::uint32_t ReadSize;
  std::uint32_t WriteSize;
  std::uint64_t BranchSource;
  std::uint16_t Port;
  std::uint8_t PortSize;
  std::uint8_t LogBits;
  std::uint8_t BranchKind;
  // The status the step goes on with where a filter lets the run go on.
  std::uint8_t Status;
};

struct TEmuFaultInfo {
  std::uint64_t FaultRip;
  std::uint64_t Cr2;
  std::uint8_t Status;
};

struct TEmuProcessCreatedInfo {
  TEmuProcess* NewProcess;
  std::uint8_t Is64Bit;
  std::uint8_t CreatorFlag;
  TEmuThread* FirstThread;  // filled in when the process's first thread is made
};

struct TEmuExitInfo {
  TEmuProcess* ExitedProcess;
  TEmuThread* ExitedThread;
  std::uint32_t ApiCalls;
  std::uint32_t SystemCalls;
  std::uint32_t ExitCode;
  std::uint8_t TerminationKind;
  std::uint8_t HadRun;
};

struct TEmuThreadCreatedInfo {
  TEmuProcess* OwnerProcess;
  TEmuThread* NewThread;
};

struct TEmuGuestEntryInfo {
  std::uint32_t EntryKind;
  std::uint64_t ApcContext;
  std::uint64_t ApcFirstArgument;
  std::uint64_t ApcSecondArgument;
};

struct TEmuImageInfo {
  std::uint64_t Base;
  std::uint64_t EntryPoint;
  std::uint64_t FirstSection;
  TEmuProcess* OwnerProcess;
  const char* Path;
  std::uint32_t ImageSize;
  std::uint32_t ModuleIndex;
  std::uint8_t ModuleFlags[4];
};

struct TEmuFileInfoEvent {
  const char* FileName;
  std::uint64_t Size;
  void* ContentObject;
  std::uint32_t NodeFlags;
};

struct TEmuSuspiciousInfo {
  std::uint64_t BehaviourBits;
  std::uint32_t ApiId;
};

struct TEmuTraceReport {
  const std::uint16_t* Entries;
  std::uint32_t Count;
};

struct TEmuMachineEvent {
  TEmuMachineEvent* Next;
  TEmuMachineEventKind Kind;
  TEmuProcess* Process;
  TEmuThread* Thread;
  union {
    TEmuCallInfo CallInfo;
    TEmuTraceInfo TraceInfo;
    TEmuFaultInfo FaultInfo;
    TEmuProcessCreatedInfo ProcessCreated;
    TEmuExitInfo ExitInfo;
    TEmuThreadCreatedInfo ThreadCreated;
    TEmuGuestEntryInfo GuestEntry;
    TEmuImageInfo ImageInfo;
    TEmuFileInfoEvent FileInfo;
    TEmuSuspiciousInfo SuspiciousInfo;
    TEmuTraceReport TraceReport;
  };
};

// Marks the few functions that copy an event record written a moment ago
// (a client that stops after every step takes one record per step). GCC's
// block vectorizer joins neighbouring field copies into 16-byte loads and
// stores; a load spanning two recent 8-byte stores, or reading half of a
// recent 16-byte store, waits until the stores reach the cache, which cost
// such a client up to a tenth of its time.
#if defined(__GNUC__) && !defined(__clang__)
#define EMU_FIELDWISE_COPY __attribute__((optimize("no-tree-slp-vectorize")))
#else
#define EMU_FIELDWISE_COPY
#endif

// A client filter: non-zero keeps the event and stops the run. A step or
// branch event is handed over alone: the only queued event, or, while none
// is queued, a record of its own that is queued only where the filter
// keeps it (ahead of anything the filter's work queued).
using TEmuEventFilter = std::uint32_t (*)(TCpuContext* cpu, TEmuMachineEvent* event,
                                          TEmuTraceFlags* traceFlags);
// A client's hook that stands for its step and branch filters where a
// plain step or branch (kind EMU_EV_STEP or EMU_EV_BRANCH) of a run traced
// for steps with both filters would be handed to them unqueued: told only
// what the record would say (the step's processor, the kind, the status
// the step goes on with), it answers as the filter would. Where it stops
// the run, the record it stood for is queued as the filter's would have
// been; a single-stepping client spares the record at every step.
// Besides the filter's answers (0: go on, non-zero: stop), the hook may
// answer that the run goes on with the step's thread resumed by the
// machine as EmuResumeInRun(thread, quiet) resumes it.
using TEmuStepHook = std::uint32_t (*)(TCpuContext* cpu, TEmuMachineEventKind kind,
                                       std::uint8_t status);
// A client installs its hook through an entry, EmuStepHookEntry<Hook>
// (machine/run/run_loop.h), which the machine makes the stepping
// processor's step callback while the hook stands for the filters: it
// charges the step and takes the hook's answer to the processor itself, as
// the machine's own step callback would, so that a client that stops after
// every step pays for one frame instead of three. The machine puts the
// entry in place only where the run could go on from the step as a new run
// call would begin it (nothing to clean up, the thread the current one,
// neither waiting nor suspended, no APC owed), and chooses again after
// every step it works on: a hook whose client's work changes none of that
// need not look at it.
using TEmuStepHookEntry = TCpuOnStepFn;
inline constexpr std::uint32_t EMU_HOOK_GO_ON = 0;
inline constexpr std::uint32_t EMU_HOOK_STOP = 1;
inline constexpr std::uint32_t EMU_HOOK_RESUME = 2;
inline constexpr std::uint32_t EMU_HOOK_RESUME_QUIETLY = 3;

// Event records one machine keeps queued at most; a producer beyond it drops
// its event as it would without memory.
inline constexpr std::uint32_t EMU_MAX_QUEUED_EVENTS = 4096;

// ---------------------------------------------------------------------------
struct TEmuMachine {
  std::uint32_t Clock;
  std::uint32_t RunCount;
  std::uint32_t RunBudget;
  TEmuThread* CurrentThread;
  TEmuListEntry Threads;
  TEmuListEntry Processes;
  TEmuListEntry Objects;
  TEmuEventFilter StepFilter;
  TEmuEventFilter BranchFilter;
  TEmuStepHookEntry StepHook;
  EMU_MACHINE_SETTINGS(EMU_MACHINE_SETTING_FIELD)
  std::uint32_t TickCount;
  TEmuProcess* PresetProcess;
  TEmuThread* PresetThread;
  // The global atom table (made on first use; the API handlers' records).
  struct TEmuAtomTable* Atoms;
  TEmuListEntry Services;
  TEmuListEntry Timers;
  void* WindowClasses;
  std::uint64_t Behaviour;
  std::uint64_t Behaviour2;
  std::uint32_t* AllowedApis;
  std::uint32_t AllowedCount;
  std::uint32_t OverrideCount;
  void* Overrides;
  std::uint64_t AffinityMask;
  std::uint64_t IdBitmap[4];
  std::uint32_t RunningProcesses;
  std::uint32_t LiveThreads;
  std::uint32_t ThreadsCreated;
  std::uint32_t ProcessRecords;
  std::uint32_t ObjectCount;
  std::uint32_t ObjectBytes;
  std::uint32_t ObjectBytesPeak;
  std::uint32_t TimerCount;
  std::uint32_t NextFallbackId;
  std::uint32_t PresetRow;
  TEmuTraceFlags TraceFlags;
  // The step callback's promise to the processor (TCpuContext::
  // StepQuietWord): 0 while a step of the current thread left the processor
  // alone. It is the trace bits under which a step may reach a client's
  // filter, except after a step whose filter resumed the thread quietly
  // (EmuResumeInRun), as that filter's client promised.
  std::uint32_t StepNoise;
  // Set by a quiet EmuResumeInRun for the step being handled.
  std::uint8_t StepQuietOnce;
  // The client's promise that its step and branch filters read no decode
  // field of the processor (TCpuContext::StepIgnoresDecode): a step that
  // goes on need not write them. Read at every run call's start.
  std::uint8_t StepFiltersIgnoreDecode;
  std::uint32_t SyscallCount;
  std::uint32_t ServiceIds;
  // REP iterations of the running CPU already charged to the clocks.
  std::uint32_t RepMark;
  std::uint32_t TimerSerial;
  // Remembered pixel and text colour of the graphics handlers.
  std::int32_t PixelX;
  std::int32_t PixelY;
  std::uint32_t PixelColour;
  std::uint32_t TextColour;
  // Heap block records held by all processes (EMU_MAX_HEAP_BLOCK_RECORDS).
  std::uint32_t HeapBlockRecords;
  // Pages walked by bulk guest-memory routines, all runs together.
  std::uint64_t BulkPagesTouched;
  void* LocalSockets;
  void* RemoteSockets;
  void* HostNames;
  TEmuMachineEvent* EventHead;
  TEmuMachineEvent* EventTail;
  TEmuMachineEvent* EventFree;
  std::uint32_t EventCount;  // records in the queue and the free list
  std::uint8_t Stopped;
  std::uint8_t TearingDown;
  std::uint8_t CleanupPending;
  std::uint8_t StopRequested;
  // File system: the device folder ("\\.\"), the volumes of drives A: to
  // D: (C: and D: exist) and the counter of node ids (the first id is 1).
  TEmuVfsDirectory* DeviceFolder;
  TEmuVfsVolume* Drives[4];
  std::uint64_t NextNodeId;
  // The registry (none with EMU_MF_NO_REGISTRY).
  TEmuRegHive* Registry;
  TEmuBuiltinImageLookup BuiltinImages;
  const TEmuApiInterface* Api;
  // Host bytes held by the network's endpoints (records and rings).
  std::uint64_t NetworkBytes;
  // The processors' decoded-instruction cache, made when a thread first runs
  // (EmuMachineCodeCache).
  TCpuCodeCache* CodeCache;
  // The block of host memory that holds this record, its table arena, its
  // code cache and room for frame chunks; null for a record of the heap.
  TEmuMachineBlock* Block;
  TEmuFramePool FramePool;
};

// ---------------------------------------------------------------------------
// Configuration and creation.
bool EmuInitMachineConfig(TEmuMachineConfig* config, TykBasStream* content);
TEmuMachine* EmuAllocateMachine(const TEmuMachineConfig* config);
// The machine's code cache, made at the first call (null when there is no
// memory for one).
TCpuCodeCache* EmuMachineCodeCache(TEmuMachine* machine);

// Records that nearly every machine makes once, for its first process,
// kept in the machine's block beside its tables (in pages the machine has
// at hand already) instead of in heap pages touched afresh.
enum TEmuBlockSlot : std::uint32_t {
  EMU_SLOT_PROCESS = 0,  // a process record
  EMU_SLOT_MODULES = 1,  // a process's module table
  EMU_SLOT_COUNT = 2,
};
// What each slot holds at most, aligned to 64 bytes.
inline constexpr std::size_t EMU_BLOCK_SLOT_BYTES = 32 * 1024;
// A zeroed record of `size` bytes in the slot, or null where it is taken,
// too small, or the machine has no block: the caller then takes one from
// the heap.
void* EmuTakeBlockSlot(TEmuMachine* machine, TEmuBlockSlot slot, std::size_t size);
// Gives back a record EmuTakeBlockSlot handed out; false (and nothing
// done) for any other, which the caller frees itself.
bool EmuGiveBackBlockSlot(TEmuMachine* machine, const void* record);
void EmuTearDownMachine(TEmuMachine* machine);

// Event queue.
TEmuMachineEvent* EmuQueueMachineEvent(TEmuMachine* machine, TEmuMachineEventKind kind);
void EmuDiscardMachineEvents(TEmuMachine* machine);
void EmuQueueIdleEvent(TEmuMachine* machine);
void EmuQueueOutOfMemoryEvent(TCpuContext* cpu);
TEmuMachineEvent* EmuQueueSuspiciousEvent(TCpuContext* cpu);
void EmuQueueProcAddressEvent(TCpuContext* cpu);
// Hands the oldest queued event to the client's record (without its link);
// false when the queue is empty.
bool EmuTakeMachineEvent(TEmuMachine* machine, TEmuMachineEvent* out);

// The computer name, the same wherever the machine shows it (the
// environment, GetComputerName): the configured name, at most
// EMU_COMPUTER_NAME_LIMIT characters (Windows' own limit). Answers its length.
inline constexpr std::uint32_t EMU_COMPUTER_NAME_LIMIT = 15;
std::uint32_t EmuComputerName(const TEmuMachine* machine, char (&name)[EMU_COMPUTER_NAME_LIMIT + 1]);

// Time.
std::uint32_t EmuGetTickCount(const TEmuMachine* machine);
std::uint64_t EmuGetSystemTime(const TEmuMachine* machine);

// Pages touched by a bulk routine cost this many clocks of the run budget each.
inline constexpr std::uint32_t EMU_BULK_PAGE_COST = 16;
// Charges `pages` walked by a bulk routine to the machine's run count.
void EmuChargeBulkPages(TEmuMachine* machine, std::uint64_t pages);
