// The address space of a process: attaching processor contexts to it,
// its shared user page, and giving it back.
#include <cstddef>
#include <cstring>

#include "machine/memory/guest_memory.h"
#include "machine/processes/process.h"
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
