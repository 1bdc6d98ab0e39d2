/* Format cases of the guest printf engine's Windows comparison: the same
   format and argument slots go to msvcrt's sprintf and user32's wsprintfA in
   a Windows program run under Wine at build time (format_probe.c), and to
   the engine in a 64-bit guest (wine_format_test.cpp).

   Engine: 0 when the engine gives msvcrt's text; otherwise the engine's own
   text, where it departs from msvcrt on purpose (the comment above each
   group says why). User32: 1 when the engine gives wsprintfA's text.

   Argument slots are 64-bit; FMT_NARROW_STRING and FMT_WIDE_STRING stand
   for the strings "abc" and L"wide". */
#ifndef PURGIX_FORMAT_PROBE_CASES_H
#define PURGIX_FORMAT_PROBE_CASES_H

#define FMT_NARROW_STRING 0x5354520000000001ULL
#define FMT_WIDE_STRING 0x5354520000000002ULL

struct TFormatProbeCase {
  const char* Format;
  unsigned long long Arguments[3];
  const char* Engine;
  int User32;
};

static const struct TFormatProbeCase kFormatProbeCases[] = {
    {"%d", {42}, 0, 1},
    {"%d", {0xFFFFFFFFULL}, 0, 1},
    {"%i", {0x80000000ULL}, 0, 1},
    {"%u", {0xFFFFFFFFULL}, 0, 1},
    {"%x", {0xDEADBEEFULL}, 0, 1},
    {"%X", {0xDEADBEEFULL}, 0, 1},
    {"%o", {8}, 0, 0},
    {"%5d", {42}, 0, 1},
    {"%-5d|", {42}, 0, 1},
    {"%05d", {0xFFFFFFD6ULL}, 0, 1},
    {"%+d", {5}, 0, 0},
    {"% d", {5}, 0, 0},
    {"%.3d", {7}, 0, 1},
    {"%5.3x", {10}, 0, 1},
    {"%c", {65}, 0, 1},
    {"%5c", {65}, 0, 1},
    {"%-3c|", {65}, 0, 1},
    {"%05c", {65}, 0, 0},
    {"%.0d", {0}, 0, 0},
    {"%x", {0x100000001ULL}, 0, 1},
    {"%lx", {0x100000001ULL}, 0, 1},
    {"%ld", {0xFFFFFFFFULL}, 0, 1},
    {"%lu", {7}, 0, 1},
    {"%wx", {0xAB}, 0, 1},
    {"%%", {0}, 0, 1},
    {"100%%", {0}, 0, 1},
    {"%s", {FMT_NARROW_STRING}, 0, 1},
    {"%ls", {FMT_WIDE_STRING}, 0, 1},
    {"%ws", {FMT_WIDE_STRING}, 0, 1},
    /* %s ignores width and precision */
    {"%-8s|", {FMT_NARROW_STRING}, "abc|", 0},
    {"%.1s", {FMT_NARROW_STRING}, "abc", 0},
    {"%10s", {FMT_NARROW_STRING}, "abc", 0},
    {"%#x", {255}, 0, 1},
    /* # writes a lower-case 0x at once, before any padding, for every conversion */
    {"%#x", {0}, "0x0", 1},
    {"%#o", {8}, "0x10", 0},
    {"%#X", {255}, "0xFF", 0},
    {"%#5x", {1}, "0x    1", 0},
    {"%#c", {65}, "0xA", 0},
    {"%p", {0x1234}, 0, 1},
    {"%p", {0x123456789ABCULL}, 0, 1},
    /* %p ignores width and flags */
    {"%20p|", {0x1234}, "0000000000001234|", 1},
    /* size prefixes I64, ll and h, and the S and C conversions, are not recognised */
    {"%I64d", {0x100000000ULL}, "I64d", 0},
    {"%I64x", {0x100000000ULL}, "I64x", 0},
    {"%lld", {0x100000000ULL}, "ld", 1},
    {"%hd", {0x10001}, "hd", 0},
    {"%hs", {FMT_NARROW_STRING}, "hs", 0},
    {"%S", {FMT_WIDE_STRING}, "S", 0},
    {"%C", {0x41}, "C", 0},
    /* a * width is not recognised */
    {"%*d", {5, 42}, "*d", 1},
    /* no floating-point conversions */
    {"%f", {0x3FF8000000000000ULL}, "f", 1},
    /* %a is a hexadecimal conversion of the low 32 bits */
    {"%a", {0x3FF8000000000000ULL}, "0", 0},
    /* a {...} block is ignored */
    {"%{x}d", {7}, "7", 0},
    {"%5.10d", {42}, 0, 1},
    {"%-05d|", {42}, 0, 1},
    {"%+u", {5}, 0, 0},
    {"% x", {5}, 0, 0},
    {"%0-5d|", {42}, 0, 0},
    {"%.d", {0}, 0, 0},
    {"%-%", {0}, 0, 1},
    {"%y", {0}, 0, 1},
    /* after l or w only d, i, u, x, X and s convert */
    {"%lc", {0x41}, "c", 0},
    {"%lo", {8}, "o", 1},
    {"%03c", {65}, 0, 0},
    {"%d %s %d", {1, FMT_NARROW_STRING, 3}, 0, 1},
    {"%-+8.4d|", {0xFFFFFF85ULL}, 0, 0},
    {"% 012i", {77}, 0, 0},
    {"%.12X", {0xFEDCBA98ULL}, 0, 1},
    /* Wine's msvcrt keeps the 0 flag with a precision; the Windows documentation and the C standard drop it */
    {"%08.3u", {5}, "     005", 0},
    {"%q%d", {9}, 0, 1},
    {"%lX", {0xFEED}, 0, 1},
    {"%li", {0x80000000ULL}, 0, 1},
    {"%wd", {3}, 0, 1},
    {"%ws|%s", {FMT_WIDE_STRING, FMT_NARROW_STRING}, 0, 1},
    /* a % after a width is written as it stands */
    {"%5%|", {0}, "%|", 0},
    {"%-5%|", {0}, "%|", 0},
    /* the L and h prefixes are not recognised */
    {"%Lx", {1}, "Lx", 1},
    {"%hx", {0x12345}, "hx", 0},
};

#define FORMAT_PROBE_CASE_COUNT (sizeof(kFormatProbeCases) / sizeof(kFormatProbeCases[0]))

#endif
