// Sweep of every opcode row with every ModRM byte under prefix combinations
// in 16-, 32- and 64-bit mode, with a lookup that names every address with
// the longest name it may return. Run under the sanitizers it proves that no
// row reads or writes outside the record; in every build it checks the
// record's invariants.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "disasm/tests/dis_test_source.h"

namespace {

uint8_t LongestSweepName(TCpuContext*, uint32_t, uint64_t address, uint32_t, char* text, uint32_t capacity) {
  // Mixed case, so the lower-casing around a name is exercised too.
  for (uint32_t i = 0; i + 1 < capacity; ++i) text[i] = static_cast<char>((i & 1 ? 'a' : 'A') + (address + i) % 26);
  text[capacity - 1] = 0;
  return 1;
}

struct TSweepStats {
  size_t Decoded = 0, TooLong = 0;
};

void CheckOne(TTestSource& src, const std::vector<uint8_t>& bytes, uint8_t mode, uint8_t options, TSweepStats& stats) {
  src.Put(src.Base, bytes);
  TDisInstruction ins = DisFreshRecord(src.Base, mode);
  ins.Options = options;
  ins.LookupSymbol = LongestSweepName;
  const uint8_t st = DisDecodeFrom(src, ins);
  auto where = [&]() {
    std::string s;
    char b[4];
    for (uint8_t x : bytes) {
      std::snprintf(b, sizeof b, "%02X ", x);
      s += b;
    }
    return s + " mode " + std::to_string(mode);
  };
  ASSERT_LT(strnlen(ins.PrefixText, sizeof ins.PrefixText), sizeof ins.PrefixText) << where();
  ASSERT_LT(strnlen(ins.OperandText, sizeof ins.OperandText), sizeof ins.OperandText) << where();
  ASSERT_LT(strnlen(ins.Text, sizeof ins.Text), sizeof ins.Text) << where();
  ASSERT_LT(strnlen(ins.DumpText, sizeof ins.DumpText), sizeof ins.DumpText) << where();
  ASSERT_LE(ins.Length, sizeof ins.Bytes) << where();
  if (st == DIS_FAULT_GP) {
    ++stats.TooLong;
    return;
  }
  ASSERT_EQ(st, 0) << where();
  ++stats.Decoded;
  ASSERT_LE(ins.Length, DIS_MAX_LENGTH) << where();
  ASSERT_EQ(std::memcmp(ins.Bytes, bytes.data(), ins.Length), 0) << where();
  ASSERT_NE(ins.Text[0], 0) << where();
  ASSERT_TRUE(ins.OperandSize == 2 || ins.OperandSize == 4 || ins.OperandSize == 8) << where();
  ASSERT_LE(ins.Segment, 5) << where();
  ASSERT_LE(ins.ModRmRm, 16) << where();
  ASSERT_LE(ins.ImmSize, 8) << where();
  ASSERT_LT(ins.PrefixCount, ins.Length) << where();
}

void Sweep(uint8_t mode) {
  struct TPrefixSet {
    const char* Hex;
    bool Only64;
  };
  const std::vector<TPrefixSet> prefixes = {
      {"", false},         {"66", false}, {"F2", false}, {"F3", false}, {"67", false},    {"F0", false},
      {"66 F2", false},    {"64 F3 66", false},          {"F0 2E 67", false},             {"48", true},
      {"4F", true},        {"40", true},  {"66 45", true}, {"67 41", true}};
  // What follows the ModRM byte: a SIB with base 5 and a negative
  // displacement, a plain SIB, and all-ones.
  const std::vector<std::vector<uint8_t>> tails = {
      DisHex("25 F0 FF FF FF 80 81 82 83 84 85 86 87"),
      DisHex("24 10 20 30 40 50 60 70 80 90 A0 B0 C0"),
      DisHex("FF FF FF FF FF FF FF FF FF FF FF FF FF")};
  TSweepStats stats;
  {
    TTestSource src({}, mode);
    src.Memory.resize(64);
    for (int r = 0; r < 16; ++r) src.Regs[r] = 0xFFFFFFFFFFFFFFF0ull - static_cast<uint64_t>(r) * 0x1111;
    src.Flags = 0x8C3;
    src.Put(0x1100, DisHex("FF 25 00 20 40 00"));
    for (const TPrefixSet& p : prefixes) {
      if (p.Only64 && mode != DIS_MODE_64) continue;
      const std::vector<uint8_t> pfx = DisHex(p.Hex);
      for (unsigned row = 0; row < 512; ++row) {
        std::vector<uint8_t> opcode;
        if (row < 0x100) {
          opcode = {static_cast<uint8_t>(row)};
          if (row == 0x0F) continue;  // the escape itself
        } else {
          opcode = {0x0F, static_cast<uint8_t>(row)};
          if (row == 0x138 || row == 0x13A) opcode.push_back(row == 0x138 ? 0x04 : 0x0F);
        }
        for (unsigned modrm = 0; modrm < 256; ++modrm) {
          for (size_t t = 0; t < tails.size(); ++t) {
            if (t != 0 && (modrm & 7) != 4) continue;  // the tail only matters to a SIB
            std::vector<uint8_t> bytes = pfx;
            bytes.insert(bytes.end(), opcode.begin(), opcode.end());
            bytes.push_back(static_cast<uint8_t>(modrm));
            bytes.insert(bytes.end(), tails[t].begin(), tails[t].end());
            const uint8_t options = (modrm & 1) ? DIS_OPT_LOWER : 0;
            CheckOne(src, bytes, mode, options, stats);
            if (::testing::Test::HasFatalFailure()) return;
          }
        }
      }
    }
    // Every third byte of the three-byte maps, with a register and a memory operand.
    for (uint8_t map : {0x38, 0x3A})
      for (unsigned third = 0; third < 256; ++third)
        for (uint8_t modrm : {0xC1, 0x84})
          for (const char* p : {"", "66", "F2"}) {
            std::vector<uint8_t> bytes = DisHex(p);
            for (uint8_t b : {uint8_t{0x0F}, map, static_cast<uint8_t>(third), modrm}) bytes.push_back(b);
            bytes.insert(bytes.end(), tails[0].begin(), tails[0].end());
            CheckOne(src, bytes, mode, DIS_OPT_LOWER, stats);
            if (::testing::Test::HasFatalFailure()) return;
          }
  }
  std::printf("[ sweep    ] mode %d: %zu decoded, %zu refused as longer than 15 bytes\n", mode, stats.Decoded,
              stats.TooLong);
  EXPECT_GT(stats.Decoded, 100000u);
}

// One test per mode, so the three run side by side.
TEST(DisSweep, EveryRowModRmAndPrefixCombinationIn16BitMode) { Sweep(DIS_MODE_16); }
TEST(DisSweep, EveryRowModRmAndPrefixCombinationIn32BitMode) { Sweep(DIS_MODE_32); }
TEST(DisSweep, EveryRowModRmAndPrefixCombinationIn64BitMode) { Sweep(DIS_MODE_64); }

}  // namespace
