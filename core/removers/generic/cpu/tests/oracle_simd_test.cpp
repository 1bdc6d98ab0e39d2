// MMX, SSE to SSSE3 and the state instructions against the host processor:
// every row in register and memory forms, aligned, misaligned, across the
// page boundary and unmapped, from XMM, MMX, MXCSR and memory contents rich
// in the values that matter (zeros of both signs, infinities, quiet and
// signalling NaNs, denormals, integer and saturation edges), under every
// rounding mode with DAZ and FTZ on and off and with exceptions masked and
// unmasked. Compared: general registers, flags, memory, XMM0-15, MXCSR, the
// x87 status and tag bytes and the eight register slots (MMn).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <cpuid.h>

#include "cpu/tests/oracle/oracle.h"

namespace oracle {
namespace {

using namespace host_cpu;

// Turns tables of instruction encodings into random machine states, runs each state on the host
// processor and on the emulator, and fails on differences that nothing explains. A form row passes
// through Build, which draws registers, memory, the FXSAVE area and the encoded bytes from one
// seeded Gen, and CheckSimd sends the whole batch to the host before it compares case by case.
// Cases, host results and emulator results stay parallel, joined only by their index. A mismatch
// must survive a second host run and the host difference table before it counts. The order of
// draws from Gen is part of what a seed reproduces, so a new row or an extra draw changes the
// cases that follow it.
enum Kind : std::uint8_t { kX, kM, kG };  // XMM, MMX, general register
// Build reads these as switches. With both kRegForm and kMemForm set it tosses a coin for each
// case, with kMemForm alone the operand is in memory, and without kMemForm it is a register. A row
// for an encoding that exists in one form only must therefore carry just that bit, or it would
// generate the other form too.
enum : std::uint32_t {
  kRegForm = 1u << 0,   // r/m may be a register
  kMemForm = 1u << 1,   // r/m may be memory
  kRexW = 1u << 2,      // REX.W changes the instruction: tried both ways
  kApprox = 1u << 3,    // RCP/RSQRT: the processor approximates (see CompareApprox)
  kRdiWindow = 1u << 4,  // stores at [rDI] (MASKMOVQ)
  kMxcsrMem = 1u << 5,   // the memory operand is an MXCSR image (LDMXCSR)
  kFxImage = 1u << 6,    // the memory operand is an FXSAVE area
  kNoModrm = 1u << 7,    // EMMS
  kCountImm = 1u << 8,   // the immediate is a shift count
};
constexpr std::uint32_t kBoth = kRegForm | kMemForm;

// One row per encoding. op3 is emitted only when op is 0x38 or 0x3A. mem serves to place the
// operand: it sets how far an address may go into the window and where a page-crossing access
// starts. imm is tested only for being nonzero, and a single byte is then emitted. A digit of 0 or
// more goes into ModRM.reg in place of a register number.
struct SimdForm {
  const char* name;
  std::uint8_t prefix;  // 0, 0x66, 0xF3, 0xF2
  std::uint8_t op;      // 0F op
  std::uint8_t op3;     // third opcode byte after 0F 38 / 0F 3A
  Kind reg, rm;
  std::uint8_t mem;     // memory operand size
  std::uint8_t imm;     // immediate bytes
  std::int8_t digit;    // ModRM.reg fixed, or -1
  std::uint32_t traits;
};

// A packed-integer row in its MMX (no prefix) and SSE2 (66) forms.
void Int2(std::vector<SimdForm>& v, const char* name, std::uint8_t op, std::uint8_t mmx_mem = 8) {
  v.push_back({name, 0, op, 0, kM, kM, mmx_mem, 0, -1, kBoth});
  v.push_back({name, 0x66, op, 0, kX, kX, 16, 0, -1, kBoth});
}

// A floating-point row in its PS, PD, SS and SD forms.
void Float4(std::vector<SimdForm>& v, const char* name, std::uint8_t op, std::uint8_t imm = 0) {
  // The memory sizes follow the prefixes: the two packed forms read 16 bytes, F3 works on one
  // 4-byte single and F2 on one 8-byte double. The sizes must stay right for the page-edge
  // addresses to split the operand.
  v.push_back({name, 0, op, 0, kX, kX, 16, imm, -1, kBoth});
  v.push_back({name, 0x66, op, 0, kX, kX, 16, imm, -1, kBoth});
  v.push_back({name, 0xF3, op, 0, kX, kX, 4, imm, -1, kBoth});
  v.push_back({name, 0xF2, op, 0, kX, kX, 8, imm, -1, kBoth});
}

std::vector<SimdForm> IntegerForms() {
  std::vector<SimdForm> v;
  struct {
    const char* n;
    std::uint8_t op;
  } rows[] = {{"PACKSSWB", 0x63}, {"PCMPGTB", 0x64}, {"PCMPGTW", 0x65}, {"PCMPGTD", 0x66},
              {"PACKUSWB", 0x67}, {"PUNPCKHBW", 0x68}, {"PUNPCKHWD", 0x69}, {"PUNPCKHDQ", 0x6A},
              {"PACKSSDW", 0x6B}, {"PCMPEQB", 0x74}, {"PCMPEQW", 0x75}, {"PCMPEQD", 0x76},
              {"PSRLW", 0xD1}, {"PSRLD", 0xD2}, {"PSRLQ", 0xD3}, {"PADDQ", 0xD4}, {"PMULLW", 0xD5},
              {"PSUBUSB", 0xD8}, {"PSUBUSW", 0xD9}, {"PMINUB", 0xDA}, {"PAND", 0xDB},
              {"PADDUSB", 0xDC}, {"PADDUSW", 0xDD}, {"PMAXUB", 0xDE}, {"PANDN", 0xDF},
              {"PAVGB", 0xE0}, {"PSRAW", 0xE1}, {"PSRAD", 0xE2}, {"PAVGW", 0xE3},
              {"PMULHUW", 0xE4}, {"PMULHW", 0xE5}, {"PSUBSB", 0xE8}, {"PSUBSW", 0xE9},
              {"PMINSW", 0xEA}, {"POR", 0xEB}, {"PADDSB", 0xEC}, {"PADDSW", 0xED},
              {"PMAXSW", 0xEE}, {"PXOR", 0xEF}, {"PSLLW", 0xF1}, {"PSLLD", 0xF2},
              {"PSLLQ", 0xF3}, {"PMULUDQ", 0xF4}, {"PMADDWD", 0xF5}, {"PSADBW", 0xF6},
              {"PSUBB", 0xF8}, {"PSUBW", 0xF9}, {"PSUBD", 0xFA}, {"PSUBQ", 0xFB},
              {"PADDB", 0xFC}, {"PADDW", 0xFD}, {"PADDD", 0xFE}};
  for (auto& r : rows) Int2(v, r.n, r.op);
  // The MMX low unpacks take only 32 bits from memory, while the XMM forms take 16 bytes. With a
  // size of 4, Build's page-edge case starts at 0x20001000 - 2 = 0x20000FFE, which leaves two
  // bytes on each side of the edge.
  Int2(v, "PUNPCKLBW", 0x60, 4);
  Int2(v, "PUNPCKLWD", 0x61, 4);
  Int2(v, "PUNPCKLDQ", 0x62, 4);
  v.push_back({"PUNPCKLQDQ", 0x66, 0x6C, 0, kX, kX, 16, 0, -1, kBoth});
  v.push_back({"PUNPCKHQDQ", 0x66, 0x6D, 0, kX, kX, 16, 0, -1, kBoth});
  // Shifts by an immediate (groups 12-14), register operands only.
  const struct {
    // The digit is the ModRM.reg field that selects the shift. The two rows of 0x73 with mmx
    // false, /3 and /7, shift the whole XMM register by bytes and have no MMX form; the unprefixed
    // 0F 73 /3 is listed in UndefinedForms instead.
    std::uint8_t op, digit;
    bool mmx;
  } groups[] = {{0x71, 2, true}, {0x71, 4, true}, {0x71, 6, true}, {0x72, 2, true}, {0x72, 4, true},
                {0x72, 6, true}, {0x73, 2, true}, {0x73, 6, true}, {0x73, 3, false}, {0x73, 7, false}};
  for (auto& g : groups) {
    if (g.mmx) v.push_back({"shift group imm", 0, g.op, 0, kM, kM, 8, 1, std::int8_t(g.digit), kRegForm | kCountImm});
    v.push_back({"shift group imm", 0x66, g.op, 0, kX, kX, 16, 1, std::int8_t(g.digit), kRegForm | kCountImm});
  }
  // Moves.
  v.push_back({"MOVD mm, r/m", 0, 0x6E, 0, kM, kG, 4, 0, -1, kBoth | kRexW});
  v.push_back({"MOVD xmm, r/m", 0x66, 0x6E, 0, kX, kG, 4, 0, -1, kBoth | kRexW});
  v.push_back({"MOVD r/m, mm", 0, 0x7E, 0, kM, kG, 4, 0, -1, kBoth | kRexW});
  v.push_back({"MOVD r/m, xmm", 0x66, 0x7E, 0, kX, kG, 4, 0, -1, kBoth | kRexW});
  v.push_back({"MOVQ xmm, xmm/m64", 0xF3, 0x7E, 0, kX, kX, 8, 0, -1, kBoth});
  v.push_back({"MOVQ mm, mm/m64", 0, 0x6F, 0, kM, kM, 8, 0, -1, kBoth});
  v.push_back({"MOVDQA load", 0x66, 0x6F, 0, kX, kX, 16, 0, -1, kBoth});
  v.push_back({"MOVDQU load", 0xF3, 0x6F, 0, kX, kX, 16, 0, -1, kBoth});
  v.push_back({"MOVQ mm/m64, mm", 0, 0x7F, 0, kM, kM, 8, 0, -1, kBoth});
  v.push_back({"MOVDQA store", 0x66, 0x7F, 0, kX, kX, 16, 0, -1, kBoth});
  v.push_back({"MOVDQU store", 0xF3, 0x7F, 0, kX, kX, 16, 0, -1, kBoth});
  v.push_back({"MOVQ xmm/m64, xmm", 0x66, 0xD6, 0, kX, kX, 8, 0, -1, kBoth});
  // The two operands are in different register files here, so reg and rm differ in kind and Build
  // draws each number from its own range. Both moves take registers only.
  v.push_back({"MOVQ2DQ", 0xF3, 0xD6, 0, kX, kM, 8, 0, -1, kRegForm});
  v.push_back({"MOVDQ2Q", 0xF2, 0xD6, 0, kM, kX, 8, 0, -1, kRegForm});
  v.push_back({"MOVNTQ", 0, 0xE7, 0, kM, kM, 8, 0, -1, kMemForm});
  v.push_back({"MOVNTDQ", 0x66, 0xE7, 0, kX, kX, 16, 0, -1, kMemForm});
  // The ModRM byte names two registers, the data and the byte mask, while the store goes to [rDI]
  // without being encoded. Hence kRegForm together with kRdiWindow, which makes Build point rDI
  // into the window.
  v.push_back({"MASKMOVQ", 0, 0xF7, 0, kM, kM, 8, 0, -1, kRegForm | kRdiWindow});
  v.push_back({"MASKMOVDQU", 0x66, 0xF7, 0, kX, kX, 16, 0, -1, kRegForm | kRdiWindow});
  // Shuffles, inserts, extracts.
  v.push_back({"PSHUFW", 0, 0x70, 0, kM, kM, 8, 1, -1, kBoth});
  v.push_back({"PSHUFD", 0x66, 0x70, 0, kX, kX, 16, 1, -1, kBoth});
  v.push_back({"PSHUFHW", 0xF3, 0x70, 0, kX, kX, 16, 1, -1, kBoth});
  v.push_back({"PSHUFLW", 0xF2, 0x70, 0, kX, kX, 16, 1, -1, kBoth});
  v.push_back({"PINSRW mm", 0, 0xC4, 0, kM, kG, 2, 1, -1, kBoth});
  v.push_back({"PINSRW xmm", 0x66, 0xC4, 0, kX, kG, 2, 1, -1, kBoth});
  v.push_back({"PEXTRW mm", 0, 0xC5, 0, kG, kM, 8, 1, -1, kRegForm});
  v.push_back({"PEXTRW xmm", 0x66, 0xC5, 0, kG, kX, 16, 1, -1, kRegForm});
  v.push_back({"PMOVMSKB mm", 0, 0xD7, 0, kG, kM, 8, 0, -1, kRegForm});
  v.push_back({"PMOVMSKB xmm", 0x66, 0xD7, 0, kG, kX, 16, 0, -1, kRegForm});
  v.push_back({"EMMS", 0, 0x77, 0, kM, kM, 0, 0, -1, kNoModrm});
  return v;
}

std::vector<SimdForm> FloatForms() {
  std::vector<SimdForm> v;
  Float4(v, "MOVUPS/MOVSS load", 0x10);
  Float4(v, "MOVUPS/MOVSS store", 0x11);
  // One opcode is two instructions: the memory form is MOVLPS and the register form MOVHLPS. With
  // the 66 prefix only the memory form exists, so the next row has kMemForm alone and its register
  // form is in UndefinedForms. The 0x16 rows further down follow the same pattern.
  v.push_back({"MOVLPS/MOVHLPS", 0, 0x12, 0, kX, kX, 8, 0, -1, kBoth});
  v.push_back({"MOVLPD", 0x66, 0x12, 0, kX, kX, 8, 0, -1, kMemForm});
  v.push_back({"MOVSLDUP", 0xF3, 0x12, 0, kX, kX, 16, 0, -1, kBoth});
  v.push_back({"MOVDDUP", 0xF2, 0x12, 0, kX, kX, 8, 0, -1, kBoth});
  v.push_back({"MOVLPS store", 0, 0x13, 0, kX, kX, 8, 0, -1, kMemForm});
  v.push_back({"MOVLPD store", 0x66, 0x13, 0, kX, kX, 8, 0, -1, kMemForm});
  // These opcodes exist only without a prefix and with 66, which is why Float4 is not used: it
  // would add F3 and F2 forms such as F3 0F 54 and F2 0F 28, which are tested as undefined.
  for (std::uint8_t op : {0x14, 0x15, 0x28, 0x29, 0x54, 0x55, 0x56, 0x57}) {
    v.push_back({"packed move/logic/unpack", 0, op, 0, kX, kX, 16, 0, -1, kBoth});
    v.push_back({"packed move/logic/unpack", 0x66, op, 0, kX, kX, 16, 0, -1, kBoth});
  }
  v.push_back({"MOVHPS/MOVLHPS", 0, 0x16, 0, kX, kX, 8, 0, -1, kBoth});
  v.push_back({"MOVHPD", 0x66, 0x16, 0, kX, kX, 8, 0, -1, kMemForm});
  v.push_back({"MOVSHDUP", 0xF3, 0x16, 0, kX, kX, 16, 0, -1, kBoth});
  v.push_back({"MOVHPS store", 0, 0x17, 0, kX, kX, 8, 0, -1, kMemForm});
  v.push_back({"MOVHPD store", 0x66, 0x17, 0, kX, kX, 8, 0, -1, kMemForm});
  v.push_back({"MOVNTPS", 0, 0x2B, 0, kX, kX, 16, 0, -1, kMemForm});
  v.push_back({"MOVNTPD", 0x66, 0x2B, 0, kX, kX, 16, 0, -1, kMemForm});
  v.push_back({"MOVMSKPS", 0, 0x50, 0, kG, kX, 16, 0, -1, kRegForm});
  v.push_back({"MOVMSKPD", 0x66, 0x50, 0, kG, kX, 16, 0, -1, kRegForm});
  Float4(v, "SQRT", 0x51);
  // The estimates exist for single precision only, packed without a prefix and scalar with F3.
  // kApprox makes CompareApprox tolerate the host's own rounding of the estimate; without it
  // correct results would be reported as mismatches.
  v.push_back({"RSQRTPS", 0, 0x52, 0, kX, kX, 16, 0, -1, kBoth | kApprox});
  v.push_back({"RSQRTSS", 0xF3, 0x52, 0, kX, kX, 4, 0, -1, kBoth | kApprox});
  v.push_back({"RCPPS", 0, 0x53, 0, kX, kX, 16, 0, -1, kBoth | kApprox});
  v.push_back({"RCPSS", 0xF3, 0x53, 0, kX, kX, 4, 0, -1, kBoth | kApprox});
  Float4(v, "ADD", 0x58);
  Float4(v, "MUL", 0x59);
  Float4(v, "SUB", 0x5C);
  Float4(v, "MIN", 0x5D);
  Float4(v, "DIV", 0x5E);
  Float4(v, "MAX", 0x5F);
  for (std::uint8_t op : {0x7C, 0x7D, 0xD0}) {
    v.push_back({"SSE3 horizontal", 0x66, op, 0, kX, kX, 16, 0, -1, kBoth});
    v.push_back({"SSE3 horizontal", 0xF2, op, 0, kX, kX, 16, 0, -1, kBoth});
  }
  v.push_back({"MOVNTI", 0, 0xC3, 0, kG, kG, 4, 0, -1, kMemForm | kRexW});
  v.push_back({"SHUFPS", 0, 0xC6, 0, kX, kX, 16, 1, -1, kBoth});
  v.push_back({"SHUFPD", 0x66, 0xC6, 0, kX, kX, 16, 1, -1, kBoth});
  v.push_back({"LDDQU", 0xF2, 0xF0, 0, kX, kX, 16, 0, -1, kMemForm});
  return v;
}

std::vector<SimdForm> CompareConvertForms() {
  std::vector<SimdForm> v;
  // The immediate is the comparison predicate. The row has no kCountImm, so Build draws the byte
  // from the full range of 256 values and bits above the low three are set as well.
  Float4(v, "CMP", 0xC2, 1);
  v.push_back({"UCOMISS", 0, 0x2E, 0, kX, kX, 4, 0, -1, kBoth});
  v.push_back({"UCOMISD", 0x66, 0x2E, 0, kX, kX, 8, 0, -1, kBoth});
  v.push_back({"COMISS", 0, 0x2F, 0, kX, kX, 4, 0, -1, kBoth});
  v.push_back({"COMISD", 0x66, 0x2F, 0, kX, kX, 8, 0, -1, kBoth});
  v.push_back({"CVTPI2PS", 0, 0x2A, 0, kX, kM, 8, 0, -1, kBoth});
  v.push_back({"CVTPI2PD", 0x66, 0x2A, 0, kX, kM, 8, 0, -1, kBoth});
  v.push_back({"CVTSI2SS", 0xF3, 0x2A, 0, kX, kG, 4, 0, -1, kBoth | kRexW});
  v.push_back({"CVTSI2SD", 0xF2, 0x2A, 0, kX, kG, 4, 0, -1, kBoth | kRexW});
  // 0x2C truncates and 0x2D rounds by the MXCSR rounding field, so the random rounding mode must
  // change the results of one and not of the other. The PS and PD forms write an MMX register, the
  // SS and SD forms a general register that REX.W widens to 64 bits.
  for (std::uint8_t op : {0x2C, 0x2D}) {
    v.push_back({"CVT(T)PS2PI", 0, op, 0, kM, kX, 8, 0, -1, kBoth});
    v.push_back({"CVT(T)PD2PI", 0x66, op, 0, kM, kX, 16, 0, -1, kBoth});
    v.push_back({"CVT(T)SS2SI", 0xF3, op, 0, kG, kX, 4, 0, -1, kBoth | kRexW});
    v.push_back({"CVT(T)SD2SI", 0xF2, op, 0, kG, kX, 8, 0, -1, kBoth | kRexW});
  }
  v.push_back({"CVTPS2PD", 0, 0x5A, 0, kX, kX, 8, 0, -1, kBoth});
  v.push_back({"CVTPD2PS", 0x66, 0x5A, 0, kX, kX, 16, 0, -1, kBoth});
  v.push_back({"CVTSS2SD", 0xF3, 0x5A, 0, kX, kX, 4, 0, -1, kBoth});
  v.push_back({"CVTSD2SS", 0xF2, 0x5A, 0, kX, kX, 8, 0, -1, kBoth});
  v.push_back({"CVTDQ2PS", 0, 0x5B, 0, kX, kX, 16, 0, -1, kBoth});
  v.push_back({"CVTPS2DQ", 0x66, 0x5B, 0, kX, kX, 16, 0, -1, kBoth});
  v.push_back({"CVTTPS2DQ", 0xF3, 0x5B, 0, kX, kX, 16, 0, -1, kBoth});
  v.push_back({"CVTTPD2DQ", 0x66, 0xE6, 0, kX, kX, 16, 0, -1, kBoth});
  v.push_back({"CVTPD2DQ", 0xF2, 0xE6, 0, kX, kX, 16, 0, -1, kBoth});
  v.push_back({"CVTDQ2PD", 0xF3, 0xE6, 0, kX, kX, 8, 0, -1, kBoth});
  return v;
}

std::vector<SimdForm> Ssse3AndStateForms() {
  std::vector<SimdForm> v;
  for (std::uint8_t op3 : {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,
                           0x1C, 0x1D, 0x1E}) {
    v.push_back({"SSSE3", 0, 0x38, op3, kM, kM, 8, 0, -1, kBoth});
    v.push_back({"SSSE3", 0x66, 0x38, op3, kX, kX, 16, 0, -1, kBoth});
  }
  v.push_back({"PALIGNR", 0, 0x3A, 0x0F, kM, kM, 8, 1, -1, kBoth | kCountImm});
  v.push_back({"PALIGNR", 0x66, 0x3A, 0x0F, kX, kX, 16, 1, -1, kBoth | kCountImm});
  // The rows on 0F AE are told apart by the ModRM.reg digit and by the operand form: /7 in memory
  // is CLFLUSH, and the same digit with a register is a fence. Digit and trait have to be changed
  // together.
  v.push_back({"LDMXCSR", 0, 0xAE, 0, kG, kG, 4, 0, 2, kMemForm | kMxcsrMem});
  v.push_back({"STMXCSR", 0, 0xAE, 0, kG, kG, 4, 0, 3, kMemForm});
  // The size of 16 is not that of the saved area. It only feeds the general choice of address,
  // which Build then replaces for kFxImage rows, so that the area starts at the window base or 8
  // bytes after it.
  v.push_back({"FXSAVE", 0, 0xAE, 0, kG, kG, 16, 0, 0, kMemForm | kRexW | kFxImage});
  v.push_back({"FXRSTOR", 0, 0xAE, 0, kG, kG, 16, 0, 1, kMemForm | kRexW | kFxImage});
  v.push_back({"CLFLUSH", 0, 0xAE, 0, kG, kG, 1, 0, 7, kMemForm});
  for (std::int8_t d : {5, 6, 7}) v.push_back({"fence", 0, 0xAE, 0, kG, kG, 1, 0, d, kRegForm});
  for (std::int8_t d = 0; d < 8; ++d) v.push_back({"PREFETCHh", 0, 0x18, 0, kG, kG, 1, 0, d, kBoth});
  // PREFETCHW only: the other 0F 0D encodings are not the same on every vendor.
  v.push_back({"PREFETCHW", 0, 0x0D, 0, kG, kG, 1, 0, 1, kMemForm});
  return v;
}

// Encodings the processor leaves undefined: each must fault like the host.
std::vector<SimdForm> UndefinedForms() {
  // Where just one operand form is undefined, the row carries only that trait: 66 0F 12 is listed
  // for registers because its memory form is MOVLPD. CheckSimd has no special path for this table.
  // It asks for the same outcome as the host, whatever that is.
  return {
      {"F3 0F 60", 0xF3, 0x60, 0, kX, kX, 16, 0, -1, kBoth},
      {"F2 0F FE", 0xF2, 0xFE, 0, kX, kX, 16, 0, -1, kBoth},
      {"F3 0F 54", 0xF3, 0x54, 0, kX, kX, 16, 0, -1, kBoth},
      {"F2 0F 28", 0xF2, 0x28, 0, kX, kX, 16, 0, -1, kBoth},
      {"F2 0F 5B", 0xF2, 0x5B, 0, kX, kX, 16, 0, -1, kBoth},
      {"0F E6", 0, 0xE6, 0, kX, kX, 16, 0, -1, kBoth},
      {"0F D6", 0, 0xD6, 0, kX, kX, 8, 0, -1, kBoth},
      {"0F 6C", 0, 0x6C, 0, kM, kM, 8, 0, -1, kBoth},
      {"0F 73 /3", 0, 0x73, 0, kM, kM, 8, 1, 3, kRegForm},
      {"0F 71 /2 memory", 0, 0x71, 0, kM, kM, 8, 1, 2, kMemForm},
      {"0F 72 /0", 0x66, 0x72, 0, kX, kX, 16, 1, 0, kRegForm},
      {"66 0F 12 register", 0x66, 0x12, 0, kX, kX, 8, 0, -1, kRegForm},
      {"0F 2B register", 0, 0x2B, 0, kX, kX, 16, 0, -1, kRegForm},
      {"0F C3 register", 0, 0xC3, 0, kG, kG, 4, 0, -1, kRegForm},
      {"66 0F C3", 0x66, 0xC3, 0, kG, kG, 4, 0, -1, kMemForm},
      {"F2 0F F0 register", 0xF2, 0xF0, 0, kX, kX, 16, 0, -1, kRegForm},
      {"0F 50 memory", 0, 0x50, 0, kG, kX, 16, 0, -1, kMemForm},
      {"0F C5 memory", 0, 0xC5, 0, kG, kM, 8, 1, -1, kMemForm},
      {"0F E7 register", 0, 0xE7, 0, kM, kM, 8, 0, -1, kRegForm},
      {"0F F7 memory", 0, 0xF7, 0, kM, kM, 8, 0, -1, kMemForm},
      {"F2 0F 38 00", 0xF2, 0x38, 0x00, kX, kX, 16, 0, -1, kBoth},
      {"0F 38 0C", 0x66, 0x38, 0x0C, kX, kX, 16, 0, -1, kBoth},
      {"0F 3A 05", 0x66, 0x3A, 0x05, kX, kX, 16, 1, -1, kBoth},
      {"66 0F AE /2", 0x66, 0xAE, 0, kG, kG, 4, 0, 2, kMemForm},
      {"0F AE /0 register", 0, 0xAE, 0, kG, kG, 4, 0, 0, kRegForm},
  };
}

// ---- host/model differences by vendor -----------------------------------------

std::string VendorName() {
  // CPUID leaf 0 returns the vendor string in the order EBX, EDX, ECX, which is why d is copied
  // before c. The thirteenth byte of the buffer stays zero and ends the string.
  unsigned a = 0, b = 0, c = 0, d = 0;
  __get_cpuid(0, &a, &b, &c, &d);
  char v[13] = {};
  std::memcpy(v, &b, 4);
  std::memcpy(v + 4, &d, 4);
  std::memcpy(v + 8, &c, 4);
  return v;
}

struct VendorQuirks {
  const char* vendor;
  // MXCSR bits above 15 this host accepts (the model accepts none): never
  // generated, and not compared in the mask field of an FXSAVE image.
  std::uint32_t mxcsr_extra;
};

constexpr VendorQuirks kQuirks[] = {
    // Bit 17 (MM, the misaligned-access exception mask) exists on AMD
    // processors: their MXCSR mask is 0x2FFFF.
    {"AuthenticAMD", 0x20000},
    {"GenuineIntel", 0},
};

const VendorQuirks& HostQuirks() {
  static const std::string vendor = VendorName();
  for (const VendorQuirks& q : kQuirks)
    if (vendor == q.vendor) return q;
  // A vendor that is in neither row is treated like the second one, with no extra MXCSR bits. The
  // fallback is by index, so a row inserted before it would change what unknown hosts get.
  return kQuirks[1];
}

// Whether the host processor has the extension a form belongs to (SSE3,
// SSSE3, PREFETCHW); forms it lacks are not run.
bool HostHas(const SimdForm& f) {
  // The registers start at zero, so a CPUID leaf the processor does not offer reads as an absent
  // extension and the forms that depend on it are skipped.
  unsigned a = 0, b = 0, c = 0, d = 0;
  __get_cpuid(1, &a, &b, &c, &d);
  const bool sse3 = c & 1, ssse3 = c & (1u << 9);
  unsigned ea = 0, eb = 0, ec = 0, ed = 0;
  __get_cpuid(0x80000001, &ea, &eb, &ec, &ed);
  const bool prefetchw = ec & (1u << 8);
  // Both three-byte maps need SSSE3 here, except for an F2 prefix: F2 0F 38 00 is an encoding
  // expected to fault, so it can run without the extension.
  if (f.op == 0x38 || f.op == 0x3A) return ssse3 || f.prefix == 0xF2;
  if (f.op == 0x0D) return prefetchw;
  // 0x12 and 0x16 are shared with older moves, so the prefix decides. For 0x12, F3 and F2 are
  // SSE3, while no prefix and 0x66 are the MOVLPS and MOVLPD group. For 0x16 only F3 is.
  const bool sse3_form = ((f.op == 0x7C || f.op == 0x7D || f.op == 0xD0) && f.prefix) ||
                         (f.op == 0x12 && f.prefix >= 0xF2) || (f.op == 0x16 && f.prefix == 0xF3) ||
                         f.op == 0xF0;
  return !sse3_form || sse3;
}

// A reserved MXCSR bit the host refuses too.
std::uint32_t ReservedMxcsrBit(unsigned pick) {
  // Walks the sixteen bits from 16 to 31, starting at pick and wrapping round, and takes the first
  // one the host refuses. With mxcsr_extra 0x20000 and pick 1, bit 17 is passed over and the
  // result is bit 18, 0x40000. The final return is reached only if the host accepted all sixteen.
  for (unsigned i = 0; i < 16; ++i) {
    const std::uint32_t bit = 1u << (16 + (pick + i) % 16);
    if (!(bit & HostQuirks().mxcsr_extra)) return bit;
  }
  return 0x80000000u;
}

// ---- values -------------------------------------------------------------------

constexpr std::uint32_t kSpecial32[] = {
    0x00000000, 0x80000000, 0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00000, 0x7F800001,
    0xFFA00000, 0x7FBFFFFF, 0x00000001, 0x807FFFFF, 0x00400000, 0x00800000, 0x80800000,
    0x7F7FFFFF, 0xFF7FFFFF, 0x3F800000, 0xBF800000, 0x3F000000, 0xBF000000, 0x3FC00000,
    0x40200000, 0x4EFFFFFF, 0x4F000000, 0xCF000000, 0xCF000001, 0x5EFFFFFF, 0x5F000000,
    0xDF000000, 0x4B800000, 0x4B7FFFFF, 0x3EFFFFFF, 0x00FFFFFF, 0x0C800000, 0x33800000};
// These are bit patterns, which Fill copies into lanes without converting them. Several sit on
// either side of a conversion limit: 0x41DFFFFFFFC00000 is 2^31 - 1, the largest 32-bit integer,
// and 0xC1E0000000200000 is -(2^31 + 1), one below the smallest.
constexpr std::uint64_t kSpecial64[] = {
    0x0000000000000000, 0x8000000000000000, 0x7FF0000000000000, 0xFFF0000000000000,
    0x7FF8000000000000, 0xFFF8000000000000, 0x7FF0000000000001, 0xFFF4000000000000,
    0x0000000000000001, 0x800FFFFFFFFFFFFF, 0x0010000000000000, 0x7FEFFFFFFFFFFFFF,
    0x3FF0000000000000, 0xBFF0000000000000, 0x3FE0000000000000, 0xBFE0000000000000,
    0x3FF8000000000000, 0x41DFFFFFFFC00000, 0x41E0000000000000, 0xC1E0000000000000,
    0xC1E0000000200000, 0x41DFFFFFFFFFFFFF, 0x43E0000000000000, 0xC3E0000000000000,
    0x43DFFFFFFFFFFFFF, 0x47EFFFFFE0000000, 0x47EFFFFFF0000000, 0x3810000000000000,
    0x36A0000000000000, 0x3690000000000000, 0x0350000000000000, 0x4340000000000001};
constexpr std::uint16_t kSpecial16[] = {0, 1, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0x8001,
                                        0xFFFF, 0xFF80, 0x00FF, 0x4000, 0xC000};

struct Gen {
  std::mt19937_64 rng;
  explicit Gen(std::uint64_t seed) : rng(seed) {}
  std::uint64_t Bits() { return rng(); }
  // Takes a remainder, so n must not be zero.
  unsigned Below(unsigned n) { return static_cast<unsigned>(rng() % n); }

  // A quarter of the values come from the table, a quarter are raw bits and half are built from a
  // sign, an exponent and a random fraction.
  std::uint32_t Float() {
    switch (Below(4)) {
      case 0: return kSpecial32[Below(std::size(kSpecial32))];
      case 1: return static_cast<std::uint32_t>(Bits());
      default: {
        // Near 1 or near an interesting exponent, so sums and products round.
        const std::uint32_t exp = Below(3) == 0 ? Below(256) : 127 - 30 + Below(61);
        return (static_cast<std::uint32_t>(Below(2)) << 31) | (exp << 23) |
               static_cast<std::uint32_t>(Bits() & 0x7FFFFF);
      }
    }
  }
  std::uint64_t Double() {
    switch (Below(4)) {
      case 0: return kSpecial64[Below(std::size(kSpecial64))];
      case 1: return Bits();
      default: {
        // The same scheme as in Float with wider ranges: 953 to 1093, or 2^-70 to 2^70, two times
        // in three, and otherwise any exponent from 0 to 2047.
        const std::uint64_t exp = Below(3) == 0 ? Below(2048) : 1023 - 70 + Below(141);
        return (static_cast<std::uint64_t>(Below(2)) << 63) | (exp << 52) |
               (Bits() & 0xFFFFFFFFFFFFFull);
      }
    }
  }
  // Picks one style for the whole block, so that its lanes suit one kind of instruction: bytes,
  // singles, doubles or words. The loops write whole elements only and would leave a tail of out
  // untouched if n were not a multiple of the element size. The callers pass 8 or 16.
  void Fill(std::uint8_t* out, unsigned n) {
    switch (Below(4)) {
      case 0:
        for (unsigned i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(Bits());
        break;
      case 1:
        for (unsigned i = 0; i + 4 <= n; i += 4) {
          const std::uint32_t f = Float();
          std::memcpy(out + i, &f, 4);
        }
        break;
      case 2:
        for (unsigned i = 0; i + 8 <= n; i += 8) {
          const std::uint64_t d = Double();
          std::memcpy(out + i, &d, 8);
        }
        break;
      default:
        for (unsigned i = 0; i + 2 <= n; i += 2) {
          const std::uint16_t w = Below(3) ? kSpecial16[Below(std::size(kSpecial16))]
                                           : static_cast<std::uint16_t>(Bits());
          std::memcpy(out + i, &w, 2);
        }
        break;
    }
  }
  // The shift by 0 to 63 spreads the values over all magnitudes, where plain random bits would
  // nearly always be huge. Two of the edges force rounding in conversions from integers: 0x1000001
  // is 2^24 + 1, which a single cannot hold, and 0x20000000000001 is 2^53 + 1, which a double
  // cannot hold.
  std::uint64_t Gpr() {
    static constexpr std::uint64_t kEdges[] = {0, 1, 0xFFFFFFFFFFFFFFFF, 0x80000000, 0x7FFFFFFF,
                                               0x8000000000000000, 0x7FFFFFFFFFFFFFFF, 0xFFFF,
                                               0x1000001, 0x20000000000001};
    if (Below(3) == 0) return kEdges[Below(std::size(kEdges))];
    return Bits() >> Below(64);
  }
  std::uint32_t Mxcsr() {
    // Starts with all six exceptions masked and rounding to nearest. Unmasking clears bits 7 to
    // 12: a draw of 4 clears 4 << 7 = 0x200, the divide-by-zero mask, and leaves 0x1D80. No bit
    // above 15 is set here, since loading a reserved bit faults; callers that want that fault add
    // one from ReservedMxcsrBit.
    std::uint32_t m = 0x1F80;
    if (Below(2)) m |= Below(4) << 13;               // rounding
    if (Below(4) == 0) m |= 0x0040;                   // DAZ
    if (Below(4) == 0) m |= 0x8000;                   // FTZ
    if (Below(4) == 0) m |= Below(64);                // flags already set
    if (Below(8) == 0) m &= ~(Below(64) << 7);        // some exceptions unmasked
    return m;
  }
};

// ---- building cases ------------------------------------------------------------

struct SimdCase {
  OracleCase oc;
  // Points into the vector passed to CheckSimd, which must neither be resized nor destroyed while
  // cases exist. The address also serves as the identity of the form when the first mismatches are
  // listed.
  const SimdForm* form;
  // The full number including the REX bit, so 0 to 15. It is set only when ModRM.reg names an XMM
  // register.
  unsigned dest = 0;  // the destination XMM register (approximate forms)
};

// Fills the whole state with random values first and then overwrites what the chosen operand
// needs: rBX for memory, rDI for the masked stores, part of the window for MXCSR and FXSAVE
// images. The cut to 32 bits comes after these writes and the encoding comes last, when the
// register numbers are settled.
SimdCase Build(const SimdForm& f, Gen& g, Mode mode) {
  SimdCase sc;
  sc.form = &f;
  OracleCase& oc = sc.oc;
  oc.form = f.name;
  Case& c = oc.c;
  c.mode = mode;
  const bool m64 = mode == Mode::k64;
  for (int i = 0; i < 16; ++i) c.in.gpr[i] = g.Gpr();
  c.in.rflags = g.Bits() & (kStatusFlags | kFlagDF);
  for (auto& b : c.window) b = static_cast<std::uint8_t>(g.Bits());
  // Overlays the random bytes with structured 16-byte blocks, so that an aligned memory operand
  // gets floating-point and saturation edges like a register does.
  for (unsigned i = 0; i + 16 <= kWindowSize; i += 16) g.Fill(c.window + i, 16);

  // x87/MMX/SSE state.
  c.fpu = true;
  DefaultFxsave(c.fxsave);
  const std::uint32_t mxcsr = g.Mxcsr();
  std::memcpy(c.fxsave + kFxMxcsr, &mxcsr, 4);
  for (int i = 0; i < 16; ++i) g.Fill(c.fxsave + kFxXmm0 + 16 * i, 16);
  // A random top-of-stack field in bits 11 to 13. MMX instructions reset it to zero, which would
  // go unnoticed if it started at zero every time.
  std::uint16_t fsw = static_cast<std::uint16_t>(g.Below(8) << 11);
  std::uint16_t fcw = 0x037F;
  if (g.Below(16) == 0) {  // a pending unmasked x87 exception
    // Both words have to agree for an exception to be pending: 0x0081 sets the invalid-operation
    // flag and the error summary, and 0x037E is 0x037F with the mask bit for invalid operation
    // cleared. An MMX instruction must then raise the x87 fault instead of running.
    fsw |= 0x0081;
    fcw = 0x037E;
  }
  std::memcpy(c.fxsave + 0, &fcw, 2);
  std::memcpy(c.fxsave + 2, &fsw, 2);
  c.fxsave[4] = static_cast<std::uint8_t>(g.Bits());
  for (int i = 0; i < 8; ++i) {
    g.Fill(c.fxsave + kFxSt0 + 16 * i, 8);
    // The top 16 bits of an 80-bit slot. An MMX write sets them to all ones, so half of the slots
    // start with other values to show whether that happens.
    const std::uint16_t se = g.Below(2) ? 0xFFFF : static_cast<std::uint16_t>(g.Bits());
    std::memcpy(c.fxsave + kFxSt0 + 16 * i + 8, &se, 2);
  }

  // Operands.
  auto pick = [&](Kind k) -> unsigned {
    if (k == kM) return g.Below(8) + (m64 && g.Below(4) == 0 ? 8 : 0);  // REX bits are ignored
    return g.Below(m64 ? 16 : 8);
  };
  // A fixed digit uses up no random draw, and the coin for memory is tossed only when both forms
  // are allowed. These short cuts are part of the sequence a seed reproduces.
  unsigned reg = f.digit >= 0 ? unsigned(f.digit) : pick(f.reg);
  bool mem = (f.traits & kMemForm) && (!(f.traits & kRegForm) || g.Below(2));
  // The value 3 with mod 00 encodes [rBX] with no displacement and no SIB byte, in both modes. The
  // address can therefore be set through gpr[3] alone.
  unsigned rm = mem ? 3 : pick(f.rm);  // memory through [rBX]
  if (f.reg == kX) sc.dest = reg;
  bool rexw = (f.traits & kRexW) && m64 && g.Below(2);
  if (mem) {
    std::uint64_t address;
    const unsigned size = f.mem ? f.mem : 1;
    switch (g.Below(8)) {
      case 0: address = 0x30000000 + g.Below(64); break;                 // unmapped
      // For 16 bytes this gives 0x20000FF8, eight bytes on each side of the edge. A size of 1
      // gives 0x20001000 itself, as one byte cannot straddle.
      case 1: address = 0x20001000 - size / 2; break;                    // across the page edge
      case 2: address = kWindowBase + g.Below(unsigned(kWindowSize - size + 1)); break;  // any
      // Five draws in eight land here, on a multiple of 16. Aligned forms such as MOVDQA fault on
      // other addresses, so a plain random offset would test little more than their fault.
      default: address = kWindowBase + 16 * g.Below(unsigned((kWindowSize - size) / 16 + 1)); break;
    }
    // Replaces the address chosen above. One time in eight it is 8 past the base, to break the
    // 16-byte alignment that FXSAVE and FXRSTOR demand.
    if (f.traits & kFxImage) address = kWindowBase + (g.Below(8) == 0 ? 8 : 0);
    c.in.gpr[3] = address;
    if (f.traits & kMxcsrMem) {
      std::uint32_t m = g.Mxcsr();
      if (g.Below(8) == 0) m |= ReservedMxcsrBit(g.Below(16));
      // The difference is unsigned, so an address below the window gives a huge number and, like
      // one above it, sends the image to offset 0. That keeps the copy inside the window when the
      // operand itself is unmapped or lies elsewhere.
      std::memcpy(c.window + (address - kWindowBase < kWindowSize - 4 ? address - kWindowBase : 0), &m, 4);
    }
    if (f.traits & kFxImage) {
      // A saved area: FCW, FSW, tags, MXCSR and registers as the generator
      // made them; the instruction pointers zero (AMD saves them only with
      // an exception pending).
      std::uint8_t* a = c.window + (address - kWindowBase);
      // 160 bytes are the 32-byte header and eight register slots of 16 bytes. The XMM part of the
      // image is not copied and keeps the window's own values, so FXRSTOR loads XMM contents that
      // differ from the starting ones.
      std::memcpy(a, c.fxsave, 160 - 0);
      std::memset(a + 6, 0, 18);
      std::uint16_t fsw2;
      std::memcpy(&fsw2, a + 2, 2);
      // Clears the error summary bit, so that 0x0081 becomes 0x0001 in the image.
      fsw2 &= ~0x80;
      std::memcpy(a + 2, &fsw2, 2);
      // A fresh draw, independent of the MXCSR the case starts with, so that a restore which
      // leaves the old value in place is noticed. One time in eight it carries a reserved bit,
      // which FXRSTOR must refuse.
      std::uint32_t m = g.Mxcsr();
      if (g.Below(8) == 0) m |= ReservedMxcsrBit(g.Below(16));
      std::memcpy(a + 24, &m, 4);
      if (HostQuirks().mxcsr_extra) {
        // The mask field starts at byte 28 of the area, so its third byte is at 30. Only that byte
        // is exempt from the comparison.
        oc.loose_memory = address + 30;  // the mask field's bits 16-23
        oc.loose_memory_size = 1;
      }
      // Clears the opcode and pointer fields of the starting state as well, because FXSAVE writes
      // them to memory from there.
      std::memset(c.fxsave + 6, 0, 18);
    }
  }
  // Leaves 16 bytes of room for the XMM form at any alignment; the MMX form stores 8.
  if (f.traits & kRdiWindow) c.in.gpr[7] = kWindowBase + g.Below(kWindowSize - 16);
  if (!m64) {
    for (auto& r : c.in.gpr) r &= 0xFFFFFFFF;
  }

  std::uint8_t* p = c.code;
  if (f.prefix) *p++ = f.prefix;
  // A register number of 8 or more is split: its high bit goes into REX and its low three bits
  // into ModRM. With reg 9 and rm 2 and no REX.W the prefix is 0x44 and the ModRM byte is 0xC0 | 1
  // << 3 | 2 = 0xCA. A memory operand needs no REX.B, as its base is rBX.
  const unsigned rex = (rexw ? 8 : 0) | ((reg & 8) ? 4 : 0) | ((!mem && (rm & 8)) ? 1 : 0);
  // REX goes between the mandatory prefix and 0F, because the processor ignores it anywhere else.
  // One time in eight a bare 0x40 is added when no bit is needed, which must change nothing. In
  // 32-bit mode the same byte would be an instruction of its own.
  if (m64 && (rex || g.Below(8) == 0)) *p++ = static_cast<std::uint8_t>(0x40 | rex);
  *p++ = 0x0F;
  *p++ = f.op;
  if (f.op == 0x38 || f.op == 0x3A) *p++ = f.op3;
  if (!(f.traits & kNoModrm)) {
    if (mem) {
      *p++ = static_cast<std::uint8_t>(((reg & 7) << 3) | 3);
    } else {
      *p++ = static_cast<std::uint8_t>(0xC0 | ((reg & 7) << 3) | (rm & 7));
    }
  }
  if (f.imm) {
    // Counts around the 8, 16, 32 and 64-bit element widths and beyond them, where a shift turns
    // into zeros or sign bits. Half of the count immediates come from here and the rest are random
    // bytes.
    static constexpr std::uint8_t kCounts[] = {0, 1, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 200, 255};
    *p++ = (f.traits & kCountImm) && g.Below(2) ? kCounts[g.Below(std::size(kCounts))]
                                                : static_cast<std::uint8_t>(g.Bits());
  }
  c.length = static_cast<std::uint8_t>(p - c.code);
  return sc;
}

// RCPPS and RSQRTPS: the processors approximate (relative error at most
// 1.5 * 2^-12, different by vendor); the emulator answers the correctly
// rounded value. Lanes within that bound count as equal: the emulator's
// lane is replaced by the host's before the comparison.
void CompareApprox(const SimdCase& sc, const Result& host, Result& emu) {
  if (!(sc.form->traits & kApprox) || host.outcome != Outcome::kDone) return;
  // The scalar forms approximate lane 0 only. The lanes above it are left to the exact comparison.
  const unsigned lanes = sc.form->prefix == 0xF3 ? 1 : 4;
  for (unsigned i = 0; i < lanes; ++i) {
    float h, e;
    const std::size_t at = kFxXmm0 + 16 * sc.dest + 4 * i;
    std::memcpy(&h, host.fxsave + at, 4);
    std::memcpy(&e, emu.fxsave + at, 4);
    // Both values must be normal, so zeros, infinities, NaNs and denormals have to match exactly.
    // The bound is relative to the emulator's value: for 0.5 it is 0.5 * 1.5 / 4096, about
    // 0.000183.
    if (std::isnormal(h) && std::isnormal(e) && std::fabs(h - e) <= std::fabs(e) * 0x1.8p-12f)
      std::memcpy(emu.fxsave + at, host.fxsave + at, 4);
  }
}


// Where the host cannot run 32-bit code, the 32-bit emulator is checked
// against the host's 64-bit results of the same cases: every matched case
// without a REX prefix (and not an FXSAVE area, whose layout depends on the
// mode) means the same in both modes, with 32-bit registers and addresses.
void CheckCompatibilityMode(const char* name, const std::vector<SimdCase>& cases,
                            const std::vector<Result>& host, const std::vector<std::size_t>& differ) {
  std::vector<bool> bad(cases.size());
  for (std::size_t i : differ) bad[i] = true;
  std::size_t ran = 0, matched = 0;
  std::string first;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i].oc.c;
    if (bad[i] || c.mode != Mode::k64 || (cases[i].form->traits & kFxImage)) continue;
    bool rex = false;
    // Looks at the prefixes only and stops at 0F, because a ModRM or immediate byte could also lie
    // between 0x40 and 0x4F. The prefixes 66, F2 and F3 do not have that high nibble.
    for (int k = 0; k < c.length && c.code[k] != 0x0F; ++k) rex = rex || (c.code[k] & 0xF0) == 0x40;
    if (rex) continue;
    OracleCase oc = cases[i].oc;
    oc.c.mode = Mode::k32;
    for (auto& r : oc.c.in.gpr) r &= 0xFFFFFFFF;
    // The host's 64-bit result is recast as a 32-bit one on a copy: registers 0 to 7 and rip are
    // cut to their low halves, 8 to 15 are cleared and the code selector is replaced. The shared
    // host vector stays unchanged.
    Result h = host[i];
    for (int k = 0; k < 16; ++k) h.out.gpr[k] = k < 8 ? (h.out.gpr[k] & 0xFFFFFFFF) : 0;
    h.out.rip &= 0xFFFFFFFF;
    h.cs = kCs32;
    ++ran;
    Result e = RunOnEmulator(oc.c);
    CompareApprox(cases[i], h, e);
    const std::string d = Compare(oc, h, e);
    if (d.empty()) ++matched;
    else if (first.size() < 4000) first += d + "\n";
  }
  std::printf("oracle %s (%s, 32-bit emulated against the host's 64-bit results): %zu cases ran, %zu matched\n",
              name, VendorName().c_str(), ran, matched);
  EXPECT_EQ(ran, matched) << first;
}

// Runs the forms in every mode the host offers; mismatches are run a second
// time on the host (a disturbed host run must not read as a fault of the
// emulator) and the suite fails with the ones that remain.
void CheckSimd(const char* name, const std::vector<SimdForm>& forms, int per_form, std::uint64_t seed) {
  // The variable replaces the seed of each suite that runs, and base 0 accepts decimal as well as
  // 0x notation, so the seed printed by a failure can be pasted in.
  if (const char* s = std::getenv("PURGIX_ORACLE_SEED")) seed = std::strtoull(s, nullptr, 0);
  Gen g(seed);
  std::vector<Mode> modes = {Mode::k64};
  if (Supports32BitMode()) modes.push_back(Mode::k32);
  std::vector<SimdCase> cases;
  std::size_t skipped = 0;
  for (const SimdForm& f : forms) {
    if (!HostHas(f)) {
      ++skipped;
      continue;
    }
    for (Mode m : modes)
      for (int i = 0; i < per_form; ++i) cases.push_back(Build(f, g, m));
  }
  if (skipped) std::printf("oracle %s: %zu forms of extensions this host lacks not run\n", name, skipped);
  std::vector<Case> plain;
  // Copies the cases in order, so that host[i] answers cases[i]. All lookups below rest on that
  // index. If the batch cannot run, the assertion leaves this function before anything is
  // compared.
  for (const SimdCase& sc : cases) plain.push_back(sc.oc.c);
  std::vector<Result> host;
  std::string err;
  ASSERT_TRUE(RunCases(plain, host, &err)) << err;
  std::vector<std::size_t> differ;
  std::vector<std::size_t> uncompared;  // the host's answer did not come from the instruction
  std::vector<Result> emu(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    emu[i] = RunOnEmulator(cases[i].oc.c);
    CompareApprox(cases[i], host[i], emu[i]);
    if (!Compare(cases[i].oc, host[i], emu[i]).empty()) differ.push_back(i);
  }
  if (!differ.empty()) {
    std::vector<Case> again;
    for (std::size_t i : differ) again.push_back(cases[i].oc.c);
    std::vector<Result> host2;
    ASSERT_TRUE(RunCases(again, host2, &err)) << err;
    std::vector<std::size_t> still;
    for (std::size_t k = 0; k < differ.size(); ++k) {
      const Case& c = cases[differ[k]].oc.c;
      // Runs the emulator again instead of using emu, whose approximate lanes may already have
      // been replaced by those of the first host run and must not be measured against the second.
      Result e = RunOnEmulator(c);
      CompareApprox(cases[differ[k]], host2[k], e);
      if (Compare(cases[differ[k]].oc, host2[k], e).empty()) {
        // Stores the second result, since the outcome counts and CheckCompatibilityMode read host
        // later on.
        host[differ[k]] = host2[k];  // the first host run was disturbed
      } else if (HostUdIsSpurious(c, host2[k], e)) {
        uncompared.push_back(differ[k]);
      } else {
        still.push_back(differ[k]);
      }
    }
    if (!uncompared.empty())
      std::printf("oracle %s: %zu cases not compared: the host raised #UD for an encoding it runs "
                  "with other operands (first: %s)\n",
                  name, uncompared.size(), Describe(cases[uncompared[0]].oc.c).c_str());
    differ = still;
  }
  // Differences the host difference table explains are counted, not failed.
  std::map<const HostDifference*, std::size_t> explained;
  std::vector<std::size_t> unexplained;
  for (std::size_t i : differ) {
    // A row of the host difference table takes the case out of differ, so it counts as matched in
    // the totals and is printed on a line of its own.
    if (const HostDifference* row = ExplainedByHost(cases[i].oc, host[i], emu[i])) ++explained[row];
    else unexplained.push_back(i);
  }
  for (const auto& [row, n] : explained)
    std::printf("oracle %s: %zu cases differ as the host difference table says: %s (%s)\n", name,
                n, row->form, row->follows_model);
  differ = unexplained;
  // The first number counts cases run and the second those matched. Both start at the total; a
  // remaining difference lowers only the second, an uncompared case lowers both. Of 1000 cases
  // with 3 differences and 2 uncompared, 998 ran and 995 matched.
  std::map<Mode, std::pair<std::size_t, std::size_t>> per_mode;
  for (std::size_t i = 0; i < cases.size(); ++i) per_mode[cases[i].oc.c.mode].first++;
  for (std::size_t i = 0; i < cases.size(); ++i) per_mode[cases[i].oc.c.mode].second++;
  for (std::size_t i : differ) per_mode[cases[i].oc.c.mode].second--;
  for (std::size_t i : uncompared) {
    per_mode[cases[i].oc.c.mode].first--;
    per_mode[cases[i].oc.c.mode].second--;
  }
  std::map<std::string, std::size_t> outcomes;
  for (const Result& r : host)
    outcomes[r.outcome == Outcome::kDone ? std::string("completed") : std::string(VectorName(r.vector))]++;
  std::string line;
  for (const auto& [k, n] : outcomes) line += " " + k + " " + std::to_string(n);
  for (const auto& [m, counts] : per_mode)
    std::printf("oracle %s (%s, %s-bit): %zu cases ran, %zu matched\n", name, VendorName().c_str(),
                m == Mode::k64 ? "64" : "32", counts.first, counts.second);
  std::printf("oracle %s: host outcomes:%s\n", name, line.c_str());
  if (modes.size() == 1) {
    // Cases without a usable host answer in 64-bit mode would only fail a second time in the
    // 32-bit check, so they are passed on to be skipped.
    std::vector<std::size_t> left_out = differ;
    left_out.insert(left_out.end(), uncompared.begin(), uncompared.end());
    CheckCompatibilityMode(name, cases, host, left_out);
  }
  if (differ.empty()) return;
  std::map<std::string, int> by_form;
  for (std::size_t i : differ) {
    char key[64];
    const SimdForm& f = *cases[i].form;
    // Many rows share a name, such as the shift groups and SSSE3, so the encoding is part of the
    // key. A row reads like "SSSE3 (66 0F 38 04 /-1)", where -1 means that ModRM.reg is a
    // register.
    std::snprintf(key, sizeof(key), "%s (%02X 0F %02X %02X /%d)", f.name, f.prefix, f.op, f.op3, f.digit);
    by_form[key]++;
  }
  std::string tally, first;
  for (const auto& [k, n] : by_form) tally += "  " + k + ": " + std::to_string(n) + "\n";
  // The first mismatch of each form, with the SSE state it started from.
  std::map<const SimdForm*, bool> shown;
  for (std::size_t i : differ) {
    // The lookup inserts the form before the size is tested, so the 25th distinct form is already
    // too many and at most 24 are printed. This bounds the report when a fault affects a whole
    // table.
    if (shown[cases[i].form] || shown.size() > 24) continue;
    shown[cases[i].form] = true;
    const Case& c = cases[i].oc.c;
    std::uint32_t mxcsr;
    std::memcpy(&mxcsr, c.fxsave + kFxMxcsr, 4);
    char m[32];
    std::snprintf(m, sizeof(m), "%x", mxcsr);
    first += Compare(cases[i].oc, host[i], RunOnEmulator(c)) + "\n    mxcsr " + m + " fsw " +
             Hex(c.fxsave + 2, 2) + "\n";
    for (int x = 0; x < 16; ++x) first += "    xmm" + std::to_string(x) + " " + Hex(c.fxsave + kFxXmm0 + 16 * x, 16) + "\n";
    for (int x = 0; x < 8; ++x) first += "    st" + std::to_string(x) + " " + Hex(c.fxsave + kFxSt0 + 16 * x, 10) + "\n";
    first += "    window " + Hex(c.window, kWindowSize) + "\n";
  }
  ADD_FAILURE() << name << ": " << differ.size() << " of " << cases.size()
                << " cases differ from the host (seed " << seed << ")\nby form:\n" << tally
                << "first mismatches:\n" << first;
}

// Each suite has its own seed and a count per form and mode, so a change to one table does not
// alter the cases of the others.
TEST(OracleSimd, PackedIntegerRowsMatchTheHostProcessor) {
  CheckSimd("simd integer", IntegerForms(), Scaled(160), 0x51D0001);
}

TEST(OracleSimd, FloatingPointRowsMatchTheHostProcessor) {
  CheckSimd("simd float", FloatForms(), Scaled(400), 0x51D0002);
}

TEST(OracleSimd, ComparesAndConversionsMatchTheHostProcessor) {
  CheckSimd("simd compare/convert", CompareConvertForms(), Scaled(500), 0x51D0003);
}

TEST(OracleSimd, Ssse3AndStateRowsMatchTheHostProcessor) {
  CheckSimd("simd ssse3/state", Ssse3AndStateForms(), Scaled(200), 0x51D0004);
}

TEST(OracleSimd, UndefinedEncodingsFaultLikeTheHostProcessor) {
  CheckSimd("simd undefined", UndefinedForms(), Scaled(30), 0x51D0005);
}

}  // namespace
}  // namespace oracle
