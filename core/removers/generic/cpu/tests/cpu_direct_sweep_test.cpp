// Kept blocks of 64-bit and 32-bit code run their commonest rows through
// direct handlers (cpu_direct.cpp). Every ModRM byte of those rows, with
// REX and SIB variants, displacements, RIP-relative (or absolute) and
// FS-relative operands, segment limits and stacks of both sizes, must
// leave after each step the state the ordinary handler leaves: a machine
// that keeps blocks (and hands the processor direct pages) runs the same
// code as a twin that decodes every instruction afresh, step by step.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cpu/cpu_block.h"
#include "cpu/cpu_internal.h"
#include "cpu/cpu_sse_host.h"
#include "cpu/x87_state.h"
#include "cpu/tests/cpu_test_machine.h"

namespace {

// Each run starts with a NOP at kSweepCode, the instruction under test at
// kSweepInsn after it: the first step of a run always decodes afresh, so
// the NOP takes it and the instruction meets the run's fresh registers in
// its kept block.
constexpr std::uint64_t kSweepCode = 0x401100;
constexpr std::uint64_t kSweepInsn = kSweepCode + 1;
constexpr std::uint64_t kSweepData = 0x10000;
constexpr std::uint64_t kSweepDataSize = 0x10000;
constexpr std::uint64_t kSweepFsBase = 0x3000;

// What a step leaves that a handler can influence, and the instruction's
// bytes.
struct TSweepStep {
  TStepRecord Step;
  std::uint8_t Bytes[16];
  bool operator==(const TSweepStep&) const = default;
};

struct TSweepRecorder {
  TTestMachine* Machine = nullptr;
  std::vector<TSweepStep> Steps;
  std::uint32_t Limit = 0;
};

std::uint8_t SweepRecordStep(TCpuContext* cpu, TCpuStatus status) {
  auto* rec = static_cast<TSweepRecorder*>(cpu->HostSlot5);
  TSweepStep s{};
  s.Step = StepRecordOf(*rec->Machine, cpu, status);
  // The bytes past the instruction are what the fetch happened to copy; at
  // a fault (one in the fetch included, where Length is the step before's)
  // the bytes are the ordinary step's, whose fetch paths copy differently.
  if (status < CPU_FAULT)
    std::memcpy(s.Bytes, cpu->InstructionBytes, cpu->Length < 15 ? cpu->Length : 15);
  rec->Steps.push_back(s);
  if (rec->Steps.size() >= rec->Limit || status > CPU_BRANCH) return CPU_STEP_STOP;
  return 0;
}

std::string SweepDescribe(const TSweepStep& s) {
  char buf[120];
  std::snprintf(buf, sizeof buf, "status %#x rip %#llx op %#x len %u bytes %02x %02x %02x %02x %02x %02x",
                s.Step.Status, static_cast<unsigned long long>(s.Step.Rip), s.Step.Decode.OpcodeIndex,
                s.Step.Decode.Length, s.Bytes[0], s.Bytes[1], s.Bytes[2], s.Bytes[3], s.Bytes[4],
                s.Bytes[5]);
  return buf;
}

// A row of the sweep: the bytes before ModRM (mandatory prefix, REX slot,
// escape, opcode) and the immediate size after it.
struct TSweepRow {
  const char* Name;
  std::uint8_t Prefix;  // a mandatory prefix before REX (F2, 66), or 0
  bool Escape;  // 0F before the opcode
  std::uint8_t Opcode;
  unsigned ImmSize;
};

constexpr TSweepRow kSweepRows[] = {
    {"MOV Gv,Ev", 0, false, 0x8B, 0}, {"MOV Ev,Gv", 0, false, 0x89, 0},
    {"ADD Ev,Gv", 0, false, 0x01, 0}, {"ADD Gv,Ev", 0, false, 0x03, 0},
    {"OR Ev,Gv", 0, false, 0x09, 0},  {"OR Gv,Ev", 0, false, 0x0B, 0},
    {"ADC Ev,Gv", 0, false, 0x11, 0}, {"ADC Gv,Ev", 0, false, 0x13, 0},
    {"SBB Ev,Gv", 0, false, 0x19, 0}, {"SBB Gv,Ev", 0, false, 0x1B, 0},
    {"AND Ev,Gv", 0, false, 0x21, 0}, {"AND Gv,Ev", 0, false, 0x23, 0},
    {"SUB Ev,Gv", 0, false, 0x29, 0}, {"SUB Gv,Ev", 0, false, 0x2B, 0},
    {"XOR Ev,Gv", 0, false, 0x31, 0}, {"XOR Gv,Ev", 0, false, 0x33, 0},
    {"CMP Ev,Gv", 0, false, 0x39, 0}, {"CMP Gv,Ev", 0, false, 0x3B, 0},
    {"TEST Ev,Gv", 0, false, 0x85, 0}, {"LEA", 0, false, 0x8D, 0},
    {"group 1 Ev,Iz", 0, false, 0x81, 4}, {"group 1 Ev,Ib", 0, false, 0x83, 1},
    {"MOV Ev,Iz", 0, false, 0xC7, 4}, {"group 5", 0, false, 0xFF, 0},
    {"MOVSD load", 0xF2, true, 0x10, 0},  {"MOVSD store", 0xF2, true, 0x11, 0},
    {"ADDSD", 0xF2, true, 0x58, 0},       {"MULSD", 0xF2, true, 0x59, 0},
    {"SUBSD", 0xF2, true, 0x5C, 0},       {"DIVSD", 0xF2, true, 0x5E, 0},
    {"CVTTSD2SI", 0xF2, true, 0x2C, 0},   {"CVTSI2SD", 0xF2, true, 0x2A, 0},
    {"IMUL Gv,Ev,Iz", 0, false, 0x69, 4}, {"IMUL Gv,Ev,Ib", 0, false, 0x6B, 1},
    {"IMUL Gv,Ev", 0, true, 0xAF, 0},     {"MOVSXD", 0, false, 0x63, 0},
    {"group 2 Ev,Ib", 0, false, 0xC1, 1}, {"group 2 Ev,1", 0, false, 0xD1, 0},
    {"group 2 Ev,CL", 0, false, 0xD3, 0}, {"MOVZX Gv,Eb", 0, true, 0xB6, 0},
    {"MOVZX Gv,Ew", 0, true, 0xB7, 0},    {"MOVSX Gv,Eb", 0, true, 0xBE, 0},
    {"MOVSX Gv,Ew", 0, true, 0xBF, 0},    {"CMOVB", 0, true, 0x42, 0},
    {"CMOVZ", 0, true, 0x44, 0},          {"CMOVL", 0, true, 0x4C, 0},
    {"CMOVG", 0, true, 0x4F, 0},          {"SETB", 0, true, 0x92, 0},
    {"SETNZ", 0, true, 0x95, 0},          {"SETLE", 0, true, 0x9E, 0},
    {"MOV Eb,Gb", 0, false, 0x88, 0},     {"MOV Gb,Eb", 0, false, 0x8A, 0},
    {"MOV Eb,Ib", 0, false, 0xC6, 1},     {"CMP Eb,Gb", 0, false, 0x38, 0},
    {"CMP Gb,Eb", 0, false, 0x3A, 0},     {"TEST Eb,Gb", 0, false, 0x84, 0},
    {"group 1 Eb,Ib", 0, false, 0x80, 1},
    {"ADD Eb,Gb", 0, false, 0x00, 0},     {"OR Eb,Gb", 0, false, 0x08, 0},
    {"ADC Eb,Gb", 0, false, 0x10, 0},     {"SBB Eb,Gb", 0, false, 0x18, 0},
    {"AND Eb,Gb", 0, false, 0x20, 0},     {"SUB Eb,Gb", 0, false, 0x28, 0},
    {"XOR Eb,Gb", 0, false, 0x30, 0},     {"group 4", 0, false, 0xFE, 0},
    {"group 2 Eb,Ib", 0, false, 0xC0, 1}, {"group 2 Eb,1", 0, false, 0xD0, 0},
    {"group 2 Eb,CL", 0, false, 0xD2, 0},
    {"group 3 Ev", 0, false, 0xF7, 4},    {"group 3 Eb", 0, false, 0xF6, 1},
    {"MOVUPS load", 0, true, 0x10, 0},    {"MOVUPS store", 0, true, 0x11, 0},
    {"ADDPS", 0, true, 0x58, 0},          {"MULPS", 0, true, 0x59, 0},
    {"SUBPS", 0, true, 0x5C, 0},          {"DIVPS", 0, true, 0x5E, 0},
    {"hint NOP 0F 1F", 0, true, 0x1F, 0}, {"hint NOP 0F 19", 0, true, 0x19, 0},
    {"MOVUPD load", 0x66, true, 0x10, 0},    {"MOVUPD store", 0x66, true, 0x11, 0},
    {"ADDPD", 0x66, true, 0x58, 0},          {"MULPD", 0x66, true, 0x59, 0},
    {"SUBPD", 0x66, true, 0x5C, 0},          {"DIVPD", 0x66, true, 0x5E, 0},
    {"UNPCKHPD", 0x66, true, 0x15, 0},       {"PXOR", 0x66, true, 0xEF, 0},
    {"x87 D8", 0, false, 0xD8, 0},           {"x87 D9", 0, false, 0xD9, 0},
    {"x87 DA", 0, false, 0xDA, 0},           {"x87 DB", 0, false, 0xDB, 0},
    {"x87 DC", 0, false, 0xDC, 0},
    {"x87 DD", 0, false, 0xDD, 0},           {"x87 DE", 0, false, 0xDE, 0},
    {"x87 DF", 0, false, 0xDF, 0},
};

// Rows whose memory operand must lie on a 16-byte boundary (the packed
// arithmetic, UNPCKHPD, PXOR): elsewhere they fault, and their direct
// forms decline.
constexpr bool SweepAligned(const TSweepRow& row) {
  return row.Escape && row.Prefix != 0xF2 &&
         ((row.Opcode >= 0x58 && row.Opcode <= 0x5E) || row.Opcode == 0x15 || row.Opcode == 0xEF);
}

// Rows that run on the host's SSE unit, which only 64-bit hosts use: the
// scalar doubles and the packed forms.
constexpr bool SweepOnHostSse(const TSweepRow& row) {
  return row.Prefix != 0 || (row.Escape && (row.Opcode == 0x10 || row.Opcode == 0x11 ||
                                            (row.Opcode >= 0x58 && row.Opcode <= 0x5E)));
}

constexpr bool SweepX87(const TSweepRow& row) {
  return !row.Escape && row.Opcode >= 0xD8 && row.Opcode <= 0xDF;
}

// Doubles worth converting and computing with: ordinary values, zeros,
// infinities, NaNs, denormals, values at the integer conversion limits.
constexpr std::uint64_t kSweepDoubles[] = {
    0x3FF0000000000000, 0xC00921FB54442D18, 0x0000000000000000, 0x8000000000000000,
    0x7FF0000000000000, 0xFFF8000000000000, 0x7FF4000000000001, 0x0000000000000001,
    0x41DFFFFFFFC00000, 0xC1E0000000000000, 0x43E0000000000000, 0x4340000000000001,
};

// Doubles a float store rounds at its edges: tiny in the float format
// (inexact, exact, below it), near and past its largest value, and a
// signalling NaN.
constexpr std::uint64_t kSweepFloatEdges[] = {
    0x37A16C262777579CULL,  // 1e-40
    0x3800000000000000ULL,  // 2^-127, exact as a float denormal
    0x01A56E1FC2F8F359ULL,  // 1e-300
    0x47EFFFFFE0000000ULL,  // the largest float
    0x48178287F49C4A1DULL,  // 2e39
    0xFFF4000000000002ULL,  // a negative signalling NaN
};

// One machine of a twin pair: the first keeps blocks and direct pages, the
// second decodes every instruction through the fetch callback.
std::unique_ptr<TTestMachine> SweepMachine(TCpuMode mode, bool kept, std::mt19937_64& fill) {
  auto m = std::make_unique<TTestMachine>(mode, false);
  m->OfferDirectPages = kept;
  m->Map(kSweepCode & ~0xFFFULL, 0x1000, TM_RWX);
  m->Poke(kSweepCode, {0x90});
  // Written already, as the pages of a loop that writes them are: the first
  // write back to a clean page changes its state word, so that the next
  // read-modify-write of the page declines while the slot is refilled.
  m->Map(kSweepData, kSweepDataSize, TM_R | TM_W | TM_DIRTY);
  std::vector<std::uint8_t> bytes(kSweepDataSize);
  for (auto& b : bytes) b = std::uint8_t(fill());
  // Every fourth aligned qword one of the sweep's doubles (zeros,
  // infinities, NaNs, denormals), which random bytes seldom are.
  for (std::size_t at = 0; at + 8 <= bytes.size(); at += 32)
    std::memcpy(&bytes[at], &kSweepDoubles[fill() % std::size(kSweepDoubles)], 8);
  m->Poke(kSweepData, bytes.data(), bytes.size());
  m->Cpu.Seg[CPU_SEG_FS].Base = kSweepFsBase;
  return m;
}

// The per-pass start state shared by both twins.
struct TSweepStart {
  std::uint64_t Gpr[16];
  std::uint64_t Xmm[16][2];
  std::uint64_t Rflags, Cr0;
  std::uint64_t DataLimit;  // DS's limit (32-bit mode)
  std::uint64_t CodeLimit;  // CS's limit (32-bit mode)
  std::uint32_t Mxcsr;
  std::uint8_t Options, LogWrite;
  // The x87 unit, by physical register.
  std::uint64_t Fpr[8], FpuRaw[8][2];
  std::uint8_t FpuRawValid[8];
  std::uint16_t Fcw, Fsw, Ftw;
  bool FpuPlain;  // nearest rounding, no exception unmasked but the usual
};

// An x87 stack from a random TOP, mostly of 4 to 6 registers (room for the
// pushes and pops of a pass), else empty to full, holding the sweep's
// doubles, some with the raw image of a double or a float beside them; now
// and then another rounding mode, a pending unmasked exception, or every
// exception unmasked.
void SweepFpuState(std::mt19937_64& rng, TSweepStart* s) {
  s->Fcw = rng() % 2 ? 0x27F : 0x37F;
  const unsigned top = unsigned(rng() % 8);
  const unsigned depth = unsigned(rng() % 10 < 7 ? 4 + rng() % 3 : rng() % 9);
  // The condition codes as an earlier instruction left them.
  s->Fsw = std::uint16_t((top << 11) | (rng() & CPU_FSW_CC));
  s->Ftw = 0xFFFF;
  for (unsigned i = 0; i < depth; ++i) {
    const unsigned n = (top + i) & 7;
    // Mostly an ordinary value (a sign, an exponent within 2^+-24, a
    // random significand), else one of the sweep's doubles, one at the
    // edges of the float range, or any bits.
    std::uint64_t v = (rng() & 0x800FFFFFFFFFFFFFULL) | ((0x3E7 + rng() % 48) << 52);
    if (rng() % 4 == 0) {
      switch (rng() % 3) {
        case 0: v = kSweepDoubles[rng() % std::size(kSweepDoubles)]; break;
        case 1: v = kSweepFloatEdges[rng() % std::size(kSweepFloatEdges)]; break;
        default: v = rng(); break;
      }
    }
    s->Fpr[n] = v;
    s->Ftw = std::uint16_t((s->Ftw & ~(3u << (2 * n))) | (CpuGetFpuTag(v) << (2 * n)));
    switch (rng() % 4) {
      case 0:
        s->FpuRawValid[n] = CPU_FRAW_M64REAL;
        s->FpuRaw[n][0] = v;
        break;
      case 1:
        s->FpuRawValid[n] = CPU_FRAW_M32REAL;
        s->FpuRaw[n][0] = std::bit_cast<std::uint32_t>(float(CpuBitsDouble(v)));
        break;
      default: break;
    }
  }
  // What earlier loads left in the raw images: bytes of no image, and
  // past a shorter one.
  for (unsigned n = 0; n < 8; ++n) {
    if (s->FpuRawValid[n] == CPU_FRAW_NONE) s->FpuRaw[n][0] = rng();
    s->FpuRaw[n][1] = rng();
  }
  switch (rng() % 24) {
    case 0: s->Fcw |= 0x400; break;   // down
    case 1: s->Fcw |= 0x800; break;   // up
    case 2: s->Fcw |= 0xC00; break;   // toward zero
    case 3: s->Fcw &= 0xFFC0; break;  // every exception unmasked
    case 4: s->Fsw |= CPU_FSW_IE; s->Fcw &= std::uint16_t(~CPU_FSW_IE); break;  // pending
    default: s->FpuPlain = true; break;
  }
}

TSweepStart SweepStartState(std::mt19937_64& rng) {
  TSweepStart s{};
  s.DataLimit = ~0ULL;
  s.CodeLimit = 0xFFFFFFFF;
  for (auto& r : s.Gpr) {
    switch (rng() % 8) {
      case 0: r = rng(); break;                                  // anything
      case 1: r = rng() % 0x200; break;                          // a small index
      case 2: r = 0x0000800000000000ULL + rng() % 0x1000; break;  // not canonical
      default: r = kSweepData + 0x1000 + rng() % 0xD000; break;  // into the data
    }
  }
  s.Gpr[CPU_RSP] = kSweepData + 0x8000 + (rng() % 0x100) * 8;
  for (auto& x : s.Xmm) {
    x[0] = rng() % 3 ? kSweepDoubles[rng() % std::size(kSweepDoubles)] : rng();
    x[1] = rng();
  }
  s.Rflags = 2 | (rng() & 0x8D5);
  s.Mxcsr = 0x1F80;
  s.Cr0 = 0x80000011;  // PE, ET, PG
  // Now and then what sends a direct handler back to the ordinary one:
  // another MXCSR, flags already raised, alignment checking, a lazy FPU
  // switch, branch tracing; and the write log.
  switch (rng() % 16) {
    case 0: s.Mxcsr = 0x3F80; break;
    case 1: s.Mxcsr = 0x1F80 | std::uint32_t(rng() & 0x3F); break;
    case 2: s.Rflags |= CPU_FLAG_AC; s.Cr0 |= 1u << 18; break;
    case 3: s.Cr0 |= 1u << 3; break;
    case 4: s.Options = CPU_OPT_TRACE_BRANCHES; break;
    case 5: s.Options = CPU_OPT_TRACE_TRANSFERS; break;
    case 6: s.DataLimit = kSweepData + 0x7FFF; break;  // half the data past DS's limit
    default: break;
  }
  s.LogWrite = rng() % 4 == 0;
  SweepFpuState(rng, &s);
  return s;
}

// Runs `passes` passes of up to `steps` steps from the code's start on both
// twins and compares every step and the data afterwards. Returns false on
// the first difference (reported).
bool SweepCompare(TTestMachine* twins[2], const TSweepStart& start, unsigned passes,
                  unsigned steps, const std::string& where) {
  for (unsigned pass = 0; pass < passes; ++pass) {
    std::vector<TSweepStep> runs[2];
    for (int t = 0; t < 2; ++t) {
      TTestMachine& m = *twins[t];
      TCpuContext& c = m.Cpu;
      std::memcpy(c.Gpr, start.Gpr, sizeof c.Gpr);
      for (int i = 0; i < 16; ++i) {
        c.Xmm[i].Q[0] = start.Xmm[i][0];
        c.Xmm[i].Q[1] = start.Xmm[i][1];
      }
      c.Rflags = start.Rflags;
      if (c.Mode != CPU_MODE_LONG) {
        c.Seg[CPU_SEG_DS].Limit = std::min<std::uint64_t>(start.DataLimit, 0xFFFFFFFF);
        c.Seg[CPU_SEG_CS].Limit = start.CodeLimit;
      }
      c.Mxcsr = start.Mxcsr;
      c.Cr[0] = start.Cr0;
      c.Cr[4] |= 0x600;
      c.LogWrite = start.LogWrite;
      for (int n = 0; n < 8; ++n) {
        c.Fpr[n].Q[0] = start.Fpr[n];
        c.FpuRaw[n].Q[0] = start.FpuRaw[n][0];
        c.FpuRaw[n].Q[1] = start.FpuRaw[n][1];
        c.FpuRawValid[n] = start.FpuRawValid[n];
      }
      c.Fcw = start.Fcw;
      c.Fsw = start.Fsw;
      c.Ftw = start.Ftw;
      c.Fop = c.Fcs = c.Fds = 0;
      c.FpuIp = c.FpuDp = 0;
      c.Options = std::uint8_t(start.Options | (t == 0 ? CPU_OPT_FAST_FETCH : 0));
      c.Rip = kSweepCode;
      TSweepRecorder rec;
      rec.Machine = &m;
      rec.Limit = steps;
      c.OnStep = SweepRecordStep;
      c.HostSlot5 = &rec;
      CpuRun(&c);
      runs[t] = std::move(rec.Steps);
    }
    if (runs[0].size() != runs[1].size()) {
      ADD_FAILURE() << where << " pass " << pass << ": " << runs[0].size() << " steps kept, "
                    << runs[1].size() << " afresh";
      return false;
    }
    for (std::size_t i = 0; i < runs[0].size(); ++i) {
      if (!(runs[0][i] == runs[1][i])) {
        ADD_FAILURE() << where << " pass " << pass << " step " << i << ": kept "
                      << SweepDescribe(runs[0][i]) << " / afresh " << SweepDescribe(runs[1][i])
                      << "; kept/afresh" << StepDifferences(runs[0][i].Step, runs[1][i].Step);
        return false;
      }
    }
  }
  for (std::uint64_t page = kSweepData; page < kSweepData + kSweepDataSize; page += 0x1000) {
    if (std::memcmp(twins[0]->PageAt(page)->Bytes, twins[1]->PageAt(page)->Bytes, 4096) != 0) {
      ADD_FAILURE() << where << ": data page " << std::hex << page << " differs";
      return false;
    }
  }
  return true;
}

// 64-bit mode and 32-bit protected mode.
class CpuDirectSweep : public ::testing::TestWithParam<TCpuMode> {};
INSTANTIATE_TEST_SUITE_P(Modes, CpuDirectSweep,
                         ::testing::Values(CPU_MODE_LONG, CPU_MODE_PROT32),
                         [](const auto& info) {
                           return std::string(info.param == CPU_MODE_LONG ? "Long" : "Protected32");
                         });

TEST_P(CpuDirectSweep, EveryModRmOfTheDirectRowsMatchesTheOrdinaryHandler) {
  const TCpuMode mode = GetParam();
  const bool is64 = mode == CPU_MODE_LONG;
#if defined(__SANITIZE_ADDRESS__)
  constexpr unsigned kModRmStep = 2;  // C7 and group 5 keep four register forms each
#else
  constexpr unsigned kModRmStep = 1;
#endif
  const TCleanHostCsr csr;
  std::mt19937_64 rng(0xD12EC7u);
  constexpr std::uint8_t kRex[] = {0, 0x40, 0x41, 0x42, 0x44, 0x48, 0x49, 0x4A, 0x4C, 0x4D, 0x4F};
  for (const TSweepRow& row : kSweepRows) {
    if (!is64 && row.Opcode == 0x63 && !row.Escape) continue;  // ARPL there
    std::mt19937_64 fill(row.Opcode);
    std::unique_ptr<TTestMachine> kept = SweepMachine(mode, true, fill);
    fill.seed(row.Opcode);
    std::unique_ptr<TTestMachine> fresh = SweepMachine(mode, false, fill);
    TTestMachine* twins[2] = {kept.get(), fresh.get()};
    std::uint32_t direct = 0, plain = 0, plainWithoutDecline = 0;
    // The x87 rows take every ModRM byte twice, from other stacks: they
    // have fewer direct encodings, declined more often. So does group 4,
    // whose direct encodings are a quarter of its memory forms (INC and
    // DEC), too few for the share of plain runs below at every seed.
    const bool twice = SweepX87(row) || (!row.Escape && row.Opcode == 0xFE);
    const unsigned encodings = twice ? 512 : 256;
    // Group 3 takes its immediate only for TEST (/0 and /1).
    const bool group3 = !row.Escape && (row.Opcode == 0xF6 || row.Opcode == 0xF7);
    for (unsigned at = 0; at < encodings; at += kModRmStep) {
      const unsigned modrm = at & 0xFF;
      const unsigned immSize = group3 && ((modrm >> 3) & 7) > 1 ? 0 : row.ImmSize;
      std::vector<std::uint8_t> code;
      if (rng() % 8 == 0) code.push_back(0x64);  // FS
      if (row.Prefix) code.push_back(row.Prefix);
      // REX in 64-bit mode only (INC and DEC rows elsewhere).
      if (const std::uint8_t rex = kRex[rng() % std::size(kRex)]; rex && is64) code.push_back(rex);
      if (row.Escape) code.push_back(0x0F);
      code.push_back(row.Opcode);
      code.push_back(std::uint8_t(modrm));
      const unsigned mod = modrm >> 6, rm = modrm & 7;
      bool sibDisp32 = false;
      if (mod != 3 && rm == 4) {  // SIB; base 5 without a displacement takes a disp32
        const std::uint8_t sib = std::uint8_t(rng());
        code.push_back(sib);
        sibDisp32 = mod == 0 && (sib & 7) == 5;
      }
      if (mod == 1) code.push_back(std::uint8_t(rng() % 0x100));
      if (mod == 2 || (mod == 0 && rm == 5) || sibDisp32) {
        std::int32_t disp = std::int32_t(rng() % 0x2000) - 0x1000;
        if (sibDisp32) {
          disp = std::int32_t(kSweepData + 0x2000 + rng() % 0x1000);
        } else if (mod == 0 && rm == 5) {
          // RIP-relative in 64-bit mode (from the end of the instruction),
          // an absolute address in 32-bit mode: into the data.
          std::uint64_t target = kSweepData + 0x4000 + rng() % 0x1000;
          // Mostly aligned where the row demands it, so that its direct
          // memory form runs (random addresses rarely are).
          if (SweepAligned(row) && rng() % 4 != 0) target &= ~15ULL;
          const std::uint64_t end = kSweepInsn + code.size() + 4 + immSize;
          disp = std::int32_t(is64 ? std::int64_t(target) - std::int64_t(end) : std::int64_t(target));
        }
        for (int i = 0; i < 4; ++i) code.push_back(std::uint8_t(std::uint32_t(disp) >> (8 * i)));
      }
      for (unsigned i = 0; i < immSize; ++i) code.push_back(std::uint8_t(rng()));
      const std::uint8_t back = std::uint8_t(-std::int8_t(code.size() + 2));
      code.push_back(0xEB);  // jmp back to the instruction
      code.push_back(back);
      for (TTestMachine* m : twins) m->Poke(kSweepInsn, code.data(), code.size());

      const TSweepStart start = SweepStartState(rng);
      const std::uint64_t declinedBefore = CpuCountCodeCache(kept->Cache.get()).DirectDeclined;
      char where[96];
      std::snprintf(where, sizeof where, "%s modrm %02x (%zu bytes)", row.Name, modrm, code.size());
      // An x87 row runs its instruction twice a pass, not three times: the
      // pushes and pops of three in a row would leave most stacks full or
      // empty, and the direct forms decline those.
      ASSERT_TRUE(SweepCompare(twins, start, 3, SweepX87(row) ? 4 : 6, where));
      const TCpuCodeCacheCounts counts = CpuCountCodeCache(kept->Cache.get());
      const unsigned index = (row.Escape ? 0x100 : 0) + row.Opcode;
      if (counts.DirectInsns[index] != 0) {
        ++direct;
        // (MXCSR is no concern of the x87 rows, their own state is.)
        if ((SweepX87(row) ? start.FpuPlain : start.Mxcsr == 0x1F80) && start.Options == 0 &&
            start.Cr0 == 0x80000011 && start.DataLimit == ~0ULL) {
          ++plain;
          if (counts.DirectDeclined == declinedBefore) ++plainWithoutDecline;
        }
      }
    }
    // The direct handlers really ran: the row was kept as a direct
    // instruction for several of its encodings (group 5 and C7 have only
    // a few direct ones), and many of those in a plain state never
    // declined (a store declines where its page was not yet served).
    // (The SSE rows run on the host's SSE unit only on 64-bit hosts.)
    if (SweepOnHostSse(row) && !CPU_SSE_HOST64) continue;
    EXPECT_GE(direct, 4u) << row.Name;
    // The aligned rows' other memory forms decline (and fault) but on a
    // 16-byte boundary, which few of the random addresses are; the x87
    // rows decline wherever ST(i) is empty, the stack full or a value
    // special, which the random stacks often are.
    EXPECT_GT(plainWithoutDecline * (SweepAligned(row) || SweepX87(row) ? 8 : 4), plain)
        << row.Name;
  }
}

// The rows without ModRM: MOV r,imm, PUSH and POP of every register, the
// conditional branches in both encodings with every condition, JMP, CALL
// and RET.
TEST_P(CpuDirectSweep, BranchesStackAndImmediateMovesMatchTheOrdinaryHandler) {
  const TCpuMode mode = GetParam();
  const bool is64 = mode == CPU_MODE_LONG;
  std::mt19937_64 rng(0x5EEDB7u);
  std::mt19937_64 fill(1);
  std::unique_ptr<TTestMachine> kept = SweepMachine(mode, true, fill);
  fill.seed(1);
  std::unique_ptr<TTestMachine> fresh = SweepMachine(mode, false, fill);
  TTestMachine* twins[2] = {kept.get(), fresh.get()};
  struct TCodeCase {
    std::string Name;
    std::vector<std::uint8_t> Code;  // ends by jumping back to its start
    unsigned Index;                  // a row it must keep as direct
  };
  std::vector<TCodeCase> cases;  // each at kSweepInsn
  for (unsigned r = 0; r < (is64 ? 16u : 8u); ++r) {
    const std::uint8_t rexB = r >= 8 ? 0x41 : 0;
    std::vector<std::uint8_t> mov32, mov64 = {std::uint8_t(0x48 | (rexB & 1)), std::uint8_t(0xB8 + (r & 7))};
    if (rexB) mov32.push_back(rexB);
    mov32.push_back(std::uint8_t(0xB8 + (r & 7)));
    for (int i = 0; i < 4; ++i) mov32.push_back(std::uint8_t(0x80 + 0x11 * i));
    for (int i = 0; i < 8; ++i) mov64.push_back(std::uint8_t(0xF0 - 0x13 * i));
    // push r; pop r' (the next register, so RSP pops too)
    std::vector<std::uint8_t> pushPop;
    if (rexB) pushPop.push_back(rexB);
    pushPop.push_back(std::uint8_t(0x50 + (r & 7)));
    const unsigned r2 = (r + 1) & 15;
    if (r2 >= 8) pushPop.push_back(0x41);
    pushPop.push_back(std::uint8_t(0x58 + (r2 & 7)));
    for (auto* c : {&mov32, &mov64, &pushPop}) {
      c->push_back(0xEB);
      c->push_back(std::uint8_t(-std::int8_t(c->size() + 1)));
    }
    cases.push_back({"mov r" + std::to_string(r) + ", imm32", mov32, 0xB8u + (r & 7)});
    if (is64) cases.push_back({"mov r" + std::to_string(r) + ", imm64", mov64, 0xB8u + (r & 7)});
    cases.push_back({"push/pop r" + std::to_string(r), pushPop, 0x50u + (r & 7)});
    if (!is64) {
      // inc r; dec r' by their one-byte rows
      cases.push_back({"inc/dec r" + std::to_string(r),
                       {std::uint8_t(0x40 + r), std::uint8_t(0x48 + ((r + 3) & 7)), 0xEB, 0xFC},
                       0x40u + r});
    }
  }
  for (unsigned cc = 0; cc < 16; ++cc) {
    // jcc +2 over inc eax; jmp back; and the 0F 8x form over the same.
    cases.push_back({"jcc short " + std::to_string(cc),
                     {std::uint8_t(0x70 + cc), 0x02, 0xFF, 0xC0, 0xEB, 0xFA}, 0x70u + cc});
    cases.push_back({"jcc near " + std::to_string(cc),
                     {0x0F, std::uint8_t(0x80 + cc), 0x02, 0x00, 0x00, 0x00, 0xFF, 0xC0, 0xEB, 0xF6},
                     0x180u + cc});
  }
  // The accumulator rows with an immediate: ADD ... CMP eAX, Iz, TEST eAX,
  // Iz and CMP AL, Ib, at 32 and 64 bits.
  for (const std::uint8_t op : {0x05, 0x0D, 0x15, 0x1D, 0x25, 0x2D, 0x35, 0x3D, 0xA9, 0x3C}) {
    for (const bool wide : {false, true}) {
      if ((op == 0x3C || !is64) && wide) continue;
      std::vector<std::uint8_t> code;
      if (wide) code.push_back(0x48);
      code.push_back(op);
      const unsigned imm = op == 0x3C ? 1 : 4;
      for (unsigned i = 0; i < imm; ++i) code.push_back(std::uint8_t(rng()));
      code.push_back(0xEB);
      code.push_back(std::uint8_t(-std::int8_t(code.size() + 1)));
      char name[48];
      std::snprintf(name, sizeof name, "accumulator row %02x%s", op, wide ? " REX.W" : "");
      cases.push_back({name, code, op});
    }
  }
  // call +1; jmp back; ret (to the jmp)
  cases.push_back({"call and ret", {0xE8, 0x02, 0x00, 0x00, 0x00, 0xEB, 0xF9, 0xC3}, 0xE8});
  cases.push_back({"ret kept", {0xE8, 0x02, 0x00, 0x00, 0x00, 0xEB, 0xF9, 0xC3}, 0xC3});
  // jmp near +0; jmp back
  cases.push_back({"jmp near", {0xE9, 0x00, 0x00, 0x00, 0x00, 0xEB, 0xF9}, 0xE9});
  // CWDE, and CDQE
  cases.push_back({"cwde", {0x98, 0xEB, 0xFD}, 0x98});
  // FNSTSW AX, which a lazy FPU switch faults but no pending exception does
  cases.push_back({"fnstsw ax", {0xDF, 0xE0, 0xEB, 0xFC}, 0xDF});
  if (is64) cases.push_back({"cdqe", {0x48, 0x98, 0xEB, 0xFC}, 0x98});
  // the padding of compiled code: 66 0F 1F and 2E 66 0F 1F with a memory operand
  cases.push_back({"nopw", {0x66, 0x0F, 0x1F, 0x44, 0x00, 0x00, 0xEB, 0xF8}, 0x11F});
  cases.push_back(
      {"cs nopw", {0x2E, 0x66, 0x0F, 0x1F, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00, 0xEB, 0xF4}, 0x11F});
  for (const TCodeCase& c : cases) {
    for (TTestMachine* m : twins) m->Poke(kSweepInsn, c.Code.data(), c.Code.size());
    for (int round = 0; round < 24; ++round) {
      TSweepStart start = SweepStartState(rng);
      if (round % 6 == 5) start.Gpr[CPU_RSP] = 0x0000800000000008ULL;  // not canonical
      if (round % 6 == 4) start.Gpr[CPU_RSP] = 0x7FF000;                 // not mapped
      // 32-bit stacks with the upper half of RSP set (a push keeps it, a
      // pop clears it).
      if (round % 6 == 3 && !is64) start.Gpr[CPU_RSP] |= 0x1234567800000000ULL;
      // A CS limit that ends after the case's first instruction: branches
      // past it fault.
      if (round % 6 == 2 && !is64) start.CodeLimit = kSweepInsn + 6;
      ASSERT_TRUE(SweepCompare(twins, start, 2, 8, c.Name + " round " + std::to_string(round)));
    }
    EXPECT_NE(CpuCountCodeCache(kept->Cache.get()).DirectInsns[c.Index], 0u) << c.Name;
  }
}

}  // namespace
