// Guest paths: the one canonical form, root selection, resolution to nodes,
// wildcard matching, the path search and profile-file names.
#include <cstring>
#include <initializer_list>
#include <string>

#include "machine/processes/process.h"
#include "machine/files/vfs.h"

namespace {

// Guest paths longer than this are refused before any work.
constexpr std::size_t kMaxGuestPath = 32767;

// Guest input may use either slash; canonical paths are built with backslashes, which is why the
// resolver looks for '\\' alone.
bool IsSep(char c) { return c == '\\' || c == '/'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// Folds ASCII letters only and does not depend on the locale. Other bytes compare exactly.
char Fold(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }

bool StartsWithNoCase(const char* text, const char* prefix) {
  // A text shorter than the prefix stops at its terminator, which differs from the prefix
  // character, so nothing beyond it is read.
  for (; *prefix; ++text, ++prefix)
    if (Fold(*text) != Fold(*prefix)) return false;
  return true;
}

bool EqualsNoCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (Fold(*a) != Fold(*b)) return false;
  // The loop ends when either string does; the two are equal only if both ended together.
  return *a == *b;
}

// Length of the root part of a canonical path: "X:\" or "\\server\".
std::size_t RootLength(const std::string& s) {
  if (s.size() >= 3 && s[1] == ':' && s[2] == '\\') return 3;
  if (s.size() >= 2 && s[0] == '\\' && s[1] == '\\') {
    // For "\\server\share" the separator is found at index 8 and the root is 9 characters long.
    // The share name is not part of it, so ".." can remove the share but not the server.
    const std::size_t p = s.find('\\', 2);
    return p == std::string::npos ? s.size() : p + 1;
  }
  return 0;
}

std::string CurrentFolder(const TEmuProcess* process) {
  // The length is bounded, so the read stays inside the array even without a terminator. A process
  // with no current folder works from the root of C.
  if (process && process->CurrentDirectory[0])
    return std::string(process->CurrentDirectory, strnlen(process->CurrentDirectory, EMU_MAX_PATH - 1));
  return "C:\\";
}

}  // namespace

// Turns a guest path into canonical form in three stages: pick a starting folder, append the
// components while resolving dots, then apply the ending and redirection rules of mode. It works
// on text and does not check that anything exists. The buffer is written only on success.
bool EmuNormalizeGuestPath(TEmuProcess* process, const char* path, std::uint32_t mode, char* buffer,
                           std::uint32_t bufferSize) {
  if (!path || !*path) return false;
  // Counting one character beyond the limit tells a path of exactly the maximum length from a
  // longer one without scanning all of it.
  std::size_t len = strnlen(path, kMaxGuestPath + 1);
  if (len > kMaxGuestPath) return false;
  const char* s = path;
  // \\.\X:..., \\?\X:... and \??\X:... are plain drive paths.
  if (len >= 7 && IsSep(s[0]) && IsSep(s[3]) && IsLetter(s[4]) && s[5] == ':' &&
      ((IsSep(s[1]) && (s[2] == '.' || s[2] == '?')) || (s[1] == '?' && s[2] == '?'))) {
    // Each accepted prefix is four characters long, so "\\.\C:\a" goes on as "C:\a".
    s += 4;
    len -= 4;
  }
  const char* end = s + len;
  std::string out;
  const char* rest = s;
  bool relative = false;
  // The text up to the next separator becomes the root, whatever it is. Device prefixes that were
  // not stripped above, such as "\\.\", are kept this way too.
  if (len >= 2 && IsSep(s[0]) && IsSep(s[1])) {
    std::size_t i = 2;
    while (i < len && !IsSep(s[i])) ++i;
    out = "\\\\";
    out.append(s + 2, i - 2);
    out += '\\';
    rest = i < len ? s + i + 1 : end;
  } else if (IsSep(s[0]) && s[1] == '?') {
    rest = s;
  } else if (len >= 3 && IsLetter(s[0]) && s[1] == ':' && IsSep(s[2])) {
    out.assign(s, 2);
    out += '\\';
    rest = s + 3;
  } else if (len >= 2 && IsLetter(s[0]) && s[1] == ':') {
    // A drive letter without a separator is relative to that drive's remembered folder. With
    // "D:\x" stored for D, "D:f" becomes "D:\x\f".
    const int drive = Fold(s[0]) - 'A';
    if (drive >= 0 && drive < 4) {
      const char* d = process ? process->DriveDirectories[drive] : "";
      if (d[0]) {
        out.assign(d, strnlen(d, EMU_MAX_PATH - 1));
      } else {
        out = "X:\\";
        out[0] = s[0];
      }
    } else {
      // '@' is no drive letter, so EmuSelectVfsRoot finds no root and the path fails to resolve
      // instead of landing on another drive.
      out = "@:\\";
    }
    rest = s + 2;
    relative = true;
  } else if (IsSep(s[0])) {
    // A single leading separator keeps only the root of the current folder, be it a drive or a
    // server.
    const std::string current = CurrentFolder(process);
    out = current.substr(0, RootLength(current));
    rest = s + 1;
  } else {
    out = CurrentFolder(process);
    relative = true;
  }
  // Measured before anything is appended. It is the floor for ".." and for the trimming at the
  // end, so neither can eat into the root.
  const std::size_t rootLen = RootLength(out);
  bool joinNext = false;
  // A name that begins with ':' is a stream of the starting folder itself. From "C:\a\" the input
  // ":s" must give "C:\a:s", so the separator is removed and the next append adds none.
  if (relative && rest < end && *rest == ':' && out.size() > rootLen && out.back() == '\\') {
    out.pop_back();
    joinNext = true;
  }
  const bool keepDots = mode & EMU_PATH_KEEP_TRAILING_DOTS;
  auto append = [&](const char* c, std::size_t n) {
    if (!joinNext && !out.empty() && out.back() != '\\') out += '\\';
    joinNext = false;
    out.append(c, n);
  };
  for (const char* p = rest; p < end;) {
    if (IsSep(*p)) {
      ++p;
      continue;
    }
    const char* c = p;
    while (p < end && !IsSep(*p)) ++p;
    std::size_t n = std::size_t(p - c);
    const bool sepFollows = p < end;
    if (n == 1 && c[0] == '.') {
      // A final "." survives only when dots are kept, which lets a search ask for the folder
      // itself. Elsewhere it adds nothing.
      if (!sepFollows && keepDots) append(c, 1);
      continue;
    }
    if (n == 2 && c[0] == '.' && c[1] == '.') {
      // Steps over a trailing separator, then back to the one before the last name. "C:\a\b" has e
      // = 6 and b = 5, leaving "C:\a\"; at "C:\" both stay at 3 and nothing changes.
      std::size_t e = out.size();
      if (e > rootLen && out[e - 1] == '\\') --e;
      std::size_t b = e;
      while (b > rootLen && out[b - 1] != '\\') --b;
      out.resize(b < rootLen ? rootLen : b);
      continue;
    }
    // Folder names lose their trailing dots whatever the mode, so "a..\b" becomes "a\b" and a part
    // of dots alone vanishes. The last component is left to the ending rules, where the mode
    // decides.
    if (sepFollows) {
      while (n > 0 && c[n - 1] == '.') --n;
      if (n == 0) continue;
    }
    append(c, n);
    if (out.size() > kMaxGuestPath) return false;
  }
  // The component loop drops separators, so one at the end of the input has to be put back here.
  if (len > 0 && IsSep(s[len - 1]) && out.size() > rootLen && out.back() != '\\') out += '\\';
  while (out.size() > rootLen && out.back() == ' ') out.pop_back();
  if (!keepDots)
    while (out.size() > rootLen && out.back() == '.') out.pop_back();
  // The two flags cancel each other: with both set, the ending stays as the input had it. A root
  // never loses its separator.
  const bool noSep = mode & EMU_PATH_NO_TRAILING_SEPARATOR, wantSep = mode & EMU_PATH_TRAILING_SEPARATOR;
  if (noSep && !wantSep && out.size() > rootLen && out.back() == '\\') out.pop_back();
  if (wantSep && !noSep && (out.empty() || out.back() != '\\')) out += '\\';
  // Redirection comes after the ending rules because the prefix includes the separator behind
  // system32. The bare folder name is redirected only if a separator was added. Both prefixes are
  // 20 characters, so the length does not change.
  if ((mode & EMU_PATH_REDIRECT_WOW64) && process && process->Wow64 &&
      StartsWithNoCase(out.c_str(), "C:\\WINDOWS\\system32\\") &&
      !StartsWithNoCase(out.c_str(), "C:\\WINDOWS\\system32\\drivers\\etc\\"))
    out.replace(0, 20, "C:\\WINDOWS\\SysWOW64\\");
  // The size includes the terminator. A path that does not fit is refused, not cut.
  if (out.size() + 1 > bufferSize) return false;
  std::memcpy(buffer, out.c_str(), out.size() + 1);
  return true;
}

// Maps the start of a path to the folder where the walk begins and sets remainder to the text
// behind it, which points into path. A null return means an unknown root.
TEmuVfsDirectory* EmuSelectVfsRoot(TEmuMachine* machine, const char* path, const char** remainder) {
  *remainder = nullptr;
  if (IsLetter(path[0]) && path[1] == ':') {
    // Four drives exist at most, and C has index 2. "C:" alone is accepted with an empty
    // remainder.
    const int drive = Fold(path[0]) - 'A';
    if (drive < 0 || drive >= 4 || !machine->Drives[drive]) return nullptr;
    *remainder = path + (path[2] == '\\' ? 3 : 2);
    return machine->Drives[drive]->Root;
  }
  // Calls the resolver again with a fixed drive path. That path takes the drive branch above, so
  // the nesting goes no deeper.
  auto windowsFolder = [machine]() -> TEmuVfsDirectory* {
    TEmuVfsDirectory* d = nullptr;
    TEmuVfsNode* n = nullptr;
    if (!EmuResolveVfsPath(machine, "C:\\WINDOWS\\", &d, &n, nullptr)) return nullptr;
    return d;
  };
  if (StartsWithNoCase(path, "\\\\?\\")) {
    const char* p = path + 4;
    // A name under this prefix that none of the cases below takes is looked up in the device
    // folder, with "GlobalRoot" as its first component.
    if (StartsWithNoCase(p, "GlobalRoot\\")) {
      const char* q = p + 11;
      // The global DOS-device folder, under its full name or its alias.
      if (StartsWithNoCase(q, "GLOBAL??\\")) {
        *remainder = q + 9;
        return machine->DeviceFolder;
      }
      if (StartsWithNoCase(q, "??\\")) {
        *remainder = q + 3;
        return machine->DeviceFolder;
      }
      if (StartsWithNoCase(q, "SystemRoot\\")) {
        *remainder = q + 11;
        return windowsFolder();
      }
      // Both volume names stand for drive C, and the length of the name that matched sets where
      // the remainder starts.
      for (const char* device : {"Device\\HarddiskVolume1\\", "Device\\Harddisk0\\Partition1\\"}) {
        if (StartsWithNoCase(q, device)) {
          *remainder = q + std::strlen(device);
          return machine->Drives[2] ? machine->Drives[2]->Root : nullptr;
        }
      }
    }
    *remainder = p;
    return machine->DeviceFolder;
  }
  if (StartsWithNoCase(path, "\\\\.\\")) {
    *remainder = path + 4;
    return machine->DeviceFolder;
  }
  if (path[0] == '\\' && path[1] == '\\') {
    // Only the machine itself answers as a server, and two of its shares are known: the root of C
    // and the Windows folder. Other hosts and shares have no root.
    const char* p = path + 2;
    if (StartsWithNoCase(p, "localhost\\"))
      p += 10;
    else if (StartsWithNoCase(p, "127.0.0.1\\"))
      p += 10;
    else
      return nullptr;
    if (StartsWithNoCase(p, "c$\\")) {
      *remainder = p + 3;
      return machine->Drives[2] ? machine->Drives[2]->Root : nullptr;
    }
    if (StartsWithNoCase(p, "admin$\\")) {
      *remainder = p + 7;
      return windowsFolder();
    }
  }
  return nullptr;
}

// Measures up to the next backslash or the end. Inside a volume a colon also ends the name,
// because a stream name follows it.
std::uint32_t EmuVfsComponentLength(const char* component, bool inVolume) {
  std::size_t n = 0;
  while (component[n] && component[n] != '\\' && !(inVolume && component[n] == ':') && n < kMaxGuestPath) ++n;
  return std::uint32_t(n);
}

// Walks the folders and returns a pointer into path at the last component. Null means failure. A
// non-null result with a null node means that the parent exists but the name does not, which is
// what creation needs. The path must be canonical, as '/' and ".." get no special treatment.
const char* EmuResolveVfsPath(TEmuMachine* machine, const char* path,
                              TEmuVfsDirectory** directoryOut, TEmuVfsNode** nodeOut,
                              const char** streamOut) {
  *directoryOut = nullptr;
  *nodeOut = nullptr;
  if (streamOut) *streamOut = nullptr;
  if (!path || strnlen(path, kMaxGuestPath + 1) > kMaxGuestPath) return nullptr;
  const char* p = nullptr;
  TEmuVfsDirectory* dir = EmuSelectVfsRoot(machine, path, &p);
  if (!dir) return nullptr;
  for (;;) {
    const char* sep = std::strchr(p, '\\');
    if (!sep) break;
    const std::size_t n = std::size_t(sep - p);
    if (n == 0) return nullptr;
    TEmuVfsNode* f = EmuFindVfsNode(dir, p, std::uint32_t(n));
    // Every part before the last must be enterable. A drive link counts as a folder, which lets
    // device paths continue into a volume.
    if (!f || (f->Type != EMU_VFS_FOLDER && f->Type != EMU_VFS_DRIVE_LINK) || !f->ChildFolder)
      return nullptr;
    dir = f->ChildFolder;
    p = sep + 1;
  }
  *directoryOut = dir;
  // Streams exist only inside a volume. In the device folder a colon is part of the name, so a
  // name such as "C:" is looked up whole.
  const bool inVolume = dir->Volume != nullptr;
  const char* colon = inVolume ? std::strchr(p, ':') : nullptr;
  if (!colon) {
    *nodeOut = EmuFindVfsNode(dir, p, std::uint32_t(std::strlen(p)));
    return p;
  }
  const std::size_t fileLen = std::size_t(colon - p);
  // A stream needs a file name before it. The directory is cleared again so that a failure leaves
  // no usable output.
  if (fileLen == 0) {
    *directoryOut = nullptr;
    return nullptr;
  }
  const char* stream = colon + 1;
  const char* colon2 = std::strchr(stream, ':');
  const std::size_t streamLen = colon2 ? std::size_t(colon2 - stream) : std::strlen(stream);
  // A second colon may introduce the "$DATA" type only; any other type fails the whole lookup.
  if (colon2 && !EqualsNoCase(colon2 + 1, "$DATA")) {
    *directoryOut = nullptr;
    return nullptr;
  }
  TEmuVfsNode* file = EmuFindVfsNode(dir, p, std::uint32_t(fileLen));
  if (streamLen == 0) {
    // "name::$DATA" is the file's own content.
    *nodeOut = file;
    return p;
  }
  // Set even if the stream has no node, so callers can tell a missing stream from a missing file.
  // The text runs on through a ":$DATA" suffix and is not cut before it.
  if (streamOut) *streamOut = stream;
  if (file && file->StreamFolder)
    *nodeOut = EmuFindVfsNode(file->StreamFolder, stream, std::uint32_t(streamLen));
  return p;
}

// Returns the last dot of the last component, or the terminator if there is none, so the result is
// never null. "a.b\c" has no extension, and "f." has the extension ".".
const char* EmuFindPathExtension(const char* path) {
  const char* last = path;
  for (const char* p = path; *p; ++p)
    if (IsSep(*p)) last = p + 1;
  const char* dot = nullptr;
  const char* p = last;
  for (; *p; ++p)
    if (*p == '.') dot = p;
  return dot ? dot : p;
}

namespace {

// Greedy match that returns to the last '*' only: at most name x pattern
// steps and no recursion, whatever the pattern.
bool MatchPlain(const char* name, std::uint32_t nameLength, const char* pattern,
                std::uint32_t patternLength) {
  std::uint32_t n = 0, p = 0, starP = 0, starN = 0;
  bool star = false;
  while (n < nameLength) {
    // On a star, remember the pattern position behind it and let it match nothing at first.
    if (p < patternLength && pattern[p] == '*') {
      star = true;
      starP = ++p;
      starN = n;
      continue;
    }
    if (p < patternLength && (pattern[p] == '?' || Fold(pattern[p]) == Fold(name[n]))) {
      ++p;
      ++n;
      continue;
    }
    if (!star) return false;
    // On a mismatch the last star takes one more character and matching restarts behind it. For
    // "aab" against "*ab", 'b' meets the second 'a', starN becomes 1 and the retry matches "ab".
    p = starP;
    n = ++starN;
  }
  while (p < patternLength && pattern[p] == '*') ++p;
  return p == patternLength;
}

}  // namespace

bool EmuMatchFileName(const char* name, std::uint32_t nameLength, const char* pattern,
                      std::uint32_t patternLength) {
  if (MatchPlain(name, nameLength, pattern, patternLength)) return true;
  // A pattern that ends in '.' and stars only, with a star before the '.'
  // ("*.", "*.*", "a*."), also matches a name without a dot that matches
  // the part before the '.'.
  std::uint32_t end = patternLength;
  while (end > 0 && pattern[end - 1] == '*') --end;
  if (end == 0 || pattern[end - 1] != '.') return false;
  // For "readme" and "*.*", stripping the final star leaves "*.", the name has no dot, and the "*"
  // before the dot matches. "a." does not match "a", since no star stands before its dot.
  if (!std::memchr(pattern, '*', end - 1) || std::memchr(name, '.', nameLength)) return false;
  return MatchPlain(name, nameLength, pattern, end - 1);
}

namespace {

// Tries one candidate path; keeps the canonical form when it names a node.
NTSTATUS TryCandidate(TEmuProcess* process, const std::string& candidate, std::string* found) {
  // The result is the canonical and possibly redirected path, which can differ from the candidate
  // text. found is untouched on failure.
  char canon[EMU_MAX_PATH];
  if (!EmuNormalizeGuestPath(process, candidate.c_str(), EMU_PATH_REDIRECT_WOW64, canon, sizeof canon))
    return STATUS_OBJECT_PATH_INVALID;
  TEmuVfsDirectory* dir = nullptr;
  TEmuVfsNode* node = nullptr;
  if (!EmuResolveVfsPath(process->Machine, canon, &dir, &node, nullptr)) return STATUS_OBJECT_PATH_NOT_FOUND;
  if (!node) return STATUS_OBJECT_NAME_NOT_FOUND;
  *found = canon;
  return 0;
}

NTSTATUS SearchFolder(TEmuProcess* process, const char* folder, std::size_t folderLen,
                      const std::string& name, std::string* found) {
  // An empty list entry, as between two semicolons, is skipped and does not stand for the current
  // folder.
  if (folderLen == 0 || folderLen + name.size() >= EMU_MAX_PATH) return STATUS_NO_SUCH_FILE;
  std::string candidate(folder, folderLen);
  if (!IsSep(candidate.back())) candidate += '\\';
  candidate += name;
  // Every failure becomes the same status, so the search goes on after a malformed folder.
  // EmuSearchPath tests for this status before its last fallback.
  return TryCandidate(process, candidate, found) == 0 ? 0 : STATUS_NO_SUCH_FILE;
}

// Tries the folders from left to right and stops at the first hit.
NTSTATUS SearchList(TEmuProcess* process, const char* list, const std::string& name,
                    std::string* found) {
  const char* p = list;
  const std::size_t len = strnlen(list, kMaxGuestPath + 1);
  if (len > kMaxGuestPath) return STATUS_NO_SUCH_FILE;
  const char* end = list + len;
  while (p < end) {
    const char* semi = static_cast<const char*>(std::memchr(p, ';', std::size_t(end - p)));
    const char* stop = semi ? semi : end;
    if (SearchFolder(process, p, std::size_t(stop - p), name, found) == 0) return 0;
    p = stop + 1;
  }
  return STATUS_NO_SUCH_FILE;
}

}  // namespace

// A rooted name is tried as it stands. Otherwise the given list is searched alone, or without a
// list the application folder, the current folder and the system folders in that order. The
// extension is appended as given, so it must bring its own dot.
NTSTATUS EmuSearchPath(TEmuProcess* process, const char* folders, const char* fileName,
                       const char* extension, char* buffer, std::uint32_t bufferSize,
                       std::uint32_t* lengthOut, std::uint32_t* filePartOut) {
  if (!fileName || !*fileName) return STATUS_OBJECT_PATH_INVALID;
  const std::size_t nameLen = strnlen(fileName, kMaxGuestPath + 1);
  if (nameLen > kMaxGuestPath) return STATUS_OBJECT_PATH_INVALID;
  std::string name(fileName, nameLen);
  // The extension is the last component's; a dot in a folder name does not
  // count.
  if (extension && *EmuFindPathExtension(name.c_str()) == 0)
    name += std::string(extension, strnlen(extension, EMU_MAX_PATH));
  std::string found;
  NTSTATUS status;
  if (IsSep(name[0]) || (IsLetter(name[0]) && name.size() >= 3 && name[1] == ':' && IsSep(name[2]))) {
    if (name.size() > EMU_MAX_PATH) return STATUS_OBJECT_PATH_INVALID;
    // A rooted name keeps the detailed status of its one attempt, unlike the folder searches.
    status = TryCandidate(process, name, &found);
  } else if (folders) {
    status = SearchList(process, folders, name, &found);
  } else {
    status = STATUS_NO_SUCH_FILE;
    if (process->ApplicationDirectory[0])
      status = SearchFolder(process, process->ApplicationDirectory,
                            strnlen(process->ApplicationDirectory, EMU_MAX_PATH - 1), name, &found);
    if (status != 0) {
      const std::string current = CurrentFolder(process);
      status = SearchFolder(process, current.c_str(), current.size(), name, &found);
    }
    if (status == STATUS_NO_SUCH_FILE)
      status = SearchList(process, "C:\\WINDOWS\\system32;C:\\WINDOWS\\system;C:\\WINDOWS", name, &found);
  }
  if (status != 0) return status;
  // Reported before the size check, so a caller with a short buffer learns the length it needs.
  // The terminator is not counted.
  if (lengthOut) *lengthOut = std::uint32_t(found.size());
  if (found.size() >= bufferSize) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(buffer, found.c_str(), found.size() + 1);
  if (filePartOut) {
    // The offset of the file name within the result: "C:\WINDOWS\a.ini" has its last separator at
    // 10, which gives 11.
    const std::size_t slash = found.rfind('\\');
    *filePartOut = slash == std::string::npos ? 0 : std::uint32_t(slash + 1);
  }
  return 0;
}

// Gives a profile file its full name without checking that it exists. A name with a folder or
// drive part is normalised, and a bare name is placed in the Windows folder.
NTSTATUS EmuCanonicalizeProfilePath(TEmuProcess* process, const char* name, char* buffer,
                                    std::uint32_t bufferSize) {
  if (!name || !*name) return STATUS_FILE_IS_A_DIRECTORY;
  const std::size_t len = strnlen(name, kMaxGuestPath + 1);
  if (len > kMaxGuestPath) return STATUS_OBJECT_PATH_INVALID;
  if (name[1] == ':' || std::memchr(name, '\\', len) || std::memchr(name, '/', len)) {
    char canon[EMU_MAX_PATH];
    if (!EmuNormalizeGuestPath(process, name, 0, canon, sizeof canon)) return STATUS_OBJECT_PATH_INVALID;
    const std::size_t n = std::strlen(canon);
    if (n >= bufferSize) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(buffer, canon, n + 1);
    return 0;
  }
  const char* part = name;
  // No separator can be left at this point, but a colon beyond the second character can: "ab:c"
  // yields "c", and "ab:" yields nothing and is refused below.
  for (const char* p = name; *p; ++p)
    if (*p == ':' || *p == '\\' || *p == '/') part = p + 1;
  if (!*part) return STATUS_FILE_IS_A_DIRECTORY;
  const std::size_t partLen = std::strlen(part);
  // The prefix has 11 characters and one more byte is needed for the terminator. "win.ini" gives
  // 18, so the buffer must hold at least 19.
  if (partLen + 11 >= bufferSize) return STATUS_BUFFER_OVERFLOW;
  std::memcpy(buffer, "C:\\WINDOWS\\", 11);
  std::memcpy(buffer + 11, part, partLen + 1);
  return 0;
}
