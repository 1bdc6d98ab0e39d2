// The fixture of the in-process family tests: a drive of host folders, the
// scan driver with a recording front end, and a check that a file scanned
// as a target ends with the expected status and bytes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "machine/client.h"
#include "remover/remover.h"
#include "remover/tests/recording_front_end.h"
#include "support/family_infector.h"
#include "support/hive_writer.h"

namespace family_scan {

namespace fs = std::filesystem;
using family_infector::TBytes;

inline const std::string kGoats = PURGIX_FAMILY_GOAT_DIR;
inline TBytes Goat(const std::string& name) { return ReadFileBytes(kGoats + "/" + name); }

// What a case must end as: repaired to an expected file, deleted, or left
// byte for byte (with the status the run gave it).
struct TEnd {
  int32_t Status;  // FS_OK when the run shows no line
  TBytes After;    // the file afterwards; empty: deleted
};

struct TFamilyScan : ::testing::Test {
  hive_writer::THiveTree tree;
  TRecordingFrontEnd ui;
  TRemoverEx remover;

  static void SetUpTestSuite() { EmuStartup(); }

  fs::path C(const std::string& rel) const { return fs::path(tree.Drive) / rel; }
  void Put(const std::string& rel, const TBytes& bytes) {
    fs::create_directories(C(rel).parent_path());
    ASSERT_TRUE(WriteFileBytes(C(rel).string(), bytes));
  }
  TBytes Get(const std::string& rel) const { return fs::exists(C(rel)) ? ReadFileBytes(C(rel).string()) : TBytes{}; }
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
};

}  // namespace family_scan
