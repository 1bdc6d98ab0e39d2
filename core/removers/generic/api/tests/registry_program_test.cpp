// The registry program (built by the mingw-w64 cross compilers, x86 and x64)
// runs in a fresh machine to its ExitProcess; each line it wrote is
// compared with the line the same program wrote under Wine (the x64 build),
// except where the emulated Windows answers otherwise on purpose (listed
// below with the emulated answer and the reason). The registry the machine
// holds afterwards is then walked through the machine's own routines. And
// the native information records are laid out as the mingw-w64 driver
// headers declare them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "api/tests/api_call_fixture.h"
#include "api/tests/api_scratch.h"
#include "api/tests/guest_program_run.h"
#include "api/tests/wine_compare.h"
#include "machine/system/registry.h"
#include "machine/tests/layout_probe_reader.h"
#include "platform/le_bytes.h"
#include "support/file_bytes.h"

namespace {

const std::string kRegistryProgramDir = PURGIX_API_REGISTRY_PROGRAMS;

// Keyed by step name as StepEnd cuts it. Each entry holds the rest of the line the emulated
// machine must give, then the reason it differs from Wine; a step renamed in the program must be
// renamed here too.
const std::map<std::string, TDeliberateLine> kRegistryProgramDeliberate = {
    {"query_info_class_exact",
     {"234 11", "after ERROR_MORE_DATA the class count holds the class's length (Wine: the buffer's less one)"}},
    {"nt_query_full",
     {"0 40 32", "KeyValueFullInformation puts the data at an 8-byte boundary in 64-bit guests", true}},
    {"close_predefined", {"6", "a predefined key is no handle that RegCloseKey closes"}},
    {"delete_with_subkey", {"145", "a key with subkeys answers ERROR_DIR_NOT_EMPTY"}},
    {"combine_rooted_file",
     {"1 0 433a5c6469725c66696c652e747874",
      "PathCombine joins a file with a leading \\ below the directory, not at its root"}},
};

// The value enumeration's steps are keyed by the value's name as well.
std::size_t StepEnd(const std::string& line) {
  // The key normally ends at the first space. For a line starting with "enum_value Path " the
  // search restarts at index 11, just past the prefix, so the key becomes "enum_value Path" and
  // the enumerated values do not share one key. A line without a space gives npos.
  std::size_t space = line.find(' ');
  if (line.compare(0, 11, "enum_value ") == 0 && line.compare(0, 15, "enum_value_end ") != 0)
    space = line.find(' ', 11);
  return space;
}

struct TRun {
  TProbeLines Lines;
  bool Exited = false;
  std::uint32_t ExitCode = 0;
  std::string Stop;
};

// The path is resolved from the native root, so it starts with "Registry\" and no leading
// backslash. The result is null when there is no such key, which the deletion check relies on.
const TEmuRegKey* KeyAt(TEmuMachine* m, const std::string& path) {
  return EmuFindRegistryKey(m->Registry->NativeRoot, path.data(), std::uint32_t(path.size()), nullptr,
                            nullptr, nullptr);
}

// Copies by the string's length, not up to a NUL, so terminators inside and at the end of registry
// data survive.
std::vector<std::uint8_t> TextBytes(const std::string& s) { return {s.begin(), s.end()}; }

// What the program leaves in the registry, read through the machine's
// routines.
void ExpectRegistryLeftBehind(TEmuMachine* m) {
  // HKEY_CURRENT_USER lies at this user's key in the native tree, so what the program wrote there
  // is looked up under it.
  const std::string user = "Registry\\User\\S-1-5-21\\Software\\PurgixReg";
  EXPECT_EQ(KeyAt(m, user + "\\Level1"), nullptr) << "deleted with its subkey";
  const TEmuRegKey* keep = KeyAt(m, user + "\\Keep");
  ASSERT_NE(keep, nullptr);
  struct Value {
    const char* Name;
    std::uint32_t Type;
    // The exact stored bytes, one per character for text and with terminators counted:
    // "C:\WINDOWS\x.exe" is 16 characters plus a NUL, hence 17. For the list, length 9 takes in
    // the literal's own terminator as the second closing NUL.
    std::vector<std::uint8_t> Data;
  } values[] = {
      {"Path", EMU_REG_SZ, TextBytes(std::string("C:\\WINDOWS\\x.exe", 17))},
      {"Exp", EMU_REG_EXPAND_SZ, TextBytes(std::string("%SystemRoot%\\y.dll", 19))},
      {"List", EMU_REG_MULTI_SZ, TextBytes(std::string("one\0two\0", 9))},
      {"Count", EMU_REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
      {"Big", 11, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
      {"Blob", EMU_REG_BINARY, {1, 2, 3, 0, 0xFF}},
      {"Wide", EMU_REG_SZ, TextBytes(std::string("wide text", 10))},
  };
  // Comparing the whole list in sibling order also catches a surplus value or a changed order,
  // which the look-ups by name below would miss.
  std::vector<std::string> seen;
  for (const TEmuRegItem* i = keep->First; i; i = i->Next) {
    ASSERT_EQ(i->Kind, std::uint32_t(EMU_REG_VALUE)) << "Keep has no subkeys";
    seen.emplace_back(i->Name, i->NameLength);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Path", "Exp", "List", "Count", "Big", "Blob", "Wide"}));
  for (const Value& v : values) {
    SCOPED_TRACE(v.Name);
    const TEmuRegItem* item = EmuFindRegItem(keep, EMU_REG_VALUE, v.Name, std::uint32_t(std::strlen(v.Name)));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->Type, v.Type);
    EXPECT_EQ(std::vector<std::uint8_t>(item->Data, item->Data + item->DataLength), v.Data);
  }
  const TEmuRegKey* shell = KeyAt(m, user + "\\Sh\\A\\B");
  ASSERT_NE(shell, nullptr);
  const TEmuRegItem* v = EmuFindRegItem(shell, EMU_REG_VALUE, "v", 1);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::vector<std::uint8_t>(v->Data, v->Data + v->DataLength), TextBytes(std::string("x", 2)));
  const TEmuRegKey* hkcu = KeyAt(m, "Registry\\User\\S-1-5-21");
  // The value must be gone from the user's root key itself, not from the program's own subkey.
  EXPECT_EQ(EmuFindRegItem(hkcu, EMU_REG_VALUE, "PurgixTop", 9), nullptr);
  // Every handle the program opened is closed again.
  for (const std::string& path : {user, user + "\\Keep", user + "\\Sh\\A\\B"}) {
    EXPECT_EQ(KeyAt(m, path)->OpenCount, 0) << path;
  }
}

class RegistryProgram : public ::testing::TestWithParam<const char*> {};

TEST_P(RegistryProgram, RunsToItsExitAndAnswersAsWineDoes) {
  std::vector<std::uint8_t> program =
      ReadFileBytes(kRegistryProgramDir + "/registry_program_" + std::string(GetParam()) + ".exe");
  if (program.empty()) GTEST_SKIP() << "the mingw-w64 cross compilers built no program";
  const bool is64 = std::string(GetParam()) == "x86_64";
  TGuestProgramRun run(program, {});
  ASSERT_EQ(run.Last.Kind, EMU_EV_PROCESS_EXITED)
      << "events " << run.Kinds << ", stopped at " << run.StopExport();
  const std::vector<std::uint8_t> raw = run.Results(24576);
  ASSERT_FALSE(raw.empty());
  // The text ends at the first NUL, or at the end of the buffer if there is none, so the scan
  // cannot run past the bytes read.
  const std::string text(reinterpret_cast<const char*>(raw.data()), strnlen(reinterpret_cast<const char*>(raw.data()), raw.size()));
  const TProbeLines emulated = ParseProbeLines(text, StepEnd);
  // The program's exit code is its own count of steps, so output that was cut short shows up as a
  // mismatch.
  EXPECT_EQ(run.Last.ExitInfo.ExitCode, emulated.Order.size()) << "one line per step";
  // A failed ASSERT inside this helper returns only from the helper; the comparison with Wine
  // still runs.
  ExpectRegistryLeftBehind(run.Machine);

  TProbeLines wine;
  std::uint32_t wineExit = 0;
  // The skip comes after the exit and registry checks, so those still count on a build that has no
  // recorded Wine output.
  if (!ReadWineProbeLines(kRegistryProgramDir + "/registry_probe.txt", &wine, &wineExit, StepEnd))
    GTEST_SKIP() << "no Wine run of the probe";
  EXPECT_EQ(wineExit, wine.Order.size());
  const unsigned compared = ExpectLinesLikeWineExceptListed(emulated, wine, kRegistryProgramDeliberate, is64);
  // Guards against a pass in which hardly any line was really compared.
  EXPECT_GT(compared, 80u);
}

INSTANTIATE_TEST_SUITE_P(Programs, RegistryProgram, ::testing::Values("x86_64", "i686"));

// The native information records against the offsets of the mingw-w64
// driver headers: each field where the headers put it, and the record's
// size its variable part's end.
TEST(RegistryRecordLayouts, FieldsSitWhereTheDriverHeadersPutThem) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "x86_64" : "i686");
    const auto probe = layout_probe::ReadProbeFile(kRegistryProgramDir + "/registry_layout_" + (is64 ? "x86_64" : "i686") + ".o");
    // A skip leaves the whole test, so a missing i686 probe also leaves x86_64 unchecked.
    if (!probe) GTEST_SKIP() << "no layout probe (mingw-w64 driver headers missing at build time)";
    ASSERT_EQ(probe->size(), 29u);
    // The offsets follow the order of the records below: up to 3 the basic key record, 5 to 9
    // node, 11 to 19 full, 20 to 22 value basic, 23 to 27 value full, 28 value partial. The size
    // check above keeps these indices in range.
    const std::vector<std::uint32_t>& o = *probe;
    TApiCallFixture f(is64);
    TScratch s(f);
    // Predefined handles are sign-extended in 64-bit guests, so the upper half is all ones there.
    const std::uint64_t hkcu = is64 ? 0xFFFFFFFF80000001ULL : 0x80000001u;
    const std::uint64_t cell = s.Cell();
    // Each call overwrites the same cell, so the new handle is read back at once, at the guest's
    // pointer width.
    auto create = [&](std::uint64_t root, const char* name, const char* cls) {
      EXPECT_EQ(f.Call("advapi32!RegCreateKeyExA",
                       {root, s.Ansi(name), 0, cls ? s.Ansi(cls) : 0, 0, 0xF003F, 0, cell, 0})
                    .Rax,
                0u);
      return f.PeekLe(cell, f.PointerSize());
    };
    const std::uint64_t rec = create(hkcu, "Rec", nullptr);
    const std::uint64_t kid = create(rec, "Kid", "Kc");
    EXPECT_EQ(f.Call("advapi32!RegSetValueExA", {rec, s.Ansi("Name"), 0, 1, s.Ansi("abc"), 4}).Rax, 0u);
    // Callers pass only the leading arguments; buffer, capacity and length pointer are appended
    // here. The returned bytes are cut to the length the call reported, so r.size() below tests
    // that length.
    auto record = [&](const char* exportName, std::vector<std::uint64_t> args) {
      const std::uint64_t buffer = s.Take(256), length = s.Cell();
      args.insert(args.end(), {buffer, 256, length});
      EXPECT_EQ(f.Call(exportName, args).Rax, 0u) << exportName;
      return f.Peek(buffer, std::size_t(f.PeekLe(length, 4)));
    };
    // An offset outside the record yields 0xDEAD, so a short record fails the expectation instead
    // of being read out of bounds.
    auto u32 = [](const std::vector<std::uint8_t>& r, std::uint32_t at) {
      return at + 4 <= r.size() ? LoadLe32(&r[at]) : 0xDEADu;
    };
    // Keeps the low byte of each UTF-16 unit, enough for the ASCII names used here; 6 bytes give
    // the three letters of "Rec".
    auto wide = [](const std::vector<std::uint8_t>& r, std::uint32_t at, std::uint32_t bytes) {
      std::string t;
      for (std::uint32_t i = 0; i + 1 < bytes && at + i + 1 < r.size(); i += 2) t.push_back(char(r[at + i]));
      return t;
    };
    // KEY_BASIC_INFORMATION of "Rec".
    std::vector<std::uint8_t> r = record("ntdll!NtQueryKey", {rec, 0});
    // Names carry no terminator: three UTF-16 letters are 6 bytes, and the record ends right after
    // them.
    EXPECT_EQ(r.size(), o[3] + 6u);
    EXPECT_EQ(LoadLe(&r[o[0]], 8), KeyAt(f.Machine(), "Registry\\User\\S-1-5-21\\Rec")->LastWriteTime);
    EXPECT_EQ(u32(r, o[1]), 0u);
    EXPECT_EQ(u32(r, o[2]), 6u);
    EXPECT_EQ(wide(r, o[3], 6), "Rec");
    // KEY_NODE_INFORMATION of "Kid" (class "Kc").
    r = record("ntdll!NtEnumerateKey", {rec, 0, 1});
    EXPECT_EQ(u32(r, o[5]), 0u);
    // The class follows the name directly, 6 bytes after the name's start; its own 4 bytes bring
    // the total to the 10 checked below.
    EXPECT_EQ(u32(r, o[6]), o[9] + 6u);
    EXPECT_EQ(u32(r, o[7]), 4u);
    EXPECT_EQ(u32(r, o[8]), 6u);
    EXPECT_EQ(wide(r, o[9], 6), "Kid");
    EXPECT_EQ(wide(r, u32(r, o[6]), 4), "Kc");
    EXPECT_EQ(r.size(), o[9] + 10u);
    // KEY_FULL_INFORMATION of "Rec": one subkey, one value.
    r = record("ntdll!NtQueryKey", {rec, 2});
    // Even without a class the offset points to where one would start, which is also the record's
    // end.
    EXPECT_EQ(u32(r, o[11]), o[19]);
    // Lengths are in UTF-16 bytes: no class, one subkey, "Kid" 6, "Kc" 4, one value, "Name" 8, and
    // "abc" with its NUL 8, although it was set as 4 ANSI bytes.
    const std::uint32_t full[] = {0, 1, 6, 4, 1, 8, 8};  // ClassLength ... MaxValueDataLen
    for (unsigned i = 0; i < 7; ++i) EXPECT_EQ(u32(r, o[12 + i]), full[i]) << "field " << i;
    EXPECT_EQ(r.size(), o[19]);
    r = record("ntdll!NtQueryKey", {kid, 2});
    EXPECT_EQ(wide(r, o[19], 4), "Kc");
    // KEY_VALUE_BASIC_INFORMATION, _FULL_ and _PARTIAL_ of "Name".
    const std::uint64_t name = s.UnicodeString("Name");
    r = record("ntdll!NtQueryValueKey", {rec, name, 0});
    EXPECT_EQ(u32(r, o[20]), 1u);
    EXPECT_EQ(u32(r, o[21]), 8u);
    EXPECT_EQ(wide(r, o[22], 8), "Name");
    EXPECT_EQ(r.size(), o[22] + 8u);
    r = record("ntdll!NtQueryValueKey", {rec, name, 1});
    EXPECT_EQ(u32(r, o[23]), 1u);
    // Only a lower bound, because the data may be aligned after the name: in a 64-bit guest a name
    // at 20 ends at 28 and the data starts at 32. The later checks therefore use the reported
    // offset.
    EXPECT_GE(u32(r, o[24]), o[27] + 8u);
    EXPECT_EQ(u32(r, o[25]), 8u);
    EXPECT_EQ(u32(r, o[26]), 8u);
    EXPECT_EQ(wide(r, o[27], 8), "Name");
    EXPECT_EQ(wide(r, u32(r, o[24]), 8), std::string("abc", 4));
    EXPECT_EQ(r.size(), u32(r, o[24]) + 8u);
    r = record("ntdll!NtQueryValueKey", {rec, name, 2});
    // This record has no name, so the data sits at a fixed offset; the fourth character is the
    // stored terminator.
    EXPECT_EQ(wide(r, o[28], 8), std::string("abc", 4));
    EXPECT_EQ(r.size(), o[28] + 8u);
  }
}

}  // namespace
