// Relative branches with their taken mark, import-thunk naming, MOV r, imm.
#include "disasm/dis_internal.h"

// Renders relative branches and register-immediate moves as text, ending each branch with ;1 or ;0
// by whether the source's current flags and count register would take it. DisFmt_Branch maps the
// opcode row to a mnemonic and an outcome, DisCondition answers for the conditional jumps, and
// DisFormatBranch computes the target and tries to name it. Bits 3-1 of a condition code pick the
// flag test and bit 0 inverts it: code 0xD is test 6, SF != OF, inverted.
bool DisCondition(unsigned cc, uint64_t rflags) {
  const bool cf = rflags & 0x1, pf = rflags & 0x4, zf = rflags & 0x40, sf = rflags & 0x80, of = rflags & 0x800;
  bool r;
  switch (cc >> 1) {
    case 0: r = of; break;
    case 1: r = cf; break;
    case 2: r = zf; break;
    case 3: r = cf || zf; break;
    case 4: r = sf; break;
    case 5: r = pf; break;
    case 6: r = sf != of; break;
    default: r = zf || sf != of; break;
  }
  return (cc & 1) ? !r : r;
}

uint32_t DisFormatBranch(TDisEnv& env, TDisInstruction& ins, const char* mnemonic, bool taken) {
  unsigned size;
  if (ins.Mode == DIS_MODE_64) {
    size = (ins.Prefixes & DIS_PFX_OPSIZE) ? 2 : 8;
  } else {
    size = ins.Mode >= DIS_MODE_32 ? 4 : 2;
    // 6 - size swaps the two widths: 4 becomes 2 and 2 becomes 4.
    if (ins.Prefixes & DIS_PFX_OPSIZE) size = 6 - size;
  }
  // The displacement counts from the end of the instruction: EB FE at 0x1000 has length 2 and,
  // sign-extended, immediate -2, so it targets 0x1000 itself.
  uint64_t target = ins.InstructionAddress + ins.Length + ins.Immediate;
  if (size == 2) target &= 0xFFFF;
  else if (size == 4) target &= 0xFFFFFFFFu;
  const char mark = taken ? '1' : '0';
  TDisWriter w = DisText(ins);
  const uint64_t csBase = env.Source.SegmentBase(1);
  bool named = DisLookup(env, ins, csBase + target);
  if (!named && ins.LookupSymbol && size == 4 && ins.Mode == DIS_MODE_32) {
    // A call or jump into an import thunk (JMP [slot]) is named after the
    // pointer slot.
    uint8_t thunk[6];
    // ReadCode answers 0 on success; an unreadable target just stays a number.
    if (env.Source.ReadCode(csBase + target, sizeof thunk, thunk) == 0 && thunk[0] == 0xFF && thunk[1] == 0x25) {
      uint32_t slot = static_cast<uint32_t>(thunk[2]) | (static_cast<uint32_t>(thunk[3]) << 8) |
                      (static_cast<uint32_t>(thunk[4]) << 16) | (static_cast<uint32_t>(thunk[5]) << 24);
      named = DisLookup(env, ins, csBase + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(slot))));
    }
  }
  w.Mn(mnemonic);
  if (named) w.S(ins.OperandText);
  else w.Imm(target, size);
  return w.S(" ;").C(mark).Done();
}

uint32_t DisFormatMovImm(TDisEnv& env, TDisInstruction& ins, unsigned reg) {
  if (ins.Prefixes & DIS_PFX_REX_B) reg += 8;
  uint64_t imm = ins.Immediate;
  if (ins.ImmSize == 2) imm &= 0xFFFF;
  else if (ins.ImmSize == 4) imm &= 0xFFFFFFFFu;
  unsigned size = ins.ImmSize == 2 ? 2 : ins.ImmSize == 4 ? 4 : 8;
  TDisWriter w = DisText(ins);
  w.S("MOV     ").S(DisRegName(size, reg)).S(", ");
  // The immediate is looked up as it stands, with no segment base added.
  if (DisLookup(env, ins, imm)) w.S(ins.OperandText);
  else w.Imm(imm, size);
  return w.Done();
}

uint32_t DisFmt_MovImm(TDisEnv& env, TDisInstruction& ins) {
  // The row's low three bits are the register number: row 0xBB gives 3.
  return DisFormatMovImm(env, ins, env.Row & 7);
}

uint32_t DisFmt_Branch(TDisEnv& env, TDisInstruction& ins) {
  static constexpr const char* kJcc[16] = {"JO", "JNO", "JB", "JAE", "JE", "JNE", "JBE", "JA",
                                           "JS", "JNS", "JP", "JNP", "JL", "JGE", "JLE", "JG"};
  const uint64_t flags = env.Source.Rflags();
  const unsigned row = env.Row;
  if ((row >= 0x70 && row <= 0x7F) || (row >= 0x180 && row <= 0x18F))
    return DisFormatBranch(env, ins, kJcc[row & 15], DisCondition(row & 15, flags));
  if (row == 0xE8) return DisFormatBranch(env, ins, "CALL", true);
  if (row == 0xE9 || row == 0xEB) return DisFormatBranch(env, ins, "JMP", true);
  // E0..E3 count in CX, ECX or RCX by the address size.
  const unsigned a = env.AddrSize == 2 ? 0 : env.AddrSize == 4 ? 1 : 2;
  uint64_t count = env.Source.Gpr(1);
  if (a == 0) count &= 0xFFFF;
  else if (a == 1) count &= 0xFFFFFFFFu;
  const bool zf = flags & 0x40;
  static constexpr const char* kLoop[4][3] = {{"LOOPNEW", "LOOPNED", "LOOPNEQ"},
                                              {"LOOPEW", "LOOPED", "LOOPEQ"},
                                              {"LOOPW", "LOOPD", "LOOPQ"},
                                              {"JCXZ", "JECXZ", "JRCXZ"}};
  bool taken;
  switch (row) {
    // LOOP decrements before it tests, and count is the value before that: 1 would reach zero and
    // fall through, while 0 wraps round and jumps.
    case 0xE0: taken = count != 1 && !zf; break;
    case 0xE1: taken = count != 1 && zf; break;
    case 0xE2: taken = count != 1; break;
    default: taken = count == 0; break;
  }
  // Only rows 0xE0 to 0xE3 may get this far, since the row indexes the table directly.
  return DisFormatBranch(env, ins, kLoop[row - 0xE0][a], taken);
}
