// The Windows back end against the system's own NT calls (run under Wine):
// files and folders in a fresh folder under the user's temporary folder,
// the folder query with a completion event, the registry, the boot screen.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "platform/host_handle_table.h"
#include "platform/nt_console.h"
#include "platform/nt_file.h"
#include "platform/nt_registry.h"
#include "platform/nt_rtl.h"

namespace {

// Drives the system's NT calls for files, folder listings, events, the registry and the display,
// and checks each status together with the sizes and data it returns. The file and folder tests
// share a fixture: it opens or makes one folder, records the path of each file it is asked for,
// and afterwards deletes the recorded files before the folder, which must be empty to go. Paths
// pass through the system's DOS-to-NT conversion and then travel as counted names, with lengths in
// bytes. Widening is char by char, which is right for ASCII only. The registry and console tests
// undo their own changes before they end.
std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// An NT path for a DOS path, through the system's conversion.
std::u16string NtPath(const std::u16string& dos) {
  // The conversion allocates nt.Buffer, so the text is copied out before RtlFreeUnicodeString
  // gives it back. Length counts bytes, hence the halving.
  UNICODE_STRING nt{};
  EXPECT_TRUE(RtlDosPathNameToNtPathName_U(dos.c_str(), &nt, nullptr, nullptr));
  std::u16string out(nt.Buffer, nt.Length / 2);
  RtlFreeUnicodeString(&nt);
  return out;
}

// Returns the status unjudged, so callers can expect failures as well as successes. The handle
// does synchronous I/O only if the caller puts FILE_SYNCHRONOUS_IO_NONALERT in the options; the
// folder queries leave it out on purpose. Sharing is fully open, so a second handle to the same
// file is not turned away for sharing reasons.
NTSTATUS Create(const std::u16string& ntPath, ACCESS_MASK access, ULONG disposition,
                ULONG options, HANDLE* handle) {
  // The name borrows ntPath's storage without a copy and needs no terminator: five characters give
  // a Length of 10. The const_cast is there only because the Buffer field is not const.
  UNICODE_STRING name{static_cast<USHORT>(ntPath.size() * 2),
                      static_cast<USHORT>(ntPath.size() * 2),
                      const_cast<char16_t*>(ntPath.data())};
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK io{};
  return NtCreateFile(handle, access, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition, options,
                      nullptr, 0);
}

// A path that cannot be opened is passed over silently, which lets TearDown go through files a
// test has already deleted itself. The options say whether a file or a folder is expected.
void Delete(const std::u16string& ntPath, ULONG options) {
  HANDLE h = nullptr;
  if (NT_SUCCESS(Create(ntPath, DELETE | SYNCHRONIZE, FILE_OPEN, options, &h))) {
    FILE_DISPOSITION_INFORMATION d{1};
    IO_STATUS_BLOCK io{};
    NtSetInformationFile(h, &io, &d, sizeof d, FileDispositionInformation);
    NtClose(h);
  }
}

class WindowsBackEnd : public ::testing::Test {
 protected:
  // FILE_OPEN_IF accepts a folder left by an earlier run. Files in it are made with FILE_CREATE,
  // though, so a leftover file of the same name fails the test that makes it.
  void SetUp() override {
    const char* temp = std::getenv("TEMP");
    ASSERT_NE(temp, nullptr);
    Folder = NtPath(Widen(temp) + u"\\purgix-backend-test");
    HANDLE h = nullptr;
    ASSERT_EQ(Create(Folder, FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_OPEN_IF,
                     FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, &h),
              STATUS_SUCCESS);
    NtClose(h);
  }
  // Google Test calls this after a failed ASSERT too, so a test that stops halfway still has its
  // recorded files removed.
  void TearDown() override {
    for (const std::u16string& f : Made) Delete(f, FILE_NON_DIRECTORY_FILE);
    Delete(Folder, FILE_DIRECTORY_FILE);
  }
  // Makes nothing on disk: it records the path for TearDown and returns a copy, which stays valid
  // when Made grows later.
  std::u16string File(const std::u16string& name) {
    Made.push_back(Folder + u"\\" + name);
    return Made.back();
  }
  // Empty files of these names in the folder.
  void MakeFiles(const std::set<std::u16string>& names) {
    for (const std::u16string& n : names) {
      HANDLE h = nullptr;
      ASSERT_EQ(Create(File(n), GENERIC_WRITE | SYNCHRONIZE, FILE_CREATE,
                       FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, &h),
                STATUS_SUCCESS);
      NtClose(h);
    }
  }
  std::u16string Folder;
  std::vector<std::u16string> Made;
};

TEST_F(WindowsBackEnd, FileWrittenReadSizedAndDeleted) {
  const std::u16string path = File(u"data.bin");
  HANDLE h = nullptr;
  // DELETE is requested here because the delete disposition is set later through this same handle.
  ASSERT_EQ(Create(path, GENERIC_READ | GENERIC_WRITE | DELETE | SYNCHRONIZE, FILE_CREATE,
                   FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, &h),
            STATUS_SUCCESS);
  const std::string bytes = "Purgix\r\n\x00\xFF tail";
  IO_STATUS_BLOCK io{};
  ASSERT_EQ(NtWriteFile(h, nullptr, nullptr, nullptr, &io, bytes.data(), ULONG(bytes.size()),
                        nullptr, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(io.Information, bytes.size());

  FILE_STANDARD_INFORMATION standard{};
  ASSERT_EQ(NtQueryInformationFile(h, &io, &standard, sizeof standard, FileStandardInformation),
            STATUS_SUCCESS);
  EXPECT_EQ(standard.EndOfFile.QuadPart, int64_t(bytes.size()));
  EXPECT_EQ(standard.Directory, 0);

  // The read names its own offset, because the write has left the handle's position at the end.
  // The buffer is larger than what remains, so the call succeeds with a short count and
  // io.Information gives the length to compare.
  char back[64] = {};
  LARGE_INTEGER at{};
  at.QuadPart = 7;
  ASSERT_EQ(NtReadFile(h, nullptr, nullptr, nullptr, &io, back, sizeof back, &at, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(std::string(back, io.Information), bytes.substr(7));
  // Reading at the end.
  at.QuadPart = int64_t(bytes.size());
  EXPECT_EQ(NtReadFile(h, nullptr, nullptr, nullptr, &io, back, sizeof back, &at, nullptr),
            STATUS_END_OF_FILE);

  // Creating it again fails; deleting takes effect at the close.
  HANDLE again = nullptr;
  EXPECT_EQ(Create(path, GENERIC_READ, FILE_CREATE, FILE_NON_DIRECTORY_FILE, &again),
            STATUS_OBJECT_NAME_COLLISION);
  FILE_DISPOSITION_INFORMATION d{1};
  ASSERT_EQ(NtSetInformationFile(h, &io, &d, sizeof d, FileDispositionInformation),
            STATUS_SUCCESS);
  EXPECT_EQ(NtClose(h), STATUS_SUCCESS);
  EXPECT_EQ(Create(path, GENERIC_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE, &again),
            STATUS_OBJECT_NAME_NOT_FOUND);
  // The system's handles are not the platform's objects.
  HANDLE folder = nullptr;
  ASSERT_EQ(Create(Folder, FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_OPEN, FILE_DIRECTORY_FILE,
                   &folder),
            STATUS_SUCCESS);
  // The handle table has no object for a system handle, yet PlatformCloseHandle still has to close
  // it.
  EXPECT_EQ(PlatformLookupHandle(folder), nullptr);
  EXPECT_EQ(PlatformCloseHandle(folder), STATUS_SUCCESS);
}

// The runtime lists folders one entry per call with a completion event, on
// a handle without synchronous I/O; the event must be signalled when the
// call has completed.
TEST_F(WindowsBackEnd, FolderQueryWithACompletionEvent) {
  const std::set<std::u16string> names = {u"a.txt", u"B.EXE", u"c d.dat"};
  MakeFiles(names);
  HANDLE folder = nullptr, event = nullptr;
  ASSERT_EQ(Create(Folder, FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_OPEN, FILE_DIRECTORY_FILE,
                   &folder),
            STATUS_SUCCESS);
  // A notification event stays signalled until it is cleared. With a synchronization event the
  // wait for a pending call would reset it, and the zero-timeout check further down would fail.
  ASSERT_EQ(NtCreateEvent(&event, EVENT_ALL_ACCESS, nullptr, NotificationEvent, 0),
            STATUS_SUCCESS);
  std::set<std::u16string> seen;
  alignas(8) uint8_t buffer[1024];
  std::u16string star = u"*";
  UNICODE_STRING pattern{2, 2, star.data()};
  // The bound only keeps a listing that never ends from hanging the test. Three files, the two dot
  // entries and the final status need about six calls.
  for (int i = 0; i < 20; ++i) {
    // Cleared before each query, so that a signal seen afterwards belongs to this call and not to
    // the one before.
    NtClearEvent(event);
    IO_STATUS_BLOCK io{};
    // One entry per call. The pattern and the restart flag go with the first call only; restarting
    // each time would return the first entry for ever.
    NTSTATUS status = NtQueryDirectoryFile(folder, event, nullptr, nullptr, &io, buffer,
                                           sizeof buffer, FileDirectoryInformation, 1,
                                           i == 0 ? &pattern : nullptr, i == 0);
    // While the call is pending, its return value is not the outcome: io.Status holds that once
    // the event is signalled.
    if (status == STATUS_PENDING) {
      ASSERT_EQ(NtWaitForSingleObject(event, 0, nullptr), STATUS_SUCCESS);
      status = io.Status;
    }
    if (status == STATUS_NO_MORE_FILES) break;
    ASSERT_EQ(status, STATUS_SUCCESS);
    // A zero timeout polls without waiting, so an event that was not signalled shows as a timeout
    // instead of a hang.
    LARGE_INTEGER zero{};
    EXPECT_EQ(NtWaitForSingleObject(event, 0, &zero), STATUS_SUCCESS) << "event signalled";
    const auto* entry = reinterpret_cast<const FILE_DIRECTORY_INFORMATION*>(buffer);
    std::u16string name(entry->FileName, entry->FileNameLength / 2);
    if (name != u"." && name != u"..") seen.insert(name);
  }
  EXPECT_EQ(seen, names);
  NtClose(event);
  NtClose(folder);
}

// The walk's listing: the same entries, each a folder or not, in batches,
// with no reparse-point bit on plain files and folders.
TEST_F(WindowsBackEnd, FolderKindQueryGivesNamesAndFolders) {
  const std::set<std::u16string> files = {u"x.exe", u"y y.txt"};
  MakeFiles(files);
  HANDLE sub = nullptr;
  const std::u16string subPath = Folder + u"\\sub";
  ASSERT_EQ(Create(subPath, FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_CREATE,
                   FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, &sub),
            STATUS_SUCCESS);
  NtClose(sub);
  HANDLE folder = nullptr, event = nullptr;
  ASSERT_EQ(Create(Folder, FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_OPEN, FILE_DIRECTORY_FILE, &folder),
            STATUS_SUCCESS);
  ASSERT_EQ(NtCreateEvent(&event, EVENT_ALL_ACCESS, nullptr, NotificationEvent, 0), STATUS_SUCCESS);
  std::set<std::u16string> seenFiles, seenFolders;
  alignas(8) uint8_t buffer[4168];
  for (int i = 0; i < 20; ++i) {
    NtClearEvent(event);
    IO_STATUS_BLOCK io{};
    // No single-entry flag and no pattern this time: one call may fill the buffer with several
    // entries, which the inner loop walks.
    NTSTATUS status = NtQueryDirectoryFile(folder, event, nullptr, nullptr, &io, buffer, sizeof buffer,
                                           FileDirectoryKindInformation, 0, nullptr, i == 0);
    if (status == STATUS_PENDING) {
      ASSERT_EQ(NtWaitForSingleObject(event, 0, nullptr), STATUS_SUCCESS);
      status = io.Status;
    }
    if (status == STATUS_NO_MORE_FILES) break;
    ASSERT_EQ(status, STATUS_SUCCESS);
    ASSERT_LE(io.Information, sizeof buffer);
    for (size_t at = 0;;) {
      const auto* entry = reinterpret_cast<const FILE_DIRECTORY_INFORMATION*>(buffer + at);
      // The name must end within the bytes the call reported before it is read; the buffer past
      // them may hold entries of an earlier batch.
      ASSERT_LE(at + FILE_DIRECTORY_INFORMATION_HEADER + entry->FileNameLength, io.Information);
      const std::u16string name(entry->FileName, entry->FileNameLength / 2);
      EXPECT_EQ(entry->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u) << "no link here";
      if (name != u"." && name != u"..")
        ((entry->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? seenFolders : seenFiles).insert(name);
      // NextEntryOffset counts from the current entry, not from the start of the buffer, and is
      // zero in the last one.
      if (!entry->NextEntryOffset) break;
      at += entry->NextEntryOffset;
    }
  }
  EXPECT_EQ(seenFiles, files);
  EXPECT_EQ(seenFolders, std::set<std::u16string>{u"sub"});
  NtClose(event);
  NtClose(folder);
  // The subfolder is not in Made, so it is deleted here; otherwise TearDown could not remove the
  // parent.
  Delete(subPath, FILE_DIRECTORY_FILE);
}

TEST(WindowsRegistry, KeyAndValueRoundTrip) {
  std::u16string path = u"\\Registry\\Machine\\Software\\PurgixBackEndTest";
  UNICODE_STRING name{static_cast<USHORT>(path.size() * 2), static_cast<USHORT>(path.size() * 2),
                      path.data()};
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE key = nullptr;
  ULONG disposition = 0;
  // A volatile key is kept in memory only, so one left by an interrupted run is gone after a
  // restart. Until then the check for REG_CREATED_NEW_KEY would fail on it.
  ASSERT_EQ(NtCreateKey(&key, KEY_ALL_ACCESS, &oa, 0, nullptr, REG_OPTION_VOLATILE, &disposition),
            STATUS_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);

  // A multi-string as BootExecute holds: "autocheck autochk *", "zqvirut.nt".
  const char16_t data[] = u"autocheck autochk *\0zqvirut.nt\0";
  std::u16string valueName = u"BootExecute";
  // 22 bytes are the 11 characters of the value name.
  UNICODE_STRING value{22, 22, valueName.data()};
  // sizeof takes in the literal's own closing null, which is the second null that ends a
  // multi-string: 20 + 11 + 1 = 32 units, 64 bytes.
  ASSERT_EQ(NtSetValueKey(key, &value, 0, REG_MULTI_SZ, data, sizeof data), STATUS_SUCCESS);
  alignas(8) uint8_t buffer[512];
  ULONG length = 0;
  ASSERT_EQ(NtQueryValueKey(key, &value, KeyValuePartialInformation, buffer, sizeof buffer,
                            &length),
            STATUS_SUCCESS);
  const auto* info = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
  EXPECT_EQ(info->Type, REG_MULTI_SZ);
  ASSERT_EQ(info->DataLength, sizeof data);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(info->Data), info->DataLength / 2),
            std::u16string(data, sizeof data / 2));
  // Too small a buffer: the size needed is told.
  EXPECT_EQ(NtQueryValueKey(key, &value, KeyValuePartialInformation, buffer, 8, &length),
            STATUS_BUFFER_TOO_SMALL);
  // Eight bytes do not even hold the three ULONGs before Data, so nothing usable is returned but
  // the length: 12 + 64 = 76.
  EXPECT_EQ(length, offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) + sizeof data);
  ASSERT_EQ(NtEnumerateValueKey(key, 0, KeyValueBasicInformation, buffer, sizeof buffer, &length),
            STATUS_SUCCESS);
  const auto* basic = reinterpret_cast<const KEY_VALUE_BASIC_INFORMATION*>(buffer);
  EXPECT_EQ(std::u16string(basic->Name, basic->NameLength / 2), valueName);
  // The key holds one value, at index 0, so index 1 is already past the end.
  EXPECT_EQ(NtEnumerateValueKey(key, 1, KeyValueBasicInformation, buffer, sizeof buffer, &length),
            STATUS_NO_MORE_ENTRIES);

  EXPECT_EQ(NtDeleteValueKey(key, &value), STATUS_SUCCESS);
  EXPECT_EQ(NtQueryValueKey(key, &value, KeyValuePartialInformation, buffer, sizeof buffer,
                            &length),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(NtDeleteKey(key), STATUS_SUCCESS);
  EXPECT_EQ(NtClose(key), STATUS_SUCCESS);
  HANDLE gone = nullptr;
  // Opening by name shows that the key itself is gone, not just the handle to it.
  EXPECT_EQ(NtOpenKey(&gone, KEY_READ, &oa), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST(WindowsConsole, TextGoesToTheSinkWhenOneIsSet) {
  std::u16string got;
  PlatformSetDisplaySink([&](std::u16string_view t) { got += t; });
  std::u16string text = u"Scanning\r";
  // 18 bytes: eight letters and the carriage return, which must reach the sink unchanged.
  UNICODE_STRING s{18, 18, text.data()};
  EXPECT_EQ(NtDisplayString(&s), STATUS_SUCCESS);
  // A null buffer is accepted when the length is zero and refused when the length promises text,
  // as in the next string.
  UNICODE_STRING empty{0, 0, nullptr};
  EXPECT_EQ(NtDisplayString(&empty), STATUS_SUCCESS);
  UNICODE_STRING broken{4, 4, nullptr};
  EXPECT_EQ(NtDisplayString(&broken), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(NtDisplayString(nullptr), STATUS_INVALID_PARAMETER);
  // The sink holds a reference to got, so it is taken out before that string goes out of scope.
  PlatformSetDisplaySink(nullptr);
  EXPECT_EQ(got, u"Scanning\r");
}

TEST(WindowsPaths, DosPathsBecomeNtPaths) {
  EXPECT_EQ(NtPath(u"C:\\Windows\\System32"), u"\\??\\C:\\Windows\\System32");
  // Forward slashes become backslashes, the single dot drops out, and x is cancelled by the two
  // dots after it.
  EXPECT_EQ(NtPath(u"C:/Windows/./x/../System32"), u"\\??\\C:\\Windows\\System32");
  EXPECT_EQ(NtPath(u"\\\\server\\share\\f"), u"\\??\\UNC\\server\\share\\f");
  // The Win32 codes for a file not found (2) and for access denied (5).
  EXPECT_EQ(RtlNtStatusToDosError(STATUS_OBJECT_NAME_NOT_FOUND), 2u);
  EXPECT_EQ(RtlNtStatusToDosError(STATUS_ACCESS_DENIED), 5u);
}

}  // namespace
