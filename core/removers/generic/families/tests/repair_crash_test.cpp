// Repairs across a crash: the built boot-time program is killed (SIGKILL,
// injected by strace) at each write, truncate, flush, rename and unlink of a
// repair in turn, then run again. After every kill the file is byte for
// byte the original or the fully repaired file (with its companion there or
// gone alike), the next run says so on a line of its own, and no journal or
// scratch file is left anywhere on the drive.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/family_infector.h"
#include "support/file_bytes.h"
#include "support/hive_writer.h"
#include "support/traced_child.h"
#include "support/windows_tree.h"

namespace repair_crash_test {

namespace fs = std::filesystem;
using family_infector::TBytes;


const char* const kStrace = "/usr/bin/strace";
const char* const kEmpty = "C:\\Empty";

using TChild = hive_writer::TToolResult;

// Runs argv with PURGIX_DRIVE_C set (and, under strace, without the leak
// checker), no input, its output collected.
TChild RunChild(const std::vector<std::string>& argv, const std::string& drive) {
  std::vector<std::string> command = {"/usr/bin/env", "PURGIX_DRIVE_C=" + drive};
  if (argv.front() == kStrace) command.push_back("ASAN_OPTIONS=" + AsanOptionsUnderTracer());
  command.insert(command.end(), argv.begin(), argv.end());
  return hive_writer::RunTool(command, "", 600);
}

std::optional<TBytes> ReadIfThere(const fs::path& path) {
  if (!fs::exists(path)) return std::nullopt;
  return ReadFileBytes(path.string());
}

// The program's state folder (the test binary's own: its main sets
// XDG_STATE_HOME, which the programs it starts inherit).
fs::path StateFolder() {
  const char* home = std::getenv("XDG_STATE_HOME");
  return home ? fs::path(home) / "purgix" : fs::path();
}

// Journals and scratch copies: anything of the program's in its state
// folder but the live runs' files, and anything on the drive named like
// one ("*.pgxt|j|c", "pgx*.tmp", "*.pgx<hex digit>").
std::vector<std::string> Leftovers(const fs::path& drive) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(StateFolder(), ec)) {
    const std::string n = e.path().filename().string();
    if (n != "runs.lock" && n.rfind("run-", 0) != 0) found.push_back(e.path().string());
  }
  for (const auto& e : fs::recursive_directory_iterator(drive)) {
    const std::string n = e.path().filename().string();
    const auto ends = [&](const std::string& s) { return n.size() > s.size() && n.compare(n.size() - s.size(), s.size(), s) == 0; };
    const size_t dot = n.rfind('.');
    const std::string ext = dot == std::string::npos ? "" : n.substr(dot);
    if (ends(".pgxt") || ends(".pgxj") || ends(".pgxc") || (n.rfind("pgx", 0) == 0 && ends(".tmp")) ||
        (ext.size() == 5 && ext.compare(0, 4, ".pgx") == 0 && std::isxdigit(static_cast<unsigned char>(ext[4]))))
      found.push_back(e.path().string());
  }
  return found;
}

TBytes Goat() { return ReadFileBytes(std::string(PURGIX_FAMILY_GOAT_DIR) + "/goat_x86.exe"); }

struct TRepairCase {
  const char* Name;
  const char* Family;     // the program's short name
  const char* Rel;        // the infected file, relative to C: ('/' separated)
  TBytes Infected;
  TBytes Repaired;
  const char* Companion;  // deleted with the repair, or null
  TBytes CompanionBytes;
  bool KillRollback = false;  // also kill a roll-back at each of its writes
};

class RepairCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kStrace, X_OK) != 0) GTEST_SKIP() << "strace is not installed (scripts/setup.sh installs it)";
    char pattern[] = "/tmp/purgix-crash-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    Root = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    if (!Root.empty()) fs::remove_all(Root, ec);
    unsetenv("PURGIX_DRIVE_C");
  }

  void Build(const TRepairCase& c) {
    windows_tree::TTreeOptions options;
    options.ShortName = c.Family;
    options.ProgramToCopy = std::string(PURGIX_BINARY_DIR) + "/PurgixBoot";
    options.CleanFiles = false;
    std::string error;
    ASSERT_TRUE(windows_tree::BuildTree(Root, options, &error)) << error;
    Program = (fs::path(Root) / "c/Windows/System32" / (std::string(c.Family) + ".nt")).string();
    Drive = (fs::path(Root) / "c").string();
    // The next run settles journals before it scans anything: it is given
    // a folder that holds nothing, so that it does not repair the file
    // again once it is put back.
    fs::create_directories(fs::path(Drive) / "Empty");
  }

  void Lay(const TRepairCase& c) {
    fs::create_directories((fs::path(Drive) / c.Rel).parent_path());
    ASSERT_TRUE(WriteFileBytes((fs::path(Drive) / c.Rel).string(), c.Infected));
    if (c.Companion) {
      ASSERT_TRUE(WriteFileBytes((fs::path(Drive) / c.Companion).string(), c.CompanionBytes));
    }
  }

  bool ArmedJournal() const {
    for (const std::string& f : Leftovers(Drive))
      if (f.size() > 5 && f.compare(f.size() - 5, 5, ".pgxj") == 0) return true;
    return false;
  }

  static std::string WindowsPath(const char* rel) {
    std::string p = "C:\\";
    for (const char* q = rel; *q; ++q) p += *q == '/' ? '\\' : *q;
    return p;
  }

  // Kills a repair at the n-th call of `syscall`, for n = 1, 2, ... until
  // the run ends by itself; after each kill runs the program again
  // (scanning only) and checks what it finds and says.
  void KillAtEachCall(const TRepairCase& c, const std::string& syscall, int* kills) {
    const std::string target = WindowsPath(c.Rel);
    const fs::path file = fs::path(Drive) / c.Rel;
    // The roll-back is killed in turn from the first armed journal a kill
    // leaves (a file cut short and half written back).
    bool rollbackKilled = false;
    for (int n = 1; n < 400; ++n) {
      SCOPED_TRACE(std::string(c.Name) + ": killed at " + syscall + " call " + std::to_string(n));
      Lay(c);
      const TChild killed = RunChild({kStrace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + syscall, "-e",
                                      "inject=" + syscall + ":signal=SIGKILL:when=" + std::to_string(n), Program,
                                      target},
                                     Drive);
      if (!killed.Killed) {
        // Past the repair's last such call: the run finished by itself.
        EXPECT_EQ(ReadIfThere(file), std::optional<TBytes>(c.Repaired));
        EXPECT_EQ(Leftovers(Drive), std::vector<std::string>{});
        return;
      }
      ++*kills;
      const std::optional<TBytes> torn = ReadIfThere(file);
      const bool wasEither = torn == c.Infected || torn == c.Repaired;
      if (c.KillRollback && !rollbackKilled && ArmedJournal()) {
        rollbackKilled = true;
        // The roll-back (which writes the longer original back over the
        // shorter file) killed in turn at each of its writes and truncates:
        // it starts again from the journal at the next run.
        std::vector<std::pair<std::string, TBytes>> journals;
        for (const std::string& f : Leftovers(Drive)) journals.emplace_back(f, ReadFileBytes(f));
        for (const char* again : {"pwrite64", "ftruncate"}) {
          for (int m = 1; m < 100; ++m) {
            // From the state the first kill left, every time.
            ASSERT_TRUE(WriteFileBytes(file.string(), *torn));
            for (const auto& [f, bytes] : journals) ASSERT_TRUE(WriteFileBytes(f, bytes));
            const TChild rollback =
                RunChild({kStrace, "-f", "-qq", "-o", "/dev/null", "-e", std::string("trace=") + again, "-e",
                          std::string("inject=") + again + ":signal=SIGKILL:when=" + std::to_string(m), Program,
                          kEmpty},
                         Drive);
            if (!rollback.Killed) break;
            ++*kills;
            ASSERT_TRUE(ArmedJournal()) << "a killed roll-back lost its journal";
            const TChild next = RunChild({Program, kEmpty}, Drive);
            EXPECT_EQ(ReadIfThere(file), std::optional<TBytes>(c.Infected));
            EXPECT_NE(next.Output.find("Interrupted repair undone: " + target), std::string::npos) << next.Output;
            EXPECT_EQ(Leftovers(Drive), std::vector<std::string>{});
          }
        }
        EXPECT_EQ(ReadIfThere(file), std::optional<TBytes>(c.Infected));
        EXPECT_FALSE(ArmedJournal());
        continue;
      }
      // A run that heals nothing changes nothing, and says the repair is
      // pending.
      const std::vector<std::string> journalsLeft = Leftovers(Drive);
      const TChild look = RunChild({Program, target, "-noheal"}, Drive);
      EXPECT_EQ(ReadIfThere(file), torn) << "a -noheal run changed the file";
      EXPECT_EQ(Leftovers(Drive), journalsLeft) << "a -noheal run settled a journal";
      if (!journalsLeft.empty() && journalsLeft.front().find(".pgxt") == std::string::npos) {
        EXPECT_NE(look.Output.find("Interrupted repair pending"), std::string::npos) << look.Output;
      }
      const TChild next = RunChild({Program, kEmpty}, Drive);
      ASSERT_FALSE(next.Killed);
      const std::optional<TBytes> after = ReadIfThere(file);
      const bool original = after == c.Infected;
      ASSERT_TRUE(original || after == c.Repaired) << "the file is neither the original nor the repaired file";
      if (c.Companion) {
        const std::optional<TBytes> companion = ReadIfThere(fs::path(Drive) / c.Companion);
        if (original) {
          EXPECT_EQ(companion, std::optional<TBytes>(c.CompanionBytes)) << "the original lost its companion";
        } else {
          EXPECT_FALSE(companion.has_value()) << "the repair left its companion";
        }
      }
      const bool undone = next.Output.find("Interrupted repair undone: " + target) != std::string::npos;
      const bool finished = next.Output.find("Interrupted repair finished: " + target) != std::string::npos;
      if (!wasEither) {
        EXPECT_TRUE(undone) << "a half-written file was not reported:\n" << next.Output;
      }
      if (undone) {
        EXPECT_TRUE(original);
      }
      if (finished) {
        EXPECT_FALSE(original);
      }
      EXPECT_EQ(Leftovers(Drive), std::vector<std::string>{}) << next.Output;
    }
    ADD_FAILURE() << "the run never ended by itself";
  }

  // Fails the n-th call of `syscall` with `error`, for n = 1, 2, ... until
  // the run ends without meeting it: a run that says "Cleaned" left the
  // repaired file, any other left the original and exits with 2, and a
  // later run never undoes a repair that was reported done.
  void FailEachCall(const TRepairCase& c, const std::string& syscall, const char* error, int* failures) {
    const std::string target = WindowsPath(c.Rel);
    const fs::path file = fs::path(Drive) / c.Rel;
    for (int n = 1; n < 400; ++n) {
      SCOPED_TRACE(std::string(c.Name) + ": " + syscall + " call " + std::to_string(n) + " failed with " + error);
      Lay(c);
      const std::string trace = Root + "/strace.log";
      const TChild run = RunChild({kStrace, "-f", "-o", trace, "-e", "trace=" + syscall, "-e",
                                   "inject=" + syscall + ":error=" + error + ":when=" + std::to_string(n), Program,
                                   target},
                                  Drive);
      std::ifstream traced(trace);
      const std::string log((std::istreambuf_iterator<char>(traced)), std::istreambuf_iterator<char>());
      const bool injected = log.find("(INJECTED)") != std::string::npos;
      const bool cleaned = run.Output.find("Cleaned") != std::string::npos;
      const std::optional<TBytes> after = ReadIfThere(file);
      if (cleaned) {
        EXPECT_EQ(after, std::optional<TBytes>(c.Repaired)) << run.Output;
      } else {
        EXPECT_EQ(after, std::optional<TBytes>(c.Infected)) << run.Output;
        EXPECT_EQ(run.ExitCode, 2) << run.Output;
      }
      // The next run, over a folder of no programs, settles what is left.
      RunChild({Program, kEmpty}, Drive);
      EXPECT_EQ(ReadIfThere(file), after) << "a later run changed what the failed run left";
      EXPECT_EQ(Leftovers(Drive), std::vector<std::string>{});
      if (!injected) {
        // Past the last such call: the run met no failure.
        EXPECT_TRUE(cleaned) << run.Output;
        return;
      }
      ++*failures;
    }
    ADD_FAILURE() << "the run never ended without the failure";
  }

  void Check(const TRepairCase& c) {
    Build(c);
    if (HasFatalFailure()) return;
    int kills = 0;
    for (const char* syscall : {"pwrite64", "ftruncate", "fsync", "renameat2", "unlinkat"}) {
      KillAtEachCall(c, syscall, &kills);
      if (HasFatalFailure()) return;
    }
    // The repair was reached at all.
    EXPECT_GT(kills, 5);
  }

  std::string Root, Drive, Program;
};

TEST_F(RepairCrash, BytesWrittenInPlace) {
  const TBytes doc = family_infector::BuildCompoundDocument();
  TBytes infected;
  ASSERT_TRUE(family_infector::InfectBeast(doc, true, true, &infected));
  Check({"in place", "zqbeast", "Docs/report.doc", infected, doc, nullptr, {}});
}

TEST_F(RepairCrash, FileCutShort) {
  const TBytes goat = ReadFileBytes(std::string(PURGIX_FAMILY_GOAT_DIR) + "/goat_x86.exe");
  TBytes infected;
  ASSERT_TRUE(family_infector::InfectSlugin(goat, false, &infected));
  ASSERT_GT(infected.size(), goat.size());
  Check({"cut", "zqslugin", "Apps/goat.exe", infected, goat, nullptr, {}, true});
}

TEST_F(RepairCrash, ProgramRepairedAndItsCompanionDeleted) {
  const TBytes goat = ReadFileBytes(std::string(PURGIX_FAMILY_GOAT_DIR) + "/goat_x86.exe");
  Check({"companion", "zqprepnd", "Apps/res.exe", family_infector::BuildPrependerCarrier(67, goat), goat,
         "Apps/res .exe", goat});
}

// A program infected twice is one repair: a kill between its passes leaves
// the original, never a file infected once.
TEST_F(RepairCrash, ProgramInfectedTwice) {
  const TBytes goat = ReadFileBytes(std::string(PURGIX_FAMILY_GOAT_DIR) + "/goat_x86.exe");
  TBytes once, twice;
  ASSERT_TRUE(family_infector::InfectSlugin(goat, false, &once));
  ASSERT_TRUE(family_infector::InfectSlugin(once, false, &twice));
  Check({"twice", "zqslugin", "Apps/twice.exe", twice, goat, nullptr, {}});
}

// Every writing call of a repair failed in turn, with EIO and with ENOSPC:
// no "Cleaned" for a repair that did not land, exit code 2, and nothing a
// later run undoes.
TEST_F(RepairCrash, EveryFailedWriteIsTold) {
  const TBytes goat = Goat();
  TBytes infected;
  ASSERT_TRUE(family_infector::InfectSlugin(goat, false, &infected));
  const TRepairCase c{"failed", "zqslugin", "Apps/goat.exe", infected, goat, nullptr, {}};
  Build(c);
  if (HasFatalFailure()) return;
  int failures = 0;
  for (const char* error : {"EIO", "ENOSPC"}) {
    for (const char* syscall : {"pwrite64", "ftruncate", "fsync", "renameat2", "unlinkat"}) {
      FailEachCall(c, syscall, error, &failures);
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_GT(failures, 10);
}


// What runs leave in and take from the state folder around a repair: the
// same tree and program as the crash rows, a suite of its own.
class StateFolderRuns : public RepairCrash {};

// A journal left for a drive that is not mapped again (the tree removed, or
// a run over another tree) is named once, on standard error, with its own
// host file and the folder its drive was; it fails nothing: a run over a
// clean tree exits 0. Mapping the folder again settles it; deleting the
// named file lets it go.
TEST_F(StateFolderRuns, AJournalOfAVanishedDriveIsNamedOnceAndFailsNothing) {
  const TBytes goat = Goat();
  TBytes infected;
  ASSERT_TRUE(family_infector::InfectSlugin(goat, false, &infected));
  const TRepairCase c{"vanished", "zqslugin", "Apps/goat.exe", infected, goat, nullptr, {}};
  Build(c);
  if (HasFatalFailure()) return;
  const std::string clean = Root + "/clean";
  fs::create_directories(clean + "/Empty");
  const auto count = [](const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  for (const bool letGo : {false, true}) {
    SCOPED_TRACE(letGo ? "the journal deleted" : "the folder mapped again");
    // Killed at its writes until a kill leaves an armed journal.
    std::string journal;
    for (int n = 1; n < 100 && journal.empty(); ++n) {
      Lay(c);
      RunChild({kStrace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=pwrite64", "-e",
                "inject=pwrite64:signal=SIGKILL:when=" + std::to_string(n), Program, WindowsPath(c.Rel)},
               Drive);
      for (const std::string& f : Leftovers(Drive))
        if (f.size() > 5 && f.compare(f.size() - 5, 5, ".pgxj") == 0) journal = f;
      if (journal.empty()) RunChild({Program, kEmpty}, Drive);
    }
    ASSERT_FALSE(journal.empty()) << "no kill left an armed journal";
    const std::optional<TBytes> torn = ReadIfThere(fs::path(Drive) / c.Rel);
    const TChild other = RunChild({Program, kEmpty}, clean);
    EXPECT_EQ(other.ExitCode, 0) << other.Output;
    EXPECT_EQ(count(other.Output, journal), 1u) << other.Output;
    EXPECT_NE(other.Output.find(Drive), std::string::npos) << other.Output;
    const TChild quiet = RunChild({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>/dev/null", Program, kEmpty}, clean);
    EXPECT_EQ(quiet.Output.find(journal), std::string::npos) << "said on standard output:\n" << quiet.Output;
    EXPECT_EQ(ReadIfThere(fs::path(Drive) / c.Rel), torn);
    ASSERT_TRUE(fs::exists(journal));
    if (letGo) {
      fs::remove(journal);
      const TChild after = RunChild({Program, kEmpty}, clean);
      EXPECT_EQ(after.ExitCode, 0) << after.Output;
      EXPECT_EQ(after.Output.find("pgx"), std::string::npos) << after.Output;
    } else {
      const TChild back = RunChild({Program, kEmpty}, Drive);
      EXPECT_NE(back.Output.find("Interrupted repair undone: " + WindowsPath(c.Rel)), std::string::npos)
          << back.Output;
      EXPECT_EQ(ReadIfThere(fs::path(Drive) / c.Rel), std::optional<TBytes>(c.Infected));
    }
    EXPECT_EQ(Leftovers(Drive), std::vector<std::string>{});
  }
}

// The bytes of the files a process holds open in `folder` take on their
// disk (a nameless scratch file among them), and whether one of them is a
// journal being written.
uint64_t HeldBytesIn(pid_t pid, const std::string& folder, bool* journalHeld) {
  uint64_t bytes = 0;
  std::error_code ec;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : fs::directory_iterator(fds, ec)) {
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (ec || target.rfind(folder + "/", 0) != 0) continue;
    struct stat st {};
    if (stat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    bytes += static_cast<uint64_t>(st.st_blocks) * 512;
    if (target.find(".pgxt") != std::string::npos || target.find(".pgxj") != std::string::npos)
      *journalHeld = true;
  }
  return bytes;
}

// The PurgixBoot process under the tracer `tracer`, once it has stopped.
pid_t StoppedChildOf(pid_t tracer, const std::string& program) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos || close + 4 > line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long parent = 0;
    rest >> state >> parent;
    if (parent != tracer || (state != 'T' && state != 't')) continue;
    if (fs::read_symlink(e.path() / "exe", ec) == fs::path(program)) return static_cast<pid_t>(std::stol(name));
  }
  return 0;
}

// A sparse infected document of 64 MiB holding a few dozen KB of data is
// repaired with about that much of the state folder, not its size: held
// still once its journal is complete (stopped at the journal's rename),
// the scratch copy and the journal together take a few MB of disk at most.
// Let go, the repair lands in place and the file keeps its holes.
TEST_F(StateFolderRuns, ASparseFileIsRepairedWithItsDataNotItsSize) {
  const TBytes doc = family_infector::BuildCompoundDocument();
  TBytes infected;
  ASSERT_TRUE(family_infector::InfectBeast(doc, true, true, &infected));
  const TRepairCase c{"sparse", "zqbeast", "Docs/big.doc", infected, doc, nullptr, {}};
  Build(c);
  if (HasFatalFailure()) return;
  constexpr uint64_t kSize = 64ull << 20;
  constexpr uint64_t kBound = 16ull << 20;
  const fs::path file = fs::path(Drive) / c.Rel;
  Lay(c);
  fs::resize_file(file, kSize);
  // strace is the run's parent: the test finds the stopped run below it.
  const std::string output = Root + "/output.txt";
  const std::vector<std::string> argv = {kStrace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=renameat2",
                                         "-e", "inject=renameat2:signal=SIGSTOP:when=1", Program,
                                         WindowsPath(c.Rel)};
  std::vector<std::string> env = {"PURGIX_DRIVE_C=" + Drive, "ASAN_OPTIONS=" + AsanOptionsUnderTracer()};
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "PURGIX_DRIVE_C=", 15) != 0 && std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0)
      env.push_back(*e);
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  args.push_back(nullptr);
  envp.push_back(nullptr);
  const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  const pid_t tracer = fork();
  ASSERT_GE(tracer, 0);
  if (tracer == 0) {
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out, 1);
    dup2(out, 2);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(out);
  // Until the run stops at the journal's rename, holding the journal (a
  // stop of the tracer's own on the way there is passed over), or ends.
  pid_t stopped = 0;
  int status = 0;
  bool ended = false;
  bool journalHeld = false;
  uint64_t held = 0;
  while (!journalHeld && !ended) {
    stopped = StoppedChildOf(tracer, Program);
    if (stopped) held = HeldBytesIn(stopped, StateFolder().string(), &journalHeld);
    if (!journalHeld) {
      ended = waitpid(tracer, &status, WNOHANG) == tracer;
      usleep(20000);
    }
  }
  if (journalHeld) kill(stopped, SIGCONT);
  if (!ended) waitpid(tracer, &status, 0);
  ASSERT_TRUE(journalHeld) << "the run never stopped at the journal's rename";
  EXPECT_GT(held, 0u);
  RecordProperty("StateFolderBytesHeld", std::to_string(held));
  EXPECT_LT(held, kBound) << "the state folder took " << held << " bytes for a file of " << kSize;
  std::ifstream said(output);
  const std::string text((std::istreambuf_iterator<char>(said)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Cleaned"), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), kSize);
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, kBound) << "the repair filled the file's holes";
  std::ifstream in(file, std::ios::binary);
  TBytes head(doc.size());
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  EXPECT_EQ(head, doc);
  EXPECT_EQ(Leftovers(Drive), std::vector<std::string>{});
}

// A state folder on a volume without room for the repair's copies: the
// repair is not begun ("Can't clean", a line saying how much was needed
// and free), the file keeps every byte, and the run exits 2. The small
// volume is a tmpfs mounted in a mount namespace of the run's own (root
// only).
TEST_F(StateFolderRuns, ARepairWithoutRoomInTheStateFolderChangesNothing) {
  if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs root and unshare";
  const TBytes goat = Goat();
  TBytes infected;
  ASSERT_TRUE(family_infector::InfectSlugin(goat, false, &infected));
  const TRepairCase c{"no room", "zqslugin", "Apps/goat.exe", infected, goat, nullptr, {}};
  Build(c);
  if (HasFatalFailure()) return;
  Lay(c);
  const std::string small = Root + "/small";
  fs::create_directories(small);
  const TChild run = RunChild({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                               "mount -t tmpfs -o size=4m,mode=0700 purgix-test \"$0\" && XDG_STATE_HOME=\"$0\" "
                               "exec \"$1\" \"$2\"",
                               small, Program, WindowsPath(c.Rel)},
                              Drive);
  if (run.Output.find("mount:") != std::string::npos) GTEST_SKIP() << "no tmpfs can be mounted here: " << run.Output;
  EXPECT_NE(run.Output.find("Not enough free space for the repair's copies in the state folder"), std::string::npos)
      << run.Output;
  EXPECT_NE(run.Output.find("Can't clean"), std::string::npos) << run.Output;
  EXPECT_EQ(run.Output.find("Cleaned"), std::string::npos) << run.Output;
  EXPECT_EQ(run.ExitCode, 2) << run.Output;
  EXPECT_EQ(ReadIfThere(fs::path(Drive) / c.Rel), std::optional<TBytes>(c.Infected));
}

}  // namespace repair_crash_test
