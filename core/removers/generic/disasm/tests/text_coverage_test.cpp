// Every form the processor runs has a text in the disassembler: a row whose
// instruction was added to the processor's table but whose formatter was not
// taught it prints "???", which no length comparison notices. The processor
// itself is the oracle of which forms exist: each form of every row (under
// no prefix, 66, F2, F3 and REX.W, with every register operand and a memory
// operand; every third byte of the three-byte maps and every 3DNow! suffix)
// is run one step on a small machine, and any answer but #UD makes it a form
// the disassembler must name.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cpu/cpu_internal.h"
#include "cpu/tests/cpu_test_machine.h"
#include "disasm/tests/dis_test_source.h"

namespace {

constexpr std::uint64_t kCoverageCode = 0x401000;
constexpr std::uint64_t kCoverageData = 0x200000;
constexpr std::uint64_t kCoverageStack = 0x70000;

std::string CoverageHex(const std::vector<std::uint8_t>& bytes) {
  std::string s;
  char b[4];
  for (std::uint8_t x : bytes) {
    std::snprintf(b, sizeof b, "%s%02X", s.empty() ? "" : " ", x);
    s += b;
  }
  return s;
}

// One step of `bytes` on a kernel-mode machine in `mode`, started from the
// same state each time: whether the processor answered anything but #UD.
class TFormRunner {
 public:
  explicit TFormRunner(TCpuMode mode) : Machine(mode, true) {
    Machine.Map(kCoverageStack, 0x2000, TM_R | TM_W);
    Machine.Map(kCoverageData, 0x2000, TM_R | TM_W);
    Machine.Map(kCoverageCode, 0x1000, TM_RWX);
    // Registers that address the data page (string, stack and memory
    // operands stay inside mapped memory) and small counts.
    for (auto& r : Machine.Cpu.Gpr) r = kCoverageData + 0x800;
    Machine.Cpu.Gpr[CPU_RAX] = 0x10;
    Machine.Cpu.Gpr[CPU_RCX] = 1;
    Machine.Cpu.Gpr[CPU_RDX] = 0;
    Machine.Cpu.Gpr[CPU_RSP] = kCoverageStack + 0x1000;
    Start = Machine.Cpu;
  }
  bool Runs(const std::vector<std::uint8_t>& bytes) {
    Machine.Cpu = Start;
    Machine.LoadCode(kCoverageCode, bytes);
    Machine.Statuses.clear();
    Machine.Steps = 0;
    Machine.Run(1);
    return Machine.LastStatus() != CPU_FAULT_UD;
  }

 private:
  TTestMachine Machine;
  TCpuContext Start;
};

struct TCoverageForm {
  std::vector<std::uint8_t> Bytes;
};

// The forms of one row under one prefix sequence, each followed by zero
// bytes for its displacement and immediate.
std::vector<TCoverageForm> CoverageFormsOf(unsigned row, const std::vector<std::uint8_t>& prefixes, bool modrm) {
  std::vector<std::vector<std::uint8_t>> opcodes;
  if (row < 0x100) {
    opcodes.push_back({std::uint8_t(row)});
  } else if (row == 0x138 || row == 0x13A) {
    for (unsigned third = 0; third < 256; ++third)
      opcodes.push_back({0x0F, std::uint8_t(row), std::uint8_t(third)});
  } else {
    opcodes.push_back({0x0F, std::uint8_t(row)});
  }
  // ModRM bytes: a memory operand ([EBX] or [RBX]) and every register
  // operand, under every reg field; the three-byte maps name no group, so
  // reg 0 and 1 with one register and the memory operand stand for all.
  std::vector<std::uint8_t> modrms;
  if (modrm) {
    const bool escape = row == 0x138 || row == 0x13A;
    for (unsigned reg = 0; reg < (escape ? 2u : 8u); ++reg) {
      modrms.push_back(std::uint8_t(reg << 3 | 3));
      for (unsigned rm = 0; rm < (escape ? 1u : 8u); ++rm) modrms.push_back(std::uint8_t(0xC0 | reg << 3 | rm));
    }
  }
  std::vector<TCoverageForm> forms;
  for (const auto& opcode : opcodes) {
    auto add = [&](std::vector<std::uint8_t> tail) {
      TCoverageForm f{prefixes};
      f.Bytes.insert(f.Bytes.end(), opcode.begin(), opcode.end());
      f.Bytes.insert(f.Bytes.end(), tail.begin(), tail.end());
      f.Bytes.resize(f.Bytes.size() + 8, 0);
      forms.push_back(std::move(f));
    };
    if (!modrm) {
      add({});
    } else if (row == 0x10F) {
      // 3DNow!: the suffix byte after the operand chooses the instruction.
      for (unsigned suffix = 0; suffix < 256; ++suffix)
        for (std::uint8_t m : {std::uint8_t(0xC1), std::uint8_t(0x03)}) add({m, std::uint8_t(suffix)});
    } else {
      for (std::uint8_t m : modrms) add({m});
    }
  }
  return forms;
}

TEST(DisText, EveryFormTheProcessorRunsHasAText) {
  struct TCoverageMode {
    TCpuMode Cpu;
    std::uint8_t Dis;
    const char* Name;
  };
  const TCoverageMode modes[] = {{CPU_MODE_PROT32, DIS_MODE_32, "32-bit"}, {CPU_MODE_LONG, DIS_MODE_64, "64-bit"}};
  // The first form of each row that the processor runs and the
  // disassembler does not name, with its text: one line a row.
  std::map<unsigned, std::string> missing;
  unsigned checked = 0;
  for (const TCoverageMode& mode : modes) {
    TFormRunner runner(mode.Cpu);
    TTestSource source({}, mode.Dis);
    std::vector<std::vector<std::uint8_t>> prefixSets = {{}, {0x66}, {0xF2}, {0xF3}};
    if (mode.Cpu == CPU_MODE_LONG) prefixSets.push_back({0x48});
    for (unsigned row = 0; row < 512; ++row) {
      if (row == 0x0F || CpuOpcodeTable[row].Handler == CpuOp_Invalid) continue;
      if (DisOpcodeTable[row].Formatter == nullptr) continue;  // a prefix byte
      const bool modrm = CpuOpcodeTable[row].Flags & CPU_OPF_MODRM;
      for (const auto& prefixes : prefixSets) {
        for (const TCoverageForm& form : CoverageFormsOf(row, prefixes, modrm)) {
          if (missing.count(row)) break;
          if (!runner.Runs(form.Bytes)) continue;
          ++checked;
          source.Put(source.Base, form.Bytes);
          TDisInstruction ins = DisFreshRecord(source.Base, mode.Dis);
          const std::uint8_t status = DisDecodeFrom(source, ins);
          if (status == 0 && !std::strstr(ins.Text, "???")) continue;
          std::vector<std::uint8_t> shown(form.Bytes.begin(),
                                          form.Bytes.begin() + (status == 0 ? ins.Length : form.Bytes.size()));
          char name[16];
          std::snprintf(name, sizeof name, row < 0x100 ? "%02X" : "0F %02X", row & 0xFF);
          missing[row] = std::string("row ") + name + " (" + mode.Name + ", " + CoverageHex(shown) + "): the processor runs it, " +
                         (status == 0 ? "the disassembler writes \"" + std::string(ins.Text) + "\""
                                      : "the disassembler does not decode it (status " + std::to_string(status) + ")");
        }
      }
    }
  }
  std::string report;
  for (const auto& [row, line] : missing) report += line + "\n";
  EXPECT_TRUE(missing.empty()) << missing.size() << " rows without a text for a form the processor runs:\n"
                               << report;
  // The sweep reached the rows: thousands of forms run.
  EXPECT_GT(checked, 10000u);
}

}  // namespace
