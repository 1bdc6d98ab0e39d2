// Guest paths: canonical form, roots, resolution, wildcards, path search
// and profile names.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "machine/files/content_store.h"
#include "machine/files/vfs.h"
#include "machine_fixture.h"

namespace {

// Drives the guest path routines with tables of literal inputs and compares the exact text, node
// or status that comes back. Normalisation and searching take a process, because its current
// directory, application directory and Wow64 flag affect the answer, while resolution takes the
// machine and needs files planted first. Tests that need a machine build their own
// TMachineFixture, so nothing carries over between them, but the rows of one table share it. The
// wildcard matcher needs no machine and is checked against a table and against a slow recursive
// reference.
void SetCwd(TEmuProcess* p, const char* cwd) { std::strncpy(p->CurrentDirectory, cwd, EMU_MAX_PATH - 1); }

TEST(GuestPaths, NormalisationTable) {
  struct Case {
    const char* Cwd;
    const char* Path;
    // Bits as the rows show them: 0x1 drops a closing backslash except at a root, 0x10 adds one,
    // 0x100 trims dots and spaces at the end of the last component, and 0x200 with 0x100 trims the
    // space but keeps the dot.
    std::uint32_t Mode;
    const char* Expected;  // null: refused
  };
  const std::string longName(300, 'n');
  // With its prefix this is 403 characters, which a buffer of EMU_MAX_PATH bytes must refuse.
  const std::string tooLong = "C:\\" + std::string(400, 'x');
  // In the first row the slashes turn into backslashes, the doubled one collapses, "." vanishes
  // and ".." takes "drivers" away. Surplus ".." stops at the root, which for a network path is the
  // server: three of them remove "a" and "share" and leave \\server\b.
  const Case cases[] = {
      {"C:\\", "c:/windows//system32/./drivers/../", 0x101, "c:\\windows\\system32"},
      {"C:\\", "\\\\?\\C:\\x", 0, "C:\\x"},
      {"C:\\", "\\??\\C:\\x", 0, "C:\\x"},
      {"C:\\", "//./c:/x", 0, "c:\\x"},
      {"C:\\", "\\\\.\\PhysicalDrive0", 0, "\\\\.\\PhysicalDrive0"},
      {"C:\\", "\\\\.\\C:", 0, "\\\\.\\C:"},  // no character after the colon: a device name
      {"C:\\", "E:foo", 0, "@:\\foo"},
      {"C:\\", "C:\\a\\..\\..\\..\\b", 0, "C:\\b"},
      {"C:\\w\\", "dir\\file", 0, "C:\\w\\dir\\file"},
      {"D:\\x\\y\\", "\\file", 0, "D:\\file"},
      {"C:\\w\\", "D:rel", 0, "D:\\rel"},
      {"C:\\w\\", "..\\..\\up", 0, "C:\\up"},
      {"C:\\w\\", ":strm", 0, "C:\\w:strm"},
      {"C:\\", "a.\\b", 0, "C:\\a\\b"},
      {"C:\\", "a...\\...\\b", 0, "C:\\a\\b"},
      {"C:\\", "C:\\dir\\name. ", 0x100, "C:\\dir\\name"},
      {"C:\\", "C:\\dir\\name. ", 0x300, "C:\\dir\\name."},
      {"C:\\", "C:\\dir\\.", 0x300, "C:\\dir\\."},
      {"C:\\", "C:\\dir\\.", 0x100, "C:\\dir"},
      {"C:\\", "C:\\dir\\", 0, "C:\\dir\\"},
      {"C:\\", "C:\\dir\\", 0x1, "C:\\dir"},
      {"C:\\", "C:\\dir", 0x10, "C:\\dir\\"},
      {"C:\\", "C:\\", 0x101, "C:\\"},
      {"C:\\", "C:", 0x101, "C:\\"},
      {"C:\\", "C:\\..", 0, "C:\\"},
      {"C:\\", "\\\\server\\share\\a\\..\\..\\..\\b", 0, "\\\\server\\b"},
      {"C:\\", "\\?x\\y", 0, "?x\\y"},
      {"C:\\", "C:\\Dir\\File.TXT", 0, "C:\\Dir\\File.TXT"},
      {"C:\\", "", 0, nullptr},
      {"C:\\", tooLong.c_str(), 0, nullptr},
  };
  TMachineFixture f;
  for (const Case& c : cases) {
    // Set for every row because the fixture is shared; a relative path would otherwise be joined
    // to the folder of an earlier row.
    SetCwd(f.Process, c.Cwd);
    char out[EMU_MAX_PATH];
    const bool ok = EmuNormalizeGuestPath(f.Process, c.Path, c.Mode, out, sizeof out);
    // A refused path has no text to compare, and out starts uninitialised, so the row ends here.
    if (!c.Expected) {
      EXPECT_FALSE(ok) << c.Path;
      continue;
    }
    // Stops the test on failure, since the comparison below would read a buffer that may hold no
    // terminated string.
    ASSERT_TRUE(ok) << c.Path;
    EXPECT_STREQ(out, c.Expected) << c.Path << " mode " << c.Mode;
  }
  // An over-long component is kept as given; creating it is refused later.
  char out[EMU_MAX_PATH * 2];
  // The doubled buffer has room for the 303 characters and the zero, so a refusal here could not
  // be blamed on space.
  EXPECT_TRUE(EmuNormalizeGuestPath(f.Process, ("C:\\" + longName).c_str(), 0, out, sizeof out));
}

TEST(GuestPaths, NeverWritesPastTheBuffer) {
  TMachineFixture f;
  char out[16];
  std::memset(out, 0x5A, sizeof out);
  // The path has 16 characters and the stated capacity is 12, although the array really has 16
  // bytes, so a stray write would show up inside the array.
  EXPECT_FALSE(EmuNormalizeGuestPath(f.Process, "C:\\0123456789abc", 0, out, 12));
  // All 16 bytes are checked, not just those after the twelfth: a refused call must leave no
  // partial result either.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], 0x5A);
  EXPECT_TRUE(EmuNormalizeGuestPath(f.Process, "C:\\0123456789a", 0, out, 16));  // 15 + zero
}

// Redirection needs the 0x100 bit: the row with mode 0x1 alone keeps system32. The matched prefix
// is replaced by the machine's own spelling while the rest stays as given, and drivers\etc is
// exempt.
TEST(GuestPaths, ThirtyTwoBitProcessesOnA64BitMachineAreRedirected) {
  TMachineFixture f;
  f.Process->Wow64 = 1;
  struct Case {
    const char* Path;
    std::uint32_t Mode;
    const char* Expected;
  };
  for (const Case c : {Case{"C:\\WINDOWS\\system32\\kernel32.dll", 0x100, "C:\\WINDOWS\\SysWOW64\\kernel32.dll"},
                       Case{"c:\\windows\\SYSTEM32\\x", 0x100, "C:\\WINDOWS\\SysWOW64\\x"},
                       Case{"C:\\WINDOWS\\system32\\drivers\\etc\\hosts", 0x100,
                            "C:\\WINDOWS\\system32\\drivers\\etc\\hosts"},
                       Case{"C:\\WINDOWS\\system32\\kernel32.dll", 0x101, "C:\\WINDOWS\\SysWOW64\\kernel32.dll"},
                       Case{"C:\\WINDOWS\\system32\\kernel32.dll", 0x1, "C:\\WINDOWS\\system32\\kernel32.dll"}}) {
    char out[EMU_MAX_PATH];
    ASSERT_TRUE(EmuNormalizeGuestPath(f.Process, c.Path, c.Mode, out, sizeof out));
    EXPECT_STREQ(out, c.Expected) << c.Path;
  }
}

// Plants two files and a named stream on one of them, so that each row of the test has something
// to reach or to miss.
class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char data[] = "MZ";
    // Creating the file also creates its missing parents, which gives the rows their WINDOWS and
    // system32 folders.
    ASSERT_EQ(EmuCreateVfsFileCopy(f.Machine, "C:\\WINDOWS\\system32\\kernel32.dll", data, 2, 0), 0);
    ASSERT_EQ(EmuCreateVfsFileCopy(f.Machine, "C:\\f.txt", data, 2, 0), 0);
    TEmuVfsDirectory* dir = nullptr;
    TEmuVfsNode* node = nullptr;
    // The stream is created by folder and file name, not by path, so the folder holding f.txt has
    // to be looked up first.
    ASSERT_NE(EmuResolveVfsPath(f.Machine, "C:\\f.txt", &dir, &node, nullptr), nullptr);
    TEmuVfsNode* created = nullptr;
    Stream = EmuCreateVfsStream(f.Machine, dir, "f.txt", 5, "abc", 3, &created);
    ASSERT_NE(Stream, nullptr);
    EXPECT_EQ(created, Stream);  // the file existed
  }
  TMachineFixture f;
  TEmuVfsNode* Stream = nullptr;
};

// A missing last component is not a failed walk: missing.dll yields a position and a folder with a
// null node, whereas nothere\x yields null because the walk stops before its last component.
TEST_F(ResolveTest, PathFormsReachTheirNodes) {
  struct Case {
    const char* Path;
    const char* Node;  // name of the node found; "" none; null: the walk fails
    // Left null, it demands that no stream be reported, as for "f.txt::$DATA", which names the
    // file's own content.
    const char* Stream = nullptr;
  };
  // The resolver expects canonical text: the doubled backslash that normalisation would collapse
  // makes it fail. "\\.\C:" alone is the device node, but with a path behind it the walk goes on
  // into the drive.
  const Case cases[] = {
      {"C:\\WINDOWS\\system32\\kernel32.dll", "kernel32.dll"},
      {"c:\\windows\\SYSTEM32\\KERNEL32.DLL", "kernel32.dll"},
      {"C:\\WINDOWS\\system32\\missing.dll", ""},
      {"C:\\WINDOWS\\nothere\\x", nullptr},
      {"C:\\WINDOWS\\system32\\kernel32.dll\\x", nullptr},
      {"C:\\WINDOWS\\\\system32", nullptr},
      {"E:\\x", nullptr},
      {"@:\\x", nullptr},
      {"C:\\f.txt:abc", "abc", "abc"},
      {"C:\\f.txt:abc:$DATA", "abc", "abc"},
      {"C:\\f.txt:ABC:$data", "abc", "ABC"},
      {"C:\\f.txt:abc:$X", nullptr},
      {"C:\\f.txt::$DATA", "f.txt"},
      {"C:\\f.txt:other", "", "other"},
      {"C:\\:abc", nullptr},
      {"\\\\.\\PhysicalDrive0", "PhysicalDrive0"},
      {"\\\\.\\Scsi0:", "Scsi0:"},
      {"\\\\.\\C:", "C:"},
      {"\\\\.\\C:\\WINDOWS\\system32\\kernel32.dll", "kernel32.dll"},
      {"\\\\?\\GlobalRoot\\GLOBAL??\\PhysicalDrive0", "PhysicalDrive0"},
      {"\\\\?\\GlobalRoot\\GLOBAL??\\C:\\f.txt", "f.txt"},
      {"\\\\?\\GlobalRoot\\??\\C:\\f.txt", "f.txt"},
      {"\\\\?\\GlobalRoot\\??\\PhysicalDrive0", "PhysicalDrive0"},
      {"\\\\?\\GlobalRoot\\SystemRoot\\system32\\kernel32.dll", "kernel32.dll"},
      {"\\\\?\\GlobalRoot\\Device\\HarddiskVolume1\\f.txt", "f.txt"},
      {"\\\\?\\GlobalRoot\\Device\\Harddisk0\\Partition1\\WINDOWS", "WINDOWS"},
      {"\\\\?\\GlobalRoot\\Other\\x", nullptr},
      {"\\\\?\\PhysicalDrive0", "PhysicalDrive0"},
      {"\\\\localhost\\c$\\f.txt", "f.txt"},
      {"\\\\127.0.0.1\\admin$\\system32\\kernel32.dll", "kernel32.dll"},
      {"\\\\localhost\\d$\\x", nullptr},
      {"\\\\server\\c$\\f.txt", nullptr},
  };
  for (const Case& c : cases) {
    // Fresh pointers for each row, so that a result left by the row before cannot pass for a new
    // one.
    TEmuVfsDirectory* dir = nullptr;
    TEmuVfsNode* node = nullptr;
    const char* stream = nullptr;
    const char* last = EmuResolveVfsPath(f.Machine, c.Path, &dir, &node, &stream);
    // For a failed walk only the return value is checked; the output pointers carry no promise.
    if (!c.Node) {
      EXPECT_EQ(last, nullptr) << c.Path;
      continue;
    }
    ASSERT_NE(last, nullptr) << c.Path;
    ASSERT_NE(dir, nullptr) << c.Path;
    if (!*c.Node) {
      EXPECT_EQ(node, nullptr) << c.Path;
    } else {
      ASSERT_NE(node, nullptr) << c.Path;
      // The name is taken with its length, and in its stored spelling: asking for KERNEL32.DLL
      // still gives kernel32.dll.
      EXPECT_EQ(std::string(node->Name, node->NameLength), c.Node) << c.Path;
    }
    if (c.Stream) {
      ASSERT_NE(stream, nullptr) << c.Path;
      // The stream text comes from the path, not from the node: "ABC:$data" finds the node abc but
      // reports ABC. The length must stop at the second colon, giving 3.
      EXPECT_EQ(std::string(stream, EmuVfsComponentLength(stream, true)), c.Stream) << c.Path;
    } else {
      EXPECT_EQ(stream, nullptr) << c.Path;
    }
  }
}

// '*' and '?' written as plain recursion: the oracle the fast matcher is
// compared with on small inputs.
bool ReferenceMatch(const char* n, const char* ne, const char* p, const char* pe) {
  auto fold = [](char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; };
  if (p == pe) return n == ne;
  // A star either takes nothing or takes one character and stays in force. This comes before the
  // test for an exhausted name because trailing stars still match an empty rest. The two branches
  // make the cost grow steeply with length.
  if (*p == '*') return ReferenceMatch(n, ne, p + 1, pe) || (n < ne && ReferenceMatch(n + 1, ne, p, pe));
  if (n == ne) return false;
  if (*p == '?' || fold(*p) == fold(*n)) return ReferenceMatch(n + 1, ne, p + 1, pe);
  return false;
}

TEST(Wildcards, Table) {
  // 255 letters without the final "b" make a matcher that tries every split of the stars run
  // practically forever, so this row also tests speed.
  const std::string manyA(255, 'a');
  struct Case {
    const char* Pattern;
    const char* Name;
    bool Match;
  };
  // A closing dot after a star means a name without a dot, so "*." takes "abc" but not "a.b".
  // Without a star the dot is literal, and "a." does not match "a".
  for (const Case c : {Case{"*.*", "abc", true}, Case{"*.*", "a.b", true}, Case{"*.", "abc", true},
                       Case{"*.", "a.b", false}, Case{"a*.", "abc", true}, Case{"a.", "a", false},
                       Case{"*.*", "", true}, Case{"*.*.", "a.b", false}, Case{"a?", "a", false}, Case{"a?", "aB", true},
                       Case{"*", "", true}, Case{"?", "", false}, Case{"*.TXT", "readme.txt", true},
                       Case{"*.txt", "readme.txt.exe", false}, Case{"r*e*.t?t", "ReadMe.txt", true},
                       Case{"*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", manyA.c_str(), false}}) {
    EXPECT_EQ(EmuMatchFileName(c.Name, std::uint32_t(std::strlen(c.Name)), c.Pattern,
                               std::uint32_t(std::strlen(c.Pattern))),
              c.Match)
        << c.Pattern << " / " << c.Name;
  }
}

TEST(Wildcards, AgreeWithTheRecursiveRuleOnRandomNamesAndPatterns) {
  // The fixed seed repeats the same sequence in each run, so a failure can be reproduced.
  std::mt19937 rng(17);
  const char nameChars[] = "ab.";
  const char patternChars[] = "aAb.*?";
  for (int i = 0; i < 20000; ++i) {
    std::string name, pattern;
    // The length, 0 to 6, is drawn once. Short strings over few letters keep the reference fast
    // and make real matches frequent, empty strings included.
    for (int k = int(rng() % 7); k > 0; --k) name += nameChars[rng() % 3];
    for (int k = int(rng() % 7); k > 0; --k) pattern += patternChars[rng() % 6];
    // Patterns ending in '.' and stars have a rule of their own (the table).
    if (pattern.find_last_not_of('*') != std::string::npos && pattern[pattern.find_last_not_of('*')] == '.')
      continue;
    // "*.*" never gets here: the recursive rule refuses "abc" for want of a dot, while the matcher
    // accepts it.
    const bool want = ReferenceMatch(name.data(), name.data() + name.size(), pattern.data(),
                                     pattern.data() + pattern.size());
    ASSERT_EQ(EmuMatchFileName(name.data(), std::uint32_t(name.size()), pattern.data(),
                               std::uint32_t(pattern.size())),
              want)
        << "'" << pattern << "' / '" << name << "'";
  }
}

// Each file exists in one folder only, so the path found tells which place was searched.
TEST(SearchPath, FindsInListsApplicationCurrentAndSystemFolders) {
  TMachineFixture f;
  const char data[] = "x";
  for (const char* p : {"C:\\WINDOWS\\system32\\sys.dll", "C:\\WINDOWS\\win.exe", "C:\\app\\own.dll",
                        "C:\\cur\\here.txt", "C:\\dir.d\\name.exe", "C:\\dir.d\\name", "D:\\l\\b.dll"})
    ASSERT_EQ(EmuCreateVfsFileCopy(f.Machine, p, data, 1, 0), 0) << p;
  std::strcpy(f.Process->ApplicationDirectory, "C:\\app\\");
  SetCwd(f.Process, "C:\\cur\\");
  struct Case {
    // Null selects the default places. A list replaces them, which is why sys.dll is not found
    // through "C:\app"; empty entries are skipped and a closing backslash is optional.
    const char* List;
    const char* Name;
    const char* Extension;
    NTSTATUS Status;
    const char* Found;
  };
  // The status tells how far a search got: a full path fails by its folder or by its name, a bare
  // name with STATUS_NO_SUCH_FILE.
  const Case cases[] = {
      {nullptr, "sys", ".dll", 0, "C:\\WINDOWS\\system32\\sys.dll"},
      {nullptr, "win.exe", ".dll", 0, "C:\\WINDOWS\\win.exe"},
      {nullptr, "own.dll", nullptr, 0, "C:\\app\\own.dll"},
      {nullptr, "here.txt", nullptr, 0, "C:\\cur\\here.txt"},
      // The extension is the last component's: a dot in a folder name does
      // not keep the default extension away.
      {nullptr, "C:\\dir.d\\name", ".exe", 0, "C:\\dir.d\\name.exe"},
      {nullptr, "C:\\dir.d\\name", nullptr, 0, "C:\\dir.d\\name"},
      {nullptr, "C:\\none\\x.dll", nullptr, STATUS_OBJECT_PATH_NOT_FOUND, nullptr},
      {nullptr, "C:\\app\\x.dll", nullptr, STATUS_OBJECT_NAME_NOT_FOUND, nullptr},
      {nullptr, "nothing.dll", nullptr, STATUS_NO_SUCH_FILE, nullptr},
      {";;C:\\app;D:\\l\\", "b.dll", nullptr, 0, "D:\\l\\b.dll"},
      {"C:\\app", "sys.dll", nullptr, STATUS_NO_SUCH_FILE, nullptr},
  };
  for (const Case& c : cases) {
    char out[EMU_MAX_PATH];
    std::uint32_t length = 0, part = 0;
    EXPECT_EQ(EmuSearchPath(f.Process, c.List, c.Name, c.Extension, out, sizeof out, &length, &part), c.Status)
        << c.Name;
    if (c.Found && c.Status == 0) {
      EXPECT_STREQ(out, c.Found);
      EXPECT_EQ(length, std::strlen(c.Found));
      // part is the offset of the last component, 7 for C:\app\own.dll.
      EXPECT_STREQ(out + part, std::strrchr(c.Found, '\\') + 1);
    }
  }
  char small[10];
  std::uint32_t length = 0;
  EXPECT_EQ(EmuSearchPath(f.Process, nullptr, "sys.dll", nullptr, small, sizeof small, &length, nullptr),
            STATUS_BUFFER_TOO_SMALL);
  // Even when the buffer is too small the needed length is reported, 27 here without the zero.
  EXPECT_EQ(length, std::strlen("C:\\WINDOWS\\system32\\sys.dll"));
  EXPECT_STREQ(EmuFindPathExtension("C:\\a.b\\c"), "");
  EXPECT_STREQ(EmuFindPathExtension("C:/a.b/c.d.e"), ".e");
}

// Bare names go to the Windows folder, names with a folder part to the current one. "win.ini"
// becomes 18 characters, so a size of 18 fails by the terminating zero alone.
TEST(ProfileNames, Table) {
  TMachineFixture f;
  SetCwd(f.Process, "C:\\w\\");
  struct Case {
    const char* Name;
    std::uint32_t Size;
    NTSTATUS Status;
    const char* Expected;
  };
  for (const Case c : {Case{"win.ini", 260, 0, "C:\\WINDOWS\\win.ini"}, Case{"", 260, STATUS_FILE_IS_A_DIRECTORY, ""},
                       Case{"ab:", 260, STATUS_FILE_IS_A_DIRECTORY, ""}, Case{"ab:c.ini", 260, 0, "C:\\WINDOWS\\c.ini"},
                       Case{"sub\\x.ini", 260, 0, "C:\\w\\sub\\x.ini"}, Case{"D:x.ini", 260, 0, "D:\\x.ini"},
                       Case{"win.ini", 18, STATUS_BUFFER_OVERFLOW, ""},
                       Case{"sub\\x.ini", 8, STATUS_BUFFER_TOO_SMALL, ""}}) {
    char out[EMU_MAX_PATH];
    EXPECT_EQ(EmuCanonicalizeProfilePath(f.Process, c.Name, out, c.Size), c.Status) << c.Name;
    if (c.Status == 0) {
      EXPECT_STREQ(out, c.Expected);
    }
  }
}

}  // namespace
