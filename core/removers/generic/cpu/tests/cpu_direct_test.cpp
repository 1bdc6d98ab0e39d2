// The direct handlers (64-bit instructions of kept blocks that run from the
// decoded entry) must be invisible: every step one of them completes leaves
// exactly what the ordinary handler leaves (registers, flags, memory, RIP,
// the access log, the last-read fields, EffectiveAddress), and every step it
// declines runs the ordinary handler from an unchanged state, faults
// included. Each case runs its instruction twice on a machine with fast
// fetch (the first run records the block, the second runs the kept entry)
// and on a twin without (every step decoded afresh), comparing each step;
// the cases the host processor can run are also run natively.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cpu/cpu_block.h"
#include "cpu/cpu_internal.h"
#include "cpu/cpu_simd.h"
#include "cpu/cpu_sse_host.h"
#include "cpu/tests/cpu_test_machine.h"
#include "cpu/tests/oracle/oracle.h"
#include "support/host_cpu.h"

namespace cpu_direct_test {
namespace {

// The host runner's layout, used for every case so that the same bytes run
// natively: code in a pad of INT3 bytes, data in two pages with the window
// the runner loads and compares spanning their boundary.
constexpr std::uint64_t kStart = host_cpu::kTestAddr - 1;  // a NOP, then the instruction
constexpr std::uint64_t kInsnAt = host_cpu::kTestAddr;
constexpr std::uint64_t kData = host_cpu::kDataBase;
constexpr std::uint64_t kWindow = host_cpu::kWindowBase;
constexpr std::uint64_t kFsBase = 0x1FFE3000;  // a non-zero FS base for the twin-only cases
constexpr std::uint64_t kCr0Am = 1ULL << 18;

// ---- the twins ------------------------------------------------------------------

// The kept twin's data callbacks hand the processor the pages they serve
// (TTestMachine::OfferDirectPages), as the machine's do; the fresh twin
// serves every access through its callbacks.
class TDirectMachine : public TTestMachine {
 public:
  explicit TDirectMachine(bool fast) : TTestMachine(CPU_MODE_LONG, false) {
    OfferDirectPages = fast;
    if (!fast) Cpu.Options &= std::uint8_t(~CPU_OPT_FAST_FETCH);
    Map(host_cpu::kPadBase, host_cpu::kPadSize, TM_RWX);
    const std::vector<std::uint8_t> pad(host_cpu::kPadSize, 0xCC);
    Poke(host_cpu::kPadBase, pad.data(), pad.size());
    Map(kData, host_cpu::kDataSize, TM_R | TM_W);
    Cpu.Cr[4] |= CPU_CR4_OSFXSR;
    Cr4 = Cpu.Cr[4];
  }

  std::uint64_t Cr4;  // as a case starts
  // Steps the step callback lets go by after each call (TCpuContext::QuietSteps).
  std::uint32_t QuietGrant = 0;

  // A fresh code cache and empty direct slots.
  void Reset() {
    Cache.reset(CpuCreateCodeCache());
    Cpu.CodeCache = Cache.get();
    CpuForgetDirectPages(&Cpu);
  }
};

// ---- what a step leaves ------------------------------------------------------------

struct TDirectRecorder {
  TDirectMachine* Machine;
  std::vector<TStepRecord> Steps;
  std::uint32_t Limit;
};

std::uint8_t RecordDirectStep(TCpuContext* cpu, TCpuStatus status) {
  auto* rec = static_cast<TDirectRecorder*>(cpu->HostSlot4);
  const TDirectMachine& m = *rec->Machine;
  rec->Steps.push_back(StepRecordOf(m, cpu, status));
  if (rec->Steps.size() >= rec->Limit || status > CPU_BRANCH) return CPU_STEP_STOP;
  cpu->QuietSteps = m.QuietGrant;
  return 0;
}

std::vector<TStepRecord> RunSteps(TDirectMachine& m, std::uint32_t limit) {
  TDirectRecorder rec{&m, {}, limit};
  m.Cpu.OnStep = RecordDirectStep;
  m.Cpu.HostSlot4 = &rec;
  CpuRun(&m.Cpu);
  m.Cpu.HostSlot4 = nullptr;
  return rec.Steps;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string s;
  char b[4];
  for (std::uint8_t x : bytes) {
    std::snprintf(b, sizeof(b), "%02x ", x);
    s += b;
  }
  return s;
}


// ---- cases ------------------------------------------------------------------------

struct TDirectCase {
  std::string Name;
  std::vector<std::uint8_t> Code;  // at kStart: a NOP, then the instruction(s)
  std::uint64_t Gpr[16] = {};
  std::uint64_t Rflags = 2;
  std::array<std::uint8_t, host_cpu::kWindowSize> Window{};
  std::uint64_t FsBase = 0, GsBase = kData;
  bool LogWrite = true;
  bool Host = true;    // the host processor can run it
  bool Plain = true;   // its second run completes in the direct handlers
  std::uint16_t Row = 0;     // opcode row of the instruction under test
  unsigned Digit = 0, Size = 8;
  // Steps a run may take; a run ends at the INT3 after the code, or at a fault.
  std::uint32_t Limit = 16;
  std::uint64_t CodeAt = kStart;
  std::uint64_t Undefined = 0;  // status flags the code leaves undefined
  std::uint64_t Xmm[16][2] = {};
  std::uint32_t Mxcsr = 0x1F80;
};

// The state a run starts from.
void Prepare(TDirectMachine& m, const TDirectCase& c) {
  for (std::uint64_t page = kData; page < kData + host_cpu::kDataSize; page += 0x1000)
    std::memset(m.PageAt(page)->Bytes, 0, 0x1000);
  for (std::size_t i = 0; i < c.Window.size(); ++i) {
    const std::uint64_t a = kWindow + i;
    m.PageAt(a)->Bytes[a & 0xFFF] = c.Window[i];
  }
  std::memcpy(m.Cpu.Gpr, c.Gpr, sizeof(c.Gpr));
  m.Cpu.Rflags = c.Rflags | 2;
  m.Cpu.Seg[CPU_SEG_FS].Base = c.FsBase;
  m.Cpu.Seg[CPU_SEG_GS].Base = c.GsBase;
  m.Cpu.LogWrite = c.LogWrite;
  // What the step before leaves, so that each case starts alike on both.
  m.Cpu.LogBits = 0;
  m.Cpu.ReadLogAddress = m.Cpu.WriteLogAddress = 0;
  m.Cpu.ReadLogSize = m.Cpu.WriteLogSize = 0;
  m.Cpu.LastReadHost = nullptr;
  m.Cpu.LastReadPageFlags = nullptr;
  m.Cpu.NoDirectWrite = 0;
  m.Cpu.EffectiveAddress = 0;
  m.Cpu.Cr[2] = 0;
  m.Cpu.ErrorCode = 0;
  m.Cpu.InstructionCount = 0;
  m.Cpu.Tsc = 0;
  m.Cpu.BranchSource = 0;
  m.Cpu.Rip = c.CodeAt;
  for (int i = 0; i < 16; ++i) {
    m.Cpu.Xmm[i].Q[0] = c.Xmm[i][0];
    m.Cpu.Xmm[i].Q[1] = c.Xmm[i][1];
  }
  m.Cpu.Mxcsr = c.Mxcsr;
  // What the declining cases change.
  m.Cpu.Cr[0] &= ~(kCr0Am | CPU_CR0_TS | CPU_CR0_EM);
  m.Cpu.Cr[4] = m.Cr4;
  m.Cpu.Dr[6] = 0xFFFF0FF0;
  m.Cpu.Dr[7] = 0x400;
  m.Cpu.StackSize = 8;
  m.Cpu.Options &= std::uint8_t(~(CPU_OPT_TRACE_BRANCHES | CPU_OPT_TRACE_TRANSFERS));
  for (int s : {CPU_SEG_ES, CPU_SEG_SS, CPU_SEG_DS}) m.Cpu.Seg[s].Access = 0xF3;
  m.Protect(kData, host_cpu::kDataSize, TM_R | TM_W);
}

// Puts code at `at` among INT3 bytes.
void LoadCode(TDirectMachine& m, const std::vector<std::uint8_t>& code, std::uint64_t at) {
  if (!m.PageAt(at)) m.Map(at & ~0xFFFULL, 0x1000, TM_RWX);
  std::vector<std::uint8_t> pad(0x100, 0xCC);
  const std::uint64_t from = std::max<std::uint64_t>(at & ~0xFFFULL, at - 0x80);
  m.Poke(from, pad.data(), std::min<std::uint64_t>(pad.size(), ((at | 0xFFF) + 1) - from));
  m.Poke(at, code.data(), code.size());
}

std::vector<std::uint8_t> DataBytes(const TDirectMachine& m) {
  std::vector<std::uint8_t> v(host_cpu::kDataSize);
  m.Peek(kData, v.data(), v.size());
  return v;
}

struct TDirectRun {
  std::vector<TStepRecord> Steps;
  std::vector<std::uint8_t> Data;
};

// Where two runs part, or empty: step for step, then their data.
std::string RunsDiffer(const TDirectRun& kept, const TDirectRun& fresh) {
  if (kept.Steps.size() != fresh.Steps.size())
    return std::to_string(kept.Steps.size()) + " steps kept / " + std::to_string(fresh.Steps.size()) +
           " fresh";
  for (std::size_t i = 0; i < kept.Steps.size(); ++i)
    if (!(kept.Steps[i] == fresh.Steps[i]))
      return "step " + std::to_string(i) + ": kept/fresh" + StepDifferences(kept.Steps[i], fresh.Steps[i]);
  for (std::size_t i = 0; i < kept.Data.size(); ++i)
    if (kept.Data[i] != fresh.Data[i]) {
      char buf[64];
      std::snprintf(buf, sizeof(buf), "data byte at %#llx",
                    static_cast<unsigned long long>(kData + i));
      return buf;
    }
  return {};
}

// The pair of machines a batch of cases runs on.
struct TDirectTwins {
  TCleanHostCsr Csr;
  TDirectMachine Kept{true};
  TDirectMachine Fresh{false};
};

// Runs the case `runs` times on both twins (the code loaded once, the state
// reset before each run) and compares every run; answers the kept twin's.
std::vector<TDirectRun> RunTwins(TDirectTwins& t, const TDirectCase& c, int runs = 2,
                                 void (*between)(TDirectMachine&, int run) = nullptr) {
  std::vector<TDirectRun> out[2];
  TDirectMachine* ms[2] = {&t.Kept, &t.Fresh};
  for (int k = 0; k < 2; ++k) {
    TDirectMachine& m = *ms[k];
    m.Reset();
    LoadCode(m, c.Code, c.CodeAt);
    for (int r = 0; r < runs; ++r) {
      Prepare(m, c);
      if (between) between(m, r);
      TDirectRun run;
      run.Steps = RunSteps(m, c.Limit);
      run.Data = DataBytes(m);
      out[k].push_back(std::move(run));
    }
  }
  for (int r = 0; r < runs; ++r) {
    const std::string diff = RunsDiffer(out[0][r], out[1][r]);
    if (!diff.empty()) {
      ADD_FAILURE() << c.Name << " [" << Hex(c.Code) << "] run " << r << ", " << diff;
      break;
    }
  }
  return out[0];
}

// ---- the forms --------------------------------------------------------------------

enum class TOperands : std::uint8_t {
  kRegReg,     // ModRM register form
  kRegMem,     // reg <- [m] (and LEA)
  kMemReg,     // [m] <- reg, or a comparison of [m] with reg
  kRegImm,     // group 1, C6 /0, C7 /0 on a register
  kMemImm,     // CMP [m], imm; MOV [m8], imm; SETcc [m8]: ModRM.reg fixed
  kRm,         // INC/DEC, group 2 and SETcc on a register
  kOpcodeReg,  // B8+r, 50+r, 58+r
  kAcc,        // rAX / AL with an immediate, no ModRM
  kRel,        // Jcc, JMP, CALL
  kRet,
};

struct TDirectForm {
  std::string Name;
  std::vector<std::uint8_t> Op;
  TOperands Operands;
  int Digit;        // ModRM.reg fixed, or -1
  unsigned Imm;     // immediate bytes (8: imm64 with REX.W)
  unsigned Sizes;   // 1: 32-bit, 2: 64-bit or no operand size, 3: both (REX.W chooses)
  bool Access;      // the memory operand is read or written
  // Kept as a direct instruction. The byte ALU forms on a register next to
  // the direct ones (ADD r/m8, r8 beside its memory form) are not, and must
  // run as before.
  bool Direct = true;
  // Scalar doubles: an F2 prefix, ModRM.reg and r/m naming XMM registers
  // (CVTTSD2SI: r/m alone; CVTSI2SD: reg alone). An r/m that names an XMM
  // register makes the memory operand an m64 whatever REX.W says; one that
  // names a general register, an integer of the operand size.
  bool F2 = false;
  bool XmmReg = false, XmmRm = false;
  unsigned OpSize = 0;   // the operand size where the row fixes it (bytes; MOVSXD)
  unsigned MemSize = 0;  // the memory operand's size where it is not the operand size
  bool Addr32 = false;   // with an address-size prefix (32-bit addresses)
};

const std::vector<TDirectForm>& DirectForms() {
  static const std::vector<TDirectForm> forms = [] {
    std::vector<TDirectForm> f;
    static const char* const kAlu[8] = {"ADD", "OR", "ADC", "SBB", "AND", "SUB", "XOR", "CMP"};
    for (int op = 0; op < 8; ++op) {
      const std::uint8_t base = std::uint8_t(op * 8);
      f.push_back({std::string(kAlu[op]) + " r/m,r (reg)", {std::uint8_t(base + 1)}, TOperands::kRegReg, -1, 0, 3, false});
      f.push_back({std::string(kAlu[op]) + " r,r/m (reg)", {std::uint8_t(base + 3)}, TOperands::kRegReg, -1, 0, 3, false});
      f.push_back({std::string(kAlu[op]) + " r,[m]", {std::uint8_t(base + 3)}, TOperands::kRegMem, -1, 0, 3, true});
      f.push_back({std::string(kAlu[op]) + " r,imm32 (81)", {0x81}, TOperands::kRegImm, op, 4, 3, false});
      f.push_back({std::string(kAlu[op]) + " r,imm8 (83)", {0x83}, TOperands::kRegImm, op, 1, 3, false});
      if (op == 7) continue;
      // Read-modify-write of memory.
      f.push_back({std::string(kAlu[op]) + " [m],r", {std::uint8_t(base + 1)}, TOperands::kMemReg, -1, 0, 3, true});
      f.push_back({std::string(kAlu[op]) + " [m],imm32", {0x81}, TOperands::kMemImm, op, 4, 3, true});
      f.push_back({std::string(kAlu[op]) + " [m],imm8", {0x83}, TOperands::kMemImm, op, 1, 3, true});
      f.push_back({std::string(kAlu[op]) + " r/m8,r8 (mem)", {base}, TOperands::kMemReg, -1, 0, 2, true, true, false, false, false, 1});
      f.push_back({std::string(kAlu[op]) + " r/m8,imm8 (mem)", {0x80}, TOperands::kMemImm, op, 1, 2, true, true, false, false, false, 1});
      f.push_back({std::string(kAlu[op]) + " r/m8,r8 (reg)", {base}, TOperands::kRegReg, -1, 0, 2, false, false, false, false, false, 1});
    }
    f.push_back({"CMP [m],r", {0x39}, TOperands::kMemReg, -1, 0, 3, true});
    f.push_back({"CMP [m],imm32", {0x81}, TOperands::kMemImm, 7, 4, 3, true});
    f.push_back({"CMP [m],imm8", {0x83}, TOperands::kMemImm, 7, 1, 3, true});
    f.push_back({"TEST r,r", {0x85}, TOperands::kRegReg, -1, 0, 3, false});
    f.push_back({"TEST [m],r", {0x85}, TOperands::kMemReg, -1, 0, 3, true});
    f.push_back({"MOV r/m,r (reg)", {0x89}, TOperands::kRegReg, -1, 0, 3, false});
    f.push_back({"MOV [m],r", {0x89}, TOperands::kMemReg, -1, 0, 3, true});
    f.push_back({"MOV r,r/m (reg)", {0x8B}, TOperands::kRegReg, -1, 0, 3, false});
    f.push_back({"MOV r,[m]", {0x8B}, TOperands::kRegMem, -1, 0, 3, true});
    f.push_back({"LEA", {0x8D}, TOperands::kRegMem, -1, 0, 3, false});
    // 32-bit addresses are the ordinary handlers' alone.
    f.push_back({"MOV r,[m32]", {0x8B}, TOperands::kRegMem, -1, 0, 3, true, false, false, false, false, 0, 0, true});
    f.push_back({"LEA r,[m32]", {0x8D}, TOperands::kRegMem, -1, 0, 3, false, false, false, false, false, 0, 0, true});
    f.push_back({"INC r", {0xFF}, TOperands::kRm, 0, 0, 3, false});
    f.push_back({"DEC r", {0xFF}, TOperands::kRm, 1, 0, 3, false});
    f.push_back({"INC [m]", {0xFF}, TOperands::kMemImm, 0, 0, 3, true});
    f.push_back({"DEC [m]", {0xFF}, TOperands::kMemImm, 1, 0, 3, true});
    f.push_back({"INC r/m8 (mem)", {0xFE}, TOperands::kMemImm, 0, 0, 2, true, true, false, false, false, 1});
    f.push_back({"DEC r/m8 (mem)", {0xFE}, TOperands::kMemImm, 1, 0, 2, true, true, false, false, false, 1});
    // Group 3: TEST with an immediate (and its alias /1), NOT and NEG.
    for (int digit : {0, 1}) {
      const std::string alias = digit ? " /1" : "";
      f.push_back({"TEST r,imm32" + alias, {0xF7}, TOperands::kRegImm, digit, 4, 3, false});
      f.push_back({"TEST [m],imm32" + alias, {0xF7}, TOperands::kMemImm, digit, 4, 3, true});
      f.push_back({"TEST r/m8,imm8 (reg)" + alias, {0xF6}, TOperands::kRegImm, digit, 1, 2, false, true, false, false, false, 1});
      f.push_back({"TEST r/m8,imm8 (mem)" + alias, {0xF6}, TOperands::kMemImm, digit, 1, 2, true, true, false, false, false, 1});
    }
    for (int digit : {2, 3}) {
      const std::string name = digit == 2 ? "NOT" : "NEG";
      f.push_back({name + " r", {0xF7}, TOperands::kRm, digit, 0, 3, false});
      f.push_back({name + " [m]", {0xF7}, TOperands::kMemImm, digit, 0, 3, true});
      f.push_back({name + " r/m8 (mem)", {0xF6}, TOperands::kMemImm, digit, 0, 2, true, true, false, false, false, 1});
      f.push_back({name + " r/m8 (reg)", {0xF6}, TOperands::kRm, digit, 0, 2, false, false, false, false, false, 1});
    }
    f.push_back({"MOV r,imm32 (B8)", {0xB8}, TOperands::kOpcodeReg, -1, 4, 1, false});
    f.push_back({"MOV r,imm64 (B8)", {0xB8}, TOperands::kOpcodeReg, -1, 8, 2, false});
    f.push_back({"MOV r,imm32 (C7)", {0xC7}, TOperands::kRegImm, 0, 4, 3, false});
    static const char* const kCc[16] = {"O", "NO", "B", "AE", "E", "NE", "BE", "A",
                                        "S", "NS", "P", "NP", "L", "GE", "LE", "G"};
    for (int cc = 0; cc < 16; ++cc) {
      f.push_back({std::string("J") + kCc[cc] + " rel8", {std::uint8_t(0x70 + cc)}, TOperands::kRel, -1, 1, 2, false});
      f.push_back({std::string("J") + kCc[cc] + " rel32", {0x0F, std::uint8_t(0x80 + cc)}, TOperands::kRel, -1, 4, 2, false});
    }
    f.push_back({"JMP rel32", {0xE9}, TOperands::kRel, -1, 4, 2, false});
    f.push_back({"JMP rel8", {0xEB}, TOperands::kRel, -1, 1, 2, false});
    f.push_back({"CALL rel32", {0xE8}, TOperands::kRel, -1, 4, 2, true});
    f.push_back({"RET", {0xC3}, TOperands::kRet, -1, 0, 2, true});
    f.push_back({"PUSH r", {0x50}, TOperands::kOpcodeReg, -1, 0, 2, true});
    f.push_back({"POP r", {0x58}, TOperands::kOpcodeReg, -1, 0, 2, true});
    for (int op = 0; op < 8; ++op)
      f.push_back({std::string(kAlu[op]) + " rAX,imm32", {std::uint8_t(op * 8 + 5)}, TOperands::kAcc, -1, 4, 3, false});
    f.push_back({"TEST rAX,imm32", {0xA9}, TOperands::kAcc, -1, 4, 3, false});
    for (int cc = 0; cc < 16; ++cc) {
      const std::string name = std::string("CMOV") + kCc[cc];
      f.push_back({name + " (reg)", {0x0F, std::uint8_t(0x40 + cc)}, TOperands::kRegReg, -1, 0, 3, false});
      f.push_back({name + " (mem)", {0x0F, std::uint8_t(0x40 + cc)}, TOperands::kRegMem, -1, 0, 3, true});
      f.push_back({std::string("SET") + kCc[cc] + " (reg)", {0x0F, std::uint8_t(0x90 + cc)}, TOperands::kRm, 0, 0, 2, false,
                   true, false, false, false, 1});
      f.push_back({std::string("SET") + kCc[cc] + " (mem)", {0x0F, std::uint8_t(0x90 + cc)}, TOperands::kMemImm, 0, 0, 2, true,
                   true, false, false, false, 1});
    }
    f.push_back({"IMUL r,r/m,imm32 (reg)", {0x69}, TOperands::kRegReg, -1, 4, 3, false});
    f.push_back({"IMUL r,r/m,imm32 (mem)", {0x69}, TOperands::kRegMem, -1, 4, 3, true});
    f.push_back({"IMUL r,r/m,imm8 (reg)", {0x6B}, TOperands::kRegReg, -1, 1, 3, false});
    f.push_back({"IMUL r,r/m,imm8 (mem)", {0x6B}, TOperands::kRegMem, -1, 1, 3, true});
    f.push_back({"IMUL r,r/m (reg)", {0x0F, 0xAF}, TOperands::kRegReg, -1, 0, 3, false});
    f.push_back({"IMUL r,r/m (mem)", {0x0F, 0xAF}, TOperands::kRegMem, -1, 0, 3, true});
    static const char* const kShift[8] = {"ROL", "ROR", "RCL", "RCR", "SHL", "SHR", "SAL", "SAR"};
    for (int op = 0; op < 8; ++op) {
      f.push_back({std::string(kShift[op]) + " r,imm8", {0xC1}, TOperands::kRm, op, 1, 3, false});
      f.push_back({std::string(kShift[op]) + " r,1", {0xD1}, TOperands::kRm, op, 0, 3, false});
      f.push_back({std::string(kShift[op]) + " r,CL", {0xD3}, TOperands::kRm, op, 0, 3, false});
      f.push_back({std::string(kShift[op]) + " [m],imm8", {0xC1}, TOperands::kMemImm, op, 1, 3, true});
      f.push_back({std::string(kShift[op]) + " [m],1", {0xD1}, TOperands::kMemImm, op, 0, 3, true});
      f.push_back({std::string(kShift[op]) + " [m],CL", {0xD3}, TOperands::kMemImm, op, 0, 3, true});
      // Bytes in memory; byte SAR keeps the ordinary handler.
      const bool direct = op != 7;
      f.push_back({std::string(kShift[op]) + " r/m8,imm8 (mem)", {0xC0}, TOperands::kMemImm, op, 1, 2, true, direct, false, false, false, 1});
      f.push_back({std::string(kShift[op]) + " r/m8,1 (mem)", {0xD0}, TOperands::kMemImm, op, 0, 2, true, direct, false, false, false, 1});
      f.push_back({std::string(kShift[op]) + " r/m8,CL (mem)", {0xD2}, TOperands::kMemImm, op, 0, 2, true, direct, false, false, false, 1});
    }
    const std::pair<const char*, std::uint8_t> extend[] = {
        {"MOVZX r,r/m8", 0xB6}, {"MOVZX r,r/m16", 0xB7}, {"MOVSX r,r/m8", 0xBE}, {"MOVSX r,r/m16", 0xBF}};
    for (const auto& [name, op] : extend) {
      const unsigned from = op & 1 ? 2 : 1;
      f.push_back({std::string(name) + " (reg)", {0x0F, op}, TOperands::kRegReg, -1, 0, 3, false});
      f.push_back({std::string(name) + " (mem)", {0x0F, op}, TOperands::kRegMem, -1, 0, 3, true, true, false, false,
                   false, 0, from});
    }
    f.push_back({"MOVSXD (reg)", {0x63}, TOperands::kRegReg, -1, 0, 2, false, true, false, false, false, 8, 4});
    f.push_back({"MOVSXD (mem)", {0x63}, TOperands::kRegMem, -1, 0, 2, true, true, false, false, false, 8, 4});
    // Byte rows: without REX, registers 4-7 of ModRM are AH, CH, DH, BH.
    const std::pair<const char*, std::uint8_t> bytes[] = {
        {"MOV r/m8,r8", 0x88}, {"MOV r8,r/m8", 0x8A}, {"CMP r/m8,r8", 0x38}, {"CMP r8,r/m8", 0x3A}, {"TEST r/m8,r8", 0x84}};
    for (const auto& [name, op] : bytes) {
      const TOperands mem = op == 0x8A || op == 0x3A ? TOperands::kRegMem : TOperands::kMemReg;
      f.push_back({std::string(name) + " (reg)", {op}, TOperands::kRegReg, -1, 0, 2, false, true, false, false, false, 1});
      f.push_back({std::string(name) + " (mem)", {op}, mem, -1, 0, 2, true, true, false, false, false, 1});
    }
    f.push_back({"MOV r/m8,imm8 (reg)", {0xC6}, TOperands::kRegImm, 0, 1, 2, false, true, false, false, false, 1});
    f.push_back({"MOV r/m8,imm8 (mem)", {0xC6}, TOperands::kMemImm, 0, 1, 2, true, true, false, false, false, 1});
    f.push_back({"CMP r/m8,imm8 (reg)", {0x80}, TOperands::kRegImm, 7, 1, 2, false, true, false, false, false, 1});
    f.push_back({"CMP r/m8,imm8 (mem)", {0x80}, TOperands::kMemImm, 7, 1, 2, true, true, false, false, false, 1});
    f.push_back({"CMP AL,imm8", {0x3C}, TOperands::kAcc, -1, 1, 2, false, true, false, false, false, 1});
#if CPU_SSE_HOST64
    // Scalar doubles, where the processor runs them on the host's SSE unit.
    const std::pair<const char*, std::uint8_t> sd[] = {{"MOVSD xmm,xmm/m64", 0x10}, {"MOVSD xmm/m64,xmm", 0x11},
                                                       {"ADDSD", 0x58}, {"MULSD", 0x59},
                                                       {"SUBSD", 0x5C}, {"DIVSD", 0x5E}};
    for (const auto& [name, op] : sd) {
      const TOperands mem = op == 0x11 ? TOperands::kMemReg : TOperands::kRegMem;
      f.push_back({std::string(name) + " (reg)", {0x0F, op}, TOperands::kRegReg, -1, 0, 2, false, true, true, true, true});
      f.push_back({std::string(name) + " (mem)", {0x0F, op}, mem, -1, 0, 2, true, true, true, true, true});
    }
    f.push_back({"CVTTSD2SI (reg)", {0x0F, 0x2C}, TOperands::kRegReg, -1, 0, 3, false, true, true, false, true});
    f.push_back({"CVTTSD2SI (mem)", {0x0F, 0x2C}, TOperands::kRegMem, -1, 0, 3, true, true, true, false, true});
    f.push_back({"CVTSI2SD (reg)", {0x0F, 0x2A}, TOperands::kRegReg, -1, 0, 3, false, true, true, true, false});
    f.push_back({"CVTSI2SD (mem)", {0x0F, 0x2A}, TOperands::kRegMem, -1, 0, 3, true, true, true, true, false});
#endif
    return f;
  }();
  return forms;
}

// The status flags an instruction leaves undefined (compared with the host
// only, which Windows builds leave out).
std::uint64_t UndefinedFlagsOf(unsigned row, unsigned digit, unsigned size, unsigned count = 0) {
#if defined(_WIN32)
  (void)row, (void)digit, (void)size, (void)count;
  return 0;
#else
  bool skip = false;
  return oracle::UndefinedFlags(row, digit, count, size, &skip);
#endif
}

// Operand values: edges of both sizes, the upper half filled, and random.
std::uint64_t Value(std::mt19937_64& rng) {
  static const std::uint64_t kEdges[] = {0,
                                         1,
                                         ~0ULL,
                                         0x7FFFFFFF,
                                         0x80000000,
                                         0xFFFFFFFF,
                                         0x100000000ULL,
                                         0x7FFFFFFFFFFFFFFFULL,
                                         0x8000000000000000ULL,
                                         0xFFFFFFFF80000000ULL,
                                         0x00000000FFFFFFFEULL,
                                         0x0F0F0F0F0F0F0F0FULL};
  switch (rng() % 5) {
    case 0: return kEdges[rng() % (sizeof(kEdges) / sizeof(kEdges[0]))];
    case 1: return rng() % 256;
    case 2: return (rng() & 0xFFFFFFFF00000000ULL) | (rng() % 4 ? rng() % 0x100 : 0xFFFFFFFFULL);
    default: return rng();
  }
}

// Doubles: ordinary values, zeros, infinities, NaNs (quiet and
// signalling), denormals, the integer conversion limits, random bits.
std::uint64_t Double(std::mt19937_64& rng) {
  static const std::uint64_t kEdges[] = {
      0x3FF0000000000000, 0xC00921FB54442D18, 0x0000000000000000, 0x8000000000000000,
      0x7FF0000000000000, 0xFFF0000000000000, 0xFFF8000000000000, 0x7FF4000000000001,
      0x0000000000000001, 0x800FFFFFFFFFFFFF, 0x7FEFFFFFFFFFFFFF, 0x41DFFFFFFFC00000,
      0xC1E0000000000000, 0x43E0000000000000, 0xC3E0000000000001, 0x4340000000000001,
      0x41E0000000000000, 0xC1E0000000200000};
  switch (rng() % 4) {
    case 0: return kEdges[rng() % (sizeof(kEdges) / sizeof(kEdges[0]))];
    case 1: return rng();
    default: {
      // A value of moderate size: exponent near 0x3FF.
      const std::uint64_t exponent = 0x3FF - 40 + rng() % 100;
      return (rng() & 0x800FFFFFFFFFFFFFULL) | (exponent << 52);
    }
  }
}

std::uint64_t Immediate(std::mt19937_64& rng, unsigned bytes) {
  const std::uint64_t v = rng() % 3 ? Value(rng) : rng();
  if (bytes == 1) {
    static const std::uint8_t kEdges[] = {0, 1, 0x7F, 0x80, 0xFF};
    return rng() % 3 ? v & 0xFF : kEdges[rng() % 5];
  }
  if (bytes == 4) {
    static const std::uint32_t kEdges[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    return rng() % 3 ? v & 0xFFFFFFFF : kEdges[rng() % 5];
  }
  return v;
}

// Random doubles in the XMM registers (the upper halves random bits), and
// random sticky flags in an MXCSR the host's SSE unit runs directly.
void RandomSse(TDirectCase& c, std::mt19937_64& rng) {
  for (auto& x : c.Xmm) {
    x[0] = Double(rng);
    x[1] = rng();
  }
  c.Mxcsr = 0x1F80 | std::uint32_t(rng() & 0x3F);
}

// A general register other than RSP, and not one of `avoid`.
unsigned PickReg(std::mt19937_64& rng, std::initializer_list<unsigned> avoid = {}) {
  for (;;) {
    const unsigned r = unsigned(rng() % 16);
    bool bad = r == CPU_RSP;
    for (unsigned a : avoid) bad |= r == a;
    if (!bad) return r;
  }
}

void Put(std::vector<std::uint8_t>& v, std::uint64_t x, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i) v.push_back(std::uint8_t(x >> (8 * i)));
}

// Builds a case of one form: random operands, a memory operand in one of
// the addressing forms aimed at the window (or anywhere, for LEA), random
// status flags.
TDirectCase MakeCase(const TDirectForm& form, bool wide, std::mt19937_64& rng, int variant) {
  TDirectCase c;
  c.Name = form.Name + (form.Sizes == 3 ? (wide ? " 64" : " 32") : "");
  c.Size = form.OpSize ? form.OpSize : wide ? 8 : 4;
  for (auto& r : c.Gpr) r = Value(rng);
  for (auto& b : c.Window) b = std::uint8_t(rng());
  // A stack in the window; misaligned now and then, and now and then across
  // the data pages' boundary.
  c.Gpr[CPU_RSP] = kWindow + 0x10 + (rng() % 0xE0 & (rng() % 4 ? ~7ULL : ~0ULL));
  c.Rflags = 2 | (rng() & host_cpu::kStatusFlags);
  c.LogWrite = rng() % 4 != 0;
  // Now and then another rounding, or flushing of denormals, which the
  // host's SSE unit does not run directly.
  RandomSse(c, rng);
  if (form.F2 && rng() % 8 == 0) {
    c.Mxcsr |= rng() % 2 ? std::uint32_t(rng() % 4) << 13 : (rng() % 2 ? 0x8000u : 0x40u);
    if (c.Mxcsr != (0x1F80 | (c.Mxcsr & 0x3F))) c.Plain = false;
  }
  const bool memory = form.Operands == TOperands::kRegMem || form.Operands == TOperands::kMemReg ||
                      form.Operands == TOperands::kMemImm;

  std::vector<std::uint8_t> pre;  // segment and address-size prefixes
  unsigned rex = wide && form.Sizes == 3 ? 8 : 0;
  if ((form.Sizes == 2 && form.Imm == 8) || form.OpSize == 8) rex = 8;
  unsigned reg = 0, rm = 0;
  // Memory operand.
  std::uint8_t mod = 3;
  bool sib = false, ripRel = false;
  std::uint8_t sibByte = 0;
  unsigned dispSize = 0;
  std::int64_t disp = 0;
  std::uint64_t offset = 0;  // the effective address the operand must form
  if (memory) {
    const unsigned segChoice = unsigned(rng() % 8);
    std::uint64_t segBase = 0;
    if (segChoice == 0) {
      pre.push_back(0x65);  // GS: the host runner's GS base is the data's
      segBase = kData;
    } else if (segChoice == 1) {
      pre.push_back(0x64);  // FS with a non-zero base: the twins only
      c.FsBase = kFsBase;
      segBase = kFsBase;
      c.Host = false;
    }
    if (form.Addr32) pre.push_back(0x67);
    const unsigned size = form.MemSize ? form.MemSize : form.XmmRm ? 8 : c.Size;
    std::uint64_t target;
    switch (rng() % 8) {
      case 0: target = 0x1000 - size + (size > 1 ? 1 + rng() % (size - 1) : 0); break;  // across the pages
      case 1: target = 0x1000 - size; break;                           // the last of a page
      case 2: target = 0x1000; break;
      default: target = 0xF80 + rng() % (0x100 - size); break;
    }
    target += kData;
    if ((target & 0xFFF) + size > 0x1000 && form.Access) c.Plain = false;
    offset = target - segBase;
    reg = PickReg(rng);
    const bool lea = form.Op[0] == 0x8D;
    if (lea) offset = Value(rng);
    unsigned base = 16, index = 16, scale = 0;
    switch (rng() % 6) {
      case 0:  // [base]
        base = PickReg(rng, {reg, 5, 12, 13});
        mod = 0;
        break;
      case 1:  // [base + disp8]
        base = PickReg(rng, {reg, 12});
        mod = 1;
        dispSize = 1;
        disp = std::int8_t(rng());
        break;
      case 2:  // [base + disp32]
        base = PickReg(rng, {reg, 12});
        mod = 2;
        dispSize = 4;
        disp = rng() % 2 ? std::int64_t(rng() % 0x20000) - 0x10000 : std::int32_t(rng());
        break;
      case 3:  // [base + index * scale + disp8/32]
        base = PickReg(rng, {reg});
        index = PickReg(rng, {reg, base});
        scale = unsigned(rng() % 4);
        sib = true;
        mod = rng() % 2 ? 1 : 2;
        dispSize = mod == 1 ? 1 : 4;
        disp = mod == 1 ? std::int64_t(std::int8_t(rng())) : std::int64_t(std::int32_t(rng()));
        break;
      case 4:  // [rip + disp32]
        mod = 0;
        ripRel = true;
        dispSize = 4;
        break;
      default:  // [index * scale + disp32], or [disp32]
        sib = true;
        mod = 0;
        dispSize = 4;
        if (rng() % 2) {
          index = PickReg(rng, {reg});
          scale = unsigned(rng() % 4);
        }
        disp = std::int32_t(lea ? rng() : offset);
        break;
    }
    std::uint64_t rest = offset - std::uint64_t(disp);
    if (index != 16) {
      const std::uint64_t iv = lea ? Value(rng) : (rng() % 64) - 32;
      c.Gpr[index] = iv;
      rest -= iv << scale;
    }
    if (base != 16) c.Gpr[base] = lea ? Value(rng) : rest;
    if (!lea && base == 16 && !ripRel && rest != 0) {
      // [index * scale + disp32]: the offset must fit the displacement.
      disp = std::int64_t(offset) - std::int64_t(c.Gpr[index] << scale);
      if (disp != std::int32_t(disp)) {
        index = 16;
        disp = std::int32_t(offset);
      }
    }
    if (sib) {
      sibByte = std::uint8_t((scale << 6) | ((index == 16 ? 4 : index & 7) << 3) |
                             (base == 16 ? 5 : base & 7));
      rm = 4;
      if (index != 16 && index >= 8) rex |= 2;
    } else {
      rm = ripRel ? 5 : base & 7;
    }
    if (base != 16 && base >= 8) rex |= 1;
    if (form.Digit >= 0) reg = unsigned(form.Digit);
  } else {
    reg = form.Digit >= 0 ? unsigned(form.Digit) : PickReg(rng);
    rm = form.XmmRm ? unsigned(rng() % 16) : PickReg(rng);
    if (rm >= 8) rex |= 1;
  }
  if (form.XmmReg) reg = unsigned(rng() % 16);
  if (reg >= 8) rex |= 4;

  std::vector<std::uint8_t> insn = pre;
  std::uint64_t imm = form.Imm ? Immediate(rng, form.Imm) : 0;
  switch (form.Operands) {
    case TOperands::kOpcodeReg: {
      unsigned r = PickReg(rng);
      if (form.Op[0] == 0x50 && rng() % 8 == 0) r = CPU_RSP;  // PUSH RSP: the value before
      if (form.Op[0] == 0x58 && rng() % 8 == 0) {
        r = CPU_RSP;  // POP RSP: the loaded value, not advanced
        c.Host = false;
      }
      rex = (rex & 8) | (r >= 8 ? 1 : 0);
      if (rex || rng() % 4 == 0) insn.push_back(std::uint8_t(0x40 | rex));
      insn.push_back(std::uint8_t(form.Op[0] + (r & 7)));
      Put(insn, imm, form.Imm);
      break;
    }
    case TOperands::kAcc:
      if (rex || rng() % 4 == 0) insn.push_back(std::uint8_t(0x40 | rex));
      insn.push_back(form.Op[0]);
      Put(insn, imm, form.Imm);
      break;
    case TOperands::kRel: {
      for (std::uint8_t b : form.Op) insn.push_back(b);
      // Forward over the pad's INT3 bytes, or back before the NOP.
      const unsigned len = unsigned(insn.size() + form.Imm);
      std::int64_t rel = rng() % 2 ? std::int64_t(rng() % 0x60)
                                   : -std::int64_t(len + 2 + rng() % (form.Imm == 1 ? 0x70 : 0x400));
      // To the next instruction (taken or not the same RIP: not for Jcc,
      // whose coverage tells the two apart by RIP).
      const bool conditional = (form.Op[0] & 0xF0) == 0x70 || form.Op.size() == 2;
      if (!conditional && rng() % 8 == 0) rel = 0;
      Put(insn, std::uint64_t(rel), form.Imm);
      // Every condition both ways: no status flag, all of them, SF alone
      // (SF != OF), then random ones.
      static const std::uint64_t kFlags[3] = {0, host_cpu::kStatusFlags, host_cpu::kFlagSF};
      if (variant % 4 != 3) c.Rflags = 2 | kFlags[variant % 4];
      break;
    }
    case TOperands::kRet: {
      insn.push_back(0xC3);
      const std::uint64_t to = host_cpu::kPadBase + 0x100 + rng() % 0x600;
      for (unsigned i = 0; i < 8; ++i) {
        const std::uint64_t a = c.Gpr[CPU_RSP] + i - kWindow;
        if (a < c.Window.size()) c.Window[a] = std::uint8_t(to >> (8 * i));
      }
      break;
    }
    default: {
      if (form.F2) insn.push_back(0xF2);
      if (rex || rng() % 4 == 0) insn.push_back(std::uint8_t(0x40 | rex));
      for (std::uint8_t b : form.Op) insn.push_back(b);
      insn.push_back(std::uint8_t((mod << 6) | ((reg & 7) << 3) | (rm & 7)));
      if (sib) insn.push_back(sibByte);
      const std::size_t dispAt = insn.size();
      Put(insn, std::uint64_t(disp), dispSize);
      Put(insn, imm, form.Imm == 8 ? 4 : form.Imm);
      if (ripRel) {
        const std::uint64_t next = kInsnAt + insn.size();
        std::int64_t d = std::int64_t(offset - next);
        if (form.Op[0] == 0x8D) d = std::int32_t(rng());
        for (unsigned i = 0; i < 4; ++i) insn[dispAt + i] = std::uint8_t(std::uint64_t(d) >> (8 * i));
      }
      break;
    }
  }
  // A stack access across the data pages' boundary declines.
  if (form.Operands == TOperands::kOpcodeReg || form.Operands == TOperands::kRel ||
      form.Operands == TOperands::kRet) {
    const std::uint64_t slot = form.Op[0] == 0x58 || form.Operands == TOperands::kRet
                                   ? c.Gpr[CPU_RSP]
                                   : c.Gpr[CPU_RSP] - 8;
    if (form.Access && (slot & 0xFFF) + 8 > 0x1000) c.Plain = false;
  }
  c.Code.push_back(0x90);
  c.Code.insert(c.Code.end(), insn.begin(), insn.end());
  c.Row = form.Op.size() == 2 ? std::uint16_t(0x100 + form.Op[1]) : form.Op[0];
  if (form.Operands == TOperands::kOpcodeReg) c.Row = insn[insn.size() - 1 - form.Imm];
  c.Digit = reg & 7;
  // Shift counts: edges by CL.
  unsigned count = 0;
  if (form.Op[0] == 0xD3 || form.Op[0] == 0xD2) {
    static const std::uint8_t kCounts[] = {0, 1, 2, 7, 8, 9, 16, 17, 31, 32, 33, 63, 64, 0xFF};
    // (Not where RCX may form the memory operand's address.)
    if (rng() % 2 && form.Operands == TOperands::kRm)
      c.Gpr[CPU_RCX] = (c.Gpr[CPU_RCX] & ~0xFFULL) | kCounts[rng() % sizeof(kCounts)];
    count = unsigned(c.Gpr[CPU_RCX] & 0xFF);
  } else if (form.Op[0] == 0xD1 || form.Op[0] == 0xD0) {
    count = 1;
  } else if (form.Op[0] == 0xC1 || form.Op[0] == 0xC0) {
    count = unsigned(imm & 0xFF);
  }
  c.Undefined = UndefinedFlagsOf(c.Row, c.Digit, c.Size, count);
  return c;
}

#if !defined(_WIN32)
// Compares the kept run's state after the instruction with the host's.
std::string CompareWithHost(const TDirectCase& c, const TDirectRun& run,
                            const host_cpu::Result& host) {
  if (host.outcome != host_cpu::Outcome::kDone)
    return "the host did not complete it: " + host_cpu::Describe(host, host_cpu::Mode::k64);
  // The state before the INT3 that ends the code.
  if (run.Steps.size() < 2 || run.Steps.back().Status != CPU_FAULT_BP)
    return "the machine did not run to the INT3 after the code";
  const TStepRecord& s = run.Steps[run.Steps.size() - 2];
  std::string out;
  char buf[128];
  for (int r = 0; r < 16; ++r)
    if (s.Gpr[r] != host.out.gpr[r]) {
      std::snprintf(buf, sizeof(buf), " gpr%d %#llx/host %#llx", r,
                    static_cast<unsigned long long>(s.Gpr[r]),
                    static_cast<unsigned long long>(host.out.gpr[r]));
      out += buf;
    }
  if (s.Rip != host.out.rip) {
    std::snprintf(buf, sizeof(buf), " rip %#llx/host %#llx", static_cast<unsigned long long>(s.Rip),
                  static_cast<unsigned long long>(host.out.rip));
    out += buf;
  }
  const std::uint64_t undefined = c.Undefined;
  const std::uint64_t compared = (host_cpu::kStatusFlags | host_cpu::kFlagDF) & ~undefined;
  if ((s.Rflags ^ host.out.rflags) & compared) {
    std::snprintf(buf, sizeof(buf), " rflags %#llx/host %#llx",
                  static_cast<unsigned long long>(s.Rflags & compared),
                  static_cast<unsigned long long>(host.out.rflags & compared));
    out += buf;
  }
  for (std::size_t i = 0; i < host_cpu::kWindowSize; ++i)
    if (run.Data[kWindow - kData + i] != host.window[i]) {
      std::snprintf(buf, sizeof(buf), " window byte %zu", i);
      out += buf;
      break;
    }
  if (host.stray_write >= 0) out += " the host wrote outside the window";
  for (int r = 0; r < 16; ++r) {
    std::uint64_t x[2];
    std::memcpy(x, host.fxsave + host_cpu::kFxXmm0 + 16 * r, 16);
    if (x[0] != s.Xmm[r][0] || x[1] != s.Xmm[r][1]) {
      std::snprintf(buf, sizeof(buf), " xmm%d %016llx:%016llx/host %016llx:%016llx", r,
                    static_cast<unsigned long long>(s.Xmm[r][1]),
                    static_cast<unsigned long long>(s.Xmm[r][0]),
                    static_cast<unsigned long long>(x[1]), static_cast<unsigned long long>(x[0]));
      out += buf;
    }
  }
  std::uint32_t mxcsr;
  std::memcpy(&mxcsr, host.fxsave + host_cpu::kFxMxcsr, 4);
  if (mxcsr != s.Mxcsr) {
    std::snprintf(buf, sizeof(buf), " mxcsr %#x/host %#x", s.Mxcsr, mxcsr);
    out += buf;
  }
  return out;
}

host_cpu::Case HostCase(const TDirectCase& c) {
  host_cpu::Case h;
  h.mode = host_cpu::Mode::k64;
  h.address = kStart;
  h.length = std::uint8_t(c.Code.size());
  std::memcpy(h.code, c.Code.data(), c.Code.size());
  h.steps = std::uint8_t(std::min<std::uint32_t>(c.Limit - 1, 255));
  std::memcpy(h.in.gpr, c.Gpr, sizeof(c.Gpr));
  h.in.rflags = c.Rflags;
  std::memcpy(h.window, c.Window.data(), c.Window.size());
  h.fpu = true;
  host_cpu::DefaultFxsave(h.fxsave);
  std::memcpy(h.fxsave + host_cpu::kFxMxcsr, &c.Mxcsr, 4);
  std::memcpy(h.fxsave + host_cpu::kFxXmm0, c.Xmm, sizeof(c.Xmm));
  return h;
}

// Runs the cases natively (64-bit) and compares each with the kept run:
// registers, RIP, the defined status flags and DF, and the window.
void ExpectSameAsHost(const std::vector<TDirectCase>& cases, const std::vector<TDirectRun>& kept) {
  std::vector<host_cpu::Case> hostCases;
  std::vector<std::size_t> which;
  for (std::size_t i = 0; i < cases.size(); ++i)
    if (cases[i].Host) {
      hostCases.push_back(HostCase(cases[i]));
      which.push_back(i);
    }
  std::vector<host_cpu::Result> results;
  std::string error;
  ASSERT_TRUE(host_cpu::RunCases(hostCases, results, &error)) << error;
  ASSERT_EQ(results.size(), hostCases.size());
  int failures = 0;
  for (std::size_t k = 0; k < which.size(); ++k) {
    const TDirectCase& c = cases[which[k]];
    const std::string diff = CompareWithHost(c, kept[which[k]], results[k]);
    // A host #UD for bytes the host runs with other operands did not come
    // from the instruction: no oracle for this case.
    if (!diff.empty() && host_cpu::HostUdIsSpurious(hostCases[k], results[k])) {
      std::printf("not compared: the host raised #UD for %s, which it runs with other operands\n",
                  c.Name.c_str());
      continue;
    }
    if (!diff.empty() && ++failures <= 20)
      ADD_FAILURE() << c.Name << " [" << Hex(c.Code) << "] " << host_cpu::Describe(hostCases[k])
                    << ":" << diff;
  }
  EXPECT_EQ(failures, 0);
  // Most cases can run natively (not those with an FS base or a POP RSP).
  EXPECT_GT(which.size(), cases.size() * 3 / 4);
}
#else
// The host processor runs cases in forked children of the Linux test
// process: Windows builds compare with the fresh twin alone.
void ExpectSameAsHost(const std::vector<TDirectCase>&, const std::vector<TDirectRun>&) {}
#endif

// The forms that write their memory operand back (ADD to XOR, INC, DEC,
// the shifts and rotates).
bool WritesBack(const TDirectForm& f) {
  if (!f.Access || (f.Operands != TOperands::kMemReg && f.Operands != TOperands::kMemImm)) return false;
  const std::uint8_t op = f.Op.back();
  if (op < 0x40) return (op & 6) == 0 && (op >> 3) != 7;
  if (op == 0xFE || op == 0xFF) return f.Digit == 0 || f.Digit == 1;
  if (op == 0xC0 || op == 0xC1 || (op >= 0xD0 && op <= 0xD3)) return true;
  return (op == 0x80 || op == 0x81 || op == 0x83) && f.Digit >= 0 && f.Digit < 7;
}

// Every form, many operand values: the kept run (the direct handler) step
// for step like the fresh twin, and like the host processor. The coverage
// checks make sure the comparison is of the direct handlers: each case's
// instruction must be held in its kept block as a direct instruction
// (CpuCountCodeCache), and a case whose accesses stay within pages the
// first run handed to the slots must not decline in its second run (its
// instruction ran in the direct handler to the end). A form that writes
// its operand back marks the page written in the first run, after the read
// that handed it to the slots: that slot no longer holds, and the second
// run's read goes through ReadData (a loop's later runs find the slot
// refilled; the sweep checks those).
TEST(CpuDirect, EveryFormMatchesTheOrdinaryHandlerAndTheHost) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr int kPerForm = 8;
#else
  constexpr int kPerForm = 24;
#endif
  std::mt19937_64 rng(0xD12EC7ULL);
  TDirectTwins twins;
  std::vector<TDirectCase> cases;
  std::vector<TDirectRun> kept;
  std::map<std::string, int> direct;  // cases by form kept as a direct instruction
  bool jccSeen[2][16][2] = {};        // rel8/rel32, condition, taken
  std::size_t plain = 0;
  for (const TDirectForm& form : DirectForms())
    for (int i = 0; i < kPerForm; ++i) {
      const bool wide = form.Sizes == 2 || (form.Sizes == 3 && i % 2 == 1);
      TDirectCase c = MakeCase(form, wide, rng, i / 2);
      const std::vector<TDirectRun> runs = RunTwins(twins, c);
      const TCpuCodeCacheCounts counts = CpuCountCodeCache(twins.Kept.Cache.get());
      EXPECT_EQ(counts.DirectInsns[c.Row], form.Direct ? 1u : 0u)
          << c.Name << " [" << Hex(c.Code) << "] " << (form.Direct ? "not kept direct" : "kept direct");
      if (c.Plain && form.Direct) {
        ++plain;
        if (!WritesBack(form)) {
          EXPECT_EQ(counts.DirectDeclined, 0u) << c.Name << " [" << Hex(c.Code) << "] declined";
        }
      }
      if (counts.DirectInsns[c.Row] == 1) ++direct[c.Name];
      const TStepRecord& s = runs[1].Steps.at(1);
      if (c.Row >= 0x70 && c.Row <= 0x7F)
        jccSeen[0][c.Row - 0x70][s.Rip != kInsnAt + c.Code.size() - 1] = true;
      if (c.Row >= 0x180 && c.Row <= 0x18F)
        jccSeen[1][c.Row - 0x180][s.Rip != kInsnAt + c.Code.size() - 1] = true;
      cases.push_back(std::move(c));
      kept.push_back(runs[1]);
    }
  for (const TDirectForm& form : DirectForms()) {
    if (!form.Direct) continue;
    if (form.Sizes == 3) {
      EXPECT_GT(direct[form.Name + " 32"], 0) << form.Name;
      EXPECT_GT(direct[form.Name + " 64"], 0) << form.Name;
    } else {
      EXPECT_GT(direct[form.Name], 0) << form.Name;
    }
  }
  for (int w = 0; w < 2; ++w)
    for (int cc = 0; cc < 16; ++cc)
      for (int taken = 0; taken < 2; ++taken)
        EXPECT_TRUE(jccSeen[w][cc][taken])
            << "condition " << cc << (w ? " rel32" : " rel8") << (taken ? " taken" : " not taken");
  EXPECT_GT(plain, cases.size() * 3 / 4);

  // The same cases natively.
  ExpectSameAsHost(cases, kept);
}

#if CPU_SSE_HOST64
// ---- floating point without MXCSR access ---------------------------------------------

// A float of biased exponent `e` (doubles: U = std::uint64_t; singles:
// std::uint32_t), its mantissa empty, full or a pattern, and its sign.
template <class U>
U FloatOf(int e, int mantissa, bool negative) {
  constexpr unsigned kBits = sizeof(U) == 8 ? 52 : 23;
  constexpr U kMask = (U(1) << kBits) - 1;
  const U m = mantissa == 0 ? 0 : mantissa == 1 ? kMask : U(0x5A5A5A5A5A5A5A5AULL) & kMask;
  return (negative ? U(1) << (sizeof(U) * 8 - 1) : 0) | (U(e) << kBits) | m;
}

// Operand pairs of biased exponents on both sides of the bounds within
// which an operation can raise no flag but the inexact one (so that the
// processor runs it on the host without reading or writing an MXCSR), and
// the edges beyond: zeros, denormals, infinities, NaNs.
template <class U>
std::vector<std::pair<U, U>> QuietBoundPairs(unsigned op) {
  constexpr int kMax = sizeof(U) == 8 ? 0x7FF : 0xFF, kBias = sizeof(U) == 8 ? 1023 : 127;
  std::vector<std::pair<int, int>> exps;
  const int edges[] = {0, 1, 2, 3, kBias - 1, kBias, kBias + 1, kMax - 3, kMax - 2, kMax - 1, kMax};
  if (op == 0x58 || op == 0x5C) {
    for (int a : edges)
      for (int b : edges) exps.push_back({a, b});
  } else {
    // Sums of exponents (MUL) or differences (DIV) at the bounds, each split
    // several ways.
    const bool mul = op == 0x59;
    const int bounds[] = {mul ? kBias + 1 : 2 - kBias, mul ? kBias + kMax - 2 : kMax - kBias - 1};
    for (int bound : bounds)
      for (int delta = -2; delta <= 2; ++delta)
        for (int a : {1, 2, 3, kBias - 2, kBias, kBias + 3, kMax - 4, kMax - 2, kMax - 1}) {
          const int b = mul ? bound + delta - a : a - (bound + delta);
          if (b >= 1 && b <= kMax - 1) exps.push_back({a, b});
        }
    for (int a : edges)
      for (int b : {0, 1, kBias, kMax}) exps.push_back({a, b});
  }
  std::vector<std::pair<U, U>> pairs;
  int n = 0;
  for (const auto& [ea, eb] : exps) {
    // Zero exponents: a zero and a denormal; the largest: an infinity and a NaN.
    const int ma = ea == 0 || ea == kMax ? n % 2 : n % 3, mb = eb == 0 || eb == kMax ? (n / 2) % 2 : (n / 3) % 3;
    pairs.push_back({FloatOf<U>(ea, ma, n % 5 == 1), FloatOf<U>(eb, mb, n % 7 == 3)});
    ++n;
  }
  return pairs;
}

// Arithmetic on doubles and singles at those bounds, and the truncating
// conversion at the integer limits, with the guest's inexact flag set (the
// case the processor runs without MXCSR access): each as the ordinary
// handler gives it and as the host processor does, results and flags. The
// host's MXCSR starts with its inexact flag clear and is the same after.
TEST(CpuDirect, FloatingPointWithoutMxcsrAccessMatchesTheHost) {
  TDirectTwins twins;
  std::vector<TDirectCase> cases;
  std::vector<TDirectRun> kept;
  const auto add = [&](std::string name, std::vector<std::uint8_t> insn, std::uint16_t row,
                       const std::uint64_t (&xmm0)[2], const std::uint64_t (&xmm1)[2], std::uint32_t mxcsr) {
    TDirectCase c;
    c.Name = std::move(name);
    c.Code = {0x90};
    c.Code.insert(c.Code.end(), insn.begin(), insn.end());
    c.Row = row;
    c.Xmm[0][0] = xmm0[0];
    c.Xmm[0][1] = xmm0[1];
    c.Xmm[1][0] = xmm1[0];
    c.Xmm[1][1] = xmm1[1];
    c.Gpr[CPU_RAX] = 0x5555555555555555ULL;
    c.Mxcsr = mxcsr;
    const std::vector<TDirectRun> runs = RunTwins(twins, c);
    const TCpuCodeCacheCounts counts = CpuCountCodeCache(twins.Kept.Cache.get());
    EXPECT_EQ(counts.DirectInsns[row], 1u) << c.Name << " not kept direct";
    EXPECT_EQ(counts.DirectDeclined, 0u) << c.Name << " declined";
    cases.push_back(std::move(c));
    kept.push_back(runs[1]);
  };
  const struct {
    const char* Name;
    std::uint8_t Op;
  } ops[] = {{"ADD", 0x58}, {"MUL", 0x59}, {"SUB", 0x5C}, {"DIV", 0x5E}};
  // Mostly the inexact flag alone; now and then others with it.
  const std::uint32_t kCsr[] = {0x1FA0, 0x1FA0, 0x1FA0, 0x1FBF, 0x1FA1};
  std::size_t k = 0;
  for (const auto& op : ops) {
    const auto doubles = QuietBoundPairs<std::uint64_t>(op.Op);
    for (std::size_t i = 0; i < doubles.size(); ++i) {
      const auto& [a, b] = doubles[i];
      const auto& [a2, b2] = doubles[(i * 7 + 3) % doubles.size()];
      const std::uint32_t csr = kCsr[k++ % std::size(kCsr)];
      add(std::string(op.Name) + "SD", {0xF2, 0x0F, op.Op, 0xC1}, std::uint16_t(0x100 + op.Op), {a, 0x0123456789ABCDEFULL},
          {b, 0xFEDCBA9876543210ULL}, csr);
      add(std::string(op.Name) + "PD", {0x66, 0x0F, op.Op, 0xC1}, std::uint16_t(0x100 + op.Op), {a, a2}, {b, b2}, csr);
    }
    const auto singles = QuietBoundPairs<std::uint32_t>(op.Op);
    for (std::size_t i = 0; i + 1 < singles.size(); i += 2) {
      const auto& [a, b] = singles[i];
      const auto& [a1, b1] = singles[i + 1];
      const auto& [a2, b2] = singles[(i * 5 + 1) % singles.size()];
      const std::uint64_t x[2] = {a | std::uint64_t(a1) << 32, a2 | std::uint64_t(b1) << 32};
      const std::uint64_t y[2] = {b | std::uint64_t(b1) << 32, b2 | std::uint64_t(a1) << 32};
      add(std::string(op.Name) + "PS", {0x0F, op.Op, 0xC1}, std::uint16_t(0x100 + op.Op), x, y,
          kCsr[k++ % std::size(kCsr)]);
    }
  }
  // CVTTSD2SI around 2^31 and 2^63.
  for (const bool wide : {false, true})
    for (int e = 1023 + (wide ? 60 : 28); e <= 1023 + (wide ? 64 : 32); ++e)
      for (int m = 0; m < 3; ++m)
        for (const bool negative : {false, true}) {
          const std::uint64_t x[2] = {0, 0}, y[2] = {FloatOf<std::uint64_t>(e, m, negative), 0};
          add(wide ? "CVTTSD2SI 64" : "CVTTSD2SI 32",
              wide ? std::vector<std::uint8_t>{0xF2, 0x48, 0x0F, 0x2C, 0xC1} : std::vector<std::uint8_t>{0xF2, 0x0F, 0x2C, 0xC1},
              0x12C, x, y, 0x1FA0);
        }
  ExpectSameAsHost(cases, kept);
  EXPECT_EQ(_mm_getcsr(), 0x1F80u) << "the host's MXCSR after the runs";
}
#endif

// ---- declines ----------------------------------------------------------------------

// Each way a direct handler declines, run three times on the twins (the
// first run records the block, the later ones run its entry): the declined
// step, the fault it may raise (status, RIP, error code, CR2, the state at
// the fault) and every step after it as on the fresh twin; and the count of
// declines shows the direct handler was asked and declined.
struct TDeclineCase {
  const char* Name;
  std::vector<std::uint8_t> Insn;  // after the NOP
  std::uint16_t Row;               // the direct instruction's opcode row
  void (*Setup)(TDirectCase& c);
  void (*Between)(TDirectMachine& m, int run);  // after the state is set, before each run
  TCpuStatus Expect;      // the status the last run ends with
  std::uint64_t MinDeclined = 2;  // declines in the later two runs
  std::uint64_t MaxDeclined = ~0ULL;
  std::uint64_t CodeAt = kStart;
  bool Kept = true;  // the instruction is kept as a direct one
};

constexpr std::uint64_t kDeclineHole = 0x0000800000000000ULL;      // the first non-canonical address
constexpr std::uint64_t kDeclineCodeTop = 0x00007FFFFFFFFF00ULL;  // code near the canonical top
constexpr std::uint64_t kDeclineFar = 0x30000000;                 // a page of its own

// Before the second run only: its access declines, the third run's does not.
void ForgetSlots(TDirectMachine& m, int run) {
  if (run == 1) CpuForgetDirectPages(&m.Cpu);
}

TEST(CpuDirect, DeclinedStepsMatchTheOrdinaryHandler) {
  // rbx: data in the window; rsp: a stack in the window.
  static const auto data = [](TDirectCase& c) {
    c.Gpr[CPU_RBX] = kWindow + 0x10;
    c.Gpr[CPU_RAX] = 0x1122334455667788ULL;
  };
  static const std::uint64_t kPadTarget = host_cpu::kPadBase + 0x200;
  const TDeclineCase cases[] = {
      // A page the callbacks have not served yet: the second run's access
      // declines and is served (and handed over) by the callback, the third
      // goes direct.
      {"load from a page not in the slots", {0x48, 0x8B, 0x03}, 0x8B, data, ForgetSlots, CPU_FAULT_BP, 1, 1},
      {"store to a page not in the slots", {0x48, 0x89, 0x03}, 0x89, data, ForgetSlots, CPU_FAULT_BP, 1, 1},
      {"CMP [m],imm with a page not in the slots", {0x48, 0x83, 0x3B, 0x05}, 0x83, data, ForgetSlots, CPU_FAULT_BP, 1, 1},
      {"ADD r,[m] with a page not in the slots", {0x48, 0x03, 0x03}, 0x03, data, ForgetSlots, CPU_FAULT_BP, 1, 1},
      {"PUSH with a stack not in the slots", {0x53}, 0x53, data, ForgetSlots, CPU_FAULT_BP, 1, 1},
      {"POP with a stack not in the slots", {0x5A}, 0x5A, data, ForgetSlots, CPU_FAULT_BP, 1, 1},
      {"CALL with a stack not in the slots", {0xE8, 0x00, 0x02, 0x00, 0x00}, 0xE8, data, ForgetSlots, CPU_FAULT_BP, 1, 1},
      {"RET with a stack not in the slots", {0xC3}, 0xC3,
       [](TDirectCase& c) {
         for (unsigned i = 0; i < 8; ++i) c.Window[0x80 + i] = std::uint8_t(kPadTarget >> (8 * i));
         c.Gpr[CPU_RSP] = kWindow + 0x80;
       },
       ForgetSlots, CPU_FAULT_BP, 1, 1},
      // Accesses across the data pages' boundary: the callback every time.
      {"load across a page boundary", {0x48, 0x8B, 0x03}, 0x8B,
       [](TDirectCase& c) { c.Gpr[CPU_RBX] = kData + 0xFFC; }, nullptr, CPU_FAULT_BP},
      {"store across a page boundary", {0x89, 0x03}, 0x89,
       [](TDirectCase& c) { c.Gpr[CPU_RBX] = kData + 0xFFE; }, nullptr, CPU_FAULT_BP},
      {"PUSH across a page boundary", {0x50}, 0x50,
       [](TDirectCase& c) { c.Gpr[CPU_RSP] = kData + 0x1004; }, nullptr, CPU_FAULT_BP},
      // Non-canonical addresses: #GP, or #SS through the stack.
      {"load from a non-canonical address", {0x48, 0x8B, 0x03}, 0x8B,
       [](TDirectCase& c) { c.Gpr[CPU_RBX] = kDeclineHole; }, nullptr, CPU_FAULT_GP},
      {"load running into the non-canonical hole", {0x48, 0x8B, 0x03}, 0x8B,
       [](TDirectCase& c) { c.Gpr[CPU_RBX] = kDeclineHole - 4; }, nullptr, CPU_FAULT_GP},
      {"store to a non-canonical address", {0x89, 0x43, 0x10}, 0x89,
       [](TDirectCase& c) { c.Gpr[CPU_RBX] = 0xFFFF7FFFFFFFFFE0ULL; }, nullptr, CPU_FAULT_GP},
      {"CMP [m],r at a non-canonical address", {0x48, 0x39, 0x3B}, 0x39,
       [](TDirectCase& c) { c.Gpr[CPU_RBX] = kDeclineHole; }, nullptr, CPU_FAULT_GP},
      {"PUSH with a non-canonical RSP", {0x50}, 0x50,
       [](TDirectCase& c) { c.Gpr[CPU_RSP] = kDeclineHole + 8; }, nullptr, CPU_FAULT_SS},
      {"POP with a non-canonical RSP", {0x58}, 0x58,
       [](TDirectCase& c) { c.Gpr[CPU_RSP] = 0x8000000000000000ULL; }, nullptr, CPU_FAULT_SS},
      {"CALL with a non-canonical RSP", {0xE8, 0x00, 0x02, 0x00, 0x00}, 0xE8,
       [](TDirectCase& c) { c.Gpr[CPU_RSP] = kDeclineHole + 4; }, nullptr, CPU_FAULT_SS},
      {"RET with a non-canonical RSP", {0xC3}, 0xC3,
       [](TDirectCase& c) { c.Gpr[CPU_RSP] = kDeclineHole; }, nullptr, CPU_FAULT_SS},
      {"RET to a non-canonical address", {0xC3}, 0xC3,
       [](TDirectCase& c) {
         for (unsigned i = 0; i < 8; ++i) c.Window[0x80 + i] = std::uint8_t(kDeclineHole >> (8 * i));
         c.Gpr[CPU_RSP] = kWindow + 0x80;
       },
       nullptr, CPU_FAULT_GP},
      // Branches out of the canonical range, from code at its top.
      {"JMP to a non-canonical address", {0xE9, 0x00, 0x02, 0x00, 0x00}, 0xE9, data, nullptr, CPU_FAULT_GP, 2, ~0ULL, kDeclineCodeTop},
      {"Jcc to a non-canonical address", {0x0F, 0x84, 0x00, 0x02, 0x00, 0x00}, 0x184,
       [](TDirectCase& c) { c.Rflags = 2 | host_cpu::kFlagZF; }, nullptr, CPU_FAULT_GP, 2, ~0ULL, kDeclineCodeTop},
      {"CALL to a non-canonical address", {0xE8, 0x00, 0x02, 0x00, 0x00}, 0xE8, data, nullptr, CPU_FAULT_GP, 2, ~0ULL, kDeclineCodeTop},
      // Alignment checking (CR0.AM with RFLAGS.AC at CPL 3): #AC where
      // misaligned, declined but completed where aligned.
      {"misaligned load with alignment checking", {0x48, 0x8B, 0x43, 0x01}, 0x8B,
       [](TDirectCase& c) { data(c); c.Rflags |= host_cpu::kFlagAC; },
       [](TDirectMachine& m, int) { m.Cpu.Cr[0] |= kCr0Am; }, CPU_FAULT_AC},
      {"aligned load with alignment checking", {0x48, 0x8B, 0x03}, 0x8B,
       [](TDirectCase& c) { data(c); c.Rflags |= host_cpu::kFlagAC; },
       [](TDirectMachine& m, int) { m.Cpu.Cr[0] |= kCr0Am; }, CPU_FAULT_BP},
      {"misaligned PUSH with alignment checking", {0x50}, 0x50,
       [](TDirectCase& c) { c.Gpr[CPU_RSP] = kWindow + 0x84; c.Rflags |= host_cpu::kFlagAC; },
       [](TDirectMachine& m, int) { m.Cpu.Cr[0] |= kCr0Am; }, CPU_FAULT_AC},
      // Branch tracing.
      {"JMP traced", {0xEB, 0x40}, 0xEB, data,
       [](TDirectMachine& m, int) { m.Cpu.Options |= CPU_OPT_TRACE_BRANCHES; }, CPU_FAULT_BP},
      {"Jcc taken, traced", {0x74, 0x40}, 0x74, [](TDirectCase& c) { c.Rflags = 2 | host_cpu::kFlagZF; },
       [](TDirectMachine& m, int) { m.Cpu.Options |= CPU_OPT_TRACE_BRANCHES; }, CPU_FAULT_BP},
      {"CALL traced", {0xE8, 0x00, 0x02, 0x00, 0x00}, 0xE8, data,
       [](TDirectMachine& m, int) { m.Cpu.Options |= CPU_OPT_TRACE_TRANSFERS; }, CPU_FAULT_BP},
      {"RET traced", {0xC3}, 0xC3,
       [](TDirectCase& c) {
         for (unsigned i = 0; i < 8; ++i) c.Window[0x80 + i] = std::uint8_t(kPadTarget >> (8 * i));
         c.Gpr[CPU_RSP] = kWindow + 0x80;
       },
       [](TDirectMachine& m, int) { m.Cpu.Options |= CPU_OPT_TRACE_TRANSFERS; }, CPU_FAULT_BP},
      // Segments the ordinary access checks: not present, not writable.
      {"load through a segment not present", {0x48, 0x8B, 0x03}, 0x8B, data,
       [](TDirectMachine& m, int) { m.Cpu.Seg[CPU_SEG_DS].Access = 0x73; }, CPU_FAULT_GP},
      {"store through a read-only segment", {0x89, 0x03}, 0x89, data,
       [](TDirectMachine& m, int) { m.Cpu.Seg[CPU_SEG_DS].Access = 0xF0; }, CPU_FAULT_GP},
      {"PUSH to a read-only stack segment", {0x50}, 0x50, data,
       [](TDirectMachine& m, int) { m.Cpu.Seg[CPU_SEG_SS].Access = 0xF0; }, CPU_FAULT_GP},
      {"POP from a stack segment not present", {0x58}, 0x58, data,
       [](TDirectMachine& m, int) { m.Cpu.Seg[CPU_SEG_SS].Access = 0x73; }, CPU_FAULT_GP},
      // Pages: unmapped, read-only (the read was handed over, the write is
      // not), a guard page, and a page whose protection changed after it
      // was handed over.
      {"load from an unmapped page", {0x48, 0x8B, 0x03}, 0x8B,
       [](TDirectCase& c) { c.Gpr[CPU_RBX] = 0x40000010; }, nullptr, CPU_FAULT_PF},
      {"store after a load of a read-only page", {0x8B, 0x0B, 0x89, 0x03}, 0x89, data,
       [](TDirectMachine& m, int) { m.Protect(kData, 0x2000, TM_R); }, CPU_FAULT_PF, 2, 2},
      {"load of a guard page", {0x48, 0x8B, 0x03}, 0x8B,
       [](TDirectCase& c) { c.Gpr[CPU_RBX] = kDeclineFar + 8; },
       [](TDirectMachine& m, int run) { if (run != 1) m.Map(kDeclineFar, 0x1000, TM_R | TM_W | TM_GUARD); },
       CPU_FAULT_GUARD, 2, 2},
      {"store after the page became read-only", {0x89, 0x03}, 0x89, data,
       [](TDirectMachine& m, int run) { if (run == 2) m.Protect(kData, 0x2000, TM_R); }, CPU_FAULT_PF, 1, 1},
      // A stack size other than 64-bit mode's (a state only a client can
      // set): the stack rows decline whatever the ordinary handlers make of it.
      {"PUSH with a 32-bit stack size", {0x50}, 0x50, data,
       [](TDirectMachine& m, int) { m.Cpu.StackSize = 4; }, CPU_FAULT_BP},
      {"POP with a 32-bit stack size", {0x5A}, 0x5A, data,
       [](TDirectMachine& m, int) { m.Cpu.StackSize = 4; }, CPU_FAULT_BP},
      {"CALL with a 32-bit stack size", {0xE8, 0x00, 0x02, 0x00, 0x00}, 0xE8, data,
       [](TDirectMachine& m, int) { m.Cpu.StackSize = 4; }, CPU_FAULT_BP},
      // The byte and extending rows: CMOVcc reads its source (and faults on
      // it) whatever the condition; byte stores and word loads across the
      // data pages' boundary; a byte store to a read-only page.
      {"CMOVcc not taken from a non-canonical address", {0x48, 0x0F, 0x44, 0x03}, 0x144,
       [](TDirectCase& c) { c.Gpr[CPU_RBX] = kDeclineHole; c.Rflags = 2; }, nullptr, CPU_FAULT_GP},
      {"SETcc to the last byte of a page not in the slots", {0x0F, 0x94, 0x03}, 0x194,
       [](TDirectCase& c) { c.Gpr[CPU_RBX] = kData + 0xFFF; c.Rflags = 2 | host_cpu::kFlagZF; },
       ForgetSlots, CPU_FAULT_BP, 1, 1},
      {"MOVZX word across a page boundary", {0x0F, 0xB7, 0x03}, 0x1B7,
       [](TDirectCase& c) { c.Gpr[CPU_RBX] = kData + 0xFFF; }, nullptr, CPU_FAULT_BP},
      {"byte store to a read-only page", {0x88, 0x23}, 0x88, data,
       [](TDirectMachine& m, int) { m.Protect(kData, 0x2000, TM_R); }, CPU_FAULT_PF},
      // Read-modify-writes: the write back must be able to follow the read
      // (a writable segment and page), a LOCK prefix keeps the ordinary
      // handler, and a page the slots dropped is served by the callback
      // once (the write back of that run marks it written before the
      // callback hands it over again).
      {"ADD [m],r after a load of a read-only page", {0x8B, 0x0B, 0x01, 0x03}, 0x01, data,
       [](TDirectMachine& m, int) { m.Protect(kData, 0x2000, TM_R); }, CPU_FAULT_PF, 2, 2},
      {"XOR [m],imm8 through a read-only segment", {0x83, 0x33, 0x5A}, 0x83, data,
       [](TDirectMachine& m, int) { m.Cpu.Seg[CPU_SEG_DS].Access = 0xF0; }, CPU_FAULT_GP},
      {"SUB [m],imm32 across a page boundary", {0x81, 0x2B, 0x78, 0x56, 0x34, 0x12}, 0x81,
       [](TDirectCase& c) { c.Gpr[CPU_RBX] = kData + 0xFFE; }, nullptr, CPU_FAULT_BP},
      {"XOR r/m8,r8 with a page not in the slots", {0x30, 0x23}, 0x30, data, ForgetSlots, CPU_FAULT_BP, 1, 1},
      {"ADC r/m8,imm8 at a non-canonical address", {0x80, 0x13, 0x01}, 0x80,
       [](TDirectCase& c) { c.Gpr[CPU_RBX] = kDeclineHole; }, nullptr, CPU_FAULT_GP},
      {"LOCK ADD [m],r", {0xF0, 0x01, 0x03}, 0x01, data, nullptr, CPU_FAULT_BP, 0, 0, kStart, false},
      // A data breakpoint on the operand: kept blocks are not run while
      // one is armed, and the ordinary step reports it.
      {"load under a data breakpoint", {0x48, 0x8B, 0x03}, 0x8B, data,
       [](TDirectMachine& m, int) {
         m.Cpu.Dr[0] = kWindow + 0x10;
         m.Cpu.Dr[7] = 0x400 | 1 | (3u << 16) | (2u << 18);  // L0, read or write, 8 bytes
       },
       CPU_FAULT_DB, 0, 0, kStart, false},
#if CPU_SSE_HOST64
      // Scalar doubles: SSE unusable (a lazy FPU switch pending, or no
      // OS support), an MXCSR the host does not run directly, a host MXCSR
      // that rounds otherwise. (A host flag the guest lacks is cleared for
      // the instruction: the forms' oracle cases have those.)
      {"ADDSD with CR0.TS set", {0xF2, 0x0F, 0x58, 0xC1}, 0x158, data,
       [](TDirectMachine& m, int) { m.Cpu.Cr[0] |= CPU_CR0_TS; }, CPU_FAULT_NM},
      {"MOVSD load without CR4.OSFXSR", {0xF2, 0x0F, 0x10, 0x03}, 0x110, data,
       [](TDirectMachine& m, int) { m.Cpu.Cr[4] &= ~CPU_CR4_OSFXSR; }, CPU_FAULT_UD},
      {"MOVSD store with CR0.EM set", {0xF2, 0x0F, 0x11, 0x03}, 0x111, data,
       [](TDirectMachine& m, int) { m.Cpu.Cr[0] |= CPU_CR0_EM; }, CPU_FAULT_UD},
      {"ADDSD rounding down", {0xF2, 0x0F, 0x58, 0xC1}, 0x158,
       [](TDirectCase& c) {
         c.Mxcsr = 0x1F80 | 0x2000;
         c.Xmm[0][0] = 0x3FF0000000000000;  // 1 + 2^-60: inexact
         c.Xmm[1][0] = 0x3C30000000000000;
       },
       nullptr, CPU_FAULT_BP},
      {"CVTTSD2SI with denormals as zero", {0xF2, 0x48, 0x0F, 0x2C, 0xC1}, 0x12C,
       [](TDirectCase& c) {
         c.Mxcsr = 0x1F80 | 0x40;
         c.Xmm[1][0] = 0x000FFFFFFFFFFFFF;
       },
       nullptr, CPU_FAULT_BP},
      {"DIVSD with an unmasked divide by zero", {0xF2, 0x0F, 0x5E, 0xC1}, 0x15E,
       [](TDirectCase& c) {
         c.Mxcsr = 0x1F80 & ~0x200u;
         c.Xmm[0][0] = 0x3FF0000000000000;
         c.Xmm[1][0] = 0;
       },
       [](TDirectMachine& m, int) { m.Cpu.Cr[4] |= CPU_CR4_OSXMMEXCPT; }, CPU_FAULT_XM},
      // Last: it leaves the host's MXCSR rounding down (the twins' guard
      // puts it back).
      {"MULSD with a host that rounds down", {0xF2, 0x0F, 0x59, 0xC1}, 0x159, data,
       [](TDirectMachine&, int) { _mm_setcsr(0x1F80 | 0x2000); }, CPU_FAULT_BP},
#endif
  };
  TDirectTwins twins;
  for (const TDeclineCase& d : cases) {
    TDirectCase c;
    c.Name = d.Name;
    c.CodeAt = d.CodeAt;
    c.Code = {0x90};
    c.Code.insert(c.Code.end(), d.Insn.begin(), d.Insn.end());
    c.Gpr[CPU_RSP] = kWindow + 0x80;
    for (std::size_t i = 0; i < c.Window.size(); ++i) c.Window[i] = std::uint8_t(i * 7 + 1);
    d.Setup(c);
    const std::vector<TDirectRun> runs = RunTwins(twins, c, 3, d.Between);
    const TCpuCodeCacheCounts counts = CpuCountCodeCache(twins.Kept.Cache.get());
    EXPECT_EQ(counts.DirectInsns[d.Row], d.Kept ? 1u : 0u) << d.Name << ": kept direct or not";
    EXPECT_GE(counts.DirectDeclined, d.MinDeclined) << d.Name;
    EXPECT_LE(counts.DirectDeclined, d.MaxDeclined) << d.Name;
    ASSERT_FALSE(runs.back().Steps.empty()) << d.Name;
    EXPECT_EQ(runs.back().Steps.back().Status, d.Expect) << d.Name;
  }
}

// A store into a page holding kept code of another block: the page's slot
// stops serving writes once that code is fetched again, and the store that
// follows declines; the store into the next instruction of its own block
// ends the block before that instruction runs.
TEST(CpuDirect, StoresIntoCodeMatchTheOrdinaryHandler) {
  constexpr std::uint64_t kOther = host_cpu::kPadBase + 0x1000;  // the pad's second page
  // The store, and read-modify-writes of a dword and of a byte: the
  // latter's direct forms write back to the page they read.
  struct TWriteForm {
    const char* Name;
    std::vector<std::uint8_t> Op;  // ModRM.rm names [rbx] (03) or [rip+disp32] (05) after it
    std::uint16_t Row;
    std::uint32_t (*Apply)(std::uint32_t old, std::uint32_t eax);  // the new low dword
  };
  const TWriteForm forms[] = {
      {"MOV [m],r", {0x89}, 0x89, [](std::uint32_t, std::uint32_t v) { return v; }},
      {"ADD [m],r", {0x01}, 0x01, [](std::uint32_t o, std::uint32_t v) { return o + v; }},
      {"XOR r/m8,r8", {0x30}, 0x30,
       [](std::uint32_t o, std::uint32_t v) { return (o & ~0xFFu) | ((o ^ v) & 0xFF); }},
  };
  for (const TWriteForm& f : forms) {
    TDirectTwins twins;
    {
      // nop; the write to [rbx] (INT3 bytes of the other page, which stay
      // INT3 with EAX's value); jmp to INT3 bytes of the other page, which
      // fetches it as code.
      TDirectCase c;
      c.Name = std::string(f.Name) + " into a page with kept code";
      c.Code = {0x90};
      c.Code.insert(c.Code.end(), f.Op.begin(), f.Op.end());
      c.Code.insert(c.Code.end(), {0x03, 0xE9});
      const std::uint32_t rel = std::uint32_t(kOther + 0x10 - (kInsnAt + f.Op.size() + 1 + 5));
      for (int i = 0; i < 4; ++i) c.Code.push_back(std::uint8_t(rel >> (8 * i)));
      c.Gpr[CPU_RBX] = kOther + 0x100;
      c.Gpr[CPU_RAX] = f.Row == 0x89 ? 0xCCCCCCCC : 0;
      c.Gpr[CPU_RSP] = kWindow + 0x80;
      const std::vector<TDirectRun> runs = RunTwins(twins, c, 4);
      const TCpuCodeCacheCounts counts = CpuCountCodeCache(twins.Kept.Cache.get());
      EXPECT_EQ(counts.DirectInsns[f.Row], 1u) << c.Name;
      EXPECT_GE(counts.DirectDeclined, 3u) << c.Name;
      EXPECT_EQ(runs.back().Steps.back().Status, CPU_FAULT_BP) << c.Name;
      EXPECT_EQ(runs.back().Steps.back().Rip, kOther + 0x10) << c.Name;
    }
    for (const unsigned variant : {0u, 1u, 2u, 3u}) {
      const bool load = variant & 1, own = variant & 2;
      // nop; the write to [rip+1] (the immediate of the next instruction);
      // mov ecx, imm32: the immediate as written must be the one that runs,
      // in every run (the code stays as the runs leave it). With a load
      // from the code's own page before it, which hands that page (holding
      // kept code) to the slots for reads: the write finds its page there
      // and must still go through WriteData. With `own`, the kept twin's
      // slots offer the watched page for the processor's own stores (the
      // write log off), and its direct forms store into it themselves,
      // leaving the read log and the last read as the ordinary handler.
      TDirectCase c;
      c.Name = std::string(f.Name) + " into the next instruction" + (load ? " after a load of its page" : "") +
               (own ? ", stored by the processor" : "");
      c.LogWrite = !own;
      twins.Kept.OfferCodeStores = own;
      c.Code = {0x90};
      if (load) c.Code.insert(c.Code.end(), {0x8B, 0x15, 0x00, 0x00, 0x00, 0x00});  // mov edx, [rip+0]
      c.Code.insert(c.Code.end(), f.Op.begin(), f.Op.end());
      c.Code.insert(c.Code.end(), {0x05, 0x01, 0x00, 0x00, 0x00, 0xB9, 0x11, 0x22, 0x33, 0x44});
      c.Gpr[CPU_RAX] = 0x5A5A0001;
      c.Gpr[CPU_RSP] = kWindow + 0x80;
      const std::vector<TDirectRun> runs = RunTwins(twins, c, 4);
      std::uint32_t imm = 0x44332211;
      for (const TDirectRun& r : runs) {
        imm = f.Apply(imm, 0x5A5A0001);
        ASSERT_GE(r.Steps.size(), 2u) << c.Name;
        EXPECT_EQ(r.Steps[r.Steps.size() - 2].Gpr[CPU_RCX], imm) << c.Name;
      }
      EXPECT_EQ(CpuCountCodeCache(twins.Kept.Cache.get()).DirectInsns[f.Row], 1u) << c.Name;
      twins.Kept.OfferCodeStores = false;
    }
  }
}

// ---- runs of instructions ------------------------------------------------------------

// Appends one instruction of a direct form (no branch, no stack) whose
// memory operand is [r15 + disp8], [r15 + r14 * scale + disp8], [rip + disp32]
// or GS:[disp32], all in the window (r15 = kWindow + 0x80, r14 small), and
// whose registers are neither RSP, R14 nor R15: values and flags flow from
// one instruction into the next.
void AppendRunInsn(const TDirectForm& form, bool wide, std::mt19937_64& rng,
                   std::vector<std::uint8_t>& code, std::uint64_t* undefined) {
  const bool memory = form.Operands == TOperands::kRegMem || form.Operands == TOperands::kMemReg ||
                      form.Operands == TOperands::kMemImm;
  const unsigned size = form.OpSize ? form.OpSize : wide || form.XmmRm ? 8 : 4;
  unsigned rex = wide && form.Sizes == 3 ? 8 : 0;
  if (form.Imm == 8 || form.OpSize == 8) rex = 8;
  const std::initializer_list<unsigned> fixed = {14, 15};
  unsigned reg = form.Digit >= 0 ? unsigned(form.Digit) : PickReg(rng, fixed);
  std::vector<std::uint8_t> insn;
  const std::uint64_t imm = form.Imm ? Immediate(rng, form.Imm) : 0;
  if (form.Operands == TOperands::kAcc) {
    if (rex) insn.push_back(std::uint8_t(0x40 | rex));
    insn.push_back(form.Op[0]);
    Put(insn, imm, form.Imm);
  } else if (form.Operands == TOperands::kOpcodeReg) {
    const unsigned r = PickReg(rng, fixed);
    rex |= r >= 8 ? 1 : 0;
    if (rex) insn.push_back(std::uint8_t(0x40 | rex));
    insn.push_back(std::uint8_t(form.Op[0] + (r & 7)));
    Put(insn, imm, form.Imm);
  } else {
    std::uint8_t modrm, sibByte = 0;
    bool sib = false, ripRel = false, gs = false;
    int disp = 0, dispSize = 0;
    const std::uint64_t target = kWindow + rng() % (0x100 - 8);
    if (!memory) {
      const unsigned rm = PickReg(rng, fixed);
      rex |= rm >= 8 ? 1 : 0;
      modrm = std::uint8_t(0xC0 | ((reg & 7) << 3) | (rm & 7));
    } else {
      switch (rng() % 4) {
        case 0:  // [r15 + disp8]
          rex |= 1;
          modrm = std::uint8_t(0x40 | ((reg & 7) << 3) | 7);
          disp = int(target - (kWindow + 0x80));
          dispSize = 1;
          break;
        case 1: {  // [r15 + r14 * scale + disp8], r14 = 3
          const unsigned scale = unsigned(rng() % 4);
          rex |= 3;
          modrm = std::uint8_t(0x44 | ((reg & 7) << 3));
          sib = true;
          sibByte = std::uint8_t((scale << 6) | (6 << 3) | 7);
          disp = int(target - (kWindow + 0x80)) - int(3u << scale);
          if (disp < -128) disp += 24;
          dispSize = 1;
          break;
        }
        case 2:  // [rip + disp32]
          modrm = std::uint8_t(((reg & 7) << 3) | 5);
          ripRel = true;
          dispSize = 4;
          break;
        default:  // GS:[disp32]
          gs = true;
          modrm = std::uint8_t(((reg & 7) << 3) | 4);
          sib = true;
          sibByte = 0x25;
          disp = int(target - kData);
          dispSize = 4;
          break;
      }
    }
    if (reg >= 8) rex |= 4;
    if (gs) insn.push_back(0x65);
    if (form.F2) insn.push_back(0xF2);
    if (rex) insn.push_back(std::uint8_t(0x40 | rex));
    for (std::uint8_t b : form.Op) insn.push_back(b);
    insn.push_back(modrm);
    if (sib) insn.push_back(sibByte);
    const std::size_t dispAt = insn.size();
    Put(insn, std::uint64_t(std::int64_t(disp)), unsigned(dispSize));
    Put(insn, imm, form.Imm == 8 ? 4 : form.Imm);
    if (ripRel) {
      const std::uint64_t next = kStart + code.size() + insn.size();
      const std::uint64_t d = target - next;
      for (unsigned i = 0; i < 4; ++i) insn[dispAt + i] = std::uint8_t(d >> (8 * i));
    }
  }
  code.insert(code.end(), insn.begin(), insn.end());
  // Which status flags are left undefined after it.
  const std::uint16_t row = form.Op.size() == 2 ? std::uint16_t(0x100 + form.Op[1]) : form.Op[0];
  const std::uint64_t mine = UndefinedFlagsOf(row, reg & 7, size);
  const bool writesFlags = row < 0x40 || row == 0x80 || row == 0x81 || row == 0x83 || row == 0x84 ||
                           row == 0x85 || row == 0xA9 || row == 0x69 || row == 0x6B || row == 0x1AF;
  if (writesFlags) *undefined = mine;
  if (row == 0xFF) *undefined &= host_cpu::kFlagCF;  // INC/DEC keep CF alone
}

// Runs of two to six direct instructions, sometimes with a conditional
// branch over the next one, ending in the pad: values and flags made by one
// direct handler feed the next in the same kept block.
TEST(CpuDirect, RunsOfDirectInstructionsMatchTheOrdinaryHandlerAndTheHost) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr int kRuns = 500;
#else
  constexpr int kRuns = 2500;
#endif
  std::vector<const TDirectForm*> pool;
  for (const TDirectForm& f : DirectForms())
    if (f.Operands != TOperands::kRel && f.Operands != TOperands::kRet &&
        !(f.Operands == TOperands::kOpcodeReg && f.Op[0] != 0xB8) && f.Op[0] != 0x8D && f.Direct &&
        // Shifts and IMUL leave flags undefined that Jcc, SETcc and CMOVcc
        // read: the forms test has them.
        f.Op[0] != 0xC0 && f.Op[0] != 0xC1 && (f.Op[0] & 0xFC) != 0xD0 && f.Op[0] != 0x69 &&
        f.Op[0] != 0x6B && !(f.Op.size() == 2 && f.Op[1] == 0xAF))
      pool.push_back(&f);
  std::mt19937_64 rng(0x5E0D12EC7ULL);
  TDirectTwins twins;
  std::vector<TDirectCase> cases;
  std::vector<TDirectRun> kept;
  std::size_t declined = 0;
  for (int n = 0; n < kRuns; ++n) {
    TDirectCase c;
    c.Name = "run " + std::to_string(n);
    for (auto& r : c.Gpr) r = Value(rng);
    c.Gpr[CPU_RSP] = kWindow + 0x80;
    c.Gpr[14] = 3;
    c.Gpr[15] = kWindow + 0x80;
    for (auto& b : c.Window) b = std::uint8_t(rng());
    c.Rflags = 2 | (rng() & host_cpu::kStatusFlags);
    RandomSse(c, rng);
    c.Code = {0x90};
    const int count = 2 + int(rng() % 5);
    for (int i = 0; i < count; ++i) {
      const TDirectForm& f = *pool[rng() % pool.size()];
      std::vector<std::uint8_t> code = c.Code;
      std::uint64_t undefined = c.Undefined;
      // Now and then a Jcc over the instruction (its displacement set once
      // the instruction is made).
      const bool skip = rng() % 4 == 0;
      if (skip) {
        code.push_back(std::uint8_t(0x70 + rng() % 16));
        code.push_back(0);
      }
      const std::size_t at = code.size();
      AppendRunInsn(f, f.Sizes == 2 || (f.Sizes == 3 && rng() % 2), rng, code, &undefined);
      if (code.size() > 32) break;
      if (skip) {
        code[at - 1] = std::uint8_t(code.size() - at);
        undefined |= c.Undefined;  // made or not
      }
      c.Code = std::move(code);
      c.Undefined = undefined;
    }
    c.Limit = 24;
    const std::vector<TDirectRun> runs = RunTwins(twins, c, 2);
    const TCpuCodeCacheCounts counts = CpuCountCodeCache(twins.Kept.Cache.get());
    declined += counts.DirectDeclined;
    cases.push_back(std::move(c));
    kept.push_back(runs[1]);
  }
  // The window's accesses that cross its pages' boundary decline; the
  // rest do not.
  EXPECT_LT(declined, cases.size() / 4);

  ExpectSameAsHost(cases, kept);
}

// Loops whose kept blocks run many times over in one run, the values
// changing from pass to pass, with random starting registers and data.
// Declines of the kept twin before its second run.
std::uint64_t gDirectLoopDeclined = 0;

void NoteDeclinesBeforeTheSecondRun(TDirectMachine& m, int run) {
  if (run == 1 && (m.Cpu.Options & CPU_OPT_FAST_FETCH))
    gDirectLoopDeclined = CpuCountCodeCache(m.Cache.get()).DirectDeclined;
}

struct TLoopCase {
  const char* Name;
  std::vector<std::uint8_t> Code;  // at kStart
  void (*Setup)(TDirectCase& c);
};

TEST(CpuDirect, LoopsMatchTheOrdinaryHandlerAndTheHost) {
  const TLoopCase loops[] = {
      // xor eax, eax; xor ecx, ecx; L: add eax, [r15 + rcx*4]; inc ecx;
      // cmp ecx, 16; jne L
      {"sum of dwords across the data pages",
       {0x31, 0xC0, 0x31, 0xC9, 0x41, 0x03, 0x04, 0x8F, 0xFF, 0xC1, 0x83, 0xF9, 0x10, 0x75, 0xF5},
       [](TDirectCase& c) { c.Gpr[15] = kWindow + 0x60; }},
      // mov ecx, 8; L: mov rax, [r15 + rcx*8]; push rax; pop rdx; call F;
      // mov [r15 + rcx*8 + 0x40], rdx; dec ecx; jnz L; jmp out;
      // F: lea rbx, [rbx + rax*2]; ret
      {"copy through the stack with a call",
       {0xB9, 0x08, 0x00, 0x00, 0x00, 0x49, 0x8B, 0x04, 0xCF, 0x50, 0x5A, 0xE8, 0x0B, 0x00, 0x00, 0x00,
        0x49, 0x89, 0x54, 0xCF, 0x40, 0xFF, 0xC9, 0x75, 0xEC, 0xEB, 0x05, 0x48, 0x8D, 0x1C, 0x43, 0xC3},
       [](TDirectCase& c) {
         c.Gpr[15] = kWindow + 0x10;
         c.Gpr[CPU_RSP] = kWindow + 0xF0;
       }},
      // L: mov r8, rax; add rax, rbx; mov rbx, r8; adc rdx, rsi;
      // sbb rdi, rdx; adc esi, 0; dec ecx; jnz L
      {"carries from pass to pass",
       {0x49, 0x89, 0xC0, 0x48, 0x01, 0xD8, 0x4C, 0x89, 0xC3, 0x48, 0x11, 0xF2, 0x48, 0x19, 0xD7,
        0x83, 0xD6, 0x00, 0xFF, 0xC9, 0x75, 0xEA},
       [](TDirectCase& c) { c.Gpr[CPU_RCX] = 30; }},
      // L: test eax, eax; js X; add eax, 7; jmp Y; X: sub eax, 0x33;
      // Y: xor eax, ecx; dec ecx; jg L
#if CPU_SSE_HOST64
      // xor ecx, ecx; L: addsd xmm0, [r15 + rcx*8]; mulsd xmm1, xmm0;
      // cvttsd2si rax, xmm0; add rdx, rax; inc ecx; cmp ecx, 16; jne L
      {"scalar doubles summed, multiplied and truncated",
       {0x31, 0xC9, 0xF2, 0x41, 0x0F, 0x58, 0x04, 0xCF, 0xF2, 0x0F, 0x59, 0xC8, 0xF2, 0x48, 0x0F,
        0x2C, 0xC0, 0x48, 0x01, 0xC2, 0xFF, 0xC1, 0x83, 0xF9, 0x10, 0x75, 0xE7},
       [](TDirectCase& c) {
         c.Gpr[15] = kWindow;
         // Moderate doubles in the window, now and then an edge value.
         std::mt19937_64 rng(c.Gpr[0]);
         for (std::size_t i = 0; i + 8 <= 0x80; i += 8) {
           const std::uint64_t d = Double(rng);
           std::memcpy(&c.Window[i], &d, 8);
         }
       }},
#endif
      {"branches both ways",
       {0x85, 0xC0, 0x78, 0x05, 0x83, 0xC0, 0x07, 0xEB, 0x03, 0x83, 0xE8, 0x33, 0x31, 0xC8, 0xFF,
        0xC9, 0x7F, 0xEE},
       [](TDirectCase& c) { c.Gpr[CPU_RCX] = 40; }},
  };
#if defined(__SANITIZE_ADDRESS__)
  constexpr int kVariants = 8;
#else
  constexpr int kVariants = 40;
#endif
  std::mt19937_64 rng(0x100FD12EULL);
  TDirectTwins twins;
  std::vector<TDirectCase> cases;
  std::vector<TDirectRun> kept;
  for (const TLoopCase& loop : loops)
    for (int v = 0; v < kVariants; ++v) {
      TDirectCase c;
      c.Name = loop.Name;
      c.Code = loop.Code;
      for (auto& r : c.Gpr) r = Value(rng);
      c.Gpr[CPU_RSP] = kWindow + 0x80;
      for (auto& b : c.Window) b = std::uint8_t(rng());
      c.Rflags = 2 | (rng() & host_cpu::kStatusFlags);
      RandomSse(c, rng);
      c.LogWrite = v % 2 == 0;
      c.Limit = 400;
      loop.Setup(c);
      const std::vector<TDirectRun> runs = RunTwins(twins, c, 3, NoteDeclinesBeforeTheSecondRun);
      const TCpuCodeCacheCounts counts = CpuCountCodeCache(twins.Kept.Cache.get());
      std::uint32_t direct = 0;
      for (std::uint32_t n : counts.DirectInsns) direct += n;
      EXPECT_GE(direct, 4u) << loop.Name;
      // The first run meets pages in a kept block before their callback
      // handed them over; the later runs find them all in the slots.
      EXPECT_EQ(counts.DirectDeclined, gDirectLoopDeclined) << loop.Name;
      ASSERT_GT(runs[2].Steps.size(), 50u) << loop.Name;
      cases.push_back(c);
      kept.push_back(runs[2]);
    }
  ExpectSameAsHost(cases, kept);
}

// The same loops while the step callback lets steps go by: the direct
// steps nobody is called for must leave the state of the steps that are,
// and of the end, as the fresh twin's steps of the same count.
TEST(CpuDirect, LoopsWithStepsLetGoByMatchTheOrdinaryHandler) {
  struct TGrantLoop {
    const char* Name;
    std::vector<std::uint8_t> Code;
    unsigned DirectOpcodes[3];  // rows that must have run direct
    bool Declines;              // a page of the window is handed over in the middle
  };
  const TGrantLoop loops[] = {
      // xor eax, eax; xor ecx, ecx; L: add eax, [r15 + rcx*4]; push rax;
      // pop rdx; inc ecx; cmp ecx, 48; jne L; a page of the window handed
      // over in the middle (declined once, then direct).
      {"loop over the window",
       {0x31, 0xC0, 0x31, 0xC9, 0x41, 0x03, 0x04, 0x8F, 0x50, 0x5A, 0xFF, 0xC1, 0x83, 0xF9, 0x30,
        0x75, 0xF3},
       {0x03, 0x50, 0x5A},
       true},
      // xor eax, eax; xor ecx, ecx; jmp L; F: add edx, eax; ret;
      // L: call F; add eax, 1; call F; add eax, 0x100; inc ecx; cmp ecx, 30;
      // jne L: the block of F goes on to a different block at each return.
      {"one function called from two places",
       {0x31, 0xC0, 0x31, 0xC9, 0xEB, 0x03, 0x01, 0xC2, 0xC3, 0xE8, 0xF8, 0xFF, 0xFF, 0xFF, 0x83,
        0xC0, 0x01, 0xE8, 0xF0, 0xFF, 0xFF, 0xFF, 0x05, 0x00, 0x01, 0x00, 0x00, 0xFF, 0xC1, 0x83,
        0xF9, 0x1E, 0x75, 0xE7},
       {0xE8, 0xC3, 0x01},
       false},
      // fninit; xor ecx, ecx; L: fld qword [r15 + rcx*8];
      // fmul qword [r15 + rcx*8 + 8]; fld st(0); fxch st(1); faddp st(1), st;
      // fstp qword [r15 + rcx*8 + 0x40]; inc ecx; cmp ecx, 24; jne L: the
      // x87 unit's state at the steps the callback is called for.
      {"x87 loop over the window",
       {0xDB, 0xE3, 0x31, 0xC9, 0x41, 0xDD, 0x04, 0xCF, 0x41, 0xDC, 0x4C, 0xCF, 0x08, 0xD9, 0xC0,
        0xD9, 0xC9, 0xDE, 0xC1, 0x41, 0xDD, 0x5C, 0xCF, 0x40, 0xFF, 0xC1, 0x83, 0xF9, 0x18, 0x75,
        0xE5},
       {0xDD, 0xDC, 0xD9},
       false},
  };
  std::mt19937_64 rng(0x9E1E7ULL);
  TDirectTwins twins;
  for (const TGrantLoop& loop : loops) {
    for (const std::uint32_t grant : {1u, 5u, 1000u}) {
      TDirectCase c;
      c.Name = std::string(loop.Name) + ", grant " + std::to_string(grant);
      c.Code = loop.Code;
      for (auto& r : c.Gpr) r = Value(rng);
      for (auto& b : c.Window) b = std::uint8_t(rng());
      c.Gpr[15] = kWindow + 0x20;
      c.Gpr[CPU_RSP] = kWindow + 0xF8;
      c.Limit = 400;
      TDirectRun runs[2][3];
      TDirectMachine* ms[2] = {&twins.Kept, &twins.Fresh};
      for (int k = 0; k < 2; ++k) {
        TDirectMachine& m = *ms[k];
        m.Reset();
        m.QuietGrant = k == 0 ? grant : 0;
        LoadCode(m, c.Code, c.CodeAt);
        for (int r = 0; r < 3; ++r) {
          Prepare(m, c);
          if (r == 2) CpuForgetDirectPages(&m.Cpu);
          runs[k][r].Steps = RunSteps(m, c.Limit);
          runs[k][r].Data = DataBytes(m);
        }
        m.QuietGrant = 0;
      }
      for (int r = 0; r < 3; ++r) {
        const std::vector<TStepRecord>& called = runs[0][r].Steps;
        const std::vector<TStepRecord>& all = runs[1][r].Steps;
        ASSERT_FALSE(called.empty()) << c.Name;
        EXPECT_LT(called.size(), all.size() / (grant == 1 ? 1 : 2)) << c.Name << " run " << r;
        std::size_t j = 0;
        for (const TStepRecord& st : called) {
          while (j < all.size() && all[j].InstructionCount != st.InstructionCount) ++j;
          ASSERT_LT(j, all.size()) << c.Name << " run " << r << ": no step " << st.InstructionCount;
          ASSERT_TRUE(st == all[j]) << c.Name << " run " << r << " step " << st.InstructionCount
                                    << ": kept/fresh" << StepDifferences(st, all[j]);
        }
        EXPECT_EQ(j + 1, all.size()) << c.Name << " run " << r << ": the runs end apart";
        EXPECT_TRUE(runs[0][r].Data == runs[1][r].Data) << c.Name << " run " << r;
        EXPECT_EQ(called.back().Status, CPU_FAULT_BP) << c.Name;
      }
      const TCpuCodeCacheCounts counts = CpuCountCodeCache(twins.Kept.Cache.get());
      for (unsigned row : loop.DirectOpcodes) EXPECT_GE(counts.DirectInsns[row], 1u) << c.Name << row;
      if (loop.Declines) {
        EXPECT_GE(counts.DirectDeclined, 1u) << c.Name;
      }
    }
  }
}

}  // namespace
}  // namespace cpu_direct_test
