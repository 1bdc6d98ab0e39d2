// Formatters of the x87 escapes D8..DF.
#include "disasm/dis_internal.h"

namespace {

// Memory forms by row and reg.
constexpr const char* kMemNames[8][8] = {
    {"FADD", "FMUL", "FCOM", "FCOMP", "FSUB", "FSUBR", "FDIV", "FDIVR"},
    {"FLD", "FXCH", "FST", "FSTP", "FLDENV", "FLDCW", "FNSTENV", "FNSTCW"},
    {"FIADD", "FIMUL", "FICOM", "FICOMP", "FISUB", "FISUBR", "FIDIV", "FIDIVR"},
    {"FILD", "FISTTP", "FIST", "FISTP", "", "FLD", "", "FSTP"},
    {"FADD", "FMUL", "FCOM", "FCOMP", "FSUB", "FSUBR", "FDIV", "FDIVR"},
    {"FLD", "FISTTP", "FST", "FSTP", "FRSTOR", "", "FNSAVE", ""},
    {"FIADD", "FIMUL", "FICOM", "FICOMP", "FISUB", "FISUBR", "FIDIV", "FIDIVR"},
    {"FILD", "FISTTP", "FIST", "FISTP", "FBLD", "FILD", "FBSTP", "FISTP"}};

// Size word of each memory form; "" prints the operand bare, nullptr "???".
constexpr const char* kMemSize[8][8] = {
    {"DWORD", "DWORD", "DWORD", "DWORD", "DWORD", "DWORD", "DWORD", "DWORD"},
    {"DWORD", nullptr, "DWORD", "DWORD", "ENV", "", "ENV", ""},
    {"DWORD", "DWORD", "DWORD", "DWORD", "DWORD", "DWORD", "DWORD", "DWORD"},
    {"DWORD", "DWORD", "DWORD", "DWORD", nullptr, "TBYTE", nullptr, "TBYTE"},
    {"QWORD", "QWORD", "QWORD", "QWORD", "QWORD", "QWORD", "QWORD", "QWORD"},
    {"QWORD", "QWORD", "QWORD", "QWORD", "SAVE", nullptr, "SAVE", "STSW"},
    {"WORD", "WORD", "WORD", "WORD", "WORD", "WORD", "WORD", "WORD"},
    {"WORD", "WORD", "WORD", "WORD", "TBYTE", "QWORD", "TBYTE", "QWORD"}};

// Rows stand for reg 4..7 and columns for rm, so the caller subtracts 4 from reg. ModRM E8 splits
// into reg 5, rm 0 and gives FLD1; FE splits into reg 7, rm 6 and gives FSIN.
constexpr const char* kD9Fixed[4][8] = {
    {"FCHS", "FABS", "???", "???", "FTST", "FXAM", "???", "???"},
    {"FLD1", "FLDL2T", "FLDL2E", "FLDPI", "FLDLG2", "FLDLN2", "FLDZ", "???"},
    {"F2XM1", "FYL2X", "FPTAN", "FPATAN", "FXTRACT", "FPREM1", "FDECSTP", "FINCSTP"},
    {"FPREM", "FYL2XP1", "FSQRT", "FSINCOS", "FRNDINT", "FSCALE", "FSIN", "FCOS"}};
constexpr const char* kDAReg[4] = {"FCMOVB", "FCMOVE", "FCMOVBE", "FCMOVU"};
// Indexed by reg, but 4 and 7 are never looked up here: the switch answers those two by rm first.
constexpr const char* kDBReg[8] = {"FCMOVNB", "FCMOVNE", "FCMOVA", "FCMOVNU", "", "FUCOMI", "FCOMI", ""};
constexpr const char* kDBControl[6] = {"FNENI", "FNDISI", "FNCLEX", "FNINIT", "FNSETPM", "FRSTPM"};
// Against the memory rows the plain and reversed subtractions and divisions trade places, since
// the destination here is ST(i). ModRM E9 (reg 5, rm 1) prints FSUB with ST(1), ST(0).
constexpr const char* kDCReg[8] = {"FADD", "FMUL", "FCOM2", "FCOMP3", "FSUBR", "FSUB", "FDIVR", "FDIV"};
constexpr const char* kDDReg[8] = {"FFREE", "FXCH4", "FST", "FSTP", "FUCOM", "FUCOMP", "", ""};
constexpr const char* kDEReg[8] = {"FADDP", "FMULP", "FCOMP5", "", "FSUBRP", "FSUBP", "FDIVRP", "FDIVP"};
constexpr const char* kDFReg[8] = {"FFREEP", "FXCH7", "FSTP8", "FSTP9", "", "FUCOMIP", "FCOMIP", ""};

// Returns the text length without the terminator, as the other two helpers do. FADD with i = 3
// becomes "FADD    ST(0), ST(3)", 20 characters.
uint32_t St0Sti(TDisWriter& w, const char* name, unsigned i) {
  return w.Mn(name).S("ST(0), ST(").Dec(i).C(')').Done();
}
uint32_t StiSt0(TDisWriter& w, const char* name, unsigned i) {
  return w.Mn(name).S("ST(").Dec(i).S("), ST(0)").Done();
}
uint32_t Sti(TDisWriter& w, const char* name, unsigned i) { return w.Mn(name).S("ST(").Dec(i).C(')').Done(); }

}  // namespace

// Relies on env.Row being D8..DF, which RowFormatter ensures; another row would index past the
// name tables. Memory operands are settled by the two 8x8 tables, register operands by the switch.
uint32_t DisFmt_X87(TDisEnv& env, TDisInstruction& ins) {
  const unsigned row = env.Row - 0xD8;
  // Both fields come from the raw ModRM byte and are masked to three bits, so they stay within
  // 0..7 as table indexes.
  const unsigned reg = DisRegField(env);
  const unsigned i = DisRmField(env);
  TDisWriter w = DisText(ins);
  if (DisIsMem(ins)) {
    const char* size = kMemSize[row][reg];
    const char* name = kMemNames[row][reg];
    // Has to precede the tests of size[0], which would dereference the null pointer.
    if (!size) return w.S("???").Done();
    if (size[0] == 0) return w.Mn(name).S(ins.OperandText).Done();
    // Tested before the single-letter check below, which would otherwise take STSW for a SAVE
    // image.
    if (size[0] == 'S' && size[1] == 'T') return w.S("FNSTSW  ").S(ins.OperandText).Done();
    if (size[0] == 'E' || size[0] == 'S') {  // environment (ENV) and state (SAVE) images
      // The image shrinks with 16-bit operands: FNSAVE covers 94 bytes at operand size 2 and
      // otherwise 108, printed as "MEM108 PTR".
      unsigned bytes = size[0] == 'E' ? (ins.OperandSize == 2 ? 14 : 28) : (ins.OperandSize == 2 ? 94 : 108);
      return w.Mn(name).S("MEM").Dec(bytes).S(" PTR ").S(ins.OperandText).Done();
    }
    return w.Mn(name).S(size).S(" PTR ").S(ins.OperandText).Done();
  }
  switch (row) {
    case 0: return St0Sti(w, kMemNames[0][reg], i);
    case 1:
      if (reg == 0 || reg == 1 || reg == 3) return St0Sti(w, kMemNames[1][reg], i);
      if (reg == 2) return w.S(i == 0 ? "FNOP" : "???").Done();
      // Only reg 4..7 gets this far, so the row index is 0..3.
      return w.S(kD9Fixed[reg - 4][i]).Done();
    case 2:
      if (reg < 4) return St0Sti(w, kDAReg[reg], i);
      // The one valid encoding past the conditional moves is DA E9, reg 5 with rm 1.
      return w.S(reg == 5 && i == 1 ? "FUCOMPP" : "???").Done();
    case 3:
      // Here rm picks the instruction instead of a stack register; DB E3 has rm 3 and gives
      // FNINIT. The bound keeps rm 6 and 7 off the six-entry table.
      if (reg == 4) return w.S(i < 6 ? kDBControl[i] : "???").Done();
      if (reg == 7) return w.S(i == 4 ? "FRINT2" : "???").Done();
      return St0Sti(w, kDBReg[reg], i);
    case 4: return StiSt0(w, kDCReg[reg], i);
    case 5:
      if (reg <= 3 || reg == 5) return Sti(w, kDDReg[reg], i);
      if (reg == 4) return StiSt0(w, "FUCOM", i);
      if (reg == 6) return w.S("???").Done();
      return w.S(i == 4 ? "FRICHOP" : "???").Done();
    case 6:
      if (reg == 3) return w.S(i == 1 ? "FCOMPP" : "???").Done();
      return StiSt0(w, kDEReg[reg], i);
    // Row 7, the DF escape, as row cannot exceed 7.
    default:
      if (reg <= 3) return Sti(w, kDFReg[reg], i);
      if (reg == 4) {
        static constexpr const char* kStsw[3] = {"FNSTSW AX", "FSTDW  AX", "FSTSG  AX"};
        return w.S(i < 3 ? kStsw[i] : "???").Done();
      }
      if (reg == 7) return w.S(i == 4 ? "FRINEAR" : "???").Done();
      // Only reg 5 and 6 remain, the compares that set EFLAGS and pop.
      return St0Sti(w, kDFReg[reg], i);
  }
}
