// Disassembler throughput on real x64 code (the host C library's .text, or a
// PE file named by PURGIX_BENCH_PE), decoded and formatted instruction by
// instruction, beside zydis (decoding with and without its Intel formatter)
// and capstone in the same run. Reports MB/s and instructions/s.
#include <Zydis/Zydis.h>
#include <benchmark/benchmark.h>
#include <capstone/capstone.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disasm/disasm.h"
#include "support/code_sections.h"

namespace {

struct TCode {
  std::vector<uint8_t> Bytes;
  uint64_t Address = 0;
  uint8_t Mode = DIS_MODE_64;
  std::string From;
};

// The first executable section of a PE file.
bool FromPe(const std::string& path, TCode* code) {
  std::vector<code_sections::TCodeSection> sections;
  const unsigned bits = code_sections::PeCodeSections(ReadFileBytes(path), &sections);
  if (!bits || sections.empty()) return false;
  code->Bytes = std::move(sections[0].Bytes);
  code->Address = sections[0].Address;
  code->Mode = bits == 64 ? DIS_MODE_64 : DIS_MODE_32;
  code->From = path;
  return true;
}

bool FromLibc(TCode* code) {
  const std::string path = code_sections::HostLibcPath();
  code_sections::TCodeSection text;
  if (path.empty() || !code_sections::ElfTextSection(ReadFileBytes(path), &text))
    return false;
  code->Bytes = std::move(text.Bytes);
  code->Address = text.Address;
  code->Mode = DIS_MODE_64;
  code->From = path;
  return true;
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
