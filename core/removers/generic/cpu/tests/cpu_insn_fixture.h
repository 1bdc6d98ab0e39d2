// The machine the instruction tests run on (cpu_insn_test.cpp,
// cpu_move_stack_test.cpp): code, a stack page and a data page.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "cpu/cpu_internal.h"
#include "cpu/tests/cpu_test_machine.h"

namespace cpu_insn_test {

constexpr std::uint64_t kCpuInsnCode = 0x401000;
constexpr std::uint64_t kStack = 0x70000;
constexpr std::uint64_t kCpuInsnData = 0x200000;

// A machine with code, a stack page and a data page.
struct TFixture : TTestMachine {
  explicit TFixture(TCpuMode mode = CPU_MODE_PROT32, bool kernel = false)
      : TTestMachine(mode, kernel) {
    Map(kStack, 0x2000, TM_R | TM_W);
    Map(kCpuInsnData, 0x2000, TM_R | TM_W);
    Cpu.Gpr[CPU_RSP] = kStack + 0x1000;
  }
  TCpuStatus Exec(std::initializer_list<std::uint8_t> code, std::uint32_t steps = 1) {
    LoadCode(kCpuInsnCode, code);
    Run(steps);
    return LastStatus();
  }
};

}  // namespace cpu_insn_test
