// Independent oracle: at every byte offset of real code (the code sections of
// programs built by the mingw-w64 cross compilers, and the host C library's
// .text in both modes) the instruction length, immediate size and
// displacement size agree with a second decoder, except for the listed
// classes that this disassembler decodes differently by design.
#include <Zydis/Zydis.h>
#include <capstone/capstone.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "disasm/tests/dis_test_source.h"
#include "support/code_sections.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kStride = 2;  // the sanitizer build samples every other offset
#else
constexpr size_t kStride = 1;
#endif

using TCode = code_sections::TCodeSection;

// Guest memory over one code buffer; registers all zero.
class TSpanSource : public TDisSource {
 public:
  TSpanSource(const uint8_t* data, size_t size, uint64_t base, uint8_t mode)
      : data_(data), size_(size), base_(base), mode_(mode) {}
  uint8_t AccessMemory(uint8_t, uint64_t address, uint64_t size, void* buffer, uint64_t* count) override {
    *count = Copy(address, size, buffer);
    return 0;
  }
  uint8_t ReadCode(uint64_t address, uint64_t size, void* buffer) override {
    return Copy(address, size, buffer) == size ? 0 : DIS_FAULT_PF;
  }
  uint64_t Gpr(unsigned) override { return 0; }
  uint64_t Rflags() override { return 2; }
  uint8_t ContextMode() override { return mode_; }
  uint64_t SegmentBase(unsigned) override { return 0; }
  uint8_t LoadDescriptorBase(uint16_t, uint64_t*) override { return DIS_FAULT_GP; }

 private:
  uint64_t Copy(uint64_t address, uint64_t size, void* buffer) {
    if (address < base_ || address - base_ >= size_) return 0;
    uint64_t off = address - base_;
    uint64_t n = size_ - off < size ? size_ - off : size;
    std::memcpy(buffer, data_ + off, n);
    return n;
  }
  const uint8_t* data_;
  size_t size_;
  uint64_t base_;
  uint8_t mode_;
};

// Classes decoded differently by design; an offset in one of them is not
// compared.
enum TClass {
  kCompared,
  kOracleInvalid,      // the oracle refuses the bytes (invalid opcode, in this mode, with this LOCK, ...)
  kVexEvexXop,         // C4/C5/62/8F escapes read here as LES/LDS/BOUND/POP
  kNoModRmRow,         // rows given no ModRM byte here (0F B8 POPCNT/JMPE, 0F FF UD0, ...)
  kSse4a,              // 66/F2 0F 78/79 with their two extra immediates
  kTruncated,          // runs past the end of the section
  kClassCount
};
constexpr const char* kClassNames[kClassCount] = {"compared", "oracle-invalid", "VEX/EVEX/XOP", "no-ModRM row",
                                                   "SSE4a 0F 78/79", "truncated"};

struct TTally {
  size_t Count[kClassCount] = {};
  size_t CapstoneAgreed = 0;
  std::vector<std::string> Mismatches;
};

std::string HexBytes(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02X ", p[i]);
    s += b;
  }
  return s;
}

void CheckCode(const TCode& code, uint8_t mode, const char* what, TTally& t) {
  ZydisDecoder zd;
  ZydisDecoderInit(&zd,
                   mode == DIS_MODE_64   ? ZYDIS_MACHINE_MODE_LONG_64
                   : mode == DIS_MODE_32 ? ZYDIS_MACHINE_MODE_LONG_COMPAT_32
                                         : ZYDIS_MACHINE_MODE_LEGACY_16,
                   mode == DIS_MODE_64   ? ZYDIS_STACK_WIDTH_64
                   : mode == DIS_MODE_32 ? ZYDIS_STACK_WIDTH_32
                                         : ZYDIS_STACK_WIDTH_16);
  // Operand-size prefixes shorten near branches in 64-bit mode here, as on AMD.
  ZydisDecoderEnableMode(&zd, ZYDIS_DECODER_MODE_AMD_BRANCHES, ZYAN_TRUE);
  csh cs = 0;
  ASSERT_EQ(cs_open(CS_ARCH_X86, mode == DIS_MODE_64 ? CS_MODE_64 : mode == DIS_MODE_32 ? CS_MODE_32 : CS_MODE_16, &cs), CS_ERR_OK);
  cs_insn* ci = cs_malloc(cs);
  TSpanSource src(code.Bytes.data(), code.Bytes.size(), code.Address, mode);
  const size_t n = code.Bytes.size();
  for (size_t off = 0; off < n; off += kStride) {
    const uint8_t* p = code.Bytes.data() + off;
    const size_t left = n - off;
    TDisInstruction ins = DisFreshRecord(code.Address + off, mode);
    const uint8_t st = DisDecodeFrom(src, ins);
    ZydisDecodedInstruction zi;
    ZyanStatus zs = ZydisDecoderDecodeInstruction(&zd, nullptr, p, left, &zi);
    if (zs == ZYDIS_STATUS_NO_MORE_DATA || (st == DIS_FAULT_PF && left < 15)) {
      ++t.Count[kTruncated];
      continue;
    }
    if (!ZYAN_SUCCESS(zs)) {
      ++t.Count[kOracleInvalid];
      continue;
    }
    if (zi.encoding != ZYDIS_INSTRUCTION_ENCODING_LEGACY && zi.encoding != ZYDIS_INSTRUCTION_ENCODING_3DNOW) {
      ++t.Count[kVexEvexXop];
      continue;
    }
    if (st != 0) {
      t.Mismatches.push_back(std::string(what) + ": status " + std::to_string(st) + " at " + HexBytes(p, zi.length));
      continue;
    }
    const unsigned pc = ins.PrefixCount;
    const unsigned op = ins.Bytes[pc];
    const unsigned row = op == 0x0F ? 0x100 + ins.Bytes[pc + 1] : op;
    const bool hasModRm = DisOpcodeTable[row].Flags & DIS_OPF_MODRM;
    if (!hasModRm && zi.raw.modrm.offset != 0 && !(row >= 0x120 && row <= 0x126)) {
      ++t.Count[kNoModRmRow];
      continue;
    }
    if ((row == 0x178 || row == 0x179) && (ins.Prefixes & (DIS_PFX_OPSIZE | DIS_PFX_REPNE | DIS_PFX_REP))) {
      ++t.Count[kSse4a];
      continue;
    }
    // Sizes as the oracle sees them.
    unsigned zImm = (zi.raw.imm[0].size + zi.raw.imm[1].size) / 8;
    unsigned zDisp = zi.raw.disp.size / 8;
    if (row >= 0xA0 && row <= 0xA3) {  // the moffs address is this decoder's immediate
      zImm = zDisp;
      zDisp = 0;
    }
    if (row == 0x10F || (row >= 0x120 && row <= 0x126)) zImm += 1;  // 3DNow! suffix, ModRM of MOV CRn/DRn/TRn
    // Displacement size from the record: what is left after prefixes,
    // opcode, ModRM, SIB and immediate.
    unsigned opLen = op != 0x0F ? 1 : (ins.Bytes[pc + 1] == 0x38 || ins.Bytes[pc + 1] == 0x3A) ? 3 : 2;
    unsigned modrmLen = 0;
    if (hasModRm) {
      uint8_t m = ins.Bytes[pc + opLen];
      const bool a67 = ins.Prefixes & DIS_PFX_ADDR;
      const bool a16 = (mode == DIS_MODE_32 && a67) || (mode == DIS_MODE_16 && !a67);
      modrmLen = 1 + ((m >> 6) != 3 && !a16 && (m & 7) == 4 ? 1 : 0);
    }
    const unsigned ourDisp = ins.Length - pc - opLen - modrmLen - ins.ImmSize;
    if (ins.Length != zi.length || ins.ImmSize != zImm || ourDisp != zDisp) {
      char line[200];
      std::snprintf(line, sizeof line, "%s: %s len %u/%u imm %u/%u disp %u/%u (%s)", what,
                    HexBytes(p, zi.length > ins.Length ? zi.length : ins.Length).c_str(), ins.Length, zi.length,
                    ins.ImmSize, zImm, ourDisp, zDisp, ins.Text);
      t.Mismatches.push_back(line);
      continue;
    }
    ++t.Count[kCompared];
    const uint8_t* cp = p;
    size_t cleft = left;
    uint64_t caddr = code.Address + off;
    if (cs_disasm_iter(cs, &cp, &cleft, &caddr, ci) && ci->size == ins.Length) ++t.CapstoneAgreed;
  }
  cs_free(ci, 1);
  cs_close(&cs);
}

void Report(const char* what, const TTally& t) {
  std::printf("[ oracle   ] %s: %zu offsets agreed with zydis (capstone agreed on %zu of them)", what,
              t.Count[kCompared], t.CapstoneAgreed);
  for (int c = 1; c < kClassCount; ++c) std::printf("; %s %zu", kClassNames[c], t.Count[c]);
  std::printf("; stride %zu\n", kStride);
  for (size_t i = 0; i < t.Mismatches.size() && i < 40; ++i) std::printf("  mismatch %s\n", t.Mismatches[i].c_str());
}

#ifdef PURGIX_DISASM_PE_DIR
TEST(DisOracle, MingwProgramsAgreeWithZydisAtEveryOffset) {
  const char* names[] = {"x64_o2", "x64_o3_ssse3", "x86_o2", "x86_o3_sse3"};
  size_t files = 0;
  for (const char* name : names) {
    std::string path = std::string(PURGIX_DISASM_PE_DIR) + "/" + name + ".exe";
    std::vector<uint8_t> f = ReadFileBytes(path);
    ASSERT_FALSE(f.empty()) << "missing " << path << " (the mingw-w64 cross compilers build it; run scripts/setup.sh)";
    std::vector<TCode> code;
    const unsigned bits = code_sections::PeCodeSections(f, &code);
    ASSERT_NE(bits, 0u) << path;
    const uint8_t mode = bits == 64 ? DIS_MODE_64 : DIS_MODE_32;
    ASSERT_FALSE(code.empty()) << path;
    TTally t;
    for (const TCode& c : code) CheckCode(c, mode, name, t);
    Report(name, t);
    EXPECT_TRUE(t.Mismatches.empty()) << t.Mismatches.size() << " offsets disagree in " << name;
    EXPECT_GT(t.Count[kCompared], 10000u / kStride) << name;
    ++files;
  }
  EXPECT_EQ(files, 4u);
}
#else
TEST(DisOracle, MingwProgramsAgreeWithZydisAtEveryOffset) {
  FAIL() << "the PE samples were not configured: the mingw-w64 cross compilers are missing (run scripts/setup.sh)";
}
#endif

TEST(DisOracle, HostLibraryTextAgreesWithZydisInAllThreeModes) {
  const std::string path = code_sections::HostLibcPath();
  ASSERT_FALSE(path.empty()) << "no C library mapped";
  TCode text;
  ASSERT_TRUE(code_sections::ElfTextSection(ReadFileBytes(path), &text)) << path;
  // A 32- or 16-bit reading of x64 code is arbitrary code of that width: it
  // still has one right length at every offset. Half a megabyte keeps the
  // test quick.
  if (text.Bytes.size() > 512 * 1024) text.Bytes.resize(512 * 1024);
  for (uint8_t mode : {DIS_MODE_64, DIS_MODE_32, DIS_MODE_16}) {
    TTally t;
    const char* what = mode == DIS_MODE_64   ? "libc .text as x64"
                       : mode == DIS_MODE_32 ? "libc .text as x86"
                                             : "libc .text as 16-bit";
    CheckCode(text, mode, what, t);
    Report(what, t);
    EXPECT_TRUE(t.Mismatches.empty()) << t.Mismatches.size() << " offsets disagree (" << what << ")";
    EXPECT_GT(t.Count[kCompared], 100000u / kStride);
  }
}

}  // namespace
