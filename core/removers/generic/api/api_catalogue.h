// The export catalogue of the 48 emulated system DLLs: one record per export
// (name, stub offsets and ordinals per bitness, argument count, convention
// and report bits), generated at build time from the data in catalogue/ (see
// gen/api_catalogue_gen.py), and the built-in PE images of the emulated DLLs.
// This is data below both the machine and the API handlers: the loader reads
// the records and images, the dispatcher adds the handlers (one handler-table
// entry per record, api_dispatch.h).
#pragma once

#include <cstdint>

#include "cpu/cpu_context.h"

// One handler: the calling thread's processor and the argument values.
using TApiHandler = TCpuStatus (*)(TCpuContext* cpu, std::uint64_t* arguments);

// Fixed answers of exports without a handler.
using TApiGenericAnswer = std::intptr_t;
enum : TApiGenericAnswer {
  AnswerNone = 0,               // EMU_EV_API_UNHANDLED
  AnswerTwo = -1,               // result register 2
  AnswerOne = -2,               // 1
  AnswerZero = -3,              // 0
  AnswerMinusOne = -4,          // all ones
  AnswerInvalidParameter = -5,  // 87
  AnswerFirstArgument = -6,     // the first argument
  AnswerUnchanged = -7,         // nothing
};

// A handler or a fixed answer (Handler null).
struct TApiHandlerEntry {
  TApiHandler Handler;
  TApiGenericAnswer Answer;
};

// Convention bits of an export record.
enum : std::uint8_t {
  API_CONV_REGISTERS = 0x03,  // 1 cdecl (caller cleans), 2 ECX, 3 ECX and EDX
  API_CONV_CDECL = 0x01,
  API_CONV_INTERNAL = 0x08,
  API_CONV_NAMELESS = 0x10,
  API_CONV_CODE32 = 0x40,
  API_CONV_CODE64 = 0x80,
};

// Report bits of an export record.
enum : std::uint16_t {
  API_REPORT_EXEMPT = 0x100,
  API_REPORT_ALWAYS = 0x200,
  API_REPORT_ZERO = 0x400,
  API_REPORT_ALL_ONES = 0x800,
  API_REPORT_NEGATIVE = 0x1000,
};

// The names of the export records and their bindings, NUL-terminated one
// after the other (g_ApiCatalogueStringsSize bytes, offset 0 the empty
// string). The records hold offsets into it rather than pointers: a table of
// pointers would be relocated, page by page, at every start of the program.
extern const char g_ApiCatalogueStrings[];
extern const std::uint32_t g_ApiCatalogueStringsSize;

struct TApiExport {
  std::uint32_t NameOffset;  // into g_ApiCatalogueStrings
  std::uint32_t StubOffset32;
  std::uint32_t StubOffset64;
  std::uint32_t Cost;
  std::uint16_t Ordinal32;
  std::uint16_t Ordinal64;  // 0: no such export in that bitness
  std::uint8_t ArgumentCount;
  std::uint8_t Convention;
  std::uint16_t ReportBits;

  const char* Name() const { return g_ApiCatalogueStrings + NameOffset; }
};

inline constexpr unsigned API_DLL_ROW_COUNT = 48;
inline constexpr unsigned API_MAX_ARGUMENTS = 20;

struct TApiDllRow {
  const char* DllName;
  const TApiExport* Exports;
  std::uint32_t ExportCount;
  // The handler each record is bound to by name, as an offset into
  // g_ApiCatalogueStrings (0 for a fixed answer), whether or not that
  // handler exists yet; read through Binding().
  const std::uint32_t* BindingOffsets;
  std::uint32_t ModelRow;   // the row whose records and image this row uses
  const char* ImageName;    // file name of that image
  // Where the image lies in guests of each bitness (size 0: no image).
  std::uint64_t Base32;
  std::uint64_t Base64;
  std::uint32_t Size32;
  std::uint32_t Size64;

  // The handler name record i is bound to, or null for a fixed answer.
  const char* Binding(std::uint32_t i) const {
    return BindingOffsets[i] == 0 ? nullptr : g_ApiCatalogueStrings + BindingOffsets[i];
  }
};

// Row r (1 to 48) is g_ApiDllRows[r - 1].
extern const TApiDllRow g_ApiDllRows[API_DLL_ROW_COUNT];

// An API id: bits 16-31 (module index - 128), bits 0-15 export index.
using TApiId = std::uint32_t;
inline constexpr TApiId ApiMakeId(std::uint32_t moduleIndex, std::uint32_t exportIndex) {
  return (((moduleIndex - 128) & 0xFFFF) << 16) | (exportIndex & 0xFFFF);
}
inline constexpr std::uint32_t ApiIdModule(TApiId id) { return ((id >> 16) + 128) & 0xFFFF; }
inline constexpr std::uint32_t ApiIdExport(TApiId id) { return id & 0xFFFF; }
// Only ids of module indexes 0 to 127 come from a stub.
inline constexpr TApiId API_LOWEST_STUB_ID = 0xFF800000;

// Module slots 0 to 48 exist until the loader keeps a module array per
// process: slot r (1 to 48) is the emulated DLL of catalogue row r.
inline constexpr std::uint32_t API_STATIC_MODULE_SLOTS = 49;

// Length of the trapping instruction LOCK MOV EBX, imm32 of the stubs.
inline constexpr std::uint8_t API_TRAP_LENGTH = 6;

// One entry of the client's override list (TEmuMachine::Overrides,
// TEmuMachine::OverrideCount entries): the handler entry replaces the
// catalogue's for this id; the entry added last wins.
struct TApiOverride {
  TApiHandlerEntry Entry;
  TApiId Id;
};

// The export record of an id, or null when the id names none.
const TApiExport* ApiFindExportById(TApiId id, const TApiDllRow** rowOut);

// Base and size of an emulated DLL's built-in image in a bitness (0 when
// the row has no image of that bitness).
struct TApiImageRange {
  std::uint64_t Base;
  std::uint32_t Size;
};
TApiImageRange ApiBuiltinImageRange(std::uint32_t row, bool is64Bit);

// The system-call tables: a service number below a table's limit is looked
// up among its {service, API id} pairs (in ntdll's export order, so the
// search is linear). The 32-bit tables are chosen by bits 12-13 of EAX
// (INT 2E, SYSENTER), the 64-bit ones by bit 12 (SYSCALL).
struct TApiSyscallEntry {
  std::uint32_t Service;
  TApiId ApiId;
};
struct TApiSyscallTable {
  std::uint32_t Limit;
  std::uint32_t Count;
  const TApiSyscallEntry* Entries;
};
extern const TApiSyscallTable g_ApiSyscallTables32[4];
extern const TApiSyscallTable g_ApiSyscallTables64[2];

// The catalogue row of a DLL by file name (ASCII case-insensitive), or null.
const TApiDllRow* ApiFindDllRow(const char* dllName);
// The index of a record by name in a row (binary search, case-sensitive), or -1.
std::int32_t ApiFindExportIndex(const TApiDllRow* row, const char* name);

// The built-in images: each emulated DLL with an image of its own,
// "UNIDLL.dll", "program.exe" and "driver.sys", for each bitness.
struct TApiBuiltinImage {
  const char* Name;
  std::uint32_t Bits;  // 32 or 64
  const unsigned char* Data;
  std::uint32_t Size;
  std::uint32_t NameLength;
};
extern const TApiBuiltinImage g_ApiBuiltinImages[];
extern const unsigned g_ApiBuiltinImageCount;
// The images' indices ordered by the name's length, then by name (ASCII
// letters compared without their case), then by bitness; no two images
// share all three.
extern const std::uint16_t g_ApiBuiltinImageOrder[];
const TApiBuiltinImage* ApiFindBuiltinImage(const char* name, std::uint32_t bits);
