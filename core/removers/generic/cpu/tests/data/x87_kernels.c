/* Freestanding floating-point code compiled to x87 instructions
 * (-mfpmath=387, SSE off) and linked into one flat image whose first byte
 * is x87_entry. The CPU tests run the image natively and on the emulator
 * and compare the results. No library, no globals: every helper is inlined
 * and the job record is the only memory touched besides the stack.
 *
 * The record has the same layout in 32- and 64-bit code: doubles first,
 * then 64-bit integers, then 32-bit integers, then bytes. */
#define INL static inline __attribute__((always_inline))

typedef long long i64;
typedef int i32;

struct job {
  double in[16];
  double out[64];
  i64 iout[64];
  i32 which;
  i32 count;
  char text[256];
};

INL void set_cw(unsigned short cw) { __asm__ volatile("fldcw %0" : : "m"(cw)); }
INL unsigned short get_cw(void) {
  unsigned short cw;
  __asm__ volatile("fnstcw %0" : "=m"(cw));
  return cw;
}

/* Round to integer under the current rounding mode (FISTP), FRNDINT and
 * FSQRT. Macros: a function returning a double needs SSE registers in the
 * 64-bit calling convention, even when inlined. */
#define RINT64(x) __extension__({ i64 r_; double x_ = (x); __asm__ volatile("fistpll %0" : "=m"(r_) : "t"(x_) : "st"); r_; })
#define RINT32(x) __extension__({ i32 r_; double x_ = (x); __asm__ volatile("fistpl %0" : "=m"(r_) : "t"(x_) : "st"); r_; })
#define FRNDINT(x) __extension__({ double x_ = (x); __asm__("frndint" : "+t"(x_)); x_; })
#define FSQRT(x) __extension__({ double x_ = (x); __asm__("fsqrt" : "+t"(x_)); x_; })

/* Series and recurrences: sums of reciprocals, a Taylor exponential, a
 * polynomial by Horner's rule, Newton's square root. */
INL void series(struct job* j) {
  double s = 0;
  for (int k = 1; k <= 2000; ++k) s += 1.0 / ((double)k * (double)k);
  j->out[0] = s;
  for (int t = 0; t < 6; ++t) {
    const double x = j->in[t];
    double term = 1, e = 1;
    for (int k = 1; k < 40; ++k) {
      term = term * x / k;
      e += term;
    }
    j->out[1 + t] = e;
  }
  double p = 0;
  static const double c[8] = {1.5, -2.25, 0.125, 7.0, -0.0625, 3.0, 1.0e-3, -4.5};
  for (int t = 0; t < 6; ++t) {
    p = 0;
    for (int k = 0; k < 8; ++k) p = p * j->in[t] + c[k];
    j->out[8 + t] = p;
  }
  for (int t = 0; t < 6; ++t) {
    const double a = j->in[t] < 0 ? -j->in[t] : j->in[t];
    double r = a > 1 ? a : 1;
    for (int k = 0; k < 60; ++k) r = 0.5 * (r + a / r);
    j->out[16 + t] = r;
    j->out[24 + t] = FSQRT(a);
  }
  double pi4 = 0;
  for (int k = 0; k < 5000; ++k) pi4 += (k & 1 ? -1.0 : 1.0) / (2 * k + 1);
  j->out[30] = pi4 * 4;
}

/* Decimal text of doubles: sign, integer digits through 64-bit integer
 * conversions (truncating: FNSTCW/FLDCW/FISTP or FISTTP), fraction digits
 * by repeated multiplication. */
INL char* put_double(char* p, char* end, const double* pv) {
  double v = *pv;
  if (p >= end - 40) return p;
  if (v < 0) {
    *p++ = '-';
    v = -v;
  }
  i64 ip = (i64)v;
  double frac = v - (double)ip;
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = (char)('0' + ip % 10);
    ip /= 10;
  } while (ip && n < 20);
  while (n) *p++ = tmp[--n];
  *p++ = '.';
  for (int k = 0; k < 12; ++k) {
    frac *= 10;
    const int d = (int)frac;
    *p++ = (char)('0' + d);
    frac -= d;
  }
  *p++ = ' ';
  return p;
}

INL void decimal(struct job* j) {
  char* p = j->text;
  char* end = j->text + sizeof j->text;
  for (int t = 0; t < 8; ++t) {
    const double v = j->in[t] * 1000.25 + t / 3.0;
    p = put_double(p, end, &v);
  }
  *p = 0;
}

/* Integer and float conversions under each rounding mode. */
INL void rounding(struct job* j) {
  const unsigned short saved = get_cw();
  int o = 0;
  for (int mode = 0; mode < 4; ++mode) {
    set_cw((unsigned short)((saved & ~0x0C00) | (mode << 10)));
    for (int t = 0; t < 8; ++t) {
      const double x = j->in[t] * 2.5 + 0.5;
      j->iout[o] = RINT64(x);
      j->iout[o + 1] = RINT32(x / 3);
      j->out[o / 2] = FRNDINT(x * 1.25);
      o += 2;
    }
  }
  set_cw(saved);
  for (int t = 0; t < 8; ++t) {
    const i64 v = j->iout[t] * 1000003 + t;
    j->out[40 + t] = (double)v / 7;
    const float f = (float)(j->in[t] / 3);
    j->out[48 + t] = (double)f * 3;
  }
}

/* Compares and selects: a sort by FCOMI/FUCOMI with conditional moves,
 * minimum, maximum and a count of values in a range. */
INL void compare(struct job* j) {
  double a[16];
  const int n = 16;
  for (int t = 0; t < n; ++t) a[t] = j->in[t];
  for (int x = 0; x < n; ++x)
    for (int y = 0; y + 1 < n - x; ++y) {
      const double lo = a[y] < a[y + 1] ? a[y] : a[y + 1];
      const double hi = a[y] < a[y + 1] ? a[y + 1] : a[y];
      a[y] = lo;
      a[y + 1] = hi;
    }
  for (int t = 0; t < n; ++t) j->out[t] = a[t];
  int inside = 0;
  for (int t = 0; t < n; ++t) inside += (j->in[t] >= -1.0 && j->in[t] <= 100.0);
  j->iout[0] = inside;
  double m = 0;
  for (int t = 0; t < n; ++t) m += j->in[t] > 0 ? j->in[t] : -j->in[t];
  j->out[20] = m;
}

__attribute__((section(".text.entry"), used)) void x87_entry(struct job* j) {
  const unsigned short saved = get_cw();
  set_cw((unsigned short)((saved & ~0x0F00) | 0x0200));  /* double precision, nearest */
  switch (j->which) {
    case 0: series(j); break;
    case 1: decimal(j); break;
    case 2: rounding(j); break;
    default: compare(j); break;
  }
  set_cw(saved);
}
