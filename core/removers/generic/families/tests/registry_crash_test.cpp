// Registry repairs across kills, failing calls and a full disk, end to end:
// the built boot-time program removes Downadup's service (with the worm's
// DLL) and runs the Agent repair of the multimedia driver list over
// generated trees, while strace kills it at each call that changes a file
// (writes, truncates, flushes of files and folders, links, renames,
// removals: the hive commits among them) or fails each such call in turn
// with EIO and with ENOSPC, and while the drive is a tmpfs with little room
// left. The hives are read back with hivexml, the archives with GNU tar
// (Python's tarfile reads them in agent_test.cpp). Writes to the console
// change no file and are passed over.
//
// What must hold: after a kill each hive is one a repair step left whole
// (the service whole or gone, each driver entry as found or pointed back,
// every archive whole, no packed file gone without an archive that holds
// it), and one more healing run leaves every hive as a run that was let
// finish leaves it, with no hive copy anywhere on the drive. After failing
// calls no line says "Cleaned" or "Deleted", and no message says "fixed",
// for a change that is not there; a repair left incomplete ends with exit
// code 2; and a later run finishes the repair without undoing anything
// reported done.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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
#include "support/registry_ops.h"
#include "support/temp_drive.h"
#include "support/traced_child.h"
#include "support/windows_tree.h"

namespace registry_crash_test {

namespace fs = std::filesystem;
using hive_writer::RunTool;
using hive_writer::TToolResult;

const char* const kStrace = "/usr/bin/strace";
// The calls that change files, and those of them that write (which the
// error injection fails).
const char* const kChanging[] = {"write",    "pwrite64",  "ftruncate", "fsync",  "fdatasync", "rename",
                                 "renameat", "renameat2", "link",      "linkat", "unlink",    "unlinkat"};
const char* const kWriting[] = {"write", "pwrite64", "ftruncate", "fsync", "renameat", "linkat"};
const char* const kErrors[] = {"EIO", "ENOSPC"};
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
const char* const kSystemHive = "Windows/System32/config/SYSTEM";
const char* const kSoftwareHive = "Windows/System32/config/SOFTWARE";

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Erase(std::string* text, const std::string& open, const std::string& close) {
  for (size_t at; (at = text->find(open)) != std::string::npos;) {
    const size_t end = text->find(close, at);
    if (end == std::string::npos) return;
    text->erase(at, end + close.size() - at);
  }
}

// The whole hive as hivexml reads it, without what a rewrite changes by
// itself (key times, cell offsets), and with the deletions at restart in the
// order of their names (a file whose repair failed once and was finished by
// a later run is listed later; the order means nothing, and a file listed
// twice stays twice). "<unreadable>" when hivexml refuses the hive.
std::string HiveDump(const fs::path& hive) {
  const TToolResult r = RunTool({"hivexml", hive.string()});
  if (r.ExitCode != 0) return "<unreadable>";
  std::string text = r.Output;
  Erase(&text, "<byte_runs>", "</byte_runs>");
  Erase(&text, "<mtime>", "</mtime>");
  const std::string open = "key=\"PendingFileRenameOperations\">";
  const size_t list = text.find(open);
  const size_t end = list == std::string::npos ? list : text.find("</value>", list);
  if (end != std::string::npos) {
    const std::string body = text.substr(list + open.size(), end - list - open.size());
    const std::regex item("<string>([^<]*)</string>|<string/>");
    std::vector<std::string> strings, pairs;
    for (std::sregex_iterator it(body.begin(), body.end(), item), last; it != last; ++it)
      strings.push_back((*it)[1]);
    for (size_t i = 0; i + 1 < strings.size(); i += 2) pairs.push_back(strings[i] + " -> " + strings[i + 1]);
    std::sort(pairs.begin(), pairs.end());
    std::string sorted;
    for (const std::string& pair : pairs) sorted += "<pair>" + pair + "</pair>";
    text.replace(list + open.size(), body.size(), sorted);
  }
  return text;
}

// The child key `name` directly inside the key whose XML is [*from, *to)
// of a dump: its XML (subkeys included) becomes the range.
bool ChildKey(const std::string& dump, const std::string& name, size_t* from, size_t* to) {
  const std::string open = "<node name=\"" + name + "\"";
  size_t at = *from, start = std::string::npos;
  for (int depth = 0; at < *to;) {
    const size_t next = dump.find("<node ", at), close = dump.find("</node>", at);
    if (next != std::string::npos && next < close && next < *to) {
      if (depth == 0 && start == std::string::npos && dump.compare(next, open.size(), open) == 0) start = next;
      ++depth;
      at = next + 1;
    } else if (close != std::string::npos && close < *to) {
      if (--depth == 0 && start != std::string::npos) {
        *from = dump.find('>', start) + 1;
        *to = close;
        return true;
      }
      at = close + 1;
    } else {
      break;
    }
  }
  return false;
}

// The XML of the key at `path` ("ControlSet001/Services/kbdsvc", below the
// hive's root key) in a dump, its subkeys included; empty when there is no
// such key.
std::string KeyXml(const std::string& dump, const std::string& path) {
  const size_t root = dump.find("root=\"1\">");
  if (root == std::string::npos) return {};
  size_t from = root + 9, to = dump.rfind("</node>");
  std::istringstream parts(path);
  for (std::string name; std::getline(parts, name, '/');)
    if (!ChildKey(dump, name, &from, &to)) return {};
  return dump.substr(from, to - from);
}

// Whether GNU tar reads the archive through (every member extracted whole);
// the member names in *names. An empty file is no archive.
bool WholeTar(const fs::path& archive, const fs::path& scratch, std::vector<std::string>* names) {
  names->clear();
  std::error_code ec;
  if (fs::file_size(archive, ec) == 0 || ec) return false;
  fs::remove_all(scratch, ec);
  fs::create_directories(scratch);
  const bool whole = RunTool({"tar", "-xf", archive.string(), "-C", scratch.string()}).ExitCode == 0;
  for (const auto& e : fs::directory_iterator(scratch, ec)) names->push_back(e.path().filename().string());
  fs::remove_all(scratch, ec);
  return whole;
}

// Hive copies by their names, anywhere on the drive.
std::vector<std::string> HiveCopies(const fs::path& drive) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(drive))
    if (e.path().filename().string().find(".purgix-") != std::string::npos) found.push_back(e.path().string());
  return found;
}

// The status word at the end of the console line that starts with `text`,
// or empty when there is no such line.
std::string StatusOf(const std::string& output, const std::string& text) {
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(text, 0) != 0) continue;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    for (const char* word : {"Cleaned", "Deleted", "Can't clean", "Infected", "OK", "Failed", "Corrupt"}) {
      const std::string w = word;
      if (line.size() >= w.size() && line.compare(line.size() - w.size(), w.size(), w) == 0) return w;
    }
  }
  return {};
}

// What a drive holds at one moment, read once: both hives and the archives
// of the Agent's working folder (whole or not, and their members).
struct TSnapshot {
  std::string System, Software;
  std::map<std::string, std::vector<std::string>> Archives;
  std::set<std::string> BrokenArchives;
  bool Holds(const std::string& member) const {
    for (const auto& [name, members] : Archives)
      if (std::find(members.begin(), members.end(), member) != members.end()) return true;
    return false;
  }
};

TSnapshot Snap(const fs::path& drive) {
  TSnapshot s{HiveDump(drive / kSystemHive), HiveDump(drive / kSoftwareHive), {}, {}};
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(drive / "TykTemp", ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("zqagent_files", 0) != 0) continue;
    if (!WholeTar(e.path(), drive.string() + ".tar", &s.Archives[name])) s.BrokenArchives.insert(name);
  }
  return s;
}

// One run: killed (ExitCode -1, not timed out), or ended with its code.
struct TRun {
  TToolResult Result;
  bool Killed() const { return Result.ExitCode == -1 && !Result.TimedOut; }
};

// The drives, the program and the reference of one family's case, and the
// three ways of cutting its repair short; a family adds its own checks.
class RegistryRepair : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kStrace, X_OK) != 0 || RunTool({kStrace, "-qq", "-o", "/dev/null", "true"}).ExitCode != 0)
      GTEST_SKIP() << "strace is not installed (scripts/setup.sh installs it) or cannot trace programs here";
  }
  void TearDown() override { unsetenv("PURGIX_DRIVE_C"); }

  // Lays the tree of `family` (its files filled in by `fill` while the
  // tree is mapped as C:), moves the program out of the drive (each point's
  // copy of the drive stays small; the program's name still chooses the
  // family), and makes the reference: the drive as a run let finish leaves
  // it.
  void Build(const std::string& family, const std::function<void(const fs::path&)>& fill) {
    windows_tree::TTreeOptions options;
    options.ShortName = family;
    options.ProgramToCopy = std::string(PURGIX_BINARY_DIR) + "/PurgixBoot";
    options.CleanFiles = false;
    std::string error;
    const fs::path tree = fs::path(Root) / "tree";
    ASSERT_TRUE(windows_tree::BuildTree(tree.string(), options, &error)) << error;
    Original = tree / "c";
    fill(Original);
    if (HasFatalFailure()) return;
    unsetenv("PURGIX_DRIVE_C");
    Program = (fs::path(Root) / family).string();
    fs::rename(Original / "Windows/System32" / (family + ".nt"), Program);
    Found = Snap(Original);
    const fs::path done = Fresh("done");
    const TRun reference = Run(done);
    ASSERT_EQ(reference.Result.ExitCode, 1) << reference.Result.Output;
    Repaired = Snap(done);
    ASSERT_NE(Repaired.System, Found.System);
  }

  fs::path Fresh(const std::string& name) const {
    const fs::path drive = fs::path(Root) / name;
    std::error_code ec;
    fs::remove_all(drive, ec);
    fs::copy(Original, drive, fs::copy_options::recursive);
    return drive;
  }

  // The program over `drive` with the case's arguments, under `tracer`
  // (strace and its options) when given.
  TRun Run(const fs::path& drive, const std::vector<std::string>& tracer = {}) const {
    std::vector<std::string> argv = tracer;
    argv.push_back("/usr/bin/env");
    if (!tracer.empty()) {
      // A sanitizer build's leak checker cannot work under a tracer.
      argv.push_back("ASAN_OPTIONS=" + AsanOptionsUnderTracer());
    }
    argv.push_back("PURGIX_DRIVE_C=" + drive.string());
    argv.push_back(Program);
    argv.insert(argv.end(), Args.begin(), Args.end());
    return {RunTool(argv, "", 120)};
  }

  // (Not with --seccomp-bpf: strace then leaves injections out.)
  static std::vector<std::string> Strace(const std::string& call, const std::string& injection) {
    return {kStrace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call, "-e", "inject=" + injection};
  }

  // The changing calls a whole run makes, each as its name and which call
  // of that name it is (1 for the first), read from a trace of the run.
  // Writes to anything but a file (the console, the pipes a sanitizer
  // build's run time probes memory with) change no file and are left out.
  std::vector<std::pair<std::string, int>> ChangingCalls() const {
    const fs::path drive = Fresh("counted");
    const std::string trace = Root + "/calls.txt";
    std::string names;
    for (const char* call : kChanging) names += std::string(names.empty() ? "" : ",") + call;
    Run(drive, {kStrace, "-f", "--seccomp-bpf", "-qq", "-y", "-s", "0", "-o", trace, "-e", "trace=" + names});
    std::vector<std::pair<std::string, int>> calls;
    std::map<std::string, int> seen;
    std::istringstream in(ReadText(trace));
    const std::regex line(R"(^\d+\s+([a-z0-9_]+)\((.*)$)");
    for (std::string text; std::getline(in, text);) {
      std::smatch m;
      if (!std::regex_search(text, m, line)) continue;
      const int nth = ++seen[m[1]];
      const std::string args = m[2];
      // The descriptor as -y decodes it: "13</path>", "1<pipe:[...]>".
      const std::string fd = args.substr(0, args.find(','));
      const bool toFile = fd.find("</") != std::string::npos && fd.find("</dev/") == std::string::npos;
      if ((m[1] == "write" || m[1] == "pwrite64") && !toFile) continue;
      calls.emplace_back(m[1], nth);
    }
    return calls;
  }

  // Runs `task` for 0 to count - 1, two at a time (each point is mostly a
  // child process to wait for).
  static void InParallel(size_t count, const std::function<void(size_t)>& task) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 2; ++w) {
      workers.emplace_back([&] {
        for (size_t i; (i = next++) < count;) task(i);
      });
    }
    for (std::thread& t : workers) t.join();
  }

  // Runs `point` for each of `points`, each on a fresh copy of the drive.
  // A sanitizer build runs each program several times slower: it takes
  // half of the points, in the pattern 1001 1001 ... (so that of pairs of
  // points, the two errors at one call, each kind is taken at every other
  // call), which keeps its lane about as long as the optimised build's.
  // Returns how many points it took.
  size_t ForEachPoint(const std::vector<std::pair<std::string, int>>& all,
                      const std::function<void(const std::string&, int, const fs::path&)>& point) {
    std::vector<std::pair<std::string, int>> points;
    for (size_t i = 0; i < all.size(); ++i)
      if (!kSanitized || (i + i / 2) % 2 == 0) points.push_back(all[i]);
    InParallel(points.size(), [&](size_t i) {
      const fs::path drive = Fresh("point" + std::to_string(i));
      point(points[i].first, points[i].second, drive);
      std::error_code ec;
      fs::remove_all(drive, ec);
    });
    return points.size();
  }

  // One more healing run: the hives as the reference left them (the SYSTEM
  // hive as `system`), every archive whole, no hive copy on the drive.
  TSnapshot ExpectHealedByNextRun(const fs::path& drive, const std::string& where, const std::string& system) {
    const TRun heal = Run(drive);
    EXPECT_FALSE(heal.Killed()) << where;
    const TSnapshot healed = Snap(drive);
    EXPECT_EQ(healed.System, system) << where << "\n" << heal.Result.Output;
    EXPECT_EQ(healed.Software, Repaired.Software) << where << "\n" << heal.Result.Output;
    EXPECT_EQ(healed.BrokenArchives, std::set<std::string>{}) << where;
    EXPECT_EQ(HiveCopies(drive), std::vector<std::string>{}) << where;
    ExpectHealed(drive, healed, heal.Result.Output, where);
    return healed;
  }

  // Kills the repair at each changing call in turn; after each kill the
  // family's check of what a kill may leave, then a healing run.
  void KillAtEveryCall() {
    const std::vector<std::pair<std::string, int>> points = ChangingCalls();
    ASSERT_GT(points.size(), 10u);
    std::atomic<int> kills{0};
    const size_t taken = ForEachPoint(points, [&](const std::string& call, int n, const fs::path& drive) {
      const std::string where = "killed at " + call + " call " + std::to_string(n);
      const TRun killed = Run(drive, Strace(call, call + ":signal=SIGKILL:when=" + std::to_string(n)));
      if (!killed.Killed()) return;
      ++kills;
      const TSnapshot left = Snap(drive);
      EXPECT_EQ(left.BrokenArchives, std::set<std::string>{}) << where;
      ExpectAfterKill(drive, left, killed.Result.Output, where);
      ExpectHealedByNextRun(drive, where, Repaired.System);
    });
    // Nearly every point is reached again (one run's calls may differ a
    // little from the counted run's, a sanitizer build's most).
    EXPECT_GE(kills.load() * 4, static_cast<int>(taken) * 3) << "of " << taken << " points taken";
  }

  // Fails each writing call in turn with each error.
  void FailEveryWritingCall() {
    std::vector<std::pair<std::string, int>> points;
    for (const auto& [call, n] : ChangingCalls())
      if (std::find(std::begin(kWriting), std::end(kWriting), call) != std::end(kWriting))
        for (const char* error : kErrors) points.emplace_back(call + ":error=" + error, n);
    ASSERT_GT(points.size(), 10u);
    std::atomic<int> failed{0};
    ForEachPoint(points, [&](const std::string& injection, int n, const fs::path& drive) {
      const std::string call = injection.substr(0, injection.find(':'));
      const std::string where = injection + " at call " + std::to_string(n);
      const TRun run = Run(drive, Strace(call, injection + ":when=" + std::to_string(n)));
      ASSERT_FALSE(run.Killed()) << where;
      if (run.Result.ExitCode == 2) ++failed;
      ExpectHonest(drive, run.Result, where);
    });
    // Most failing calls leave a repair incomplete.
    EXPECT_GT(failed.load(), 5);
  }

  // After a run that met failures: every change it reported is there, and
  // a repair left incomplete gives exit code 2; then a later run finishes
  // the repair and keeps every change reported done.
  void ExpectHonest(const fs::path& drive, const TToolResult& result, const std::string& where) {
    const TSnapshot after = Snap(drive);
    EXPECT_EQ(after.BrokenArchives, std::set<std::string>{}) << where;
    if (after.System != Repaired.System || after.Software != Repaired.Software || !Complete(drive, after)) {
      EXPECT_EQ(result.ExitCode, 2) << where << ": a repair left incomplete ended with another code\n"
                                    << result.Output;
    }
    const std::function<void(const TSnapshot&)> kept = ExpectReported(drive, after, result.Output, where);
    kept(ExpectHealedByNextRun(drive, where, RepairedSystemAfter(result.Output)));
  }

  // On a tmpfs of little room (root, in a mount namespace of its own): from
  // no room at all up to room for the whole repair, in 16 KiB steps.
  void RunOnAFullDisk() {
    if (geteuid() != 0) GTEST_SKIP() << "only root can mount a small tmpfs (the ENOSPC injection covers a full disk)";
    const fs::path mount = fs::path(Root) / "mnt";
    fs::create_directories(mount);
    const TToolResult probe =
        RunTool({"unshare", "-m", "sh", "-c", "mount -t tmpfs -o size=1m tmpfs \"$0\" && umount \"$0\"", mount.string()});
    if (probe.ExitCode != 0)
      GTEST_SKIP() << "no tmpfs can be mounted here (the ENOSPC injection covers a full disk): " << probe.Output;
    // The drive is copied onto the tmpfs, the room left is taken but for
    // FREE bytes, the program runs, and the drive is copied back out.
    const char* const script =
        "set -e\n"
        "mount -t tmpfs -o size=8m tmpfs \"$MNT\"\n"
        "cp -a \"$ORIG\" \"$MNT/c\"\n"
        "avail=$(( $(stat -f -c %a \"$MNT\") * $(stat -f -c %S \"$MNT\") ))\n"
        "if [ $avail -gt $FREE ]; then fallocate -l $((avail - FREE)) \"$MNT/filler\"; fi\n"
        "set +e\n"
        "env PURGIX_DRIVE_C=\"$MNT/c\" \"$@\" > \"$OUT/output\" 2>&1\n"
        "echo $? > \"$OUT/code\"\n"
        "cp -a \"$MNT/c\" \"$OUT/c\"\n";
    // (Each run has a mount namespace of its own, so all mount the tmpfs
    // at the same place.)
    std::atomic<int> incomplete{0};
    InParallel(17, [&](size_t step) {
      const int free = static_cast<int>(step) * 16 * 1024;
      const std::string where = std::to_string(free / 1024) + " KiB free";
      const fs::path out = fs::path(Root) / ("full" + std::to_string(free));
      fs::create_directories(out);
      std::vector<std::string> argv = {"unshare",  "-m", "env", "MNT=" + mount.string(), "ORIG=" + Original.string(),
                                       "OUT=" + out.string(), "FREE=" + std::to_string(free), "sh", "-c", script,
                                       "sh", Program};
      argv.insert(argv.end(), Args.begin(), Args.end());
      const TToolResult shell = RunTool(argv, "", 120);
      ASSERT_EQ(shell.ExitCode, 0) << where << ": " << shell.Output;
      TToolResult result;
      result.Output = ReadText(out / "output");
      result.ExitCode = std::atoi(ReadText(out / "code").c_str());
      if (result.ExitCode == 2) ++incomplete;
      ExpectHonest(out / "c", result, where);
    });
    // Some of the sizes are too small for the repair.
    EXPECT_GT(incomplete.load(), 0);
  }

  // The family's checks: of what a kill left; of a drive a healing run
  // left; whether the repair's files are as the reference left them; of
  // what a run with failures reported, returning what must still hold after
  // the later run; and the SYSTEM hive that later run leaves.
  virtual void ExpectAfterKill(const fs::path& drive, const TSnapshot& left, const std::string& output,
                               const std::string& where) = 0;
  virtual void ExpectHealed(const fs::path& drive, const TSnapshot& healed, const std::string& output,
                            const std::string& where) = 0;
  virtual bool Complete(const fs::path& drive, const TSnapshot& now) = 0;
  virtual std::function<void(const TSnapshot&)> ExpectReported(const fs::path& drive, const TSnapshot& now,
                                                               const std::string& output,
                                                               const std::string& where) = 0;
  virtual std::string RepairedSystemAfter(const std::string&) { return Repaired.System; }

  TTempFolder Temp;
  const std::string Root = Temp.Path();
  std::string Program;
  std::vector<std::string> Args;
  fs::path Original;
  TSnapshot Found, Repaired;
};

// ---------------------------------------------------------------- Downadup

class DownadupRegistry : public RegistryRepair {
 protected:
  void SetUp() override {
    RegistryRepair::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Args = {"C:\\Windows\\System32\\kbdsvc.dll"};
    Build("zqdndup", [](const fs::path& drive) {
      std::string error;
      ASSERT_TRUE(family_tree::AddFamilyFiles(drive.string(), "zqdndup", PURGIX_FAMILY_GOAT_DIR, &error)) << error;
    });
    if (HasFatalFailure()) return;
    Whole = KeyXml(Found.System, kService);
    ASSERT_NE(Whole.find("ServiceDll"), std::string::npos) << Whole;
    ASSERT_EQ(KeyXml(Repaired.System, kService), "");
    Dll = ReadFileBytes((Original / kDll).string());
  }

  // True when the service is gone; fails when only a part of it is.
  bool ServiceGone(const TSnapshot& now, const std::string& where) const {
    const std::string service = KeyXml(now.System, kService);
    if (service.empty()) return true;
    EXPECT_EQ(service, Whole) << where << ": a part of the service is left";
    return false;
  }

  // The service whole or gone; the DLL, as it was, goes only with it.
  void ExpectAfterKill(const fs::path& drive, const TSnapshot& left, const std::string& output,
                       const std::string& where) override {
    const bool gone = ServiceGone(left, where);
    if (fs::exists(drive / kDll)) {
      EXPECT_EQ(ReadFileBytes((drive / kDll).string()), Dll) << where;
    } else {
      EXPECT_TRUE(gone) << where << ": the DLL went while its service stayed\n" << output;
    }
  }
  void ExpectHealed(const fs::path& drive, const TSnapshot&, const std::string& output,
                    const std::string& where) override {
    EXPECT_FALSE(fs::exists(drive / kDll)) << where << "\n" << output;
  }
  bool Complete(const fs::path& drive, const TSnapshot&) override { return !fs::exists(drive / kDll); }
  // "Deleted" only with the file and its service gone; a service reported
  // gone never comes back.
  std::function<void(const TSnapshot&)> ExpectReported(const fs::path& drive, const TSnapshot& now,
                                                       const std::string& output, const std::string& where) override {
    const bool gone = ServiceGone(now, where);
    if (StatusOf(output, "C:\\Windows\\System32\\kbdsvc.dll") == "Deleted") {
      EXPECT_TRUE(gone) << where << ": \"Deleted\" while the service that loads the file stays\n" << output;
      EXPECT_FALSE(fs::exists(drive / kDll)) << where << ": \"Deleted\" while the file stays\n" << output;
    }
    return [gone, where](const TSnapshot& later) {
      if (gone) {
        EXPECT_EQ(KeyXml(later.System, kService), "") << where << ": a removed service came back";
      }
    };
  }

  static constexpr const char* kService = "ControlSet001/Services/kbdsvc";
  static constexpr const char* kDll = "Windows/System32/kbdsvc.dll";
  std::string Whole;
  std::vector<uint8_t> Dll;
};

TEST_F(DownadupRegistry, AKillAtAnyCallLeavesTheServiceWholeOrGone) { KillAtEveryCall(); }

TEST_F(DownadupRegistry, AFailingCallIsNeverReportedAsDone) { FailEveryWritingCall(); }

TEST_F(DownadupRegistry, ANearlyFullDiskIsNeverReportedAsDone) { RunOnAFullDisk(); }

// ---------------------------------------------------------------- Agent

const char16_t* const kDrivers32 =
    u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32";

class AgentRegistry : public RegistryRepair {
 protected:
  void SetUp() override {
    RegistryRepair::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Build("zqagent", [](const fs::path& drive) {
      ASSERT_TRUE(NT_SUCCESS(registry_ops::CreatePath(kDrivers32)));
      const std::pair<const char16_t*, const char16_t*> values[] = {
          {u"aux", u"evil.dll"},                            // foreign, in the system folder
          {u"aux1", u"MMDRV.DLL"},                          // a known driver
          {u"aux3", u"C:\\Program Files\\Bad\\bad2.dll"},  // foreign, with its folder
          {u"wave", u"wdmaud.drv"},
      };
      for (const auto& [name, text] : values) ASSERT_TRUE(NT_SUCCESS(registry_ops::SetString(kDrivers32, name, text)));
      fs::create_directories(drive / "Program Files/Bad");
      std::ofstream(drive / "Windows/System32/evil.dll", std::ios::binary) << "evil driver bytes\n";
      std::ofstream(drive / "Program Files/Bad/bad2.dll", std::ios::binary) << std::string(5000, 'b');
    });
  }

  // The driver list's text values by name, read from a dump.
  static std::map<std::string, std::string> Entries(const TSnapshot& now) {
    std::map<std::string, std::string> entries;
    const std::string key = KeyXml(now.Software, "Microsoft/Windows NT/CurrentVersion/Drivers32");
    const std::regex value(R"re(<value type="string" key="([^"]*)" value="([^"]*)">)re");
    for (std::sregex_iterator it(key.begin(), key.end(), value), last; it != last; ++it) entries[(*it)[1]] = (*it)[2];
    return entries;
  }
  static std::string Entry(const std::map<std::string, std::string>& entries, const std::string& name) {
    const auto it = entries.find(name);
    return it == entries.end() ? "<missing>" : it->second;
  }

  // Each entry as found or pointed back; a packed file goes only once an
  // archive holds it.
  void ExpectAfterKill(const fs::path& drive, const TSnapshot& left, const std::string& output,
                       const std::string& where) override {
    const std::map<std::string, std::string> entries = Entries(left);
    for (const auto& [name, was] : kForeign) {
      const std::string now = Entry(entries, name);
      EXPECT_TRUE(now == was || now == kReplacement) << where << ": " << name << " is " << now;
    }
    const fs::path work = drive / "TykTemp";
    if (output.find("Verifying variable") != std::string::npos) {
      EXPECT_TRUE(fs::exists(work / "zqagent.log") || left.Holds("zqagent.log")) << where << "\n" << output;
    }
    if (Entry(entries, "aux") == kReplacement) {
      EXPECT_TRUE(fs::exists(work / "zqagent_vir0000.vir") || left.Holds("zqagent_vir0000.vir"))
          << where << "\n" << output;
    }
  }
  // The files stay until the restart deletes them.
  void ExpectHealed(const fs::path& drive, const TSnapshot&, const std::string& output,
                    const std::string& where) override {
    EXPECT_TRUE(fs::exists(drive / "Windows/System32/evil.dll")) << where << "\n" << output;
  }
  bool Complete(const fs::path& drive, const TSnapshot& now) override {
    return now.Archives.count("zqagent_files.tar") && !now.BrokenArchives.count("zqagent_files.tar") &&
           !fs::exists(drive / "TykTemp/zqagent.log");
  }
  // "Cleaned" only for an entry pointed back, an entry reached and left as
  // found says "Can't clean", "fixed" only with an entry pointed back and
  // the archive made; entries reported cleaned stay so.
  std::function<void(const TSnapshot&)> ExpectReported(const fs::path&, const TSnapshot& now,
                                                       const std::string& output, const std::string& where) override {
    std::set<std::string> cleaned;
    const std::map<std::string, std::string> entries = Entries(now);
    for (const auto& [name, was] : kForeign) {
      const std::string status = StatusOf(output, "Verifying variable \"" + name + "\"");
      const std::string value = Entry(entries, name);
      EXPECT_TRUE(value == was || value == kReplacement) << where << ": " << name << " is " << value;
      if (status == "Cleaned") {
        cleaned.insert(name);
        EXPECT_EQ(value, kReplacement) << where << ": \"Cleaned\" while " << name << " is unchanged\n" << output;
      } else if (value != kReplacement && !status.empty()) {
        EXPECT_EQ(status, "Can't clean") << where << "\n" << output;
      }
    }
    if (output.find("has fixed one or more registry keys") != std::string::npos) {
      EXPECT_FALSE(cleaned.empty()) << where << "\n" << output;
      EXPECT_TRUE(now.Archives.count("zqagent_files.tar") && !now.BrokenArchives.count("zqagent_files.tar"))
          << where << "\n" << output;
    }
    return [cleaned, where](const TSnapshot& later) {
      const std::map<std::string, std::string> entries = Entries(later);
      for (const std::string& name : cleaned)
        EXPECT_EQ(Entry(entries, name), kReplacement) << where << ": " << name << " was put back";
    };
  }
  // A file that could not be copied into quarantine stays, named in a
  // message, and is not listed for deletion; its entry no longer names it,
  // so no later run lists it either.
  std::string RepairedSystemAfter(const std::string& output) override {
    std::string system = Repaired.System;
    const std::regex stays(R"(^(.*) could not be copied into quarantine)");
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (!std::regex_search(line, m, stays)) continue;
      const std::string path = m[1];
      const std::string pair = "<pair>" + (path[0] == '\\' ? path : "\\??\\" + path) + " -> </pair>";
      const size_t at = system.find(pair);
      if (at != std::string::npos) system.erase(at, pair.size());
    }
    return system;
  }

  const std::map<std::string, std::string> kForeign = {{"aux", "evil.dll"},
                                                       {"aux3", "C:\\Program Files\\Bad\\bad2.dll"}};
  static inline const std::string kReplacement = "wdmaud.drv";
};

TEST_F(AgentRegistry, AKillAtAnyCallLeavesEachEntryAndArchiveWhole) { KillAtEveryCall(); }

TEST_F(AgentRegistry, AFailingCallIsNeverReportedAsDone) { FailEveryWritingCall(); }

TEST_F(AgentRegistry, ANearlyFullDiskIsNeverReportedAsDone) { RunOnAFullDisk(); }

}  // namespace registry_crash_test
