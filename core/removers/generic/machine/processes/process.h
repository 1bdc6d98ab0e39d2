// The memory side of processes and threads: the address space a process
// owns (page table, regions, heaps, views) and the stack and TEB fields the
// guard-page handling of a thread reads.
#pragma once

#include <cstdint>

#include "cpu/cpu_context.h"
#include "machine/objects/handle_table.h"
#include "machine/memory/heap.h"
#include "machine/machine.h"
#include "machine/memory/page_table.h"
#include "machine/memory/virtual_memory.h"
#include "runtime/result_codes.h"
#include "platform/win_constants.h"

struct TEmuProcess {
  TEmuListEntry MachineLinks;  // place in TEmuMachine::Processes
  TEmuMachine* Machine;
  std::uint64_t HighestUserAddress;
  std::uint64_t UserTop;
  std::uint8_t Is64Bit;
  std::uint8_t Terminating;
  std::uint32_t DebugPort;  // non-zero while the process is debugged
  struct TEmuThread* Debugger;  // the thread that receives its debug events
  // The processes it starts are debugged by its debugger too.
  std::uint8_t DebugChildren;
  TEmuPageTable PageTable;
  TEmuRegionList Regions;
  TEmuHeap* Heaps[EMU_MAX_HEAPS];
  std::uint32_t HeapCount;
  TEmuHeap* DefaultHeap;
  // A processor context that reaches this process's memory from outside
  // (heap headers, the client, other processes).
  TCpuContext MemoryAccessor;
  // Objects and handles: the object that stands for the process (named by
  // the pseudo handle -1; none until processes are objects), its primary
  // token, its id and its handle table.
  TEmuObjectHeader* Object;
  TEmuToken* Token;
  std::uint32_t ProcessId;
  TEmuHandleTable HandleTable;
  // File system: the current folder and one per drive A: to D: (each ends
  // in a backslash, empty when never set), the folder the process's image
  // came from, and whether 32-bit code runs on a 64-bit machine.
  char CurrentDirectory[260];
  char DriveDirectories[4][260];
  char ApplicationDirectory[260];
  std::uint8_t Wow64;  // 32-bit image on a 64-bit machine

  // ---- Process life, ids and the blocks the guest sees.
  TEmuListEntry Threads;  // its threads in creation order (TEmuThread::ProcessLinks)
  TEmuProcess* Parent;
  std::uint64_t AffinityMask;
  std::uint32_t ParentProcessId;
  std::uint32_t BeingDebugged;  // non-zero: PEB BeingDebugged is 1
  std::uint8_t SubsystemHint;
  std::uint8_t Kind;  // EMU_PROCESS_64BIT | EMU_PROCESS_NATIVE | EMU_PROCESS_DRIVER
  std::uint8_t TerminationKind;
  std::uint8_t UnicodeEnvironment;
  std::uint8_t PriorityClass;
  std::uint8_t BasePriority;
  std::uint8_t Redirection;
  std::uint8_t StartedByClient;
  std::uint8_t DllHost;
  std::uint8_t LoaderStarted;
  std::uint8_t ConsoleProcess;
  std::uint16_t Subsystem;
  std::uint32_t HardErrorMode;  // SetErrorMode's bits
  // The service the process was started for (a TEmuService id; 0 for a
  // process that is no service's).
  std::uint32_t ServiceId;
  // The creator's STARTUPINFO (68 bytes for 32-bit guests, 104 for 64-bit).
  std::uint8_t HasStartupInfo;
  std::uint8_t StartupInfo[104];
  // API calls dispatched for this process, and the mark of its first call
  // made from outside ntdll and kernel32 (never cleared).
  std::uint32_t ApiCallCount;
  std::uint8_t FirstOutsideCall;
  // The API trace (kept while trace flag EMU_TRACE_API is on): 16-bit codes
  // and argument hashes, reported once as EMU_EV_API_TRACE.
  std::uint32_t TraceCount;
  std::uint16_t TraceEntries[4096];
  std::uint32_t SystemCallCount;
  std::uint32_t ExitStatus;  // 259 while running
  std::uint32_t StartedThreads;
  std::uint32_t PageTableValue;
  std::uint32_t LoadLibraryCounter;
  std::uint32_t StateFlags;  // EMU_PSF_*
  std::uint64_t HeapReserve;
  std::uint64_t HeapCommit;
  // Routines inside the mapped ntdll and kernel32 (0 until mapped).
  std::uint64_t KiFastSystemCall;
  std::uint64_t KiFastSystemCallRet;
  std::uint64_t KiUserApcDispatcher;
  std::uint64_t KiUserExceptionDispatcher;
  std::uint64_t LdrInitializeThunk;
  std::uint64_t NtdllInternalRoutine;
  std::uint64_t NtdllBase;
  std::uint64_t ProcessStartRoutine;
  std::uint64_t ThreadStartRoutine;
  std::uint64_t ApcDispatchRoutine;
  std::uint64_t CtrlRoutine;
  std::uint64_t Kernel32Base;
  std::uint64_t ImageBase;
  std::uint64_t ImageSize;
  std::uint64_t EntryPoint;
  // Guest addresses of the process's blocks.
  std::uint64_t SharedUserPage;
  std::uint64_t PebAddress;
  std::uint64_t ProcessParameters;
  std::uint64_t EnvironmentBlock;
  std::uint64_t LoaderReservation;
  std::uint64_t ReadOnlySharedMemory;
  std::uint64_t StaticServerData;
  std::uint64_t LoaderData;
  std::uint32_t EnvironmentSize;
  // Owned 8-bit copies (null when absent); TempDirectory is not owned.
  char* ImagePath;
  char* DllPath;
  char* CommandLine;
  char* ImageDirectory;
  const char* TempDirectory;
  // The initial stack, made with the environment and taken over by the
  // first thread.
  std::uint64_t InitialStackBase;
  std::uint64_t InitialStackLimit;
  std::uint32_t InitialStackReserve;
  std::uint32_t InitialStackCommit;
  // Command line in guest memory (UTF-16 and 8-bit copies).
  std::uint64_t CommandLineW;
  std::uint64_t CommandLineA;
  // TEB address the TEB descriptor of the guest GDT holds now.
  std::uint64_t GdtTebAddress;
  char ConsoleTitle[260];
  // The processor context every thread of the process starts from.
  TCpuContext CpuTemplate;
  // Views of sections mapped into the address space, in mapping order.
  struct TEmuSectionView* FirstView;
  struct TEmuSectionView* LastView;
  // Module records (EMU_MODULE_SLOTS of them, made on first use) and the
  // number of slots in use.
  struct TEmuModule* Modules;
  std::uint32_t ModuleCount;
  // The emulated DLL the last successful LoadLibrary answered: its row of
  // the emulated-DLL table + 1; 0 when it was another module.
  std::uint8_t LastLoadedDll;
  // The module the process stands for: slot 0, or a DLL it hosts.
  struct TEmuModule* MainModule;
  // Module loads under way one inside another (imports, dependencies and
  // forwarders load further modules).
  std::uint32_t LoadDepth;
  // The process's own atom table (made on first use).
  struct TEmuAtomTable* Atoms;
};

// TEmuProcess::Kind.
enum : std::uint8_t { EMU_PROCESS_64BIT = 1, EMU_PROCESS_NATIVE = 2, EMU_PROCESS_DRIVER = 4 };
// TEmuProcess::StateFlags.
enum : std::uint32_t {
  EMU_PSF_MEMORY_WRITTEN = 0x1,
  EMU_PSF_CONTEXT_SET = 0x2,
  EMU_PSF_NO_KERNEL32 = 0x8,
  EMU_PSF_TRACE_REPORTED = 0x10,
  EMU_PSF_CLEANED_UP = 0x20,
  EMU_PSF_PRESET = 0x40,
};

struct TEmuMutant;

// The kernel objects that stand for a process and a thread. The process and
// thread records embed over-aligned processor contexts and are allocated
// apart; the header's state byte is 1 once the process or thread has ended.
// The back pointer is cleared when the record goes first (teardown).
struct TEmuProcessObject {
  TEmuObjectHeader Header;
  TEmuProcess* Process;
};
struct TEmuThreadObject {
  TEmuObjectHeader Header;
  TEmuThread* Thread;
};

// One queued thread message.
struct TEmuMessage {
  TEmuListEntry Links;
  std::uint64_t Window;
  std::uint64_t WParam;
  std::uint64_t LParam;
  std::uint32_t Message;
  std::uint32_t Time;
};

// One user APC waiting for delivery.
struct TEmuApc {
  std::uint64_t Routine;
  std::uint64_t Context;
  std::uint64_t Argument1;
  std::uint64_t Argument2;
};
inline constexpr std::uint32_t EMU_APC_SLOTS = 4;

// A long guest memory operation of an API call, done in pieces so that
// clocks, budgets and other threads run between them. It belongs to the
// call that started it: Kind, CallSite (the export's stub, so its API id),
// StackPointer, ReturnAddress and Arguments name that call, and a thread
// that arrives at another call (the same stub from another frame or caller,
// or with other arguments) drops it instead of continuing someone else's
// operation.
struct TEmuPendingCopy {
  std::uint64_t Source;
  std::uint64_t Target;
  std::uint64_t Remaining;  // 0: nothing pending
  std::uint64_t Done;
  TCpuContext* SourceAccessor;
  TCpuContext* TargetAccessor;
  TEmuHeap* Heap;
  std::uint64_t CallSite;      // guest address of the trapping instruction
  std::uint64_t StackPointer;  // the caller's stack pointer at the trap
  std::uint64_t Handle;        // process handle of a copy between processes
  std::uint64_t CountAddress;  // where the bytes done go at the end (0 none)
  std::uint64_t Value;         // fill byte; the old block of a heap move
  std::uint64_t Arguments[5];  // the call's arguments, as it issues them again
  std::uint64_t ReturnAddress; // where the call returns to
  std::uint8_t Kind;           // EMU_PENDING_*
};
enum : std::uint8_t {
  EMU_PENDING_NONE = 0,
  EMU_PENDING_FILL = 1,
  EMU_PENDING_READ_PROCESS = 2,
  EMU_PENDING_WRITE_PROCESS = 3,
  EMU_PENDING_HEAP_MOVE = 4,
  EMU_PENDING_COPY = 5,       // memcpy, and memmove without an overlap from below
  EMU_PENDING_MOVE_DOWN = 6,  // memmove onto a range above its source: from the top
  EMU_PENDING_COMPARE = 7,
  EMU_PENDING_FIND = 8,
  EMU_PENDING_DEBUG_WAIT = 9,  // a debugger's wait for its next event (no bytes)
};

struct TEmuThread {
  TEmuProcess* Process;
  std::uint64_t TebAddress;
  std::uint64_t StackReservationBase;  // lowest address of the stack
  std::uint64_t StackLimit;            // committed low end of the stack
  TCpuContext Cpu;
  // The object that stands for the thread (pseudo handle -2; none until
  // threads are objects), its id and an impersonation token that takes
  // precedence over the process's.
  TEmuObjectHeader* Object;
  std::uint32_t ThreadId;
  TEmuToken* ImpersonationToken;

  // ---- Thread life, messages, waits and owned mutants.
  TEmuListEntry MachineLinks;  // place in TEmuMachine::Threads
  TEmuListEntry ProcessLinks;  // place in the process's thread list
  TEmuListEntry Messages;      // TEmuMessage records in arrival order
  std::uint32_t MessageCount;
  std::uint8_t Flags;  // EMU_THREAD_*
  // Wait state: the objects (host array, one reference each while waiting),
  // the single waited object and this thread's links in its waiter queue.
  TEmuObjectHeader** WaitObjects;
  TEmuObjectHeader* WaitedObject;
  TEmuThread* PrevWaiter;
  TEmuThread* NextWaiter;
  std::uint32_t WaitCount;
  std::uint8_t WaitAll;
  std::uint8_t Queued;  // in WaitedObject's waiter queue
  std::uint32_t WaitDeadline;  // machine clock; all ones = none
  std::uint32_t WaitTick;      // tick count in ms; all ones = none
  std::uint8_t State;          // EMU_THREAD_RUNNING ... EMU_THREAD_RETIRED
  TEmuMutant* FirstOwnedMutant;
  TEmuMutant* LastOwnedMutant;
  std::uint32_t OwnedMutantCount;
  std::uint8_t DebugFlags;
  std::uint64_t StartAddress;
  std::uint64_t Argument;
  std::uint32_t StackReserveSize;
  std::uint32_t StackCommitSize;
  std::uint64_t AffinityMask;
  std::uint32_t ExitStatus;  // 259 while running
  std::uint32_t SystemCallCount;
  std::uint8_t TerminationKind;
  std::uint8_t HasRun;
  std::uint8_t FirstThread;
  std::uint8_t IdleWait;
  std::uint8_t Wow64;
  std::uint8_t SuspendCount;
  std::uint8_t DebuggerSuspendCount;
  std::uint8_t PriorityIncrement;
  std::uint8_t Priority;
  std::uint8_t ResourcesFreed;
  std::uint64_t HeapBlock;  // a block of the process heap the thread owns (0 none)
  // 256 bytes of the process heap for the answers of the thread's Winsock
  // calls that return a pointer (inet_ntoa, gethostbyname); 0 until first use.
  std::uint64_t ScratchBlock;
  // The C run time's per-thread state: the errno variable (a block of the
  // process heap, 0 until first asked for) and the seed of rand.
  std::uint64_t ErrnoBlock;
  std::uint32_t RandSeed;
  TEmuApc Apcs[EMU_APC_SLOTS];
  std::uint32_t ApcCount;
  std::uint32_t ApcNext;
  std::uint8_t ApcPending;
  // The thread waits alertably (an alert or a user APC ends the wait), and
  // an alert is pending for its next alertable wait or NtTestAlert.
  std::uint8_t Alertable;
  std::uint8_t Alerted;
  // The thread asked whether it is its process's last one, and it was.
  std::uint8_t AskedLastThread;
  // One bit per TLS slot the thread has allocated.
  std::uint64_t TlsMask;
  std::uint32_t TimesScheduled;
  std::uint32_t SliceEnd;
  // Steps the step callback last let the processor run without a call
  // (Cpu.QuietSteps as it set it); see EmuSettleQuietSteps.
  std::uint32_t QuietGrant;
  // The frame pool's page generation when the code page the processor
  // caches was last checked against the page table (0: never); see
  // EmuResumeInRun.
  std::uint64_t CodeCheckGeneration;
  // The client's step hook entry the machine made this thread's step
  // callback (Cpu.OnStep) while the hook is armed; null while the machine's
  // own step callback serves it.
  TCpuOnStepFn StepHookEntry;
  // Where the first user APC frame put the thread's initial context (0 none).
  std::uint64_t InitialContext;
  // The thread has continued from its initial context once (its entry).
  std::uint8_t EntryReported;
  // Debug events waiting for this thread as a debugger.
  struct TEmuDebugEvent* DebugEventHead;
  struct TEmuDebugEvent* DebugEventTail;
  std::uint32_t DebugEventCount;
  // An exception event this thread took as a debugger and has not yet
  // continued: set while held, with the exception's processor status and
  // whether it was the first chance.
  std::uint8_t DebugExceptionHeld;
  std::uint8_t DebugExceptionStatus;
  std::uint8_t DebugExceptionFirstChance;
  TEmuPendingCopy PendingCopy;
};

// The step callback lets the running processor take steps of its decoded
// blocks without a call (TCpuContext::QuietSteps), as many as cannot reach
// the run budget or the end of the thread's time slice; each such step
// costs one clock, charged at the next call. Code that reads or changes
// the machine's clocks in the middle of a step (a data callback) settles
// them first: the steps gone by are charged; `end` also takes back what is
// left, for a change of the clocks that the grant did not foresee.
inline void EmuSettleQuietSteps(TEmuMachine* machine, TEmuThread* thread, bool end) {
  if (!thread) return;
  const std::uint32_t gone = thread->QuietGrant - thread->Cpu.QuietSteps;
  machine->Clock += gone;
  machine->RunCount += gone;
  if (end) thread->Cpu.QuietSteps = 0;
  thread->QuietGrant = thread->Cpu.QuietSteps;
}

// TEmuThread::Flags.
enum : std::uint8_t {
  EMU_THREAD_64BIT = 1,
  EMU_THREAD_NATIVE = 2,
  EMU_THREAD_DRIVER = 4,
  EMU_THREAD_PRESET = 8,
};
// TEmuThread::State.
enum : std::uint8_t {
  EMU_THREAD_RUNNING = 0,
  EMU_THREAD_READY = 1,
  EMU_THREAD_WAITING = 2,
  EMU_THREAD_ENDED = 3,
  EMU_THREAD_RETIRED = 4,
};

// Makes a process record with an empty address space linked into the
// machine (64-bit or 32-bit limits); null without memory. The record is
// freed by EmuDestroyMemoryProcess or the machine's teardown.
TEmuProcess* EmuCreateMemoryProcess(TEmuMachine* machine, bool is64Bit);
// Cleans the address space up and frees the record.
void EmuDestroyMemoryProcess(TEmuProcess* process);
// Heaps, regions and page tables of a process are given back.
void EmuCleanUpAddressSpace(TEmuProcess* process);

// Points a processor context's memory callbacks and host slots at a
// process (and thread, or null).
void EmuAttachCpu(TCpuContext* cpu, TEmuProcess* process, TEmuThread* thread);

// Reserves and commits the shared user page (read-only, special).
NTSTATUS EmuMapSharedUserPage(TEmuProcess* process);

// ---------------------------------------------------------------------------
// Processes: creation, the start-up environment, ids, ending and release.

// TEmuCreateProcessInfo::Flags.
enum : std::uint32_t {
  EMU_CPF_IMAGE_32 = 0x40,
  EMU_CPF_IMAGE_64 = 0x80,
  EMU_CPF_SAMPLE_DLL = 0x100,
  EMU_CPF_NATIVE = 0x200,
  EMU_CPF_CONSOLE = 0x400,
  EMU_CPF_DRIVER = 0x800,
  EMU_CPF_NO_KERNEL32 = 0x1000,
};

inline constexpr std::uint32_t EMU_IMAGE_HEADERS_SIZE = 264;

struct TEmuCreateProcessInfo {
  const char* ImagePath;
  const char* DllPath;
  const char* CommandLine;
  const char* CurrentDirectory;
  // Copy of the PE signature, file header and optional header (264 bytes).
  const std::uint8_t* ImageHeaders;
  TEmuProcess* Parent;
  TEmuThread* CreatingThread;
  std::uint32_t PageTableValue;
  std::uint32_t ParentProcessId;
  std::uint64_t AffinityMask;
  std::uint64_t EnvironmentAddress;
  std::uint32_t EnvironmentSize;
  std::uint32_t Flags;
  std::uint8_t PriorityClass;
  std::uint8_t UnicodeEnvironment;
  std::uint8_t StartedByClient;
  std::uint8_t InheritHandles;
  std::uint8_t Redirection;
  std::uint8_t SubsystemHint;
};

struct TEmuPresetProcessRow {
  const char* Name;
  std::uint32_t ProcessId;
  std::uint32_t ThreadId;
  std::uint32_t ParentProcessId;
  std::uint32_t Reserved;
};
inline constexpr std::uint32_t EMU_PRESET_ROWS = 64;
// The id of the System process, the preset table's second row.
inline constexpr std::uint32_t EMU_SYSTEM_PROCESS_ID = 4;
extern const TEmuPresetProcessRow EmuPresetProcessTable[EMU_PRESET_ROWS];

inline constexpr std::uint32_t EMU_PROCESS_ALL_ACCESS = 0x1F0FFF;

NTSTATUS EmuCreateProcess(TEmuMachine* machine, const TEmuCreateProcessInfo* info,
                          TEmuProcess** processOut, TEmuHandle* handleOut);
NTSTATUS EmuBuildProcess(TEmuMachine* machine, const TEmuCreateProcessInfo* info,
                         std::uint32_t mappingFlags, TEmuProcess** processOut,
                         TEmuHandle* handleOut);
NTSTATUS EmuInitProcessEnvironment(TEmuProcess* process);
void EmuSetAddressSpaceLimits(TEmuProcess* process, bool largeAddressAware);
NTSTATUS EmuFindPresetProcess(TEmuMachine* machine, std::uint32_t processId,
                              std::uint32_t threadId, std::uint32_t* rowOut);
// Makes the process and thread that stand for a preset row.
NTSTATUS EmuInstantiatePresetProcess(TEmuMachine* machine, std::uint32_t processId,
                                     std::uint32_t threadId);
// The first process of a machine, from the client's start record: the image
// mapped, ntdll loaded and the first thread made. An image the machine
// cannot load (its format, or a size or layout that the process's address
// space cannot hold) answers RC_BAD_FORMAT, its status in *refusal when
// given; a failure of the machine's own memory RC_OUT_OF_MEMORY.
TResultCode EmuStartProcess(TEmuMachine* machine, const TEmuStartRecord* start,
                            TEmuProcess** processOut, TEmuThread** threadOut,
                            NTSTATUS* refusal = nullptr);
// Whether a status of building a process says that its image cannot be
// loaded (rather than that the machine ran out of its own memory).
bool EmuIsImageRefusal(NTSTATUS status);
NTSTATUS EmuLookupClientId(TEmuMachine* machine, const TEmuObjectAttributes* attributes,
                           std::uint64_t* processId, std::uint64_t* threadId,
                           std::uint32_t* access, TEmuObjectType type,
                           TEmuObjectHeader** objectOut, bool presetAllowed);
NTSTATUS EmuTerminateProcess(TEmuProcess* process, std::uint32_t exitStatus, std::uint32_t flags);
// The first thread of a new process: it starts at the main module's entry
// with the PEB as argument, on the process's initial stack (suspended with
// a suspend count of 1).
NTSTATUS EmuCreateFirstThread(TEmuMachine* machine, TEmuProcess* process, std::uint8_t suspendCount,
                              TEmuThread** threadOut);
// Queued machine events that name `process` (as acting process, or as the
// new process of EMU_EV_PROCESS_CREATED) go back to the free list, so the
// client never hears of a process that was not made after all.
void EmuWithdrawProcessEvents(TEmuMachine* machine, const TEmuProcess* process);
void EmuCleanupProcess(TEmuMachine* machine, TEmuProcess* process);
void EmuDestroyProcessObject(TEmuMachine* machine, TEmuObjectHeader* object);
// The process an object stands for (null when not a live process object).
TEmuProcess* EmuProcessOfObject(TEmuObjectHeader* object);
