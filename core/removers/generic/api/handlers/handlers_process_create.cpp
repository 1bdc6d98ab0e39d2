// Process creation and opening: CreateProcess and its relatives start a
// program of the machine's file system as a child process (its image
// found the way Windows finds it, a first thread made, handles given to the
// caller), and the open calls find processes and threads by id, the
// well-known processes the machine pretends to run included.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "api/api_dispatch.h"
#include "api/api_frame.h"
#include "api/api_status.h"
#include "api/api_text.h"
#include "api/api_trace_codes.h"
#include "api/handlers/handlers_process.h"
#include "api/handlers/handlers_sync.h"
#include "platform/win_constants.h"
#include "machine/run/api_trace.h"
#include "machine/memory/guest_blocks.h"
#include "machine/memory/guest_memory.h"
#include "machine/objects/handle_table.h"
#include "machine/machine.h"
#include "machine/objects/object.h"
#include "machine/processes/process.h"
#include "machine/processes/thread.h"
#include "machine/files/vfs.h"
#include "platform/le_bytes.h"

namespace {

// The access given to the caller's handle for the child's first thread; no narrower request
// exists, since CreateProcess takes no access argument.
constexpr std::uint32_t kThreadAllAccess = 0x1F03FF;
constexpr std::uint32_t kCreateSuspended = 0x4;
constexpr std::uint32_t kDebugProcess = 0x1;
constexpr std::uint32_t kDebugOnlyThisProcess = 0x2;
constexpr std::uint32_t kCreateUnicodeEnvironment = 0x400;
constexpr std::uint32_t kProbeWrite = 2;
constexpr std::uint32_t kObjInherit = 2;
// The longest image name the search takes (characters, without the end).
constexpr std::uint32_t kNameLimit = 259;
// Files this small are never started as images.
constexpr std::uint64_t kSmallestImage = 247;
// What WinExec and LoadModule answer.
constexpr std::uint32_t kStartedAnswer = 42;
// The two answers lie on either side of 31: WinExec's callers take a value above 31 as success, so
// 42 passes and 2 does not.
constexpr std::uint32_t kNotStartedAnswer = 2;

// Either sign is enough: a nonzero Terminating, or a nonzero State of the process object. A
// process without an object is judged by Terminating alone.
bool Ended(const TEmuProcess* p) { return p->Terminating || (p->Object && p->Object->State); }

// Looks at the text after the last dot, whatever its case: "run.BAT" matches, "run.bat.txt" does
// not. A dot in a directory name does no harm, because in "x.bat\run" the fourth character
// compared is the backslash and not the end.
bool IsCommandFileName(const char* path) {
  const char* dot = std::strrchr(path, '.');
  if (!dot) return false;
  for (const char* ext : {"bat", "cmd", "pif"}) {
    bool same = true;
    // The fourth round compares the terminating zero, so "batx" is refused. A shorter extension
    // differs at its own zero and ends the loop there, so nothing behind the path is read.
    for (unsigned i = 0; i < 4 && same; ++i)
      same = ApiAsciiLower(std::uint8_t(dot[1 + i])) == std::uint8_t(ext[i]);
    if (same) return true;
  }
  return false;
}

// The image a command line or application name names: the quoted name, or
// the shortest run of its words that names a file, searched where Windows
// searches, ".exe" added to a name without extension.
NTSTATUS FindImage(TEmuProcess* caller, const char* text, char (&found)[EMU_MAX_PATH]) {
  auto search = [&](const char* name) {
    return EmuSearchPath(caller, nullptr, name, ".exe", found, sizeof found, nullptr, nullptr);
  };
  // The unsigned view keeps bytes from 128 up from comparing as negative. Such bytes are skipped
  // only in front of the name; inside a word they count as ordinary characters.
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p && (*p <= 32 || *p >= 128)) ++p;
  char name[kNameLimit + 1];
  std::uint32_t n = 0;
  // A quoted name is searched once, blanks included, and what follows the closing quote is not
  // looked at. A missing closing quote ends the name at the end of the text, and a name longer
  // than 259 characters is cut there.
  if (*p == '"') {
    for (++p; *p && *p != '"' && n < kNameLimit; ++p) name[n++] = char(*p);
    name[n] = 0;
    return search(name);
  }
  NTSTATUS status = STATUS_OBJECT_NAME_NOT_FOUND;
  // Each round adds one word and searches again. For "c:\my app\run -q" it tries "c:\my", then
  // "c:\my app\run"; if that is found, "-q" is never tried. Shorter names come first, so an
  // existing c:\my.exe would win. An empty text makes one search with an empty name and returns
  // its status.
  for (;;) {
    for (; *p > 32; ++p) {
      // The buffer holds 259 characters and the end, so a growing name is refused here before it
      // could overrun it.
      if (n == kNameLimit) return STATUS_OBJECT_PATH_INVALID;
      name[n++] = char(*p);
    }
    name[n] = 0;
    status = search(name);
    if (status == 0 || !*p) return status;
    // The blanks after the word, then the next word, make a longer name.
    for (; *p && *p <= 32; ++p) {
      if (n == kNameLimit) return STATUS_OBJECT_PATH_INVALID;
      name[n++] = char(*p);
    }
    // Only blanks were left: the name without them has just failed, so its status stands and no
    // further search is made.
    if (!*p) return status;
  }
}

// Hands the results to whoever asked: host callers get the two handles only, a guest gets the ids
// too. With 8-byte handles the fields lie at 0, 8, 16 and 20 (24 bytes), with 4-byte handles at 0,
// 4, 8 and 12 (16 bytes).
void PutHandles(TCpuContext* cpu, const TApiSpawnRequest& q, TEmuHandle process, TEmuHandle thread,
                std::uint32_t processId, std::uint32_t threadId) {
  if (q.HostHandles) {
    q.HostHandles[0] = process;
    q.HostHandles[1] = thread;
    return;
  }
  // PROCESS_INFORMATION: two handles, then the two ids. It was probed
  // before anything was made.
  const unsigned p = cpu->StackSize == 8 ? 8 : 4;
  (void)ApiWriteGuestValue(cpu, q.ProcessInformation, process, p);
  (void)ApiWriteGuestValue(cpu, q.ProcessInformation + p, thread, p);
  (void)ApiWriteGuestValue(cpu, q.ProcessInformation + 2 * p, processId, 4);
  (void)ApiWriteGuestValue(cpu, q.ProcessInformation + 2 * p + 4, threadId, 4);
}

// The common way out of a failed spawn. Lack of resources also shows in the result byte; for other
// failures the handler ends normally and the guest sees only RAX 0 and the last status.
TCpuStatus SpawnFailure(TCpuContext* cpu, NTSTATUS status) {
  ApiSetLastStatus(cpu, std::uint32_t(status));
  cpu->Gpr[CPU_RAX] = 0;
  return status == STATUS_INSUFFICIENT_RESOURCES ? TCpuStatus(API_RESULT_OUT_OF_MEMORY)
                                                 : TCpuStatus(CPU_DONE);
}

// A child that cannot get its first thread (or the caller no handle to it)
// goes again: nothing of it stays behind, no handle, no thread and no event.
void UndoChild(TEmuMachine* machine, TEmuProcess* caller, TEmuProcess* child,
               TEmuHandle processHandle, TEmuThread* thread) {
  EmuTerminateProcess(child, 0xFFFFFFFFu, 0);
  child->Terminating = 2;
  EmuWithdrawProcessEvents(machine, child);
  // Set only when the thread was made but the caller's handle to it was not; this drops the
  // reference that handle would have taken.
  if (thread) EmuDereferenceObject(machine, thread->Object);
  if (processHandle) EmuCloseHandle(caller, processHandle);
  // The child's own object goes last, since the steps above still work on the child.
  EmuDereferenceObject(machine, child->Object);
}

// Marks a new child as debugged when the flags ask for it or when the caller passes its own
// debugging on to its children. It must run before the child does, so that the child's first look
// at its process block already shows the debugger.
void MakeDebuggee(TCpuContext* cpu, TEmuProcess* caller, TEmuProcess* child, std::uint32_t flags) {
  TEmuMachine* machine = ApiCallerMachine(cpu);
  TEmuThread* thread = ApiCallerThread(cpu);
  const bool asked = flags & (kDebugProcess | kDebugOnlyThisProcess);
  if (!thread || !(caller->DebugChildren || asked)) return;
  // At the limit the child is simply left without a debugger; the spawn itself still succeeds.
  if (ApiDebuggeeCount(machine, thread) >= API_MAX_DEBUGGEES) return;
  // A caller that is debugged together with its children passes its own debugger on; otherwise the
  // calling thread becomes the debugger.
  child->Debugger = caller->DebugChildren && caller->Debugger ? caller->Debugger : thread;
  child->DebugPort = API_CHILD_DEBUG_PORT;
  // With flags 1 the child's own children will be debugged too; with 2 or 3 they will not, unless
  // the caller already passes debugging on.
  child->DebugChildren = caller->DebugChildren || !(flags & kDebugOnlyThisProcess);
  child->BeingDebugged = 1;
  // Offset 2 of the process environment block is the BeingDebugged byte, which guest code such as
  // IsDebuggerPresent reads directly. The host field alone would not be seen there.
  const std::uint8_t one = 1;
  EmuWriteProcessBlock(child, child->PebAddress + 2, &one, 1, false);
}

}  // namespace

// ---------------------------------------------------------------------------
std::uint32_t ApiDebuggeeCount(TEmuMachine* machine, const TEmuThread* thread) {
  // The list is circular with the machine's own entry as its head, so an empty list ends at once.
  // The links are embedded in the processes, hence the step back by the member's offset. Ended
  // processes are left out, which frees their place under the limit.
  std::uint32_t n = 0;
  for (TEmuListEntry* l = machine->Processes.Next; l != &machine->Processes; l = l->Next) {
    auto* p = reinterpret_cast<TEmuProcess*>(reinterpret_cast<char*>(l) -
                                             offsetof(TEmuProcess, MachineLinks));
    if (p->Debugger == thread && !Ended(p)) ++n;
  }
  return n;
}

// The checks that need no child come first: thread limit, output record, image name and file. Once
// the child exists, a failure must go through UndoChild, and after the thread handle is made
// nothing can fail the call any more.
TCpuStatus ApiSpawnProcess(TCpuContext* cpu, const TApiSpawnRequest& q) {
  TEmuMachine* machine = ApiCallerMachine(cpu);
  TEmuProcess* caller = ApiCallerProcess(cpu);
  if (ApiTraceOn(cpu)) {
    EmuTraceApiValue(cpu, q.TraceCode);
    EmuTraceApiString(cpu, q.ApplicationName);
    EmuTraceApiString(cpu, q.CommandLine);
  }
  // Cleared before the first failure return, so a host caller may close whatever is nonzero
  // whether or not the spawn worked.
  if (q.HostHandles) q.HostHandles[0] = q.HostHandles[1] = 0;
  if (machine->LiveThreads >= machine->ThreadLimit)
    return SpawnFailure(cpu, STATUS_INSUFFICIENT_RESOURCES);
  if (!q.HostHandles) {
    const std::uint64_t size = 2ULL * cpu->StackSize + 8;
    // Probed now because PutHandles ignores the results of its writes; a bad address found later
    // would leave a running child whose handles the caller never got.
    if (EmuProbeGuestRange(caller, q.ProcessInformation, size, kProbeWrite) < 0) {
      cpu->Cr[2] = q.ProcessInformation;
      // In the x86 page-fault code, 3 is a write (bit 1) to a page that is present (bit 0).
      cpu->ErrorCode = 3;
      cpu->LastStatus = CPU_FAULT_PF;
      return CPU_FAULT_PF;
    }
  }
  // The application name decides the image whenever there is one; the command line is then only
  // passed on to the child. Both go through the same word-by-word search.
  const char* text = q.ApplicationName ? q.ApplicationName : q.CommandLine;
  if (!text) return SpawnFailure(cpu, STATUS_INVALID_PARAMETER);
  char image[EMU_MAX_PATH];
  NTSTATUS status = FindImage(caller, text, image);
  if (status != 0) return SpawnFailure(cpu, status);
  TEmuFileInfo file{};
  status = EmuGetFileInfoByPath(caller, image, &file);
  if (status != 0) return SpawnFailure(cpu, status);

  TEmuProcess* child = nullptr;
  TEmuHandle processHandle = 0;
  // A file of 247 bytes or fewer, or one without content, makes no attempt at all: child stays
  // null and status stays 0, and the name decides below.
  if (file.Size > kSmallestImage && file.Content) {
    TEmuCreateProcessInfo request{};
    request.ImagePath = image;
    request.CurrentDirectory = q.CurrentDirectory ? q.CurrentDirectory : caller->CurrentDirectory;
    request.CommandLine = q.CommandLine ? q.CommandLine : q.ApplicationName;
    request.Parent = caller;
    request.ParentProcessId = caller->ProcessId;
    request.CreatingThread = ApiCallerThread(cpu);
    request.PriorityClass = EmuGetPriorityClass(q.CreationFlags);
    // Flags that name no class give 1 to the child of a class 1 caller and 2 to the child of any
    // other, so a caller of class 3 does not hand its class down.
    if (!request.PriorityClass) request.PriorityClass = caller->PriorityClass == 1 ? 1 : 2;
    request.AffinityMask = caller->AffinityMask;
    // For a guest block the creation flag tells the text width, and no size is given. The caller's
    // own block goes with its known size and as Unicode, whatever the flag says.
    if (q.Environment) {
      request.EnvironmentAddress = q.Environment;
      request.UnicodeEnvironment = (q.CreationFlags & kCreateUnicodeEnvironment) ? 1 : 0;
    } else {
      request.EnvironmentAddress = caller->EnvironmentBlock;
      request.EnvironmentSize = caller->EnvironmentSize;
      request.UnicodeEnvironment = 1;
    }
    request.InheritHandles = q.InheritHandles ? 1 : 0;
    // Bits 16 to 19 of the node flags: 0x00030000 gives 3.
    request.SubsystemHint = std::uint8_t((file.NodeFlags >> 16) & 0xF);
    status = EmuCreateProcess(machine, &request, &child, &processHandle);
    // These three statuses only say that the file is no image, so they go on to the command-file
    // check; other failures end the call here.
    const bool notAnImage = status == STATUS_FILE_CORRUPT_ERROR ||
                            status == STATUS_INVALID_IMAGE_NOT_MZ ||
                            status == STATUS_INVALID_IMAGE_FORMAT;
    if (status != 0 && !notAnImage) return SpawnFailure(cpu, status);
  }
  if (!child) {
    // Found but no image: a command file "starts" without a process (and
    // the caller gets no handles to close); anything else fails.
    if (!IsCommandFileName(image)) return SpawnFailure(cpu, status);
    PutHandles(cpu, q, 0, 0, 0, 0);
    // The call succeeds, yet the last status may still say that the file is no image. It is 0 for
    // a command file too small to have been tried.
    ApiSetLastStatus(cpu, std::uint32_t(status));
    cpu->Gpr[CPU_RAX] = 1;
    return CPU_DONE;
  }

  TEmuThread* thread = nullptr;
  status = EmuCreateFirstThread(machine, child, (q.CreationFlags & kCreateSuspended) ? 1 : 0, &thread);
  TEmuHandle threadHandle = 0;
  if (status == 0) {
    status = EmuCreateHandle(caller, thread->Object, kThreadAllAccess, 0, thread->ThreadId,
                             &threadHandle);
    // The handle keeps the reference it was made with, as in OpenById, so another is taken for the
    // thread itself. On failure none is added, which is why UndoChild drops just one.
    if (status == 0) EmuReferenceObject(thread->Object);
  } else {
    // Keeps UndoChild from dropping a reference to a thread that was not made.
    thread = nullptr;
  }
  if (status != 0) {
    UndoChild(machine, caller, child, processHandle, thread);
    return SpawnFailure(cpu, status);
  }
  MakeDebuggee(cpu, caller, child, q.CreationFlags);
  PutHandles(cpu, q, processHandle, threadHandle, child->ProcessId, thread->ThreadId);
  // The guest's STARTUPINFO is 104 bytes in 64-bit code and 68 in 32-bit code. A failed read does
  // not undo the spawn; the child is just not marked as having the record.
  if (!q.HostHandles && q.StartupInfo) {
    const std::uint32_t size = cpu->StackSize == 8 ? 104 : 68;
    if (cpu->ReadData(cpu, q.StartupInfo, size, child->StartupInfo) == CPU_DONE)
      child->HasStartupInfo = 1;
  }
  cpu->Gpr[CPU_RAX] = 1;
  return CPU_DONE;
}

// Copies the guest's texts into local buffers as 8-bit text and passes them to ApiSpawnProcess.
// The security attributes, a[2] and a[3], are not looked at.
TCpuStatus ApiCreateProcess(TCpuContext* cpu, const std::uint64_t* a, std::uint8_t mode,
                            std::uint32_t quoting, std::uint16_t traceCode,
                            TEmuHandle* hostHandles) {
  const std::uint64_t applicationName = ApiPointerArgument(cpu, a[0]);
  const std::uint64_t commandLine = ApiPointerArgument(cpu, a[1]);
  const std::uint64_t currentDirectory = ApiPointerArgument(cpu, a[7]);
  const std::uint64_t startupInfo = ApiPointerArgument(cpu, a[8]);
  const std::uint64_t processInformation = ApiPointerArgument(cpu, a[9]);
  if (!hostHandles && !startupInfo) {
    // Windows reads the record first: the guest faults at address 0.
    cpu->Cr[2] = 0;
    // In the x86 page-fault code, 4 is a user-mode read of a page that is not present.
    cpu->ErrorCode = 4;
    cpu->LastStatus = CPU_FAULT_PF;
    return CPU_FAULT_PF;
  }
  // One of the two names is enough. A host caller has no PROCESS_INFORMATION to give, so its
  // absence counts only for a guest.
  if ((!applicationName && !commandLine) || (!hostHandles && !processInformation))
    return ApiFailWin32Error(cpu, API_ERROR_INVALID_PARAMETER);
  char name[EMU_MAX_PATH];
  std::uint32_t nameLength = 0;
  if (applicationName) {
    if (TCpuStatus st = ApiReadNarrowString(cpu, mode, applicationName, name, sizeof name, &nameLength))
      return st;
  }
  // The command line, with the application name in front when asked.
  char line[528];
  // Where the guest's command line starts in the buffer. An 8-character name with both quoting
  // bits takes 11 characters (two quotes and a blank); with bit 0 alone it takes 8, and any
  // separating blank must come from the command line itself.
  std::uint32_t used = 0;
  if (commandLine) {
    if ((quoting & API_QUOTE_PREFIX_NAME) && applicationName && nameLength) {
      const int n = std::snprintf(line, sizeof line, (quoting & API_QUOTE_IN_QUOTES) ? "\"%s\" " : "%s",
                                  name);
      // snprintf returns the length it wanted, not what it stored, so the value is limited to
      // leave at least one byte for the read below.
      used = n > 0 ? std::uint32_t(n) : 0;
      if (used >= sizeof line) used = sizeof line - 1;
    }
    if (TCpuStatus st = ApiReadNarrowString(cpu, mode, commandLine, line + used,
                                            std::uint32_t(sizeof line - used)))
      return st;
  }
  char directory[EMU_MAX_PATH];
  if (currentDirectory) {
    if (TCpuStatus st = ApiReadNarrowString(cpu, mode, currentDirectory, directory, sizeof directory))
      return st;
  }
  // The request points into name, line and directory, so it is valid only until this function
  // returns.
  TApiSpawnRequest q{};
  q.ApplicationName = applicationName ? name : nullptr;
  q.CommandLine = commandLine ? line : nullptr;
  q.CurrentDirectory = currentDirectory ? directory : nullptr;
  q.Environment = ApiPointerArgument(cpu, a[6]);
  // Flags and the inherit BOOL are 32-bit values in wider argument slots; the upper half is
  // dropped so that leftovers there cannot turn a zero into a true.
  q.CreationFlags = std::uint32_t(a[5]);
  q.InheritHandles = std::uint32_t(a[4]) != 0;
  q.StartupInfo = hostHandles ? 0 : startupInfo;
  q.ProcessInformation = hostHandles ? 0 : processInformation;
  q.HostHandles = hostHandles;
  q.TraceCode = traceCode;
  return ApiSpawnProcess(cpu, q);
}

TCpuStatus Api_CreateProcessA(TCpuContext* cpu, std::uint64_t* arguments) {
  return ApiCreateProcess(cpu, arguments, EMU_STR_NARROW, 0, API_TRACE_CREATE_PROCESS);
}

// The wide texts are narrowed while they are read, so everything behind this call works on 8-bit
// text in both variants.
TCpuStatus Api_CreateProcessW(TCpuContext* cpu, std::uint64_t* arguments) {
  return ApiCreateProcess(cpu, arguments, EMU_STR_WIDE_TO_NARROW, 0, API_TRACE_CREATE_PROCESS);
}

// (hToken, the ten CreateProcess arguments, hNewToken): the tokens are not
// looked at.
TCpuStatus Api_CreateProcessInternalA(TCpuContext* cpu, std::uint64_t* arguments) {
  return ApiCreateProcess(cpu, arguments + 1, EMU_STR_NARROW, 0, API_TRACE_CREATE_PROCESS);
}

TCpuStatus Api_CreateProcessInternalW(TCpuContext* cpu, std::uint64_t* arguments) {
  return ApiCreateProcess(cpu, arguments + 1, EMU_STR_WIDE_TO_NARROW, 0, API_TRACE_CREATE_PROCESS);
}

namespace {

// WinExec and LoadModule: the caller gets no handles, only whether the
// program started (the last error of a failure stays set).
TCpuStatus StartWithoutHandles(TCpuContext* cpu, const std::uint64_t* arguments,
                               std::uint16_t traceCode) {
  // Zeroed here as well, because ApiCreateProcess can return before ApiSpawnProcess clears them.
  TEmuHandle handles[2] = {};
  const TCpuStatus result =
      ApiCreateProcess(cpu, arguments, EMU_STR_NARROW, API_QUOTE_PREFIX_NAME, traceCode, handles);
  // A page fault is handed up with RAX untouched, since the call has not produced an answer.
  if (result == CPU_FAULT_PF) return result;
  const bool started = cpu->Gpr[CPU_RAX] == 1;
  TEmuProcess* caller = ApiCallerProcess(cpu);
  // A command file counts as started but has zero handles, hence the test.
  for (TEmuHandle h : handles)
    if (h) EmuCloseHandle(caller, h);
  cpu->Gpr[CPU_RAX] = started ? kStartedAnswer : kNotStartedAnswer;
  return result;
}

}  // namespace

TCpuStatus Api_LoadModule(TCpuContext* cpu, std::uint64_t* arguments) {
  // The parameter block: the environment, then the command tail (a length
  // byte, then the text).
  const std::uint64_t block = ApiPointerArgument(cpu, arguments[1]);
  std::uint8_t raw[16] = {};
  const unsigned p = cpu->StackSize == 8 ? 8 : 4;
  if (TCpuStatus st = cpu->ReadData(cpu, block, 2ULL * p, raw)) return ApiGuestFault(cpu, st);
  const std::uint64_t environment = LoadLe(raw, p);
  const std::uint64_t tail = LoadLe(raw + p, p);
  // Laid out in CreateProcess order. The entries left at zero mean no creation flags, no inherited
  // handles and the caller's current directory.
  std::uint64_t call[10] = {};
  call[0] = arguments[0];
  // Steps over the length byte, whose value is not used: a tail at 0x5000 is read as text from
  // 0x5001. Without a tail there is no command line, and the module name serves as one.
  call[1] = tail ? tail + 1 : 0;
  call[6] = environment;
  return StartWithoutHandles(cpu, call, API_TRACE_LOAD_MODULE);
}

TCpuStatus Api_WinExec(TCpuContext* cpu, std::uint64_t* arguments) {
  std::uint64_t call[10] = {};
  // With no application name, the program is found from the command line and the name prefix does
  // not apply. The second argument, the show mode, is not read.
  call[1] = arguments[0];
  return StartWithoutHandles(cpu, call, API_TRACE_WIN_EXEC);
}

// ---------------------------------------------------------------------------
namespace {

// The process or thread of a client id for the calling process (a preset
// id made into the stand-in's process or thread on first use); the handle
// carries the id it was opened for.
NTSTATUS OpenById(TCpuContext* cpu, TEmuObjectType type, TEmuHandle* handleOut,
                  std::uint32_t desiredAccess, std::uint32_t attributes, std::uint64_t processId,
                  std::uint64_t threadId) {
  *handleOut = 0;
  TEmuMachine* machine = ApiCallerMachine(cpu);
  TEmuObjectAttributes objectAttributes{};
  objectAttributes.Attributes = attributes;
  std::uint32_t access = desiredAccess;
  TEmuObjectHeader* object = nullptr;
  // The ids and the access go in by address and may come back changed, so the handle below is made
  // with the values after the lookup.
  NTSTATUS status = EmuLookupClientId(machine, &objectAttributes, &processId, &threadId, &access,
                                      type, &object, true);
  if (status != 0) return status;
  const std::uint64_t id = type == EMU_OBJ_PROCESS ? processId : threadId;
  status = EmuCreateHandle(ApiCallerProcess(cpu), object, access, attributes, std::uint32_t(id),
                           handleOut);
  // On success the handle takes over the reference from the lookup; without a handle it has to be
  // dropped here.
  if (status != 0) EmuDereferenceObject(machine, object);
  return status;
}

}  // namespace

NTSTATUS ApiOpenProcess(TCpuContext* cpu, TEmuHandle* handleOut, std::uint32_t desiredAccess,
                        std::uint32_t attributes, std::uint64_t processId,
                        std::uint64_t threadId) {
  *handleOut = 0;
  // The two checks here hold for processes only; the thread calls go straight to OpenById.
  if (ApiCallerMachine(cpu)->ObjectCount == 0) return STATUS_INVALID_CID;
  // Ids 0 to 3 are all zero without their two low bits and are refused; 7 would go on as an id.
  if ((processId & ~3ULL) == 0) return STATUS_INVALID_PARAMETER;
  return OpenById(cpu, EMU_OBJ_PROCESS, handleOut, desiredAccess, attributes, processId, threadId);
}

namespace {

// NtOpenProcess / NtOpenThread: the argument checks, then the open by
// client id, then the handle written back.
struct TNtOpenArguments {
  std::uint32_t Attributes = 0;
  std::uint64_t ProcessId = 0;
  std::uint64_t ThreadId = 0;
};

// The order of the checks decides which status a call with several bad arguments gets: alignment,
// then unreadable memory, then a wrong length, and a missing client id last.
NTSTATUS ReadNtOpenArguments(TCpuContext* cpu, std::uint64_t attributes, std::uint64_t clientId,
                             TNtOpenArguments* out) {
  if ((attributes & 3) || (clientId & 3)) return STATUS_DATATYPE_MISALIGNMENT;
  const unsigned p = cpu->StackSize == 8 ? 8 : 4;
  // Large enough for the bigger record, six 8-byte slots. The buffer serves both reads, so the ids
  // are taken out before the second one overwrites them.
  std::uint8_t raw[48] = {};
  if (clientId) {
    if (cpu->ReadData(cpu, clientId, 2ULL * p, raw) != CPU_DONE) return STATUS_ACCESS_VIOLATION;
    out->ProcessId = LoadLe(raw, p);
    out->ThreadId = LoadLe(raw + p, p);
  }
  // OBJECT_ATTRIBUTES: Length, RootDirectory, ObjectName, Attributes, ...
  const unsigned size = 6 * p;
  if (cpu->ReadData(cpu, attributes, size, raw) != CPU_DONE) return STATUS_ACCESS_VIOLATION;
  if (LoadLe32(raw) != size) return STATUS_INVALID_PARAMETER;
  if (!clientId) return STATUS_INVALID_PARAMETER_MIX;
  // Three pointer-sized slots come first, the length padded to a full slot in 64-bit code: offset
  // 24 there, 12 in 32-bit code.
  out->Attributes = LoadLe32(raw + 3 * p);
  return 0;
}

TCpuStatus AnswerNtOpen(TCpuContext* cpu, std::uint64_t handleAddress, NTSTATUS status,
                        TEmuHandle handle) {
  // The handle is written only on success. If that write fails, the guest could never close the
  // handle, so it is closed here and the call fails instead.
  if (status == 0 && ApiWriteGuestValue(cpu, ApiPointerArgument(cpu, handleAddress), handle,
                                        cpu->StackSize == 8 ? 8 : 4) != CPU_DONE) {
    EmuCloseHandle(ApiCallerProcess(cpu), handle);
    status = STATUS_ACCESS_VIOLATION;
  }
  // The status goes into RAX as an unsigned 32-bit value, so the upper half is zero: 0xC0000005
  // stays 0x00000000C0000005.
  cpu->Gpr[CPU_RAX] = std::uint32_t(status);
  return status == STATUS_INSUFFICIENT_RESOURCES ? TCpuStatus(API_RESULT_OUT_OF_MEMORY)
                                                 : TCpuStatus(CPU_DONE);
}

}  // namespace

TCpuStatus Api_NtOpenProcess(TCpuContext* cpu, std::uint64_t* arguments) {
  TNtOpenArguments o;
  NTSTATUS status = ReadNtOpenArguments(cpu, ApiPointerArgument(cpu, arguments[2]),
                                        ApiPointerArgument(cpu, arguments[3]), &o);
  TEmuHandle handle = 0;
  if (status == 0)
    status = ApiOpenProcess(cpu, &handle, std::uint32_t(arguments[1]), o.Attributes, o.ProcessId,
                            o.ThreadId);
  // Lack of resources leaves at once with RAX unchanged, while NtOpenThread lets AnswerNtOpen put
  // the status there first.
  if (status == STATUS_INSUFFICIENT_RESOURCES) return API_RESULT_OUT_OF_MEMORY;
  return AnswerNtOpen(cpu, arguments[0], status, handle);
}

TCpuStatus Api_NtOpenThread(TCpuContext* cpu, std::uint64_t* arguments) {
  TNtOpenArguments o;
  NTSTATUS status = ReadNtOpenArguments(cpu, ApiPointerArgument(cpu, arguments[2]),
                                        ApiPointerArgument(cpu, arguments[3]), &o);
  TEmuHandle handle = 0;
  if (status == 0)
    status = OpenById(cpu, EMU_OBJ_THREAD, &handle, std::uint32_t(arguments[1]), o.Attributes,
                      o.ProcessId, o.ThreadId);
  return AnswerNtOpen(cpu, arguments[0], status, handle);
}

TCpuStatus Api_OpenProcess(TCpuContext* cpu, std::uint64_t* arguments) {
  TEmuHandle handle = 0;
  // The inherit BOOL becomes the matching object attribute bit, so the Win32 and Nt calls share
  // one path.
  const std::uint32_t attributes = std::uint32_t(arguments[1]) ? kObjInherit : 0;
  const NTSTATUS status = ApiOpenProcess(cpu, &handle, std::uint32_t(arguments[0]), attributes,
                                         std::uint32_t(arguments[2]), 0);
  if (status != 0) return ApiFailWin32(cpu, std::uint32_t(status));
  return ApiAnswerValue(cpu, handle);
}

TCpuStatus Api_OpenThread(TCpuContext* cpu, std::uint64_t* arguments) {
  TEmuHandle handle = 0;
  const std::uint32_t attributes = std::uint32_t(arguments[1]) ? kObjInherit : 0;
  // Process id 0 leaves the thread id alone to find the thread.
  const NTSTATUS status = OpenById(cpu, EMU_OBJ_THREAD, &handle, std::uint32_t(arguments[0]),
                                   attributes, 0, std::uint32_t(arguments[2]));
  if (status != 0) return ApiFailWin32(cpu, std::uint32_t(status));
  return ApiAnswerValue(cpu, handle);
}
