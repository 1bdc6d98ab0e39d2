// Shell calls (shell32, and shfolder through shell32's table): the special
// folders of the machine's user "Administrator" (made in the file system
// when asked for, so a program can write into them at once), splitting a
// command line into arguments, and starting a program by name through the
// process-creation core (no verbs, no file associations).
#include <cstdint>
#include <cstring>
#include <vector>

#include "api/api_dispatch.h"
#include "api/api_frame.h"
#include "api/api_status.h"
#include "api/api_trace_codes.h"
#include "api/handlers/handlers_process.h"
#include "platform/win_constants.h"
#include "machine/memory/guest_memory.h"
#include "machine/objects/handle_table.h"
#include "machine/memory/heap.h"
#include "machine/machine.h"
#include "machine/images/module.h"
#include "machine/processes/process.h"
#include "machine/files/vfs.h"
#include "platform/le_bytes.h"

namespace {

// One past the highest number in kFolders (0x3B); a number from here up is refused before the
// table is searched.
constexpr std::uint32_t kFolderSlots = 0x3C;
// E_FAIL, for the calls that answer an HRESULT, where 0 means success. The calls that answer a
// BOOL use 0 for failure instead.
constexpr std::uint64_t kEFail = 0x80004005u;
// ShellExecute's answers: started, or "file not found".
constexpr std::uint64_t kStarted = 42;
constexpr std::uint64_t kNotStarted = 2;
// SEE_MASK_NOCLOSEPROCESS: the caller wants the child's process handle left open and returned in
// hProcess.
constexpr std::uint32_t kMaskNoCloseProcess = 0x40;
// An item identifier list: 24 zero bytes, the item's size (20) and the
// folder number in its first two words.
constexpr std::uint32_t kIdListSize = 24;
// The item takes 20 of the 24 bytes. The 4 that follow stay zero and read as an item of size 0,
// which ends the list.
constexpr std::uint16_t kIdListItem = 20;
// Scanning stops at this many arguments; the rest of the line is dropped without an error.
constexpr std::uint32_t kArgumentLimit = 32;
// Characters without the terminator; the buffer that holds the line is one longer.
constexpr std::uint32_t kCommandLineLimit = 4095;

// Macros rather than constants, so that the literals in kFolders join at compile time.
#define API_USER "C:\\Documents and Settings\\Administrator"
#define API_ALL_USERS "C:\\Documents and Settings\\All Users"

struct TFolderRow {
  std::uint8_t Number;
  const char* Path;
};
// Searched from the top, so the order of rows is free. Numbers without a row, such as 0x03, are
// refused like those out of range. Numbers may share a path, as 0x00 and 0x10 do.
constexpr TFolderRow kFolders[] = {
    {0x00, API_USER "\\Desktop"},
    {0x02, API_USER "\\Start Menu\\Programs"},
    {0x05, API_USER "\\My Documents"},
    {0x06, API_USER "\\Favorites"},
    {0x07, API_USER "\\Start Menu\\Programs\\Startup"},
    {0x08, API_USER "\\Recent"},
    {0x09, API_USER "\\SendTo"},
    {0x0B, API_USER "\\Start Menu"},
    {0x0D, API_USER "\\My Documents\\My Music"},
    {0x0E, API_USER "\\My Documents\\My Videos"},
    {0x10, API_USER "\\Desktop"},
    {0x13, API_USER "\\NetHood"},
    {0x14, "C:\\WINDOWS\\Fonts"},
    {0x15, API_USER "\\Templates"},
    {0x16, API_ALL_USERS "\\Start Menu"},
    {0x17, API_ALL_USERS "\\Start Menu\\Programs"},
    {0x18, API_ALL_USERS "\\Start Menu\\Programs\\Startup"},
    {0x19, API_ALL_USERS "\\Desktop"},
    {0x1A, API_USER "\\Application Data"},
    {0x1B, API_USER "\\PrintHood"},
    {0x1C, API_ALL_USERS "\\Local Settings\\Application Data"},
    {0x1F, API_ALL_USERS "\\Favorites"},
    {0x20, API_USER "\\Local Settings\\Temporary Internet Files"},
    {0x21, API_USER "\\Cookies"},
    {0x22, API_USER "\\Local Settings\\History"},
    {0x23, API_ALL_USERS "\\Application Data"},
    {0x24, "C:\\WINDOWS"},
    {0x25, "C:\\WINDOWS\\system32"},
    {0x26, "C:\\Program Files"},
    {0x27, API_USER "\\My Documents\\My Pictures"},
    {0x28, API_USER "\\"},
    {0x29, "C:\\WINDOWS\\system32"},
    {0x2B, "C:\\Program Files\\Common Files"},
    {0x2D, API_ALL_USERS "\\Templates"},
    {0x2E, API_ALL_USERS "\\Documents"},
    {0x2F, API_ALL_USERS "\\Start Menu\\Programs\\Administrative Tools"},
    {0x30, API_USER "\\Start Menu\\Programs\\Administrative Tools"},
    {0x35, API_ALL_USERS "\\Documents\\My Music"},
    {0x36, API_ALL_USERS "\\My Pictures"},
    {0x37, API_ALL_USERS "\\Documents\\My Videos"},
    {0x38, "C:\\WINDOWS\\resources"},
    {0x3B, API_USER "\\Local Settings\\Application Data\\Microsoft\\CD Burning"},
};

// The path of a folder number as the guest passes it (an int: the create
// and verify flags in bits 8-15 are ignored), or null.
const char* FolderPath(std::uint64_t folder) {
  // 0x801A (create flag set) becomes 0x1A, Application Data. Bits 16 and up are kept, so 0x1001A
  // stays large and fails the range check below.
  const std::uint32_t number = std::uint32_t(folder) & ~0xFF00u;
  if (number >= kFolderSlots) return nullptr;
  for (const TFolderRow& row : kFolders)
    if (row.Number == number) return row.Path;
  return nullptr;
}

// The folder is made (whatever the create argument says), then its path
// written with its terminator: 8-bit, or widened to UTF-16.
TCpuStatus WriteFolder(TCpuContext* cpu, const char* path, std::uint64_t buffer, bool wide) {
  (void)EmuCreateDirectoryPath(ApiCallerMachine(cpu), path, false);
  // The guest passes no buffer size in these calls, so the whole path is written: "C:\WINDOWS"
  // gives a count of 11.
  return ApiWriteNarrowString(cpu, wide ? EMU_STR_NARROW_TO_WIDE : EMU_STR_NARROW, buffer, path,
                              std::uint32_t(std::strlen(path) + 1));
}

// The BOOL form: buffer in a[1], folder in a[2], 1 for success. RAX is set before WriteFolder
// because that returns just the status of the guest write.
TCpuStatus SpecialFolderPath(TCpuContext* cpu, std::uint64_t* a, bool wide) {
  const char* path = FolderPath(a[2]);
  if (!path) return ApiAnswerValue(cpu, 0);
  cpu->Gpr[CPU_RAX] = 1;
  return WriteFolder(cpu, path, ApiPointerArgument(cpu, a[1]), wide);
}

// The HRESULT form: folder in a[1], buffer in a[4], and 0 for success, the reverse of
// SpecialFolderPath. The other arguments are not looked at.
TCpuStatus FolderPathOf(TCpuContext* cpu, std::uint64_t* a, bool wide) {
  const char* path = FolderPath(a[1]);
  if (!path) return ApiAnswerValue(cpu, kEFail);
  cpu->Gpr[CPU_RAX] = 0;
  return WriteFolder(cpu, path, ApiPointerArgument(cpu, a[4]), wide);
}

// The way back from Api_SHGetSpecialFolderLocation: the first four bytes of a list are enough to
// find the folder. Bytes 14 00 1A 00 are size 20 and folder 0x1A.
TCpuStatus PathFromIdList(TCpuContext* cpu, std::uint64_t* a, bool wide) {
  std::uint8_t words[4];
  if (TCpuStatus st = cpu->ReadData(cpu, ApiPointerArgument(cpu, a[0]), 4, words))
    return ApiGuestFault(cpu, st);
  // The size word tells this file's own lists from others; an empty list (size 0) therefore
  // answers 0. The low byte of the second word is enough, as folder numbers are below 0x3C.
  const char* path = LoadLe16(words) == kIdListItem ? FolderPath(words[2]) : nullptr;
  if (!path) return ApiAnswerValue(cpu, 0);
  cpu->Gpr[CPU_RAX] = 1;
  return WriteFolder(cpu, path, ApiPointerArgument(cpu, a[1]), wide);
}

// ---- shell execution --------------------------------------------------------

// A directory argument that names nothing (an empty string) counts as none.
TCpuStatus DirectoryArgument(TCpuContext* cpu, std::uint64_t address, std::uint8_t mode,
                             std::uint64_t* out) {
  *out = 0;
  if (!address) return CPU_DONE;
  std::uint8_t first[2] = {};
  // Reads one character of the mode. In the narrow mode first[1] keeps its zero, so the test below
  // serves both widths; a wide character such as U+0100 has a zero low byte, so both bytes must be
  // tested.
  if (TCpuStatus st = cpu->ReadData(cpu, address, mode == EMU_STR_NARROW ? 1 : 2, first))
    return ApiGuestFault(cpu, st);
  if (first[0] || first[1]) *out = address;
  return CPU_DONE;
}

// Starts `file` with `parameters` in `directory` (guest strings of the
// mode) through the process-creation core; the child's handles come back
// in `handles`.
TCpuStatus StartFile(TCpuContext* cpu, std::uint64_t file, std::uint64_t parameters,
                     std::uint64_t directory, std::uint8_t mode, TEmuHandle (&handles)[2]) {
  // Laid out as CreateProcess's arguments: application name, command line, and at 7 the current
  // directory. The slots not set here stay zero.
  std::uint64_t call[10] = {};
  call[0] = file;
  call[1] = parameters;
  call[7] = directory;
  call[8] = 1;  // a start-up record the core does not read
  return ApiCreateProcess(cpu, call, mode, API_QUOTE_PREFIX_NAME | API_QUOTE_IN_QUOTES,
                          API_TRACE_SHELL_EXECUTE, handles);
}

// File, parameters and directory come from a[2], a[3] and a[4]; the window, verb and show
// arguments are ignored.
TCpuStatus ShellExecute(TCpuContext* cpu, std::uint64_t* a, std::uint8_t mode) {
  std::uint64_t directory = 0;
  if (TCpuStatus st = DirectoryArgument(cpu, ApiPointerArgument(cpu, a[4]), mode, &directory)) return st;
  TEmuHandle handles[2] = {};
  const TCpuStatus result = StartFile(cpu, ApiPointerArgument(cpu, a[2]), ApiPointerArgument(cpu, a[3]),
                                      directory, mode, handles);
  // ShellExecute hands no handles to its caller, so both are closed before the result is looked
  // at; otherwise they would stay in the caller's handle table.
  for (TEmuHandle h : handles)
    if (h) EmuCloseHandle(ApiCallerProcess(cpu), h);
  // On a page fault RAX is left alone, since the call has no answer to translate yet.
  if (result == CPU_FAULT_PF) return result;
  // The process core leaves zero or non-zero in RAX. ShellExecute's callers test for a value above
  // 32, so that becomes 42 or 2.
  cpu->Gpr[CPU_RAX] = cpu->Gpr[CPU_RAX] ? kStarted : kNotStarted;
  return result;
}

TCpuStatus ShellExecuteEx(TCpuContext* cpu, std::uint64_t* a, std::uint8_t mode) {
  const bool is64 = ApiIs64(cpu);
  const unsigned p = is64 ? 8 : 4;
  // The record's full size with 8-byte or 4-byte pointers. The host buffer is sized for the larger
  // one.
  const std::uint32_t size = is64 ? 112 : 60;
  const std::uint64_t info = ApiPointerArgument(cpu, a[0]);
  std::uint8_t r[112];
  if (TCpuStatus st = cpu->ReadData(cpu, info, size, r)) return ApiGuestFault(cpu, st);
  // The guest's cbSize must match its pointer width exactly. This is checked after the whole
  // record is read, so an unreadable record faults first.
  if (LoadLe32(r) != size) return ApiFailWin32Error(cpu, API_ERROR_INVALID_PARAMETER);
  // SHELLEXECUTEINFO: cbSize, fMask, hwnd, lpVerb, lpFile, lpParameters,
  // lpDirectory, nShow, hInstApp, ..., hProcess.
  const std::uint32_t mask = LoadLe32(r + 4);
  // Four fields come before lpFile: 4 + 4 + 4 + 4 = 16 bytes with 32-bit pointers, 4 + 4 + 8 + 8 =
  // 24 with 64-bit ones.
  const std::uint64_t file = LoadLe(r + (is64 ? 24 : 16), p);
  const std::uint64_t parameters = LoadLe(r + (is64 ? 32 : 20), p);
  std::uint64_t directory = 0;
  if (TCpuStatus st = DirectoryArgument(cpu, LoadLe(r + (is64 ? 40 : 24), p), mode, &directory)) return st;
  TEmuHandle handles[2] = {};
  const TCpuStatus result = StartFile(cpu, file, parameters, directory, mode, handles);
  TEmuProcess* caller = ApiCallerProcess(cpu);
  // The record has a field for the process handle but none for this second one, so it is closed at
  // once.
  if (handles[1]) EmuCloseHandle(caller, handles[1]);
  TEmuHandle kept = 0;
  if (handles[0] && (mask & kMaskNoCloseProcess))
    kept = handles[0];
  else if (handles[0])
    EmuCloseHandle(caller, handles[0]);
  // Leaves before the record is touched, so the guest's copy stays as it was.
  if (result == CPU_FAULT_PF) return result;
  // RAX itself is not changed here: the core's zero or non-zero is already the BOOL this call
  // answers.
  const bool started = cpu->Gpr[CPU_RAX] != 0;
  StoreLe(r + (is64 ? 56 : 32), started ? kStarted : kNotStarted, p);
  // Zero when the start failed or the mask did not ask for the handle.
  StoreLe(r + (is64 ? 104 : 56), kept, p);
  if (TCpuStatus st = cpu->WriteData(cpu, info, size, r)) {
    // The guest has not received the handle value and could not close it, so it is closed here.
    if (kept) EmuCloseHandle(caller, kept);
    return ApiGuestFault(cpu, st);
  }
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------
TCpuStatus Api_SHGetSpecialFolderPathA(TCpuContext* cpu, std::uint64_t* a) { return SpecialFolderPath(cpu, a, false); }
TCpuStatus Api_SHGetSpecialFolderPathW(TCpuContext* cpu, std::uint64_t* a) { return SpecialFolderPath(cpu, a, true); }
TCpuStatus Api_SHGetFolderPathA(TCpuContext* cpu, std::uint64_t* a) { return FolderPathOf(cpu, a, false); }
TCpuStatus Api_SHGetFolderPathW(TCpuContext* cpu, std::uint64_t* a) { return FolderPathOf(cpu, a, true); }
TCpuStatus Api_SHGetPathFromIDListA(TCpuContext* cpu, std::uint64_t* a) { return PathFromIdList(cpu, a, false); }
TCpuStatus Api_SHGetPathFromIDListW(TCpuContext* cpu, std::uint64_t* a) { return PathFromIdList(cpu, a, true); }

// Builds the list that PathFromIdList reads back. The folder is made here too, so it exists even
// if the guest does not ask for the path.
TCpuStatus Api_SHGetSpecialFolderLocation(TCpuContext* cpu, std::uint64_t* arguments) {
  const auto folder = std::uint32_t(arguments[1]);
  const char* path = FolderPath(folder);
  if (!path) return ApiAnswerValue(cpu, kEFail);
  (void)EmuCreateDirectoryPath(ApiCallerMachine(cpu), path, false);
  TEmuProcess* process = ApiCallerProcess(cpu);
  // The zeroed block supplies all that follows the two words written below, including the end of
  // the list.
  const std::uint64_t list = EmuAllocateHeap(process, nullptr, kIdListSize, EMU_HEAP_ZERO_MEMORY);
  if (!list) return ApiAnswerValue(cpu, kEFail);
  std::uint8_t words[4];
  StoreLe(words, kIdListItem, 2);
  // Flag bits 8-15 are stored along with the number: 0x801A becomes 1A 80. PathFromIdList takes
  // the low byte, so the folder is still found.
  StoreLe(words + 2, folder & 0xFFFF, 2);
  (void)cpu->WriteData(cpu, list, sizeof words, words);
  cpu->Gpr[CPU_RAX] = 0;
  (void)ApiWriteGuestValue(cpu, ApiPointerArgument(cpu, arguments[2]), list, cpu->StackSize == 8 ? 8 : 4);
  return CPU_DONE;
}

TCpuStatus Api_CommandLineToArgvW(TCpuContext* cpu, std::uint64_t* arguments) {
  TEmuProcess* process = ApiCallerProcess(cpu);
  char line[kCommandLineLimit + 1];
  std::uint32_t length = 0;
  if (TCpuStatus st = ApiReadNarrowString(cpu, EMU_STR_WIDE_TO_NARROW, ApiPointerArgument(cpu, arguments[0]),
                                          line, sizeof line, &length))
    return st;
  // An empty command line stands for the program's own path, taken from the first module. That
  // path is then split like any other line, so blanks in it separate arguments.
  if (length == 0 && process->Modules && process->ModuleCount) {
    std::strncpy(line, process->Modules[0].FullPath, kCommandLineLimit);
    // strncpy writes no terminator when the path fills the limit, and strlen below needs one.
    line[kCommandLineLimit] = 0;
    length = std::uint32_t(std::strlen(line));
  }
  // Arguments: runs of characters above the blank, or a double-quoted run
  // (its quotes dropped); no escapes.
  struct TSpan {
    std::uint32_t Start, Length;
  };
  TSpan spans[kArgumentLimit];
  std::uint32_t count = 0;
  for (std::uint32_t i = 0; i < length && count < kArgumentLimit;) {
    // The cast keeps characters from 0x80 up from turning negative where char is signed, which
    // would make them count as blanks.
    if (std::uint8_t(line[i]) < '!') {
      ++i;
      continue;
    }
    std::uint32_t start = i, end;
    // A quote counts just at the start of an argument: a"b c" splits into a"b and c". An empty
    // pair "" gives an argument of length 0, and a quote left open runs to the end of the line.
    if (line[i] == '"') {
      start = ++i;
      while (i < length && line[i] != '"') ++i;
      end = i;
      // Steps over the closing quote, which would otherwise open a new quoted argument.
      if (i < length) ++i;
    } else {
      while (i < length && std::uint8_t(line[i]) >= '!') ++i;
      end = i;
    }
    spans[count++] = {start, end - start};
  }
  const unsigned p = cpu->StackSize == 8 ? 8 : 4;
  // One extra pointer, left zero, ends the array.
  const std::uint64_t pointers = std::uint64_t(count + 1) * p;
  std::uint64_t strings = 0;
  for (std::uint32_t k = 0; k < count; ++k) strings += 2ULL * (spans[k].Length + 1);
  const std::uint64_t reserved = 2ULL * length + 2;
  // For the line a "b c" (7 characters) with 4-byte pointers: 12 bytes of pointers; the strings
  // need 4 + 8 = 12, the reserve is 16, so the block is 28 bytes.
  const std::uint64_t size = pointers + (strings > reserved ? strings : reserved);
  const std::uint64_t block = EmuAllocateHeap(process, nullptr, size, 0);
  if (!block) return ApiFailWin32Error(cpu, API_ERROR_NOT_ENOUGH_MEMORY);
  // Built in host memory first and zeroed, which supplies the null pointer and each string's
  // terminator without writing them.
  std::vector<std::uint8_t> host(size, 0);
  std::uint64_t at = pointers;
  for (std::uint32_t k = 0; k < count; ++k) {
    // The stored pointer is a guest address, not a host one. In the example above the strings
    // start at block + 12 and block + 16.
    StoreLe(&host[p * k], block + at, p);
    for (std::uint32_t c = 0; c < spans[k].Length; ++c)
      StoreLe(&host[at + 2 * c], std::uint8_t(line[spans[k].Start + c]), 2);
    at += 2ULL * (spans[k].Length + 1);
  }
  if (TCpuStatus st = cpu->WriteData(cpu, block, size, host.data())) return ApiGuestFault(cpu, st);
  if (TCpuStatus st = ApiWriteGuestValue(cpu, ApiPointerArgument(cpu, arguments[1]), count, 4)) return st;
  // Pointers and strings share one block, so the guest releases them with a single free.
  return ApiAnswerValue(cpu, block);
}

TCpuStatus Api_ShellExecuteA(TCpuContext* cpu, std::uint64_t* a) { return ShellExecute(cpu, a, EMU_STR_NARROW); }
// Wide strings are narrowed for the process core; the same mode makes DirectoryArgument test two
// bytes.
TCpuStatus Api_ShellExecuteW(TCpuContext* cpu, std::uint64_t* a) {
  return ShellExecute(cpu, a, EMU_STR_WIDE_TO_NARROW);
}
// The name without a suffix is the 8-bit form.
TCpuStatus Api_ShellExecuteEx(TCpuContext* cpu, std::uint64_t* a) { return ShellExecuteEx(cpu, a, EMU_STR_NARROW); }
TCpuStatus Api_ShellExecuteExW(TCpuContext* cpu, std::uint64_t* a) {
  return ShellExecuteEx(cpu, a, EMU_STR_WIDE_TO_NARROW);
}
