// The 512-row opcode table: rows 0x00-0xFF are the one-byte opcodes, rows
// 0x100 + b the two-byte opcodes 0F b. Built at compile time from the list
// below; rows of instructions not emulated yet keep their decode shape
// (ModRM, immediate) and answer as undefined opcodes.
#include <array>

#include "cpu/cpu_handlers.h"
#include "cpu/cpu_internal.h"
#include "runtime/crt.h"

namespace {

// These flag constants are OR-ed into one value for a row: opcode 81 carries M | O | S | L.
constexpr TCpuOpFlags M = CPU_OPF_MODRM;
constexpr TCpuOpFlags O = CPU_OPF_OPSIZE;
constexpr TCpuOpFlags S = CPU_OPF_SIGNEXT;
constexpr TCpuOpFlags L = CPU_OPF_LOCKABLE;
constexpr TCpuOpFlags R = CPU_OPF_STRING;
constexpr TCpuOpFlags P = CPU_OPF_MANDATORY;
constexpr TCpuOpFlags E = CPU_OPF_ESCAPE3;

// An immediate kind is a single choice, not a bit set: each row holds exactly one, so ENTER, which
// has a word and a byte immediate, needs the combined kind IWB.
constexpr TCpuImmKind IB = CPU_IMM_B;
constexpr TCpuImmKind IW = CPU_IMM_W;
constexpr TCpuImmKind IWB = CPU_IMM_WB;
constexpr TCpuImmKind IZ = CPU_IMM_Z;
constexpr TCpuImmKind IFAR = CPU_IMM_FARPTR;
constexpr TCpuImmKind IMOFFS = CPU_IMM_MOFFS;
constexpr TCpuImmKind IV = CPU_IMM_V;
constexpr TCpuImmKind IG3B = CPU_IMM_GRP3_B;
constexpr TCpuImmKind IG3Z = CPU_IMM_GRP3_Z;

// The handler returns CPU_FAULT_UD. A row can pair it with flags, as 0F 78-7B and 0F FF do, so
// that only its execution is undefined and not its decode shape.
constexpr TCpuHandler X = CpuOp_Invalid;        // undefined opcode
// Returns zero without touching the context, so a row with this handler changes no registers or
// memory of its own.
constexpr TCpuHandler Z = ReturnZero<TCpuStatus, TCpuContext*>;  // prefix rows, hint no-ops

// Lies outside the table's index range 0 to 511, so it cannot be confused with a real row.
constexpr unsigned kNoRow = 0xFFFF;

// Collects the rows while the compiler evaluates BuildTable. Every write made through Set or
// Undefined also marks the row in Given or Listed, which is how a contradiction between the two is
// noticed whichever comes first.
struct TTableBuilder {
  std::array<TCpuOpcodeRow, 512> Rows{};
  // The rows given an entry (Set, Range) and those the list of undefined
  // rows names (Undefined); the first row that is both, or kNoRow. A row
  // set and also listed undefined is a mistake either way round: the one
  // made later would win without a word.
  std::array<bool, 512> Given{};
  // Marked by Undefined and never cleared, so a later Set of the same row still finds it.
  std::array<bool, 512> Listed{};
  // Keeps the first conflict only; later ones show up once that one is resolved and the build is
  // run again.
  unsigned SetAndListed = kNoRow;

  // Replaces the whole row, so flags and immediate from an earlier Set do not carry over. Two Sets
  // of one index are not counted as a conflict: the later one stands.
  constexpr void Set(unsigned index, TCpuHandler h, TCpuOpFlags flags = 0,
                     TCpuImmKind imm = CPU_IMM_NONE) {
    Rows[index] = TCpuOpcodeRow{h, 2, flags, imm};
    Given[index] = true;
    // Catches the order Undefined then Set; the mirrored test in Undefined catches Set then
    // Undefined.
    if (Listed[index] && SetAndListed == kNoRow) SetAndListed = index;
  }
  // A row no processor of ours defines: no handler, no decode shape.
  constexpr void Undefined(unsigned index) {
    // Clears flags and immediate too. An undefined opcode that must still have its ModRM byte,
    // prefix or immediate decoded goes through Set or Range with X instead.
    Rows[index] = TCpuOpcodeRow{X, 2, 0, CPU_IMM_NONE};
    Listed[index] = true;
    if (Given[index] && SetAndListed == kNoRow) SetAndListed = index;
  }
  // Both ends are included: Range(0x1C8, 0x1CF, ...) fills eight rows. It works through Set, so
  // each row is marked as given.
  constexpr void Range(unsigned first, unsigned last, TCpuHandler h, TCpuOpFlags flags = 0,
                       TCpuImmKind imm = CPU_IMM_NONE) {
    for (unsigned i = first; i <= last; ++i) Set(i, h, flags, imm);
  }
  // Fills the six regular forms of one arithmetic instruction: with base 0x30, rows 0x30 to 0x35.
  // It leaves base + 6 and base + 7 alone, since those hold unrelated opcodes such as PUSH ES
  // (06), a segment prefix (26) or DAA (27).
  constexpr void AluRow(unsigned base, TCpuHandler eb, TCpuHandler ev, TCpuHandler gb,
                        TCpuHandler gv, TCpuHandler al, TCpuHandler ax, bool cmp) {
    // CMP only sets flags and never writes its destination, and LOCK is valid only on an
    // instruction that writes memory.
    const TCpuOpFlags lock = cmp ? 0 : L;
    Set(base + 0, eb, M | lock);
    Set(base + 1, ev, M | O | lock);
    // Here and in the next row the destination is a register, so LOCK is not allowed even for the
    // instructions that accept it in the two rows above.
    Set(base + 2, gb, M);
    Set(base + 3, gv, M | O);
    Set(base + 4, al, 0, IB);
    // x86 has no 64-bit immediate for this form; with a 64-bit operand the 32-bit value is
    // sign-extended, hence S. The AL row above needs none, its immediate being as wide as the
    // operand.
    Set(base + 5, ax, O | S, IZ);
  }
};

#define ALU_ROW(t, base, NAME, cmp)                                                         \
  t.AluRow(base, CpuOp_##NAME##_EbGb, CpuOp_##NAME##_EvGv, CpuOp_##NAME##_GbEb,             \
           CpuOp_##NAME##_GvEv, CpuOp_##NAME##_ALIb, CpuOp_##NAME##_eAXIz, cmp)

// The SSE, MMX and SSE2-3 rows of the two-byte map: ModRM and a mandatory
// prefix on each; 0F 70-73 and C2, C4-C6 take an immediate byte.
constexpr void SimdRows(TTableBuilder& t) {
  // Moves an opcode byte into the second half of the table: 0F 6F is row 0x16F.
  constexpr unsigned T = 0x100;
  struct TSimdRow {
    unsigned op;
    TCpuHandler h;
  };
  const TSimdRow rows[] = {
      {0x10, CpuOp_MOVUPS},     {0x11, CpuOp_MOVUPS_Store}, {0x12, CpuOp_MOVLPS},
      {0x13, CpuOp_MOVLPS_Store}, {0x14, CpuOp_UNPCKLPS}, {0x15, CpuOp_UNPCKHPS},
      {0x16, CpuOp_MOVHPS},     {0x17, CpuOp_MOVHPS_Store}, {0x28, CpuOp_MOVAPS},
      {0x29, CpuOp_MOVAPS_Store}, {0x2A, CpuOp_CVTPI2PS}, {0x2B, CpuOp_MOVNTPS},
      {0x2C, CpuOp_CVTTPS2PI},  {0x2D, CpuOp_CVTPS2PI},   {0x2E, CpuOp_0F2E_0F2F},
      {0x2F, CpuOp_0F2E_0F2F},  {0x50, CpuOp_MOVMSKPS},   {0x51, CpuOp_SQRTPS},
      {0x52, CpuOp_RSQRTPS},    {0x53, CpuOp_RCPPS},      {0x54, CpuOp_ANDPS},
      {0x55, CpuOp_ANDNPS},     {0x56, CpuOp_ORPS},       {0x57, CpuOp_XORPS},
      {0x58, CpuOp_ADDPS},      {0x59, CpuOp_MULPS},      {0x5A, CpuOp_CVTPS2PD},
      {0x5B, CpuOp_CVTDQ2PS},   {0x5C, CpuOp_SUBPS},      {0x5D, CpuOp_MINPS},
      {0x5E, CpuOp_DIVPS},      {0x5F, CpuOp_MAXPS},      {0x60, CpuOp_PUNPCKLBW},
      {0x61, CpuOp_PUNPCKLWD},  {0x62, CpuOp_PUNPCKLDQ},  {0x63, CpuOp_PACKSSWB},
      {0x64, CpuOp_PCMPGTB},    {0x65, CpuOp_PCMPGTW},    {0x66, CpuOp_PCMPGTD},
      {0x67, CpuOp_PACKUSWB},   {0x68, CpuOp_PUNPCKHBW},  {0x69, CpuOp_PUNPCKHWD},
      {0x6A, CpuOp_PUNPCKHDQ},  {0x6B, CpuOp_PACKSSDW},   {0x6C, CpuOp_PUNPCKLQDQ},
      {0x6D, CpuOp_PUNPCKHQDQ}, {0x6E, CpuOp_MOVD},       {0x6F, CpuOp_MOVQ},
      {0x70, CpuOp_PSHUFW},     {0x71, CpuOp_Grp12_0F71}, {0x72, CpuOp_Grp13_0F72},
      {0x73, CpuOp_Grp14_0F73}, {0x74, CpuOp_PCMPEQB},    {0x75, CpuOp_PCMPEQW},
      {0x76, CpuOp_PCMPEQD},    {0x7C, CpuOp_HADDPD},     {0x7D, CpuOp_HSUBPD},
      {0x7E, CpuOp_MOVD_Store}, {0x7F, CpuOp_MOVQ_Store}, {0xC2, CpuOp_CMPPS},
      {0xC3, CpuOp_MOVNTI},     {0xC4, CpuOp_PINSRW},     {0xC5, CpuOp_PEXTRW},
      {0xC6, CpuOp_SHUFPS},     {0xD0, CpuOp_ADDSUBPD},   {0xD1, CpuOp_PSRLW},
      {0xD2, CpuOp_PSRLD},      {0xD3, CpuOp_PSRLQ},      {0xD4, CpuOp_PADDQ},
      {0xD5, CpuOp_PMULLW},     {0xD6, CpuOp_MOVQ_0FD6},  {0xD7, CpuOp_PMOVMSKB},
      {0xD8, CpuOp_PSUBUSB},    {0xD9, CpuOp_PSUBUSW},    {0xDA, CpuOp_PMINUB},
      {0xDB, CpuOp_PAND},       {0xDC, CpuOp_PADDUSB},    {0xDD, CpuOp_PADDUSW},
      {0xDE, CpuOp_PMAXUB},     {0xDF, CpuOp_PANDN},      {0xE0, CpuOp_0FE0},
      {0xE1, CpuOp_PSRAW},      {0xE2, CpuOp_PSRAD},      {0xE3, CpuOp_0FE3},
      {0xE4, CpuOp_PMULHUW},    {0xE5, CpuOp_PMULHW},     {0xE6, CpuOp_CVTTPD2DQ},
      {0xE7, CpuOp_MOVNTQ},     {0xE8, CpuOp_0FE8_0FEC},  {0xE9, CpuOp_PSUBSW},
      {0xEA, CpuOp_PMINSW},     {0xEB, CpuOp_POR},        {0xEC, CpuOp_0FE8_0FEC},
      {0xED, CpuOp_PADDSW},     {0xEE, CpuOp_PMAXSW},     {0xEF, CpuOp_PXOR},
      {0xF0, CpuOp_LDDQU},      {0xF1, CpuOp_PSLLW},      {0xF2, CpuOp_PSLLD},
      {0xF3, CpuOp_PSLLQ},      {0xF4, CpuOp_PMULUDQ},    {0xF5, CpuOp_PMADDWD},
      {0xF6, CpuOp_PSADBW},     {0xF7, CpuOp_MASKMOVQ},   {0xF8, CpuOp_PSUBB},
      {0xF9, CpuOp_PSUBW},      {0xFA, CpuOp_PSUBD},      {0xFB, CpuOp_PSUBQ},
      {0xFC, CpuOp_PADDB},      {0xFD, CpuOp_PADDW},      {0xFE, CpuOp_PADDD},
  };
  for (const TSimdRow& r : rows) {
    // The gaps matter: C3 (MOVNTI) sits between C2 and C4 but has no immediate. A wrong answer
    // here would make the decoded instruction one byte too long or too short, and the next one
    // would start at the wrong place.
    const bool imm = (r.op >= 0x70 && r.op <= 0x73) || r.op == 0xC2 || (r.op >= 0xC4 && r.op <= 0xC6);
    t.Set(T + r.op, r.h, M | P, imm ? IB : TCpuImmKind(CPU_IMM_NONE));
  }
  // EMMS has no operands, so unlike its neighbours it gets no M; a ModRM flag would swallow the
  // first byte of the next instruction.
  t.Set(T + 0x77, CpuOp_EMMS, P);
  // Undefined here, yet still flagged for the mandatory prefix. Because Range marks these rows as
  // given, they must not appear in the list of undefined rows as well.
  t.Range(T + 0x78, T + 0x7B, X, P);
}

// Starts with every row undefined, then overwrites the known ones, so an opcode nobody mentions
// answers with CPU_FAULT_UD.
constexpr TTableBuilder BuildTable() {
  TTableBuilder t;
  // Writes Rows directly rather than through Set or Undefined. Either of those would mark all 512
  // rows and make the first later entry of the other sort look like a conflict.
  for (TCpuOpcodeRow& row : t.Rows) row = TCpuOpcodeRow{X, 2, 0, CPU_IMM_NONE};

  // --- One-byte map -------------------------------------------------------
  ALU_ROW(t, 0x00, ADD, false);
  ALU_ROW(t, 0x08, OR, false);
  ALU_ROW(t, 0x10, ADC, false);
  ALU_ROW(t, 0x18, SBB, false);
  ALU_ROW(t, 0x20, AND, false);
  ALU_ROW(t, 0x28, SUB, false);
  ALU_ROW(t, 0x30, XOR, false);
  // The true argument drops the lock flag from rows 38 and 39.
  ALU_ROW(t, 0x38, CMP, true);
  t.Set(0x06, CpuOp_PUSH_ES);
  t.Set(0x07, CpuOp_POP_ES);
  t.Set(0x0E, CpuOp_PUSH_CS);
  // The byte 0F carries no instruction itself; the byte after it picks a row from 0x100 upwards.
  t.Set(0x0F, Z);  // escape
  t.Set(0x16, CpuOp_PUSH_SS);
  t.Set(0x17, CpuOp_POP_SS);
  t.Set(0x1E, CpuOp_PUSH_DS);
  t.Set(0x1F, CpuOp_POP_DS);
  // Segment overrides, operand and address size, LOCK and the two repeat prefixes. Four of them
  // (26, 2E, 36, 3E) fill the base + 6 slots that AluRow leaves open.
  for (unsigned p : {0x26u, 0x2Eu, 0x36u, 0x3Eu, 0x64u, 0x65u, 0x66u, 0x67u, 0xF0u, 0xF2u, 0xF3u})
    t.Set(p, Z);
  t.Set(0x27, CpuOp_DAA);
  t.Set(0x2F, CpuOp_DAS);
  t.Set(0x37, CpuOp_AAA);
  t.Set(0x3F, CpuOp_AAS);
  // The order AX, CX, DX, BX, SP, BP, SI, DI is the x86 register encoding, not alphabetical, and
  // the index is the low three bits of the opcode: 43 is inc[3], INC eBX. The dec, push, pop and
  // movr arrays must keep the same order.
  const TCpuHandler inc[8] = {CpuOp_INC_eAX, CpuOp_INC_eCX, CpuOp_INC_eDX, CpuOp_INC_eBX,
                              CpuOp_INC_eSP, CpuOp_INC_eBP, CpuOp_INC_eSI, CpuOp_INC_eDI};
  const TCpuHandler dec[8] = {CpuOp_DEC_eAX, CpuOp_DEC_eCX, CpuOp_DEC_eDX, CpuOp_DEC_eBX,
                              CpuOp_DEC_eSP, CpuOp_DEC_eBP, CpuOp_DEC_eSI, CpuOp_DEC_eDI};
  const TCpuHandler push[8] = {CpuOp_PUSH_rAX, CpuOp_PUSH_rCX, CpuOp_PUSH_rDX, CpuOp_PUSH_rBX,
                               CpuOp_PUSH_rSP, CpuOp_PUSH_rBP, CpuOp_PUSH_rSI, CpuOp_PUSH_rDI};
  const TCpuHandler pop[8] = {CpuOp_POP_rAX, CpuOp_POP_rCX, CpuOp_POP_rDX, CpuOp_POP_rBX,
                              CpuOp_POP_rSP, CpuOp_POP_rBP, CpuOp_POP_rSI, CpuOp_POP_rDI};
  // For byte registers, encodings 4 to 7 mean AH, CH, DH and BH, so B4 is movr8[4], MOV AH.
  const TCpuHandler movr8[8] = {CpuOp_MOV_AL_Ib, CpuOp_MOV_CL_Ib, CpuOp_MOV_DL_Ib,
                                CpuOp_MOV_BL_Ib, CpuOp_MOV_AH_Ib, CpuOp_MOV_CH_Ib,
                                CpuOp_MOV_DH_Ib, CpuOp_MOV_BH_Ib};
  const TCpuHandler movr[8] = {CpuOp_MOV_rAX_Iv, CpuOp_MOV_rCX_Iv, CpuOp_MOV_rDX_Iv,
                               CpuOp_MOV_rBX_Iv, CpuOp_MOV_rSP_Iv, CpuOp_MOV_rBP_Iv,
                               CpuOp_MOV_rSI_Iv, CpuOp_MOV_rDI_Iv};
  // Ordered by the x86 condition code, the low four bits of the opcode; each odd entry is the
  // negation of the one before it. Code 5 gives JNZ in rows 0x75 and 0x185, SETNZ in 0x195 and
  // CMOVNZ in 0x145, so all three arrays must stay in step.
  const TCpuHandler jcc[16] = {CpuOp_JO, CpuOp_JNO, CpuOp_JB,  CpuOp_JNB, CpuOp_JZ,  CpuOp_JNZ,
                               CpuOp_JBE, CpuOp_JA, CpuOp_JS,  CpuOp_JNS, CpuOp_JP,  CpuOp_JNP,
                               CpuOp_JL, CpuOp_JGE, CpuOp_JLE, CpuOp_JG};
  const TCpuHandler setcc[16] = {CpuOp_SETO, CpuOp_SETNO, CpuOp_SETB,  CpuOp_SETNB,
                                 CpuOp_SETZ, CpuOp_SETNZ, CpuOp_SETBE, CpuOp_SETA,
                                 CpuOp_SETS, CpuOp_SETNS, CpuOp_SETP,  CpuOp_SETNP,
                                 CpuOp_SETL, CpuOp_SETGE, CpuOp_SETLE, CpuOp_SETG};
  const TCpuHandler cmovcc[16] = {CpuOp_CMOVO, CpuOp_CMOVNO, CpuOp_CMOVB,  CpuOp_CMOVNB,
                                  CpuOp_CMOVZ, CpuOp_CMOVNZ, CpuOp_CMOVBE, CpuOp_CMOVA,
                                  CpuOp_CMOVS, CpuOp_CMOVNS, CpuOp_CMOVP,  CpuOp_CMOVNP,
                                  CpuOp_CMOVL, CpuOp_CMOVGE, CpuOp_CMOVLE, CpuOp_CMOVG};
  // Seven entries, starting at rCX, because 90, the exchange of rAX with itself, has its own NOP
  // row. Index 0 therefore belongs to 91, and 93 is xchg[2], rBX.
  const TCpuHandler xchg[7] = {CpuOp_XCHG_rCX_rAX, CpuOp_XCHG_rDX_rAX, CpuOp_XCHG_rBX_rAX,
                               CpuOp_XCHG_rSP_rAX, CpuOp_XCHG_rBP_rAX, CpuOp_XCHG_rSI_rAX,
                               CpuOp_XCHG_rDI_rAX};
  for (unsigned i = 0; i < 8; ++i) {
    // In 64-bit mode the architecture reads 40 to 4F as REX prefixes, so the INC and DEC meaning
    // applies to the 16-bit and 32-bit modes.
    t.Set(0x40 + i, inc[i]);
    t.Set(0x48 + i, dec[i]);
    t.Set(0x50 + i, push[i]);
    t.Set(0x58 + i, pop[i]);
    t.Set(0xB0 + i, movr8[i], 0, IB);
    // MOV to a register is the one x86 instruction that takes a full 64-bit immediate, so it uses
    // IV and, unlike the IZ rows for wide operands, needs no sign extension.
    t.Set(0xB8 + i, movr[i], 0, IV);
  }
  for (unsigned i = 0; i < 16; ++i) {
    t.Set(0x70 + i, jcc[i], S, IB);
    // The near form of the same jumps. Handlers are shared with 70 to 7F, and the two rows differ
    // only in the width of the displacement.
    t.Set(0x180 + i, jcc[i], S, IZ);
    // SETcc writes a single byte whatever the operand size, so O is absent here but present for
    // CMOVcc.
    t.Set(0x190 + i, setcc[i], M);
    t.Set(0x140 + i, cmovcc[i], M | O);
  }
  t.Set(0x60, CpuOp_PUSHA);
  t.Set(0x61, CpuOp_POPA);
  t.Set(0x62, CpuOp_BOUND, M | O);
  t.Set(0x63, CpuOp_ARPL, M);
  // Shares its handler with 6A: the rows differ only in immediate width, and S extends both, so 6A
  // FF pushes -1.
  t.Set(0x68, CpuOp_PUSH_Imm, S, IZ);
  t.Set(0x69, CpuOp_IMUL_GvEvImm, M | O | S, IZ);
  t.Set(0x6A, CpuOp_PUSH_Imm, S, IB);
  t.Set(0x6B, CpuOp_IMUL_GvEvImm, M | O | S, IB);
  t.Set(0x6C, CpuOp_INSB, R);  // INS, OUTS: they size themselves
  t.Set(0x6D, CpuOp_INSW, R);
  t.Set(0x6E, CpuOp_OUTSB, R);
  t.Set(0x6F, CpuOp_OUTSW, R);
  // Lock permission is given per row, while the ModRM reg field picks the operation. Reg value 7
  // in this group is CMP, which does not accept LOCK, so the flag alone does not describe every
  // member.
  t.Set(0x80, CpuOp_Grp1_80, M | L, IB);
  t.Set(0x81, CpuOp_Grp1_81_83, M | O | S | L, IZ);
  t.Set(0x82, CpuOp_Grp1_82, M | L, IB);
  // The byte is sign-extended to the operand size: 83 with reg field 0 and immediate FF adds -1,
  // not 255.
  t.Set(0x83, CpuOp_Grp1_81_83, M | O | S | L, IB);
  t.Set(0x84, CpuOp_TEST_EbGb, M);
  t.Set(0x85, CpuOp_TEST_EvGv, M | O);
  t.Set(0x86, CpuOp_XCHG_EbGb, M | L);
  t.Set(0x87, CpuOp_XCHG_EvGv, M | O | L);
  t.Set(0x88, CpuOp_MOV_EbGb, M);
  t.Set(0x89, CpuOp_MOV_EvGv, M | O);
  t.Set(0x8A, CpuOp_MOV_GbEb, M);
  t.Set(0x8B, CpuOp_MOV_GvEv, M | O);
  t.Set(0x8C, CpuOp_MOV_EvSw, M | O);
  t.Set(0x8D, CpuOp_LEA, M | O);
  t.Set(0x8E, CpuOp_MOV_SwEw, M);
  t.Set(0x8F, CpuOp_POP_Ev, M);
  t.Set(0x90, CpuOp_NOP, O);
  for (unsigned i = 0; i < 7; ++i) t.Set(0x91 + i, xchg[i], O);
  t.Set(0x98, CpuOp_CBW, O);
  t.Set(0x99, CpuOp_CWD, O);
  t.Set(0x9A, CpuOp_CALLF, 0, IFAR);
  t.Set(0x9B, CpuOp_WAIT);
  t.Set(0x9C, CpuOp_PUSHF);
  t.Set(0x9D, CpuOp_POPF);
  t.Set(0x9E, CpuOp_SAHF);
  t.Set(0x9F, CpuOp_LAHF);
  t.Set(0xA0, CpuOp_MOV_ALOb, 0, IMOFFS);
  t.Set(0xA1, CpuOp_MOV_eAXOv, O, IMOFFS);
  t.Set(0xA2, CpuOp_MOV_ObAL, 0, IMOFFS);
  t.Set(0xA3, CpuOp_MOV_OveAX, O, IMOFFS);
  t.Set(0xA4, CpuOp_MOVSB, R);
  t.Set(0xA5, CpuOp_MOVSW, R | O);
  t.Set(0xA6, CpuOp_CMPSB, R);
  t.Set(0xA7, CpuOp_CMPSW, R | O);
  t.Set(0xAA, CpuOp_STOSB, R);
  t.Set(0xAB, CpuOp_STOSW, R | O);
  t.Set(0xAC, CpuOp_LODSB, R);
  t.Set(0xAD, CpuOp_LODSW, R | O);
  t.Set(0xAE, CpuOp_SCASB, R);
  t.Set(0xAF, CpuOp_SCASW, R | O);
  // A8 and A9 are TEST and fall between the string opcodes, so they must not carry R.
  t.Set(0xA8, CpuOp_TEST_ALIb, 0, IB);
  t.Set(0xA9, CpuOp_TEST_eAXIz, O | S, IZ);
  t.Set(0xC0, CpuOp_Grp2_C0, M, IB);
  t.Set(0xC1, CpuOp_Grp2_C1, M | O, IB);
  t.Set(0xC2, CpuOp_RET_Iw, 0, IW);
  t.Set(0xC3, CpuOp_RET);
  t.Set(0xC4, CpuOp_LES, M);
  t.Set(0xC5, CpuOp_LDS, M);
  t.Set(0xC6, CpuOp_MOV_EbIb, M, IB);
  t.Set(0xC7, CpuOp_MOV_EvIz, M | O, IZ);
  // ENTER is followed by a 16-bit frame size and an 8-bit nesting level.
  t.Set(0xC8, CpuOp_ENTER, 0, IWB);
  t.Set(0xC9, CpuOp_LEAVE);
  t.Set(0xCA, CpuOp_RETF_Iw, O, IW);
  t.Set(0xCB, CpuOp_RETF, O);
  t.Set(0xCC, CpuOp_INT3);
  t.Set(0xCD, CpuOp_INT, 0, IB);
  t.Set(0xCE, CpuOp_INTO);
  t.Set(0xCF, CpuOp_IRET, O);
  // D0 and D1 shift by one, D2 and D3 by CL; only C0 and C1 above read a count from the code
  // stream.
  t.Set(0xD0, CpuOp_Grp2_D0, M);
  t.Set(0xD1, CpuOp_Grp2_D1, M | O);
  t.Set(0xD2, CpuOp_Grp2_D2, M);
  t.Set(0xD3, CpuOp_Grp2_D3, M | O);
  t.Set(0xD4, CpuOp_AAM, 0, IB);
  t.Set(0xD5, CpuOp_AAD, 0, IB);
  t.Set(0xD6, CpuOp_SALC);
  t.Set(0xD7, CpuOp_XLAT);
  // x87 escapes; D9 and DD size their environment and state images.
  t.Set(0xD8, CpuOp_X87_D8, M);
  t.Set(0xD9, CpuOp_X87_D9, M | O);
  t.Set(0xDA, CpuOp_X87_DA, M);
  t.Set(0xDB, CpuOp_X87_DB, M);
  t.Set(0xDC, CpuOp_X87_DC, M);
  t.Set(0xDD, CpuOp_X87_DD, M | O);
  t.Set(0xDE, CpuOp_X87_DE, M);
  t.Set(0xDF, CpuOp_X87_DF, M);
  // Displacements are signed, so S is needed for backward jumps: FE means -2, a jump to the
  // two-byte instruction itself.
  t.Set(0xE0, CpuOp_LOOPNE, S, IB);
  t.Set(0xE1, CpuOp_LOOPE, S, IB);
  t.Set(0xE2, CpuOp_LOOP, S, IB);
  t.Set(0xE3, CpuOp_JRCXZ, S, IB);
  // The immediate is an unsigned port number, so there is no S: 80 names port 128, not a negative
  // value.
  t.Set(0xE4, CpuOp_IN_ALIb, 0, IB);
  t.Set(0xE5, CpuOp_IN_eAXIb, 0, IB);
  t.Set(0xE6, CpuOp_OUT_IbAL, 0, IB);
  t.Set(0xE7, CpuOp_OUT_IbeAX, 0, IB);
  t.Set(0xE8, CpuOp_CALL, S, IZ);
  t.Set(0xE9, CpuOp_JMP, S, IZ);
  t.Set(0xEA, CpuOp_JMPF, 0, IFAR);
  t.Set(0xEB, CpuJumpRelative, S, IB);
  t.Set(0xEC, CpuOp_IN_ALDX);
  t.Set(0xED, CpuOp_IN_eAXDX);
  t.Set(0xEE, CpuOp_OUT_DXAL);
  t.Set(0xEF, CpuOp_OUT_DXeAX);
  t.Set(0xF1, CpuOp_INT1);
  t.Set(0xF4, CpuOp_HLT);
  t.Set(0xF5, CpuOp_CMC);
  // Within this group TEST has an immediate while NOT, NEG, MUL and DIV have none. The opcode
  // alone cannot tell, so IG3B and IG3Z mark an immediate that depends on the ModRM reg field.
  t.Set(0xF6, CpuOp_Grp3_F6, M | L, IG3B);
  t.Set(0xF7, CpuOp_Grp3_F7, M | O | S | L, IG3Z);
  t.Set(0xF8, CpuOp_CLC);
  t.Set(0xF9, CpuOp_STC);
  t.Set(0xFA, CpuOp_CLI);
  t.Set(0xFB, CpuOp_STI);
  t.Set(0xFC, CpuOp_CLD);
  t.Set(0xFD, CpuOp_STD);
  t.Set(0xFE, CpuOp_Grp4_FE, M | L);
  // Of the operations in this group only INC and DEC write their memory operand and accept LOCK;
  // the calls, jumps and PUSH do not.
  t.Set(0xFF, CpuOp_Grp5_FF, M | O | L);

  // --- Two-byte map (0F b) ------------------------------------------------
  constexpr unsigned T = 0x100;
  t.Set(T + 0x00, CpuOp_Grp6_0F00, M | O);
  t.Set(T + 0x01, CpuOp_Grp7_0F01, M | O);
  t.Set(T + 0x02, CpuOp_LAR, M | O);
  t.Set(T + 0x03, CpuOp_LSL, M | O);
  t.Set(T + 0x05, CpuOp_SYSCALL);
  t.Set(T + 0x06, CpuOp_CLTS);
  t.Set(T + 0x07, CpuOp_SYSRET);
  t.Set(T + 0x08, CpuOp_0F08_0F09);
  t.Set(T + 0x09, CpuOp_0F08_0F09);
  t.Set(T + 0x0D, CpuOp_PREFETCH, M);
  t.Set(T + 0x0E, CpuOp_FEMMS);
  t.Set(T + 0x0F, CpuOp_3DNow, M, IB);  // the suffix byte is read as the immediate
  t.Set(T + 0x18, CpuOp_Grp16_0F18, M);
  // M is needed even though nothing is executed, because the operand bytes must still be consumed:
  // the four-byte NOP 0F 1F 40 00 has a ModRM byte and a displacement after its opcode.
  t.Range(T + 0x19, T + 0x1F, Z, M);
  // The ModRM byte of a control or debug register move always names registers, whatever its mod
  // bits say. Reading it as a plain immediate byte avoids decoding a memory operand and
  // displacement. L is set on the control register rows because AMD processors use LOCK there to
  // reach CR8.
  t.Set(T + 0x20, CpuOp_MOV_RdCd, L, IB);
  t.Set(T + 0x21, CpuOp_MOV_RdDd, 0, IB);
  t.Set(T + 0x22, CpuOp_MOV_CdRd, L, IB);
  t.Set(T + 0x23, CpuOp_MOV_DdRd, 0, IB);
  t.Set(T + 0x30, CpuOp_WRMSR);
  t.Set(T + 0x31, CpuOp_RDTSC);
  t.Set(T + 0x32, CpuOp_RDMSR);
  t.Set(T + 0x33, CpuOp_RDPMC);
  t.Set(T + 0x34, CpuOp_SYSENTER);
  t.Set(T + 0x35, CpuOp_SYSEXIT);
  // Another opcode byte follows 0F 38 and 0F 3A and selects the instruction, so one row stands for
  // a whole map. Instructions of the 3A map also end in an immediate byte, hence IB in the next
  // row.
  t.Set(T + 0x38, CpuOp_Escape_0F38, M | P | E);
  t.Set(T + 0x3A, CpuOp_Escape_0F3A, M | P | E, IB);
  SimdRows(t);
  t.Set(T + 0xA0, CpuOp_PUSH_FS);
  t.Set(T + 0xA1, CpuOp_POP_FS);
  t.Set(T + 0xA2, CpuOp_CPUID);
  // BT only reads its bit, so it lacks the lock flag that BTS, BTR and BTC carry.
  t.Set(T + 0xA3, CpuOp_BT, M | O);
  t.Set(T + 0xA4, CpuOp_SHLD_Ib, M | O, IB);
  t.Set(T + 0xA5, CpuOp_SHLD_CL, M | O);
  t.Set(T + 0xA8, CpuOp_PUSH_GS);
  t.Set(T + 0xA9, CpuOp_POP_GS);
  t.Set(T + 0xAB, CpuOp_BTS, M | O | L);
  t.Set(T + 0xAC, CpuOp_SHRD_Ib, M | O, IB);
  t.Set(T + 0xAD, CpuOp_SHRD_CL, M | O);
  t.Set(T + 0xAE, CpuOp_Grp15_0FAE, M | P);
  t.Set(T + 0xAF, CpuOp_IMUL_GvEv, M | O);
  t.Set(T + 0xB0, CpuOp_CMPXCHG_EbGb, M | L);
  t.Set(T + 0xB1, CpuOp_CMPXCHG_EvGv, M | O | L);
  t.Set(T + 0xB2, CpuOp_LSS, M);
  t.Set(T + 0xB3, CpuOp_BTR, M | O | L);
  t.Set(T + 0xB4, CpuOp_LFS, M);
  t.Set(T + 0xB5, CpuOp_LGS, M);
  // O sizes the destination only; the source width, byte or word, is fixed by the opcode.
  t.Set(T + 0xB6, CpuOp_MOVZX_GvEb, M | O);
  t.Set(T + 0xB7, CpuOp_MOVZX_GvEw, M | O);
  t.Set(T + 0xBA, CpuOp_Grp8_0FBA, M | O | L, IB);
  t.Set(T + 0xBB, CpuOp_BTC, M | O | L);
  t.Set(T + 0xBC, CpuOp_BSF, M | O);
  t.Set(T + 0xBD, CpuOp_BSR, M | O);
  t.Set(T + 0xBE, CpuOp_MOVSX_GvEb, M | O);
  t.Set(T + 0xBF, CpuOp_MOVSX_GvEw, M | O);
  t.Set(T + 0xC0, CpuOp_XADD_EbGb, M | L);
  t.Set(T + 0xC1, CpuOp_XADD_EvGv, M | O | L);
  t.Set(T + 0xC7, CpuOp_Grp9_0FC7, M | O | L);
  // Eight rows share one handler, so the row does not tell which register is meant; that is in the
  // low three bits of the opcode.
  t.Range(T + 0xC8, T + 0xCF, CpuOp_BSWAP, O);
  // Keeps the prefix flag, so it is entered with Set and stays off the list below.
  t.Set(T + 0xFF, X, P);
  // Undefined two-byte rows: a row that gets an instruction leaves this
  // list (the build stops while it is on both).
  for (unsigned b : {0x04u, 0x0Au, 0x0Bu, 0x0Cu, 0x24u, 0x25u, 0x26u, 0x27u, 0x36u, 0x37u,
                     0x39u, 0x3Bu, 0x3Cu, 0x3Du, 0x3Eu, 0x3Fu, 0xA6u, 0xA7u, 0xAAu, 0xB8u,
                     0xB9u})
    t.Undefined(T + b);
  return t;
}

// Being constexpr forces the build to happen in the compiler, which is what lets the static_assert
// below read SetAndListed.
constexpr TTableBuilder kBuilt = BuildTable();
// A reference to the rows inside kBuilt, not a second copy.
constexpr const std::array<TCpuOpcodeRow, 512>& kTable = kBuilt.Rows;

// Stops the build where a row is both set and listed undefined. The
// compiler names the row, in hex, as this template's arguments:
// "TOpcodeRowSetAndListedUndefined<'1', 'b', '8'>" for row 0x1B8 (0F B8).
template <char High, char Middle, char Low>
struct TOpcodeRowSetAndListedUndefined {
  // Holds only for the digits n, n, n, which RowDigit yields when no conflict was recorded. The
  // condition depends on the template arguments, so it is tested on instantiation and not at the
  // definition.
  static_assert(High == 'n' && Middle == 'n' && Low == 'n',
                "an opcode row is set and also listed undefined (the row is this template's "
                "arguments, in hex): take it off the list of undefined rows");
  // Gives the static_assert below a member to name; using it instantiates the template and so
  // triggers the check.
  static constexpr bool Checked = true;
};
// Extracts one hex digit: for row 0x1B8 the shifts 8, 4 and 0 give '1', 'b' and '8'. The letter n
// is not a hex digit, so kNoRow cannot be mistaken for a row.
constexpr char RowDigit(unsigned row, unsigned shift) {
  return row == kNoRow ? 'n' : "0123456789abcdef"[(row >> shift) & 0xF];
}
static_assert(TOpcodeRowSetAndListedUndefined<RowDigit(kBuilt.SetAndListed, 8), RowDigit(kBuilt.SetAndListed, 4),
                                              RowDigit(kBuilt.SetAndListed, 0)>::Checked);

}  // namespace

// A plain array cannot be initialised from a std::array, so the macros spell out every element:
// eight ROW64 blocks starting at 0, 64 and so on up to 448 give 512 entries in index order. A
// skipped or swapped block would shift opcodes to the wrong handlers.
const TCpuOpcodeRow CpuOpcodeTable[512] = {
#define ROW(i) kTable[i]
#define ROW8(i) ROW(i), ROW(i + 1), ROW(i + 2), ROW(i + 3), ROW(i + 4), ROW(i + 5), ROW(i + 6), ROW(i + 7)
#define ROW64(i) ROW8(i), ROW8(i + 8), ROW8(i + 16), ROW8(i + 24), ROW8(i + 32), ROW8(i + 40), ROW8(i + 48), ROW8(i + 56)
    ROW64(0), ROW64(64), ROW64(128), ROW64(192), ROW64(256), ROW64(320), ROW64(384), ROW64(448)
#undef ROW64
#undef ROW8
#undef ROW
};
