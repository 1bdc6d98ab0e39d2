// A deletion that fails takes back what it changed to be able to delete:
// the file's access list, attributes and times are as found afterwards.
// Portable: on Linux the mapped drive (no access lists), under Wine the
// Windows build on Wine's own files (whose access list Wine keeps in the
// host mode bits).
#include "runtime/file_security.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/nt_file.h"
#include "platform/nt_rtl.h"
#include "runtime/file.h"
#include "support/temp_drive.h"

namespace {

NTSTATUS OpenNt(const char16_t* path, ACCESS_MASK access, HANDLE* h) {
  UNICODE_STRING nt;
  if (!MakeNtPath(&nt, path, true)) return STATUS_OBJECT_NAME_INVALID;
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &nt, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK io{};
  const NTSTATUS s = NtOpenFile(h, access | SYNCHRONIZE, &oa, &io,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_SYNCHRONOUS_IO_NONALERT);
  RtlFreeUnicodeString(&nt);
  return s;
}

struct TFound {
  FILE_BASIC_INFORMATION Basic{};
  std::vector<uint8_t> Dacl;
};

TFound Read(const char16_t* path) {
  TFound f;
  HANDLE h = nullptr;
  EXPECT_EQ(OpenNt(path, FILE_READ_ATTRIBUTES | READ_CONTROL, &h), STATUS_SUCCESS);
  IO_STATUS_BLOCK io{};
  EXPECT_EQ(NtQueryInformationFile(h, &io, &f.Basic, sizeof f.Basic, FileBasicInformation), STATUS_SUCCESS);
  f.Dacl.resize(1024);
  ULONG needed = 0;
  if (NtQuerySecurityObject(h, DACL_SECURITY_INFORMATION, f.Dacl.data(), static_cast<ULONG>(f.Dacl.size()),
                            &needed) != STATUS_SUCCESS)
    f.Dacl.clear();  // a host without access lists
  else if (needed && needed < f.Dacl.size())
    f.Dacl.resize(needed);
  NtClose(h);
  return f;
}

void SetAttributes(const char16_t* path, ULONG attributes, int64_t writeTime) {
  HANDLE h = nullptr;
  ASSERT_EQ(OpenNt(path, FILE_WRITE_ATTRIBUTES, &h), STATUS_SUCCESS);
  FILE_BASIC_INFORMATION info{};
  info.CreationTime.QuadPart = 0;
  info.LastAccessTime.QuadPart = writeTime;
  info.LastWriteTime.QuadPart = writeTime;
  info.ChangeTime.QuadPart = 0;
  info.FileAttributes = attributes;
  IO_STATUS_BLOCK io{};
  ASSERT_EQ(NtSetInformationFile(h, &io, &info, sizeof info, FileBasicInformation), STATUS_SUCCESS);
  NtClose(h);
}

class UndoAccessTest : public ::testing::Test {
 protected:
  UndoAccessTest() : Guard({{'C', Tmp / "c"}}) {
    Tmp.WriteFile("c/Windows/Temp/.keep", "");
    Tmp.WriteFile("c/held.dll", "MZ held");
  }
  TTempFolder Tmp;
  TDriveMapGuard Guard;
};

// Held open without delete sharing (and no registry to schedule it in):
// the deletion fails, and the read-only, hidden file with its old write
// time and its access list is exactly as it was, content and all.
TEST_F(UndoAccessTest, AFailedDeletionLeavesAccessAttributesAndTimesAsFound) {
  const char16_t* path = u"C:\\held.dll";
  constexpr int64_t kOld = 125911584000000000LL;  // 2000-01-01
  SetAttributes(path, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN, kOld);
  const TFound before = Read(path);
  ASSERT_NE(before.Basic.FileAttributes & FILE_ATTRIBUTE_READONLY, 0u);
  TykBasFile holder;
  ASSERT_EQ(holder.Open(path, TYK_OPEN_EXISTING, TYK_ACCESS_READ, TYK_SHARE_READ, 0), 0);
  // Not deleted now (left for the next start where a registry takes it).
  EXPECT_NE(DeleteFileKeepingAccess(path), STATUS_SUCCESS);
  holder.Close();
  const TFound after = Read(path);
  EXPECT_EQ(after.Basic.FileAttributes, before.Basic.FileAttributes);
  EXPECT_EQ(after.Basic.LastWriteTime.QuadPart, before.Basic.LastWriteTime.QuadPart);
  EXPECT_EQ(after.Dacl, before.Dacl) << "the access list granted for the deletion stayed";
  EXPECT_EQ(Tmp.ReadFile("c/held.dll"), "MZ held");
  // Put back so the folder can be removed.
  SetAttributes(path, FILE_ATTRIBUTE_NORMAL, kOld);
}

// The same file, free: it goes.
TEST_F(UndoAccessTest, ADeletionThatSucceedsLeavesNothing) {
  SetAttributes(u"C:\\held.dll", FILE_ATTRIBUTE_READONLY, 125911584000000000LL);
  EXPECT_EQ(DeleteFileKeepingAccess(u"C:\\held.dll"), STATUS_SUCCESS);
  EXPECT_FALSE(Tmp.Exists("c/held.dll"));
}

}  // namespace
