/* A guest program without the C run time that works on files the way
   droppers do: kernel32 creates, writes, seeks, truncates, re-reads
   (synchronously and with OVERLAPPED records), sizes, types and closes a
   file, tries every disposition; ntdll creates, writes at the position, at
   the end and at an offset, reads, queries and sets information, reopens
   and deletes through the disposition class; the old _l calls and OpenFile
   do their share; one file is kept, time-stamped and read back, the others
   are deleted. What it saw goes into its ".rslt" section (the fields of
   file_program_fields.h) and its exit code is computed from the kept
   file's bytes. Built with -DPROBE it also writes the record to standard
   output in hexadecimal (the run under Wine). */
#include <stddef.h>
#include <stdint.h>

#ifdef __x86_64__
#define WINAPI
#else
#define WINAPI __attribute__((stdcall))
#endif
typedef void* HANDLE;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef int32_t NTSTATUS;
typedef uintptr_t ULONG_PTR;
typedef int BOOL;

typedef struct {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
} OVERLAPPED;
typedef struct {
  DWORD dwFileAttributes;
  DWORD ftCreationTime[2];
  DWORD ftLastAccessTime[2];
  DWORD ftLastWriteTime[2];
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
} BY_HANDLE_FILE_INFORMATION;
typedef struct {
  DWORD Low;
  DWORD High;
} FILETIME;
typedef struct {
  unsigned char cBytes, fFixedDisk;
  uint16_t nErrCode, Reserved1, Reserved2;
  char szPathName[128];
} OFSTRUCT;
typedef struct {
  uint16_t Length;
  uint16_t MaximumLength;
  const uint16_t* Buffer;
} UNICODE_STRING;
typedef struct {
  DWORD Length;
  HANDLE RootDirectory;
  UNICODE_STRING* ObjectName;
  DWORD Attributes;
  void* SecurityDescriptor;
  void* SecurityQualityOfService;
} OBJECT_ATTRIBUTES;
typedef struct {
  union {
    NTSTATUS Status;
    void* Pointer;
  };
  ULONG_PTR Information;
} IO_STATUS_BLOCK;
typedef struct {
  int64_t AllocationSize;
  int64_t EndOfFile;
  DWORD NumberOfLinks;
  unsigned char DeletePending;
  unsigned char Directory;
} FILE_STANDARD_INFORMATION;

__declspec(dllimport) HANDLE WINAPI CreateFileA(const char*, DWORD, DWORD, void*, DWORD, DWORD, HANDLE);
__declspec(dllimport) HANDLE WINAPI CreateFileW(const uint16_t*, DWORD, DWORD, void*, DWORD, DWORD, HANDLE);
__declspec(dllimport) BOOL WINAPI ReadFile(HANDLE, void*, DWORD, DWORD*, OVERLAPPED*);
__declspec(dllimport) BOOL WINAPI WriteFile(HANDLE, const void*, DWORD, DWORD*, OVERLAPPED*);
__declspec(dllimport) DWORD WINAPI SetFilePointer(HANDLE, LONG, LONG*, DWORD);
__declspec(dllimport) BOOL WINAPI SetFilePointerEx(HANDLE, int64_t, int64_t*, DWORD);
__declspec(dllimport) BOOL WINAPI SetEndOfFile(HANDLE);
__declspec(dllimport) DWORD WINAPI GetFileSize(HANDLE, DWORD*);
__declspec(dllimport) BOOL WINAPI GetFileSizeEx(HANDLE, int64_t*);
__declspec(dllimport) BOOL WINAPI GetFileTime(HANDLE, FILETIME*, FILETIME*, FILETIME*);
__declspec(dllimport) BOOL WINAPI SetFileTime(HANDLE, const FILETIME*, const FILETIME*, const FILETIME*);
__declspec(dllimport) BOOL WINAPI GetFileInformationByHandle(HANDLE, BY_HANDLE_FILE_INFORMATION*);
__declspec(dllimport) DWORD WINAPI GetFileType(HANDLE);
__declspec(dllimport) BOOL WINAPI FlushFileBuffers(HANDLE);
__declspec(dllimport) BOOL WINAPI CancelIo(HANDLE);
__declspec(dllimport) BOOL WINAPI GetOverlappedResult(HANDLE, OVERLAPPED*, DWORD*, BOOL);
__declspec(dllimport) BOOL WINAPI CloseHandle(HANDLE);
__declspec(dllimport) HANDLE WINAPI CreateEventA(void*, BOOL, BOOL, const char*);
__declspec(dllimport) DWORD WINAPI WaitForSingleObject(HANDLE, DWORD);
__declspec(dllimport) DWORD WINAPI GetLastError(void);
__declspec(dllimport) void WINAPI SetLastError(DWORD);
__declspec(dllimport) void WINAPI ExitProcess(DWORD);
__declspec(dllimport) int WINAPI _lcreat(const char*, int);
__declspec(dllimport) int WINAPI _lopen(const char*, int);
__declspec(dllimport) DWORD WINAPI _lread(int, void*, DWORD);
__declspec(dllimport) DWORD WINAPI _lwrite(int, const void*, DWORD);
__declspec(dllimport) LONG WINAPI _llseek(int, LONG, int);
__declspec(dllimport) int WINAPI _lclose(int);
__declspec(dllimport) int WINAPI OpenFile(const char*, OFSTRUCT*, DWORD);
__declspec(dllimport) NTSTATUS WINAPI NtCreateFile(HANDLE*, DWORD, OBJECT_ATTRIBUTES*, IO_STATUS_BLOCK*,
                                                   int64_t*, DWORD, DWORD, DWORD, DWORD, void*, DWORD);
__declspec(dllimport) NTSTATUS WINAPI NtOpenFile(HANDLE*, DWORD, OBJECT_ATTRIBUTES*, IO_STATUS_BLOCK*,
                                                 DWORD, DWORD);
__declspec(dllimport) NTSTATUS WINAPI NtReadFile(HANDLE, HANDLE, void*, void*, IO_STATUS_BLOCK*, void*,
                                                 DWORD, int64_t*, DWORD*);
__declspec(dllimport) NTSTATUS WINAPI NtWriteFile(HANDLE, HANDLE, void*, void*, IO_STATUS_BLOCK*,
                                                  const void*, DWORD, int64_t*, DWORD*);
__declspec(dllimport) NTSTATUS WINAPI NtQueryInformationFile(HANDLE, IO_STATUS_BLOCK*, void*, DWORD, DWORD);
__declspec(dllimport) NTSTATUS WINAPI NtSetInformationFile(HANDLE, IO_STATUS_BLOCK*, void*, DWORD, DWORD);
__declspec(dllimport) NTSTATUS WINAPI NtClose(HANDLE);
#ifdef PROBE
__declspec(dllimport) HANDLE WINAPI GetStdHandle(DWORD);
#endif

#define INVALID_HANDLE ((HANDLE)(intptr_t)-1)
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define SYNCHRONIZE 0x100000u
#define DELETE_ACCESS 0x10000u
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define FILE_SYNCHRONOUS_IO_NONALERT 0x20
#define FILE_NON_DIRECTORY_FILE 0x40
#define OF_READ 0
#define OF_READWRITE 2
#define OF_DELETE 0x200
#define OF_EXIST 0x4000

enum {
#define FIELD(name, text) k##name,
#include "file_program_fields.h"
#undef FIELD
  kFields
};

__attribute__((section(".rslt"), used)) volatile DWORD results[kFields] = {0};

#include "guest_memory_routines.h"

static const char kFirst[] = "C:\\purgix_file_first.bin";
static const char kSecond[] = "C:\\purgix_file_second.bin";
static const char kOld[] = "C:\\purgix_file_old.txt";
static const char kKeep[] = "C:\\purgix_file_keep.bin";
static const uint16_t kWide[] = {'C', ':', '\\', 'p', 'u', 'r', 'g', 'i', 'x', '_', 'f', 'i', 'l', 'e', '_',
                                 'w', 'i', 'd', 'e', '.', 'b', 'i', 'n', 0};
static const char kWideNarrow[] = "C:\\purgix_file_wide.bin";
static const uint16_t kNtName[] = {'\\', '?', '?', '\\', 'C', ':', '\\', 'p', 'u', 'r', 'g', 'i', 'x', '_',
                                   'f', 'i', 'l', 'e', '_', 'n', 't', '.', 'b', 'i', 'n', 0};
static const uint16_t kNtFolder[] = {'\\', '?', '?', '\\', 'C', ':', '\\', 'W', 'I', 'N', 'D', 'O', 'W', 'S', 0};
static const uint16_t kNtMissing[] = {'\\', '?', '?', '\\', 'C', ':', '\\', 'p', 'u', 'r', 'g', 'i', 'x', '_',
                                      'n', 'o', 'n', 'e', 0};

static DWORD Word(const unsigned char* b) {
  return b[0] | (DWORD)b[1] << 8 | (DWORD)b[2] << 16 | (DWORD)b[3] << 24;
}
static DWORD Opened(HANDLE h) { return h != INVALID_HANDLE; }

static void Name(UNICODE_STRING* s, OBJECT_ATTRIBUTES* a, const uint16_t* text) {
  uint16_t n = 0;
  while (text[n]) ++n;
  s->Length = (uint16_t)(2 * n);
  s->MaximumLength = (uint16_t)(2 * n + 2);
  s->Buffer = text;
  a->Length = sizeof *a;
  a->RootDirectory = 0;
  a->ObjectName = s;
  a->Attributes = 0x40; /* OBJ_CASE_INSENSITIVE */
  a->SecurityDescriptor = 0;
  a->SecurityQualityOfService = 0;
}

static void Kernel32Handles(void) {
  unsigned char buffer[32];
  DWORD n = 0;
  SetLastError(0x1234);
  HANDLE h = CreateFileA(kFirst, GENERIC_READ | GENERIC_WRITE, 0, 0, CREATE_NEW, 0, 0);
  results[kCreateNewOpened] = Opened(h);
  results[kCreateNewError] = GetLastError();
  results[kWriteResult] = WriteFile(h, "Hello, file world!", 18, &n, 0);
  results[kWriteCount] = n;
  results[kSeekTo7] = SetFilePointer(h, 7, 0, 0);
  results[kReadResult] = ReadFile(h, buffer, 4, &n, 0);
  results[kReadCount] = n;
  results[kReadWord] = Word(buffer);
  results[kSeekNegative] = SetFilePointer(h, -1, 0, 0);
  results[kSeekNegativeError] = GetLastError();
  results[kPositionAfterNegative] = SetFilePointer(h, 0, 0, 1);
  LONG high = -1;
  results[kSeekHigh] = SetFilePointer(h, -5, &high, 2);
  results[kSeekHighHalf] = (DWORD)high;
  int64_t position = -1;
  results[kSeekExResult] = SetFilePointerEx(h, 12, &position, 0);
  results[kSeekExPosition] = (DWORD)position;
  results[kSetEndResult] = SetEndOfFile(h);
  DWORD sizeHigh = 0x77;
  results[kSizeLow] = GetFileSize(h, &sizeHigh);
  results[kSizeHigh] = sizeHigh;
  int64_t size = 0;
  results[kSizeExResult] = GetFileSizeEx(h, &size);
  results[kSizeEx] = (DWORD)size;
  SetFilePointer(h, 0, 0, 2);
  n = 0x55;
  results[kReadAtEndResult] = ReadFile(h, buffer, 4, &n, 0);
  results[kReadAtEndCount] = n;
  SetFilePointer(h, 20, 0, 0);
  n = 0x55;
  results[kReadPastEndResult] = ReadFile(h, buffer, 4, &n, 0);
  results[kReadPastEndCount] = n;

  OVERLAPPED o;
  memset(&o, 0, sizeof o);
  o.hEvent = CreateEventA(0, 1, 0, 0);
  results[kOverlappedReadResult] = ReadFile(h, buffer, 5, &n, &o);
  results[kOverlappedReadCount] = n;
  results[kOverlappedReadWord] = Word(buffer);
  results[kOverlappedEventSet] = WaitForSingleObject(o.hEvent, 0);
  DWORD transferred = 0;
  results[kOverlappedResult] = GetOverlappedResult(h, &o, &transferred, 0);
  results[kOverlappedResultCount] = transferred;
  o.Offset = o.OffsetHigh = 0xFFFFFFFFu;
  results[kOverlappedAppendResult] = WriteFile(h, "!!", 2, &n, &o);
  results[kSizeAfterAppend] = GetFileSize(h, 0);
  o.Offset = 100;
  o.OffsetHigh = 0;
  results[kOverlappedPastEndResult] = ReadFile(h, buffer, 4, &n, &o);
  results[kOverlappedPastEndError] = GetLastError();
  CloseHandle(o.hEvent);

  BY_HANDLE_FILE_INFORMATION info;
  results[kInformationResult] = GetFileInformationByHandle(h, &info);
  results[kInformationAttributes] = info.dwFileAttributes;
  results[kInformationSize] = info.nFileSizeLow;
  results[kInformationLinks] = info.nNumberOfLinks;
  results[kTypeOfFile] = GetFileType(h);
  SetLastError(0);
  results[kTypeOfBadHandle] = GetFileType((HANDLE)0x1234);
  results[kTypeOfBadHandleError] = GetLastError();
  results[kTypeOfStdOutput] = GetFileType((HANDLE)(uintptr_t)(DWORD)-11);
  results[kFlushResult] = FlushFileBuffers(h);
  results[kCancelResult] = CancelIo(h);
  results[kCloseResult] = CloseHandle(h);
  results[kCloseAgainResult] = CloseHandle(h);
  results[kCloseAgainError] = GetLastError();
}

static void Dispositions(void) {
  DWORD n = 0;
  HANDLE h = CreateFileA(kFirst, GENERIC_READ, 0, 0, CREATE_NEW, 0, 0);
  results[kCreateNewExistingOpened] = Opened(h);
  results[kCreateNewExistingError] = GetLastError();
  h = CreateFileA(kFirst, GENERIC_READ | GENERIC_WRITE, 0, 0, OPEN_ALWAYS, 0, 0);
  results[kOpenAlwaysExistingOpened] = Opened(h);
  results[kOpenAlwaysExistingError] = GetLastError();
  CloseHandle(h);
  SetLastError(0x1234);
  h = CreateFileA(kSecond, GENERIC_READ | GENERIC_WRITE, 0, 0, OPEN_ALWAYS, 0, 0);
  results[kOpenAlwaysMissingOpened] = Opened(h);
  results[kOpenAlwaysMissingError] = GetLastError();
  WriteFile(h, "xyz", 3, &n, 0);
  CloseHandle(h);
  h = CreateFileA(kSecond, GENERIC_WRITE, 0, 0, CREATE_ALWAYS, 0, 0);
  results[kCreateAlwaysExistingOpened] = Opened(h);
  results[kCreateAlwaysExistingError] = GetLastError();
  results[kCreateAlwaysSize] = GetFileSize(h, 0);
  CloseHandle(h);
  h = CreateFileA("C:\\purgix_file_none.bin", GENERIC_READ, 0, 0, OPEN_EXISTING, 0, 0);
  results[kOpenMissingOpened] = Opened(h);
  results[kOpenMissingError] = GetLastError();
  CreateFileA(kFirst, GENERIC_READ, 0, 0, 6, 0, 0);
  results[kBadDispositionError] = GetLastError();
  CreateFileA("C:\\purgix_no_folder\\x.bin", GENERIC_READ, 0, 0, CREATE_NEW, 0, 0);
  results[kMissingFolderError] = GetLastError();
  HANDLE reader = CreateFileA(kFirst, GENERIC_READ, 1, 0, OPEN_EXISTING, 0, 0);
  CreateFileA(kFirst, GENERIC_WRITE, 3, 0, OPEN_EXISTING, 0, 0);
  results[kSharingError] = GetLastError();
  CloseHandle(reader);
  h = CreateFileW(kWide, GENERIC_WRITE, 0, 0, CREATE_ALWAYS, 0, 0);
  results[kCreateWideOpened] = Opened(h);
  WriteFile(h, "wide", 4, &n, 0);
  CloseHandle(h);
}

static void NativeCalls(void) {
  UNICODE_STRING name;
  OBJECT_ATTRIBUTES attributes;
  IO_STATUS_BLOCK io;
  unsigned char buffer[16];
  HANDLE h = 0;
  Name(&name, &attributes, kNtName);
  results[kNtCreateStatus] =
      NtCreateFile(&h, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, &attributes, &io, 0, 0x80, 0, 5,
                   FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, 0, 0);
  results[kNtCreateInformation] = (DWORD)io.Information;
  results[kNtWriteStatus] = NtWriteFile(h, 0, 0, 0, &io, "ABCDEFGHIJ", 10, 0, 0);
  results[kNtWriteInformation] = (DWORD)io.Information;
  int64_t offset = -1; /* FILE_WRITE_TO_END_OF_FILE */
  results[kNtAppendStatus] = NtWriteFile(h, 0, 0, 0, &io, "KL", 2, &offset, 0);
  results[kNtAppendInformation] = (DWORD)io.Information;
  offset = 2;
  results[kNtWriteAt2Status] = NtWriteFile(h, 0, 0, 0, &io, "xy", 2, &offset, 0);
  offset = 0;
  results[kNtReadAt0Status] = NtReadFile(h, 0, 0, 0, &io, buffer, 4, &offset, 0);
  results[kNtReadAt0Word] = Word(buffer);
  offset = -2; /* FILE_USE_FILE_POINTER_POSITION */
  results[kNtReadPositionStatus] = NtReadFile(h, 0, 0, 0, &io, buffer, 4, &offset, 0);
  results[kNtReadPositionWord] = Word(buffer);
  int64_t position = -1;
  NtQueryInformationFile(h, &io, &position, sizeof position, 14);
  results[kNtPosition] = (DWORD)position;
  offset = 100;
  results[kNtReadPastEndStatus] = NtReadFile(h, 0, 0, 0, &io, buffer, 4, &offset, 0);
  results[kNtReadPastEndBlock] = (DWORD)io.Status;
  offset = 12;
  results[kNtReadAtEndStatus] = NtReadFile(h, 0, 0, 0, &io, buffer, 4, &offset, 0);
  offset = -3;
  results[kNtReadNegativeStatus] = NtReadFile(h, 0, 0, 0, &io, buffer, 4, &offset, 0);
  io.Status = 0x12345678;
  results[kNtReadBadHandleStatus] = NtReadFile((HANDLE)0x1234, 0, 0, 0, &io, buffer, 4, 0, 0);
  results[kNtReadBadHandleBlock] = (DWORD)io.Status;
  FILE_STANDARD_INFORMATION standard;
  results[kNtQueryStandardStatus] = NtQueryInformationFile(h, &io, &standard, sizeof standard, 5);
  results[kNtEndOfFile] = (DWORD)standard.EndOfFile;
  results[kNtLinks] = standard.NumberOfLinks;
  results[kNtDeletePending] = standard.DeletePending;
  int64_t value = 6;
  results[kNtSetEndOfFileStatus] = NtSetInformationFile(h, &io, &value, sizeof value, 20);
  NtQueryInformationFile(h, &io, &standard, sizeof standard, 5);
  results[kNtEndOfFileAfter] = (DWORD)standard.EndOfFile;
  value = 1;
  results[kNtSetPositionStatus] = NtSetInformationFile(h, &io, &value, sizeof value, 14);
  buffer[0] = buffer[1] = 0;
  NtReadFile(h, 0, 0, 0, &io, buffer, 2, 0, 0);
  results[kNtReadAfterPosition] = buffer[0] | (DWORD)buffer[1] << 8;
  NtClose(h);

  results[kNtOpenStatus] = NtOpenFile(&h, GENERIC_READ | SYNCHRONIZE, &attributes, &io, 1,
                                      FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE);
  results[kNtOpenInformation] = (DWORD)io.Information;
  NtReadFile(h, 0, 0, 0, &io, buffer, 16, 0, 0);
  results[kNtOpenReadCount] = (DWORD)io.Information;
  NtClose(h);
  UNICODE_STRING otherName;
  OBJECT_ATTRIBUTES other;
  HANDLE ignored = 0;
  Name(&otherName, &other, kNtFolder);
  results[kNtOpenDirectoryStatus] = NtOpenFile(&ignored, GENERIC_READ | SYNCHRONIZE, &other, &io, 7,
                                               FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE);
  Name(&otherName, &other, kNtMissing);
  results[kNtOpenMissingStatus] = NtOpenFile(&ignored, GENERIC_READ | SYNCHRONIZE, &other, &io, 7,
                                             FILE_SYNCHRONOUS_IO_NONALERT);
  results[kNtCreateCollisionStatus] = NtCreateFile(&ignored, GENERIC_READ | SYNCHRONIZE, &attributes,
                                                   &io, 0, 0x80, 7, 2, FILE_SYNCHRONOUS_IO_NONALERT, 0, 0);
  /* Deleted through the disposition class: gone at the close. */
  NtOpenFile(&h, DELETE_ACCESS | SYNCHRONIZE, &attributes, &io, 7,
             FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE);
  unsigned char deleteIt = 1;
  results[kNtDispositionStatus] = NtSetInformationFile(h, &io, &deleteIt, 1, 13);
  NtClose(h);
  results[kNtOpenDeletedStatus] = NtOpenFile(&ignored, GENERIC_READ | SYNCHRONIZE, &attributes, &io, 7,
                                             FILE_SYNCHRONOUS_IO_NONALERT);
}

static void LegacyCalls(void) {
  unsigned char buffer[128];
  OFSTRUCT of;
  int f = _lcreat(kOld, 0);
  results[kLcreatOpened] = f != -1;
  results[kLwriteCount] = _lwrite(f, "legacy data", 11);
  results[kLseekStart] = (DWORD)_llseek(f, 0, 0);
  results[kLreadSix] = _lread(f, buffer, 6);
  results[kLreadWord] = Word(buffer);
  results[kLseekCurrent] = (DWORD)_llseek(f, 2, 1);
  results[kLreadThree] = _lread(f, buffer, 3);
  results[kLreadAtEnd] = _lread(f, buffer, 3);
  _llseek(f, 6, 0);
  results[kLwriteNothing] = _lwrite(f, buffer, 0);
  results[kLseekEnd] = (DWORD)_llseek(f, 0, 2);
  results[kLcloseResult] = (DWORD)_lclose(f);
  f = _lopen(kOld, OF_READ);
  results[kLopenOpened] = f != -1;
  results[kLreadAll] = _lread(f, buffer, 100);
  results[kLseekNegative] = (DWORD)_llseek(f, -1, 0);
  results[kLseekNegativeError] = GetLastError();
  _lclose(f);
  results[kLcloseAgain] = (DWORD)_lclose(f);
  results[kLcloseAgainError] = GetLastError();
  results[kOpenFileExist] = (DWORD)OpenFile(kOld, &of, OF_EXIST);
  results[kOpenFileExistMissing] = (DWORD)OpenFile("C:\\purgix_file_none.bin", &of, OF_EXIST);
  results[kOpenFileExistMissingError] = GetLastError();
  f = OpenFile(kOld, &of, OF_READ);
  results[kOpenFileReadOpened] = f != -1;
  _lclose(f);
  results[kOpenFileDelete] = (DWORD)OpenFile(kOld, &of, OF_DELETE);
  results[kOpenFileExistAfterDelete] = (DWORD)OpenFile(kOld, &of, OF_EXIST);
}

/* 200 bytes written in two halves (the second through an OVERLAPPED
   record), time-stamped, closed, reopened and read back. */
static DWORD KeptFile(void) {
  unsigned char bytes[256];
  DWORD n = 0;
  for (unsigned i = 0; i < 200; ++i) bytes[i] = (unsigned char)(i * 7 + 3);
  HANDLE h = CreateFileA(kKeep, GENERIC_WRITE, 0, 0, CREATE_ALWAYS, 0, 0);
  WriteFile(h, bytes, 100, &n, 0);
  OVERLAPPED o;
  memset(&o, 0, sizeof o);
  o.Offset = 100;
  WriteFile(h, bytes + 100, 100, &n, &o);
  FILETIME stamp = {0x12345600u, 0x01D00000u};
  SetFileTime(h, 0, 0, &stamp);
  CloseHandle(h);
  h = CreateFileA(kKeep, GENERIC_READ, 1, 0, OPEN_EXISTING, 0, 0);
  FILETIME written = {0, 0};
  GetFileTime(h, 0, 0, &written);
  results[kKeepTimeKept] = written.Low == stamp.Low && written.High == stamp.High;
  for (unsigned i = 0; i < 256; ++i) bytes[i] = 0;
  ReadFile(h, bytes, 256, &n, 0);
  CloseHandle(h);
  results[kKeepSize] = n;
  DWORD sum = 0;
  for (unsigned i = 0; i < n; ++i) sum = sum * 31 + bytes[i];
  results[kKeepChecksum] = sum;
  return sum;
}

#ifdef PROBE
#include "probe_report.h"
#endif

#ifdef __x86_64__
void start(void) {
#else
void __attribute__((cdecl)) start(void) {
#endif
  OFSTRUCT of;
  /* What an earlier run left behind goes first. */
  OpenFile(kFirst, &of, OF_DELETE);
  OpenFile(kSecond, &of, OF_DELETE);
  OpenFile(kOld, &of, OF_DELETE);
  OpenFile(kWideNarrow, &of, OF_DELETE);
  OpenFile("C:\\purgix_file_nt.bin", &of, OF_DELETE);

  Kernel32Handles();
  Dispositions();
  NativeCalls();
  LegacyCalls();
  const DWORD sum = KeptFile();
  results[kDeleteFirst] = (DWORD)OpenFile(kFirst, &of, OF_DELETE);
  results[kDeleteSecond] = (DWORD)OpenFile(kSecond, &of, OF_DELETE);
  results[kDeleteWide] = (DWORD)OpenFile(kWideNarrow, &of, OF_DELETE);
  CreateFileA(kFirst, GENERIC_READ, 0, 0, OPEN_EXISTING, 0, 0);
  results[kOpenDeletedError] = GetLastError();
  results[kMarker] = 0x600DF11E;
#ifdef PROBE
  Report(results, kFields);
#endif
  ExitProcess(sum % 251 + 1);
}
