/*
 * Runs ScanArchive directly on RAR archives built in memory, with a small family whose callbacks
 * record what they are given. Each test builds its members and passes the bytes to Run, which sets
 * up the remover's path, status and archive flag before the scan. The tests then compare the
 * family's recorded lists with the lines caught by the recording front end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording_front_end.h"
#include "remover/framework/remover.h"
#include "remover/framework/text_helpers.h"
#include "runtime/stream.h"
#include "support/rar_builder.h"

namespace {

// The lists are static because the callbacks get no pointer to the fixture; SetUp empties them, or
// one test would see another's members.
struct ArchiveFamily {
  static inline std::vector<std::string> checked;
  static inline std::vector<std::u16string> offered;
  static void CheckFile(TRemoverEx*, TRemoverDescriptor* d) {
    std::string content(64, 0);
    uint32_t got = 0;
    d->File->ReadAt(0, content.data(), 64, &got, nullptr);
    // Drops the zero padding, so a five-byte member is recorded as "hello" and compares equal to
    // the literal in the tests.
    content.resize(got);
    checked.push_back(content);
    // With position 0, rfind matches only at the very start, so "VIRUS" further inside a member
    // does not count.
    if (content.rfind("VIRUS", 0) == 0) d->Action = RM_ACTION_CLEAN;
  }
  // True lets the member through to CheckFile; the name is recorded before the decision, so
  // refused members appear in the list too.
  static bool Filter(TRemoverEx*, const char16_t* name, uint64_t) {
    offered.push_back(name);
    return std::u16string(name).find(u".skip") == std::u16string::npos;
  }
  static TResultCode Clean(TRemoverEx*, TykBasFile*) { return 0; }
};

struct ScanArchiveTest : ::testing::Test {
  TRemoverEx remover;
  TRecordingFrontEnd ui;
  void SetUp() override {
    TRemoverDescriptor d{};
    d.Size = sizeof d;
    d.Flags = RMF_SCAN_ARCHIVES;
    d.CheckFile = ArchiveFamily::CheckFile;
    d.FilterArchiveMember = ArchiveFamily::Filter;
    d.Clean = ArchiveFamily::Clean;
    ASSERT_EQ(remover.InstallDescriptor(&d), 0);
    ArchiveFamily::checked.clear();
    ArchiveFamily::offered.clear();
  }
  void Run(const TRarBytes& bytes) {
    TykBasMemoryStream stream;
    stream.WriteAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr, nullptr);
    WideCopy(remover.PathBuffer, REMOVER_PATH_BUFFER_CHARS, u"C:\\mail\\a.rar");
    // Set by hand because the scan is entered below ScanPath; the filtered test expects this FS_OK
    // on its last line.
    remover.Descriptor->Status = FS_OK;
    remover.InArchive = true;
    EXPECT_EQ(remover.ScanArchive(&stream, "Rar!"), 0);
    remover.InArchive = false;
  }
  static TRarBytes Bytes(const std::string& s) { return TRarBytes(s.begin(), s.end()); }
};

TEST_F(ScanArchiveTest, InfectedMemberEndsTheArchive) {
  TRarBuilder rar;
  rar.AddStored("readme.txt", Bytes("hello"));
  rar.AddStored("100%s%n.exe", Bytes("VIRUS body"));
  rar.AddStored("later.exe", Bytes("never read"));
  Run(rar.Finish());
  EXPECT_EQ(ArchiveFamily::checked, (std::vector<std::string>{"hello", "VIRUS body"}));
  ASSERT_EQ(ui.Folders.size(), 1u);
  EXPECT_EQ(ui.Folders[0], u"C:\\mail\\a.rar\\");
  // The member with '%' in its name is shown as it is, and ends Infected.
  std::vector<TRecordedLine> lines = ui.FinalLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Text, u"C:\\mail\\a.rar\\100%s%n.exe");
  EXPECT_EQ(lines[0].Status, FS_INFECTED);
  EXPECT_FALSE(ui.FormatMisuse);
  EXPECT_EQ(remover.Task, nullptr);
  EXPECT_EQ(remover.Descriptor->Status, FS_INFECTED);
}

TEST_F(ScanArchiveTest, FilteredMembersAreNotExtracted) {
  TRarBuilder rar;
  rar.AddStored("a.skip", Bytes("VIRUS but filtered"));
  rar.AddStored("b.txt", Bytes("clean"));
  Run(rar.Finish());
  // Both names reach the filter, but only b.txt reaches CheckFile, so the marker in a.skip goes
  // unseen.
  EXPECT_EQ(ArchiveFamily::offered.size(), 2u);
  EXPECT_EQ(ArchiveFamily::checked, (std::vector<std::string>{"clean"}));
  EXPECT_TRUE(ui.FinalLines().empty());
  // The last member's line is finished with the archive's status.
  ASSERT_FALSE(ui.Finished.empty());
  EXPECT_EQ(ui.Finished.back().Text, u"C:\\mail\\a.rar\\b.txt");
  EXPECT_EQ(ui.Finished.back().Status, FS_OK);
}

TEST_F(ScanArchiveTest, DamagedArchiveEndsQuietly) {
  TRarBuilder rar;
  rar.AddStored("x.exe", Bytes("VIRUS"));
  TRarBytes bytes = rar.Finish();
  // Only the first 20 bytes stay, too few for any member to be checked, yet Run still expects
  // ScanArchive to return 0.
  bytes.resize(20);
  Run(bytes);
  EXPECT_TRUE(ArchiveFamily::checked.empty());
  EXPECT_TRUE(ui.FinalLines().empty());
}

}  // namespace
