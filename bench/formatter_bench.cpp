// Cost of the wide text formatter on the lines the boot console and the log
// produce, with the host C library's swprintf on the same lines as a
// reference.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cwchar>

#include "runtime/formatter.h"

namespace {

int Format(char16_t* buffer, size_t count, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  int n = _vsnwprintf(buffer, count, format, args);
  va_end(args);
  return n;
}

const char16_t kPath[] = u"C:\\Windows\\System32\\drivers\\etc\\services.exe";
const wchar_t kHostPath[] = L"C:\\Windows\\System32\\drivers\\etc\\services.exe";

void BM_StatusLine(benchmark::State& state) {
  char16_t line[256];
  unsigned files = 0;
  for (auto _ : state) {
    int n = Format(line, 256, u"%-56s %8u files\r", kPath, ++files);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(line);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatusLine);

void BM_HexDumpLine(benchmark::State& state) {
  char16_t line[256];
  unsigned char b[16];
  for (int i = 0; i < 16; ++i) b[i] = static_cast<unsigned char>(i * 37 + 5);
  unsigned offset = 0;
  for (auto _ : state) {
    int n = Format(line, 256,
                   u"%08X  %02X %02X %02X %02X %02X %02X %02X %02X  %02X %02X %02X %02X %02X %02X %02X %02X\n",
                   offset, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
                   b[13], b[14], b[15]);
    offset += 16;
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(line);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HexDumpLine);

void BM_HostSwprintfStatusLine(benchmark::State& state) {
  wchar_t line[256];
  unsigned files = 0;
  for (auto _ : state) {
    int n = std::swprintf(line, 256, L"%-56ls %8u files\r", kHostPath, ++files);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(line);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostSwprintfStatusLine);

void BM_HostSwprintfHexDumpLine(benchmark::State& state) {
  wchar_t line[256];
  unsigned char b[16];
  for (int i = 0; i < 16; ++i) b[i] = static_cast<unsigned char>(i * 37 + 5);
  unsigned offset = 0;
  for (auto _ : state) {
    int n = std::swprintf(line, 256,
                          L"%08X  %02X %02X %02X %02X %02X %02X %02X %02X  %02X %02X %02X %02X %02X %02X %02X %02X\n",
                          offset, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11],
                          b[12], b[13], b[14], b[15]);
    offset += 16;
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(line);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostSwprintfHexDumpLine);

}  // namespace
