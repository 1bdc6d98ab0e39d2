// Formatters of the two-byte integer, system and virtualisation rows.
#include "disasm/dis_internal.h"

namespace {

// Entry 7 is the register form; the formatter replaces it with CLFLUSH when the operand is memory.
constexpr const char* kGroup15[8] = {"FXSAVE", "FXRSTOR", "LDMXCSR", "STMXCSR", "???", "LFENCE", "MFENCE", "SFENCE"};
constexpr const char* kPrefetchRegs[16] = {"AL", "CL", "DL", "BL", "AH", "CH", "DH", "BH",
                                           "AL", "CL", "DL", "BL", "SPL", "BPL", "SIL", "DIL"};
// Indexed by the low four opcode bits, the same number that goes to DisCondition. The order must
// follow the processor's condition codes, or the name and the printed result would disagree; kSet
// has the same rule.
constexpr const char* kCmov[16] = {"CMOVO", "CMOVNO", "CMOVB", "CMOVAE", "CMOVE", "CMOVNE", "CMOVBE", "CMOVA",
                                   "CMOVS", "CMOVNS", "CMOVP", "CMOVNP", "CMOVL", "CMOVGE", "CMOVLE", "CMOVG"};
constexpr const char* kSet[16] = {"SETO", "SETNO", "SETB", "SETAE", "SETE", "SETNE", "SETBE", "SETA",
                                  "SETS", "SETNS", "SETP", "SETNP", "SETL", "SETGE", "SETLE", "SETG"};

// Rows written as one fixed word.
constexpr const char* FixedWord(unsigned b) {
  // Null tells DisFmt_TwoByte to go on with the rows that have operands.
  switch (b) {
    case 0x05: return "SYSCALL";
    case 0x06: return "CLTS";
    case 0x07: return "SYSRET";
    case 0x08: return "INVD";
    case 0x09: return "WBINVD";
    case 0x0B: return "UD2";
    case 0x0E: return "FEMMS";
    case 0x30: return "WRMSR";
    case 0x31: return "RDTSC";
    case 0x32: return "RDMSR";
    case 0x33: return "RDPMC";
    case 0x34: return "SYSENTER";
    case 0x35: return "SYSEXIT";
    case 0xA0: return "PUSH    FS";
    case 0xA1: return "POP     FS";
    case 0xA2: return "CPUID";
    case 0xA8: return "PUSH    GS";
    case 0xA9: return "POP     GS";
    case 0xAA: return "RSM";
    default: return nullptr;
  }
}

// Ev, Gv pairs "NAME    E, G" and Gv, Ev pairs "NAME    G, E".
struct TPair {
  uint8_t B;
  const char* Text;
  bool GFirst;
};
// The byte-sized twins B0 and C0 are absent because these rows use full-size operands; the switch
// handles them.
constexpr TPair kPairs[] = {{0xA3, "BT      ", false},  {0xAB, "BTS     ", false}, {0xB3, "BTR     ", false},
                            {0xBB, "BTC     ", false},  {0xB1, "CMPXCHG ", false}, {0xC1, "XADD    ", false},
                            {0xAF, "IMUL    ", true},   {0xBC, "BSF     ", true},  {0xBD, "BSR     ", true}};

}  // namespace

uint32_t DisFmt_TwoByte(TDisEnv& env, TDisInstruction& ins) {
  // Only the low byte of Row is the second opcode byte, so the rest is masked off before any
  // comparison.
  const unsigned b = env.Row & 0xFF;
  const unsigned reg = DisRegField(env);
  const unsigned osz = ins.OperandSize;
  TDisWriter w = DisText(ins);
  if (const char* t = FixedWord(b)) return w.S(t).Done();
  for (const TPair& p : kPairs) {
    if (p.B != b) continue;
    w.S(p.Text);
    if (p.GFirst) return w.S(DisGv(ins)).S(", ").S(DisEv(ins)).Done();
    return w.S(DisEv(ins)).S(", ").S(DisGv(ins)).Done();
  }
  if (b >= 0x40 && b <= 0x4F) {
    // The condition is evaluated against the flags that the source reports at this moment, and the
    // digit after the semicolon says whether the move would happen. 0x44 has code 4, CMOVE, and
    // ends in 1 when the zero flag is set.
    const bool c = DisCondition(b & 15, env.Source.Rflags());
    return w.Mn(kCmov[b & 15]).S(DisGv(ins)).S(", ").S(DisEv(ins)).S(" ;").C(c ? '1' : '0').Done();
  }
  if (b >= 0x90 && b <= 0x9F) {
    const bool c = DisCondition(b & 15, env.Source.Rflags());
    return w.Mn(kSet[b & 15]).S(DisEb(ins)).S(" ;").C(c ? '1' : '0').Done();
  }
  if (b >= 0x19 && b <= 0x1F) return w.S("NOP").Done();
  if (b >= 0xC8 && b <= 0xCF) {
    // The register number is in the opcode, with REX.B as its fourth bit: 0xCF gives 7, or 15 with
    // REX.B.
    unsigned r = (b & 7) + ((ins.Prefixes & DIS_PFX_REX_B) ? 8 : 0);
    return w.S("BSWAP   ").S(DisRegName(osz, r)).Done();
  }
  if ((b >= 0x20 && b <= 0x24) || b == 0x26) {
    // The ModRM byte of these moves arrives as the immediate.
    const unsigned byte = static_cast<unsigned>(ins.Immediate & 0xFF);
    const unsigned gpr = (byte & 7) + ((ins.Prefixes & DIS_PFX_REX_B) ? 8 : 0);
    // The reg field names the control, debug or test register and the rm field the general one.
    // For opcode 20 a byte of E0 gives special 4 and gpr 0, written as EAX, CR4, or RAX, CR4 in
    // 64-bit mode.
    unsigned special = ((byte >> 3) & 7) + ((ins.Prefixes & DIS_PFX_REX_R) ? 8 : 0);
    // The general register's width follows the mode here; operand-size prefixes have no influence.
    const char* name = ins.Mode == DIS_MODE_64 ? DisRegNames64[gpr] : DisRegNames32[gpr];
    const char* kind = (b == 0x20 || b == 0x22) ? "CR" : (b == 0x21 || b == 0x23) ? "DR" : "TR";
    // A LOCK prefix on a move with CR0 is AMD's way of reaching CR8 outside 64-bit mode.
    if (kind[0] == 'C' && (ins.Prefixes & DIS_PFX_LOCK) && special == 0) special = 8;
    w.S("MOV     ");
    // Bit 1 of the opcode is the direction: 22, 23 and 26 write the special register, 20, 21 and
    // 24 read it.
    if (b & 2) return w.S(kind).Dec(special).S(", ").S(name).Done();
    return w.S(name).S(", ").S(kind).Dec(special).Done();
  }
  const unsigned s6432 = DisSize64or32(ins);
  // VMREAD and VMWRITE move 64 bits in 64-bit mode whatever REX.W says.
  const unsigned vmSize = ins.Mode == DIS_MODE_64 ? 8 : 4;
  switch (b) {
    case 0x00:
      // SLDT and STR (reg 0 and 1) can store to a full-size register; the others read a 16-bit
      // selector.
      return w.Mn(DisGroup6Names[reg]).S(DisEs(ins, reg <= 1 ? osz : 2)).Done();
    case 0x01: {
      // The memory forms need only reg. The register forms reuse the rm field as a further opcode,
      // so they are told apart below.
      if (DisIsMem(ins)) return w.Mn(DisGroup7Names[reg]).S(ins.OperandText).Done();
      const unsigned rm = DisRmField(env);
      static constexpr const char* kVm[4] = {"VMCALL ;Intel", "VMLAUNCH ;Intel", "VMRESUME ;Intel", "VMXOFF ;Intel"};
      static constexpr const char* kSvm[8] = {"VMRUN", "VMMCALL", "VMLOAD", "VMSAVE",
                                              "STGI",  "CLGI",    "SKINIT", "INVLPGA"};
      // Values 1 to 4 map to entries 0 to 3: the byte C1 has reg 0 and rm 1 and gives VMCALL.
      if (reg == 0 && rm >= 1 && rm <= 4) return w.S(kVm[rm - 1]).Done();
      if (reg == 1 && rm <= 1) return w.S(rm == 0 ? "MONITOR ;Intel" : "MWAIT ;Intel").Done();
      if (reg == 3) return w.S(kSvm[rm]).Done();
      if (reg == 7 && rm <= 1) return w.S(rm == 0 ? "SWAPGS" : "RDTSCP").Done();
      // What remains are true register operands. LMSW (reg 6) takes a 16-bit source whatever the
      // operand size.
      return w.Mn(DisGroup7Names[reg]).S(DisRegName(reg == 6 ? 2 : osz, ins.ModRmRm)).Done();
    }
    case 0x02: return w.S("LAR     ").S(DisGv(ins)).S(", ").S(DisEs(ins, 2)).Done();
    case 0x03: return w.S("LSL     ").S(DisGv(ins)).S(", ").S(DisEs(ins, 2)).Done();
    case 0x0D:
      return w.S("PREFETCH ").S(DisIsMem(ins) ? ins.OperandText : kPrefetchRegs[ins.ModRmRm & 15]).Done();
    case 0x18:
      if (reg >= 4) return w.S("NOP").Done();
      return w.S(DisPrefetchNames[reg]).C(' ').S(DisEb(ins)).Done();
    // VMREAD writes its ModRM.rm operand and VMWRITE reads it, so the two rows list their operands
    // in opposite order.
    case 0x78: return w.S("VMREAD  ").S(DisEs(ins, vmSize)).S(", ").S(DisRegName(vmSize, ins.ModRmReg)).S(" ;Intel").Done();
    case 0x79: return w.S("VMWRITE ").S(DisRegName(vmSize, ins.ModRmReg)).S(", ").S(DisEs(ins, vmSize)).S(" ;Intel").Done();
    case 0xA4:
    case 0xAC:
      return w.S(b == 0xA4 ? "SHLD    " : "SHRD    ").S(DisEv(ins)).S(", ").S(DisGv(ins)).S(", ").H2(ins.Immediate).Done();
    case 0xA5:
    case 0xAD:
      return w.S(b == 0xA5 ? "SHLD    " : "SHRD    ").S(DisEv(ins)).S(", ").S(DisGv(ins)).S(", CL").Done();
    case 0xAE:
      // With reg 7 a memory operand means CLFLUSH and a register SFENCE, so that pair has to be
      // separated before the fence names are printed without operands.
      if (reg >= 4 && !(reg == 7 && DisIsMem(ins))) return w.S(kGroup15[reg]).Done();
      return w.Mn(reg == 7 ? "CLFLUSH" : kGroup15[reg]).S(DisEs(ins, s6432)).Done();
    case 0xB0: return w.S("CMPXCHG ").S(DisEb(ins)).S(", ").S(DisGb(ins)).Done();
    case 0xC0: return w.S("XADD    ").S(DisEb(ins)).S(", ").S(DisGb(ins)).Done();
    case 0xB2:
    case 0xB4:
    case 0xB5: {
      const unsigned plain = DisPlainSize(ins);
      w.S(b == 0xB2 ? "LSS     " : b == 0xB4 ? "LFS     " : "LGS     ").S(DisRegName(plain, ins.ModRmReg)).S(", ");
      return w.S(DisEs(ins, (ins.Prefixes & DIS_PFX_REX_W) ? 8 : plain)).Done();
    }
    case 0xB6:
    case 0xBE:
    case 0xB7:
    case 0xBF: {
      w.S(b == 0xB6 || b == 0xB7 ? "MOVZX   " : "MOVSX   ").S(DisGv(ins)).S(", ");
      // The source width is fixed by the opcode and differs from the destination's, so memory
      // needs an explicit size word. B6 and BE read a byte, B7 and BF a word.
      const bool isByte = b == 0xB6 || b == 0xBE;
      if (DisIsMem(ins)) return w.S(isByte ? "BYTE PTR " : "WORD PTR ").S(ins.OperandText).Done();
      return w.S(isByte ? DisByteReg(ins, ins.ModRmRm) : DisRegNames16[ins.ModRmRm & 15]).Done();
    }
    case 0xBA:
      w.Mn(DisGroup8Names[reg]);
      if (DisIsMem(ins)) w.S(DisSizeNames[osz]).S(" PTR ").S(ins.OperandText);
      else w.S(DisRegName(osz, ins.ModRmRm));
      // The immediate is a bit number, so it is written as a byte whatever the operand size.
      return w.S(", ").H2(ins.Immediate).Done();
    case 0xC3: return w.S("MOVNTI  ").S(DisEs(ins, s6432)).S(", ").S(DisRegName(s6432, ins.ModRmReg)).Done();
    case 0xC7: {
      const char* name = "???";
      if (reg == 1) {
        // A 64-bit operand size doubles the compared data from 8 to 16 bytes, which changes the
        // name.
        name = osz == 8 ? "CMPXCHG16B" : "CMPXCHG8B";
      } else if (reg == 6) {
        name = (ins.Prefixes & DIS_PFX_REP)      ? "VMXON ;Intel"
               : (ins.Prefixes & DIS_PFX_REPNE)  ? "???"
               : (ins.Prefixes & DIS_PFX_OPSIZE) ? "VMCLEAR ;Intel"
                                                 : "VMPTRLD ;Intel";
      } else if (reg == 7) {
        name = "VMPTRST ;Intel";
      }
      return w.Mn(name).S(DisEv(ins)).Done();
    }
    default:
      return w.S("???").Done();
  }
}
