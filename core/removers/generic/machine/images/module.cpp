// Module records, export rows and lookups, image mapping of modules and
// import binding.
#include "machine/images/module.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/api_catalogue.h"
#include "machine/files/file_object.h"
#include "machine/images/loader.h"
#include "machine/memory/guest_memory.h"
#include "machine/images/image.h"
#include "machine/processes/process.h"
#include "machine/files/vfs.h"
#include "machine/memory/virtual_memory.h"

// Keeps a process's table of modules and takes a DLL from a name to a mapped image with bound
// imports. A record is found or made by path, mapped from the machine's file system, given exports
// from the built-in catalogue or its own export directory, and then linked, which asks
// EmuLoadModule for the DLLs it imports. Export lookups try the catalogue, then the sorted rows,
// then in some modules a stub made on demand. Slot 0 is the main image and slots 1 to
// EMU_EMULATED_DLLS follow this array, so its order must match g_ApiDllRows.
const char* const EmuEmulatedDllNames[EMU_EMULATED_DLLS] = {
    "ntdll",    "kernel32", "advapi32", "user32",   "gdi32",    "ws2_32",   "wsock32",  "shell32",
    "msvcrt",   "crtdll",   "MSVCR70",  "MSVCR71",  "MSVCR80",  "MSVCR90",  "urlmon",   "wininet",
    "oleaut32", "shlwapi",  "psapi",    "winmm",    "ole32",    "rpcrt4",   "version",  "comctl32",
    "comdlg32", "netapi32", "sfc",      "sfc_os",   "iphlpapi", "icmp",     "lz32",     "imagehlp",
    "crypt32",  "winsta",   "rasapi32", "mpr",      "winhttp",  "msvcp90",  "msvcp80",  "msvcp71",
    "msvcp70",  "msvcp60",  "MSVBVM60", "wtsapi32", "advpack",  "setupapi", "dnsapi",   "shfolder",
};

namespace {

// The Le helpers build values byte by byte, so header fields at unaligned offsets read the same on
// a host of either byte order.
inline std::uint16_t Le16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
inline std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
         (std::uint32_t(p[3]) << 24);
}
inline std::uint64_t Le64(const std::uint8_t* p) {
  return std::uint64_t(Le32(p)) | (std::uint64_t(Le32(p + 4)) << 32);
}

// True only when the whole range was read; on false the buffer must not be used.
bool ReadGuest(TCpuContext* cpu, std::uint64_t address, void* buffer, std::uint64_t size) {
  return cpu->AccessMemory(cpu, CPU_ACCESS_READ, address, size, buffer, nullptr) == CPU_DONE;
}

// Folds only ASCII letters, so the result does not depend on the host's locale; other bytes
// compare by their unsigned value.
int CompareNoCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned ca = std::uint8_t(*a), cb = std::uint8_t(*b);
    if (ca >= 'A' && ca <= 'Z') ca += 32;
    if (cb >= 'A' && cb <= 'Z') cb += 32;
    if (ca != cb) return int(ca) - int(cb);
    if (!ca) return 0;
  }
}

// The name as modules are compared: at most 280 characters, ".dll" added
// when it has no '.' and is shorter than 276.
void ModuleKey(const char* name, char* out, std::size_t outSize) {
  // Callers pass 288-byte buffers, which hold the longest result: 280 characters and the
  // terminator, or 275 characters with ".dll" and the terminator.
  std::size_t n = strnlen(name, 280);
  if (n >= outSize) n = outSize - 1;
  std::memcpy(out, name, n);
  out[n] = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (out[i] == '/') out[i] = '\\';
  const char* last = std::strrchr(out, '\\');
  const char* base = last ? last + 1 : out;
  // Only the part after the last backslash is searched for a dot, so "C:/a.b/foo" becomes
  // "C:\a.b\foo.dll" although its folder has a dot. The five bytes copied include the terminator.
  if (!std::strchr(base, '.') && n < 276 && n + 4 < outSize) std::memcpy(out + n, ".dll", 5);
}

// BaseName points into the record's own FullPath, so a record must not be copied or moved bytewise
// to another slot, or its base name would still point into the old one.
void SetPath(TEmuModule* m, const char* path) {
  std::size_t n = strnlen(path, EMU_MODULE_PATH - 1);
  std::memcpy(m->FullPath, path, n);
  m->FullPath[n] = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (m->FullPath[i] == '/') m->FullPath[i] = '\\';
  const char* last = std::strrchr(m->FullPath, '\\');
  m->BaseName = last ? last + 1 : m->FullPath;
}

// Makes the table on first use, from a block slot of the machine or else from the C heap.
// EmuReleaseAllModules must give it back the same way. Slots are addressed by pointer everywhere,
// so the table has a fixed size and is never reallocated here.
bool EnsureModules(TEmuProcess* process) {
  if (process->Modules) return true;
  static_assert(EMU_MODULE_SLOTS * sizeof(TEmuModule) <= EMU_BLOCK_SLOT_BYTES && alignof(TEmuModule) <= 64);
  process->Modules = static_cast<TEmuModule*>(
      EmuTakeBlockSlot(process->Machine, EMU_SLOT_MODULES, EMU_MODULE_SLOTS * sizeof(TEmuModule)));
  if (!process->Modules)
    process->Modules = static_cast<TEmuModule*>(std::calloc(EMU_MODULE_SLOTS, sizeof(TEmuModule)));
  if (!process->Modules) return false;
  // Counting starts past the slots reserved for the main image and the emulated DLLs; loops up to
  // ModuleCount therefore meet unused records and must skip them.
  process->ModuleCount = EMU_EMULATED_DLLS + 1;
  return true;
}

// Frees only names flagged as owned; the others point to the catalogue or to a literal. All
// pointers and counts are reset, so a second call, or a call on a zeroed record, does nothing.
void FreeRows(TEmuModule* m) {
  for (std::uint32_t i = 0; i < m->RowCount; ++i)
    if (m->Rows[i].Flags & EMU_ROW_OWNED_NAME) std::free(const_cast<char*>(m->Rows[i].Name));
  std::free(m->Rows);
  std::free(m->ByName);
  std::free(m->ByOrdinal);
  m->Rows = nullptr;
  m->ByName = m->ByOrdinal = nullptr;
  m->RowCount = m->RowCapacity = m->IndexedRows = 0;
}

// Rebuilds both sorted indexes after rows were added: one sort per batch,
// so reading a directory of n exports costs n log n, never n x n.
bool IndexRows(TEmuModule* m) {
  // The indexes hold row numbers, not pointers, so they stay valid when Rows is reallocated. They
  // count as current only while IndexedRows equals RowCount, which is why adding a row needs no
  // further bookkeeping.
  if (m->IndexedRows == m->RowCount) return true;
  auto* byName = static_cast<std::uint32_t*>(std::malloc(sizeof(std::uint32_t) * (m->RowCount + 1)));
  auto* byOrdinal = static_cast<std::uint32_t*>(std::malloc(sizeof(std::uint32_t) * (m->RowCount + 1)));
  // The old indexes are replaced only after both allocations succeeded; on failure IndexedRows
  // stays behind RowCount and the next lookup tries again.
  if (!byName || !byOrdinal) {
    std::free(byName);
    std::free(byOrdinal);
    return false;
  }
  for (std::uint32_t i = 0; i < m->RowCount; ++i) byName[i] = byOrdinal[i] = i;
  const TEmuExportRow* rows = m->Rows;
  std::sort(byName, byName + m->RowCount, [rows](std::uint32_t a, std::uint32_t b) {
    const int c = std::strcmp(rows[a].Name, rows[b].Name);
    // Equal names are ordered by row number, so a lookup that takes the lower bound returns the
    // row added first. The ordinal sort breaks ties the same way.
    return c != 0 ? c < 0 : a < b;
  });
  std::sort(byOrdinal, byOrdinal + m->RowCount, [rows](std::uint32_t a, std::uint32_t b) {
    return rows[a].Ordinal != rows[b].Ordinal ? rows[a].Ordinal < rows[b].Ordinal : a < b;
  });
  std::free(m->ByName);
  std::free(m->ByOrdinal);
  m->ByName = byName;
  m->ByOrdinal = byOrdinal;
  m->IndexedRows = m->RowCount;
  return true;
}

// Null means either that no row has this ordinal or that the index could not be built. The pointer
// is good only until the next row is added, which may move the array.
const TEmuExportRow* FindRowByOrdinal(TEmuModule* m, std::uint32_t ordinal) {
  if (!IndexRows(m)) return nullptr;
  const TEmuExportRow* rows = m->Rows;
  std::uint32_t* end = m->ByOrdinal + m->RowCount;
  std::uint32_t* at = std::lower_bound(m->ByOrdinal, end, ordinal, [rows](std::uint32_t i, std::uint32_t o) {
    return rows[i].Ordinal < o;
  });
  return at != end && rows[*at].Ordinal == ordinal ? &rows[*at] : nullptr;
}

struct TRowSink {
  TEmuModule* Module;
};

// Called by EmuWalkExportDirectory for each export. The name is copied because it comes with a
// length, while the sorts and searches need a terminated string; false means that memory or the
// row limit ran out.
bool AddDirectoryRow(void* context, const TEmuExportEntry* e) {
  TEmuModule* m = static_cast<TRowSink*>(context)->Module;
  char* name = nullptr;
  if (e->Name) {
    name = static_cast<char*>(std::malloc(e->NameLength + 1));
    if (!name) return false;
    std::memcpy(name, e->Name, e->NameLength);
    name[e->NameLength] = 0;
  }
  TEmuExportRow* row = EmuNewExportRow(m);
  if (!row) {
    std::free(name);
    // The row never took ownership of the copied name, so it is freed by hand before this return.
    return false;
  }
  row->Name = name ? name : "";
  // For a forwarder this is the offset of its text, not of code; RowAddress relies on that and
  // reads the text from there.
  row->Offset = e->Rva;
  row->Cost = 500;
  row->Ordinal = std::uint16_t(e->Ordinal);
  row->Flags = std::uint8_t((name ? EMU_ROW_OWNED_NAME : 0) | (e->Forwarder ? EMU_ROW_FORWARDER : 0));
  return true;
}

// The address of an export row, following forwarders at most `hops` deep.
std::uint64_t RowAddress(TCpuContext* cpu, TEmuModule* m, const TEmuExportRow* row, std::uint32_t hops);

// Resolves text of the form "DLL.Name" or "DLL.#12" by loading the DLL and looking the export up.
// It and RowAddress call each other when the target is itself a forwarder, and the hop count grows
// by one on each round.
NTSTATUS ResolveForwarderText(TCpuContext* cpu, const char* text, std::uint32_t hops,
                              std::uint64_t* addressOut) {
  *addressOut = 0;
  // Ends chains that lead back to themselves, such as A.x to B.y to A.x, which would otherwise
  // recurse without end.
  if (hops >= EMU_MAX_FORWARDER_HOPS) return STATUS_ENTRYPOINT_NOT_FOUND;
  // The first dot splits the text: "NTDLL.RtlAllocateHeap" gives the DLL "NTDLL" and the export
  // "RtlAllocateHeap". Text without a dot, or with nothing before it, is refused.
  const char* dot = std::strchr(text, '.');
  if (!*text || !dot || dot == text) return STATUS_ENTRYPOINT_NOT_FOUND;
  char dll[280];
  const std::size_t n = std::size_t(dot - text) < sizeof dll - 1 ? std::size_t(dot - text) : sizeof dll - 1;
  std::memcpy(dll, text, n);
  dll[n] = 0;
  TEmuModule* m = nullptr;
  // The target's export directory is read, or no name in it could be found.
  const NTSTATUS loaded = EmuLoadModule(cpu, dll, 0, EMU_MOD_READ_EXPORTS, &m, nullptr);
  if (loaded != 0) return loaded;
  if (!m) return STATUS_DLL_NOT_FOUND;
  const char* what = dot + 1;
  const TEmuExportRow* row = nullptr;
  if (what[0] == '#') {
    char* end = nullptr;
    // Base 0 lets the prefix choose the radix: "#12" is 12 and "#0x10" is 16. The check below
    // refuses missing digits, trailing characters, zero and values that do not fit in 16 bits.
    const unsigned long ordinal = std::strtoul(what + 1, &end, 0);
    if (end == what + 1 || *end || ordinal == 0 || ordinal > 0xFFFF) return STATUS_ORDINAL_NOT_FOUND;
    if (m->ExportRecords) {
      // An emulated DLL: its records, then what was made on demand.
      std::uint8_t flags = 0;
      auto* process = static_cast<TEmuProcess*>(cpu->Process);
      *addressOut = EmuGetExportByOrdinal(process, m, std::uint32_t(ordinal), &flags);
      return *addressOut ? 0 : STATUS_ORDINAL_NOT_FOUND;
    }
    // Other DLLs are searched only in the rows read from their directory, so an unknown ordinal is
    // an error here and gets no stub.
    if (!(row = FindRowByOrdinal(m, std::uint32_t(ordinal)))) return STATUS_ORDINAL_NOT_FOUND;
  } else if (!EmuFindExportRecord(m, what, &row)) {
    return STATUS_ENTRYPOINT_NOT_FOUND;
  }
  if (row->Flags & (EMU_ROW_INTERNAL | EMU_ROW_NAMELESS)) return STATUS_ENTRYPOINT_NOT_FOUND;
  *addressOut = RowAddress(cpu, m, row, hops + 1);
  return *addressOut ? 0 : STATUS_ENTRYPOINT_NOT_FOUND;
}

// A plain row is just base plus offset. For a forwarder the result is the address its text finally
// leads to, or 0 when the text cannot be read or resolved.
std::uint64_t RowAddress(TCpuContext* cpu, TEmuModule* m, const TEmuExportRow* row, std::uint32_t hops) {
  const std::uint64_t address = m->Base + row->Offset;
  if (!(row->Flags & EMU_ROW_FORWARDER)) return address;
  char text[533];
  std::uint32_t n = 0;
  if (EmuReadGuestString(cpu, EMU_STR_NARROW, address, sizeof text, text, &n) != CPU_DONE) return 0;
  std::uint64_t resolved = 0;
  return ResolveForwarderText(cpu, text, hops, &resolved) == 0 ? resolved : 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Records.

TEmuModule* EmuFindModule(TEmuProcess* process, const char* name, bool byBaseName) {
  // The name goes through ModuleKey, so "kernel32" finds "kernel32.dll". With byBaseName the
  // caller must pass a bare file name, since a key that holds a backslash can never equal a
  // BaseName.
  if (!process->Modules || !name || !*name) return nullptr;
  char key[288];
  ModuleKey(name, key, sizeof key);
  for (std::uint32_t i = 0; i < process->ModuleCount && i < EMU_MODULE_SLOTS; ++i) {
    TEmuModule* m = &process->Modules[i];
    // An empty path marks a slot that is reserved but unused, or one that was released.
    if (!m->FullPath[0]) continue;
    if (CompareNoCase(byBaseName ? m->BaseName : m->FullPath, key) == 0) return m;
  }
  return nullptr;
}

// Only the record is made here; nothing is mapped and Base stays 0 until EmuMapModuleImage. Null
// means an empty path, no memory or a full table.
TEmuModule* EmuFindOrAllocModule(TEmuProcess* process, const char* path, bool* alreadyLoaded) {
  if (alreadyLoaded) *alreadyLoaded = false;
  if (!path || !*path || !EnsureModules(process)) return nullptr;
  if (TEmuModule* m = EmuFindModule(process, path, false)) {
    if (alreadyLoaded) *alreadyLoaded = true;
    return m;
  }
  char key[288];
  ModuleKey(path, key, sizeof key);
  const char* last = std::strrchr(key, '\\');
  const char* base = last ? last + 1 : key;
  std::uint32_t slot = 0;
  std::uint32_t flags = 0;
  const TApiDllRow* catalogue = nullptr;
  for (std::uint32_t r = 0; r < EMU_EMULATED_DLLS; ++r) {
    char row[32];
    std::snprintf(row, sizeof row, "%s.dll", EmuEmulatedDllNames[r]);
    // An emulated DLL is recognised by its base name alone, whatever its folder. For example,
    // "kernel32" is entry 1 of the names, so it gets slot 2 and catalogue row 1.
    if (CompareNoCase(base, row) == 0) {
      slot = r + 1;
      catalogue = &g_ApiDllRows[r];
      flags = EMU_MOD_NO_BINDING | EMU_MOD_NO_ON_DEMAND;
      break;
    }
  }
  if (!slot) {
    if (process->ModuleCount < EMU_EMULATED_DLLS + 1) process->ModuleCount = EMU_EMULATED_DLLS + 1;
    if (process->ModuleCount >= EMU_MODULE_SLOTS) return nullptr;
    // Slots for other modules are handed out in rising order; slots released earlier are not
    // searched for reuse.
    slot = process->ModuleCount++;
  }
  TEmuModule* m = &process->Modules[slot];
  // The rows must go before the record is cleared, because the memset would lose the only pointers
  // to them.
  FreeRows(m);
  std::memset(m, 0, sizeof *m);
  SetPath(m, path);
  m->Slot = slot;
  m->Flags = flags | (process->Is64Bit ? std::uint32_t(EMU_MOD_64BIT) : 0u);
  if (catalogue) {
    // The records belong to the catalogue and are shared by processes, so FreeRows leaves them
    // alone.
    m->ExportRecords = catalogue->Exports;
    m->ExportRecordCount = catalogue->ExportCount;
  }
  return m;
}

TEmuModule* EmuModuleAt(TEmuProcess* process, std::uint64_t address) {
  if (!process->Modules) return nullptr;
  for (std::uint32_t i = 0; i < process->ModuleCount && i < EMU_MODULE_SLOTS; ++i) {
    TEmuModule* m = &process->Modules[i];
    // Subtracting the base first keeps the test right even where Base plus ImageSize would
    // overflow. A Base of 0 means that nothing is mapped.
    if (m->Base && address >= m->Base && address - m->Base < m->ImageSize) return m;
  }
  return nullptr;
}

// With keepSlot the path, base and size stay and the view is not unmapped, but rows, catalogue
// link, flags, load count and stub area are dropped. Without it the view is unmapped, unless the
// process is terminating, and the whole record is cleared, which frees the slot's name for
// lookups.
void EmuReleaseModule(TEmuProcess* process, TEmuModule* module, bool keepSlot) {
  if (!keepSlot && (module->Flags & EMU_MOD_VIEW_MAPPED)) {
    if (!process->Terminating)
      if (TEmuSectionView* v = EmuFindSectionView(process, module->Base)) EmuUnmapViewOfSection(process, v);
    module->Flags &= ~EMU_MOD_VIEW_MAPPED;
  }
  FreeRows(module);
  if (keepSlot) {
    module->ExportRecords = nullptr;
    module->ExportRecordCount = 0;
    module->Flags = 0;
    module->LoadCount = 0;
    module->StubStart = module->StubNext = module->StubEnd = 0;
    return;
  }
  std::memset(module, 0, sizeof *module);
}

void EmuReleaseAllModules(TEmuProcess* process) {
  if (!process->Modules) return;
  // Goes over every slot rather than up to ModuleCount; unused records are zeroed, so FreeRows has
  // nothing to do for them. Views are not unmapped here.
  for (std::uint32_t i = 0; i < EMU_MODULE_SLOTS; ++i) FreeRows(&process->Modules[i]);
  // Tells the two origins of the table apart: the machine takes back its own block slot, and a
  // table it does not know came from calloc.
  if (!EmuGiveBackBlockSlot(process->Machine, process->Modules)) std::free(process->Modules);
  process->Modules = nullptr;
  process->ModuleCount = 0;
}

// ---------------------------------------------------------------------------
// Rows and lookups.

TEmuExportRow* EmuNewExportRow(TEmuModule* module) {
  // Appends a zeroed row and returns null at the row limit or without memory. The array may move
  // as it grows, so row pointers taken earlier must not be used afterwards.
  if (module->RowCount >= EMU_MAX_EXPORT_ROWS) return nullptr;
  if (module->RowCount == module->RowCapacity) {
    const std::uint32_t capacity = module->RowCapacity + 32;
    auto* rows = static_cast<TEmuExportRow*>(std::realloc(module->Rows, sizeof(TEmuExportRow) * capacity));
    if (!rows) return nullptr;
    module->Rows = rows;
    module->RowCapacity = capacity;
  }
  TEmuExportRow* row = &module->Rows[module->RowCount++];
  std::memset(row, 0, sizeof *row);
  // Rows without a name carry an empty string instead of null, because the sort passes each name
  // to strcmp.
  row->Name = "";
  return row;
}

NTSTATUS EmuReadExportDirectory(TCpuContext* cpu, TEmuModule* module, std::uint32_t directoryRva,
                                std::uint32_t directorySize) {
  TRowSink sink{module};
  const NTSTATUS st = EmuWalkExportDirectory(cpu, module->Base, module->ImageSize, directoryRva,
                                             directorySize, AddDirectoryRow, &sink);
  // Rows added before the walk failed stay in the module. Sorting waits until the whole directory
  // is in.
  if (st != 0) return st;
  return IndexRows(module) ? 0 : STATUS_INSUFFICIENT_RESOURCES;
}

// The catalogue record of an emulated DLL by name: binary search over the
// name-sorted records; a record counts only in the bitness it exists in.
static bool FindCatalogueRecord(TEmuModule* module, const char* name) {
  const auto* records = static_cast<const TApiExport*>(module->ExportRecords);
  std::uint32_t lo = 0, hi = module->ExportRecordCount;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (std::strcmp(records[mid].Name(), name) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  // The search ends at the first record not less than the name, which may be one past the last, so
  // the bound is checked before the record is read.
  if (lo == module->ExportRecordCount || std::strcmp(records[lo].Name(), name) != 0) return false;
  const TApiExport& r = records[lo];
  const bool is64 = module->Flags & EMU_MOD_64BIT;
  const std::uint16_t ordinal = is64 ? r.Ordinal64 : r.Ordinal32;
  // An ordinal of 0 marks an export that does not exist in this bitness; the name then counts as
  // not found.
  if (!ordinal) return false;
  // The module has a single Found row. A pointer to it is good only until the next catalogue hit
  // in the same module, so callers must use it before they look up another name there.
  TEmuExportRow& row = module->Found;
  row.Name = r.Name();
  row.Offset = is64 ? r.StubOffset64 : r.StubOffset32;
  row.Cost = r.Cost;
  row.Ordinal = ordinal;
  row.Flags = std::uint8_t(((r.Convention & API_CONV_INTERNAL) ? EMU_ROW_INTERNAL : 0) |
                           ((r.Convention & API_CONV_NAMELESS) ? EMU_ROW_NAMELESS : 0));
  return true;
}

// Matches names with their case, catalogue first and then rows. Internal and nameless entries are
// returned as well; a caller that hands out addresses must check the flags.
bool EmuFindExportRecord(TEmuModule* module, const char* name, const TEmuExportRow** rowOut) {
  *rowOut = nullptr;
  if (!name || !*name) return false;
  if (module->ExportRecords && FindCatalogueRecord(module, name)) {
    *rowOut = &module->Found;
    return true;
  }
  if (!module->RowCount || !IndexRows(module)) return false;
  const TEmuExportRow* rows = module->Rows;
  std::uint32_t* end = module->ByName + module->RowCount;
  std::uint32_t* at = std::lower_bound(module->ByName, end, name, [rows](std::uint32_t i, const char* n) {
    return std::strcmp(rows[i].Name, n) < 0;
  });
  if (at == end || std::strcmp(rows[*at].Name, name) != 0) return false;
  *rowOut = &rows[*at];
  return true;
}

// The area begins where it was set up before, or else at the module's export named "zD". 0 means
// that the module offers no room for stubs.
std::uint64_t EmuFindStubArea(TEmuModule* module) {
  if (module->StubStart) return module->StubStart;
  const TEmuExportRow* row = nullptr;
  if (!EmuFindExportRecord(module, "zD", &row) || (row->Flags & EMU_ROW_INTERNAL)) return 0;
  return module->Base + row->Offset;
}

// Writes one stub at StubNext and returns its address. The two failures differ: EMU_STUB_AREA_FULL
// when no room is left, 0 when the guest write fails.
std::uint64_t EmuWriteApiStub(TEmuProcess* process, TEmuModule* module, std::uint32_t exportIndex,
                              std::uint32_t argumentCount) {
  const bool is64 = process->Is64Bit;
  const std::uint32_t size = is64 ? EMU_STUB_SIZE_64 : EMU_STUB_SIZE_32;
  // The order is tested first, because the unsigned subtraction would wrap to a huge free size if
  // StubNext lay past StubEnd.
  if (module->StubNext > module->StubEnd || module->StubEnd - module->StubNext < size)
    return EMU_STUB_AREA_FULL;
  // The low half is the export index, the high half the slot minus 128, cut to 16 bits. Index 5 in
  // slot 130 gives 0x00020005; in slot 3 the subtraction wraps and gives 0xFF830005. Index bits
  // above 16 are merged into the high half.
  const std::uint32_t id = (exportIndex & 0xFFFF) |
                           ((((exportIndex >> 16) | (module->Slot - 128)) & 0xFFFF) << 16);
  std::uint8_t stub[EMU_STUB_SIZE_64];
  std::memset(stub, 0x90, sizeof stub);
  std::uint8_t* p = stub;
  if (is64) {
    const std::uint8_t head[] = {0x48, 0x83, 0xEC, 0x78, 0x48, 0x90, 0xF0, 0xBB};
    std::memcpy(p, head, sizeof head);
    p += sizeof head;
    // The id goes in low byte first, straight after the fixed head, in both forms of the stub.
    for (int i = 0; i < 4; ++i) *p++ = std::uint8_t(id >> (8 * i));
    const std::uint8_t tail[] = {0x48, 0x83, 0xC4, 0x78, 0xC3};
    std::memcpy(p, tail, sizeof tail);
  } else {
    const std::uint8_t head[] = {0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x90, 0xF0, 0xBB};
    std::memcpy(p, head, sizeof head);
    p += sizeof head;
    for (int i = 0; i < 4; ++i) *p++ = std::uint8_t(id >> (8 * i));
    // Only the 32-bit form depends on the argument count: three arguments make 12, stored as the
    // bytes 0x0C and 0x00.
    const std::uint32_t bytes = 4 * argumentCount;
    *p++ = 0x5D;
    *p++ = 0xC2;
    *p++ = std::uint8_t(bytes);
    *p++ = std::uint8_t(bytes >> 8);
  }
  TCpuContext* cpu = &process->CpuTemplate;
  // The process's template processor may not have its memory access set yet; the host-side
  // accessor then does the write.
  if (!cpu->AccessMemory) cpu = &process->MemoryAccessor;
  const std::uint64_t at = module->StubNext;
  if (cpu->AccessMemory(cpu, CPU_ACCESS_WRITE, at, size, stub, nullptr) != CPU_DONE) return 0;
  // Moved on only after the write succeeded, so a failed stub leaves its place for the next one.
  module->StubNext += size;
  return at;
}

namespace {

// Step 2 of a lookup that found nothing: whether the module can make a stub
// of its own (not for system files and emulated DLLs, nor without "zD").
bool HasStubArea(TEmuModule* module) {
  if (module->Flags & (EMU_MOD_SYSTEM_FILE | EMU_MOD_NO_ON_DEMAND)) return false;
  if (module->StubStart) return true;
  const std::uint64_t start = EmuFindStubArea(module);
  if (!start) {
    // Remembers the failed search, so later unknown names in this module are turned down at once.
    module->Flags |= EMU_MOD_NO_ON_DEMAND;
    return false;
  }
  module->StubStart = module->StubNext = start;
  module->StubEnd = start + EMU_STUB_AREA_SIZE;
  return true;
}

// Step 3: a new on-demand row with its own stub; 0 on any failure (the row
// is taken back).
std::uint64_t MakeOnDemandExport(TEmuProcess* process, TEmuModule* module, const char* name,
                                 std::uint16_t ordinal, std::uint8_t* flagsOut) {
  const std::size_t length = strnlen(name, 512);
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (!copy) return 0;
  std::memcpy(copy, name, length);
  copy[length] = 0;
  // The row is taken before the stub is written because its position is part of the stub's id.
  TEmuExportRow* row = EmuNewExportRow(module);
  if (!row) {
    std::free(copy);
    return 0;
  }
  // Rows are numbered after the catalogue records: with 100 records the first row has index 100.
  const std::uint32_t index = module->ExportRecordCount + module->RowCount - 1;
  const std::uint64_t stub = EmuWriteApiStub(process, module, index, 0);
  if (stub == 0 || stub == EMU_STUB_AREA_FULL) {
    // The row is still the last one and was never indexed, so lowering the count removes it. Its
    // name was not set yet, which is why the copy is freed separately.
    --module->RowCount;
    std::free(copy);
    return 0;
  }
  row->Name = copy;
  row->Offset = std::uint32_t(stub - module->Base);
  row->Cost = 500;
  row->Ordinal = ordinal;
  row->Flags = EMU_ROW_OWNED_NAME;
  if (flagsOut) *flagsOut = row->Flags;
  return stub;
}

}  // namespace

// Returns the export's address, or 0 for a hidden export or one that can get no stub. A forwarder
// yields the address of its text, so the caller must look at the flags and resolve it.
std::uint64_t EmuGetExportByName(TEmuProcess* process, TEmuModule* module, const char* name,
                                 std::uint8_t* flagsOut) {
  if (!name || !*name) return 0;
  const TEmuExportRow* row = nullptr;
  if (EmuFindExportRecord(module, name, &row)) {
    if (flagsOut) *flagsOut = row->Flags;
    // A hidden export ends the request here; it must not get an on-demand stub under the same
    // name.
    if (row->Flags & (EMU_ROW_INTERNAL | EMU_ROW_NAMELESS)) return 0;
    return module->Base + row->Offset;
  }
  if (!HasStubArea(module)) return 0;
  return MakeOnDemandExport(process, module, name, 0x8000, flagsOut);
}

// Emulated DLLs carry EMU_MOD_NO_ON_DEMAND when their record is made, so EmuGetExportByName makes
// no stubs for them; this call does. It needs a mapped image, since the stub area is placed
// relative to its base.
std::uint64_t EmuGetEmulatedDllStub(TEmuProcess* process, TEmuModule* module, const char* name,
                                    std::uint8_t* flagsOut) {
  if (!name || !*name || module->Slot == 0 || module->Slot > EMU_EMULATED_DLLS ||
      !(module->Flags & EMU_MOD_VIEW_MAPPED) || (module->Flags & EMU_MOD_SYSTEM_FILE))
    return 0;
  const TEmuExportRow* row = nullptr;
  if (EmuFindExportRecord(module, name, &row)) {
    if (flagsOut) *flagsOut = row->Flags;
    if (row->Flags & (EMU_ROW_INTERNAL | EMU_ROW_NAMELESS)) return 0;
    return module->Base + row->Offset;
  }
  if (!module->StubStart) {
    // The built-in images have no room of their own: the area is a block of
    // the process past the image (offsets from the base stay 32-bit), never
    // where another emulated DLL would map, made the first time a name is
    // asked for.
    const bool is64 = process->Is64Bit;
    // Rounds up to the next allocation boundary, which works only for a power of two. With a
    // granularity of 0x1000, 0x5001 would become 0x6000 and 0x6000 would stay.
    auto align = [](std::uint64_t v) {
      return (v + EMU_ALLOCATION_GRANULARITY - 1) & ~(EMU_ALLOCATION_GRANULARITY - 1);
    };
    std::uint64_t at = align(module->Base + module->ImageSize);
    // Each move past an image and each refused allocation uses up one of the 64 attempts, so the
    // search ends even in a crowded address space.
    for (std::uint32_t attempt = 0; attempt < 64 && !module->StubStart; ++attempt) {
      bool clash = false;
      for (std::uint32_t r = 1; r <= EMU_EMULATED_DLLS && !clash; ++r) {
        const TApiImageRange image = ApiBuiltinImageRange(r, is64);
        // Two ranges overlap when each begins before the other ends. A size of 0 marks a row that
        // has no image to avoid.
        if (image.Size && at < image.Base + image.Size && image.Base < at + EMU_STUB_AREA_SIZE) {
          at = align(image.Base + image.Size);
          clash = true;
        }
      }
      // The new place may hit an image that was already checked, so the scan begins again with the
      // first one.
      if (clash) continue;
      // Row offsets have 32 bits, so the whole area, not just its start, must lie within that
      // distance of the base.
      if (at - module->Base > 0xFFFFFFFFu - EMU_STUB_AREA_SIZE) break;
      std::uint64_t block = at;
      if (EmuAllocateVirtualMemory(process, &block, EMU_STUB_AREA_SIZE, EMU_STUB_AREA_SIZE,
                                   EMU_MEM_RESERVE | EMU_MEM_COMMIT, EMU_PAGE_EXECUTE_READWRITE, 0) == 0)
        module->StubStart = module->StubNext = block;
      else
        at += EMU_ALLOCATION_GRANULARITY;
    }
    if (!module->StubStart) return 0;
    module->StubEnd = module->StubStart + EMU_STUB_AREA_SIZE;
  }
  return MakeOnDemandExport(process, module, name, 0x8000, flagsOut);
}

// Tries the catalogue, then the rows, then a new stub. Nameless exports are allowed here, as an
// ordinal is the way to reach them; internal ones are refused.
std::uint64_t EmuGetExportByOrdinal(TEmuProcess* process, TEmuModule* module, std::uint32_t ordinal,
                                    std::uint8_t* flagsOut) {
  if (ordinal > 0xFFFF) return 0;
  if (ordinal != 0) {
    if (module->ExportRecords) {
      const auto* records = static_cast<const TApiExport*>(module->ExportRecords);
      const bool is64 = module->Flags & EMU_MOD_64BIT;
      // The records are sorted by name, so an ordinal needs a linear scan. An entry missing in
      // this bitness has ordinal 0 and cannot match, because 0 was excluded above.
      for (std::uint32_t i = 0; i < module->ExportRecordCount; ++i) {
        const TApiExport& r = records[i];
        if ((is64 ? r.Ordinal64 : r.Ordinal32) != ordinal) continue;
        if (flagsOut) *flagsOut = (r.Convention & API_CONV_INTERNAL) ? EMU_ROW_INTERNAL : 0;
        if (r.Convention & API_CONV_INTERNAL) return 0;
        return module->Base + (is64 ? r.StubOffset64 : r.StubOffset32);
      }
    }
    // This also finds the rows made below on an earlier request, so a repeated ordinal keeps its
    // first stub.
    if (const TEmuExportRow* row = FindRowByOrdinal(module, ordinal)) {
      if (flagsOut) *flagsOut = row->Flags;
      if (row->Flags & EMU_ROW_INTERNAL) return 0;
      return module->Base + row->Offset;
    }
  }
  if (!HasStubArea(module)) return 0;
  // "<MODULE>_ORD<n>": the base name up to its first '.', upper-cased.
  char name[96];
  std::size_t n = 0;
  for (const char* c = module->BaseName; c && *c && *c != '.' && n < 63; ++c)
    name[n++] = (*c >= 'a' && *c <= 'z') ? char(*c - 32) : *c;
  // Ordinal 6 of "mfc42.dll" becomes "MFC42_ORD6". At most 63 characters of the base name are
  // taken, which leaves room for the suffix. The name shows only the low 15 bits, while the row
  // keeps the whole ordinal.
  std::snprintf(name + n, sizeof name - n, "_ORD%u", unsigned(ordinal & 0x7FFF));
  return MakeOnDemandExport(process, module, name, std::uint16_t(ordinal), flagsOut);
}

// The text's address is passed by value, so callers may give the same variable for input and
// output. On failure that variable becomes 0.
NTSTATUS EmuResolveForwarder(TCpuContext* cpu, std::uint64_t textAddress, std::uint64_t* addressOut) {
  *addressOut = 0;
  char text[533];
  std::uint32_t n = 0;
  if (EmuReadGuestString(cpu, EMU_STR_NARROW, textAddress, sizeof text, text, &n) != CPU_DONE)
    return STATUS_ACCESS_VIOLATION;
  return ResolveForwarderText(cpu, text, 0, addressOut);
}

// ---------------------------------------------------------------------------
// Mapping.

namespace {

// Sends the thread to ntdll's routine for late-loaded DLLs, which takes the
// DLL's base from the stack slot above its return address and removes it.
// When one step loads several DLLs (a DLL and the DLLs it imports), the
// thread already stands at the routine: the new pair goes beneath the
// pending one, so each DLL gets its own run, its dependencies first (they
// finish mapping first), and the last run returns to where the thread was.
NTSTATUS HandOverDllEntry(TCpuContext* cpu, std::uint64_t base) {
  auto* process = static_cast<TEmuProcess*>(cpu->Process);
  const unsigned width = process->Is64Bit ? 8 : 4;
  const std::uint64_t mask = process->Is64Bit ? ~0ULL : 0xFFFFFFFFULL;
  const std::uint64_t routine = process->NtdllInternalRoutine;
  const std::uint64_t sp = cpu->Gpr[CPU_RSP] & mask;
  std::uint64_t slots[4];
  unsigned count = 0;
  std::uint64_t newSp = 0;
  // The RCX of the hand-over stays as it always was (the base, or 0).
  cpu->Gpr[CPU_RCX] = base;
  // The routine is already pending for another DLL. With 32-bit slots and SP at 0x1000 holding [R,
  // A], adding base B writes [routine, A, R, B] at 0xFF8: the routine runs for A, returns to
  // itself with [R, B] on top, runs for B and returns to R.
  if (cpu->Rip == routine) {
    // Pending: [return, base'] becomes [routine, base', return, base].
    std::uint8_t pending[16];
    if (cpu->AccessMemory(cpu, CPU_ACCESS_READ, sp, 2ULL * width, pending, nullptr) != CPU_DONE)
      return STATUS_ACCESS_VIOLATION;
    std::uint64_t ret = 0, first = 0;
    for (unsigned i = 0; i < width; ++i) {
      ret |= std::uint64_t(pending[i]) << (8 * i);
      first |= std::uint64_t(pending[width + i]) << (8 * i);
    }
    slots[0] = routine;
    slots[1] = first;
    slots[2] = ret;
    slots[3] = base;
    count = 4;
    newSp = (sp - 2ULL * width) & mask;
  } else {
    // First hand-over: the place where the thread stood becomes the routine's return address, with
    // the base above it.
    slots[0] = cpu->Rip;
    slots[1] = base;
    count = 2;
    newSp = (sp - 2ULL * width) & mask;
  }
  std::uint8_t bytes[32];
  for (unsigned s = 0; s < count; ++s)
    for (unsigned i = 0; i < width; ++i) bytes[s * width + i] = std::uint8_t(slots[s] >> (8 * i));
  // The stack is written before RSP and RIP change, so a fault leaves the thread at its old place
  // with its old stack pointer.
  if (cpu->AccessMemory(cpu, CPU_ACCESS_WRITE, newSp, std::uint64_t(count) * width, bytes, nullptr) != CPU_DONE)
    return STATUS_ACCESS_VIOLATION;
  cpu->Gpr[CPU_RSP] = newSp;
  cpu->Rip = routine;
  return 0;
}

}  // namespace

// Brings a module record to a mapped, linked image. Mapping, reading exports, making the loader
// entry and binding imports are each guarded by the record's state, so a call for a module that is
// already mapped does only what is still open. The order matters: headers are read from the
// mapping, and dependencies are loaded before the module's own imports are bound.
NTSTATUS EmuMapModuleImage(TCpuContext* cpu, TEmuModule* module, std::uint32_t loadFlags) {
  auto* process = static_cast<TEmuProcess*>(cpu->Process);
  TEmuMachine* machine = process->Machine;
  if (!(module->Flags & EMU_MOD_VIEW_MAPPED)) {
    char canon[EMU_MAX_PATH + 8];
    if (!EmuNormalizeGuestPath(process, module->FullPath, EMU_PATH_REDIRECT_WOW64, canon, sizeof canon))
      return STATUS_OBJECT_PATH_INVALID;
    TEmuVfsDirectory* dir = nullptr;
    TEmuVfsNode* node = nullptr;
    if (!EmuResolveVfsPath(machine, canon, &dir, &node, nullptr)) return STATUS_OBJECT_PATH_NOT_FOUND;
    if (!node) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (node->Type == EMU_VFS_DEVICE || node->Type == EMU_VFS_DRIVE_LINK) return STATUS_SHARING_VIOLATION;
    if (node->Type == EMU_VFS_FOLDER) return STATUS_FILE_IS_A_DIRECTORY;
    if (node->Type != EMU_VFS_FILE) return STATUS_NO_SUCH_FILE;
    if (node->Flags & EMU_VFS_DELETED) return STATUS_FILE_DELETED;
    TEmuHandle file = 0;
    NTSTATUS st = EmuCreateFile(process, canon, 0x20, EMU_FILE_SHARE_READ | EMU_FILE_SHARE_DELETE,
                                EMU_OPEN_EXISTING, 0, &file, nullptr);
    if (st != 0) return st;
    char name[24];
    // The name comes from the file node, so a second mapping of the same file meets the section
    // made for the first. That is why STATUS_OBJECT_NAME_EXISTS counts as success below.
    std::snprintf(name, sizeof name, "Image%08X", unsigned(node->UniqueId & 0xFFFFFFFFu));
    TEmuSectionObject* section = nullptr;
    TEmuHandle sectionHandle = 0;
    st = EmuCreateSection(process, file, 0x1000010, 0, name, &section, &sectionHandle);
    EmuCloseHandle(process, file);
    if (st != 0 && st != STATUS_OBJECT_NAME_EXISTS) return st;
    std::uint64_t base = 0;
    st = EmuMapViewOfSection(process, section, 0, 0, 0, EMU_PAGE_EXECUTE_ONLY, &base, nullptr);
    // Read while the section handle is still open, since the section may go away with its last
    // handle.
    const std::uint32_t imageSize = section->ImageFile ? section->ImageFile->ImageSize : std::uint32_t(section->Size);
    EmuCloseHandle(process, sectionHandle);
    if (st != 0 && st != STATUS_IMAGE_NOT_AT_BASE) return st;
    // An image placed away from its preferred base needs its relocations applied before anything
    // uses its addresses. A data file is not run and stays as mapped.
    if (st == STATUS_IMAGE_NOT_AT_BASE && !(loadFlags & EMU_MOD_DATA_FILE)) {
      if (EmuRelocateImage(cpu, base) != 0) {
        // The module is not marked as mapped yet, so no later release would find this view; it has
        // to be unmapped here.
        if (TEmuSectionView* v = EmuFindSectionView(process, base)) EmuUnmapViewOfSection(process, v);
        return STATUS_DLL_INIT_FAILED;
      }
    }
    module->Base = base;
    module->ImageSize = imageSize;
    // Set only after mapping and relocation succeeded, so a failed attempt leaves the record open
    // for a new one.
    module->Flags |= EMU_MOD_VIEW_MAPPED | (loadFlags & EMU_MOD_DATA_FILE);
    if (node->Flags & EMU_VFS_ATTACHED_STREAM) module->Flags |= EMU_MOD_SYSTEM_FILE;
  }
  // Entry point and first section from the mapped headers.
  std::uint8_t dos[64], nt[24 + 240];
  if (!ReadGuest(cpu, module->Base, dos, sizeof dos)) return STATUS_ACCESS_VIOLATION;
  const std::uint64_t ntAt = module->Base + Le32(dos + 0x3C);
  // The first read stops after the magic at offset 24, which tells whether the optional header is
  // the 224-byte or the 240-byte form. Reading the longer form blindly could fault on a small
  // 32-bit image.
  if (!ReadGuest(cpu, ntAt, nt, 24 + 2)) return STATUS_ACCESS_VIOLATION;
  const bool pe64 = Le16(nt + 24) == 0x20B;
  if (!ReadGuest(cpu, ntAt, nt, pe64 ? sizeof nt : 24 + 224)) return STATUS_ACCESS_VIOLATION;
  const std::uint16_t characteristics = Le16(nt + 22);
  const std::uint32_t entryRva = Le32(nt + 24 + 16);
  const std::uint32_t directoryCount = Le32(nt + 24 + (pe64 ? 108 : 92));
  const std::uint8_t* dirs = nt + 24 + (pe64 ? 112 : 96);
  if (characteristics & 0x2000) module->Flags |= EMU_MOD_DLL;
  if (!module->FirstSection) {
    // A DLL with an entry offset of 0 has no entry routine, so EntryPoint stays 0 and nothing is
    // run for it later. For a program, offset 0 is taken as the image base.
    if (!((module->Flags & EMU_MOD_DLL) && entryRva == 0)) module->EntryPoint = module->Base + entryRva;
    std::uint8_t sec[16];
    // The section table follows the optional header, whose length is stored in the file header, so
    // that field is used rather than a fixed 224 or 240.
    const std::uint64_t table = ntAt + 24 + Le16(nt + 20);
    module->FirstSection = Le16(nt + 6) && ReadGuest(cpu, table, sec, sizeof sec) ? module->Base + Le32(sec + 12)
                                                                                   : module->Base;
  }
  // Emulated DLLs get their exports from the catalogue, so only the main image and other DLLs are
  // read. The test for no rows keeps a second call from adding every export again.
  if ((module->Slot == 0 || module->Slot > EMU_EMULATED_DLLS) && module->RowCount == 0 &&
      (module->Flags & EMU_MOD_READ_EXPORTS) && directoryCount >= 1 && Le32(dirs) && Le32(dirs + 4)) {
    const NTSTATUS st = EmuReadExportDirectory(cpu, module, Le32(dirs), Le32(dirs + 4));
    if (st != 0) return st;
  }
  // Dependencies of the slot (emulated DLLs load what they stand on; other
  // DLLs the common set).
  if (!(process->StateFlags & EMU_PSF_NO_KERNEL32) && !(loadFlags & EMU_MOD_DATA_FILE) &&
      !(module->Flags & EMU_MOD_SYSTEM_FILE)) {
    const NTSTATUS st = EmuLoadDependencies(cpu, module->Flags, module->Slot);
    if (st != 0) return st;
  }
  // The entry needs the process heap and loader data; a module mapped before they exist gets none
  // at this point.
  if (process->DefaultHeap && process->LoaderData && !module->LoaderEntry) {
    const NTSTATUS st = EmuBuildLoaderEntry(cpu, module, 0);
    if (st != 0) return st;
  }
  // Resource pages are writable copies for the guest (programs patch their
  // own resources in place).
  if (directoryCount >= 3 && !(module->Flags & EMU_MOD_DATA_FILE)) {
    const std::uint64_t rva = Le32(dirs + 16), size = Le32(dirs + 20);
    // Comparing the size with what is left after rva cannot overflow, unlike testing rva plus
    // size.
    if (size && rva < module->ImageSize && size <= module->ImageSize - rva) {
      const std::uint64_t first = rva & ~EMU_PAGE_MASK;
      // Counts the pages touched, including partly used ones: rva 0x5800 with size 0x1000 ends at
      // 0x67FF, so pages 5 and 6 give 2.
      const std::uint64_t pages = ((rva + size - 1) >> 12) - (first >> 12) + 1;
      EmuSetPageFlags(&process->PageTable, module->Base + first, pages, 0,
                      EMU_PAGE_COPY_ON_WRITE | EMU_PAGE_WRITE);
    }
  }
  if (module->Flags & EMU_MOD_DLL) {
    // A DLL's imports are bound now; one that names a DLL that cannot be
    // found leaves that table as it is, and the mapping stands. A load the
    // machine had no room for (the nesting limit, module records, memory)
    // fails this one too, up to the load that began the chain: nothing
    // runs with import slots that still hold hint/name offsets.
    if (!(module->Flags & (EMU_MOD_IMPORTS_BOUND | EMU_MOD_NO_BINDING))) {
      // The base passed is not 0, so EmuLinkImage treats this as a DLL and does not start the
      // process loader.
      const NTSTATUS linked = EmuLinkImage(cpu, module, module->Base);
      if (EmuLoadHadNoRoom(linked)) return linked;
    }
    // A DLL loaded after start-up has its entry run by ntdll's routine for
    // late-loaded DLLs, which returns to where the thread was.
    if (!(loadFlags & EMU_MOD_DATA_FILE) && process->LoaderStarted &&
        !(module->Flags & EMU_MOD_NO_ENTRY_CALL) && module->EntryPoint && process->NtdllInternalRoutine &&
        cpu->Thread && cpu != &process->CpuTemplate && cpu != &process->MemoryAccessor) {
      // Only a running thread's processor is sent there; the process's
      // template and host-side accessors load without running anything.
      const NTSTATUS st = HandOverDllEntry(cpu, (cpu->BranchKind & 0x7E) ? module->Base : 0);
      if (st != 0) return st;
    }
  }
  return 0;
}

// Fills one import address table from its name table, a chunk of at most 128 bytes at a time.
// Entries that cannot be resolved are written as 0. The walk ends at a null entry, an ordinal
// above 16 bits, the end of the image or a fault.
std::uint8_t EmuBindImportDescriptor(TCpuContext* cpu, TEmuModule* importing, TEmuModule* exporting,
                                     std::uint64_t nameTable, std::uint64_t addressTable) {
  auto* process = static_cast<TEmuProcess*>(cpu->Process);
  const unsigned width = process->Is64Bit ? 8 : 4;
  const std::uint64_t imageEnd = importing->Base + importing->ImageSize;
  std::uint8_t piece[128];
  std::uint8_t out[128];
  char name[513];
  std::uint64_t at = nameTable, to = addressTable;
  for (;;) {
    if (at < importing->Base || at >= imageEnd) return 0;
    // Chunks end on 128-byte boundaries: a table at offset 0x70 first reads 16 bytes, which is
    // four 32-bit entries, and full chunks follow.
    std::uint64_t n = 128 - (at & 127);                      // never crossing a page
    if (n > imageEnd - at) n = imageEnd - at;
    n -= n % width;
    // Rounding down to whole entries may leave nothing; taking one entry keeps the walk moving.
    if (n < width) n = width;
    if (!ReadGuest(cpu, at, piece, n)) return 0;
    std::uint64_t i = 0;
    bool end = false;
    for (; i < n; i += width) {
      const std::uint64_t entry = width == 8 ? Le64(piece + i) : Le32(piece + i);
      if (entry == 0) {
        end = true;
        break;
      }
      // The top bit of an entry selects import by ordinal: the 32-bit value 0x80000010 asks for
      // ordinal 16.
      const bool byOrdinal = width == 8 ? (entry >> 63) != 0 : (entry >> 31) != 0;
      std::uint64_t address = 0;
      if (byOrdinal) {
        const std::uint64_t ordinal = entry & (width == 8 ? 0x7FFFFFFFFFFFFFFFULL : 0x7FFFFFFFULL);
        if (ordinal > 0xFFFF) {
          end = true;
          break;
        }
        std::uint8_t flags = 0;
        address = EmuGetExportByOrdinal(process, exporting, std::uint32_t(ordinal), &flags);
        if (address && (flags & EMU_ROW_FORWARDER) && EmuResolveForwarder(cpu, address, &address) != 0) address = 0;
      } else {
        std::uint32_t length = 0;
        name[0] = 0;
        // A name entry is a 32-bit offset even in 64-bit images; one with higher bits set is not
        // read and leaves the name empty. The 2 skips the hint in front of the name.
        if ((entry & 0xFFFFFFFFULL) == entry)
          EmuReadGuestString(cpu, EMU_STR_NARROW, importing->Base + entry + 2, sizeof name, name, &length);
        const TEmuExportRow* row = nullptr;
        if (EmuFindExportRecord(exporting, name, &row)) {
          // A hidden export leaves address 0 and gets no stub, because the record was found and
          // the branch for unknown names is not taken.
          if (!(row->Flags & (EMU_ROW_INTERNAL | EMU_ROW_NAMELESS))) {
            address = exporting->Base + row->Offset;
            // A forwarder is bound to what it names, never to its text.
            if ((row->Flags & EMU_ROW_FORWARDER) && EmuResolveForwarder(cpu, address, &address) != 0) address = 0;
          }
        } else if (name[0]) {
          // Unknown names get a stub of their own where the module has room.
          address = EmuGetExportByName(process, exporting, name, nullptr);
        }
      }
      for (unsigned b = 0; b < width; ++b) out[i + b] = std::uint8_t(address >> (8 * b));
    }
    // Both tables may be the same memory. That works because the chunk was copied before its place
    // is overwritten. Entries resolved before an end mark are still written, and the mark itself
    // is left as it is.
    if (i && cpu->AccessMemory(cpu, CPU_ACCESS_WRITE, to, i, out, nullptr) != CPU_DONE) return 0;
    if (end) return 0;
    at += n;
    to += n;
  }
}

// Binds the imports of a mapped image; a base of 0 stands for the process's main image, which also
// starts the process loader. The record's base, size and entry are taken again from the headers in
// guest memory, so they follow what is mapped now.
NTSTATUS EmuLinkImage(TCpuContext* cpu, TEmuModule* module, std::uint64_t base) {
  auto* process = static_cast<TEmuProcess*>(cpu->Process);
  if (process->StateFlags & EMU_PSF_NO_KERNEL32) {
    // Such a process gets no imports bound, but the flag is set so that EmuMapModuleImage does not
    // ask again.
    module->Flags |= EMU_MOD_IMPORTS_BOUND;
    return 0;
  }
  const bool mainImage = base == 0;
  if (mainImage) {
    if ((process->Kind & EMU_PROCESS_DRIVER) || !process->PebAddress) {
      base = module->Base;
    } else {
      std::uint8_t b[8] = {};
      const unsigned width = process->Is64Bit ? 8 : 4;
      // The main image's base is taken from the guest's PEB, at 0x10 in 64-bit and 0x08 in 32-bit
      // processes, so the image linked is the one the PEB names now. Drivers and processes without
      // a PEB use the module record.
      if (!ReadGuest(cpu, process->PebAddress + (process->Is64Bit ? 0x10 : 0x08), b, width))
        return STATUS_ACCESS_VIOLATION;
      base = width == 8 ? Le64(b) : Le32(b);
    }
    module->LoadCount = 0xFFFF;
  }
  std::uint8_t dos[64], nt[24 + 240];
  if (!ReadGuest(cpu, base, dos, sizeof dos)) return STATUS_ACCESS_VIOLATION;
  const std::uint64_t ntAt = base + Le32(dos + 0x3C);
  if (!ReadGuest(cpu, ntAt, nt, process->Is64Bit ? 24 + 240 : 24 + 224)) return STATUS_ACCESS_VIOLATION;
  const bool pe64 = Le16(nt + 24) == 0x20B;
  const std::uint8_t* opt = nt + 24;
  const std::uint32_t imageSize = Le32(opt + 56);
  const std::uint32_t headerSize = Le32(opt + 60);
  std::uint32_t directoryCount = Le32(opt + (pe64 ? 108 : 92));
  const std::uint8_t* dirs = opt + (pe64 ? 112 : 96);
  // Only the directories the copied header holds are read.
  if (directoryCount > EMU_IMAGE_DIRECTORIES) directoryCount = EMU_IMAGE_DIRECTORIES;
  // An image of the other bitness keeps its base and entry, but all its directories count as
  // absent, so neither exports nor imports are handled.
  if (pe64 != (process->Is64Bit != 0)) directoryCount = 0;
  const std::uint32_t entryRva = Le32(opt + 16);
  module->Base = base;
  module->ImageSize = imageSize;
  // A DLL without an entry offset leaves EntryPoint as it was instead of pointing it at the image
  // base.
  if ((Le16(nt + 22) & 0x2000) == 0 || entryRva) module->EntryPoint = base + entryRva;
  {
    std::uint8_t sec[16];
    const std::uint64_t table = ntAt + 24 + Le16(nt + 20);
    module->FirstSection =
        Le16(nt + 6) && ReadGuest(cpu, table, sec, sizeof sec) ? base + Le32(sec + 12) : base;
  }
  const std::uint32_t exportRva = directoryCount >= 1 ? Le32(dirs) : 0;
  const std::uint32_t exportSize = directoryCount >= 1 ? Le32(dirs + 4) : 0;
  const std::uint32_t importRva = directoryCount >= 2 ? Le32(dirs + 8) : 0;
  // Directory 11 is the bound import directory; it decides below which table is trusted to hold
  // the names.
  const bool boundDirectory = directoryCount >= 12 && Le32(dirs + 88) != 0;
  if (mainImage) {
    // The heap sizes must be in place before EmuStartProcessLoader, which sets up the process
    // heap.
    process->HeapReserve = pe64 ? Le64(opt + 88) : Le32(opt + 80);
    process->HeapCommit = pe64 ? Le64(opt + 96) : Le32(opt + 84);
    // Loader data that already exists means that the loader was started, so linking the main image
    // again does not start it twice.
    if (!process->LoaderData) {
      if (!process->StartedByClient && (process->StateFlags & EMU_PSF_MEMORY_WRITTEN)) {
        module->Flags |= EMU_MOD_NODE_TOUCHED;
        EmuQueueImageMappedEvent(cpu, module);
      }
      const NTSTATUS st = EmuStartProcessLoader(process);
      if (st != 0) return st;
      // A failure to read the main image's exports is ignored; the program can run without them.
      if (exportRva && exportSize && module->RowCount == 0)
        EmuReadExportDirectory(cpu, module, exportRva, exportSize);
    }
  }
  NTSTATUS result = 0;
  if (importRva) {
    // Descriptors are read while they lie inside the image: the image's size
    // bounds the walk.
    for (std::uint64_t d = importRva; d + 20 <= imageSize; d += 20) {
      std::uint8_t desc[20];
      if (!ReadGuest(cpu, base + d, desc, sizeof desc)) return STATUS_ACCESS_VIOLATION;
      const std::uint32_t originalFirstThunk = Le32(desc), nameRva = Le32(desc + 12), firstThunk = Le32(desc + 16);
      // A descriptor without a name or without an address table ends the list, as the all-zero
      // terminator does. A name offset beyond the image only skips its own descriptor.
      if (!nameRva || !firstThunk) break;
      if (nameRva >= imageSize) continue;
      char dll[129];
      std::uint32_t n = 0;
      if (EmuReadGuestString(cpu, EMU_STR_NARROW, base + nameRva, sizeof dll, dll, &n) != CPU_DONE) dll[0] = 0;
      dll[sizeof dll - 1] = 0;
      TEmuModule* exporting = nullptr;
      result = EmuLoadModule(cpu, dll, 0, EMU_LOAD_IMPORT, &exporting, nullptr);
      // A DLL that cannot be loaded leaves its address table untouched, and the walk goes on with
      // the next descriptor.
      if (result != 0 || !exporting) {
        if (result == 0) result = STATUS_DLL_NOT_FOUND;
        continue;
      }
      std::uint32_t table = originalFirstThunk;
      // Without a bound directory the address table still holds the name entries, so it can
      // replace a name table that is missing or lies outside the image: an offset of 0 is below
      // the headers' size and selects firstThunk. With a bound directory it may already hold
      // addresses, so the original table is kept.
      if (!boundDirectory && (table < headerSize || table >= imageSize)) table = firstThunk;
      if (EmuBindImportDescriptor(cpu, module, exporting, base + table, base + firstThunk) == 52)
        return STATUS_NO_MEMORY;
    }
  }
  // Set even when some DLLs were missing, so that the tables are not walked again on a later
  // mapping call.
  module->Flags |= EMU_MOD_IMPORTS_BOUND;
  return result;
}
