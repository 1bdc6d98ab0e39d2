// A machine tree with one remover installed, for the families' in-process
// tests: a file is put on drive C:, scanned as a target through the scan
// driver, and compared afterwards with what it must end as.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "machine/run/client.h"
#include "remover/framework/remover.h"
#include "remover/tests/recording_front_end.h"
#include "runtime/file.h"
#include "support/family_infector.h"
#include "support/hive_writer.h"

namespace family_tree {

using family_infector::TBytes;

// The goat programs the infections are written over.
inline TBytes Goat(const std::string& name) { return ReadFileBytes(std::string(PURGIX_FAMILY_GOAT_DIR) + "/" + name); }

// What a case must end as: repaired to an expected file, deleted, or left
// byte for byte (with the status the run gave it).
struct TEnd {
  int32_t Status;  // FS_OK when the run shows no line
  TBytes After;    // the file afterwards; empty: deleted
};

// One row of a family's table: a named file and what it must end as.
struct TCase {
  const char* Name;
  TBytes File;
  TEnd End;
};

struct TFixture : ::testing::Test {
  hive_writer::THiveTree tree;
  TRecordingFrontEnd ui;
  TRemoverEx remover;

  static void SetUpTestSuite() { EmuStartup(); }

  std::filesystem::path C(const std::string& rel) const { return std::filesystem::path(tree.Drive) / rel; }
  void Put(const std::string& rel, const TBytes& bytes) {
    std::filesystem::create_directories(C(rel).parent_path());
    ASSERT_TRUE(WriteFileBytes(C(rel).string(), bytes));
  }
  TBytes Get(const std::string& rel) const {
    return std::filesystem::exists(C(rel)) ? ReadFileBytes(C(rel).string()) : TBytes{};
  }
  // The status of one file scanned as a target (FS_OK when it shows none).
  int32_t Scan(const std::string& rel) {
    std::u16string path = u"C:\\";
    for (char c : rel) path += c == '/' ? u'\\' : static_cast<char16_t>(c);
    ui.Finished.clear();
    remover.ScanTarget(path.c_str());
    for (const TRecordedLine& l : ui.FinalLines())
      if (l.Text == path) return l.Status;
    return FS_OK;
  }
  void Expect(const std::string& rel, const TBytes& file, const TEnd& end) {
    Put(rel, file);
    EXPECT_EQ(Scan(rel), end.Status);
    const TBytes after = Get(rel);
    EXPECT_EQ(after.size(), end.After.size());
    EXPECT_TRUE(after == end.After) << "the file is not as expected";
  }
  // Scans `file` (as C:\f.exe) with a fresh run context of the family,
  // lets `spoil` change what the run recorded, and runs the family's repair
  // on the file: it must refuse with RC_CANNOT_CLEAN and leave the file as
  // it was.
  void ExpectRepairRefused(TResultCode (*install)(TRemoverEx*), const TBytes& file,
                           const std::function<void(TRemoverEx*)>& spoil) {
    TRemoverEx r;
    ASSERT_EQ(install(&r), 0);
    Put("f.exe", file);
    TykBasFile stream;
    ASSERT_EQ(stream.Open(u"C:\\f.exe", TYK_OPEN_EXISTING, TYK_ACCESS_READ, TYK_SHARE_READ, 0), 0);
    r.ScanObject(&stream);
    stream.Close();
    ASSERT_EQ(r.Descriptor->Status, FS_INFECTED);
    spoil(&r);
    TykBasFile target;
    ASSERT_EQ(target.Open(u"C:\\f.exe", TYK_OPEN_EXISTING, TYK_ACCESS_READ_WRITE, TYK_SHARE_READ, 0), 0);
    r.Descriptor->File = &target;
    EXPECT_EQ(r.Descriptor->Clean(&r, &target), RC_CANNOT_CLEAN);
    r.Descriptor->File = nullptr;
    target.Close();
    EXPECT_EQ(Get("f.exe"), file);
  }
  // Every row of a table, one after the other, as the same file `rel`.
  void ExpectAll(const std::string& rel, const std::vector<TCase>& cases) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.Name);
      ASSERT_FALSE(c.File.empty());
      Expect(rel, c.File, c.End);
    }
  }
};

}  // namespace family_tree
