// Formatters of the MMX, 3DNow!, SSE to SSE3 and SSSE3 rows.
#include "disasm/dis_internal.h"

namespace {

// Prefix variant of a mandatory-prefix row: only the last of 66/F2/F3 is left.
enum TVariant : unsigned { kNone = 0, k66 = 1, kF2 = 2, kF3 = 3 };
// The result doubles as the column index into TFourWay::Names, so the enumerator values and the
// column order must change together. Should more than one flag be set, F3 wins over F2 and F2 over
// 66.
TVariant Variant(const TDisInstruction& ins) {
  if (ins.Prefixes & DIS_PFX_REP) return kF3;
  if (ins.Prefixes & DIS_PFX_REPNE) return kF2;
  if (ins.Prefixes & DIS_PFX_OPSIZE) return k66;
  return kNone;
}

struct TFourWay {
  uint8_t B;
  const char* Names[4];  // none, 66, F2, F3
};
constexpr TFourWay kFourWay[] = {
    {0x10, {"MOVUPS", "MOVUPD", "MOVSD", "MOVSS"}},
    {0x11, {"MOVUPS", "MOVUPD", "MOVSD", "MOVSS"}},
    {0x12, {"MOVLPS", "MOVLPD", "MOVDDUP", "MOVSLDUP"}},
    {0x16, {"MOVHPS", "MOVHPD", "???", "MOVSHDUP"}},
    {0x2A, {"CVTPI2PS", "CVTPI2PD", "CVTSI2SD", "CVTSI2SS"}},
    {0x2C, {"CVTTPS2PI", "CVTTPD2PI", "CVTTSD2SI", "CVTTSS2SI"}},
    {0x2D, {"CVTPS2PI", "CVTPD2PI", "CVTSD2SI", "CVTSS2SI"}},
    {0x51, {"SQRTPS", "SQRTPD", "SQRTSD", "SQRTSS"}},
    {0x58, {"ADDPS", "ADDPD", "ADDSD", "ADDSS"}},
    {0x59, {"MULPS", "MULPD", "MULSD", "MULSS"}},
    {0x5A, {"CVTPS2PD", "CVTPD2PS", "CVTSD2SS", "CVTSS2SD"}},
    {0x5B, {"CVTDQ2PS", "CVTPS2DQ", "???", "CVTTPS2DQ"}},
    {0x5C, {"SUBPS", "SUBPD", "SUBSD", "SUBSS"}},
    {0x5D, {"MINPS", "MINPD", "MINSD", "MINSS"}},
    {0x5E, {"DIVPS", "DIVPD", "DIVSD", "DIVSS"}},
    {0x5F, {"MAXPS", "MAXPD", "MAXSD", "MAXSS"}},
    {0x70, {"PSHUFW", "PSHUFD", "PSHUFLW", "PSHUFHW"}},
    {0xC2, {"CMPPS", "CMPPD", "CMPSD", "CMPSS"}},
    {0xE6, {"???", "CVTTPD2DQ", "CVTPD2DQ", "CVTDQ2PD"}},
};

struct TTwoWay {
  uint8_t B;
  const char* With66;
  const char* Without;
};
// Every variant except 66 takes the second name. That also serves 7C, 7D and D0, whose
// single-precision forms carry F2. No opcode may appear both here and in kFourWay, since this
// table is searched last and would overwrite the name.
constexpr TTwoWay kTwoWay[] = {
    {0x13, "MOVLPD", "MOVLPS"},     {0x14, "UNPCKLPD", "UNPCKLPS"}, {0x15, "UNPCKHPD", "UNPCKHPS"},
    {0x17, "MOVHPD", "MOVHPS"},     {0x28, "MOVAPD", "MOVAPS"},     {0x29, "MOVAPD", "MOVAPS"},
    {0x2B, "MOVNTPD", "MOVNTPS"},   {0x2E, "UCOMISD", "UCOMISS"},   {0x2F, "COMISD", "COMISS"},
    {0x50, "MOVMSKPD", "MOVMSKPS"}, {0x54, "ANDPD", "ANDPS"},       {0x55, "ANDNPD", "ANDNPS"},
    {0x56, "ORPD", "ORPS"},         {0x57, "XORPD", "XORPS"},       {0x7C, "HADDPD", "HADDPS"},
    {0x7D, "HSUBPD", "HSUBPS"},     {0xC6, "SHUFPD", "SHUFPS"},     {0xD0, "ADDSUBPD", "ADDSUBPS"},
    {0xF7, "MASKMOVDQU", "MASKMOVQ"}};

// Packed-integer rows "NAME    reg, E" with MM or (with 66) XMM operands.
struct TPackedTable {
  const char* Names[256];
};
// Fills the rows that share one operand layout: 60 to 6B, 74 to 76 and most of D0 to FF. A null
// slot sends the opcode on to the switch in DisFmt_Simd, so rows with their own layout, such as
// D6, D7 and E7, must stay null.
constexpr TPackedTable BuildPacked() {
  TPackedTable t{};
  const char* lo[] = {"PUNPCKLBW", "PUNPCKLWD", "PUNPCKLDQ", "PACKSSWB", "PCMPGTB", "PCMPGTW",
                      "PCMPGTD",   "PACKUSWB",  "PUNPCKHBW", "PUNPCKHWD", "PUNPCKHDQ", "PACKSSDW"};
  for (unsigned i = 0; i < 12; ++i) t.Names[0x60 + i] = lo[i];
  t.Names[0x74] = "PCMPEQB";
  t.Names[0x75] = "PCMPEQW";
  t.Names[0x76] = "PCMPEQD";
  const char* d[] = {nullptr,   "PSRLW",   "PSRLD",  "PSRLQ",   "PADDQ",   "PMULLW",  nullptr, nullptr,
                     "PSUBUSB", "PSUBUSW", "PMINUB", "PAND",    "PADDUSB", "PADDUSW", "PMAXUB", "PANDN",
                     "PAVGB",   "PSRAW",   "PSRAD",  "PAVGW",   "PMULHUW", "PMULHW",  nullptr, nullptr,
                     "PSUBSB",  "PSUBSW",  "PMINSW", "POR",     "PADDSB",  "PADDSW",  "PMAXSW", "PXOR",
                     nullptr,   "PSLLW",   "PSLLD",  "PSLLQ",   "PMULUDQ", "PMADDWD", "PSADBW", nullptr,
                     "PSUBB",   "PSUBW",   "PSUBD",  "PSUBQ",   "PADDB",   "PADDW",   "PADDD",  nullptr};
  // The array index is the distance from D0, so every nullptr is needed to keep later names in
  // place: index 31 is 0xEF, PXOR.
  for (unsigned i = 0; i < 48; ++i)
    if (d[i]) t.Names[0xD0 + i] = d[i];
  return t;
}
constexpr TPackedTable kPacked = BuildPacked();

// The first index is the opcode minus 0x71 (word, doubleword, quadword), the second the ModRM reg
// field. Opcode 0x73 with reg 7 gives PSLLDQ.
constexpr const char* kShift[3][8] = {{"???", "???", "PSRLW", "???", "PSRAW", "???", "PSLLW", "???"},
                                      {"???", "???", "PSRLD", "???", "PSRAD", "???", "PSLLD", "???"},
                                      {"???", "???", "PSRLQ", "PSRLDQ", "???", "???", "PSLLQ", "PSLLDQ"}};

struct T3DNowTable {
  const char* Names[256];
};
constexpr T3DNowTable Build3DNow() {
  T3DNowTable t{};
  struct {
    uint8_t Suffix;
    const char* Name;
  } rows[] = {{0x0C, "PI2FW"},    {0x0D, "PI2FD"},    {0x1C, "PF2IW"},   {0x1D, "PF2ID"},    {0x8A, "PFNACC"},
              {0x8E, "PFPNACC"},  {0x90, "PFCMPGE"},  {0x94, "PFMIN"},   {0x96, "PFRCP"},    {0x97, "PFRSQRT"},
              {0x9A, "PFSUB"},    {0x9E, "PFADD"},    {0xA0, "PFCMPGT"}, {0xA4, "PFMAX"},    {0xA6, "PFRCPIT1"},
              {0xA7, "PFRSQIT1"}, {0xAA, "PFSUBR"},   {0xAE, "PFACC"},   {0xB0, "PFCMPEQ"},  {0xB4, "PFMUL"},
              {0xB6, "PFRCPIT2"}, {0xB7, "PMULHRW"},  {0xBB, "PSWAPD"},  {0xBF, "PAVGUSB"}};
  for (auto& r : rows) t.Names[r.Suffix] = r.Name;
  return t;
}
constexpr T3DNowTable k3DNow = Build3DNow();

// Indexed by the third opcode byte. The run of nullptr keeps PABSB at index 28, which is 0x1C.
constexpr const char* kSsse3[32] = {"PSHUFB", "PHADDW",   "PHADDD", "PHADDSW", "PMADDUBSW", "PHSUBW",
                                    "PHSUBD", "PHSUBSW",  "PSIGNB", "PSIGNW",  "PSIGND",    "PMULHRSW",
                                    nullptr,  nullptr,    nullptr,  nullptr,   nullptr,     nullptr,
                                    nullptr,  nullptr,    nullptr,  nullptr,   nullptr,     nullptr,
                                    nullptr,  nullptr,    nullptr,  nullptr,   "PABSB",     "PABSW",
                                    "PABSD",  nullptr};

// Operand namers.
const char* Xmm(const TDisInstruction& ins) {
  // Sixteen XMM registers are reachable through REX, hence the four-bit mask; a memory operand
  // uses the text already held in the instruction.
  return DisIsMem(ins) ? ins.OperandText : DisXmmRegNames[ins.ModRmRm & 15];
}
const char* Mm(const TDisInstruction& ins) {
  // REX bits do not extend the MMX registers, so a number such as 12 is reduced to 4.
  return DisIsMem(ins) ? ins.OperandText : DisMmxRegNames[ins.ModRmRm & 7];
}
const char* MmOrXmm(const TDisInstruction& ins, bool xmm) { return xmm ? Xmm(ins) : Mm(ins); }
// Counterpart of MmOrXmm for the reg field, which is always a register and needs no memory test.
const char* RegMmOrXmm(const TDisInstruction& ins, bool xmm) {
  return xmm ? DisXmmRegNames[ins.ModRmReg & 15] : DisMmxRegNames[ins.ModRmReg & 7];
}
const char* Gpr(const TDisInstruction& ins) {
  return DisIsMem(ins) ? ins.OperandText : DisRegName(DisSize64or32(ins), ins.ModRmRm);
}

// "XMMn" / "MMn" written from the ModRM.reg number.
TDisWriter& XmmN(TDisWriter& w, const TDisInstruction& ins) { return w.S("XMM").Dec(ins.ModRmReg); }
// The mask matches RegMmOrXmm: a reg number of 12 is written as MM4, where XmmN would write XMM12.
TDisWriter& MmN(TDisWriter& w, const TDisInstruction& ins) { return w.S("MM").Dec(ins.ModRmReg & 7u); }

// MOVD's general operand: the register, or memory with its size word.
TDisWriter& MovdOperand(TDisWriter& w, const TDisInstruction& ins) {
  // MOVD covers both widths under one mnemonic, so the size word is what shows the effect of REX.W
  // on a memory operand.
  if (DisIsMem(ins)) return w.S((ins.Prefixes & DIS_PFX_REX_W) ? "QWORD" : "DWORD").S(" PTR ").S(ins.OperandText);
  return w.S(Gpr(ins));
}

}  // namespace

// Works in three steps: packed-integer rows are finished from one table, the name tables then
// choose n by prefix, and the switch finally lays out the operands. The low byte of Row is the
// second opcode byte; the prefix variant decides between MMX, XMM and scalar forms.
uint32_t DisFmt_Simd(TDisEnv& env, TDisInstruction& ins) {
  const unsigned b = env.Row & 0xFF;
  const TVariant v = Variant(ins);
  const bool x66 = v == k66;
  TDisWriter w = DisText(ins);

  // Only the 66 prefix selects XMM registers here, and the destination register comes first in all
  // these rows.
  if (const char* p = kPacked.Names[b]) return w.Mn(p).S(RegMmOrXmm(ins, x66)).S(", ").S(MmOrXmm(ins, x66)).Done();

  // Stays null for opcodes in neither name table. A case that prints n therefore needs a table
  // entry or has to assign its own name first, as 52 and 53 do.
  const char* n = nullptr;
  for (const TFourWay& f : kFourWay)
    if (f.B == b) n = f.Names[v];
  for (const TTwoWay& t : kTwoWay)
    if (t.B == b) n = x66 ? t.With66 : t.Without;

  switch (b) {
    case 0x0F: {
      const char* name = k3DNow.Names[ins.Immediate & 0xFF];
      return w.Mn(name ? name : "???").S("MM").Dec(ins.ModRmReg & 7u).S(", ").S(Mm(ins)).Done();
    }
    case 0x12:
    case 0x16:
      // Without a prefix the register form is a different instruction: it moves between the high
      // and low halves of two XMM registers. With memory the table name stands, and both forms
      // share the layout below.
      if (v == kNone && !DisIsMem(ins)) n = b == 0x12 ? "MOVHLPS" : "MOVLHPS";
      [[fallthrough]];
    case 0x10: case 0x14: case 0x15: case 0x28: case 0x2E: case 0x2F: case 0x51:
    case 0x54: case 0x55: case 0x56: case 0x57: case 0x58: case 0x59: case 0x5A: case 0x5B:
    case 0x5C: case 0x5D: case 0x5E: case 0x5F: case 0x7C: case 0x7D: case 0xD0: case 0xE6:
      w.Mn(n);
      return XmmN(w, ins).S(", ").S(Xmm(ins)).Done();
    case 0x11: case 0x13: case 0x17: case 0x29: case 0x2B:
      // These are the store directions, so the ModRM.rm operand is the destination and comes
      // first.
      w.Mn(n).S(Xmm(ins)).S(", ");
      return XmmN(w, ins).Done();
    case 0x2A: {
      w.Mn(n);
      XmmN(w, ins).S(", ");
      // F2 and F3 convert one integer from a general register or from 4 or 8 bytes of memory. The
      // other variants convert a pair of doublewords from an MMX register or 8 bytes of memory,
      // hence the fixed QWORD for them.
      const bool scalar = v == kF2 || v == kF3;
      if (!DisIsMem(ins)) return w.S(scalar ? Gpr(ins) : Mm(ins)).Done();
      const char* size = !scalar ? "QWORD" : (ins.Prefixes & DIS_PFX_REX_W) ? "QWORD" : "DWORD";
      return w.S(size).S(" PTR ").S(ins.OperandText).Done();
    }
    case 0x2C:
    case 0x2D: {
      const bool scalar = v == kF2 || v == kF3;
      // The scalar forms write a general register, 64 bits wide with REX.W and otherwise 32; the
      // packed forms write an MMX register.
      w.Mn(n).S(scalar ? DisRegName(DisSize64or32(ins), ins.ModRmReg) : DisMmxRegNames[ins.ModRmReg & 7]);
      return w.S(", ").S(Xmm(ins)).Done();
    }
    case 0x38: {
      // After the prefixes come 0F, 38 and then the byte that selects the instruction. In 66 0F 38
      // 1C the prefix count is 1, so Bytes[3] is read and 0x1C yields PABSB. The test below 32
      // keeps the index inside kSsse3.
      const unsigned third = ins.Bytes[ins.PrefixCount + 2];
      const char* name = third < 32 ? kSsse3[third] : nullptr;
      if (!name) return w.S("???").Done();
      return w.Mn(name).S(RegMmOrXmm(ins, x66)).S(", ").S(MmOrXmm(ins, x66)).S(" ;Intel").Done();
    }
    case 0x3A:
      // PALIGNR, with third byte 0F, is the one instruction recognised in this opcode group.
      if (ins.Bytes[ins.PrefixCount + 2] != 0x0F) return w.S("???").Done();
      w.Mn("PALIGNR").S(RegMmOrXmm(ins, x66)).S(", ").S(MmOrXmm(ins, x66)).S(", ").H2(ins.Immediate);
      return w.S(" ;Intel").Done();
    case 0x50: return w.Mn(n).S(DisRegNames32[ins.ModRmReg & 15]).S(", ").S(Xmm(ins)).Done();
    case 0x52:
    case 0x53:
      // These approximations exist only in single precision, so F3 alone decides between the
      // scalar and packed names.
      n = v == kF3 ? (b == 0x52 ? "RSQRTSS" : "RCPSS") : (b == 0x52 ? "RSQRTPS" : "RCPPS");
      return w.Mn(n).S(DisXmmRegNames[ins.ModRmReg & 15]).S(", ").S(Xmm(ins)).Done();
    case 0x6C:
    case 0x6D:
      // These two have no MMX form, so they can't sit in kPacked and always name XMM registers.
      w.Mn(b == 0x6C ? "PUNPCKLQDQ" : "PUNPCKHQDQ");
      return w.S(DisXmmRegNames[ins.ModRmReg & 15]).S(", ").S(Xmm(ins)).Done();
    case 0x6E:
      if (v == kF2 || v == kF3) return w.S("???").Done();
      w.Mn("MOVD");
      // The prefix picks the register file of the destination; the width of the source depends on
      // REX.W alone, through MovdOperand.
      if (x66) XmmN(w, ins); else MmN(w, ins);
      return MovdOperand(w.S(", "), ins).Done();
    case 0x6F:
      if (v == kF2) return w.S("???").Done();
      if (v == kNone) return MmN(w.Mn("MOVQ"), ins).S(", ").S(Mm(ins)).Done();
      return XmmN(w.Mn(v == kF3 ? "MOVDQU" : "MOVDQA"), ins).S(", ").S(Xmm(ins)).Done();
    case 0x70: {
      // Unlike the other rows, F2 and F3 also mean XMM registers here (PSHUFLW and PSHUFHW), so
      // x66 would be too narrow a test.
      const bool xmm = v != kNone;
      return w.Mn(n).S(RegMmOrXmm(ins, xmm)).S(", ").S(MmOrXmm(ins, xmm)).S(", ").H2(ins.Immediate).Done();
    }
    case 0x71:
    case 0x72:
    case 0x73:
      w.Mn(kShift[b - 0x71][DisRegField(env)]);
      return w.S(MmOrXmm(ins, x66)).S(", ").H2(ins.Immediate).Done();
    case 0x77: return w.S("EMMS").Done();
    case 0x7E:
      if (v == kF2) return w.S("???").Done();
      // F3 reverses the direction: it loads an XMM register, while the other forms of this opcode
      // store one and put the register last.
      if (v == kF3) return XmmN(w.Mn("MOVQ"), ins).S(", ").S(Xmm(ins)).Done();
      MovdOperand(w.Mn("MOVD"), ins).S(", ");
      return (x66 ? XmmN(w, ins) : MmN(w, ins)).Done();
    case 0x7F:
      if (v == kF2) return w.S("???").Done();
      // The source register goes last in this store form, so the text up to the comma is built
      // first and the writer is then handed to MmN.
      if (v == kNone) return MmN(w.Mn("MOVQ").S(Mm(ins)).S(", "), ins).Done();
      return XmmN(w.Mn(v == kF3 ? "MOVDQU" : "MOVDQA").S(Xmm(ins)).S(", "), ins).Done();
    case 0xC2:
      return XmmN(w.Mn(n), ins).S(", ").S(Xmm(ins)).S(", ").H2(ins.Immediate).Done();
    case 0xC4: {
      // The inserted word comes from the low half of a general register, which is written by its
      // 32-bit name.
      const char* e = DisIsMem(ins) ? ins.OperandText : DisRegNames32[ins.ModRmRm & 15];
      return w.Mn("PINSRW").S(RegMmOrXmm(ins, x66)).S(", ").S(e).S(", ").H2(ins.Immediate).Done();
    }
    case 0xC5:
      w.Mn("PEXTRW").S(DisRegNames32[ins.ModRmReg & 15]).S(", ").S(MmOrXmm(ins, x66));
      return w.S(", ").H2(ins.Immediate).Done();
    case 0xC6:
      return XmmN(w.Mn(n), ins).S(", ").S(Xmm(ins)).S(", ").H2(ins.Immediate).Done();
    case 0xD6:
      // F3 and F2 move between the two register files, so the operands mix XMM and MMX and can't
      // go through MmOrXmm.
      if (v == kF3) return XmmN(w.Mn("MOVQ2DQ"), ins).S(", ").S(Mm(ins)).Done();
      if (v == kF2) return MmN(w.Mn("MOVDQ2Q"), ins).S(", ").S(Xmm(ins)).Done();
      if (x66) return XmmN(w.Mn("MOVQ").S(Xmm(ins)).S(", "), ins).Done();
      return w.S("???").Done();
    case 0xD7:
      return w.Mn("PMOVMSKB").S(DisRegNames32[ins.ModRmReg & 15]).S(", ").S(MmOrXmm(ins, x66)).Done();
    case 0xE7:
      if (v == kF2 || v == kF3) return w.S("???").Done();
      if (x66) return XmmN(w.Mn("MOVNTDQ").S(Xmm(ins)).S(", "), ins).Done();
      return MmN(w.Mn("MOVNTQ").S(Mm(ins)).S(", "), ins).Done();
    case 0xF0: return XmmN(w.Mn("LDDQU"), ins).S(", ").S(Xmm(ins)).Done();
    // Both operands are registers to be read: the data, then the byte mask. The destination
    // address is implied by the instruction and is not printed.
    case 0xF7: return w.Mn(n).S(RegMmOrXmm(ins, x66)).S(", ").S(MmOrXmm(ins, x66)).Done();
    default:
      return w.S("???").Done();
  }
}
