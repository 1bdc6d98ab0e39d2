// Where real processors differ from the modelled one (an AMD Athlon 64,
// family 0xF), as data: one row per form, keyed by the host's CPUID vendor
// and family. The oracle consults the table only for a mismatch that stays
// the same when the host runs the case again.
#include <algorithm>

#include "cpu/tests/oracle/oracle.h"

namespace oracle {
namespace {

using namespace host_cpu;

// Decides whether a mismatch between the host processor and the emulator is a known difference
// between processor models. ExplainedByHost skips the rows for other vendors or families, then
// hands the case and both results to each remaining row's predicate, in table order, and returns
// the first row that accepts them. Some predicates look only at the encoding and the fault
// vectors. Others copy the host's result, overwrite the fields that may differ with the
// emulator's, and call Compare again, so a further difference keeps the mismatch unexplained. The
// helpers before the table find the opcode behind its prefixes and must be given the mode, since
// REX exists only in 64-bit code.
constexpr unsigned kAnyFamily = 0xFFFF;
// The vendor strings as CPUID returns them. Each row carries one of these two, so on a host of
// another vendor no mismatch is explained by the table.
constexpr const char* kAmd = "AuthenticAMD";
constexpr const char* kIntel = "GenuineIntel";

// The outcome is tested along with the vector because vector 0 is a real fault (#DE), so the
// number alone cannot tell a fault from a normal end. The vectors used below are 5 #BR, 6 #UD, 13
// #GP, 14 #PF and 17 #AC.
bool Faulted(const Result& r, std::uint8_t vector) {
  return r.outcome == Outcome::kFault && r.vector == vector;
}

// The byte after the prefixes (and REX), where the opcode starts.
unsigned OpcodeAt(const Case& c) {
  // The result equals c.length when the code holds nothing but prefixes, so callers must check the
  // index before they read the opcode. For F0 44 0F 20 in 64-bit code it is 2; in 32-bit code it
  // is 1, because 44 is an opcode there.
  unsigned i = 0;
  for (; i < c.length; ++i) {
    const std::uint8_t b = c.code[i];
    const bool legacy = b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0x64 ||
                        b == 0x65 || b == 0x66 || b == 0x67 || b == 0xF0 || b == 0xF2 ||
                        b == 0xF3;
    // In 32-bit code 40-4F are INC and DEC, so the scan has to stop at them; skipping them would
    // take the next instruction's byte for the opcode.
    const bool rex = c.mode == Mode::k64 && (b & 0xF0) == 0x40;
    if (!legacy && !rex) break;
  }
  return i;
}

// The ModRM byte after the opcode at OpcodeAt (one-byte opcodes), or -1.
int ModRmAfterOpcode(const Case& c) {
  const unsigned at = OpcodeAt(c);
  // A code byte is 0 to 255, so -1 cannot be confused with a ModRM value. After 0F this would
  // return the second opcode byte, which is why TwoByte serves those forms.
  return at + 1 < c.length ? c.code[at + 1] : -1;
}

// Near branches: Jcc, LOOPcc, JrCXZ, CALL/JMP rel, RET, RET Iw, CALL/JMP Ev.
bool NearBranch(const OracleCase& oc) {
  // Two-byte opcodes are numbered with 0x100 added here: 0x180 to 0x18F are the 0F 80 to 0F 8F
  // forms of Jcc. FF needs the ModRM digit as well, since only /2 and /4 are the near CALL and
  // JMP; /3 and /5 are the far forms.
  const unsigned op = oc.opcode;
  return (op >= 0x70 && op <= 0x7F) || (op >= 0x180 && op <= 0x18F) || (op >= 0xE0 && op <= 0xE3) ||
         op == 0xE8 || op == 0xE9 || op == 0xEB || op == 0xC2 || op == 0xC3 ||
         (op == 0xFF && (oc.digit == 2 || oc.digit == 4));
}

// The legacy prefixes before the opcode include `prefix`.
bool HasPrefix(const Case& c, std::uint8_t prefix) {
  // Only the bytes before the opcode are searched, so a ModRM, displacement or immediate byte with
  // the same value does not count. With no prefixes the range is empty and the answer is false.
  const unsigned at = OpcodeAt(c);
  return std::find(c.code, c.code + at, prefix) != c.code + at;
}

// Two-byte opcode 0F `second` at OpcodeAt.
bool TwoByte(const Case& c, std::uint8_t second) {
  // The length test comes first so that a code cut off after 0F does not match. Prefixes are
  // skipped, not judged: a caller for which 66, F2 or F3 selects another instruction must test
  // them with HasPrefix.
  const unsigned at = OpcodeAt(c);
  return at + 1 < c.length && c.code[at] == 0x0F && c.code[at + 1] == second;
}

// A write through a data segment register whose descriptor does not allow
// writing (a read-only data or a code segment), in 32-bit code: every
// processor reports #GP(0); the model's rule gives the selector.
constexpr const char* kNonWritableForm =
    "a write through DS, ES, FS or GS holding a read-only or code segment (32-bit code)";
// The form, reason and model texts are named constants because an Intel row and an AMD row at the
// end of the table share them, together with the predicate below.
constexpr const char* kNonWritableWhy =
    "processors report #GP(0) for a write to a segment that does not allow writing; the "
    "modelled processor's rule reports the segment's selector, RPL bits cleared (a guest of "
    "the machine never sees the error code of a #GP)";
constexpr const char* kNonWritableModel = "the emulator (#GP with the selector)";
// Accepts the case only when both sides raise #GP and the error code is the sole difference.
bool NonWritableSegmentWrite(const OracleCase& oc, const Result& host, const Result& emu) {
  if (oc.c.mode != Mode::k32 || !Faulted(host, 13) || !Faulted(emu, 13)) return false;
  // The host must report 0 and the emulator a selector with its two RPL bits clear: for a segment
  // loaded with 0x2B the emulator's code is 0x28. A code of 0x2B would not be this difference.
  if (host.error_code != 0 || emu.error_code == 0 || (emu.error_code & 3) != 0) return false;
  Result same = host;
  // With the error code made equal, an empty answer from Compare means that nothing else it checks
  // differs.
  same.error_code = emu.error_code;
  return Compare(oc, same, emu).empty();
}

// 9E is SAHF and 9F is LAHF. The host may end in any way except #UD, so a case that runs to its
// end and one stopped by another exception are both covered.
bool LahfSahf64(const OracleCase& oc, const Result& host, const Result& emu) {
  return oc.c.mode == Mode::k64 && (oc.opcode == 0x9E || oc.opcode == 0x9F) && Faulted(emu, 6) &&
         !Faulted(host, 6);
}

// The host's result is left out of the test because an EVEX instruction takes its length and
// operands from the bytes that follow, so it can finish or fault in many ways.
bool Evex(const OracleCase& oc, const Result&, const Result& emu) {
  if (oc.opcode != 0x62 || !Faulted(emu, 6)) return false;
  const int modrm = ModRmAfterOpcode(oc.c);
  // In 32-bit code only mod 3 turns 62 into EVEX: ModRM C1 gives 3 and matches, while 41 gives 1,
  // a BOUND with a memory operand that both processors must treat alike.
  return oc.c.mode == Mode::k64 || (modrm >= 0 && (modrm >> 6) == 3);
}

// Serves both the Intel and the AMD row, as the two hosts show the same pair of faults for
// different reasons.
bool Sysexit64(const OracleCase& oc, const Result& host, const Result& emu) {
  const unsigned at = OpcodeAt(oc.c);
  return oc.c.mode == Mode::k64 && at + 1 < oc.c.length && oc.c.code[at] == 0x0F &&
         oc.c.code[at + 1] == 0x35 && Faulted(host, 13) && Faulted(emu, 6);
}

}  // namespace

const std::vector<HostDifference>& HostDifferences() {
  // Built once, on the first call, and never changed afterwards, so the row pointers that
  // ExplainedByHost returns stay valid. Order matters where rows overlap: the first that accepts a
  // case is the one reported.
  static const std::vector<HostDifference> rows = {
      {kAmd, 0x15, kAnyFamily, "8F /1-7 (POP Ev with ModRM.reg 1-7)",
       "from family 0x15 on, AMD processors read 8F with ModRM.reg not 0 as the three-byte XOP "
       "prefix: the instruction is longer, so it may pass 15 bytes (#GP) or run into an unmapped "
       "page (#PF), and a LOCK before it is #UD; the modelled Athlon 64 has no XOP and gives #UD "
       "for the undefined group-1a encoding",
       "the emulator (#UD after the ModRM operand, as the Athlon 64)",
       [](const OracleCase& oc, const Result& host, const Result& emu) {
         // The vectors are not compared, because the longer XOP reading can end in #GP, #PF or
         // #UD, while the digit test leaves the defined POP, 8F /0, to the normal comparison.
         return oc.opcode == 0x8F && oc.digit != 0 && host.outcome == Outcome::kFault &&
                emu.outcome == Outcome::kFault;
       }},
      {kAmd, 0, kAnyFamily, "INT n (CD ib, n not 3, 4) after a 66 or REX prefix, 64-bit code",
       "seen on an AMD host under a hypervisor: the #GP of an interrupt gate user code may not "
       "use is reported as #GP(0) with RIP after the instruction, or as #UD with RAX, RBX, RCX "
       "and RDX cleared, when a prefix comes first; without a prefix the same gate gives "
       "#GP(n*8+2) on the instruction, as every processor does, prefix or not",
       "the emulator (#GP with the gate's error code, RIP on the instruction)",
       [](const OracleCase& oc, const Result& host, const Result& emu) {
         const unsigned at = OpcodeAt(oc.c);
         // An index of 0 means no prefix, and then the host is expected to agree with the
         // emulator. The second length test makes sure the interrupt number is there to be read.
         if (oc.c.mode != Mode::k64 || at == 0 || at + 1 >= oc.c.length) return false;
         if (oc.c.code[at] != 0xCD) return false;
         const unsigned n = oc.c.code[at + 1];
         // The error code is the gate's index times 8 plus 2, the bit that marks an IDT entry: INT
         // 80 gives 0x80 * 8 + 2 = 0x402. The host's own error code and RIP are not tested, since
         // they are what differs.
         return Faulted(emu, 13) && emu.error_code == n * 8 + 2 &&
                (Faulted(host, 13) || Faulted(host, 6));
       }},
      {kIntel, 0, kAnyFamily,
       "near branch with a 66 prefix in 64-bit code (Jcc, LOOPcc, JrCXZ, CALL/JMP rel, RET, RET Iw, "
       "CALL/JMP Ev)",
       "Intel processors ignore the operand-size prefix of a near branch in 64-bit mode: a "
       "32-bit displacement, 8-byte stack slots, a 64-bit target; AMD processors, the modelled "
       "one among them, honour it: a 16-bit displacement in the rel16/32 forms, 2-byte stack "
       "slots for CALL and RET, and a 16-bit target where the operand size sets its width",
       "the emulator (the prefix honoured, as AMD)",
       [](const OracleCase& oc, const Result&, const Result&) {
         // Neither result is examined because even the instruction's length differs: 66 E9 takes a
         // 4-byte displacement on Intel, 6 bytes in all, and a 2-byte one on AMD, 4 in all.
         // Target, stack and faults can all follow from that.
         return oc.c.mode == Mode::k64 && oc.opsize_prefix && NearBranch(oc);
       }},
      {kIntel, 0, kAnyFamily, "LAHF, SAHF in 64-bit code",
       "current processors have LAHF and SAHF in 64-bit mode (CPUID 8000_0001 ECX bit 0); the "
       "modelled processor's CPUID clears that bit and it raises #UD",
       "the emulator (#UD, as its CPUID says)", LahfSahf64},
      {kAmd, 0, kAnyFamily, "LAHF, SAHF in 64-bit code",
       "AMD processors since the later family 0xF revisions have LAHF and SAHF in 64-bit mode "
       "(CPUID 8000_0001 ECX bit 0); the modelled processor's CPUID clears that bit and it "
       "raises #UD",
       "the emulator (#UD, as its CPUID says)", LahfSahf64},
      {kIntel, 0, kAnyFamily, "PUSH ES/CS/SS/DS with a 32-bit operand size (32-bit code)",
       "Intel processors store only the 16-bit selector and leave the slot's upper half as it "
       "was, so a slot that is not 4-byte aligned passes an alignment check; the modelled "
       "processor stores the zero-extended doubleword",
       "the emulator (a doubleword store)",
       [](const OracleCase& oc, const Result& host, const Result& emu) {
         const unsigned op = oc.opcode;
         // The opcodes are PUSH ES, CS, SS and DS. With a 66 prefix the slot is only a word, so
         // there is no upper half that could differ.
         if (oc.c.mode != Mode::k32 || oc.opsize_prefix ||
             !(op == 0x06 || op == 0x0E || op == 0x16 || op == 0x1E))
           return false;
         // A slot at an address ending in 2 is aligned for the host's word store but not for the
         // emulator's doubleword store, so only the emulator raises #AC. The results then differ
         // throughout and are not compared further.
         if (Faulted(emu, 17) && !Faulted(host, 17)) return true;
         // Otherwise only the slot's upper half may differ.
         const std::uint64_t slot = (oc.c.in.gpr[4] & 0xFFFFFFFFu) - 4;
         Result same = host;
         // Copies bytes 2 and 3 of the slot. With ESP at window offset 0x80 the slot starts at
         // 0x7C and bytes 0x7E and 0x7F are taken from the emulator. The range test keeps the
         // index inside the window when the slot lies partly or wholly outside it.
         for (std::uint64_t a = slot + 2; a < slot + 4; ++a)
           if (a >= kWindowBase && a < kWindowBase + kWindowSize)
             same.window[a - kWindowBase] = emu.window[a - kWindowBase];
         // The selector in the slot's lower half was not copied, so a wrong value there still
         // leaves the mismatch unexplained.
         return Compare(oc, same, emu).empty();
       }},
      {kIntel, 0, kAnyFamily, "C6 F8 ib, C7 F8 cz (XABORT, XBEGIN)",
       "on Intel processors with transactional memory these are XABORT (which does nothing "
       "outside a transaction) and XBEGIN; the modelled processor has neither and raises #UD "
       "for the undefined group-11 encodings",
       "the emulator (#UD)",
       [](const OracleCase& oc, const Result&, const Result& emu) {
         // F8 is the one ModRM byte that makes these opcodes XABORT and XBEGIN (mod 3, reg 7, rm
         // 0). Other undefined encodings of the group do not match.
         return (oc.opcode == 0xC6 || oc.opcode == 0xC7) && ModRmAfterOpcode(oc.c) == 0xF8 &&
                Faulted(emu, 6);
       }},
      {kIntel, 0, kAnyFamily, "62 in 64-bit code, or 62 with a register operand (BOUND's invalid forms)",
       "processors with AVX-512 read 62 there as the EVEX prefix of a vector instruction; the "
       "modelled processor has no AVX-512, has no BOUND in 64-bit mode and takes no register "
       "operand for it: #UD",
       "the emulator (#UD)", Evex},
      {kAmd, 0x19, kAnyFamily,
       "62 in 64-bit code, or 62 with a register operand (BOUND's invalid forms)",
       "AMD processors with AVX-512 (from family 0x19 model 0x10 on) read 62 there as the EVEX "
       "prefix of a vector instruction; the modelled processor has no AVX-512, has no BOUND in "
       "64-bit mode and takes no register operand for it: #UD",
       "the emulator (#UD)", Evex},
      {kIntel, 0, kAnyFamily, "SYSEXIT (0F 35) in 64-bit code at CPL 3",
       "Intel processors raise #GP(0) for SYSEXIT at CPL 3 in 64-bit mode; AMD processors, the "
       "modelled one among them, do not have SYSEXIT in long mode and raise #UD",
       "the emulator (#UD)", Sysexit64},
      {kAmd, 0, kAnyFamily, "SYSEXIT (0F 35) in 64-bit code at CPL 3",
       "seen on an AMD family 0x19 host under a hypervisor, which takes the #UD of SYSENTER and "
       "SYSEXIT to run them as Intel processors do: #GP(0) at CPL 3; the processor itself, the "
       "modelled one among them, does not have SYSEXIT in long mode and raises #UD",
       "the emulator (#UD)", Sysexit64},
      {kAmd, 0, kAnyFamily,
       "BOUND (62 /r, 32-bit code) with the index below the lower bound and the upper bound on "
       "an unmapped page",
       "seen on an AMD family 0x19 host: both bounds are read before either is compared, so "
       "the upper bound's #PF comes first; the modelled processor compares the lower bound as "
       "soon as it is read and raises #BR, as other hosts were seen to do",
       "the emulator (#BR, decided on the lower bound)",
       [](const OracleCase& oc, const Result& host, const Result& emu) {
         const unsigned at = OpcodeAt(oc.c);
         // Bit 1 of a page fault's error code marks a write. BOUND only reads its bounds, so a #PF
         // with that bit set cannot be this difference.
         return oc.c.mode == Mode::k32 && at < oc.c.length && oc.c.code[at] == 0x62 &&
                Faulted(emu, 5) && Faulted(host, 14) && !(host.error_code & 2);
       }},
      {kIntel, 0, kAnyFamily, "LOCK MOV CRn (F0 0F 20, F0 0F 22)",
       "Intel processors have no LOCK form of MOV to or from a control register and raise #UD; "
       "AMD processors, the modelled one among them, read LOCK MOV CR0 as MOV CR8 (CR(n+8) for "
       "CRn), which at CPL 3 raises #GP",
       "the emulator (#GP at CPL 3)",
       [](const OracleCase& oc, const Result& host, const Result& emu) {
         const unsigned at = OpcodeAt(oc.c);
         // The lock may be noted in the case or stand among the prefix bytes; either is enough.
         const bool lock = oc.lock || (at > 0 && std::find(oc.c.code, oc.c.code + at, 0xF0) !=
                                                    oc.c.code + at);
         // 0F 20 reads a control register and 0F 22 writes one. The pair host #UD, emulator #GP is
         // the reverse of the one in the AMD row for LOCK MOV CR0.
         return lock && at + 1 < oc.c.length && oc.c.code[at] == 0x0F &&
                (oc.c.code[at + 1] == 0x20 || oc.c.code[at + 1] == 0x22) && Faulted(host, 6) &&
                Faulted(emu, 13);
       }},
      {kAmd, 0, kAnyFamily, "CALL Ev (FF /2) in 64-bit code to a non-canonical target, with the push faulting",
       "seen on an AMD family 0x1a host: the return address's slot is checked before the target, so "
       "a push that faults raises its #PF first (nothing is written); the emulator checks the "
       "target first, in the order its rules give, and raises #GP(0)",
       "the emulator's own order (#GP(0) first); whether the modelled Athlon 64 probes the stack "
       "first is not known",
       [](const OracleCase& oc, const Result& host, const Result& emu) {
         // The host's #PF must be that of a write (error code bit 1), and its RSP must still be
         // the input value, which shows that the push failed before it took effect.
         return oc.c.mode == Mode::k64 && oc.opcode == 0xFF && oc.digit == 2 && Faulted(emu, 13) &&
                emu.error_code == 0 && Faulted(host, 14) && (host.error_code & 2) &&
                host.out.gpr[4] == oc.c.in.gpr[4];
       }},
      {kAmd, 0, kAnyFamily, "LOCK MOV CR0 (F0 0F 20, F0 0F 22) in 64-bit code at CPL 3",
       "AMD processors read LOCK MOV CR0 as MOV CR8 in long mode too, so at CPL 3 it raises "
       "#GP(0); the modelled processor's rules give the alias only outside long mode and raise "
       "#UD there",
       "the emulator (#UD in long mode, by the model's rule)",
       [](const OracleCase& oc, const Result& host, const Result& emu) {
         const unsigned at = OpcodeAt(oc.c);
         const bool lock = std::find(oc.c.code, oc.c.code + at, 0xF0) != oc.c.code + at;
         // Limited to 64-bit code, because outside long mode the emulator has the CR8 alias too
         // and raises the same #GP as the host.
         return oc.c.mode == Mode::k64 && lock && at + 1 < oc.c.length && oc.c.code[at] == 0x0F &&
                (oc.c.code[at + 1] == 0x20 || oc.c.code[at + 1] == 0x22) && Faulted(host, 13) &&
                Faulted(emu, 6);
       }},
      {kIntel, 0, kAnyFamily, "CALL Ev (FF /2) in 64-bit code to a non-canonical target",
       "Intel processors write the return address below RSP before they raise #GP for the "
       "target (or raise the #PF of that write); the modelled processor checks the target "
       "first and pushes nothing",
       "the emulator (#GP(0), nothing pushed, RSP unchanged)",
       [](const OracleCase& oc, const Result& host, const Result& emu) {
         // Any host fault is accepted, since the write below RSP may succeed and leave #GP for the
         // target, or raise its own #PF. The emulator's #GP(0) is what ties the case to the target
         // check.
         return oc.c.mode == Mode::k64 && oc.opcode == 0xFF && oc.digit == 2 && Faulted(emu, 13) &&
                emu.error_code == 0 && host.outcome == Outcome::kFault;
       }},
      {kIntel, 0, kAnyFamily, "POP FS, POP GS (0F A1, 0F A9) with a slot that runs into an unmapped page or is misaligned",
       "Intel processors read only the 16-bit selector of the slot, so a slot whose upper bytes lie "
       "on an unmapped page, or that is aligned for a word only, pops without a fault; the "
       "modelled processor reads the whole slot (8 bytes in 64-bit code) and raises that page's "
       "#PF or the alignment check",
       "the emulator (the whole slot read)",
       [](const OracleCase& oc, const Result& host, const Result& emu) {
         // 0F A1 is POP FS and 0F A9 is POP GS.
         if (!TwoByte(oc.c, 0xA1) && !TwoByte(oc.c, 0xA9)) return false;
         // In 32-bit code only ESP addresses the stack, so the upper half is dropped before the
         // fault address is compared. With a slot 2 bytes before a page end, the selector fits and
         // the emulator faults at rsp + 2, which matches; a fault at rsp itself would hit the
         // selector, which the host reads as well.
         const std::uint64_t rsp = oc.c.mode == Mode::k64 ? oc.c.in.gpr[4]
                                                          : (oc.c.in.gpr[4] & 0xFFFFFFFFu);
         // A page fault of the bytes past the selector, or an alignment
         // check of a slot aligned for the selector alone.
         return (Faulted(emu, 14) && emu.fault_address >= rsp + 2 && !Faulted(host, 14)) ||
                (Faulted(emu, 17) && rsp % 2 == 0 && !Faulted(host, 17));
       }},
      {kIntel, 0, kAnyFamily,
       "MMX stores (0F 7E MOVD/MOVQ r/m, mm; 0F 7F MOVQ mm/m64, mm; 0F E7 MOVNTQ) whose store faults",
       "Intel processors have already set the x87 TOP to 0 when the store faults (the tag word "
       "keeps its value); the modelled processor leaves the whole x87 state as it was when an "
       "instruction faults",
       "the emulator (x87 state unchanged by a faulting instruction)",
       [](const OracleCase& oc, const Result& host, const Result& emu) {
         if (!TwoByte(oc.c, 0x7E) && !TwoByte(oc.c, 0x7F) && !TwoByte(oc.c, 0xE7)) return false;
         // With 66 or F3 these opcodes name XMM instructions, such as 66 0F 7F (MOVDQA), which do
         // not touch the x87 state, so a difference in TOP there has another cause.
         if (HasPrefix(oc.c, 0x66) || HasPrefix(oc.c, 0xF2) || HasPrefix(oc.c, 0xF3)) return false;
         if (host.outcome != Outcome::kFault || emu.outcome != Outcome::kFault) return false;
         // Otherwise the same: TOP (FSW bits 11-13) and the registers seen
         // from it (the FXSAVE image lists them from ST0) are the emulator's.
         Result same = host;
         // FSW occupies bytes 2 and 3 of the FXSAVE image, so its bits 11-13 are bits 3-5 of byte
         // 3, mask 0x38. If the host has TOP 0 and the emulator TOP 7, those bits change from 0x00
         // to 0x38 and the other status bits stay the host's.
         same.fxsave[3] = std::uint8_t((same.fxsave[3] & ~0x38) | (emu.fxsave[3] & 0x38));
         // Eight slots of 16 bytes. They have to follow TOP: with TOP 0 the first slot shows
         // physical register 0, with TOP 7 it shows register 7, so the same registers appear in
         // rotated order.
         std::copy(emu.fxsave + kFxSt0, emu.fxsave + kFxSt0 + 8 * 16, same.fxsave + kFxSt0);
         return Compare(oc, same, emu).empty();
       }},
      {kIntel, 0, kAnyFamily,
       "REPE/REPNE CMPS and SCAS (A6, A7, AE, AF) stopped between iterations",
       "seen on an Intel family 6 model 0xA7 host: when the single-step trap or a fault of a "
       "later element stops a repeated compare or scan after some iterations, the flags are "
       "still those from before the instruction; the modelled processor sets the flags at each "
       "iteration, so an interrupted repetition shows those of the last comparison made",
       "the emulator (the flags of the last comparison)",
       [](const OracleCase& oc, const Result& host, const Result& emu) {
         const unsigned at = OpcodeAt(oc.c);
         // A code made up of prefixes alone has no opcode byte to read.
         if (at >= oc.c.length) return false;
         const std::uint8_t op = oc.c.code[at];
         if (op != 0xA6 && op != 0xA7 && op != 0xAE && op != 0xAF) return false;
         // Without a repeat prefix there is a single comparison and no iteration to stop between.
         if (!HasPrefix(oc.c, 0xF2) && !HasPrefix(oc.c, 0xF3)) return false;
         // Both sides must stop for the same reason, either the single-step trap (1) or a page
         // fault (14).
         if (host.outcome != Outcome::kFault || emu.outcome != Outcome::kFault ||
             host.vector != emu.vector || (host.vector != 1 && host.vector != 14))
           return false;
         // The XOR leaves the status flags the host changed. If only CF was set on entry and the
         // host returns CF and ZF, ZF remains and the case is refused, because this row covers
         // only a host that still shows the entry flags.
         if ((host.out.rflags ^ oc.c.in.rflags) & kStatusFlags) return false;
         Result same = host;
         // Only the flags are replaced. The registers stay the host's, so a repetition that
         // stopped after a different number of elements still shows up in Compare.
         same.out.rflags = emu.out.rflags;
         // For a page fault the error code and address belong to the instruction, so they keep the
         // host's values and must agree with the emulator's.
         if (host.vector == 1) {
           // What the trap reports besides the flags is the runner's, not
           // the instruction's.
           same.error_code = emu.error_code;
           same.fault_address = emu.fault_address;
         }
         return Compare(oc, same, emu).empty();
       }},
      {kIntel, 0, kAnyFamily, kNonWritableForm, kNonWritableWhy, kNonWritableModel,
       NonWritableSegmentWrite},
      {kAmd, 0, kAnyFamily, kNonWritableForm, kNonWritableWhy, kNonWritableModel,
       NonWritableSegmentWrite},
  };
  return rows;
}

// The row returned belongs to the static table, so the caller must not free it. Null means that no
// row for this host accounts for the mismatch.
const HostDifference* ExplainedByHost(const OracleCase& oc, const Result& host, const Result& emu) {
  const HostProcessor& h = Host();
  for (const HostDifference& row : HostDifferences()) {
    // Both family limits are inclusive. A row starting at 0x15 is skipped on a family 0xF host and
    // tried on family 0x19; a range of 0 to kAnyFamily leaves the choice to the vendor alone.
    if (h.vendor != row.vendor || h.family < row.family_min || h.family > row.family_max) continue;
    if (row.matches(oc, host, emu)) return &row;
  }
  return nullptr;
}

}  // namespace oracle
