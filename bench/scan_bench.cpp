// Scan speed over a generated tree of clean files (executables and other
// files, a few hundred MB), beside a plain read of the same tree in the same
// run. The family reads signatures at fixed offsets, as most families do.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "remover/scan/pe_image.h"
#include "remover/framework/remover.h"
#include "runtime/file.h"
#include "runtime/lowio.h"

namespace {

constexpr int kFiles = 2400;

// Lays out headers up to 0x400, then 0x1000 bytes of .text, then dataSize bytes of .data. Random
// bytes fill the whole buffer first and the header area is zeroed afterwards, so header fields not
// written below stay zero.
std::vector<uint8_t> MakePe(std::mt19937& rng, uint32_t dataSize) {
  const uint32_t headers = 0x400, text = 0x1000;
  std::vector<uint8_t> b(headers + text + dataSize);
  for (auto& c : b) c = static_cast<uint8_t>(rng());
  std::memset(b.data(), 0, headers);
  TImageDosHeader dos{};
  dos.e_magic = IMAGE_DOS_SIGNATURE;
  dos.e_lfanew = 0x80;
  SerializeDosHeader(dos, b.data());
  // The signature's last two bytes are already zero. It takes 4 bytes, so the file header starts
  // at 0x84, and that header's 20 bytes put the optional header at 0x98.
  b[0x80] = 'P';
  b[0x81] = 'E';
  TImageFileHeader fh{};
  fh.Machine = IMAGE_FILE_MACHINE_I386;
  fh.NumberOfSections = 2;
  fh.SizeOfOptionalHeader = PE_OPTIONAL_HEADER32_SIZE;
  fh.Characteristics = 0x102;
  SerializeFileHeader(fh, b.data() + 0x84);
  TImageOptionalHeader oh{};
  oh.Magic = IMAGE_NT_OPTIONAL_HDR32_MAGIC;
  oh.AddressOfEntryPoint = 0x1000;
  oh.ImageBase = 0x400000;
  oh.SectionAlignment = 0x1000;
  oh.FileAlignment = 0x200;
  // Rounds the data up to whole 0x1000 pages after the header and .text pages: 0x8000 bytes of
  // data give 0xA000.
  oh.SizeOfImage = 0x2000 + ((dataSize + 0xFFF) & ~0xFFFu);
  oh.SizeOfHeaders = headers;
  oh.Subsystem = 2;
  oh.NumberOfRvaAndSizes = 16;
  std::memcpy(b.data() + 0x98, SerializeOptionalHeader(oh), PE_OPTIONAL_HEADER32_SIZE);
  TImageSectionHeader s[2] = {};
  s[0] = {{'.', 't', 'e', 'x', 't'}, text, 0x1000, text, headers, 0, 0, 0, 0, 0x60000020};
  s[1] = {{'.', 'd', 'a', 't', 'a'}, dataSize, 0x2000, dataSize, headers + text, 0, 0, 0, 0, 0xC0000040};
  for (int i = 0; i < 2; ++i) SerializeSectionHeader(s[i], b.data() + 0x98 + PE_OPTIONAL_HEADER32_SIZE + 40 * i);
  return b;
}

struct Tree {
  std::string Root;
  uint64_t Bytes = 0;
  Tree() {
    const char* tmp = std::getenv("TMPDIR");
    Root = std::string(tmp && *tmp ? tmp : "/tmp") + "/purgix_scan_bench_" + std::to_string(::getpid());
    // The fixed seed repeats the same sizes and contents in every run, as long as the order of the
    // rng draws is kept.
    std::mt19937 rng(12345);
    for (int i = 0; i < kFiles; ++i) {
      // 40 is even, so i % 40 keeps the parity of i: even d folders get only .exe files and odd
      // ones only .dat files. File 85 goes to d5/s1.
      const std::string dir = Root + "/tree/d" + std::to_string(i % 40) + "/s" + std::to_string(i % 7);
      std::filesystem::create_directories(dir);
      std::vector<uint8_t> bytes;
      if (i % 2 == 0) {
        // 8 to 63 pages of data, so 32 to 252 KiB.
        bytes = MakePe(rng, 0x1000 * (8 + rng() % 56));
      } else {
        bytes.resize(20000 + rng() % 200000);
        for (auto& c : bytes) c = static_cast<uint8_t>(rng());
      }
      const std::string path = dir + "/f" + std::to_string(i) + (i % 2 == 0 ? ".exe" : ".dat");
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
      ::close(fd);
      Bytes += bytes.size();
    }
    ::setenv("PURGIX_DRIVE_C", Root.c_str(), 1);
  }
  ~Tree() { std::filesystem::remove_all(Root); }
};

// Built on the first call, outside the timed loops, and removed when the static is destroyed at
// normal exit.
Tree& TheTree() {
  static Tree tree;
  return tree;
}

void SetRates(benchmark::State& state) {
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(kFiles) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
  state.counters["MB/s"] = benchmark::Counter(
      static_cast<double>(TheTree().Bytes) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

void BM_PlainRead(benchmark::State& state) {
  Tree& tree = TheTree();
  std::vector<char> buffer(1 << 16);
  for (auto _ : state) {
    uint64_t total = 0;
    for (auto& e : std::filesystem::recursive_directory_iterator(tree.Root + "/tree")) {
      if (!e.is_regular_file()) continue;
      int fd = ::open(e.path().c_str(), O_RDONLY);
      ssize_t n;
      while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) total += static_cast<uint64_t>(n);
      ::close(fd);
    }
    benchmark::DoNotOptimize(total);
  }
  SetRates(state);
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same plain read through the program's own file layer: directory search
// and TykBasFile, every byte of every file.
uint64_t ReadTreeThroughFileLayer(const std::u16string& folder, std::vector<uint8_t>& buffer) {
  uint64_t total = 0;
  TFindData data{};
  const std::u16string pattern = folder + u"\\*";
  intptr_t search = _wfindfirst(pattern.c_str(), &data);
  if (search == -1) return 0;
  do {
    const std::u16string name(data.Name);
    // Following these two entries would make the recursion endless.
    if (name == u"." || name == u"..") continue;
    const std::u16string path = folder + u"\\" + name;
    if (data.Attrib & 0x10) {
      // One buffer serves all levels, since its contents are never used after a read.
      total += ReadTreeThroughFileLayer(path, buffer);
      continue;
    }
    TykBasFile file;
    if (file.Open(path.c_str(), TYK_OPEN_EXISTING, 2, 1, 0) < 0) continue;
    for (int64_t at = 0;; at += buffer.size()) {
      uint32_t got = 0;
      TResultCode rc = file.ReadAt(at, buffer.data(), static_cast<uint32_t>(buffer.size()), &got, nullptr);
      // Added before the result is tested, so the bytes of a last, partial read count too. Only a
      // non-zero result ends the loop.
      total += got;
      if (rc != 0) break;
    }
    file.Close();
  } while (_wfindnext(search, &data) == 0);
  _findclose(search);
  return total;
}

void BM_PlainReadFileLayer(benchmark::State& state) {
  TheTree();
  std::vector<uint8_t> buffer(1 << 16);
  for (auto _ : state) benchmark::DoNotOptimize(ReadTreeThroughFileLayer(u"C:\\tree", buffer));
  SetRates(state);
}
BENCHMARK(BM_PlainReadFileLayer)->Unit(benchmark::kMillisecond)->Iterations(3);

struct SignatureFamily {
  static inline uint64_t hits = 0;
  static inline uint64_t checked = 0;
  static void CheckFile(TRemoverEx* remover, TRemoverDescriptor* d) {
    // Counted before the kind test, so files that are not executables are included and a full pass
    // gives 2400.
    ++checked;
    if (remover->FileKind != FK_PE_EXE) return;
    uint8_t bytes[64];
    uint32_t got = 0;
    if (d->File->ReadAt(remover->EntryFileOffset, bytes, 64, &got, nullptr) >= 0 &&
        MatchHexSignature(bytes, got, "E8000000005D81ED--??10400000"))
      ++hits;
    // The second probe reads 4096 bytes before the end, or at 0 in a smaller file. The smallest
    // generated image has 37888 bytes, which puts it at 33792.
    if (d->File->ReadAt(static_cast<int64_t>(remover->FileSize > 4096 ? remover->FileSize - 4096 : 0), bytes,
                        64, &got, nullptr) >= 0 &&
        MatchHexSignature(bytes, got, "60E8000000005D8BC5"))
      ++hits;
  }
};

void BM_Scan(benchmark::State& state) {
  TheTree();
  SignatureFamily::checked = 0;
  for (auto _ : state) {
    // A new remover for each pass, with the descriptor installed before the scan starts.
    TRemoverEx remover;
    TRemoverDescriptor d{};
    d.Size = sizeof d;
    d.CheckFile = SignatureFamily::CheckFile;
    remover.InstallDescriptor(&d);
    remover.ScanTarget(u"C:\\tree");
  }
  benchmark::DoNotOptimize(SignatureFamily::hits);
  // Every file of the tree must have reached the family's check.
  state.counters["checked/iteration"] =
      static_cast<double>(SignatureFamily::checked) / static_cast<double>(state.iterations());
  SetRates(state);
}
BENCHMARK(BM_Scan)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
