// The C run time's math functions through msvcrt's stubs in both
// bitnesses, against the host math library: a 64-bit guest passes and gets
// doubles in XMM registers, a 32-bit guest passes them in two stack slots
// and gets the result on the x87 stack. The results are the host library's
// bit for bit (the handlers compute with it and every transfer is exact).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "api/tests/api_call_fixture.h"
#include "cpu/x87_state.h"

namespace {


std::uint64_t Bits(double d) { return CpuDoubleBits(d); }

struct TMath {
  explicit TMath(bool is64) : F(is64) {}

  // Arguments of a double followed by `rest` (32-bit: its two slots).
  std::vector<std::uint64_t> WithDouble(double x, std::vector<std::uint64_t> rest, unsigned xmm = 0) {
    std::vector<std::uint64_t> args;
    if (F.Is64) {
      F.Cpu->Xmm[xmm].Dbl[0] = x;
      args.push_back(0);
    } else {
      args = {Bits(x) & 0xFFFFFFFFu, Bits(x) >> 32};
    }
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
  }
  // The double result of the call.
  double Result(const TApiCallResult& r) {
    EXPECT_TRUE(r.Returned);
    if (F.Is64) return F.Cpu->Xmm[0].Dbl[0];
    double x = 0;
    CpuPopFpu(F.Cpu, &x);
    return x;
  }
  double Of(const std::string& name, double x) {
    return Result(F.Call("msvcrt!" + name, WithDouble(x, {})));
  }

  TApiCallFixture F;
};

const double kInputs[] = {0.0, -0.0, 0.5, -1.25, 3.0, 1e-300, 100.75, -710.5, 1e22};

TEST(CrtMathHandlers, OneArgumentFunctionsAreTheHostLibrarysBitForBit) {
  struct TFunction {
    const char* Name;
    double (*Host)(double);
  };
  const TFunction kFunctions[] = {
      {"cos", [](double x) { return std::cos(x); }},   {"sin", [](double x) { return std::sin(x); }},
      {"tan", [](double x) { return std::tan(x); }},   {"ceil", [](double x) { return std::ceil(x); }},
      {"cosh", [](double x) { return std::cosh(x); }}, {"sinh", [](double x) { return std::sinh(x); }},
      {"tanh", [](double x) { return std::tanh(x); }},
  };
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TMath m(is64);
    for (const TFunction& fn : kFunctions)
      for (double x : kInputs)
        EXPECT_EQ(Bits(m.Of(fn.Name, x)), Bits(fn.Host(x))) << fn.Name << "(" << x << ")";
  }
}

// The _CI forms take ST(0) and leave the result in its place.
TEST(CrtMathHandlers, IntrinsicFormsWorkOnTheTopOfTheX87Stack) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TMath m(is64);
    if (is64) continue;  // the _CI forms are 32-bit exports
    struct TIntrinsic {
      const char* Name;
      double (*Host)(double);
    };
    const TIntrinsic kIntrinsics[] = {
        {"_CIcos", [](double x) { return std::cos(x); }},   {"_CIsin", [](double x) { return std::sin(x); }},
        {"_CItan", [](double x) { return std::tan(x); }},   {"_CIcosh", [](double x) { return std::cosh(x); }},
        {"_CIsinh", [](double x) { return std::sinh(x); }}, {"_CItanh", [](double x) { return std::tanh(x); }},
    };
    for (const TIntrinsic& fn : kIntrinsics)
      for (double x : {0.75, -2.5, 40.0}) {
        // A value below the argument shows the stack kept its depth.
        CpuPushFpu(m.F.Cpu, Bits(123.0));
        CpuPushFpu(m.F.Cpu, Bits(x));
        ASSERT_TRUE(m.F.Call(std::string("msvcrt!") + fn.Name, {}).Returned) << fn.Name;
        double out = 0, below = 0;
        CpuPopFpu(m.F.Cpu, &out);
        CpuPopFpu(m.F.Cpu, &below);
        EXPECT_EQ(Bits(out), Bits(fn.Host(x))) << fn.Name << "(" << x << ")";
        EXPECT_EQ(below, 123.0) << fn.Name;
      }
  }
}

TEST(CrtMathHandlers, FloatFormsOf64BitGuests) {
  TMath m(true);
  struct TFunction {
    const char* Name;
    float (*Host)(float);
  };
  const TFunction kFunctions[] = {
      {"cosf", [](float x) { return std::cos(x); }},   {"sinf", [](float x) { return std::sin(x); }},
      {"tanf", [](float x) { return std::tan(x); }},   {"coshf", [](float x) { return std::cosh(x); }},
      {"sinhf", [](float x) { return std::sinh(x); }},
  };
  for (const TFunction& fn : kFunctions)
    for (float x : {0.0f, 0.5f, -1.25f, 3.0f, 20.5f}) {
      m.F.Cpu->Xmm[0].F[0] = x;
      ASSERT_TRUE(m.F.Call(std::string("msvcrt!") + fn.Name, {0}).Returned);
      EXPECT_EQ(m.F.Cpu->Xmm[0].F[0], fn.Host(x)) << fn.Name << "(" << x << ")";
    }
  const std::uint64_t cell = m.F.Allocate(0x1000);
  m.F.Cpu->Xmm[0].F[0] = -7.75f;
  ASSERT_TRUE(m.F.Call("msvcrt!modff", {0, cell}).Returned);
  EXPECT_EQ(m.F.Cpu->Xmm[0].F[0], -0.75f);
  float integral = 0;
  const std::uint32_t bits = std::uint32_t(m.F.PeekLe(cell, 4));
  std::memcpy(&integral, &bits, 4);
  EXPECT_EQ(integral, -7.0f);
}

// frexp and modf write their out-values; ldexp, _hypot and div.
TEST(CrtMathHandlers, OutValuesAndTwoArgumentFunctions) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TMath m(is64);
    const std::uint64_t cell = m.F.Allocate(0x1000);
    for (double x : {0.0, 1.0, -12.375, 1e-310, 6.02e23}) {
      SCOPED_TRACE(x);
      m.F.PokeLe(cell, 0xCCCCCCCCCCCCCCCCULL, 8);
      int exponent = 0;
      const double mantissa = std::frexp(x, &exponent);
      EXPECT_EQ(Bits(m.Result(m.F.Call("msvcrt!frexp", m.WithDouble(x, {cell})))), Bits(mantissa));
      EXPECT_EQ(m.F.PeekLe(cell, 4), std::uint32_t(exponent));

      double integral = 0;
      const double fraction = std::modf(x, &integral);
      EXPECT_EQ(Bits(m.Result(m.F.Call("msvcrt!modf", m.WithDouble(x, {cell})))), Bits(fraction));
      EXPECT_EQ(m.F.PeekLe(cell, 8), Bits(integral));

      for (int e : {0, 3, -1074, 2000}) {
        EXPECT_EQ(Bits(m.Result(m.F.Call("msvcrt!ldexp", m.WithDouble(x, {std::uint32_t(e)})))),
                  Bits(std::ldexp(x, e)))
            << e;
      }
    }
    for (auto [x, y] : {std::pair{3.0, 4.0}, {1e200, 1e200}, {-5.5, 0.0}}) {
      std::vector<std::uint64_t> args;
      if (is64) {
        m.F.Cpu->Xmm[0].Dbl[0] = x;
        m.F.Cpu->Xmm[1].Dbl[0] = y;
        args = {0, 0};
      } else {
        args = {Bits(x) & 0xFFFFFFFFu, Bits(x) >> 32, Bits(y) & 0xFFFFFFFFu, Bits(y) >> 32};
      }
      EXPECT_EQ(Bits(m.Result(m.F.Call("msvcrt!_hypot", args))), Bits(std::hypot(x, y)));
    }
    for (auto [n, d] : {std::pair{17, 5}, {-17, 5}, {17, -5}, {-2147483647 - 1, 3}}) {
      const TApiCallResult r = m.F.Call("msvcrt!div", {std::uint32_t(n), std::uint32_t(d)});
      ASSERT_TRUE(r.Returned);
      const std::uint32_t quotient = std::uint32_t(r.Rax);
      const std::uint32_t remainder =
          is64 ? std::uint32_t(r.Rax >> 32) : std::uint32_t(m.F.Cpu->Gpr[CPU_RDX]);
      EXPECT_EQ(std::int32_t(quotient), n / d) << n << "/" << d;
      EXPECT_EQ(std::int32_t(remainder), n % d) << n << "%" << d;
    }
    // A division the processor refuses is the guest's divide error.
    EXPECT_FALSE(m.F.Call("msvcrt!div", {1, 0}).Returned);
  }
}

}  // namespace
