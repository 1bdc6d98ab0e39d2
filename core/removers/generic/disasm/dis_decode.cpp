// DisDecodeFrom: prefixes, opcode, ModRM/SIB/displacement, immediate, texts.
#include <cstring>

#include "disasm/dis_internal.h"

namespace {

// Decodes one instruction from a TDisSource into a TDisInstruction, with its text and a dump of
// its memory operand. DisDecodeFrom runs the stages in byte order: prefixes, opcode row, ModRM
// with SIB and displacement, immediate, then the row's formatter. Fetch supplies the bytes of
// every stage and advances ins.Length, so the stages can't be reordered. ins and env carry the
// state between them, and a failing fetch ends the decode with its fault status, leaving the
// fields filled so far.
constexpr uint8_t kFetch = 4;
constexpr uint8_t kRead = 1;

// Fetches size bytes at FetchAddress + Length into Bytes and advances Length.
uint8_t Fetch(TDisEnv& env, TDisInstruction& ins, unsigned size, uint64_t* value) {
  // The bound is the byte buffer, not the instruction length limit, which DisDecodeFrom checks
  // itself. A failed fetch leaves Length where it was.
  if (ins.Length + size > sizeof ins.Bytes) return DIS_FAULT_GP;
  uint8_t* dst = ins.Bytes + ins.Length;
  uint64_t count = 0;
  uint8_t st = env.Source.AccessMemory(kFetch, ins.FetchAddress + ins.Length, size, dst, &count);
  if (st) return st;
  if (count < size) return DIS_FAULT_PF;
  uint64_t v = 0;
  // Little-endian assembly from the last byte down: 34 12 gives 0x12, then 0x1234.
  for (unsigned i = size; i-- > 0;) v = (v << 8) | dst[i];
  ins.Length = static_cast<uint8_t>(ins.Length + size);
  *value = v;
  return DIS_STATUS_OK;
}

// Moves the value's sign bit up to bit 63 and shifts it back arithmetically: 0xFE with bytes 1
// shifts by 56 and gives -2. bytes must be 1 to 8, as 0 would shift by 64.
inline uint64_t SignExtend(uint64_t v, unsigned bytes) {
  unsigned shift = 64 - bytes * 8;
  return static_cast<uint64_t>(static_cast<int64_t>(v << shift) >> shift);
}

void LowerCase(char* s) {
  for (; *s; ++s)
    if (*s >= 'A' && *s <= 'Z') *s = static_cast<char>(*s + 32);
}
void LowerCaseRange(char* s, char* end) {
  for (; s < end && *s; ++s)
    if (*s >= 'A' && *s <= 'Z') *s = static_cast<char>(*s + 32);
}

uint8_t DecodeModRm16(TDisEnv& env, TDisInstruction& ins, unsigned mod, unsigned rm, uint8_t* defSeg) {
  if (mod == 3) {
    ins.ModRmRm = static_cast<uint8_t>(rm);
    return DIS_STATUS_OK;
  }
  uint64_t disp = 0;
  uint8_t st = DIS_STATUS_OK;
  // Mode 0 with rm 6 has no BP base; a 16-bit address follows instead.
  bool absolute = mod == 0 && rm == 6;
  if (mod == 1) {
    st = Fetch(env, ins, 1, &disp);
    // The byte is widened to 16 bits only, so 0xFE becomes 0xFFFE and the sign test below can look
    // at bit 15.
    disp = SignExtend(disp, 1) & 0xFFFF;
  } else if (mod == 2 || absolute) {
    st = Fetch(env, ins, 2, &disp);
  }
  if (st) return st;
  TDisSource& src = env.Source;
  auto r16 = [&](unsigned i) { return src.Gpr(i) & 0xFFFF; };
  uint64_t base = 0;
  switch (rm) {
    case 0: base = r16(3) + r16(6); break;
    case 1: base = r16(3) + r16(7); break;
    case 2: base = r16(5) + r16(6); break;
    case 3: base = r16(5) + r16(7); break;
    case 4: base = r16(6); break;
    case 5: base = r16(7); break;
    case 6: base = absolute ? 0 : r16(5); break;
    default: base = r16(3); break;
  }
  // 16-bit addresses wrap at 64 KB: base 0xFFFF plus 2 gives 1.
  ins.EffectiveAddress = (base + disp) & 0xFFFF;
  *defSeg = (rm == 2 || rm == 3 || (rm == 6 && mod != 0)) ? 2 : 3;
  // The absolute form prints the address; the others a negative
  // displacement by its magnitude.
  const bool neg = !absolute && (disp & 0x8000) != 0;
  // 0xFFFE prints as 2 in the negative form.
  const uint64_t number = neg ? (0x10000 - disp) & 0xFFFF : disp;
  TDisWriter(ins.OperandText, sizeof ins.OperandText).Form(DisMem16Forms[neg][mod][rm], number).Done();
  return DIS_STATUS_OK;
}

uint8_t DecodeModRm3264(TDisEnv& env, TDisInstruction& ins, unsigned mod, unsigned rm, uint8_t* defSeg) {
  const bool a64 = env.AddrSize == 8;
  const uint64_t mask = a64 ? ~0ull : 0xFFFFFFFFull;
  if (ins.Prefixes & DIS_PFX_REX_R) ins.ModRmReg = static_cast<uint8_t>(ins.ModRmReg + 8);
  if (ins.Prefixes & DIS_PFX_REX_B) rm += 8;
  if (mod == 3) {
    ins.ModRmRm = static_cast<uint8_t>(rm);
    return DIS_STATUS_OK;
  }
  TDisSource& src = env.Source;
  uint64_t sib = 0;
  uint8_t st;
  // Only the low three bits decide, so R12 as a base needs a SIB byte just as rSP does; likewise
  // R13 shares the displacement-only form with rBP.
  const bool hasSib = (rm & 7) == 4;
  if (hasSib && (st = Fetch(env, ins, 1, &sib))) return st;
  const bool ripForm = mod == 0 && (rm & 7) == 5;
  uint64_t disp = 0;
  if (mod == 1) {
    if ((st = Fetch(env, ins, 1, &disp))) return st;
    disp = SignExtend(disp, 1);
  } else if (mod == 2 || ripForm || (mod == 0 && hasSib && (sib & 7) == 5)) {
    // Mode 0 with SIB base 5 means no base register but a 32-bit displacement, which has to be
    // consumed here to keep Length right.
    if ((st = Fetch(env, ins, 4, &disp))) return st;
    disp = SignExtend(disp, 4);
  }
  const bool neg = static_cast<int64_t>(disp) < 0;
  const char* const* regNames = a64 ? DisRegNames64 : DisRegNames32;
  TDisWriter w(ins.OperandText, sizeof ins.OperandText);
  if (!hasSib) {
    const char* const(*forms)[3][16] = a64 ? DisMem64Forms : DisMem32Forms;
    if (ripForm) {
      if (a64 || src.ContextMode() == DIS_MODE_64) {
        // RIP-relative addresses count from the next instruction. The immediate is not fetched
        // yet, so its size is added to Length; ImmSize must therefore be final before this point.
        ins.EffectiveAddress = (ins.InstructionAddress + ins.Length + ins.ImmSize + disp) & mask;
      } else {
        ins.EffectiveAddress = disp & 0xFFFFFFFFu;
      }
      w.Form(forms[0][0][rm], ins.EffectiveAddress);
    } else {
      ins.EffectiveAddress = (src.Gpr(rm) + disp) & mask;
      w.Form(forms[neg][mod][rm], neg ? 0 - disp : disp);
    }
    *defSeg = (rm == 5 && mod != 0) ? 2 : 3;
  } else {
    const unsigned base = static_cast<unsigned>((sib & 7) + ((ins.Prefixes & DIS_PFX_REX_B) ? 8 : 0));
    const unsigned index = static_cast<unsigned>(((sib >> 3) & 7) + ((ins.Prefixes & DIS_PFX_REX_X) ? 8 : 0));
    const unsigned scale = static_cast<unsigned>(sib >> 6);
    // Index 4 means no index. REX.X is already included, so R12, number 12, still works as an
    // index.
    uint64_t ea = index == 4 ? 0 : src.Gpr(index) << scale;
    if ((base & 7) == 5) {
      // With mode 0 there is no base to add, for rBP and R13 alike.
      if (mod != 0) ea += src.Gpr(base);
    } else if (base == 4) {
      uint64_t rsp = src.Gpr(4);
      // POP to memory computes the address after the pop, whose size is
      // the stack operand size whatever the address size (67 in 64-bit
      // mode still pops 8 bytes).
      if (ins.Bytes[ins.PrefixCount] == 0x8F) rsp += DisStackSize(ins);
      ea += rsp;
    } else {
      ea += src.Gpr(base);
    }
    // The mask also drops carries and register bits above a 32-bit address size.
    ins.EffectiveAddress = (ea + disp) & mask;
    // The default segment follows the base register alone, as on the
    // processor: rSP, or rBP with a displacement; an rBP index, R12 and
    // R13 (R13D too) leave it at DS.
    bool ss = base == 4 || (mod != 0 && base == 5);
    *defSeg = ss ? 2 : 3;
    const char* indexName = (a64 ? DisSibIndexNames64 : DisSibIndexNames32)[scale * 16 + index];
    const uint64_t mag32 = (neg ? 0 - disp : disp) & 0xFFFFFFFFu;
    if ((base & 7) == 5) {
      if (mod == 0 && scale == 0 && index == 4) {
        w.Form("[%08lX]", disp);  // a bare 32-bit address
      } else {
        // The group stands for the base here, as no base name is passed: 1 and 3 for rBP, 2 and 4
        // for R13, by address size.
        const unsigned group = (a64 ? 3 : 1) + (base == 13 ? 1 : 0);
        w.Form(DisSibForms[neg][group][mod], mag32, indexName);
      }
    } else {
      w.Form(DisSibForms[neg][0][mod], mag32, regNames[base], indexName);
    }
  }
  w.Done();
  return DIS_STATUS_OK;
}

}  // namespace

// Asks the caller's callback for a name and leaves it in OperandText, replacing operand text
// already there. DIS_OPT_SYMBOL records the success, and DisDecodeFrom later uses it to keep the
// name's case.
bool DisLookup(TDisEnv& env, TDisInstruction& ins, uint64_t address) {
  if (!ins.LookupSymbol) return false;
  uint8_t named = ins.LookupSymbol(env.Source.Context(), ins.UserValue, address, 0, ins.OperandText,
                                   static_cast<uint32_t>(sizeof ins.OperandText));
  // A name that filled the whole buffer is cut rather than read past its end.
  ins.OperandText[sizeof ins.OperandText - 1] = 0;
  if (!named) return false;
  ins.Options |= DIS_OPT_SYMBOL;
  return true;
}

uint8_t DisDecodeModRM(TDisEnv& env, TDisInstruction& ins) {
  uint64_t modrm = 0;
  uint8_t st = Fetch(env, ins, 1, &modrm);
  if (st) return st;
  env.ModRm = static_cast<uint8_t>(modrm);
  const unsigned mod = static_cast<unsigned>(modrm >> 6);
  const unsigned reg = static_cast<unsigned>((modrm >> 3) & 7);
  const unsigned rm = static_cast<unsigned>(modrm & 7);
  ins.ModRmReg = static_cast<uint8_t>(reg);
  // 16 marks a memory operand; the register forms overwrite it with 0 to 15.
  ins.ModRmRm = 16;
  ins.EffectiveAddress = 0;
  // A size above 8 is the group 3 marker: only reg 0 and 1 take an immediate, so 9 becomes 1 and
  // 12 becomes 4, or 0 for the others. This comes before the address decoding, which needs the
  // size for RIP-relative operands.
  if (ins.ImmSize > 8) ins.ImmSize = static_cast<uint8_t>(reg <= 1 ? ins.ImmSize - 8 : 0);
  uint8_t defSeg = 3;
  st = env.AddrSize == 2 ? DecodeModRm16(env, ins, mod, rm, &defSeg)
                         : DecodeModRm3264(env, ins, mod, rm, &defSeg);
  if (st) return st;
  // An override prefix wins; 6 means there was none.
  if (ins.Segment == 6) ins.Segment = defSeg;
  return DIS_STATUS_OK;
}

namespace {

// Number of operand bytes to show. By default an odd row uses the operand size and an even row one
// byte: 0x8B with OperandSize 4 shows four, 0x8A one.
unsigned DumpSize(const TDisInstruction& ins, unsigned row) {
  switch (row) {
    case 0x102: case 0x103: case 0x1B7: case 0x1BF: case 0x8C: case 0x8E:
      return 2;
    case 0x1A4: case 0x1AC: case 0x1B2: case 0x1B4: case 0x1BA: case 0x1BC: case 0xC4:
      return ins.OperandSize;
    case 0x62:
      return ins.OperandSize * 2u;
    case 0x63:
      return ins.Mode == DIS_MODE_64 ? 4 : 2;
    default:
      return (row & 1) ? ins.OperandSize : 1;
  }
}

void BuildDump(TDisEnv& env, TDisInstruction& ins) {
  // The value buffer holds eight bytes; a wider operand (BOUND with REX.W)
  // shows its low eight.
  uint8_t buf[8];
  unsigned size = DumpSize(ins, env.Row);
  if (size > sizeof buf) size = sizeof buf;
  uint64_t count = 0;
  // The status is not needed, because count tells how much arrived. A failed read shows question
  // marks and doesn't fail the decode.
  env.Source.AccessMemory(kRead, env.Source.SegmentBase(ins.Segment) + ins.EffectiveAddress, size, buf, &count);
  if (count > size) count = size;
  const char* digits = (ins.Options & DIS_OPT_LOWER) ? "0123456789abcdef" : "0123456789ABCDEF";
  TDisWriter w(ins.DumpText, sizeof ins.DumpText);
  w.C('[').Hex(ins.EffectiveAddress, env.Source.ContextMode() == DIS_MODE_64 ? 16 : 8).S("]=");
  for (uint64_t i = count; i < size; ++i) w.S("??");
  for (uint64_t i = count; i-- > 0;) w.C(digits[buf[i] >> 4]).C(digits[buf[i] & 15]);
  w.Done();
}

}  // namespace

uint8_t DisDecodeFrom(TDisSource& source, TDisInstruction& ins) {
  // Every output field starts afresh, so nothing of an earlier call shows
  // through when this one has no such operand or fails part way.
  ins.EffectiveAddress = 0;
  ins.Immediate = 0;
  ins.Prefixes = 0;
  ins.PrefixCount = 0;
  ins.ImmSize = 0;
  ins.Length = 0;
  ins.ModRmReg = 0;
  ins.ModRmRm = 0;
  ins.Segment = 6;
  ins.OperandSize = 0;
  ins.Options &= static_cast<uint8_t>(~DIS_OPT_SYMBOL);
  ins.PrefixText[0] = 0;
  ins.OperandText[0] = 0;
  ins.Text[0] = 0;
  ins.DumpText[0] = 0;

  const uint8_t mode = ins.Mode;
  const bool m64 = mode == DIS_MODE_64;
  TDisEnv env{source, 0, 0, 0};
  uint16_t rex = 0;
  uint16_t pfx = 0;
  uint64_t b = 0;
  uint8_t st;
  for (;;) {
    if ((st = Fetch(env, ins, 1, &b))) return st;
    switch (b) {
      case 0x26: case 0x2E: case 0x36: case 0x3E:
        // Bits 4-3 hold the segment number: 0x26 gives 0 and 0x3E gives 3. In 64-bit mode these
        // four are consumed without effect.
        if (!m64) ins.Segment = static_cast<uint8_t>((b >> 3) & 3);
        // REX counts only directly before the opcode, so each later legacy prefix cancels it.
        rex = 0;
        break;
      case 0x64: case 0x65:
        ins.Segment = static_cast<uint8_t>(b - 0x60);
        rex = 0;
        break;
      case 0x66: pfx |= DIS_PFX_OPSIZE; rex = 0; break;
      case 0x67: pfx |= DIS_PFX_ADDR; rex = 0; break;
      case 0xF0: pfx |= DIS_PFX_LOCK; rex = 0; break;
      case 0xF2: pfx = static_cast<uint16_t>((pfx & ~DIS_PFX_REP) | DIS_PFX_REPNE); rex = 0; break;
      case 0xF3: pfx = static_cast<uint16_t>((pfx & ~DIS_PFX_REPNE) | DIS_PFX_REP); rex = 0; break;
      default:
        if (m64 && (b & 0xF0) == 0x40) {
          rex = static_cast<uint16_t>((b - 0x40) | DIS_PFX_REX);
          break;
        }
        goto opcode;
    }
    // REX bytes are counted too, which makes Bytes[PrefixCount] the first opcode byte.
    ++ins.PrefixCount;
    if (ins.Length >= DIS_MAX_LENGTH) {
      ins.Prefixes = pfx;
      return DIS_FAULT_GP;
    }
  }
opcode:
  // The last of 66/F2/F3 selects the variant on mandatory-prefix rows.
  uint16_t lastSimd = 0;
  for (unsigned i = 0; i < ins.PrefixCount; ++i) {
    uint8_t p = ins.Bytes[i];
    if (p == 0x66) lastSimd = DIS_PFX_OPSIZE;
    else if (p == 0xF2) lastSimd = DIS_PFX_REPNE;
    else if (p == 0xF3) lastSimd = DIS_PFX_REP;
  }
  unsigned row = static_cast<unsigned>(b);
  if (b == 0x0F) {
    if ((st = Fetch(env, ins, 1, &b))) return st;
    row = 0x100 + static_cast<unsigned>(b);
    // The third opcode byte is consumed for the length, but the row stays 0x138 or 0x13A whatever
    // it is.
    if (b == 0x38 || b == 0x3A) {
      uint64_t third;
      if ((st = Fetch(env, ins, 1, &third))) return st;
    }
  }
  env.Row = static_cast<uint16_t>(row);
  const TDisOpcodeRow& r = DisOpcodeTable[row];
  if (rex) {
    pfx |= rex;
    // REX.W overrides 66 for the operand size, but a mandatory-prefix row still needs 66 to select
    // its variant.
    if ((rex & DIS_PFX_REX_W) && !(r.Flags & DIS_OPF_MANDATORY)) pfx &= static_cast<uint16_t>(~DIS_PFX_OPSIZE);
  }
  if ((r.Flags & DIS_OPF_MANDATORY) && lastSimd) {
    pfx &= static_cast<uint16_t>(~(DIS_PFX_OPSIZE | DIS_PFX_REPNE | DIS_PFX_REP));
    pfx |= lastSimd;
  }
  ins.Prefixes = pfx;

  // plain is the operand size without REX.W. It's kept apart because a Z immediate stays at 4 or 2
  // bytes even when the operand is 8 bytes wide.
  unsigned plain = mode >= DIS_MODE_32 ? 4 : 2;
  if (pfx & DIS_PFX_OPSIZE) plain = 6 - plain;
  ins.OperandSize = static_cast<uint8_t>((pfx & DIS_PFX_REX_W) ? 8 : plain);
  if (m64) env.AddrSize = (pfx & DIS_PFX_ADDR) ? 4 : 8;
  else env.AddrSize = static_cast<uint8_t>(((mode >= DIS_MODE_32) != ((pfx & DIS_PFX_ADDR) != 0)) ? 4 : 2);

  switch (r.ImmKind) {
    case DIS_IMM_B: ins.ImmSize = 1; break;
    case DIS_IMM_W: ins.ImmSize = 2; break;
    case DIS_IMM_WB: ins.ImmSize = 3; break;
    case DIS_IMM_Z: ins.ImmSize = static_cast<uint8_t>(plain); break;
    case DIS_IMM_FARPTR: ins.ImmSize = static_cast<uint8_t>(plain + 2); break;
    case DIS_IMM_MOFFS: ins.ImmSize = env.AddrSize; break;
    case DIS_IMM_V: ins.ImmSize = static_cast<uint8_t>((pfx & DIS_PFX_REX_W) ? 8 : plain); break;
    // Group 3 sizes carry an extra 8 until the ModRM byte shows whether an immediate exists.
    case DIS_IMM_GRP3_B: ins.ImmSize = 9; break;
    case DIS_IMM_GRP3_Z: ins.ImmSize = static_cast<uint8_t>(plain + 8); break;
    default: ins.ImmSize = 0; break;
  }

  {
    // The prefix text has to be built before the ModRM stage, which replaces segment 6 with the
    // default and would make it look like an override.
    TDisWriter w(ins.PrefixText, sizeof ins.PrefixText);
    if (!(r.Flags & DIS_OPF_MANDATORY)) {
      if (pfx & DIS_PFX_REPNE) w.S("REPNE: ");
      else if (pfx & DIS_PFX_REP) w.S("REPE: ");
    }
    if (pfx & DIS_PFX_LOCK) w.S("LOCK: ");
    if (ins.Segment != 6) w.S(DisSegmentPrefixNames[ins.Segment]);
    w.Done();
    if (ins.Options & DIS_OPT_LOWER) LowerCase(ins.PrefixText);
  }

  if (r.Flags & DIS_OPF_MODRM) {
    if ((st = DisDecodeModRM(env, ins))) return st;
    // Lowercased before the lookup, so that a symbol name keeps its own case.
    if (ins.Options & DIS_OPT_LOWER) LowerCase(ins.OperandText);
    if (DisIsMem(ins)) DisLookup(env, ins, source.SegmentBase(ins.Segment) + ins.EffectiveAddress);
  }

  if (ins.ImmSize) {
    uint64_t imm = 0;
    if ((st = Fetch(env, ins, ins.ImmSize, &imm))) return st;
    // Widening to 64 bits lets the branch formatter add a backward displacement directly.
    if ((r.Flags & DIS_OPF_SIGNEXT) && ins.ImmSize <= 4) imm = SignExtend(imm, ins.ImmSize == 1 ? 1 : ins.ImmSize == 2 ? 2 : 4);
    ins.Immediate = imm;
  }
  if (ins.Length > DIS_MAX_LENGTH) return DIS_FAULT_GP;
  // Rows without ModRM still hold 6 here; DS is their default, and the dump of rows 0xA0 to 0xA3
  // depends on it.
  if (ins.Segment == 6) ins.Segment = 3;

  if (r.Formatter) r.Formatter(env, ins);

  if (ins.Options & DIS_OPT_LOWER) {
    // Only the text around the symbol is lowered: CALL GetName becomes call GetName. If the name
    // isn't found in Text, everything is lowered.
    char* hit = (ins.Options & DIS_OPT_SYMBOL) && ins.OperandText[0] ? std::strstr(ins.Text, ins.OperandText) : nullptr;
    if (hit) {
      LowerCaseRange(ins.Text, hit);
      LowerCase(hit + std::strlen(ins.OperandText));
    } else {
      LowerCase(ins.Text);
    }
  }
  if (ins.AfterFormat) ins.AfterFormat(source.Context(), &ins);

  if (((r.Flags & DIS_OPF_MODRM) && DisIsMem(ins)) || (row >= 0xA0 && row <= 0xA3)) {
    // These rows have no ModRM; their address is the immediate itself.
    if (row >= 0xA0 && row <= 0xA3) ins.EffectiveAddress = ins.Immediate;
    BuildDump(env, ins);
  }
  return DIS_STATUS_OK;
}
