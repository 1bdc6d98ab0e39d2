#include "win32/boot_run_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "win32/resource_ids.h"

namespace {

std::string Bytes(std::string_view s) { return std::string(s); }

TEST(BootRunRules, ImageResourceFollowsTheProcessor) {
  struct Case {
    uint16_t Architecture;
    uint16_t Id;
  };
  const Case cases[] = {
      {0, IDR_BOOT_NATIVE_X86}, {9, IDR_BOOT_NATIVE_X64}, {6, 0} /* IA-64 */, {5, 0} /* ARM */,
      {12, 0} /* ARM64 */,      {0xFFFF, 0} /* unknown */,
  };
  for (const Case& c : cases) EXPECT_EQ(NativeImageResourceIdFor(c.Architecture), c.Id) << c.Architecture;
}

TEST(BootRunRules, ShortNamesThatStayInTheSystemFolder) {
  for (const char* good : {"zqvirut", "ZQVIRUT", "zq.new", "a"}) EXPECT_TRUE(IsPlainShortName(good)) << good;
  for (const char* bad : {"", ".", "..", "..\\..\\x", "a\\b", "a/b", "c:x", "a*", "a?", "a\"b", "a|b",
                          "a\tb"})
    EXPECT_FALSE(IsPlainShortName(bad)) << bad;
}

TEST(BootRunRules, EntryIsTheFileName) {
  EXPECT_EQ(BootExecuteEntryOf("C:\\WINDOWS\\system32\\zqvirut.nt"), "zqvirut.nt");
  EXPECT_EQ(BootExecuteEntryOf("zqvirut.nt"), "zqvirut.nt");
  EXPECT_EQ(BootExecuteEntryOf("C:\\dir\\"), "");
}

TEST(BootRunRules, MergeKeepsEveryEntryAndAppendsLast) {
  struct Case {
    const char* Name;
    std::string Old;      // the value's bytes as stored
    bool Written;         // false: the entry is there already
    std::string New;      // the value written
  };
  const std::string chk = Bytes(std::string_view("autocheck autochk *\0", 20));
  const Case cases[] = {
      {"absent", "", true, Bytes(std::string_view("zqvirut.nt\0\0", 12))},
      {"only the closing zero", Bytes(std::string_view("\0", 1)), true, Bytes(std::string_view("zqvirut.nt\0\0", 12))},
      {"disk check", chk + '\0', true, chk + Bytes(std::string_view("zqvirut.nt\0\0", 12))},
      {"two entries keep their order",
       Bytes(std::string_view("autocheck autochk *\0other.nt\0\0", 30)), true,
       Bytes(std::string_view("autocheck autochk *\0other.nt\0zqvirut.nt\0\0", 41))},
      {"without the closing zeros", Bytes("autocheck autochk *"), true,
       chk + Bytes(std::string_view("zqvirut.nt\0\0", 12))},
      {"without the list's closing zero", chk, true, chk + Bytes(std::string_view("zqvirut.nt\0\0", 12))},
      {"an empty first entry keeps the rest", Bytes(std::string_view("\0autocheck autochk *\0\0", 22)), true,
       chk + Bytes(std::string_view("zqvirut.nt\0\0", 12))},
      {"already there in another case", Bytes(std::string_view("autocheck autochk *\0ZQVirut.NT\0\0", 32)),
       false, ""},
      {"a longer name is another entry", Bytes(std::string_view("zqvirut.nt2\0\0", 13)), true,
       Bytes(std::string_view("zqvirut.nt2\0zqvirut.nt\0\0", 24))},
  };
  for (const Case& c : cases) {
    std::string out = "stale";
    EXPECT_EQ(MergeBootExecuteEntry(reinterpret_cast<const uint8_t*>(c.Old.data()), c.Old.size(),
                                    "zqvirut.nt", &out),
              c.Written)
        << c.Name;
    EXPECT_EQ(out, c.New) << c.Name;
  }
}

TEST(BootRunRules, MergeNeverReadsPastTheValue) {
  // The value is the first 7 bytes of a larger buffer: the rest must not be
  // taken for entries.
  const std::string buffer = Bytes(std::string_view("abc\0defXYZ\0\0", 12));
  std::string out;
  EXPECT_TRUE(MergeBootExecuteEntry(reinterpret_cast<const uint8_t*>(buffer.data()), 7, "n.nt", &out));
  EXPECT_EQ(out, Bytes(std::string_view("abc\0def\0n.nt\0\0", 14)));
}

}  // namespace
