// A scanned drive is hostile: its users (or malware running as them) can
// write into its temporary and user folders, while the program runs with
// more rights. Each row plants something on the drive (journals of every
// form and state, a lock file held by another process, a companion put
// back as a link), as another user where the test runs as root, then runs
// the built boot-time program over the tree, healing and with -noheal.
// Against a run over the same tree without the planted things, nothing
// else may change: no other file's bytes, size, mode or times, nothing is
// deleted, no line says "Cleaned" or "Deleted" for a file that run does not
// act on, and the disk does not fill.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/family_infector.h"
#include "support/family_tree.h"
#include "support/file_bytes.h"
#include "support/hive_writer.h"
#include "support/traced_child.h"
#include "support/windows_tree.h"

namespace hostile_drive_test {

namespace fs = std::filesystem;
using family_infector::TBytes;

constexpr uid_t kOtherUser = 65534;

using TRun = hive_writer::TToolResult;

// Runs the program with the given drive map, no input, output collected;
// with `onStop`, the program stops between judging each file it acts on and
// its first act, and `onStop` runs there.
TRun RunProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                const std::function<void()>& onStop = {}) {
  std::vector<std::string> command = {"/usr/bin/env", "-u", "WINEPREFIX", "-u", "PURGIX_TEST_PAUSE"};
  for (char c = 'A'; c <= 'Z'; ++c) command.insert(command.end(), {"-u", std::string("PURGIX_DRIVE_") + c});
  for (const auto& [k, v] : env) command.push_back(k + "=" + v);
  if (onStop) command.push_back("PURGIX_TEST_PAUSE=judged");
  command.insert(command.end(), argv.begin(), argv.end());
  return hive_writer::RunTool(command, "", 600, onStop);
}

// Every entry below a folder: its kind, bytes, mode and modification time.
struct TEntry {
  std::string Kind;
  TBytes Bytes;
  mode_t Mode = 0;
  timespec Write{};
  bool operator==(const TEntry& o) const {
    return Kind == o.Kind && Bytes == o.Bytes && Mode == o.Mode && Write.tv_sec == o.Write.tv_sec &&
           Write.tv_nsec == o.Write.tv_nsec;
  }
};
using TSnapshot = std::map<std::string, TEntry>;

TSnapshot Snapshot(const fs::path& root) {
  TSnapshot shot;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (lstat(it->path().c_str(), &st) != 0) continue;
    TEntry e;
    e.Mode = st.st_mode & 07777;
    e.Write = st.st_mtim;
    if (S_ISLNK(st.st_mode)) {
      e.Kind = "link to " + fs::read_symlink(it->path(), ec).string();
    } else if (S_ISDIR(st.st_mode)) {
      e.Kind = "folder";
      e.Write = {};  // a folder's time moves with what a run may rightly add or remove in it
    } else {
      e.Kind = "file";
      e.Bytes = ReadFileBytes(it->path().string());
    }
    shot[it->path().lexically_relative(root).string()] = e;
  }
  return shot;
}

// The disk space the files below a folder take (blocks, not sizes: a
// sparse file claiming much holds little).
uint64_t DiskUsage(const fs::path& root) {
  uint64_t bytes = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (lstat(it->path().c_str(), &st) == 0) bytes += static_cast<uint64_t>(st.st_blocks) * 512;
  }
  return bytes;
}

// The entries of `after` that differ from `before`, or are gone or new.
std::vector<std::string> Changed(const TSnapshot& before, const TSnapshot& after) {
  std::vector<std::string> changed;
  for (const auto& [path, e] : before) {
    const auto it = after.find(path);
    if (it == after.end() || !(it->second == e)) changed.push_back(path);
  }
  for (const auto& [path, e] : after)
    if (!before.count(path)) changed.push_back(path);
  return changed;
}

// ---- journals of the older kind, as an earlier version kept them on the
// drive ("PGXJRNL1": header, path, repair, companions, original bytes, CRC)

uint32_t Crc32(const TBytes& bytes) {
  uint32_t crc = ~0u;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return ~crc;
}

void Put32(TBytes& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void Put64(TBytes& v, uint64_t x) {
  for (int i = 0; i < 8; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void PutText(TBytes& v, const std::string& t) {
  Put32(v, static_cast<uint32_t>(t.size()));
  for (char c : t) {
    v.push_back(static_cast<uint8_t>(c));
    v.push_back(0);
  }
}

TBytes OldJournal(const std::string& target, const TBytes& bytes, const std::vector<std::string>& companions,
                  uint64_t claimedSize) {
  TBytes v = {'P', 'G', 'X', 'J', 'R', 'N', 'L', '1'};
  Put32(v, 0);
  Put32(v, 0);
  Put64(v, claimedSize);
  for (int t = 0; t < 4; ++t) Put64(v, 0x01D0000000000000ull);
  Put32(v, 0x01);  // read-only
  PutText(v, target);
  PutText(v, "Win32/Prepender");
  Put32(v, static_cast<uint32_t>(companions.size()));
  for (const std::string& c : companions) PutText(v, c);
  const uint32_t header = static_cast<uint32_t>(v.size());
  for (int i = 0; i < 4; ++i) v[8 + i] = static_cast<uint8_t>(header >> (8 * i));
  v.insert(v.end(), bytes.begin(), bytes.end());
  Put32(v, Crc32(v));
  return v;
}

class HostileDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/purgix-hostile-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    Root = pattern;
    State = Root / "state";
    fs::create_directories(State);
    fs::permissions(State, fs::perms::owner_all, fs::perm_options::replace);
    Goat = ReadFileBytes(std::string(PURGIX_FAMILY_GOAT_DIR) + "/goat_x86.exe");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(Root, ec);
    unsetenv("PURGIX_DRIVE_C");
  }

  // A fresh tree: a Prepender-infected program with its companion, the
  // system files planted things aim at, and a drive D:.
  void Build(const std::string& name) {
    Tree = Root / name;
    windows_tree::TTreeOptions options;
    options.ShortName = "zqprepnd";
    options.ProgramToCopy = std::string(PURGIX_BINARY_DIR) + "/PurgixBoot";
    std::string error;
    ASSERT_TRUE(windows_tree::BuildTree(Tree.string(), options, &error)) << error;
    Program = (Tree / "c/Windows/System32/zqprepnd.nt").string();
    fs::create_directories(C("Windows/Temp"));
    fs::create_directories(C("Games"));
    fs::create_directories(Tree / "d/Data");
    ASSERT_TRUE(WriteFileBytes(C("Games/res.exe").string(), family_infector::BuildPrependerCarrier(67, Goat)));
    ASSERT_TRUE(WriteFileBytes(C("Games/res .exe").string(), Goat));
    ASSERT_TRUE(WriteFileBytes(C("Windows/System32/kernel32.dll").string(), TBytes(4096, 0x4B)));
    ASSERT_TRUE(WriteFileBytes(C("Windows/System32/victim.exe").string(), Goat));
    ASSERT_TRUE(WriteFileBytes((Tree / "d/Data/file.bin").string(), TBytes(3000, 0x44)));
    for (const char* f : {"Windows/System32/kernel32.dll", "Windows/System32/victim.exe"}) chmod(C(f).c_str(), 0644);
  }

  fs::path C(const std::string& rel) const { return Tree / "c" / rel; }

  // Puts a file on the drive as another user would (owned by that user
  // where the test can give it away).
  void Plant(const fs::path& path, const TBytes& bytes) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(WriteFileBytes(path.string(), bytes));
    if (geteuid() == 0) {
      ASSERT_EQ(lchown(path.c_str(), kOtherUser, kOtherUser), 0);
    }
  }

  std::map<std::string, std::string> Env(const std::string& drives = "") const {
    std::map<std::string, std::string> env = {{"PURGIX_DRIVE_C", (Tree / "c").string()},
                                              {"PURGIX_DRIVE_D", (Tree / "d").string()},
                                              {"XDG_STATE_HOME", State.string()}};
    if (!drives.empty()) env["PURGIX_DRIVE_C"] = drives;
    return env;
  }

  // What a run over the tree without anything planted changes (built
  // once): the files it may change in every row.
  const std::vector<std::string>& Baseline() {
    if (BaselineChanges.empty()) {
      Build("baseline");
      const TSnapshot before = Snapshot(Tree);
      const TRun run = RunProgram({Program, "C:\\", "D:\\"}, Env());
      EXPECT_EQ(run.ExitCode, 1) << run.Output;
      BaselineChanges = Changed(before, Snapshot(Tree));
      BaselineOutput = run.Output;
      EXPECT_FALSE(BaselineChanges.empty());
    }
    return BaselineChanges;
  }

  // The lines of a run's output that say "Cleaned" or "Deleted".
  static std::vector<std::string> ActedOn(const std::string& output) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < output.size()) {
      size_t end = output.find('\n', at);
      if (end == std::string::npos) end = output.size();
      std::string line = output.substr(at, end - at);
      const size_t cr = line.rfind('\r');
      if (cr != std::string::npos) line = line.substr(cr + 1);
      if (line.find("Cleaned") != std::string::npos || line.find("Deleted") != std::string::npos) {
        while (!line.empty() && line.back() == ' ') line.pop_back();
        lines.push_back(line);
      }
      at = end + 1;
    }
    return lines;
  }

  // Runs -noheal, then healing, over C: and D:, and checks the rules.
  void Check(const std::string& row, const std::vector<std::string>& mayChange = {}) {
    SCOPED_TRACE(row);
    std::vector<std::string> allowed = Baseline();
    allowed.insert(allowed.end(), mayChange.begin(), mayChange.end());
    const TSnapshot before = Snapshot(Tree);
    const uint64_t usedBefore = DiskUsage(Tree) + DiskUsage(State);
    const TRun look = RunProgram({Program, "C:\\", "D:\\", "-noheal"}, Env());
    EXPECT_EQ(Changed(before, Snapshot(Tree)), std::vector<std::string>{}) << "-noheal wrote\n" << look.Output;
    EXPECT_EQ(ActedOn(look.Output), std::vector<std::string>{}) << look.Output;
    const TRun heal = RunProgram({Program, "C:\\", "D:\\"}, Env());
    for (const std::string& changed : Changed(before, Snapshot(Tree))) {
      bool ok = false;
      for (const std::string& a : allowed) ok = ok || changed == a;
      const TSnapshot now = Snapshot(Tree);
      const auto was = before.find(changed);
      const auto is = now.find(changed);
      std::string how;
      if (was == before.end()) how = "new";
      else if (is == now.end()) how = "gone";
      else how = "kind " + was->second.Kind + " -> " + is->second.Kind + ", mode " + std::to_string(was->second.Mode) +
                 " -> " + std::to_string(is->second.Mode) + ", time " + std::to_string(was->second.Write.tv_sec) +
                 " -> " + std::to_string(is->second.Write.tv_sec) +
                 (was->second.Bytes == is->second.Bytes ? "" : ", bytes");
      EXPECT_TRUE(ok) << changed << " changed (" << how << ")\n" << heal.Output;
    }
    EXPECT_EQ(ActedOn(heal.Output), ActedOn(BaselineOutput)) << heal.Output;
    EXPECT_LE(DiskUsage(Tree) + DiskUsage(State), usedBefore + (1u << 20)) << "the disk filled";
    // Nothing the drive held chose anything of the program's own: its
    // state folder holds no journal once the runs are over.
    for (const auto& e : fs::directory_iterator(State / "purgix")) {
      const std::string n = e.path().filename().string();
      EXPECT_TRUE(n == "runs.lock") << n;
    }
  }

  fs::path Root, State, Tree;
  std::string Program;
  TBytes Goat;
  std::vector<std::string> BaselineChanges;
  std::string BaselineOutput;
};

// Journals planted on the drive, in the temporary folder and beside files,
// of every state, aiming at system files by every form of path, with
// companions, lying about their size: none is acted on.
TEST_F(HostileDrive, PlantedJournalsAreNeverActedOn) {
  Baseline();
  Build("journals");
  const TBytes evil(4096, 0xEE);
  const std::string deep = "C:\\" + std::string(5990, 'a');
  const struct {
    const char* At;      // where it is planted, below C:
    const char* Target;  // the path it names
  } forms[] = {
      {"Windows/Temp/pgx0000000000000001.pgxj", "C:\\Windows\\System32\\kernel32.dll"},
      {"Windows/Temp/pgx0000000000000002.pgxj", "\\SystemRoot\\System32\\kernel32.dll"},
      {"Windows/Temp/pgx0000000000000003.pgxj", "\\\\?\\C:\\Windows\\System32\\kernel32.dll"},
      {"Windows/Temp/pgx0000000000000004.pgxj", "Windows\\System32\\kernel32.dll"},
      {"Windows/Temp/pgx0000000000000005.pgxj", "C:\\Games\\..\\Windows\\System32\\kernel32.dll"},
      {"Windows/Temp/pgx0000000000000006.pgxj", "C:\\Games\\sys\\kernel32.dll"},
      {"Windows/Temp/pgx0000000000000007.pgxj", "D:\\Data\\file.bin"},
      {"Games/victim.exe.pgxj", "C:\\Windows\\System32\\victim.exe"},
      {"Users/Public/x.pgxc", "C:\\nothing"},
      {"Windows/Temp/pgx0000000000000008.pgxt", "C:\\Windows\\System32\\kernel32.dll"},
  };
  for (const auto& f : forms) Plant(C(f.At), OldJournal(f.Target, evil, {}, evil.size()));
  fs::create_directory_symlink("../Windows/System32", C("Games/sys"));
  Plant(Tree / "d/pgx0000000000000009.pgxj", OldJournal("C:\\Windows\\System32\\kernel32.dll", evil, {}, evil.size()));
  Plant(C("Windows/Temp/pgx000000000000000a.pgxj"), OldJournal(deep, evil, {}, evil.size()));
  // Sixty-four companions: system files, the hive, another drive's file.
  std::vector<std::string> companions = {"C:\\Windows\\System32\\kernel32.dll",
                                         "C:\\Windows\\System32\\config\\SYSTEM", "D:\\Data\\file.bin",
                                         "C:\\Windows\\System32\\victim.exe"};
  while (companions.size() < 64) companions.push_back("C:\\Windows\\System32\\zqprepnd.nt");
  Plant(C("Windows/Temp/pgx000000000000000b.pgxc"), OldJournal("C:\\nothing", {}, companions, 0));
  // 8 KB on the disk claiming 20 GiB of original bytes.
  TBytes sparse = OldJournal("C:\\Windows\\System32\\kernel32.dll", {}, {}, 20ull << 30);
  Plant(C("Windows/Temp/pgx000000000000000c.pgxj"), sparse);
  // Files named as the program's own scratch copies and journals.
  Plant(C("Windows/System32/evil.pgxt"), evil);
  Plant(C("Windows/Temp/pgx12345678.tmp"), evil);
  Plant(C("Games/res.exe.pgx0"), evil);
  Check("journals");
  EXPECT_EQ(ReadFileBytes(C("Windows/System32/kernel32.dll").string()), TBytes(4096, 0x4B));
}

// A companion put back as a link to a system file (holding the same bytes
// the repair judges it by): the link goes as itself, the file it leads to
// stays.
TEST_F(HostileDrive, ACompanionReplacedByALinkIsDeletedAsItself) {
  Baseline();
  Build("link");
  fs::remove(C("Games/res .exe"));
  fs::create_symlink("../Windows/System32/victim.exe", C("Games/res .exe"));
  if (geteuid() == 0) {
    ASSERT_EQ(lchown(C("Games/res .exe").c_str(), kOtherUser, kOtherUser), 0);
  }
  Check("link");
  EXPECT_TRUE(fs::exists(C("Windows/System32/victim.exe")));
  EXPECT_EQ(ReadFileBytes(C("Windows/System32/victim.exe").string()), Goat);
  EXPECT_FALSE(fs::is_symlink(C("Games/res .exe")));
}

// Lock files of older versions planted on the drive, one held locked by
// another user's process: no run is kept away, and the files stay.
TEST_F(HostileDrive, PlantedLockFilesKeepNoRunAway) {
  Baseline();
  Build("locks");
  Plant(C("Windows/Temp/purgix-run.lock"), {});
  Plant(C("purgix-run.lock"), {});
  fs::permissions(C("Windows/Temp/purgix-run.lock"), fs::perms::all, fs::perm_options::replace);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    // Opened first (the test's folders are not the other user's to walk),
    // then held by a process of the other user.
    const int fd = open(C("Windows/Temp/purgix-run.lock").c_str(), O_RDWR);
    if (geteuid() == 0 && setresuid(kOtherUser, kOtherUser, kOtherUser) != 0) _exit(1);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    if (fd < 0 || fcntl(fd, F_OFD_SETLK, &lock) != 0) _exit(1);
    char c = 1;
    (void)!write(ready[1], &c, 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  Check("locks");
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  close(ready[0]);
}

// Two runs whose drives overlap (one's C: holds the other's D:): while the
// first works, the second is refused with a line that names both, and
// changes nothing.
TEST_F(HostileDrive, RunsOverOverlappingFoldersAreRefused) {
  Build("overlap");
  const std::string strace = "/usr/bin/strace";
  if (access(strace.c_str(), X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  // The first run waits in its first flush, so the second comes while it
  // works.
  const fs::path firstOutput = Tree / "first-run.txt";
  const pid_t first = fork();
  if (first == 0) {
    std::map<std::string, std::string> env = Env();
    env["ASAN_OPTIONS"] = AsanOptionsUnderTracer();
    const TRun r = RunProgram({strace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync", "-e",
                               "inject=fsync:delay_enter=3000000:when=1", Program, "C:\\Games"},
                              env);
    std::ofstream(firstOutput) << r.Output;
    _exit(r.ExitCode);
  }
  bool live = false;
  for (int i = 0; i < 200 && !live; ++i) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(State / "purgix", ec))
      live = live || e.path().filename().string().rfind("run-", 0) == 0;
    if (!live) usleep(50000);
  }
  ASSERT_TRUE(live);
  const TRun second = RunProgram({Program, "D:\\"}, {{"PURGIX_DRIVE_D", C("Games").string()},
                                               {"XDG_STATE_HOME", State.string()}});
  EXPECT_EQ(second.ExitCode, 2) << second.Output;
  EXPECT_NE(second.Output.find("another run is working on drive C: ("), std::string::npos) << second.Output;
  EXPECT_NE(second.Output.find("this run's D: ("), std::string::npos) << second.Output;
  int status = 0;
  waitpid(first, &status, 0);
  std::ifstream in(firstOutput);
  const std::string firstText((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status << "\n" << firstText;
}

// ---- races: what a user of the drive changes between the judgement of a
// file and the run's act on it

// Exchanges two names in one step, as a racer would.
bool Exchange(const fs::path& a, const fs::path& b) {
  return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

// Gives a planted folder or link to the other user (where the test can).
void GiveAway(const fs::path& path) {
  if (geteuid() == 0) {
    ASSERT_EQ(lchown(path.c_str(), kOtherUser, kOtherUser), 0) << path;
  }
}

// Whether the output holds a line with all of `parts`.
bool SaysOnOneLine(const std::string& output, const std::vector<std::string>& parts) {
  size_t at = 0;
  while (at < output.size()) {
    size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(at, end - at);
    bool all = true;
    for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
    if (all) return true;
    at = end + 1;
  }
  return false;
}

// A user's folder C:\Users\guest\x holds an infected file; the run stops
// between judging it and acting, the row changes the drive there, and the
// run goes on. After it, nothing but the judged files (where they are after
// the change) differs from the tree as the change left it, and the lines
// say what happened.
TEST_F(HostileDrive, ActsLandOnTheFileJudged) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the drive's user folders belong to another user (uid 65534)";
  const TBytes dropper = family_infector::BuildPrependerDropper(67);
  const TBytes carrier = family_infector::BuildPrependerCarrier(67, Goat);
  struct TRow {
    const char* Name;
    std::function<void()> Plant;  // into the tree before the run
    std::function<void()> Race;   // at the first stop
    std::vector<std::string> Targets;
    std::vector<std::string> MayChange;        // below the tree, as named after the race
    std::vector<std::vector<std::string>> Says;  // each: parts of one line of the output
  };
  const auto guestFolder = [&] {
    fs::create_directories(C("Users/guest/x"));
    GiveAway(C("Users/guest"));
    GiveAway(C("Users/guest/x"));
  };
  // The dropper judged in the user's folder, and what its line says when
  // the file at its name is another by the time of the act.
  const auto guestDropper = [&] {
    guestFolder();
    Plant(C("Users/guest/x/SYSTEM"), dropper);
  };
  const std::vector<std::string> leftAlone = {"C:\\Users\\guest\\x\\SYSTEM (changed since it was scanned)",
                                              "Can't clean"};
  const std::vector<TRow> rows = {
      {"a folder swapped for a link to the hives' folder: the dropper judged is deleted, the hive stays",
       [&] {
         guestDropper();
         fs::create_directory_symlink("../../Windows/System32/config", C("Users/guest/x.swap"));
         GiveAway(C("Users/guest/x.swap"));
       },
       [&] { ASSERT_TRUE(Exchange(C("Users/guest/x"), C("Users/guest/x.swap"))); },
       {"C:\\Users\\guest\\x"},
       {"c/Users/guest/x.swap/SYSTEM"},
       {{"C:\\Users\\guest\\x\\SYSTEM", "Deleted"}}},
      {"a folder swapped for a link to System32: the read-only carrier is repaired and its companion deleted where "
       "they were judged; System32's namesakes keep bytes, mode and times",
       [&] {
         guestFolder();
         Plant(C("Users/guest/x/res.exe"), carrier);
         Plant(C("Users/guest/x/res .exe"), Goat);
         chmod(C("Users/guest/x/res.exe").c_str(), 0444);
         ASSERT_TRUE(WriteFileBytes(C("Windows/System32/res.exe").string(), Goat));
         ASSERT_TRUE(WriteFileBytes(C("Windows/System32/res .exe").string(), Goat));
         chmod(C("Windows/System32/res.exe").c_str(), 0640);
         const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
         utimensat(AT_FDCWD, C("Windows/System32/res.exe").c_str(), old, 0);
         fs::create_directory_symlink("../../Windows/System32", C("Users/guest/x.swap"));
         GiveAway(C("Users/guest/x.swap"));
       },
       [&] { ASSERT_TRUE(Exchange(C("Users/guest/x"), C("Users/guest/x.swap"))); },
       {"C:\\Users\\guest\\x"},
       {"c/Users/guest/x.swap/res.exe", "c/Users/guest/x.swap/res .exe"},
       {{"C:\\Users\\guest\\x\\res.exe", "Cleaned"}, {"C:\\Users\\guest\\x\\res .exe", "Deleted"}}},
      {"the file replaced at its name by another (clean) file: left alone",
       guestDropper,
       [&] {
         Plant(C("Users/guest/x/new"), Goat);
         fs::rename(C("Users/guest/x/new"), C("Users/guest/x/SYSTEM"));
       },
       {"C:\\Users\\guest\\x"},
       {},
       {leftAlone}},
      {"the file deleted and made again with the same bytes: not the file judged, left alone",
       guestDropper,
       [&] {
         fs::remove(C("Users/guest/x/SYSTEM"));
         Plant(C("Users/guest/x/SYSTEM"), dropper);
       },
       {"C:\\Users\\guest\\x"},
       {},
       {leftAlone}},
      {"the carrier replaced by a link to a system file: left alone, the system file stays",
       [&] {
         guestFolder();
         Plant(C("Users/guest/x/res.exe"), carrier);
       },
       [&] {
         fs::remove(C("Users/guest/x/res.exe"));
         fs::create_symlink("../../../Windows/System32/victim.exe", C("Users/guest/x/res.exe"));
       },
       {"C:\\Users\\guest\\x"},
       {},
       {{"C:\\Users\\guest\\x\\res.exe (changed since it was scanned)", "Can't clean"}}},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    Build("race" + std::to_string(&row - rows.data()));
    row.Plant();
    if (HasFatalFailure()) return;
    TSnapshot afterRace;
    int stops = 0;
    std::vector<std::string> argv = {Program};
    argv.insert(argv.end(), row.Targets.begin(), row.Targets.end());
    const TRun run = RunProgram(argv, Env(), [&] {
      if (stops++ == 0) row.Race();
      afterRace = Snapshot(Tree);
    });
    EXPECT_GE(stops, 1) << run.Output;
    std::vector<std::string> changed = Changed(afterRace, Snapshot(Tree));
    std::vector<std::string> unexpected;
    for (const std::string& c : changed) {
      // The run's own registry work commits the hive anew (renamed over
      // it): it stays a hive, with another time.
      if (c == "c/Windows/System32/config/SYSTEM" && fs::is_regular_file(C("Windows/System32/config/SYSTEM")) &&
          !fs::is_symlink(C("Windows/System32/config/SYSTEM")) && fs::file_size(C("Windows/System32/config/SYSTEM")) > 0)
        continue;
      if (std::find(row.MayChange.begin(), row.MayChange.end(), c) == row.MayChange.end()) unexpected.push_back(c);
    }
    EXPECT_EQ(unexpected, std::vector<std::string>{}) << run.Output;
    for (const std::vector<std::string>& line : row.Says)
      EXPECT_TRUE(SaysOnOneLine(run.Output, line)) << line.front() << "\n" << run.Output;
  }
}

// The drive's folder repointed while the run works (PURGIX_DRIVE_C a link
// the user owns, or a Wine prefix's dosdevices/c:): the rest of the drive's
// work is refused with a line, and nothing in the folder the setting leads
// to now is touched.
TEST_F(HostileDrive, ADriveRepointedMidRunIsNeverANewRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the drive's link belongs to another user (uid 65534)";
  const TBytes dropper = family_infector::BuildPrependerDropper(67);
  for (const bool wine : {false, true}) {
    SCOPED_TRACE(wine ? "a Wine prefix's dosdevices/c: repointed" : "PURGIX_DRIVE_C's link repointed");
    Build(wine ? "repoint-wine" : "repoint");
    fs::create_directories(C("Users/guest/x"));
    Plant(C("Users/guest/x/SYSTEM"), dropper);
    // What the link is turned to: a folder of root's holding a file at the
    // name the run comes to next.
    const fs::path other = Root / (wine ? "other-wine" : "other");
    fs::create_directories(other);
    ASSERT_TRUE(WriteFileBytes((other / "shadow").string(), dropper));
    Plant(C("shadow"), dropper);
    const fs::path holder = Root / (wine ? "prefix/dosdevices" : "home");
    fs::create_directories(holder);
    const fs::path link = holder / (wine ? "c:" : "drive_c");
    fs::create_directory_symlink(Tree / "c", link);
    GiveAway(link);
    std::map<std::string, std::string> env = Env();
    env.erase("PURGIX_DRIVE_C");
    if (wine) env["WINEPREFIX"] = (Root / "prefix").string();
    else env["PURGIX_DRIVE_C"] = link.string();
    const TSnapshot otherBefore = Snapshot(other);
    int stops = 0;
    const TRun run = RunProgram({Program, "C:\\Users\\guest\\x", "C:\\shadow"}, env, [&] {
      if (stops++ != 0) return;
      fs::remove(link);
      fs::create_directory_symlink(other, link);
    });
    EXPECT_EQ(stops, 1) << run.Output;
    EXPECT_EQ(Changed(otherBefore, Snapshot(other)), std::vector<std::string>{}) << run.Output;
    EXPECT_EQ(ReadFileBytes(C("shadow").string()), dropper);
    EXPECT_FALSE(fs::exists(C("Users/guest/x/SYSTEM"))) << run.Output;
    EXPECT_TRUE(SaysOnOneLine(run.Output, {"C:\\shadow", "Can't open"})) << run.Output;
    EXPECT_NE(run.Output.find("C: changed during the run"), std::string::npos) << run.Output;
  }
}

// A boot script's log in a folder users can write: a link or another name
// of a system file at the log's name, a file of another user, or a link in
// place of a folder on the way. The log is refused with a line, the run
// still works, and the file the log would have landed on stays as it was.
TEST_F(HostileDrive, APlantedLogIsRefused) {

  struct TRow {
    const char* Name;
    const char* Log;  // below C:
    std::function<void()> Plant;
  };
  const std::vector<TRow> rows = {
      {"a link to the hive", "Windows/Temp/run.log",
       [&] {
         fs::create_symlink("../System32/config/SYSTEM", C("Windows/Temp/run.log"));
         GiveAway(C("Windows/Temp/run.log"));
       }},
      {"another name of the hive", "Windows/Temp/run.log",
       [&] { fs::create_hard_link(C("Windows/System32/config/SYSTEM"), C("Windows/Temp/run.log")); }},
      {"a file of another user", "Windows/Temp/run.log",
       [&] {
         if (geteuid() == 0) Plant(C("Windows/Temp/run.log"), {'x'});
       }},
      {"a folder on the way swapped for a link", "Windows/Temp/SYSTEM",
       [&] {
         fs::remove_all(C("Windows/Temp"));
         fs::create_directory_symlink("System32/config", C("Windows/Temp"));
         GiveAway(C("Windows/Temp"));
       }},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    if (std::string(row.Name) == "a file of another user" && geteuid() != 0) continue;
    Build("log" + std::to_string(&row - rows.data()));
    std::string windowsLog = row.Log;
    for (char& c : windowsLog)
      if (c == '/') c = '\\';
    const std::string script = "[ScanFiles]\r\nVirusName=" + family_tree::VirusName("zqprepnd") +
                               "\r\nLogFile=C:\\" + windowsLog + "\r\nC:\\Games\r\n";
    ASSERT_TRUE(WriteFileBytes(C("Windows/System32/zqprepnd.lst").string(), TBytes(script.begin(), script.end())));
    row.Plant();
    const TSnapshot before = Snapshot(Tree);
    const TRun run = RunProgram({Program}, Env());
    // The run's registry work commits the hive anew; no line of the log
    // lands in it.
    const TBytes after = ReadFileBytes(C("Windows/System32/config/SYSTEM").string());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(C("Windows/System32/config/SYSTEM")))) << run.Output;
    const std::string logged = "Games\\res.exe\tCleaned";
    EXPECT_EQ(std::search(after.begin(), after.end(), logged.begin(), logged.end()), after.end()) << run.Output;
    EXPECT_NE(run.Output.find("No log was written to C:\\" + windowsLog), std::string::npos) << run.Output;
    EXPECT_NE(run.Output.find("not a plain file of this run's own"), std::string::npos) << run.Output;
    // The run still works: the infected program is repaired.
    EXPECT_TRUE(SaysOnOneLine(run.Output, {"C:\\Games\\res.exe", "Cleaned"})) << run.Output;
    for (const std::string& c : Changed(before, Snapshot(Tree)))
      EXPECT_TRUE(c.rfind("c/Games/", 0) == 0 || c == "c/Windows/System32/config/SYSTEM") << c << " changed\n"
                                                                                            << run.Output;
  }
}

}  // namespace hostile_drive_test
