// The first process of a machine, started from the client's start record,
// and the stand-in process that answers for the well-known processes the
// machine pretends to run.
#include <cstddef>
#include <cstring>
#include <memory>

#include "machine/system/initial_content.h"
#include "machine/images/loader.h"
#include "machine/images/module.h"
#include "machine/processes/process.h"
#include "machine/processes/thread.h"

namespace {

// Builds a guest process and its first thread from a client's start record, and builds a preset
// process from a row of a fixed table. A start runs in one direction: the image headers are
// obtained and checked, they decide the machine's bitness and the create request, then the process
// is made and its first thread after it. The preset path fills in a smaller request, and once both
// objects exist it replaces their ids with those of the table row. Both paths create the thread
// through one helper, which takes its start values from the finished process.
std::uint32_t Le16(const std::uint8_t* p) { return p[0] | std::uint32_t(p[1]) << 8; }
// Bytes 50 45 00 00 give 0x4550: the low half is 0x4550 and the high half 0.
std::uint32_t Le32(const std::uint8_t* p) { return Le16(p) | Le16(p + 2) << 16; }

}  // namespace

// Needs a process that EmuCreateProcess has finished. If the process still holds an initial stack,
// EmuCreateThread hands that stack over; if its sizes are 0, the thread gets a new stack sized
// from the image headers.
NTSTATUS EmuCreateFirstThread(TEmuMachine* machine, TEmuProcess* process, std::uint8_t suspendCount,
                              TEmuThread** threadOut) {
  // The request embeds a processor context: it lives on the host heap.
  auto info = std::make_unique<TEmuCreateThreadInfo>();
  // Zero is meaningful to EmuCreateThread: an AffinityMask of 0 stands for no restriction, and
  // null acting fields make the new thread and its own process the actors.
  std::memset(static_cast<void*>(info.get()), 0, sizeof(TEmuCreateThreadInfo));
  info->Process = process;
  const TEmuModule* main = process->Modules ? &process->Modules[0] : nullptr;
  info->StartAddress = main ? main->EntryPoint : process->EntryPoint;
  info->Argument = process->PebAddress;
  info->StackReserve = process->InitialStackReserve;
  info->StackCommit = process->InitialStackCommit;
  info->SuspendCount = suspendCount;
  return EmuCreateThread(machine, info.get(), threadOut);
}

// Separates a fault of the file from a failure of the machine. EmuStartProcess reports true as
// RC_BAD_FORMAT together with the status, and any other failure as RC_OUT_OF_MEMORY; status 0
// falls to the default and is no refusal.
bool EmuIsImageRefusal(NTSTATUS status) {
  switch (status) {
    case STATUS_INVALID_IMAGE_FORMAT:
    case STATUS_INVALID_IMAGE_NOT_MZ:
    case STATUS_INVALID_FILE_FOR_SECTION:
    case STATUS_SECTION_TOO_BIG:
    case STATUS_INVALID_VIEW_SIZE:
    case STATUS_MAPPED_ALIGNMENT:
    // The image's range could not be placed in the address space.
    case STATUS_CONFLICTING_ADDRESSES:
    case STATUS_NO_MEMORY:
      return true;
    default:
      return false;
  }
}

TResultCode EmuStartProcess(TEmuMachine* machine, const TEmuStartRecord* start,
                            TEmuProcess** processOut, TEmuThread** threadOut, NTSTATUS* refusal) {
  // The outputs are cleared before the first check, so each early return leaves them null or 0.
  if (processOut) *processOut = nullptr;
  if (threadOut) *threadOut = nullptr;
  if (refusal) *refusal = 0;
  if (!machine || !start) return RC_INVALID_PARAMETER;
  if (!start->ImagePath && !start->AlternatePath) return RC_INVALID_PARAMETER;
  std::uint8_t headers[EMU_IMAGE_HEADERS_SIZE];
  if (start->Headers) {
    // The record's header block must hold at least EMU_IMAGE_HEADERS_SIZE bytes, as that many are
    // copied whatever the image.
    std::memcpy(headers, start->Headers, sizeof headers);
  } else {
    const char* path = start->ImagePath ? start->ImagePath : start->AlternatePath;
    const NTSTATUS st = EmuReadImageHeadersByPath(machine, path, headers, nullptr);
    if (st == STATUS_OBJECT_NAME_NOT_FOUND) return RC_FILE_NOT_FOUND;
    if (st != 0) return RC_BAD_FORMAT;
  }
  // The buffer starts at the PE signature, not at the MZ header. Hence the fixed offsets below:
  // machine type at 4, characteristics at 22, optional header at 24 and the entry point 16 bytes
  // into it.
  if (Le32(headers) != 0x4550) return RC_BAD_FORMAT;
  TEmuCreateProcessInfo request{};
  request.ImagePath = start->ImagePath;
  request.DllPath = start->AlternatePath;
  request.Flags = start->Flags;
  request.CommandLine = reinterpret_cast<const char*>(start->CommandLine);
  request.CurrentDirectory = reinterpret_cast<const char*>(start->CurrentDirectory);
  // Points at the local buffer, so the request must not outlive this call.
  request.ImageHeaders = headers;
  request.ParentProcessId = 500;
  request.PriorityClass = 2;
  request.StartedByClient = 1;
  const std::uint32_t machineType = Le16(headers + 4);
  const std::uint32_t characteristics = Le16(headers + 22);
  // 0x2000 is the PE characteristics bit that marks a DLL.
  const bool isDll = characteristics & 0x2000;
  bool image64 = false;
  if (machineType == 0x14C) {
    request.Flags |= EMU_CPF_IMAGE_32;
  } else if (machineType == 0x8664) {
    request.Flags |= EMU_CPF_IMAGE_64;
    image64 = true;
  } else {
    return RC_BAD_FORMAT;
  }
  // A DLL without an entry point is refused only when flag 2 is set and flag 4 is clear: start
  // flags of 2 refuse it, 6 let it through.
  if (Le32(headers + 24 + 16) == 0 && isDll && (start->Flags & 2) && !(start->Flags & 4))
    return RC_BAD_FORMAT;
  // The first start fixes the bitness, unless the machine already has one, and does so before the
  // content is created. Later starts find the content there and leave the bitness as it is.
  if (!(machine->Flags & EMU_MF_CONTENT_CREATED)) {
    if (!(machine->Flags & (EMU_MF_32BIT | EMU_MF_64BIT)))
      machine->Flags |= image64 ? EMU_MF_64BIT : EMU_MF_32BIT;
    EmuCreateMachineContent(machine);
  }
  // Must follow the block above, which may just have set the bitness. A 32-bit image on a 64-bit
  // machine is accepted.
  if (image64 && (machine->Flags & EMU_MF_32BIT)) return RC_BAD_FORMAT;
  // Flag 0x800 is tested first, so a DLL started with it counts as native and keeps its path and
  // headers.
  if (start->Flags & 0x800) {
    request.Flags |= EMU_CPF_NATIVE;
  } else if (isDll) {
    request.Flags |= EMU_CPF_SAMPLE_DLL;
    // The DLL's own path moves to DllPath, and the emptied ImagePath makes the code below choose a
    // host program.
    if (!(start->Flags & 4) && !start->AlternatePath) {
      request.DllPath = request.ImagePath;
      request.ImagePath = nullptr;
    }
    request.ImageHeaders = nullptr;
  }
  const bool machine64 = machine->Flags & EMU_MF_64BIT;
  // A 32-bit DLL on a 64-bit machine gets the SysWOW64 cmd.exe as its host; where the bitness is
  // equal the host is explorer.exe.
  if (!request.ImagePath) {
    if (image64 == machine64)
      request.ImagePath = "C:\\WINDOWS\\explorer.exe";
    else if (!image64 && machine64)
      request.ImagePath = "C:\\WINDOWS\\SysWOW64\\cmd.exe";
    else
      request.ImagePath = "C:\\WINDOWS\\System32\\cmd.exe";
  }
  if (machine64 && (start->Flags & 0x10)) request.Redirection = 1;
  TEmuProcess* process = nullptr;
  const NTSTATUS st = EmuCreateProcess(machine, &request, &process, nullptr);
  // An image that cannot be loaded is no failure of the machine: the client
  // learns why, and the file is judged without its emulation.
  if (EmuIsImageRefusal(st)) {
    if (refusal) *refusal = st;
    return RC_BAD_FORMAT;
  }
  if (st != 0 || !process) return RC_OUT_OF_MEMORY;
  if (request.DllPath) process->DllHost = 1;
  TEmuThread* thread = nullptr;
  if (EmuCreateFirstThread(machine, process, (start->Flags & 8) ? 1 : 0, &thread) != 0) {
    // The process is complete but of no use without a thread, so its reference is given up; the
    // outputs are still null here.
    EmuDereferenceObject(machine, process->Object);
    return RC_OUT_OF_MEMORY;
  }
  if (processOut) *processOut = process;
  if (threadOut) *threadOut = thread;
  return 0;
}

// The process is created like an ordinary one and relabelled afterwards, so nothing is recorded in
// the machine until both process and thread exist.
NTSTATUS EmuInstantiatePresetProcess(TEmuMachine* machine, std::uint32_t processId,
                                     std::uint32_t threadId) {
  std::uint32_t row = 0;
  NTSTATUS st = EmuFindPresetProcess(machine, processId, threadId, &row);
  if (st != 0) return st;
  TEmuCreateProcessInfo request{};
  request.Parent = machine->CurrentThread ? machine->CurrentThread->Process : nullptr;
  request.CreatingThread = machine->CurrentThread;
  if (row == EMU_PRESET_ROWS - 1) {
    request.ImagePath = "C:\\WINDOWS\\explorer.exe";
    request.CurrentDirectory = "C:\\WINDOWS";
    request.SubsystemHint = 0;
  } else {
    request.ImagePath = "C:\\WINDOWS\\system32\\avsys.exe";
    request.CurrentDirectory = "C:\\WINDOWS\\system32";
    request.SubsystemHint = 1;
  }
  // The parent id comes from the table, although request.Parent names the process of the current
  // thread.
  request.ParentProcessId = EmuPresetProcessTable[row].ParentProcessId;
  request.PriorityClass = 2;
  TEmuProcess* process = nullptr;
  st = EmuCreateProcess(machine, &request, &process, nullptr);
  if (st != 0) return st;
  process->StateFlags |= EMU_PSF_PRESET;
  TEmuThread* thread = nullptr;
  st = EmuCreateFirstThread(machine, process, 0, &thread);
  if (st != 0) {
    EmuTerminateProcess(process, 0xFFFFFFFFu, 0);
    process->Terminating = 2;
    // Queued events hold pointers to the process, so they are withdrawn before its reference is
    // dropped.
    EmuWithdrawProcessEvents(machine, process);
    EmuDereferenceObject(machine, process->Object);
    return st;
  }
  thread->Flags |= EMU_THREAD_PRESET;
  // Ids handed out at creation go back before they are overwritten; afterwards their values would
  // be lost and could not be released.
  if (process->ProcessId < 1024) EmuReleaseClientId(machine, process->ProcessId);
  if (thread->ThreadId < 1024) EmuReleaseClientId(machine, thread->ThreadId);
  process->ProcessId = EmuPresetProcessTable[row].ProcessId;
  thread->ThreadId = EmuPresetProcessTable[row].ThreadId;
  process->DllHost = 1;
  machine->PresetProcess = process;
  machine->PresetThread = thread;
  machine->PresetRow = row;
  return 0;
}
