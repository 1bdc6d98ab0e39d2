/*
 * Compares, converts and matches file names held as UTF-16, without regard to case where asked,
 * and maps host names in UTF-8 to Windows names and back. Characters and bytes that a Windows name
 * cannot carry travel as escape units in U+F000..U+F1FF. The way back undoes the escapes and then
 * runs the forward mapping again to prove the round trip, so the two directions must be changed
 * together. Conversions that can fail build their result locally and leave the output untouched on
 * failure.
 */
#include "platform/host_names.h"

#include <cstdint>

// Maps one unit to exactly one unit, so folding never changes a length. Units outside the ranges
// below, surrogates included, come back unchanged.
char16_t PlatformUpcaseChar(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
  // 0xF7 is the division sign; subtracting 0x20 would turn it into the multiplication sign 0xD7.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F) {
    // Latin Extended-A: pairs (upper even, lower odd) except a few runs that
    // start on the odd unit.
    bool oddPairs = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    // These have no partner in the pairing: the odd 0x131, 0x149 and 0x17F would otherwise fold
    // onto their unrelated neighbours 0x130, 0x148 and 0x17E.
    if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    // In these runs the capital is odd: 0x13A gives 0x139. Elsewhere it is even: 0x101 gives
    // 0x100.
    if (oddPairs) return (c % 2 == 0) ? static_cast<char16_t>(c - 1) : c;
    return (c % 2 == 1) ? static_cast<char16_t>(c - 1) : c;
  }
  if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) return static_cast<char16_t>(c - 0x20);
  // Final sigma folds to the same capital as 0x3C3; the offset used above would give 0x3A2, which
  // is no letter.
  if (c == 0x3C2) return 0x3A3;
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
  return c;
}

bool PlatformEqualNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (PlatformUpcaseChar(a[i]) != PlatformUpcaseChar(b[i])) return false;
  return true;
}

int PlatformCompareNoCase(std::u16string_view a, std::u16string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    char16_t x = PlatformUpcaseChar(a[i]), y = PlatformUpcaseChar(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  // Names equal but for case are ordered by their raw units, so 0 means identical: "a" against "A"
  // gives 1. Use PlatformEqualNoCase to test equality without case.
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

namespace {

// The one UTF-16 to UTF-8 encoder: unpaired surrogates fail, or become
// U+FFFD with `replace`.
bool EncodeUtf8(std::u16string_view in, bool replace, std::string* out) {
  std::string r;
  r.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    uint32_t c = in[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      // Each half carries 10 bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      if (!replace) return false;
      c = 0xFFFD;
    }
    if (c < 0x80) {
      r.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      r.push_back(static_cast<char>(0xC0 | (c >> 6)));
      r.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      r.push_back(static_cast<char>(0xE0 | (c >> 12)));
      r.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      r.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      r.push_back(static_cast<char>(0xF0 | (c >> 18)));
      r.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      r.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      r.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  *out = std::move(r);
  return true;
}

}  // namespace

bool PlatformUtf16ToUtf8(std::u16string_view in, std::string* out) { return EncodeUtf8(in, false, out); }

std::string PlatformUtf16ToUtf8Replacing(std::u16string_view in) {
  std::string out;
  // The result can be ignored, since with replacement the encoder has no failing path.
  EncodeUtf8(in, true, &out);
  return out;
}

bool PlatformUtf8ToUtf16(std::string_view in, std::u16string* out) {
  std::u16string r;
  r.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    uint8_t b = static_cast<uint8_t>(in[i]);
    uint32_t c;
    size_t extra;
    // The lead byte fixes the number of trailing bytes. 0x80..0xC1 and 0xF5..0xFF fall through to
    // failure; this already rules out two-byte overlong forms, so the check after the loop covers
    // the longer ones.
    if (b < 0x80) {
      c = b;
      extra = 0;
    } else if (b >= 0xC2 && b <= 0xDF) {
      c = b & 0x1F;
      extra = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      c = b & 0x0F;
      extra = 2;
    } else if (b >= 0xF0 && b <= 0xF4) {
      c = b & 0x07;
      extra = 3;
    } else {
      return false;
    }
    // i is below the size here, so the subtraction cannot wrap; a sequence cut off by the end of
    // the input fails.
    if (in.size() - i - 1 < extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      uint8_t t = static_cast<uint8_t>(in[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      c = (c << 6) | (t & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    if ((extra == 2 && c < 0x800) || (extra == 3 && (c < 0x10000 || c > 0x10FFFF)) ||
        (c >= 0xD800 && c <= 0xDFFF))
      return false;
    if (c >= 0x10000) {
      c -= 0x10000;
      r.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      r.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      r.push_back(static_cast<char16_t>(c));
    }
    i += extra + 1;
  }
  *out = std::move(r);
  return true;
}

namespace {

// For example '*' (0x2A) becomes 0xF02A, and the byte 0xFF becomes 0xF1FF.
constexpr char16_t kCharEscape = 0xF000;  // + a character Windows names cannot hold
constexpr char16_t kByteEscape = 0xF100;  // + a byte (0x80..0xFF) kept as it is

bool IsForbiddenInNames(uint32_t c) {
  if (c < 0x20) return true;
  switch (c) {
    case u'\\': case u'/': case u':': case u'*': case u'?':
    case u'"': case u'<': case u'>': case u'|':
      return true;
    default: return false;
  }
}

// Length of the well-formed UTF-8 character at the start of `in`, 0 when
// there is none.
size_t Utf8CharLength(std::string_view in) {
  // The decoder refuses a cut-off sequence, so the shortest prefix that decodes is exactly one
  // character.
  std::u16string one;
  for (size_t n = 1; n <= 4 && n <= in.size(); ++n)
    if (PlatformUtf8ToUtf16(in.substr(0, n), &one)) return n;
  return 0;
}

}  // namespace

namespace {
// Printable ASCII that Windows names may hold reads the same on both sides:
// most names are nothing else, and take no decoding.
template <class TChar>
bool PlainAscii(std::basic_string_view<TChar> name) {
  for (TChar c : name) {
    // A negative char turns into a huge unsigned value and so fails the 0x7F test.
    const uint32_t u = static_cast<uint32_t>(c);
    if (u > 0x7F || IsForbiddenInNames(u)) return false;
  }
  return true;
}
}  // namespace

std::u16string PlatformHostToWindowsName(std::string_view host) {
  if (PlainAscii(host)) return std::u16string(host.begin(), host.end());
  std::u16string out;
  std::u16string one;
  for (size_t i = 0; i < host.size();) {
    const size_t n = Utf8CharLength(host.substr(i));
    const uint8_t b = static_cast<uint8_t>(host[i]);
    if (n == 0) {
      // ASCII bytes decode by themselves, so b is at least 0x80 here and the unit lands in
      // 0xF180..0xF1FF.
      out.push_back(static_cast<char16_t>(kByteEscape + b));
      ++i;
      continue;
    }
    PlatformUtf8ToUtf16(host.substr(i, n), &one);
    // A host character that itself lies in the escape range is kept byte by byte, or it would read
    // back as an escape. U+F02A, bytes EF 80 AA, becomes F1EF F180 F1AA instead of passing for an
    // escaped '*'.
    if (one.size() == 1 && one[0] >= kCharEscape && one[0] < kByteEscape + 0x100) {
      for (size_t k = 0; k < n; ++k)
        out.push_back(static_cast<char16_t>(kByteEscape + static_cast<uint8_t>(host[i + k])));
    } else if (n == 1 && IsForbiddenInNames(b)) {
      out.push_back(static_cast<char16_t>(kCharEscape + b));
    } else {
      out += one;
    }
    i += n;
  }
  return out;
}

bool PlatformWindowsToHostName(std::u16string_view name, std::string* host) {
  if (PlainAscii(name)) {
    host->assign(name.size(), '\0');
    for (size_t i = 0; i < name.size(); ++i) (*host)[i] = static_cast<char>(name[i]);
    return true;
  }
  std::string out;
  std::string piece;
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t c = name[i];
    if (c >= kCharEscape && c < kCharEscape + 0x80 && IsForbiddenInNames(c - kCharEscape)) {
      // Host names hold neither a zero nor '/' (it would split the name).
      if (c == kCharEscape || c == kCharEscape + u'/') return false;
      out.push_back(static_cast<char>(c - kCharEscape));
    } else if (c >= kByteEscape + 0x80 && c < kByteEscape + 0x100) {
      // The byte is not judged here but by the round trip at the end: F1C3 F1A9 gives C3 A9, which
      // maps forward to the single unit 0x00E9, so that name is refused.
      out.push_back(static_cast<char>(c - kByteEscape));
    } else if ((c >= kCharEscape && c < kByteEscape + 0x100) || IsForbiddenInNames(c)) {
      // Refuses escapes the forward mapping does not produce, such as 0xF041 for a plain 'A', and
      // forbidden characters that stand unescaped.
      return false;
    } else {
      // A high surrogate takes the next unit along. Unpaired halves make the strict encoder fail,
      // also at the end of the name, where substr yields one unit.
      const size_t n = (c >= 0xD800 && c <= 0xDBFF) ? 2 : 1;
      if (!PlatformUtf16ToUtf8(name.substr(i, n), &piece)) return false;
      out += piece;
      i += n - 1;
    }
  }
  // The escapes put back must give the same host name again (a run of byte
  // escapes that forms well-formed UTF-8 outside U+F000..U+F1FF would not).
  if (PlatformHostToWindowsName(out) != name) return false;
  *host = std::move(out);
  return true;
}

bool PlatformIsWindowsName(std::u16string_view name) {
  // The length limit counts UTF-16 units, so a surrogate pair takes two of the 255. Escape units
  // pass as ordinary characters.
  if (name.empty() || name.size() > 255 || name == u"." || name == u"..") return false;
  for (char16_t c : name) {
    if (c < 0x20) return false;
    switch (c) {
      case u'\\': case u'/': case u':': case u'*': case u'?':
      case u'"': case u'<': case u'>': case u'|':
        return false;
      default: break;
    }
  }
  return true;
}

// The whole name must match, without regard to case. '?' takes exactly one unit, and '.' is an
// ordinary character, so "*.*" matches just names with a dot.
bool PlatformMatchPattern(std::u16string_view pattern, std::u16string_view name) {
  // Iterative wildcard match with one backtrack point: linear in practice and
  // never recursive, whatever the pattern.
  size_t p = 0, n = 0, starP = std::u16string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == u'*') {
      // A star first matches nothing; its place and the name position are kept for a retry.
      starP = p++;
      starN = n;
    } else if (p < pattern.size() &&
               (pattern[p] == u'?' || PlatformUpcaseChar(pattern[p]) == PlatformUpcaseChar(name[n]))) {
      ++p;
      ++n;
    } else if (starP != std::u16string_view::npos) {
      // On a mismatch the latest star takes one more unit and matching resumes after it. "*ab" on
      // "aab" fails at the second 'a', lets the star take the first one, and then matches.
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  // With the name used up, leftover stars match nothing, but any other leftover fails: "a?" does
  // not match "a".
  return p == pattern.size();
}
