// The instruction record: prefixes, immediates, effective addresses,
// segments, failures, the dump, symbol naming and the bounds of the texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "disasm/tests/dis_test_source.h"

namespace {


struct TDecoded {
  uint8_t Status;
  TDisInstruction Ins;
};

TDecoded Decode(TTestSource& src, TDisInstruction ins) {
  uint8_t st = DisDecodeFrom(src, ins);
  return {st, ins};
}
TDecoded Decode(const std::string& hex, uint8_t mode) {
  TTestSource src(DisHex(hex), mode);
  return Decode(src, DisFreshRecord(src.Base, mode));
}

// ---------------------------------------------------------------- prefixes

TEST(DisRecord, PrefixRules) {
  struct TCase {
    uint8_t Mode;
    const char* Hex;
    uint16_t Prefixes;
    uint8_t PrefixCount, OperandSize, Segment;
    const char* PrefixText;
  };
  const TCase cases[] = {
      // A segment override before REX leaves REX in force; CS is ignored in 64-bit mode.
      {M64, "2E 48 8B 00", 0x18, 2, 8, 3, ""},
      // A legacy prefix after REX discards it, though it still counts.
      {M64, "48 2E 8B 00", 0x00, 2, 4, 3, ""},
      {M64, "66 48 01 C0", 0x18, 2, 8, 3, ""},
      // Mandatory-prefix rows keep only the last of 66/F2/F3 and print no REP.
      {M32, "66 F3 0F 10 C1", 0x200, 2, 4, 3, ""},
      {M32, "F3 A4", 0x200, 1, 4, 3, "REPE: "},
      {M32, "F2 F3 A4", 0x200, 2, 4, 3, "REPE: "},
      {M32, "F3 F2 A4", 0x100, 2, 4, 3, "REPNE: "},
      {M32, "F0 26 01 00", 0x20, 2, 4, 0, "LOCK: ES: "},
      {M32, "64 8B 00", 0x00, 1, 4, 4, "FS: "},
      {M64, "65 48 8B 00", 0x18, 2, 8, 5, "GS: "},
      {M64, "26 8B 00", 0x00, 1, 4, 3, ""},
      {M32, "3E 8B 00", 0x00, 1, 4, 3, "DS: "},
      {M16, "66 8B 00", 0x80, 1, 4, 3, ""},
      {M64, "F3 0F AE C0", 0x200, 1, 4, 3, "REPE: "},  // 0F AE is no mandatory-prefix row
      {M64, "40 41 8B 00", 0x11, 2, 4, 3, ""},          // only the REX right before the opcode counts
  };
  for (const TCase& c : cases) {
    TDecoded d = Decode(c.Hex, c.Mode);
    ASSERT_EQ(d.Status, 0) << c.Hex;
    EXPECT_EQ(d.Ins.Prefixes, c.Prefixes) << c.Hex;
    EXPECT_EQ(d.Ins.PrefixCount, c.PrefixCount) << c.Hex;
    EXPECT_EQ(d.Ins.OperandSize, c.OperandSize) << c.Hex;
    EXPECT_EQ(d.Ins.Segment, c.Segment) << c.Hex;
    EXPECT_STREQ(d.Ins.PrefixText, c.PrefixText) << c.Hex;
  }
}

TEST(DisRecord, LowerCaseOptionCoversPrefixOperandAndText) {
  TTestSource src(DisHex("F3 64 8B 45 08"), M32);
  TDisInstruction ins = DisFreshRecord(src.Base, M32);
  ins.Options = DIS_OPT_LOWER;
  ASSERT_EQ(DisDecodeFrom(src, ins), 0);
  EXPECT_STREQ(ins.PrefixText, "repe: fs: ");
  EXPECT_STREQ(ins.OperandText, "[ebp+08]");
  EXPECT_STREQ(ins.Text, "mov     eax, [ebp+08]");
  EXPECT_EQ(ins.Options, DIS_OPT_LOWER);
}

// ---------------------------------------------------------------- immediates

TEST(DisRecord, ImmediateSizesAndExtension) {
  struct TCase {
    uint8_t Mode;
    const char* Hex;
    uint8_t ImmSize;
    uint64_t Immediate;
  };
  const TCase cases[] = {
      {M32, "83 C0 FF", 1, ~0ull},                       // sign-extended byte
      {M32, "C7 C0 FF FF FF FF", 4, 0xFFFFFFFFull},      // C7 carries no sign extension
      {M64, "48 C7 C0 FF FF FF FF", 4, ~0ull},           // the formatter extends it at 64 bits
      {M32, "F6 C0 7F", 1, 0x7F},                        // F6 /0 TEST reads a byte
      {M32, "F6 D0", 0, 0},                              // F6 /2 NOT reads none
      {M32, "66 F7 C0 34 12", 2, 0x1234},                // F7 /0 with 66
      {M32, "F7 C8 00 00 00 80", 4, 0xFFFFFFFF80000000}, // F7 /1 is TEST too
      {M32, "F7 D8", 0, 0},
      {M64, "48 B8 88 77 66 55 44 33 22 11", 8, 0x1122334455667788},
      {M64, "B8 FF FF FF FF", 4, 0xFFFFFFFF},
      {M32, "66 68 00 80", 2, 0xFFFFFFFFFFFF8000},        // two-byte immediate extended from byte 2
      {M32, "C8 10 00 01", 3, 0x010010},
      {M32, "9A 78 56 34 12 08 00", 6, 0x000812345678},
      {M32, "EB FE", 1, ~0ull - 1},
      {M64, "67 A1 78 56 34 12", 4, 0x12345678},
      {M64, "A1 88 77 66 55 44 33 22 11", 8, 0x1122334455667788},
      {M32, "0F 38 00 C1", 0, 0},
  };
  for (const TCase& c : cases) {
    TDecoded d = Decode(c.Hex, c.Mode);
    ASSERT_EQ(d.Status, 0) << c.Hex;
    EXPECT_EQ(d.Ins.ImmSize, c.ImmSize) << c.Hex;
    EXPECT_EQ(d.Ins.Immediate, c.Immediate) << c.Hex;
    EXPECT_EQ(d.Ins.Length, DisHex(c.Hex).size()) << c.Hex;
  }
}

TEST(DisRecord, ThreeByteOpcodeKeepsTheThirdByteInBytes) {
  TDecoded d = Decode("66 0F 38 00 C1", M32);
  ASSERT_EQ(d.Status, 0);
  EXPECT_EQ(d.Ins.Length, 5);
  EXPECT_EQ(d.Ins.Bytes[d.Ins.PrefixCount + 2], 0x00);
  EXPECT_EQ(d.Ins.Bytes[d.Ins.PrefixCount + 3], 0xC1);
}

// ------------------------------------------------------- effective addresses

TEST(DisRecord, EffectiveAddressSegmentAndModRmFields) {
  struct TCase {
    uint8_t Mode;
    const char* Hex;
    uint64_t EffectiveAddress;
    uint8_t Segment, ModRmReg, ModRmRm;
  };
  // Registers: EAX 0x1000, ECX 0x20, EDX 0x300, EBX 0x4000, ESP 0x8000,
  // EBP 0x9000, ESI 0x10, EDI 0x40, R8 0x100000000, R13 0x555.
  const TCase cases[] = {
      {M16, "8B 02", 0x9010, 2, 0, 16},                // [BP+SI] -> SS
      {M16, "8B 46 FE", 0x8FFE, 2, 0, 16},             // [BP-02]
      {M16, "8B 06 00 90", 0x9000, 3, 0, 16},          // absolute -> DS
      {M16, "8B 87 00 C0", 0x0000, 3, 0, 16},          // BX + C000 wraps at 16 bits
      {M32, "8B 44 24 04", 0x8004, 2, 0, 16},          // [ESP+4] -> SS
      {M32, "8B 44 25 08", 0x9008, 2, 0, 16},          // [EBP+none+08] adds EBP
      {M32, "8B 04 25 78 56 34 12", 0x12345678, 3, 0, 16},
      // The base register alone chooses SS: an EBP index does not.
      {M32, "8B 04 28", 0xA000, 3, 0, 16},             // [EAX+EBP]
      {M32, "8B 44 68 10", 0x13010, 3, 0, 16},         // [EAX+EBP*2+10]
      {M32, "8B 04 2C", 0x11000, 2, 0, 16},            // [ESP+EBP] -> SS by its base
      {M32, "8B 44 05 04", 0xA004, 2, 0, 16},          // [EBP+EAX+04] -> SS by its base
      {M32, "8B 04 2D 00 01 00 00", 0x9100, 3, 0, 16}, // [EBP+100], no base register
      {M16, "67 8B 04 28", 0xA000, 3, 0, 16},          // 32-bit addressing in 16-bit code
      {M32, "8F 04 24", 0x8004, 2, 0, 16},             // POP [ESP] uses ESP after the pop
      {M32, "66 8F 04 24", 0x8002, 2, 0, 16},
      {M64, "8F 04 24", 0x8008, 2, 0, 16},
      {M64, "67 8F 04 24", 0x8008, 2, 0, 16},          // 67 changes the address, not the pop: 8 bytes
      {M64, "66 67 8F 04 24", 0x8002, 2, 0, 16},
      {M16, "67 8F 04 24", 0x8002, 2, 0, 16},          // 32-bit address, 16-bit pop
      {M32, "8B 05 78 56 34 12", 0x12345678, 3, 0, 16}, // absolute outside a 64-bit context
      {M32, "8B 80 00 F0 FF FF", 0x0000, 3, 0, 16},    // EAX - 0x1000 = 0
      {M32, "8B 40 F0", 0x0FF0, 3, 0, 16},
      {M32, "8B 45 00", 0x9000, 2, 0, 16},             // [EBP+00] -> SS
      {M64, "8B 05 10 00 00 00", 0x1016, 3, 0, 16},
      {M64, "C7 05 10 00 00 00 01 00 00 00", 0x101A, 3, 0, 16},
      {M64, "41 8B 45 00", 0x555, 3, 0, 16},           // R13 is no stack register
      {M64, "67 41 8B 44 25 08", 0x55D, 3, 0, 16},     // nor is R13D as a SIB base
      {M64, "4D 8B C1", 0, 3, 8, 9},
      {M64, "4D 8B 00", 0x100000000, 3, 8, 16},
      {M64, "4A 8B 04 C0", 0x800001000, 3, 0, 16},     // RAX + R8*8
      {M32, "89 C8", 0, 3, 1, 0},
  };
  for (const TCase& c : cases) {
    TTestSource src(DisHex(c.Hex), c.Mode);
    const uint64_t regs[16] = {0x1000, 0x20, 0x300, 0x4000, 0x8000, 0x9000, 0x10, 0x40,
                               0x100000000, 0, 0, 0, 0, 0x555, 0, 0};
    std::memcpy(src.Regs, regs, sizeof regs);
    TDecoded d = Decode(src, DisFreshRecord(src.Base, c.Mode));
    ASSERT_EQ(d.Status, 0) << c.Hex;
    EXPECT_EQ(d.Ins.EffectiveAddress, c.EffectiveAddress) << c.Hex;
    EXPECT_EQ(d.Ins.Segment, c.Segment) << c.Hex;
    EXPECT_EQ(d.Ins.ModRmReg, c.ModRmReg) << c.Hex;
    EXPECT_EQ(d.Ins.ModRmRm, c.ModRmRm) << c.Hex;
  }
}

TEST(DisRecord, RipRelativeUsesTheInstructionAddressNotTheFetchAddress) {
  TTestSource src(DisHex("8B 05 10 00 00 00"), M64);
  TDisInstruction ins = DisFreshRecord(src.Base, M64);
  ins.InstructionAddress = 0x7FF000000000;
  ASSERT_EQ(DisDecodeFrom(src, ins), 0);
  EXPECT_EQ(ins.EffectiveAddress, 0x7FF000000016u);
  // 32-bit addressing inside a 64-bit context keeps the sum to 32 bits.
  TTestSource src2(DisHex("67 8B 05 10 00 00 00"), M64);
  ins = DisFreshRecord(src2.Base, M64);
  ins.InstructionAddress = 0x7FF0FFFFFFF0;
  ASSERT_EQ(DisDecodeFrom(src2, ins), 0);
  EXPECT_EQ(ins.EffectiveAddress, 0x7u);
}

// -------------------------------------------------------------- failures

TEST(DisRecord, FailuresReportGpOrPfAndWriteNoText) {
  struct TCase {
    const char* Name;
    std::string Hex;
    uint64_t Readable;
    uint8_t Status;
  };
  std::string p14, p15;
  for (int i = 0; i < 14; ++i) p14 += "66 ";
  p15 = p14 + "66 ";
  const TCase cases[] = {
      {"15 prefixes", p15 + "90", ~0ull, DIS_FAULT_GP},
      {"14 prefixes and an immediate", p14 + "05 01 00", ~0ull, DIS_FAULT_GP},
      {"opcode unreadable", "66 8B 00", 1, DIS_FAULT_PF},
      {"ModRM unreadable", "8B", ~0ull, DIS_FAULT_PF},
      {"SIB unreadable", "8B 04", ~0ull, DIS_FAULT_PF},
      {"displacement short", "8B 80 00 10", ~0ull, DIS_FAULT_PF},
      {"immediate short", "B8 01 02", ~0ull, DIS_FAULT_PF},
      {"third opcode byte unreadable", "0F 38", ~0ull, DIS_FAULT_PF},
  };
  for (const TCase& c : cases) {
    TTestSource src(DisHex(c.Hex), M32);
    src.Readable = c.Readable;
    TDisInstruction ins = DisFreshRecord(src.Base, M32);
    std::strcpy(ins.Text, "stale");
    int called = 0;
    static int* counter;
    counter = &called;
    ins.AfterFormat = [](TCpuContext*, TDisInstruction*) { ++*counter; };
    EXPECT_EQ(DisDecodeFrom(src, ins), c.Status) << c.Name;
    EXPECT_STREQ(ins.Text, "") << c.Name;
    EXPECT_EQ(called, 0) << c.Name;
    EXPECT_LE(ins.Length, sizeof ins.Bytes) << c.Name;
  }
}

TEST(DisRecord, FourteenPrefixesAndAOneByteOpcodeDecode) {
  std::string hex;
  for (int i = 0; i < 14; ++i) hex += "2E ";
  TDecoded d = Decode(hex + "90", M32);
  ASSERT_EQ(d.Status, 0);
  EXPECT_EQ(d.Ins.Length, 15);
  EXPECT_EQ(d.Ins.PrefixCount, 14);
  EXPECT_STREQ(d.Ins.Text, "NOP");
}

TEST(DisRecord, SourceStatusIsPassedThrough) {
  TTestSource src(DisHex("90"), M32);
  src.FetchStatus = 0x0E;
  TDisInstruction ins = DisFreshRecord(src.Base, M32);
  EXPECT_EQ(DisDecodeFrom(src, ins), 0x0E);
}

// One fetch per prefix, opcode, ModRM and SIB byte; one for a whole
// displacement or immediate.
TEST(DisRecord, FetchesOnePieceAtATime) {
  TTestSource src(DisHex("66 C7 84 88 00 01 00 00 34 12"), M32);
  TDisInstruction ins = DisFreshRecord(src.Base, M32);
  ASSERT_EQ(DisDecodeFrom(src, ins), 0);
  EXPECT_EQ(ins.Length, 10);
  EXPECT_EQ(src.Fetches, 6u);  // 66, C7, ModRM, SIB, disp32, imm16
}

// ---------------------------------------------- nothing left from an earlier call

TEST(DisRecord, EveryOutputFieldIsSetOnEveryCall) {
  TTestSource src(DisHex("64 C7 84 88 00 01 00 00 78 56 34 12"), M32);
  src.Put(0x2000, DisHex("90"));
  src.Regs[0] = 0x1000;
  TDisInstruction ins = DisFreshRecord(src.Base, M32);
  ins.LookupSymbol = [](TCpuContext*, uint32_t, uint64_t, uint32_t, char* text, uint32_t) -> uint8_t {
    std::strcpy(text, "Named");
    return 1;
  };
  ASSERT_EQ(DisDecodeFrom(src, ins), 0);
  ASSERT_NE(ins.Immediate, 0u);
  ASSERT_NE(ins.EffectiveAddress, 0u);
  ASSERT_TRUE(ins.Options & DIS_OPT_SYMBOL);
  ASSERT_STRNE(ins.DumpText, "");

  // Now a NOP, with no lookup: no field of the MOV may show through.
  ins.FetchAddress = ins.InstructionAddress = 0x2000;
  ins.LookupSymbol = nullptr;
  ASSERT_EQ(DisDecodeFrom(src, ins), 0);
  EXPECT_EQ(ins.Immediate, 0u);
  EXPECT_EQ(ins.ImmSize, 0);
  EXPECT_EQ(ins.EffectiveAddress, 0u);
  EXPECT_EQ(ins.ModRmReg, 0);
  EXPECT_EQ(ins.ModRmRm, 0);
  EXPECT_EQ(ins.Prefixes, 0);
  EXPECT_EQ(ins.PrefixCount, 0);
  EXPECT_EQ(ins.Segment, 3);
  EXPECT_EQ(ins.OperandSize, 4);
  EXPECT_EQ(ins.Length, 1);
  EXPECT_FALSE(ins.Options & DIS_OPT_SYMBOL);
  EXPECT_STREQ(ins.PrefixText, "");
  EXPECT_STREQ(ins.OperandText, "");
  EXPECT_STREQ(ins.DumpText, "");
  EXPECT_STREQ(ins.Text, "NOP");

  // A failing call leaves no text of the one before either.
  ins.FetchAddress = 0x9000;
  EXPECT_EQ(DisDecodeFrom(src, ins), DIS_FAULT_PF);
  EXPECT_STREQ(ins.Text, "");
}

// ------------------------------------------------------------------ dump

TEST(DisRecord, DumpShowsTheOperandBytesAndMarksUnreadableOnes) {
  struct TCase {
    uint8_t Mode, ContextMode;
    const char* Hex;
    uint64_t Readable;
    uint8_t Options;
    const char* Dump;
  };
  // EAX points at 0x1010, which holds AB CD EF 01 23 45 67 89.
  const TCase cases[] = {
      {M32, M32, "8B 00", ~0ull, 0, "[00001010]=01EFCDAB"},
      {M32, M32, "8B 00", 0x12, 0, "[00001010]=????CDAB"},
      {M32, M32, "8B 00", 0x10, 0, "[00001010]=????????"},
      {M32, M32, "8B 00", ~0ull, DIS_OPT_LOWER, "[00001010]=01efcdab"},
      {M32, M32, "8A 00", ~0ull, 0, "[00001010]=AB"},
      {M32, M32, "66 8B 00", ~0ull, 0, "[00001010]=CDAB"},
      {M64, M64, "48 8B 00", ~0ull, 0, "[0000000000001010]=8967452301EFCDAB"},
      {M32, M64, "8B 00", ~0ull, 0, "[0000000000001010]=01EFCDAB"},
      {M32, M32, "0F B7 00", ~0ull, 0, "[00001010]=CDAB"},
      {M32, M32, "0F B6 00", ~0ull, 0, "[00001010]=AB"},
      {M32, M32, "62 00", ~0ull, 0, "[00001010]=8967452301EFCDAB"},
      {M64, M64, "48 62 00", ~0ull, 0, "[0000000000001010]=8967452301EFCDAB"},  // 16 asked, 8 shown
      {M32, M32, "A1 10 10 00 00", ~0ull, 0, "[00001010]=01EFCDAB"},
      {M32, M32, "8B C0", ~0ull, 0, ""},                                    // register operand
      // Rows whose dump size is not the odd/even rule's.
      {M32, M32, "C4 00", ~0ull, 0, "[00001010]=01EFCDAB"},                 // LES: the operand size
      {M32, M32, "66 C4 00", ~0ull, 0, "[00001010]=CDAB"},
      {M32, M32, "63 00", ~0ull, 0, "[00001010]=CDAB"},                     // ARPL: a word
      {M64, M64, "48 63 00", ~0ull, 0, "[0000000000001010]=01EFCDAB"},      // MOVSXD: 4, even with REX.W
      {M64, M64, "66 63 00", ~0ull, 0, "[0000000000001010]=01EFCDAB"},      // and with 66
      {M32, M32, "0F 02 00", ~0ull, 0, "[00001010]=CDAB"},                  // LAR, LSL: a word
      {M32, M32, "0F 03 00", ~0ull, 0, "[00001010]=CDAB"},
      {M32, M32, "8C 00", ~0ull, 0, "[00001010]=CDAB"},                     // segment moves: a word
      {M32, M32, "8E 00", ~0ull, 0, "[00001010]=CDAB"},
      {M64, M64, "48 8C 00", ~0ull, 0, "[0000000000001010]=CDAB"},
      {M32, M32, "0F BC 00", ~0ull, 0, "[00001010]=01EFCDAB"},              // BSF: the operand size
      {M32, M32, "0F A4 00 01", ~0ull, 0, "[00001010]=01EFCDAB"},           // SHLD
      {M32, M32, "0F BF 00", ~0ull, 0, "[00001010]=CDAB"},                  // MOVSX from a word
  };
  for (const TCase& c : cases) {
    TTestSource src(DisHex(c.Hex), c.ContextMode);
    src.Put(0x1010, DisHex("AB CD EF 01 23 45 67 89"));
    src.Readable = c.Readable;
    src.Regs[0] = 0x1010;
    TDisInstruction ins = DisFreshRecord(src.Base, c.Mode);
    ins.Options = c.Options;
    ASSERT_EQ(DisDecodeFrom(src, ins), 0) << c.Hex;
    EXPECT_STREQ(ins.DumpText, c.Dump) << c.Hex;
  }
}

TEST(DisRecord, DumpReadsThroughTheSegmentBase) {
  TTestSource src(DisHex("64 8B 00"), M32);
  src.SegBases[4] = 0x1000;
  src.Put(0x1020, DisHex("11 22 33 44"));
  src.Regs[0] = 0x20;
  TDisInstruction ins = DisFreshRecord(src.Base, M32);
  ASSERT_EQ(DisDecodeFrom(src, ins), 0);
  EXPECT_STREQ(ins.DumpText, "[00000020]=44332211");
}

// -------------------------------------------------------------- names

struct TLookupLog {
  std::vector<uint64_t> Addresses;
  std::map<uint64_t, std::string> Names;
  uint32_t UserValue = 0, Reserved = 1, Capacity = 0;
};
TLookupLog* gLog;

uint8_t LogLookup(TCpuContext*, uint32_t user, uint64_t address, uint32_t reserved, char* text, uint32_t capacity) {
  gLog->Addresses.push_back(address);
  gLog->UserValue = user;
  gLog->Reserved = reserved;
  gLog->Capacity = capacity;
  auto it = gLog->Names.find(address);
  if (it == gLog->Names.end()) return 0;
  std::snprintf(text, capacity, "%s", it->second.c_str());
  return 1;
}

TEST(DisRecord, SymbolNamesTakeTheOperandsPlace) {
  struct TCase {
    uint8_t Mode;
    const char* Hex;
    uint64_t Named;
    const char* Name;
    uint8_t Options;
    const char* Text;
  };
  // Code at 0x1000; CS base 0; DS base 0 except where a case says so.
  const TCase cases[] = {
      {M32, "89 05 00 30 40 00", 0x403000, "g_MyCounter", DIS_OPT_LOWER, "mov     g_MyCounter, eax"},
      {M32, "89 05 00 30 40 00", 0x403000, "g_MyCounter", 0, "MOV     g_MyCounter, EAX"},
      {M32, "E8 FB 0F 00 00", 0x2000, "Helper", 0, "CALL    Helper ;1"},
      {M32, "74 00", 0x1002, "Next", DIS_OPT_LOWER, "je      Next ;0"},
      {M32, "B8 00 20 40 00", 0x402000, "Table", 0, "MOV     EAX, Table"},
      {M64, "48 B9 00 20 40 00 01 00 00 00", 0x100402000, "Table64", 0, "MOV     RCX, Table64"},
      {M32, "68 00 20 40 00", 0x402000, "Message", 0, "PUSH    Message"},
      {M32, "6A 10", 0x10, "Never", 0, "PUSH    00000010"},  // a byte push is never named
      {M32, "A1 00 30 40 00", 0x403000, "g_Value", 0, "MOV     EAX, g_Value"},
      {M32, "A2 00 30 40 00", 0x403000, "g_Byte", 0, "MOV     g_Byte, AL"},
      {M32, "9A 00 10 00 00 1B 00", 0x501000, "FarProc", 0, "CALL    FarProc"},
  };
  for (const TCase& c : cases) {
    TLookupLog log;
    gLog = &log;
    log.Names[c.Named] = c.Name;
    TTestSource src(DisHex(c.Hex), c.Mode);
    src.DescriptorBase = 0x500000;
    TDisInstruction ins = DisFreshRecord(src.Base, c.Mode);
    ins.Options = c.Options;
    ins.LookupSymbol = LogLookup;
    ins.UserValue = 0xC0FFEE;
    ASSERT_EQ(DisDecodeFrom(src, ins), 0) << c.Hex;
    EXPECT_STREQ(ins.Text, c.Text) << c.Hex;
    bool named = std::string(c.Text).find(c.Name) != std::string::npos;
    EXPECT_EQ((ins.Options & DIS_OPT_SYMBOL) != 0, named) << c.Hex;
    if (log.Addresses.empty()) continue;
    EXPECT_EQ(log.UserValue, 0xC0FFEEu);
    EXPECT_EQ(log.Reserved, 0u);
    EXPECT_EQ(log.Capacity, DIS_OPERAND_TEXT_SIZE);
  }
}

TEST(DisRecord, FarCallWithARejectedSelectorPrintsTheNumber) {
  TLookupLog log;
  gLog = &log;
  TTestSource src(DisHex("9A 00 10 00 00 1B 00"), M32);
  src.DescriptorOk = false;
  TDisInstruction ins = DisFreshRecord(src.Base, M32);
  ins.LookupSymbol = LogLookup;
  ASSERT_EQ(DisDecodeFrom(src, ins), 0);
  EXPECT_STREQ(ins.Text, "CALL    001B:00001000");
  EXPECT_TRUE(log.Addresses.empty());
}

TEST(DisRecord, MemoryOperandIsLookedUpWithItsSegmentBase) {
  TLookupLog log;
  gLog = &log;
  TTestSource src(DisHex("64 8B 05 30 00 00 00"), M32);
  src.SegBases[4] = 0x7FFDE000;
  log.Names[0x7FFDE030] = "TebField";
  TDisInstruction ins = DisFreshRecord(src.Base, M32);
  ins.LookupSymbol = LogLookup;
  ASSERT_EQ(DisDecodeFrom(src, ins), 0);
  EXPECT_STREQ(ins.Text, "MOV     EAX, TebField");
  EXPECT_STREQ(ins.PrefixText, "FS: ");
}

TEST(DisRecord, ImportThunksAreNamedAfterTheirPointerSlot) {
  struct TCase {
    const char* Name;
    uint8_t Mode;
    bool ThunkReadable;
    const char* Text;
  };
  // CALL at 0x1000 to 0x1010, where JMP [00403010] sits; only the slot is named.
  const TCase cases[] = {
      {"32-bit thunk", M32, true, "CALL    KERNEL32.ExitProcess ;1"},
      {"unreadable target", M32, false, "CALL    00001010 ;1"},
      {"no thunk probe in 64-bit code", M64, true, "CALL    0000000000001010 ;1"},
  };
  for (const TCase& c : cases) {
    TLookupLog log;
    gLog = &log;
    log.Names[0x403010] = "KERNEL32.ExitProcess";
    TTestSource src(DisHex("E8 0B 00 00 00"), c.Mode);
    if (c.ThunkReadable) src.Put(0x1010, DisHex("FF 25 10 30 40 00"));
    TDisInstruction ins = DisFreshRecord(src.Base, c.Mode);
    ins.LookupSymbol = LogLookup;
    ASSERT_EQ(DisDecodeFrom(src, ins), 0) << c.Name;
    EXPECT_STREQ(ins.Text, c.Text) << c.Name;
  }
}

TEST(DisRecord, AfterFormatSeesTheFinishedText) {
  static std::string seen;
  static int calls;
  seen.clear();
  calls = 0;
  TTestSource src(DisHex("8B 45 08"), M32);
  TDisInstruction ins = DisFreshRecord(src.Base, M32);
  ins.Options = DIS_OPT_LOWER;
  ins.AfterFormat = [](TCpuContext*, TDisInstruction* i) {
    seen = i->Text;
    ++calls;
  };
  ASSERT_EQ(DisDecodeFrom(src, ins), 0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, "mov     eax, [ebp+08]");
}

// ---------------------------------------------------------- text bounds

// The longest name a lookup can hand back fills the whole operand buffer.
uint8_t LongestName(TCpuContext*, uint32_t, uint64_t, uint32_t, char* text, uint32_t capacity) {
  for (uint32_t i = 0; i + 1 < capacity; ++i) text[i] = static_cast<char>('a' + i % 26);
  text[capacity - 1] = 0;
  return 1;
}
// A careless lookup that fills the buffer without a terminator.
uint8_t UnterminatedName(TCpuContext*, uint32_t, uint64_t, uint32_t, char* text, uint32_t capacity) {
  std::memset(text, 'N', capacity);
  return 1;
}

TEST(DisRecord, LongestNamesAreCutAtTheTextBuffers) {
  std::string name;
  for (uint32_t i = 0; i + 1 < DIS_OPERAND_TEXT_SIZE; ++i) name += static_cast<char>('a' + i % 26);
  struct TCase {
    uint8_t Mode;
    const char* Hex;
    std::string Full;  // the text had the buffer no limit
  };
  const TCase cases[] = {
      {M64, "48 C7 05 00 10 00 00 FF FF FF FF", "MOV     QWORD PTR " + name + ", FFFFFFFFFFFFFFFF"},
      {M64, "48 81 05 00 10 00 00 01 00 00 00", "ADD     QWORD PTR " + name + ", 0000000000000001"},
      {M32, "0F C7 35 00 10 00 00", "VMPTRLD ;Intel " + name},
      {M32, "0F 78 05 00 10 00 00", "VMREAD  " + name + ", EAX ;Intel"},
      {M32, "0F 44 05 00 10 00 00", "CMOVE   EAX, " + name + " ;0"},
      {M32, "0F 3A 0F 05 00 10 00 00 01", "PALIGNR MM0, " + name + ", 01 ;Intel"},
      {M64, "E8 00 00 00 00", "CALL    " + name + " ;1"},
      {M32, "A1 00 10 00 00", "MOV     EAX, " + name},
      {M32, "66 0F 6E 05 00 10 00 00", "MOVD    XMM0, DWORD PTR " + name},
  };
  for (const TCase& c : cases) {
    TTestSource src(DisHex(c.Hex), c.Mode);
    TDisInstruction ins = DisFreshRecord(src.Base, c.Mode);
    ins.LookupSymbol = LongestName;
    ins.Options = DIS_OPT_LOWER;
    ASSERT_EQ(DisDecodeFrom(src, ins), 0) << c.Hex;
    EXPECT_EQ(std::string(ins.OperandText), name);
    std::string lower;
    for (char ch : c.Full) lower += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch;
    // The name itself keeps its case; with the text cut, the whole text is lower-cased.
    std::string expected = lower.substr(0, DIS_TEXT_SIZE - 1);
    ASSERT_EQ(std::string(ins.Text, strnlen(ins.Text, sizeof ins.Text)).size(), expected.size()) << c.Hex;
    EXPECT_EQ(std::string(ins.Text), expected) << c.Hex;
    EXPECT_LT(strnlen(ins.DumpText, sizeof ins.DumpText), sizeof ins.DumpText);
  }
}

TEST(DisRecord, UnterminatedNameIsCutInsideTheOperandBuffer) {
  TTestSource src(DisHex("8B 05 00 10 00 00"), M32);
  TDisInstruction ins = DisFreshRecord(src.Base, M32);
  ins.LookupSymbol = UnterminatedName;
  ASSERT_EQ(DisDecodeFrom(src, ins), 0);
  EXPECT_EQ(strnlen(ins.OperandText, sizeof ins.OperandText), DIS_OPERAND_TEXT_SIZE - 1);
  EXPECT_EQ(std::string(ins.Text), "MOV     EAX, " + std::string(DIS_OPERAND_TEXT_SIZE - 1, 'N'));
}

}  // namespace
