// The scan driver over temporary drive trees, with a family registered only
// here: its CheckFile reads a marker at a fixed offset of the code section
// and its Clean does what the marker's mode byte says.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>
#if !defined(_WIN32)
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <sys/time.h>
#endif

#include "recording_front_end.h"
#include "remover/framework/remover.h"
#include "remover/framework/text_helpers.h"
#include "runtime/file.h"
#include "support/pe_builder.h"
#include "support/rar_builder.h"
#include "support/temp_drive.h"

namespace {

constexpr uint32_t kMarkerAt = 0x200;  // raw start of .text in the builder's images

struct Family {
  static inline std::map<std::string, int> scans;  // CheckFile calls by first bytes of the marker
  static inline int cleans = 0;
  [[maybe_unused]] static inline int64_t growLimit = 0;  // file size limit set by mode 'G'

  static void CheckFile(TRemoverEx* remover, TRemoverDescriptor* d) {
    uint8_t bytes[16] = {};
    uint32_t got = 0;
    d->File->ReadAt(kMarkerAt, bytes, 16, &got, nullptr);
    ++scans[std::string(reinterpret_cast<char*>(bytes), 10)];
    if (!MatchHexSignature(bytes, got, "494E464543544544")) return;  // "INFECTED"
    if (bytes[8] == 'D') {
      d->Action = RM_ACTION_DELETE;
    } else if (bytes[8] == 'M') {
      d->Action = RM_ACTION_EMULATE;
    } else {
      d->Status = FS_INFECTED;
    }
    (void)remover;
  }

  static TResultCode Clean(TRemoverEx*, TykBasFile* file) {
    ++cleans;
    uint8_t mode[2] = {};
    file->ReadAt(kMarkerAt + 8, mode, 2, nullptr, nullptr);
    const uint8_t nops[10] = {0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};
    switch (mode[0]) {
      case 'C':  // a good repair
        file->WriteAt(kMarkerAt, nops, 10, nullptr, nullptr);
        return 0;
      case 'R':  // repaired one layer; the count says how many are left
        if (mode[1] > '1') {
          const uint8_t less = static_cast<uint8_t>(mode[1] - 1);
          file->WriteAt(kMarkerAt + 9, &less, 1, nullptr, nullptr);
        } else {
          file->WriteAt(kMarkerAt, nops, 10, nullptr, nullptr);
        }
        return RM_RESCAN_FILE;
      case 'E':  // claims success forever
        return RM_RESCAN_FILE;
      case 'L':  // removes one layer and answers plain success
        if (mode[1] > '1') {
          const uint8_t less = static_cast<uint8_t>(mode[1] - 1);
          file->WriteAt(kMarkerAt + 9, &less, 1, nullptr, nullptr);
        } else {
          file->WriteAt(kMarkerAt, nops, 10, nullptr, nullptr);
        }
        return 0;
      case 'S':  // answers success and changes nothing
        return 0;
      case 'Q': {  // removes an outer layer; the inner one cannot be repaired
        const uint8_t inner = 'F';
        file->WriteAt(kMarkerAt + 8, &inner, 1, nullptr, nullptr);
        file->WriteAt(kMarkerAt + 16, nops, 10, nullptr, nullptr);
        return RM_RESCAN_FILE;
      }
      case 'U': {  // changes the file on every pass and never finishes
        const uint8_t next = static_cast<uint8_t>(mode[1] + 1);
        file->WriteAt(kMarkerAt + 9, &next, 1, nullptr, nullptr);
        return 0;
      }
      case 'B': {  // says it repaired, but broke the headers
        const uint8_t bad[4] = {0xF0, 0xFF, 0xFF, 0x7F};
        file->WriteAt(60, bad, 4, nullptr, nullptr);
        return 0;
      }
      case 'T':  // cut the file short and say all is well
        file->SetSize(100);
        return 0;
      case 'F':  // scribbles, then fails
        file->WriteAt(0, nops, 10, nullptr, nullptr);
        return RC_CANNOT_CLEAN;
      case 'X':
        return RM_DELETE_FILE;
      case 'G': {  // a good repair that grows the file, after which the
                   // disk refuses to grow the original (see growLimit)
        int64_t size = 0;
        file->GetSize(&size);
        file->WriteAt(kMarkerAt, nops, 10, nullptr, nullptr);
        const std::vector<uint8_t> tail(0x4000, 0x5A);
        file->WriteAt(size, tail.data(), static_cast<uint32_t>(tail.size()), nullptr, nullptr);
#if !defined(_WIN32)
        if (growLimit) {
          rlimit small{};
          getrlimit(RLIMIT_FSIZE, &small);
          small.rlim_cur = static_cast<rlim_t>(growLimit);
          setrlimit(RLIMIT_FSIZE, &small);
        }
#endif
        return 0;
      }
      default:
        return RC_CANNOT_CLEAN;
    }
  }
};

std::vector<uint8_t> Infected(const char* mode) {
  TPeBuilder pe;
  std::vector<uint8_t> code(0x200, 0xCC);
  std::string marker = std::string("INFECTED") + mode;
  std::copy(marker.begin(), marker.end(), code.begin());
  pe.AddSection(".text", code);
  pe.AddSection(".data", std::vector<uint8_t>(0x200, 1));
  return pe.Build();
}

std::string AsText(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

struct ScanDriverTest : ::testing::Test {
  TTempFolder drive;
  TDriveMapGuard map{{{'C', drive.Path()}}};
  TRecordingFrontEnd ui;
  TRemoverEx remover;

  void Install(bool withClean = true, uint32_t flags = 0) {
    TRemoverDescriptor d{};
    d.Size = sizeof d;
    d.Flags = flags;
    d.CheckFile = Family::CheckFile;
    if (withClean) d.Clean = Family::Clean;
    ASSERT_EQ(remover.InstallDescriptor(&d), 0);
    Family::scans.clear();
    Family::cleans = 0;
  }
  void SetUp() override { Install(); }
  void Put(const std::string& rel, const std::vector<uint8_t>& bytes) {
    drive.WriteFile(rel, AsText(bytes));
  }
  std::map<std::u16string, int32_t> Final() const {
    std::map<std::u16string, int32_t> out;
    for (const TRecordedLine& l : ui.FinalLines()) out[l.Text] = l.Status;
    return out;
  }
};

TEST_F(ScanDriverTest, StatusesOfAFolderWalkAndItsLog) {
  Put("tree/clean.exe", BuildSimpleExe());
  Put("tree/notes.txt", {'h', 'i'});
  Put("tree/good.exe", Infected("C"));
  Put("tree/sub/dropped.exe", Infected("D"));
  Put("tree/sub/failing.exe", Infected("F"));
  Put("tree/broken.exe", Infected("B"));
  Put("tree/short.exe", Infected("T"));
  Put("tree/asks.exe", Infected("X"));
  Put("tree/100%s%n.exe", Infected("C"));
  ASSERT_EQ(remover.OpenLog(u"C:\\scan.log"), 0);
  for (const char16_t* path : {u"C:\\tree\\clean.exe", u"C:\\tree\\notes.txt", u"C:\\tree\\good.exe",
                               u"C:\\tree\\sub\\dropped.exe", u"C:\\tree\\sub\\failing.exe",
                               u"C:\\tree\\broken.exe", u"C:\\tree\\short.exe", u"C:\\tree\\asks.exe",
                               u"C:\\tree\\100%s%n.exe"})
    EXPECT_EQ(remover.ScanPath(path), 0);
  remover.CloseLog();

  const std::map<std::u16string, int32_t> want = {
      {u"C:\\tree\\good.exe", FS_CLEANED},
      {u"C:\\tree\\100%s%n.exe", FS_CLEANED},
      {u"C:\\tree\\sub\\dropped.exe", FS_DELETED},
      {u"C:\\tree\\asks.exe", FS_DELETED},
      {u"C:\\tree\\sub\\failing.exe", FS_CANT_CLEAN},
      {u"C:\\tree\\broken.exe", FS_CANT_CLEAN},
      {u"C:\\tree\\short.exe", FS_CANT_CLEAN},
  };
  EXPECT_EQ(Final(), want);
  EXPECT_FALSE(ui.FormatMisuse);

  // The files themselves.
  EXPECT_EQ(ReadFileBytes(drive / "tree/clean.exe"), BuildSimpleExe());
  std::vector<uint8_t> cleaned = ReadFileBytes(drive / "tree/good.exe");
  ASSERT_EQ(cleaned.size(), Infected("C").size());
  EXPECT_EQ(cleaned[kMarkerAt], 0x90);
  EXPECT_FALSE(drive.Exists("tree/sub/dropped.exe"));
  EXPECT_FALSE(drive.Exists("tree/asks.exe"));
  // Failed and unsound repairs leave the user's file exactly as it was.
  EXPECT_EQ(ReadFileBytes(drive / "tree/sub/failing.exe"), Infected("F"));
  EXPECT_EQ(ReadFileBytes(drive / "tree/broken.exe"), Infected("B"));
  EXPECT_EQ(ReadFileBytes(drive / "tree/short.exe"), Infected("T"));
  // No working copies are left behind.
  for (const char* leftover : {"tree/good.exe.pgx0", "tree/broken.exe.pgx0", "tree/sub/failing.exe.pgx0"})
    EXPECT_FALSE(drive.Exists(leftover)) << leftover;

  // The log: one "path<TAB>word" line per file acted on, CR LF, 8-bit, and
  // the empty line written when it is closed.
  std::string log = drive.ReadFile("scan.log");
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
  std::multiset<std::string> lines;
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "a line without CR LF";
    lines.insert(log.substr(at, end - at));
    at = end + 2;
  }
  const std::multiset<std::string> wantLines = {
      "C:\\tree\\good.exe\tCleaned",       "C:\\tree\\100%s%n.exe\tCleaned",
      "C:\\tree\\sub\\dropped.exe\tDeleted", "C:\\tree\\asks.exe\tDeleted",
      "C:\\tree\\sub\\failing.exe\tCan't clean", "C:\\tree\\broken.exe\tCan't clean",
      "C:\\tree\\short.exe\tCan't clean",  ""};
  EXPECT_EQ(lines, wantLines);
  EXPECT_EQ(log.find('\n'), log.find("\r\n") + 1);
}

TEST_F(ScanDriverTest, RescansAreFollowedAndBounded) {
  Put("twice.exe", Infected("R2"));
  Put("forever.exe", Infected("E"));
  EXPECT_EQ(remover.ScanPath(u"C:\\twice.exe"), 0);
  // Two layers: scanned three times, then clean.
  int scansOfTwice = 0;
  for (auto& [marker, n] : Family::scans) scansOfTwice += n;
  EXPECT_EQ(scansOfTwice, 3);
  EXPECT_EQ(Family::cleans, 2);
  Family::scans.clear();
  Family::cleans = 0;
  EXPECT_EQ(remover.ScanPath(u"C:\\forever.exe"), 0);
  EXPECT_EQ(Family::cleans, REMOVER_MAX_RESCANS + 1);
  const auto final = Final();
  EXPECT_EQ(final.at(u"C:\\twice.exe"), FS_CLEANED);
  EXPECT_EQ(final.at(u"C:\\forever.exe"), FS_CANT_CLEAN);
}

// "Cleaned" is the family's check's word on the repaired file: a repair
// that answers success is followed by another look, so a second layer is
// found and removed, and a repair that leaves the infection in place ends
// "Can't clean" once the rescans run out.
TEST_F(ScanDriverTest, EveryRepairIsCheckedAgain) {
  Put("good.exe", Infected("C"));
  Put("layers.exe", Infected("L3"));
  Put("idle.exe", Infected("S"));
  auto scansOf = [&](const char16_t* path) {
    Family::scans.clear();
    Family::cleans = 0;
    remover.ScanPath(path);
    int n = 0;
    for (auto& [marker, count] : Family::scans) n += count;
    return std::make_pair(n, Family::cleans);
  };
  EXPECT_EQ(scansOf(u"C:\\good.exe"), std::make_pair(2, 1));
  EXPECT_EQ(scansOf(u"C:\\layers.exe"), std::make_pair(4, 3));
  EXPECT_EQ(scansOf(u"C:\\idle.exe"), std::make_pair(REMOVER_MAX_RESCANS + 1, REMOVER_MAX_RESCANS + 1));
  const auto final = Final();
  EXPECT_EQ(final.at(u"C:\\good.exe"), FS_CLEANED);
  EXPECT_EQ(final.at(u"C:\\layers.exe"), FS_CLEANED);
  EXPECT_EQ(final.at(u"C:\\idle.exe"), FS_CANT_CLEAN);
}

// A repair in several passes that cannot finish leaves the file as it was
// found, not half repaired under a "Can't clean" line.
TEST_F(ScanDriverTest, AnUnfinishedRepairInSeveralPassesPutsTheFileBack) {
  for (const char* mode : {"Q", "U0"}) {
    SCOPED_TRACE(mode);
    Put("layers.exe", Infected(mode));
    EXPECT_EQ(remover.ScanPath(u"C:\\layers.exe"), 0);
    EXPECT_EQ(remover.Descriptor->Status, FS_CANT_CLEAN);
    EXPECT_GE(Family::cleans, 2);
    EXPECT_EQ(ReadFileBytes(drive / "layers.exe"), Infected(mode));
    EXPECT_FALSE(drive.Exists("layers.exe.pgx0"));
    Family::cleans = 0;
  }
  // Without repairs (-noheal) nothing is written, back or otherwise.
  remover.NoHeal = true;
  Put("layers.exe", Infected("Q"));
  EXPECT_EQ(remover.ScanPath(u"C:\\layers.exe"), 0);
  EXPECT_EQ(Family::cleans, 0);
  EXPECT_EQ(ReadFileBytes(drive / "layers.exe"), Infected("Q"));
}

TEST_F(ScanDriverTest, ReadOnlyAttributeAndTimeSurviveCleaning) {
#if defined(_WIN32)
  GTEST_SKIP() << "host row: the file mode and time set through the Linux calls (chmod, utimes)";
#else
  Put("ro.exe", Infected("C"));
  const std::string host = drive / "ro.exe";
  ASSERT_EQ(::chmod(host.c_str(), 0444), 0);
  struct timeval times[2] = {{978307200, 0}, {978307200, 0}};  // 2001-01-01
  ASSERT_EQ(::utimes(host.c_str(), times), 0);
  EXPECT_EQ(remover.ScanPath(u"C:\\ro.exe"), 0);
  EXPECT_EQ(Final().at(u"C:\\ro.exe"), FS_CLEANED);
  struct stat st{};
  ASSERT_EQ(::stat(host.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u) << "read-only lost";
  EXPECT_EQ(st.st_mtime, 978307200);
  EXPECT_EQ(ReadFileBytes(host)[kMarkerAt], 0x90);
#endif
}

// Cleaning writes the repaired bytes into the file itself: owner, mode,
// extended attributes and every hard link keep going with it, also in a
// folder the user cannot write.
TEST_F(ScanDriverTest, CleaningKeepsTheFileItsOwnerModeAttributesAndLinks) {
#if defined(_WIN32)
  GTEST_SKIP() << "host row: owners, modes, extended attributes and hard links of the Linux host";
#else
  drive.MakeDir("Windows/Temp");
  Put("locked/app.exe", Infected("C"));
  const std::string host = drive / "locked/app.exe";
  const std::string link = drive / "other.exe";
  ASSERT_EQ(::link(host.c_str(), link.c_str()), 0);
  ASSERT_EQ(::chmod(host.c_str(), 0750), 0);
  const bool xattrs = ::setxattr(host.c_str(), "user.purgix.test", "kept", 4, 0) == 0;
  if (!xattrs) std::printf("extended attributes not supported here: not checked\n");
  uid_t owner = ::geteuid();
  if (owner == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(::chown(host.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    owner = nobody->pw_uid;
  } else {
    std::printf("not root: the owner stays the test's own user\n");
  }
  struct stat before{};
  ASSERT_EQ(::stat(host.c_str(), &before), 0);
  ASSERT_EQ(::chmod((drive / "locked").c_str(), 0555), 0);

  EXPECT_EQ(remover.ScanPath(u"C:\\locked\\app.exe"), 0);
  ::chmod((drive / "locked").c_str(), 0755);

  EXPECT_EQ(Final().at(u"C:\\locked\\app.exe"), FS_CLEANED);
  struct stat after{};
  ASSERT_EQ(::stat(host.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the same file, not a new one";
  EXPECT_EQ(after.st_mode & 07777, 0750u);
  EXPECT_EQ(after.st_uid, owner);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(after.st_nlink, 2u);
  if (xattrs) {
    char value[8] = {};
    EXPECT_EQ(::getxattr(host.c_str(), "user.purgix.test", value, sizeof value), 4);
    EXPECT_STREQ(value, "kept");
  }
  EXPECT_EQ(ReadFileBytes(host)[kMarkerAt], 0x90);
  EXPECT_EQ(ReadFileBytes(link), ReadFileBytes(host)) << "the other link is cleaned too";
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(drive / "locked")) names.insert(e.path().filename());
  EXPECT_EQ(names, std::set<std::string>{"app.exe"}) << "no working copy left";
  EXPECT_TRUE(std::filesystem::is_empty(drive / "Windows/Temp")) << "no scratch file left";
#endif
}

// A write-back that fails half-way puts the original bytes back and the
// file is reported as not cleaned.
TEST_F(ScanDriverTest, AFailedWriteBackRestoresTheOriginal) {
#if defined(_WIN32)
  GTEST_SKIP() << "host row: the failing write is made by the Linux file size limit (RLIMIT_FSIZE)";
#else
  const std::vector<uint8_t> infected = Infected("G");
  Put("grow.exe", infected);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  Family::growLimit = static_cast<int64_t>(infected.size()) + 0x1000;
  EXPECT_EQ(remover.ScanPath(u"C:\\grow.exe"), 0);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  Family::growLimit = 0;
  EXPECT_EQ(Family::cleans, 1);
  EXPECT_EQ(Final().at(u"C:\\grow.exe"), FS_CANT_CLEAN);
  EXPECT_EQ(ReadFileBytes(drive / "grow.exe"), infected);

  // Without the limit the same repair goes through.
  Put("grow2.exe", infected);
  EXPECT_EQ(remover.ScanPath(u"C:\\grow2.exe"), 0);
  EXPECT_EQ(Final().at(u"C:\\grow2.exe"), FS_CLEANED);
  EXPECT_EQ(ReadFileBytes(drive / "grow2.exe").size(), infected.size() + 0x4000);
#endif
}

TEST_F(ScanDriverTest, NoHealReportsAndTouchesNothing) {
  Put("a.exe", Infected("C"));
  Put("b.exe", Infected("D"));
  remover.NoHeal = true;
  ASSERT_EQ(remover.OpenLog(u"C:\\noheal.log"), 0);
  EXPECT_EQ(remover.ScanPath(u"C:\\a.exe"), 0);
  EXPECT_EQ(remover.ScanPath(u"C:\\b.exe"), 0);
  remover.CloseLog();
  EXPECT_EQ(Final().at(u"C:\\a.exe"), FS_INFECTED);
  EXPECT_EQ(Final().at(u"C:\\b.exe"), FS_INFECTED);
  EXPECT_EQ(Family::cleans, 0);
  EXPECT_EQ(ReadFileBytes(drive / "a.exe"), Infected("C"));
  EXPECT_EQ(ReadFileBytes(drive / "b.exe"), Infected("D"));
}

TEST_F(ScanDriverTest, WithoutACleanCallbackNothingIsCleaned) {
  Install(/*withClean=*/false);
  Put("a.exe", Infected("C"));
  Put("b.exe", Infected("D"));
  EXPECT_EQ(remover.ScanPath(u"C:\\a.exe"), 0);
  EXPECT_EQ(remover.ScanPath(u"C:\\b.exe"), 0);
  EXPECT_EQ(Final().at(u"C:\\a.exe"), FS_INFECTED_CANT_CLEAN);
  EXPECT_EQ(Final().at(u"C:\\b.exe"), FS_INFECTED_CANT_CLEAN);
  EXPECT_EQ(ReadFileBytes(drive / "a.exe"), Infected("C"));
  EXPECT_TRUE(drive.Exists("b.exe"));
}






}  // namespace

namespace {

TEST_F(ScanDriverTest, FailedDeleteIsNotReportedAsDeleted) {
  Put("held.exe", Infected("D"));
  // Another handle that does not share deletion keeps the file in place.
  TykBasFile holder;
  ASSERT_EQ(holder.Open(u"C:\\held.exe", TYK_OPEN_EXISTING, 2, 1, 0), 0);
  ASSERT_EQ(remover.OpenLog(u"C:\\d.log"), 0);
  EXPECT_EQ(remover.ScanPath(u"C:\\held.exe"), 0);
  remover.CloseLog();
  holder.Close();
  EXPECT_EQ(Final().at(u"C:\\held.exe"), FS_CANT_CLEAN);
  EXPECT_TRUE(drive.Exists("held.exe"));
  EXPECT_NE(drive.ReadFile("d.log").find("C:\\held.exe\tCan't clean\r\n"), std::string::npos);
}

// An infected file beside its case twin (a clean file whose name differs
// only in case, on this case-sensitive host): the infected one goes, the
// status and the log say so, and the twin keeps its bytes, mode and time.
TEST_F(ScanDriverTest, DeletingAFileBesideItsCaseTwinReportsItDeleted) {
#if defined(_WIN32)
  GTEST_SKIP() << "host row: two names that differ only in case in one Linux folder";
#else
  Put("twins/DN.DLL", Infected("D"));
  drive.WriteFile("twins/dn.dll", "clean twin");
  const std::string twin = drive.Path() + "/twins/dn.dll";
  ASSERT_EQ(chmod(twin.c_str(), 0640), 0);
  const timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimes(twin.c_str(), times), 0);
  ASSERT_EQ(remover.OpenLog(u"C:\\t.log"), 0);
  EXPECT_EQ(remover.ScanTarget(u"C:\\twins"), 0);
  remover.CloseLog();
  EXPECT_EQ(Final().at(u"C:\\twins\\DN.DLL"), FS_DELETED);
  EXPECT_FALSE(drive.Exists("twins/DN.DLL"));
  EXPECT_EQ(drive.ReadFile("twins/dn.dll"), "clean twin");
  struct stat st {};
  ASSERT_EQ(stat(twin.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_mtime, 1000000000);
  EXPECT_NE(drive.ReadFile("t.log").find("C:\\twins\\DN.DLL\tDeleted\r\n"), std::string::npos);
#endif
}

TEST_F(ScanDriverTest, UnopenableAndOverlongFiles) {
  ASSERT_EQ(remover.OpenLog(u"C:\\o.log"), 0);
  EXPECT_LT(remover.ScanPath(u"C:\\missing.exe"), 0);
  std::u16string longPath = u"C:\\" + std::u16string(300, u'n') + u".exe";
  EXPECT_EQ(remover.ScanPath(longPath.c_str()), RC_BAD_LENGTH);
  remover.CloseLog();
  const auto final = Final();
  EXPECT_EQ(final.at(u"C:\\missing.exe"), FS_CANT_OPEN);
  EXPECT_EQ(final.at(longPath), FS_CANT_OPEN);
  const std::string log = drive.ReadFile("o.log");
  EXPECT_NE(log.find("C:\\missing.exe (does not exist)\tCan't open\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(".exe\tCan't open\r\n", log.find("C:\\nnnn")), std::string::npos);
}

TEST_F(ScanDriverTest, ArchiveMembersAreNeverCleaned) {
  Install(true, RMF_SCAN_ARCHIVES);
  std::vector<uint8_t> member = Infected("C");
  TRarBuilder rar;
  rar.AddStored("inner.exe", TRarBytes(member.begin(), member.end()));
  Put("mail.rar", rar.Finish());
  const std::vector<uint8_t> before = ReadFileBytes(drive / "mail.rar");
  EXPECT_EQ(remover.ScanPath(u"C:\\mail.rar"), 0);
  EXPECT_EQ(Family::cleans, 0);
  EXPECT_EQ(ReadFileBytes(drive / "mail.rar"), before);
  EXPECT_EQ(Final().at(u"C:\\mail.rar\\inner.exe"), FS_INFECTED);
}

// An archive is no file the family judges: it never ends with a line of its
// own, whether none of its members is looked at, only clean ones are, or it
// cannot be read as an archive at all.
bool SkipExecutables(TRemoverEx*, const char16_t* name, uint64_t) {
  const std::u16string n(name);
  return n.size() < 4 || n.compare(n.size() - 4, 4, u".exe") != 0;
}

TEST_F(ScanDriverTest, AnArchiveGetsNoLineOfItsOwn) {
  TRemoverDescriptor d{};
  d.Size = sizeof d;
  d.Flags = RMF_SCAN_ARCHIVES;
  d.CheckFile = Family::CheckFile;
  d.Clean = Family::Clean;
  d.FilterArchiveMember = SkipExecutables;
  ASSERT_EQ(remover.InstallDescriptor(&d), 0);
  const std::vector<uint8_t> infected = Infected("C");
  TRarBuilder skipped;
  skipped.AddStored("setup.exe", TRarBytes(infected.begin(), infected.end()));
  Put("skipped.rar", skipped.Finish());
  TRarBuilder empty;
  Put("empty.rar", empty.Finish());
  TRarBuilder looked;
  looked.AddStored("notes.txt", TRarBytes{'h', 'i'});
  Put("looked.rar", looked.Finish());
  Put("damaged.rar", {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00, 0x01});
  ASSERT_EQ(remover.OpenLog(u"C:\\scan.log"), 0);
  for (const char16_t* path : {u"C:\\skipped.rar", u"C:\\empty.rar", u"C:\\looked.rar", u"C:\\damaged.rar"})
    EXPECT_EQ(remover.ScanPath(path), 0);
  remover.CloseLog();
  for (const TRecordedLine& line : ui.Finished) {
    const bool archive = line.Text.size() >= 4 && line.Text.compare(line.Text.size() - 4, 4, u".rar") == 0;
    EXPECT_FALSE(archive && line.Status != FS_NONE)
        << std::string(line.Text.begin(), line.Text.end()) << " ended with status " << line.Status;
  }
  // The one member looked at gets its line, finished as the family judged it.
  ASSERT_FALSE(ui.Finished.empty());
  bool memberLine = false;
  for (const TRecordedLine& line : ui.Finished)
    memberLine |= line.Text == u"C:\\looked.rar\\notes.txt" && line.Status == FS_OK;
  EXPECT_TRUE(memberLine);
  EXPECT_EQ(Family::cleans, 0);
  EXPECT_EQ(drive.ReadFile("scan.log"), "\r\n");
}

}  // namespace

namespace {

TEST_F(ScanDriverTest, OverlongPathsGetAStatusAndTheWalkGoesOn) {
  std::string deep = "d";
  while (deep.size() < 300) deep += "/" + std::string(40, 'n');
  Put(deep + "/x.exe", Infected("C"));
  Put("z.exe", Infected("C"));
  EXPECT_EQ(remover.ScanTarget(u"C:\\"), 0);
  EXPECT_EQ(Final().at(u"C:\\z.exe"), FS_CLEANED);
  bool sawCantOpen = false;
  for (const TRecordedLine& l : ui.FinalLines()) sawCantOpen |= l.Status == FS_CANT_OPEN;
  EXPECT_TRUE(sawCantOpen);
  EXPECT_EQ(ReadFileBytes(drive / (deep + "/x.exe")), Infected("C"));
}

TEST_F(ScanDriverTest, LinksAreNotFollowed) {
#if defined(_WIN32)
  GTEST_SKIP() << "host row: symbolic links in the Linux folder behind the drive";
#else
  Put("real/a.exe", Infected("C"));
  drive.MakeLink("real/loop", ".");
  drive.MakeLink("real/up", "..");
  EXPECT_EQ(remover.ScanTarget(u"C:\\real"), 0);
  EXPECT_EQ(Family::cleans, 1);
  EXPECT_TRUE(ui.FinalLines().size() == 1) << "links inside the drive are walked where they lead, silently";
#endif
}

// A link out of the drive (a Wine prefix's Downloads, say) is not followed,
// but it is not passed over in silence either: it gets its own "Can't open"
// line and log entry, with the reason the front end gives for it.
TEST_F(ScanDriverTest, LinksOutOfTheDriveAreSaid) {
#if defined(_WIN32)
  GTEST_SKIP() << "host row: symbolic links in the Linux folder behind the drive";
#else
  TTempFolder home;
  home.WriteFile("Downloads/tool.exe", AsText(Infected("C")));
  Put("users/me/notes.exe", Infected("C"));
  drive.MakeLink("users/me/Downloads", home / "Downloads");
  drive.MakeLink("users/me/gone", home / "nothing");
  ASSERT_EQ(remover.OpenLog(u"C:\\run.log"), 0);
  EXPECT_EQ(remover.ScanTarget(u"C:\\users"), 0);
  const TUnfollowedLinkQuery previous = SetUnfollowedLinkQuery([](const char16_t* path, std::u16string* reason) {
    *reason = u"why";
    return std::u16string(path).find(u"Downloads") != std::u16string::npos;
  });
  EXPECT_LT(remover.ScanTarget(u"C:\\users\\me\\Downloads"), 0) << "a named target that cannot be opened";
  SetUnfollowedLinkQuery(previous);
  remover.CloseLog();
  const auto final = Final();
  EXPECT_EQ(final.at(u"C:\\users\\me\\notes.exe"), FS_CLEANED);
  EXPECT_EQ(final.at(u"C:\\users\\me\\Downloads"), FS_CANT_OPEN);
  EXPECT_EQ(final.at(u"C:\\users\\me\\gone"), FS_CANT_OPEN);
  EXPECT_EQ(final.at(u"C:\\users\\me\\Downloads (why)"), FS_CANT_OPEN);
  EXPECT_EQ(Family::cleans, 1);
  EXPECT_EQ(home.ReadFile("Downloads/tool.exe"), AsText(Infected("C"))) << "nothing outside the drive is touched";
  const std::string log = drive.ReadFile("run.log");
  EXPECT_NE(log.find("C:\\users\\me\\Downloads (why)\tCan't open\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("C:\\users\\me\\gone\tCan't open\r\n"), std::string::npos) << log;
#endif
}

// What the query refuses is never entered or opened, whatever the host lets
// through: a drive's root (Wine's drive for the host's root) and a folder or
// a file named as targets each get their line with the reason; a refused
// drive lets the list of targets go on, a refused named path ends it as a
// target that cannot be opened does.
TEST_F(ScanDriverTest, WhatTheQueryRefusesIsSaidAndNotScanned) {
  Put("Data/a.exe", Infected("C"));
  Put("Keep/b.exe", Infected("C"));
  Put("Keep/c.exe", Infected("C"));
  static const std::set<std::u16string> kRefused = {u"C:\\", u"C:\\Data", u"C:\\Keep\\c.exe"};
  const TUnfollowedLinkQuery previous = SetUnfollowedLinkQuery([](const char16_t* path, std::u16string* reason) {
    if (!kRefused.count(path)) return false;
    *reason = u"refused";
    return true;
  });
  ASSERT_EQ(remover.OpenLog(u"C:\\Keep\\run.log"), 0);
  EXPECT_EQ(remover.ScanTarget(u"<all>"), 0);
  EXPECT_EQ(remover.ScanTarget(u"C:"), 0);
  EXPECT_LT(remover.ScanTarget(u"C:\\Data"), 0);
  EXPECT_LT(remover.ScanTarget(u"C:\\Keep\\c.exe"), 0);
  EXPECT_EQ(remover.ScanTarget(u"C:\\Keep"), 0) << "a folder the query lets through is walked";
  SetUnfollowedLinkQuery(previous);
  remover.CloseLog();
  EXPECT_EQ(Family::cleans, 2) << "C:\\Data is never walked";
  EXPECT_EQ(drive.ReadFile("Data/a.exe"), AsText(Infected("C")));
  std::vector<std::pair<std::u16string, int32_t>> got;
  for (const TRecordedLine& line : ui.FinalLines()) got.emplace_back(line.Text, line.Status);
  const std::vector<std::pair<std::u16string, int32_t>> want = {
      {u"C:\\ (refused)", FS_CANT_OPEN}, {u"C:\\ (refused)", FS_CANT_OPEN}, {u"C:\\Data (refused)", FS_CANT_OPEN},
      {u"C:\\Keep\\c.exe (refused)", FS_CANT_OPEN}, {u"C:\\Keep\\b.exe", FS_CLEANED},
      {u"C:\\Keep\\c.exe", FS_CLEANED}};
  EXPECT_EQ(got, want);
  const std::string log = drive.ReadFile("Keep/run.log");
  EXPECT_NE(log.find("C:\\Data (refused)\tCan't open\r\n"), std::string::npos) << log;
}

// Nothing hides from the walk: names Windows tools cannot spell are scanned
// (and cleaned) under their Windows form, and a pipe gets a "Can't open" line.
TEST_F(ScanDriverTest, OddNamesAndPipesAreNotSkipped) {
#if defined(_WIN32)
  GTEST_SKIP() << "host row: host names Windows cannot spell, and a Linux pipe";
#else
  Put("odd/bad:name.exe", Infected("C"));
  Put("odd/latin\xE9.exe", Infected("C"));
  ASSERT_EQ(::mkfifo((drive / "odd/pipe").c_str(), 0666), 0);
  EXPECT_EQ(remover.ScanTarget(u"C:\\odd"), 0);
  EXPECT_EQ(Family::cleans, 2);
  const auto final = Final();
  EXPECT_EQ(final.at(u"C:\\odd\\bad\uF03Aname.exe"), FS_CLEANED);
  EXPECT_EQ(final.at(u"C:\\odd\\latin\uF1E9.exe"), FS_CLEANED);
  EXPECT_EQ(final.at(u"C:\\odd\\pipe"), FS_CANT_OPEN);
  EXPECT_EQ(ReadFileBytes(drive / "odd/bad:name.exe")[kMarkerAt], 0x90);
#endif
}

// Entries that go while their folder is walked (a family's repair, another
// program) are skipped without a line: the walk opens the names of one
// listing, and a name gone since is no file to report.
struct TGoneCase {
  const char* Name;
  std::vector<std::string> RemovedByFirstCheck;
  std::set<std::u16string> Scanned;
};

struct GoneFamily {
  static inline const TTempFolder* drive = nullptr;
  static inline std::vector<std::string> remove;
  static inline std::vector<std::u16string> scanned;
  static void CheckFile(TRemoverEx* remover, TRemoverDescriptor*) {
    scanned.push_back(remover->Path);
    for (const std::string& rel : remove) EXPECT_EQ(unlink((*drive / rel).c_str()), 0) << rel;
    remove.clear();
  }
};

TEST_F(ScanDriverTest, EntriesGoneSinceTheListingAreSkippedWithoutALine) {
  const TGoneCase cases[] = {
      {"nothing goes", {}, {u"a.exe", u"b.exe", u"c.exe", u"d.exe", u"sub\\e.exe"}},
      {"a later entry goes", {"c.exe"}, {u"a.exe", u"b.exe", u"d.exe", u"sub\\e.exe"}},
      {"the folder is emptied", {"b.exe", "c.exe", "d.exe", "sub/e.exe"}, {u"a.exe"}},
  };
  int n = 0;
  for (const TGoneCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string folder = "gone" + std::to_string(n++);
    for (const char* name : {"a.exe", "b.exe", "c.exe", "d.exe", "sub/e.exe"}) Put(folder + "/" + name, BuildSimpleExe());
    TRemoverDescriptor d{};
    d.Size = sizeof d;
    d.CheckFile = GoneFamily::CheckFile;
    ASSERT_EQ(remover.InstallDescriptor(&d), 0);
    GoneFamily::drive = &drive;
    GoneFamily::scanned.clear();
    GoneFamily::remove.clear();
    for (const std::string& rel : c.RemovedByFirstCheck) GoneFamily::remove.push_back(folder + "/" + rel);
    ui.Finished.clear();
    std::u16string target = u"C:\\";
    for (char ch : folder) target += static_cast<char16_t>(ch);
    ASSERT_EQ(remover.OpenLog(u"C:\\gone.log"), 0);
    EXPECT_EQ(remover.ScanTarget(target.c_str()), 0);
    remover.CloseLog();
    std::set<std::u16string> scanned;
    for (const std::u16string& path : GoneFamily::scanned) {
      ASSERT_EQ(path.substr(0, target.size() + 1), target + u"\\");
      EXPECT_TRUE(scanned.insert(path.substr(target.size() + 1)).second) << "scanned twice";
    }
    EXPECT_EQ(scanned, c.Scanned);
    EXPECT_TRUE(ui.FinalLines().empty());
    EXPECT_EQ(drive.ReadFile("gone.log").find("Can't open"), std::string::npos);
  }
}

// The open log is skipped by the walk, not listed as "Can't open".
TEST_F(ScanDriverTest, TheOpenLogIsSkipped) {
  Put("logs/a.exe", Infected("C"));
  ASSERT_EQ(remover.OpenLog(u"c:\\LOGS\\run.log"), 0);
  EXPECT_EQ(remover.ScanTarget(u"C:\\logs"), 0);
  remover.CloseLog();
  const auto final = Final();
  EXPECT_EQ(final.count(u"C:\\logs\\run.log"), 0u);
  EXPECT_EQ(final.at(u"C:\\logs\\a.exe"), FS_CLEANED);
  EXPECT_EQ(drive.ReadFile("logs/run.log"), "C:\\logs\\a.exe\tCleaned\r\n\r\n");
}

TEST_F(ScanDriverTest, StopEndsTheWalk) {
  for (int i = 0; i < 5; ++i) Put("many/f" + std::to_string(i) + ".exe", Infected("C"));
  ui.StopAfterPolls = 2;
  EXPECT_EQ(remover.ScanTarget(u"C:\\many"), 0);
  EXPECT_LE(Family::cleans, 2);
}

TEST_F(ScanDriverTest, SkipFilesInAnyCase) {
  Put("pagefile.sys", Infected("C"));
  remover.SkipFiles = new char16_t[32];
  WideCopy(remover.SkipFiles, 32, u"c:\\PAGEFILE.SYS");
  EXPECT_EQ(remover.ScanTarget(u"C:\\"), 0);
  EXPECT_EQ(Family::cleans, 0);
  EXPECT_EQ(ui.Begun, 0);
}

TEST_F(ScanDriverTest, TargetsThatFailAndThoseThatGoOn) {
  // An image without size: no machine can be made for it, so its emulation
  // fails and the file is Corrupt.
  std::vector<uint8_t> unmappable = Infected("M");
  const size_t sizeOfImage = 0x80 + 24 + 56;
  for (size_t i = 0; i < 4; ++i) unmappable[sizeOfImage + i] = 0;
  Put("x.exe", unmappable);
  ASSERT_EQ(remover.OpenLog(u"C:\\t.log"), 0);
  // A missing folder: a "Can't open" line, and the caller goes on.
  EXPECT_EQ(remover.ScanTarget(u"C:\\no such folder"), 0);
  // A file target whose scan fails returns the failure (the list ends).
  EXPECT_LT(remover.ScanTarget(u"C:\\x.exe"), 0);
  remover.CloseLog();
  const auto final = Final();
  EXPECT_EQ(final.at(u"C:\\no such folder"), FS_CANT_OPEN);
  EXPECT_EQ(final.at(u"C:\\x.exe"), FS_CORRUPT);
  EXPECT_NE(drive.ReadFile("t.log").find("C:\\x.exe\tCorrupt\r\n"), std::string::npos);
  // Said with its reason on every host, whatever the file system's search
  // answered for a name it did not find.
  EXPECT_NE(drive.ReadFile("t.log").find("C:\\no such folder (does not exist)\tCan't open\r\n"), std::string::npos);
}

// A drive that is not there is said, like a file that is not; an empty
// folder or drive is simply empty.
TEST_F(ScanDriverTest, WhatCannotBeReadIsSaidWhatIsEmptyIsNot) {
  TTempFolder emptyDrive;
  TDriveMapGuard both{{{'C', drive.Path()}, {'E', emptyDrive.Path()}}};
  drive.MakeDir("empty");
  Put("Temp/a.exe", Infected("C"));
  ASSERT_EQ(remover.OpenLog(u"C:\\u.log"), 0);
  for (const char16_t* target : {u"D:\\", u"q:", u"C:\\empty", u"E:\\", u"C:\\Temp"})
    EXPECT_EQ(remover.ScanTarget(target), 0) << "the list of targets goes on";
  remover.CloseLog();
  const std::map<std::u16string, int32_t> want = {
      {u"D:\\", FS_CANT_OPEN}, {u"q:\\", FS_CANT_OPEN}, {u"C:\\Temp\\a.exe", FS_CLEANED}};
  EXPECT_EQ(Final(), want);
  const std::string log = drive.ReadFile("u.log");
  EXPECT_NE(log.find("D:\\\tCan't open\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("q:\\\tCan't open\r\n"), std::string::npos) << log;
}


TEST_F(ScanDriverTest, FolderWalkAndTargetForms) {
  Put("Temp/a.exe", Infected("C"));
  Put("Temp/deep/b.exe", Infected("C"));
  // A target with a trailing backslash and double quote is the folder.
  EXPECT_EQ(remover.ScanTarget(u"C:\\Temp\\\""), 0);
  EXPECT_EQ(Family::cleans, 2);
  EXPECT_EQ(Final().at(u"C:\\Temp\\deep\\b.exe"), FS_CLEANED);
  EXPECT_NE(std::find(ui.Folders.begin(), ui.Folders.end(), u"C:\\Temp\\deep\\"), ui.Folders.end());
  // A drive letter is its root; <all> walks every mapped drive.
  Family::cleans = 0;
  Put("Temp/c.exe", Infected("C"));
  EXPECT_EQ(remover.ScanTarget(u"c:"), 0);
  EXPECT_EQ(Family::cleans, 1);
  Put("Temp/d.exe", Infected("C"));
  EXPECT_EQ(remover.ScanTarget(u"<ALL>"), 0);
  EXPECT_EQ(Family::cleans, 2);
}

}  // namespace

namespace {

TEST_F(ScanDriverTest, LogIsAppendedAsEightBitTextWithCrLf) {
  drive.WriteFile("run.log", "earlier\r\n");
  ASSERT_EQ(remover.OpenLog(u"C:\\run.log"), 0);
  remover.LogPrintf(u"Log from Purgix (%s)\n\n", u"Win32/Virut");
  remover.LogStatusLine(u"C:\\caf\u00e9 100%s.exe", u"Cleaned");
  // Characters beyond the 8-bit range are '?', never their low byte (which
  // could be a zero byte or another character).
  remover.LogStatusLine(u"C:\\\U0001F600\u0100\u0141\uF03A.exe", u"Deleted");
  // C1 controls too: a reader taking 0x85 for a line end would see a
  // forged line after it; U+00A0, just past them, is kept.
  remover.LogStatusLine(u"C:\\a\u0080b\u0085C:\\x.exe\u009B\u009F\u00A0.exe", u"OK");
  remover.CloseLog();
  const std::string expected =
      "earlier\r\nLog from Purgix (Win32/Virut)\r\n\r\nC:\\caf\xe9 100%s.exe\tCleaned\r\n"
      "C:\\?????.exe\tDeleted\r\nC:\\a?b?C:\\x.exe??\xa0.exe\tOK\r\n\r\n";
  EXPECT_EQ(drive.ReadFile("run.log"), expected);
  // Without a log nothing is written and nothing fails.
  remover.LogPrintf(u"%s\n", u"x");
  remover.CloseLog();
}

}  // namespace
