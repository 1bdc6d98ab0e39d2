// What a repair leaves besides the repaired file: the journals of
// interrupted repairs settled at the next run, companions deleted on lines
// of their own, access and attributes put back when an act fails, files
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
#include "remover/repair_journal.h"
#include "runtime/file.h"
#include "support/family_infector.h"

namespace repair_safety_test {

namespace fs = std::filesystem;
using family_infector::TBytes;

// ---- an independent writer of the journal format (repair_journal.h)

void Put32(TBytes& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void Put64(TBytes& v, uint64_t x) {
  for (int i = 0; i < 8; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void PutText(TBytes& v, const std::u16string& t) {
  Put32(v, static_cast<uint32_t>(t.size()));
  for (char16_t c : t) {
    v.push_back(static_cast<uint8_t>(c));
    v.push_back(static_cast<uint8_t>(c >> 8));
  }
}

// FILETIME of a Unix time in seconds.
int64_t Filetime(int64_t unixSeconds) { return (unixSeconds + 11644473600LL) * 10000000LL; }

TBytes BuildJournal(const std::u16string& path, const TBytes& original, int64_t lastWriteUnix, uint32_t attributes,
                    const std::vector<std::u16string>& companions = {}) {
  TBytes v = {'P', 'G', 'X', 'J', 'R', 'N', 'L', '1'};
  Put32(v, 0);
  Put32(v, 0);
  Put64(v, original.size());
  Put64(v, static_cast<uint64_t>(Filetime(lastWriteUnix)));  // creation
  Put64(v, static_cast<uint64_t>(Filetime(lastWriteUnix)));  // last access
  Put64(v, static_cast<uint64_t>(Filetime(lastWriteUnix)));  // last write
  Put64(v, static_cast<uint64_t>(Filetime(lastWriteUnix)));  // change
  Put32(v, attributes);
  PutText(v, path);
  PutText(v, u"Win32/Prepender");
  Put32(v, static_cast<uint32_t>(companions.size()));
  for (const std::u16string& c : companions) PutText(v, c);
  const uint32_t header = static_cast<uint32_t>(v.size());
  for (int i = 0; i < 4; ++i) v[8 + i] = static_cast<uint8_t>(header >> (8 * i));
  v.insert(v.end(), original.begin(), original.end());
  Put32(v, JournalCrc32(0, v.data(), v.size()));
  return v;
}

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

std::vector<std::string> JournalsUnder(const fs::path& drive) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(drive))
    if (IsJournalName(e.path().filename().u16string())) found.push_back(e.path().string());
  return found;
}

struct RepairSafety : family_tree::TFixture {
  void SetUp() override { fs::create_directories(C("Windows/Temp")); }
};

// ---------------------------------------------------------------- journals

TEST_F(RepairSafety, JournalChecksumIsTheStandardCrc32) {
  const char* text = "123456789";
  EXPECT_EQ(JournalCrc32(0, reinterpret_cast<const uint8_t*>(text), 9), 0xCBF43926u);
}

// The write-back through a journal, for content shorter, as long and
// longer than the file: the bytes land, times and attributes are the
// caller's to restore, and no journal is left.
TEST_F(RepairSafety, WriteBackReplacesTheBytesAndLeavesNoJournal) {
  const TBytes original(70000, 0x41);
  for (size_t size : {size_t{100}, size_t{70000}, size_t{200000}}) {
    SCOPED_TRACE(size);
    Put("Apps/a.bin", original);
    TBytes next(size);
    for (size_t i = 0; i < size; ++i) next[i] = static_cast<uint8_t>(i * 7);
    Put("Apps/next.bin", next);
    TykBasFile target, content;
    ASSERT_EQ(target.Open(u"C:\\Apps\\a.bin", TYK_OPEN_EXISTING, TYK_ACCESS_READ_WRITE, TYK_SHARE_READ, 0), 0);
    ASSERT_EQ(content.Open(u"C:\\Apps\\next.bin", TYK_OPEN_EXISTING, TYK_ACCESS_READ, TYK_SHARE_READ, 0), 0);
    TWriteBackRequest request;
    request.Path = u"C:\\Apps\\a.bin";
    request.Target = &target;
    request.Content = &content;
    std::vector<TJournalLine> lines;
    EXPECT_EQ(JournaledWriteBack(request, &lines), 0);
    target.Close();
    content.Close();
    EXPECT_EQ(Get("Apps/a.bin"), next);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(JournalsUnder(tree.Drive), std::vector<std::string>{});
  }
}

// A journal left by a run killed inside a write-back, settled before
// anything is scanned, in each of its states; a damaged one stays.
TEST_F(RepairSafety, InterruptedRepairsAreSettledAtTheNextRun) {
  ASSERT_EQ(Prepender_Install(&remover), 0);
  const TBytes original(5000, 0x5A);
  const TBytes torn(3000, 0x11);
  const std::u16string path = u"C:\\Apps\\a.bin";
  struct TJournalCase {
    const char* Name;
    const char* JournalName;
    TBytes Journal;
    TBytes After;             // a.bin afterwards
    bool CompanionGone;
    bool JournalKept;
    std::u16string Line;
    int32_t Status;
  };
  TBytes damaged = BuildJournal(path, original, 1000000000, 0x21);
  damaged[damaged.size() / 2] ^= 1;
  TBytes shortened = BuildJournal(path, original, 1000000000, 0x21);
  shortened.resize(shortened.size() - 10);
  const TJournalCase cases[] = {
      {"armed: rolled back", "pgx0000000000000001.pgxj", BuildJournal(path, original, 1000000000, 0x21), original,
       false, false, u"Interrupted repair undone: C:\\Apps\\a.bin", FS_CANT_CLEAN},
      {"committed: finished", "pgx0000000000000002.pgxc",
       BuildJournal(path, original, 1000000000, 0x21, {u"C:\\Apps\\a .bin"}), torn, true, false,
       u"Interrupted repair finished: C:\\Apps\\a.bin", FS_CLEANED},
      {"never armed: removed", "pgx0000000000000003.pgxt", BuildJournal(path, original, 1000000000, 0x21), torn,
       false, false, u"Interrupted repair, file not changed: C:\\Apps\\a.bin", FS_CANT_CLEAN},
      {"damaged: kept", "pgx0000000000000004.pgxj", damaged, torn, false, true,
       u"Damaged repair journal kept: \\SystemRoot\\Temp\\pgx0000000000000004.pgxj", FS_FAILED},
      {"cut short: kept", "pgx0000000000000005.pgxj", shortened, torn, false, true,
       u"Damaged repair journal kept: \\SystemRoot\\Temp\\pgx0000000000000005.pgxj", FS_FAILED},
  };
  for (const TJournalCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRemoverEx run;
    ASSERT_EQ(Prepender_Install(&run), 0);
    Put("Apps/a.bin", torn);
    Put("Apps/a .bin", original);
    Put(std::string("Windows/Temp/") + c.JournalName, c.Journal);
    ui.Finished.clear();
    run.ScanTarget(u"C:\\Apps\\a .bin");
    EXPECT_EQ(Get("Apps/a.bin"), c.After);
    EXPECT_EQ(fs::exists(C("Apps/a .bin")), !c.CompanionGone);
    EXPECT_EQ(fs::exists(C(std::string("Windows/Temp/") + c.JournalName)), c.JournalKept);
    EXPECT_TRUE(HasLine(ui, c.Line, c.Status));
    if (c.After == original) {
      // Its times as found, from the journal.
      struct stat st {};
      ASSERT_EQ(stat(C("Apps/a.bin").c_str(), &st), 0);
      EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    }
    std::error_code ec;
    fs::remove(C(std::string("Windows/Temp/") + c.JournalName), ec);
  }
}

// A journal beside its file (a run without a temporary folder) is settled
// before the file is read, though the listing puts it after the file, and
// the walk never scans it as a program: this one holds an infected program.
// A companion the settling deletes (listed before its journal) is not
// looked for afterwards.
TEST_F(RepairSafety, AJournalBesideItsFileIsSettledNotScanned) {
  ASSERT_EQ(Prepender_Install(&remover), 0);
  const TBytes goat = family_tree::Goat("goat_x86.exe");
  const TBytes carrier = family_infector::BuildPrependerCarrier(65, goat);
  Put("Apps/app.exe", TBytes(100, 0x90));
  Put("Apps/app.exe.pgxj", BuildJournal(u"C:\\Apps\\app.exe", carrier, 1000000000, 0x20));
  Put("Apps/aa.exe", TBytes(64, 0x90));
  Put("Apps/zz.exe.pgxc", BuildJournal(u"C:\\Apps\\zz.exe", carrier, 1000000000, 0x20, {u"C:\\Apps\\aa.exe"}));
  ui.Finished.clear();
  remover.ScanTarget(u"C:\\Apps");
  // Rolled back to the infected program, which the scan then repairs.
  EXPECT_TRUE(HasLine(ui, u"Interrupted repair undone: C:\\Apps\\app.exe", FS_CANT_CLEAN));
  EXPECT_TRUE(HasLine(ui, u"C:\\Apps\\app.exe", FS_CLEANED));
  EXPECT_EQ(Get("Apps/app.exe"), goat);
  EXPECT_TRUE(HasLine(ui, u"Interrupted repair finished: C:\\Apps\\zz.exe", FS_CLEANED));
  EXPECT_TRUE(HasLine(ui, u"C:\\Apps\\aa.exe", FS_DELETED));
  EXPECT_FALSE(fs::exists(C("Apps/aa.exe")));
  for (const TRecordedLine& l : ui.Finished) EXPECT_NE(l.Status, FS_CANT_OPEN);
  for (const TRecordedLine& l : ui.Finished) EXPECT_EQ(l.Text.find(u".pgx"), std::u16string::npos);
  EXPECT_EQ(JournalsUnder(tree.Drive), std::vector<std::string>{});
}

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
    char name[] = "/tmp/purgix-held-XXXXXX";
    const int out = mkstemp(name);
    unlink(name);
    const pid_t pid = fork();
    if (pid == 0) {
      const int in = open("/dev/null", O_RDONLY);
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      const std::string program = C("Windows/System32/zqprepnd.nt").string();
      execl(program.c_str(), program.c_str(), "C:\\Apps\\held.exe", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::string text;
    lseek(out, 0, SEEK_SET);
    char buf[4096];
    for (ssize_t n; (n = read(out, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(out);
    return text;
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
