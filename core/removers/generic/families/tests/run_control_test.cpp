// End to end: the Linux program stopped from outside in the middle of a
// repair, and two copies started over the same drive. The program runs as a
// child over a generated tree that holds Slugin's infected programs and DLL;
// what it must leave is judged against a run that was let finish: every file
// is either as it was found or as that run repaired it, nothing else is on
// the drive (no scratch copy, no lock file), and the console says what
// happened.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/family_tree.h"
#include "support/file_bytes.h"
#include "support/hive_writer.h"
#include "support/traced_child.h"
#include "support/windows_tree.h"

namespace {

namespace fs = std::filesystem;

using TBytes = std::vector<uint8_t>;
using TSnapshot = std::map<std::string, TBytes>;

const char* const kFamily = "zqslugin";
// The live runs' files in the program's state folder (the test binary's
// own, under the XDG_STATE_HOME its main sets for every program it starts).
std::vector<fs::path> RunFiles() {
  std::vector<fs::path> found;
  const char* home = std::getenv("XDG_STATE_HOME");
  std::error_code ec;
  if (home)
    for (const auto& e : fs::directory_iterator(fs::path(home) / "purgix", ec))
      if (e.path().filename().string().rfind("run-", 0) == 0) found.push_back(e.path());
  return found;
}

// Every file under the drive but the hives (the program drops its own
// BootExecute entry when it ends).
TSnapshot Snapshot(const fs::path& drive) {
  TSnapshot files;
  for (const auto& entry : fs::recursive_directory_iterator(drive)) {
    if (!entry.is_regular_file()) continue;
    const std::string rel = fs::relative(entry.path(), drive).string();
    if (rel.rfind("Windows/System32/config/", 0) == 0) continue;
    files[rel] = ReadFileBytes(entry.path().string());
  }
  return files;
}

// Each file is as it was or as the finished run left it (a file that run
// deleted may also be gone); no other file is on the drive.
void ExpectOriginalOrRepaired(const TSnapshot& now, const TSnapshot& before, const TSnapshot& repaired) {
  for (const auto& [rel, bytes] : now) {
    const auto was = before.find(rel);
    if (was == before.end()) {
      ADD_FAILURE() << "left on the drive: " << rel;
      continue;
    }
    const auto done = repaired.find(rel);
    EXPECT_TRUE(bytes == was->second || (done != repaired.end() && bytes == done->second))
        << rel << " is neither the file as found nor the repaired file";
  }
  for (const auto& [rel, bytes] : before) {
    if (!now.count(rel)) {
      EXPECT_FALSE(repaired.count(rel)) << rel << " is gone";
    }
  }
}

std::string Strace() {
  for (const char* path : {"/usr/bin/strace", "/bin/strace"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return {};
}

class RunControl : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/purgix-control-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    Root = pattern;
    windows_tree::TTreeOptions options;
    options.ShortName = kFamily;
    options.ProgramToCopy = std::string(PURGIX_BINARY_DIR) + "/PurgixBoot";
    std::string error;
    const fs::path tree = fs::path(Root) / "tree";
    ASSERT_TRUE(windows_tree::BuildTree(tree.string(), options, &error)) << error;
    ASSERT_TRUE(family_tree::AddFamilyFiles((tree / "c").string(), kFamily, PURGIX_FAMILY_GOAT_DIR, &error))
        << error;
    unsetenv("PURGIX_DRIVE_C");
    Original = tree / "c";
    // The program lies outside the drive, so that each run's fresh copy of
    // the drive is small; its name still chooses the family.
    ProgramPath = (fs::path(Root) / kFamily).string();
    fs::rename(Original / "Windows/System32" / (std::string(kFamily) + ".nt"), ProgramPath);
    Before = Snapshot(Original);
    // What a run that is let finish makes of the drive.
    const fs::path done = Fresh("done");
    const auto r = Run(done, {kTarget});
    ASSERT_EQ(r.ExitCode, 1) << r.Output;
    Repaired = Snapshot(done);
    ASSERT_NE(Repaired.at(kInfected), Before.at(kInfected));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(Root, ec);
  }

  // A copy of the generated drive C, with the program in it.
  fs::path Fresh(const std::string& name) {
    const fs::path drive = fs::path(Root) / name;
    fs::copy(Original, drive, fs::copy_options::recursive);
    return drive;
  }
  std::vector<std::string> Command(const fs::path& drive, const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"/usr/bin/env", "PURGIX_DRIVE_C=" + drive.string(), ProgramPath};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  // `prefix` runs the program under a tracer, where the leak checker of a
  // sanitizer build cannot work: it is left out of such runs.
  hive_writer::TToolResult Run(const fs::path& drive, const std::vector<std::string>& args,
                               const std::vector<std::string>& prefix = {}) const {
    std::vector<std::string> argv = prefix;
    for (const std::string& a : Command(drive, args)) argv.push_back(a);
    if (!prefix.empty()) {
      argv.insert(argv.begin() + static_cast<std::ptrdiff_t>(prefix.size()) + 1,
                  "ASAN_OPTIONS=" + AsanOptionsUnderTracer());
    }
    return hive_writer::RunTool(argv, "", 120);
  }

  // The infected DLL: its repair writes a scratch copy, a backup, the
  // repaired bytes and removes both copies.
  static constexpr const char* kTarget = "C:\\Program Files\\Goat\\goat.dll";
  static constexpr const char* kInfected = "Program Files/Goat/goat.dll";

  std::string Root;
  std::string ProgramPath;
  fs::path Original;
  TSnapshot Before, Repaired;
};

// One system call of the run's main thread that a stop may land on: its
// name and which call of that name it is (1 for the first).
struct TCall {
  std::string Name;
  int Nth;
};

// The calls that write, create, truncate, flush, rename or remove files, and
// the opens for writing, made before
// the run printed its closing line (the call that shows "Cleaned" included),
// read from a trace of a whole run.
std::vector<TCall> RepairCalls(const std::string& trace) {
  static const std::set<std::string> kWriting = {"pwrite64", "pwritev", "pwritev2", "ftruncate", "fallocate",
                                                 "fsync",    "fdatasync", "unlinkat", "unlink",    "renameat",
                                                 "renameat2", "rename", "linkat",   "link",      "fchmod",
                                                 "fchmodat", "fchown",  "fchownat", "openat",    "openat2", "open",
                                                 "write"};
  std::vector<TCall> calls;
  std::map<std::string, int> seen;
  std::istringstream in(trace);
  const std::regex line(R"(^(\d+)\s+([a-z0-9_]+)\((.*)$)");
  std::string first;
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (!std::regex_match(text, m, line)) continue;
    if (first.empty()) first = m[1];
    if (m[1] != first) continue;
    const std::string name = m[2];
    const std::string args = m[3];
    if (!kWriting.count(name)) continue;
    const int nth = ++seen[name];
    const bool console = name == "write" && (args.rfind("1,", 0) == 0 || args.rfind("2,", 0) == 0);
    if (console && (args.find("Work complete") != std::string::npos || args.find("User stopped") != std::string::npos))
      break;
    if (console) continue;
    const bool opensForWriting = args.find("O_CREAT") != std::string::npos || args.find("O_RDWR") != std::string::npos ||
                                 args.find("O_WRONLY") != std::string::npos;
    if ((name == "openat" || name == "openat2" || name == "open") && !opensForWriting) continue;
    calls.push_back({name, nth});
  }
  return calls;
}

// Ctrl-C, a service stop and a closed terminal stop a run the way Esc does,
// wherever in a repair they come: the file in hand is finished (or put back
// as it was found), the run's scratch files are gone, and the run says it
// was stopped and ends with 2. The signal comes at each call of the repair
// in turn (the three signals taking turns), from the tracer the moment the
// call is made.
TEST_F(RunControl, AStopSignalAtAnyCallOfARepairEndsTheRunCleanly) {
  const std::string strace = Strace();
  if (strace.empty()) {
    GTEST_SKIP() << "strace is not installed";
  }
  if (hive_writer::RunTool({strace, "-qq", "-o", "/dev/null", "true"}).ExitCode != 0) {
    GTEST_SKIP() << "strace cannot trace programs here";
  }

  const fs::path traced = Fresh("traced");
  const std::string traceFile = Root + "/trace.txt";
  const auto reference = Run(traced, {kTarget}, {strace, "-f", "-qq", "-s", "40", "-o", traceFile});
  ASSERT_EQ(reference.ExitCode, 1) << reference.Output;
  std::ifstream traceIn(traceFile);
  std::stringstream trace;
  trace << traceIn.rdbuf();
  const std::vector<TCall> calls = RepairCalls(trace.str());
  // The repair's copies, its write-back and the removal of its copies.
  ASSERT_GE(calls.size(), 8u) << trace.str();

  const char* const kSignals[] = {"SIGINT", "SIGTERM", "SIGHUP"};
  struct TStop {
    std::string Injection;
    fs::path Drive;
    hive_writer::TToolResult Result;
  };
  std::vector<TStop> stops;
  for (size_t i = 0; i < calls.size(); ++i) {
    const std::string injection = calls[i].Name + ":signal=" + kSignals[i % 3] + ":when=" + std::to_string(calls[i].Nth);
    stops.push_back({injection, Fresh("stop" + std::to_string(i)), {}});
  }
  // A few runs at a time: each is a traced child that mostly waits.
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&] {
      for (size_t i; (i = next++) < stops.size();) {
        const std::string name = stops[i].Injection.substr(0, stops[i].Injection.find(':'));
        stops[i].Result = Run(stops[i].Drive, {kTarget},
                              {strace, "-qq", "-o", "/dev/null", "-e", "trace=" + name, "-e", "inject=" + stops[i].Injection});
      }
    });
  }
  for (std::thread& t : workers) t.join();
  for (const TStop& stop : stops) {
    SCOPED_TRACE(stop.Injection);
    const auto& r = stop.Result;
    EXPECT_EQ(r.ExitCode, 2) << r.Output;
    EXPECT_NE(r.Output.find("User stopped"), std::string::npos) << r.Output;
    EXPECT_EQ(r.Output.find("Work complete"), std::string::npos) << r.Output;
    ExpectOriginalOrRepaired(Snapshot(stop.Drive), Before, Repaired);
  }
}

// Asked twice, the program does not wait for the file in hand: the second
// signal ends it at once, as the signal would without the program's handler.
TEST_F(RunControl, ASecondStopSignalEndsTheProgramAtOnce) {
  const std::string strace = Strace();
  if (strace.empty()) {
    GTEST_SKIP() << "strace is not installed";
  }
  if (hive_writer::RunTool({strace, "-qq", "-o", "/dev/null", "true"}).ExitCode != 0) {
    GTEST_SKIP() << "strace cannot trace programs here";
  }
  // Every write of the repair brings a signal: the first asks for the stop,
  // the second ends the process.
  const fs::path drive = Fresh("twice");
  const auto r = Run(drive, {kTarget}, {strace, "-qq", "-o", "/dev/null", "-e", "trace=pwrite64", "-e",
                                        "inject=pwrite64:signal=SIGTERM:when=1+"});
  EXPECT_EQ(r.ExitCode, -1) << r.Output;
  EXPECT_EQ(r.Output.find("User stopped"), std::string::npos) << r.Output;
  EXPECT_EQ(r.Output.find("Work complete"), std::string::npos) << r.Output;
}

// Two copies over one drive would repair the same files at once, each
// writing its own copy back: a run holds the drive while it works and a
// second one is refused, with a message, exit code 2 and nothing changed.
// The first is held in its first flush so the second surely comes while it
// works.
TEST_F(RunControl, ASecondRunOverTheSameDriveIsRefused) {
  const std::string strace = Strace();
  if (strace.empty()) {
    GTEST_SKIP() << "strace is not installed";
  }
  if (hive_writer::RunTool({strace, "-qq", "-o", "/dev/null", "true"}).ExitCode != 0) {
    GTEST_SKIP() << "strace cannot trace programs here";
  }
  const fs::path drive = Fresh("shared");
  hive_writer::TToolResult first;
  std::thread firstRun([&] {
    first = Run(drive, {"C:\\"}, {strace, "-qq", "-o", "/dev/null", "-e", "trace=fsync", "-e",
                                  "inject=fsync:delay_enter=1500000:when=1"});
  });
  // The lock is there once the first run took it (asked of the kernel
  // without taking it).
  bool held = false;
  for (int i = 0; i < 600 && !held; ++i) {
    for (const fs::path& file : RunFiles()) {
      const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      struct flock query {};
      query.l_type = F_RDLCK;
      query.l_whence = SEEK_SET;
      held = held || (fcntl(fd, F_OFD_GETLK, &query) == 0 && query.l_type != F_UNLCK);
      close(fd);
    }
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto second = Run(drive, {"C:\\"});
  firstRun.join();
  ASSERT_TRUE(held) << first.Output;
  EXPECT_EQ(second.ExitCode, 2) << second.Output;
  EXPECT_NE(second.Output.find("another run is working on drive C:"), std::string::npos) << second.Output;
  EXPECT_NE(second.Output.find("nothing was scanned"), std::string::npos) << second.Output;
  EXPECT_EQ(second.Output.find("Purgix for"), std::string::npos) << second.Output;
  EXPECT_EQ(first.ExitCode, 1) << first.Output;
  EXPECT_NE(first.Output.find("goat.dll"), std::string::npos) << first.Output;
  // The first run repaired what it found and left no lock behind; the whole
  // drive is as a run on its own leaves it.
  const fs::path alone = Fresh("alone");
  ASSERT_EQ(Run(alone, {"C:\\"}).ExitCode, 1);
  EXPECT_EQ(Snapshot(drive), Snapshot(alone));
  EXPECT_EQ(RunFiles(), std::vector<fs::path>{});
}

// Two copies started together: whatever the timing, every infected file is
// repaired by one of them exactly once and ends as a run on its own leaves
// it; the other is refused while the first works, or finds nothing left.
TEST_F(RunControl, TwoRunsStartedTogetherRepairEachFileOnce) {
  const fs::path alone = Fresh("alone");
  ASSERT_EQ(Run(alone, {"C:\\"}).ExitCode, 1);
  const TSnapshot expected = Snapshot(alone);
  for (int trial = 0; trial < 3; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const fs::path drive = Fresh("together" + std::to_string(trial));
    hive_writer::TToolResult results[2];
    std::thread runs[2];
    for (int i = 0; i < 2; ++i) runs[i] = std::thread([&, i] { results[i] = Run(drive, {"C:\\"}); });
    for (std::thread& t : runs) t.join();
    std::map<std::string, int> cleaned;
    int refused = 0;
    for (const auto& r : results) {
      if (r.Output.find("another run is working on drive C:") != std::string::npos) {
        ++refused;
        EXPECT_EQ(r.ExitCode, 2) << r.Output;
        continue;
      }
      std::istringstream lines(r.Output);
      for (std::string text; std::getline(lines, text);) {
        // "<path>   ...   Cleaned": the path ends where the blanks begin.
        if (text.size() > 7 && text.compare(text.size() - 7, 7, "Cleaned") == 0)
          ++cleaned[text.substr(0, text.find("  "))];
      }
    }
    EXPECT_LE(refused, 1);
    EXPECT_FALSE(cleaned.empty()) << results[0].Output << results[1].Output;
    for (const auto& [file, times] : cleaned) EXPECT_EQ(times, 1) << file;
    EXPECT_EQ(Snapshot(drive), expected);
  }
}

}  // namespace
