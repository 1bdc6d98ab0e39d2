// Processes: building the record and its start-up environment, the preset
// process table, client ids, ending and release.
#include <cstdlib>
#include <cstring>
#include <new>

#include "machine/api_interface.h"
#include "machine/images/module.h"
#include "machine/objects/handle_table.h"
#include "machine/processes/exception.h"
#include "machine/memory/guest_blocks.h"
#include "machine/memory/guest_memory.h"
#include "machine/images/loader.h"
#include "machine/processes/process.h"
#include "machine/run/run_loop.h"
#include "machine/objects/sync.h"
#include "machine/processes/thread.h"

// Row r has process id 8r - 4 and thread id 8r, except for row 0, whose ids are both zero: row 3
// (csrss.exe) has 20 and 24, row 62 has 492 and 496. EmuLookupClientId repeats the ids 20 and 24
// as literals, so moving csrss.exe to another row means changing them there too. The fourth column
// holds the process id of another row, such as 36 for services.exe; the last row's 0xFFFFFFFF
// matches no row.
const TEmuPresetProcessRow EmuPresetProcessTable[EMU_PRESET_ROWS] = {
    {"[System Process]", 0, 0, 0, 0},
    {"System", 4, 8, 0, 0},
    {"smss.exe", 12, 16, 4, 0},
    {"csrss.exe", 20, 24, 12, 0},
    {"winlogon.exe", 28, 32, 12, 0},
    {"services.exe", 36, 40, 28, 0},
    {"lsass.exe", 44, 48, 28, 0},
    {"svchost.exe", 52, 56, 36, 0},
// Security-product processes (invented names of that kind).
#define EMU_AV_ROW(r, name) {name, 8 * (r)-4, 8 * (r), 36, 0}
    EMU_AV_ROW(8, "avsvc1.exe"), EMU_AV_ROW(9, "avmon1.exe"), EMU_AV_ROW(10, "avui1.exe"),
    EMU_AV_ROW(11, "guardsvc1.exe"), EMU_AV_ROW(12, "guardui1.exe"), EMU_AV_ROW(13, "scanagent1.exe"),
    EMU_AV_ROW(14, "scansvc1.exe"), EMU_AV_ROW(15, "shieldsvc1.exe"), EMU_AV_ROW(16, "shieldui1.exe"),
    EMU_AV_ROW(17, "fwsvc1.exe"), EMU_AV_ROW(18, "fwui1.exe"), EMU_AV_ROW(19, "protectsvc1.exe"),
    EMU_AV_ROW(20, "protectui1.exe"), EMU_AV_ROW(21, "realtimemon1.exe"), EMU_AV_ROW(22, "updagent1.exe"),
    EMU_AV_ROW(23, "quarsvc1.exe"), EMU_AV_ROW(24, "netguard1.exe"), EMU_AV_ROW(25, "mailscan1.exe"),
    EMU_AV_ROW(26, "avsvc2.exe"), EMU_AV_ROW(27, "avmon2.exe"), EMU_AV_ROW(28, "avui2.exe"),
    EMU_AV_ROW(29, "guardsvc2.exe"), EMU_AV_ROW(30, "guardui2.exe"), EMU_AV_ROW(31, "scanagent2.exe"),
    EMU_AV_ROW(32, "scansvc2.exe"), EMU_AV_ROW(33, "shieldsvc2.exe"), EMU_AV_ROW(34, "shieldui2.exe"),
    EMU_AV_ROW(35, "fwsvc2.exe"), EMU_AV_ROW(36, "fwui2.exe"), EMU_AV_ROW(37, "protectsvc2.exe"),
    EMU_AV_ROW(38, "protectui2.exe"), EMU_AV_ROW(39, "realtimemon2.exe"), EMU_AV_ROW(40, "updagent2.exe"),
    EMU_AV_ROW(41, "quarsvc2.exe"), EMU_AV_ROW(42, "netguard2.exe"), EMU_AV_ROW(43, "mailscan2.exe"),
    EMU_AV_ROW(44, "avsvc3.exe"), EMU_AV_ROW(45, "avmon3.exe"), EMU_AV_ROW(46, "avui3.exe"),
    EMU_AV_ROW(47, "guardsvc3.exe"), EMU_AV_ROW(48, "guardui3.exe"), EMU_AV_ROW(49, "scanagent3.exe"),
    EMU_AV_ROW(50, "scansvc3.exe"), EMU_AV_ROW(51, "shieldsvc3.exe"), EMU_AV_ROW(52, "shieldui3.exe"),
    EMU_AV_ROW(53, "fwsvc3.exe"), EMU_AV_ROW(54, "fwui3.exe"), EMU_AV_ROW(55, "protectsvc3.exe"),
    EMU_AV_ROW(56, "protectui3.exe"), EMU_AV_ROW(57, "realtimemon3.exe"), EMU_AV_ROW(58, "updagent3.exe"),
    EMU_AV_ROW(59, "quarsvc3.exe"), EMU_AV_ROW(60, "netguard3.exe"), EMU_AV_ROW(61, "mailscan3.exe"),
#undef EMU_AV_ROW
    {"logonui.exe", 492, 496, 28, 0},
    {"explorer.exe", 500, 504, 0xFFFFFFFF, 0},
};

namespace {

// Reading byte by byte keeps the result independent of the host's alignment rules and byte order,
// since header fields may sit at any offset of the buffer.
std::uint32_t Le16(const std::uint8_t* p) { return p[0] | std::uint32_t(p[1]) << 8; }
std::uint32_t Le32(const std::uint8_t* p) { return Le16(p) | Le16(p + 2) << 16; }
std::uint64_t Le64(const std::uint8_t* p) { return Le32(p) | std::uint64_t(Le32(p + 4)) << 32; }

// A null text is an absent optional string, not an error. The flag is set on failure and not
// cleared on success, so one flag can gather the outcome of several copies. The copy comes from
// malloc because EmuDestroyMemoryProcess gives it back with std::free.
char* CopyText(const char* text, bool* failed) {
  if (!text) return nullptr;
  const std::size_t n = std::strlen(text);
  char* copy = static_cast<char*>(std::malloc(n + 1));
  if (!copy) {
    *failed = true;
    return nullptr;
  }
  std::memcpy(copy, text, n + 1);
  return copy;
}

// Longer text is cut to 259 characters without any report, which leaves room for the terminator in
// the 260-byte field.
void SetText(char (&to)[260], const char* text) {
  std::size_t n = std::strlen(text);
  if (n > 259) n = 259;
  std::memcpy(to, text, n);
  to[n] = 0;
}

// Folds ASCII letters only. A text shorter than the prefix fails at its terminator, which differs
// from the prefix character there, so nothing past its end is read.
bool StartsWithNoCase(const char* text, const char* prefix) {
  for (; *prefix; ++text, ++prefix) {
    char a = *text, b = *prefix;
    if (a >= 'a' && a <= 'z') a = char(a - 32);
    if (b >= 'a' && b <= 'z') b = char(b - 32);
    if (a != b) return false;
  }
  return true;
}

TEmuThread* CurrentThreadOf(TEmuMachine* machine) { return machine->CurrentThread; }

bool DebugPrivilegeEnabled(TEmuMachine* machine) {
  TEmuThread* t = CurrentThreadOf(machine);
  if (!t) return false;
  // An impersonation token takes the place of the process's token, even when the process's own
  // token has the privilege enabled.
  TEmuToken* token = t->ImpersonationToken ? t->ImpersonationToken
                                           : (t->Process ? t->Process->Token : nullptr);
  return token && (token->Privileges[EMU_SE_DEBUG_PRIVILEGE] & EMU_PRIV_ENABLED);
}

// The bitmap has one bit for each multiple of 4 below 1024: id 500 is slot 125, so bit 61 of word
// 1. Larger ids are not tracked there and count as set; EmuDestroyProcessObject uses the same
// bound when it releases an id.
bool IdBitSet(const TEmuMachine* machine, std::uint32_t id) {
  if (id >= 1024) return true;
  const std::uint32_t slot = id >> 2;
  return (machine->IdBitmap[slot >> 6] >> (slot & 63)) & 1;
}

}  // namespace

// The size check keeps the cast from reading past an object that has the process type but was made
// without room for a TEmuProcessObject. The answer can also be null for a valid object, because
// destroying the record clears the object's pointer.
TEmuProcess* EmuProcessOfObject(TEmuObjectHeader* object) {
  if (!object || object->Type != EMU_OBJ_PROCESS || object->HostSize < sizeof(TEmuProcessObject))
    return nullptr;
  return reinterpret_cast<TEmuProcessObject*>(object)->Process;
}

// The order of the tests decides the limit: a 64-bit process ignores both the image flag and the
// machine flag, and the large-address flag alone raises the limit only under Wow64. Wow64 must
// therefore be set before this is called, as EmuBuildProcess does.
void EmuSetAddressSpaceLimits(TEmuProcess* process, bool largeAddressAware) {
  TEmuMachine* machine = process->Machine;
  if (process->Is64Bit) {
    process->HighestUserAddress = 0x7FFFFFEFFFFULL;
  } else if (largeAddressAware && process->Wow64) {
    process->HighestUserAddress = 0xFFFEFFFFULL;
  } else if (machine->Flags & EMU_MF_LARGE_USER_SPACE) {
    process->HighestUserAddress = 0xBFFEFFFFULL;
  } else {
    process->HighestUserAddress = 0x7FFEFFFFULL;
  }
  // HighestUserAddress is the last usable byte and UserTop the first one past it: 0x7FFEFFFF gives
  // 0x7FFF0000. The region list takes the exclusive form as its upper bound and leaves out the
  // lowest 64 KB.
  process->UserTop = process->HighestUserAddress + 1;
  process->Regions.LowAddress = 0x10000;
  process->Regions.HighAddress = process->UserTop;
  if (!process->Is64Bit && (machine->Flags & EMU_MF_LARGE_USER_SPACE) && !largeAddressAware &&
      !process->Wow64) {
    std::uint64_t at = 0x80000000ULL;
    EmuAllocateVirtualMemory(process, &at, 0x40000000ULL, 0, EMU_MEM_RESERVE, EMU_PAGE_NOACCESS,
                             EMU_PURPOSE_RESERVED);
  }
}

// ---------------------------------------------------------------------------
NTSTATUS EmuBuildProcess(TEmuMachine* machine, const TEmuCreateProcessInfo* info,
                         std::uint32_t mappingFlags, TEmuProcess** processOut,
                         TEmuHandle* handleOut) {
  *processOut = nullptr;
  if (handleOut) *handleOut = 0;
  TEmuProcess* parent = info->Parent;
  // The parent receives a handle to the new process, so a full table is refused here, before there
  // is anything to undo.
  if (parent && parent->HandleTable.InUse >= parent->HandleTable.Limit)
    return STATUS_INSUFFICIENT_RESOURCES;
  // Without a header copy (or for a DLL host) the headers come from the
  // image file.
  const std::uint8_t* h = info->ImageHeaders;
  std::uint8_t fileHeaders[EMU_IMAGE_HEADERS_SIZE];
  if (!h || info->DllPath) {
    // A hosted DLL's own headers give the range kept for it.
    const NTSTATUS st = EmuReadImageHeadersByPath(
        machine, info->DllPath ? info->DllPath : info->ImagePath, fileHeaders, nullptr);
    if (st != 0) return st;
    h = fileHeaders;
  }
  // The header copy starts at the PE signature, not at the DOS header. The file header's machine
  // type is thus at offset 4, its characteristics at 22, and the optional header begins at 24.
  if (Le32(h) != 0x4550) return STATUS_INVALID_IMAGE_NOT_MZ;
  std::uint32_t flags = info->Flags;
  const std::uint32_t machineType = Le16(h + 4);
  const std::uint32_t characteristics = Le16(h + 22);
  const bool image64 = machineType == 0x8664;
  const std::uint8_t* opt = h + 24;
  // The subsystem lies at offset 68 of the optional header in both the 32-bit and the 64-bit
  // format, so it can be read before the two are told apart.
  std::uint32_t subsystem = Le16(opt + 68);
  NTSTATUS result = 0;
  // A native image (1) forces the native flag, and a console or POSIX image (3 or 7) forces the
  // console flag. A windowed image (2) is recorded as a console one when the caller passes the
  // console flag or a subsystem hint of 6 or more. Any other subsystem is refused.
  if (subsystem == 1) {
    flags |= EMU_CPF_NATIVE;
  } else if (subsystem == 2) {
    if ((flags & EMU_CPF_CONSOLE) || info->SubsystemHint >= 6) subsystem = 3;
  } else if (subsystem == 3 || subsystem == 7) {
    flags |= EMU_CPF_CONSOLE;
  } else {
    return STATUS_INVALID_IMAGE_FORMAT;
  }
  // 0x2000 marks the image as a DLL. Such an image is accepted here only as a driver or when the
  // caller names a DLL to be hosted.
  if (!(flags & EMU_CPF_DRIVER) && !info->DllPath && (characteristics & 0x2000))
    return STATUS_INVALID_IMAGE_FORMAT;

  // The object is made before the record. If the record cannot be made, the object still has no
  // record or destroy hook and is destroyed directly; later failures go through the common exit at
  // the end, which drops a reference instead.
  auto* object = reinterpret_cast<TEmuProcessObject*>(
      EmuCreateObject(machine, nullptr, EMU_OBJ_PROCESS, sizeof(TEmuProcessObject)));
  if (!object) return STATUS_INSUFFICIENT_RESOURCES;
  TEmuProcess* p = EmuCreateMemoryProcess(machine, image64);
  if (!p) {
    EmuDestroyObject(machine, &object->Header);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  object->Process = p;
  // Through this hook the object owns the record: destroying the object also takes the process
  // apart and releases its memory.
  object->Header.Destroy = EmuDestroyProcessObject;
  p->Object = &object->Header;
  EmuInitList(&p->Threads);

  TCpuContext* cpu = &p->CpuTemplate;
  CpuReset(cpu);
  EmuAttachCpu(cpu, p, nullptr);
  cpu->OnStep = EmuHandleCpuStep;
  cpu->HostSlot4 = reinterpret_cast<void*>(std::uintptr_t(machine->Flags));

  // Failed copies and a failed token are only noted here and become a status further down. The
  // object already owns the partly filled record by then, so an early return would leave both
  // behind.
  bool failed = false;
  p->ImagePath = CopyText(info->ImagePath, &failed);
  p->DllPath = CopyText(info->DllPath, &failed);
  p->ProcessId = EmuAllocateClientId(machine);
  // 259 is STILL_ACTIVE, the exit code Windows reports for a process that has not ended.
  p->ExitStatus = 259;
  p->Token = EmuCreateToken(machine);
  if (!p->Token) failed = true;
  // The 64-bit optional header has an 8-byte image base at offset 24, the 32-bit one a 4-byte base
  // at 28. The heap sizes below differ in the same way, because the stack sizes before them are 8
  // or 4 bytes wide.
  p->ImageBase = image64 ? Le64(opt + 24) : Le32(opt + 28);
  p->ImageSize = Le32(opt + 56);
  // An image without an entry point keeps 0 rather than getting its base as a start address. With
  // a base of 0x400000 and an entry offset of 0x1000 the result is 0x401000.
  p->EntryPoint = Le32(opt + 16) ? p->ImageBase + Le32(opt + 16) : 0;
  p->HeapReserve = image64 ? Le64(opt + 88) : Le32(opt + 80);
  p->HeapCommit = image64 ? Le64(opt + 96) : Le32(opt + 84);
  p->EnvironmentBlock = info->EnvironmentAddress;
  p->EnvironmentSize = info->EnvironmentSize;
  p->UnicodeEnvironment = info->UnicodeEnvironment;
  p->StartedByClient = info->StartedByClient;
  p->Redirection = info->Redirection;
  p->SubsystemHint = info->SubsystemHint;
  p->ParentProcessId = info->ParentProcessId;
  p->PriorityClass = info->PriorityClass;
  p->BasePriority = EmuGetBasePriority(info->PriorityClass);
  // A zero mask from the caller means every processor. Either way the machine's own mask bounds
  // it, so zero on a machine with mask 3 gives 3.
  p->AffinityMask = (info->AffinityMask ? info->AffinityMask : ~0ULL) & machine->AffinityMask;
  p->Parent = parent;
  p->PageTableValue = info->PageTableValue;
  p->LoadLibraryCounter = 48;
  p->TempDirectory = "C:\\WINDOWS\\Temp\\";
  p->ConsoleProcess = (flags & EMU_CPF_CONSOLE) ? 1 : 0;

  // A 32-bit x86 image on a 64-bit machine becomes a Wow64 process, and redirection is switched on
  // whatever the caller asked for.
  if (machineType == 0x14C && (machine->Flags & EMU_MF_64BIT)) {
    p->Wow64 = 1;
    p->Redirection = 1;
  }
  if (image64) {
    p->Kind |= EMU_PROCESS_64BIT;
    // The mismatch is recorded instead of returned, because the object and record already exist. A
    // nonzero result makes the steps below skip themselves until the common exit releases both.
    if (machine->Flags & EMU_MF_32BIT) result = STATUS_INVALID_IMAGE_FORMAT;
  }
  p->Subsystem = std::uint16_t(subsystem);
  if (subsystem == 1 || (flags & EMU_CPF_NATIVE)) p->Kind |= EMU_PROCESS_NATIVE;
  if (flags & EMU_CPF_DRIVER) p->Kind |= EMU_PROCESS_DRIVER;
  cpu->Mode = image64 ? CPU_MODE_LONG : CPU_MODE_PROT32;
  cpu->StackSize = image64 ? 8 : 4;
  if (failed && result == 0) result = STATUS_INSUFFICIENT_RESOURCES;

  if (result == 0 && info->InheritHandles && parent) EmuInheritHandles(p, parent);
  if (result == 0) {
    SetText(p->CurrentDirectory, "C:\\");
    // Drives A to D each start at their root, so index 2 holds "C:\".
    for (int d = 0; d < 4; ++d) {
      char drive[4] = {char('A' + d), ':', '\\', 0};
      SetText(p->DriveDirectories[d], drive);
    }
    // 0x20 is the image's large-address-aware flag. The limits must be final before the steps
    // below place anything in the address space.
    EmuSetAddressSpaceLimits(p, (characteristics & 0x20) != 0);
    result = EmuSetupSharedUserPage(p);
  }
  // The range is taken before the process's images are mapped, so that they cannot land on it. It
  // is skipped when the DLL does not fit below the user limit.
  if (result == 0 && p->DllPath && p->ImageBase + p->ImageSize <= p->UserTop && p->ImageSize) {
    std::uint64_t at = p->ImageBase;
    EmuAllocateVirtualMemory(p, &at, p->ImageSize, 0, EMU_MEM_RESERVE, 0x80, 0);
  }
  if (result == 0) {
    // The event is addressed to the parent, or to the new process when there is none. If no event
    // can be had, creation goes on without it. If a later step fails, destroying the process
    // withdraws the event again, so that none is left pointing at a released record.
    if (TEmuMachineEvent* e = EmuQueueMachineEvent(machine, EMU_EV_PROCESS_CREATED)) {
      e->Process = parent ? parent : p;
      e->Thread = info->CreatingThread;
      e->ProcessCreated.NewProcess = p;
      e->ProcessCreated.Is64Bit = image64 ? 1 : 0;
      e->ProcessCreated.CreatorFlag = info->StartedByClient;
    }
    if (flags & EMU_CPF_NO_KERNEL32) p->StateFlags |= EMU_PSF_NO_KERNEL32;
    // The image and ntdll are mapped from the machine's files (a bare
    // machine without its initial content has none to map).
    if (machine->Flags & EMU_MF_CONTENT_CREATED) result = EmuMapProcessImages(p, mappingFlags);
    if (parent) {
      TEmuHandle handle = 0;
      result = EmuCreateHandle(parent, &object->Header, EMU_PROCESS_ALL_ACCESS, 0, p->ProcessId,
                               &handle);
      if (result == 0) {
        EmuReferenceObject(&object->Header);
        if (handleOut) *handleOut = handle;
      }
    }
  }
  if (result == 0) result = EmuWritePeb(p);
 
  // The one exit for failures after the object exists. The parent's handle goes first, then the
  // reference held here, and the caller sees a null process and a zero handle.
  if (result != 0) {
    if (parent && handleOut && *handleOut) {
      EmuCloseHandle(parent, *handleOut);
      *handleOut = 0;
    }
    EmuDereferenceObject(machine, &object->Header);
    return result;
  }
  *processOut = p;
  return 0;
}

// Finishes a process made by EmuBuildProcess. It releases nothing on failure: EmuCreateProcess
// drops the whole process when this answers an error.
NTSTATUS EmuInitProcessEnvironment(TEmuProcess* process) {
  TEmuMachine* machine = process->Machine;
  const bool is64 = process->Is64Bit;
  // Environment: a copy of the parent's block, or the default one.
  NTSTATUS st = (process->Parent && process->EnvironmentBlock)
                    ? EmuCopyParentEnvironment(process, process->Parent, process->EnvironmentBlock,
                                               process->EnvironmentSize,
                                               process->UnicodeEnvironment != 0)
                    : EmuSetupDefaultEnvironment(process);
  if (st != 0) return st;
  st = EmuSetupProcessParameters(process);
  if (st != 0) return st;
  // EmuBuildProcess has already written the PEB once. It is written again now that the environment
  // and the process parameters are in place; a driver process gets just the first write, since
  // EmuCreateProcess returns before this method.
  st = EmuWritePeb(process);
  if (st != 0) return st;
  st = EmuCreateThreadStack(process, nullptr, 0, 0);
  if (st != 0) return st;

  if (!(process->Kind & EMU_PROCESS_NATIVE)) {
    std::uint64_t base = is64 ? 0x77D40000ULL : 0x7C800000ULL;
    std::uint64_t at = base;
    // The usual address is tried first, then the lowest free range that fits. If both fail, the
    // base stays 0 and the process is still created, without the routine addresses below.
    if (EmuAllocateVirtualMemory(process, &at, 0x23000, 0, EMU_MEM_RESERVE, 0x80, 0) != 0) {
      at = EmuFindFreeRangeBottomUp(process, 0x23000, EMU_ALLOCATION_GRANULARITY);
      if (at == EMU_NO_RANGE ||
          EmuAllocateVirtualMemory(process, &at, 0x23000, 0, EMU_MEM_RESERVE, 0x80, 0) != 0)
        at = 0;
    }
    process->Kernel32Base = at;
    if (at) {
      // The routines are fixed offsets from the base, so they follow the range if it had to move.
      // For a 32-bit process at 0x7C800000 the thread start routine is 0x7C806B49.
      process->ProcessStartRoutine = at + (is64 ? 0x95B0 : 0x10041);
      process->ThreadStartRoutine = at + (is64 ? 0x9630 : 0x6B49);
      process->ApcDispatchRoutine = at + (is64 ? 0x9450 : 0x6AD9);
      process->CtrlRoutine = at + (is64 ? 0x9240 : 0x6A02);
    }
  }

  // Runs before the assignments below so that their values are the ones that stand in the
  // template.
  EmuInitProcessCpuState(process, process->EntryPoint);
  TCpuContext* c = &process->CpuTemplate;
  if (is64) {
    // The selectors 0x33, 0x2B and 0x53 all have their low two bits set, which is privilege level
    // 3. The access bytes agree: 0xFB is a present ring 3 code segment, 0xF3 a present ring 3
    // writable data segment.
    c->Seg[CPU_SEG_CS] = {0, ~0ULL, 0xFB, 0xCF, 0x33};
    for (int s : {CPU_SEG_SS, CPU_SEG_DS, CPU_SEG_ES, CPU_SEG_GS})
      c->Seg[s] = {0, ~0ULL, 0xF3, 0xCF, 0x2B};
    // The FS base is kept in the segment and in the FS_BASE register set below, so both must be
    // changed together.
    c->Seg[CPU_SEG_FS] = {0xFFFE0000ULL, ~0ULL, 0xF3, 0xCF, 0x53};
    c->Idtr = {EMU_IDT_BASE_64, 0xFFF, 0, 0, 0};
    c->Gdtr = {EMU_GDT_BASE_64, 0x6F, 0, 0, 0};
    c->Seg[CPU_SEG_FS + 2].Selector = c->Seg[CPU_SEG_FS + 2].Selector;  // flat stays
    // Turns on protected mode and paging, with write protection and alignment checks allowed.
    c->Cr[0] = 0x80050031;
    c->Cr[4] = 0x6F8;
    // Sets long mode as enabled and active, along with SYSCALL and no-execute support, to match a
    // processor already running 64-bit code.
    c->Msr[CPU_MSR_EFER].Value = 0x4D01;
    c->Msr[CPU_MSR_FS_BASE].Value = 0xFFFE0000ULL;
  } else {
    c->Seg[CPU_SEG_CS] = {0, 0xFFFFFFFF, 0xFA, 0xCF, 0x1B};
    for (int s : {CPU_SEG_SS, CPU_SEG_DS, CPU_SEG_ES}) c->Seg[s] = {0, 0xFFFFFFFF, 0xF3, 0xCF, 0x23};
    // On a 64-bit machine the TEB's selector is 0x53 (its descriptor is the
    // one the scheduler rewrites); elsewhere 0x3B.
    c->Seg[CPU_SEG_FS] = process->Wow64 ? TCpuSegment{0, 0x3C00, 0xF3, 0x40, EMU_WOW64_TEB_SELECTOR | 3}
                                        : TCpuSegment{0, 0xFFF, 0xF3, 0x40, 0x3B};
    c->Seg[CPU_SEG_GS] = {0, 0, 0, 0, 0};
    c->Idtr = {EMU_IDT_BASE_32, 0x7FF, 0, 0, 0};
    c->Gdtr = {EMU_GDT_BASE_32, 0x3FF, 0, 0, 0};
    c->Ldtr = {0xF711AD60, 0xFFFF, 0, 0, 0};
    // Differs from the 64-bit value in one bit: alignment checking (0x40000) stays off.
    c->Cr[0] = 0x80010031;
    c->Cr[4] = 0x6D9;
    c->Msr[CPU_MSR_SYSENTER_CS].Value = 8;
    // 0x800 is the no-execute enable bit, so a 32-bit process has it set here only on a machine
    // configured for it.
    if (machine->Flags & EMU_MF_NO_EXECUTE) c->Msr[CPU_MSR_EFER].Value |= 0x800;
  }
  // Clearing the kernel option makes code started from this template run as user code.
  c->Options = TCpuOptions((c->Options & ~CPU_OPT_KERNEL) | CPU_OPT_REP_SINGLE);
  // Clears the low 16 bits of the register and keeps the rest: 0x12345678 becomes 0x12340000.
  c->Gpr[2] &= ~0xFFFFULL;
  // The control word masks all x87 exceptions and selects 53-bit precision with rounding to
  // nearest. The tag word marks all eight x87 registers as empty.
  c->Fcw = 0x27F;
  c->Ftw = 0xFFFF;
  c->Tsc = machine->TscBase;
  return EmuSetupDescriptorTable(process);
}

NTSTATUS EmuCreateProcess(TEmuMachine* machine, const TEmuCreateProcessInfo* info,
                          TEmuProcess** processOut, TEmuHandle* handleOut) {
  if (processOut) *processOut = nullptr;
  if (handleOut) *handleOut = 0;
  if (!info->ImagePath) return STATUS_INVALID_PARAMETER;
  if (machine->RunningProcesses >= machine->ProcessLimit) return STATUS_INSUFFICIENT_RESOURCES;
  // A working copy, so that the image path can be replaced without changing the caller's request.
  TEmuCreateProcessInfo request = *info;
  // Redirection of the system folder for 32-bit processes on 64-bit machines.
  char redirected[512];
  // Both folder prefixes are 20 characters long, so the rest of the path keeps its offset:
  // C:\WINDOWS\system32\calc.exe becomes C:\WINDOWS\SysWOW64\calc.exe. Paths under drivers\etc
  // stay as they are, as do paths too long for the buffer and requests that have a parent.
  if (!info->Parent && info->Redirection &&
      StartsWithNoCase(info->ImagePath, "C:\\WINDOWS\\system32\\") &&
      !StartsWithNoCase(info->ImagePath + 20, "drivers\\etc\\") &&
      std::strlen(info->ImagePath) < sizeof(redirected) - 1) {
    std::memcpy(redirected, "C:\\WINDOWS\\SysWOW64\\", 20);
    std::strcpy(redirected + 20, info->ImagePath + 20);
    // The request now points into a local buffer. That holds because EmuBuildProcess stores its
    // own copy of the path in the record.
    request.ImagePath = redirected;
  }
  // The image file decides the mapping flags (bare machines without their
  // initial content build processes from the header copy alone).
  std::uint32_t mappingFlags = 0;
  if (machine->Flags & EMU_MF_CONTENT_CREATED) {
    std::uint8_t headers[EMU_IMAGE_HEADERS_SIZE];
    std::uint32_t nodeFlags = 0;
    // Two failures end the creation here: a missing file, reported as STATUS_UNSUCCESSFUL, and a
    // file that is not an executable image.
    const NTSTATUS found = EmuReadImageHeadersByPath(machine, request.ImagePath, headers, &nodeFlags);
    if (found == STATUS_OBJECT_NAME_NOT_FOUND) return STATUS_UNSUCCESSFUL;
    if (found == STATUS_INVALID_IMAGE_NOT_MZ) return found;
    if (nodeFlags & 0x19) mappingFlags |= 0x80000;
    if (nodeFlags & 0x2000000) mappingFlags |= 2;
  }
  TEmuProcess* process = nullptr;
  TEmuHandle handle = 0;
  NTSTATUS st = EmuBuildProcess(machine, &request, mappingFlags, &process, &handle);
  if (st != 0) return st;
  // A driver process is complete once built. It gets no command line, image folder, environment or
  // start-up stack.
  if (request.Flags & EMU_CPF_DRIVER) {
    if (processOut) *processOut = process;
    if (handleOut) *handleOut = handle;
    return 0;
  }
  bool failed = false;
  process->CommandLine = CopyText(request.CommandLine, &failed);
  // The image folder: text before the last separator ("C:\" kept whole).
  const char* path = request.ImagePath;
  const char* sep = nullptr;
  for (const char* c = path; *c; ++c)
    if (*c == '\\' || *c == '/') sep = c;
  if (!sep) {
    process->ImageDirectory = CopyText("C:\\WINDOWS\\Temp", &failed);
  } else {
    std::size_t n = std::size_t(sep - path);
    // For "C:\a.exe" the separator is at index 2, so the length becomes 3 and the backslash stays;
    // "C:" alone would mean the current folder of the drive. "C:\WINDOWS\a.exe" gives
    // "C:\WINDOWS".
    if (n < 3) n += 1;
    process->ImageDirectory = static_cast<char*>(std::malloc(n + 1));
    if (process->ImageDirectory) {
      std::memcpy(process->ImageDirectory, path, n);
      process->ImageDirectory[n] = 0;
    } else {
      failed = true;
    }
  }
  if (!failed) {
    // Replaces the "C:\" set by EmuBuildProcess with the caller's folder or, failing that, the
    // image's own. This happens before the environment and the process parameters are built.
    const char* current = request.CurrentDirectory ? request.CurrentDirectory
                                                   : process->ImageDirectory;
    SetText(process->CurrentDirectory, current);
    st = EmuInitProcessEnvironment(process);
  } else {
    st = STATUS_INSUFFICIENT_RESOURCES;
  }
  // The build succeeded, so the parent may already hold a handle. It is closed before the last
  // step drops the object, which also frees the text copies made above.
  if (st != 0) {
    if (info->Parent && handle) EmuCloseHandle(info->Parent, handle);
    EmuDereferenceObject(machine, process->Object);
    return st;
  }
  if (processOut) *processOut = process;
  // A caller that takes no handle could not close it later, so it is closed here in the parent's
  // table. The process itself stays.
  if (handleOut)
    *handleOut = handle;
  else if (info->Parent && handle)
    EmuCloseHandle(info->Parent, handle);
  return 0;
}

// ---------------------------------------------------------------------------
NTSTATUS EmuFindPresetProcess(TEmuMachine* machine, std::uint32_t processId,
                              std::uint32_t threadId, std::uint32_t* rowOut) {
  // The low two bits of a client id carry no meaning, so 21 finds the same process as 20.
  processId &= ~3u;
  threadId &= ~3u;
  std::uint32_t row = EMU_PRESET_ROWS;
  for (std::uint32_t r = 0; r < EMU_PRESET_ROWS && row == EMU_PRESET_ROWS; ++r) {
    // A thread id of 4 or more decides the row by itself, and the process id is looked at only
    // without one. Both ids zero select row 0.
    if (threadId < 4 ? EmuPresetProcessTable[r].ProcessId == processId
                     : EmuPresetProcessTable[r].ThreadId == threadId)
      row = r;
  }
  if (row == EMU_PRESET_ROWS) return STATUS_INVALID_CID;
  // When both ids are given they must name the same row: thread 24 with process 36 fails, because
  // thread 24 belongs to process 20.
  if (threadId >= 4 && processId >= 4 && EmuPresetProcessTable[row].ProcessId != processId)
    return STATUS_INVALID_CID;
  // The table is constant, so the id bitmap tells whether a preset id is still in use; a released
  // id is no longer found.
  if (!IdBitSet(machine, EmuPresetProcessTable[row].ProcessId) ||
      (threadId >= 4 && !IdBitSet(machine, threadId)))
    return STATUS_INVALID_CID;
  *rowOut = row;
  return 0;
}

NTSTATUS EmuLookupClientId(TEmuMachine* machine, const TEmuObjectAttributes* attributes,
                           std::uint64_t* processId, std::uint64_t* threadId,
                           std::uint32_t* access, TEmuObjectType type,
                           TEmuObjectHeader** objectOut, bool presetAllowed) {
  *objectOut = nullptr;
  if (type != EMU_OBJ_PROCESS && type != EMU_OBJ_THREAD) return STATUS_INVALID_PARAMETER;
  // On a machine without objects no id can be resolved, so the lists and the preset table are not
  // searched.
  if (machine->ObjectCount == 0) return STATUS_INVALID_CID;
  *processId &= ~3ULL;
  *threadId &= ~3ULL;
  // A process can be looked up by either id, a thread only by its thread id.
  if ((type == EMU_OBJ_PROCESS && *processId == 0 && *threadId == 0) ||
      (type == EMU_OBJ_THREAD && *threadId == 0))
    return STATUS_INVALID_PARAMETER;
  TEmuObjectHeader* found = nullptr;
  // The thread id takes precedence, and for a process lookup it leads to the process owning that
  // thread. Given a process id as well, the two must agree. Records without an object are passed
  // over, since there would be nothing to hand out.
  if (*threadId) {
    for (TEmuThread* t : EmuListRange<TEmuThread, offsetof(TEmuThread, MachineLinks)>(&machine->Threads)) {
      if (t->ThreadId == *threadId && t->Object) {
        if (*processId && t->Process->ProcessId != *processId) return STATUS_INVALID_CID;
        found = type == EMU_OBJ_PROCESS ? t->Process->Object : t->Object;
        break;
      }
    }
  } else {
    for (TEmuProcess* p : EmuListRange<TEmuProcess, offsetof(TEmuProcess, MachineLinks)>(&machine->Processes)) {
      if (p->ProcessId == *processId && p->Object) {
        found = p->Object;
        break;
      }
    }
  }
  // These are the preset ids of csrss.exe, compared after the low bits were cleared. Opening it
  // needs the debug privilege whether a live record or a preset row answers.
  const bool csrss = *processId == 20 || *threadId == 24;
  if (!found) {
    if (!presetAllowed) return STATUS_INVALID_CID;
    if (csrss && !DebugPrivilegeEnabled(machine)) return STATUS_ACCESS_DENIED;
    // One stand-in process answers for every preset process: it is made on
    // first use and takes the identity asked for next.
    std::uint32_t row = 0;
    if (machine->PresetRow != 0 && machine->PresetProcess) {
      if (EmuFindPresetProcess(machine, std::uint32_t(*processId), std::uint32_t(*threadId), &row) != 0)
        return STATUS_INVALID_CID;
      if (*threadId) {
        if (!machine->PresetThread || !machine->PresetThread->Object) return STATUS_INVALID_CID;
        machine->PresetThread->ThreadId = std::uint32_t(*threadId);
      } else {
        machine->PresetProcess->ProcessId = std::uint32_t(*processId);
      }
      machine->PresetRow = row;
    } else if (EmuInstantiatePresetProcess(machine, std::uint32_t(*processId),
                                           std::uint32_t(*threadId)) != 0) {
      return STATUS_INVALID_CID;
    }
    TEmuObjectHeader* stand = type == EMU_OBJ_PROCESS
                                  ? (machine->PresetProcess ? machine->PresetProcess->Object : nullptr)
                                  : (machine->PresetThread ? machine->PresetThread->Object : nullptr);
    if (!stand) return STATUS_INVALID_CID;
    // The caller gets its own reference on success and has to drop it. The same holds for a live
    // object below; on failure the output stays null.
    EmuReferenceObject(stand);
    *objectOut = stand;
    return 0;
  }
  if (attributes && (attributes->Attributes & EmuObjectTypeTable[type].InvalidAttributes))
    return STATUS_INVALID_PARAMETER;
  // The mask removes the top four bits, the generic rights, which EmuMapGenericAccess has turned
  // into specific ones. A request of 0x80000010 keeps 0x10 and adds whatever generic read maps to.
  // The caller's access value is replaced only after the check succeeds.
  std::uint32_t granted = EmuMapGenericAccess(found, *access) | (*access & 0x0FFFFFFFu);
  if (csrss && !DebugPrivilegeEnabled(machine)) return STATUS_ACCESS_DENIED;
  const NTSTATUS st = EmuCheckDesiredAccess(CurrentThreadOf(machine), found, &granted);
  if (st != 0) return st;
  *access = granted;
  EmuReferenceObject(found);
  *objectOut = found;
  return 0;
}

// ---------------------------------------------------------------------------
NTSTATUS EmuTerminateProcess(TEmuProcess* process, std::uint32_t exitStatus, std::uint32_t flags) {
  TEmuMachine* machine = process->Machine;
  // A second call answers this status and changes nothing, so the first exit status stands.
  if (process->Terminating || (process->Object && process->Object->State))
    return STATUS_PROCESS_IS_TERMINATING;
  // Each pass ends one live thread; the list itself does not change.
  for (TEmuThread* t : EmuListRange<TEmuThread, offsetof(TEmuThread, ProcessLinks)>(&process->Threads)) {
    if (t->Object && t->Object->State) continue;
    // Copied before the thread is ended, so the thread carries the same kind of termination as its
    // process.
    t->TerminationKind = process->TerminationKind;
    EmuTerminateThread(t, exitStatus, flags);
  }
  // A process without a running thread ends here, so waits on it complete.
  if (process->Object && !process->Object->State) {
    process->Object->State = 1;
    process->ExitStatus = exitStatus;
    EmuReleaseAllWaiters(process->Object, 0);
  }
  // Ending releases no memory or handles here; it marks the process and tells the machine that
  // cleanup is due.
  process->Terminating = 1;
  machine->CleanupPending = 1;
  return 0;
}

void EmuWithdrawProcessEvents(TEmuMachine* machine, const TEmuProcess* process) {
  TEmuMachineEvent** link = &machine->EventHead;
  TEmuMachineEvent* last = nullptr;
  while (TEmuMachineEvent* e = *link) {
    // An event can refer to a process as its recipient or as the process just created. Both kinds
    // must go, or the queue would keep a pointer to a released record.
    const bool named = e->Process == process ||
                       (e->Kind == EMU_EV_PROCESS_CREATED && e->ProcessCreated.NewProcess == process);
    if (!named) {
      // Remembers the last event kept, because the tail must move back when the final one is taken
      // out. If A, B and C are queued and C is removed, the tail becomes B; with nothing left,
      // head and tail are both null.
      last = e;
      link = &e->Next;
      continue;
    }
    *link = e->Next;
    // Removed events go onto the machine's free list instead of being released.
    e->Next = machine->EventFree;
    machine->EventFree = e;
  }
  machine->EventTail = last;
}

void EmuCleanupProcess(TEmuMachine* machine, TEmuProcess* process) {
  if (process->StateFlags & EMU_PSF_CLEANED_UP) return;
  // Set before the work starts, so a repeated or nested call returns at once and the token is not
  // dropped twice.
  process->StateFlags |= EMU_PSF_CLEANED_UP;
  // While the whole machine is torn down, handles and the token are not released one by one; the
  // token pointer is cleared either way.
  if (!machine->TearingDown) EmuCloseAllHandles(process);
  EmuWithdrawProcessEvents(machine, process);
  EmuCleanUpAddressSpace(process);
  if (!machine->TearingDown && process->Token) EmuDereferenceObject(machine, &process->Token->Header);
  process->Token = nullptr;
}

void EmuDestroyProcessObject(TEmuMachine* machine, TEmuObjectHeader* object) {
  auto* o = reinterpret_cast<TEmuProcessObject*>(object);
  TEmuProcess* process = o->Process;
  // The record may already be gone, because EmuDestroyMemoryProcess clears this pointer when it
  // frees a process whose object remains.
  if (!process) return;
  // References dropped while the process is taken apart never destroy the
  // object a second time.
  object->ReferenceCount = 1 << 30;
  EmuCleanupProcess(machine, process);
  if (process->ProcessId < 1024) EmuReleaseClientId(machine, process->ProcessId);
  if (machine->PresetProcess == process) machine->PresetProcess = nullptr;
  // Both links are cut before the record is freed, so EmuDestroyMemoryProcess finds no object to
  // update and nothing reaches the record through the object.
  o->Process = nullptr;
  process->Object = nullptr;
  EmuDestroyMemoryProcess(process);
}

TEmuProcess* EmuCreateMemoryProcess(TEmuMachine* machine, bool is64Bit) {
  // The embedded processor context is over-aligned: an aligned allocation,
  // which plain malloc does not promise on every host.
  static_assert(sizeof(TEmuProcess) <= EMU_BLOCK_SLOT_BYTES && alignof(TEmuProcess) <= 64);
  // Only the fresh allocation is cleared here, while later code ORs bits into fields such as
  // StateFlags, so a block slot has to arrive already zeroed.
  void* memory = EmuTakeBlockSlot(machine, EMU_SLOT_PROCESS, sizeof(TEmuProcess));
  if (!memory) {
    memory = ::operator new(sizeof(TEmuProcess), std::align_val_t(alignof(TEmuProcess)), std::nothrow);
    if (!memory) return nullptr;
    std::memset(memory, 0, sizeof(TEmuProcess));
  }
  auto* p = static_cast<TEmuProcess*>(memory);
  p->Machine = machine;
  p->Is64Bit = is64Bit ? 1 : 0;
  // Default limits that make the record usable for memory work on its own.
  // EmuSetAddressSpaceLimits replaces them when a full process is built.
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
  // The list entry and the record count belong together; EmuDestroyMemoryProcess undoes both.
  EmuListAppend(&machine->Processes, &p->MachineLinks);
  ++machine->ProcessRecords;
  return p;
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
  // Freeing null does nothing, so a record whose creation stopped halfway can be released by the
  // same path.
  std::free(process->ImagePath);
  std::free(process->DllPath);
  std::free(process->CommandLine);
  std::free(process->ImageDirectory);
  if (process->Atoms && process->Machine->Api && process->Machine->Api->FreeAtomTable)
    process->Machine->Api->FreeAtomTable(process->Atoms);
  // The memory came either from the machine's block slots or from the aligned new in
  // EmuCreateMemoryProcess. A record that is not a slot must be deleted with the same alignment it
  // was allocated with.
  if (!EmuGiveBackBlockSlot(process->Machine, process))
    ::operator delete(process, std::align_val_t(alignof(TEmuProcess)));
}
