// The C run time's math functions, computed by the host math library
// (rtmath) and delivered where the guest's calling convention expects them:
// a 64-bit guest passes doubles and floats in XMM0 and XMM1 and gets the
// result in XMM0; a 32-bit guest passes a double in two stack slots (low
// half first) and gets the result on the x87 stack. The _CI forms take
// their argument from ST(0), as the compiler's intrinsic calls do, and
// replace it with the result. div answers a div_t in EDX:EAX (32-bit) or
// RAX (64-bit).
#include <cstdint>
#include <cstring>

#include "api/api_frame.h"
#include "api/api_status.h"
#include "cpu/x87_state.h"
#include "machine/memory/guest_memory.h"
#include "runtime/rt_math.h"

namespace {

// What _hypot leaves in RAX (the x87 control word the C run time sets).
constexpr std::uint64_t kHypotRax = 0x137F;

// The double argument at position `n` (its slots start at slot `slot` in a
// 32-bit guest).
double DoubleArgument(const TCpuContext* cpu, const std::uint64_t* a, unsigned n, unsigned slot) {
  if (ApiIs64(cpu)) return cpu->Xmm[n].Dbl[0];
  return CpuBitsDouble((a[slot] & 0xFFFFFFFFu) | (a[slot + 1] & 0xFFFFFFFFu) << 32);
}

TCpuStatus AnswerDouble(TCpuContext* cpu, double value, std::uint64_t rax = 0) {
  if (ApiIs64(cpu))
    cpu->Xmm[0].Dbl[0] = value;
  else
    CpuPushFpu(cpu, CpuDoubleBits(value));
  cpu->Gpr[CPU_RAX] = rax;
  return CPU_DONE;
}

TCpuStatus AnswerFloat(TCpuContext* cpu, float value) {
  if (ApiIs64(cpu))
    cpu->Xmm[0].F[0] = value;
  else
    CpuPushFpu(cpu, CpuDoubleBits(double(value)));
  cpu->Gpr[CPU_RAX] = 0;
  return CPU_DONE;
}

// A function of one double argument.
template <double (*F)(double)>
TCpuStatus OfDouble(TCpuContext* cpu, const std::uint64_t* a) {
  return AnswerDouble(cpu, F(DoubleArgument(cpu, a, 0, 0)));
}

// A function of one float argument (XMM0; the float forms exist in 64-bit
// guests only).
template <float (*F)(float)>
TCpuStatus OfFloat(TCpuContext* cpu, const std::uint64_t*) {
  return AnswerFloat(cpu, F(cpu->Xmm[0].F[0]));
}

// An x87 intrinsic: ST(0) is taken off (an empty register reads as the
// real indefinite with the stack fault flags) and the result takes its
// place.
template <double (*F)(double)>
TCpuStatus OfTop(TCpuContext* cpu, const std::uint64_t*) {
  double x = 0;
  CpuPopFpu(cpu, &x);
  return AnswerDouble(cpu, F(x));
}

// The out-pointer after a double: slot 2 of a 32-bit guest, slot 1 of a
// 64-bit one. The result registers are set before the out-value goes out,
// so a fault there reaches the guest with them in place.
std::uint64_t PointerAfterDouble(const TCpuContext* cpu, const std::uint64_t* a) {
  return ApiPointerArgument(cpu, ApiIs64(cpu) ? a[1] : a[2]);
}

double Cos(double x) { return rtmath::cos(x); }
double Sin(double x) { return rtmath::sin(x); }
double Tan(double x) { return rtmath::tan(x); }
double Ceil(double x) { return rtmath::ceil(x); }

}  // namespace

TCpuStatus Api_cos(TCpuContext* cpu, std::uint64_t* a) { return OfDouble<Cos>(cpu, a); }
TCpuStatus Api_sin(TCpuContext* cpu, std::uint64_t* a) { return OfDouble<Sin>(cpu, a); }
TCpuStatus Api_tan(TCpuContext* cpu, std::uint64_t* a) { return OfDouble<Tan>(cpu, a); }
TCpuStatus Api_ceil(TCpuContext* cpu, std::uint64_t* a) { return OfDouble<Ceil>(cpu, a); }
TCpuStatus Api_cosh(TCpuContext* cpu, std::uint64_t* a) { return OfDouble<rtmath::cosh>(cpu, a); }
TCpuStatus Api_sinh(TCpuContext* cpu, std::uint64_t* a) { return OfDouble<rtmath::sinh>(cpu, a); }
TCpuStatus Api_tanh(TCpuContext* cpu, std::uint64_t* a) { return OfDouble<rtmath::tanh>(cpu, a); }

TCpuStatus Api__CIcos(TCpuContext* cpu, std::uint64_t* a) { return OfTop<Cos>(cpu, a); }
TCpuStatus Api__CIsin(TCpuContext* cpu, std::uint64_t* a) { return OfTop<Sin>(cpu, a); }
TCpuStatus Api__CItan(TCpuContext* cpu, std::uint64_t* a) { return OfTop<Tan>(cpu, a); }
TCpuStatus Api__CIcosh(TCpuContext* cpu, std::uint64_t* a) { return OfTop<rtmath::cosh>(cpu, a); }
TCpuStatus Api__CIsinh(TCpuContext* cpu, std::uint64_t* a) { return OfTop<rtmath::sinh>(cpu, a); }
TCpuStatus Api__CItanh(TCpuContext* cpu, std::uint64_t* a) { return OfTop<rtmath::tanh>(cpu, a); }

TCpuStatus Api_cosf(TCpuContext* cpu, std::uint64_t* a) { return OfFloat<rtmath::cosf>(cpu, a); }
TCpuStatus Api_coshf(TCpuContext* cpu, std::uint64_t* a) { return OfFloat<rtmath::coshf>(cpu, a); }
TCpuStatus Api_sinf(TCpuContext* cpu, std::uint64_t* a) { return OfFloat<rtmath::sinf>(cpu, a); }
TCpuStatus Api_sinhf(TCpuContext* cpu, std::uint64_t* a) { return OfFloat<rtmath::sinhf>(cpu, a); }
TCpuStatus Api_tanf(TCpuContext* cpu, std::uint64_t* a) { return OfFloat<rtmath::tanf>(cpu, a); }

// modff (x in XMM0, pointer): the fraction; the float integral part
// written through the pointer.
TCpuStatus Api_modff(TCpuContext* cpu, std::uint64_t* a) {
  float integral = 0;
  AnswerFloat(cpu, rtmath::modff(cpu->Xmm[0].F[0], &integral));
  std::uint32_t bits = 0;
  std::memcpy(&bits, &integral, 4);
  return ApiWriteGuestValue(cpu, ApiPointerArgument(cpu, a[1]), bits, 4);
}

// modf (x, pointer): the fraction; the double integral part written
// through the pointer.
TCpuStatus Api_modf(TCpuContext* cpu, std::uint64_t* a) {
  double integral = 0;
  AnswerDouble(cpu, rtmath::modf(DoubleArgument(cpu, a, 0, 0), &integral));
  return ApiWriteGuestValue(cpu, PointerAfterDouble(cpu, a), CpuDoubleBits(integral), 8);
}

// frexp (x, pointer): the mantissa; the exponent (int) written through the
// pointer.
TCpuStatus Api_frexp(TCpuContext* cpu, std::uint64_t* a) {
  int exponent = 0;
  AnswerDouble(cpu, rtmath::frexp(DoubleArgument(cpu, a, 0, 0), &exponent));
  return ApiWriteGuestValue(cpu, PointerAfterDouble(cpu, a), std::uint32_t(exponent), 4);
}

// ldexp (x, exponent).
TCpuStatus Api_ldexp(TCpuContext* cpu, std::uint64_t* a) {
  const auto exponent = std::int32_t(std::uint32_t(ApiIs64(cpu) ? a[1] : a[2]));
  return AnswerDouble(cpu, rtmath::ldexp(DoubleArgument(cpu, a, 0, 0), exponent));
}

// _hypot (x, y).
TCpuStatus Api__hypot(TCpuContext* cpu, std::uint64_t* a) {
  return AnswerDouble(cpu, rtmath::_hypot(DoubleArgument(cpu, a, 0, 0), DoubleArgument(cpu, a, 1, 2)),
                      kHypotRax);
}

// div (numerator, divisor): the truncating quotient and the remainder; a
// division the processor would refuse raises its divide error in the
// guest.
TCpuStatus Api_div(TCpuContext* cpu, std::uint64_t* a) {
  const auto numerator = std::int32_t(std::uint32_t(a[0]));
  const auto divisor = std::int32_t(std::uint32_t(a[1]));
  if (divisor == 0 || (numerator == INT32_MIN && divisor == -1)) return ApiGuestFault(cpu, CPU_FAULT_DE);
  const rtmath::TDivResult r = rtmath::div(numerator, divisor);
  const std::uint64_t quotient = std::uint32_t(r.quot), remainder = std::uint32_t(r.rem);
  if (ApiIs64(cpu)) return ApiAnswer(cpu, quotient | remainder << 32);
  cpu->Gpr[CPU_RDX] = remainder;
  return ApiAnswer(cpu, quotient);
}
