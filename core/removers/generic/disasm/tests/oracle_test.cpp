// Independent oracle: at every byte offset of real code (the code sections of
// programs built by the mingw-w64 cross compilers, of the mingw-w64 run-time
// DLLs those compilers install, and of the host's own shared libraries) this
// disassembler and zydis must agree on the instruction: its length,
// immediate size and displacement size, and then its text: the mnemonic and
// every operand (registers, immediates, branch targets, far pointers, memory
// operands with base, index, scale, displacement, segment and size word).
//
// What is left out, or read under another name, is written down below as
// fixed lists, each with its reason. One class is taken from the opcode
// tables instead: an opcode the processor holds undefined and this
// disassembler reads without a ModRM byte, where the oracle knows a later
// instruction with one. A row the processor defines is compared, whatever
// the two tables say of it.
#include <Zydis/Zydis.h>
#include <capstone/capstone.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cpu/cpu_internal.h"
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

// ---------------------------------------------------------------------------
// The fixed lists.

// Offsets not compared at all.
enum TClass {
  kCompared,
  kOracleInvalid,  // the oracle refuses the bytes (invalid opcode, in this mode, with this LOCK, ...)
  kVexEvexXop,     // C4/C5/62/8F escapes, read here as LES/LDS/BOUND/POP
  kNoModRmRow,     // undefined here, read without ModRM; a later instruction with one (NoModRmHere)
  kSse4a,          // 66/F2 0F 78/79 (EXTRQ/INSERTQ) with their two extra immediates
  kTruncated,      // runs past the end of the code given
  kClassCount
};
constexpr const char* kClassNames[kClassCount] = {"compared", "oracle-invalid", "VEX/EVEX/XOP", "undefined, no ModRM",
                                                   "SSE4a 0F 78/79", "truncated"};

// The opcode row `row` is undefined in the processor's table and this
// disassembler reads it without a ModRM byte or an immediate (its length is
// the opcode's), where the oracle decodes a later instruction with a ModRM
// byte (`oracleModRm`): such as F3 0F B8 (POPCNT) and 0F FF (UD0) while the
// processor has neither. A row the processor defines is compared.
bool NoModRmHere(unsigned row, bool oracleModRm) {
  return oracleModRm && CpuOpcodeTable[row].Handler == CpuOp_Invalid &&
         !(DisOpcodeTable[row].Flags & DIS_OPF_MODRM) && DisOpcodeTable[row].ImmKind == DIS_IMM_NONE;
}

// Rows whose ModRM byte arrives here as a one-byte immediate: the moves to
// and from control, debug and test registers.
constexpr bool ModRmIsImmediate(unsigned row) { return (row >= 0x120 && row <= 0x124) || row == 0x126; }

// Instruction-set extensions newer than this disassembler's coverage (the
// integer set, x87, MMX, 3DNow!, SSE to SSE3, SSSE3, VMX, SVM): at such an
// offset the length is compared, the text is not, since the bytes read here
// as the older instruction they extend (F3 0F BC TZCNT as BSF, F3 0F 1E FA
// ENDBR64 as a hint NOP, 66 0F 38 xx SSE4.1 as "???", ...).
constexpr ZydisISAExt kNewerExtensions[] = {
    ZYDIS_ISA_EXT_ADOX_ADCX, ZYDIS_ISA_EXT_AES,         ZYDIS_ISA_EXT_AMD_INVLPGB, ZYDIS_ISA_EXT_BMI1,
    ZYDIS_ISA_EXT_BMI2,      ZYDIS_ISA_EXT_CET,         ZYDIS_ISA_EXT_CLDEMOTE,    ZYDIS_ISA_EXT_CLFLUSHOPT,
    ZYDIS_ISA_EXT_CLWB,      ZYDIS_ISA_EXT_CLZERO,      ZYDIS_ISA_EXT_ENQCMD,      ZYDIS_ISA_EXT_HRESET,
    ZYDIS_ISA_EXT_INVPCID,   ZYDIS_ISA_EXT_KEYLOCKER,   ZYDIS_ISA_EXT_KEYLOCKER_WIDE,
    ZYDIS_ISA_EXT_LZCNT,     ZYDIS_ISA_EXT_MCOMMIT,     ZYDIS_ISA_EXT_MONITORX,    ZYDIS_ISA_EXT_MOVBE,
    ZYDIS_ISA_EXT_MOVDIR,    ZYDIS_ISA_EXT_MPX,         ZYDIS_ISA_EXT_PCLMULQDQ,   ZYDIS_ISA_EXT_PCONFIG,
    ZYDIS_ISA_EXT_PKU,       ZYDIS_ISA_EXT_PREFETCHWT1, ZYDIS_ISA_EXT_PT,          ZYDIS_ISA_EXT_RDPID,
    ZYDIS_ISA_EXT_RDPRU,     ZYDIS_ISA_EXT_RDRAND,      ZYDIS_ISA_EXT_RDSEED,      ZYDIS_ISA_EXT_RDWRFSGS,
    ZYDIS_ISA_EXT_RTM,       ZYDIS_ISA_EXT_SERIALIZE,   ZYDIS_ISA_EXT_SGX,         ZYDIS_ISA_EXT_SGX_ENCLV,
    ZYDIS_ISA_EXT_SHA,       ZYDIS_ISA_EXT_SMAP,        ZYDIS_ISA_EXT_SMX,         ZYDIS_ISA_EXT_SNP,
    ZYDIS_ISA_EXT_SSE4,      ZYDIS_ISA_EXT_SSE4A,       ZYDIS_ISA_EXT_TDX,         ZYDIS_ISA_EXT_TSX_LDTRK,
    ZYDIS_ISA_EXT_UINTR,     ZYDIS_ISA_EXT_VMFUNC,      ZYDIS_ISA_EXT_WAITPKG,     ZYDIS_ISA_EXT_XSAVE,
    ZYDIS_ISA_EXT_XSAVEC,    ZYDIS_ISA_EXT_XSAVEOPT,    ZYDIS_ISA_EXT_XSAVES,
};

// Mnemonics written here otherwise than the oracle writes them, and the
// forms whose operands are shown otherwise.
enum TRule : uint8_t {
  kSynonym,    // another name for the same instruction; operands compared
  kNoSize,     // operands compared, the size word not
  kNameOnly,   // the operands are shown here in another form (or not at all)
};
struct TForm {
  const char* Ours;
  const char* Oracle;  // zydis' mnemonic, upper case
  TRule Rule;
};
constexpr TForm kForms[] = {
    // Condition names: Intel's first spelling here, zydis' second.
    {"JAE", "JNB", kSynonym}, {"JE", "JZ", kSynonym}, {"JNE", "JNZ", kSynonym}, {"JA", "JNBE", kSynonym},
    {"JGE", "JNL", kSynonym}, {"JG", "JNLE", kSynonym},
    {"CMOVAE", "CMOVNB", kSynonym}, {"CMOVE", "CMOVZ", kSynonym}, {"CMOVNE", "CMOVNZ", kSynonym},
    {"CMOVA", "CMOVNBE", kSynonym}, {"CMOVGE", "CMOVNL", kSynonym}, {"CMOVG", "CMOVNLE", kSynonym},
    {"SETAE", "SETNB", kSynonym}, {"SETE", "SETZ", kSynonym}, {"SETNE", "SETNZ", kSynonym},
    {"SETA", "SETNBE", kSynonym}, {"SETGE", "SETNL", kSynonym}, {"SETG", "SETNLE", kSynonym},
    // Stack-size and address-size suffixes written into the name here.
    {"RETW", "RET", kSynonym}, {"RETD", "RET", kSynonym}, {"RETQ", "RET", kSynonym},
    {"RETFW", "RET", kSynonym}, {"RETFD", "RET", kSynonym}, {"RETFQ", "RET", kSynonym},
    {"LEAVEW", "LEAVE", kSynonym}, {"LEAVED", "LEAVE", kSynonym}, {"LEAVEQ", "LEAVE", kSynonym},
    {"ENTERW", "ENTER", kSynonym}, {"ENTERD", "ENTER", kSynonym}, {"ENTERQ", "ENTER", kSynonym},
    {"PUSHFW", "PUSHF", kSynonym}, {"POPFW", "POPF", kSynonym}, {"IRETW", "IRET", kSynonym},
    {"LOOPW", "LOOP", kSynonym}, {"LOOPD", "LOOP", kSynonym}, {"LOOPQ", "LOOP", kSynonym},
    {"LOOPEW", "LOOPE", kSynonym}, {"LOOPED", "LOOPE", kSynonym}, {"LOOPEQ", "LOOPE", kSynonym},
    {"LOOPNEW", "LOOPNE", kSynonym}, {"LOOPNED", "LOOPNE", kSynonym}, {"LOOPNEQ", "LOOPNE", kSynonym},
    // Other names for the same instruction.
    {"ICEBP", "INT1", kSynonym}, {"WAIT", "FWAIT", kSynonym}, {"SAL", "SHL", kSynonym},
    {"FCMOVA", "FCMOVNBE", kSynonym}, {"MOVD", "MOVQ", kSynonym},  // MOVD with REX.W
    {"PFRCPIT1", "PFCPIT1", kSynonym},                                 // the oracle's spelling
    {"FNENI", "FENI8087_NOP", kSynonym}, {"FNDISI", "FDISI8087_NOP", kSynonym},
    {"FNSETPM", "FSETPM287_NOP", kSynonym}, {"FSTP", "FSTPNCE", kSynonym},  // D9 D8+i
    // 0F B9 (UD1) is an undefined row here.
    {"???", "UD1", kNameOnly},
    // The SVM instructions are fixed words here; the oracle shows rAX.
    {"VMRUN", "VMRUN", kNameOnly}, {"VMLOAD", "VMLOAD", kNameOnly}, {"VMSAVE", "VMSAVE", kNameOnly},
    {"INVLPGA", "INVLPGA", kNameOnly}, {"SKINIT", "SKINIT", kNameOnly},
    // Far indirect transfers: a DWORD/QWORD word here, a far pointer there.
    {"CALLFW", "CALL", kNoSize}, {"CALLFD", "CALL", kNoSize}, {"CALLFQ", "CALL", kNoSize},
    {"JMPF", "JMP", kNoSize},
    // The undocumented x87 aliases carry their own names here.
    {"FCOM2", "FCOM", kSynonym}, {"FCOMP3", "FCOMP", kSynonym}, {"FCOMP5", "FCOMP", kSynonym},
    {"FXCH4", "FXCH", kSynonym}, {"FXCH7", "FXCH", kSynonym}, {"FSTP8", "FSTP", kSynonym},
    {"FSTP9", "FSTP", kSynonym},
    // 0F 0D is one PREFETCH here whatever ModRM.reg says.
    {"PREFETCH", "PREFETCHW", kSynonym},
};

// Rows printed here without the operands the oracle shows: the string and
// table instructions (their implicit operands) and the hint NOPs 0F 18 to
// 0F 1F (their memory operand). Their names are still compared.
constexpr bool OperandsNotPrinted(unsigned row) {
  return (row >= 0x6C && row <= 0x6F) || (row >= 0xA4 && row <= 0xA7) || (row >= 0xAA && row <= 0xAF) ||
         row == 0xD7 || (row >= 0x118 && row <= 0x11F);
}

// Rows whose register operands are named here at another width than the
// processor reads (the register itself is compared): 8E names its source at
// the operand size, LAR and LSL name a 16-bit source, MOVSXD names a 32-bit
// source also with 66, and 41 90 is written whole as "XCHG    R8, RAX".
constexpr unsigned kRegisterWidthRows[] = {0x8E, 0x102, 0x103, 0x63, 0x90};

// The last of 66, F2 and F3 chooses the variant here (F3 66 0F 10 is
// MOVUPD, F3 66 90 is NOP); processors let F2 or F3 win over a later 66.
// The text of such bytes is not compared.
bool SixtySixAfterRep(const TDisInstruction& ins) {
  bool rep = false, sixtySixLast = false;
  for (unsigned i = 0; i < ins.PrefixCount; ++i) {
    const uint8_t b = ins.Bytes[i];
    if (b == 0xF2 || b == 0xF3) {
      rep = true;
      sixtySixLast = false;
    } else if (b == 0x66) {
      sixtySixLast = true;
    }
  }
  return rep && sixtySixLast;
}

// ---------------------------------------------------------------------------
// Operands in one normal form, from either side.

struct TOperand {
  enum TKind : uint8_t { kReg, kMem, kImm, kFar } Kind = kReg;
  std::string Reg;             // kReg: upper-case name ("ST0" for ST(0))
  std::string Base, Index;     // kMem: upper-case names, empty when absent
  unsigned Scale = 0;          // kMem: 0 without index
  uint64_t Disp = 0;           // kMem: displacement or absolute address; kImm: value; kFar: offset
  unsigned DispDigits = 0;     // kMem: digits of the displacement written here
  unsigned SizeBits = 0;       // kMem: size word in bits (0: none written)
  unsigned Digits = 0;         // kImm: digits written here
  bool Relative = false;       // kImm: a branch target
  unsigned WidthBits = 0;      // kImm: the width the immediate is extended to (0: not extended)
  bool Implicit = false;       // kImm: not encoded (the 1 of D0-D3)
  uint16_t Selector = 0;       // kFar
};

std::string Upper(const char* s) {
  std::string r = s ? s : "";
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return r;
}

bool IsHex(const std::string& s) {
  if (s.empty() || s.size() > 16) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(' '), e = s.find_last_not_of(' ');
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// "[EBP+ESI*4-08]", "[00401000]", "[EAX+\b]": the terms in order.
bool ParseMemory(const std::string& s, TOperand* op) {
  if (s.size() < 3 || s.front() != '[' || s.back() != ']') return false;
  op->Kind = TOperand::kMem;
  std::string body = s.substr(1, s.size() - 2);
  size_t i = 0;
  bool negative = false;
  while (i <= body.size()) {
    size_t j = body.find_first_of("+-", i);
    std::string term = body.substr(i, j == std::string::npos ? std::string::npos : j - i);
    if (term == "\b") {
      // no index
    } else if (IsHex(term)) {
      uint64_t v = std::stoull(term, nullptr, 16);
      op->Disp = negative ? 0 - v : v;
      op->DispDigits = static_cast<unsigned>(term.size());
    } else if (size_t star = term.find('*'); star != std::string::npos) {
      op->Index = term.substr(0, star);
      op->Scale = static_cast<unsigned>(std::stoul(term.substr(star + 1)));
    } else if (!term.empty() && op->Base.empty()) {
      op->Base = term;
    } else if (!term.empty() && op->Index.empty()) {
      op->Index = term;
      op->Scale = 1;
    } else {
      return false;
    }
    if (j == std::string::npos) break;
    negative = body[j] == '-';
    i = j + 1;
  }
  return true;
}

bool ParseOperand(std::string s, TOperand* op) {
  static const struct {
    const char* Word;
    unsigned Bits;
  } kSizes[] = {{"BYTE PTR ", 8}, {"WORD PTR ", 16}, {"DWORD PTR ", 32}, {"QWORD PTR ", 64}, {"TBYTE PTR ", 80}};
  unsigned bits = 0;
  for (const auto& z : kSizes)
    if (s.rfind(z.Word, 0) == 0) {
      bits = z.Bits;
      s = s.substr(std::strlen(z.Word));
      break;
    }
  if (!bits && s.rfind("MEM", 0) == 0) {  // x87 environment and state images, "MEM28 PTR"
    size_t ptr = s.find(" PTR ");
    if (ptr == std::string::npos) return false;
    bits = static_cast<unsigned>(std::stoul(s.substr(3, ptr - 3))) * 8;
    s = s.substr(ptr + 5);
  }
  if (!s.empty() && s.front() == '[') {
    if (!ParseMemory(s, op)) return false;
    op->SizeBits = bits;
    return true;
  }
  if (bits) return false;
  if (s.size() > 4 && s.rfind("ST(", 0) == 0 && s.back() == ')') {
    op->Kind = TOperand::kReg;
    op->Reg = "ST" + s.substr(3, s.size() - 4);
    return true;
  }
  if (size_t colon = s.find(':'); colon != std::string::npos) {
    if (!IsHex(s.substr(0, colon)) || !IsHex(s.substr(colon + 1))) return false;
    op->Kind = TOperand::kFar;
    op->Selector = static_cast<uint16_t>(std::stoul(s.substr(0, colon), nullptr, 16));
    op->Disp = std::stoull(s.substr(colon + 1), nullptr, 16);
    return true;
  }
  if (IsHex(s)) {
    op->Kind = TOperand::kImm;
    op->Disp = std::stoull(s, nullptr, 16);
    op->Digits = static_cast<unsigned>(s.size());
    return true;
  }
  if (s.empty()) return false;
  op->Kind = TOperand::kReg;
  op->Reg = s;
  return true;
}

struct TParsed {
  std::string Mnemonic;
  std::vector<TOperand> Operands;
  bool Ok = true;
};

TParsed ParseOurs(const char* text) {
  TParsed p;
  std::string t = text;
  for (const char* suffix : {" ;Intel", " ;0", " ;1"})
    if (t.size() > std::strlen(suffix) && t.compare(t.size() - std::strlen(suffix), std::string::npos, suffix) == 0)
      t.resize(t.size() - std::strlen(suffix));
  size_t sp = t.find(' ');
  p.Mnemonic = t.substr(0, sp);
  if (sp == std::string::npos) return p;
  std::string rest = Trim(t.substr(sp));
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = rest.find(',', i);
    TOperand op;
    if (!ParseOperand(Trim(rest.substr(i, j == std::string::npos ? std::string::npos : j - i)), &op)) p.Ok = false;
    p.Operands.push_back(op);
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return p;
}

std::string RegisterName(ZydisRegister r) {
  return r == ZYDIS_REGISTER_NONE ? std::string() : Upper(ZydisRegisterGetString(r));
}

// The oracle's visible operands in the same form; the memory operand's
// segment goes to *segment.
TParsed ParseOracle(const ZydisDecodedInstruction& zi, const ZydisDecodedOperand* ops, uint64_t address,
                    ZydisRegister* segment, bool* addressOnly) {
  TParsed p;
  p.Mnemonic = Upper(ZydisMnemonicGetString(zi.mnemonic));
  for (unsigned i = 0; i < zi.operand_count_visible; ++i) {
    const ZydisDecodedOperand& z = ops[i];
    TOperand op;
    switch (z.type) {
      case ZYDIS_OPERAND_TYPE_REGISTER:
        op.Kind = TOperand::kReg;
        op.Reg = RegisterName(z.reg.value);
        break;
      case ZYDIS_OPERAND_TYPE_MEMORY: {
        op.Kind = TOperand::kMem;
        *segment = z.mem.segment;
        *addressOnly = z.mem.type == ZYDIS_MEMOP_TYPE_AGEN;
        if (z.mem.base == ZYDIS_REGISTER_RIP || z.mem.base == ZYDIS_REGISTER_EIP) {
          ZyanU64 abs = 0;
          ZydisCalcAbsoluteAddress(&zi, &z, address, &abs);
          op.Disp = abs;
        } else {
          op.Base = RegisterName(z.mem.base);
          op.Disp = static_cast<uint64_t>(z.mem.disp.value);
        }
        op.Index = RegisterName(z.mem.index);
        op.Scale = op.Index.empty() ? 0 : z.mem.scale;
        op.SizeBits = z.size;
        break;
      }
      case ZYDIS_OPERAND_TYPE_POINTER:
        op.Kind = TOperand::kFar;
        op.Selector = z.ptr.segment;
        op.Disp = z.ptr.offset;
        break;
      case ZYDIS_OPERAND_TYPE_IMMEDIATE:
        op.Kind = TOperand::kImm;
        op.SizeBits = z.size;
        op.WidthBits = z.imm.is_signed ? zi.operand_width : 0;
        op.Implicit = z.visibility != ZYDIS_OPERAND_VISIBILITY_EXPLICIT;
        if (z.imm.is_relative) {
          ZyanU64 abs = 0;
          ZydisCalcAbsoluteAddress(&zi, &z, address, &abs);
          op.Disp = abs;
          op.Relative = true;
        } else {
          op.Disp = z.imm.value.u;
        }
        break;
      default:
        p.Ok = false;
        break;
    }
    p.Operands.push_back(op);
  }
  return p;
}

uint64_t Mask(unsigned bits) { return bits >= 64 ? ~0ull : (1ull << bits) - 1; }

// An index of scale 1 without a base reads here as a base: the text of
// [EAX*1+disp] is "[EAX+disp]".
void FoldLoneIndex(TOperand& op) {
  if (op.Kind == TOperand::kMem && op.Base.empty() && !op.Index.empty() && op.Scale == 1) {
    op.Base = op.Index;
    op.Index.clear();
    op.Scale = 0;
  }
}

// The 64-bit register of a general register name ("EAX", "AX" -> "RAX").
std::string RegisterFamily(const std::string& r) {
  static const char* const k16[] = {"AX", "CX", "DX", "BX", "SP", "BP", "SI", "DI"};
  for (const char* n : k16)
    if (r == n || r == std::string("E") + n) return std::string("R") + n;
  if (r.size() > 1 && r[0] == 'R' && (r.back() == 'D' || r.back() == 'W') &&
      std::isdigit(static_cast<unsigned char>(r[1])))
    return r.substr(0, r.size() - 1);
  return r;
}

// Empty when the operands agree, else what differs.
std::string CompareOperand(const TOperand& o, const TOperand& z, unsigned addressBits, bool sizes, bool anyWidth) {
  if (o.Kind != z.Kind) return "operand kind";
  switch (o.Kind) {
    case TOperand::kReg:
      if (anyWidth && RegisterFamily(o.Reg) == RegisterFamily(z.Reg)) return "";
      return o.Reg == z.Reg ? "" : "register " + o.Reg + "/" + z.Reg;
    case TOperand::kImm:
      // Immediates are written here zero-padded to their width; compare the
      // oracle's value at that width.
      if (o.Disp != (z.Disp & Mask(o.Digits * 4))) return "immediate";
      // Written at the width it has once extended, or as encoded.
      if (!z.Relative && !z.Implicit && o.Digits * 4 != z.SizeBits && o.Digits * 4 != z.WidthBits)
        return "immediate width " + std::to_string(o.Digits * 4) + "/" + std::to_string(z.SizeBits);
      return "";
    case TOperand::kFar:
      return o.Selector == z.Selector && o.Disp == z.Disp ? "" : "far pointer";
    case TOperand::kMem:
      if (o.Base != z.Base) return "base " + o.Base + "/" + z.Base;
      if (o.Index != z.Index) return "index " + o.Index + "/" + z.Index;
      if (o.Scale != z.Scale) return "scale";
      // Displacements with a base are written as 32-bit numbers at most,
      // and so is the bare SIB address of 64-bit code (sign-extended there).
      if (const uint64_t m = Mask(std::min(addressBits, std::max(32u, o.DispDigits * 4)));
          (o.Disp & m) != (z.Disp & m))
        return "displacement";
      if (sizes && o.SizeBits && o.SizeBits != z.SizeBits)
        return "size " + std::to_string(o.SizeBits) + "/" + std::to_string(z.SizeBits);
      return "";
  }
  return "";
}

// ---------------------------------------------------------------------------

struct TTally {
  size_t Count[kClassCount] = {};
  size_t CapstoneAgreed = 0;
  size_t TextCompared = 0;       // mnemonic and operands compared
  size_t TextNewerExtension = 0;  // length only: kNewerExtensions
  size_t TextDeliberate = 0;     // compared under a kForms rule
  size_t TextLastPrefix = 0;     // not compared: SixtySixAfterRep
  std::vector<std::string> Mismatches;
  std::map<std::string, size_t> MismatchKinds;  // by what differs, for the report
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

void AddMismatch(TTally& t, const std::string& kind, const std::string& line) {
  if (t.MismatchKinds[kind]++ < 3) t.Mismatches.push_back(line);
}

// The rule for a pair of mnemonics, or null. Asked for every instruction
// compared, so the table is indexed once.
const TForm* FindForm(const std::string& ours, const std::string& oracle) {
  static const std::map<std::pair<std::string, std::string>, const TForm*> index = [] {
    std::map<std::pair<std::string, std::string>, const TForm*> m;
    for (const TForm& f : kForms) m.emplace(std::make_pair(std::string(f.Ours), std::string(f.Oracle)), &f);
    return m;
  }();
  const auto it = index.find({ours, oracle});
  return it == index.end() ? nullptr : it->second;
}

bool IsNewerExtension(ZydisISAExt ext) {
  return std::find(std::begin(kNewerExtensions), std::end(kNewerExtensions), ext) != std::end(kNewerExtensions);
}

void CompareText(const TDisInstruction& ins, unsigned row, const ZydisDecoder& zd, ZydisDecoderContext& ctx,
                 const ZydisDecodedInstruction& zi, const char* what, const uint8_t* p, TTally& t) {
  if (IsNewerExtension(zi.meta.isa_ext)) {
    ++t.TextNewerExtension;
    return;
  }
  if (SixtySixAfterRep(ins)) {
    ++t.TextLastPrefix;
    return;
  }
  ZydisDecodedOperand zops[ZYDIS_MAX_OPERAND_COUNT];
  if (!ZYAN_SUCCESS(ZydisDecoderDecodeOperands(&zd, &ctx, &zi, zops, zi.operand_count))) {
    AddMismatch(t, "oracle operands", std::string(what) + ": oracle could not decode the operands");
    return;
  }
  ZydisRegister zseg = ZYDIS_REGISTER_NONE;
  bool zagen = false;
  TParsed ours = ParseOurs(ins.Text);
  TParsed oracle = ParseOracle(zi, zops, ins.InstructionAddress, &zseg, &zagen);
  // The case as a report shows it, made only for a mismatch.
  auto line = [&] { return std::string(what) + ": " + HexBytes(p, ins.Length) + "\"" + ins.Text + "\""; };
  if (!ours.Ok || !oracle.Ok) {
    AddMismatch(t, "unreadable text " + ours.Mnemonic, line());
    return;
  }
  TRule rule = kSynonym;
  if (ours.Mnemonic != oracle.Mnemonic || FindForm(ours.Mnemonic, oracle.Mnemonic)) {
    const TForm* f = FindForm(ours.Mnemonic, oracle.Mnemonic);
    if (!f) {
      AddMismatch(t, "mnemonic " + ours.Mnemonic + "/" + oracle.Mnemonic, line() + " oracle " + oracle.Mnemonic);
      return;
    }
    rule = f->Rule;
    ++t.TextDeliberate;
  }
  ++t.TextCompared;
  if (rule == kNameOnly || OperandsNotPrinted(row)) return;
  for (TOperand& o : ours.Operands) FoldLoneIndex(o);
  for (TOperand& o : oracle.Operands) FoldLoneIndex(o);
  // x87 register forms: ST(0) is written by one side and left implicit by
  // the other ("FLD     ST(0), ST(6)" against "fld st6").
  if (row >= 0xD8 && row <= 0xDF && ours.Operands.size() != oracle.Operands.size()) {
    TParsed& longer = ours.Operands.size() > oracle.Operands.size() ? ours : oracle;
    auto st0 = std::find_if(longer.Operands.begin(), longer.Operands.end(),
                            [](const TOperand& o) { return o.Kind == TOperand::kReg && o.Reg == "ST0"; });
    if (st0 != longer.Operands.end()) longer.Operands.erase(st0);
  }
  if (ours.Operands.size() != oracle.Operands.size()) {
    AddMismatch(t, "operand count " + ours.Mnemonic, line() + " oracle has " + std::to_string(oracle.Operands.size()));
    return;
  }
  const unsigned addressBits = zi.address_width;
  for (size_t i = 0; i < ours.Operands.size(); ++i) {
    const bool anyWidth =
        std::find(std::begin(kRegisterWidthRows), std::end(kRegisterWidthRows), row) != std::end(kRegisterWidthRows);
    std::string d = CompareOperand(ours.Operands[i], oracle.Operands[i], addressBits, rule != kNoSize, anyWidth);
    if (!d.empty()) {
      AddMismatch(t, d + " " + ours.Mnemonic, line() + " operand " + std::to_string(i + 1) + ": " + d);
      return;
    }
    if (ours.Operands[i].Kind == TOperand::kMem && !zagen) {
      // The segment the operand is read through, default or overridden.
      static const ZydisRegister kSegs[6] = {ZYDIS_REGISTER_ES, ZYDIS_REGISTER_CS, ZYDIS_REGISTER_SS,
                                             ZYDIS_REGISTER_DS, ZYDIS_REGISTER_FS, ZYDIS_REGISTER_GS};
      if (ins.Segment < 6 && zseg != kSegs[ins.Segment]) {
        AddMismatch(t, "segment " + ours.Mnemonic, line() + " segment " + std::to_string(ins.Segment) + "/" +
                                                       RegisterName(zseg));
        return;
      }
    }
  }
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
    ZydisDecoderContext ctx;
    ZyanStatus zs = ZydisDecoderDecodeInstruction(&zd, &ctx, p, left, &zi);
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
      AddMismatch(t, "status", std::string(what) + ": status " + std::to_string(st) + " at " + HexBytes(p, zi.length));
      continue;
    }
    // The row from the bytes themselves.
    const unsigned pc = ins.PrefixCount;
    const unsigned op = ins.Bytes[pc];
    const unsigned row = op == 0x0F ? 0x100 + ins.Bytes[pc + 1] : op;
    if (NoModRmHere(row, zi.attributes & ZYDIS_ATTRIB_HAS_MODRM)) {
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
    const bool oracleModRm = zi.attributes & ZYDIS_ATTRIB_HAS_MODRM;
    const bool oracleSib = zi.attributes & ZYDIS_ATTRIB_HAS_SIB;
    unsigned modrmLen = (oracleModRm ? 1 : 0) + (oracleSib ? 1 : 0);
    if (row == 0x10F) zImm += 1;  // the 3DNow! suffix byte is this decoder's immediate
    if (ModRmIsImmediate(row) && oracleModRm) {
      zImm += 1;
      modrmLen = 0;
    }
    // Displacement size from the record: what is left after prefixes,
    // opcode, ModRM, SIB and immediate.
    const unsigned opLen = op != 0x0F ? 1 : (ins.Bytes[pc + 1] == 0x38 || ins.Bytes[pc + 1] == 0x3A) ? 3 : 2;
    const int ourDisp = int(ins.Length) - int(pc) - int(opLen) - int(modrmLen) - int(ins.ImmSize);
    if (ins.Length != zi.length || ins.ImmSize != zImm || ourDisp != int(zDisp)) {
      char line[200];
      std::snprintf(line, sizeof line, "%s: %s len %u/%u imm %u/%u disp %d/%u (%s)", what,
                    HexBytes(p, zi.length > ins.Length ? zi.length : ins.Length).c_str(), ins.Length, zi.length,
                    ins.ImmSize, zImm, ourDisp, zDisp, ins.Text);
      AddMismatch(t, "length", line);
      continue;
    }
    ++t.Count[kCompared];
    const uint8_t* cp = p;
    size_t cleft = left;
    uint64_t caddr = code.Address + off;
    if (cs_disasm_iter(cs, &cp, &cleft, &caddr, ci) && ci->size == ins.Length) ++t.CapstoneAgreed;
    CompareText(ins, row, zd, ctx, zi, what, p, t);
  }
  cs_free(ci, 1);
  cs_close(&cs);
}

void Report(const std::string& what, const TTally& t) {
  std::printf("[ oracle   ] %s: %zu offsets agreed in length with zydis (capstone agreed on %zu); text compared at %zu "
              "(%zu under a listed form), newer extensions (length only) %zu, 66 after F2/F3 (length only) %zu",
              what.c_str(), t.Count[kCompared], t.CapstoneAgreed, t.TextCompared, t.TextDeliberate,
              t.TextNewerExtension, t.TextLastPrefix);
  for (int c = 1; c < kClassCount; ++c) std::printf("; %s %zu", kClassNames[c], t.Count[c]);
  std::printf("; stride %zu\n", kStride);
  for (const auto& [kind, count] : t.MismatchKinds) std::printf("  %zu mismatches: %s\n", count, kind.c_str());
  for (size_t i = 0; i < t.Mismatches.size() && i < 60; ++i) std::printf("  mismatch %s\n", t.Mismatches[i].c_str());
}

size_t MismatchCount(const TTally& t) {
  size_t n = 0;
  for (const auto& [kind, count] : t.MismatchKinds) n += count;
  return n;
}

// Up to `limit` bytes of a code section, as `windows` evenly spaced pieces,
// so a large library is sampled over its whole length.
std::vector<TCode> Sample(const TCode& code, size_t limit, size_t windows) {
  if (code.Bytes.size() <= limit) return {code};
  std::vector<TCode> out;
  const size_t piece = limit / windows;
  const size_t step = (code.Bytes.size() - piece) / (windows - 1);
  for (size_t w = 0; w < windows; ++w) {
    TCode c;
    const size_t at = w * step;
    c.Bytes.assign(code.Bytes.begin() + static_cast<std::ptrdiff_t>(at),
                   code.Bytes.begin() + static_cast<std::ptrdiff_t>(at + piece));
    c.Address = code.Address + at;
    out.push_back(std::move(c));
  }
  return out;
}

// Checks a PE file's code sections; false when it is no PE image.
bool CheckPe(const std::string& path, const std::string& name, size_t limit, TTally& t, size_t* compared) {
  std::vector<uint8_t> f = ReadFileBytes(path);
  std::vector<TCode> code;
  const unsigned bits = code_sections::PeCodeSections(f, &code);
  if (!bits || code.empty()) return false;
  const uint8_t mode = bits == 64 ? DIS_MODE_64 : DIS_MODE_32;
  for (const TCode& c : code)
    for (const TCode& piece : Sample(c, limit, 4)) CheckCode(piece, mode, name.c_str(), t);
  *compared = t.TextCompared;
  return true;
}

#ifdef PURGIX_DISASM_PE_DIR
TEST(DisOracle, MingwProgramsAgreeWithZydisAtEveryOffset) {
  const char* names[] = {"x64_o2", "x64_o3_ssse3", "x86_o2", "x86_o3_sse3"};
  for (const char* name : names) {
    std::string path = std::string(PURGIX_DISASM_PE_DIR) + "/" + name + ".exe";
    TTally t;
    size_t compared = 0;
    ASSERT_TRUE(CheckPe(path, name, ~size_t{0}, t, &compared))
        << "missing " << path << " (the mingw-w64 cross compilers build it; run scripts/setup.sh)";
    Report(name, t);
    EXPECT_EQ(MismatchCount(t), 0u) << "offsets disagree in " << name;
    EXPECT_GT(compared, 10000u / kStride) << name;
  }
}
#else
TEST(DisOracle, MingwProgramsAgreeWithZydisAtEveryOffset) {
  FAIL() << "the PE samples were not configured: the mingw-w64 cross compilers are missing (run scripts/setup.sh)";
}
#endif

// The run-time DLLs the mingw-w64 compilers install (C++, Fortran, Ada,
// OpenMP, quad maths, threads, ...), x86 and x64: code written by other
// people's compilers and hands, including hand-written assembly.
TEST(DisOracle, MingwRuntimeDllsAgreeWithZydisAtEveryOffset) {
  namespace fs = std::filesystem;
  std::vector<std::string> dlls;
  for (const char* triple : {"x86_64-w64-mingw32", "i686-w64-mingw32"}) {
    std::vector<fs::path> roots = {fs::path("/usr") / triple / "lib"};
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path("/usr/lib/gcc") / triple, ec)) roots.push_back(e.path());
    for (const fs::path& root : roots) {
      for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec))
        if (it->is_regular_file() && it->path().extension() == ".dll") dlls.push_back(it->path().string());
    }
  }
  std::sort(dlls.begin(), dlls.end());
  ASSERT_GE(dlls.size(), 8u) << "the mingw-w64 run-time DLLs are missing (run scripts/setup.sh)";
  // Every DLL, at most 256 KB of each code section (four windows spread
  // over it), so the run stays short.
  size_t total = 0;
  for (const std::string& path : dlls) {
    TTally t;
    size_t compared = 0;
    const std::string name = std::string(path.find("x86_64-w64") != std::string::npos ? "x64 " : "x86 ") +
                             fs::path(path).filename().string();
    ASSERT_TRUE(CheckPe(path, name, 256 * 1024, t, &compared)) << path;
    Report(name, t);
    EXPECT_EQ(MismatchCount(t), 0u) << "offsets disagree in " << path;
    total += compared;
  }
  EXPECT_GT(total, 1000000u / kStride);
}

TEST(DisOracle, HostLibraryTextAgreesWithZydisInAllThreeModes) {
  const std::string path = code_sections::HostLibcPath();
  ASSERT_FALSE(path.empty()) << "no C library mapped";
  TCode text;
  ASSERT_TRUE(code_sections::ElfTextSection(ReadFileBytes(path), &text)) << path;
  // A 32- or 16-bit reading of x64 code is arbitrary code of that width: it
  // still has one right length and one right text at every offset. Half a
  // megabyte keeps the test quick.
  if (text.Bytes.size() > 512 * 1024) text.Bytes.resize(512 * 1024);
  for (uint8_t mode : {DIS_MODE_64, DIS_MODE_32, DIS_MODE_16}) {
    TTally t;
    const char* what = mode == DIS_MODE_64   ? "libc .text as x64"
                       : mode == DIS_MODE_32 ? "libc .text as x86"
                                             : "libc .text as 16-bit";
    CheckCode(text, mode, what, t);
    Report(what, t);
    EXPECT_EQ(MismatchCount(t), 0u) << "offsets disagree (" << what << ")";
    EXPECT_GT(t.TextCompared, 100000u / kStride);
  }
}

TEST(DisOracle, OtherHostLibrariesAgreeWithZydis) {
  size_t libraries = 0;
  for (const char* fragment : {"libstdc++.so", "libm.so", "libgcc_s.so"}) {
    const std::string path = code_sections::HostLibraryPath(fragment);
    if (path.empty()) continue;
    TCode text;
    ASSERT_TRUE(code_sections::ElfTextSection(ReadFileBytes(path), &text)) << path;
    TTally t;
    for (const TCode& piece : Sample(text, 256 * 1024, 4)) CheckCode(piece, DIS_MODE_64, fragment, t);
    Report(path, t);
    EXPECT_EQ(MismatchCount(t), 0u) << "offsets disagree in " << path;
    ++libraries;
  }
  // The test program itself runs on the C++ library.
  EXPECT_GE(libraries, 1u);
}

}  // namespace
