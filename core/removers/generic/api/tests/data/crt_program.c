/* A guest program started by the C run time's normal start-up that uses
   msvcrt the way programs do: it formats numbers and strings, writes a file
   with stdio and low-level calls and reads it back, allocates and grows
   blocks, calls math functions, rand and errno, and makes BSTRs. What it saw goes into
   its ".rslt" section (the file's bytes among it); built with -DPROBE it
   also writes that record to standard output in hexadecimal (the run under
   Wine) and removes its file. It ends through msvcrt's exit. */
#include <stddef.h>
#include <stdint.h>

#ifdef __x86_64__
#define WINAPI
#else
#define WINAPI __attribute__((stdcall))
#endif
#define CDECL __attribute__((cdecl))
#define IMPORT __declspec(dllimport)
typedef uint32_t DWORD;
typedef uint16_t WCHAR;
typedef void* HANDLE;
typedef struct FILE FILE;

IMPORT int WINAPI WriteFile(HANDLE, const void*, DWORD, DWORD*, void*);
IMPORT HANDLE WINAPI GetStdHandle(DWORD);

IMPORT int CDECL sprintf(char*, const char*, ...);
IMPORT int CDECL _snprintf(char*, size_t, const char*, ...);
IMPORT int CDECL swprintf(WCHAR*, const WCHAR*, ...);
IMPORT FILE* CDECL fopen(const char*, const char*);
IMPORT int CDECL fclose(FILE*);
IMPORT size_t CDECL fwrite(const void*, size_t, size_t, FILE*);
IMPORT size_t CDECL fread(void*, size_t, size_t, FILE*);
IMPORT int CDECL fprintf(FILE*, const char*, ...);
IMPORT int CDECL fputs(const char*, FILE*);
IMPORT int CDECL fseek(FILE*, long, int);
IMPORT long CDECL ftell(FILE*);
IMPORT char* CDECL fgets(char*, int, FILE*);
IMPORT int CDECL _open(const char*, int, ...);
IMPORT int CDECL _write(int, const void*, unsigned);
IMPORT int CDECL _close(int);
IMPORT int CDECL _unlink(const char*);
IMPORT void* CDECL malloc(size_t);
IMPORT void* CDECL calloc(size_t, size_t);
IMPORT void* CDECL realloc(void*, size_t);
IMPORT void CDECL free(void*);
IMPORT double CDECL cos(double);
IMPORT double CDECL frexp(double, int*);
IMPORT double CDECL modf(double, double*);
IMPORT double CDECL ldexp(double, int);
IMPORT double CDECL _hypot(double, double);
IMPORT int CDECL rand(void);
IMPORT void CDECL srand(unsigned);
IMPORT int* CDECL _errno(void);
IMPORT void CDECL exit(int);
IMPORT WCHAR* WINAPI SysAllocString(const WCHAR*);
IMPORT WCHAR* WINAPI SysAllocStringLen(const WCHAR*, unsigned);
IMPORT unsigned WINAPI SysStringLen(WCHAR*);
IMPORT void WINAPI SysFreeString(WCHAR*);

enum {
  kSprintf, kCut, kExact, kWide, kWideText,
  kFwrite, kFprintf, kFputsOk, kFcloseW, kLowOpen, kLowWrite, kLowClose,
  kSize, kFread, kFgetsLength, kFcloseR,
  kBlockKept, kCallocOverflow, kCallocZero,
  kCosLow, kCosHigh, kFrexpExponent, kFrexpMantissa, kModfWhole, kModfPart, kLdexp, kHypot,
  kRand1, kRand2, kRandSeeded, kErrnoSticks,
  kBstrLength, kBstrCounted, kBstrZeroKept,
  kBytes, /* the file's first 96 bytes follow */
  kFields = kBytes + 24
};

#define FILE_NAME "C:\\purgix_crt_program.txt"

__attribute__((section(".rslt"), used)) volatile DWORD results[kFields] = {0};

#ifdef PROBE
#include "probe_report.h"
#endif

static DWORD Bits(double d, int high) {
  union { double d; uint64_t u; } v;
  v.d = d;
  return high ? (DWORD)(v.u >> 32) : (DWORD)v.u;
}

static void Formatting(void) {
  char text[64];
  results[kSprintf] = (DWORD)sprintf(text, "n=%d s=%s x=%08X", -42, "abc", 0xBEEFu);
  char small[8];
  results[kCut] = (DWORD)_snprintf(small, sizeof small, "%s", "0123456789");
  results[kExact] = (DWORD)_snprintf(small, sizeof small, "%d", 1234567);
  static const WCHAR format[] = {'%', 'd', '/', '%', 's', 0};
  static const WCHAR word[] = {'w', 'i', 'd', 'e', 0};
  WCHAR wide[32];
  results[kWide] = (DWORD)swprintf(wide, format, 77, word);
  results[kWideText] = (DWORD)wide[0] | (DWORD)wide[3] << 16;
}

static void Files(void) {
  FILE* f = fopen(FILE_NAME, "wb");
  if (f) {
    static const char head[] = "stdio head|";
    results[kFwrite] = (DWORD)fwrite(head, 1, sizeof head - 1, f);
    results[kFprintf] = (DWORD)fprintf(f, "%u-%s-%x|", 2024u, "text", 0xABCu);
    results[kFputsOk] = fputs("line one\nline two\n", f) >= 0;
    results[kFcloseW] = (DWORD)fclose(f);
  }
  /* _O_WRONLY | _O_APPEND: the write goes to the end. */
  const int fd = _open(FILE_NAME, 0x1 | 0x8);
  results[kLowOpen] = fd >= 0;
  if (fd >= 0) {
    results[kLowWrite] = (DWORD)_write(fd, "appended", 8);
    results[kLowClose] = (DWORD)_close(fd);
  }
  f = fopen(FILE_NAME, "rb");
  if (f) {
    fseek(f, 0, 2);
    results[kSize] = (DWORD)ftell(f);
    fseek(f, 0, 0);
    char bytes[96] = {0};
    results[kFread] = (DWORD)fread(bytes, 1, sizeof bytes, f);
    for (unsigned i = 0; i < sizeof bytes; ++i)
      results[kBytes + i / 4] |= (DWORD)(unsigned char)bytes[i] << (8 * (i % 4));
    fseek(f, 0, 0);
    char line[64];
    unsigned length = 0;
    if (fgets(line, sizeof line, f))
      while (line[length]) ++length;
    results[kFgetsLength] = length;
    results[kFcloseR] = (DWORD)fclose(f);
  }
}

static void Heap(void) {
  char* p = malloc(16);
  if (p) {
    for (int i = 0; i < 16; ++i) p[i] = (char)(i * 3 + 1);
    p = realloc(p, 5000);
    DWORD kept = p != 0;
    for (int i = 0; p && i < 16; ++i) kept &= p[i] == (char)(i * 3 + 1);
    results[kBlockKept] = kept;
    free(p);
  }
  results[kCallocOverflow] = calloc((size_t)-1 / 2 + 2, 2) == 0;
  unsigned char* z = calloc(10, 10);
  DWORD zero = z != 0;
  for (int i = 0; z && i < 100; ++i) zero &= z[i] == 0;
  results[kCallocZero] = zero;
  free(z);
}

static void Math(void) {
  volatile double half = 0.5;
  const double c = cos(half);
  results[kCosLow] = Bits(c, 0);
  results[kCosHigh] = Bits(c, 1);
  int exponent = 0;
  const double mantissa = frexp(10.0, &exponent);
  results[kFrexpExponent] = (DWORD)exponent;
  results[kFrexpMantissa] = Bits(mantissa, 1);
  double whole = 0;
  const double part = modf(-7.25, &whole);
  results[kModfWhole] = Bits(whole, 1);
  results[kModfPart] = Bits(part, 1);
  results[kLdexp] = Bits(ldexp(3.0, 10), 1);
  results[kHypot] = Bits(_hypot(3.0, 4.0), 1);
}

static void Miscellany(void) {
  results[kRand1] = (DWORD)rand();
  results[kRand2] = (DWORD)rand();
  srand(12345);
  results[kRandSeeded] = (DWORD)rand();
  *_errno() = 34;
  results[kErrnoSticks] = *_errno() == 34;
  static const WCHAR hello[] = {'h', 'e', 'l', 'l', 'o', 0};
  WCHAR* b = SysAllocString(hello);
  results[kBstrLength] = b ? SysStringLen(b) : 0xFFFFFFFFu;
  SysFreeString(b);
  static const WCHAR zeros[] = {'a', 0, 'b', 0};
  b = SysAllocStringLen(zeros, 3);
  results[kBstrCounted] = b ? SysStringLen(b) : 0xFFFFFFFFu;
  results[kBstrZeroKept] = b && b[1] == 0 && b[2] == 'b' && b[3] == 0;
  SysFreeString(b);
}

int main(void) {
  Formatting();
  Files();
  Heap();
  Math();
  Miscellany();
#ifdef PROBE
  Report(results, kFields);
  _unlink(FILE_NAME);
#endif
  DWORD sum = 0;
  for (unsigned i = 0; i < kFields; ++i) sum = sum * 31 + results[i];
  exit((int)(sum & 0xFF));
  return 0;
}
