// The file layer on the scan's road: resolving a path, walking folders with
// _wfindfirst/_wfindnext, and opening, reading and closing a file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/host_paths.h"
#include "runtime/file.h"
#include "runtime/lowio.h"

namespace {

constexpr int kFolders = 20;
constexpr int kFilesPerFolder = 100;

struct TTree {
  std::string Base;
  TTree() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/purgix-bench-XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    Base = pattern;
    std::string c = Base + "/c";
    mkdir(c.c_str(), 0755);
    std::string deep = c;
    for (const char* part : {"/Program Files", "/Vendor", "/Product", "/bin"}) {
      deep += part;
      mkdir(deep.c_str(), 0755);
    }
    std::FILE* f = std::fopen((deep + "/Tool.exe").c_str(), "w");
    std::string body(4096, 'x');
    std::fwrite(body.data(), 1, body.size(), f);
    std::fclose(f);
    for (int d = 0; d < kFolders; ++d) {
      std::string dir = c + "/data" + std::to_string(d);
      mkdir(dir.c_str(), 0755);
      for (int i = 0; i < kFilesPerFolder; ++i) {
        std::FILE* g = std::fopen((dir + "/file" + std::to_string(i) + ".bin").c_str(), "w");
        std::fclose(g);
      }
    }
    setenv("PURGIX_DRIVE_C", c.c_str(), 1);
    unsetenv("WINEPREFIX");
  }
  ~TTree() {
    nftw(Base.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
  }
};

TTree& Tree() {
  static TTree tree;
  return tree;
}

void BM_ResolveExactCase(benchmark::State& state) {
  Tree();
  THostPath out;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        PlatformResolveHostPathEx(u"\\??\\C:\\Program Files\\Vendor\\Product\\bin\\Tool.exe", &out));
}
BENCHMARK(BM_ResolveExactCase);

void BM_ResolveOtherCase(benchmark::State& state) {
  Tree();
  THostPath out;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        PlatformResolveHostPathEx(u"\\??\\C:\\PROGRAM FILES\\vendor\\PRODUCT\\BIN\\tool.EXE", &out));
}
BENCHMARK(BM_ResolveOtherCase);

void BM_FolderWalk(benchmark::State& state) {
  Tree();
  int64_t files = 0;
  std::function<void(const std::u16string&)> walk = [&](const std::u16string& folder) {
    std::u16string pattern = folder + u"\\*";
    TFindData fd{};
    intptr_t h = _wfindfirst(pattern.c_str(), &fd);
    if (h == -1) return;
    do {
      std::u16string name = fd.Name;
      if (name == u"." || name == u"..") continue;
      if (fd.Attrib & 0x10) walk(folder + u"\\" + name);
      else ++files;
    } while (_wfindnext(h, &fd) == 0);
    _findclose(h);
  };
  for (auto _ : state) walk(u"C:");
  state.SetItemsProcessed(files);
}
BENCHMARK(BM_FolderWalk)->Unit(benchmark::kMillisecond);

void BM_OpenReadClose(benchmark::State& state) {
  Tree();
  char buf[512];
  for (auto _ : state) {
    TykBasFile f;
    f.Open(u"C:\\Program Files\\Vendor\\Product\\bin\\Tool.exe", TYK_OPEN_EXISTING, 2, 1, 0);
    uint32_t got = 0;
    benchmark::DoNotOptimize(f.ReadAt(0, buf, sizeof buf, &got, nullptr));
  }
}
BENCHMARK(BM_OpenReadClose);

}  // namespace
