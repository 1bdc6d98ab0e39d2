// What a scan costs beside a plain walker of the same tree, in one process
// on one core: a family that only reads (Slugin) and one that runs programs
// in the emulated machine (Virut) scan a generated tree of about 2,400 files
// (programs and DLLs of both bitnesses, other files, nested folders), and a
// walker lists the same folders, opens each file and reads its first 4 KB
// and its PE header. Each reports
//   cpu_ms        thread CPU time of one pass (not wall time: the machine
//                 may be shared),
//   x_walker      that time over the walker's,
//   syscalls/file system calls of one pass over the files of the tree,
//                 counted by tracing a child process that makes one pass
//                 (ptrace, the same count `strace -c -f` gives), and
//   emulated      files the family handed to the machine in one pass.
// The same counts by hand, for one family over any tree:
//   strace -c -f build/release/PurgixBoot ...     (PURGIX_DRIVE_C=<tree>)
// PURGIX_SCAN_BENCH_TREE=<folder> scans that folder's files instead of the
// generated ones (a copy of the Wine PE files, say); it is mapped as C: and
// the scan walks C:\.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "families/family_installs.h"
#include "machine/run/client.h"
#include "remover/framework/remover.h"
#include "remover/tests/recording_front_end.h"
#include "support/family_infector_virut.h"
#include "support/hive_writer.h"
#include "support/pe_patcher.h"

namespace {

namespace fs = std::filesystem;
using TBytes = std::vector<uint8_t>;

constexpr int kFiles = 2400;
constexpr uint64_t kLargestSample = 256 * 1024;

// One core for the whole process, so the two sides are measured alike.
void PinToOneCore() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpu = sched_getcpu();
  CPU_SET(cpu < 0 ? 0 : cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The PE files the tree is made of: the goats (programs of both bitnesses,
// a DLL), a clean program Virut must run, and the smaller Wine programs and
// DLLs of both bitnesses when Wine is installed.
std::vector<TBytes> SamplePrograms() {
  std::vector<TBytes> out;
  const fs::path goats = fs::path(PURGIX_BINARY_DIR) / "family_goats";
  for (const char* name : {"goat_x86.exe", "goat_x64.exe", "goat_nocrt_x86.exe", "goat_nocrt_x64.exe", "goat_x86.dll"}) {
    TBytes b = ReadFileBytes((goats / name).string());
    if (!b.empty()) out.push_back(std::move(b));
  }
  if (!out.empty()) {
    pe_patcher::TPePatcher p(family_infector::VirutGoat(out.front()));
    TBytes data(0x2000);
    for (size_t i = 0; i < data.size() - 0x200; ++i) data[i] = static_cast<uint8_t>(i * 7 + 1) | 1;
    if (p.Valid() && p.ExtendLastSection(data)) out.push_back(p.Bytes());
  }
  for (const char* dir : {"/usr/lib/i386-linux-gnu/wine/i386-windows", "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows"}) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    std::vector<fs::path> picked;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      const std::string ext = e.path().extension().string();
      if ((ext == ".exe" || ext == ".dll") && e.is_regular_file(ec) && e.file_size(ec) <= kLargestSample)
        picked.push_back(e.path());
    }
    std::sort(picked.begin(), picked.end());
    if (picked.size() > 40) picked.resize(40);
    for (const fs::path& p : picked) {
      TBytes b = ReadFileBytes(p.string());
      if (!b.empty()) out.push_back(std::move(b));
    }
  }
  return out;
}

struct TTree {
  hive_writer::THiveTree Drive;  // C:, with the hives a machine reads
  std::string Folder;             // the host folder scanned
  std::u16string Target;          // its Windows name
  int Files = 0;
  std::string Problem;

  TTree() {
    if (const char* given = std::getenv("PURGIX_SCAN_BENCH_TREE"); given && *given) {
      setenv("PURGIX_DRIVE_C", given, 1);
      Folder = given;
      Target = u"C:\\";
      std::error_code ec;
      for (fs::recursive_directory_iterator it(Folder, fs::directory_options::skip_permission_denied, ec), end;
           it != end; it.increment(ec))
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) ++Files;
      return;
    }
    const std::vector<TBytes> programs = SamplePrograms();
    if (programs.empty()) {
      Problem = "no goat programs (build family_goats)";
      return;
    }
    Folder = Drive.Drive + "/tree";
    Target = u"C:\\tree";
    std::mt19937 rng(80);
    for (int i = 0; i < kFiles; ++i) {
      const std::string dir = Folder + "/d" + std::to_string(i % 12) + "/s" + std::to_string(i % 5) +
                              (i % 3 ? "/t" + std::to_string(i % 4) : std::string());
      fs::create_directories(dir);
      TBytes bytes;
      std::string name = dir + "/f" + std::to_string(i);
      if (i % 5 < 3) {
        bytes = programs[static_cast<size_t>(i) % programs.size()];
        name += bytes.size() > 0x3C && (bytes[0x16] & 0x20) ? ".dll" : ".exe";
      } else {
        bytes.resize(1000 + rng() % 60000);
        for (auto& c : bytes) c = static_cast<uint8_t>(rng());
        if (i % 2) bytes[0] = 'M', bytes[1] = 'Z';  // a stub with nothing behind it
        name += i % 2 ? ".bin" : ".txt";
      }
      WriteFileBytes(name, bytes);
      ++Files;
    }
  }
};

TTree& Tree() {
  static TTree tree;
  return tree;
}

// ---------------------------------------------------------------- walker

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Lists the folder by descriptor, opens each file relative to it, reads its
// first 4 KB and its PE header (file header, optional header and section
// table, where e_lfanew says).
uint64_t WalkFolder(int dirFd, std::vector<uint8_t>& buffer) {
  uint64_t sum = 0;
  DIR* d = fdopendir(dirFd);
  if (!d) {
    close(dirFd);
    return 0;
  }
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.' && (!e->d_name[1] || (e->d_name[1] == '.' && !e->d_name[2]))) continue;
    if (e->d_type == DT_DIR) {
      int sub = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) sum += WalkFolder(sub, buffer);
      continue;
    }
    if (e->d_type != DT_REG) continue;
    int fd = openat(dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t n = pread(fd, buffer.data(), 4096, 0);
    if (n >= 0x40 && buffer[0] == 'M' && buffer[1] == 'Z') {
      const uint32_t lfanew = Le32(buffer.data() + 0x3C);
      uint8_t header[24 + 240 + 16 * 40];
      if (lfanew < (1u << 24) && pread(fd, header, sizeof header, lfanew) >= 24 && header[0] == 'P' && header[1] == 'E')
        sum += header[4] + header[20];
    }
    sum += static_cast<uint64_t>(n > 0 ? buffer[0] : 0);
    close(fd);
  }
  closedir(d);
  return sum;
}

uint64_t WalkOnce() {
  std::vector<uint8_t> buffer(4096);
  int fd = open(Tree().Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd < 0 ? 0 : WalkFolder(fd, buffer);
}

// ---------------------------------------------------------------- scan

struct TFamily {
  const char* Name;
  TResultCode (*Install)(TRemoverEx*);
};
constexpr TFamily kFamilies[] = {{"slugin", Slugin_Install}, {"virut", Virut_Install}};

// The family's own check, wrapped to count the files it hands to the
// machine.
TRemoverCheckFile gFamilyCheck = nullptr;
uint64_t gEmulated = 0;
void CountingCheck(TRemoverEx* remover, TRemoverDescriptor* d) {
  gFamilyCheck(remover, d);
  if (d->Action == RM_ACTION_EMULATE) ++gEmulated;
}

struct TScanner {
  TRecordingFrontEnd Ui;
  TRemoverEx Remover;
  bool Ready = false;
  explicit TScanner(const TFamily& family) {
    EmuStartup();
    Ready = family.Install(&Remover) >= 0 && Remover.DescriptorTemplate.CheckFile;
    if (Ready) {
      gFamilyCheck = Remover.DescriptorTemplate.CheckFile;
      Remover.DescriptorTemplate.CheckFile = CountingCheck;
    }
  }
  void Once() {
    Ui.Finished.clear();
    Ui.Updates.clear();
    Remover.ScanTarget(Tree().Target.c_str());
  }
};

// System calls `work` makes, counted by tracing a child that runs it once
// (after a first run that warms the caches); -1 when tracing is refused.
double CountSyscalls(const std::function<void()>& work) {
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    work();
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(2);
    raise(SIGSTOP);
    work();
    _exit(0);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) {
    if (WIFSTOPPED(status)) kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
  }
  ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
  uint64_t stops = 0;
  int signal = 0;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, child, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(signal))) != 0) break;
    if (waitpid(child, &status, 0) != child) break;
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    signal = 0;
    if (WIFSTOPPED(status)) {
      if (WSTOPSIG(status) == (SIGTRAP | 0x80)) ++stops;
      else if (WSTOPSIG(status) != SIGSTOP) signal = WSTOPSIG(status);
    }
  }
  // Each call stops on its way in and out; the final exit only goes in.
  return static_cast<double>((stops + 1) / 2);
}

void Report(benchmark::State& state, double cpuMs, double syscalls) {
  const TTree& tree = Tree();
  state.counters["files"] = tree.Files;
  state.counters["cpu_ms"] = cpuMs;
  state.counters["files/s"] = cpuMs > 0 ? tree.Files * 1e3 / cpuMs : 0;
  if (syscalls >= 0) state.counters["syscalls/file"] = syscalls / tree.Files;
}

double gWalkerMs = 0;

double WalkerCpuMs() {
  if (gWalkerMs == 0) {
    WalkOnce();
    const double start = ThreadCpuMs();
    constexpr int kPasses = 5;
    for (int i = 0; i < kPasses; ++i) benchmark::DoNotOptimize(WalkOnce());
    gWalkerMs = (ThreadCpuMs() - start) / kPasses;
  }
  return gWalkerMs;
}

void BM_Walker(benchmark::State& state) {
  PinToOneCore();
  if (!Tree().Problem.empty()) return state.SkipWithError(Tree().Problem.c_str());
  double total = 0;
  for (auto _ : state) {
    const double start = ThreadCpuMs();
    benchmark::DoNotOptimize(WalkOnce());
    total += ThreadCpuMs() - start;
  }
  Report(state, total / static_cast<double>(state.iterations()), CountSyscalls([] { WalkOnce(); }));
}
BENCHMARK(BM_Walker)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Scan(benchmark::State& state, const TFamily& family) {
  PinToOneCore();
  if (!Tree().Problem.empty()) return state.SkipWithError(Tree().Problem.c_str());
  TScanner scanner(family);
  if (!scanner.Ready) return state.SkipWithError("install failed");
  gEmulated = 0;
  scanner.Once();  // warm: the page cache and the first machine
  state.counters["emulated"] = static_cast<double>(gEmulated);
  double total = 0;
  for (auto _ : state) {
    const double start = ThreadCpuMs();
    scanner.Once();
    total += ThreadCpuMs() - start;
  }
  const double cpuMs = total / static_cast<double>(state.iterations());
  Report(state, cpuMs, CountSyscalls([&] { scanner.Once(); }));
  state.counters["x_walker"] = cpuMs / WalkerCpuMs();
}
BENCHMARK_CAPTURE(BM_Scan, slugin, kFamilies[0])->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Scan, virut, kFamilies[1])->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
