// Handlers of sections and file mappings: the native section calls
// (NtCreateSection, NtOpenSection, NtMapViewOfSection, NtUnmapViewOfSection
// and their Zw forms) and kernel32's file mappings (CreateFileMapping,
// OpenFileMapping, MapViewOfFile(Ex), UnmapViewOfFile, FlushViewOfFile).
// Sections and views are the machine's; these handlers add the names guests
// use to reach system images (\KnownDlls\) and physical memory, translate
// the kernel32 arguments, and report views of whole images to the client
// and to a guest debugger.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "api/api_dispatch.h"
#include "api/api_frame.h"
#include "api/api_handles.h"
#include "api/api_status.h"
#include "api/handlers/handlers_file.h"
#include "api/handlers/handlers_sync.h"
#include "machine/processes/exception.h"
#include "machine/files/file_object.h"
#include "machine/memory/guest_memory.h"
#include "machine/images/module.h"
#include "machine/processes/process.h"
#include "machine/memory/section.h"
#include "machine/processes/thread.h"
#include "machine/files/vfs.h"
#include "platform/le_bytes.h"
#include "runtime/crt.h"

namespace {

constexpr std::uint32_t kProcessVmOperation = 0x8;
constexpr std::uint32_t kFileExecute = 0x20;
constexpr std::uint32_t kShareReadDelete = 0x5;
constexpr std::uint32_t kImageExecute = std::uint32_t(EMU_SEC_IMAGE) | EMU_PAGE_EXECUTE_ONLY;
constexpr std::uint64_t kPhysicalMemorySize = 0x40000000;  // 1 GiB

constexpr char kKnownDlls[] = "\\KnownDlls\\";
constexpr char kKnownDlls32[] = "\\KnownDlls32\\";
constexpr char kPhysicalMemory[] = "\\Device\\PhysicalMemory";
constexpr char kSystemFolder[] = "C:\\WINDOWS\\system32\\";

// FILE_MAP_* bits of MapViewOfFile.
constexpr std::uint32_t kMapCopy = 0x1;
constexpr std::uint32_t kMapWrite = 0x2;
constexpr std::uint32_t kMapRead = 0x4;
constexpr std::uint32_t kMapExecute = 0x20;

// The file name after a prefix that `name` starts with (any case), or null.
const char* AfterPrefix(const char* name, const char* prefix) {
  const std::size_t n = std::strlen(prefix);
  return _strnicmp(name, prefix, n) == 0 ? name + n : nullptr;
}

// The page protection of a view asked for with FILE_MAP_* bits.
std::uint32_t ViewProtection(std::uint32_t access) {
  const bool read = access & kMapRead, write = access & kMapWrite, execute = access & kMapExecute;
  if (execute) return write ? EMU_PAGE_EXECUTE_READWRITE : read ? EMU_PAGE_EXECUTE_READ : EMU_PAGE_NOACCESS;
  if (write) return EMU_PAGE_READWRITE;
  if (read) return EMU_PAGE_READONLY;
  return access == kMapCopy ? EMU_PAGE_WRITECOPY : EMU_PAGE_NOACCESS;
}

// The section a handle of the caller names.
NTSTATUS LookupSection(TCpuContext* cpu, std::uint64_t argument, TEmuSectionObject** section) {
  *section = nullptr;
  TEmuHandle handle = 0;
  if (!ApiFileHandleValue(cpu, argument, &handle)) return STATUS_INVALID_HANDLE;
  TEmuObjectHeader* object = nullptr;
  const NTSTATUS st = EmuLookupHandle(ApiCallerProcess(cpu), handle, EMU_OBJ_SECTION, 0, &object);
  if (st == 0) *section = reinterpret_cast<TEmuSectionObject*>(object);
  return st;
}

// A file handle argument of a section creation: 0 and the page-file handle
// as the machine knows them (a 32-bit guest's 0xFFFFFFFF is -1).
TEmuHandle SectionFileHandle(const TCpuContext* cpu, std::uint64_t argument) {
  const std::uint64_t value = ApiHandleArgument(cpu, argument);
  if (value == ~0ULL) return EMU_PAGE_FILE_HANDLE;
  return TEmuHandle(value);
}

// The image section of a known DLL: C:\WINDOWS\system32\ plus the name (a
// 32-bit process on a 64-bit machine reaches SysWOW64), only for files the
// machine marks as known DLLs. The section is named after the file's node,
// so a second request finds the section the first one made
// (STATUS_OBJECT_NAME_EXISTS). Every refusal is STATUS_UNSUCCESSFUL.
NTSTATUS ApiOpenKnownDllSection(TEmuProcess* process, const char* fileName, TEmuHandle* handleOut) {
  *handleOut = 0;
  char path[EMU_MAX_PATH];
  const std::size_t prefix = sizeof kSystemFolder - 1;
  const std::size_t length = strnlen(fileName, sizeof path);
  if (prefix + length >= sizeof path) return STATUS_UNSUCCESSFUL;
  std::memcpy(path, kSystemFolder, prefix);
  std::memcpy(path + prefix, fileName, length + 1);
  char normal[EMU_MAX_PATH];
  if (!EmuNormalizeGuestPath(process, path, EMU_PATH_REDIRECT_WOW64, normal, sizeof normal))
    return STATUS_UNSUCCESSFUL;
  TEmuVfsDirectory* folder = nullptr;
  TEmuVfsNode* node = nullptr;
  if (!EmuResolveVfsPath(process->Machine, normal, &folder, &node, nullptr) || !node ||
      !(node->Flags & EMU_VFS_KNOWN_DLL) || node->Type != EMU_VFS_FILE ||
      (node->Flags & EMU_VFS_DELETED))
    return STATUS_UNSUCCESSFUL;
  TEmuHandle file = 0;
  std::uint32_t reply = 0;
  if (EmuCreateFile(process, normal, kFileExecute, kShareReadDelete, EMU_OPEN_EXISTING, 0, &file,
                    &reply) != 0)
    return STATUS_UNSUCCESSFUL;
  char name[16];
  std::snprintf(name, sizeof name, "Image%08X", std::uint32_t(node->UniqueId));
  TEmuSectionObject* section = nullptr;
  const NTSTATUS st = EmuCreateSection(process, file, kImageExecute, 0, name, &section, handleOut);
  EmuCloseHandle(process, file);
  return st;
}

// The special names of the native section calls: a known DLL's image, or
// the section that stands for physical memory. *handled is false for any
// other name, and for a special name that could not be served (the caller
// then treats it as an ordinary name).
NTSTATUS OpenSpecialSection(TEmuProcess* process, const char* name, bool* handled,
                            TEmuHandle* handleOut) {
  *handled = false;
  *handleOut = 0;
  const char* file = AfterPrefix(name, kKnownDlls);
  if (!file && process->Is64Bit) file = AfterPrefix(name, kKnownDlls32);
  if (file) {
    const NTSTATUS st = ApiOpenKnownDllSection(process, file, handleOut);
    *handled = st >= 0;
    return st;
  }
  if (_stricmp(name, kPhysicalMemory) != 0) return 0;
  TEmuSectionObject* section = nullptr;
  const NTSTATUS st = EmuCreateSection(process, EMU_PAGE_FILE_HANDLE, EMU_PAGE_EXECUTE_READWRITE,
                                       kPhysicalMemorySize, name, &section, handleOut);
  if (st < 0) return st;
  section->Kind |= EMU_SECTION_PAGE_OFFSETS;
  *handled = true;
  return st;
}

// What follows a successful mapping: a view of a whole image is reported to
// the client, and to the target's debugger as a DLL load. Answers whether
// the calling thread was stopped for its debugger (the call then gives up
// the processor once it has answered).
bool ReportMappedView(TCpuContext* cpu, TEmuProcess* target, const TEmuViewReport& view) {
  if (!(view.SectionAttributes & EMU_SEC_IMAGE) || !(view.ViewFlags & EMU_VIEW_WHOLE_SECTION))
    return false;
  EmuQueueModuleEvent(cpu, target, nullptr, view, EMU_EV_IMAGE_MAPPED);
  if (!target->Debugger) return false;
  TEmuThread* caller = ApiCallerThread(cpu);
  TEmuThread* debuggee = nullptr;
  if (target == ApiCallerProcess(cpu)) {
    debuggee = caller;
  } else if (!ApiProcessEnding(target)) {
    for (TEmuListEntry* l = target->Threads.Next; l && l != &target->Threads; l = l->Next) {
      auto* t = reinterpret_cast<TEmuThread*>(reinterpret_cast<char*>(l) - offsetof(TEmuThread, ProcessLinks));
      if (t->State < EMU_THREAD_ENDED) {
        debuggee = t;
        break;
      }
    }
  }
  if (!debuggee) return false;
  EmuQueueDebugEvent(debuggee, EMU_DBG_LOAD_DLL, view.Base);
  return caller && caller->SuspendCount != 0;
}

// Unmaps the view that holds `address`. The view goes by its own base
// whatever address inside it was named, and a view of a whole image takes
// the module record at that base with it (reported to the client first),
// so no record is left describing memory that is gone.
NTSTATUS UnmapViewHolding(TCpuContext* cpu, TEmuProcess* process, std::uint64_t address) {
  if (ApiProcessEnding(process)) return STATUS_PROCESS_IS_TERMINATING;
  TEmuSectionView* view = EmuFindSectionView(process, address);
  if (!view) return STATUS_NOT_MAPPED_VIEW;
  TEmuViewReport report{};
  report.Base = view->Base;
  report.ViewSize = view->Size;
  report.Offset = view->Offset;
  report.ViewProtection = view->Protection;
  report.ViewFlags = view->Flags;
  const TEmuSectionObject* section = view->Section;
  const bool wholeImage = section && section->Kind == EMU_SECTION_IMAGE &&
                          (view->Flags & EMU_VIEW_WHOLE_SECTION);
  if (section) {
    report.SectionSize = section->Size;
    report.SectionAttributes = section->Attributes;
  }
  EmuUnmapViewOfSection(process, view);
  if (!wholeImage) return 0;
  TEmuModule* module = nullptr;
  for (std::uint32_t i = 0; process->Modules && i < process->ModuleCount && i < EMU_MODULE_SLOTS; ++i)
    if (process->Modules[i].Base == report.Base) {
      module = &process->Modules[i];
      break;
    }
  EmuQueueModuleEvent(cpu, process, module, report, EMU_EV_IMAGE_UNMAPPED);
  if (module) {
    module->Flags &= ~EMU_MOD_VIEW_MAPPED;  // the view is gone already
    EmuReleaseModule(process, module, false);
  }
  return 0;
}

// The target of a native view call: -1 the caller, otherwise a process
// handle with PROCESS_VM_OPERATION.
NTSTATUS ViewTarget(TCpuContext* cpu, std::uint64_t argument, TEmuProcess** target) {
  return ApiResolveProcess(cpu, ApiHandleArgument(cpu, argument), kProcessVmOperation, target);
}

bool Writable(TCpuContext* cpu, std::uint64_t address, std::uint64_t size) {
  return EmuProbeGuestRange(ApiCallerProcess(cpu), address, size, EMU_PAGE_READ | EMU_PAGE_WRITE) >= 0;
}

TCpuStatus CreateFileMapping(TCpuContext* cpu, const std::uint64_t* arguments, std::uint8_t mode) {
  const auto protect = std::uint32_t(arguments[2]);
  switch (protect & 0xFF) {
    case EMU_PAGE_READONLY:
    case EMU_PAGE_READWRITE:
    case EMU_PAGE_WRITECOPY:
    case EMU_PAGE_EXECUTE_READ:
    case EMU_PAGE_EXECUTE_READWRITE:
      break;
    default:
      return ApiFailWin32Error(cpu, API_ERROR_INVALID_PARAMETER, 0);
  }
  char name[API_NAME_LIMIT + 2];
  TCpuStatus fault = CPU_DONE;
  const char* named = ApiReadName(cpu, arguments[5], mode, name, &fault);
  if (fault != CPU_DONE) return fault;
  const std::uint64_t size = (arguments[3] & 0xFFFFFFFFu) << 32 | (arguments[4] & 0xFFFFFFFFu);
  TEmuSectionObject* section = nullptr;
  TEmuHandle handle = 0;
  const NTSTATUS st = EmuCreateSection(ApiCallerProcess(cpu), SectionFileHandle(cpu, arguments[0]),
                                       protect, size, named, &section, &handle);
  ApiSetLastStatus(cpu, std::uint32_t(st));
  return ApiAnswer(cpu, st < 0 ? 0 : handle);
}

TCpuStatus OpenFileMapping(TCpuContext* cpu, const std::uint64_t* arguments, std::uint8_t mode) {
  char name[API_NAME_LIMIT + 2];
  TCpuStatus fault = CPU_DONE;
  const char* named = ApiReadName(cpu, arguments[2], mode, name, &fault);
  if (fault != CPU_DONE) return fault;
  TEmuHandle handle = 0;
  const NTSTATUS st =
      EmuOpenSection(ApiCallerProcess(cpu), std::uint32_t(arguments[0]), named ? named : "", &handle);
  if (st < 0) return ApiFailWin32(cpu, std::uint32_t(st), 0);
  return ApiAnswer(cpu, handle);
}

}  // namespace

// ---------------------------------------------------------------------------
// Native section calls: the status in RAX.

TCpuStatus Api_NtCreateSection(TCpuContext* cpu, std::uint64_t* arguments) {
  TEmuProcess* process = ApiCallerProcess(cpu);
  const std::uint64_t handleAddress = ApiPointerArgument(cpu, arguments[0]);
  if (!Writable(cpu, handleAddress, cpu->StackSize)) return ApiAnswerStatus(cpu, std::uint32_t(STATUS_ACCESS_VIOLATION));
  char name[API_NAME_LIMIT + 2];
  bool named = false;
  // An unreadable record or name makes an unnamed section.
  if (ApiReadObjectName(cpu, arguments[2], false, name, &named) != 0) named = false;
  if (!named) name[0] = 0;
  std::uint64_t maximumSize = 0;
  if (const std::uint64_t sizeAddress = ApiPointerArgument(cpu, arguments[3])) {
    std::uint8_t b[8];
    if (cpu->ReadData(cpu, sizeAddress, 8, b) != CPU_DONE)
      return ApiAnswerStatus(cpu, std::uint32_t(STATUS_ACCESS_VIOLATION));
    maximumSize = LoadLe(b, 8);
  }
  TEmuHandle handle = 0;
  bool special = false;
  OpenSpecialSection(process, name, &special, &handle);
  NTSTATUS st = STATUS_OBJECT_NAME_EXISTS;
  if (!special) {
    TEmuSectionObject* section = nullptr;
    st = EmuCreateSection(process, SectionFileHandle(cpu, arguments[6]),
                          std::uint32_t(arguments[5]) | std::uint32_t(arguments[4]), maximumSize,
                          name[0] ? name : nullptr, &section, &handle);
  }
  if (st >= 0) ApiWritePointer(cpu, handleAddress, handle);
  return ApiAnswerStatus(cpu, std::uint32_t(st));
}

TCpuStatus Api_NtOpenSection(TCpuContext* cpu, std::uint64_t* arguments) {
  TEmuProcess* process = ApiCallerProcess(cpu);
  const std::uint64_t handleAddress = ApiPointerArgument(cpu, arguments[0]);
  if (!Writable(cpu, handleAddress, cpu->StackSize)) return ApiAnswerStatus(cpu, std::uint32_t(STATUS_ACCESS_VIOLATION));
  char name[API_NAME_LIMIT + 2];
  bool named = false;
  NTSTATUS st = ApiReadObjectName(cpu, arguments[2], true, name, &named);
  if (st != 0) return ApiAnswerStatus(cpu, std::uint32_t(st));
  if (!named) name[0] = 0;
  TEmuHandle handle = 0;
  bool special = false;
  OpenSpecialSection(process, name, &special, &handle);
  st = special ? 0 : EmuOpenSection(process, std::uint32_t(arguments[1]), name, &handle);
  if (st >= 0) ApiWritePointer(cpu, handleAddress, handle);
  return ApiAnswerStatus(cpu, std::uint32_t(st));
}

TCpuStatus Api_NtMapViewOfSection(TCpuContext* cpu, std::uint64_t* arguments) {
  const unsigned width = cpu->StackSize;
  const std::uint64_t baseAddress = ApiPointerArgument(cpu, arguments[2]);
  const std::uint64_t offsetAddress = ApiPointerArgument(cpu, arguments[5]);
  const std::uint64_t sizeAddress = ApiPointerArgument(cpu, arguments[6]);
  std::uint64_t base = 0, offset = 0, size = 0;
  std::uint8_t b[8];
  if (!Writable(cpu, baseAddress, width) || !Writable(cpu, sizeAddress, width) ||
      (offsetAddress && !Writable(cpu, offsetAddress, 8)) ||
      ApiReadPointer(cpu, baseAddress, &base) != CPU_DONE ||
      ApiReadPointer(cpu, sizeAddress, &size) != CPU_DONE ||
      (offsetAddress && cpu->ReadData(cpu, offsetAddress, 8, b) != CPU_DONE))
    return ApiAnswerStatus(cpu, std::uint32_t(STATUS_ACCESS_VIOLATION));
  if (offsetAddress) offset = LoadLe(b, 8);
  TEmuProcess* target = nullptr;
  NTSTATUS st = ViewTarget(cpu, arguments[1], &target);
  if (st != 0) return ApiAnswerStatus(cpu, std::uint32_t(st));
  TEmuSectionObject* section = nullptr;
  st = LookupSection(cpu, arguments[0], &section);
  if (st != 0) return ApiAnswerStatus(cpu, std::uint32_t(st));
  // A target still starting is waited for: the call is issued again.
  if (ApiTargetWaits(cpu, target)) return EMU_STEP_SWITCH;
  TEmuViewReport view{};
  st = EmuMapViewOfSection(target, section, offset, size, std::uint32_t(arguments[8]),
                           std::uint32_t(arguments[9]), &base, &view);
  if (st < 0) return ApiAnswerStatus(cpu, std::uint32_t(st));
  const bool stopped = ReportMappedView(cpu, target, view);
  ApiWritePointer(cpu, baseAddress, base);
  if (offsetAddress) ApiWriteGuestValue(cpu, offsetAddress, view.Offset, 8);
  ApiWritePointer(cpu, sizeAddress, view.ViewSize);
  ApiAnswerStatus(cpu, std::uint32_t(st));
  return stopped ? TCpuStatus(EMU_STEP_SWITCH) : TCpuStatus(CPU_DONE);
}

TCpuStatus Api_NtUnmapViewOfSection(TCpuContext* cpu, std::uint64_t* arguments) {
  TEmuProcess* target = nullptr;
  NTSTATUS st = ViewTarget(cpu, arguments[0], &target);
  if (st != 0) return ApiAnswerStatus(cpu, std::uint32_t(st));
  if (ApiTargetWaits(cpu, target)) return EMU_STEP_SWITCH;
  st = UnmapViewHolding(cpu, target, ApiPointerArgument(cpu, arguments[1]));
  return ApiAnswerStatus(cpu, std::uint32_t(st));
}

// ---------------------------------------------------------------------------
// kernel32's file mappings: the Windows function's value, failures in the
// last error.

TCpuStatus Api_CreateFileMappingA(TCpuContext* cpu, std::uint64_t* arguments) {
  return CreateFileMapping(cpu, arguments, EMU_STR_NARROW);
}
TCpuStatus Api_CreateFileMappingW(TCpuContext* cpu, std::uint64_t* arguments) {
  return CreateFileMapping(cpu, arguments, EMU_STR_WIDE_TO_NARROW);
}
TCpuStatus Api_OpenFileMappingA(TCpuContext* cpu, std::uint64_t* arguments) {
  return OpenFileMapping(cpu, arguments, EMU_STR_NARROW);
}
TCpuStatus Api_OpenFileMappingW(TCpuContext* cpu, std::uint64_t* arguments) {
  return OpenFileMapping(cpu, arguments, EMU_STR_WIDE_TO_NARROW);
}

TCpuStatus Api_MapViewOfFileEx(TCpuContext* cpu, std::uint64_t* arguments) {
  TEmuSectionObject* section = nullptr;
  NTSTATUS st = LookupSection(cpu, arguments[0], &section);
  if (st != 0) return ApiFailWin32(cpu, std::uint32_t(st), 0);
  const std::uint64_t offset = (arguments[2] & 0xFFFFFFFFu) << 32 | (arguments[3] & 0xFFFFFFFFu);
  std::uint64_t base = ApiPointerArgument(cpu, arguments[5]);
  TEmuViewReport view{};
  TEmuProcess* process = ApiCallerProcess(cpu);
  st = EmuMapViewOfSection(process, section, offset, ApiPointerArgument(cpu, arguments[4]), 0,
                           ViewProtection(std::uint32_t(arguments[1])), &base, &view);
  if (st < 0) return ApiFailWin32(cpu, std::uint32_t(st), 0);
  const bool stopped = ReportMappedView(cpu, process, view);
  ApiAnswer(cpu, base);
  return stopped ? TCpuStatus(EMU_STEP_SWITCH) : TCpuStatus(CPU_DONE);
}

TCpuStatus Api_MapViewOfFile(TCpuContext* cpu, std::uint64_t* arguments) {
  std::uint64_t extended[6] = {arguments[0], arguments[1], arguments[2], arguments[3], arguments[4], 0};
  return Api_MapViewOfFileEx(cpu, extended);
}

TCpuStatus Api_UnmapViewOfFile(TCpuContext* cpu, std::uint64_t* arguments) {
  const NTSTATUS st =
      UnmapViewHolding(cpu, ApiCallerProcess(cpu), ApiPointerArgument(cpu, arguments[0]));
  if (st < 0) return ApiFailWin32(cpu, std::uint32_t(st), 0);
  return ApiAnswer(cpu, 1);
}

TCpuStatus Api_FlushViewOfFile(TCpuContext* cpu, std::uint64_t* arguments) {
  TEmuProcess* process = ApiCallerProcess(cpu);
  if (ApiProcessEnding(process)) return ApiFailWin32(cpu, std::uint32_t(STATUS_PROCESS_IS_TERMINATING), 0);
  const std::uint64_t address = ApiPointerArgument(cpu, arguments[0]);
  const std::uint64_t count = ApiPointerArgument(cpu, arguments[1]);
  const TEmuSectionView* view = EmuFindSectionView(process, address);
  // The whole range lies in the view (a count of 0: up to its end).
  if (!view || (count && count > view->End - address))
    return ApiFailWin32(cpu, std::uint32_t(STATUS_NOT_MAPPED_VIEW), 0);
  const std::uint64_t size = count ? count : view->End - address;
  TEmuSectionObject* section = view->Section;
  if ((view->Flags & EMU_VIEW_WRITABLE_FILE) && section && section->Kind == EMU_SECTION_FILE &&
      section->Content) {
    const std::uint64_t page = address & ~EMU_PAGE_MASK;
    const std::uint64_t fileOffset = view->Offset + (page - view->Base);
    const std::uint64_t end = address + size;
    const std::uint64_t fileEnd = section->Node ? section->Node->Size : section->Size;
    if (EmuWriteBackDirtyPages(process, page, end - page, std::int64_t(fileOffset), section->Content,
                               fileEnd) &&
        section->Node)
      section->Node->Flags |= EMU_VFS_WRITTEN | EMU_VFS_MODIFIED;
  }
  return ApiAnswer(cpu, 1);
}
