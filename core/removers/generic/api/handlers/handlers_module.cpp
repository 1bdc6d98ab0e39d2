#include "api/handlers/handlers_module.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "api/api_catalogue.h"
#include "api/api_dispatch.h"
#include "api/api_frame.h"
#include "api/api_status.h"
#include "api/api_trace_codes.h"
#include "api/handlers/handlers_exception.h"
#include "machine/run/api_trace.h"
#include "machine/files/file_object.h"
#include "machine/memory/guest_memory.h"
#include "machine/machine.h"
#include "machine/images/module.h"
#include "machine/objects/object.h"
#include "machine/processes/process.h"
#include "machine/memory/section.h"
#include "machine/files/vfs.h"
#include "runtime/crt.h"

namespace {

constexpr std::uint32_t kNameBytes = 260;
constexpr std::uint32_t kProcNameBytes = 512;
// The API trace's code of a LoadLibrary call (followed by the name's hash).


void SetStatus(TCpuContext* cpu, NTSTATUS status) {
  cpu->Gpr[CPU_RAX] = std::uint32_t(status);
}

// A guest name read into `buffer` (always terminated); a fault is the
// result.
TCpuStatus ReadName(TCpuContext* cpu, std::uint8_t mode, std::uint64_t address, char* buffer,
                    std::uint32_t size) {
  return ApiReadNarrowString(cpu, mode, address, buffer, size);
}

}  // namespace

std::uint64_t ApiPebImageBase(TCpuContext* cpu) {
  TEmuProcess* p = ApiCallerProcess(cpu);
  if (!p || !p->PebAddress) return 0;
  std::uint64_t value = 0;
  if (ApiReadPointer(cpu, p->PebAddress + (ApiIs64(cpu) ? 16 : 8), &value) != CPU_DONE) return 0;
  return value;
}

namespace {

// The record a module handle names: 0 is the process's own image; any
// other value must be the base of a record in use.
TEmuModule* ModuleByHandle(TEmuProcess* process, std::uint64_t handle) {
  if (!process || !process->Modules || process->ModuleCount == 0) return nullptr;
  if (handle == 0) return &process->Modules[0];
  for (std::uint32_t i = 0; i < process->ModuleCount; ++i) {
    TEmuModule* m = &process->Modules[i];
    if (m->LoadCount != 0 && m->Base == handle) return m;
  }
  return nullptr;
}

// The DLL name of LdrLoadDll and LdrGetDllHandle: a UNICODE_STRING
// {Length, MaximumLength, Buffer} narrowed to 8 bits. `Answer` is a status
// for RAX when the call ends here; `Fault` the result byte of a fault;
// `Empty` a string with neither buffer nor length (nothing to look for).
struct TDllName {
  char Text[kNameBytes];
  NTSTATUS Answer = 0;
  TCpuStatus Fault = CPU_DONE;
  bool Empty = false;
};

TDllName CaptureDllName(TCpuContext* cpu, std::uint64_t address) {
  TDllName out;
  out.Text[0] = 0;
  address = ApiPointerArgument(cpu, address);
  if (!address) {
    out.Answer = STATUS_INVALID_PARAMETER;
    return out;
  }
  std::uint8_t header[16] = {};
  const unsigned headerSize = ApiIs64(cpu) ? 16 : 8;
  if (TCpuStatus st = EmuReadGuestMemory(cpu, address, headerSize, header); st != CPU_DONE) {
    out.Fault = st;
    return out;
  }
  const std::uint32_t length = header[0] | (std::uint32_t(header[1]) << 8);
  const std::uint32_t maximum = header[2] | (std::uint32_t(header[3]) << 8);
  std::uint64_t buffer = 0;
  const unsigned at = ApiIs64(cpu) ? 8 : 4;
  for (unsigned i = 0; i < (ApiIs64(cpu) ? 8u : 4u); ++i) buffer |= std::uint64_t(header[at + i]) << (8 * i);
  if (buffer == 0 && length != 0) {
    out.Answer = STATUS_INVALID_PARAMETER;
    return out;
  }
  if (buffer == 0) {
    out.Empty = true;
    if (maximum == 0) {
      // The real loader reads the empty string's first character.
      cpu->Cr[2] = 0;
      cpu->ErrorCode = 4;
      out.Fault = CPU_FAULT_PF;
    }
    return out;
  }
  // Only what fits the name buffer is read: longer names cannot match.
  std::uint32_t units = length / 2;
  if (units > kNameBytes - 1) units = kNameBytes - 1;
  std::uint8_t wide[2 * kNameBytes];
  if (units) {
    if (TCpuStatus st = EmuReadGuestMemory(cpu, buffer, 2ULL * units, wide); st != CPU_DONE) {
      out.Fault = st;
      return out;
    }
  }
  for (std::uint32_t n = 0; n < units; ++n) out.Text[n] = char(wide[2 * n]);
  out.Text[units] = 0;
  return out;
}

// A name no file on the search path has, which is an export of the
// emulated DLL the last LoadLibrary answered: the search's status, else 0.
NTSTATUS ExportNameOfLastDll(TEmuProcess* p, const char* name) {
  if (!p || p->LastLoadedDll == 0 || p->LastLoadedDll > EMU_EMULATED_DLLS) return 0;
  char found[kNameBytes];
  std::uint32_t length = 0;
  const NTSTATUS search = EmuSearchPath(p, nullptr, name, ".dll", found, sizeof found, &length, nullptr);
  if (search == 0) return 0;
  const TApiDllRow* row = ApiFindDllRow((std::string(EmuEmulatedDllNames[p->LastLoadedDll - 1]) + ".dll").c_str());
  if (!row) return 0;
  for (std::uint32_t i = 0; i < row->ExportCount; ++i) {
    const char* exportName = row->Exports[i].Name();
    if (exportName && std::strcmp(exportName, name) == 0) return search;
  }
  return 0;
}

// The row + 1 of the emulated DLL whose name is the module's base name.
std::uint8_t EmulatedDllRow(const TEmuModule* module) {
  if (!module->BaseName) return 0;
  for (std::uint32_t i = 0; i < EMU_EMULATED_DLLS; ++i) {
    const std::string name = std::string(EmuEmulatedDllNames[i]) + ".dll";
    if (_stricmp(name.c_str(), module->BaseName) == 0) return std::uint8_t(i + 1);
  }
  return 0;
}

void QueueProcAddress(TCpuContext* cpu) {
  TEmuProcess* p = ApiCallerProcess(cpu);
  if (p && p->Machine && (p->Machine->TraceFlags & 0x10)) EmuQueueProcAddressEvent(cpu);
}

// Export look-up of a module record, forwarders followed.
std::uint64_t LookUpExport(TCpuContext* cpu, TEmuModule* module, const char* name,
                           std::uint32_t ordinal) {
  std::uint8_t flags = 0;
  std::uint64_t address = name ? EmuGetExportByName(ApiCallerProcess(cpu), module, name, &flags)
                               : EmuGetExportByOrdinal(ApiCallerProcess(cpu), module, ordinal, &flags);
  // A name an emulated DLL does not list still gets a stub of its own, so a
  // program that calls what it resolved stops visibly at that call.
  if (!address && name) address = EmuGetEmulatedDllStub(ApiCallerProcess(cpu), module, name, &flags);
  if (address && (flags & EMU_ROW_FORWARDER)) {
    std::uint64_t resolved = 0;
    address = EmuResolveForwarder(cpu, address, &resolved) == 0 ? resolved : 0;
  }
  return address;
}

}  // namespace

// ---------------------------------------------------------------------------
// Loading.

TCpuStatus ApiLoadLibrary(TCpuContext* cpu, std::uint64_t name, std::uint32_t flags, std::uint8_t mode) {
  name = ApiPointerArgument(cpu, name);
  if (!name) return ApiFailWin32(cpu, STATUS_DLL_NOT_FOUND);
  char buffer[kNameBytes];
  if (TCpuStatus st = ReadName(cpu, mode, name, buffer, sizeof buffer); st != CPU_DONE) return st;
  if (TEmuProcess* p = ApiCallerProcess(cpu); p && p->Machine && (p->Machine->TraceFlags & EMU_TRACE_API)) {
    EmuTraceApiValue(cpu, API_TRACE_LOAD_LIBRARY);
    EmuTraceApiString(cpu, buffer);
  }
  if (flags & 0x42) {
    // A data-file load maps the file's bytes only; a failure sets no error.
    cpu->Gpr[CPU_RAX] = ApiMapDataFile(ApiCallerProcess(cpu), buffer);
    return CPU_DONE;
  }
  TEmuModule* module = nullptr;
  if (!(flags & 0x1)) {
    if (const NTSTATUS refused = ExportNameOfLastDll(ApiCallerProcess(cpu), buffer); refused != 0)
      return ApiFailWin32(cpu, refused);
  }
  const std::uint32_t loadFlags = (flags & 0x1) ? 0x44 : 0x1;
  const NTSTATUS st = EmuLoadModule(cpu, buffer, 0, loadFlags, &module, nullptr);
  if (st != 0 || !module) return ApiFailWin32(cpu, st != 0 ? st : STATUS_DLL_NOT_FOUND);
  if (TEmuProcess* p = ApiCallerProcess(cpu)) p->LastLoadedDll = EmulatedDllRow(module);
  cpu->Rflags &= ~std::uint64_t(1);
  cpu->Gpr[CPU_RAX] = module->Base;
  return CPU_DONE;
}

std::uint64_t ApiMapDataFile(TEmuProcess* process, const char* name) {
  if (!process || !process->Machine || !name || !*name) return 0;
  char found[EMU_MAX_PATH + 8];
  std::uint32_t length = 0;
  if (EmuSearchPath(process, nullptr, name, ".dll", found, sizeof found, &length, nullptr) != 0) return 0;
  char path[EMU_MAX_PATH + 8];
  if (!EmuNormalizeGuestPath(process, found, EMU_PATH_REDIRECT_WOW64, path, sizeof path)) return 0;
  TEmuVfsDirectory* folder = nullptr;
  TEmuVfsNode* node = nullptr;
  if (!EmuResolveVfsPath(process->Machine, path, &folder, &node, nullptr) || !node) return 0;
  if (node->Type != EMU_VFS_FILE || (node->Flags & EMU_VFS_DELETED)) return 0;
  if (node->OpenCount > 0 && !EmuCheckShareAccess(node, EMU_GENERIC_READ, EMU_FILE_SHARE_READ)) return 0;
  // The file open marks the node opened and refuses a full handle table.
  TEmuHandle file = 0;
  if (EmuCreateFile(process, path, 0x80120089u, EMU_FILE_SHARE_READ, EMU_OPEN_EXISTING, 0, &file, nullptr) != 0)
    return 0;
  char sectionName[24];
  std::snprintf(sectionName, sizeof sectionName, "Data%08X", unsigned(node->UniqueId & 0xFFFFFFFFu));
  TEmuSectionObject* section = nullptr;
  TEmuHandle sectionHandle = 0;
  NTSTATUS st = EmuCreateSection(process, file, EMU_PAGE_READONLY, 0, sectionName, &section, &sectionHandle);
  EmuCloseHandle(process, file);
  if ((st != 0 && st != STATUS_OBJECT_NAME_EXISTS) || !section) return 0;
  std::uint64_t base = 0;
  st = EmuMapViewOfSection(process, section, 0, 0, 0, EMU_PAGE_READONLY, &base, nullptr);
  EmuCloseHandle(process, sectionHandle);
  if (st != 0 || !base) return 0;
  // Bit 0 marks a data-file module: no record, resources read from the
  // file's raw layout.
  return base | 1;
}

TCpuStatus Api_LoadLibraryA(TCpuContext* cpu, std::uint64_t* a) { return ApiLoadLibrary(cpu, a[0], 0, EMU_STR_NARROW); }
TCpuStatus Api_LoadLibraryW(TCpuContext* cpu, std::uint64_t* a) { return ApiLoadLibrary(cpu, a[0], 0, EMU_STR_WIDE_TO_NARROW); }
TCpuStatus Api_LoadLibraryExA(TCpuContext* cpu, std::uint64_t* a) {
  return ApiLoadLibrary(cpu, a[0], std::uint32_t(a[2]), EMU_STR_NARROW);
}
TCpuStatus Api_LoadLibraryExW(TCpuContext* cpu, std::uint64_t* a) {
  return ApiLoadLibrary(cpu, a[0], std::uint32_t(a[2]), EMU_STR_WIDE_TO_NARROW);
}

TCpuStatus Api_LdrLoadDll(TCpuContext* cpu, std::uint64_t* a) {
  const std::uint64_t handleOut = ApiPointerArgument(cpu, a[3]);
  const TDllName name = CaptureDllName(cpu, a[2]);
  if (name.Fault != CPU_DONE) return name.Fault;
  if (name.Answer != 0 || name.Empty) {
    SetStatus(cpu, name.Answer);
    return CPU_DONE;
  }
  TEmuModule* module = nullptr;
  const NTSTATUS st = EmuLoadModule(cpu, name.Text, 0, 0x1, &module, nullptr);
  if (st != 0 || !module) {
    SetStatus(cpu, st != 0 ? st : STATUS_DLL_NOT_FOUND);
    return CPU_DONE;
  }
  // A module whose start-up the guest runs gets its handle from that code.
  if ((module->Flags & EMU_MOD_SYSTEM_FILE) && module->EntryPoint) return CPU_DONE;
  if (TCpuStatus w = ApiWritePointer(cpu, handleOut, module->Base); w != CPU_DONE) return w;
  SetStatus(cpu, 0);
  return CPU_DONE;
}

// LdrUnloadDll and LdrDisableThreadCalloutsForDll work on the loader's data
// in guest memory, in their own guest routines of the emulated ntdll; these
// handlers answer the trapping stubs through which other images' built-in
// code calls them (kernel32's FreeLibrary and DisableThreadLibraryCalls).
// The stub's frame is taken off and the routine continues the call with
// the caller's stack as the call left it.
TCpuStatus Api_LdrUnloadDll(TCpuContext* cpu, std::uint64_t*) { return ApiContinueInNtdll(cpu, "LdrUnloadDll"); }
TCpuStatus Api_LdrDisableThreadCalloutsForDll(TCpuContext* cpu, std::uint64_t*) {
  return ApiContinueInNtdll(cpu, "LdrDisableThreadCalloutsForDll");
}

// ---------------------------------------------------------------------------
// Module handles and names.

TCpuStatus Api_LdrGetDllHandle(TCpuContext* cpu, std::uint64_t* a) {
  const std::uint64_t handleOut = ApiPointerArgument(cpu, a[3]);
  const TDllName name = CaptureDllName(cpu, a[2]);
  if (name.Fault != CPU_DONE) return name.Fault;
  if (name.Answer != 0) {
    SetStatus(cpu, name.Answer);
    return CPU_DONE;
  }
  std::uint64_t base = 0;
  if (name.Text[0]) base = EmuGetModuleBase(cpu, name.Text, nullptr);
  if (TCpuStatus w = ApiWritePointer(cpu, handleOut, base); w != CPU_DONE) return w;
  SetStatus(cpu, base ? 0 : STATUS_DLL_NOT_FOUND);
  return CPU_DONE;
}

TCpuStatus ApiGetModuleHandle(TCpuContext* cpu, std::uint64_t name, std::uint8_t mode) {
  name = ApiPointerArgument(cpu, name);
  TEmuProcess* p = ApiCallerProcess(cpu);
  std::uint64_t base = 0;
  TEmuModule* record = nullptr;
  if (name) {
    char buffer[kNameBytes + 4];
    if (TCpuStatus st = ReadName(cpu, mode, name, buffer, kNameBytes); st != CPU_DONE) return st;
    const bool fullPath = buffer[0] && buffer[1] == ':' && buffer[2] == '\\';
    if (!std::strchr(fullPath ? std::strrchr(buffer, '\\') : buffer, '.')) std::strcat(buffer, ".dll");
    record = EmuFindModule(p, buffer, !fullPath);
  } else {
    if (p && p->PebAddress) base = ApiPebImageBase(cpu);
    else record = ModuleByHandle(p, 0);
  }
  if (record && record->LoadCount != 0) {
    if (record->LoaderEntry) {
      std::uint64_t entryBase = 0;
      if (ApiReadPointer(cpu, record->LoaderEntry + (ApiIs64(cpu) ? 48 : 24), &entryBase) == CPU_DONE)
        record->Base = entryBase;
    }
    base = record->Base;
  }
  if (!base) return ApiFailWin32(cpu, STATUS_DLL_NOT_FOUND);
  cpu->Gpr[CPU_RAX] = base;
  return CPU_DONE;
}

TCpuStatus Api_GetModuleHandleA(TCpuContext* cpu, std::uint64_t* a) { return ApiGetModuleHandle(cpu, a[0], EMU_STR_NARROW); }
TCpuStatus Api_GetModuleHandleW(TCpuContext* cpu, std::uint64_t* a) { return ApiGetModuleHandle(cpu, a[0], EMU_STR_WIDE_TO_NARROW); }

TCpuStatus ApiGetModuleHandleEx(TCpuContext* cpu, const std::uint64_t* a, std::uint8_t mode) {
  const auto flags = std::uint32_t(a[0]);
  const std::uint64_t name = ApiPointerArgument(cpu, a[1]);
  const std::uint64_t out = ApiPointerArgument(cpu, a[2]);
  if ((flags & 0x3) == 0x3) {
    ApiSetLastStatus(cpu, std::uint32_t(STATUS_INVALID_PARAMETER_1));
    if (TCpuStatus w = ApiWritePointer(cpu, out, 0); w != CPU_DONE) return w;
    cpu->Gpr[CPU_RAX] = 0;
    return CPU_DONE;
  }
  if (!out) return ApiFailWin32(cpu, STATUS_INVALID_PARAMETER_2);
  if (TCpuStatus w = ApiWritePointer(cpu, out, 0); w != CPU_DONE) return w;
  std::uint64_t base = 0;
  TEmuModule* record = nullptr;
  if (flags & 0x4) {
    record = ModuleByHandle(ApiCallerProcess(cpu), name);
    if (!record || record->LoadCount == 0) return ApiFailWin32(cpu, STATUS_DLL_NOT_FOUND);
    base = record->Base;
  } else {
    char buffer[kNameBytes];
    const char* n = nullptr;
    if (name) {
      if (TCpuStatus st = ReadName(cpu, mode, name, buffer, sizeof buffer); st != CPU_DONE) return st;
      n = buffer;
    }
    base = EmuGetModuleBase(cpu, n, &record);
  }
  if (record) {
    if (TCpuStatus w = ApiWritePointer(cpu, out, base); w != CPU_DONE) return w;
    if (!(flags & 0x2) && record->LoadCount < 0xFFFF) ++record->LoadCount;
    if (flags & 0x1) record->LoadCount = 0xFFFF;
  }
  if (!base) return ApiFailWin32(cpu, STATUS_DLL_NOT_FOUND);
  cpu->Gpr[CPU_RAX] = 1;
  return CPU_DONE;
}

TCpuStatus Api_GetModuleHandleExA(TCpuContext* cpu, std::uint64_t* a) { return ApiGetModuleHandleEx(cpu, a, EMU_STR_NARROW); }
TCpuStatus Api_GetModuleHandleExW(TCpuContext* cpu, std::uint64_t* a) { return ApiGetModuleHandleEx(cpu, a, EMU_STR_WIDE_TO_NARROW); }

TCpuStatus ApiGetModuleFileName(TCpuContext* cpu, const std::uint64_t* a, std::uint8_t mode) {
  const std::uint64_t handle = ApiPointerArgument(cpu, a[0]);
  const std::uint64_t buffer = ApiPointerArgument(cpu, a[1]);
  const auto size = std::uint32_t(a[2]);
  TEmuProcess* p = ApiCallerProcess(cpu);
  TEmuModule* record = ModuleByHandle(p, handle);
  if (!record && handle && handle == ApiPebImageBase(cpu)) record = ModuleByHandle(p, 0);
  if (!record) {
    cpu->Gpr[CPU_RAX] = 0;
    return CPU_DONE;
  }
  if (size == 0) {
    ApiSetLastError(cpu, 122);
    cpu->Gpr[CPU_RAX] = 0;
    return CPU_DONE;
  }
  const std::uint32_t pathLength = std::uint32_t(strnlen(record->FullPath, EMU_MODULE_PATH - 1));
  std::uint32_t count = pathLength + 1;
  const bool cut = size < count;
  if (cut) count = size;
  char text[EMU_MODULE_PATH];
  std::memcpy(text, record->FullPath, count - 1);
  text[count - 1] = 0;
  if (mode == EMU_STR_NARROW) {
    if (TCpuStatus w = EmuWriteGuestMemory(cpu, buffer, count, text); w != CPU_DONE) return w;
  } else {
    std::uint8_t wide[2 * EMU_MODULE_PATH];
    for (std::uint32_t i = 0; i < count; ++i) {
      wide[2 * i] = std::uint8_t(text[i]);
      wide[2 * i + 1] = 0;
    }
    if (TCpuStatus w = EmuWriteGuestMemory(cpu, buffer, 2ULL * count, wide); w != CPU_DONE) return w;
  }
  cpu->Gpr[CPU_RAX] = cut ? size : count - 1;
  return CPU_DONE;
}

TCpuStatus Api_GetModuleFileNameA(TCpuContext* cpu, std::uint64_t* a) { return ApiGetModuleFileName(cpu, a, EMU_STR_NARROW); }
TCpuStatus Api_GetModuleFileNameW(TCpuContext* cpu, std::uint64_t* a) { return ApiGetModuleFileName(cpu, a, EMU_STR_WIDE); }

// ---------------------------------------------------------------------------
// Export addresses.

TCpuStatus Api_GetProcAddress(TCpuContext* cpu, std::uint64_t* a) {
  const std::uint64_t handle = ApiPointerArgument(cpu, a[0]);
  const std::uint64_t procName = ApiPointerArgument(cpu, a[1]);
  TEmuProcess* p = ApiCallerProcess(cpu);
  cpu->Rflags |= 0x40;
  if (p && p->ModuleCount > 1 && p->Modules) cpu->Gpr[CPU_RCX] = p->Modules[1].Base;
  if (!procName) {
    cpu->Gpr[CPU_RCX] = 0;
    return ApiFailWin32(cpu, STATUS_INVALID_PARAMETER);
  }
  TEmuModule* record = ModuleByHandle(p, handle);
  if (!record || record->LoadCount == 0) return ApiFailWin32(cpu, STATUS_DLL_NOT_FOUND);
  if (!(record->Flags & EMU_MOD_VIEW_MAPPED)) return ApiFailWin32(cpu, STATUS_PROCEDURE_NOT_FOUND);
  std::uint64_t address = 0;
  NTSTATUS failure = 0;
  if (procName < 0x10000) {
    address = LookUpExport(cpu, record, nullptr, std::uint32_t(procName));
    failure = STATUS_ORDINAL_NOT_FOUND;
  } else {
    char name[kProcNameBytes];
    if (TCpuStatus st = ReadName(cpu, EMU_STR_NARROW, procName, name, sizeof name); st != CPU_DONE) return st;
    if (name[0]) address = LookUpExport(cpu, record, name, 0);
    failure = STATUS_ENTRYPOINT_NOT_FOUND;
  }
  cpu->Gpr[CPU_RAX] = address;
  cpu->Gpr[CPU_RCX] = address;
  if (!address) {
    ApiSetLastStatus(cpu, std::uint32_t(failure));
    return CPU_DONE;
  }
  cpu->Rflags &= ~std::uint64_t(0x40);
  QueueProcAddress(cpu);
  return CPU_DONE;
}

TCpuStatus Api_LdrGetProcedureAddress(TCpuContext* cpu, std::uint64_t* a) {
  const std::uint64_t handle = ApiPointerArgument(cpu, a[0]);
  const std::uint64_t nameAddress = ApiPointerArgument(cpu, a[1]);
  const auto ordinal = std::uint32_t(a[2]);
  const std::uint64_t out = ApiPointerArgument(cpu, a[3]);
  auto answer = [cpu](NTSTATUS st) {
    cpu->Gpr[CPU_RAX] = std::uint32_t(st);
    cpu->Gpr[CPU_RCX] = std::uint64_t(std::int64_t(st));
    return CPU_DONE;
  };
  if (!nameAddress && ordinal == 0) return answer(STATUS_INVALID_PARAMETER);
  TEmuModule* record = ModuleByHandle(ApiCallerProcess(cpu), handle);
  if (!record || record->LoadCount == 0) return answer(STATUS_DLL_NOT_FOUND);
  if (!(record->Flags & EMU_MOD_VIEW_MAPPED)) return answer(STATUS_PROCEDURE_NOT_FOUND);
  std::uint64_t address = 0;
  if (nameAddress) {
    TEmuStringCapture capture{};
    const NTSTATUS st = EmuCaptureGuestCountedString(cpu, nameAddress, &capture);
    if (st != 0) {
      EmuFreeStringCapture(&capture);
      return answer(st);
    }
    char name[kProcNameBytes];
    const std::uint32_t n = capture.Length < sizeof name - 1 ? capture.Length : sizeof name - 1;
    if (n && capture.Buffer) std::memcpy(name, reinterpret_cast<const char*>(capture.Buffer), n);
    name[n] = 0;
    EmuFreeStringCapture(&capture);
    if (name[0]) address = LookUpExport(cpu, record, name, 0);
  } else {
    if (ordinal > 0xFFFF) return answer(STATUS_INVALID_PARAMETER);
    address = LookUpExport(cpu, record, nullptr, ordinal & 0xFFFF);
  }
  if (!address) return answer(STATUS_ENTRYPOINT_NOT_FOUND);
  if (TCpuStatus w = ApiWritePointer(cpu, out, address); w != CPU_DONE) return w;
  QueueProcAddress(cpu);
  return answer(0);
}
