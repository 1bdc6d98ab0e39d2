// The shell light-weight library's handlers through their real stubs in
// 32-bit and 64-bit guests, each path case in its A and W form: file
// existence against the machine's file system, extension and file-name
// search, joins that canonicalise and never write past MAX_PATH, the
// substring searches and the registry value shortcuts.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api/tests/api_call_fixture.h"
#include "api/tests/api_scratch.h"
#include "platform/win_constants.h"
#include "machine/files/content_store.h"
#include "machine/system/initial_content.h"
#include "machine/system/registry.h"
#include "machine/files/vfs.h"

namespace {


// Calls the shell library's path, string and registry functions inside an emulated guest and
// checks both what they return and what they leave in guest memory. EachForm runs a test body four
// times, once for each bitness and text width, each time with a fresh TShell. Within a body, Text
// places an argument in guest memory in the form's width, Call adds the A or W suffix and runs the
// function, and Read brings a text result back as a plain string. The tables hold offsets in
// characters, so one table serves both widths: a test multiplies by Unit before comparing with a
// guest address.
class TShell {
 public:
  TShell(bool is64, bool wide) : F(is64), S(F, 0x20000), Wide(wide), Unit(wide ? 2 : 1) {}

  // A guest text in the form's width, inside a buffer of `room` characters
  // (the rest 0xEE), so a write past the text is seen.
  std::uint64_t Text(const std::u16string& s, std::size_t room = 0) {
    std::vector<std::uint8_t> b;
    for (char16_t c : s) {
      // In the A form only the low byte survives, so U+0154 would become "T". Texts with such
      // characters are therefore used only in wide forms.
      b.push_back(std::uint8_t(c));
      if (Wide) b.push_back(std::uint8_t(c >> 8));
    }
    // The terminator is one character wide: one zero byte in the A form, two in the W form.
    b.insert(b.end(), Unit, 0);
    // `room` counts the text and its terminator too, and only ever lengthens the buffer. A
    // one-character wide text with room 300 takes 4 bytes and is followed by 596 bytes of 0xEE.
    if (room * Unit > b.size()) b.resize(room * Unit, 0xEE);
    return S.Bytes(b);
  }
  std::uint64_t Text(const std::string& s, std::size_t room = 0) {
    // Each char is widened by itself, so narrow texts must be ASCII: where char is signed, a byte
    // above 0x7F would become 0xFFxx.
    return Text(std::u16string(s.begin(), s.end()), room);
  }
  // The zero-terminated text at `address` (at most `limit` characters).
  std::string Read(std::uint64_t address, std::size_t limit = 600) {
    std::string out;
    // Reads all `limit` characters, even for a short text, and the loop below relies on getting
    // every byte it asked for. With the default limit that is 600 bytes in the A form and 1200 in
    // the W form.
    const std::vector<std::uint8_t> b = F.Peek(address, limit * Unit);
    for (std::size_t i = 0; i < limit; ++i) {
      const std::uint32_t c = Wide ? std::uint32_t(b[2 * i] | b[2 * i + 1] << 8) : b[i];
      if (c == 0) break;
      // Keeps the low byte only, which is enough for the ASCII results compared here.
      out.push_back(char(c));
    }
    return out;
  }
  TApiCallResult Call(const std::string& name, const std::vector<std::uint64_t>& args) {
    TApiCallResult r = F.Call(name + (Wide ? "W" : "A"), args);
    // A call that did not return is recorded as a failure, but its result is still handed back and
    // the test goes on.
    EXPECT_TRUE(r.Returned) << name;
    return r;
  }

  // Must stay declared before S: members are built in declaration order, and S is constructed from
  // F.
  TApiCallFixture F;
  TScratch S;
  bool Wide;
  // Bytes per character, the factor between the tables' character offsets and guest addresses.
  unsigned Unit;
};

// An ASSERT that fails inside the body leaves only that call of the body, so the remaining forms
// still run. The trace names the form a failure belongs to.
template <typename TBody>
void EachForm(TBody body) {
  for (bool is64 : {false, true}) {
    for (bool wide : {false, true}) {
      SCOPED_TRACE(CallMode(is64) + (wide ? " W" : " A"));
      TShell s(is64, wide);
      body(s);
    }
  }
}

// ---------------------------------------------------------------------------
TEST(ShlwapiPaths, FileExistsLooksInTheMachineAndResolvesRelativeNames) {
  EachForm([](TShell& s) {
    EmuCreateFolderTree(s.F.Machine());
    // Base for the relative cases: "system32" becomes C:\WINDOWS\system32, and "..\Program Files"
    // becomes C:\Program Files.
    ASSERT_EQ(EmuSetCurrentDirectory(s.F.Process, "C:\\WINDOWS"), 0);
    ASSERT_EQ(EmuCreateVfsFileCopy(s.F.Machine(), "C:\\WINDOWS\\file.txt", "x", 1, 0), 0);
    // A closing backslash is accepted after a folder but not after a file, and letter case does
    // not matter. The empty path does not stand for the current directory.
    struct Case {
      std::u16string Path;
      std::uint64_t Exists;
    } cases[] = {
        {u"C:\\WINDOWS", 1},     {u"c:\\windows\\system32\\", 1}, {u"system32", 1},
        {u"..\\Program Files", 1}, {u"C:\\Nowhere", 0},          {u"Temp\\nothing.txt", 0},
        {u"C:\\", 1},          {u"C:\\WINDOWS\\file.txt", 1},
        {u"file.TXT", 1},             {u"C:\\WINDOWS\\file.txt\\", 0},
        {u"", 0},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.Path.begin(), c.Path.end()));
      EXPECT_EQ(s.Call("shlwapi!PathFileExists", {s.Text(c.Path)}).Rax, c.Exists);
    }
    EXPECT_EQ(s.Call("shlwapi!PathFileExists", {0}).Rax, 0u);
    if (s.Wide) {
      // A character beyond 8 bits names nothing, though its low byte would
      // spell "Temp".
      EXPECT_EQ(s.Call("shlwapi!PathFileExists", {s.Text(u"\u0154emp")}).Rax, 0u);
    }
  });
}

// Extension and file name: offsets into the guest's own text.
TEST(ShlwapiPaths, ExtensionAndFileNameAreFoundInTheFileNamePart) {
  EachForm([](TShell& s) {
    // Without an extension the answer is the terminator, so "noext" gives 5. A dot in a folder
    // name does not count ("C:\dir.d\file" gives 13, the end), nor does one with a space after it
    // ("a.b c" gives 5). A closing backslash starts no new file name: "C:\dir.d\" gives 3, the
    // start of "dir.d\".
    struct Case {
      const char* Path;
      std::uint32_t Extension;  // character offset of the answer
      std::uint32_t FileName;
    } cases[] = {
        {"C:\\dir\\file.txt", 11, 7},
        {"C:\\dir.d\\file", 13, 9},
        {"C:\\dir.d\\", 9, 3},
        {"x.tar.gz", 5, 0},
        {".profile", 0, 0},
        {"a.b c", 5, 0},
        {"noext", 5, 0},
        {"a/b.c", 3, 2},
        {"C:file.x", 6, 2},
        {"\\\\server\\share", 14, 9},
        {"", 0, 0},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.Path);
      const std::uint64_t at = s.Text(c.Path);
      EXPECT_EQ(s.Call("shlwapi!PathFindExtension", {at}).Rax, at + c.Extension * s.Unit);
      EXPECT_EQ(s.Call("shlwapi!PathFindFileName", {at}).Rax, at + c.FileName * s.Unit);
    }
    EXPECT_EQ(s.Call("shlwapi!PathFindExtension", {0}).Rax, 0u);
    EXPECT_EQ(s.Call("shlwapi!PathFindFileName", {0}).Rax, 0u);
    if (s.Wide) {
      // U+012E and U+015C are neither "." nor "\" although their low bytes are.
      const std::uint64_t at = s.Text(u"a\u015Cb\u012Ec");
      // The text has five characters, so byte 10 is its terminator: no extension was found.
      EXPECT_EQ(s.Call("shlwapi!PathFindExtension", {at}).Rax, at + 10);
      EXPECT_EQ(s.Call("shlwapi!PathFindFileName", {at}).Rax, at);
    }
  });
}

// Joins: one "\" between the parts, "." and ".." resolved, nothing written
// past MAX_PATH characters, a result that does not fit refused.
TEST(ShlwapiPaths, CombineAndAppendCanonicaliseWithinMaxPath) {
  const std::string a200(200, 'a'), b70(70, 'b'), c255(255, 'c');
  // The length limit applies before ".." is resolved. In the last case the directory alone has 3 +
  // 200 + 1 + 70 + 3 = 277 characters and is refused, although the resolved path would have only
  // 205.
  struct Case {
    std::optional<std::string> Dir;
    std::optional<std::string> File;
    std::optional<std::string> Combined;  // none: the call fails
    std::optional<std::string> Appended;  // none: fails; "=": the path unchanged
  } cases[] = {
      {"C:\\dir", "file.txt", "C:\\dir\\file.txt", "C:\\dir\\file.txt"},
      {"C:\\dir\\", "file.txt", "C:\\dir\\file.txt", "C:\\dir\\file.txt"},
      {"C:\\dir", "\\file.txt", "C:\\dir\\file.txt", "C:\\dir\\file.txt"},
      {"C:\\dir\\", "\\file.txt", "C:\\dir\\file.txt", "C:\\dir\\file.txt"},
      {"C:\\a\\b", "..\\c", "C:\\a\\c", "C:\\a\\c"},
      {"C:\\a", ".\\b\\.\\c", "C:\\a\\b\\c", "C:\\a\\b\\c"},
      {"C:\\a\\b", "..\\..\\..\\c", "C:\\c", "C:\\c"},
      {"C:\\a\\b", "..", "C:\\a", "C:\\a"},
      {".\\rel", "x", "rel\\x", "rel\\x"},
      {"C:", "x", "C:\\x", "C:\\x"},
      {std::nullopt, "x", "\\x", std::nullopt},
      {"", "x", "\\x", "="},
      {"C:\\" + a200, b70, std::nullopt, std::nullopt},
      {"C:\\" + c255, "xyz", std::nullopt, std::nullopt},  // 3 + 255 + 1 + 3 = 262
      {"C:\\" + c255.substr(0, 251), "xyz", "C:\\" + c255.substr(0, 251) + "\\xyz",
       "C:\\" + c255.substr(0, 251) + "\\xyz"},  // 258 characters
      {"C:\\" + std::string(300, 'd'), "x", std::nullopt, std::nullopt},
      {"C:\\" + a200 + "\\" + b70 + "\\..", "y", std::nullopt, std::nullopt},
  };
  EachForm([&](TShell& s) {
    for (const auto& c : cases) {
      SCOPED_TRACE((c.Dir ? *c.Dir : "(null)").substr(0, 40) + " + " + *c.File);
      // PathCombine into a buffer of MAX_PATH characters and some room
      // behind it that must stay untouched.
      const std::uint64_t dest = s.Text(std::string("\x7F"), 300);
      const std::uint64_t dir = c.Dir ? s.Text(*c.Dir) : 0;
      TApiCallResult r = s.Call("shlwapi!PathCombine", {dest, dir, s.Text(*c.File)});
      EXPECT_EQ(r.Rax, c.Combined ? dest : 0u);
      // A failed join must leave an empty string. The 0x7F placed in the buffer beforehand would
      // show up here if the handler had not written at all.
      EXPECT_EQ(s.Read(dest), c.Combined ? *c.Combined : "");
      EXPECT_EQ(s.F.Peek(dest + 260 * s.Unit, 40 * s.Unit), std::vector<std::uint8_t>(40 * s.Unit, 0xEE));
      // PathAppend over the directory, in a buffer of MAX_PATH characters.
      if (!c.Dir || c.Dir->size() >= 260) continue;
      // A null directory and those of 260 characters or more never get here, so their Appended
      // entries are not consulted.
      const std::uint64_t path = s.Text(*c.Dir, 300);
      r = s.Call("shlwapi!PathAppend", {path, s.Text(*c.File)});
      // Appending "x" to an empty path reports success yet leaves it empty, whereas PathCombine
      // gives "\x" for the same parts.
      const bool same = c.Appended && *c.Appended == "=";
      EXPECT_EQ(r.Rax, c.Appended ? 1u : 0u);
      EXPECT_EQ(s.Read(path), same ? *c.Dir : c.Appended ? *c.Appended : "");
      EXPECT_EQ(s.F.Peek(path + 260 * s.Unit, 40 * s.Unit), std::vector<std::uint8_t>(40 * s.Unit, 0xEE));
    }
    EXPECT_EQ(s.Call("shlwapi!PathCombine", {0, s.Text("a"), s.Text("b")}).Rax, 0u);
    EXPECT_EQ(s.Call("shlwapi!PathAppend", {0, s.Text("b")}).Rax, 0u);
    EXPECT_EQ(s.Call("shlwapi!PathAppend", {s.Text("a"), 0}).Rax, 0u);
  });
}

TEST(ShlwapiPaths, AddBackslashAndRemoveFileSpec) {
  EachForm([](TShell& s) {
    // The answer points at the terminator, whether or not a backslash was added. With 259
    // characters the backslash goes to offset 259 and the terminator to 260; with 260 the call
    // returns 0 and leaves the text alone. A closing "/" counts as a separator, and an empty path
    // stays empty.
    struct Add {
      std::string Path;
      std::optional<std::uint32_t> End;  // character offset of the answer; none: 0
      std::string After;
    } adds[] = {
        {"C:\\a", 5, "C:\\a\\"},
        {"C:\\a\\", 5, "C:\\a\\"},
        {"C:/a/", 5, "C:/a/"},
        {"", 0, ""},
        {std::string(259, 'p'), 260, std::string(259, 'p') + "\\"},
        {std::string(260, 'p'), std::nullopt, std::string(260, 'p')},
    };
    for (const auto& c : adds) {
      SCOPED_TRACE(c.Path.substr(0, 20));
      // The text grows in place, so the buffer needs room beyond the terminator.
      const std::uint64_t at = s.Text(c.Path, 300);
      EXPECT_EQ(s.Call("shlwapi!PathAddBackslash", {at}).Rax, c.End ? at + *c.End * s.Unit : 0u);
      EXPECT_EQ(s.Read(at), c.After);
    }
    // Cut is 1 only when something was removed. The backslash of a root stays: "C:\a" becomes
    // "C:\", and a second cut would change nothing.
    struct Remove {
      const char* Path;
      std::uint64_t Cut;
      const char* After;
    } removes[] = {
        {"C:\\a\\b.txt", 1, "C:\\a"}, {"C:\\a", 1, "C:\\"},     {"C:\\", 0, "C:\\"},
        {"C:", 0, "C:"},              {"file", 1, ""},          {"\\a", 1, "\\"},
        {"\\\\srv\\share", 1, "\\\\srv"}, {"", 0, ""},
    };
    for (const auto& c : removes) {
      SCOPED_TRACE(c.Path);
      const std::uint64_t at = s.Text(c.Path);
      EXPECT_EQ(s.Call("shlwapi!PathRemoveFileSpec", {at}).Rax, c.Cut);
      EXPECT_EQ(s.Read(at), c.After);
    }
    EXPECT_EQ(s.Call("shlwapi!PathAddBackslash", {0}).Rax, 0u);
    EXPECT_EQ(s.Call("shlwapi!PathRemoveFileSpec", {0}).Rax, 0u);
  });
}

TEST(ShlwapiStrings, StrStrFindsTheFirstOccurrence) {
  EachForm([](TShell& s) {
    // In "aaaaaab" the pattern "aaab" fits only at offset 3, so a search must not skip ahead too
    // far after a partial match. An empty pattern finds nothing, unlike in C's strstr.
    struct Case {
      const char* Export;  // without its A or W
      std::string Text, Pattern;
      std::int64_t At;  // character offset, -1: 0
    } cases[] = {
        {"shlwapi!StrStr", "Hello World", "o W", 4},
        {"shlwapi!StrStr", "Hello World", "world", -1},
        {"shlwapi!StrStrI", "Hello World", "WORLD", 6},
        {"shlwapi!StrStrI", "Hello World", "[", -1},
        {"shlwapi!StrStr", "aaaaaab", "aaab", 3},
        {"shlwapi!StrStr", "abc", "", -1},
        {"shlwapi!StrStr", "", "a", -1},
        {"shlwapi!StrStr", "abc", "abcd", -1},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.Export) + " " + c.Text + " / " + c.Pattern);
      const std::uint64_t text = s.Text(c.Text);
      EXPECT_EQ(s.Call(c.Export, {text, s.Text(c.Pattern)}).Rax,
                c.At < 0 ? 0u : text + std::uint64_t(c.At) * s.Unit);
    }
    EXPECT_EQ(s.Call("shlwapi!StrStr", {0, s.Text("a")}).Rax, 0u);
    EXPECT_EQ(s.Call("shlwapi!StrStrI", {s.Text("a"), 0}).Rax, 0u);
    if (!s.Wide) return;
    // Wide text is compared whole: U+0141 is not "A".
    const std::uint64_t text = s.Text(u"x\u0141yA");
    // "A" is character 3, byte 6. Comparing low bytes alone would stop at U+0141, byte 2.
    EXPECT_EQ(s.F.Call("shlwapi!StrStrW", {text, s.Text(u"A")}).Rax, text + 6);
    EXPECT_EQ(s.F.Call("shlwapi!StrStrW", {text, s.Text(u"\u0141")}).Rax, text + 2);
    const std::uint64_t abc = s.Text(u"abcdef");
    // The counted forms take matches that start within the first characters.
    EXPECT_EQ(s.F.Call("shlwapi!StrStrNW", {abc, s.Text(u"de"), 3}).Rax, 0u);
    // "de" starts at index 3, so a count of 3 (starts 0 to 2) misses it and 4 finds it, even
    // though the match ends beyond the fourth character.
    EXPECT_EQ(s.F.Call("shlwapi!StrStrNW", {abc, s.Text(u"de"), 4}).Rax, abc + 6);
    EXPECT_EQ(s.F.Call("shlwapi!StrStrNIW", {abc, s.Text(u"DE"), 4}).Rax, abc + 6);
    EXPECT_EQ(s.F.Call("shlwapi!StrStrNIW", {abc, s.Text(u"DE"), 3}).Rax, 0u);
    EXPECT_EQ(s.F.Call("shlwapi!StrStrNW", {abc, s.Text(u"a"), 0}).Rax, 0u);
  });
}

// A search over a long text with a long pattern that almost matches
// everywhere stays linear.
TEST(ShlwapiStrings, StrStrOverLongTexts) {
  for (bool is64 : {false, true}) {
    TShell s(is64, false);
    // The text has 60001 characters and the pattern 30001, so the only match is at 30000.
    // Comparing afresh at each start would take about 30001 * 30001, or 900 million, steps.
    std::string text(60000, 'a');
    text += 'b';
    const std::string pattern = std::string(30000, 'a') + "b";
    const std::uint64_t at = s.S.Ansi(text);
    EXPECT_EQ(s.F.Call("shlwapi!StrStrA", {at, s.S.Ansi(pattern)}).Rax, at + 30000);
  }
}

// SHSetValue creates every missing level of its subkey; SHGetValue opens it
// and reads the value through the registry calls' value core.
TEST(ShlwapiRegistry, SetAndGetValueThroughSubkeyPaths) {
  EachForm([](TShell& s) {
    // Predefined root keys are 32-bit values sign-extended to the pointer size, hence the upper
    // half of ones in a 64-bit guest.
    const std::uint64_t hkcu = s.F.Is64 ? 0xFFFFFFFF80000001ULL : 0x80000001u;
    const std::vector<std::uint8_t> data =
        s.Wide ? std::vector<std::uint8_t>{'o', 0, 'k', 0, 0, 0} : std::vector<std::uint8_t>{'o', 'k', 0};
    TApiCallResult r = s.Call("shlwapi!SHSetValue",
                              {hkcu, s.Text("Sh\\One\\Two"), s.Text("Val"), 1, s.S.Bytes(data), data.size()});
    EXPECT_EQ(r.Rax, 0u);
    // Looks the key up directly in the machine's registry tree, where the current user's root lies
    // under this path, so the write is checked without relying on SHGetValue.
    const std::string path = "Registry\\User\\S-1-5-21\\Sh\\One\\Two";
    TEmuRegKey* key = EmuFindRegistryKey(s.F.Machine()->Registry->NativeRoot, path.data(),
                                         std::uint32_t(path.size()), nullptr, nullptr, nullptr);
    ASSERT_NE(key, nullptr);
    const TEmuRegItem* v = EmuFindRegItem(key, EMU_REG_VALUE, "Val", 3);
    ASSERT_NE(v, nullptr);
    // Both forms must store the same three narrow bytes, terminator included: the W form's six
    // bytes are converted on the way in and widened again when read.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v->Data), v->DataLength), std::string("ok", 3));
    const std::uint32_t handles = s.F.Process->HandleTable.InUse;
    // The type cell starts as 0x77 to show that it gets overwritten. The size cell carries the
    // buffer's capacity in and the number of bytes out, 3 or 6.
    const std::uint64_t type = s.S.Cell(0x77), buffer = s.S.Take(16), size = s.S.Cell(16);
    // The names are in lower case on purpose: lookup ignores case.
    r = s.Call("shlwapi!SHGetValue", {hkcu, s.Text("sh\\one\\two"), s.Text("val"), type, buffer, size});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(s.F.PeekLe(type, 4), 1u);
    EXPECT_EQ(s.F.PeekLe(size, 4), data.size());
    EXPECT_EQ(s.F.Peek(buffer, data.size()), data);
    EXPECT_EQ(s.F.Process->HandleTable.InUse, handles) << "the subkey is closed again";
    r = s.Call("shlwapi!SHGetValue", {hkcu, s.Text("Sh\\Gone"), s.Text("Val"), type, buffer, size});
    EXPECT_EQ(r.Rax, 2u);
    EXPECT_EQ(r.LastError, API_ERROR_FILE_NOT_FOUND);
    // A missing value gives the same code 2 as a missing subkey, but here the subkey does get
    // opened, so the handle count at the end also covers closing it on this path.
    r = s.Call("shlwapi!SHGetValue", {hkcu, s.Text("Sh\\One\\Two"), s.Text("Gone"), type, buffer, size});
    EXPECT_EQ(r.Rax, 2u);
    if (s.Wide) {
      // U+0416 cannot be converted to a narrow key name here, and the call answers 1113,
      // ERROR_NO_UNICODE_TRANSLATION.
      r = s.Call("shlwapi!SHSetValue", {hkcu, s.Text(u"Sh\\\u0416"), s.Text("Val"), 4, s.S.Cell(1), 4});
      EXPECT_EQ(r.Rax, 1113u);
    }
    EXPECT_EQ(s.F.Process->HandleTable.InUse, handles);
  });
}

}  // namespace
