// Name tables and the 512-row opcode table of the disassembler.
#include <array>

#include "disasm/dis_internal.h"

// Same order as TDisInstruction::Segment (0 ES .. 5 GS). Each name carries its colon and blank, so
// it can be put straight before an operand.
const char* const DisSegmentPrefixNames[8] = {"ES: ", "CS: ", "SS: ", "DS: ", "FS: ", "GS: ", "S6: ", "S7: "};
// Indexed by operand size in bytes: 2, 4 and 8 have names.
const char* const DisSizeNames[10] = {"", "", "WORD", "", "DWORD", "", "", "", "QWORD", ""};
// Names without a REX prefix, where numbers 4..7 mean the high bytes AH..BH. DisByteReg masks the
// number to three bits before it looks here.
const char* const DisByteRegNames[8] = {"AL", "CL", "DL", "BL", "AH", "CH", "DH", "BH"};
// Any REX prefix turns numbers 4..7 into SPL..DIL, even one with no bits set. DisByteReg therefore
// chooses between the two byte tables by the prefix as well as by the number.
const char* const DisByteRegNamesRex[16] = {"AL",  "CL",  "DL",   "BL",   "SPL",  "BPL",  "SIL",  "DIL",
                                            "R8B", "R9B", "R10B", "R11B", "R12B", "R13B", "R14B", "R15B"};
const char* const DisRegNames16[16] = {"AX",  "CX",  "DX",   "BX",   "SP",   "BP",   "SI",   "DI",
                                       "R8W", "R9W", "R10W", "R11W", "R12W", "R13W", "R14W", "R15W"};
const char* const DisRegNames32[16] = {"EAX", "ECX", "EDX",  "EBX",  "ESP",  "EBP",  "ESI",  "EDI",
                                       "R8D", "R9D", "R10D", "R11D", "R12D", "R13D", "R14D", "R15D"};
const char* const DisRegNames64[16] = {"RAX", "RCX", "RDX", "RBX", "RSP", "RBP", "RSI", "RDI",
                                       "R8",  "R9",  "R10", "R11", "R12", "R13", "R14", "R15"};
// Indexed by size in bytes, so size 4 with number 9 gives R9D. DisRegName checks for the null
// slots and maps sizes of 10 and up to slot 0. Size 1 leads to the REX names, so number 4 is SPL
// here; code that needs AH must go through DisByteReg.
const char* const* const DisRegNamesBySize[10] = {nullptr,       DisByteRegNamesRex, DisRegNames16, nullptr,
                                                  DisRegNames32, nullptr,            nullptr,       nullptr,
                                                  DisRegNames64, nullptr};
const char* const DisSegRegNames[8] = {"ES", "CS", "SS", "DS", "FS", "GS", "S6", "S7"};
// Eight entries only, as REX does not extend the MMX registers; an index has to be cut to three
// bits first.
const char* const DisMmxRegNames[8] = {"MM0", "MM1", "MM2", "MM3", "MM4", "MM5", "MM6", "MM7"};
const char* const DisXmmRegNames[16] = {"XMM0", "XMM1", "XMM2",  "XMM3",  "XMM4",  "XMM5",  "XMM6",  "XMM7",
                                        "XMM8", "XMM9", "XMM10", "XMM11", "XMM12", "XMM13", "XMM14", "XMM15"};

// Index names by scale * 16 + index. Index 4 without REX.X means "no index";
// its slot holds a backspace so the form's "+" before it is rubbed out on a
// terminal.
#define DIS_IDX(r, s)                                                                                      \
  r "AX" s, r "CX" s, r "DX" s, r "BX" s, "\b", r "BP" s, r "SI" s, r "DI" s
#define DIS_IDX32(s) DIS_IDX("E", s), "R8D" s, "R9D" s, "R10D" s, "R11D" s, "R12D" s, "R13D" s, "R14D" s, "R15D" s
#define DIS_IDX64(s) DIS_IDX("R", s), "R8" s, "R9" s, "R10" s, "R11" s, "R12" s, "R13" s, "R14" s, "R15" s
// Scale is the raw two-bit SIB field, not the factor. Scale 2 with index 0 is slot 32, "EAX*4";
// scale 3 with index 9 is slot 57, "R9D*8". The order of the four blocks must follow the field.
const char* const DisSibIndexNames32[64] = {DIS_IDX32(""), DIS_IDX32("*2"), DIS_IDX32("*4"), DIS_IDX32("*8")};
const char* const DisSibIndexNames64[64] = {DIS_IDX64(""), DIS_IDX64("*2"), DIS_IDX64("*4"), DIS_IDX64("*8")};
#undef DIS_IDX
#undef DIS_IDX32
#undef DIS_IDX64

// 16-bit forms; mod 0 has no number (rm 6 is the absolute address) and is
// the same in both halves.
#define DIS_M16_0 {"[BX+SI]", "[BX+DI]", "[BP+SI]", "[BP+DI]", "[SI]", "[DI]", "[%04hX]", "[BX]"}
// Adjacent literals join at compile time, so n has to be a string literal with its own sign: "[SI"
// "+%02hX" "]" becomes "[SI+%02hX]". Unlike in mod 0, rm 6 is a BP base here.
#define DIS_M16(n)                                                                                        \
  {"[BX+SI" n "]", "[BX+DI" n "]", "[BP+SI" n "]", "[BP+DI" n "]", "[SI" n "]", "[DI" n "]", "[BP" n "]", \
   "[BX" n "]"}
// A displacement of -10h with mod 1 and rm 0 takes sign 1 and the magnitude 10h, and
// TDisWriter::Form prints "[BX+SI-10]". Passing the negative number itself would print its two's
// complement after the minus.
const char* const DisMem16Forms[2][3][8] = {{DIS_M16_0, DIS_M16("+%02hX"), DIS_M16("+%04hX")},
                                            {DIS_M16_0, DIS_M16("-%02hX"), DIS_M16("-%04hX")}};
#undef DIS_M16_0
#undef DIS_M16

// 32- and 64-bit forms without SIB: rm 4 and 12 take the SIB path, rm 5
// and 13 of mod 0 are the RIP-relative or absolute address.
#define DIS_M32(n)                                                                                        \
  {"[EAX" n "]", "[ECX" n "]", "[EDX" n "]", "[EBX" n "]", nullptr, "[EBP" n "]", "[ESI" n "]",         \
   "[EDI" n "]", "[R8D" n "]", "[R9D" n "]", "[R10D" n "]", "[R11D" n "]", nullptr, "[R13D" n "]",       \
   "[R14D" n "]", "[R15D" n "]"}
// In mod 0, rm 5 and 13 hold an address in place of EBP and R13D. The width 8 is a minimum: with
// I64 the number is not cut, so a larger value prints more digits.
#define DIS_M32_0                                                                                         \
  {"[EAX]", "[ECX]", "[EDX]", "[EBX]", nullptr, "[%08I64X]", "[ESI]", "[EDI]", "[R8D]", "[R9D]", "[R10D]", \
   "[R11D]", nullptr, "[%08I64X]", "[R14D]", "[R15D]"}
// The second index is mod 0..2; mod 3 names a register and must not reach this table. Mod 1 with
// rm 5 and displacement 8 prints "[EBP+08]". A null entry must not be handed to TDisWriter::Form,
// which reads the string without a check.
const char* const DisMem32Forms[2][3][16] = {{DIS_M32_0, DIS_M32("+%02I64X"), DIS_M32("+%08I64X")},
                                             {DIS_M32_0, DIS_M32("-%02I64X"), DIS_M32("-%08I64X")}};
#define DIS_M64(n)                                                                                        \
  {"[RAX" n "]", "[RCX" n "]", "[RDX" n "]", "[RBX" n "]", nullptr, "[RBP" n "]", "[RSI" n "]",         \
   "[RDI" n "]", "[R8" n "]", "[R9" n "]", "[R10" n "]", "[R11" n "]", nullptr, "[R13" n "]",           \
   "[R14" n "]", "[R15" n "]"}
// Addresses are padded to 16 digits here, against 8 in the 32-bit forms.
#define DIS_M64_0                                                                                         \
  {"[RAX]", "[RCX]", "[RDX]", "[RBX]", nullptr, "[%016I64X]", "[RSI]", "[RDI]", "[R8]", "[R9]", "[R10]",  \
   "[R11]", nullptr, "[%016I64X]", "[R14]", "[R15]"}
const char* const DisMem64Forms[2][3][16] = {{DIS_M64_0, DIS_M64("+%02I64X"), DIS_M64("+%08I64X")},
                                             {DIS_M64_0, DIS_M64("-%02I64X"), DIS_M64("-%08I64X")}};
#undef DIS_M32
#undef DIS_M32_0
#undef DIS_M64
#undef DIS_M64_0

// SIB forms: base register and index name ("%s+%s"), or the index name
// after a base 5 ("%s" alone with mod 0, where no base register is added).
#define DIS_SIB(s)                                                                                        \
  {{"[%s+%s]", "[%s+%s" s "%02lX]", "[%s+%s" s "%08lX]"},                                               \
   {"[%s" s "%08lX]", "[EBP+%s" s "%02lX]", "[EBP+%s" s "%08lX]"},                                       \
   {"[%s" s "%08lX]", "[R13D+%s" s "%02lX]", "[R13D+%s" s "%08lX]"},                                     \
   {"[%s" s "%08lX]", "[RBP+%s" s "%02lX]", "[RBP+%s" s "%08lX]"},                                       \
   {"[%s" s "%08lX]", "[R13+%s" s "%02lX]", "[R13+%s" s "%08lX]"}}
const char* const DisSibForms[2][5][3] = {DIS_SIB("+"), DIS_SIB("-")};
#undef DIS_SIB

// For the ALU rows the same order follows from opcode bits 3..5: row 2B gives 5, SUB, and row 3D
// gives 7, CMP.
const char* const DisGroup1Names[8] = {"ADD", "OR", "ADC", "SBB", "AND", "SUB", "XOR", "CMP"};
const char* const DisGroup2Names[8] = {"ROL", "ROR", "RCL", "RCR", "SHL", "SHR", "SAL", "SAR"};
const char* const DisGroup3Names[8] = {"", "", "NOT", "NEG", "MUL", "IMUL", "DIV", "IDIV"};
const char* const DisGroup5Names[8] = {"INC", "DEC", "CALL", "", "JMP", "JMPF", "PUSH", "???"};
const char* const DisGroup6Names[8] = {"SLDT", "STR", "LLDT", "LTR", "VERR", "VERW", "???", "???"};
const char* const DisGroup7Names[8] = {"SGDT", "SIDT", "LGDT", "LIDT", "SMSW", "???", "LMSW", "INVLPG"};
// Only reg 4..7 is defined for 0F BA; the lower half prints as unknown.
const char* const DisGroup8Names[8] = {"???", "???", "???", "???", "BT", "BTS", "BTR", "BTC"};
// Four entries, so reg must be checked to be 0..3 before the lookup.
const char* const DisPrefetchNames[4] = {"PREFETCHNTA", "PREFETCHT0", "PREFETCHT1", "PREFETCHT2"};

namespace {

// Both ends are inclusive, and a single row repeats its number. Sixteen bits are needed because
// row numbers run up to 1FF.
struct TRange {
  uint16_t First, Last;
};
// Added to the byte after 0F, so X + 0xAF is row 1AF, IMUL.
constexpr uint16_t X = 0x100;  // two-byte rows

// Rows whose opcode is followed by a ModRM byte. DisFmt_X87 depends on D8..DF being listed, since
// it takes reg and rm from that byte. The range up to X + 0x76 stops short of 0F 77, EMMS, which
// has no operands.
constexpr TRange kModRm[] = {
    {0x00, 0x03}, {0x08, 0x0B}, {0x10, 0x13}, {0x18, 0x1B}, {0x20, 0x23}, {0x28, 0x2B}, {0x30, 0x33},
    {0x38, 0x3B}, {0x62, 0x63}, {0x69, 0x69}, {0x6B, 0x6B}, {0x80, 0x8F}, {0xC0, 0xC1}, {0xC4, 0xC7},
    {0xD0, 0xD3}, {0xD8, 0xDF}, {0xF6, 0xF7}, {0xFE, 0xFF},
    {X + 0x00, X + 0x03}, {X + 0x0D, X + 0x0D}, {X + 0x0F, X + 0x1F}, {X + 0x28, X + 0x2F},
    {X + 0x38, X + 0x38}, {X + 0x3A, X + 0x3A}, {X + 0x40, X + 0x76},
    // VMREAD and VMWRITE take a ModRM byte on every processor that knows
    // them, and their formatter names both of its operands.
    {X + 0x78, X + 0x79},
    {X + 0x7C, X + 0x7F}, {X + 0x90, X + 0x9F}, {X + 0xA3, X + 0xA5}, {X + 0xAB, X + 0xB7},
    {X + 0xB9, X + 0xC7}, {X + 0xD0, X + 0xFE}};
// Rows whose immediate or relative offset is signed and narrower than what it applies to. With row
// 83 the byte FF stands for -1, and with row EB it jumps back by one from the next instruction.
constexpr TRange kSignExt[] = {{0x05, 0x05}, {0x0D, 0x0D}, {0x15, 0x15}, {0x1D, 0x1D}, {0x25, 0x25},
                               {0x2D, 0x2D}, {0x35, 0x35}, {0x3D, 0x3D}, {0x68, 0x6B}, {0x70, 0x7F},
                               {0x81, 0x81}, {0x83, 0x83}, {0xA9, 0xA9}, {0xE0, 0xE3}, {0xE8, 0xE9},
                               {0xEB, 0xEB}, {0xF7, 0xF7}, {X + 0x80, X + 0x8F}};
// Rows where 66, F2 or F3 can select another instruction instead of modifying this one: 0F 58 is
// ADDPS bare, ADDPD with 66, ADDSD with F2 and ADDSS with F3.
constexpr TRange kMandatory[] = {{X + 0x10, X + 0x17}, {X + 0x28, X + 0x2F}, {X + 0x38, X + 0x38},
                                 {X + 0x3A, X + 0x3A}, {X + 0x50, X + 0x7F}, {X + 0xC2, X + 0xC6},
                                 {X + 0xD0, X + 0xFF}};
// Operand-size and lockable rows: carried for the processor's table, not
// read by the decoder. Row 8E is marked as an operand-size row as well.
constexpr TRange kOpSize[] = {
    {0x01, 0x01}, {0x03, 0x03}, {0x05, 0x05}, {0x09, 0x09}, {0x0B, 0x0B}, {0x0D, 0x0D}, {0x11, 0x11},
    {0x13, 0x13}, {0x15, 0x15}, {0x19, 0x19}, {0x1B, 0x1B}, {0x1D, 0x1D}, {0x21, 0x21}, {0x23, 0x23},
    {0x25, 0x25}, {0x29, 0x29}, {0x2B, 0x2B}, {0x2D, 0x2D}, {0x31, 0x31}, {0x33, 0x33}, {0x35, 0x35},
    {0x39, 0x39}, {0x3B, 0x3B}, {0x3D, 0x3D}, {0x62, 0x62}, {0x69, 0x69}, {0x6B, 0x6B}, {0x6D, 0x6D},
    {0x6F, 0x6F}, {0x81, 0x81}, {0x83, 0x83}, {0x85, 0x85}, {0x87, 0x87}, {0x89, 0x89}, {0x8B, 0x8E},
    {0x90, 0x99}, {0xA1, 0xA1}, {0xA3, 0xA3}, {0xA5, 0xA5}, {0xA7, 0xA7}, {0xA9, 0xA9}, {0xAB, 0xAB},
    {0xAD, 0xAD}, {0xAF, 0xAF}, {0xC1, 0xC1}, {0xC7, 0xC7}, {0xCA, 0xCB}, {0xCF, 0xCF}, {0xD1, 0xD1},
    {0xD3, 0xD3}, {0xD9, 0xD9}, {0xDD, 0xDD}, {0xF7, 0xF7}, {0xFF, 0xFF}, {X + 0x02, X + 0x03},
    {X + 0x40, X + 0x4F}, {X + 0xA3, X + 0xA5}, {X + 0xAB, X + 0xAD}, {X + 0xAF, X + 0xAF},
    {X + 0xB1, X + 0xB1}, {X + 0xB3, X + 0xB3}, {X + 0xB6, X + 0xB7}, {X + 0xBA, X + 0xBF},
    {X + 0xC1, X + 0xC1}, {X + 0xC7, X + 0xCF}};
// A third opcode byte follows these two. Both also stand in kModRm and kMandatory, and only 3A has
// an immediate byte in kImm.
constexpr TRange kEscape3[] = {{X + 0x38, X + 0x38}, {X + 0x3A, X + 0x3A}};
constexpr TRange kLockable[] = {{0x00, 0x01}, {0x08, 0x09}, {0x10, 0x11}, {0x18, 0x19}, {0x20, 0x21},
                                {0x28, 0x29}, {0x30, 0x31}, {0x80, 0x83}, {0x86, 0x87}, {0xF6, 0xF7},
                                {0xFE, 0xFF}, {X + 0x20, X + 0x20}, {X + 0x22, X + 0x22}, {X + 0xAB, X + 0xAB},
                                {X + 0xB0, X + 0xB1}, {X + 0xB3, X + 0xB3}, {X + 0xBA, X + 0xBB},
                                {X + 0xC0, X + 0xC1}, {X + 0xC7, X + 0xC7}};

// Inclusive like TRange; Kind holds a TDisImmKind value.
struct TImmRange {
  uint16_t First, Last;
  uint8_t Kind;
};
// Ranges must not overlap, because BuildTable assigns the kind and a later entry would replace an
// earlier one. Rows not listed keep DIS_IMM_NONE. C8 (ENTER) has a kind of its own for a word
// followed by a byte, and B8..BF for an immediate that grows to 64 bits with REX.W. F6 and F7 need
// theirs because only the TEST forms of that group carry an immediate, which the row alone cannot
// tell.
constexpr TImmRange kImm[] = {
    {0x04, 0x04, 1}, {0x0C, 0x0C, 1}, {0x14, 0x14, 1}, {0x1C, 0x1C, 1}, {0x24, 0x24, 1},
    {0x2C, 0x2C, 1}, {0x34, 0x34, 1}, {0x3C, 0x3C, 1}, {0x6A, 0x6B, 1}, {0x70, 0x80, 1},
    {0x82, 0x83, 1}, {0xA8, 0xA8, 1}, {0xB0, 0xB7, 1}, {0xC0, 0xC1, 1}, {0xC6, 0xC6, 1},
    {0xCD, 0xCD, 1}, {0xD4, 0xD5, 1}, {0xE0, 0xE7, 1}, {0xEB, 0xEB, 1},
    {X + 0x0F, X + 0x0F, 1}, {X + 0x20, X + 0x24, 1}, {X + 0x26, X + 0x26, 1}, {X + 0x3A, X + 0x3A, 1},
    {X + 0x70, X + 0x73, 1}, {X + 0xA4, X + 0xA4, 1}, {X + 0xAC, X + 0xAC, 1}, {X + 0xBA, X + 0xBA, 1},
    {X + 0xC2, X + 0xC2, 1}, {X + 0xC4, X + 0xC6, 1},
    {0xC2, 0xC2, 2}, {0xCA, 0xCA, 2}, {0xC8, 0xC8, 3},
    {0x05, 0x05, 5}, {0x0D, 0x0D, 5}, {0x15, 0x15, 5}, {0x1D, 0x1D, 5}, {0x25, 0x25, 5},
    {0x2D, 0x2D, 5}, {0x35, 0x35, 5}, {0x3D, 0x3D, 5}, {0x68, 0x69, 5}, {0x81, 0x81, 5},
    {0xA9, 0xA9, 5}, {0xC7, 0xC7, 5}, {0xE8, 0xE9, 5}, {X + 0x80, X + 0x8F, 5},
    {0x9A, 0x9A, 6}, {0xEA, 0xEA, 6}, {0xA0, 0xA3, 7}, {0xB8, 0xBF, 8}, {0xF6, 0xF6, 9}, {0xF7, 0xF7, 10}};

// Flags are or-ed in, so a row may appear in several lists and the order of the calls does not
// matter. N is deduced from the array, so a list can grow without a count to update.
template <size_t N>
constexpr void Mark(std::array<TDisOpcodeRow, 512>& t, const TRange (&ranges)[N], uint8_t flag) {
  // A range reaching past row 1FF would index outside the array, which stops the constant
  // evaluation and so the build.
  for (const TRange& r : ranges)
    for (unsigned i = r.First; i <= r.Last; ++i) t[i].Flags |= flag;
}

// Segment overrides, operand and address size, LOCK and the two repeats. The REX bytes 40..4F are
// left out because outside 64-bit mode they are INC and DEC.
constexpr bool IsPrefixRow(unsigned i) {
  return i == 0x26 || i == 0x2E || i == 0x36 || i == 0x3E || (i >= 0x64 && i <= 0x67) || i == 0xF0 ||
         i == 0xF2 || i == 0xF3;
}

// Tests run from the special ranges to the general ones, and each half of the table ends in a
// catch-all, so only prefix rows come out null.
constexpr TDisFormatter RowFormatter(unsigned i) {
  if (i < 0x100) {
    // A null formatter means the byte is not an instruction of its own; calling through such a row
    // would crash.
    if (IsPrefixRow(i)) return nullptr;
    // Only relative targets belong here. The far forms 9A and EA hold a full selector and offset
    // and fall through to DisFmt_OneByte.
    if ((i >= 0x70 && i <= 0x7F) || (i >= 0xE0 && i <= 0xE3) || i == 0xE8 || i == 0xE9 || i == 0xEB)
      return DisFmt_Branch;
    // B0..B7, the byte-sized moves, are not included and go to DisFmt_OneByte.
    if (i >= 0xB8 && i <= 0xBF) return DisFmt_MovImm;
    if (i >= 0xD8 && i <= 0xDF) return DisFmt_X87;
    return DisFmt_OneByte;
  }
  // Back to the byte after 0F, so row 180 is tested as 80, the first near Jcc.
  unsigned b = i - 0x100;
  if (b >= 0x80 && b <= 0x8F) return DisFmt_Branch;
  // 78 and 79 are cut out of the 50..7F block because VMREAD and VMWRITE work on general
  // registers; they reach DisFmt_TwoByte, as do C3 and C7 between the SIMD rows.
  if (b == 0x0F || (b >= 0x10 && b <= 0x17) || (b >= 0x28 && b <= 0x2F) || b == 0x38 || b == 0x3A ||
      (b >= 0x50 && b <= 0x7F && b != 0x78 && b != 0x79) || b == 0xC2 || (b >= 0xC4 && b <= 0xC6) ||
      b >= 0xD0)
    return DisFmt_Simd;
  return DisFmt_TwoByte;
}

// The empty braces zero every row first, which Mark needs for its or-ing and which leaves ImmKind
// at DIS_IMM_NONE by default.
constexpr std::array<TDisOpcodeRow, 512> BuildTable() {
  std::array<TDisOpcodeRow, 512> t{};
  for (unsigned i = 0; i < 512; ++i) t[i].Formatter = RowFormatter(i);
  Mark(t, kModRm, DIS_OPF_MODRM);
  Mark(t, kSignExt, DIS_OPF_SIGNEXT);
  Mark(t, kMandatory, DIS_OPF_MANDATORY);
  Mark(t, kOpSize, DIS_OPF_OPSIZE);
  Mark(t, kEscape3, DIS_OPF_ESCAPE3);
  Mark(t, kLockable, DIS_OPF_LOCKABLE);
  // Plain assignment, unlike the flags: a row has exactly one immediate kind.
  for (const TImmRange& r : kImm)
    for (unsigned i = r.First; i <= r.Last; ++i) t[i].ImmKind = r.Kind;
  return t;
}

// Being constexpr, the table is worked out entirely at compile time. DisOpcodeTable copies
// constants from it and so is ready before any dynamic initializer runs.
constexpr std::array<TDisOpcodeRow, 512> kTable = BuildTable();

}  // namespace

// Copied out of the constexpr build so the table keeps its C array type.
const TDisOpcodeRow DisOpcodeTable[512] = {
#define R(i) kTable[i]
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
#define R64(i) R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192), R64(256), R64(320), R64(384), R64(448)
#undef R64
#undef R8
#undef R
};
