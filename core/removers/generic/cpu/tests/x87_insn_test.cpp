// x87 instructions through CpuRun, in 32-bit protected mode unless a case
// says otherwise: what the host processor cannot show here (32-bit and
// real-mode image layouts, faults, the raw images) and the worked examples.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "cpu/tests/cpu_test_machine.h"
#include "cpu/x87_state.h"

namespace {

constexpr std::uint64_t kX87InsnCode = 0x1000;
constexpr std::uint64_t kX87InsnData = 0x3000;


// Absolute 32-bit address operand: opcode, ModRM with mod 0 rm 5 (reg = digit), disp32.
std::vector<std::uint8_t> Mem(std::uint8_t op, unsigned digit, std::uint32_t address) {
  return {op, std::uint8_t((digit << 3) | 5), std::uint8_t(address), std::uint8_t(address >> 8),
          std::uint8_t(address >> 16), std::uint8_t(address >> 24)};
}

struct X87 {
  TTestMachine m;
  explicit X87(TCpuMode mode = CPU_MODE_PROT32) : m(mode) {
    m.Map(kX87InsnData, 0x2000, TM_R | TM_W);
    m.Cpu.Fcw = 0x037F;
    m.Cpu.Fsw = 0;
    m.Cpu.Ftw = 0xFFFF;
  }
  TCpuContext& cpu() { return m.Cpu; }
  void Push(double v) { ASSERT_EQ(CpuPushFpu(&m.Cpu, CpuDoubleBits(v)), 0); }
  double St(unsigned i) { return m.Cpu.Fpr[CpuFpuPhysical(&m.Cpu, i)].Dbl[0]; }
  std::uint64_t StBits(unsigned i) { return CpuDoubleBits(St(i)); }
  bool Empty(unsigned i) { return CpuFpuEmpty(&m.Cpu, i); }
  unsigned Top() { return CpuFpuTop(&m.Cpu); }
  // Runs `code` (a list of instructions) and answers the status of each.
  std::vector<TCpuStatus> Run(std::initializer_list<std::vector<std::uint8_t>> code) {
    std::vector<std::uint8_t> bytes;
    for (const auto& c : code) bytes.insert(bytes.end(), c.begin(), c.end());
    m.LoadCode(kX87InsnCode, bytes);
    m.Statuses.clear();
    m.Steps = 0;
    m.Run(std::uint32_t(code.size()));
    return m.Statuses;
  }
  TCpuStatus Run1(std::vector<std::uint8_t> code) { return Run({code}).back(); }
  void Put(std::uint64_t a, const void* p, std::size_t n) { m.Poke(a, p, n); }
  template <class T>
  T Get(std::uint64_t a) {
    T v;
    m.Peek(a, &v, sizeof(T));
    return v;
  }
};

// ---------------------------------------------------------------------------
TEST(X87Stack, PushPopReadAndTheirFlags) {
  X87 x;
  for (int i = 0; i < 8; ++i) x.Push(i);
  // Full: IE masked pushes the indefinite with IE, SF and C1.
  EXPECT_EQ(CpuPushFpu(&x.cpu(), CpuDoubleBits(9.0)), 1);
  EXPECT_EQ(x.Top(), 7u);
  EXPECT_EQ(x.StBits(0), CPU_REAL_INDEFINITE);
  EXPECT_EQ(x.cpu().Fsw & 0x241, 0x241);
  // Unmasked: nothing changes but the flags.
  X87 y;
  for (int i = 0; i < 8; ++i) y.Push(i);
  y.cpu().Fcw = 0x037E;
  EXPECT_EQ(CpuPushFpu(&y.cpu(), CpuDoubleBits(9.0)), 1);
  EXPECT_EQ(y.Top(), 0u);
  EXPECT_EQ(y.St(0), 7.0);
  // A good push clears C1.
  X87 z;
  z.cpu().Fsw = CPU_FSW_C1;
  z.Push(1.0);
  EXPECT_EQ(z.cpu().Fsw & CPU_FSW_C1, 0);
  // Reading an empty ST(3).
  double v = 0;
  EXPECT_EQ(CpuReadFpuReg(&z.cpu(), 3, &v), 1);
  EXPECT_EQ(CpuDoubleBits(v), CPU_REAL_INDEFINITE);
  EXPECT_EQ(z.cpu().Fsw & 0x41, 0x41);
}

TEST(X87Step, DeviceAndPendingExceptionChecks) {
  X87 x;
  x.cpu().Cr[0] |= 8;  // TS
  EXPECT_EQ(x.Run1({0xDE, 0xC1}), CPU_FAULT_NM);
  EXPECT_EQ(x.Run1({0xD9, 0xE8}), CPU_FAULT_NM);
  EXPECT_EQ(x.Run1(Mem(0xD9, 7, kX87InsnData)), CPU_FAULT_NM);  // FNSTCW too
  x.cpu().Cr[0] &= ~8ULL;
  // An unmasked exception is recorded, completes with its number, and the
  // next waiting instruction faults until FNCLEX.
  x.cpu().Fcw = 0x037B;  // ZE unmasked
  x.Push(0.0);
  x.Push(1.0);
  const auto st = x.Run({{0xD8, 0xF1}, {0xD9, 0xE8}});  // FDIV ST(0), ST(1); FLD1
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0], CPU_FPU_ZE);
  EXPECT_EQ(x.St(0), 1.0);  // unchanged: nothing written
  EXPECT_EQ(x.cpu().Fsw & 0x8084, 0x8084);
  EXPECT_EQ(st[1], CPU_FAULT_MF);
  EXPECT_EQ(x.Run1({0xDF, 0xE0}), CPU_DONE);  // FNSTSW AX does not wait
  EXPECT_EQ(x.cpu().Gpr[CPU_RAX] & 0xFFFF, x.cpu().Fsw);
  EXPECT_EQ(x.Run1({0xDB, 0xE2}), CPU_DONE);  // FNCLEX
  EXPECT_EQ(x.Run1({0xD9, 0xE8}), CPU_DONE);
}

TEST(X87Step, UndefinedForms) {
  const std::vector<std::uint8_t> forms[] = {
      {0xD9, 0xD1}, {0xD9, 0xE2}, {0xD9, 0xE7}, {0xD9, 0xEF}, {0xDA, 0xE0}, {0xDA, 0xE8},
      {0xDA, 0xF8}, {0xDB, 0xE5}, {0xDB, 0xE7}, {0xDB, 0xF8}, {0xDD, 0xF0}, {0xDD, 0xF8},
      {0xDE, 0xD8}, {0xDF, 0xE1}, {0xDF, 0xF8}, {0xD9, 0x08}, {0xDB, 0x20}, {0xDB, 0x30},
      {0xDD, 0x28}};
  for (const auto& f : forms) {
    X87 x;
    x.cpu().Gpr[CPU_RAX] = kX87InsnData;
    EXPECT_EQ(x.Run1(f), CPU_FAULT_UD) << std::hex << int(f[0]) << " " << int(f[1]);
  }
}

// The worked examples (rows that differ from the first model say why).
TEST(X87Arith, WorkedExamples) {
  {
    X87 x;  // FLDZ, FLD1, FDIV ST(0), ST(1): 1 / 0
    const auto st = x.Run({{0xD9, 0xEE}, {0xD9, 0xE8}, {0xD8, 0xF1}});
    EXPECT_EQ(st[2], CPU_FPU_ZE);
    EXPECT_EQ(x.St(0), INFINITY);
    EXPECT_TRUE(x.cpu().Fsw & CPU_FSW_ZE);
  }
  {
    X87 x;  // FLD1, FLDZ, FDIV: 0 / 1
    const auto st = x.Run({{0xD9, 0xE8}, {0xD9, 0xEE}, {0xD8, 0xF1}});
    EXPECT_EQ(st[2], CPU_DONE);
    EXPECT_EQ(x.StBits(0), CpuDoubleBits(0.0));
  }
  {
    X87 x;  // FDIV m64real: -5 / +0
    const double zero = 0.0;
    x.Put(kX87InsnData, &zero, 8);
    x.Push(-5.0);
    EXPECT_EQ(x.Run1(Mem(0xDC, 6, kX87InsnData)), CPU_FPU_ZE);
    EXPECT_EQ(x.St(0), -INFINITY);
  }
  {
    X87 x;  // FDIVR m32real: 0 / 0
    const float zero = 0.0f;
    x.Put(kX87InsnData, &zero, 4);
    x.Push(0.0);
    EXPECT_EQ(x.Run1(Mem(0xD8, 7, kX87InsnData)), CPU_FPU_IE);
    EXPECT_EQ(x.StBits(0), CPU_REAL_INDEFINITE);
  }
  {
    X87 x;  // +inf + -inf, +inf + +inf
    x.Push(-INFINITY);
    x.Push(INFINITY);
    EXPECT_EQ(x.Run1({0xD8, 0xC1}), CPU_FPU_IE);
    EXPECT_EQ(x.StBits(0), CPU_REAL_INDEFINITE);
    X87 y;
    y.Push(INFINITY);
    y.Push(INFINITY);
    EXPECT_EQ(y.Run1({0xD8, 0xC1}), CPU_DONE);
    EXPECT_EQ(y.St(0), INFINITY);
  }
  {
    X87 x;  // signalling NaN operand: IE, made quiet
    x.cpu().Fpr[0].Q[0] = 0;
    CpuPushFpu(&x.cpu(), 0x7FF0000000000001ULL);
    x.Push(1.0);
    EXPECT_EQ(x.Run1({0xD8, 0xC1}), CPU_FPU_IE);
    EXPECT_EQ(x.StBits(0), 0x7FF8000000000001ULL);
    X87 y;  // quiet NaN passes with status 7
    CpuPushFpu(&y.cpu(), 0x7FF8000000000002ULL);
    y.Push(1.0);
    EXPECT_EQ(y.Run1({0xD8, 0xC1}), CPU_FPU_UNDEFINED);
    EXPECT_EQ(y.StBits(0), 0x7FF8000000000002ULL);
    EXPECT_EQ(y.cpu().Fsw & 0x3F, 0);
  }
  {
    X87 x;  // a dividend infinity over zero is no division by zero
    x.Push(0.0);
    x.Push(-INFINITY);
    EXPECT_EQ(x.Run1({0xD8, 0xF1}), CPU_DONE);
    EXPECT_EQ(x.St(0), -INFINITY);
    EXPECT_EQ(x.cpu().Fsw & 0x3F, 0);
  }
}

TEST(X87Compare, ConditionCodesAndFlags) {
  {
    X87 x;  // FCOM: 1.0 against 2.0
    x.Push(2.0);
    x.Push(1.0);
    x.cpu().Fsw |= CPU_FSW_C1 | CPU_FSW_C3;
    EXPECT_EQ(x.Run1({0xD8, 0xD1}), CPU_DONE);
    EXPECT_EQ(x.cpu().Fsw & CPU_FSW_CC, CPU_FSW_C0);
  }
  {
    X87 x;  // FUCOM with a quiet NaN: unordered without IE; FCOM: IE
    x.Push(NAN);
    x.Push(1.0);
    EXPECT_EQ(x.Run1({0xDD, 0xE1}), CPU_FPU_UNDEFINED);
    EXPECT_EQ(x.cpu().Fsw & CPU_FSW_CC, CPU_FSW_C3 | CPU_FSW_C2 | CPU_FSW_C0);
    EXPECT_EQ(x.cpu().Fsw & CPU_FSW_IE, 0);
    EXPECT_EQ(x.Run1({0xD8, 0xD1}), CPU_FPU_IE);
    EXPECT_TRUE(x.cpu().Fsw & CPU_FSW_IE);
    EXPECT_EQ(x.cpu().Fsw & CPU_FSW_CC, CPU_FSW_C3 | CPU_FSW_C2 | CPU_FSW_C0);
  }
  {
    X87 x;  // FCOMI 3.0, 3.0; FCOMIP pops
    x.Push(3.0);
    x.Push(3.0);
    x.cpu().Rflags = 2 | CPU_FLAG_CF | CPU_FLAG_PF | CPU_FLAG_SF;
    EXPECT_EQ(x.Run1({0xDB, 0xF1}), CPU_DONE);
    // ZF, PF, CF from the compare; OF, SF and AF cleared.
    EXPECT_EQ(x.cpu().Rflags & (CPU_FLAG_ZF | CPU_FLAG_PF | CPU_FLAG_CF | CPU_FLAG_SF),
              CPU_FLAG_ZF);
    EXPECT_EQ(x.cpu().Fsw & 0x3F, 0);
    EXPECT_EQ(x.Run1({0xDF, 0xF1}), CPU_DONE);
    EXPECT_EQ(x.Top(), 7u);
  }
  {
    X87 x;  // FTST on infinities is ordered
    x.Push(-INFINITY);
    EXPECT_EQ(x.Run1({0xD9, 0xE4}), CPU_DONE);
    EXPECT_EQ(x.cpu().Fsw & CPU_FSW_CC, CPU_FSW_C0);
  }
  {
    X87 x;  // FXAM of an empty register, of -0, of a double denormal (an ordinary 80-bit value)
    x.cpu().Fpr[0].Q[0] = CpuDoubleBits(-1.0);
    EXPECT_EQ(x.Run1({0xD9, 0xE5}), CPU_DONE);
    EXPECT_EQ(x.cpu().Fsw & CPU_FSW_CC, CPU_FSW_C3 | CPU_FSW_C0 | CPU_FSW_C1);
    EXPECT_EQ(x.cpu().Fsw & 0x41, 0);
    x.Push(-0.0);
    x.Run1({0xD9, 0xE5});
    EXPECT_EQ(x.cpu().Fsw & CPU_FSW_CC, CPU_FSW_C3 | CPU_FSW_C1);
    x.Push(4.9e-324);
    x.Run1({0xD9, 0xE5});
    EXPECT_EQ(x.cpu().Fsw & CPU_FSW_CC, CPU_FSW_C2);
  }
}

// FXAM of exact 80-bit values that a double cannot hold: the class is the
// 80-bit value's (the host unit gives the same).
TEST(X87Compare, FxamOfExtendedImages) {
  struct Row {
    std::vector<std::uint8_t> bytes;
    std::uint16_t cc;
  } rows[] = {
      {{0x34, 0x12, 0, 0, 0, 0, 0, 0x40, 0x05, 0x40}, 0},                       // unnormal: unsupported
      {{0, 0, 0, 0, 0, 0, 0, 0x80, 0x00, 0x00}, CPU_FSW_C3 | CPU_FSW_C2},       // pseudo-denormal
      {{0x55, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x80}, CPU_FSW_C3 | CPU_FSW_C2 | CPU_FSW_C1},  // -denormal
      {{0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0x7F}, 0},                                // pseudo-infinity
      {{0x99, 0, 0, 0, 0, 0, 0, 0xC0, 0xFE, 0x7F}, CPU_FSW_C2},                 // beyond the double range
      {{1, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x7F}, CPU_FSW_C0},                    // signalling NaN
  };
  // FTST of an 80-bit denormal: DE, and the sign decides (its double is 0).
  {
    X87 x;
    const std::uint8_t neg[10] = {0x55, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x80};
    x.Put(kX87InsnData, neg, 10);
    x.Run({Mem(0xDB, 5, kX87InsnData), {0xD9, 0xE4}});
    EXPECT_EQ(x.cpu().Fsw & (CPU_FSW_CC | CPU_FSW_DE), CPU_FSW_C0 | CPU_FSW_DE);
  }
  for (const Row& r : rows) {
    X87 x;
    x.Put(kX87InsnData, r.bytes.data(), 10);
    x.Run({Mem(0xDB, 5, kX87InsnData), {0xD9, 0xE5}});
    EXPECT_EQ(x.cpu().Fsw & CPU_FSW_CC, r.cc) << std::hex << int(r.bytes[9]) << int(r.bytes[8]);
  }
}

TEST(X87Move, ExchangeAndConditionalMoveWithEmptyRegisters) {
  {
    X87 x;  // FXCH with an empty ST(1), IE masked
    x.Push(5.0);
    EXPECT_EQ(x.Run1({0xD9, 0xC9}), CPU_FPU_IE);
    EXPECT_EQ(x.StBits(0), CPU_REAL_INDEFINITE);
    EXPECT_EQ(x.St(1), 5.0);
    EXPECT_EQ(x.cpu().Fsw & 0x41, 0x41);
  }
  {
    X87 x;  // FCMOVB with an empty source and CF = 0
    x.Push(5.0);
    x.cpu().Rflags = 2;
    EXPECT_EQ(x.Run1({0xDA, 0xC1}), CPU_FPU_IE);
    EXPECT_EQ(x.StBits(0), CPU_REAL_INDEFINITE);
  }
  {
    X87 x;  // FCMOVNE/FCMOVE on ZF
    x.Push(1.0);
    x.Push(2.0);
    x.cpu().Rflags = 2 | CPU_FLAG_ZF;
    EXPECT_EQ(x.Run1({0xDB, 0xC9}), CPU_DONE);  // FCMOVNE: not taken
    EXPECT_EQ(x.St(0), 2.0);
    EXPECT_EQ(x.Run1({0xDA, 0xC9}), CPU_DONE);  // FCMOVE: taken
    EXPECT_EQ(x.St(0), 1.0);
  }
}

// Values travel bit for bit through the stack in one format.
TEST(X87LoadStore, RawImagesMakeExactRoundTrips) {
  struct Row {
    const char* what;
    std::uint8_t load_op;
    unsigned load_digit;
    std::uint8_t store_op;
    unsigned store_digit;
    unsigned size;
    std::vector<std::uint8_t> bytes;
  } rows[] = {
      {"m80 64-bit significand", 0xDB, 5, 0xDB, 7, 10, {0x01, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}},
      {"m80 unnormal", 0xDB, 5, 0xDB, 7, 10, {0x34, 0x12, 0, 0, 0, 0, 0, 0x40, 0x05, 0x40}},
      {"m80 pseudo-denormal", 0xDB, 5, 0xDB, 7, 10, {0, 0, 0, 0, 0, 0, 0, 0x80, 0x00, 0x80}},
      {"m80 denormal", 0xDB, 5, 0xDB, 7, 10, {0x55, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00}},
      {"m80 pseudo-infinity", 0xDB, 5, 0xDB, 7, 10, {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}},
      {"m80 signalling NaN", 0xDB, 5, 0xDB, 7, 10, {1, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x7F}},
      {"m80 huge", 0xDB, 5, 0xDB, 7, 10, {0x99, 0, 0, 0, 0, 0, 0, 0xC0, 0xFE, 0x7F}},
      {"m64int max", 0xDF, 5, 0xDF, 7, 8, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
      {"m64int odd", 0xDF, 5, 0xDF, 7, 8, {0x01, 0, 0, 0, 0, 0, 0x20, 0x80}},
      {"bcd invalid digits", 0xDF, 4, 0xDF, 6, 10, {0xAB, 0xCD, 0, 0, 0, 0, 0, 0, 0, 0x80}},
      {"m32 -0", 0xD9, 0, 0xD9, 3, 4, {0, 0, 0, 0x80}},
      {"m64 -0", 0xDD, 0, 0xDD, 3, 8, {0, 0, 0, 0, 0, 0, 0, 0x80}},
  };
  for (const Row& r : rows) {
    X87 x;
    x.Put(kX87InsnData, r.bytes.data(), r.size);
    const auto st = x.Run({Mem(r.load_op, r.load_digit, kX87InsnData), Mem(r.store_op, r.store_digit, kX87InsnData + 0x100)});
    ASSERT_EQ(st.size(), 2u) << r.what;
    std::uint8_t out[10] = {};
    x.m.Peek(kX87InsnData + 0x100, out, r.size);
    EXPECT_EQ(std::memcmp(out, r.bytes.data(), r.size), 0) << r.what;
    EXPECT_EQ(x.Top(), 0u) << r.what;
  }
  // Register copies (FST ST(i), FLD ST(i), FXCH) carry the exact image.
  {
    X87 x;
    const std::uint8_t m80[10] = {0x01, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F};
    x.Put(kX87InsnData, m80, 10);
    x.Run({{0xD9, 0xEE}, Mem(0xDB, 5, kX87InsnData), {0xDD, 0xD1}, {0xD9, 0xC0}, {0xD9, 0xCA},
           Mem(0xDB, 7, kX87InsnData + 0x100), Mem(0xDB, 7, kX87InsnData + 0x110), Mem(0xDB, 7, kX87InsnData + 0x120)});
    for (unsigned at : {0x100u, 0x110u, 0x120u}) {
      std::uint8_t out[10];
      x.m.Peek(kX87InsnData + at, out, 10);
      EXPECT_EQ(std::memcmp(out, m80, 10), 0) << std::hex << at;
    }
  }
  // FCHS and FABS change the sign of the exact image too (the host unit's
  // results, from the oracle's chains).
  {
    struct Sign {
      std::uint8_t load_op, load_digit, store_op, store_digit, modrm;
      unsigned size;
      std::vector<std::uint8_t> in, out;
    } signs[] = {
        {0xDF, 5, 0xDF, 7, 0xE0, 8, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
         {0x01, 0, 0, 0, 0, 0, 0, 0x80}},                                           // FCHS of 2^63-1
        {0xDF, 5, 0xDF, 7, 0xE1, 8, {0x03, 0, 0, 0, 0, 0, 0, 0xF0}, {0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
        {0xDF, 4, 0xDF, 6, 0xE0, 10, {0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0},
         {0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x80}},
        {0xDB, 5, 0xDB, 7, 0xE1, 10, {0x01, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0xBF},
         {0x01, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}},
    };
    for (const Sign& g : signs) {
      X87 x;
      x.Put(kX87InsnData, g.in.data(), g.size);
      x.Run({Mem(g.load_op, g.load_digit, kX87InsnData), {0xD9, g.modrm}, Mem(g.store_op, g.store_digit, kX87InsnData + 0x100)});
      std::uint8_t out[10] = {};
      x.m.Peek(kX87InsnData + 0x100, out, g.size);
      EXPECT_EQ(std::memcmp(out, g.out.data(), g.size), 0) << std::hex << int(g.load_op) << " " << int(g.modrm);
    }
  }
  // An operation in between replaces the raw bytes by the converted result.
  X87 x;
  const std::uint8_t m80[10] = {0x01, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F};
  x.Put(kX87InsnData, m80, 10);
  x.Run({Mem(0xDB, 5, kX87InsnData), {0xD9, 0xEE}, {0xDE, 0xC1}, Mem(0xDB, 7, kX87InsnData + 0x100)});
  const std::uint8_t one[10] = {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F};
  std::uint8_t out[10];
  x.m.Peek(kX87InsnData + 0x100, out, 10);
  EXPECT_EQ(std::memcmp(out, one, 10), 0);
}

TEST(X87LoadStore, IntegerStoresRoundFirstAndCheckTheRoundedValue) {
  struct Row {
    double v;
    std::uint16_t fcw;
    std::uint8_t op;
    unsigned digit;
    unsigned size;
    std::int64_t expect;
    bool invalid;
  } rows[] = {
      {32767.4, 0x037F, 0xDF, 2, 2, 32767, false},    // in range after rounding
      {32767.6, 0x037F, 0xDF, 2, 2, -32768, true},    // rounds to 32768: IE, indefinite
      {-32767.6, 0x037F, 0xDF, 2, 2, -32768, false},  // rounds to -32768
      {-32768.5, 0x037F, 0xDF, 2, 2, -32768, false},  // ties to even
      {-32768.5, 0x077F, 0xDF, 2, 2, -32768, true},   // down: -32769
      {-2.9, 0x0B7F, 0xDB, 1, 4, -2, false},          // FISTTP truncates whatever RC says
      {2.5, 0x037F, 0xDB, 2, 4, 2, false},
      {2.5, 0x0B7F, 0xDB, 2, 4, 3, false},
      {2147483647.5, 0x0F7F, 0xDB, 2, 4, 2147483647, false},
      {9223372036854775808.0, 0x037F, 0xDF, 7, 8, INT64_MIN, true},
      {-9223372036854775808.0, 0x037F, 0xDF, 7, 8, INT64_MIN, false},
      {NAN, 0x037F, 0xDB, 2, 4, INT32_MIN, true},
      {-INFINITY, 0x037F, 0xDD, 1, 8, INT64_MIN, true},
  };
  for (const Row& r : rows) {
    X87 x;
    x.cpu().Fcw = r.fcw;
    x.Push(r.v);
    x.Run1(Mem(r.op, r.digit, kX87InsnData));
    std::int64_t got = 0;
    if (r.size == 2) got = x.Get<std::int16_t>(kX87InsnData);
    if (r.size == 4) got = x.Get<std::int32_t>(kX87InsnData);
    if (r.size == 8) got = x.Get<std::int64_t>(kX87InsnData);
    EXPECT_EQ(got, r.expect) << r.v << " fcw " << std::hex << r.fcw;
    EXPECT_EQ(bool(x.cpu().Fsw & CPU_FSW_IE), r.invalid) << r.v;
  }
}

TEST(X87LoadStore, RealStoresAndBcd) {
  {
    X87 x;  // FSTP m32 of a double denormal: UE, a zero of its sign
    x.Push(-4.9e-324);
    x.Run1(Mem(0xD9, 3, kX87InsnData));
    EXPECT_EQ(x.Get<std::uint32_t>(kX87InsnData), 0x80000000u);
    EXPECT_TRUE(x.cpu().Fsw & CPU_FSW_UE);
  }
  {
    X87 x;  // FBSTP rounds under RC; 10^18 does not fit 18 digits
    x.Push(-12.5);
    x.cpu().Fcw = 0x037F;
    x.Run1(Mem(0xDF, 6, kX87InsnData));
    EXPECT_EQ(x.Get<std::uint8_t>(kX87InsnData), 0x12);
    EXPECT_EQ(x.Get<std::uint8_t>(kX87InsnData + 9), 0x80);
    X87 y;
    y.Push(1.0e18);
    y.Run1(Mem(0xDF, 6, kX87InsnData));
    EXPECT_TRUE(y.cpu().Fsw & CPU_FSW_IE);
    EXPECT_EQ(y.Get<std::uint16_t>(kX87InsnData + 8), 0xFFFF);
    EXPECT_EQ(y.Get<std::uint64_t>(kX87InsnData), 0xC000000000000000ULL);
  }
  {
    X87 x;  // a store that faults changes nothing
    x.Push(1.0);
    x.Push(2.0);
    const auto before = x.cpu().Fsw;
    EXPECT_EQ(x.Run1(Mem(0xDD, 3, 0x9000)), CPU_FAULT_PF);
    EXPECT_EQ(x.cpu().Fsw, before);
    EXPECT_EQ(x.St(0), 2.0);
    EXPECT_EQ(x.cpu().Fop, 0);
    // Across a page whose second half is missing: no byte is written.
    x.m.Map(0x9000 - 0x1000, 0x1000, TM_R | TM_W);
    EXPECT_EQ(x.Run1(Mem(0xDD, 3, 0x9000 - 4)), CPU_FAULT_PF);
    EXPECT_EQ(x.Get<std::uint32_t>(0x9000 - 4), 0u);
    EXPECT_EQ(x.St(0), 2.0);
  }
}

// ---------------------------------------------------------------------------
TEST(X87Control, ControlAndStatusWords) {
  X87 x;
  const std::uint16_t all = 0xFFFF;
  x.Put(kX87InsnData, &all, 2);
  x.Run1(Mem(0xD9, 5, kX87InsnData));  // FLDCW
  EXPECT_EQ(x.cpu().Fcw, 0x1F7F);
  x.cpu().Fsw = 0xB8A1;
  x.cpu().Fcw = 0x037F;
  x.Run1({0xDB, 0xE2});  // FNCLEX
  EXPECT_EQ(x.cpu().Fsw, 0x3800);
  x.cpu().Fcw = 0x0A7F;
  x.Run1(Mem(0xD9, 7, kX87InsnData));  // FNSTCW
  EXPECT_EQ(x.Get<std::uint16_t>(kX87InsnData), 0x0A7F);
  x.Run1(Mem(0xDD, 7, kX87InsnData));  // FNSTSW m16
  EXPECT_EQ(x.Get<std::uint16_t>(kX87InsnData), 0x3800);
  x.Push(1.0);
  x.Run1({0xDB, 0xE3});  // FNINIT
  EXPECT_EQ(x.cpu().Fcw, 0x037F);
  EXPECT_EQ(x.cpu().Fsw, 0);
  EXPECT_EQ(x.cpu().Ftw, 0xFFFF);
  // FLD1 onto a full stack with IE unmasked.
  X87 y;
  for (int i = 0; i < 8; ++i) y.Push(i);
  y.cpu().Fcw = 0x037E;
  EXPECT_EQ(y.Run1({0xD9, 0xE8}), CPU_FPU_IE);
  EXPECT_EQ(y.cpu().Fsw & 0x82C1, 0x82C1);
  EXPECT_EQ(y.Top(), 0u);
  // Constants.
  X87 z;
  const std::uint64_t expect[7] = {0x3FF0000000000000ULL, 0x400A934F0979A371ULL,
                                   0x3FF71547652B82FEULL, 0x400921FB54442D18ULL,
                                   0x3FD34413509F79FFULL, 0x3FE62E42FEFA39EFULL, 0};
  for (unsigned i = 0; i < 7; ++i) {
    z.Run1({0xD9, std::uint8_t(0xE8 + i)});
    EXPECT_EQ(z.StBits(0), expect[i]) << i;
  }
}

// FLDZ at address A, then FNSTENV [ESP-12]: the dword at ESP is A (the
// position-finding sequence of packed code).
TEST(X87Environment, PositionFindingThroughFnstenv) {
  X87 x;
  x.cpu().Gpr[CPU_RSP] = kX87InsnData + 0x800;
  x.Run({{0xD9, 0xEE}, {0xD9, 0x74, 0x24, 0xF4}, {0x58}});  // FLDZ; FNSTENV [ESP-12]; POP EAX
  EXPECT_EQ(x.cpu().Gpr[CPU_RAX], kX87InsnCode);
  EXPECT_EQ(x.cpu().Fcw & 0x3F, 0x3F);
}

struct EnvLayout {
  TCpuMode mode;
  bool opsize;  // 66 prefix
  unsigned size;
};

// FNSTENV then FLDENV of the same bytes gives every field back, in each
// layout; FCW keeps bit 6 and loses 7 and 13-15.
TEST(X87Environment, StoreAndLoadRoundTripInEveryLayout) {
  const EnvLayout layouts[] = {{CPU_MODE_PROT32, false, 28}, {CPU_MODE_PROT32, true, 14},
                               {CPU_MODE_PROT16, false, 14}, {CPU_MODE_PROT16, true, 28},
                               {CPU_MODE_REAL, false, 14},   {CPU_MODE_REAL, true, 28},
                               {CPU_MODE_LONG, false, 28}};
  for (const EnvLayout& l : layouts) {
    X87 x(l.mode);
    x.Push(1.0);
    x.Push(0.0);
    x.Push(INFINITY);
    x.cpu().Fcw = 0x0B72;
    x.cpu().Fsw |= 0x4321 & ~CPU_FSW_TOP;
    x.cpu().Fop = 0x5AB;
    x.cpu().Fcs = l.mode == CPU_MODE_REAL ? 0x1000 : 0x23;
    x.cpu().FpuIp = 0x1234;
    x.cpu().Fds = l.mode == CPU_MODE_REAL ? 0x3000 : 0x2B;
    x.cpu().FpuDp = 0x0ABC;
    x.cpu().Gpr[CPU_RBX] = kX87InsnData;
    const TCpuContext before = x.cpu();
    std::vector<std::uint8_t> store = {0xD9, 0x33}, load = {0xD9, 0x23};  // [EBX] / [BP+DI]
    if (l.mode <= CPU_MODE_PROT16) {
      store = {0xD9, 0x37};  // [BX]
      load = {0xD9, 0x27};
    }
    if (l.opsize) {
      store.insert(store.begin(), 0x66);
      load.insert(load.begin(), 0x66);
    }
    x.Run({store});
    EXPECT_EQ(x.cpu().Fcw, 0x0B7F) << int(l.mode) << " " << l.size;
    // Nothing past the image was written.
    EXPECT_EQ(x.Get<std::uint8_t>(kX87InsnData + l.size), 0) << int(l.mode) << " " << l.size;
    x.cpu().Fsw = 0;
    x.cpu().Ftw = 0xFFFF;
    x.cpu().Fop = 0;
    x.cpu().FpuIp = x.cpu().FpuDp = 0;
    x.cpu().Fcs = x.cpu().Fds = 0;
    x.Run({load});
    EXPECT_EQ(x.cpu().Fcw, 0x0B72 | 0x40) << int(l.mode) << " " << l.size;
    // The unmasked IE flag in the loaded status word is pending: ES and B.
    EXPECT_EQ(x.cpu().Fsw, before.Fsw | 0x8080) << int(l.mode) << " " << l.size;
    EXPECT_EQ(x.cpu().Ftw, before.Ftw) << int(l.mode) << " " << l.size;
    if (l.size == 28 || l.mode <= CPU_MODE_PROT16) {
      EXPECT_EQ(x.cpu().Fop, 0x5AB) << int(l.mode) << " " << l.size;
    }
    const std::uint16_t cs = l.mode == CPU_MODE_REAL ? 0x1000 : 0x23;
    const std::uint16_t ds = l.mode == CPU_MODE_REAL ? 0x3000 : 0x2B;
    if (l.mode <= CPU_MODE_PROT16) {
      // The 16-bit layouts keep 20-bit linear addresses.
      EXPECT_EQ(std::uint32_t(x.cpu().Fcs) * 16 + x.cpu().FpuIp, std::uint32_t(cs) * 16 + 0x1234)
          << int(l.mode) << " " << l.size;
      EXPECT_EQ(std::uint32_t(x.cpu().Fds) * 16 + x.cpu().FpuDp, std::uint32_t(ds) * 16 + 0x0ABC)
          << int(l.mode) << " " << l.size;
    } else {
      EXPECT_EQ(x.cpu().FpuIp, 0x1234u);
      EXPECT_EQ(x.cpu().FpuDp, 0x0ABCu);
      EXPECT_EQ(x.cpu().Fcs, cs);
      EXPECT_EQ(x.cpu().Fds, ds);
    }
  }
}

// FNSAVE then FRSTOR gives back every register bit for bit, whatever its
// class; the image holds ST(0) first; FNSAVE leaves the unit initialised.
TEST(X87Environment, SaveAndRestoreAreExactForEveryClass) {
  const std::uint8_t regs[8][10] = {
      {0x01, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F},                    // 64-bit significand
      {0x34, 0x12, 0, 0, 0, 0, 0, 0x40, 0x05, 0x40},                 // unnormal
      {0, 0, 0, 0, 0, 0, 0, 0x80, 0x00, 0x80},                       // pseudo-denormal
      {0x55, 0, 0, 0, 0, 0, 0, 0, 0, 0},                             // denormal
      {0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x80},                          // -0
      {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0xFF},                       // -inf
      {0x11, 0, 0, 0, 0, 0, 0, 0xC0, 0xFF, 0x7F},                    // quiet NaN
      {0x99, 0x88, 0, 0, 0, 0, 0, 0xC0, 0xFE, 0x43},                 // outside the double range
  };
  for (unsigned top : {0u, 2u, 5u}) {
    X87 x;
    std::uint8_t image[108] = {};
    const std::uint16_t fcw = 0x037F, fsw = std::uint16_t(top << 11), ftw = 0x0000;
    std::memcpy(image + 0, &fcw, 2);
    std::memcpy(image + 4, &fsw, 2);
    std::memcpy(image + 8, &ftw, 2);
    for (int i = 0; i < 8; ++i) std::memcpy(image + 28 + 10 * i, regs[i], 10);
    x.Put(kX87InsnData, image, 108);
    x.Run({Mem(0xDD, 4, kX87InsnData), Mem(0xDD, 6, kX87InsnData + 0x200)});  // FRSTOR; FNSAVE
    std::uint8_t out[108];
    x.m.Peek(kX87InsnData + 0x200, out, 108);
    for (int i = 0; i < 8; ++i)
      EXPECT_EQ(std::memcmp(out + 28 + 10 * i, regs[i], 10), 0) << "top " << top << " ST(" << i << ")";
    EXPECT_EQ(out[4] | (out[5] << 8), fsw);
    EXPECT_EQ(x.cpu().Fcw, 0x037F);
    EXPECT_EQ(x.cpu().Ftw, 0xFFFF);
    EXPECT_EQ(x.Top(), 0u);
    // FSTP m80 of a restored register also gives its exact bytes.
    X87 y;
    y.Put(kX87InsnData, image, 108);
    y.Run({Mem(0xDD, 4, kX87InsnData), Mem(0xDB, 7, kX87InsnData + 0x200)});
    std::uint8_t one[10];
    y.m.Peek(kX87InsnData + 0x200, one, 10);
    EXPECT_EQ(std::memcmp(one, regs[0], 10), 0);
  }
  // With TOP = 2 the image begins with ST(0), which is physical R2.
  X87 x;
  x.Push(3.0);
  x.Push(2.0);
  x.Push(1.0);
  x.Push(0.5);
  x.Push(0.25);
  x.Push(0.125);  // TOP = 2
  ASSERT_EQ(x.Top(), 2u);
  x.Run1(Mem(0xDD, 6, kX87InsnData));
  double st0;
  std::uint8_t img[10];
  x.m.Peek(kX87InsnData + 28, img, 10);
  CpuConvertExtendedToDouble(img, &st0);
  EXPECT_EQ(st0, 0.125);
}

// ---------------------------------------------------------------------------
TEST(X87Functions, WorkedExamples) {
  struct Row {
    const char* what;
    std::vector<double> stack;  // pushed in order: the last is ST(0)
    std::uint16_t fcw;
    std::uint8_t modrm;
    TCpuStatus status;
    std::vector<double> expect;  // ST(0), ST(1), ...
    std::uint16_t cc_mask, cc;
  } rows[] = {
      {"FSQRT -1", {-1.0}, 0x037F, 0xFA, CPU_FPU_IE, {NAN}, 0, 0},
      {"FSQRT -0", {-0.0}, 0x037F, 0xFA, CPU_DONE, {-0.0}, 0, 0},
      {"FSQRT -inf", {-INFINITY}, 0x037F, 0xFA, CPU_FPU_IE, {NAN}, 0, 0},
      {"FRNDINT 2.5 nearest", {2.5}, 0x037F, 0xFC, CPU_DONE, {2.0}, 0, 0},
      {"FRNDINT 2.5 up", {2.5}, 0x0B7F, 0xFC, CPU_DONE, {3.0}, 0, 0},
      {"FRNDINT 1e20", {1.0e20}, 0x037F, 0xFC, CPU_DONE, {1.0e20}, 0, 0},
      {"FRNDINT -inf", {-INFINITY}, 0x037F, 0xFC, CPU_DONE, {-INFINITY}, 0, 0},
      {"FSIN 1e19", {1.0e19}, 0x037F, 0xFE, CPU_DONE, {1.0e19}, CPU_FSW_C2, CPU_FSW_C2},
      {"FSIN 2^63", {9223372036854775808.0}, 0x037F, 0xFE, CPU_DONE, {9223372036854775808.0}, CPU_FSW_C2, CPU_FSW_C2},
      {"FSIN 0.5", {0.5}, 0x037F, 0xFE, CPU_DONE, {std::sin(0.5)}, CPU_FSW_C2, 0},
      {"FCOS inf", {INFINITY}, 0x037F, 0xFF, CPU_FPU_IE, {NAN}, CPU_FSW_C2, 0},
      {"FPTAN 0.25", {0.25}, 0x037F, 0xF2, CPU_DONE, {1.0, std::tan(0.25)}, CPU_FSW_C2, 0},
      {"FSINCOS 1", {1.0}, 0x037F, 0xFB, CPU_DONE, {std::cos(1.0), std::sin(1.0)}, CPU_FSW_C2, 0},
      {"FXTRACT 8", {8.0}, 0x037F, 0xF4, CPU_DONE, {1.0, 3.0}, 0, 0},
      {"FXTRACT 0", {-0.0}, 0x037F, 0xF4, CPU_FPU_ZE, {-0.0, -INFINITY}, 0, 0},
      {"FXTRACT denormal", {4.9e-324}, 0x037F, 0xF4, CPU_DONE, {1.0, -1074.0}, 0, 0},
      // FPREM: 7 rem 2 = 1, quotient 3 (C0 = 0, C3 = 1, C1 = 1).
      {"FPREM 7 2", {2.0, 7.0}, 0x037F, 0xF8, CPU_DONE, {1.0, 2.0}, CPU_FSW_CC, CPU_FSW_C3 | CPU_FSW_C1},
      // FPREM1: 7 rem 2 to nearest = -1, quotient 4 (C0).
      {"FPREM1 7 2", {2.0, 7.0}, 0x037F, 0xF5, CPU_DONE, {-1.0, 2.0}, CPU_FSW_CC, CPU_FSW_C0},
      {"FPREM1 5 2", {2.0, 5.0}, 0x037F, 0xF5, CPU_DONE, {1.0, 2.0}, CPU_FSW_CC, CPU_FSW_C1 * 0 | CPU_FSW_C3},
      {"FPREM -23 5", {5.0, -23.0}, 0x037F, 0xF8, CPU_DONE, {-3.0, 5.0}, CPU_FSW_CC, CPU_FSW_C0},
      {"FPREM 1e300 3", {3.0, 1.0e300}, 0x037F, 0xF8, CPU_DONE, {std::fmod(1.0e300, 3.0), 3.0}, CPU_FSW_C2, 0},
      {"FPREM inf", {2.0, INFINITY}, 0x037F, 0xF8, CPU_FPU_IE, {NAN, 2.0}, 0, 0},
      // FSCALE with huge scales over- and underflows instead of a host conversion.
      {"FSCALE 2^40", {1099511627776.0, 1.5}, 0x037F, 0xFD, CPU_FPU_PE, {INFINITY, 1099511627776.0},
       CPU_FSW_OE | CPU_FSW_UE | CPU_FSW_PE | CPU_FSW_C1, CPU_FSW_OE | CPU_FSW_PE | CPU_FSW_C1},
      {"FSCALE -2^40", {-1099511627776.0, 1.5}, 0x037F, 0xFD, CPU_FPU_PE, {0.0, -1099511627776.0},
       CPU_FSW_OE | CPU_FSW_UE | CPU_FSW_PE, CPU_FSW_UE | CPU_FSW_PE},
      {"FSCALE 2^40 inf", {1099511627776.0, INFINITY}, 0x037F, 0xFD, CPU_DONE, {INFINITY}, 0x3F, 0},
      {"FSCALE 3.9", {3.9, 1.5}, 0x037F, 0xFD, CPU_DONE, {12.0, 3.9}, 0, 0},
      {"FSCALE -inf of inf", {-INFINITY, INFINITY}, 0x037F, 0xFD, CPU_FPU_IE, {NAN, -INFINITY}, 0, 0},
      {"FYL2X 8", {1.0, 8.0}, 0x037F, 0xF1, CPU_DONE, {3.0}, 0, 0},
      {"FYL2X 0", {1.0, 0.0}, 0x037F, 0xF1, CPU_FPU_ZE, {-INFINITY}, 0, 0},
      {"FYL2X -1", {1.0, -1.0}, 0x037F, 0xF1, CPU_FPU_IE, {NAN}, 0, 0},
      {"FYL2XP1 tiny", {1.0, 1.0e-20}, 0x037F, 0xF9, CPU_DONE, {1.0e-20 / 0.6931471805599453}, 0, 0},
      {"F2XM1 -1", {-1.0}, 0x037F, 0xF0, CPU_DONE, {-0.5}, 0, 0},
      {"F2XM1 tiny", {1.0e-300}, 0x037F, 0xF0, CPU_DONE, {1.0e-300 * 0.6931471805599453}, 0, 0},
      {"F2XM1 2", {2.0}, 0x037F, 0xF0, CPU_FPU_UNDEFINED, {2.0}, 0, 0},
      {"FPATAN -0 -1", {-0.0, -1.0}, 0x037F, 0xF3, CPU_DONE, {-3.141592653589793}, 0, 0},
  };
  for (const Row& r : rows) {
    X87 x;
    x.cpu().Fcw = r.fcw;
    for (double v : r.stack) x.Push(v);
    EXPECT_EQ(x.Run1({0xD9, r.modrm}), r.status) << r.what;
    for (std::size_t i = 0; i < r.expect.size(); ++i) {
      if (std::isnan(r.expect[i])) {
        EXPECT_EQ(x.StBits(unsigned(i)), CPU_REAL_INDEFINITE) << r.what << " ST(" << i << ")";
      } else {
        EXPECT_EQ(x.StBits(unsigned(i)), CpuDoubleBits(r.expect[i])) << r.what << " ST(" << i << ") " << x.St(unsigned(i));
      }
    }
    EXPECT_EQ(x.cpu().Fsw & r.cc_mask, r.cc) << r.what;
  }
  // FPTAN with the register below ST(0) in use: IE before tan is called.
  X87 x;
  for (int i = 0; i < 8; ++i) x.Push(0.5);
  EXPECT_EQ(x.Run1({0xD9, 0xF2}), CPU_FPU_IE);
  EXPECT_EQ(x.StBits(0), CPU_REAL_INDEFINITE);
  EXPECT_EQ(x.StBits(1), CPU_REAL_INDEFINITE);
  EXPECT_TRUE(x.cpu().Fsw & CPU_FSW_C1);
  // FDECSTP/FINCSTP move TOP only.
  X87 y;
  y.Push(1.0);
  y.Run1({0xD9, 0xF6});
  EXPECT_EQ(y.Top(), 6u);
  EXPECT_TRUE(y.Empty(0));
  y.Run1({0xD9, 0xF7});
  y.Run1({0xD9, 0xF7});
  EXPECT_EQ(y.Top(), 0u);
}

TEST(X87Pointers, InstructionAndDataPointers) {
  X87 x;
  x.cpu().Gpr[CPU_RBX] = kX87InsnData;
  x.Run({{0xD9, 0xE8}, {0x3E, 0xDD, 0x5B, 0x08}});  // FLD1; FSTP QWORD DS:[EBX+8]
  EXPECT_EQ(x.cpu().FpuIp, kX87InsnCode + 2);
  EXPECT_EQ(x.cpu().FpuDp, kX87InsnData + 8);
  EXPECT_EQ(x.cpu().Fop, 0x55B);
  EXPECT_EQ(x.cpu().Fds, x.cpu().Seg[CPU_SEG_DS].Selector);
  EXPECT_EQ(x.cpu().Fcs, x.cpu().Seg[CPU_SEG_CS].Selector);
  // A register compare keeps the data pointer; FNINIT leaves them all.
  x.Run({{0xD9, 0xE8}, {0xD9, 0xE8}, {0xDB, 0xF1}});
  EXPECT_EQ(x.cpu().FpuDp, kX87InsnData + 8);
  EXPECT_EQ(x.cpu().FpuIp, kX87InsnCode + 4);
  x.Run({{0xDB, 0xE3}});
  EXPECT_EQ(x.cpu().FpuIp, kX87InsnCode + 4);
}

}  // namespace

