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

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/family_infector.h"
#include "support/file_bytes.h"
#include "support/hive_writer.h"
#include "support/traced_child.h"
#include "support/windows_tree.h"

namespace hostile_drive_test {

namespace fs = std::filesystem;
using family_infector::TBytes;

constexpr uid_t kOtherUser = 65534;

using TRun = hive_writer::TToolResult;

// Runs the program with the given drive map, no input, output collected.
TRun RunProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  std::vector<std::string> command = {"/usr/bin/env", "-u", "WINEPREFIX"};
  for (char c = 'A'; c <= 'Z'; ++c) command.insert(command.end(), {"-u", std::string("PURGIX_DRIVE_") + c});
  for (const auto& [k, v] : env) command.push_back(k + "=" + v);
  command.insert(command.end(), argv.begin(), argv.end());
  return hive_writer::RunTool(command, "", 600);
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

}  // namespace hostile_drive_test
