/*
 * Checks a UTF-16 printf-style formatter whose rules differ from the C library's in many places.
 * Small variadic helpers pass their arguments to one function that formats into a buffer with
 * guard characters behind it and returns both the text and the reported length. Integer
 * conversions and large floating values are compared with the host's printf, after adjusting the
 * host's format where the two are meant to differ; the other rules are pinned by tables of
 * expected texts. The last tests cover truncation, the fixed limit of vswprintf, huge widths and
 * console output.
 */
#include "runtime/formatter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <cstring>
#include <string>
#include <vector>

#include "platform/nt_console.h"
#include "platform/nt_types.h"
#include "support/widen.h"

namespace {

struct TFormatted {
  std::u16string text;
  // The length of the whole text as the formatter reports it, which is larger than text.size()
  // when the buffer was too small.
  int result;
};

TFormatted FormatV(size_t count, const char16_t* format, va_list args) {
  // Eight extra '#' characters behind the count act as a guard zone that shows any write past the
  // limit.
  std::u16string buf(count + 8, u'#');
  int n = _vsnwprintf(buf.data(), count, format, args);
  // Nothing past the buffer is touched.
  for (size_t i = count; i < buf.size(); ++i) EXPECT_EQ(buf[i], u'#') << "index " << i;
  // The text is cut at its terminator, which must therefore exist for any count above 0. With
  // count 0 no terminator is written, and looking for one would run through the guard characters.
  buf.resize(count ? std::char_traits<char16_t>::length(buf.data()) : 0);
  return {buf, n};
}

TFormatted FormatN(size_t count, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  TFormatted r = FormatV(count, format, args);
  va_end(args);
  return r;
}

// Formats into a roomy buffer; the result must equal the text's length.
std::u16string F(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  // 4096 is more than the texts formatted through F need, so a result that differs from the length
  // means a wrong count, not truncation.
  TFormatted r = FormatV(4096, format, args);
  va_end(args);
  EXPECT_EQ(static_cast<size_t>(r.result), r.text.size());
  return r.text;
}

std::string Narrow(const std::u16string& s) {
  std::string n;
  // Used for failure messages only, so losing characters outside ASCII to '?' does no harm.
  for (char16_t c : s) n += c < 0x80 ? static_cast<char>(c) : '?';
  return n;
}

// The host C library's printf is the oracle for the integer conversions.
std::u16string Host(const std::string& format, ...) {
  va_list args;
  va_start(args, format);
  char buf[4096];
  std::vsnprintf(buf, sizeof buf, format.c_str(), args);
  va_end(args);
  return Widen(std::string(buf));
}

struct TShape {
  std::string flags;
  std::string width;      // "", digits or "*"
  // Ignored unless width is "*"; the same holds for precisionArg and ".*".
  int widthArg;           // for "*"
  std::string precision;  // "", ".digits" or ".*"
  int precisionArg;       // for ".*"
};

// Both formats take the same arguments: [width] [precision] value.
template <class T>
void CompareWithHost(const std::u16string& ours, const std::string& host, const TShape& s, T value) {
  // The value is passed on with its own type T, so the caller must choose a type as wide as the
  // format's size prefix reads; a mismatch would shift the arguments after it.
  std::u16string got, want;
  bool w = s.width == "*", p = s.precision == ".*";
  // A negative '*' precision counts as 0 here; the host ignores it instead.
  int hostPrecision = s.precisionArg < 0 ? 0 : s.precisionArg;
  if (value == 0 && hostPrecision == 0) hostPrecision = 1;  // zero always shows "0"
  if (w && p) {
    got = F(ours.c_str(), s.widthArg, s.precisionArg, value);
    want = Host(host, s.widthArg, hostPrecision, value);
  } else if (w) {
    got = F(ours.c_str(), s.widthArg, value);
    want = Host(host, s.widthArg, value);
  } else if (p) {
    got = F(ours.c_str(), s.precisionArg, value);
    want = Host(host, hostPrecision, value);
  } else {
    got = F(ours.c_str(), value);
    want = Host(host, value);
  }
  ASSERT_EQ(got, want) << "ours \"" << Narrow(ours) << "\" host \"" << host << "\" value " << value
                       << " width* " << s.widthArg << " precision* " << s.precisionArg;
}

// Builds 32 flag sets times 8 widths times 9 precisions, 2304 shapes in all.
std::vector<TShape> Shapes(std::mt19937& rng) {
  const char kFlags[] = "-+ #0";
  const std::pair<std::string, int> widths[] = {{"", 0}, {"1", 0}, {"5", 0}, {"12", 0},
                                                {"*", 9}, {"*", -7}, {"*", 0}, {"*", 30}};
  const std::pair<std::string, int> precisions[] = {{"", 0},   {".", 0},   {".0", 0}, {".1", 0},
                                                    {".5", 0}, {".*", 4},  {".*", -3}, {".*", 0},
                                                    {".*", 14}};
  std::vector<TShape> shapes;
  // Each bit of the mask picks one flag: 5 has bits 0 and 2 set and gives '-' and the blank.
  for (unsigned mask = 0; mask < 32; ++mask) {
    std::string flags;
    for (int b = 0; b < 5; ++b)
      if (mask & (1u << b)) flags += kFlags[b];
    std::shuffle(flags.begin(), flags.end(), rng);  // flags come in any order
    if (!flags.empty() && rng() % 4 == 0) flags += flags[0];  // and may repeat
    for (const auto& [w, wa] : widths)
      for (const auto& [p, pa] : precisions) shapes.push_back({flags, w, wa, p, pa});
  }
  return shapes;
}

TEST(Formatter, IntegerConversionsAgreeWithHostPrintf) {
  // A fixed seed makes the same build try the same shapes and size prefixes on every run, so a
  // failure can be repeated.
  std::mt19937 rng(2024);
  const int32_t values32[] = {0, 1, -1, 7, 42, -42, 255, 4096, 1234567, INT_MAX, INT_MIN};
  const int64_t values64[] = {0, -1, 1, INT64_MIN, INT64_MAX, 0x123456789ABLL, -9876543210LL};
  // Sizes that all read a 32-bit value ('h' does not narrow).
  const char16_t* sizes32[] = {u"", u"l", u"h", u"I32", u"w", u"L"};
#if defined(_WIN32)
  // Host row left out on Windows: the system's printf has no binary
  // conversion to compare with (the Linux C library's %b is the oracle).
  const char convs[] = "diuoxX";
#else
  const char convs[] = "diuoxXb";
#endif
#ifdef __SANITIZE_ADDRESS__
  // Under the address sanitizer every third shape is run, 768 of the 2304.
  const size_t stride = 3;
#else
  const size_t stride = 1;
#endif
  std::vector<TShape> shapes = Shapes(rng);
  for (size_t i = 0; i < shapes.size(); i += stride) {
    const TShape& s = shapes[i];
    for (char conv : convs) {
      // The loop runs over the whole array, including the zero that ends the literal.
      if (!conv) break;
      // '#' adds no prefix to binary here; the host would write "0b".
      std::string hostFlags = s.flags;
      if (conv == 'b') std::erase(hostFlags, '#');
      // A lone "." means precision 0 in C as well. Spelling it ".0" lets the zero-value test
      // further down cover both forms.
      std::string hostPrecision = s.precision == "." ? ".0" : s.precision;
      bool isSigned = conv == 'd' || conv == 'i';
#if defined(_WIN32)
      // Host rows left out on Windows: the mingw printf puts a blank or a
      // plus sign before unsigned conversions too, where the C standard
      // (and the Linux oracle) gives none.
      if (!isSigned && s.flags.find_first_of(" +") != std::string::npos) continue;
#endif
      for (int32_t v : values32) {
        std::u16string ours = u"<%" + Widen(s.flags + s.width + s.precision) +
                              sizes32[rng() % 6] + static_cast<char16_t>(conv) + u">";
        // For a zero value with precision 0 the C library prints no digits, while the formatter
        // must print "0". Asking the host for ".1" gives that one digit and still counts as an
        // explicit precision, so its effect on the '0' flag stays.
        std::string host = "<%" + hostFlags + s.width +
                           (v == 0 && (hostPrecision == ".0") ? ".1" : hostPrecision) + conv + ">";
        if (isSigned) CompareWithHost(ours, host, s, v);
        else CompareWithHost(ours, host, s, static_cast<uint32_t>(v));
        // An ASSERT inside CompareWithHost leaves that function only, so the loops have to check
        // for it; otherwise one fault would be reported thousands of times.
        if (HasFatalFailure()) return;
      }
      for (int64_t v : values64) {
        std::u16string ours = u"<%" + Widen(s.flags + s.width + s.precision) + u"I64" +
                              static_cast<char16_t>(conv) + u">";
        // "ll" is the host's counterpart of I64, and the casts to long long match it.
        std::string host = "<%" + hostFlags + s.width +
                           (v == 0 && (hostPrecision == ".0") ? ".1" : hostPrecision) + "ll" + conv + ">";
        if (isSigned) CompareWithHost(ours, host, s, static_cast<long long>(v));
        else CompareWithHost(ours, host, s, static_cast<unsigned long long>(v));
        if (HasFatalFailure()) return;
      }
    }
  }
}

struct TTextCase {
  // Filled while the table is being built, so the length check inside F reports before the loop
  // that compares the texts.
  std::u16string got;
  std::u16string want;
};

TEST(Formatter, NumberForms) {
  // A negative '*' width means left alignment: -4 with value 1 gives "1   ". In "%05d" the sign
  // counts toward the width, so -42 becomes "-0042".
  const TTextCase cases[] = {
      {F(u"%5d", 42), u"   42"},
      {F(u"%-5d|", 42), u"42   |"},
      {F(u"%05d", -42), u"-0042"},
      {F(u"%#x", 255), u"0xff"},
      {F(u"%#X", 255), u"0XFF"},
      {F(u"%X", 255), u"FF"},
      {F(u"%b", 5), u"101"},
      {F(u"%#b", 5), u"101"},
      {F(u"%032b", 0x80000001u), u"10000000000000000000000000000001"},
      {F(u"%I64b", 1ULL << 63), u"1" + std::u16string(63, u'0')},
      // A zero value shows "0" even with precision 0.
      {F(u"%.0d|%.0x", 0, 0), u"0|0"},
      // 'h' reads the full 32-bit argument.
      {F(u"%hd %hu", 70000, 0x12345678u), u"70000 305419896"},
      {F(u"%d", INT_MIN), u"-2147483648"},
      {F(u"%I64d", INT64_MIN), u"-9223372036854775808"},
      {F(u"%I64u", ~0ULL), u"18446744073709551615"},
      {F(u"%I32x", 0xDEADBEEFu), u"deadbeef"},
      {F(u"%*d|%-*d|", -4, 1, 3, 2), u"1   |2  |"},
      {F(u"%.*d", -5, 7), u"7"},
  };
  for (const TTextCase& c : cases) EXPECT_EQ(c.got, c.want) << Narrow(c.want);
}

TEST(Formatter, Pointers) {
  // Without a width, a pointer takes 16 upper-case hex digits filled with zeros. A given width
  // replaces the 16, and the fill is then blanks unless the '0' flag is present: 0x1A with "%8p"
  // has six blanks, and 0x3C with "%08p" six zeros.
  EXPECT_EQ(F(u"%p", reinterpret_cast<void*>(0x1234)), u"0000000000001234");
  EXPECT_EQ(F(u"%p", nullptr), u"0000000000000000");
  EXPECT_EQ(F(u"%Fp", reinterpret_cast<void*>(0xABCDEF)), u"0000000000ABCDEF");
  EXPECT_EQ(F(u"%8p|%-6p|%08p", reinterpret_cast<void*>(0x1A), reinterpret_cast<void*>(0x2B),
              reinterpret_cast<void*>(0x3C)),
            u"      1A|2B    |0000003C");
  if (sizeof(void*) == 8) {
    // The full address, not its low 32 bits.
    EXPECT_EQ(F(u"%p", reinterpret_cast<void*>(static_cast<uintptr_t>(0x123456789ABCDEF0ULL))),
              u"123456789ABCDEF0");
  }
  int local = 0;
  char host[32];
  std::snprintf(host, sizeof host, "%016llX",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&local)));
  EXPECT_EQ(F(u"%p", &local), Widen(std::string(host)));
}

TEST(Formatter, Characters) {
  // "%c" keeps 8 bits, so 0x1E9 becomes 0xE9, while "%hc", "%wc" and "%C" keep 16, so 0x10141
  // becomes 0x0141. "%C" honours a width and "%c" does not.
  const TTextCase cases[] = {
      {F(u"%c", 'A'), u"A"},
      {F(u"%c", 0x1E9), u"\u00E9"},  // low 8 bits, widened unsigned
      {F(u"%hc%wc", 0x20AC, 0x10141), u"\u20AC\u0141"},
      {F(u"[%5c]", 'A'), u"[A]"},  // %c has no width padding
      {F(u"[%5C][%-3C]", 'A', 0x20AC), u"[    A][\u20AC  ]"},
      {F(u"%C", 0x120AC), u"\u20AC"},
  };
  for (const TTextCase& c : cases) EXPECT_EQ(c.got, c.want) << Narrow(c.want);
}

TEST(Formatter, Strings) {
  char16_t wide[] = u"wide";
  char narrow[] = "n\xE9rrow";
  // The lengths are in bytes: 6 covers three 16-bit characters and prints "wid", and the 4 below
  // covers four narrow ones and prints "abcd".
  UNICODE_STRING us{6, 12, wide};  // three characters, no terminator needed
  char abc[] = "abcdef";
  ANSI_STRING as{4, 7, abc};
  // The length of 4 must not be trusted here: with a null buffer the text is "<NULL>".
  UNICODE_STRING nullBuffer{4, 4, nullptr};
  const TTextCase cases[] = {
      {F(u"%s|%ls|%ws", wide, wide, wide), u"wide|wide|wide"},
      {F(u"%hs", narrow), u"n\u00E9rrow"},
      {F(u"%S|%hS", narrow, narrow), u"n\u00E9rrow|n\u00E9rrow"},
      {F(u"%lS|%wS", wide, wide), u"wide|wide"},
      {F(u"%s", static_cast<char16_t*>(nullptr)), u"<NULL>"},
      {F(u"%hs", static_cast<char*>(nullptr)), u"<NULL>"},
      {F(u"%.2s", u"abc"), u"ab"},
      {F(u"%.3s", u"<NULL>"), u"<NU"},
      {F(u"%.3s", static_cast<char16_t*>(nullptr)), u"<NU"},
      {F(u"[%6s][%-6s][%06s]", u"ab", u"cd", u"ef"), u"[    ab][cd    ][    ef]"},
      {F(u"[%8.3hs]", "abcdef"), u"[     abc]"},
      {F(u"%Z", &us), u"wid"},
      {F(u"%hZ", &as), u"abcd"},
      {F(u"[%-6.2Z]", &us), u"[wi    ]"},
      {F(u"%Z|%hZ", static_cast<UNICODE_STRING*>(nullptr), static_cast<ANSI_STRING*>(nullptr)),
       u"<NULL>|<NULL>"},
      {F(u"%Z", &nullBuffer), u"<NULL>"},
  };
  for (const TTextCase& c : cases) EXPECT_EQ(c.got, c.want) << Narrow(c.want);

  // The precision bounds the read: an array without a terminator is fine.
  char16_t unterminated[3] = {u'x', u'y', u'z'};
  char bytes[2] = {'p', 'q'};
  EXPECT_EQ(F(u"%.3s%.2hs", unterminated, bytes), u"xyzpq");
}

TEST(Formatter, PercentAndUnknownConversions) {
  // An unknown letter is printed as it is and its width is dropped, so "%5y" gives "y". A format
  // that ends inside a conversion prints nothing for that part.
  const TTextCase cases[] = {
      {F(u"%y"), u"y"},
      {F(u"100%%"), u"100%"},
      {F(u"abc%"), u"abc"},
      {F(u"abc%-5"), u"abc"},
      {F(u"%5y|"), u"y|"},
      {F(u"%q%d", 3), u"q3"},  // an unknown conversion takes no argument
  };
  for (const TTextCase& c : cases) EXPECT_EQ(c.got, c.want) << Narrow(c.want);
}

TEST(Formatter, CountConversionConsumesItsArgumentAndStoresNothing) {
  int count = -12345;
  // Seeing 5 in the output shows that the pointer was skipped: had "%n" left it in place, "%d"
  // would have read it. The null pointer below works because nothing is stored through it.
  EXPECT_EQ(F(u"abc%n%d", &count, 5), u"abc5");
  EXPECT_EQ(count, -12345);
  EXPECT_EQ(F(u"%n%s", static_cast<int*>(nullptr), u"ok"), u"ok");
}

TEST(Formatter, FloatingValuesPrintTheirIntegerPart) {
  const double inf = std::numeric_limits<double>::infinity();
  // The fraction is cut off, not rounded, and the precision, 6 by default, is the least number of
  // digits: 3.7 gives "000003", and 12.9 with precision 0 gives "12". With "%010f" the zeros fill
  // the width after the sign, but an explicit precision turns this off and blanks are used.
  // Infinities always carry a sign, and a width pads them with blanks.
  const TTextCase cases[] = {
      {F(u"%f", 3.7), u"000003"},
      {F(u"%e|%E|%g|%G", 3.7, 3.7, 3.7, 3.7), u"000003|000003|000003|000003"},
      {F(u"%f", -3.7), u"-000003"},
      {F(u"%f", -0.5), u"-000000"},  // negative value, zero integer part
      {F(u"%f", 0.0), u"000000"},
      {F(u"%.2f|%.0f|%.f", 3.7, 0.2, 12.9), u"03|0|12"},
      {F(u"%+f|% f", 3.7, 3.7), u"+000003| 000003"},
      {F(u"[%10f][%-9f][%010f][%010.3f]", 3.7, 3.7, -3.7, 3.7),
       u"[    000003][000003   ][-000000003][       003]"},
      {F(u"%f", 4294967296.5), u"4294967296"},
      {F(u"%f", -9223372036854775808.0), u"-9223372036854775808"},
      {F(u"%f", 18446744073709549568.0), u"18446744073709549568"},
      {F(u"%f|%f|%f", std::nan(""), -inf, inf), u"Nan|-Inf|+Inf"},
      {F(u"[%6f][%-6f]", inf, std::nan("")), u"[  +Inf][Nan   ]"},
      {F(u"%f%d", 1.5, 9), u"0000019"},  // the double is consumed whole
  };
  for (const TTextCase& c : cases) EXPECT_EQ(c.got, c.want) << Narrow(c.want);
}

// Every finite double's integer part, however large, is printed exactly; the
// host's "%.0f" of the truncated value is the oracle.
TEST(Formatter, LargeFloatingValuesAreExact) {
  std::mt19937_64 rng(99);
  // The list includes the largest double, 2 to the power 64, and a literal one above 2 to the
  // power 53, which is stored as the even number below it.
  std::vector<double> values = {std::numeric_limits<double>::max(), 1e300, 1e19, 1.8446744073709552e19,
                                9007199254740993.0, 123456789012345678901234567890.0};
  for (int i = 0; i < 2000; ++i) {
    // Clearing the top bit makes the value non-negative; the loop below tries both signs.
    uint64_t bits = rng() & 0x7FFFFFFFFFFFFFFFULL;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // Values from 1e6 up have at least seven digits, so the formatter's default minimum of six
    // adds no zeros that the host would lack. Random bits can also form infinities and NaNs, which
    // are left out.
    if (std::isfinite(v) && v >= 1e6) values.push_back(v);
  }
  for (double v : values) {
    for (double signed_v : {v, -v}) {
      // The largest double has 309 digits, so 400 leaves room for the sign and the terminator.
      char host[400];
      // "%.0f" rounds, so the fraction has to be removed first.
      std::snprintf(host, sizeof host, "%.0f", std::trunc(signed_v));
      ASSERT_EQ(F(u"%f", signed_v), Widen(std::string(host))) << host;
    }
  }
}

int LengthOnly(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  int n = _vsnwprintf(nullptr, 0, format, args);
  va_end(args);
  return n;
}

TEST(Formatter, TruncationKeepsCountMinusOneAndAZero) {
  const char16_t* format = u"%s=%5d";
  const std::u16string whole = u"size=   42";
  // The whole text has 10 characters: a count of 10 keeps nine and 11 is the first that holds
  // everything. The result stays 10 for every count.
  for (size_t count : {0, 1, 2, 5, 10, 11, 12, 64}) {
    TFormatted r = FormatN(count, format, u"size", 42);
    EXPECT_EQ(r.result, static_cast<int>(whole.size())) << count;
    // Count 0 is handled apart because count - 1 would wrap around to a huge value.
    size_t kept = count == 0 ? 0 : std::min(count - 1, whole.size());
    EXPECT_EQ(r.text, whole.substr(0, kept)) << count;
  }
  // Count 0 writes nothing at all (FormatN checks the buffer stays as it
  // was); the buffer may then be null, to measure a text.
  EXPECT_EQ(FormatN(0, u"abc").result, 3);
  EXPECT_EQ(LengthOnly(u"%s-%d", u"abc", 1234), 8);
}

std::u16string VswprintfHelper(char16_t* buffer, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vswprintf(buffer, format, args);
  va_end(args);
  // The result is the full length, although fewer characters are kept; this ties the helper to the
  // 600-character text of its one caller.
  EXPECT_EQ(n, 600);
  return buffer;
}

TEST(Formatter, VswprintfKeeps511Characters) {
  std::u16string text(600, u'x');
  std::u16string buffer(700, u'#');
  std::u16string kept = VswprintfHelper(buffer.data(), u"%s", text.c_str());
  EXPECT_EQ(kept, std::u16string(511, u'x'));
  // 511 characters and the terminator fill 512 places, and the filler after them must be
  // untouched.
  EXPECT_EQ(buffer[511], u'\0');
  EXPECT_EQ(buffer[512], u'#');
}

// Widths and precisions far beyond the buffer are counted, not produced: no
// overflow, no endless padding, and the count saturates at INT_MAX.
TEST(Formatter, HugeWidthsAreCountedWithoutOverflow) {
  // Seven blanks fit before the terminator, while the result counts the full two billion.
  TFormatted r = FormatN(8, u"%2000000000d", 5);
  EXPECT_EQ(r.result, 2000000000);
  EXPECT_EQ(r.text, u"       ");
  // INT_MIN asks for left alignment, but its magnitude does not fit in an int, so the width stops
  // at INT_MAX. The '|' after it would overflow the count, which stays at INT_MAX.
  r = FormatN(8, u"%*d|", INT_MIN, 5);
  EXPECT_EQ(r.result, INT_MAX);
  EXPECT_EQ(r.text, u"5      ");
  r = FormatN(8, u"%.99999999999d", 5);  // digits saturate at INT_MAX
  EXPECT_EQ(r.result, INT_MAX);
  EXPECT_EQ(r.text, u"0000000");
  // Two fields of two billion add up to four billion, above INT_MAX, so the sum must saturate too.
  r = FormatN(8, u"%2000000000d%2000000000s", 1, u"x");
  EXPECT_EQ(r.result, INT_MAX);
}

TEST(Formatter, PrintConsoleShowsAtMost255Characters) {
  std::u16string shown;
  int calls = 0;
  // The sink refers to local variables of this test, so it has to be taken out again before the
  // test returns.
  PlatformSetDisplaySink([&](std::u16string_view v) {
    shown.assign(v);
    ++calls;
  });
  EXPECT_EQ(PrintConsole(u"%s %u files\r", u"Scanned", 12u), 17);
  EXPECT_EQ(shown, u"Scanned 12 files\r");
  std::u16string longText(300, u'z');
  // 300 letters and the '!' make a result of 301, while the sink gets the first 255 in a single
  // call.
  EXPECT_EQ(PrintConsole(u"%s!", longText.c_str()), 301);
  EXPECT_EQ(shown, std::u16string(255, u'z'));
  EXPECT_EQ(calls, 2);
  PlatformSetDisplaySink(nullptr);
}

}  // namespace
