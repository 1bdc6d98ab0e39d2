// Guest code for the compiled-code test: freestanding functions the host
// compiler builds with -O2 -msse2 -mssse3 (options set for this file alone
// in the build), run natively and in the emulator on the same memory. No
// calls, no thread-local data, no stack protector: the emulator runs them
// with nothing but the code and the buffers they are given.
#include "cpu/tests/guest_sse_code.h"

#include <emmintrin.h>
#include <tmmintrin.h>

extern "C" {

// Vectorised byte copy (movdqu loads and stores).
__attribute__((noinline)) void GuestCopy(unsigned char* dst, const unsigned char* src,
                                         unsigned long n) {
  for (unsigned long i = 0; i < n; ++i) dst[i] = src[i];
}

// Vectorised sum of 32-bit integers (paddd, shuffles for the reduction).
__attribute__((noinline)) int GuestSum(const int* a, unsigned long n) {
  int s = 0;
  for (unsigned long i = 0; i < n; ++i) s += a[i];
  return s;
}

// Byte search 16 bytes at a time (pcmpeqb, pmovmskb).
__attribute__((noinline)) long GuestFindByte(const unsigned char* p, unsigned long n,
                                             unsigned char c) {
  const __m128i needle = _mm_set1_epi8(static_cast<char>(c));
  unsigned long i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(v, needle));
    if (mask) return static_cast<long>(i + __builtin_ctz(static_cast<unsigned>(mask)));
  }
  for (; i < n; ++i)
    if (p[i] == c) return static_cast<long>(i);
  return -1;
}

// Byte reversal of 16-byte blocks (pshufb).
__attribute__((noinline)) void GuestReverseBlocks(unsigned char* dst, const unsigned char* src,
                                                  unsigned long blocks) {
  const __m128i order = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  for (unsigned long b = 0; b < blocks; ++b) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * b), _mm_shuffle_epi8(v, order));
  }
}

// ASCII upper case, vectorised by the compiler (compares, masks, subtracts).
__attribute__((noinline)) void GuestUpper(unsigned char* s, unsigned long n) {
  for (unsigned long i = 0; i < n; ++i)
    s[i] = static_cast<unsigned char>(s[i] - ((s[i] >= 'a' && s[i] <= 'z') ? 32 : 0));
}

// Integer mixing: saturating adds, packs, unpacks, multiply-add, sums of
// absolute differences, alignment, horizontal adds, absolute values, signs.
__attribute__((noinline)) void GuestMix(unsigned char* out, const unsigned char* a,
                                        const unsigned char* b, unsigned long blocks) {
  for (unsigned long k = 0; k < blocks; ++k) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 16 * k));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16 * k));
    __m128i r = _mm_adds_epu8(x, y);
    r = _mm_xor_si128(r, _mm_subs_epi8(x, y));
    const __m128i lo = _mm_unpacklo_epi8(x, _mm_setzero_si128());
    const __m128i hi = _mm_unpackhi_epi8(y, _mm_setzero_si128());
    r = _mm_add_epi8(r, _mm_packus_epi16(_mm_mullo_epi16(lo, hi), _mm_srai_epi16(lo, 3)));
    r = _mm_add_epi32(r, _mm_madd_epi16(lo, hi));
    r = _mm_add_epi64(r, _mm_sad_epu8(x, y));
    r = _mm_xor_si128(r, _mm_alignr_epi8(x, y, 5));
    r = _mm_add_epi32(r, _mm_hadd_epi32(lo, hi));
    r = _mm_add_epi16(r, _mm_abs_epi16(_mm_sub_epi16(lo, hi)));
    r = _mm_xor_si128(r, _mm_sign_epi8(x, y));
    r = _mm_add_epi16(r, _mm_mulhi_epi16(lo, hi));
    r = _mm_xor_si128(r, _mm_shuffle_epi32(r, 0x1B));
    r = _mm_add_epi8(r, _mm_avg_epu8(x, y));
    r = _mm_xor_si128(r, _mm_srli_si128(r, 3));
    r = _mm_add_epi16(r, _mm_shufflelo_epi16(_mm_max_epi16(lo, hi), 0x4E));
    r = _mm_xor_si128(r, _mm_cmpgt_epi16(lo, hi));
    r = _mm_add_epi64(r, _mm_mul_epu32(lo, hi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * k), r);
  }
}

// Doubles: a dot product (mulsd, addsd) and a scaled copy.
__attribute__((noinline)) double GuestDot(const double* a, const double* b, unsigned long n) {
  double s = 0;
  for (unsigned long i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

__attribute__((noinline)) void GuestScale(double* out, const double* a, unsigned long n, double k) {
  for (unsigned long i = 0; i < n; ++i) out[i] = a[i] * k + 0.5;
}

// Conversions between doubles and integers: truncating, rounding (the
// current rounding mode), and back.
__attribute__((noinline)) long GuestConvert(const double* a, double* out, unsigned long n) {
  long s = 0;
  for (unsigned long i = 0; i < n; ++i) {
    const long t = static_cast<long>(a[i]);
    const long r = __builtin_lrint(a[i]);
    out[i] = static_cast<double>(t) - static_cast<double>(static_cast<int>(r)) / 3.0;
    s += t ^ r;
  }
  return s;
}

// Single precision: square roots, quotients, minimum and maximum, and the
// conversions between float and double.
__attribute__((noinline)) float GuestFloats(const float* a, unsigned long n, double* wide) {
  float lo = a[0], hi = a[0], acc = 0;
  for (unsigned long i = 0; i < n; ++i) {
    lo = a[i] < lo ? a[i] : lo;
    hi = a[i] > hi ? a[i] : hi;
    acc += __builtin_sqrtf(a[i] * a[i] + 1.0f) / (a[i] + 3.0f);
    wide[i] = static_cast<double>(a[i]) * 1.5;
  }
  return acc + lo * hi;
}

}  // extern "C"
