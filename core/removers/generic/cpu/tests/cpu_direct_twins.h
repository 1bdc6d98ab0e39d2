// What the direct-handler tests share (cpu_direct_test.cpp,
// cpu_direct_decline_test.cpp, cpu_direct_run_test.cpp): the twin machines
// (one running the kept entries with direct pages, one decoding every step
// afresh through its callbacks), the steps they record, the direct forms
// and the cases made of them, and the runs of the same bytes on the host.
#pragma once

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

inline std::uint8_t RecordDirectStep(TCpuContext* cpu, TCpuStatus status) {
  auto* rec = static_cast<TDirectRecorder*>(cpu->HostSlot4);
  const TDirectMachine& m = *rec->Machine;
  rec->Steps.push_back(StepRecordOf(m, cpu, status));
  if (rec->Steps.size() >= rec->Limit || status > CPU_BRANCH) return CPU_STEP_STOP;
  cpu->QuietSteps = m.QuietGrant;
  return 0;
}

inline std::vector<TStepRecord> RunSteps(TDirectMachine& m, std::uint32_t limit) {
  TDirectRecorder rec{&m, {}, limit};
  m.Cpu.OnStep = RecordDirectStep;
  m.Cpu.HostSlot4 = &rec;
  CpuRun(&m.Cpu);
  m.Cpu.HostSlot4 = nullptr;
  return rec.Steps;
}

inline std::string Hex(const std::vector<std::uint8_t>& bytes) {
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
inline void Prepare(TDirectMachine& m, const TDirectCase& c) {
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
inline void LoadCode(TDirectMachine& m, const std::vector<std::uint8_t>& code, std::uint64_t at) {
  if (!m.PageAt(at)) m.Map(at & ~0xFFFULL, 0x1000, TM_RWX);
  std::vector<std::uint8_t> pad(0x100, 0xCC);
  const std::uint64_t from = std::max<std::uint64_t>(at & ~0xFFFULL, at - 0x80);
  m.Poke(from, pad.data(), std::min<std::uint64_t>(pad.size(), ((at | 0xFFF) + 1) - from));
  m.Poke(at, code.data(), code.size());
}

inline std::vector<std::uint8_t> DataBytes(const TDirectMachine& m) {
  std::vector<std::uint8_t> v(host_cpu::kDataSize);
  m.Peek(kData, v.data(), v.size());
  return v;
}

struct TDirectRun {
  std::vector<TStepRecord> Steps;
  std::vector<std::uint8_t> Data;
};

// Where two runs part, or empty: step for step, then their data.
inline std::string RunsDiffer(const TDirectRun& kept, const TDirectRun& fresh) {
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
inline std::vector<TDirectRun> RunTwins(TDirectTwins& t, const TDirectCase& c, int runs = 2,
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

inline const std::vector<TDirectForm>& DirectForms() {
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
inline std::uint64_t UndefinedFlagsOf(unsigned row, unsigned digit, unsigned size, unsigned count = 0) {
#if defined(_WIN32)
  (void)row, (void)digit, (void)size, (void)count;
  return 0;
#else
  bool skip = false;
  return oracle::UndefinedFlags(row, digit, count, size, &skip);
#endif
}

// Operand values: edges of both sizes, the upper half filled, and random.
inline std::uint64_t Value(std::mt19937_64& rng) {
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
inline std::uint64_t Double(std::mt19937_64& rng) {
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

inline std::uint64_t Immediate(std::mt19937_64& rng, unsigned bytes) {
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
inline void RandomSse(TDirectCase& c, std::mt19937_64& rng) {
  for (auto& x : c.Xmm) {
    x[0] = Double(rng);
    x[1] = rng();
  }
  c.Mxcsr = 0x1F80 | std::uint32_t(rng() & 0x3F);
}

// A general register other than RSP, and not one of `avoid`.
inline unsigned PickReg(std::mt19937_64& rng, std::initializer_list<unsigned> avoid = {}) {
  for (;;) {
    const unsigned r = unsigned(rng() % 16);
    bool bad = r == CPU_RSP;
    for (unsigned a : avoid) bad |= r == a;
    if (!bad) return r;
  }
}

inline void Put(std::vector<std::uint8_t>& v, std::uint64_t x, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i) v.push_back(std::uint8_t(x >> (8 * i)));
}

// Builds a case of one form: random operands, a memory operand in one of
// the addressing forms aimed at the window (or anywhere, for LEA), random
// status flags.
inline TDirectCase MakeCase(const TDirectForm& form, bool wide, std::mt19937_64& rng, int variant) {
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
inline std::string CompareWithHost(const TDirectCase& c, const TDirectRun& run,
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

inline host_cpu::Case HostCase(const TDirectCase& c) {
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
inline void ExpectSameAsHost(const std::vector<TDirectCase>& cases, const std::vector<TDirectRun>& kept) {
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
inline void ExpectSameAsHost(const std::vector<TDirectCase>&, const std::vector<TDirectRun>&) {}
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

}  // namespace cpu_direct_test
