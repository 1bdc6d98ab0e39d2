// Disassembler throughput on real x64 code (the host C library's .text, or a
// PE file named by PURGIX_BENCH_PE), decoded and formatted instruction by
// instruction, beside zydis (decoding with and without its Intel formatter)
// and capstone in the same run. Reports MB/s and instructions/s.
#include <Zydis/Zydis.h>
#include <benchmark/benchmark.h>
#include <capstone/capstone.h>
#include <link.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "disasm/disasm.h"

namespace {

struct TCode {
  std::vector<uint8_t> Bytes;
  uint64_t Address = 0;
  uint8_t Mode = DIS_MODE_64;
  std::string From;
};

uint32_t Le16(const std::vector<uint8_t>& b, size_t o) { return b[o] | (b[o + 1] << 8); }
uint32_t Le32(const std::vector<uint8_t>& b, size_t o) {
  return b[o] | (b[o + 1] << 8) | (b[o + 2] << 16) | (static_cast<uint32_t>(b[o + 3]) << 24);
}
uint64_t Le64(const std::vector<uint8_t>& b, size_t o) { return Le32(b, o) | (uint64_t{Le32(b, o + 4)} << 32); }

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool FromPe(const std::string& path, TCode* code) {
  std::vector<uint8_t> f = ReadFile(path);
  if (f.size() < 0x40 || f[0] != 'M' || f[1] != 'Z') return false;
  size_t pe = Le32(f, 0x3C);
  if (pe > f.size() || f.size() - pe < 24 || Le32(f, pe) != 0x4550) return false;
  code->Mode = Le16(f, pe + 4) == 0x8664 ? DIS_MODE_64 : DIS_MODE_32;
  size_t table = pe + 24 + Le16(f, pe + 20);
  for (size_t i = 0; i < Le16(f, pe + 6); ++i) {
    size_t s = table + i * 40;
    if (s > f.size() || f.size() - s < 40) return false;
    if (!(Le32(f, s + 36) & 0x20000000u)) continue;
    uint32_t size = Le32(f, s + 16), ptr = Le32(f, s + 20);
    if (ptr > f.size() || f.size() - ptr < size) return false;
    code->Bytes.insert(code->Bytes.end(), f.begin() + ptr, f.begin() + ptr + size);
    code->Address = Le32(f, s + 12);
    code->From = path;
    return true;
  }
  return false;
}

int FindLibc(dl_phdr_info* info, size_t, void* data) {
  std::string name = info->dlpi_name ? info->dlpi_name : "";
  if (name.find("libc.so") != std::string::npos) *static_cast<std::string*>(data) = name;
  return 0;
}

bool FromLibc(TCode* code) {
  std::string path;
  dl_iterate_phdr(FindLibc, &path);
  std::vector<uint8_t> f = ReadFile(path);
  if (f.size() < 64 || std::memcmp(f.data(), "\x7F" "ELF", 4) != 0) return false;
  uint64_t shoff = Le64(f, 0x28);
  size_t ent = Le16(f, 0x3A), num = Le16(f, 0x3C), strIdx = Le16(f, 0x3E);
  if (ent < 64 || shoff > f.size() || (f.size() - shoff) / ent < num || strIdx >= num) return false;
  uint64_t strOff = Le64(f, shoff + strIdx * ent + 0x18);
  for (size_t i = 0; i < num; ++i) {
    size_t sh = shoff + i * ent;
    uint64_t nameOff = strOff + Le32(f, sh);
    if (nameOff + 6 > f.size() || std::memcmp(&f[nameOff], ".text", 6) != 0) continue;
    uint64_t off = Le64(f, sh + 0x18), size = Le64(f, sh + 0x20);
    if (off > f.size() || f.size() - off < size) return false;
    code->Bytes.assign(f.begin() + off, f.begin() + off + size);
    code->Address = Le64(f, sh + 0x10);
    code->Mode = DIS_MODE_64;
    code->From = path;
    return true;
  }
  return false;
}

const TCode& Code() {
  static TCode code = [] {
    TCode c;
    const char* pe = std::getenv("PURGIX_BENCH_PE");
    if (!(pe && FromPe(pe, &c))) FromLibc(&c);
    return c;
  }();
  return code;
}

class TSpanSource final : public TDisSource {
 public:
  explicit TSpanSource(const TCode& c) : c_(c) {}
  uint8_t AccessMemory(uint8_t, uint64_t address, uint64_t size, void* buffer, uint64_t* count) override {
    *count = Copy(address, size, buffer);
    return 0;
  }
  uint8_t ReadCode(uint64_t address, uint64_t size, void* buffer) override {
    return Copy(address, size, buffer) == size ? 0 : DIS_FAULT_PF;
  }
  uint64_t Gpr(unsigned) override { return 0; }
  uint64_t Rflags() override { return 2; }
  uint8_t ContextMode() override { return c_.Mode; }
  uint64_t SegmentBase(unsigned) override { return 0; }
  uint8_t LoadDescriptorBase(uint16_t, uint64_t*) override { return DIS_FAULT_GP; }

 private:
  uint64_t Copy(uint64_t address, uint64_t size, void* buffer) {
    uint64_t off = address - c_.Address;
    if (address < c_.Address || off >= c_.Bytes.size()) return 0;
    uint64_t n = c_.Bytes.size() - off < size ? c_.Bytes.size() - off : size;
    std::memcpy(buffer, c_.Bytes.data() + off, n);
    return n;
  }
  const TCode& c_;
};

void Finish(benchmark::State& state, size_t instructions) {
  const TCode& c = Code();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.Bytes.size()));
  state.counters["instructions/s"] =
      benchmark::Counter(static_cast<double>(instructions), benchmark::Counter::kIsRate);
  state.SetLabel(c.From);
}

void BM_Purgix_DecodeAndFormat(benchmark::State& state) {
  const TCode& c = Code();
  TSpanSource src(c);
  TDisInstruction ins{};
  ins.Mode = c.Mode;
  size_t count = 0;
  for (auto _ : state) {
    for (size_t off = 0; off < c.Bytes.size();) {
      ins.FetchAddress = ins.InstructionAddress = c.Address + off;
      uint8_t st = DisDecodeFrom(src, ins);
      benchmark::DoNotOptimize(ins.Text[0]);
      off += st == 0 ? ins.Length : 1;
      ++count;
    }
  }
  Finish(state, count);
}

void BM_Zydis_DecodeAndFormat(benchmark::State& state) {
  const TCode& c = Code();
  ZydisDecoder dec;
  ZydisDecoderInit(&dec, c.Mode == DIS_MODE_64 ? ZYDIS_MACHINE_MODE_LONG_64 : ZYDIS_MACHINE_MODE_LONG_COMPAT_32,
                   c.Mode == DIS_MODE_64 ? ZYDIS_STACK_WIDTH_64 : ZYDIS_STACK_WIDTH_32);
  ZydisFormatter fmt;
  ZydisFormatterInit(&fmt, ZYDIS_FORMATTER_STYLE_INTEL);
  ZydisDecodedInstruction zi;
  ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
  char text[256];
  size_t count = 0;
  for (auto _ : state) {
    for (size_t off = 0; off < c.Bytes.size();) {
      if (ZYAN_SUCCESS(ZydisDecoderDecodeFull(&dec, c.Bytes.data() + off, c.Bytes.size() - off, &zi, ops))) {
        ZydisFormatterFormatInstruction(&fmt, &zi, ops, zi.operand_count_visible, text, sizeof text,
                                        c.Address + off, nullptr);
        benchmark::DoNotOptimize(text[0]);
        off += zi.length;
      } else {
        ++off;
      }
      ++count;
    }
  }
  Finish(state, count);
}

void BM_Zydis_DecodeOnly(benchmark::State& state) {
  const TCode& c = Code();
  ZydisDecoder dec;
  ZydisDecoderInit(&dec, c.Mode == DIS_MODE_64 ? ZYDIS_MACHINE_MODE_LONG_64 : ZYDIS_MACHINE_MODE_LONG_COMPAT_32,
                   c.Mode == DIS_MODE_64 ? ZYDIS_STACK_WIDTH_64 : ZYDIS_STACK_WIDTH_32);
  ZydisDecodedInstruction zi;
  size_t count = 0;
  for (auto _ : state) {
    for (size_t off = 0; off < c.Bytes.size();) {
      bool ok = ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&dec, nullptr, c.Bytes.data() + off,
                                                           c.Bytes.size() - off, &zi));
      benchmark::DoNotOptimize(zi.length);
      off += ok ? zi.length : 1;
      ++count;
    }
  }
  Finish(state, count);
}

void BM_Capstone_Disasm(benchmark::State& state) {
  const TCode& c = Code();
  csh cs = 0;
  if (cs_open(CS_ARCH_X86, c.Mode == DIS_MODE_64 ? CS_MODE_64 : CS_MODE_32, &cs) != CS_ERR_OK) {
    state.SkipWithError("capstone did not open");
    return;
  }
  cs_insn* insn = cs_malloc(cs);
  size_t count = 0;
  for (auto _ : state) {
    for (size_t off = 0; off < c.Bytes.size();) {
      const uint8_t* p = c.Bytes.data() + off;
      size_t left = c.Bytes.size() - off;
      uint64_t addr = c.Address + off;
      if (cs_disasm_iter(cs, &p, &left, &addr, insn)) {
        benchmark::DoNotOptimize(insn->op_str[0]);
        off += insn->size;
      } else {
        ++off;
      }
      ++count;
    }
  }
  cs_free(insn, 1);
  cs_close(&cs);
  Finish(state, count);
}

}  // namespace

BENCHMARK(BM_Purgix_DecodeAndFormat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zydis_DecodeAndFormat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zydis_DecodeOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Capstone_Disasm)->Unit(benchmark::kMillisecond);
