// Formatters of the one-byte rows (other than x87, branches and MOV r, imm).
#include "disasm/dis_internal.h"

namespace {

// Sizes other than 2 and 4 fall through to RAX, so byte forms must not come here; the callers
// write AL themselves.
const char* Acc(unsigned size) { return size == 2 ? "AX" : size == 4 ? "EAX" : "RAX"; }
// Same fall-through as Acc: any size other than 2 and 4 selects the 64-bit text.
const char* BySize(unsigned size, const char* w, const char* d, const char* q) {
  return size == 2 ? w : size == 4 ? d : q;
}

// Fixed texts indexed by opcode; empty where the row has operands.
struct TFixed {
  uint8_t Op;
  const char* Text;
};
// Entries here win over every later branch of DisFmt_OneByte, because that method consults the
// table first. Adding an opcode makes any range test or case for it unreachable.
constexpr TFixed kFixed[] = {
    {0x06, "PUSH    ES"}, {0x07, "POP     ES"}, {0x0E, "PUSH    CS"}, {0x0F, "POP     CS"},
    {0x16, "PUSH    SS"}, {0x17, "POP     SS"}, {0x1E, "PUSH    DS"}, {0x1F, "POP     DS"},
    {0x27, "DAA"}, {0x2F, "DAS"}, {0x37, "AAA"}, {0x3F, "AAS"}, {0x9B, "WAIT"}, {0x9E, "SAHF"},
    {0x9F, "LAHF"}, {0xA4, "MOVSB"}, {0xA6, "CMPSB"}, {0xAA, "STOSB"}, {0xAC, "LODSB"}, {0xAE, "SCASB"},
    {0xCC, "INT3"}, {0xCE, "INTO"}, {0xD6, "SALC"}, {0xD7, "XLAT"}, {0xF1, "ICEBP"}, {0xF4, "HLT"},
    {0xF5, "CMC"}, {0xF8, "CLC"}, {0xF9, "STC"}, {0xFA, "CLI"}, {0xFB, "STI"}, {0xFC, "CLD"},
    {0xFD, "STD"}};

struct TFixedTable {
  const char* Text[256];
};
// Spreads the sparse list over 256 slots at compile time, so the lookup is a single index. Value
// initialisation leaves unlisted slots null, which the caller reads as "not a fixed row"; if an
// opcode were listed twice, the later entry would win.
constexpr TFixedTable BuildFixed() {
  TFixedTable t{};
  for (const TFixed& f : kFixed) t.Text[f.Op] = f.Text;
  return t;
}
constexpr TFixedTable kFixedText = BuildFixed();

// Rows whose name follows the operand size 2/4/8.
struct TSized {
  uint8_t Op;
  const char* Names[3];
};
// The three names stand in the order 16, 32, 64 bits that BySize expects.
constexpr TSized kSized[] = {{0x98, {"CBW", "CWDE", "CDQE"}},     {0x99, {"CWD", "CDQ", "CQO"}},
                             {0xA5, {"MOVSW", "MOVSD", "MOVSQ"}}, {0xA7, {"CMPSW", "CMPSD", "CMPSQ"}},
                             {0xAB, {"STOSW", "STOSD", "STOSQ"}}, {0xAD, {"LODSW", "LODSD", "LODSQ"}},
                             {0xAF, {"SCASW", "SCASD", "SCASQ"}}, {0xCB, {"RETFW", "RETFD", "RETFQ"}},
                             {0xCF, {"IRETW", "IRETD", "IRETQ"}}};

// Memory operand with a size word, or the register without one.
TDisWriter& SizedE(TDisWriter& w, const TDisInstruction& ins, unsigned size) {
  if (DisIsMem(ins)) {
    // DisSizeNames is indexed by the byte count itself, so size 8 reads element 8. Size 1 is
    // spelled out here and does not go through that table.
    w.S(size == 1 ? "BYTE" : DisSizeNames[size]).S(" PTR ").S(ins.OperandText);
  } else {
    w.S(size == 1 ? DisByteReg(ins, ins.ModRmRm) : DisRegName(size, ins.ModRmRm));
  }
  // The caller's own writer comes back, so an immediate or shift count can be chained on before
  // Done.
  return w;
}

// Writes a direct far CALL or JMP. The immediate packs the offset in its low part and the selector
// directly above it: a wide 0x001B00401000 splits into selector 001B and offset 00401000, a 16-bit
// 0x12345678 into selector 1234 and offset 5678.
uint32_t FarTransfer(TDisEnv& env, TDisInstruction& ins, const char* text) {
  const bool wide = DisPlainSize(ins) != 2;
  const uint64_t offset = wide ? ins.Immediate & 0xFFFFFFFFu : ins.Immediate & 0xFFFF;
  const uint16_t selector = static_cast<uint16_t>(ins.Immediate >> (wide ? 32 : 16));
  TDisWriter w = DisText(ins);
  w.S(text);
  uint64_t base = 0;
  // The conditions run in order: symbols must be wanted, then the selector's base must load (0
  // means success), and only then is the linear address base + offset looked up. If any step
  // fails, the numeric selector:offset form below is written instead.
  if (ins.LookupSymbol && env.Source.LoadDescriptorBase(selector, &base) == 0 &&
      DisLookup(env, ins, base + offset))
    return w.S(ins.OperandText).Done();
  w.H4(selector).C(':');
  if (wide) w.H8(offset); else w.H4(offset);
  return w.Done();
}

uint32_t Moffs(TDisEnv& env, TDisInstruction& ins) {
  const unsigned row = env.Row;
  // Bit 0 of the opcode is the width bit: A0 and A2 move AL, A1 and A3 the accumulator of the
  // operand size.
  const char* acc = row & 1 ? Acc(ins.OperandSize) : "AL";
  uint64_t address = ins.Immediate;
  TDisWriter w = DisText(ins);
  w.S("MOV     ");
  // The lookup needs the linear address, so the segment base is added here, while the bracketed
  // form below prints the bare offset. It runs once, before the operand order is decided, and its
  // result steers the lambda.
  const bool named = DisLookup(env, ins, env.Source.SegmentBase(ins.Segment) + address);
  auto mem = [&]() -> TDisWriter& {
    if (named) return w.S(ins.OperandText);
    // The digit count follows the address size rather than the operand size: a 2-byte offset gets
    // 4 digits, a 4-byte one 8, anything else 16.
    return w.C('[').Hex(address, ins.ImmSize == 2 ? 4 : ins.ImmSize == 4 ? 8 : 16).C(']');
  };
  // A0 and A1 load the accumulator, so it comes first; A2 and A3 store it, so memory comes first.
  if (row <= 0xA1) {
    w.S(acc).S(", ");
    mem();
  } else {
    mem().S(", ").S(acc);
  }
  return w.Done();
}

}  // namespace

uint32_t DisFmt_Invalid(TDisEnv&, TDisInstruction& ins) { return DisText(ins).S("???").Done(); }

// Dispatches from the most specific table to the widest fallback: fixed texts, names by operand
// size, opcode ranges, then the switch. Each range test relies on the earlier ones having
// returned, so their order matters. Row is used as the opcode without a mask and must be below
// 256, because it indexes kFixedText.
uint32_t DisFmt_OneByte(TDisEnv& env, TDisInstruction& ins) {
  const unsigned op = env.Row;
  const unsigned reg = DisRegField(env);
  const unsigned osz = ins.OperandSize;
  const uint64_t imm = ins.Immediate;
  TDisWriter w = DisText(ins);
  // This has to precede the arithmetic block: 0x27 (DAA) is below 0x40 and would otherwise be
  // written there as an accumulator and immediate form.
  if (const char* t = kFixedText.Text[op]) return w.S(t).Done();
  for (const TSized& s : kSized)
    if (s.Op == op) return w.S(BySize(osz, s.Names[0], s.Names[1], s.Names[2])).Done();

  if (op < 0x40) {
    // Rows 00 to 3F encode the operation in bits 3 to 5 and the operand form in bits 0 to 2. For
    // example, 0x2B gives name index 5 and form 3, the full-size form with the register first.
    const char* name = DisGroup1Names[op >> 3];
    switch (op & 7) {
      case 0: return w.Mn(name).S(DisEb(ins)).S(", ").S(DisGb(ins)).Done();
      case 1: return w.Mn(name).S(DisEv(ins)).S(", ").S(DisGv(ins)).Done();
      case 2: return w.Mn(name).S(DisGb(ins)).S(", ").S(DisEb(ins)).Done();
      case 3: return w.Mn(name).S(DisGv(ins)).S(", ").S(DisEv(ins)).Done();
      case 4: return w.Mn(name).S("AL, ").H2(imm).Done();
      default:
        w.Mn(name).S(Acc(osz));
        // OR with a 32- or 64-bit immediate prints no blank after the comma.
        w.S(op == 0x0D && osz != 2 ? "," : ", ");
        return w.Imm(imm, osz).Done();
    }
  }
  if (op <= 0x4F) {
    unsigned plain = DisPlainSize(ins);
    // There is no 64-bit name to choose, since in 64-bit mode the bytes 40 to 4F are REX prefixes.
    return w.Mn(op < 0x48 ? "INC" : "DEC").S(plain == 4 ? DisRegNames32[op & 7] : DisRegNames16[op & 7]).Done();
  }
  if (op <= 0x5F) {
    // REX.B supplies the fourth register bit, so 0x57 with REX.B gives 7 + 8 = 15, R15. The width
    // comes from DisStackSize because PUSH and POP default to 64 bits in 64-bit mode even without
    // REX.W.
    unsigned r = (op & 7) + ((ins.Prefixes & DIS_PFX_REX_B) ? 8 : 0);
    return w.Mn(op < 0x58 ? "PUSH" : "POP").S(DisRegName(DisStackSize(ins), r)).Done();
  }
  // 0x90 is left out of this range because the switch must tell NOP, PAUSE and the exchange with
  // R8 apart.
  if (op >= 0x91 && op <= 0x97) {
    unsigned r = (op & 7) + ((ins.Prefixes & DIS_PFX_REX_B) ? 8 : 0);
    return w.S("XCHG    ").S(DisRegName(osz, r)).S(", ").S(Acc(osz)).Done();
  }
  if (op >= 0xB0 && op <= 0xB7) {
    // Any REX prefix, even one without the B bit, turns byte registers 4 to 7 from AH, CH, DH, BH
    // into SPL, BPL, SIL, DIL, hence the separate table. Only that table has room for the numbers
    // 8 to 15 that REX.B adds.
    const char* r = (ins.Prefixes & DIS_PFX_REX)
                        ? DisByteRegNamesRex[(op & 7) + ((ins.Prefixes & DIS_PFX_REX_B) ? 8 : 0)]
                        : DisByteRegNames[op & 7];
    return w.S("MOV     ").S(r).S(", ").H2(imm).Done();
  }
  switch (op) {
    case 0x60: return w.S(DisPlainSize(ins) == 4 ? "PUSHAD" : "PUSHA").Done();
    case 0x61: return w.S(DisPlainSize(ins) == 4 ? "POPAD" : "POPA").Done();
    case 0x62: return w.S("BOUND   ").S(DisGv(ins)).S(", ").S(DisEv(ins)).Done();
    // One opcode with two meanings: in 64-bit mode it widens a 32-bit source, elsewhere it is ARPL
    // on word operands.
    case 0x63:
      if (ins.Mode == DIS_MODE_64) return w.S("MOVSXD  ").S(DisGv(ins)).S(", ").S(DisEs(ins, 4)).Done();
      return w.S("ARPL    ").S(DisEs(ins, 2)).S(", ").S(DisRegNames16[ins.ModRmReg & 15]).Done();
    case 0x68:
    case 0x6A: {
      unsigned ss = DisStackSize(ins);
      // The value is cut to the width pushed before both the lookup and the printing. With a
      // 4-byte stack slot, 0xFFFFFFFFFFFFFFF0 becomes 0xFFFFFFF0, so sign-extension bits can't
      // spoil the symbol search.
      uint64_t v = ss == 2 ? imm & 0xFFFF : ss == 4 ? imm & 0xFFFFFFFFu : imm;
      w.S("PUSH    ");
      // Only the full-size immediate is tried as an address; the byte form 0x6A goes straight to
      // the number.
      if (op == 0x68 && DisLookup(env, ins, v)) return w.S(ins.OperandText).Done();
      return w.Imm(v, ss).Done();
    }
    case 0x69:
    case 0x6B:
      return w.S("IMUL    ").S(DisGv(ins)).S(", ").S(DisEv(ins)).S(", ").Imm(imm, osz).Done();
    case 0x6C: return w.S("INSB").Done();
    // Port input and output have no 64-bit form, so anything but a 16-bit size is written as a
    // doubleword here and in the IN and OUT rows below.
    case 0x6D: return w.S(DisPlainSize(ins) == 2 ? "INSW" : "INSD").Done();
    case 0x6E: return w.S("OUTSB").Done();
    case 0x6F: return w.S(DisPlainSize(ins) == 2 ? "OUTSW" : "OUTSD").Done();
    case 0x80:
    case 0x82:
      // The operation sits in the reg field of ModRM, not in the opcode. With no register to show
      // the width, SizedE must add the size word for memory.
      w.Mn(DisGroup1Names[reg]);
      return SizedE(w, ins, 1).S(", ").H2(imm).Done();
    case 0x81:
    case 0x83:
      w.Mn(DisGroup1Names[reg]);
      return SizedE(w, ins, osz).S(", ").Imm(imm, osz).Done();
    case 0x84: return w.S("TEST    ").S(DisEb(ins)).S(", ").S(DisGb(ins)).Done();
    case 0x85: return w.S("TEST    ").S(DisEv(ins)).S(", ").S(DisGv(ins)).Done();
    case 0x86: return w.S("XCHG    ").S(DisEb(ins)).S(", ").S(DisGb(ins)).Done();
    case 0x87: return w.S("XCHG    ").S(DisEv(ins)).S(", ").S(DisGv(ins)).Done();
    case 0x88: return w.S("MOV     ").S(DisEb(ins)).S(", ").S(DisGb(ins)).Done();
    case 0x89: return w.S("MOV     ").S(DisEv(ins)).S(", ").S(DisGv(ins)).Done();
    case 0x8A: return w.S("MOV     ").S(DisGb(ins)).S(", ").S(DisEb(ins)).Done();
    case 0x8B: return w.S("MOV     ").S(DisGv(ins)).S(", ").S(DisEv(ins)).Done();
    case 0x8C:
      // Segment register numbers have three bits, so a bit added by REX.R has to be dropped before
      // indexing. This changes ins itself, and the reduced number stays in the record after the
      // call; 0x8E masks only a local copy.
      ins.ModRmReg &= 7;
      return w.S("MOV     ").S(DisEv(ins)).S(", ").S(DisSegRegNames[ins.ModRmReg]).Done();
    case 0x8D: return w.S("LEA     ").S(DisGv(ins)).S(", ").S(DisEv(ins)).Done();
    case 0x8E: return w.S("MOV     ").S(DisSegRegNames[ins.ModRmReg & 7]).S(", ").S(DisEv(ins)).Done();
    case 0x8F:
      w.Mn(reg == 0 ? "POP" : "???");
      return SizedE(w, ins, DisStackSize(ins)).Done();
    case 0x90:
      // With REX.B the opcode names R8 instead of RAX and is a real exchange, so it must be caught
      // before the NOP test.
      if (ins.Prefixes & DIS_PFX_REX_B) return w.S("XCHG    R8, RAX").Done();
      // PrefixCount is tested first because the index PrefixCount - 1 would leave the array when
      // there is no prefix.
      return w.S(ins.PrefixCount && ins.Bytes[ins.PrefixCount - 1] == 0xF3 ? "PAUSE" : "NOP").Done();
    // Nothing has been written through w yet, so the helper can open its own writer on ins; the
    // same holds for Moffs.
    case 0x9A: return FarTransfer(env, ins, "CALL    ");
    case 0xEA: return FarTransfer(env, ins, "JMP     ");
    case 0x9C: return w.S(BySize(DisStackSize(ins), "PUSHFW", "PUSHFD", "PUSHFQ")).Done();
    case 0x9D: return w.S(BySize(DisStackSize(ins), "POPFW", "POPFD", "POPFQ")).Done();
    case 0xA0: case 0xA1: case 0xA2: case 0xA3: return Moffs(env, ins);
    case 0xA8: return w.S("TEST    AL, ").H2(imm).Done();
    case 0xA9: return w.S("TEST    ").S(Acc(osz)).S(", ").Imm(imm, osz).Done();
    case 0xC0:
    case 0xC1:
      w.Mn(DisGroup2Names[reg]);
      return SizedE(w, ins, op == 0xC0 ? 1 : osz).S(", ").H2(imm).Done();
    case 0xD0: case 0xD1: case 0xD2: case 0xD3:
      w.Mn(DisGroup2Names[reg]);
      // The low two opcode bits are independent: bit 0 gives the operand width, bit 1 the count.
      // D0 is a byte shifted by 1, D3 a full-size operand shifted by CL.
      return SizedE(w, ins, (op & 1) ? osz : 1).S(op < 0xD2 ? ", 1" : ", CL").Done();
    case 0xC2:
      return w.Mn(BySize(DisStackSize(ins), "RETW", "RETD", "RETQ")).H4(imm).Done();
    case 0xC3: return w.S(BySize(DisStackSize(ins), "RETW", "RETD", "RETQ")).Done();
    case 0xC9: return w.S(BySize(DisStackSize(ins), "LEAVEW", "LEAVED", "LEAVEQ")).Done();
    // Far returns take the operand size, not the stack size used by the near ones, because they do
    // not default to 64 bits in 64-bit mode.
    case 0xCA: return w.Mn(BySize(osz, "RETFW", "RETFD", "RETFQ")).H4(imm).Done();
    case 0xC4:
    case 0xC5: {
      unsigned plain = DisPlainSize(ins);
      w.S(op == 0xC4 ? "LES     " : "LDS     ").S(DisRegName(plain, ins.ModRmReg)).S(", ");
      return w.S(DisEs(ins, (ins.Prefixes & DIS_PFX_REX_W) ? 8 : plain)).Done();
    }
    case 0xC6:
      w.Mn(reg == 0 ? "MOV" : "???");
      return SizedE(w, ins, 1).S(", ").H2(imm).Done();
    case 0xC7: {
      uint64_t v = imm;
      // The instruction carries only 32 immediate bits, which the processor sign-extends for a
      // 64-bit operand: 0x80000000 becomes 0xFFFFFFFF80000000, while 0x7FFFFFFF stays as it is.
      // The result is stored back so that the record agrees with the text.
      if (osz == 8 && (v & 0x80000000u)) {
        v |= 0xFFFFFFFF00000000ull;
        ins.Immediate = v;
      }
      w.Mn(reg == 0 ? "MOV" : "???");
      return SizedE(w, ins, osz).S(", ").Imm(v, osz).Done();
    }
    case 0xC8:
      // Both operands share the immediate: the frame size in bits 0 to 15 and the nesting level in
      // bits 16 to 23, so 0x020010 means frame 0x0010 and level 2.
      return w.Mn(BySize(DisStackSize(ins), "ENTERW", "ENTERD", "ENTERQ")).H4(imm).S(", ").H2((imm >> 16) & 0xFF).Done();
    case 0xCD: return w.S("INT     ").H2(imm).Done();
    case 0xD4: return w.S("AAM     ").H2(imm).Done();
    case 0xD5: return w.S("AAD     ").H2(imm).Done();
    case 0xE4: return w.S("IN      AL, ").H2(imm).Done();
    case 0xE5: return w.S("IN      ").S(DisPlainSize(ins) == 2 ? "AX" : "EAX").S(", ").H2(imm).Done();
    case 0xE6: return w.S("OUT     ").H2(imm).S(", AL").Done();
    case 0xE7: return w.S("OUT     ").H2(imm).S(", ").S(DisPlainSize(ins) == 2 ? "AX" : "EAX").Done();
    case 0xEC: return w.S("IN      AL, DX").Done();
    case 0xED: return w.S("IN      ").S(DisPlainSize(ins) == 2 ? "AX" : "EAX").S(", DX").Done();
    case 0xEE: return w.S("OUT     DX, AL").Done();
    case 0xEF: return w.S("OUT     DX, ").S(DisPlainSize(ins) == 2 ? "AX" : "EAX").Done();
    case 0xF6:
      // In this group only TEST has an immediate, and reg values 0 and 1 both encode it; the other
      // values name one-operand instructions.
      if (reg <= 1) {
        w.S("TEST    ");
        return SizedE(w, ins, 1).S(", ").H2(imm).Done();
      }
      w.Mn(DisGroup3Names[reg]);
      return SizedE(w, ins, 1).Done();
    case 0xF7:
      if (reg <= 1) {
        w.S("TEST    ");
        return SizedE(w, ins, osz).S(", ").Imm(imm, osz).Done();
      }
      w.Mn(DisGroup3Names[reg]);
      return SizedE(w, ins, osz).Done();
    case 0xFE:
      w.Mn(reg == 0 ? "INC" : reg == 1 ? "DEC" : "???");
      return SizedE(w, ins, 1).Done();
    case 0xFF: {
      const char* name = DisGroup5Names[reg];
      if (reg == 3) {
        // The far call's name depends on mode and prefixes, so the table entry for reg 3 is
        // replaced; other reg values keep theirs.
        if (ins.Mode == DIS_MODE_64) name = (ins.Prefixes & DIS_PFX_OPSIZE) ? "CALLFW" : "CALLFQ";
        else name = DisPlainSize(ins) == 2 ? "CALLFW" : "CALLFD";
      }
      // INC and DEC (reg 0 and 1) work on the operand size. The rest are branches and PUSH, for
      // which the stack size is used.
      unsigned size = reg <= 1 ? osz : DisStackSize(ins);
      w.Mn(name);
      return SizedE(w, ins, size).Done();
    }
    default:
      return w.S("???").Done();
  }
}
