// Loading modules by name or slot (search path, the universal dummy DLL for
// names that are nowhere, the emulated DLLs' dependencies), the guest's
// loader entries and lists, starting a process's loader and the start-up of
// its main image, and TLS callback lists.
#include "machine/images/loader.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "machine/memory/guest_blocks.h"
#include "machine/memory/guest_memory.h"
#include "machine/memory/heap.h"
#include "machine/images/image.h"
#include "machine/images/module.h"
#include "machine/processes/process.h"
#include "machine/memory/section.h"
#include "machine/files/vfs.h"
#include "machine/files/content_store.h"

// Row 0 serves 32-bit processes and row 1 64-bit ones, picked by Is64Bit wherever an entry is
// built, read or unlinked. The values are byte offsets in guest memory, so a wrong number makes
// the guest read another field without any error here.
const TEmuLoaderEntryLayout EmuLoaderEntryLayout[2] = {
    {0x08, 0x10, 0x18, 0x1C, 0x20, 0x24, 0x2C, 0x34, 0x38, 0x3A, 0x3C, 0x68, 0x0C, 0x14, 0x1C},
    {0x10, 0x20, 0x30, 0x38, 0x40, 0x48, 0x58, 0x68, 0x6C, 0x6E, 0x70, 0xC0, 0x10, 0x20, 0x30},
};

namespace {

// Dependencies of the emulated DLLs by slot; every other DLL loads the
// common set (kDefaultDependencies).
enum : std::uint8_t {
  // The numbering starts at 1 so that zero can pad a row and end a list. It must follow the order
  // of EmuEmulatedDllNames, because LoadModule names a slot with index slot - 1: S_KERNEL32 is 2
  // and takes the name at index 1.
  S_NTDLL = 1, S_KERNEL32, S_ADVAPI32, S_USER32, S_GDI32, S_WS2_32, S_WSOCK32, S_SHELL32,
  S_MSVCRT, S_CRTDLL, S_MSVCR70, S_MSVCR71, S_MSVCR80, S_MSVCR90, S_URLMON, S_WININET,
  S_OLEAUT32, S_SHLWAPI, S_PSAPI, S_WINMM, S_OLE32, S_RPCRT4, S_VERSION, S_COMCTL32,
  S_COMDLG32, S_NETAPI32, S_SFC, S_SFC_OS, S_IPHLPAPI, S_ICMP, S_LZ32, S_IMAGEHLP,
  S_CRYPT32, S_WINSTA, S_RASAPI32, S_MPR, S_WINHTTP, S_MSVCP90, S_MSVCP80, S_MSVCP71,
  S_MSVCP70, S_MSVCP60, S_MSVBVM60, S_WTSAPI32, S_ADVPACK, S_SETUPAPI, S_DNSAPI, S_SHFOLDER,
};

// One row gives the same dependency list to up to eight DLLs. Unused places in Slots stay zero,
// and List must keep at least one zero after its last slot, since EmuLoadDependencies walks it
// until it meets one.
struct TDependencyRow {
  std::uint8_t Slots[8];
  std::uint8_t List[12];  // zero-ended
};

// A list is loaded from left to right. USER32 and GDI32 name each other, so the rows do not form a
// tree: recursion has to end at a slot that already has a load count, or at the depth limit in
// EmuLoadModule.
const TDependencyRow kDependencies[] = {
    {{S_KERNEL32}, {S_NTDLL}},
    {{S_ADVAPI32, S_MSVCRT, S_CRTDLL, S_MSVCR70, S_MSVCR71, S_MSVCR80, S_MSVCR90, S_RPCRT4},
     {S_KERNEL32, S_NTDLL}},
    {{S_VERSION, S_LZ32, S_IMAGEHLP, S_SFC}, {S_KERNEL32, S_NTDLL}},
    {{S_USER32}, {S_GDI32, S_KERNEL32, S_NTDLL}},
    {{S_GDI32}, {S_USER32, S_KERNEL32, S_NTDLL}},
    {{S_WS2_32, S_SHELL32, S_SHFOLDER}, {S_USER32, S_ADVAPI32, S_KERNEL32, S_NTDLL}},
    {{S_WSOCK32}, {S_WS2_32}},
    {{S_WININET}, {S_WS2_32, S_SHELL32, S_USER32, S_ADVAPI32, S_KERNEL32, S_NTDLL}},
    {{S_OLEAUT32, S_SHLWAPI, S_COMCTL32, S_CRYPT32, S_MPR},
     {S_USER32, S_GDI32, S_ADVAPI32, S_KERNEL32, S_NTDLL}},
    {{S_PSAPI}, {S_IMAGEHLP, S_KERNEL32, S_NTDLL}},
    {{S_WINMM}, {S_USER32, S_ADVAPI32, S_KERNEL32, S_NTDLL, S_GDI32, S_RPCRT4}},
    {{S_NETAPI32, S_IPHLPAPI, S_RASAPI32, S_WINHTTP}, {S_ADVAPI32, S_RPCRT4, S_KERNEL32, S_NTDLL}},
    {{S_SFC_OS}, {S_SFC, S_KERNEL32, S_NTDLL}},
    {{S_ICMP}, {S_IPHLPAPI, S_ADVAPI32, S_RPCRT4, S_KERNEL32, S_NTDLL}},
    {{S_MSVCP90, S_MSVCP80, S_MSVCP71, S_MSVCP70, S_MSVCP60}, {S_MSVCRT, S_KERNEL32, S_NTDLL}},
};
// Used for a slot without a row, such as S_URLMON or S_OLE32, and for modules above the emulated
// slots. The list also names S_OLE32 itself, so a module may ask for itself here.
const std::uint8_t kDefaultDependencies[] = {S_WININET, S_WS2_32,   S_SHELL32, S_USER32,
                                             S_ADVAPI32, S_KERNEL32, S_NTDLL,   S_SHLWAPI,
                                             S_MSVCRT,  S_OLE32,    S_OLEAUT32, 0};

// Slot 0 (the main image's record) and ntdll have no dependencies, and null tells
// EmuLoadDependencies to succeed without loading anything. For other slots the first matching row
// wins, so a slot put in two rows would use the earlier one.
const std::uint8_t* DependenciesOf(std::uint32_t slot) {
  if (slot == 0 || slot == S_NTDLL) return nullptr;
  for (const TDependencyRow& row : kDependencies)
    for (std::uint8_t s : row.Slots)
      if (s && s == slot) return row.List;
  return kDefaultDependencies;
}

// Guest data is little-endian and may lie at an odd address in a buffer, so values are put
// together byte by byte instead of being read through a wider pointer.
inline std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
         (std::uint32_t(p[3]) << 24);
}
inline std::uint64_t Le64(const std::uint8_t* p) {
  return std::uint64_t(Le32(p)) | (std::uint64_t(Le32(p + 4)) << 32);
}
inline void Put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
}
inline void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
inline void Put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
// Writes 8 bytes for a 64-bit guest and 4 for a 32-bit one, where the upper half of the value is
// dropped. Callers must leave room for the width they ask for.
inline void PutPointer(std::uint8_t* p, bool is64, std::uint64_t v) {
  if (is64)
    Put64(p, v);
  else
    Put32(p, std::uint32_t(v));
}

// Goes through the processor's memory callback, so the guest's address space and page state decide
// the outcome. An answer other than CPU_DONE counts as a failed read, and the buffer should then
// not be used.
bool ReadGuest(TCpuContext* cpu, std::uint64_t address, void* buffer, std::uint64_t size) {
  return cpu->AccessMemory(cpu, CPU_ACCESS_READ, address, size, buffer, nullptr) == CPU_DONE;
}
bool WriteGuest(TCpuContext* cpu, std::uint64_t address, const void* buffer, std::uint64_t size) {
  // The cast is needed because the callback takes one non-const buffer pointer for both reads and
  // writes.
  return cpu->AccessMemory(cpu, CPU_ACCESS_WRITE, address, size, const_cast<void*>(buffer), nullptr) ==
         CPU_DONE;
}

// Folds ASCII letters only; other bytes must match exactly. Both strings must end at the same
// place, so "a.dll" and "A.DLL" are equal while "a.dll" and "a.dllx" are not.
bool EqualNoCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned ca = std::uint8_t(*a), cb = std::uint8_t(*b);
    if (ca >= 'A' && ca <= 'Z') ca += 32;
    if (cb >= 'A' && cb <= 'Z') cb += 32;
    if (ca != cb) return false;
    if (!ca) return true;
  }
}

// "X:\" or "X:/" at the start.
bool IsFullPath(const char* name) {
  // The tests run from left to right and stop at the terminator, so a name shorter than three
  // characters is not read past its end. "C:\a.dll" passes; "C:a.dll" and "a.dll" do not.
  return name[0] && name[1] == ':' && (name[2] == '\\' || name[2] == '/');
}

// The result points into the given string and is not a copy, so callers can subtract the start of
// the path to get the folder's length. Without a separator it is the whole string; after a
// trailing separator it is empty.
const char* BaseNameOf(const char* path) {
  const char* base = path;
  for (const char* c = path; *c; ++c)
    if (*c == '\\' || *c == '/') base = c + 1;
  return base;
}

// These three statuses mean that the file is nowhere, which lets LoadModule fall back to a dummy
// DLL. Other failures are returned to the caller as they are.
bool IsSearchMiss(NTSTATUS st) {
  return st == STATUS_OBJECT_NAME_NOT_FOUND || st == STATUS_OBJECT_PATH_NOT_FOUND ||
         st == STATUS_NO_SUCH_FILE;
}

// Finds `name` along the DLL search path; the canonical path in `path`.
NTSTATUS SearchDll(TEmuProcess* process, const char* name, char* path, std::uint32_t size) {
  std::uint32_t length = 0;
  return EmuSearchPath(process, nullptr, name, ".dll", path, size, &length, nullptr);
}

TEmuVfsNode* ResolveFile(TEmuProcess* process, const char* path) {
  char canon[EMU_MAX_PATH + 8];
  // The path is normalized with WOW64 redirection before the lookup, so a redirected folder leads
  // to the file the process would really open. A path that cannot be normalized and one that leads
  // nowhere both give null.
  if (!EmuNormalizeGuestPath(process, path, EMU_PATH_REDIRECT_WOW64, canon, sizeof canon)) return nullptr;
  TEmuVfsDirectory* dir = nullptr;
  TEmuVfsNode* node = nullptr;
  if (!EmuResolveVfsPath(process->Machine, canon, &dir, &node, nullptr)) return nullptr;
  return node;
}

}  // namespace

// ---------------------------------------------------------------------------
// Loading modules.

void EmuQueueImageMappedEvent(TCpuContext* cpu, TEmuModule* module) {
  auto* process = static_cast<TEmuProcess*>(cpu->Process);
  TEmuMachineEvent* e = EmuQueueMachineEvent(process->Machine, EMU_EV_IMAGE_MAPPED);
  // When the queue gives no event the report is dropped and loading goes on; an event is not a
  // condition for a successful load.
  if (!e) return;
  e->Process = process;
  e->Thread = static_cast<TEmuThread*>(cpu->Thread);
  e->ImageInfo.Base = module->Base;
  e->ImageInfo.EntryPoint = module->EntryPoint;
  e->ImageInfo.FirstSection = module->FirstSection;
  e->ImageInfo.OwnerProcess = process;
  // The event holds a pointer to the path inside the module's record, so the record must keep its
  // text until the event has been read.
  e->ImageInfo.Path = module->FullPath;
  e->ImageInfo.ImageSize = module->ImageSize;
  e->ImageInfo.ModuleIndex = module->Slot;
  // The flags are split into bytes with the lowest first: 0x1234 becomes 34, 12, 00, 00 in
  // hexadecimal.
  for (int i = 0; i < 4; ++i) e->ImageInfo.ModuleFlags[i] = std::uint8_t(module->Flags >> (8 * i));
}

// Reports a view that the calling process mapped or changed, perhaps in another process: Process
// and Thread name the caller, OwnerProcess the process that holds the view. Base and size come
// from the view, so the event is usable even when there is no module record.
void EmuQueueModuleEvent(TCpuContext* cpu, TEmuProcess* process, const TEmuModule* module,
                         const TEmuViewReport& view, TEmuMachineEventKind kind) {
  auto* caller = static_cast<TEmuProcess*>(cpu->Process);
  TEmuMachineEvent* e = EmuQueueMachineEvent(caller->Machine, kind);
  if (!e) return;
  e->Process = caller;
  e->Thread = static_cast<TEmuThread*>(cpu->Thread);
  e->ImageInfo.Base = view.Base;
  // A view larger than 32 bits can express is reported as 0xFFFFFFFF. A plain cast would turn a
  // size of 0x100000000 into 0.
  e->ImageInfo.ImageSize = view.ViewSize > 0xFFFFFFFFu ? 0xFFFFFFFFu : std::uint32_t(view.ViewSize);
  e->ImageInfo.OwnerProcess = process;
  // The module fields are cleared first, so a view without a module record reports zeros and a
  // null path.
  e->ImageInfo.Path = nullptr;
  e->ImageInfo.EntryPoint = 0;
  e->ImageInfo.FirstSection = 0;
  e->ImageInfo.ModuleIndex = 0;
  for (int i = 0; i < 4; ++i) e->ImageInfo.ModuleFlags[i] = 0;
  if (!module) return;
  e->ImageInfo.EntryPoint = module->EntryPoint;
  e->ImageInfo.FirstSection = module->FirstSection;
  e->ImageInfo.ModuleIndex = module->Slot;
  if (kind == EMU_EV_IMAGE_MAPPED) e->ImageInfo.Path = module->FullPath;
  for (int i = 0; i < 4; ++i) e->ImageInfo.ModuleFlags[i] = std::uint8_t(module->Flags >> (8 * i));
}

// Puts the built-in "UNIDLL" image into the virtual file system under the path the missing DLL
// would have, so that LoadModule's next search finds an ordinary file. It maps nothing itself. A
// bare name "foo" in a process without redirection becomes C:\WINDOWS\system32\foo.dll.
NTSTATUS EmuCreateDummyDll(TCpuContext* cpu, const char* name, std::uint32_t loadFlags) {
  auto* process = static_cast<TEmuProcess*>(cpu->Process);
  TEmuMachine* machine = process->Machine;
  if (!name || !*name) return STATUS_INVALID_PARAMETER;
  char path[EMU_MODULE_PATH + 32];
  const bool full = IsFullPath(name);
  if (full) {
    std::snprintf(path, sizeof path, "%s", name);
  } else {
    const auto* thread = static_cast<const TEmuThread*>(cpu->Thread);
    // The current thread's mode decides the system folder; a context without a thread falls back
    // to the process's redirection setting.
    const bool wow = thread ? thread->Wow64 != 0 : process->Redirection != 0;
    std::snprintf(path, sizeof path, "%s%s",
                  wow ? "C:\\WINDOWS\\SysWOW64\\" : "C:\\WINDOWS\\system32\\", BaseNameOf(name));
  }
  std::size_t n = std::strlen(path);
  for (std::size_t i = 0; i < n; ++i)
    if (path[i] == '/') path[i] = '\\';
  // The extension is added only when the base name has no dot, so a dot in a folder name does not
  // count. The length test keeps the five copied bytes, terminator included, inside the buffer.
  if (!std::strchr(BaseNameOf(path), '.') && n + 4 < sizeof path) {
    std::memcpy(path + n, ".dll", 5);
    n += 4;
  }
  // A trailing dot means "no extension": "foo." already has a dot, so it gets no ".dll" above, and
  // here it becomes "foo".
  if (n && path[n - 1] == '.') path[--n] = 0;
  // Names on this list get no dummy, so the guest sees them as not installed. The test comes after
  // the extension was added, so a request for "SbieDll" matches "SbieDll.dll" as well.
  if (!(loadFlags & EMU_LOAD_SKIP_BLOCKED_NAMES)) {
    static const char* const kBlocked[] = {"vmcheck.dll", "SbieDll.dll", "api_log.dll", "dir_watch.dll"};
    const char* compared = full ? path : BaseNameOf(path);
    for (const char* b : kBlocked)
      if (EqualNoCase(compared, b)) return STATUS_NO_SUCH_FILE;
  }
  const void* content = nullptr;
  std::uint32_t length = 0;
  const bool is64 = process->Is64Bit;
  // The image is chosen by the process's bitness, since a DLL of the other width could not be
  // loaded into it. A machine without built-in images has no dummy to offer, and the name stays
  // missing.
  if (!machine->BuiltinImages || !machine->BuiltinImages("UNIDLL", is64, &content, &length) || !content)
    return STATUS_NO_SUCH_FILE;
  char canon[EMU_MAX_PATH + 8];
  if (!EmuNormalizeGuestPath(process, path, EMU_PATH_REDIRECT_WOW64, canon, sizeof canon))
    return STATUS_OBJECT_PATH_INVALID;
  return EmuCreateVfsMemoryFile(machine, canon, nullptr, content, length, length,
                                EMU_VFS_READ_ONLY_CONTENT);
}

// Loads the listed DLLs by slot, in order, and stops at the first failure. Dependencies loaded
// before that failure stay loaded; nothing is rolled back here.
NTSTATUS EmuLoadDependencies(TCpuContext* cpu, std::uint32_t moduleFlags, std::uint32_t slot) {
  const std::uint8_t* list = DependenciesOf(slot);
  if (!list) return 0;
  // Dependencies newly loaded for a pinned module are pinned too, so that they cannot go away
  // while it stays.
  const std::uint32_t flags = EMU_LOAD_DEPENDENCY | (moduleFlags & EMU_MOD_PINNED);
  for (; *list; ++list) {
    const NTSTATUS st = EmuLoadModule(cpu, nullptr, *list, flags, nullptr, nullptr);
    if (st != 0) return st;
  }
  return 0;
}

namespace {
NTSTATUS LoadModule(TCpuContext* cpu, const char* name, std::uint32_t slot, std::uint32_t loadFlags,
                    TEmuModule** moduleOut, bool* resolvedOut);
}  // namespace

// Wraps LoadModule with the nesting limit. The outputs are cleared before the limit is tested, so
// a refused call leaves no stale module pointer with the caller.
NTSTATUS EmuLoadModule(TCpuContext* cpu, const char* name, std::uint32_t slot,
                       std::uint32_t loadFlags, TEmuModule** moduleOut, bool* resolvedOut) {
  if (moduleOut) *moduleOut = nullptr;
  if (resolvedOut) *resolvedOut = false;
  auto* process = static_cast<TEmuProcess*>(cpu->Process);
  if (process->LoadDepth >= EMU_MAX_LOAD_DEPTH) return STATUS_INSUFFICIENT_RESOURCES;
  // The depth is counted per process, so loads nested through dependencies add up. LoadModule has
  // many returns; counting around this single call keeps the counter balanced whichever one it
  // takes.
  ++process->LoadDepth;
  const NTSTATUS st = LoadModule(cpu, name, slot, loadFlags, moduleOut, resolvedOut);
  --process->LoadDepth;
  return st;
}

namespace {

// A slot request that is already loaded is answered at once. Otherwise the name is looked up among
// the loaded modules, then on the search path, and as a last resort as a new dummy DLL. A file
// found this way gets a record and is mapped; only after that succeeds are the load count raised
// and the outputs set.
NTSTATUS LoadModule(TCpuContext* cpu, const char* name, std::uint32_t slot, std::uint32_t loadFlags,
                    TEmuModule** moduleOut, bool* resolvedOut) {
  auto* process = static_cast<TEmuProcess*>(cpu->Process);
  char slotName[32];
  if (loadFlags & EMU_MOD_BY_SLOT) {
    // Slot 0 is the main image and cannot be loaded this way. The upper limit keeps both the
    // record index and the index slot - 1 into the name table in range.
    if (slot == 0 || slot > EMU_EMULATED_DLLS) return STATUS_INVALID_PARAMETER;
    if (process->Modules && process->Modules[slot].LoadCount) {
      TEmuModule* m = &process->Modules[slot];
      // A count of 0xFFFF marks a pinned module and is left as it is; raising it would wrap the
      // 16-bit value to 0, which means "not loaded".
      if (m->LoadCount != 0xFFFF) ++m->LoadCount;
      if (moduleOut) *moduleOut = m;
      if (resolvedOut) *resolvedOut = true;
      return 0;
    }
    // From here a slot request continues as a request for a file name, but it skips the lookup
    // among loaded modules, because its record was just seen to have no load count.
    std::snprintf(slotName, sizeof slotName, "%s.dll", EmuEmulatedDllNames[slot - 1]);
    name = slotName;
  }
  if (!name || !*name) return STATUS_INVALID_PARAMETER;
  TEmuModule* m = nullptr;
  bool isNew = false;
  bool dummyMade = false;
  if (!(loadFlags & EMU_MOD_BY_SLOT)) {
    m = EmuFindModule(process, name, !IsFullPath(name));
    if (m && !m->LoadCount) m = nullptr;  // a record not yet (or no longer) loaded
  }
  if (!m) {
    char found[EMU_MAX_PATH + 8];
    NTSTATUS st = SearchDll(process, name, found, sizeof found);
    if (IsSearchMiss(st)) {
      // When a full path is missing but its base name is found on the search path, the miss is
      // returned and no dummy is made. A request for D:\x\kernel32.dll thus fails while system32
      // holds a kernel32.dll.
      if (IsFullPath(name)) {
        char other[EMU_MAX_PATH + 8];
        if (SearchDll(process, BaseNameOf(name), other, sizeof other) == 0) return st;
      }
      st = EmuCreateDummyDll(cpu, name, loadFlags);
      if (st != 0) return st;
      dummyMade = true;
      // Searching again fills `found` with the path under which the new dummy is really found,
      // which the steps below use to open the file and name the record.
      st = SearchDll(process, name, found, sizeof found);
    }
    if (st != 0) return st;
    TEmuVfsNode* node = ResolveFile(process, found);
    if (!node) return STATUS_OBJECT_PATH_INVALID;
    if (!node->Content) return STATUS_UNSUCCESSFUL;
    bool already = false;
    // Remembered so that a failed mapping can tell a record appended by this call from one that
    // was there before.
    const std::uint32_t countBefore = process->ModuleCount;
    m = EmuFindOrAllocModule(process, found, &already);
    if (m && already && (loadFlags & EMU_MOD_DLL_SAMPLE) && m->LoadCount) {
      // A DLL sample that collides with a loaded module gets a record of
      // its own under another name; the bytes are still the sample's.
      char other[EMU_MAX_PATH + 16];
      // The precision prints just the folder part: C:\a\x.dll gives C:\a\wbxo001.dll. This made-up
      // path serves to get a separate record and is then replaced by the real one.
      std::snprintf(other, sizeof other, "%.*swbxo001.dll", int(BaseNameOf(found) - found), found);
      m = EmuFindOrAllocModule(process, other, &already);
      if (m && !already) {
        std::snprintf(m->FullPath, sizeof m->FullPath, "%s", found);
        // BaseName points into the record's own FullPath, so it has to be set again once that text
        // has been replaced.
        m->BaseName = BaseNameOf(m->FullPath);
      }
    }
    if (!m) return STATUS_INSUFFICIENT_RESOURCES;
    // A known record whose view is not mapped is treated like a new one, for example after an
    // earlier load of it failed or was undone.
    if (!already || !(m->Flags & EMU_MOD_VIEW_MAPPED)) {
      isNew = true;
      m->Flags |= loadFlags;  // a new record takes the load flags
      if (!m->Rows) m->RowCapacity = m->RowCount = 0;
    }
    // A record flagged as a data file is mapped again even if it has a view already; other modules
    // with a view skip straight to the counting.
    if (isNew || (m->Flags & EMU_MOD_DATA_FILE)) {
      // Remembered so that the clean-up below removes only a loader entry made by this call, not
      // one the guest already had.
      const bool hadEntry = m->LoaderEntry != 0;
      st = EmuMapModuleImage(cpu, m, loadFlags | EMU_MOD_DLL);
      if (st != 0) {
        // So does a loader entry made on the way: the guest's lists never
        // name a module that is not there.
        if (!hadEntry) EmuRemoveLoaderEntry(cpu, m);
        // A view mapped before a later step failed goes with the record.
        if (m->Flags & EMU_MOD_VIEW_MAPPED) {
          if (TEmuSectionView* v = EmuFindSectionView(process, m->Base)) EmuUnmapViewOfSection(process, v);
          m->Flags &= ~EMU_MOD_VIEW_MAPPED;
        }
        // The module count may shrink only when this record is the last one, lies above the
        // emulated slots and was appended by this call. Slots are indexes into the array, so
        // dropping a record elsewhere would leave later modules outside the count. It is worked
        // out before the release, while the record still holds its slot.
        const bool last = m->Slot > EMU_EMULATED_DLLS && m->Slot + 1 == process->ModuleCount &&
                          process->ModuleCount > countBefore;
        EmuReleaseModule(process, m, m->Slot <= EMU_EMULATED_DLLS && m->Slot != 0);
        if (last) --process->ModuleCount;
        return st;
      }
    }
    // Runs for the first load alone, so a module loaded twice is reported as mapped once.
    if (m->LoadCount == 0) {
      if (node->Flags & EMU_VFS_ATTACHED_STREAM) m->Flags |= EMU_MOD_SYSTEM_FILE;
      if (node->Flags & 0x119) m->Flags |= EMU_MOD_NODE_TOUCHED;
      if (dummyMade) m->Flags |= EMU_MOD_DUMMY;
      EmuQueueImageMappedEvent(cpu, m);
    }
  }
  if (m->Flags & EMU_MOD_PINNED) {
    m->LoadCount = 0xFFFF;
  } else if (m->LoadCount != 0xFFFF) {
    // On a first load the count is still 0 and the guest's entry already holds its starting value
    // from EmuBuildLoaderEntry, so the guest's copy is raised from the second load on. After the
    // loader has started, the first load gives 1 and 1, the second 2 and 2.
    if (m->LoadCount && m->LoaderEntry) {
      const std::uint64_t at = m->LoaderEntry + EmuLoaderEntryLayout[process->Is64Bit ? 1 : 0].LoadCount;
      std::uint8_t b[2];
      if (ReadGuest(cpu, at, b, 2)) {
        const std::uint32_t count = std::uint32_t(b[0] | (b[1] << 8));
        // The guest's own count can be pinned even when the record's is not: entries built before
        // the loader started hold 0xFFFF. Adding 1 would wrap that to 0.
        if (count != 0xFFFF) {
          Put16(b, count + 1);
          WriteGuest(cpu, at, b, 2);
        }
      }
    }
    ++m->LoadCount;
  }
  if (moduleOut) *moduleOut = m;
  if (resolvedOut) *resolvedOut = true;
  return 0;
}

}  // namespace

// Maps the process's program into record 0, which is kept for it, without a search: the path must
// already name the file. On failure the record is released again and MainModule keeps its old
// value.
NTSTATUS EmuMapMainImage(TCpuContext* cpu, const char* path, std::uint32_t loadFlags,
                         TEmuModule** moduleOut) {
  if (moduleOut) *moduleOut = nullptr;
  auto* process = static_cast<TEmuProcess*>(cpu->Process);
  if (!path || !*path) return STATUS_INVALID_PARAMETER;
  if (!process->Modules) {
    // The record array is made with the first module.
    bool already = false;
    // Asking for a record under a made-up path makes the array as a side effect, and the record is
    // released at once. The count is then set so that slot 0 and the emulated DLLs' slots are
    // taken, leaving the slots above them for other modules.
    TEmuModule* probe = EmuFindOrAllocModule(process, "C:\\probe.dll", &already);
    if (!probe) return STATUS_INSUFFICIENT_RESOURCES;
    EmuReleaseModule(process, probe, false);
    process->ModuleCount = EMU_EMULATED_DLLS + 1;
  }
  TEmuModule* m = &process->Modules[0];
  // Whatever an earlier image left in record 0 is released before the new path and flags are
  // written.
  EmuReleaseModule(process, m, false);
  // A path that is too long is cut so that the terminator still fits in FullPath.
  std::size_t n = strnlen(path, EMU_MODULE_PATH - 1);
  std::memcpy(m->FullPath, path, n);
  m->FullPath[n] = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (m->FullPath[i] == '/') m->FullPath[i] = '\\';
  m->BaseName = BaseNameOf(m->FullPath);
  m->Slot = 0;
  // The flags are assigned, not added, so nothing from an earlier use of the record remains.
  m->Flags = loadFlags | (process->Is64Bit ? std::uint32_t(EMU_MOD_64BIT) : 0u);
  const NTSTATUS st = EmuMapModuleImage(cpu, m, loadFlags);
  if (st != 0) {
    EmuReleaseModule(process, m, false);
    return st;
  }
  if (m->LoadCount == 0) EmuQueueImageMappedEvent(cpu, m);
  if (m->Flags & EMU_MOD_PINNED)
    m->LoadCount = 0xFFFF;
  else if (m->LoadCount != 0xFFFF)
    ++m->LoadCount;
  process->MainModule = m;
  if (moduleOut) *moduleOut = m;
  return 0;
}

// A null name asks for the main image; other names need a record with a load count. Zero means
// "not loaded" or an unreadable PEB. The address comes from guest memory where possible, so a
// value the program itself has changed is what it gets back.
std::uint64_t EmuGetModuleBase(TCpuContext* cpu, const char* name, TEmuModule** moduleOut) {
  if (moduleOut) *moduleOut = nullptr;
  auto* process = static_cast<TEmuProcess*>(cpu->Process);
  const bool is64 = process->Is64Bit;
  if (!name) {
    std::uint8_t b[8] = {};
    // The image base is read from the PEB at 0x10 (64-bit) or 0x08 (32-bit), not from the module's
    // record.
    if (!process->PebAddress || !ReadGuest(cpu, process->PebAddress + (is64 ? 0x10 : 0x08), b, is64 ? 8 : 4))
      return 0;
    if (moduleOut && process->Modules) *moduleOut = &process->Modules[0];
    return is64 ? Le64(b) : Le32(b);
  }
  TEmuModule* m = EmuFindModule(process, name, !IsFullPath(name));
  if (!m || !m->LoadCount) return 0;
  if (m->LoaderEntry) {
    std::uint8_t b[8] = {};
    const std::uint64_t at = m->LoaderEntry + EmuLoaderEntryLayout[is64 ? 1 : 0].DllBase;
    // A base read from the guest's loader entry also replaces the one in the record, so later
    // users of the record see it too. If the entry cannot be read, the recorded base stands.
    if (ReadGuest(cpu, at, b, is64 ? 8 : 4)) m->Base = is64 ? Le64(b) : Le32(b);
  }
  if (moduleOut) *moduleOut = m;
  return m->Base;
}

// ---------------------------------------------------------------------------
// Loader entries and the guest's lists.

namespace {

// Inserts at the tail of a circular list whose nodes hold the forward link first and the backward
// link one pointer later. With head H and last node A, adding E gives A -> E -> H forward and H ->
// E -> A backward. False means a fault; writes done before it stay.
bool AppendGuestListEntry(TCpuContext* cpu, std::uint64_t head, std::uint64_t entry, bool is64) {
  const unsigned w = is64 ? 8 : 4;
  std::uint8_t h[16], e[16];
  if (!ReadGuest(cpu, head, h, 2 * w) || !ReadGuest(cpu, entry, e, 2 * w)) return false;
  auto get = [&](const std::uint8_t* p) { return is64 ? Le64(p) : std::uint64_t(Le32(p)); };
  const std::uint64_t last = get(h + w);
  // In an empty list the head is also the last node. The general path would hold two copies of it,
  // and writing the head last would put its old forward link back over the new one.
  if (last == head) {
    PutPointer(h, is64, entry);
    PutPointer(h + w, is64, entry);
    PutPointer(e, is64, head);
    PutPointer(e + w, is64, head);
    return WriteGuest(cpu, entry, e, 2 * w) && WriteGuest(cpu, head, h, 2 * w);
  }
  std::uint8_t l[16];
  if (!ReadGuest(cpu, last, l, 2 * w)) return false;
  PutPointer(l, is64, entry);
  PutPointer(h + w, is64, entry);
  PutPointer(e, is64, head);
  PutPointer(e + w, is64, last);
  return WriteGuest(cpu, last, l, 2 * w) && WriteGuest(cpu, entry, e, 2 * w) &&
         WriteGuest(cpu, head, h, 2 * w);
}

// Links the neighbours of `links` to each other; an entry that points at
// itself is in no list. A fault stops it.
void RemoveGuestListEntry(TCpuContext* cpu, std::uint64_t links, bool is64) {
  const unsigned w = is64 ? 8 : 4;
  std::uint8_t e[16], n[16], p[16];
  if (!ReadGuest(cpu, links, e, 2 * w)) return;
  auto get = [&](const std::uint8_t* b) { return is64 ? Le64(b) : std::uint64_t(Le32(b)); };
  const std::uint64_t next = get(e), previous = get(e + w);
  // EmuBuildLoaderEntry makes new links point at themselves, so an entry that was not added to a
  // list is left alone here.
  if (next == links || previous == links) return;
  if (!ReadGuest(cpu, previous, p, 2 * w) || !ReadGuest(cpu, next, n, 2 * w)) return;
  PutPointer(p, is64, next);
  if (!WriteGuest(cpu, previous, p, 2 * w)) return;
  // `n` was read before the write above. Without this copy, writing it back would restore the old
  // forward link of the node both buffers stand for.
  if (next == previous) std::memcpy(n, p, 2 * w);  // a list of two: one node
  PutPointer(n + w, is64, previous);
  WriteGuest(cpu, next, n, 2 * w);
}

}  // namespace

// Takes the module out of the guest's lists and frees its entry. The unlinking must come first,
// because the links are read from the heap block that is then freed. Without an entry it does
// nothing, so calling it twice is harmless.
void EmuRemoveLoaderEntry(TCpuContext* cpu, TEmuModule* module) {
  auto* process = static_cast<TEmuProcess*>(cpu->Process);
  const std::uint64_t entry = module->LoaderEntry;
  if (!entry) return;
  const bool is64 = process->Is64Bit;
  const TEmuLoaderEntryLayout& l = EmuLoaderEntryLayout[is64 ? 1 : 0];
  RemoveGuestListEntry(cpu, entry, is64);
  RemoveGuestListEntry(cpu, entry + l.InMemoryOrderLinks, is64);
  // The main image is not put in the initialization order list when its entry is built, so there
  // is nothing to unlink for slot 0.
  if (module->Slot != 0) RemoveGuestListEntry(cpu, entry + l.InInitializationOrderLinks, is64);
  if (process->DefaultHeap) EmuFreeHeap(process, process->DefaultHeap, entry);
  module->LoaderEntry = 0;
}

bool EmuAppendGuestListEntry32(TCpuContext* cpu, std::uint64_t head, std::uint64_t entry) {
  return AppendGuestListEntry(cpu, head, entry, false);
}
bool EmuAppendGuestListEntry64(TCpuContext* cpu, std::uint64_t head, std::uint64_t entry) {
  return AppendGuestListEntry(cpu, head, entry, true);
}

// Builds the whole entry in a host buffer, writes it to a block of the guest's heap in one go and
// then links it into the lists. BaseName must point into FullPath, because its offset there is
// used to place the short name.
NTSTATUS EmuBuildLoaderEntry(TCpuContext* cpu, TEmuModule* module, std::uint32_t loaderFlags) {
  auto* process = static_cast<TEmuProcess*>(cpu->Process);
  const bool is64 = process->Is64Bit;
  const TEmuLoaderEntryLayout& l = EmuLoaderEntryLayout[is64 ? 1 : 0];
  const std::uint32_t characters = std::uint32_t(strnlen(module->FullPath, EMU_MODULE_PATH - 1));
  // The path's text follows the fixed fields, two bytes a character plus a two-byte terminator:
  // C:\a.dll has 8 characters and adds 18 bytes.
  const std::uint32_t size = l.Text + 2 * characters + 2;
  // Both are made by EmuStartProcessLoader. Modules mapped before that cannot have an entry yet
  // and get one there.
  if (!process->DefaultHeap || !process->LoaderData) return STATUS_INSUFFICIENT_RESOURCES;
  const std::uint64_t entry = EmuAllocateHeap(process, process->DefaultHeap, size, 0x8);
  if (!entry) return STATUS_INSUFFICIENT_RESOURCES;
  std::vector<std::uint8_t> b(size, 0);
  const bool mainImage = module->Slot == 0;
  // Links start out pointing at themselves, which RemoveGuestListEntry reads as "in no list".
  PutPointer(&b[0], is64, entry);
  PutPointer(&b[is64 ? 8 : 4], is64, entry);
  PutPointer(&b[l.InMemoryOrderLinks], is64, entry + l.InMemoryOrderLinks);
  PutPointer(&b[l.InMemoryOrderLinks + (is64 ? 8 : 4)], is64, entry + l.InMemoryOrderLinks);
  if (!mainImage) {
    PutPointer(&b[l.InInitializationOrderLinks], is64, entry + l.InInitializationOrderLinks);
    PutPointer(&b[l.InInitializationOrderLinks + (is64 ? 8 : 4)], is64,
               entry + l.InInitializationOrderLinks);
  }
  PutPointer(&b[l.DllBase], is64, module->Base);
  // A DLL loaded as data must not be run, so its entry shows no entry point.
  PutPointer(&b[l.EntryPoint], is64, (module->Flags & EMU_MOD_DATA_FILE) ? 0 : module->EntryPoint);
  Put32(&b[l.SizeOfImage], module->ImageSize);
  const std::uint64_t text = entry + l.Text;
  const std::uint32_t baseOffset = std::uint32_t(module->BaseName - module->FullPath);
  const std::uint32_t bytes = 2 * characters;
  // The length leaves out the terminator and the maximum length includes it: 16 and 18 bytes for
  // C:\a.dll.
  Put16(&b[l.FullDllName], bytes);
  Put16(&b[l.FullDllName + 2], bytes + 2);
  PutPointer(&b[l.FullDllName + (is64 ? 8 : 4)], is64, text);
  // The short name has no text of its own but points into the full path: for C:\a.dll the offset
  // is 3, so it is 10 bytes long and starts 6 bytes into the text. The inner test keeps the
  // subtraction from wrapping when the offset exceeds the length.
  const std::uint32_t baseBytes = 2 * (characters - (baseOffset <= characters ? baseOffset : characters));
  Put16(&b[l.BaseDllName], baseBytes);
  Put16(&b[l.BaseDllName + 2], baseBytes + 2);
  PutPointer(&b[l.BaseDllName + (is64 ? 8 : 4)], is64, text + 2 * std::uint64_t(baseOffset));
  std::uint32_t flags = loaderFlags;
  if (module->Flags & EMU_MOD_DLL) flags |= EMU_LDRF_IMAGE_DLL;
  if (module->Flags & EMU_MOD_NO_ENTRY_CALL) flags |= EMU_LDRF_NO_ENTRY_CALL;
  Put32(&b[l.Flags], flags);
  // Modules present before start-up is finished are pinned in the guest's view; those loaded later
  // start at 1 and are counted.
  Put16(&b[l.LoadCount], process->LoaderStarted ? 1 : 0xFFFF);
  // Each path byte becomes a 16-bit character whose upper byte stays zero from the buffer's
  // initial fill.
  for (std::uint32_t i = 0; i < characters; ++i) b[l.Text + 2 * i] = std::uint8_t(module->FullPath[i]);
  if (!WriteGuest(cpu, entry, b.data(), size)) {
    EmuFreeHeap(process, process->DefaultHeap, entry);
    return STATUS_ACCESS_DENIED;
  }
  module->LoaderEntry = entry;
  const std::uint64_t data = process->LoaderData;
  AppendGuestListEntry(cpu, data + l.LoadOrderHead, entry, is64);
  // This list links the fields inside the entries, not their starts, so a walker has to subtract
  // the field's offset to reach the entry.
  AppendGuestListEntry(cpu, data + l.MemoryOrderHead, entry + l.InMemoryOrderLinks, is64);
  if (!mainImage)
    AppendGuestListEntry(cpu, data + l.InitializationOrderHead, entry + l.InInitializationOrderLinks, is64);
  return 0;
}

// ---------------------------------------------------------------------------
// The loader of a process.

NTSTATUS EmuStartProcessLoader(TEmuProcess* process) {
  // The order matters: loader entries need the heap and the loader data, and kernel32 comes after
  // the entries of the image and ntdll, so those stand before it in the load order list. Steps
  // that are already done are skipped. A failed kernel32 load does not end the function at once;
  // the later steps still run.
  TCpuContext* cpu = &process->CpuTemplate;
  TEmuMachine* machine = process->Machine;
  const bool native = process->Kind & EMU_PROCESS_NATIVE;
  std::uint64_t at = 0;
  // This reservation is optional: if it fails, the field keeps its value and start-up goes on.
  if (EmuAllocateVirtualMemory(process, &at, 0x20000, 0, EMU_MEM_RESERVE, EMU_PAGE_NOACCESS, 10) == 0)
    process->LoaderReservation = at;
  if (!process->DefaultHeap) {
    // Sizes from the image; an image whose sizes cannot be honoured gets a
    // small growable heap instead.
    std::uint64_t reserve = process->HeapReserve, commit = process->HeapCommit;
    if (reserve > 0x40000000ULL || commit > reserve) reserve = commit = 0;
    if (!EmuCreateHeap(process, reserve, commit, EMU_HEAP_GROWABLE) && !EmuCreateHeap(process, 0, 0x1000, 0))
      return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (!process->LoaderData) {
    const NTSTATUS st = EmuSetupLoaderData(process);
    if (st != 0) return st;
  }
  if (process->Modules) {
    // The main image and ntdll were mapped before the heap existed. Slot 0 goes first so that the
    // program itself heads the load order list.
    for (std::uint32_t slot : {0u, 1u}) {
      TEmuModule* m = &process->Modules[slot];
      if (m->Base && !m->LoaderEntry) {
        const NTSTATUS st = EmuBuildLoaderEntry(cpu, m, 0);
        if (st != 0) return st;
      }
    }
  }
  NTSTATUS result = EmuWritePeb(process);
  if (result != 0) return result;
  if (!native && !(process->StateFlags & EMU_PSF_NO_KERNEL32)) {
    // The range kept for kernel32 is given back just before it is mapped.
    const std::uint64_t kept = process->Kernel32Base;
    if (kept) EmuFreeVirtualMemory(process, kept, 0, EMU_MEM_RELEASE);
    TEmuModule* kernel32 = nullptr;
    result = EmuLoadModule(cpu, "C:\\WINDOWS\\system32\\kernel32.dll", 0, EMU_LOAD_KERNEL32, &kernel32,
                           nullptr);
    // Threads and routine addresses were set up for the range that was kept. If kernel32 landed
    // elsewhere they are moved by the difference; for a lower base the unsigned subtraction wraps,
    // and adding it wraps back to the right address.
    if (result == 0 && kernel32 && kept && kernel32->Base != kept) {
      const std::uint64_t delta = kernel32->Base - kept;
      for (TEmuThread* t : EmuListRange<TEmuThread, offsetof(TEmuThread, ProcessLinks)>(&process->Threads)) {
        if (t->State >= EMU_THREAD_ENDED) continue;
        // Only threads still standing at a start routine are moved. The comparison needs the old
        // addresses, so the routines themselves are shifted after this loop.
        if (t->Cpu.Rip == process->ProcessStartRoutine || t->Cpu.Rip == process->ThreadStartRoutine)
          t->Cpu.Rip += delta;
      }
      process->ProcessStartRoutine += delta;
      process->ThreadStartRoutine += delta;
      process->ApcDispatchRoutine += delta;
      process->CtrlRoutine += delta;
    }
    if (kernel32) process->Kernel32Base = kernel32->Base;
  }
  if (process->DllPath) {
    // The range kept for the hosted DLL since the process was built is
    // given back so that the DLL can have it.
    std::uint8_t headers[EMU_PE_HEADER_COPY];
    if (!process->Terminating &&
        EmuReadImageHeadersByPath(machine, process->DllPath, headers, nullptr) == 0) {
      // The optional header starts at byte 24, after the 4-byte signature and the 20-byte file
      // header. Its magic is 0x20B for a 64-bit image, stored as 0B 02.
      const bool pe64 = headers[24] == 0x0B && headers[25] == 0x02;
      std::uint64_t base = 0;
      // The preferred base is 8 bytes at offset 24 of the optional header in a 64-bit image and 4
      // bytes at offset 28 in a 32-bit one. It is gathered from the highest byte down: 00 00 00 10
      // gives 0x10000000.
      for (int i = pe64 ? 7 : 3; i >= 0; --i) base = (base << 8) | headers[24 + (pe64 ? 24 : 28) + i];
      if (const TEmuRegion* r = EmuFindRegion(process, base))
        if (r->Start == base && r->Purpose == 0 && !EmuFindSectionView(process, base))
          EmuFreeVirtualMemory(process, base, 0, EMU_MEM_RELEASE);
    }
    process->ImageBase = 0;
    TEmuModule* dll = nullptr;
    result = EmuLoadModule(cpu, process->DllPath, 0, EMU_LOAD_DLL_SAMPLE, &dll, nullptr);
    // The hosted DLL takes the place of the main image as the process's main module.
    if (dll) process->MainModule = dll;
  }
  if (!native) {
    if (EmuSetupStaticServerData(process) != 0) result = STATUS_DLL_INIT_FAILED;
  }
  return result;
}

// Links the main image and finishes the loader's start. Without modules, or after a first run, it
// returns success and does nothing.
NTSTATUS EmuRunImageStartup(TEmuProcess* process) {
  if (!process->Modules || process->LoaderStarted) return 0;
  TEmuModule* main = &process->Modules[0];
  if (!(main->Flags & EMU_MOD_VIEW_MAPPED)) {
    // The image's view went before the process first ran and another
    // process wrote into it (a hollowed process): what lies at the PEB's
    // image base now is linked as the main image, under the image's path.
    if (!(process->StateFlags & EMU_PSF_MEMORY_WRITTEN) || !process->ImagePath || main->Base)
      return STATUS_UNSUCCESSFUL;
    const std::size_t n = strnlen(process->ImagePath, EMU_MODULE_PATH - 1);
    std::memcpy(main->FullPath, process->ImagePath, n);
    main->FullPath[n] = 0;
    main->BaseName = BaseNameOf(main->FullPath);
    main->Slot = 0;
    main->Flags = process->Is64Bit ? std::uint32_t(EMU_MOD_64BIT) : 0u;
  }
  const NTSTATUS st = EmuLinkImage(&process->CpuTemplate, main, 0);
  // Set even when linking failed, so the start-up is not tried twice. Loader entries built during
  // the linking still see it unset and are pinned; later ones start with a count of 1.
  process->LoaderStarted = 1;
  return st;
}

// ---------------------------------------------------------------------------
// Process images.

NTSTATUS EmuReadImageHeadersByPath(TEmuMachine* machine, const char* path, std::uint8_t headers[264],
                                   std::uint32_t* nodeFlagsOut) {
  // A missing path, a folder and a deleted file all give the same "not found" status, while a file
  // without content is reported as not being an image. The node's flags are handed out even when
  // the headers turn out to be bad.
  if (nodeFlagsOut) *nodeFlagsOut = 0;
  TEmuVfsDirectory* dir = nullptr;
  TEmuVfsNode* node = nullptr;
  if (!path || !EmuResolveVfsPath(machine, path, &dir, &node, nullptr) || !node ||
      node->Type != EMU_VFS_FILE || (node->Flags & EMU_VFS_DELETED))
    return STATUS_OBJECT_NAME_NOT_FOUND;
  if (nodeFlagsOut) *nodeFlagsOut = node->Flags;
  if (!node->Content) return STATUS_INVALID_IMAGE_NOT_MZ;
  return EmuReadPeHeaders(node->Content, headers);
}

// Maps the program and then ntdll, and notes the addresses the rest of the process set-up needs.
// Neither gets a loader entry yet, as the heap does not exist; EmuStartProcessLoader adds them.
NTSTATUS EmuMapProcessImages(TEmuProcess* process, std::uint32_t mappingFlags) {
  TCpuContext* cpu = &process->CpuTemplate;
  TEmuModule* main = nullptr;
  NTSTATUS st = EmuMapMainImage(cpu, process->ImagePath, mappingFlags | 0x98, &main);
  if (st != 0) return st;
  process->ImageBase = main->Base;
  process->ImageSize = main->ImageSize;
  // The image's folder is searched first for the DLLs it loads.
  if (!process->ApplicationDirectory[0]) {
    const char* base = BaseNameOf(main->FullPath);
    const std::size_t n = std::size_t(base - main->FullPath);
    // The folder keeps its trailing separator: C:\app\x.exe gives the 7 characters of C:\app\. A
    // folder that does not fit leaves the directory empty instead of being cut to a different one.
    if (n && n < sizeof process->ApplicationDirectory) {
      std::memcpy(process->ApplicationDirectory, main->FullPath, n);
      process->ApplicationDirectory[n] = 0;
    }
  }
  TEmuModule* ntdll = nullptr;
  st = EmuLoadModule(cpu, "C:\\WINDOWS\\system32\\ntdll.dll", 0, EMU_LOAD_NTDLL, &ntdll, nullptr);
  if (st != 0) return st;
  const std::uint64_t base = ntdll->Base;
  process->NtdllBase = base;
  // These are fixed offsets into the emulated ntdll image, not looked up in its export directory,
  // so they must change together with that image if its routines move.
  if (process->Is64Bit) {
    process->KiUserApcDispatcher = base + 0x1000;
    process->KiUserExceptionDispatcher = base + 0x101F;
    process->LdrInitializeThunk = base + 0x1060;
    process->NtdllInternalRoutine = base + 0x8D24;
  } else {
    process->KiFastSystemCall = base + 0x1010;
    process->KiFastSystemCallRet = base + 0x1019;
    process->KiUserApcDispatcher = base + 0x1031;
    process->KiUserExceptionDispatcher = base + 0x1040;
    process->LdrInitializeThunk = base + 0x1068;
    process->NtdllInternalRoutine = base + 0x784C;
    std::uint8_t pair[8];
    // 32-bit code finds the system call entry and its return address through two pointers in the
    // shared user data page at 0x7FFE0300, so process creation fails if they cannot be written.
    Put32(pair, std::uint32_t(process->KiFastSystemCall));
    Put32(pair + 4, std::uint32_t(process->KiFastSystemCallRet));
    if (EmuWriteProcessBlock(process, 0x7FFE0300, pair, sizeof pair, true) != 0) return STATUS_ACCESS_DENIED;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// TLS callbacks.

std::uint32_t EmuReadTlsCallbacks(TCpuContext* cpu, const TEmuModule* module, std::uint64_t* callbacks,
                                  std::uint32_t capacity) {
  // Reads the callback list from the mapped image in guest memory, not from the file, so it sees
  // relocated addresses and what the program has changed. `callbacks` must have room for
  // `capacity` entries. A header that does not hold up gives 0; a fault inside the array keeps the
  // callbacks read so far.
  const bool is64 = module->Flags & EMU_MOD_64BIT;
  const std::uint64_t base = module->Base;
  const std::uint64_t end = base + module->ImageSize;
  std::uint8_t dos[64], nt[24 + 240];
  // The remainder keeps the low two bytes of the four read, and 0x5A4D is "MZ" in little-endian
  // order.
  if (!ReadGuest(cpu, base, dos, sizeof dos) || Le32(dos) % 0x10000 != 0x5A4D) return 0;
  const std::uint32_t lfanew = Le32(dos + 0x3C);
  // The offset is compared with the image size first, so the subtraction cannot wrap. The headers
  // must fit whole: 264 bytes for a 64-bit image, 248 for a 32-bit one.
  if (lfanew > module->ImageSize || module->ImageSize - lfanew < 24 + (is64 ? 240u : 224u)) return 0;
  if (!ReadGuest(cpu, base + lfanew, nt, is64 ? 24 + 240 : 24 + 224)) return 0;
  const std::uint8_t* opt = nt + 24;
  const std::uint32_t count = Le32(opt + (is64 ? 108 : 92));
  // The TLS directory has index 9, so the header must declare at least ten directories for it to
  // exist.
  if (count < 10) return 0;
  const std::uint8_t* dir = opt + (is64 ? 112 : 96) + 9 * 8;
  const std::uint32_t rva = Le32(dir), size = Le32(dir + 4);
  const std::uint32_t need = is64 ? 40 : 24;
  if (!rva || size < need || rva > module->ImageSize || module->ImageSize - rva < need) return 0;
  std::uint8_t tls[40];
  if (!ReadGuest(cpu, base + rva, tls, need)) return 0;
  // AddressOfCallBacks: a virtual address of the array inside the image.
  const std::uint64_t array = is64 ? Le64(tls + 24) : Le32(tls + 12);
  std::uint32_t n = 0;
  const unsigned w = is64 ? 8 : 4;
  // The array ends at a zero entry. The caller's capacity and EMU_MAX_TLS_CALLBACKS bound the walk
  // in case there is none.
  for (std::uint64_t at = array; n < capacity && n < EMU_MAX_TLS_CALLBACKS; at += w) {
    // The array must stay inside the image. Testing `at >= end` first keeps `end - at` from
    // wrapping, and the last test refuses an entry that would cross the end.
    if (at < base || at >= end || end - at < w) break;
    std::uint8_t b[8];
    if (!ReadGuest(cpu, at, b, w)) break;
    const std::uint64_t callback = is64 ? Le64(b) : Le32(b);
    if (!callback) break;
    callbacks[n++] = callback;
  }
  return n;
}

// ---------------------------------------------------------------------------
// DLLs loaded as data files, and waiting for another process's loader.

std::uint64_t EmuTranslateDataFileRva(TCpuContext* cpu, std::uint64_t base, std::uint64_t address) {
  // A DLL loaded as a data file lies in memory as it does on disk, so an address computed from its
  // RVAs points to the wrong bytes. This finds the section that holds the RVA and returns where
  // its bytes really are, or 0 if the headers cannot be read or the file holds no such bytes.
  if (address < base) return 0;
  std::uint8_t dos[64], nt[24];
  if (!ReadGuest(cpu, base, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') return 0;
  const std::uint64_t ntAt = base + Le32(dos + 0x3C);
  if (!ReadGuest(cpu, ntAt, nt, sizeof nt) || Le32(nt) != 0x4550) return 0;
  const std::uint32_t machine = std::uint32_t(nt[4] | (nt[5] << 8));
  if (machine != 0x14C && machine != 0x8664) return 0;
  const std::uint32_t sections = std::uint32_t(nt[6] | (nt[7] << 8));
  const std::uint32_t optionalSize = std::uint32_t(nt[20] | (nt[21] << 8));
  std::uint8_t opt[64];
  // 64 bytes are enough for both image kinds, because the header size stands at offset 60 in each.
  if (!ReadGuest(cpu, ntAt + 24, opt, sizeof opt)) return 0;
  const std::uint64_t offset = address - base;
  // The headers lie at the same offsets in the file and in a mapped image, so such an address
  // needs no change.
  if (offset < Le32(opt + 60)) return address;
  // The section table follows the optional header, whose size is taken from the file header and
  // not assumed.
  const std::uint64_t table = ntAt + 24 + optionalSize;
  for (std::uint32_t i = 0; i < sections && i < EMU_MAX_IMAGE_SECTIONS; ++i) {
    std::uint8_t s[40];
    if (!ReadGuest(cpu, table + 40ULL * i, s, sizeof s)) return 0;
    const std::uint64_t va = Le32(s + 12), raw = Le32(s + 16), pointer = Le32(s + 20);
    // With a section at RVA 0x1000, file offset 0x400 and 0x600 raw bytes, base + 0x1010 becomes
    // base + 0x410. An RVA past the raw bytes belongs to the zero-filled tail, has no place in the
    // file and falls through to 0.
    if (offset >= va && offset - va < raw) return base + pointer + (offset - va);
  }
  return 0;
}

// Lets a call that works on another process wait until that process's loader has run. On false the
// caller must leave without finishing the call. If no thread of the target can run, waiting would
// never end, so it answers true.
bool EmuCheckProcessReady(TCpuContext* cpu, TEmuProcess* target) {
  if (target->LoaderStarted) return true;
  for (TEmuThread* t : EmuListRange<TEmuThread, offsetof(TEmuThread, ProcessLinks)>(&target->Threads)) {
    if (t->SuspendCount == 0 && t->DebuggerSuspendCount == 0) {
      // The call is issued again once the target has run.
      cpu->Rip -= cpu->Length;
      return false;
    }
  }
  return true;
}
