// IEEE single and double precision arithmetic of the SSE unit, done in
// integers: rounding by MXCSR.RC, denormals-are-zero and flush-to-zero, the
// x86 rules for NaN operands, and the six exception flags computed exactly.
// The common case, where the answer is provably the same, runs on the
// host's own floating point instead (see cpu_sse_float.cpp; the handlers
// run the instruction itself on the host where they can, see
// cpu_sse_host.h). The host's control bits are never written and its flags
// are put back as they were, so a guest-chosen MXCSR never reaches it, and
// the host's state never leaks into a result.
#pragma once

#include <cstdint>

enum : std::uint32_t {
  CPU_MXCSR_IE = 0x0001,
  CPU_MXCSR_DE = 0x0002,
  CPU_MXCSR_ZE = 0x0004,
  CPU_MXCSR_OE = 0x0008,
  CPU_MXCSR_UE = 0x0010,
  CPU_MXCSR_PE = 0x0020,
  CPU_MXCSR_DAZ = 0x0040,
  CPU_MXCSR_OM = 0x0400,
  CPU_MXCSR_UM = 0x0800,
  CPU_MXCSR_FTZ = 0x8000,
  CPU_MXCSR_FLAGS = 0x003F,
  // The bits MXCSR can hold (the MXCSR mask the processor reports).
  CPU_MXCSR_VALID = 0xFFFF,
};

// One operation's environment: the control bits of MXCSR, and the exception
// flags raised so far (bits 0-5).
struct TSseEnv {
  std::uint32_t Control;
  std::uint32_t Flags;
};

// Single precision on the 32-bit pattern, double precision on the 64-bit
// pattern (std::uint32_t and std::uint64_t).
template <class U> U SseAdd(TSseEnv* env, U a, U b);
template <class U> U SseSub(TSseEnv* env, U a, U b);
template <class U> U SseMul(TSseEnv* env, U a, U b);
template <class U> U SseDiv(TSseEnv* env, U a, U b);
template <class U> U SseSqrt(TSseEnv* env, U a);
// MINPS/MAXPS: a the destination element, b the source element. A NaN in
// either, or an equal pair (+0 and -0 included), gives b.
template <class U> U SseMin(TSseEnv* env, U a, U b);
template <class U> U SseMax(TSseEnv* env, U a, U b);
// CMPPS predicates 0-7 (EQ, LT, LE, UNORD, NEQ, NLT, NLE, ORD): true when the
// predicate holds for a and b (single and double elements).
bool CpuCompareFloat(TSseEnv* env, unsigned predicate, std::uint32_t a, std::uint32_t b);
bool CpuCompareDouble(TSseEnv* env, unsigned predicate, std::uint64_t a, std::uint64_t b);
// COMIS/UCOMIS: 0 less, 1 equal, 2 greater, 3 unordered; `signalQuiet` makes a
// quiet NaN invalid too (COMIS).
template <class U> unsigned SseOrder(TSseEnv* env, U a, U b, bool signalQuiet);
// Integer to floating point, rounded by MXCSR.RC.
template <class U> U SseFromInt(TSseEnv* env, std::int64_t v);
// Floating point to a 32- or 64-bit integer: rounded by MXCSR.RC, or toward
// zero; a NaN or a value out of range gives the integer indefinite value.
template <class U> std::int64_t SseToInt(TSseEnv* env, U a, bool is64, bool truncate);
std::uint64_t SseFloatToDouble(TSseEnv* env, std::uint32_t a);
std::uint32_t SseDoubleToFloat(TSseEnv* env, std::uint64_t a);
// The value sig * 2^(exp - 62), sig in [2^62, 2^63) with a sticky bit 0,
// rounded to double precision by the environment.
std::uint64_t SseRoundToDouble(TSseEnv* env, bool sign, int exp, std::uint64_t sig);
// RCPPS and RSQRTPS: the quotient and root correctly rounded to nearest (the
// processor's own answers are approximations that differ by vendor), with
// denormal operands read as zero and tiny results flushed to zero; no flags.
std::uint32_t SseReciprocal(std::uint32_t a);
std::uint32_t SseReciprocalSqrt(std::uint32_t a);
