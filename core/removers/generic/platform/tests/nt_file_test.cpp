#include "platform/nt_file.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host_names.h"
#include "support/temp_drive.h"

namespace {

struct TOpenResult {
  NTSTATUS Status;
  HANDLE Handle;
  uint64_t Information;
};

TOpenResult NtCreate(std::u16string path, ACCESS_MASK access, ULONG share, ULONG disposition,
                   ULONG options = FILE_SYNCHRONOUS_IO_NONALERT, ULONG attributes = FILE_ATTRIBUTE_NORMAL) {
  UNICODE_STRING name{static_cast<USHORT>(path.size() * 2), static_cast<USHORT>(path.size() * 2),
                      path.data()};
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK io{-1, 99};
  HANDLE h = reinterpret_cast<HANDLE>(1);
  NTSTATUS s = NtCreateFile(&h, access | SYNCHRONIZE, &oa, &io, nullptr, attributes, share,
                            disposition, options, nullptr, 0);
  if (s == STATUS_SUCCESS) {
    EXPECT_EQ(io.Status, STATUS_SUCCESS);
  } else {
    EXPECT_EQ(h, nullptr);
  }
  return {s, h, io.Information};
}

HANDLE MustOpen(std::u16string path, ACCESS_MASK access, ULONG share = FILE_SHARE_READ,
                ULONG disposition = FILE_OPEN, ULONG options = FILE_SYNCHRONOUS_IO_NONALERT) {
  TOpenResult r = NtCreate(path, access, share, disposition, options);
  EXPECT_EQ(r.Status, STATUS_SUCCESS) << std::hex << r.Status;
  return r.Handle;
}

NTSTATUS Write(HANDLE h, const std::string& data, int64_t* offset, uint64_t* written = nullptr) {
  IO_STATUS_BLOCK io{};
  LARGE_INTEGER at;
  if (offset) at.QuadPart = *offset;
  NTSTATUS s = NtWriteFile(h, nullptr, nullptr, nullptr, &io, data.data(),
                           static_cast<ULONG>(data.size()), offset ? &at : nullptr, nullptr);
  if (written) *written = io.Information;
  return s;
}

NTSTATUS Read(HANDLE h, size_t count, int64_t* offset, std::string* out) {
  IO_STATUS_BLOCK io{};
  std::string buf(count, '\0');
  LARGE_INTEGER at;
  if (offset) at.QuadPart = *offset;
  NTSTATUS s = NtReadFile(h, nullptr, nullptr, nullptr, &io, buf.data(), static_cast<ULONG>(count),
                          offset ? &at : nullptr, nullptr);
  buf.resize(io.Information);
  *out = buf;
  return s;
}

int64_t SizeOf(HANDLE h) {
  FILE_STANDARD_INFORMATION info{};
  IO_STATUS_BLOCK io{};
  EXPECT_EQ(NtQueryInformationFile(h, &io, &info, sizeof info, FileStandardInformation), STATUS_SUCCESS);
  return info.EndOfFile.QuadPart;
}

class NtFileTest : public ::testing::Test {
 protected:
  NtFileTest() : Guard({{'C', Tmp / "c"}}) {
    Tmp.WriteFile("c/dir/File.txt", "data");
    Tmp.WriteFile("c/readonly.txt", "keep");
    chmod((Tmp / "c/readonly.txt").c_str(), 0444);
    Tmp.WriteFile("c/full/inner.txt", "x");
    Tmp.WriteFile("outside/secret", "secret");
    Tmp.MakeLink("c/out", Tmp / "outside");
    Tmp.MakeLink("c/loop", "loop");
    mkfifo((Tmp / "c/pipe").c_str(), 0666);
  }
  TTempFolder Tmp;
  TDriveMapGuard Guard;
};

TEST_F(NtFileTest, OpensWithoutRegardToCaseAndReads) {
  HANDLE h = MustOpen(u"\\??\\C:\\DIR\\file.TXT", GENERIC_READ);
  std::string got;
  EXPECT_EQ(Read(h, 100, nullptr, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, "data");
  EXPECT_EQ(NtClose(h), STATUS_SUCCESS);
  EXPECT_EQ(NtClose(h), STATUS_INVALID_HANDLE);
}

struct TOpenCase {
  const char* Name;
  const char16_t* Path;
  ACCESS_MASK Access;
  ULONG Disposition;
  ULONG Options;
  NTSTATUS Status;
};

TEST_F(NtFileTest, OpenFailuresGiveWindowsStatuses) {
  const ULONG sync = FILE_SYNCHRONOUS_IO_NONALERT;
  const TOpenCase cases[] = {
      {"missing file", u"\\??\\C:\\dir\\nothing.txt", GENERIC_READ, FILE_OPEN, sync, STATUS_OBJECT_NAME_NOT_FOUND},
      {"missing folder", u"\\??\\C:\\nodir\\x.txt", GENERIC_READ, FILE_OPEN_IF, sync, STATUS_OBJECT_PATH_NOT_FOUND},
      {"create in missing folder", u"\\??\\C:\\nodir\\x.txt", GENERIC_WRITE, FILE_CREATE, sync, STATUS_OBJECT_PATH_NOT_FOUND},
      {"folder as file", u"\\??\\C:\\dir", GENERIC_READ, FILE_OPEN, sync | FILE_NON_DIRECTORY_FILE, STATUS_FILE_IS_A_DIRECTORY},
      {"file as folder", u"\\??\\C:\\dir\\file.txt", FILE_LIST_DIRECTORY, FILE_OPEN, sync | FILE_DIRECTORY_FILE, STATUS_NOT_A_DIRECTORY},
      {"create existing", u"\\??\\C:\\dir\\FILE.TXT", GENERIC_WRITE, FILE_CREATE, sync, STATUS_OBJECT_NAME_COLLISION},
      {"write read-only", u"\\??\\C:\\readonly.txt", GENERIC_WRITE, FILE_OPEN, sync, STATUS_ACCESS_DENIED},
      {"overwrite read-only", u"\\??\\C:\\readonly.txt", GENERIC_READ, FILE_OVERWRITE_IF, sync, STATUS_ACCESS_DENIED},
      {"delete-on-close read-only", u"\\??\\C:\\readonly.txt", DELETE, FILE_OPEN, sync | FILE_DELETE_ON_CLOSE, STATUS_CANNOT_DELETE},
      {"delete-on-close without DELETE", u"\\??\\C:\\dir\\file.txt", GENERIC_READ, FILE_OPEN, sync | FILE_DELETE_ON_CLOSE, STATUS_INVALID_PARAMETER},
      {"link leading outside", u"\\??\\C:\\out\\secret", GENERIC_READ, FILE_OPEN, sync, STATUS_ACCESS_DENIED},
      {"create through outside link", u"\\??\\C:\\out\\new", GENERIC_WRITE, FILE_CREATE, sync, STATUS_ACCESS_DENIED},
      {"link loop", u"\\??\\C:\\loop", GENERIC_READ, FILE_OPEN, sync, STATUS_REPARSE_POINT_NOT_RESOLVED},
      {"above the root", u"\\??\\C:\\..\\outside\\secret", GENERIC_READ, FILE_OPEN, sync, STATUS_OBJECT_NAME_INVALID},
      {"named pipe", u"\\??\\C:\\pipe", GENERIC_READ, FILE_OPEN, sync, STATUS_ACCESS_DENIED},
      {"open by file id", u"\\??\\C:\\dir\\file.txt", GENERIC_READ, FILE_OPEN, sync | FILE_OPEN_BY_FILE_ID, STATUS_NOT_SUPPORTED},
      {"bad disposition", u"\\??\\C:\\dir\\file.txt", GENERIC_READ, 6, sync, STATUS_INVALID_PARAMETER},
      {"no such device", u"\\Global??\\Tyk7Rs", FILE_READ_DATA | FILE_WRITE_DATA, FILE_OPEN_IF, 0, STATUS_OBJECT_NAME_NOT_FOUND},
  };
  for (const TOpenCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TOpenResult r = NtCreate(c.Path, c.Access, FILE_SHARE_READ, c.Disposition, c.Options);
    EXPECT_EQ(r.Status, c.Status) << std::hex << r.Status;
    if (r.Status == STATUS_SUCCESS) NtClose(r.Handle);
  }
  // Nothing was created or changed on the way.
  EXPECT_FALSE(Tmp.Exists("outside/new"));
  EXPECT_FALSE(Tmp.Exists("c/nodir"));
  EXPECT_EQ(Tmp.ReadFile("c/readonly.txt"), "keep");
}

// The second open of a file in a folder starts from the folder the first
// one found; whatever the host does to the tree in between, the answer is
// the one a first open would give, and nothing outside the drive is reached.
struct TTreeChangeCase {
  const char* Name;
  void (*Change)(const TTempFolder& tmp, const std::string& folder);  // folder: "c/<name>"
  NTSTATUS Status;
  const char* Content;  // what the second open reads when it succeeds
};

TEST_F(NtFileTest, SecondOpenInAFolderSeesTheTreeAsItIsNow) {
  const TTreeChangeCase cases[] = {
      {"folder replaced by a link leading outside",
       [](const TTempFolder& t, const std::string& f) {
         ASSERT_EQ(rename((t / f).c_str(), (t / (f + "_old")).c_str()), 0);
         t.WriteFile("outside/b.txt", "outside");
         t.MakeLink(f, t / "outside");
       },
       STATUS_ACCESS_DENIED, nullptr},
      {"folder moved out of the drive",
       [](const TTempFolder& t, const std::string& f) {
         t.MakeDir("elsewhere");
         ASSERT_EQ(rename((t / f).c_str(), (t / "elsewhere/moved").c_str()), 0);
       },
       STATUS_OBJECT_PATH_NOT_FOUND, nullptr},
      {"folder replaced by another",
       [](const TTempFolder& t, const std::string& f) {
         ASSERT_EQ(rename((t / f).c_str(), (t / (f + "_old")).c_str()), 0);
         t.WriteFile(f + "/b.txt", "new");
       },
       STATUS_SUCCESS, "new"},
      {"file replaced by a link leading outside",
       [](const TTempFolder& t, const std::string& f) {
         ASSERT_EQ(unlink((t / (f + "/b.txt")).c_str()), 0);
         t.MakeLink(f + "/b.txt", t / "outside/secret");
       },
       STATUS_ACCESS_DENIED, nullptr},
      {"file replaced by a link within the drive",
       [](const TTempFolder& t, const std::string& f) {
         ASSERT_EQ(unlink((t / (f + "/b.txt")).c_str()), 0);
         t.MakeLink(f + "/b.txt", "a.txt");
       },
       STATUS_SUCCESS, "a"},
      {"file renamed away",
       [](const TTempFolder& t, const std::string& f) {
         ASSERT_EQ(rename((t / (f + "/b.txt")).c_str(), (t / (f + "/c.txt")).c_str()), 0);
       },
       STATUS_OBJECT_NAME_NOT_FOUND, nullptr},
  };
  int n = 0;
  for (const TTreeChangeCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string name = "kept" + std::to_string(n++);
    const std::string folder = "c/" + name;
    Tmp.WriteFile(folder + "/a.txt", "a");
    Tmp.WriteFile(folder + "/b.txt", "b");
    std::u16string base = u"\\??\\C:\\";
    for (char ch : name) base += static_cast<char16_t>(ch);
    HANDLE first = MustOpen(base + u"\\A.TXT", GENERIC_READ);
    NtClose(first);
    c.Change(Tmp, folder);
    TOpenResult r = NtCreate(base + u"\\b.txt", GENERIC_READ, FILE_SHARE_READ, FILE_OPEN);
    EXPECT_EQ(r.Status, c.Status) << std::hex << r.Status;
    if (r.Status != STATUS_SUCCESS) continue;
    std::string got;
    EXPECT_EQ(Read(r.Handle, 100, nullptr, &got), STATUS_SUCCESS);
    EXPECT_EQ(got, c.Content ? c.Content : "");
    NtClose(r.Handle);
  }
}

struct TDispositionCase {
  ULONG Disposition;
  bool Exists;
  NTSTATUS Status;
  uint64_t Information;
  const char* ContentAfter;  // null: the file does not exist afterwards
};

TEST_F(NtFileTest, DispositionsOverExistingAndMissingFiles) {
  const TDispositionCase cases[] = {
      {FILE_SUPERSEDE, true, STATUS_SUCCESS, FILE_SUPERSEDED, ""},
      {FILE_SUPERSEDE, false, STATUS_SUCCESS, FILE_CREATED, ""},
      {FILE_OPEN, true, STATUS_SUCCESS, FILE_OPENED, "old"},
      {FILE_OPEN, false, STATUS_OBJECT_NAME_NOT_FOUND, 0, nullptr},
      {FILE_CREATE, true, STATUS_OBJECT_NAME_COLLISION, 0, "old"},
      {FILE_CREATE, false, STATUS_SUCCESS, FILE_CREATED, ""},
      {FILE_OPEN_IF, true, STATUS_SUCCESS, FILE_OPENED, "old"},
      {FILE_OPEN_IF, false, STATUS_SUCCESS, FILE_CREATED, ""},
      {FILE_OVERWRITE, true, STATUS_SUCCESS, FILE_OVERWRITTEN, ""},
      {FILE_OVERWRITE, false, STATUS_OBJECT_NAME_NOT_FOUND, 0, nullptr},
      {FILE_OVERWRITE_IF, true, STATUS_SUCCESS, FILE_OVERWRITTEN, ""},
      {FILE_OVERWRITE_IF, false, STATUS_SUCCESS, FILE_CREATED, ""},
  };
  for (const TDispositionCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "disposition " << c.Disposition << " exists " << c.Exists);
    unlink((Tmp / "c/dir/target.bin").c_str());
    if (c.Exists) Tmp.WriteFile("c/dir/target.bin", "old");
    TOpenResult r = NtCreate(u"\\??\\C:\\Dir\\target.bin", GENERIC_READ | GENERIC_WRITE, 0, c.Disposition);
    EXPECT_EQ(r.Status, c.Status) << std::hex << r.Status;
    if (r.Status == STATUS_SUCCESS) {
      EXPECT_EQ(r.Information, c.Information);
      NtClose(r.Handle);
    }
    if (c.ContentAfter) {
      ASSERT_TRUE(Tmp.Exists("c/dir/target.bin"));
      EXPECT_EQ(Tmp.ReadFile("c/dir/target.bin"), c.ContentAfter);
    } else {
      EXPECT_FALSE(Tmp.Exists("c/dir/target.bin"));
    }
  }
}

TEST_F(NtFileTest, ReadsAndWritesAtOffsetsAndAtThePosition) {
  HANDLE h = MustOpen(u"\\??\\C:\\dir\\new.bin", GENERIC_READ | GENERIC_WRITE, 0, FILE_CREATE);
  int64_t at = 4;
  EXPECT_EQ(Write(h, "WXYZ", &at), STATUS_SUCCESS);
  // The hole before the first write reads as zeros; the position followed
  // the write and the next write lands there.
  EXPECT_EQ(Write(h, "tail", nullptr), STATUS_SUCCESS);
  EXPECT_EQ(SizeOf(h), 12);
  EXPECT_EQ(Tmp.ReadFile("c/dir/new.bin"), std::string("\0\0\0\0WXYZtail", 12));

  std::string got;
  int64_t from = 2;
  EXPECT_EQ(Read(h, 4, &from, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, std::string("\0\0WX", 4));
  // Position is now 6: a read past the end returns what there is.
  EXPECT_EQ(Read(h, 100, nullptr, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, "YZtail");
  EXPECT_EQ(Read(h, 1, nullptr, &got), STATUS_END_OF_FILE);
  EXPECT_EQ(got, "");
  int64_t far = 1000;
  EXPECT_EQ(Read(h, 1, &far, &got), STATUS_END_OF_FILE);

  int64_t end = FILE_WRITE_TO_END_OF_FILE;
  EXPECT_EQ(Write(h, "!", &end), STATUS_SUCCESS);
  EXPECT_EQ(Tmp.ReadFile("c/dir/new.bin"), std::string("\0\0\0\0WXYZtail!", 13));

  FILE_POSITION_INFORMATION pos{};
  IO_STATUS_BLOCK io{};
  ASSERT_EQ(NtQueryInformationFile(h, &io, &pos, sizeof pos, FilePositionInformation), STATUS_SUCCESS);
  EXPECT_EQ(pos.CurrentByteOffset.QuadPart, 13);
  pos.CurrentByteOffset.QuadPart = 8;
  ASSERT_EQ(NtSetInformationFile(h, &io, &pos, sizeof pos, FilePositionInformation), STATUS_SUCCESS);
  EXPECT_EQ(Read(h, 4, nullptr, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, "tail");
  NtClose(h);
}

TEST_F(NtFileTest, IoNeedsTheRightAccessAndASynchronousHandleForThePosition) {
  std::string got;
  HANDLE ro = MustOpen(u"\\??\\C:\\dir\\file.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  EXPECT_EQ(Write(ro, "x", nullptr), STATUS_ACCESS_DENIED);
  FILE_END_OF_FILE_INFORMATION eof{};
  IO_STATUS_BLOCK io{};
  EXPECT_EQ(NtSetInformationFile(ro, &io, &eof, sizeof eof, FileEndOfFileInformation), STATUS_ACCESS_DENIED);
  NtClose(ro);
  HANDLE wo = MustOpen(u"\\??\\C:\\dir\\file.txt", GENERIC_WRITE);
  EXPECT_EQ(Read(wo, 1, nullptr, &got), STATUS_ACCESS_DENIED);
  NtClose(wo);
  HANDLE async = MustOpen(u"\\??\\C:\\dir\\file.txt", FILE_READ_DATA, FILE_SHARE_READ, FILE_OPEN, 0);
  EXPECT_EQ(Read(async, 1, nullptr, &got), STATUS_INVALID_PARAMETER);
  int64_t zero = 0;
  EXPECT_EQ(Read(async, 4, &zero, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, "data");
  NtClose(async);
  HANDLE dir = MustOpen(u"\\??\\C:\\dir", GENERIC_READ);
  EXPECT_EQ(Read(dir, 1, &zero, &got), STATUS_INVALID_DEVICE_REQUEST);
  NtClose(dir);
}

TEST_F(NtFileTest, EndOfFileGrowsAndShrinks) {
  HANDLE h = MustOpen(u"\\??\\C:\\dir\\file.txt", GENERIC_READ | GENERIC_WRITE);
  FILE_END_OF_FILE_INFORMATION eof{};
  IO_STATUS_BLOCK io{};
  eof.EndOfFile.QuadPart = 10;
  ASSERT_EQ(NtSetInformationFile(h, &io, &eof, sizeof eof, FileEndOfFileInformation), STATUS_SUCCESS);
  EXPECT_EQ(SizeOf(h), 10);
  EXPECT_EQ(Tmp.ReadFile("c/dir/File.txt"), std::string("data\0\0\0\0\0\0", 10));
  eof.EndOfFile.QuadPart = 2;
  ASSERT_EQ(NtSetInformationFile(h, &io, &eof, sizeof eof, FileEndOfFileInformation), STATUS_SUCCESS);
  EXPECT_EQ(Tmp.ReadFile("c/dir/File.txt"), "da");
  eof.EndOfFile.QuadPart = -1;
  EXPECT_EQ(NtSetInformationFile(h, &io, &eof, sizeof eof, FileEndOfFileInformation), STATUS_INVALID_PARAMETER);
  NtClose(h);
}

struct TShareCase {
  ACCESS_MASK FirstAccess;
  ULONG FirstShare;
  ACCESS_MASK SecondAccess;
  ULONG SecondShare;
  NTSTATUS Status;
};

TEST_F(NtFileTest, ShareModesConflictBetweenOpenHandles) {
  const ULONG rw = FILE_SHARE_READ | FILE_SHARE_WRITE;
  const TShareCase cases[] = {
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, STATUS_SUCCESS},
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, FILE_SHARE_READ, STATUS_SHARING_VIOLATION},
      {GENERIC_READ, rw, GENERIC_WRITE, FILE_SHARE_READ, STATUS_SUCCESS},
      {GENERIC_READ, rw, GENERIC_WRITE, FILE_SHARE_WRITE, STATUS_SHARING_VIOLATION},  // first reads
      {GENERIC_READ, 0, FILE_READ_ATTRIBUTES, 0, STATUS_SUCCESS},  // attributes only never conflict
      {GENERIC_READ, rw, DELETE, rw, STATUS_SHARING_VIOLATION},
      {GENERIC_READ, rw | FILE_SHARE_DELETE, DELETE, rw | FILE_SHARE_DELETE, STATUS_SUCCESS},
  };
  for (const TShareCase& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.FirstAccess << "/" << c.FirstShare << " then "
                                    << c.SecondAccess << "/" << c.SecondShare);
    HANDLE first = MustOpen(u"\\??\\C:\\dir\\file.txt", c.FirstAccess, c.FirstShare);
    TOpenResult second = NtCreate(u"\\??\\C:\\DIR\\FILE.TXT", c.SecondAccess, c.SecondShare, FILE_OPEN);
    EXPECT_EQ(second.Status, c.Status) << std::hex << second.Status;
    if (second.Status == STATUS_SUCCESS) NtClose(second.Handle);
    NtClose(first);
    // After the first handle closes, the second open always succeeds.
    TOpenResult again = NtCreate(u"\\??\\C:\\DIR\\FILE.TXT", c.SecondAccess, c.SecondShare, FILE_OPEN);
    EXPECT_EQ(again.Status, STATUS_SUCCESS);
    if (again.Status == STATUS_SUCCESS) NtClose(again.Handle);
  }
}

TEST_F(NtFileTest, DeletionTakesEffectWhenTheLastHandleCloses) {
  HANDLE reader = MustOpen(u"\\??\\C:\\dir\\file.txt", GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_DELETE);
  HANDLE deleter = MustOpen(u"\\??\\C:\\dir\\file.txt", DELETE,
                            FILE_SHARE_READ | FILE_SHARE_DELETE);
  FILE_DISPOSITION_INFORMATION disp{true};
  IO_STATUS_BLOCK io{};
  ASSERT_EQ(NtSetInformationFile(deleter, &io, &disp, sizeof disp, FileDispositionInformation), STATUS_SUCCESS);
  FILE_STANDARD_INFORMATION std{};
  ASSERT_EQ(NtQueryInformationFile(reader, &io, &std, sizeof std, FileStandardInformation), STATUS_SUCCESS);
  EXPECT_TRUE(std.DeletePending);
  EXPECT_EQ(NtCreate(u"\\??\\C:\\dir\\file.txt", GENERIC_READ, 7, FILE_OPEN).Status, STATUS_DELETE_PENDING);
  NtClose(deleter);
  EXPECT_TRUE(Tmp.Exists("c/dir/File.txt"));
  std::string got;
  int64_t zero = 0;
  EXPECT_EQ(Read(reader, 4, &zero, &got), STATUS_SUCCESS);
  NtClose(reader);
  EXPECT_FALSE(Tmp.Exists("c/dir/File.txt"));
}

TEST_F(NtFileTest, DeleteCallsAndTheirRefusals) {
  auto del = [](std::u16string path) {
    UNICODE_STRING name{static_cast<USHORT>(path.size() * 2), static_cast<USHORT>(path.size() * 2), path.data()};
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    return NtDeleteFile(&oa);
  };
  EXPECT_EQ(del(u"\\??\\C:\\READONLY.txt"), STATUS_CANNOT_DELETE);
  EXPECT_TRUE(Tmp.Exists("c/readonly.txt"));
  EXPECT_EQ(del(u"\\??\\C:\\full"), STATUS_DIRECTORY_NOT_EMPTY);
  EXPECT_EQ(del(u"\\??\\C:\\nothing"), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(del(u"\\??\\C:\\out\\secret"), STATUS_ACCESS_DENIED);
  EXPECT_TRUE(Tmp.Exists("outside/secret"));

  HANDLE locked = MustOpen(u"\\??\\C:\\full\\inner.txt", GENERIC_READ, FILE_SHARE_READ);
  EXPECT_EQ(del(u"\\??\\C:\\full\\inner.txt"), STATUS_SHARING_VIOLATION);
  NtClose(locked);
  EXPECT_EQ(del(u"\\??\\C:\\full\\inner.txt"), STATUS_SUCCESS);
  EXPECT_FALSE(Tmp.Exists("c/full/inner.txt"));
  EXPECT_EQ(del(u"\\??\\C:\\FULL"), STATUS_SUCCESS);
  EXPECT_FALSE(Tmp.Exists("c/full"));

  HANDLE temp = MustOpen(u"\\??\\C:\\dir\\temp.tmp", GENERIC_WRITE | DELETE, 0, FILE_CREATE,
                         FILE_SYNCHRONOUS_IO_NONALERT | FILE_DELETE_ON_CLOSE);
  EXPECT_TRUE(Tmp.Exists("c/dir/temp.tmp"));
  NtClose(temp);
  EXPECT_FALSE(Tmp.Exists("c/dir/temp.tmp"));
}

// A link is deleted as itself (the way Windows deletes a symbolic link),
// never the file it leads to; opened as itself, it gives no data and no
// file's identity but its own.
TEST_F(NtFileTest, ALinkIsDeletedAsItself) {
  Tmp.MakeLink("c/dir/alias.txt", "File.txt");
  Tmp.MakeLink("c/dir/away", Tmp / "outside/secret");
  for (const char16_t* link : {u"\\??\\C:\\dir\\ALIAS.txt", u"\\??\\C:\\dir\\away"}) {
    std::u16string path(link);
    UNICODE_STRING name{static_cast<USHORT>(path.size() * 2), static_cast<USHORT>(path.size() * 2), path.data()};
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE h = nullptr;
    IO_STATUS_BLOCK io{};
    EXPECT_EQ(NtOpenFile(&h, GENERIC_READ, &oa, &io, FILE_SHARE_READ, FILE_OPEN_REPARSE_POINT),
              STATUS_ACCESS_DENIED)
        << "a link's own data is not there to read";
    ASSERT_EQ(NtOpenFile(&h, DELETE | FILE_READ_ATTRIBUTES, &oa, &io, FILE_SHARE_READ, FILE_OPEN_REPARSE_POINT),
              STATUS_SUCCESS);
    FILE_ID_INFORMATION id{};
    ASSERT_EQ(NtQueryInformationFile(h, &io, &id, sizeof id, FileIdInformation), STATUS_SUCCESS);
    struct stat target;
    ASSERT_EQ(stat((Tmp / "c/dir/File.txt").c_str(), &target), 0);
    uint64_t inode = 0;
    for (int i = 7; i >= 0; --i) inode = (inode << 8) | id.FileId[i];
    EXPECT_NE(inode, static_cast<uint64_t>(target.st_ino));
    NtClose(h);
    EXPECT_EQ(NtDeleteFile(&oa), STATUS_SUCCESS);
  }
  EXPECT_FALSE(Tmp.Exists("c/dir/alias.txt"));
  EXPECT_FALSE(Tmp.Exists("c/dir/away"));
  EXPECT_EQ(Tmp.ReadFile("c/dir/File.txt"), "data");
  EXPECT_EQ(Tmp.ReadFile("outside/secret"), "secret");
  // Without the option the link inside the drive leads to its file.
  HANDLE h = MustOpen(u"\\??\\C:\\dir\\file.txt", GENERIC_READ);
  FILE_INTERNAL_INFORMATION number{};
  IO_STATUS_BLOCK io{};
  EXPECT_EQ(NtQueryInformationFile(h, &io, &number, sizeof number, FileInternalInformation), STATUS_SUCCESS);
  struct stat st;
  ASSERT_EQ(stat((Tmp / "c/dir/File.txt").c_str(), &st), 0);
  EXPECT_EQ(number.IndexNumber.QuadPart, static_cast<int64_t>(st.st_ino));
  NtClose(h);
}

// One name opened relative to a folder handle is found in the folder the
// handle holds, whatever its path names by then: a folder renamed and a
// link to another folder put at its name change nothing, a link at the
// name is opened as itself or not at all, and a deletion lands in that
// folder.
TEST_F(NtFileTest, RelativeOpensStayInTheFolderTheHandleHolds) {
  Tmp.WriteFile("c/other/File.txt", "other");
  HANDLE folder = MustOpen(u"\\??\\C:\\dir", FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           FILE_OPEN, FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT);
  ASSERT_EQ(rename((Tmp / "c/dir").c_str(), (Tmp / "c/moved").c_str()), 0);
  Tmp.MakeLink("c/dir", "other");
  Tmp.MakeLink("c/moved/alias.txt", "../other/File.txt");
  const auto openIn = [&](std::u16string name, ACCESS_MASK access, ULONG options, HANDLE* h) {
    UNICODE_STRING text{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2), name.data()};
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &text, OBJ_CASE_INSENSITIVE, folder, nullptr);
    IO_STATUS_BLOCK io{};
    *h = nullptr;
    return NtOpenFile(h, access | SYNCHRONIZE, &oa, &io, FILE_SHARE_READ | FILE_SHARE_DELETE,
                      options | FILE_SYNCHRONOUS_IO_NONALERT);
  };
  HANDLE h;
  ASSERT_EQ(openIn(u"FILE.txt", GENERIC_READ, 0, &h), STATUS_SUCCESS);
  std::string got;
  EXPECT_EQ(Read(h, 100, nullptr, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, "data");
  NtClose(h);
  EXPECT_EQ(openIn(u"alias.txt", GENERIC_READ, 0, &h), STATUS_ACCESS_DENIED) << "a link is not followed";
  ASSERT_EQ(openIn(u"alias.txt", FILE_READ_ATTRIBUTES, FILE_OPEN_REPARSE_POINT, &h), STATUS_SUCCESS);
  FILE_BASIC_INFORMATION basic{};
  IO_STATUS_BLOCK io{};
  EXPECT_EQ(NtQueryInformationFile(h, &io, &basic, sizeof basic, FileBasicInformation), STATUS_SUCCESS);
  EXPECT_NE(basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u) << "opened as itself";
  NtClose(h);
  for (const char16_t* bad : {u"..", u".", u"sub\\x"}) {
    EXPECT_NE(openIn(bad, FILE_READ_ATTRIBUTES, 0, &h), STATUS_SUCCESS) << std::string(bad, bad + 2);
    if (h) NtClose(h);
  }
  ASSERT_EQ(openIn(u"File.txt", DELETE, FILE_NON_DIRECTORY_FILE, &h), STATUS_SUCCESS);
  FILE_DISPOSITION_INFORMATION disposition{true};
  EXPECT_EQ(NtSetInformationFile(h, &io, &disposition, sizeof disposition, FileDispositionInformation),
            STATUS_SUCCESS);
  NtClose(h);
  EXPECT_FALSE(Tmp.Exists("c/moved/File.txt"));
  EXPECT_EQ(Tmp.ReadFile("c/other/File.txt"), "other");
  // A new file is made there too.
  std::u16string name = u"new.txt";
  UNICODE_STRING text{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2), name.data()};
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &text, OBJ_CASE_INSENSITIVE, folder, nullptr);
  ASSERT_EQ(NtCreateFile(&h, GENERIC_WRITE | SYNCHRONIZE, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL, 0, FILE_CREATE,
                         FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0),
            STATUS_SUCCESS);
  NtClose(h);
  EXPECT_TRUE(Tmp.Exists("c/moved/new.txt"));
  EXPECT_FALSE(Tmp.Exists("c/other/new.txt"));
  NtClose(folder);
}

TEST_F(NtFileTest, AttributesAndTimesRoundTrip) {
  HANDLE h = MustOpen(u"\\??\\C:\\dir\\file.txt", FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
  FILE_BASIC_INFORMATION info{};
  IO_STATUS_BLOCK io{};
  ASSERT_EQ(NtQueryInformationFile(h, &io, &info, sizeof info, FileBasicInformation), STATUS_SUCCESS);
  EXPECT_EQ(info.FileAttributes, FILE_ATTRIBUTE_NORMAL);

  // 2001-02-03 04:05:06.7 and 2010-01-01 00:00:00 as FILETIMEs.
  const int64_t write = (981173106LL + 11644473600LL) * 10000000LL + 7000000;
  const int64_t access = (1262304000LL + 11644473600LL) * 10000000LL;
  FILE_BASIC_INFORMATION set{};
  set.LastWriteTime.QuadPart = write;
  set.LastAccessTime.QuadPart = access;
  set.CreationTime.QuadPart = 12345;  // cannot be kept here; ignored
  set.FileAttributes = FILE_ATTRIBUTE_READONLY;
  ASSERT_EQ(NtSetInformationFile(h, &io, &set, sizeof set, FileBasicInformation), STATUS_SUCCESS);

  struct stat st;
  ASSERT_EQ(stat((Tmp / "c/dir/File.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 981173106);
  EXPECT_EQ(st.st_mtim.tv_nsec, 700000000);
  EXPECT_EQ(st.st_atim.tv_sec, 1262304000);
  EXPECT_EQ(st.st_mode & 0222, 0u);

  FILE_BASIC_INFORMATION back{};
  ASSERT_EQ(NtQueryInformationFile(h, &io, &back, sizeof back, FileBasicInformation), STATUS_SUCCESS);
  EXPECT_EQ(back.LastWriteTime.QuadPart, write);
  EXPECT_EQ(back.LastAccessTime.QuadPart, access);
  EXPECT_EQ(back.FileAttributes, FILE_ATTRIBUTE_READONLY);

  // Zero times leave the times alone; NORMAL clears read-only.
  FILE_BASIC_INFORMATION clear{};
  clear.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  ASSERT_EQ(NtSetInformationFile(h, &io, &clear, sizeof clear, FileBasicInformation), STATUS_SUCCESS);
  ASSERT_EQ(NtQueryInformationFile(h, &io, &back, sizeof back, FileBasicInformation), STATUS_SUCCESS);
  EXPECT_EQ(back.FileAttributes, FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(back.LastWriteTime.QuadPart, write);

  // Hidden and system go to the extended attribute where the host keeps one.
  char probe[8];
  if (getxattr((Tmp / "c/dir/File.txt").c_str(), "user.probe", probe, sizeof probe) < 0 && errno == ENOTSUP) {
    NtClose(h);
    GTEST_SKIP() << "no user extended attributes here";
  }
  FILE_BASIC_INFORMATION hidden{};
  hidden.FileAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  ASSERT_EQ(NtSetInformationFile(h, &io, &hidden, sizeof hidden, FileBasicInformation), STATUS_SUCCESS);
  ASSERT_EQ(NtQueryInformationFile(h, &io, &back, sizeof back, FileBasicInformation), STATUS_SUCCESS);
  EXPECT_EQ(back.FileAttributes, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  char text[16] = {};
  ASSERT_GT(getxattr((Tmp / "c/dir/File.txt").c_str(), "user.DOSATTRIB", text, sizeof text - 1), 0);
  EXPECT_STREQ(text, "0x6");
  NtClose(h);

  HANDLE readOnly = MustOpen(u"\\??\\C:\\dir\\file.txt", FILE_READ_ATTRIBUTES);
  EXPECT_EQ(NtSetInformationFile(readOnly, &io, &clear, sizeof clear, FileBasicInformation), STATUS_ACCESS_DENIED);
  NtClose(readOnly);
}

std::vector<std::u16string> ListOneByOne(HANDLE dir, const char16_t* pattern, NTSTATUS* firstStatus,
                                         bool restart = false) {
  std::vector<std::u16string> names;
  alignas(8) uint8_t buf[1024];
  UNICODE_STRING mask{};
  std::u16string p = pattern ? pattern : u"";
  if (pattern) mask = {static_cast<USHORT>(p.size() * 2), static_cast<USHORT>(p.size() * 2), p.data()};
  for (int i = 0; i < 100; ++i) {
    IO_STATUS_BLOCK io{};
    NTSTATUS s = NtQueryDirectoryFile(dir, nullptr, nullptr, nullptr, &io, buf, sizeof buf,
                                      FileDirectoryInformation, true, pattern ? &mask : nullptr,
                                      restart && i == 0);
    if (i == 0) *firstStatus = s;
    if (s != STATUS_SUCCESS) break;
    FILE_DIRECTORY_INFORMATION entry;
    std::memcpy(&entry, buf, FILE_DIRECTORY_INFORMATION_HEADER);
    EXPECT_EQ(entry.NextEntryOffset, 0u);  // one entry per call
    names.emplace_back(reinterpret_cast<const char16_t*>(buf + FILE_DIRECTORY_INFORMATION_HEADER),
                       entry.FileNameLength / 2);
  }
  return names;
}

TEST_F(NtFileTest, DirectoryListingOneEntryPerCall) {
  Tmp.WriteFile("c/list/b.txt", "bb");
  Tmp.WriteFile("c/list/A.TXT", "a");
  Tmp.MakeDir("c/list/Sub");
  Tmp.WriteFile("c/list/bad:name", "colon");  // listed under its Windows form
  Tmp.WriteFile("c/list/back\\slash", "");
  Tmp.WriteFile("c/list/caf\xE9", "latin-1");  // not UTF-8
  Tmp.MakeLink("c/list/link_to_dir", "Sub");
  Tmp.MakeLink("c/list/link_out", Tmp / "outside");
  mkfifo((Tmp / "c/list/fifo").c_str(), 0666);

  HANDLE dir = MustOpen(u"\\??\\C:\\LIST", FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT | FILE_DIRECTORY_FILE);
  NTSTATUS first;
  std::vector<std::u16string> all = ListOneByOne(dir, nullptr, &first);
  EXPECT_EQ(first, STATUS_SUCCESS);
  // Every entry shows, names Windows tools cannot spell and pipes included,
  // so nothing hides from a walk; of the links only the one leading out of
  // the drive is listed (the other one's folder is listed as itself).
  EXPECT_EQ(all, (std::vector<std::u16string>{u".", u"..", u"A.TXT", u"b.txt", u"back\uF05Cslash",
                                              u"bad\uF03Aname", u"caf\uF1E9", u"fifo", u"link_out", u"Sub"}));
  // The listed names open the host files they came from; a pipe is refused.
  std::string content;
  HANDLE colon = MustOpen(u"\\??\\C:\\list\\BAD\uF03ANAME", FILE_READ_DATA);
  EXPECT_EQ(Read(colon, 16, nullptr, &content), STATUS_SUCCESS);
  EXPECT_EQ(content, "colon");
  NtClose(colon);
  HANDLE latin = MustOpen(u"\\??\\C:\\list\\caf\uF1E9", FILE_READ_DATA);
  EXPECT_EQ(Read(latin, 16, nullptr, &content), STATUS_SUCCESS);
  EXPECT_EQ(content, "latin-1");
  NtClose(latin);
  EXPECT_EQ(NtCreate(u"\\??\\C:\\list\\fifo", FILE_READ_DATA, FILE_SHARE_READ, FILE_OPEN).Status,
            STATUS_ACCESS_DENIED);
  // At the end; a restart with a pattern lists again from the start.
  IO_STATUS_BLOCK io{};
  alignas(8) uint8_t buf[256];
  EXPECT_EQ(NtQueryDirectoryFile(dir, nullptr, nullptr, nullptr, &io, buf, sizeof buf,
                                 FileDirectoryInformation, true, nullptr, false),
            STATUS_NO_MORE_FILES);
  EXPECT_EQ(ListOneByOne(dir, u"*.txt", &first, true), (std::vector<std::u16string>{u"A.TXT", u"b.txt"}));
  NtClose(dir);

  // Entry details: size, attributes and the multi-entry form.
  dir = MustOpen(u"\\??\\C:\\list", FILE_LIST_DIRECTORY, 3, FILE_OPEN,
                 FILE_SYNCHRONOUS_IO_NONALERT | FILE_DIRECTORY_FILE);
  alignas(8) uint8_t many[4096];
  UNICODE_STRING mask{10, 10, const_cast<char16_t*>(u"?.TXT")};
  ASSERT_EQ(NtQueryDirectoryFile(dir, nullptr, nullptr, nullptr, &io, many, sizeof many,
                                 FileDirectoryInformation, false, &mask, true),
            STATUS_SUCCESS);
  FILE_DIRECTORY_INFORMATION a;
  std::memcpy(&a, many, FILE_DIRECTORY_INFORMATION_HEADER);
  EXPECT_EQ(a.EndOfFile.QuadPart, 1);
  EXPECT_EQ(a.FileAttributes, FILE_ATTRIBUTE_NORMAL);
  ASSERT_NE(a.NextEntryOffset, 0u);
  EXPECT_EQ(a.NextEntryOffset % 8, 0u);
  FILE_DIRECTORY_INFORMATION b;
  std::memcpy(&b, many + a.NextEntryOffset, FILE_DIRECTORY_INFORMATION_HEADER);
  EXPECT_EQ(b.EndOfFile.QuadPart, 2);
  EXPECT_EQ(b.NextEntryOffset, 0u);
  NtClose(dir);

  // Nothing matches: STATUS_NO_SUCH_FILE on the first call.
  dir = MustOpen(u"\\??\\C:\\list", FILE_LIST_DIRECTORY, 3, FILE_OPEN,
                 FILE_SYNCHRONOUS_IO_NONALERT | FILE_DIRECTORY_FILE);
  EXPECT_TRUE(ListOneByOne(dir, u"*.exe", &first).empty());
  EXPECT_EQ(first, STATUS_NO_SUCH_FILE);
  NtClose(dir);

  // A drive's root lists no "." or "..".
  HANDLE root = MustOpen(u"\\??\\C:\\", FILE_LIST_DIRECTORY, 3, FILE_OPEN,
                         FILE_SYNCHRONOUS_IO_NONALERT | FILE_DIRECTORY_FILE);
  std::vector<std::u16string> top = ListOneByOne(root, nullptr, &first);
  // The links leading out of the drive and into a loop are listed, as
  // reparse points without a size that no open follows.
  EXPECT_EQ(top, (std::vector<std::u16string>{u"dir", u"full", u"list", u"loop", u"out", u"pipe", u"readonly.txt"}));
  NtClose(root);
  for (const char16_t* link : {u"out", u"loop"}) {
    root = MustOpen(u"\\??\\C:\\", FILE_LIST_DIRECTORY, 3, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT | FILE_DIRECTORY_FILE);
    UNICODE_STRING pattern{static_cast<USHORT>(std::char_traits<char16_t>::length(link) * 2), 0,
                           const_cast<char16_t*>(link)};
    pattern.MaximumLength = pattern.Length;
    ASSERT_EQ(NtQueryDirectoryFile(root, nullptr, nullptr, nullptr, &io, many, sizeof many, FileDirectoryInformation,
                                   true, &pattern, true),
              STATUS_SUCCESS);
    FILE_DIRECTORY_INFORMATION entry;
    std::memcpy(&entry, many, FILE_DIRECTORY_INFORMATION_HEADER);
    EXPECT_EQ(entry.FileAttributes, FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(entry.EndOfFile.QuadPart, 0);
    NtClose(root);
    EXPECT_NE(NtCreate(std::u16string(u"\\??\\C:\\") + link, FILE_READ_DATA, FILE_SHARE_READ, FILE_OPEN).Status,
              STATUS_SUCCESS);
  }
  std::string target;
  EXPECT_TRUE(PlatformRefusedLinkTarget(u"\\??\\C:\\out", &target));
  EXPECT_EQ(target, Tmp / "outside");
  EXPECT_TRUE(PlatformRefusedLinkTarget(u"\\??\\C:\\LOOP", &target)) << "matched without regard to case";
  EXPECT_EQ(target, "loop");
  EXPECT_FALSE(PlatformRefusedLinkTarget(u"\\??\\C:\\list\\link_to_dir", &target)) << "a link inside the drive";
  EXPECT_FALSE(PlatformRefusedLinkTarget(u"\\??\\C:\\dir\\File.txt", &target)) << "no link";
}

TEST_F(NtFileTest, UnsupportedRequestsChangeNothing) {
  struct stat before, after;
  ASSERT_EQ(stat((Tmp / "c/dir/File.txt").c_str(), &before), 0);
  HANDLE h = MustOpen(u"\\??\\C:\\dir\\file.txt", READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES);
  uint8_t sd[64] = {1};
  ULONG needed = 99;
  EXPECT_EQ(NtSetSecurityObject(h, DACL_SECURITY_INFORMATION, sd), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(NtSetSecurityObject(h, OWNER_SECURITY_INFORMATION, sd), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(NtQuerySecurityObject(h, DACL_SECURITY_INFORMATION, sd, sizeof sd, &needed), STATUS_NOT_SUPPORTED);
  IO_STATUS_BLOCK io{};
  uint32_t cookie = 0;
  EXPECT_EQ(NtDeviceIoControlFile(h, nullptr, nullptr, nullptr, &io, 0x5349A00C, nullptr, 0, &cookie, 4),
            STATUS_INVALID_DEVICE_REQUEST);
  NtClose(h);
  ASSERT_EQ(stat((Tmp / "c/dir/File.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
}

NTSTATUS Rename(HANDLE h, std::u16string target, bool replace, HANDLE root = nullptr) {
  constexpr size_t at = offsetof(FILE_RENAME_INFORMATION, FileName);
  std::vector<uint8_t> buf(at + target.size() * 2);
  FILE_RENAME_INFORMATION head{};
  head.ReplaceIfExists = replace;
  head.RootDirectory = root;
  head.FileNameLength = static_cast<ULONG>(target.size() * 2);
  std::memcpy(buf.data(), &head, at);
  std::memcpy(buf.data() + at, target.data(), target.size() * 2);
  IO_STATUS_BLOCK io{};
  return NtSetInformationFile(h, &io, buf.data(), static_cast<ULONG>(buf.size()), FileRenameInformation);
}

TEST_F(NtFileTest, RenameStaysOnItsDriveAndReplacesOnlyWhenAsked) {
  Tmp.WriteFile("c/dir/other.txt", "other");
  Tmp.WriteFile("d/x.txt", "d");
  TDriveMapGuard guard({{'C', Tmp / "c"}, {'D', Tmp / "d"}});
  HANDLE h = MustOpen(u"\\??\\C:\\dir\\file.txt", DELETE | GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
  HANDLE noDelete = MustOpen(u"\\??\\C:\\dir\\other.txt", GENERIC_READ, 7);
  EXPECT_EQ(Rename(noDelete, u"\\??\\C:\\dir\\x.txt", false), STATUS_ACCESS_DENIED);
  EXPECT_EQ(Rename(h, u"\\??\\C:\\DIR\\OTHER.TXT", false), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(Rename(h, u"\\??\\C:\\dir\\other.txt", true), STATUS_ACCESS_DENIED) << "the target is open";
  NtClose(noDelete);
  EXPECT_EQ(Rename(h, u"\\??\\D:\\moved.txt", false), STATUS_NOT_SAME_DEVICE);
  EXPECT_EQ(Rename(h, u"\\??\\C:\\out\\moved.txt", false), STATUS_ACCESS_DENIED);
  EXPECT_EQ(Rename(h, u"\\??\\C:\\..\\outside\\moved.txt", false), STATUS_OBJECT_NAME_INVALID);
  EXPECT_FALSE(Tmp.Exists("outside/moved.txt"));
  EXPECT_EQ(Tmp.ReadFile("c/dir/File.txt"), "data");

  // A new name, then a change of case only, then over an existing file.
  ASSERT_EQ(Rename(h, u"\\??\\C:\\full\\Moved.txt", false), STATUS_SUCCESS);
  EXPECT_FALSE(Tmp.Exists("c/dir/File.txt"));
  EXPECT_EQ(Tmp.ReadFile("c/full/Moved.txt"), "data");
  ASSERT_EQ(Rename(h, u"\\??\\C:\\full\\MOVED.TXT", false), STATUS_SUCCESS);
  EXPECT_TRUE(Tmp.Exists("c/full/MOVED.TXT"));
  EXPECT_FALSE(Tmp.Exists("c/full/Moved.txt"));
  HANDLE dir = MustOpen(u"\\??\\C:\\dir", FILE_LIST_DIRECTORY, 7, FILE_OPEN,
                        FILE_SYNCHRONOUS_IO_NONALERT | FILE_DIRECTORY_FILE);
  ASSERT_EQ(Rename(h, u"OTHER.txt", true, dir), STATUS_SUCCESS);
  NtClose(dir);
  EXPECT_EQ(Tmp.ReadFile("c/dir/other.txt"), "data") << "replaced under the existing entry's name";
  EXPECT_FALSE(Tmp.Exists("c/dir/OTHER.txt"));

  // The handle follows the file: deleting through it removes the new name.
  FILE_DISPOSITION_INFORMATION disp{true};
  IO_STATUS_BLOCK io{};
  ASSERT_EQ(NtSetInformationFile(h, &io, &disp, sizeof disp, FileDispositionInformation), STATUS_SUCCESS);
  NtClose(h);
  EXPECT_FALSE(Tmp.Exists("c/dir/other.txt"));
}

TEST(NtSyncTest, EventsWaitsAndUniqueIds) {
  HANDLE event;
  ASSERT_EQ(NtCreateEvent(&event, EVENT_ALL_ACCESS, nullptr, SynchronizationEvent, false), STATUS_SUCCESS);
  LARGE_INTEGER shortWait;
  shortWait.QuadPart = -10000;  // 1 ms
  EXPECT_EQ(NtWaitForSingleObject(event, false, &shortWait), STATUS_TIMEOUT);
  EXPECT_EQ(NtSetEvent(event, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(NtWaitForSingleObject(event, false, &shortWait), STATUS_SUCCESS);
  // A synchronization event resets itself when a wait ends.
  EXPECT_EQ(NtWaitForSingleObject(event, false, &shortWait), STATUS_TIMEOUT);
  EXPECT_EQ(NtClose(event), STATUS_SUCCESS);
  EXPECT_EQ(NtWaitForSingleObject(event, false, &shortWait), STATUS_INVALID_HANDLE);

  LUID a, b;
  ASSERT_EQ(NtAllocateLocallyUniqueId(&a), STATUS_SUCCESS);
  ASSERT_EQ(NtAllocateLocallyUniqueId(&b), STATUS_SUCCESS);
  EXPECT_FALSE(a.LowPart == b.LowPart && a.HighPart == b.HighPart);
}

// An open right after the listing that named the file takes what the
// listing saw of it; whatever changed in between, it answers as a first
// open would.
struct TListedChangeCase {
  const char* Name;
  void (*Change)(const TTempFolder& tmp, const std::string& file);  // file: "c/<folder>/b.txt"
  ACCESS_MASK Access;
  NTSTATUS Status;
  const char* Content;
};

TEST_F(NtFileTest, OpenRightAfterTheListingSeesTheFileAsItIsNow) {
  const TListedChangeCase cases[] = {
      {"replaced by a link leading outside",
       [](const TTempFolder& t, const std::string& f) {
         ASSERT_EQ(unlink((t / f).c_str()), 0);
         t.MakeLink(f, t / "outside/secret");
       },
       GENERIC_READ, STATUS_ACCESS_DENIED, nullptr},
      {"replaced by another file",
       [](const TTempFolder& t, const std::string& f) {
         ASSERT_EQ(unlink((t / f).c_str()), 0);
         t.WriteFile(f, "new");
       },
       GENERIC_READ, STATUS_SUCCESS, "new"},
      {"made read-only", [](const TTempFolder& t, const std::string& f) { chmod((t / f).c_str(), 0444); },
       GENERIC_WRITE, STATUS_ACCESS_DENIED, nullptr},
      {"removed", [](const TTempFolder& t, const std::string& f) { ASSERT_EQ(unlink((t / f).c_str()), 0); },
       GENERIC_READ, STATUS_OBJECT_NAME_NOT_FOUND, nullptr},
  };
  int n = 0;
  for (const TListedChangeCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string name = "listed" + std::to_string(n++);
    Tmp.WriteFile("c/" + name + "/a.txt", "a");
    Tmp.WriteFile("c/" + name + "/b.txt", "b");
    std::u16string folder = u"\\??\\C:\\";
    for (char ch : name) folder += static_cast<char16_t>(ch);
    HANDLE dir = MustOpen(folder, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                          FILE_SYNCHRONOUS_IO_NONALERT | FILE_DIRECTORY_FILE);
    NtClose(MustOpen(folder + u"\\a.txt", GENERIC_READ));
    NTSTATUS first = 0;
    EXPECT_EQ(ListOneByOne(dir, u"b.txt", &first), std::vector<std::u16string>{u"b.txt"});
    c.Change(Tmp, "c/" + name + "/b.txt");
    TOpenResult r = NtCreate(folder + u"\\b.txt", c.Access, FILE_SHARE_READ, FILE_OPEN);
    EXPECT_EQ(r.Status, c.Status) << std::hex << r.Status;
    if (r.Status == STATUS_SUCCESS) {
      std::string got;
      EXPECT_EQ(Read(r.Handle, 100, nullptr, &got), STATUS_SUCCESS);
      EXPECT_EQ(got, c.Content ? c.Content : "");
      NtClose(r.Handle);
    }
    NtClose(dir);
  }
  EXPECT_EQ(Tmp.ReadFile("outside/secret"), "secret");
}

// Lists a whole folder the way a walk does (names and kinds, many entries
// per call) and gives the names.
std::vector<std::u16string> ListWhole(HANDLE dir) {
  std::vector<std::u16string> names;
  alignas(8) uint8_t buf[4096];
  for (int call = 0; call < 100; ++call) {
    IO_STATUS_BLOCK io{};
    if (NtQueryDirectoryFile(dir, nullptr, nullptr, nullptr, &io, buf, sizeof buf, FileDirectoryKindInformation,
                             false, nullptr, false) != STATUS_SUCCESS)
      break;
    for (size_t at = 0;;) {
      FILE_DIRECTORY_INFORMATION entry;
      std::memcpy(&entry, buf + at, FILE_DIRECTORY_INFORMATION_HEADER);
      names.emplace_back(reinterpret_cast<const char16_t*>(buf + at + FILE_DIRECTORY_INFORMATION_HEADER),
                         entry.FileNameLength / 2);
      if (!entry.NextEntryOffset) break;
      at += entry.NextEntryOffset;
    }
  }
  return names;
}

// After a whole folder was listed, its entries open through the listing's
// folder and kind; whatever changed in between, the open answers as it
// would without the listing: never through a link out of the drive, never
// blocked by a pipe, a folder never opened as a file.
struct TWholeListingChangeCase {
  const char* Name;
  void (*Change)(const TTempFolder& tmp, const std::string& file);  // file: "c/<folder>/b.txt"
  ACCESS_MASK Access;
  NTSTATUS Status;
  const char* Content;
};

TEST_F(NtFileTest, OpenAfterAWholeFolderListingSeesTheFileAsItIsNow) {
  const TWholeListingChangeCase cases[] = {
      {"unchanged", [](const TTempFolder&, const std::string&) {}, GENERIC_READ, STATUS_SUCCESS, "b"},
      {"replaced by a link leading outside",
       [](const TTempFolder& t, const std::string& f) {
         ASSERT_EQ(unlink((t / f).c_str()), 0);
         t.MakeLink(f, t / "outside/secret");
       },
       GENERIC_READ, STATUS_ACCESS_DENIED, nullptr},
      {"replaced by a link within the drive",
       [](const TTempFolder& t, const std::string& f) {
         ASSERT_EQ(unlink((t / f).c_str()), 0);
         t.MakeLink(f, "a.txt");
       },
       GENERIC_READ, STATUS_SUCCESS, "a"},
      {"replaced by a folder",
       [](const TTempFolder& t, const std::string& f) {
         ASSERT_EQ(unlink((t / f).c_str()), 0);
         t.MakeDir(f);
       },
       GENERIC_READ, STATUS_FILE_IS_A_DIRECTORY, nullptr},
      {"replaced by a pipe",
       [](const TTempFolder& t, const std::string& f) {
         ASSERT_EQ(unlink((t / f).c_str()), 0);
         ASSERT_EQ(mkfifo((t / f).c_str(), 0666), 0);
       },
       GENERIC_READ, STATUS_ACCESS_DENIED, nullptr},
      {"replaced by another file",
       [](const TTempFolder& t, const std::string& f) {
         ASSERT_EQ(unlink((t / f).c_str()), 0);
         t.WriteFile(f, "new");
       },
       GENERIC_READ, STATUS_SUCCESS, "new"},
      {"made read-only", [](const TTempFolder& t, const std::string& f) { chmod((t / f).c_str(), 0444); },
       GENERIC_WRITE, STATUS_ACCESS_DENIED, nullptr},
      {"removed", [](const TTempFolder& t, const std::string& f) { ASSERT_EQ(unlink((t / f).c_str()), 0); },
       GENERIC_READ, STATUS_OBJECT_NAME_NOT_FOUND, nullptr},
  };
  int n = 0;
  for (const TWholeListingChangeCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string name = "whole" + std::to_string(n++);
    Tmp.WriteFile("c/" + name + "/a.txt", "a");
    Tmp.WriteFile("c/" + name + "/b.txt", "b");
    std::u16string folder = u"\\??\\C:\\";
    for (char ch : name) folder += static_cast<char16_t>(ch);
    HANDLE dir = MustOpen(folder, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                          FILE_SYNCHRONOUS_IO_NONALERT | FILE_DIRECTORY_FILE);
    EXPECT_EQ(ListWhole(dir), (std::vector<std::u16string>{u".", u"..", u"a.txt", u"b.txt"}));
    NtClose(dir);
    c.Change(Tmp, "c/" + name + "/b.txt");
    Tmp.WriteFile("c/" + name + "/later.txt", "later");
    TOpenResult r = NtCreate(folder + u"\\b.txt", c.Access, FILE_SHARE_READ, FILE_OPEN,
                             FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE);
    EXPECT_EQ(r.Status, c.Status) << std::hex << r.Status;
    std::string got;
    if (r.Status == STATUS_SUCCESS) {
      EXPECT_EQ(Read(r.Handle, 100, nullptr, &got), STATUS_SUCCESS);
      EXPECT_EQ(got, c.Content ? c.Content : "");
      NtClose(r.Handle);
    }
    // An entry made after the listing opens all the same.
    HANDLE later = MustOpen(folder + u"\\later.txt", GENERIC_READ);
    EXPECT_EQ(Read(later, 100, nullptr, &got), STATUS_SUCCESS);
    EXPECT_EQ(got, "later");
    NtClose(later);
  }
  EXPECT_EQ(Tmp.ReadFile("outside/secret"), "secret");
}

// Many entries per call: a folder with more entries than one buffer holds,
// names of the greatest length among short ones, comes out whole, in
// order, each name once, whatever the buffer's size.
TEST_F(NtFileTest, ListingManyEntriesPerCallGivesEveryEntryOnce) {
  std::vector<std::u16string> expected{u".", u".."};
  for (int i = 0; i < 150; ++i) {
    std::string name = "f" + std::to_string(1000 + i);
    if (i % 7 == 3) name += std::string(255 - name.size(), 'x');  // the longest a name may be
    Tmp.WriteFile("c/many/" + name, "");
    expected.emplace_back(name.begin(), name.end());
  }
  std::sort(expected.begin() + 2, expected.end());
  for (ULONG size : {600u, 4096u, 65536u}) {
    SCOPED_TRACE(size);
    HANDLE dir = MustOpen(u"\\??\\C:\\many", FILE_LIST_DIRECTORY, FILE_SHARE_READ, FILE_OPEN,
                          FILE_SYNCHRONOUS_IO_NONALERT | FILE_DIRECTORY_FILE);
    std::vector<uint64_t> storage(size / 8 + 1);
    auto* buf = reinterpret_cast<uint8_t*>(storage.data());
    std::vector<std::u16string> names;
    int calls = 0;
    for (; calls < 1000; ++calls) {
      IO_STATUS_BLOCK io{};
      NTSTATUS s = NtQueryDirectoryFile(dir, nullptr, nullptr, nullptr, &io, buf, size,
                                        FileDirectoryKindInformation, false, nullptr, false);
      if (s == STATUS_NO_MORE_FILES) break;
      ASSERT_EQ(s, STATUS_SUCCESS);
      ASSERT_LE(io.Information, size);
      for (size_t at = 0;;) {
        FILE_DIRECTORY_INFORMATION entry;
        ASSERT_LE(at + FILE_DIRECTORY_INFORMATION_HEADER, io.Information);
        std::memcpy(&entry, buf + at, FILE_DIRECTORY_INFORMATION_HEADER);
        ASSERT_LE(at + FILE_DIRECTORY_INFORMATION_HEADER + entry.FileNameLength, io.Information);
        names.emplace_back(reinterpret_cast<const char16_t*>(buf + at + FILE_DIRECTORY_INFORMATION_HEADER),
                           entry.FileNameLength / 2);
        if (!entry.NextEntryOffset) break;
        EXPECT_EQ(entry.NextEntryOffset % 8, 0u);
        at += entry.NextEntryOffset;
      }
    }
    EXPECT_EQ(names, expected);
    if (size <= 4096) {
      EXPECT_GT(calls, 1) << "more entries than one buffer holds";
    }
    NtClose(dir);
  }
}

// The size a reader is given from its open is the file's size when it was
// opened; a handle open for writing is given the size as it is now.
TEST_F(NtFileTest, StandardInformationAtOpenIsTheSizeTheOpenSaw) {
  auto sizeAtOpen = [](HANDLE h) {
    FILE_STANDARD_INFORMATION info{};
    IO_STATUS_BLOCK io{};
    EXPECT_EQ(NtQueryInformationFile(h, &io, &info, sizeof info, FileStandardAtOpenInformation), STATUS_SUCCESS);
    EXPECT_FALSE(info.Directory);
    return info.EndOfFile.QuadPart;
  };
  HANDLE reader = MustOpen(u"\\??\\C:\\dir\\File.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  HANDLE writer =
      MustOpen(u"\\??\\C:\\dir\\File.txt", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
  int64_t at = 4;
  ASSERT_EQ(Write(writer, "more", &at), STATUS_SUCCESS);
  EXPECT_EQ(sizeAtOpen(reader), 4);
  EXPECT_EQ(SizeOf(reader), 8) << "the ordinary class looks again";
  EXPECT_EQ(sizeAtOpen(writer), 8);
  NtClose(reader);
  NtClose(writer);
}

// A folder kept from a listing or an open belongs to the drive as it was
// mapped then: once the letter names another folder, the same path opens
// that folder's file.
TEST_F(NtFileTest, KeptFoldersFollowTheDriveMap) {
  TTempFolder other;
  other.WriteFile("dir/File.txt", "other drive");
  HANDLE dir = MustOpen(u"\\??\\C:\\dir", FILE_LIST_DIRECTORY, FILE_SHARE_READ, FILE_OPEN,
                        FILE_SYNCHRONOUS_IO_NONALERT | FILE_DIRECTORY_FILE);
  EXPECT_EQ(ListWhole(dir), (std::vector<std::u16string>{u".", u"..", u"File.txt"}));
  NtClose(dir);
  std::string got;
  HANDLE first = MustOpen(u"\\??\\C:\\dir\\File.txt", GENERIC_READ);
  EXPECT_EQ(Read(first, 100, nullptr, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, "data");
  NtClose(first);
  {
    TDriveMapGuard remapped({{'C', other.Path()}});
    HANDLE second = MustOpen(u"\\??\\C:\\dir\\File.txt", GENERIC_READ);
    EXPECT_EQ(Read(second, 100, nullptr, &got), STATUS_SUCCESS);
    EXPECT_EQ(got, "other drive");
    NtClose(second);
  }
  HANDLE back = MustOpen(u"\\??\\C:\\dir\\File.txt", GENERIC_READ);
  EXPECT_EQ(Read(back, 100, nullptr, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, "data");
  NtClose(back);
}

TEST_F(NtFileTest, DirectoryQuerySignalsItsEvent) {
  HANDLE event;
  ASSERT_EQ(NtCreateEvent(&event, EVENT_ALL_ACCESS, nullptr, NotificationEvent, false), STATUS_SUCCESS);
  HANDLE dir = MustOpen(u"\\??\\C:\\dir", FILE_LIST_DIRECTORY, 3, FILE_OPEN,
                        FILE_SYNCHRONOUS_IO_NONALERT | FILE_DIRECTORY_FILE);
  alignas(8) uint8_t buf[512];
  IO_STATUS_BLOCK io{};
  EXPECT_EQ(NtQueryDirectoryFile(dir, event, nullptr, nullptr, &io, buf, sizeof buf,
                                 FileDirectoryInformation, true, nullptr, true),
            STATUS_SUCCESS);
  LARGE_INTEGER noWait;
  noWait.QuadPart = 0;
  EXPECT_EQ(NtWaitForSingleObject(event, false, &noWait), STATUS_SUCCESS);
  NtClose(dir);
  NtClose(event);
}

}  // namespace
