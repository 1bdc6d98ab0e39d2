// The address space of a process: making it, attaching processor contexts
// to it and giving it back.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "machine/api_interface.h"
#include "machine/memory/guest_memory.h"
#include "machine/processes/process.h"
#include "machine/images/module.h"
#include "machine/memory/section.h"

void EmuAttachCpu(TCpuContext* cpu, TEmuProcess* process, TEmuThread* thread) {
  cpu->ReadCode = EmuReadGuestCode;
  cpu->ReadData = EmuReadGuestMemory;
  cpu->WriteData = EmuWriteGuestMemory;
  cpu->DirectReadData = EmuReadGuestMemory;
  cpu->DirectWriteData = EmuWriteGuestMemory;
  cpu->AccessMemory = EmuAccessGuestMemory;
  cpu->AccessPort = EmuRefusePortAccess;
  cpu->AddressSpace = &process->PageTable;
  cpu->Process = process;
  cpu->Thread = thread;
  cpu->Machine = process->Machine;
  cpu->CodePageBase = CPU_NO_CODE_PAGE;
  cpu->CodePage = nullptr;
  cpu->LastReadHost = nullptr;
  cpu->LastReadPageFlags = nullptr;
  CpuForgetDirectPages(cpu);
}

TEmuProcess* EmuCreateMemoryProcess(TEmuMachine* machine, bool is64Bit) {
  // The embedded processor context is over-aligned: an aligned allocation,
  // which plain malloc does not promise on every host.
  void* memory = ::operator new(sizeof(TEmuProcess), std::align_val_t(alignof(TEmuProcess)),
                                std::nothrow);
  if (!memory) return nullptr;
  std::memset(memory, 0, sizeof(TEmuProcess));
  auto* p = static_cast<TEmuProcess*>(memory);
  p->Machine = machine;
  p->Is64Bit = is64Bit ? 1 : 0;
  p->HighestUserAddress = is64Bit ? 0x7FFFFFEFFFFULL : 0x7FFEFFFFULL;
  p->UserTop = p->HighestUserAddress + 1;
  EmuInitPageTable(&p->PageTable, &machine->FramePool);
  EmuInitRegionList(p);
  p->Regions.LowAddress = 0x10000;
  p->Regions.HighAddress = p->UserTop;
  EmuAttachCpu(&p->MemoryAccessor, p, nullptr);
  EmuInitHandleTable(p, machine->HandleLimit, machine->FirstHandle);
  EmuInitList(&p->Threads);
  p->ExitStatus = 259;
  p->Kind = is64Bit ? 1 : 0;
  p->AffinityMask = machine->AffinityMask;
  EmuListAppend(&machine->Processes, &p->MachineLinks);
  ++machine->ProcessRecords;
  return p;
}

void EmuCleanUpAddressSpace(TEmuProcess* process) {
  // Views hold their sections and name pages of the tables that go now.
  EmuUnmapAllViews(process);
  EmuDestroyProcessHeaps(process);
  // The processors' direct pages point into the tables.
  CpuForgetDirectPages(&process->MemoryAccessor);
  CpuForgetDirectPages(&process->CpuTemplate);
  for (TEmuThread* t : EmuListRange<TEmuThread, offsetof(TEmuThread, ProcessLinks)>(&process->Threads))
    CpuForgetDirectPages(&t->Cpu);
  EmuFreePageTable(&process->PageTable);
  EmuFreeRegionList(process);
  EmuInitRegionList(process);
  process->Regions.LowAddress = 0x10000;
  process->Regions.HighAddress = process->UserTop;
}

void EmuDestroyMemoryProcess(TEmuProcess* process) {
  if (!process) return;
  // The address space is gone, so nothing a heap would give back exists.
  process->Terminating = 1;
  // Views hold their sections; they go before the handles and the address
  // space.
  EmuUnmapAllViews(process);
  EmuReleaseAllModules(process);
  EmuCloseAllHandles(process);
  EmuFreeHandleTable(process);
  EmuCleanUpAddressSpace(process);
  EmuFreeRegionList(process);
  EmuListRemove(&process->MachineLinks);
  --process->Machine->ProcessRecords;
  // The object that stands for the process outlives the record at teardown.
  if (process->Object && process->Object->Type == EMU_OBJ_PROCESS &&
      process->Object->HostSize >= sizeof(TEmuProcessObject))
    reinterpret_cast<TEmuProcessObject*>(process->Object)->Process = nullptr;
  std::free(process->ImagePath);
  std::free(process->DllPath);
  std::free(process->CommandLine);
  std::free(process->ImageDirectory);
  if (process->Atoms && process->Machine->Api && process->Machine->Api->FreeAtomTable)
    process->Machine->Api->FreeAtomTable(process->Atoms);
  ::operator delete(process, std::align_val_t(alignof(TEmuProcess)));
}

NTSTATUS EmuMapSharedUserPage(TEmuProcess* process) {
  if (!EmuInsertRegion(process, EMU_SHARED_USER_PAGE, EMU_PAGE_SIZE, EMU_MEM_PRIVATE,
                       0x02 /* PAGE_READONLY */))
    return STATUS_CONFLICTING_ADDRESSES;
  for (TEmuRegion* r = process->Regions.First; r; r = r->Next)
    if (r->Start == EMU_SHARED_USER_PAGE) r->Purpose = EMU_PURPOSE_SHARED_USER_PAGE;
  if (EmuCommitPages(process, EMU_SHARED_USER_PAGE, EMU_PAGE_SIZE,
                     EMU_PAGE_READ | EMU_PAGE_SPECIAL) != 0) {
    EmuRemoveRegionAt(process, EMU_SHARED_USER_PAGE);
    return STATUS_NO_MEMORY;
  }
  return 0;
}
