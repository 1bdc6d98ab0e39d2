/* A guest program without the C run time that looks for victims the way
   file infectors do: it asks for the Windows, system and temporary folders
   and the current folder, full, long and short names and the path search,
   makes temporary file names, walks the system folder with FindFirstFile
   and FindNextFile (wildcards, hidden and read-only files), copies itself
   into the system folder, renames, sets attributes, deletes, makes, moves
   and removes folders, and asks for every volume and drive answer. A and W
   forms both. What it saw goes into its ".rslt" section; built with -DPROBE
   it also writes that record to standard output in hexadecimal (the run
   under Wine). It removes what it made, before and after, so a run in a
   real system folder leaves nothing behind. */
#include <stdint.h>

#ifdef __x86_64__
#define WINAPI
#else
#define WINAPI __attribute__((stdcall))
#endif
typedef void* HANDLE;
typedef uint32_t DWORD;
typedef int BOOL;
typedef uint16_t WCHAR;
typedef struct {
  DWORD Attributes;
  DWORD Times[6];
  DWORD SizeHigh, SizeLow;
  DWORD Reserved[2];
  char Name[260];
  char Alternate[14];
} FINDA;
typedef struct {
  DWORD Attributes;
  DWORD Times[6];
  DWORD SizeHigh, SizeLow;
  DWORD Reserved[2];
  WCHAR Name[260];
  WCHAR Alternate[14];
} FINDW;
typedef struct {
  DWORD Attributes;
  DWORD Times[6];
  DWORD SizeHigh, SizeLow;
} ATTRDATA;

#define IMPORT __declspec(dllimport)
IMPORT DWORD WINAPI GetModuleFileNameA(HANDLE, char*, DWORD);
IMPORT DWORD WINAPI GetLastError(void);
IMPORT void WINAPI SetLastError(DWORD);
IMPORT void WINAPI ExitProcess(DWORD);
IMPORT DWORD WINAPI GetWindowsDirectoryA(char*, DWORD);
IMPORT DWORD WINAPI GetSystemDirectoryA(char*, DWORD);
IMPORT DWORD WINAPI GetSystemDirectoryW(WCHAR*, DWORD);
IMPORT DWORD WINAPI GetTempPathA(DWORD, char*);
IMPORT DWORD WINAPI GetTempPathW(DWORD, WCHAR*);
IMPORT BOOL WINAPI SetCurrentDirectoryA(const char*);
IMPORT DWORD WINAPI GetCurrentDirectoryA(DWORD, char*);
IMPORT DWORD WINAPI GetCurrentDirectoryW(DWORD, WCHAR*);
IMPORT DWORD WINAPI GetFullPathNameA(const char*, DWORD, char*, char**);
IMPORT DWORD WINAPI GetFullPathNameW(const WCHAR*, DWORD, WCHAR*, WCHAR**);
IMPORT DWORD WINAPI GetLongPathNameA(const char*, char*, DWORD);
IMPORT DWORD WINAPI GetLongPathNameW(const WCHAR*, WCHAR*, DWORD);
IMPORT DWORD WINAPI GetShortPathNameA(const char*, char*, DWORD);
IMPORT DWORD WINAPI SearchPathA(const char*, const char*, const char*, DWORD, char*, char**);
IMPORT DWORD WINAPI SearchPathW(const WCHAR*, const WCHAR*, const WCHAR*, DWORD, WCHAR*, WCHAR**);
IMPORT DWORD WINAPI GetTempFileNameA(const char*, const char*, DWORD, char*);
IMPORT DWORD WINAPI GetTempFileNameW(const WCHAR*, const WCHAR*, DWORD, WCHAR*);
IMPORT DWORD WINAPI GetFileAttributesA(const char*);
IMPORT DWORD WINAPI GetFileAttributesW(const WCHAR*);
IMPORT BOOL WINAPI GetFileAttributesExA(const char*, DWORD, void*);
IMPORT BOOL WINAPI GetFileAttributesExW(const WCHAR*, DWORD, void*);
IMPORT BOOL WINAPI SetFileAttributesA(const char*, DWORD);
IMPORT BOOL WINAPI SetFileAttributesW(const WCHAR*, DWORD);
IMPORT BOOL WINAPI CreateDirectoryA(const char*, void*);
IMPORT BOOL WINAPI CreateDirectoryW(const WCHAR*, void*);
IMPORT BOOL WINAPI CreateDirectoryExA(const char*, const char*, void*);
IMPORT BOOL WINAPI RemoveDirectoryA(const char*);
IMPORT BOOL WINAPI RemoveDirectoryW(const WCHAR*);
IMPORT BOOL WINAPI CopyFileA(const char*, const char*, BOOL);
IMPORT BOOL WINAPI CopyFileW(const WCHAR*, const WCHAR*, BOOL);
IMPORT BOOL WINAPI CopyFileExA(const char*, const char*, void*, void*, BOOL*, DWORD);
IMPORT BOOL WINAPI MoveFileA(const char*, const char*);
IMPORT BOOL WINAPI MoveFileW(const WCHAR*, const WCHAR*);
IMPORT BOOL WINAPI MoveFileExA(const char*, const char*, DWORD);
IMPORT BOOL WINAPI MoveFileWithProgressW(const WCHAR*, const WCHAR*, void*, void*, DWORD);
IMPORT BOOL WINAPI DeleteFileA(const char*);
IMPORT BOOL WINAPI DeleteFileW(const WCHAR*);
IMPORT HANDLE WINAPI FindFirstFileA(const char*, FINDA*);
IMPORT HANDLE WINAPI FindFirstFileW(const WCHAR*, FINDW*);
IMPORT HANDLE WINAPI FindFirstFileExA(const char*, DWORD, void*, DWORD, void*, DWORD);
IMPORT BOOL WINAPI FindNextFileA(HANDLE, FINDA*);
IMPORT BOOL WINAPI FindNextFileW(HANDLE, FINDW*);
IMPORT BOOL WINAPI FindClose(HANDLE);
IMPORT DWORD WINAPI GetLogicalDrives(void);
IMPORT DWORD WINAPI GetLogicalDriveStringsA(DWORD, char*);
IMPORT DWORD WINAPI GetLogicalDriveStringsW(DWORD, WCHAR*);
IMPORT DWORD WINAPI GetDriveTypeA(const char*);
IMPORT DWORD WINAPI GetDriveTypeW(const WCHAR*);
IMPORT BOOL WINAPI GetVolumeInformationA(const char*, char*, DWORD, DWORD*, DWORD*, DWORD*, char*, DWORD);
IMPORT BOOL WINAPI GetVolumeInformationW(const WCHAR*, WCHAR*, DWORD, DWORD*, DWORD*, DWORD*, WCHAR*,
                                         DWORD);
IMPORT BOOL WINAPI GetDiskFreeSpaceA(const char*, DWORD*, DWORD*, DWORD*, DWORD*);
IMPORT BOOL WINAPI GetDiskFreeSpaceExA(const char*, uint64_t*, uint64_t*, uint64_t*);
IMPORT BOOL WINAPI GetDiskFreeSpaceExW(const WCHAR*, uint64_t*, uint64_t*, uint64_t*);
#ifdef PROBE
IMPORT HANDLE WINAPI GetStdHandle(DWORD);
IMPORT BOOL WINAPI WriteFile(HANDLE, const void*, DWORD, DWORD*, void*);
#include "probe_report.h"
#endif

#define INVALID ((HANDLE)(intptr_t)-1)
/* Attribute words are recorded without the archive bit, which Wine shows
   on every file whatever was set. */
#define kArchive 0x20u
#define SYS "C:\\WINDOWS\\system32\\"
#define WSYS u"C:\\WINDOWS\\system32\\"

/* The record: one field per answer, in this order (the test names them). */
enum {
  kWinDirShort, kWinDirShortUntouched, kWinDir, kWinDirNoCase, kWinDirExact,
  kSysDirShort, kSysDir, kSysDirExact, kSysDirW, kSysDirWNoCase,
  kTempPathNeeded, kTempPathRule, kTempPathExact, kTempPathW,
  kSetCurDir, kCurDirNeeded, kCurDir, kCurDirW,
  kFullPath, kFullPathPart, kFullPathNoCase, kFullPathShort, kFullPathDots, kFullPathW, kFullPathWPart,
  kLongPath, kLongPathShort, kLongPathMissing, kShortPath, kLongPathW,
  kSearch, kSearchPart, kSearchExt, kSearchMissing, kSearchMissingError, kSearchW,
  kTempUnique, kTempUniqueName, kTempUniqueNoFile, kTempMade, kTempMadeAttr, kTempMadeSize, kTempSecond,
  kTempLong, kTempLongError, kTempW, kTempDelete,
  kAttrRoot, kAttrSys, kAttrMissing, kAttrMissingError, kAttrNoFolder, kAttrNoFolderError,
  kAttrExLevel, kAttrExLevelError, kAttrExSelf, kAttrExSelfSize,
  kMkDir, kMkDirAgain, kMkDirAgainError, kMkDirNoParent, kMkDirNoParentError, kMkDirEx, kMkDirW,
  kSelfSizeKnown, kCopySelf, kCopySize, kCopyFailIfExists, kCopyFailIfExistsError, kCopyOverwrite,
  kCopyOntoItself, kCopyOntoItselfError, kCopyMissing, kCopyMissingError, kCopyEx, kCopyExFail,
  kCopyExFailError, kCopyW,
  kSetHidden, kGetHidden, kMove, kMoveGone, kSetReadOnly, kGetReadOnly, kSetDirectoryBit,
  kGetDirectoryBit, kDeleteReadOnly, kDeleteReadOnlyError, kMoveExists, kMoveExistsError, kMoveReplace,
  kMoveW, kMoveProgressW, kMoveNoTarget, kMoveNoTargetError, kMoveNoTargetKept, kMoveDelay,
  kMoveDelayKept,
  kFindDll, kFindDllEnd, kFindDllClose, kFindWildMine, kFindWildHidden, kFindWildReadOnly,
  kFindWildSize, kFindNoDot, kFindDots, kFindRootDots, kFindMissing, kFindMissingError, kFindNoFolder,
  kFindNoFolderError, kFindExBasic, kFindExBasicError, kFindExStandard, kFindW, kFindSnapshot,
  kMoveIntoItself, kMoveIntoItselfError, kCopyIntoFolder, kMoveFolder, kMovedFolderFile,
  kRemoveFullFolder, kRemoveFullFolderError, kDeleteFolder, kDeleteFolderError, kRemoveMoved,
  kRemoveMissing, kRemoveMissingError, kRemoveW, kDelete, kDeleteAgain, kDeleteAgainError, kDeleteW,
  kDriveCount, kDriveStrings, kDriveStringsRule, kDriveStringsEnd, kDriveStringsShort,
  kDriveStringsW, kDriveC, kDriveA, kDriveD, kDriveNotRoot, kDriveNoBackslash, kDriveNull, kDriveW,
  kVolume, kVolumeFs, kVolumeMaxLength, kVolumeSerial, kVolumeFlags, kVolumeName, kVolumeShortName,
  kVolumeShortNameError, kVolumeShortFs, kVolumeShortFsError, kVolumeShortFsSerial, kVolumeW,
  kVolumeWFs,
  kFree, kFreeSectors, kFreeBytesPerSector, kFreeTotalClusters, kFreeRule, kFreeNull, kFreeMissing,
  kFreeMissingError, kFreeEx, kFreeExRule, kFreeExTotal, kFreeExSame, kFreeExW,
  kMarker, kFields
};

__attribute__((section(".rslt"), used)) volatile DWORD results[kFields] = {0};

static DWORD Length(const char* s) {
  DWORD n = 0;
  while (s[n]) ++n;
  return n;
}
static char Upper(char c) { return c >= 'a' && c <= 'z' ? (char)(c - 32) : c; }
static int Same(const char* a, const char* b, int noCase) {
  for (;; ++a, ++b) {
    if (noCase ? Upper(*a) != Upper(*b) : *a != *b) return 0;
    if (!*a) return 1;
  }
}
static int SameWide(const WCHAR* a, const char* b) {
  for (;; ++a, ++b) {
    if (*a > 0x7F || Upper((char)*a) != Upper(*b)) return 0;
    if (!*a) return 1;
  }
}
static int EndsWith(const char* s, const char* tail) {
  DWORD n = Length(s), m = Length(tail);
  return n >= m && Same(s + n - m, tail, 1);
}
static void Copy(char* to, const char* from) {
  while ((*to++ = *from++)) {
  }
}
static void Widen(WCHAR* to, const char* from) {
  while ((*to++ = (WCHAR)(unsigned char)*from++)) {
  }
}
static void Fill(char* p, DWORD n, char c) {
  for (DWORD i = 0; i < n; ++i) p[i] = c;
}
static DWORD Bits(DWORD v) {
  DWORD n = 0;
  for (; v; v &= v - 1) ++n;
  return n;
}

/* What a run makes, removed before and after. */
static const char* const kFiles[] = {
    SYS "pgxself.exe", SYS "abc.dat", SYS "axc.exe", SYS "pgxcopyw.dat", SYS "pgxrep.dat",
    SYS "pgxmovw.dat", SYS "pgxprog.dat", SYS "pgxlater.dat", SYS "pgxsnap1", SYS "pgxsnap2", SYS "pgxdir\\f.dat",
    "C:\\WINDOWS\\pgxmoved\\f.dat", 0};
static const char* const kFolders[] = {SYS "pgxdir\\sub", SYS "pgxdir", SYS "pgxdirw",
                                       "C:\\WINDOWS\\pgxmoved\\sub", "C:\\WINDOWS\\pgxmoved", 0};
static void Scrub(void) {
  for (int i = 0; kFiles[i]; ++i) {
    SetFileAttributesA(kFiles[i], 0x80);
    DeleteFileA(kFiles[i]);
  }
  for (int i = 0; kFolders[i]; ++i) RemoveDirectoryA(kFolders[i]);
}

#define ERR(field) results[field] = GetLastError()

static char self[260];
static char text[600], text2[600];
static WCHAR wide[600];
static FINDA found;
static FINDW foundW;

static DWORD SizeOf(const char* name) {
  HANDLE h = FindFirstFileA(name, &found);
  if (h == INVALID) return 0xFFFFFFFF;
  FindClose(h);
  return found.SizeLow;
}

static void Paths(void) {
  char* part = 0;
  WCHAR* wpart = 0;
  text[0] = '#';
  results[kWinDirShort] = GetWindowsDirectoryA(text, 10);
  results[kWinDirShortUntouched] = text[0] == '#';
  results[kWinDir] = GetWindowsDirectoryA(text, 260);
  results[kWinDirNoCase] = Same(text, "C:\\WINDOWS", 1);
  results[kWinDirExact] = Same(text, "C:\\WINDOWS", 0);
  results[kSysDirShort] = GetSystemDirectoryA(text, 19);
  results[kSysDir] = GetSystemDirectoryA(text, 20);
  results[kSysDirExact] = Same(text, "C:\\WINDOWS\\system32", 0);
  results[kSysDirW] = GetSystemDirectoryW(wide, 260);
  results[kSysDirWNoCase] = SameWide(wide, "C:\\WINDOWS\\system32");

  results[kTempPathNeeded] = GetTempPathA(0, 0);
  DWORD n = GetTempPathA(260, text);
  results[kTempPathRule] = results[kTempPathNeeded] == n + 1 && Length(text) == n && text[n - 1] == '\\';
  results[kTempPathExact] = Same(text, "C:\\WINDOWS\\Temp\\", 0);
  results[kTempPathW] = GetTempPathW(260, wide) == n;

  results[kSetCurDir] = SetCurrentDirectoryA("C:\\WINDOWS");
  results[kCurDirNeeded] = GetCurrentDirectoryA(0, 0);
  results[kCurDir] = GetCurrentDirectoryA(260, text);
  results[kCurDirW] = GetCurrentDirectoryW(260, wide);
  results[kFullPath] = GetFullPathNameA("a.txt", 260, text, &part);
  results[kFullPathPart] = (DWORD)(part - text);
  results[kFullPathNoCase] = Same(text, "C:\\WINDOWS\\a.txt", 1);
  results[kFullPathShort] = GetFullPathNameA("a.txt", 16, text2, &part);
  results[kFullPathDots] = GetFullPathNameA("C:\\x\\..\\y\\.\\z.txt", 260, text, &part);
  results[kFullPathW] = GetFullPathNameW(u"a.txt", 260, wide, &wpart);
  results[kFullPathWPart] = (DWORD)(wpart - wide);

  results[kLongPath] = GetLongPathNameA("C:\\WINDOWS\\system32", text, 260);
  results[kLongPathShort] = GetLongPathNameA("C:\\WINDOWS\\system32", text, 19);
  results[kLongPathMissing] = GetLongPathNameA("C:\\WINDOWS\\nosuch.txt", text, 260);
  results[kShortPath] = GetShortPathNameA("C:\\WINDOWS\\system32", text, 260);
  results[kLongPathW] = GetLongPathNameW(u"C:\\WINDOWS\\system32", wide, 20);

  results[kSearch] = SearchPathA(0, "kernel32.dll", 0, 260, text, &part);
  results[kSearchPart] = (DWORD)(part - text);
  results[kSearchExt] = SearchPathA(0, "kernel32", ".dll", 260, text, &part);
  SetLastError(0);
  results[kSearchMissing] = SearchPathA(0, "nosuch.dll", 0, 260, text, &part);
  ERR(kSearchMissingError);
  results[kSearchW] = SearchPathW(0, u"kernel32.dll", 0, 260, wide, 0);
}

static void TempNames(void) {
  char temp[260];
  WCHAR wtemp[260];
  GetTempPathA(260, temp);
  Widen(wtemp, temp);
  results[kTempUnique] = GetTempFileNameA(temp, "abcd", 0x12345, text);
  results[kTempUniqueName] = Length(text) == Length(temp) + 11 && EndsWith(text, "abc2345.tmp");
  results[kTempUniqueNoFile] = GetFileAttributesA(text) == 0xFFFFFFFF;
  DWORD first = GetTempFileNameA(temp, "pgx", 0, text);
  results[kTempMade] = first != 0 && EndsWith(text, ".tmp");
  results[kTempMadeAttr] = GetFileAttributesA(text);
  results[kTempMadeSize] = SizeOf(text);
  DWORD second = GetTempFileNameA(temp, "pgx", 0, text2);
  results[kTempSecond] = second != 0 && second != first;
  /* A folder too long for a name of MAX_PATH characters. */
  char longFolder[300];
  Copy(longFolder, "C:\\");
  Fill(longFolder + 3, 247, 'f');
  longFolder[250] = 0;
  SetLastError(0);
  results[kTempLong] = GetTempFileNameA(longFolder, "abc", 1, text2 + 300);
  ERR(kTempLongError);
  results[kTempW] = GetTempFileNameW(wtemp, u"pgx", 0x77, wide);
  results[kTempDelete] = DeleteFileA(text) + 2 * DeleteFileA(text2);
}

static void Attributes(void) {
  ATTRDATA data;
  results[kAttrRoot] = GetFileAttributesA("C:\\");
  results[kAttrSys] = GetFileAttributesA(SYS);
  SetLastError(0);
  results[kAttrMissing] = GetFileAttributesA(SYS "nosuch.txt");
  ERR(kAttrMissingError);
  SetLastError(0);
  results[kAttrNoFolder] = GetFileAttributesA("C:\\nosuchdir\\x.txt");
  ERR(kAttrNoFolderError);
  SetLastError(0);
  results[kAttrExLevel] = GetFileAttributesExA(self, 1, &data);
  ERR(kAttrExLevelError);
  results[kAttrExSelf] = GetFileAttributesExA(self, 0, &data);
  results[kAttrExSelfSize] = data.SizeLow == SizeOf(self) && data.SizeHigh == 0;
}

static void Folders(void) {
  results[kMkDir] = CreateDirectoryA(SYS "pgxdir", 0);
  SetLastError(0);
  results[kMkDirAgain] = CreateDirectoryA(SYS "pgxdir", 0);
  ERR(kMkDirAgainError);
  SetLastError(0);
  results[kMkDirNoParent] = CreateDirectoryA("C:\\nosuchdir\\sub", 0);
  ERR(kMkDirNoParentError);
  results[kMkDirEx] = CreateDirectoryExA(SYS "pgxdir", SYS "pgxdir\\sub", 0);
  results[kMkDirW] = CreateDirectoryW(WSYS u"pgxdirw", 0);
}

static DWORD selfSize;

static void CopyAndRename(void) {
  selfSize = SizeOf(self);
  results[kSelfSizeKnown] = selfSize > 1024 && selfSize < 0x100000;
  results[kCopySelf] = CopyFileA(self, SYS "pgxself.exe", 1);
  results[kCopySize] = SizeOf(SYS "pgxself.exe") == selfSize;
  SetLastError(0);
  results[kCopyFailIfExists] = CopyFileA(self, SYS "pgxself.exe", 1);
  ERR(kCopyFailIfExistsError);
  results[kCopyOverwrite] = CopyFileA(self, SYS "pgxself.exe", 0);
  SetLastError(0);
  results[kCopyOntoItself] = CopyFileA(SYS "pgxself.exe", SYS "pgxself.exe", 0);
  ERR(kCopyOntoItselfError);
  SetLastError(0);
  results[kCopyMissing] = CopyFileA(SYS "nosuch.exe", SYS "pgxnone.exe", 0);
  ERR(kCopyMissingError);
  results[kCopyEx] = CopyFileExA(self, SYS "abc.dat", 0, 0, 0, 0);
  SetLastError(0);
  results[kCopyExFail] = CopyFileExA(self, SYS "abc.dat", 0, 0, 0, 1 /* COPY_FILE_FAIL_IF_EXISTS */);
  ERR(kCopyExFailError);
  results[kCopyW] = CopyFileW(WSYS u"abc.dat", WSYS u"pgxcopyw.dat", 1);

  results[kSetHidden] = SetFileAttributesA(SYS "abc.dat", 0x2);
  results[kGetHidden] = GetFileAttributesA(SYS "abc.dat") & ~kArchive;
  results[kMove] = MoveFileA(SYS "pgxself.exe", SYS "axc.exe");
  results[kMoveGone] = GetFileAttributesA(SYS "pgxself.exe") == 0xFFFFFFFF;
  results[kSetReadOnly] = SetFileAttributesA(SYS "axc.exe", 0x1);
  results[kGetReadOnly] = GetFileAttributesA(SYS "axc.exe") & ~kArchive;
  results[kSetDirectoryBit] = SetFileAttributesW(WSYS u"axc.exe", 0x1 | 0x10);
  results[kGetDirectoryBit] = GetFileAttributesW(WSYS u"axc.exe") & ~kArchive;
  SetLastError(0);
  results[kDeleteReadOnly] = DeleteFileA(SYS "axc.exe");
  ERR(kDeleteReadOnlyError);
  SetLastError(0);
  results[kMoveExists] = MoveFileA(SYS "pgxcopyw.dat", SYS "abc.dat");
  ERR(kMoveExistsError);
  CopyFileA(self, SYS "pgxrep.dat", 0);
  results[kMoveReplace] = MoveFileExA(SYS "pgxcopyw.dat", SYS "pgxrep.dat", 1 /* REPLACE_EXISTING */);
  results[kMoveW] = MoveFileW(WSYS u"pgxrep.dat", WSYS u"pgxmovw.dat");
  results[kMoveProgressW] = MoveFileWithProgressW(WSYS u"pgxmovw.dat", WSYS u"pgxprog.dat", 0, 0, 0);
  SetLastError(0);
  results[kMoveNoTarget] = MoveFileExA(SYS "pgxprog.dat", 0, 0);
  ERR(kMoveNoTargetError);
  results[kMoveNoTargetKept] = GetFileAttributesA(SYS "pgxprog.dat") != 0xFFFFFFFF;
#ifndef PROBE
  /* Not asked under Wine: it would leave a rename for the next start in the
     prefix's registry. */
  results[kMoveDelay] = MoveFileExA(SYS "abc.dat", SYS "pgxlater.dat", 4 /* DELAY_UNTIL_REBOOT */);
  results[kMoveDelayKept] = GetFileAttributesA(SYS "abc.dat") != 0xFFFFFFFF &&
                            GetFileAttributesA(SYS "pgxlater.dat") == 0xFFFFFFFF;
#endif
}

static void Find(void) {
  HANDLE h = FindFirstFileA(SYS "*.dll", &found);
  DWORD count = 0;
  if (h != INVALID) {
    do ++count;
    while (FindNextFileA(h, &found) && count < 100000);
    ERR(kFindDllEnd);
    results[kFindDllClose] = FindClose(h);
  }
  results[kFindDll] = count;

  DWORD mine = 0;
  h = FindFirstFileA(SYS "a?c.*", &found);
  if (h != INVALID) {
    do {
      if (Same(found.Name, "abc.dat", 1)) {
        mine |= 1;
        results[kFindWildHidden] = found.Attributes & ~kArchive;
      } else if (Same(found.Name, "axc.exe", 1)) {
        mine |= 2;
        results[kFindWildReadOnly] = found.Attributes & ~kArchive;
        results[kFindWildSize] = found.SizeLow == selfSize && found.SizeHigh == 0;
      }
    } while (FindNextFileA(h, &found));
    FindClose(h);
  }
  results[kFindWildMine] = mine;

  mine = 0;
  h = FindFirstFileA(SYS "*.", &found);
  if (h != INVALID) {
    do {
      if (Same(found.Name, "pgxdir", 1)) mine |= 1;
      if (Same(found.Name, "drivers", 1)) mine |= 2;
      if (Same(found.Name, "abc.dat", 1)) mine |= 4;
    } while (FindNextFileA(h, &found));
    FindClose(h);
  }
  results[kFindNoDot] = mine;

  h = FindFirstFileA(SYS "*.*", &found);
  if (h != INVALID) {
    DWORD dots = Same(found.Name, ".", 0);
    dots = dots && FindNextFileA(h, &found) && Same(found.Name, "..", 0);
    results[kFindDots] = dots;
    FindClose(h);
  }
  h = FindFirstFileA("C:\\*", &found);
  if (h != INVALID) {
    DWORD dots = 0;
    do dots += Same(found.Name, ".", 0) || Same(found.Name, "..", 0);
    while (FindNextFileA(h, &found));
    results[kFindRootDots] = dots;
    FindClose(h);
  }
  SetLastError(0);
  results[kFindMissing] = FindFirstFileA(SYS "nosuch*.xyz", &found) == INVALID;
  ERR(kFindMissingError);
  SetLastError(0);
  results[kFindNoFolder] = FindFirstFileA("C:\\nosuchdir\\*", &found) == INVALID;
  ERR(kFindNoFolderError);
  SetLastError(0);
  h = FindFirstFileExA(SYS "*", 1 /* FindExInfoBasic */, &found, 0, 0, 0);
  results[kFindExBasic] = h == INVALID;
  ERR(kFindExBasicError);
  if (h != INVALID) FindClose(h);
  h = FindFirstFileExA(SYS "abc.dat", 0, &found, 0, 0, 0);
  results[kFindExStandard] = h != INVALID && Same(found.Name, "abc.dat", 1);
  if (h != INVALID) FindClose(h);
  h = FindFirstFileW(WSYS u"pgxdirw", &foundW);
  results[kFindW] = h != INVALID && SameWide(foundW.Name, "pgxdirw") && foundW.Attributes == 0x10;
  if (h != INVALID) FindClose(h);
  /* A file made while a search runs is not in it. */
  CopyFileA(self, SYS "pgxsnap1", 0);
  h = FindFirstFileA(SYS "pgxsnap*", &found);
  count = 0;
  if (h != INVALID) {
    CopyFileA(self, SYS "pgxsnap2", 0);
    do ++count;
    while (FindNextFileA(h, &found));
    FindClose(h);
  }
  results[kFindSnapshot] = count;
}

static void MoveAndRemove(void) {
  SetLastError(0);
  results[kMoveIntoItself] = MoveFileA(SYS "pgxdir", SYS "pgxdir\\sub\\inner");
  ERR(kMoveIntoItselfError);
  results[kCopyIntoFolder] = CopyFileA(SYS "axc.exe", SYS "pgxdir\\f.dat", 0);
  results[kMoveFolder] = MoveFileA(SYS "pgxdir", "C:\\WINDOWS\\pgxmoved");
  results[kMovedFolderFile] = GetFileAttributesA("C:\\WINDOWS\\pgxmoved\\f.dat") & ~kArchive;
  SetLastError(0);
  results[kRemoveFullFolder] = RemoveDirectoryA("C:\\WINDOWS\\pgxmoved");
  ERR(kRemoveFullFolderError);
  SetLastError(0);
  results[kDeleteFolder] = DeleteFileA("C:\\WINDOWS\\pgxmoved");
  ERR(kDeleteFolderError);
  SetFileAttributesA("C:\\WINDOWS\\pgxmoved\\f.dat", 0x80);
  DeleteFileA("C:\\WINDOWS\\pgxmoved\\f.dat");
  RemoveDirectoryA("C:\\WINDOWS\\pgxmoved\\sub");
  results[kRemoveMoved] = RemoveDirectoryA("C:\\WINDOWS\\pgxmoved");
  SetLastError(0);
  results[kRemoveMissing] = RemoveDirectoryA(SYS "pgxnone");
  ERR(kRemoveMissingError);
  results[kRemoveW] = RemoveDirectoryW(WSYS u"pgxdirw");
  SetFileAttributesA(SYS "axc.exe", 0x80);
  results[kDelete] = DeleteFileA(SYS "axc.exe");
  SetLastError(0);
  results[kDeleteAgain] = DeleteFileA(SYS "axc.exe");
  ERR(kDeleteAgainError);
  results[kDeleteW] = DeleteFileW(WSYS u"abc.dat");
}

static void Volumes(void) {
  const DWORD drives = GetLogicalDrives();
  results[kDriveCount] = Bits(drives);
  Fill(text, 64, '#');
  DWORD n = GetLogicalDriveStringsA(260, text);
  results[kDriveStrings] = n;
  results[kDriveStringsRule] = n == 4 * Bits(drives);
  results[kDriveStringsEnd] = n >= 4 && n < 260 && text[n] == 0 && text[n - 1] == 0;
  results[kDriveStringsShort] = GetLogicalDriveStringsA(2, text2) == n + 1;
  results[kDriveStringsW] = GetLogicalDriveStringsW(260, wide) == n;
  results[kDriveC] = GetDriveTypeA("C:\\");
  results[kDriveA] = GetDriveTypeA("A:\\");
  results[kDriveD] = GetDriveTypeA("D:\\");
  results[kDriveNotRoot] = GetDriveTypeA("C:\\WINDOWS");
  results[kDriveNoBackslash] = GetDriveTypeA("C:");
  results[kDriveNull] = GetDriveTypeA(0);
  results[kDriveW] = GetDriveTypeW(u"C:\\");

  DWORD serial = 0, maxLength = 0, flags = 0;
  results[kVolume] = GetVolumeInformationA("C:\\", text, 260, &serial, &maxLength, &flags, text2, 260);
  results[kVolumeFs] = Same(text2, "NTFS", 0);
  results[kVolumeMaxLength] = maxLength;
  results[kVolumeSerial] = serial;
  results[kVolumeFlags] = flags;
  results[kVolumeName] = Same(text, "System", 0);
  SetLastError(0);
  results[kVolumeShortName] = GetVolumeInformationA("C:\\", text, 6, 0, 0, 0, 0, 0);
  ERR(kVolumeShortNameError);
  serial = 0;
  SetLastError(0);
  results[kVolumeShortFs] = GetVolumeInformationA("C:\\", 0, 0, &serial, 0, 0, text2, 4);
  ERR(kVolumeShortFsError);
  results[kVolumeShortFsSerial] = serial;
  results[kVolumeW] = GetVolumeInformationW(u"C:\\", 0, 0, 0, 0, 0, wide, 260);
  results[kVolumeWFs] = SameWide(wide, "NTFS");

  DWORD sectors = 0, bytes = 0, freeClusters = 0, clusters = 0;
  results[kFree] = GetDiskFreeSpaceA("C:\\", &sectors, &bytes, &freeClusters, &clusters);
  results[kFreeSectors] = sectors;
  results[kFreeBytesPerSector] = bytes;
  results[kFreeTotalClusters] = clusters;
  results[kFreeRule] = freeClusters <= clusters;
  results[kFreeNull] = GetDiskFreeSpaceA(0, &sectors, &bytes, &freeClusters, &clusters);
  SetLastError(0);
  results[kFreeMissing] = GetDiskFreeSpaceA("C:\\nosuchdir\\", &sectors, &bytes, &freeClusters, &clusters);
  ERR(kFreeMissingError);
  uint64_t available = 0, total = 0, free = 0;
  results[kFreeEx] = GetDiskFreeSpaceExA("C:\\", &available, &total, &free);
  results[kFreeExRule] = available <= total && free <= total && total != 0;
  results[kFreeExTotal] = total == 0x8000000;
  results[kFreeExSame] = available == free;
  results[kFreeExW] = GetDiskFreeSpaceExW(u"C:\\", &available, 0, 0);
}

#ifdef __x86_64__
void start(void) {
#else
void __attribute__((cdecl)) start(void) {
#endif
  GetModuleFileNameA(0, self, 260);
  Scrub();
  Paths();
  TempNames();
  Attributes();
  Folders();
  CopyAndRename();
  Find();
  MoveAndRemove();
  Volumes();
  Scrub();
  results[kMarker] = 0x600DF11E;
#ifdef PROBE
  Report(results, kFields);
#endif
  ExitProcess(kFields);
}
