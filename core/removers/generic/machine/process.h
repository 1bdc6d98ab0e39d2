// The memory side of processes and threads: the address space a process
// owns (page table, regions, heaps, views) and the stack and TEB fields the
// guard-page handling of a thread reads.
#pragma once

#include <cstdint>

#include "cpu/cpu_context.h"
#include "machine/handle_table.h"
#include "machine/heap.h"
#include "machine/machine.h"
#include "machine/page_table.h"
#include "machine/virtual_memory.h"

struct TEmuProcess {
  TEmuListEntry MachineLinks;  // place in TEmuMachine::Processes
  TEmuMachine* Machine;
  std::uint64_t HighestUserAddress;
  std::uint64_t UserTop;
  std::uint8_t Is64Bit;
  std::uint8_t Terminating;
  std::uint32_t DebugPort;  // non-zero while the process is debugged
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
  std::uint8_t Wow64;
  // Views of sections mapped into the address space, in mapping order.
  struct TEmuSectionView* FirstView;
  struct TEmuSectionView* LastView;
  // Module records (EMU_MODULE_SLOTS of them, made on first use) and the
  // number of slots in use.
  struct TEmuModule* Modules;
  std::uint32_t ModuleCount;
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
