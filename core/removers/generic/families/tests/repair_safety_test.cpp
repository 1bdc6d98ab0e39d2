// What a repair leaves besides the repaired file: companions deleted on
// lines of their own, access and attributes put back when an act fails, files
// with other hard links named before they change, the program's own
// short-lived files private, and a file under repair held against another
// process.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "families/families.h"
#include "families/family_installs.h"
#include "families/tests/family_tree_fixture.h"
#include "runtime/file.h"
#include "support/family_infector.h"
#include "support/hive_writer.h"

namespace repair_safety_test {

namespace fs = std::filesystem;
using family_infector::TBytes;

// Mode, DOS attributes and last write time (reading the file to scan it
// moves its access time, as it does on Windows).
struct TStat {
  mode_t Mode;
  timespec Write;
  std::string Dos;
};

TStat StatOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  TStat s{st.st_mode & 07777, st.st_mtim, {}};
  char text[32] = {};
  const ssize_t n = getxattr(p.c_str(), "user.DOSATTRIB", text, sizeof text - 1);
  if (n > 0) s.Dos.assign(text, static_cast<size_t>(n));
  return s;
}

void ExpectSame(const TStat& a, const TStat& b) {
  EXPECT_EQ(a.Mode, b.Mode) << std::oct << a.Mode << " became " << b.Mode;
  EXPECT_EQ(a.Dos, b.Dos);
  EXPECT_EQ(a.Write.tv_sec, b.Write.tv_sec);
  EXPECT_EQ(a.Write.tv_nsec, b.Write.tv_nsec);
}

// A read-only, hidden file with old times.
void LockDown(const fs::path& p) {
  ASSERT_EQ(setxattr(p.c_str(), "user.DOSATTRIB", "0x2", 3, 0), 0);
  const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  ASSERT_EQ(chmod(p.c_str(), 0444), 0);
}

// A folder whose entries cannot be removed or renamed, even by root (the
// append-only flag); false where the file system or the user cannot set it.
bool MakeAppendOnly(const fs::path& folder, bool on) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
    ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return ok;
}

struct TAppendOnly {
  explicit TAppendOnly(fs::path f) : Folder(std::move(f)) { On = MakeAppendOnly(Folder, true); }
  ~TAppendOnly() {
    if (On) MakeAppendOnly(Folder, false);
  }
  fs::path Folder;
  bool On = false;
};

bool HasLine(const TRecordingFrontEnd& ui, const std::u16string& text, int32_t status) {
  for (const TRecordedLine& l : ui.Finished)
    if (l.Text == text && l.Status == status) return true;
  return false;
}



struct RepairSafety : family_tree::TFixture {
  void SetUp() override { fs::create_directories(C("Windows/Temp")); }
};

// ---------------------------------------------------------------- companions and access

TEST_F(RepairSafety, CompanionDeletedAfterTheRepairOnItsOwnLine) {
  ASSERT_EQ(Prepender_Install(&remover), 0);
  const TBytes goat = family_tree::Goat("goat_x86.exe");
  Put("Games/res .exe", goat);
  Put("Games/res.exe", family_infector::BuildPrependerCarrier(67, goat));
  ui.Finished.clear();
  remover.ScanTarget(u"C:\\Games\\res.exe");
  EXPECT_TRUE(HasLine(ui, u"C:\\Games\\res .exe", FS_DELETED));
  EXPECT_TRUE(HasLine(ui, u"C:\\Games\\res.exe", FS_CLEANED));
  EXPECT_FALSE(fs::exists(C("Games/res .exe")));
  EXPECT_EQ(Get("Games/res.exe"), goat);
}

// A companion or a file whose deletion fails keeps its mode, attributes and
// times exactly as found, and the failure has its line.
TEST_F(RepairSafety, FailedDeletionsLeaveAccessAttributesAndTimesAsFound) {
  ASSERT_EQ(Prepender_Install(&remover), 0);
  const TBytes goat = family_tree::Goat("goat_x86.exe");
  Put("Games/res .exe", goat);
  Put("Games/res.exe", family_infector::BuildPrependerCarrier(67, goat));
  Put("Games/pmnlm.exe", family_infector::BuildPrependerDropper(67));
  LockDown(C("Games/res .exe"));
  LockDown(C("Games/pmnlm.exe"));
  const TStat companion = StatOf(C("Games/res .exe"));
  const TStat dropper = StatOf(C("Games/pmnlm.exe"));
  TAppendOnly folder(C("Games"));
  if (!folder.On) GTEST_SKIP() << "the append-only flag cannot be set here";
  ui.Finished.clear();
  remover.ScanTarget(u"C:\\Games");
  EXPECT_TRUE(HasLine(ui, u"C:\\Games\\res .exe", FS_CANT_CLEAN));
  EXPECT_TRUE(HasLine(ui, u"C:\\Games\\res.exe", FS_CLEANED));
  EXPECT_TRUE(HasLine(ui, u"C:\\Games\\pmnlm.exe", FS_CANT_CLEAN));
  ExpectSame(companion, StatOf(C("Games/res .exe")));
  ExpectSame(dropper, StatOf(C("Games/pmnlm.exe")));
  EXPECT_EQ(Get("Games/res .exe"), goat);
}

// A read-only hidden program keeps its mode, attributes and times through
// a repair that lands, and through one refused.
TEST_F(RepairSafety, RepairsKeepAccessAttributesAndTimes) {
  ASSERT_EQ(Prepender_Install(&remover), 0);
  const TBytes goat = family_tree::Goat("goat_x86.exe");
  const TBytes notHost(goat.size(), 0x90);
  Put("Games/app.exe", family_infector::BuildPrependerCarrier(65, goat));
  Put("Games/bad.exe", family_infector::BuildPrependerCarrier(66, notHost));
  LockDown(C("Games/app.exe"));
  LockDown(C("Games/bad.exe"));
  const TStat app = StatOf(C("Games/app.exe"));
  const TStat bad = StatOf(C("Games/bad.exe"));
  const TBytes badBytes = Get("Games/bad.exe");
  ui.Finished.clear();
  remover.ScanTarget(u"C:\\Games");
  EXPECT_TRUE(HasLine(ui, u"C:\\Games\\app.exe", FS_CLEANED));
  EXPECT_EQ(Get("Games/app.exe"), goat);
  ExpectSame(app, StatOf(C("Games/app.exe")));
  EXPECT_EQ(Get("Games/bad.exe"), badBytes);
  ExpectSame(bad, StatOf(C("Games/bad.exe")));
}

// ---------------------------------------------------------------- links, private files, holding

TEST_F(RepairSafety, AFileWithOtherHardLinksIsNamedBeforeItChanges) {
  ASSERT_EQ(Prepender_Install(&remover), 0);
  const TBytes goat = family_tree::Goat("goat_x86.exe");
  Put("Games/app.exe", family_infector::BuildPrependerCarrier(65, goat));
  fs::create_directories(C("Elsewhere"));
  fs::create_hard_link(C("Games/app.exe"), C("Elsewhere/other.exe"));
  ui.Finished.clear();
  remover.ScanTarget(u"C:\\Games\\app.exe");
  size_t note = SIZE_MAX, cleaned = SIZE_MAX;
  for (size_t i = 0; i < ui.Finished.size(); ++i) {
    if (ui.Finished[i].Text == u"C:\\Games\\app.exe (2 hard links: every name is changed)") note = i;
    if (ui.Finished[i].Text == u"C:\\Games\\app.exe" && ui.Finished[i].Status == FS_CLEANED) cleaned = i;
  }
  ASSERT_NE(note, SIZE_MAX);
  ASSERT_NE(cleaned, SIZE_MAX);
  EXPECT_LT(note, cleaned);
  // Written in place: the other name holds the repaired program too.
  EXPECT_EQ(Get("Elsewhere/other.exe"), goat);
  // A file with one name gets no such line.
  ui.Finished.clear();
  Put("Games/one.exe", family_infector::BuildPrependerCarrier(65, goat));
  remover.ScanTarget(u"C:\\Games\\one.exe");
  for (const TRecordedLine& l : ui.Finished) EXPECT_EQ(l.Text.find(u"hard links"), std::u16string::npos);
}

TEST_F(RepairSafety, ShortLivedFilesArePrivateAndScratchFilesNameless) {
  TykBasFile journal, scratch;
  ASSERT_EQ(journal.Open(u"C:\\Windows\\Temp\\j.pgxt", TYK_CREATE_NEW, TYK_ACCESS_READ_WRITE, 0, TYK_OPTION_SHORT_LIVED),
            0);
  struct stat st {};
  ASSERT_EQ(stat(C("Windows/Temp/j.pgxt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(scratch.Open(u"C:\\Windows\\Temp\\s.tmp", TYK_CREATE_NEW, TYK_ACCESS_READ_WRITE | TYK_ACCESS_DELETE, 0,
                         TYK_OPTION_DELETE_ON_CLOSE | TYK_OPTION_SHORT_LIVED),
            0);
  EXPECT_FALSE(fs::exists(C("Windows/Temp/s.tmp")));
  uint32_t put = 0;
  EXPECT_EQ(scratch.WriteAt(0, "abc", 3, &put, nullptr), 0);
  char back[3] = {};
  uint32_t got = 0;
  EXPECT_EQ(scratch.ReadAt(0, back, 3, &got, nullptr), 0);
  EXPECT_EQ(std::string(back, 3), "abc");
}

// A file this process holds open for writing, sharing no writes, is one
// the boot-time program (another process) must not repair meanwhile; once
// it is closed the program repairs it.
TEST_F(RepairSafety, AFileHeldByAnotherProcessIsNotRepairedMeanwhile) {
  const TBytes goat = family_tree::Goat("goat_x86.exe");
  const TBytes carrier = family_infector::BuildPrependerCarrier(65, goat);
  Put("Apps/held.exe", carrier);
  fs::create_directories(C("Windows/System32"));
  fs::copy_file(std::string(PURGIX_BINARY_DIR) + "/PurgixBoot", C("Windows/System32/zqprepnd.nt"),
                fs::copy_options::overwrite_existing);
  auto runProgram = [&] {
    return hive_writer::RunTool({C("Windows/System32/zqprepnd.nt").string(), "C:\\Apps\\held.exe"}, "", 120).Output;
  };
  {
    TykBasFile held;
    ASSERT_EQ(held.Open(u"C:\\Apps\\held.exe", TYK_OPEN_EXISTING, TYK_ACCESS_READ_WRITE, TYK_SHARE_READ, 0), 0);
    const std::string output = runProgram();
    EXPECT_NE(output.find("Can't clean"), std::string::npos) << output;
    EXPECT_EQ(Get("Apps/held.exe"), carrier);
  }
  const std::string output = runProgram();
  EXPECT_NE(output.find("Cleaned"), std::string::npos) << output;
  EXPECT_EQ(Get("Apps/held.exe"), goat);
}

}  // namespace repair_safety_test
