// Targets and steps of the scan that reach the registry: "<appinitdlls>" and
// the removal of services whose ServiceDll names an infected file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording_front_end.h"
#include "remover/framework/remover.h"
#include "runtime/file.h"
#include "support/hive_writer.h"
#include "support/pe_builder.h"
#include "support/registry_ops.h"

namespace scan_registry_test {

using hive_writer::THiveTree;
using registry_ops::CreatePath;
using registry_ops::Open;
using registry_ops::SetValue;

// A file counts as infected when its first eight bytes are exactly "INFECTED". Clean overwrites
// just those eight, so "INFECTED body" becomes "cleaned! body" and no longer matches.
struct Family {
  static inline int cleans = 0;
  static void CheckFile(TRemoverEx*, TRemoverDescriptor* d) {
    char bytes[8] = {};
    uint32_t got = 0;
    d->File->ReadAt(0, bytes, 8, &got, nullptr);
    // Building the string from got bytes keeps short files apart: "clean" gives five characters
    // and cannot match.
    if (std::string(bytes, got) == "INFECTED") d->Action = RM_ACTION_CLEAN;
  }
  static TResultCode Clean(TRemoverEx*, TykBasFile* file) {
    ++cleans;
    return file->WriteAt(0, "cleaned!", 8, nullptr, nullptr);
  }
};

// Members are destroyed in reverse order, so the remover goes first, while the tree and the
// recorder still exist.
struct ScanRegistryTest : ::testing::Test {
  THiveTree tree;
  TRecordingFrontEnd ui;
  TRemoverEx remover;
  // Can be called again within a test to change the flags. Each call restarts the clean count at
  // zero.
  void Install(uint32_t flags) {
    TRemoverDescriptor d{};
    d.Size = sizeof d;
    d.Flags = flags;
    d.CheckFile = Family::CheckFile;
    d.Clean = Family::Clean;
    ASSERT_EQ(remover.InstallDescriptor(&d), 0);
    Family::cleans = 0;
  }
  // Takes a path relative to the folder that the scans see as C:\, with forward slashes.
  void Put(const std::string& rel, const std::string& content) {
    ASSERT_TRUE(WriteFileBytes(tree.Drive + "/" + rel, std::vector<uint8_t>(content.begin(), content.end())));
  }
  // Lays the text out as registry string data, low byte first and with a two-byte terminator: "C:"
  // becomes 43 00 3A 00 00 00.
  static std::vector<uint8_t> Utf16(const std::u16string& s) {
    std::vector<uint8_t> out;
    for (char16_t c : s) {
      out.push_back(static_cast<uint8_t>(c));
      out.push_back(static_cast<uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
  }
};

TEST_F(ScanRegistryTest, AppInitDllsValueIsScannedAsOnePath) {
  Install(0);
  const std::u16string key = u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows";
  // A missing value scans nothing.
  EXPECT_EQ(remover.ScanTarget(u"<appinitdlls>"), 0);
  EXPECT_EQ(ui.Begun, 0);
  ASSERT_EQ(CreatePath(key), STATUS_SUCCESS);
  // The name holds a comma and a space on purpose. Splitting the value at either would look for
  // "C:\hook" and "one.dll", and neither exists.
  Put("hook, one.dll", "INFECTED body");
  const std::vector<uint8_t> value = Utf16(u"C:\\hook, one.dll");
  ASSERT_EQ(SetValue(key, u"AppInit_DLLs", REG_SZ, value.data(), value.size()), STATUS_SUCCESS);
  // Spelled in mixed case, unlike the first call, so this also checks that the target name ignores
  // case.
  EXPECT_EQ(remover.ScanTarget(u"<AppInitDlls>"), 0);
  EXPECT_EQ(Family::cleans, 1);
  ASSERT_EQ(ui.FinalLines().size(), 1u);
  EXPECT_EQ(ui.FinalLines()[0].Text, u"C:\\hook, one.dll");
  EXPECT_EQ(ui.FinalLines()[0].Status, FS_CLEANED);
}

// Two services differ only in the file their ServiceDll names. The same infected file is scanned
// first without the removal flag and then with it, and only the second round may remove a key,
// that of "evil".
TEST_F(ScanRegistryTest, ServicesOfAnInfectedFileAreRemovedBeforeCleaning) {
  const std::u16string services = u"\\Registry\\Machine\\SYSTEM\\ControlSet001\\Services";
  for (const char16_t* name : {u"evil", u"other"}) {
    ASSERT_EQ(CreatePath(services + u"\\" + name + u"\\Parameters"), STATUS_SUCCESS);
  }
  const std::vector<uint8_t> dll = Utf16(u"C:\\svc.dll"), otherDll = Utf16(u"C:\\clean.dll");
  ASSERT_EQ(SetValue(services + u"\\evil\\Parameters", u"ServiceDll", REG_EXPAND_SZ, dll.data(), dll.size()),
            STATUS_SUCCESS);
  ASSERT_EQ(SetValue(services + u"\\other\\Parameters", u"ServiceDll", REG_EXPAND_SZ, otherDll.data(),
                     otherDll.size()),
            STATUS_SUCCESS);
  Put("svc.dll", "INFECTED body");
  Put("clean.dll", "clean");

  // Without the flag the services stay.
  Install(0);
  EXPECT_EQ(remover.ScanPath(u"C:\\svc.dll"), 0);
  HANDLE key = nullptr;
  ASSERT_EQ(Open(services + u"\\evil", KEY_READ, &key), STATUS_SUCCESS);
  NtClose(key);

  // The first round already overwrote the marker with "cleaned!", so the file must be infected
  // again or the second round would find nothing to act on.
  Put("svc.dll", "INFECTED again");
  // Also zeroes the count, so the final check sees the second round alone: one clean for svc.dll
  // and none for clean.dll.
  Install(RMF_REMOVE_SERVICE_OF_FILE);
  EXPECT_EQ(remover.ScanPath(u"C:\\svc.dll"), 0);
  EXPECT_EQ(remover.ScanPath(u"C:\\clean.dll"), 0);
  // A failed open is the proof of removal and leaves no handle to close.
  EXPECT_NE(Open(services + u"\\evil", KEY_READ, &key), STATUS_SUCCESS);
  ASSERT_EQ(Open(services + u"\\other", KEY_READ, &key), STATUS_SUCCESS);
  NtClose(key);
  EXPECT_EQ(Family::cleans, 1);
}

TEST_F(ScanRegistryTest, WindirIsTheSystemRootFolder) {
  Install(0);
  // Both files carry the marker, so a count of one shows that the target is confined to the
  // Windows folder.
  Put("Windows/inf.exe", "INFECTED");
  Put("outside.exe", "INFECTED");
  EXPECT_EQ(remover.ScanTarget(u"<windir>"), 0);
  EXPECT_EQ(Family::cleans, 1);
  ASSERT_EQ(ui.FinalLines().size(), 1u);
  // The reported path starts at \SystemRoot, not at the drive letter.
  EXPECT_EQ(ui.FinalLines()[0].Text, u"\\SystemRoot\\inf.exe");
}

}  // namespace scan_registry_test
