// Host-CPU oracle for the x87 unit: every D8-DF form runs natively (the
// host's x87 unit with precision control set to double) and on the emulator
// from the same registers, control word, status word, tags and memory; the
// control and status words, the tags, ST(0)-ST(7), RFLAGS, the exception
// vector and the memory window must agree.
//
// Where the double model necessarily differs from the 80-bit hardware the
// case is counted apart, never compared loosely in silence:
// - a host result outside the double range (the 80-bit exponent range),
// - an inexact result under a directed rounding mode (the model rounds its
//   arithmetic to nearest) and the precision flag and round-up bit C1 of
//   any inexact result (the model does not report precision),
// - the hardware's own approximations of the transcendental functions:
//   compared within kUlpBound units in the last place,
// - FPREM/FPREM1 with a partial reduction on the host (C2 set: exponents
//   64 or more apart; the model always completes the reduction).
// Processor differences (which pointer fields the unit keeps up to date)
// are data keyed by the CPUID vendor (kVendorRules).
#include <gtest/gtest.h>

#include <cpuid.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cpu/tests/cpu_test_machine.h"
#include "cpu/tests/oracle/oracle.h"
#include "cpu/x87_state.h"

namespace {

using namespace host_cpu;

constexpr std::uint64_t kOperand = kWindowBase + 0x10;  // [rbx]: room for a 108-byte image
constexpr int kUlpBound = 2;


// ---- vendor rules ------------------------------------------------------------
std::string Vendor() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  __get_cpuid(0, &a, &b, &c, &d);
  char v[13];
  std::memcpy(v, &b, 4);
  std::memcpy(v + 4, &d, 4);
  std::memcpy(v + 8, &c, 4);
  v[12] = 0;
  return v;
}

struct VendorRule {
  const char* vendor;
  bool fop_always;  // FOP follows every x87 instruction (else only unmasked exceptions)
  bool fdp_always;  // FDP follows every memory operand (else only on exceptions)
  // The condition codes that the architecture leaves undefined (C0, C2, C3
  // after arithmetic, loads, stores and moves; C0, C3 after FPTAN, FSIN,
  // FCOS, FSINCOS) are kept as they were, as the model keeps them.
  bool undefined_cc_kept;
  // The reserved alias encodings (D9 D8+i, DC D0-DF, DD C8+i, DE D0+i,
  // DF C0-DF) behave as the model's forms.
  bool aliases_as_modelled;
};
// Observed on the AMD processors the rows name; Intel processors may keep
// FOP and FDP only for unmasked exceptions (CPUID.7.EBX bit 6,
// IA32_MISC_ENABLE), and what they do with undefined condition codes and
// the reserved aliases is not relied on: those are not compared there.
constexpr VendorRule kVendorRules[] = {
    {"AuthenticAMD", true, true, true, true},
    {"HygonGenuine", true, true, true, true},
    {"GenuineIntel", false, false, false, false},
};
VendorRule RuleFor(const std::string& vendor) {
  for (const VendorRule& r : kVendorRules)
    if (vendor == r.vendor) return r;
  return {"other", false, false, false, false};
}

// ---- forms -------------------------------------------------------------------
enum class Mem : std::uint8_t {
  kNone, kM16i, kM32i, kM64i, kM32r, kM64r, kM80r, kBcd, kWord, kEnv, kSave, kStore,
};

enum : unsigned {
  kVaryRm = 1,      // register form: ModRM.rm 0-7
  kInexact = 2,     // transcendental: bounded compare, PE/UE/C1 ignored
  kEnvOut = 4,      // writes an environment image: pointer fields by vendor rules
  kAfterLoad = 8,   // preceded by FLD QWORD [rbx+0x80] (pointers to compare)
  kAfterFldz = 16,  // preceded by FLDZ
  kNoPending = 32,  // never start with a pending unmasked exception (no-wait form)
  kTrig = 64,       // arguments kept where the host's reduction is accurate
  kRemainder = 128, // FPREM/FPREM1
  kLogArgs = 256,   // positive arguments mostly
  kDomain = 512,    // ST(0) outside the documented domain gives an undefined result
  kCcUndefined = 1024,  // C0, C2, C3 architecturally undefined afterwards
  kTrigCc = 2048,       // C0, C3 architecturally undefined afterwards
  kAlias = 4096,        // a reserved alias encoding
  // Three-instruction chains: a load from [rbx+0x80] in the format, the
  // form, a store in the same format to [rbx] (exact images through moves).
  kChainM80 = 8192,
  kChainM64i = 16384,
  kChainBcd = 32768,
  kChain = kChainM80 | kChainM64i | kChainBcd,
};

struct XForm {
  const char* name;
  std::uint8_t op;
  std::uint8_t modrm;  // register forms: the full byte (rm added with kVaryRm); memory forms: digit << 3
  Mem mem;
  unsigned flags;
};

std::vector<XForm> Forms() {
  std::vector<XForm> f;
  const char* arith[8] = {"FADD", "FMUL", "FCOM", "FCOMP", "FSUB", "FSUBR", "FDIV", "FDIVR"};
  const char* iarith[8] = {"FIADD", "FIMUL", "FICOM", "FICOMP", "FISUB", "FISUBR", "FIDIV", "FIDIVR"};
  static std::vector<std::string> names;
  names.reserve(512);
  auto name = [&](std::string s) { names.push_back(s); return names.back().c_str(); };
  for (unsigned r = 0; r < 8; ++r) {
    f.push_back({name(std::string(arith[r]) + " m32"), 0xD8, std::uint8_t(r << 3), Mem::kM32r, 0});
    f.push_back({name(std::string(arith[r]) + " st,st(i)"), 0xD8, std::uint8_t(0xC0 | r << 3), Mem::kNone, kVaryRm});
    f.push_back({name(std::string(iarith[r]) + " m32i"), 0xDA, std::uint8_t(r << 3), Mem::kM32i, 0});
    f.push_back({name(std::string(arith[r]) + " m64"), 0xDC, std::uint8_t(r << 3), Mem::kM64r, 0});
    f.push_back({name(std::string("DC ") + arith[r] + " st(i),st"), 0xDC, std::uint8_t(0xC0 | r << 3), Mem::kNone, kVaryRm});
    f.push_back({name(std::string(iarith[r]) + " m16i"), 0xDE, std::uint8_t(r << 3), Mem::kM16i, 0});
    if (r != 3)
      f.push_back({name(std::string("DE ") + arith[r] + "P st(i),st"), 0xDE, std::uint8_t(0xC0 | r << 3), Mem::kNone, kVaryRm});
  }
  f.push_back({"FCOMPP", 0xDE, 0xD9, Mem::kNone, 0});
  f.push_back({"FUCOMPP", 0xDA, 0xE9, Mem::kNone, 0});
  // D9.
  f.push_back({"FLD m32", 0xD9, 0 << 3, Mem::kM32r, 0});
  f.push_back({"FST m32", 0xD9, 2 << 3, Mem::kStore, 0});
  f.push_back({"FSTP m32", 0xD9, 3 << 3, Mem::kStore, 0});
  f.push_back({"FLDENV", 0xD9, 4 << 3, Mem::kEnv, 0});
  f.push_back({"FLDCW", 0xD9, 5 << 3, Mem::kWord, 0});
  f.push_back({"FNSTENV", 0xD9, 6 << 3, Mem::kStore, kEnvOut | kNoPending});
  f.push_back({"FNSTENV after FLDZ", 0xD9, 6 << 3, Mem::kStore, kEnvOut | kAfterFldz});
  f.push_back({"FNSTENV after FLD m64", 0xD9, 6 << 3, Mem::kStore, kEnvOut | kAfterLoad});
  f.push_back({"FNSTCW", 0xD9, 7 << 3, Mem::kStore, kNoPending});
  f.push_back({"FLD st(i)", 0xD9, 0xC0, Mem::kNone, kVaryRm});
  f.push_back({"FXCH", 0xD9, 0xC8, Mem::kNone, kVaryRm});
  f.push_back({"FNOP", 0xD9, 0xD0, Mem::kNone, 0});
  f.push_back({"FSTP1 (D9 D8+i)", 0xD9, 0xD8, Mem::kNone, kVaryRm});
  f.push_back({"FCHS", 0xD9, 0xE0, Mem::kNone, 0});
  f.push_back({"FABS", 0xD9, 0xE1, Mem::kNone, 0});
  f.push_back({"FTST", 0xD9, 0xE4, Mem::kNone, 0});
  f.push_back({"FXAM", 0xD9, 0xE5, Mem::kNone, 0});
  const char* consts[7] = {"FLD1", "FLDL2T", "FLDL2E", "FLDPI", "FLDLG2", "FLDLN2", "FLDZ"};
  for (unsigned i = 0; i < 7; ++i) f.push_back({consts[i], 0xD9, std::uint8_t(0xE8 + i), Mem::kNone, 0});
  f.push_back({"F2XM1", 0xD9, 0xF0, Mem::kNone, kInexact | kTrig | kDomain});
  f.push_back({"FYL2X", 0xD9, 0xF1, Mem::kNone, kInexact | kLogArgs});
  f.push_back({"FPTAN", 0xD9, 0xF2, Mem::kNone, kInexact | kTrig});
  f.push_back({"FPATAN", 0xD9, 0xF3, Mem::kNone, kInexact});
  f.push_back({"FXTRACT", 0xD9, 0xF4, Mem::kNone, 0});
  f.push_back({"FPREM1", 0xD9, 0xF5, Mem::kNone, kRemainder});
  f.push_back({"FDECSTP", 0xD9, 0xF6, Mem::kNone, 0});
  f.push_back({"FINCSTP", 0xD9, 0xF7, Mem::kNone, 0});
  f.push_back({"FPREM", 0xD9, 0xF8, Mem::kNone, kRemainder});
  f.push_back({"FYL2XP1", 0xD9, 0xF9, Mem::kNone, kInexact | kTrig | kDomain});
  f.push_back({"FSQRT", 0xD9, 0xFA, Mem::kNone, 0});
  f.push_back({"FSINCOS", 0xD9, 0xFB, Mem::kNone, kInexact | kTrig});
  f.push_back({"FRNDINT", 0xD9, 0xFC, Mem::kNone, 0});
  f.push_back({"FSCALE", 0xD9, 0xFD, Mem::kNone, 0});
  f.push_back({"FSIN", 0xD9, 0xFE, Mem::kNone, kInexact | kTrig});
  f.push_back({"FCOS", 0xD9, 0xFF, Mem::kNone, kInexact | kTrig});
  // DA, DB register forms.
  const char* cmov[8] = {"FCMOVB", "FCMOVE", "FCMOVBE", "FCMOVU", "FCMOVNB", "FCMOVNE", "FCMOVNBE", "FCMOVNU"};
  for (unsigned r = 0; r < 4; ++r) {
    f.push_back({cmov[r], 0xDA, std::uint8_t(0xC0 | r << 3), Mem::kNone, kVaryRm});
    f.push_back({cmov[r + 4], 0xDB, std::uint8_t(0xC0 | r << 3), Mem::kNone, kVaryRm});
  }
  f.push_back({"FUCOMI", 0xDB, 0xE8, Mem::kNone, kVaryRm});
  f.push_back({"FCOMI", 0xDB, 0xF0, Mem::kNone, kVaryRm});
  f.push_back({"FNCLEX", 0xDB, 0xE2, Mem::kNone, kNoPending});
  f.push_back({"FNINIT", 0xDB, 0xE3, Mem::kNone, kNoPending});
  f.push_back({"FENI/FDISI/FSETPM", 0xDB, 0xE0, Mem::kNone, kNoPending});
  f.push_back({"FILD m32", 0xDB, 0 << 3, Mem::kM32i, 0});
  f.push_back({"FISTTP m32", 0xDB, 1 << 3, Mem::kStore, 0});
  f.push_back({"FIST m32", 0xDB, 2 << 3, Mem::kStore, 0});
  f.push_back({"FISTP m32", 0xDB, 3 << 3, Mem::kStore, 0});
  f.push_back({"FLD m80", 0xDB, 5 << 3, Mem::kM80r, 0});
  f.push_back({"FSTP m80", 0xDB, 7 << 3, Mem::kStore, 0});
  // DD.
  f.push_back({"FLD m64", 0xDD, 0 << 3, Mem::kM64r, 0});
  f.push_back({"FISTTP m64", 0xDD, 1 << 3, Mem::kStore, 0});
  f.push_back({"FST m64", 0xDD, 2 << 3, Mem::kStore, 0});
  f.push_back({"FSTP m64", 0xDD, 3 << 3, Mem::kStore, 0});
  f.push_back({"FRSTOR", 0xDD, 4 << 3, Mem::kSave, 0});
  f.push_back({"FNSAVE", 0xDD, 6 << 3, Mem::kStore, kEnvOut | kNoPending});
  f.push_back({"FNSAVE after FLD m64", 0xDD, 6 << 3, Mem::kStore, kEnvOut | kAfterLoad});
  f.push_back({"FNSTSW m16", 0xDD, 7 << 3, Mem::kStore, kNoPending});
  f.push_back({"FFREE", 0xDD, 0xC0, Mem::kNone, kVaryRm});
  f.push_back({"FXCH4", 0xDD, 0xC8, Mem::kNone, kVaryRm});
  f.push_back({"FST st(i)", 0xDD, 0xD0, Mem::kNone, kVaryRm});
  f.push_back({"FSTP st(i)", 0xDD, 0xD8, Mem::kNone, kVaryRm});
  f.push_back({"FUCOM", 0xDD, 0xE0, Mem::kNone, kVaryRm});
  f.push_back({"FUCOMP", 0xDD, 0xE8, Mem::kNone, kVaryRm});
  // DF.
  f.push_back({"FILD m16", 0xDF, 0 << 3, Mem::kM16i, 0});
  f.push_back({"FISTTP m16", 0xDF, 1 << 3, Mem::kStore, 0});
  f.push_back({"FIST m16", 0xDF, 2 << 3, Mem::kStore, 0});
  f.push_back({"FISTP m16", 0xDF, 3 << 3, Mem::kStore, 0});
  f.push_back({"FBLD", 0xDF, 4 << 3, Mem::kBcd, 0});
  f.push_back({"FILD m64", 0xDF, 5 << 3, Mem::kM64i, 0});
  f.push_back({"FBSTP", 0xDF, 6 << 3, Mem::kStore, 0});
  f.push_back({"FISTP m64", 0xDF, 7 << 3, Mem::kStore, 0});
  f.push_back({"FFREEP", 0xDF, 0xC0, Mem::kNone, kVaryRm});
  f.push_back({"FXCH7", 0xDF, 0xC8, Mem::kNone, kVaryRm});
  f.push_back({"FSTP8", 0xDF, 0xD0, Mem::kNone, kVaryRm});
  f.push_back({"FSTP9", 0xDF, 0xD8, Mem::kNone, kVaryRm});
  f.push_back({"FNSTSW AX", 0xDF, 0xE0, Mem::kNone, kNoPending});
  f.push_back({"FUCOMIP", 0xDF, 0xE8, Mem::kNone, kVaryRm});
  f.push_back({"FCOMIP", 0xDF, 0xF0, Mem::kNone, kVaryRm});
  // Undefined forms.
  for (std::uint8_t m : {0xD1, 0xE2, 0xE7, 0xEF})
    f.push_back({"UD D9", 0xD9, m, Mem::kNone, 0});
  for (std::uint8_t m : {0xE0, 0xF8})
    f.push_back({"UD DA", 0xDA, m, Mem::kNone, 0});
  f.push_back({"UD DB /4", 0xDB, 4 << 3, Mem::kStore, 0});
  f.push_back({"UD DB E5", 0xDB, 0xE5, Mem::kNone, 0});
  f.push_back({"UD DB F8", 0xDB, 0xF8, Mem::kNone, 0});
  f.push_back({"UD DD /5", 0xDD, 5 << 3, Mem::kStore, 0});
  f.push_back({"UD DD F0", 0xDD, 0xF0, Mem::kNone, 0});
  f.push_back({"UD DE D8", 0xDE, 0xD8, Mem::kNone, 0});
  f.push_back({"UD DF E8 ... F8", 0xDF, 0xF8, Mem::kNone, 0});
  // Exact images through the stack: load, move or sign change, store.
  const struct {
    const char* name;
    std::uint8_t op, modrm;
  } middles[] = {{"FXCH st1", 0xD9, 0xC9}, {"FLD st0", 0xD9, 0xC0}, {"FST st1", 0xDD, 0xD1},
                 {"FCMOVNE st1", 0xDB, 0xC9}, {"FCHS", 0xD9, 0xE0}, {"FABS", 0xD9, 0xE1},
                 {"FNOP", 0xD9, 0xD0}, {"FXAM", 0xD9, 0xE5}, {"FTST", 0xD9, 0xE4}};
  for (const auto& m : middles) {
    f.push_back({name(std::string("FLD m80; ") + m.name + "; FSTP m80"), m.op, m.modrm, Mem::kNone, kChainM80});
    f.push_back({name(std::string("FILD m64; ") + m.name + "; FISTP m64"), m.op, m.modrm, Mem::kNone, kChainM64i});
    f.push_back({name(std::string("FBLD; ") + m.name + "; FBSTP"), m.op, m.modrm, Mem::kNone, kChainBcd});
  }
  // What the architecture leaves open, by form.
  for (XForm& x : f) {
    const std::string n = x.name;
    auto has = [&](const char* t) { return n.find(t) != std::string::npos; };
    const bool compare = has("COM") || has("TST") || has("FXAM") || has("FPREM");
    const bool control = has("ENV") || has("FRSTOR") || has("SAVE") || has("FNINIT") ||
                         has("FNCLEX") || has("CW") || has("FNSTSW") || has("FENI") || has("UD ");
    if (has("FPTAN") || has("FSIN") || has("FCOS")) {
      x.flags |= kTrigCc;
    } else if (!compare && !control) {
      x.flags |= kCcUndefined;
    }
    if (has("FSTP1") || has("FSTP8") || has("FSTP9") || has("FXCH4") || has("FXCH7") ||
        has("FFREEP") || has("DC FCOM") || has("DE FCOMP st"))
      x.flags |= kAlias;
  }
  return f;
}

// ---- values --------------------------------------------------------------------
const double kPool[] = {0.0, -0.0, 1.0, -1.0, 2.0, -2.0, 0.5, -0.5, 3.0, 1.5, -6.0, 0.25, 10.0,
                        -100.0, 1024.0, 65535.0, 32767.5, -32768.5, 2147483648.0, -2147483648.5,
                        9223372036854775808.0, 1.0e18, 4503599627370497.0, 123456.75, 0x1p-20,
                        0x1p100, -0x1p100, 7.0, -23.0, 2.5, -2.5, 3.5, 0.75, 48.0, -0.125};
const std::uint64_t kSpecials[] = {0x7FF0000000000000ULL, 0xFFF0000000000000ULL,
                                   0x7FF8000000000000ULL, 0x7FF8000000000123ULL,
                                   0xFFF8000000000456ULL, 0x7FF0000000000789ULL,
                                   0xFFF8000000000000ULL};

double PoolValue(std::mt19937_64& rng, unsigned flags) {
  if (flags & kTrig) {
    static const double trig[] = {0.0, -0.0, 0.5, -0.5, 1.0, -1.0, 0.25, 0.125, 0.75, -0.875,
                                  0.3, 2.0, 3.0, -3.0, 10.0, 1.0e-5, -0.9, 0.6,
                                  // the edge of the trigonometric range
                                  9223372036854775808.0, -9223372036854775808.0, 1.0e19,
                                  9223372036854774784.0};
    if (rng() % 16 == 0) return CpuBitsDouble(kSpecials[rng() % 3]);
    return trig[rng() % std::size(trig)];
  }
  if (flags & kLogArgs) {
    static const double logs[] = {1.0, 2.0, 8.0, 0.5, 10.0, 3.0, 0.25, 1024.0, 0.0, -1.0, 7.0};
    if (rng() % 16 == 0) return CpuBitsDouble(kSpecials[rng() % 3]);
    return logs[rng() % std::size(logs)];
  }
  if (rng() % 10 == 0) return CpuBitsDouble(kSpecials[rng() % std::size(kSpecials)]);
  return kPool[rng() % std::size(kPool)];
}

// ---- the case and both sides -----------------------------------------------------
struct XCase {
  Case c;
  const XForm* form;
  unsigned depth;
  std::uint16_t fcw;
  bool small;  // a 66 prefix: the 14-byte environment, the 94-byte state image
};

void PutFx16(std::uint8_t* fx, std::size_t at, std::uint16_t v) { std::memcpy(fx + at, &v, 2); }

XCase Make(const XForm& f, Mode mode, std::mt19937_64& rng) {
  XCase x{};
  x.form = &f;
  Case& c = x.c;
  c.mode = mode;
  c.fpu = true;
  DefaultFxsave(c.fxsave);
  // Precision control double; rounding mode and masks vary.
  std::uint16_t fcw = 0x027F | std::uint16_t((rng() & 3) << 10);
  switch (rng() % 8) {
    case 0: fcw &= ~0x01; break;  // IE unmasked
    case 1: fcw &= ~0x04; break;  // ZE unmasked
    case 2: fcw &= ~0x02; break;  // DE unmasked
    case 3: fcw &= ~0x10; break;  // UE unmasked
    default: break;
  }
  x.fcw = fcw;
  unsigned depth;
  switch (rng() % 10) {
    case 0: depth = 0; break;
    case 1: depth = 8; break;
    case 2: depth = 1; break;
    default: depth = 2 + unsigned(rng() % 3); break;
  }
  x.depth = depth;
  const unsigned top = unsigned(rng() & 7);
  std::uint16_t fsw = std::uint16_t(top << 11) | std::uint16_t(rng() & 0x4700);  // C0-C3
  if (!(f.flags & kNoPending) && rng() % 24 == 0) fsw |= std::uint16_t(~fcw & 0x3F) ? (~fcw & 0x3F) | 0x80 : 0;
  if (rng() % 16 == 0) fsw |= 0x01;  // a sticky flag (never PE: it tells inexact results)
  PutFx16(c.fxsave, 0, fcw);
  PutFx16(c.fxsave, 2, fsw);
  std::uint8_t abridged = 0;
  for (unsigned i = 0; i < depth; ++i) {
    const unsigned phys = (top + i) & 7;
    abridged |= std::uint8_t(1u << phys);
    std::uint8_t img[10];
    CpuConvertDoubleToExtended(CpuDoubleBits(PoolValue(rng, f.flags)), img);
    std::memcpy(c.fxsave + kFxSt0 + 16 * i, img, 10);
  }
  c.fxsave[4] = abridged;
  // Instruction bytes.
  std::vector<std::uint8_t> code;
  if (f.flags & kAfterFldz) code = {0xD9, 0xEE};
  if (f.flags & kAfterLoad) code = {0xDD, 0x83, 0x80, 0, 0, 0};  // FLD QWORD [rbx+0x80]
  std::uint8_t modrm = f.modrm;
  if (f.flags & kVaryRm) modrm = std::uint8_t(modrm | (rng() & 7));
  if (f.mem != Mem::kNone) modrm = std::uint8_t((modrm & 0x38) | 0x03);  // [rbx]
  if (f.mem == Mem::kEnv || f.mem == Mem::kSave || (f.flags & kEnvOut)) {
    x.small = rng() % 3 == 0;
    if (x.small) code.push_back(0x66);  // the 14/94-byte images
  }
  if (f.flags & kChainM80) code = {0xDB, 0xAB, 0x80, 0, 0, 0};   // FLD TBYTE [rbx+0x80]
  if (f.flags & kChainM64i) code = {0xDF, 0xAB, 0x80, 0, 0, 0};  // FILD QWORD [rbx+0x80]
  if (f.flags & kChainBcd) code = {0xDF, 0xA3, 0x80, 0, 0, 0};   // FBLD [rbx+0x80]
  code.push_back(f.op);
  code.push_back(modrm);
  if (f.flags & kChainM80) code.insert(code.end(), {0xDB, 0x3B});   // FSTP TBYTE [rbx]
  if (f.flags & kChainM64i) code.insert(code.end(), {0xDF, 0x3B});  // FISTP QWORD [rbx]
  if (f.flags & kChainBcd) code.insert(code.end(), {0xDF, 0x33});   // FBSTP [rbx]
  c.length = std::uint8_t(code.size());
  std::memcpy(c.code, code.data(), code.size());
  c.steps = (f.flags & (kAfterFldz | kAfterLoad)) ? 2 : (f.flags & kChain) ? 3 : 1;
  // Registers: RBX at the operand, RSP inside the window.
  for (int i = 0; i < 16; ++i) c.in.gpr[i] = rng();
  c.in.gpr[CPU_RBX] = kOperand;
  c.in.gpr[CPU_RSP] = kWindowBase + 0xF0;
  c.in.gpr[CPU_RAX] = rng();
  if (mode == Mode::k32)
    for (int i = 0; i < 16; ++i) c.in.gpr[i] = i < 8 ? (c.in.gpr[i] & 0xFFFFFFFFu) : 0;
  c.in.rflags = rng() & kStatusFlags;
  // Memory.
  for (std::size_t i = 0; i < kWindowSize; ++i) c.window[i] = std::uint8_t(rng());
  std::uint8_t* m = c.window + (kOperand - kWindowBase);
  const double v = PoolValue(rng, f.flags);
  switch (f.mem) {
    case Mem::kM32r: {
      float fv = float(v);
      std::uint32_t b = std::bit_cast<std::uint32_t>(fv);
      if (rng() % 12 == 0) b = 0x00000123u | std::uint32_t(rng() & 0x80000000u);  // denormal
      if (rng() % 12 == 0) b = 0x7F800321u;  // signalling NaN
      std::memcpy(m, &b, 4);
      break;
    }
    case Mem::kM64r: {
      std::uint64_t b = CpuDoubleBits(v);
      if (rng() % 12 == 0) b = 0x0000000000000123ULL | (rng() & 0x8000000000000000ULL);
      std::memcpy(m, &b, 8);
      break;
    }
    case Mem::kM16i: {
      static const std::int16_t ints[] = {0, 1, -1, 2, 3, -7, 100, 32767, -32768, 12, -3};
      std::memcpy(m, &ints[rng() % std::size(ints)], 2);
      break;
    }
    case Mem::kM32i: {
      static const std::int32_t ints[] = {0, 1, -1, 2, 3, -7, 100, 2147483647, -2147483647 - 1, 65536, -48};
      std::memcpy(m, &ints[rng() % std::size(ints)], 4);
      break;
    }
    case Mem::kM64i: {
      static const std::int64_t ints[] = {0, 1, -1, 5, INT64_MAX, INT64_MIN, (1LL << 53) + 1, -(1LL << 40), 123456789};
      std::memcpy(m, &ints[rng() % std::size(ints)], 8);
      break;
    }
    case Mem::kM80r: {
      std::uint8_t img[10];
      CpuConvertDoubleToExtended(CpuDoubleBits(v), img);
      if (rng() % 4 == 0) img[0] = std::uint8_t(rng());  // below the double's precision
      std::memcpy(m, img, 10);
      break;
    }
    case Mem::kBcd: {
      for (int i = 0; i < 9; ++i) m[i] = std::uint8_t(((rng() % 10) << 4) | (rng() % 10));
      if (rng() & 1) std::memset(m + 3, 0, 6);
      m[9] = std::uint8_t(rng() & 0x80);
      break;
    }
    case Mem::kWord: {
      std::uint16_t w = std::uint16_t(0x0240 | (rng() & 0x0C3F));
      if (rng() % 8 == 0) w = std::uint16_t(rng());
      std::memcpy(m, &w, 2);
      break;
    }
    case Mem::kEnv:
    case Mem::kSave: {
      // A consistent image: control, status and tags of some state, the
      // registers (for FRSTOR) as 80-bit values of every kind.
      const bool small = x.small;
      const unsigned env = small ? 14 : 28;
      std::memset(m, 0, 108);
      const std::uint16_t ifcw = std::uint16_t(0x0240 | (rng() & 0x0C3F));
      const std::uint16_t ifsw = std::uint16_t(rng() & 0x7FFF) & ~std::uint16_t(0x80);
      const std::uint16_t iftw = std::uint16_t(rng());
      if (small) {
        PutFx16(m, 0, ifcw);
        PutFx16(m, 2, ifsw);
        PutFx16(m, 4, iftw);
      } else {
        PutFx16(m, 0, ifcw);
        PutFx16(m, 4, ifsw);
        PutFx16(m, 8, iftw);
      }
      if (f.mem == Mem::kSave) {
        for (unsigned i = 0; i < 8; ++i) {
          std::uint8_t img[10];
          CpuConvertDoubleToExtended(CpuDoubleBits(PoolValue(rng, 0)), img);
          if (rng() % 6 == 0) img[0] = std::uint8_t(rng());
          if (rng() % 16 == 0) img[7] &= 0x7F;  // unnormal (or pseudo-special)
          std::memcpy(m + env + 10 * i, img, 10);
        }
      }
      break;
    }
    default: break;
  }
  if (f.flags & kAfterLoad) {
    const double lv = kPool[rng() % std::size(kPool)];
    std::memcpy(c.window + (kOperand - kWindowBase) + 0x80, &lv, 8);
  }
  std::uint8_t* src = c.window + (kOperand - kWindowBase) + 0x80;
  if (f.flags & kChainM80) {
    // 64-bit significands of every class the format has.
    CpuConvertDoubleToExtended(CpuDoubleBits(PoolValue(rng, 0)), src);
    switch (rng() % 4) {
      case 0: src[0] = std::uint8_t(rng()); src[1] = std::uint8_t(rng()); break;
      case 1: src[7] &= 0x7F; break;  // unnormal or pseudo-special
      case 2: src[8] = std::uint8_t(rng()); break;
      default: break;
    }
  }
  if (f.flags & kChainM64i) {
    static const std::int64_t ints[] = {INT64_MAX, INT64_MIN + 1, (1LL << 53) + 1, -((1LL << 60) + 3), 7, 0};
    std::memcpy(src, &ints[rng() % std::size(ints)], 8);
  }
  if (f.flags & kChainBcd) {
    for (int i = 0; i < 9; ++i) src[i] = std::uint8_t(((rng() % 10) << 4) | (rng() % 10));
    src[9] = std::uint8_t(rng() & 0x80);
  }
  return x;
}

// The emulator's side: a user-mode context over the host runner's layout.
struct EmuOut {
  Result r;
  std::uint8_t regs[8][10];  // by stack position
  std::uint8_t raw_kind[8];
  double dbl[8];
  std::uint16_t ftw;
};

EmuOut RunEmulator(const XCase& x) {
  const Case& c = x.c;
  EmuOut o{};
  TTestMachine m(c.mode == Mode::k64 ? CPU_MODE_LONG : CPU_MODE_PROT32);
  m.Map(kPadBase, kPadSize, TM_RWX);
  m.Map(kDataBase, kDataSize, TM_R | TM_W);
  std::vector<std::uint8_t> pad(kPadSize, 0xCC);
  std::memcpy(pad.data() + (c.address - kPadBase), c.code, c.length);
  m.Poke(kPadBase, pad.data(), pad.size());
  m.Poke(kWindowBase, c.window, kWindowSize);
  TCpuContext& cpu = m.Cpu;
  cpu.Cr[0] = 0x80050033;
  for (int i = 0; i < 16; ++i) cpu.Gpr[i] = c.in.gpr[i];
  cpu.Rip = c.address;
  cpu.Rflags = (c.in.rflags & kSettableFlags) | 0x202;
  std::memcpy(&cpu.Fcw, c.fxsave + 0, 2);
  std::memcpy(&cpu.Fsw, c.fxsave + 2, 2);
  // FXRSTOR on the host derives ES and B from the flags left unmasked.
  if (cpu.Fsw & ~cpu.Fcw & 0x3F)
    cpu.Fsw |= 0x8080;
  else
    cpu.Fsw &= 0x7F7F;
  const unsigned top = (cpu.Fsw >> 11) & 7;
  cpu.Ftw = 0;
  for (unsigned i = 0; i < 8; ++i) {
    const unsigned phys = (top + i) & 7;
    double d;
    CpuConvertExtendedToDouble(c.fxsave + kFxSt0 + 16 * i, &d);
    cpu.Fpr[phys].Q[0] = CpuDoubleBits(d);
    const bool valid = (c.fxsave[4] >> phys) & 1;
    cpu.Ftw |= std::uint16_t((valid ? CpuGetFpuTag(CpuDoubleBits(d)) : 3u) << (2 * phys));
  }
  cpu.FpuIp = cpu.FpuDp = 0;
  cpu.Fop = 0;
  m.Run(c.steps);
  const TCpuStatus st = m.LastStatus();
  Result& r = o.r;
  for (int i = 0; i < 16; ++i) r.out.gpr[i] = cpu.Gpr[i];
  if (c.mode == Mode::k32)
    for (int i = 0; i < 16; ++i) r.out.gpr[i] = i < 8 ? (r.out.gpr[i] & 0xFFFFFFFFu) : 0;
  r.out.rflags = cpu.Rflags;
  r.out.rip = cpu.Rip;
  m.Peek(kWindowBase, r.window, kWindowSize);
  if (st < CPU_BRANCH) {
    r.outcome = Outcome::kDone;
  } else {
    r.outcome = Outcome::kFault;
    r.vector = std::uint8_t(st - CPU_FAULT);
  }
  DefaultFxsave(r.fxsave);
  std::memcpy(r.fxsave + 0, &cpu.Fcw, 2);
  std::memcpy(r.fxsave + 2, &cpu.Fsw, 2);
  o.ftw = cpu.Ftw;
  std::uint8_t abridged = 0;
  const unsigned ntop = (cpu.Fsw >> 11) & 7;
  for (unsigned n = 0; n < 8; ++n)
    if (((cpu.Ftw >> (2 * n)) & 3) != 3) abridged |= std::uint8_t(1u << n);
  r.fxsave[4] = abridged;
  for (unsigned i = 0; i < 8; ++i) {
    const unsigned phys = (ntop + i) & 7;
    o.raw_kind[i] = cpu.FpuRawValid[phys];
    o.dbl[i] = cpu.Fpr[phys].Dbl[0];
    if (cpu.FpuRawValid[phys] == CPU_FRAW_M80REAL)
      std::memcpy(o.regs[i], cpu.FpuRaw[phys].B, 10);
    else
      CpuConvertDoubleToExtended(cpu.Fpr[phys].Q[0], o.regs[i]);
  }
  return o;
}

std::uint64_t UlpDistance(double a, double b) {
  if (std::signbit(a) != std::signbit(b)) return (a == 0 && b == 0) ? 0 : ~0ULL;
  const std::uint64_t x = CpuDoubleBits(a) & ~(1ULL << 63), y = CpuDoubleBits(b) & ~(1ULL << 63);
  return x > y ? x - y : y - x;
}

enum class Verdict { kMatch, kMismatch, kModel };

struct Tally {
  std::size_t ran = 0, matched = 0, model = 0, bounded = 0;
};

// Compares one case. *why says what differs (or why it is a model case).
Verdict Compare(const XCase& x, const Result& host, const EmuOut& emu, const VendorRule& rule,
                std::string* why, bool* bounded) {
  const XForm& f = *x.form;
  const Result& e = emu.r;
  char buf[256];
  auto add = [&](const std::string& s) { *why += (why->empty() ? "" : "; ") + s; };
  *bounded = false;
  if (host.outcome != Outcome::kDone && host.outcome != Outcome::kFault) {
    add("host run did not finish");
    return Verdict::kMismatch;
  }
  if (host.outcome != e.outcome || (host.outcome == Outcome::kFault && host.vector != e.vector)) {
    std::snprintf(buf, sizeof buf, "outcome host %s emu %s", host.outcome == Outcome::kFault ? VectorName(host.vector) : "done",
                  e.outcome == Outcome::kFault ? VectorName(e.vector) : "done");
    add(buf);
    return Verdict::kMismatch;
  }
  if (host.outcome == Outcome::kFault) return Verdict::kMatch;  // nothing ran on either side
  std::uint16_t hfsw, efsw, hfcw, efcw;
  std::memcpy(&hfsw, host.fxsave + 2, 2);
  std::memcpy(&efsw, e.fxsave + 2, 2);
  std::memcpy(&hfcw, host.fxsave + 0, 2);
  std::memcpy(&efcw, e.fxsave + 0, 2);
  const bool inexact = hfsw & CPU_FSW_PE & ~x.c.fxsave[2];
  if ((f.flags & kAlias) && !rule.aliases_as_modelled) {
    *why = "reserved alias encoding (not compared on this vendor)";
    return Verdict::kModel;
  }
  std::uint16_t mask = 0xFFFF;
  if (!rule.undefined_cc_kept) {
    if (f.flags & kCcUndefined) mask &= ~(CPU_FSW_C0 | CPU_FSW_C2 | CPU_FSW_C3);
    if (f.flags & kTrigCc) mask &= ~(CPU_FSW_C0 | CPU_FSW_C3);
  }
  if (f.flags & kInexact) mask &= ~(CPU_FSW_PE | CPU_FSW_UE | CPU_FSW_C1);
  if (inexact) {
    if (((x.fcw >> 10) & 3) != 0 && !(f.flags & kInexact)) {
      *why = "inexact result under a directed rounding mode";
      return Verdict::kModel;
    }
    mask &= ~(CPU_FSW_PE | CPU_FSW_C1);
    // An unmasked precision exception also sets ES and B on the host.
    if (!(x.fcw & 0x20)) mask &= ~(CPU_FSW_ES | CPU_FSW_B);
  }
  if (f.flags & kDomain) {
    // F2XM1: |x| <= 1; FYL2XP1: |x| < 1 - sqrt(2)/2.
    double x0;
    CpuConvertExtendedToDouble(x.c.fxsave + kFxSt0, &x0);
    const double bound = x.form->modrm == 0xF0 ? 1.0 : 0.29289321881345248;
    const bool inside = x.form->modrm == 0xF0 ? std::fabs(x0) <= bound : std::fabs(x0) < bound;
    if (x.depth >= 1 && std::isfinite(x0) && !inside) {
      *why = "argument outside the documented domain (undefined result)";
      return Verdict::kModel;
    }
  }
  if ((f.flags & kTrigCc) && x.depth >= 1) {
    // Inside the range but far out, the processor reduces the argument
    // with its own 66-bit pi; the model's host library reduces exactly.
    double x0;
    CpuConvertExtendedToDouble(x.c.fxsave + kFxSt0, &x0);
    if (std::fabs(x0) > 65536.0 && std::fabs(x0) < 9223372036854775808.0) {
      *why = "large trigonometric argument (the processor's own reduction)";
      return Verdict::kModel;
    }
  }
  if ((f.flags & kRemainder) && (hfsw & CPU_FSW_C2)) {
    *why = "partial remainder on the host";
    return Verdict::kModel;
  }
  // Values outside the double range exist only on the host.
  const unsigned htop = (hfsw >> 11) & 7;
  for (unsigned i = 0; i < 8; ++i) {
    if (!((host.fxsave[4] >> ((htop + i) & 7)) & 1)) continue;
    double d;
    const std::uint8_t* h = host.fxsave + kFxSt0 + 16 * i;
    const int rc = CpuConvertExtendedToDouble(h, &d);
    std::uint16_t se;
    std::memcpy(&se, h + 8, 2);
    const unsigned exp = se & 0x7FFF;
    if (rc == CPU_EXT_REPLACED && exp != 0x7FFF && !CpuExtendedIsUnsupported(h) && emu.raw_kind[i] != CPU_FRAW_M80REAL) {
      *why = "a host register outside the double range";
      return Verdict::kModel;
    }
  }
  if ((hfsw & mask) != (efsw & mask)) {
    std::snprintf(buf, sizeof buf, "fsw host %04x emu %04x", hfsw, efsw);
    add(buf);
  }
  if (hfcw != efcw) {
    std::snprintf(buf, sizeof buf, "fcw host %04x emu %04x", hfcw, efcw);
    add(buf);
  }
  if (host.fxsave[4] != e.fxsave[4]) {
    std::snprintf(buf, sizeof buf, "tags host %02x emu %02x", host.fxsave[4], e.fxsave[4]);
    add(buf);
  }
  for (unsigned i = 0; i < 8; ++i) {
    if (!((host.fxsave[4] >> ((htop + i) & 7)) & 1)) continue;
    const std::uint8_t* h = host.fxsave + kFxSt0 + 16 * i;
    if (emu.raw_kind[i] == CPU_FRAW_M80REAL) {
      if (std::memcmp(h, emu.regs[i], 10) != 0) {
        add("st" + std::to_string(i) + " host " + Hex(h, 10) + " emu " + Hex(emu.regs[i], 10));
      }
      continue;
    }
    double hd;
    CpuConvertExtendedToDouble(h, &hd);
    const double ed = emu.dbl[i];
    bool same = CpuDoubleBits(hd) == CpuDoubleBits(ed);
    if (!same && (f.flags & kInexact) && std::isfinite(hd) && std::isfinite(ed) &&
        UlpDistance(hd, ed) <= kUlpBound) {
      same = true;
      *bounded = true;
    }
    if (!same) {
      std::snprintf(buf, sizeof buf, "st%u host %a (%016llx) emu %a (%016llx)", i, hd,
                    static_cast<unsigned long long>(CpuDoubleBits(hd)), ed, static_cast<unsigned long long>(CpuDoubleBits(ed)));
      add(buf);
    }
  }
  // RFLAGS (FCOMI and friends), RAX (FNSTSW AX).
  if ((host.out.rflags & kStatusFlags) != (e.out.rflags & kStatusFlags)) {
    std::snprintf(buf, sizeof buf, "flags host %llx emu %llx",
                  static_cast<unsigned long long>(host.out.rflags & kStatusFlags),
                  static_cast<unsigned long long>(e.out.rflags & kStatusFlags));
    add(buf);
  }
  if (host.out.gpr[CPU_RAX] != e.out.gpr[CPU_RAX]) add("rax");
  // Memory; environment images keep pointer fields by the vendor's rules.
  std::uint8_t hw[kWindowSize], ew[kWindowSize];
  std::memcpy(hw, host.window, kWindowSize);
  std::memcpy(ew, e.window, kWindowSize);
  if (f.flags & kEnvOut) {
    const bool small = x.small;
    std::uint8_t* ho = hw + (kOperand - kWindowBase);
    std::uint8_t* eo = ew + (kOperand - kWindowBase);
    auto loose = [&](unsigned at, unsigned n) {
      std::memset(ho + at, 0, n);
      std::memset(eo + at, 0, n);
    };
    const bool pointers = f.flags & (kAfterFldz | kAfterLoad);
    // A timer signal between the two instructions: the kernel saves and
    // restores the unit, and an AMD restore with no exception pending
    // clears the pointers. That run shows nothing about the instruction.
    if (pointers && std::memcmp(ho + (small ? 6 : 12), "\0\0\0\0", small ? 2 : 4) == 0) {
      *why = "pointers cleared by a signal between the instructions";
      return Verdict::kModel;
    }
    if (small) {
      if (!pointers) loose(6, 2);
      loose(8, 2);  // FCS
      if (!pointers || !rule.fdp_always || !(f.flags & kAfterLoad)) loose(10, 2);
      loose(12, 2);  // FDS
    } else {
      if (!pointers) loose(12, 4);
      loose(16, 2);  // FCS
      if (!pointers || !rule.fop_always) loose(18, 2);
      if (!pointers || !rule.fdp_always || !(f.flags & kAfterLoad)) loose(20, 4);
      loose(24, 2);  // FDS
    }
  }
  for (std::size_t i = 0; i < kWindowSize; ++i) {
    if (hw[i] != ew[i]) {
      std::snprintf(buf, sizeof buf, "memory +%zx host %s emu %s", i - (kOperand - kWindowBase),
                    Hex(host.window + (i & ~7ULL), 16).c_str(), Hex(e.window + (i & ~7ULL), 16).c_str());
      add(buf);
      break;
    }
  }
  return why->empty() ? Verdict::kMatch : Verdict::kMismatch;
}

std::string DescribeCase(const XCase& x) {
  std::string s = Describe(x.c);
  char b[96];
  std::uint16_t fsw;
  std::memcpy(&fsw, x.c.fxsave + 2, 2);
  std::snprintf(b, sizeof b, " | fcw=%04x fsw=%04x tags=%02x st:", x.fcw, fsw, x.c.fxsave[4]);
  s += b;
  for (unsigned i = 0; i < x.depth && i < 8; ++i) {
    double d;
    CpuConvertExtendedToDouble(x.c.fxsave + kFxSt0 + 16 * i, &d);
    std::snprintf(b, sizeof b, " %a", d);
    s += b;
  }
  s += " mem: " + Hex(x.c.window + (kOperand - kWindowBase), 16);
  return s;
}

std::uint64_t Seed(std::uint64_t fallback) {
  if (const char* s = std::getenv("PURGIX_ORACLE_SEED")) return std::strtoull(s, nullptr, 0);
  return fallback;
}

TEST(OracleX87, EveryFormMatchesTheHostUnit) {
  const std::vector<XForm> forms = Forms();
  // PURGIX_X87_VENDOR=<vendor> applies another vendor's rules (to check them).
  const char* as = std::getenv("PURGIX_X87_VENDOR");
  const std::string vendor = as ? as : Vendor();
  const VendorRule rule = RuleFor(vendor);
  std::mt19937_64 rng(Seed(0x87));
  std::vector<Mode> modes = {Mode::k64};
  std::string why32;
  if (Supports32BitMode(&why32)) modes.push_back(Mode::k32);
  const int per_form = oracle::Scaled(160);
  std::vector<XCase> cases;
  for (const XForm& f : forms)
    for (Mode mode : modes)
      for (int i = 0; i < per_form; ++i) cases.push_back(Make(f, mode, rng));
  std::vector<Case> raw;
  raw.reserve(cases.size());
  for (const XCase& x : cases) raw.push_back(x.c);
  std::vector<Result> host;
  std::string error;
  ASSERT_TRUE(RunCases(raw, host, &error)) << error;
  std::map<Mode, Tally> tally;
  std::map<std::string, std::size_t> model_reasons;
  std::map<std::string, int> by_form;
  std::map<std::string, Tally> shown_forms;  // with PURGIX_X87_SHOW: the forms it names
  std::vector<std::string> shown;
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const EmuOut emu = RunEmulator(cases[i]);
    std::string why;
    bool bounded = false;
    Tally& t = tally[cases[i].c.mode];
    ++t.ran;
    const Verdict v = Compare(cases[i], host[i], emu, rule, &why, &bounded);
    if (const char* only = std::getenv("PURGIX_X87_SHOW"); only && std::strstr(cases[i].form->name, only)) {
      Tally& ft = shown_forms[cases[i].form->name];
      ++ft.ran;
      if (v == Verdict::kMatch) ++ft.matched;
      if (v == Verdict::kModel) ++ft.model;
    }
    if (v == Verdict::kMatch) {
      ++t.matched;
      if (bounded) ++t.bounded;
    } else if (v == Verdict::kModel) {
      ++t.model;
      ++model_reasons[why];
    } else if (HostUdIsSpurious(cases[i].c, host[i], emu.r)) {
      // The host raised #UD for an encoding it runs with other operands.
      ++t.model;
      ++model_reasons["not compared: the host's #UD did not come from the encoding"];
    } else {
      ++mismatches;
      ++by_form[cases[i].form->name];
      // At most three per form; PURGIX_X87_SHOW=<text> shows only forms whose
      // name contains it.
      const char* only = std::getenv("PURGIX_X87_SHOW");
      const bool wanted = !only || std::strstr(cases[i].form->name, only);
      if (wanted && by_form[cases[i].form->name] <= 3 && shown.size() < 60)
        shown.push_back(std::string(cases[i].form->name) + ": " + why + "\n    case: " + DescribeCase(cases[i]));
    }
  }
  std::printf("[x87 oracle] host vendor %s\n", vendor.c_str());
  for (const auto& [mode, t] : tally)
    std::printf("[x87 oracle] %s-bit mode: %zu cases ran, %zu matched (%zu of them within %d ulps), %zu model differences\n",
                mode == Mode::k64 ? "64" : "32", t.ran, t.matched, t.bounded, kUlpBound, t.model);
  if (modes.size() == 1) std::printf("[x87 oracle] 32-bit mode not run: %s\n", why32.c_str());
  for (const auto& [reason, n] : model_reasons) std::printf("[x87 oracle]   model: %s: %zu\n", reason.c_str(), n);
  for (const auto& [name, n] : by_form) std::printf("[x87 oracle]   mismatches in %s: %d\n", name.c_str(), n);
  for (const auto& [name, t] : shown_forms)
    std::printf("[x87 oracle]   %s: %zu ran, %zu matched, %zu apart\n", name.c_str(), t.ran, t.matched, t.model);
  for (const std::string& s : shown) std::printf("%s\n", s.c_str());
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace
