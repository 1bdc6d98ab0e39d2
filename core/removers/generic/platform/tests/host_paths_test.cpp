/*
 * Checks how NT and DOS names become host paths and where drive letters get their folders. The
 * tests build real folder trees in a temporary folder, map letters to them with TDriveMapGuard,
 * then compare statuses, host spellings and message texts. The drive map is shared by the whole
 * process, so a guard made inside another replaces its map, and a test's result depends on which
 * guard was made last. The tests at the end need no drive: they cover DOS path conversion, counted
 * strings and the table from NT statuses to Win32 errors.
 */
#include "platform/host_paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <gtest/gtest.h>

#include "platform/host_names.h"
#include "platform/nt_rtl.h"
#include "support/temp_drive.h"

namespace {

// C: holds a small installation; the folder "outside" sits beside the drive
// folder and must never be reachable through C:.
class HostPathTest : public ::testing::Test {
 protected:
  // The drive folder does not exist yet when Guard maps it; the writes in the body make it.
  HostPathTest() : Guard({{'C', Tmp / "c"}}) {
    Tmp.WriteFile("c/dir/File.txt", "data");
    Tmp.WriteFile("c/WINDOWS/system32/x.dll", "dll");
    // Three names that differ only in case. A lookup of cASE.txt matches none exactly, so byte
    // order decides: CASE.TXT sorts before Case.txt and case.txt because 'A' (0x41) is below 'a'
    // (0x61).
    Tmp.WriteFile("c/twins/CASE.TXT", "upper");
    Tmp.WriteFile("c/twins/case.txt", "lower");
    Tmp.WriteFile("c/twins/Case.txt", "mixed");
    Tmp.WriteFile("outside/secret", "secret");
    Tmp.WriteFile("c2/secret", "sibling");  // a folder whose name starts with the drive's
    // Comparing the paths as plain text would take c2/secret for a place inside c, since one
    // begins with the other; the check has to stop at a whole folder name.
    Tmp.MakeLink("c/sibling_out", Tmp / "c2/secret");
    Tmp.WriteFile("c/dir/odd:name", "odd");
    Tmp.MakeLink("c/inlink", "dir");
    Tmp.MakeLink("c/abs_in", Tmp / "c/dir");
    Tmp.MakeLink("c/abs_out", Tmp / "outside");
    Tmp.MakeLink("c/rel_out", "../outside");
    // Seen from c/dir, two steps up is the temporary folder itself, so this link leaves the drive
    // from one level deeper than rel_out does.
    Tmp.MakeLink("c/dir/deep_out", "../../outside/secret");
    Tmp.MakeLink("c/loop_a", "loop_b");
    Tmp.MakeLink("c/loop_b", "loop_a");
    // Each time the link is followed another x is added to what remains, so the path grows instead
    // of returning to an earlier form, unlike the loop_a and loop_b pair.
    Tmp.MakeLink("c/self", "self/x");
  }
  // Declared before Guard, whose initialiser uses its path: members are built in this order and
  // destroyed in reverse, so the mapping also ends before the folder goes.
  TTempFolder Tmp;
  TDriveMapGuard Guard;
};

struct TResolveCase {
  const char16_t* NtPath;
  NTSTATUS Status;
  const char* Relative;  // below the drive folder, when the status is success
  // False together with a success status means that the folders above were found but the last part
  // was not, as for dir\new.txt: the path is where such a file would be made.
  bool Exists;
};

// The two ways out of the drive give different statuses. Dots that climb too far make the name
// invalid: in dir\..\..\outside the depth goes 1, 0, then below the root. A link that leads out is
// found only while following it and gives access denied. Links that stay inside are replaced by
// their target, so inlink\file.txt comes back as dir/File.txt.
TEST_F(HostPathTest, ResolvesNamesAndRefusesEscapes) {
  const TResolveCase cases[] = {
      {u"\\??\\C:\\DIR\\file.TXT", STATUS_SUCCESS, "dir/File.txt", true},
      {u"\\DosDevices\\c:\\dir\\FILE.txt", STATUS_SUCCESS, "dir/File.txt", true},
      {u"\\GLOBAL??\\C:\\Dir", STATUS_SUCCESS, "dir", true},
      {u"\\??\\C:\\", STATUS_SUCCESS, "", true},
      {u"\\??\\C:", STATUS_SUCCESS, "", true},
      {u"\\SystemRoot\\System32\\X.DLL", STATUS_SUCCESS, "WINDOWS/system32/x.dll", true},
      {u"\\systemroot", STATUS_SUCCESS, "WINDOWS", true},
      {u"\\??\\C:\\dir\\new.txt", STATUS_SUCCESS, "dir/new.txt", false},
      {u"\\??\\C:\\dir\\..\\DIR\\.\\file.txt", STATUS_SUCCESS, "dir/File.txt", true},
      {u"\\??\\C:\\inlink\\file.txt", STATUS_SUCCESS, "dir/File.txt", true},
      {u"\\??\\C:\\abs_in\\file.txt", STATUS_SUCCESS, "dir/File.txt", true},
      // Exact spelling first; otherwise the first match in host byte order.
      {u"\\??\\C:\\twins\\Case.txt", STATUS_SUCCESS, "twins/Case.txt", true},
      {u"\\??\\C:\\twins\\cASE.txt", STATUS_SUCCESS, "twins/CASE.TXT", true},
      // Missing folders, files used as folders, unmapped drives, devices.
      {u"\\??\\C:\\nodir\\x", STATUS_OBJECT_PATH_NOT_FOUND, nullptr, false},
      {u"\\??\\C:\\dir\\File.txt\\x", STATUS_OBJECT_PATH_NOT_FOUND, nullptr, false},
      {u"\\??\\Q:\\x", STATUS_OBJECT_PATH_NOT_FOUND, nullptr, false},
      {u"\\Global??\\Tyk7Rs", STATUS_OBJECT_NAME_NOT_FOUND, nullptr, false},
      {u"\\Device\\HarddiskVolume1\\x", STATUS_OBJECT_PATH_NOT_FOUND, nullptr, false},
      {u"dir\\x", STATUS_OBJECT_PATH_SYNTAX_BAD, nullptr, false},
      // Names no Windows file can have.
      {u"\\??\\C:\\dir\\a*b", STATUS_OBJECT_NAME_INVALID, nullptr, false},
      {u"\\??\\C:\\dir\\a:b", STATUS_OBJECT_NAME_INVALID, nullptr, false},
      {u"\\??\\C:\\dir\\\\File.txt", STATUS_OBJECT_NAME_INVALID, nullptr, false},
      {u"\\??\\C:\\dir\\File.txt\\", STATUS_OBJECT_NAME_INVALID, nullptr, false},
      // Leaving the drive folder.
      {u"\\??\\C:\\..\\outside\\secret", STATUS_OBJECT_NAME_INVALID, nullptr, false},
      {u"\\??\\C:\\dir\\..\\..\\outside", STATUS_OBJECT_NAME_INVALID, nullptr, false},
      {u"\\??\\C:\\abs_out\\secret", STATUS_ACCESS_DENIED, nullptr, false},
      {u"\\??\\C:\\rel_out\\secret", STATUS_ACCESS_DENIED, nullptr, false},
      {u"\\??\\C:\\dir\\deep_out", STATUS_ACCESS_DENIED, nullptr, false},
      {u"\\??\\C:\\sibling_out", STATUS_ACCESS_DENIED, nullptr, false},
      // Host names Windows cannot spell, under their Windows form; escapes
      // that no host name produces name nothing that could be made.
      {u"\\??\\C:\\dir\\ODD\uF03ANAME", STATUS_SUCCESS, "dir/odd:name", true},
      {u"\\??\\C:\\dir\\new\uF03A", STATUS_SUCCESS, "dir/new:", false},
      {u"\\??\\C:\\dir\\a\uF02F..\uF02F..", STATUS_OBJECT_NAME_INVALID, nullptr, false},
      {u"\\??\\C:\\dir\\a\uF000b", STATUS_OBJECT_NAME_INVALID, nullptr, false},
      {u"\\??\\C:\\dir\\a\uF041", STATUS_OBJECT_NAME_INVALID, nullptr, false},
      {u"\\??\\C:\\loop_a", STATUS_REPARSE_POINT_NOT_RESOLVED, nullptr, false},
      {u"\\??\\C:\\self", STATUS_REPARSE_POINT_NOT_RESOLVED, nullptr, false},
  };
  for (const TResolveCase& c : cases) {
    std::u16string_view path = c.NtPath;
    // Serves only to label a failure: each unit is cut to one byte, so U+F03A shows as a plain
    // colon.
    std::string narrow(path.begin(), path.end());
    SCOPED_TRACE(narrow);
    THostPath out;
    NTSTATUS s = PlatformResolveHostPathEx(path, &out);
    EXPECT_EQ(s, c.Status) << std::hex << s;
    // Relative is null in the rows that expect a failure, and a string must not be compared with a
    // null pointer, so both statuses have to be success before going on.
    if (s != STATUS_SUCCESS || c.Status != STATUS_SUCCESS) continue;
    EXPECT_EQ(out.Root, Tmp / "c");
    EXPECT_EQ(out.Relative, c.Relative);
    EXPECT_EQ(out.Exists, c.Exists);
  }
}

// Two ranges carry what Windows cannot spell. A forbidden or control character becomes U+F000 plus
// its code, so ':' (0x3A) gives U+F03A. A byte that has no other form becomes U+F100 plus its
// value, so a stray E9 gives U+F1E9. A host name that already holds U+F03A is escaped byte by byte
// (EF 80 BA), or it would come back as a colon.
TEST(HostNameTest, EveryHostNameHasAWindowsFormThatLeadsBack) {
  struct Case {
    std::string Host;
    std::u16string Windows;
  } const cases[] = {
      {"plain.exe", u"plain.exe"},
      {"caf\xC3\xA9", u"caf\u00E9"},
      {"a:b*c?d\"e<f>g|h\\i", u"a\uF03Ab\uF02Ac\uF03Fd\uF022e\uF03Cf\uF03Eg\uF07Ch\uF05Ci"},
      {"tab\there\x01", u"tab\uF009here\uF001"},
      {"caf\xE9", u"caf\uF1E9"},                          // not UTF-8
      {"\xEF\x80\xBA", u"\uF1EF\uF180\uF1BA"},           // U+F03A itself
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Host);
    EXPECT_TRUE(PlatformHostToWindowsName(c.Host) == c.Windows);
    std::string back;
    EXPECT_TRUE(PlatformWindowsToHostName(c.Windows, &back));
    EXPECT_EQ(back, c.Host);
  }
  // Windows names no host name maps to: refused rather than made.
  for (std::u16string_view name : {std::u16string_view(u"a\uF02Fb"), std::u16string_view(u"a\uF000b"),
                                   std::u16string_view(u"\uF041"), std::u16string_view(u"\uF1C3\uF1A9"),
                                   std::u16string_view(u"a:b"), std::u16string_view(u"\xD800")}) {
    // Preset to show that a refusal leaves the output alone. The refused escapes stand for
    // something that needs none or that no host name can hold: U+F02F would be a slash, U+F000 a
    // zero byte, U+F041 a plain A, and U+F1C3 U+F1A9 the bytes C3 A9, which are valid UTF-8 and so
    // have the form U+00E9.
    std::string host = "untouched";
    EXPECT_FALSE(PlatformWindowsToHostName(name, &host));
    EXPECT_EQ(host, "untouched");
  }
}

TEST_F(HostPathTest, FindsWinntWhenThereIsNoWindowsFolder) {
  TTempFolder other;
  other.WriteFile("WinNT/System32/config/SYSTEM", "");
  // Takes C: over from the fixture's guard, whose drive has a WINDOWS folder; this one has only
  // WinNT for \SystemRoot to find.
  TDriveMapGuard guard({{'C', other.Path()}});
  std::string host;
  ASSERT_EQ(PlatformResolveHostPath(u"\\SystemRoot\\system32\\CONFIG\\system", &host),
            STATUS_SUCCESS);
  EXPECT_EQ(host, other / "WinNT/System32/config/SYSTEM");
}

TEST_F(HostPathTest, OpenBeneathRefusesALinkSwappedInAfterResolution) {
  THostPath path;
  ASSERT_EQ(PlatformResolveHostPathEx(u"\\??\\C:\\dir\\File.txt", &path), STATUS_SUCCESS);
  // The same open has to work before the swap, or the refusal after it would prove nothing.
  int fd = PlatformOpenBeneath(path, O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  close(fd);
  // Replace the folder by a link to the outside with the same file name.
  Tmp.WriteFile("outside/File.txt", "stolen");
  // The resolved path is kept as it was while the folder under it changes: dir/File.txt now leads
  // through the new link to outside/File.txt, which exists, so an ordinary open would succeed
  // there.
  ASSERT_EQ(std::rename((Tmp / "c/dir").c_str(), (Tmp / "c/dir_old").c_str()), 0);
  Tmp.MakeLink("c/dir", Tmp / "outside");
  // Uses the old result on purpose, without resolving again: the open itself has to notice the
  // link.
  fd = PlatformOpenBeneath(path, O_RDONLY, 0);
  EXPECT_LT(fd, 0);
  if (fd >= 0) close(fd);
}

TEST_F(HostPathTest, ADriveMappedToTheHostRootStillResolvesAndRefusesDotDot) {
  // A Wine prefix's z: names "/": every host path is inside that drive.
  TDriveMapGuard guard({{'Z', "/"}});
  std::u16string nt = u"\\??\\Z:";
  // Spells the temporary folder as a path on Z:, with every slash turned into a backslash; the
  // leading slash becomes the separator after the colon.
  for (char c : Tmp.Path()) nt += c == '/' ? u'\\' : static_cast<char16_t>(c);
  THostPath out;
  ASSERT_EQ(PlatformResolveHostPathEx(nt + u"\\C\\DIR\\file.txt", &out), STATUS_SUCCESS);
  // The root is itself a slash here, so joining it to the relative part must not give two.
  EXPECT_EQ(out.Full(), Tmp / "c/dir/File.txt");
  ASSERT_EQ(PlatformResolveHostPathEx(nt + u"\\c\\abs_out\\secret", &out), STATUS_SUCCESS)
      << "outside C:'s folder, but inside Z:'s";
  EXPECT_EQ(PlatformResolveHostPathEx(u"\\??\\Z:\\..\\etc", &out), STATUS_OBJECT_NAME_INVALID);
  int fd = PlatformOpenBeneath(out, O_RDONLY, 0);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
}

TEST(DriveMapTest, WinePrefixLinksServeAsTheDriveMap) {
  TTempFolder tmp;
  tmp.WriteFile("prefix/drive_c/Windows/win.ini", "ini");
  tmp.WriteFile("d_drive/readme", "d");
  // The target is relative to the dosdevices folder that holds the link, not to the folder the
  // test runs in.
  tmp.MakeLink("prefix/dosdevices/c:", "../drive_c");
  tmp.MakeLink("prefix/dosdevices/d:", tmp / "d_drive");
  tmp.MakeLink("prefix/dosdevices/z:", "/");
  {
    TDriveMapGuard guard({}, tmp / "prefix");
    std::string host;
    ASSERT_EQ(PlatformResolveHostPath(u"\\SystemRoot\\WIN.INI", &host), STATUS_SUCCESS);
    EXPECT_EQ(host, tmp / "prefix/drive_c/Windows/win.ini");
    ASSERT_EQ(PlatformResolveHostPath(u"\\??\\d:\\README", &host), STATUS_SUCCESS);
    EXPECT_EQ(host, tmp / "d_drive/readme");
    EXPECT_EQ(PlatformResolveHostPath(u"\\??\\E:\\x", &host), STATUS_OBJECT_PATH_NOT_FOUND);
    // Wine's link to the host's root is no Windows drive.
    EXPECT_EQ(PlatformResolveHostPath(u"\\??\\Z:\\etc", &host), STATUS_OBJECT_PATH_NOT_FOUND);
  }
  {
    // An explicit variable wins over the prefix for its letter.
    TDriveMapGuard guard({{'D', tmp / "prefix/drive_c"}}, tmp / "prefix");
    std::string host;
    // The prefix's own d: leads to d_drive, which holds only readme, so finding Windows here shows
    // that the variable was used.
    ASSERT_EQ(PlatformResolveHostPath(u"\\??\\D:\\windows", &host), STATUS_SUCCESS);
    EXPECT_EQ(host, tmp / "prefix/drive_c/Windows");
  }
}

TEST(DriveMapTest, NoMapIsReportedWithTheVariablesToSet) {
  TTempFolder tmp;
  {
    TDriveMapGuard guard({});
    EXPECT_FALSE(PlatformHasDriveMap());
    std::string message = PlatformNoDriveMapMessage();
    EXPECT_NE(message.find("PURGIX_DRIVE_"), std::string::npos);
    EXPECT_NE(message.find("WINEPREFIX"), std::string::npos);
  }
  {
    // A variable naming a folder that does not exist is no map either.
    TDriveMapGuard guard({{'C', tmp / "missing"}});
    EXPECT_FALSE(PlatformHasDriveMap());
  }
  {
    // One mapped letter is enough, and it need not be C.
    TDriveMapGuard guard({{'X', tmp.Path()}});
    EXPECT_TRUE(PlatformHasDriveMap());
  }
}

// Each drive setting that cannot serve is named, so the user is not told
// that no drive is mapped when one was asked for.
TEST(DriveMapTest, UnusableSettingsAreNamed) {
  TTempFolder tmp;
  tmp.WriteFile("file", "x");
  // An empty dosdevices folder is enough for a prefix to count as one, so the row that uses it
  // expects no problem even though it maps no letter.
  tmp.MakeDir("prefix/dosdevices");
  struct Case {
    std::map<char, std::string> drives;
    std::optional<std::string> prefix;
    std::string problems;  // empty: every setting can serve
  } const cases[] = {
      {{{'C', tmp.Path()}}, std::nullopt, ""},
      {{{'C', tmp / "missing"}}, std::nullopt, "PURGIX_DRIVE_C=" + tmp / "missing" + ": No such file or directory.\n"},
      {{{'D', tmp / "file"}}, std::nullopt, "PURGIX_DRIVE_D=" + tmp / "file" + ": not a folder.\n"},
      {{{'C', "c"}},
       std::nullopt,
       "PURGIX_DRIVE_C=c is not an absolute path: name the drive's folder from the root (for example "
       "PURGIX_DRIVE_C=/mnt/windows).\n"},
      // A good drive does not hide a bad one.
      {{{'C', tmp.Path()}, {'E', tmp / "missing"}}, std::nullopt,
       "PURGIX_DRIVE_E=" + tmp / "missing" + ": No such file or directory.\n"},
      {{}, tmp / "prefix", ""},
      {{}, tmp / "nowhere", "WINEPREFIX=" + tmp / "nowhere" + " has no dosdevices folder: it is not a Wine prefix.\n"},
      // A prefix nobody uses for a drive is not the program's business.
      {{{'C', tmp.Path()}}, tmp / "nowhere", ""},
  };
  for (const Case& c : cases) {
    TDriveMapGuard guard(c.drives, c.prefix);
    // The whole text is compared, so a setting that can serve must add nothing to it, and each
    // problem must end its own line.
    EXPECT_EQ(PlatformDriveMapProblems(), c.problems);
  }
  {
    // A relative folder maps nothing, even where it would name one.
    TDriveMapGuard guard({{'C', "."}});
    std::string root;
    EXPECT_EQ(PlatformDriveRoot(u'C', &root), STATUS_OBJECT_PATH_NOT_FOUND);
  }
}

// A drive variable and a Wine prefix follow one rule: a setting that cannot
// serve is named, never ignored in silence or taken relative to wherever the
// program was started.
TEST(DriveMapTest, MisspeltVariablesAndRelativePrefixesAreNamed) {
  TTempFolder tmp;
  tmp.MakeDir("c");
  tmp.MakeDir("prefix/drive_c");
  tmp.MakeLink("prefix/dosdevices/c:", "../drive_c");
  struct Case {
    const char* name;
    // Both are empty in the rows that test the prefix alone; then no variable is set.
    std::string variable, value;
    std::optional<std::string> prefix;
    std::string problems;
  } const cases[] = {
      {"lower-case letter", "PURGIX_DRIVE_c", tmp / "c", std::nullopt,
       "PURGIX_DRIVE_c=" + tmp / "c" + " names no drive: a drive's variable is PURGIX_DRIVE_C, with one upper-case letter.\n"},
      {"two letters", "PURGIX_DRIVE_CD", tmp / "c", std::nullopt,
       "PURGIX_DRIVE_CD=" + tmp / "c" +
           " names no drive: a drive's variable is PURGIX_DRIVE_<letter>, with one upper-case letter.\n"},
      {"relative prefix", "", "", "prefix",
       "WINEPREFIX=prefix is not an absolute path: name the prefix from the root (for example "
       "WINEPREFIX=$HOME/.wine).\n"},
      {"absolute prefix", "", "", tmp / "prefix", ""},
  };
  const std::string cwd = std::filesystem::current_path();
  // From here the relative name "prefix" does lead to a working prefix. Its refusal can then only
  // come from the rule against relative paths, not from a missing folder.
  std::filesystem::current_path(tmp.Path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TDriveMapGuard guard({}, c.prefix);
    if (!c.variable.empty()) setenv(c.variable.c_str(), c.value.c_str(), 1);
    EXPECT_EQ(PlatformDriveMapProblems(), c.problems);
    // A relative prefix maps no drive, though one would be found from here.
    std::string root;
    // C: must resolve exactly when the row expects no problem, which is the case for the absolute
    // prefix alone.
    EXPECT_EQ(PlatformDriveRoot(u'C', &root) == STATUS_SUCCESS, c.problems.empty());
    // Set by hand outside the guard, so it is taken back by hand before the next row, which would
    // otherwise report it too.
    if (!c.variable.empty()) unsetenv(c.variable.c_str());
  }
  // Goes back before the temporary folder is removed at the end of the test. The loop uses only
  // EXPECT checks, which carry on after a failure; an ASSERT there would return early and leave
  // later tests in the wrong folder.
  std::filesystem::current_path(cwd);
}

// Why a letter cannot be scanned: not mapped, mapped to nothing, or Wine's
// link to the host's root, which is no Windows drive.
TEST(DriveMapTest, UnmappedLettersSayWhy) {
  TTempFolder tmp;
  tmp.MakeDir("prefix/drive_c");
  tmp.MakeLink("prefix/dosdevices/c:", "../drive_c");
  tmp.MakeLink("prefix/dosdevices/z:", "/");
  tmp.MakeLink("prefix/dosdevices/e:", "../missing");
  TDriveMapGuard guard({}, tmp / "prefix");
  EXPECT_EQ(PlatformUnmappedDriveReason(u'C'), "");
  // The letter is asked for in lower case and reported in upper case. The expected text is 70
  // characters long, hence the cut; of the rest, only the hint checked next matters.
  EXPECT_EQ(PlatformUnmappedDriveReason(u'z').substr(0, 70),
            "drive Z: is the Wine prefix's link to the host's root folder (/), the ");
  EXPECT_NE(PlatformUnmappedDriveReason(u'Z').find("PURGIX_DRIVE_D=$HOME/Downloads"), std::string::npos);
  // The reason names the link itself, not the missing folder it points to.
  EXPECT_EQ(PlatformUnmappedDriveReason(u'E'),
            "drive E: is mapped to " + tmp / "prefix" + "/dosdevices/e:, which is no folder here (a dosdevices link of WINEPREFIX).");
  EXPECT_EQ(PlatformHostRootLinkLetters(), "Z");
  // Replaces the prefix while the first guard is still alive, so its z: link must no longer be
  // reported.
  TDriveMapGuard plain({{'C', tmp / "prefix/drive_c"}});
  EXPECT_EQ(PlatformUnmappedDriveReason(u'D'), "drive D: is not mapped (set PURGIX_DRIVE_D=<folder>).");
  EXPECT_EQ(PlatformHostRootLinkLetters(), "");
}

struct TDosCase {
  const char16_t* Dos;
  const char16_t* Nt;         // null: the conversion fails
  const char16_t* FilePart;   // null: none
};

TEST(DosPathTest, ConvertsDosPathsToNtPaths) {
  const TDosCase cases[] = {
      {u"C:\\x", u"\\??\\C:\\x", u"x"},
      {u"c:/a/b/../c.txt", u"\\??\\c:\\a\\c.txt", u"c.txt"},
      {u"C:x", u"\\??\\C:\\x", u"x"},
      {u"\\x\\y", u"\\??\\C:\\x\\y", u"y"},
      {u"x\\y", u"\\??\\C:\\x\\y", u"y"},
      {u"C:\\a\\.\\\\b\\", u"\\??\\C:\\a\\b\\", nullptr},
      {u"C:\\..\\..\\x", u"\\??\\C:\\x", u"x"},
      {u"C:\\dir.\\file. . ", u"\\??\\C:\\dir\\file", u"file"},
      {u"C:\\...\\x", u"\\??\\C:\\...\\x", u"x"},
      {u"C:", u"\\??\\C:\\", nullptr},
      {u"\\\\?\\C:\\a\\..\\b", u"\\??\\C:\\a\\..\\b", u"b"},
      {u"\\\\.\\Tyk7Rs", u"\\??\\Tyk7Rs", u"Tyk7Rs"},
      {u"\\\\server\\share\\f", u"\\??\\UNC\\server\\share\\f", u"f"},
      {u"\\??\\C:\\x", u"\\??\\C:\\x", u"x"},
      {u"", nullptr, nullptr},
  };
  for (const TDosCase& c : cases) {
    std::u16string_view dos = c.Dos;
    SCOPED_TRACE(std::string(dos.begin(), dos.end()));
    UNICODE_STRING nt{};
    // Starts as a value that is neither null nor a real pointer, so a conversion that leaves it
    // unset fails the null check below.
    PWSTR filePart = reinterpret_cast<PWSTR>(1);
    BOOLEAN ok = RtlDosPathNameToNtPathName_U(c.Dos, &nt, &filePart, nullptr);
    ASSERT_EQ(ok != 0, c.Nt != nullptr);
    if (!ok) continue;
    std::u16string got(nt.Buffer, nt.Length / 2);
    EXPECT_EQ(got, std::u16string(c.Nt));
    EXPECT_EQ(nt.Buffer[nt.Length / 2], 0);
    EXPECT_EQ(nt.MaximumLength, nt.Length + 2);
    if (c.FilePart) {
      ASSERT_NE(filePart, nullptr);
      // Has to be read before the string is freed, because the file part points into the converted
      // buffer.
      EXPECT_EQ(std::u16string(filePart), std::u16string(c.FilePart));
    } else {
      EXPECT_EQ(filePart, nullptr);
    }
    RtlFreeUnicodeString(&nt);
    EXPECT_EQ(nt.Buffer, nullptr);
  }
}

TEST(CountedStringTest, InitAndWidenAndFree) {
  UNICODE_STRING s;
  RtlInitUnicodeString(&s, u"abc");
  EXPECT_EQ(s.Length, 6);
  // Three units of two bytes make 6, and the terminator brings it to 8.
  EXPECT_EQ(s.MaximumLength, 8);
  RtlInitUnicodeString(&s, nullptr);
  EXPECT_EQ(s.Length, 0);
  EXPECT_EQ(s.Buffer, nullptr);

  UNICODE_STRING w{};
  // The bytes are widened one by one, E9 to U+00E9; they are not read as UTF-8, in which they
  // would be malformed.
  ASSERT_TRUE(RtlCreateUnicodeStringFromAsciiz(&w, "C:\\\xE9t\xE9"));
  EXPECT_EQ(std::u16string(w.Buffer, w.Length / 2), u"C:\\\u00E9t\u00E9");
  EXPECT_EQ(w.Buffer[w.Length / 2], 0);
  RtlFreeUnicodeString(&w);
  EXPECT_EQ(w.Buffer, nullptr);
  EXPECT_EQ(w.Length, 0);

  // Widened, this needs 80000 bytes, more than the 65535 that a 16-bit Length can hold, so the
  // call must fail rather than cut the text.
  std::string tooLong(40000, 'a');
  UNICODE_STRING big{};
  EXPECT_FALSE(RtlCreateUnicodeStringFromAsciiz(&big, tooLong.c_str()));
}

TEST(StatusTableTest, KnownStatusesGiveTheirWin32Errors) {
  // The last two rows are not ordinary table entries. 0xC0070057 carries a Win32 error in its low
  // word, 0x57, which comes out as 87; 0xC0ABCDEF has no mapping and gives the general answer,
  // 317.
  const std::pair<NTSTATUS, ULONG> rows[] = {
      {STATUS_SUCCESS, 0},        {STATUS_OBJECT_NAME_NOT_FOUND, 2},
      {STATUS_OBJECT_PATH_NOT_FOUND, 3}, {STATUS_ACCESS_DENIED, 5},
      {STATUS_SHARING_VIOLATION, 32},    {STATUS_END_OF_FILE, 38},
      {STATUS_OBJECT_NAME_COLLISION, 183}, {STATUS_NOT_SUPPORTED, 50},
      {MakeNtStatus(0xC0070057u), 87},   {MakeNtStatus(0xC0ABCDEFu), 317},
  };
  for (auto [status, error] : rows) EXPECT_EQ(RtlNtStatusToDosError(status), error) << std::hex << status;
}

}  // namespace
