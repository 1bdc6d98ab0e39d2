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
#include "runtime/sha256.h"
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
// A host file's identity as the POSIX back end gives it: the device, and
// the inode in the first 8 of 16 bytes.
void PutIdentity(TBytes& v, const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  Put64(v, static_cast<uint64_t>(st.st_dev));
  Put64(v, static_cast<uint64_t>(st.st_ino));
  Put64(v, 0);
}
void PutHash(TBytes& v, const TBytes& bytes) {
  const TSha256Digest d = Sha256Of(bytes.data(), bytes.size());
  v.insert(v.end(), d.begin(), d.end());
}

// FILETIME of a Unix time in seconds.
int64_t Filetime(int64_t unixSeconds) { return (unixSeconds + 11644473600LL) * 10000000LL; }

struct TJournalSpec {
  fs::path Drive;              // the drive's folder (C:)
  std::string Rel;             // the file below it, '/' separated
  TBytes Original, Repaired;
  int64_t LastWriteUnix = 1000000000;
  uint32_t Attributes = 0x21;
  std::vector<std::pair<std::string, TBytes>> Companions;  // below the drive, as judged
};

// The journal a write-back of Original -> Repaired makes for C:\<Rel>, with
// one range for each run of differing bytes.
TBytes BuildJournal(const TJournalSpec& j) {
  std::u16string rel, named = u"C:\\";
  for (char c : j.Rel) rel += c == '/' ? u'\\' : static_cast<char16_t>(c);
  named += rel;
  TBytes v = {'P', 'G', 'X', 'J', 'R', 'N', 'L', '2'};
  Put32(v, 0);
  Put32(v, 0);
  PutText(v, u"\\??\\C:\\");
  PutIdentity(v, j.Drive);
  PutText(v, rel);
  PutText(v, named);
  PutIdentity(v, j.Drive / j.Rel);
  Put64(v, j.Original.size());
  PutHash(v, j.Original);
  Put64(v, j.Repaired.size());
  PutHash(v, j.Repaired);
  for (int t = 0; t < 4; ++t) Put64(v, static_cast<uint64_t>(Filetime(j.LastWriteUnix)));
  Put32(v, j.Attributes);
  PutText(v, u"Win32/Prepender");
  std::vector<std::pair<size_t, size_t>> ranges;
  for (size_t i = 0; i < j.Repaired.size(); ++i) {
    if (i < j.Original.size() && j.Original[i] == j.Repaired[i]) continue;
    if (!ranges.empty() && ranges.back().first + ranges.back().second == i) ++ranges.back().second;
    else ranges.push_back({i, 1});
  }
  Put32(v, static_cast<uint32_t>(ranges.size()));
  for (const auto& [at, n] : ranges) {
    Put64(v, at);
    Put64(v, n);
  }
  Put32(v, static_cast<uint32_t>(j.Companions.size()));
  for (const auto& [path, bytes] : j.Companions) {
    std::u16string wide = u"C:\\";
    for (char c : path) wide += c == '/' ? u'\\' : static_cast<char16_t>(c);
    PutText(v, wide);
    PutIdentity(v, j.Drive / path);
    Put64(v, bytes.size());
    PutHash(v, bytes);
  }
  const uint32_t header = static_cast<uint32_t>(v.size());
  for (int i = 0; i < 4; ++i) v[8 + i] = static_cast<uint8_t>(header >> (8 * i));
  v.insert(v.end(), j.Original.begin(), j.Original.end());
  for (const auto& [at, n] : ranges) v.insert(v.end(), j.Repaired.begin() + at, j.Repaired.begin() + at + n);
  PutHash(v, v);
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

// The program's own files in its state folder (journals, scratch copies),
// and anything of a repair's on the drive.
std::vector<std::string> JournalsUnder(const fs::path& drive) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(drive)) {
    const std::string n = e.path().filename().string();
    if (n.find(".pgx") != std::string::npos || n.rfind("pgx", 0) == 0) found.push_back(e.path().string());
  }
  std::error_code ec;
  const char* home = std::getenv("XDG_STATE_HOME");
  if (home)
    for (const auto& e : fs::directory_iterator(fs::path(home) / "purgix", ec))
      if (e.path().filename().string().rfind("pgx", 0) == 0) found.push_back(e.path().string());
  return found;
}

fs::path StateFolder() { return fs::path(std::getenv("XDG_STATE_HOME")) / "purgix"; }

struct RepairSafety : family_tree::TFixture {
  void SetUp() override { fs::create_directories(C("Windows/Temp")); }
};

// ---------------------------------------------------------------- journals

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

// A journal of a run that was killed inside a write-back, settled before
// anything is scanned, for each state the journal and the file can be in:
// the file is put back, finished or, when it is no longer what the
// journal's writes can have left, left alone; a damaged or lying journal
// is kept and never acted on.
TEST_F(RepairSafety, InterruptedRepairsAreSettledAtTheNextRun) {
  const TBytes original = [] {
    TBytes b(5000);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 13 + 1);
    return b;
  }();
  TBytes repaired(original.begin(), original.begin() + 3000);
  for (size_t i = 100; i < 400; ++i) repaired[i] ^= 0x5A;
  // Part way through the write-back: half the changed range written, not
  // yet cut; and part way through a roll-back: cut, then half put back.
  TBytes torn = original;
  for (size_t i = 100; i < 250; ++i) torn[i] = repaired[i];
  TBytes tornBack(original.begin(), original.begin() + 4000);
  for (size_t i = 200; i < 400; ++i) tornBack[i] = repaired[i];
  TBytes newer = repaired;
  newer[2000] ^= 1;
  const TBytes companion(700, 0x33);
  const std::u16string path = u"C:\\Apps\\a.bin";
  enum class TFileNow { Torn, TornBack, Repaired, Original, Newer, Replaced, Link, Gone };
  struct TCase {
    const char* Name;
    const char* Extension;
    TFileNow File;
    TBytes After;  // empty: the same as before the run
    bool CompanionGone;
    bool JournalKept;
    std::u16string Line;
    int32_t Status;
  } const cases[] = {
      {"armed, torn: put back", ".pgxj", TFileNow::Torn, original, false, false,
       u"Interrupted repair undone: C:\\Apps\\a.bin", FS_CANT_CLEAN},
      {"armed, torn by a roll-back: put back", ".pgxj", TFileNow::TornBack, original, false, false,
       u"Interrupted repair undone: C:\\Apps\\a.bin", FS_CANT_CLEAN},
      {"armed, repaired: put back", ".pgxj", TFileNow::Repaired, original, false, false,
       u"Interrupted repair undone: C:\\Apps\\a.bin", FS_CANT_CLEAN},
      {"armed, the original", ".pgxj", TFileNow::Original, original, false, false,
       u"Interrupted repair undone: C:\\Apps\\a.bin", FS_CANT_CLEAN},
      {"armed, changed since", ".pgxj", TFileNow::Newer, {}, false, false,
       u"Interrupted repair left as it is, the file changed since: C:\\Apps\\a.bin", FS_FAILED},
      {"armed, another file at the name", ".pgxj", TFileNow::Replaced, {}, false, false,
       u"Interrupted repair left as it is, the file changed since: C:\\Apps\\a.bin", FS_FAILED},
      {"armed, a link at the name", ".pgxj", TFileNow::Link, {}, false, false,
       u"Interrupted repair left as it is, the file changed since: C:\\Apps\\a.bin", FS_FAILED},
      {"armed, gone", ".pgxj", TFileNow::Gone, {}, false, false,
       u"Interrupted repair left as it is, the file changed since: C:\\Apps\\a.bin", FS_FAILED},
      {"committed, repaired: finished", ".pgxc", TFileNow::Repaired, repaired, true, false,
       u"Interrupted repair finished: C:\\Apps\\a.bin", FS_CLEANED},
      {"committed, torn: finished", ".pgxc", TFileNow::Torn, repaired, true, false,
       u"Interrupted repair finished: C:\\Apps\\a.bin", FS_CLEANED},
      {"committed, the original put back by someone", ".pgxc", TFileNow::Original, {}, false, false,
       u"Interrupted repair left as it is, the file changed since: C:\\Apps\\a.bin", FS_FAILED},
      {"committed, changed since", ".pgxc", TFileNow::Newer, {}, false, false,
       u"Interrupted repair left as it is, the file changed since: C:\\Apps\\a.bin", FS_FAILED},
      {"never armed: removed", ".pgxt", TFileNow::Torn, {}, false, false,
       u"Interrupted repair, file not changed: C:\\Apps\\a.bin", FS_CANT_CLEAN},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRemoverEx run;
    ASSERT_EQ(Prepender_Install(&run), 0);
    fs::remove_all(C("Apps"));
    Put("Apps/a.bin", torn);
    Put("Apps/a .bin", companion);
    const TBytes journal = BuildJournal({tree.Drive, "Apps/a.bin", original, repaired, 1000000000, 0x21,
                                         {{"Apps/a .bin", companion}}});
    TBytes before;
    switch (c.File) {
      case TFileNow::Torn: before = torn; break;
      case TFileNow::TornBack: before = tornBack; break;
      case TFileNow::Repaired: before = repaired; break;
      case TFileNow::Original: before = original; break;
      case TFileNow::Newer: before = newer; break;
      case TFileNow::Replaced:
        // The same bytes in another file (the old one kept, so that its
        // number is not handed to the new one).
        before = torn;
        fs::rename(C("Apps/a.bin"), C("Apps/old.bin"));
        Put("Apps/a.bin", torn);
        break;
      case TFileNow::Link:
        Put("Apps/other.bin", torn);
        fs::remove(C("Apps/a.bin"));
        fs::create_symlink("other.bin", C("Apps/a.bin"));
        break;
      case TFileNow::Gone: fs::remove(C("Apps/a.bin")); break;
    }
    if (c.File != TFileNow::Replaced && c.File != TFileNow::Link && c.File != TFileNow::Gone) {
      ASSERT_TRUE(WriteFileBytes(C("Apps/a.bin").string(), before));  // in place: the same file
    }
    fs::create_directories(StateFolder());
    fs::permissions(StateFolder(), fs::perms::owner_all, fs::perm_options::replace);
    const fs::path journalFile = StateFolder() / (std::string("pgx0000000000000001") + c.Extension);
    ASSERT_TRUE(WriteFileBytes(journalFile.string(), journal));
    ui.Finished.clear();
    run.ScanTarget(u"C:\\Nothing");
    if (!c.After.empty()) {
      EXPECT_EQ(Get("Apps/a.bin"), c.After);
    } else if (c.File == TFileNow::Link) {
      EXPECT_TRUE(fs::is_symlink(C("Apps/a.bin")));
      EXPECT_EQ(Get("Apps/other.bin"), torn);
    } else if (c.File == TFileNow::Gone) {
      EXPECT_FALSE(fs::exists(C("Apps/a.bin")));
    } else {
      EXPECT_EQ(Get("Apps/a.bin"), before);
    }
    EXPECT_EQ(fs::exists(C("Apps/a .bin")), !c.CompanionGone);
    EXPECT_EQ(fs::exists(journalFile), c.JournalKept);
    EXPECT_TRUE(HasLine(ui, c.Line, c.Status));
    if (c.After == original || c.After == repaired) {
      // Its times as found, from the journal.
      struct stat st {};
      ASSERT_EQ(stat(C("Apps/a.bin").c_str(), &st), 0);
      EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    }
    std::error_code ec;
    fs::remove(journalFile, ec);
  }
}

// A journal that does not hold together is kept and never acted on, and a
// run that heals nothing only says which repairs are pending; a journal a
// live run holds is its own, and another run leaves it alone.
TEST_F(RepairSafety, DamagedPendingAndLiveJournalsChangeNothing) {
  const TBytes original(5000, 0x41);
  TBytes repaired(3000, 0x42);
  TBytes torn = original;
  for (size_t i = 0; i < 1000; ++i) torn[i] = 0x42;
  const auto build = [&] { return BuildJournal({tree.Drive, "Apps/a.bin", original, repaired, 1000000000, 0x21, {}}); };
  enum class TKind { Flipped, Cut, Grown, LyingSize, NoHeal, Live };
  struct TCase {
    const char* Name;
    TKind Kind;
    std::u16string Line;  // prefix
    int32_t Status;
  } const cases[] = {
      {"a bit flipped", TKind::Flipped, u"Damaged repair journal kept: ", FS_FAILED},
      {"cut short", TKind::Cut, u"Damaged repair journal kept: ", FS_FAILED},
      {"bytes added", TKind::Grown, u"Damaged repair journal kept: ", FS_FAILED},
      {"claiming more original bytes than it holds", TKind::LyingSize, u"Damaged repair journal kept: ",
       FS_FAILED},
      {"a run that heals nothing", TKind::NoHeal,
       u"Interrupted repair pending (a run without -noheal settles it): C:\\Apps\\a.bin", FS_FAILED},
      {"held by a live run", TKind::Live, u"", FS_OK},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Put("Apps/a.bin", torn);
    TBytes journal = build();
    if (c.Kind == TKind::Flipped) journal[journal.size() / 2] ^= 1;
    if (c.Kind == TKind::Cut) journal.resize(journal.size() - 10);
    if (c.Kind == TKind::Grown) journal.push_back(0);
    if (c.Kind == TKind::LyingSize) {
      // The original's size field (after magic, sizes, root, root identity,
      // paths and identity) made 20 GiB, the hash made to match.
      journal.resize(journal.size() - 32);
      // Magic and two sizes; the root "\\??\\C:\\" (7 units) and its identity;
      // "Apps\\a.bin" (10) and "C:\\Apps\\a.bin" (13); the file's identity.
      const size_t at = 16 + (4 + 2 * 7) + 24 + (4 + 2 * 10) + (4 + 2 * 13) + 24;
      for (int i = 0; i < 8; ++i) journal[at + i] = static_cast<uint8_t>((20ull << 30) >> (8 * i));
      PutHash(journal, journal);
    }
    fs::create_directories(StateFolder());
    fs::permissions(StateFolder(), fs::perms::owner_all, fs::perm_options::replace);
    const fs::path journalFile = StateFolder() / "pgx0000000000000002.pgxj";
    ASSERT_TRUE(WriteFileBytes(journalFile.string(), journal));
    TRemoverEx run;
    ASSERT_EQ(Prepender_Install(&run), 0);
    run.NoHeal = c.Kind == TKind::NoHeal;
    TykBasFile live;
    if (c.Kind == TKind::Live) {
      const std::u16string nt = u"\\PurgixState\\pgx0000000000000002.pgxj";
      ASSERT_EQ(live.Open(nt.c_str(), TYK_OPEN_EXISTING, TYK_ACCESS_READ_WRITE, 0, 0), 0);
    }
    ui.Finished.clear();
    const auto freeBefore = fs::space(tree.Drive).available;
    run.ScanTarget(u"C:\\Nothing");
    live.Close();
    EXPECT_EQ(Get("Apps/a.bin"), torn) << "nothing written";
    EXPECT_TRUE(fs::exists(journalFile));
    EXPECT_GE(fs::space(tree.Drive).available + (1u << 20), freeBefore) << "the disk filled";
    bool said = c.Line.empty();
    for (const TRecordedLine& l : ui.Finished) {
      if (l.Text.rfind(c.Line, 0) == 0 && l.Status == c.Status) said = true;
      if (c.Line.empty()) {
        EXPECT_EQ(l.Text.find(u"repair"), std::u16string::npos) << "a live run's journal was reported";
      }
    }
    EXPECT_TRUE(said);
    fs::remove(journalFile);
  }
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
