/*
 * Checks the helpers that family code builds on: hex pattern matching, path edits in fixed
 * buffers, and the walk over a file's bytes. The path wrappers copy their input into a buffer of a
 * chosen capacity and turn a refusal into a marker string, so one comparison covers both outcomes.
 * The byte walk reports to a callback that has no context argument, so its probe keeps its state
 * in statics that the test resets before scanning.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "remover/framework/remover.h"
#include "remover/framework/text_helpers.h"
#include "runtime/stream.h"

namespace {

TEST(HexSignature, Patterns) {
  struct Case {
    const char* pattern;
    std::vector<uint8_t> data;
    bool match;
  } cases[] = {
      {"4D5A", {0x4D, 0x5A}, true},
      {"4d5a", {0x4D, 0x5A}, true},
      {"4D5A", {0x4D, 0x5B}, false},
      {"", {}, true},
      {"4-5A", {0x40, 0x5A}, true},
      {"4-5A", {0x4F, 0x5A}, true},
      {"4-5A", {0x5F, 0x5A}, false},
      {"-A", {0x3A}, true},
      {"-A", {0x3B}, false},
      {"--5A", {0x00, 0x5A}, true},
      {"--5A", {0xFF, 0x5A}, true},
      {"??5A90", {0x5A, 0x90}, true},
      {"??5A90", {0x00, 0x5A, 0x90}, true},
      {"??5A90", {0x00, 0x00, 0x5A, 0x90}, false},
      {"E8??0000", {0xE8, 0x11, 0x00, 0x00}, true},
      {"E8??0000", {0xE8, 0x00, 0x00}, true},
      // Any non-digit counts as 0.
      {"zz", {0x00}, true},
      // Malformed patterns never match and never read past their end.
      {"4D5", {0x4D, 0x50}, false},
      {"4D??", {0x4D, 0x00}, false},
      {"??5", {0x50, 0x50}, false},
      // Data shorter than the pattern: no read past the data, no match.
      {"4D5A90", {0x4D, 0x5A}, false},
      {"??5A", {}, false},
      {"??5A", {0x00}, false},
      {"4D??5A", {0x4D}, false},
  };
  for (const Case& c : cases) {
    // A heap copy of exactly the data, so a read past it shows under ASan.
    std::unique_ptr<uint8_t[]> data(new uint8_t[c.data.size() + (c.data.empty() ? 1 : 0)]);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!c.data.empty()) std::memcpy(data.get(), c.data.data(), c.data.size());
    std::string pattern = c.pattern;
    // The pattern gets its own exact allocation too, terminator included, so reading beyond the
    // terminator is also caught.
    std::unique_ptr<char[]> p(new char[pattern.size() + 1]);
    std::memcpy(p.get(), pattern.c_str(), pattern.size() + 1);
    EXPECT_EQ(MatchHexSignature(data.get(), c.data.size(), p.get()), c.match) << c.pattern;
  }
}

// The capacity must exceed the path's length, because the path and its terminator are stored
// before the helper runs.
std::u16string Replace(std::u16string path, const char16_t* ext, size_t capacity = 260) {
  std::vector<char16_t> buffer(capacity);
  std::copy(path.begin(), path.end(), buffer.begin());
  buffer[path.size()] = 0;
  if (!ReplaceExtension(buffer.data(), capacity, ext)) return u"<no room>";
  return std::u16string(buffer.data());
}

TEST(PathHelpers, ReplaceExtension) {
  EXPECT_EQ(Replace(u"C:\\a\\b.exe", u"lst"), u"C:\\a\\b.lst");
  EXPECT_EQ(Replace(u"C:\\a\\b.exe", u".lst"), u"C:\\a\\b.lst");
  EXPECT_EQ(Replace(u"C:\\a\\b.exe", nullptr), u"C:\\a\\b");
  EXPECT_EQ(Replace(u"C:\\a\\b.exe", u""), u"C:\\a\\b");
  EXPECT_EQ(Replace(u"C:\\a\\b", u"lst"), u"C:\\a\\b.lst");
  // A dot in a folder name is not the file's extension.
  EXPECT_EQ(Replace(u"C:\\dir.d\\boot", u"lst"), u"C:\\dir.d\\boot.lst");
  EXPECT_EQ(Replace(u"/opt/x.y/boot", u"lst"), u"/opt/x.y/boot.lst");
  // No room: the path is left as it was and the call says so.
  EXPECT_EQ(Replace(u"C:\\b", u"lst", 6), u"<no room>");
  // The result has 8 characters and a terminator, so 9 is the smallest capacity that works.
  EXPECT_EQ(Replace(u"C:\\b", u"lst", 9), u"C:\\b.lst");
}

// As in Replace, the capacity must leave room for the path and its terminator before the helper is
// called.
std::u16string Separate(std::u16string path, size_t capacity = 64) {
  std::vector<char16_t> buffer(capacity);
  std::copy(path.begin(), path.end(), buffer.begin());
  buffer[path.size()] = 0;
  if (!AppendPathSeparator(buffer.data(), capacity)) return u"<no room>";
  return std::u16string(buffer.data());
}

TEST(PathHelpers, AppendPathSeparator) {
  EXPECT_EQ(Separate(u"C:"), u"C:\\");
  EXPECT_EQ(Separate(u"C:\\"), u"C:\\");
  EXPECT_EQ(Separate(u"x/"), u"x/");
  EXPECT_EQ(Separate(u"C"), u"C");
  // Text after the scheme's colon brings a forward slash, while a bare \"ftp:\" ends in a colon
  // and gets a backslash as a drive does.
  EXPECT_EQ(Separate(u"ftp:a"), u"ftp:a/");
  EXPECT_EQ(Separate(u"ftp:"), u"ftp:\\");
  EXPECT_EQ(Separate(u"HTTP:x"), u"HTTP:x/");
  EXPECT_EQ(Separate(u"http:"), u"http:\\");
  EXPECT_EQ(Separate(u"https:x"), u"https:x/");
  // The path has 6 characters, so with the separator and the terminator it needs 8: a capacity of
  // 7 is refused and 8 just fits.
  EXPECT_EQ(Separate(u"C:\\dir", 7), u"<no room>");
  EXPECT_EQ(Separate(u"C:\\dir", 8), u"C:\\dir\\");
}

TEST(PathHelpers, NamePartsAndCase) {
  EXPECT_EQ(std::u16string(GetFileNamePart(u"C:\\a\\b.exe")), u"b.exe");
  EXPECT_EQ(std::u16string(GetFileNamePart(u"b.exe")), u"b.exe");
  EXPECT_EQ(std::u16string(GetExtensionPart(u"C:\\a\\b.exe")), u"exe");
  // Without a dot the whole path comes back, not an empty string, so a caller can't take an empty
  // result as the sign of a missing extension.
  EXPECT_EQ(std::u16string(GetExtensionPart(u"C:\\a\\b")), u"C:\\a\\b");
  EXPECT_TRUE(EqualNoCaseAscii(u"C:\\PageFile.SYS", u"c:\\pagefile.sys"));
  EXPECT_FALSE(EqualNoCaseAscii(u"abc", u"abcd"));
  // Only ASCII letters fold.
  EXPECT_FALSE(EqualNoCaseAscii(u"\u00e9", u"\u00c9"));
  EXPECT_EQ(ToUpperAscii(u'z'), u'Z');
  EXPECT_EQ(ToUpperAscii(u'{'), u'{');
}

// ScanFileBytes over a memory stream: every position is offered once in
// order, with 2,048 readable bytes after it (zeros past the end).
struct ScanProbe {
  static inline std::vector<uint64_t> offsets;
  // The highest 64-bit value equals no offset in these files, so by default the matcher never
  // stops the scan.
  static inline uint64_t stopAt = ~0ull;
  static inline bool tailOk = true;
  static inline const std::vector<uint8_t>* file = nullptr;
  static bool Matcher(TRemover*, const uint8_t* at, uint64_t offset) {
    offsets.push_back(offset);
    // Check the byte itself and the window's last guaranteed byte.
    for (uint64_t k : {uint64_t{0}, uint64_t{1}, uint64_t{2047}}) {
      uint8_t want = offset + k < file->size() ? (*file)[offset + k] : 0;
      if (at[k] != want) tailOk = false;
    }
    // Answering true ends the scan and becomes its result.
    return offset == stopAt;
  }
};

TEST(ScanFileBytes, OffersEveryPositionWithItsFollowingBytes) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{2048}, size_t{4096}, size_t{10000}}) {
    std::vector<uint8_t> bytes(size);
    // Neighbouring bytes differ by 7, so a window shifted by one position shows up: the values
    // begin 3, 10, 17.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    TykBasMemoryStream stream;
    if (size) {
      ASSERT_EQ(stream.WriteAt(0, bytes.data(), static_cast<uint32_t>(size), nullptr, nullptr), 0);
    }
    TRemoverEx remover;
    // The stream and its size are set by hand, as no file detection runs here.
    remover.File = &stream;
    remover.FileSize = size;
    ScanProbe::offsets.clear();
    ScanProbe::tailOk = true;
    ScanProbe::stopAt = ~0ull;
    ScanProbe::file = &bytes;
    EXPECT_FALSE(remover.ScanFileBytes(ScanProbe::Matcher));
    // Checked first so that the loop below can't index past the recorded offsets.
    ASSERT_EQ(ScanProbe::offsets.size(), size);
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(ScanProbe::offsets[i], i);
    EXPECT_TRUE(ScanProbe::tailOk) << size;

    if (size > 5000) {
      ScanProbe::offsets.clear();
      ScanProbe::stopAt = 5000;
      EXPECT_TRUE(remover.ScanFileBytes(ScanProbe::Matcher));
      // Offsets 0 to 5000 are offered, the matching one included, which makes 5001 calls.
      EXPECT_EQ(ScanProbe::offsets.size(), 5001u);
    }
  }
}

}  // namespace
