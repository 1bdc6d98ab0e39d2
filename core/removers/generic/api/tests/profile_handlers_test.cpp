// The profile-file handlers called through their real stubs in 32-bit and
// 64-bit guests, A and W forms: strings written into the machine's registry
// and read back with Windows' lengths, defaults, bare names in the Windows
// folder and win.ini as the default file, deleted entries and sections,
// integers, structures, and the faults of arguments the calls never test.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "api/tests/api_scratch.h"
#include "api/tests/path_fixture.h"
#include "platform/win_constants.h"
#include "machine/system/profile_files.h"
#include "machine/system/registry.h"

namespace {

// Writes profile entries through the guest calls and checks them from two sides: read back through
// the matching calls, and looked up directly in the machine's registry, where the data lives while
// the .ini file itself stays empty. TProfiles carries the guest width and the A or W form, so one
// test body serves every combination it is run with. Text arguments are first placed in guest
// memory with T, and a plain 0 stands for a null pointer. Within a test the writes build on each
// other, so their order matters.
constexpr std::uint32_t kUntouched = TPathFixture::kFill;

struct TProfiles : TPathFixture {
  explicit TProfiles(bool is64, bool wide) : TPathFixture(is64), Wide(wide), S(*this) {}
  std::uint64_t T(const std::string& text) { return Text(text, Wide); }
  // The suffix and the text encoding both follow Wide, so a call built with Form must take its
  // strings from T; mixing the two would hand the wrong character width to the handler.
  std::string Form(const std::string& stem) { return "kernel32!" + stem + (Wide ? "W" : "A"); }
  // GetPrivateProfileString into a fresh buffer of `size` characters:
  // the answer and the buffer's text up to its terminator.
  std::pair<std::uint64_t, std::string> Get(std::uint64_t section, std::uint64_t key,
                                            std::uint64_t fallback, std::uint32_t size,
                                            std::uint64_t file) {
    const unsigned unit = Wide ? 2 : 1;
    // Room for 64 characters whatever `size` says; `size` is only passed to the call. It must not
    // exceed 64.
    const std::uint64_t buffer = Buffer(64 * unit);
    const TApiCallResult r = Call(Form("GetPrivateProfileString"), {section, key, fallback, buffer, size, file});
    EXPECT_TRUE(r.Returned);
    std::string text;
    for (unsigned i = 0; i < 64; ++i) {
      const std::uint64_t c = PeekLe(buffer + i * unit, unit);
      if (c == 0) break;
      // Fill that the call left alone is turned into '?', so an untouched buffer reads as 64
      // question marks while an empty answer with its terminator reads as \"\". Characters are
      // narrowed to one byte, which suits the plain ASCII used here.
      text.push_back(c == (Wide ? 0xCCCCu : kUntouched) ? '?' : char(c));
    }
    return {r.Rax, text};
  }
  // True only for an answer of exactly 1. A null value deletes the entry, and a null key as well
  // deletes the section. Tests that need the last error make the call themselves.
  bool Set(std::uint64_t section, std::uint64_t key, std::uint64_t value, std::uint64_t file) {
    return Call(Form("WritePrivateProfileString"), {section, key, value, file}).Rax == 1;
  }
  // The registry value a file's entry is kept in (null when there is none).
  const TEmuRegItem* Entry(const char* file, const char* section, const char* key) {
    TEmuVfsDirectory* d = nullptr;
    TEmuVfsNode* n = nullptr;
    // The registry key's name is derived from the file node's id, not from the path text, so the
    // file must exist before an entry can be found. Below that key the section is a subkey and the
    // entry a value in it.
    EmuResolveVfsPath(Machine(), file, &d, &n, nullptr);
    if (!n) return nullptr;
    char name[13];
    EmuProfileKeyName(n->UniqueId, name);
    const std::string path = std::string("Registry\\Machine\\") + name + "\\" + section;
    const TEmuRegKey* k = EmuFindRegistryKey(Machine()->Registry->NativeRoot, path.data(),
                                             std::uint32_t(path.size()), nullptr, nullptr, nullptr);
    // A missing file, section or entry all give null, so a null result alone does not tell which
    // of them is absent.
    return k ? EmuFindRegItem(k, EMU_REG_VALUE, key, std::uint32_t(std::strlen(key))) : nullptr;
  }
  bool Wide;
  TScratch S;
};

template <typename Body>
void ForEachProfileForm(Body body) {
  ForEachForm([&](bool is64, bool wide) {
    // A fresh machine for each combination, so files and entries written in one form cannot
    // satisfy the checks of another.
    TProfiles t(is64, wide);
    body(t);
  });
}

TEST(ProfileFiles, WrittenStringsReadBackWithWindowsLengths) {
  ForEachProfileForm([](TProfiles& t) {
    const std::uint64_t file = t.T("C:\\demo.ini"), s = t.T("Settings"), k = t.T("Key");
    ASSERT_TRUE(t.Set(s, k, t.T("abc"), file));
    TEmuVfsNode* node = t.Node("C:\\demo.ini");
    ASSERT_NE(node, nullptr) << "the file is made";
    EXPECT_EQ(node->Size, 0u) << "and stays empty";
    const TEmuRegItem* entry = t.Entry("C:\\demo.ini", "Settings", "Key");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->Type, std::uint32_t(EMU_REG_SZ));
    // Three bytes, also when the W form wrote them: the text is kept in single bytes and without
    // its terminator.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry->Data), entry->DataLength), "abc");
    const std::uint64_t fallback = t.T("xyz"), empty = t.T(""), missing = t.T("Missing");
    // The answer counts characters without the terminator, and the terminator always takes one
    // place of the size. With size 3, \"abc\" becomes \"ab\" and the answer 2; with size 1 only
    // the terminator fits and the answer is 0. Defaults are cut by the same rule.
    struct {
      const char* What;
      std::uint64_t Key, Default;
      std::uint32_t Size;
      std::uint64_t Answer;
      const char* Text;
    } cases[] = {
        {"the entry", k, fallback, 64, 3, "abc"},
        {"the key in another case", t.T("KEY"), fallback, 64, 3, "abc"},
        {"cut to the buffer", k, fallback, 3, 2, "ab"},
        {"a buffer for the terminator only", k, fallback, 1, 0, ""},
        {"a missing key's default", missing, fallback, 64, 3, "xyz"},
        {"the default cut to the buffer", missing, fallback, 2, 1, "x"},
        {"an empty default", missing, empty, 64, 0, ""},
        {"no default", missing, 0, 64, 0, ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.What);
      const auto [answer, text] = t.Get(s, c.Key, c.Default, c.Size, file);
      EXPECT_EQ(answer, c.Answer);
      EXPECT_EQ(text, c.Text);
    }
    // Nothing is written without a section, a key or room.
    const auto untouched = std::make_pair(std::uint64_t(0), std::string(64, '?'));
    EXPECT_EQ(t.Get(0, k, fallback, 64, file), untouched);
    EXPECT_EQ(t.Get(s, 0, fallback, 64, file), untouched);
    EXPECT_EQ(t.Get(s, k, fallback, 0, file), untouched);
    // A file that does not exist answers the default.
    EXPECT_EQ(t.Get(s, k, fallback, 64, t.T("C:\\none.ini")), std::make_pair(std::uint64_t(3), std::string("xyz")));
    EXPECT_EQ(t.Node("C:\\none.ini"), nullptr) << "reading makes no file";
  });
}

TEST(ProfileFiles, BareNamesLiveInTheWindowsFolderAndWinIniIsTheDefault) {
  ForEachProfileForm([](TProfiles& t) {
    const std::uint64_t s = t.T("Boot"), k = t.T("Shell"), fallback = t.T("-");
    ASSERT_TRUE(t.Set(s, k, t.T("explorer.exe x.exe"), t.T("demo.ini")));
    EXPECT_NE(t.Node("C:\\WINDOWS\\demo.ini"), nullptr);
    EXPECT_EQ(t.Node("C:\\demo.ini"), nullptr);
    // Reads the entry back by full path and in capitals, so the bare name and the path must lead
    // to the same file regardless of case.
    EXPECT_EQ(t.Get(s, k, fallback, 64, t.T("C:\\WINDOWS\\DEMO.INI")).second, "explorer.exe x.exe");
    // The calls without a file name use win.ini.
    EXPECT_EQ(t.Call(t.Form("WriteProfileString"), {s, k, t.T("w")}).Rax, 1u);
    EXPECT_NE(t.Node("C:\\WINDOWS\\win.ini"), nullptr);
    // Naming win.ini explicitly finds what the call without a file name wrote, so both routes
    // share one store.
    EXPECT_EQ(t.Get(s, k, fallback, 64, t.T("win.ini")).second, "w");
    // 64 bytes hold the 32 characters asked for in either form. Checking one byte is enough for
    // both, since the low byte of a wide 'w' comes first.
    const std::uint64_t buffer = t.S.Bytes(std::vector<std::uint8_t>(64, 0));
    EXPECT_EQ(t.Call(t.Form("GetProfileString"), {s, k, fallback, buffer, 32}).Rax, 1u);
    EXPECT_EQ(t.PeekLe(buffer, 1), std::uint64_t('w'));
    EXPECT_EQ(t.Call(t.Form("GetProfileInt"), {s, t.T("None"), 41}).Rax, 41u);
  });
}

TEST(ProfileFiles, DeletingEntriesAndSections) {
  ForEachProfileForm([](TProfiles& t) {
    const std::uint64_t file = t.T("C:\\del.ini"), s = t.T("S"), one = t.T("One"), two = t.T("Two");
    const std::uint64_t fallback = t.T("gone");
    ASSERT_TRUE(t.Set(s, one, t.T("1"), file));
    // The second entry is there to show that deleting the first leaves its neighbour in the
    // section alone.
    ASSERT_TRUE(t.Set(s, two, t.T("2"), file));
    EXPECT_TRUE(t.Set(s, one, 0, file)) << "a key without a string deletes the entry";
    EXPECT_EQ(t.Get(s, one, fallback, 64, file).second, "gone");
    EXPECT_EQ(t.Get(s, two, fallback, 64, file).second, "2");
    // Called directly because Set would hide the last error, which tells a repeated deletion from
    // other failures.
    const TApiCallResult again = t.Call(t.Form("WritePrivateProfileString"), {s, one, 0, file});
    EXPECT_EQ(again.Rax, 0u);
    EXPECT_EQ(again.LastError, API_ERROR_FILE_NOT_FOUND) << "no such entry";
    EXPECT_TRUE(t.Set(s, 0, 0, file)) << "no key deletes the section";
    EXPECT_EQ(t.Get(s, two, fallback, 64, file).second, "gone");
    EXPECT_EQ(t.Entry("C:\\del.ini", "S", "Two"), nullptr);
    // A null section is refused even though a key and a value are given; nothing is deleted or
    // written in its place.
    const TApiCallResult noSection = t.Call(t.Form("WritePrivateProfileString"), {0, one, t.T("x"), file});
    EXPECT_EQ(noSection.Rax, 0u);
    EXPECT_EQ(noSection.LastError, API_ERROR_FILE_NOT_FOUND);
  });
}

TEST(ProfileFiles, IntegersReadLikeDecimalText) {
  ForEachProfileForm([](TProfiles& t) {
    const std::uint64_t file = t.T("C:\\int.ini"), s = t.T("N");
    struct {
      const char* Value;
      std::uint64_t Answer;
    } cases[] = {{"12ab", 12}, {"-5", 0xFFFFFFFB}, {"  42", 42}, {"+7", 7}, {"x1", 0}, {"", 0}, {"4294967297", 1}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.Value);
      const std::uint64_t k = t.T("K");
      ASSERT_TRUE(t.Set(s, k, t.T(c.Value), file));
      EXPECT_EQ(t.Call(t.Form("GetPrivateProfileInt"), {s, k, 99, file}).Rax, c.Answer);
    }
    // The default is used when the entry is missing, in contrast to the present but unreadable
    // values above.
    EXPECT_EQ(t.Call(t.Form("GetPrivateProfileInt"), {s, t.T("None"), 99, file}).Rax, 99u);
    // Section and key are read without a null test: a fault at the call.
    EXPECT_EQ(t.Call(t.Form("GetPrivateProfileInt"), {s, 0, 99, file}).Stop, TCpuStatus(CPU_FAULT_PF));
  });
}

TEST(ProfileFiles, StructuresAreKeptAsTheirBytes) {
  ForEachProfileForm([](TProfiles& t) {
    const std::uint64_t file = t.T("C:\\struct.ini"), s = t.T("Bin"), k = t.T("Blob");
    const std::vector<std::uint8_t> data{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(t.Call(t.Form("WritePrivateProfileStruct"), {s, k, t.S.Bytes(data), 10, file}).Rax, 1u);
    const TEmuRegItem* entry = t.Entry("C:\\struct.ini", "Bin", "Blob");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->Type, std::uint32_t(EMU_REG_BINARY));
    EXPECT_EQ(std::vector<std::uint8_t>(entry->Data, entry->Data + entry->DataLength), data);
    const std::uint64_t out = t.Buffer(16);
    EXPECT_EQ(t.Call(t.Form("GetPrivateProfileStruct"), {s, k, out, 16, file}).Rax, 1u);
    // The call was offered 16 bytes for a 10-byte entry: it succeeds, copies the ten and leaves
    // the last six at the fill value.
    std::vector<std::uint8_t> expected = data;
    expected.resize(16, kUntouched);
    EXPECT_EQ(t.Peek(out, 16), expected);
    // A buffer smaller than the stored data fails outright; 8 bytes for 10 is not answered with a
    // shortened copy.
    EXPECT_EQ(t.Call(t.Form("GetPrivateProfileStruct"), {s, k, out, 8, file}).Rax, 0u);
    EXPECT_EQ(t.Call(t.Form("GetPrivateProfileStruct"), {s, t.T("None"), out, 16, file}).Rax, 0u);
    // Without data the entry goes.
    EXPECT_EQ(t.Call(t.Form("WritePrivateProfileStruct"), {s, k, 0, 0, file}).Rax, 1u);
    EXPECT_EQ(t.Entry("C:\\struct.ini", "Bin", "Blob"), nullptr);
    // No file name is no default here: the null pointer faults.
    EXPECT_EQ(t.Call(t.Form("WritePrivateProfileStruct"), {s, k, t.S.Bytes(data), 10, 0}).Stop,
              TCpuStatus(CPU_FAULT_PF));
    EXPECT_EQ(t.Call(t.Form("GetPrivateProfileStruct"), {s, k, out, 16, 0}).Stop, TCpuStatus(CPU_FAULT_PF));
  });
}

TEST(ProfileFiles, AnEmptyFileNameIsRefused) {
  ForEachProfileForm([](TProfiles& t) {
    const TApiCallResult r = t.Call(t.Form("WritePrivateProfileString"), {t.T("S"), t.T("K"), t.T("v"), t.T("")});
    EXPECT_EQ(r.Rax, 0u);
    // The answer 0 is shared with other failures, so the status is what identifies this refusal.
    EXPECT_EQ(r.LastStatus, std::uint32_t(STATUS_FILE_IS_A_DIRECTORY)) << "STATUS_FILE_IS_A_DIRECTORY";
  });
}

}  // namespace
