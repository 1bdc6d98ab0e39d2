// Arithmetic, logic, shift and rotate flags checked against the host
// processor: the same operation runs natively (inline assembly) and through
// CpuRun, and result and defined flags must agree.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cpu/cpu_internal.h"
#include "cpu/tests/cpu_test_machine.h"

#if defined(__x86_64__)

namespace {

// Each host function loads a chosen flags value, executes one real instruction and hands back the
// flags it left, while the emulated side loads the encoded bytes of the same instruction into a
// test machine and steps it once. The tests walk operation, operand size, operand values and
// carry-in, then compare the low bits of the result and those flags that the architecture defines
// for that case. Flags left undefined are masked out first, because two correct processors may
// differ there. The operand table is shared by all three tests, and everything is compiled for
// x86-64 hosts only.
constexpr std::uint64_t kStatusFlags = 0x8D5;  // CF PF AF ZF SF OF
constexpr std::uint64_t kCpuAluHostCode = 0x401000;

// Runs `insn` natively with the flags `flagsIn`; returns the flags after.
// The stack pointer steps over the red zone around the push/pop pair.
#define HOST_OP(NAME, T, INSN, DCONS, SCONS)                                              \
  std::uint64_t NAME(T* d, T s, std::uint64_t flagsIn) {                                  \
    std::uint64_t f;                                                                      \
    T dv = *d;                                                                            \
    asm volatile("add $-128, %%rsp\n\tpush %[fi]\n\tpopfq\n\t" INSN                      \
                 "\n\tpushfq\n\tpop %[f]\n\tsub $-128, %%rsp"                             \
                 : [d] DCONS(dv), [f] "=&r"(f)                                            \
                 : [s] SCONS(s), [fi] "r"(flagsIn)                                        \
                 : "cc", "memory");                                                       \
    *d = dv;                                                                              \
    return f;                                                                             \
  }

// The operands are in AT&T order, source first. The name is only stringified and pasted, which is
// why `or`, `and` and `xor`, operators in C++, can be passed as arguments.
#define HOST_BINOPS(OP)                                                  \
  HOST_OP(Host_##OP##8, std::uint8_t, #OP "b %[s], %[d]", "+q", "q")    \
  HOST_OP(Host_##OP##16, std::uint16_t, #OP "w %[s], %[d]", "+r", "r")  \
  HOST_OP(Host_##OP##32, std::uint32_t, #OP "l %[s], %[d]", "+r", "r")  \
  HOST_OP(Host_##OP##64, std::uint64_t, #OP "q %[s], %[d]", "+r", "r")
HOST_BINOPS(add)
HOST_BINOPS(or)
HOST_BINOPS(adc)
HOST_BINOPS(sbb)
HOST_BINOPS(and)
HOST_BINOPS(sub)
HOST_BINOPS(xor)
HOST_BINOPS(cmp)

// Shifts and rotates by CL.
#define HOST_SHIFTS(OP)                                                   \
  HOST_OP(Host_##OP##8, std::uint8_t, #OP "b %%cl, %[d]", "+q", "c")     \
  HOST_OP(Host_##OP##16, std::uint16_t, #OP "w %%cl, %[d]", "+r", "c")   \
  HOST_OP(Host_##OP##32, std::uint32_t, #OP "l %%cl, %[d]", "+r", "c")   \
  HOST_OP(Host_##OP##64, std::uint64_t, #OP "q %%cl, %[d]", "+r", "c")
HOST_SHIFTS(rol)
HOST_SHIFTS(ror)
HOST_SHIFTS(rcl)
HOST_SHIFTS(rcr)
HOST_SHIFTS(shl)
HOST_SHIFTS(shr)
HOST_SHIFTS(sar)

using THost8 = std::uint64_t (*)(std::uint8_t*, std::uint8_t, std::uint64_t);
using THost16 = std::uint64_t (*)(std::uint16_t*, std::uint16_t, std::uint64_t);
using THost32 = std::uint64_t (*)(std::uint32_t*, std::uint32_t, std::uint64_t);
using THost64 = std::uint64_t (*)(std::uint64_t*, std::uint64_t, std::uint64_t);

struct THostOp {
  const char* Name;
  THost8 H8;
  THost16 H16;
  THost32 H32;
  THost64 H64;
};

// Narrows both operands to the width and writes the result back zero-extended, so the upper bits
// of `*d` are lost below 8 bytes: adding 1 to 0x123456789ABCDEF0 at size 1 leaves 0xF1. Callers
// must therefore mask before comparing with the emulated register.
std::uint64_t HostRun(const THostOp& op, unsigned size, std::uint64_t* d, std::uint64_t s,
                      std::uint64_t flags) {
  switch (size) {
    case 1: {
      std::uint8_t v = std::uint8_t(*d);
      const std::uint64_t f = op.H8(&v, std::uint8_t(s), flags);
      *d = v;
      return f;
    }
    case 2: {
      std::uint16_t v = std::uint16_t(*d);
      const std::uint64_t f = op.H16(&v, std::uint16_t(s), flags);
      *d = v;
      return f;
    }
    case 4: {
      std::uint32_t v = std::uint32_t(*d);
      const std::uint64_t f = op.H32(&v, std::uint32_t(s), flags);
      *d = v;
      return f;
    }
    default:
      return op.H64(d, s, flags);
  }
}

#define OPS(OP) {#OP, Host_##OP##8, Host_##OP##16, Host_##OP##32, Host_##OP##64}

// The values sit around the sign bit and the all-ones pattern of each width. Narrower sizes see
// them truncated, so 0x80000000 acts as 0 at 16 bits.
const std::uint64_t kValues[] = {0,
                                 1,
                                 2,
                                 0x0F,
                                 0x10,
                                 0x7F,
                                 0x80,
                                 0xFF,
                                 0x7FFF,
                                 0x8000,
                                 0xFFFF,
                                 0x7FFFFFFF,
                                 0x80000000,
                                 0xFFFFFFFF,
                                 0x123456789ABCDEF0ULL,
                                 0x7FFFFFFFFFFFFFFFULL,
                                 0x8000000000000000ULL,
                                 0xFFFFFFFFFFFFFFFFULL};

// Emits the instruction bytes for "op rAX, rCX" at the size given.
std::vector<std::uint8_t> Encode(unsigned size, std::vector<std::uint8_t> body) {
  std::vector<std::uint8_t> code;
  // 0x66 selects 16-bit operands and 0x48 (REX.W) 64-bit ones. Sizes 1 and 4 need no prefix; the
  // caller tells them apart by the opcode.
  if (size == 2) code.push_back(0x66);
  if (size == 8) code.push_back(0x48);
  for (std::uint8_t b : body) code.push_back(b);
  return code;
}

// One machine serves a whole test. Each run sets the code, RAX, RCX and the flags again, so no
// result depends on what the previous case left in them.
struct TEmu {
  TTestMachine M{CPU_MODE_LONG};
  // Runs `code` with RAX = d, RCX = s and the flags given; returns RAX.
  std::uint64_t Run(const std::vector<std::uint8_t>& code, std::uint64_t d, std::uint64_t s,
                    std::uint64_t flags, std::uint64_t* flagsOut) {
    M.LoadCode(kCpuAluHostCode, code);
    M.Cpu.Gpr[CPU_RAX] = d;
    M.Cpu.Gpr[CPU_RCX] = s;
    // Bit 1 of RFLAGS reads as one on x86; the check for a zero shift count compares the whole
    // register and counts on it.
    M.Cpu.Rflags = flags | 2;
    M.Run(1);
    // An ASSERT macro cannot be used in a function that returns a value, so a bad status is
    // recorded and the run goes on.
    EXPECT_EQ(M.LastStatus(), CPU_DONE);
    *flagsOut = M.Cpu.Rflags;
    return M.Cpu.Gpr[CPU_RAX];
  }
};

// Size 8 is handled apart because shifting a 64-bit value by 64 is undefined in C++. Size 2 gives
// (1 << 16) - 1 = 0xFFFF.
std::uint64_t Mask(unsigned size) { return size == 8 ? ~0ULL : (1ULL << (size * 8)) - 1; }

TEST(CpuAluHost, ArithmeticAndLogicRowsMatchHost) {
  // The order is that of the x86 opcode rows and must not change: the index is used to build the
  // opcode and to pick out the logic operations and CMP.
  const THostOp ops[8] = {OPS(add), OPS(or), OPS(adc), OPS(sbb),
                          OPS(and), OPS(sub), OPS(xor), OPS(cmp)};
  TEmu emu;
  for (unsigned row = 0; row < 8; ++row) {
    // AF is undefined after the logic operations.
    const bool logic = row == 1 || row == 4 || row == 6;
    const std::uint64_t defined = logic ? kStatusFlags & ~CPU_FLAG_AF : kStatusFlags;
    for (unsigned size : {1u, 2u, 4u, 8u}) {
      // Each row takes eight opcodes, the first for bytes and the second for wider operands: SUB
      // is row 5, so 32-bit SUB is 5 * 8 + 1 = 0x29.
      const std::uint8_t opcode = std::uint8_t(row * 8 + (size == 1 ? 0 : 1));
      const auto code = Encode(size, {opcode, 0xC8});  // op rAX, rCX (Eb/Ev, Gb/Gv)
      for (std::uint64_t d : kValues)
        for (std::uint64_t s : kValues)
          for (std::uint64_t cf : {0ULL, 1ULL}) {
            std::uint64_t hostD = d;
            const std::uint64_t hostF = HostRun(ops[row], size, &hostD, s, cf | 2);
            std::uint64_t emuF;
            const std::uint64_t emuD = emu.Run(code, d, s, cf, &emuF);
            SCOPED_TRACE(testing::Message() << ops[row].Name << size * 8 << " d=" << std::hex
                                            << d << " s=" << s << " cf=" << cf);
            EXPECT_EQ(emuD & Mask(size), hostD & Mask(size));
            EXPECT_EQ(emuF & defined, hostF & defined);
            // CMP is left out because it writes no destination, so RAX keeps its upper half.
            if (size == 4 && row != 7) {
              EXPECT_EQ(emuD >> 32, 0u);  // a 32-bit result zero-extends
            }
            // Writes of 8 and 16 bits must leave the rest of RAX as it was.
            if (size < 4) {
              EXPECT_EQ(emuD & ~Mask(size), d & ~Mask(size));
            }
          }
    }
  }
}

TEST(CpuAluHost, ShiftsAndRotatesMatchHost) {
  // ModRM.reg: 0 ROL, 1 ROR, 2 RCL, 3 RCR, 4 SHL, 5 SHR, 7 SAR.
  const struct {
    unsigned Reg;
    THostOp Op;
  } ops[] = {{0, OPS(rol)}, {1, OPS(ror)}, {2, OPS(rcl)}, {3, OPS(rcr)},
             {4, OPS(shl)}, {5, OPS(shr)}, {7, OPS(sar)}};
  // The counts lie around the operand widths and past the processor's count mask, so some wrap to
  // 0 or 1.
  const unsigned counts[] = {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64};
  TEmu emu;
  for (const auto& op : ops) {
    const bool rotate = op.Reg <= 3;
    for (unsigned size : {1u, 2u, 4u, 8u}) {
      // With mod 3 and rm 0 the operand is rAX; SAR, reg 7, gives 0xC0 | 0x38 = 0xF8.
      const auto code = Encode(size, {std::uint8_t(size == 1 ? 0xD2 : 0xD3),
                                      std::uint8_t(0xC0 | (op.Reg << 3))});
      const unsigned bits = size * 8;
      for (unsigned count : counts) {
        // The processor masks the count itself: 33 becomes 1 for operands up to 32 bits but stays
        // 33 for 64-bit ones.
        const unsigned masked = count & (size == 8 ? 0x3F : 0x1F);
        // Shifts by the width or more leave CF undefined on the host.
        if (!rotate && masked >= bits) continue;
        // Rotates change no status flags but CF and OF; shifts also set SF, ZF and PF, and leave
        // AF undefined.
        std::uint64_t defined = rotate ? (CPU_FLAG_CF | CPU_FLAG_OF) : kStatusFlags & ~CPU_FLAG_AF;
        if (masked != 1) defined &= ~CPU_FLAG_OF;  // OF is defined for 1-bit steps only
        for (std::uint64_t d : kValues)
          for (std::uint64_t cf : {0ULL, 1ULL}) {
            std::uint64_t hostD = d;
            const std::uint64_t hostF = HostRun(op.Op, size, &hostD, count, cf | 2);
            std::uint64_t emuF;
            // AF is set on the emulated side alone. It is outside `defined`, so the host
            // comparison is unaffected, and the zero-count check can see whether it survives.
            const std::uint64_t emuD = emu.Run(code, d, count, cf | CPU_FLAG_AF, &emuF);
            SCOPED_TRACE(testing::Message() << op.Op.Name << bits << " d=" << std::hex << d
                                            << " count=" << std::dec << count << " cf=" << cf);
            EXPECT_EQ(emuD & Mask(size), hostD & Mask(size));
            EXPECT_EQ(emuF & defined, hostF & defined);
            // This covers count 0, but also 32 below 64-bit size and 64 at every size.
            if (masked == 0) {
              EXPECT_EQ(emuF, cf | CPU_FLAG_AF | 2);  // nothing changes
            }
          }
      }
    }
  }
}

TEST(CpuAluHost, ImulWithImmediateMatchesHost) {
  TEmu emu;
  // The LL suffix makes the last negation signed, so the value fits the 32-bit element without
  // narrowing.
  const std::int32_t imms[] = {0, 1, -1, 2, 0x40000000, 0x7FFFFFFF, -0x80000000LL};
  for (std::int32_t imm : imms)
    for (std::uint64_t s : kValues) {
      // imul eax, ecx, imm32 on the host.
      std::uint32_t out = std::uint32_t(imm);
      std::uint64_t f;
      // The host uses the two-operand form with the immediate already in the destination;
      // multiplication commutes, so product and overflow are the same.
      asm volatile(
          "add $-128, %%rsp\n\timull %[s], %[o]\n\tpushfq\n\tpop %[f]\n\tsub $-128, %%rsp"
          : [o] "+r"(out), [f] "=&r"(f)
          : [s] "r"(std::uint32_t(s))
          : "cc", "memory");
      const std::uint32_t hostOut = out;
      const std::uint64_t hostF = f;
      std::vector<std::uint8_t> code = {0x69, 0xC1};  // imul eax, ecx, imm32
      // The immediate is stored lowest byte first: 0x40000000 becomes 00 00 00 40.
      for (int i = 0; i < 4; ++i) code.push_back(std::uint8_t(std::uint32_t(imm) >> (8 * i)));
      std::uint64_t emuF;
      const std::uint64_t emuD = emu.Run(code, 0xDEAD, s, 0, &emuF);
      SCOPED_TRACE(testing::Message() << std::hex << "s=" << s << " imm=" << imm);
      // No mask is applied, so this also checks that the upper half of RAX is cleared.
      EXPECT_EQ(emuD, hostOut);
      // IMUL defines only CF and OF among the status flags.
      EXPECT_EQ(emuF & (CPU_FLAG_CF | CPU_FLAG_OF), hostF & (CPU_FLAG_CF | CPU_FLAG_OF));
    }
}

}  // namespace

#endif  // __x86_64__
