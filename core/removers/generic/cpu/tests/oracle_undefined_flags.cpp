// Flags that the architecture leaves undefined, per instruction. The host and
// the emulator may disagree on these bits and both be right, so the oracle
// masks them; every other flag must match exactly.
#include "cpu/tests/oracle/oracle.h"

namespace oracle {
namespace {

using host_cpu::kFlagAF;
using host_cpu::kFlagCF;
using host_cpu::kFlagOF;
using host_cpu::kFlagPF;
using host_cpu::kFlagSF;
using host_cpu::kFlagZF;

enum class Rule : std::uint8_t {
  kLogic,        // AF
  kMultiply,     // SF ZF AF PF
  kDivide,       // CF OF SF ZF AF PF
  kShift,        // count 0: nothing; else AF, and OF unless the count is 1
  kShiftOut,     // as kShift, and CF once the count reaches the operand's width
  kRotate,       // count 0: nothing; else OF unless the count is 1
  kDoubleShift,  // as kShift; a 16-bit count above 16 leaves result and flags undefined
  kDecimal,      // OF
  kAscii,        // OF SF ZF PF
  kAsciiMulDiv,  // OF AF CF
  kBitTest,      // OF SF AF PF
};

struct Row {
  std::uint16_t first, last;  // opcode index range (0x100 + b for 0F b)
  std::int8_t digit;          // ModRM.reg, or -1 for every form
  Rule rule;
};

constexpr Row kRows[] = {
    {0x08, 0x0D, -1, Rule::kLogic},         // OR, all six forms: AF undefined
    {0x20, 0x25, -1, Rule::kLogic},         // AND: AF undefined
    {0x30, 0x35, -1, Rule::kLogic},         // XOR: AF undefined
    {0x84, 0x85, -1, Rule::kLogic},         // TEST Eb/Ev,G: AF undefined
    {0xA8, 0xA9, -1, Rule::kLogic},         // TEST AL/eAX,imm: AF undefined
    {0x80, 0x83, 1, Rule::kLogic},          // group 1 OR
    {0x80, 0x83, 4, Rule::kLogic},          // group 1 AND
    {0x80, 0x83, 6, Rule::kLogic},          // group 1 XOR
    {0xF6, 0xF7, 0, Rule::kLogic},          // group 3 TEST
    {0xF6, 0xF7, 1, Rule::kLogic},          // group 3 TEST (alias)
    {0x69, 0x69, -1, Rule::kMultiply},      // IMUL Gv,Ev,Iz: SF ZF AF PF undefined
    {0x6B, 0x6B, -1, Rule::kMultiply},      // IMUL Gv,Ev,Ib
    {0x1AF, 0x1AF, -1, Rule::kMultiply},    // IMUL Gv,Ev
    {0xF6, 0xF7, 4, Rule::kMultiply},       // MUL
    {0xF6, 0xF7, 5, Rule::kMultiply},       // IMUL one operand
    {0xF6, 0xF7, 6, Rule::kDivide},         // DIV: all six status flags undefined
    {0xF6, 0xF7, 7, Rule::kDivide},         // IDIV
    {0xC0, 0xC1, 0, Rule::kRotate},         // ROL by imm8: OF only for count 1
    {0xC0, 0xC1, 1, Rule::kRotate},         // ROR
    {0xC0, 0xC1, 2, Rule::kRotate},         // RCL
    {0xC0, 0xC1, 3, Rule::kRotate},         // RCR
    {0xD0, 0xD3, 0, Rule::kRotate},         // ROL by 1 / by CL
    {0xD0, 0xD3, 1, Rule::kRotate},         // ROR
    {0xD0, 0xD3, 2, Rule::kRotate},         // RCL
    {0xD0, 0xD3, 3, Rule::kRotate},         // RCR
    {0xC0, 0xC1, 4, Rule::kShiftOut},       // SHL by imm8: AF; OF only for count 1; CF for count >= width
    {0xC0, 0xC1, 5, Rule::kShiftOut},       // SHR
    {0xC0, 0xC1, 6, Rule::kShiftOut},       // SAL (alias of SHL)
    {0xC0, 0xC1, 7, Rule::kShift},          // SAR
    {0xD0, 0xD3, 4, Rule::kShiftOut},       // SHL by 1 / by CL
    {0xD0, 0xD3, 5, Rule::kShiftOut},       // SHR
    {0xD0, 0xD3, 6, Rule::kShiftOut},       // SAL
    {0xD0, 0xD3, 7, Rule::kShift},          // SAR
    {0x1A4, 0x1A5, -1, Rule::kDoubleShift}, // SHLD
    {0x1AC, 0x1AD, -1, Rule::kDoubleShift}, // SHRD
    {0x27, 0x27, -1, Rule::kDecimal},       // DAA: OF undefined
    {0x2F, 0x2F, -1, Rule::kDecimal},       // DAS: OF undefined
    {0x37, 0x37, -1, Rule::kAscii},         // AAA: OF SF ZF PF undefined
    {0x3F, 0x3F, -1, Rule::kAscii},         // AAS: OF SF ZF PF undefined
    {0xD4, 0xD5, -1, Rule::kAsciiMulDiv},   // AAM, AAD: OF AF CF undefined
    {0x1A3, 0x1A3, -1, Rule::kBitTest},     // BT: OF SF AF PF undefined
    {0x1AB, 0x1AB, -1, Rule::kBitTest},     // BTS
    {0x1B3, 0x1B3, -1, Rule::kBitTest},     // BTR
    {0x1BB, 0x1BB, -1, Rule::kBitTest},     // BTC
    {0x1BA, 0x1BA, -1, Rule::kBitTest},     // group 8 BT/BTS/BTR/BTC by imm8
};

}  // namespace

std::uint64_t UndefinedFlags(unsigned opcode, unsigned digit, unsigned count, unsigned size,
                             bool* skip) {
  *skip = false;
  std::uint64_t mask = 0;
  const unsigned masked = count & (size == 8 ? 0x3F : 0x1F);
  for (const Row& r : kRows) {
    if (opcode < r.first || opcode > r.last) continue;
    if (r.digit >= 0 && static_cast<unsigned>(r.digit) != digit) continue;
    switch (r.rule) {
      case Rule::kLogic:
        mask |= kFlagAF;
        break;
      case Rule::kMultiply:
        mask |= kFlagSF | kFlagZF | kFlagAF | kFlagPF;
        break;
      case Rule::kDivide:
        mask |= kFlagCF | kFlagOF | kFlagSF | kFlagZF | kFlagAF | kFlagPF;
        break;
      case Rule::kShift:
        if (masked != 0) mask |= kFlagAF | (masked != 1 ? kFlagOF : 0);
        break;
      case Rule::kShiftOut:
        if (masked != 0) mask |= kFlagAF | (masked != 1 ? kFlagOF : 0);
        if (masked >= 8 * size) mask |= kFlagCF;
        break;
      case Rule::kRotate:
        if (masked != 0 && masked != 1) mask |= kFlagOF;
        break;
      case Rule::kDoubleShift:
        if (size == 2 && masked > 16) *skip = true;
        if (masked != 0) mask |= kFlagAF | (masked != 1 ? kFlagOF : 0);
        break;
      case Rule::kDecimal:
        mask |= kFlagOF;
        break;
      case Rule::kAscii:
        mask |= kFlagOF | kFlagSF | kFlagZF | kFlagPF;
        break;
      case Rule::kAsciiMulDiv:
        mask |= kFlagOF | kFlagAF | kFlagCF;
        break;
      case Rule::kBitTest:
        mask |= kFlagOF | kFlagSF | kFlagAF | kFlagPF;
        break;
    }
  }
  return mask;
}

}  // namespace oracle
