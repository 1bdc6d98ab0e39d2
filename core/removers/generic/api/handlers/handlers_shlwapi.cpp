// The shell light-weight library: path helpers, substring searches and the
// two registry value shortcuts. The path helpers work on host copies of at
// most MAX_PATH characters (8-bit text for the A forms, UTF-16 for the W
// forms, so a character beyond 8 bits is never taken for a separator or a
// dot) and never write more than MAX_PATH characters back: a joined path
// that does not fit fails as on Windows.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "api/api_frame.h"
#include "api/api_handles.h"
#include "api/api_status.h"
#include "api/handlers/handlers_registry.h"
#include "machine/memory/guest_memory.h"
#include "machine/objects/handle_table.h"
#include "machine/memory/heap.h"
#include "machine/processes/process.h"
#include "machine/system/registry.h"
#include "machine/files/vfs.h"
#include "platform/le_bytes.h"

namespace {

constexpr std::uint32_t kMaxPath = 260;
// Characters a path is read with (the longest path with its terminator
// fits MAX_PATH).
constexpr std::uint32_t kPathWindow = kMaxPath - 1;
// Characters of the text and the pattern a search reads.
constexpr std::uint32_t kSearchWindow = 65535;

template <typename T>
constexpr std::uint8_t ReadMode() {
  return sizeof(T) == 1 ? EMU_STR_NARROW : EMU_STR_WIDE;
}

template <typename T>
struct TPath {
  T Text[kMaxPath + 2];
  std::uint32_t Length = 0;
  bool TooLong = false;  // longer than the window it was read with
};

// Reads at most `window` (up to MAX_PATH) characters of a guest path; a
// longer path is marked, its first `window` characters kept.
template <typename T>
TCpuStatus ReadPath(TCpuContext* cpu, std::uint64_t address, std::uint32_t window, TPath<T>* path) {
  std::uint8_t raw[(kMaxPath + 2) * 2];
  std::uint32_t count = 0;
  const TCpuStatus st =
      EmuReadGuestString(cpu, ReadMode<T>(), address, (window + 2) * sizeof(T), raw, &count);
  if (st != CPU_DONE) return ApiGuestFault(cpu, st);
  std::uint32_t n = count / sizeof(T);
  path->TooLong = n > window;
  if (n > window) n = window;
  for (std::uint32_t i = 0; i < n; ++i)
    path->Text[i] = sizeof(T) == 1 ? T(raw[i]) : T(raw[2 * i] | raw[2 * i + 1] << 8);
  path->Text[n] = 0;
  path->Length = n;
  return CPU_DONE;
}

// Writes `count` characters of `text` to the guest.
template <typename T>
TCpuStatus WritePath(TCpuContext* cpu, std::uint64_t address, const T* text, std::uint32_t count) {
  std::uint8_t raw[(kMaxPath + 2) * 2];
  for (std::uint32_t i = 0; i < count; ++i) StoreLe(raw + i * sizeof(T), text[i], sizeof(T));
  const TCpuStatus st = cpu->WriteData(cpu, address, std::uint64_t(count) * sizeof(T), raw);
  return st == CPU_DONE ? st : ApiGuestFault(cpu, st);
}

template <typename T>
TCpuStatus WriteTerminator(TCpuContext* cpu, std::uint64_t address) {
  const T zero = 0;
  return WritePath(cpu, address, &zero, 1);
}

TCpuStatus Answer(TCpuContext* cpu, std::uint64_t value) {
  cpu->Gpr[CPU_RAX] = value;
  return CPU_DONE;
}

// Removes "." and ".." components as Windows canonicalises a path: ".\" is
// dropped, ".." drops the component before it (never the root "\", "X:" or
// "X:\"), a naked drive gets its "\" and the empty path becomes "\". The
// result is at most `length` + 1 characters, not terminated.
template <typename T>
std::uint32_t Canonicalize(const T* in, std::uint32_t length, T* out) {
  if (length == 0) {
    out[0] = '\\';
    return 1;
  }
  std::uint32_t i = 0, o = 0;
  if (in[0] == '\\') {
    out[o++] = in[i++];
  } else if (length >= 2 && in[1] == ':') {
    out[o++] = in[i++];
    out[o++] = in[i++];
    if (i < length && in[i] == '\\') out[o++] = in[i++];
  }
  const std::uint32_t root = o;
  while (i < length) {
    const bool componentStart = i == 0 || in[i - 1] == '\\' || in[i - 1] == ':';
    if (componentStart && in[i] == '.') {
      if (i + 1 < length && in[i + 1] == '\\') {
        i += 2;
        continue;
      }
      if (i + 1 < length && in[i + 1] == '.' && (i + 2 == length || in[i + 2] == '\\')) {
        if (o > root && out[o - 1] == '\\') --o;
        while (o > root && out[o - 1] != '\\') --o;
        i += 2;
        if (i < length) {
          if (o == 0 || out[o - 1] == '\\') ++i;  // no doubled separator
        } else if (o > root && out[o - 1] == '\\') {
          --o;  // ".." at the end leaves no separator behind
        }
        continue;
      }
    }
    out[o++] = in[i++];
  }
  if (o == 2 && out[1] == ':') out[o++] = '\\';
  return o;
}

// Writes a joined path, canonicalised, with its terminator: false (nothing
// written) when it does not fit MAX_PATH.
template <typename T>
bool FitsMaxPath(const T* joined, std::uint32_t length, T* out, std::uint32_t* outLength) {
  if (length >= kMaxPath) return false;
  *outLength = Canonicalize(joined, length, out);
  return *outLength < kMaxPath;
}

// ---- PathFileExists, PathFindExtension, PathFindFileName.

template <typename T>
TCpuStatus PathFileExists(TCpuContext* cpu, std::uint64_t* a) {
  const std::uint64_t address = ApiPointerArgument(cpu, a[0]);
  if (!address) return Answer(cpu, 0);
  TPath<T> path;
  if (TCpuStatus st = ReadPath(cpu, address, kPathWindow, &path); st != CPU_DONE) return st;
  if (path.TooLong || path.Length == 0) return Answer(cpu, 0);
  // The file system's names are 8-bit: a wider character names nothing.
  char narrow[kMaxPath + 1];
  for (std::uint32_t i = 0; i <= path.Length; ++i) {
    if (std::uint32_t(path.Text[i]) > 0xFF) return Answer(cpu, 0);
    narrow[i] = char(path.Text[i]);
  }
  // Relative names are taken from the process's current directory; a name
  // with a closing separator (a drive's root among them) must be a folder.
  const char last = narrow[path.Length - 1];
  TEmuProcess* process = ApiCallerProcess(cpu);
  const NTSTATUS status = last == '\\' || last == '/' ? EmuCheckDirectoryExists(process, narrow)
                                                       : EmuCheckPathExists(process, narrow);
  return Answer(cpu, status == 0 ? 1 : 0);
}

// The extension: the last "." of the file-name part (a "\" or a blank after
// it ends it), or the terminator.
template <typename T>
TCpuStatus PathFindExtension(TCpuContext* cpu, std::uint64_t* a) {
  const std::uint64_t address = ApiPointerArgument(cpu, a[0]);
  if (!address) return Answer(cpu, 0);
  TPath<T> path;
  if (TCpuStatus st = ReadPath(cpu, address, kPathWindow, &path); st != CPU_DONE) return st;
  std::uint32_t at = path.Length;
  bool dot = false;
  for (std::uint32_t i = 0; i < path.Length; ++i) {
    if (path.Text[i] == '\\' || path.Text[i] == ' ') {
      dot = false;
    } else if (path.Text[i] == '.') {
      dot = true;
      at = i;
    }
  }
  return Answer(cpu, address + std::uint64_t(dot ? at : path.Length) * sizeof(T));
}

// The file name: after the last "\", "/" or ":" that a character other than
// a separator follows; the path itself without one.
template <typename T>
TCpuStatus PathFindFileName(TCpuContext* cpu, std::uint64_t* a) {
  const std::uint64_t address = ApiPointerArgument(cpu, a[0]);
  if (!address) return Answer(cpu, 0);
  TPath<T> path;
  if (TCpuStatus st = ReadPath(cpu, address, kPathWindow, &path); st != CPU_DONE) return st;
  auto separator = [](T c) { return c == '\\' || c == '/'; };
  std::uint32_t name = 0;
  for (std::uint32_t i = 0; i + 1 < path.Length; ++i) {
    const T next = path.Text[i + 1];
    if ((separator(path.Text[i]) || path.Text[i] == ':') && !separator(next)) name = i + 1;
  }
  return Answer(cpu, address + std::uint64_t(name) * sizeof(T));
}

// ---- Joins.

// PathCombine(destination, directory, file): the directory without one
// trailing "\", one "\", the file without one leading "\"; canonicalised.
// A result that does not fit MAX_PATH leaves the destination empty and
// answers 0.
template <typename T>
TCpuStatus PathCombine(TCpuContext* cpu, std::uint64_t* a) {
  const std::uint64_t destination = ApiPointerArgument(cpu, a[0]);
  if (!destination) return Answer(cpu, 0);
  TPath<T> dir, file;
  for (auto [address, path] : {std::pair{a[1], &dir}, std::pair{a[2], &file}}) {
    address = ApiPointerArgument(cpu, address);
    if (!address) continue;
    if (TCpuStatus st = ReadPath(cpu, address, kPathWindow, path); st != CPU_DONE) return st;
  }
  T joined[2 * kMaxPath + 2], out[2 * kMaxPath + 4];
  std::uint32_t n = 0, outLength = 0;
  std::uint32_t d = dir.Length;
  if (d && dir.Text[d - 1] == '\\') --d;
  for (std::uint32_t i = 0; i < d; ++i) joined[n++] = dir.Text[i];
  joined[n++] = '\\';
  for (std::uint32_t i = file.Length && file.Text[0] == '\\' ? 1 : 0; i < file.Length; ++i)
    joined[n++] = file.Text[i];
  if (dir.TooLong || file.TooLong || !FitsMaxPath(joined, n, out, &outLength)) {
    if (TCpuStatus st = WriteTerminator<T>(cpu, destination); st != CPU_DONE) return st;
    return Answer(cpu, 0);
  }
  out[outLength] = 0;
  if (TCpuStatus st = WritePath(cpu, destination, out, outLength + 1); st != CPU_DONE) return st;
  return Answer(cpu, destination);
}

// PathAppend(path, more): one "\" between them, canonicalised, written
// back over the path. An empty path stays as it is. A result that does not
// fit MAX_PATH empties the path and answers 0.
template <typename T>
TCpuStatus PathAppend(TCpuContext* cpu, std::uint64_t* a) {
  const std::uint64_t address = ApiPointerArgument(cpu, a[0]);
  const std::uint64_t moreAddress = ApiPointerArgument(cpu, a[1]);
  if (!address || !moreAddress) return Answer(cpu, 0);
  TPath<T> path, more;
  if (TCpuStatus st = ReadPath(cpu, address, kPathWindow, &path); st != CPU_DONE) return st;
  if (path.Length == 0) return Answer(cpu, 1);
  if (TCpuStatus st = ReadPath(cpu, moreAddress, kPathWindow, &more); st != CPU_DONE) return st;
  T joined[2 * kMaxPath + 2], out[2 * kMaxPath + 4];
  std::uint32_t n = 0, outLength = 0;
  for (std::uint32_t i = 0; i < path.Length; ++i) joined[n++] = path.Text[i];
  const bool pathEnds = path.Text[path.Length - 1] == '\\';
  const bool moreStarts = more.Length && more.Text[0] == '\\';
  if (!pathEnds && !moreStarts) joined[n++] = '\\';
  for (std::uint32_t i = pathEnds && moreStarts ? 1 : 0; i < more.Length; ++i)
    joined[n++] = more.Text[i];
  if (path.TooLong || more.TooLong || !FitsMaxPath(joined, n, out, &outLength)) {
    if (TCpuStatus st = WriteTerminator<T>(cpu, address); st != CPU_DONE) return st;
    return Answer(cpu, 0);
  }
  out[outLength] = 0;
  if (TCpuStatus st = WritePath(cpu, address, out, outLength + 1); st != CPU_DONE) return st;
  return Answer(cpu, 1);
}

// PathAddBackslash: the address of the (new) terminator; 0 for a path of
// MAX_PATH characters or more.
template <typename T>
TCpuStatus PathAddBackslash(TCpuContext* cpu, std::uint64_t* a) {
  const std::uint64_t address = ApiPointerArgument(cpu, a[0]);
  if (!address) return Answer(cpu, 0);
  TPath<T> path;
  if (TCpuStatus st = ReadPath(cpu, address, kMaxPath, &path); st != CPU_DONE) return st;
  if (path.TooLong || path.Length >= kMaxPath) return Answer(cpu, 0);
  std::uint64_t end = address + std::uint64_t(path.Length) * sizeof(T);
  const T last = path.Length ? path.Text[path.Length - 1] : T(0);
  if (path.Length && last != '\\' && last != '/') {
    const T tail[2] = {T('\\'), T(0)};
    if (TCpuStatus st = WritePath(cpu, end, tail, 2); st != CPU_DONE) return st;
    end += sizeof(T);
  }
  return Answer(cpu, end);
}

// PathRemoveFileSpec: cuts the path after its folder (keeping the root "\",
// "\\", "X:" or "X:\"); 1 when something was cut.
template <typename T>
TCpuStatus PathRemoveFileSpec(TCpuContext* cpu, std::uint64_t* a) {
  const std::uint64_t address = ApiPointerArgument(cpu, a[0]);
  if (!address) return Answer(cpu, 0);
  TPath<T> path;
  if (TCpuStatus st = ReadPath(cpu, address, kPathWindow, &path); st != CPU_DONE) return st;
  if (path.TooLong) return Answer(cpu, 0);
  const T* t = path.Text;
  std::uint32_t p = 0, cut = 0;
  if (t[p] == '\\') cut = ++p;
  if (t[p] == '\\') cut = ++p;
  while (t[p]) {
    if (t[p] == '\\') {
      cut = p;
    } else if (t[p] == ':') {
      cut = ++p;
      if (t[p] == '\\') ++cut;
      if (!t[p]) break;
    }
    ++p;
  }
  if (!t[cut]) return Answer(cpu, 0);
  if (TCpuStatus st = WriteTerminator<T>(cpu, address + std::uint64_t(cut) * sizeof(T)); st != CPU_DONE)
    return st;
  return Answer(cpu, 1);
}

// ---- StrStr and its case-folding and counted forms.

template <typename T>
std::uint32_t Fold(T c, bool fold) {
  const std::uint32_t u = std::uint32_t(c);
  return fold && u >= 'a' && u <= 'z' ? u - 'a' + 'A' : u;
}

// A guest text of at most `limit` characters as units (folded when asked).
template <typename T>
TCpuStatus ReadUnits(TCpuContext* cpu, std::uint64_t address, std::uint32_t limit, bool fold,
                     std::vector<std::uint32_t>* units) {
  std::uint32_t length = 0;
  TCpuStatus st = EmuGetGuestStringLength(cpu, ReadMode<T>(), address, limit, &length);
  if (st != CPU_DONE) return ApiGuestFault(cpu, st);
  std::vector<std::uint8_t> raw((std::size_t(length) + 1) * sizeof(T));
  st = EmuReadGuestString(cpu, ReadMode<T>(), address, std::uint32_t(raw.size()), raw.data(), nullptr);
  if (st != CPU_DONE) return ApiGuestFault(cpu, st);
  units->resize(length);
  for (std::uint32_t i = 0; i < length; ++i)
    (*units)[i] = Fold(T(LoadLe(raw.data() + i * sizeof(T), sizeof(T))), fold);
  return CPU_DONE;
}

// The first occurrence of `pattern` in `text`, in time linear in both
// (Knuth-Morris-Pratt); -1 when there is none.
std::int64_t FindUnits(const std::vector<std::uint32_t>& text, const std::vector<std::uint32_t>& pattern) {
  const std::size_t m = pattern.size();
  std::vector<std::uint32_t> border(m, 0);
  for (std::uint32_t i = 1, k = 0; i < m; ++i) {
    while (k && pattern[i] != pattern[k]) k = border[k - 1];
    if (pattern[i] == pattern[k]) ++k;
    border[i] = k;
  }
  for (std::size_t i = 0, k = 0; i < text.size(); ++i) {
    while (k && text[i] != pattern[k]) k = border[k - 1];
    if (text[i] == pattern[k]) ++k;
    if (k == m) return std::int64_t(i + 1 - m);
  }
  return -1;
}

// StrStr(text, pattern[, count]): the address of the first occurrence of a
// non-empty pattern that starts within the first `count` characters of the
// text, or 0.
template <typename T>
TCpuStatus StrStr(TCpuContext* cpu, std::uint64_t* a, bool fold, bool counted) {
  const std::uint64_t text = ApiPointerArgument(cpu, a[0]);
  const std::uint64_t pattern = ApiPointerArgument(cpu, a[1]);
  if (!text || !pattern) return Answer(cpu, 0);
  std::vector<std::uint32_t> p, t;
  if (TCpuStatus st = ReadUnits<T>(cpu, pattern, kSearchWindow, fold, &p); st != CPU_DONE) return st;
  if (p.empty() || (counted && std::uint32_t(a[2]) == 0)) return Answer(cpu, 0);
  std::uint64_t limit = kSearchWindow;
  if (counted) limit = std::min<std::uint64_t>(limit, std::uint64_t(std::uint32_t(a[2])) + p.size() - 1);
  if (TCpuStatus st = ReadUnits<T>(cpu, text, std::uint32_t(limit), fold, &t); st != CPU_DONE) return st;
  const std::int64_t at = FindUnits(t, p);
  return Answer(cpu, at < 0 ? 0 : text + std::uint64_t(at) * sizeof(T));
}

// ---- SHSetValue and SHGetValue: open (or create) the subkey, then the
// value cores of the registry calls, then close it again.
TCpuStatus ShellValue(TCpuContext* cpu, std::uint64_t* a, std::uint8_t mode, bool set) {
  TApiRegText path;
  if (TCpuStatus st = ApiReadRegText(cpu, a[1], mode, API_REG_SUBKEY_LIMIT, &path); st != CPU_DONE)
    return st;
  TEmuHandle key = 0;
  const NTSTATUS status =
      path.Usable() ? ApiRegOpenSubkey(cpu, ApiHandleArgument(cpu, a[0]), path.Text,
                                       set ? EMU_KEY_SET_VALUE : EMU_KEY_QUERY_VALUE, set, nullptr, 0,
                                       nullptr, &key)
                    : ApiRegTextRefusal(path, set);
  if (status != 0) return ApiRegAnswer(cpu, status);
  const std::uint64_t arguments[6] = {key, a[2], 0, a[3], a[4], a[5]};
  const TCpuStatus result =
      set ? ApiRegSetValueEx(cpu, arguments, mode) : ApiRegQueryValueEx(cpu, arguments, mode);
  EmuCloseHandle(ApiCallerProcess(cpu), key);
  return result;
}

constexpr std::uint32_t kInvalidArgument = 0x80070057u;  // E_INVALIDARG
constexpr std::uint32_t kOutOfMemory = 0x8007000Eu;      // E_OUTOFMEMORY
// Characters a duplicated text holds at most.
constexpr std::uint32_t kDuplicateLimit = 1u << 20;

// SHStrDupA, SHStrDupW (text, copy pointer): a UTF-16 copy of the text (the
// 8-bit form's bytes widened, as the machine's code page maps them) in a
// block of the task allocator, which the caller frees with CoTaskMemFree.
// No text: NULL and E_INVALIDARG. A text longer than the machine copies
// gets no block.
TCpuStatus StrDup(TCpuContext* cpu, const std::uint64_t* a, bool wide) {
  const std::uint64_t text = ApiPointerArgument(cpu, a[0]);
  const std::uint64_t out = ApiPointerArgument(cpu, a[1]);
  if (!out) return ApiAnswer(cpu, kInvalidArgument);
  std::uint64_t block = 0;
  std::uint32_t answer = kInvalidArgument;
  if (text) {
    std::uint32_t length = 0;
    if (TCpuStatus st = EmuGetGuestStringLength(cpu, wide ? EMU_STR_WIDE : EMU_STR_NARROW, text,
                                                kDuplicateLimit + 1, &length);
        st != CPU_DONE)
      return ApiGuestFault(cpu, st);
    TEmuProcess* process = ApiCallerProcess(cpu);
    if (length <= kDuplicateLimit && process->DefaultHeap)
      block = EmuAllocateHeap(process, process->DefaultHeap, 2ull * (length + 1), 0);
    answer = block ? 0 : kOutOfMemory;
    if (block) {
      TCpuStatus st = CPU_DONE;
      if (wide) {
        st = EmuCopyGuestMemory(cpu, block, text, 2ull * (length + 1));
      } else {
        std::vector<std::uint8_t> bytes(length), units(2ull * (length + 1), 0);
        if (length) st = EmuReadGuestMemory(cpu, text, length, bytes.data());
        for (std::uint32_t i = 0; i < length; ++i) units[2ull * i] = bytes[i];
        if (st == CPU_DONE) st = EmuWriteGuestMemory(cpu, block, units.size(), units.data());
      }
      if (st != CPU_DONE) {
        EmuFreeHeap(process, process->DefaultHeap, block);
        return ApiGuestFault(cpu, st);
      }
    }
  }
  cpu->Gpr[CPU_RAX] = answer;
  return ApiWriteGuestValue(cpu, out, block, cpu->StackSize);
}

}  // namespace

TCpuStatus Api_SHStrDupA(TCpuContext* cpu, std::uint64_t* a) { return StrDup(cpu, a, false); }
TCpuStatus Api_SHStrDupW(TCpuContext* cpu, std::uint64_t* a) { return StrDup(cpu, a, true); }

TCpuStatus Api_PathFileExistsA(TCpuContext* cpu, std::uint64_t* a) { return PathFileExists<std::uint8_t>(cpu, a); }
TCpuStatus Api_PathFileExistsW(TCpuContext* cpu, std::uint64_t* a) { return PathFileExists<char16_t>(cpu, a); }
TCpuStatus Api_PathFindExtensionA(TCpuContext* cpu, std::uint64_t* a) { return PathFindExtension<std::uint8_t>(cpu, a); }
TCpuStatus Api_PathFindExtensionW(TCpuContext* cpu, std::uint64_t* a) { return PathFindExtension<char16_t>(cpu, a); }
TCpuStatus Api_PathFindFileNameA(TCpuContext* cpu, std::uint64_t* a) { return PathFindFileName<std::uint8_t>(cpu, a); }
TCpuStatus Api_PathFindFileNameW(TCpuContext* cpu, std::uint64_t* a) { return PathFindFileName<char16_t>(cpu, a); }
TCpuStatus Api_PathCombineA(TCpuContext* cpu, std::uint64_t* a) { return PathCombine<std::uint8_t>(cpu, a); }
TCpuStatus Api_PathCombineW(TCpuContext* cpu, std::uint64_t* a) { return PathCombine<char16_t>(cpu, a); }
TCpuStatus Api_PathAddBackslashA(TCpuContext* cpu, std::uint64_t* a) { return PathAddBackslash<std::uint8_t>(cpu, a); }
TCpuStatus Api_PathAddBackslashW(TCpuContext* cpu, std::uint64_t* a) { return PathAddBackslash<char16_t>(cpu, a); }
TCpuStatus Api_PathAppendA(TCpuContext* cpu, std::uint64_t* a) { return PathAppend<std::uint8_t>(cpu, a); }
TCpuStatus Api_PathAppendW(TCpuContext* cpu, std::uint64_t* a) { return PathAppend<char16_t>(cpu, a); }
TCpuStatus Api_PathRemoveFileSpecA(TCpuContext* cpu, std::uint64_t* a) { return PathRemoveFileSpec<std::uint8_t>(cpu, a); }
TCpuStatus Api_PathRemoveFileSpecW(TCpuContext* cpu, std::uint64_t* a) { return PathRemoveFileSpec<char16_t>(cpu, a); }
TCpuStatus Api_StrStrA(TCpuContext* cpu, std::uint64_t* a) { return StrStr<std::uint8_t>(cpu, a, false, false); }
TCpuStatus Api_StrStrW(TCpuContext* cpu, std::uint64_t* a) { return StrStr<char16_t>(cpu, a, false, false); }
TCpuStatus Api_StrStrIA(TCpuContext* cpu, std::uint64_t* a) { return StrStr<std::uint8_t>(cpu, a, true, false); }
TCpuStatus Api_StrStrIW(TCpuContext* cpu, std::uint64_t* a) { return StrStr<char16_t>(cpu, a, true, false); }
TCpuStatus Api_StrStrNW(TCpuContext* cpu, std::uint64_t* a) { return StrStr<char16_t>(cpu, a, false, true); }
TCpuStatus Api_StrStrNIW(TCpuContext* cpu, std::uint64_t* a) { return StrStr<char16_t>(cpu, a, true, true); }
TCpuStatus Api_SHSetValueA(TCpuContext* cpu, std::uint64_t* a) { return ShellValue(cpu, a, EMU_STR_NARROW, true); }
TCpuStatus Api_SHSetValueW(TCpuContext* cpu, std::uint64_t* a) { return ShellValue(cpu, a, EMU_STR_WIDE_TO_NARROW, true); }
TCpuStatus Api_SHGetValueA(TCpuContext* cpu, std::uint64_t* a) { return ShellValue(cpu, a, EMU_STR_NARROW, false); }
TCpuStatus Api_SHGetValueW(TCpuContext* cpu, std::uint64_t* a) { return ShellValue(cpu, a, EMU_STR_WIDE_TO_NARROW, false); }
