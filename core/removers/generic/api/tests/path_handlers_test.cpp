// The folder, current-folder, path-name, path-search, temporary-file and
// attribute handlers called through their real stubs, A and W forms, in
// 32-bit and 64-bit guests.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "api/tests/path_fixture.h"
#include "platform/win_constants.h"
#include "machine/machine.h"
#include "machine/processes/process.h"

namespace {

// Calls the emulated path functions of kernel32 in a machine filled with its initial folders and
// files, and checks what the guest would see. A case places its strings and filled buffers in
// guest memory, makes the call through the fixture, then compares the result, the last error, the
// bytes written and, where files or folders change, the machine's nodes. ForEachForm gives a test
// body a new fixture per guest width and form, so nothing carries over between runs. Within one
// run the steps share the machine, and later ones often need what earlier ones left, so their
// order matters. The array below turns the wide flag into bytes per character for buffer offsets.
constexpr std::uint32_t kUnit[2] = {1, 2};

// The string answers: a buffer of at least the length plus one receives the
// text and its terminator and the result is the length; a smaller one
// receives nothing and the result is the length plus one.
TEST(PathHandlers, StringAnswersFollowTheBufferConvention) {
  ForEachForm([](bool is64, bool wide) {
    TPathFixture f(is64);
    // The GetCurrentDirectory row expects this folder in the lower case given here. The A form
    // serves both runs, because the current folder belongs to the process and not to a form.
    ASSERT_EQ(f.Call("kernel32!SetCurrentDirectoryA", {f.Text("c:\\")}).Rax, 1u);
    struct Case {
      const char* Export;
      bool SizeFirst;  // (nBufferLength, lpBuffer) rather than (lpBuffer, uSize)
      // The answer without its terminator; the sizes tried below derive from its length.
      std::string Text;
    } cases[] = {
        {"kernel32!GetSystemDirectory", false, "C:\\WINDOWS\\system32"},
        {"kernel32!GetWindowsDirectory", false, "C:\\WINDOWS"},
        {"kernel32!GetTempPath", true, "C:\\WINDOWS\\Temp\\"},
        {"kernel32!GetCurrentDirectory", true, "c:\\"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Export);
      const auto length = std::uint32_t(c.Text.size());
      // For "C:\\WINDOWS" these are 0, 9, 10, 11 and 260. Size 10 holds the text but not its
      // terminator, so it still counts as too small, and 11 is the first that succeeds. No text
      // here is empty, so length - 1 cannot wrap.
      for (std::uint32_t size : {0u, length - 1, length, length + 1, 260u}) {
        SCOPED_TRACE(size);
        // 600 bytes hold 260 characters of either form (520 bytes in W) and leave filled bytes
        // behind them, where a stray write would show.
        const std::uint64_t buffer = f.Buffer(600);
        const std::vector<std::uint64_t> args =
            c.SizeFirst ? std::vector<std::uint64_t>{size, buffer} : std::vector<std::uint64_t>{buffer, size};
        const TApiCallResult r = f.CallForm(c.Export, wide, args);
        ASSERT_TRUE(r.Returned);
        EXPECT_EQ(r.LastError, TApiCallFixture::kErrorBefore) << "no last error either way";
        if (size > length) {
          EXPECT_EQ(r.Rax, length);
          EXPECT_EQ(f.ReadText(buffer, wide), c.Text);
          // The terminator has index length, so the first byte behind it is at unit * (length +
          // 1): for "C:\\WINDOWS" 11 in the A form and 22 in the W form.
          EXPECT_TRUE(f.Untouched(buffer + kUnit[wide] * (length + 1), 8)) << "nothing past the terminator";
        } else {
          EXPECT_EQ(r.Rax, length + 1);
          EXPECT_TRUE(f.Untouched(buffer, 600));
        }
      }
    }
  });
}

// The folder set first is the base of the relative names in the table, and the failing calls at
// the end must leave that same folder in place.
TEST(PathHandlers, CurrentFolderAndFullPathNames) {
  ForEachForm([](bool is64, bool wide) {
    TPathFixture f(is64);
    const unsigned unit = kUnit[wide];
    // Forward slashes become backslashes and the "." part drops out, but the letters keep the
    // caller's case: the answer is not respelled after the machine's own C:\\WINDOWS.
    TApiCallResult r = f.CallForm("kernel32!SetCurrentDirectory", wide, {f.Text("c:/windows/./", wide)});
    ASSERT_TRUE(r.Returned);
    EXPECT_EQ(r.Rax, 1u);
    std::uint64_t buffer = f.Buffer(600);
    r = f.CallForm("kernel32!GetCurrentDirectory", wide, {260, buffer});
    EXPECT_EQ(r.Rax, 11u);
    EXPECT_EQ(f.ReadText(buffer, wide), "c:\\windows\\") << "kept with its final backslash";
    // The folder is also kept per drive, where C: has index 2 counting from A: as 0.
    EXPECT_STREQ(f.Process->DriveDirectories[2], "c:\\windows\\");

    // Full names of files that need not exist; the file part points into
    // the caller's buffer.
    struct Case {
      const char* Name;
      const char* Full;
      // Counted in characters from the start of Full and scaled by the unit size in the check. In
      // "c:\\b\\c.dat" the file part starts at 5, which is byte 10 of a W buffer. A value equal to
      // the length points at the terminator.
      std::uint32_t FilePart;
    } cases[] = {
        {"a.txt", "c:\\windows\\a.txt", 11},
        {"..\\b\\c.dat", "c:\\b\\c.dat", 5},
        {"\\x\\y\\", "c:\\x\\y\\", 7},  // a final backslash: the file part is empty
        {"C:\\WINDOWS\\system32\\", "C:\\WINDOWS\\system32\\", 20},
        {"C:\\WINDOWS\\system32", "C:\\WINDOWS\\system32", 11},
        {"d:rel", "D:\\rel", 3},
        {"C:\\", "C:\\", 3},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Name);
      buffer = f.Buffer(600);
      const std::uint64_t part = f.Buffer(8);
      r = f.CallForm("kernel32!GetFullPathName", wide, {f.Text(c.Name, wide), 260, buffer, part});
      ASSERT_TRUE(r.Returned);
      const std::string full = c.Full;
      EXPECT_EQ(r.Rax, full.size());
      EXPECT_EQ(f.ReadText(buffer, wide), full);
      // The pointer written has the guest's width, so 4 bytes are read for a 32-bit guest and 8
      // for a 64-bit one. The value is a guest address inside the caller's buffer.
      EXPECT_EQ(f.PeekLe(part, f.PointerSize()), buffer + unit * c.FilePart);
    }
    // A short buffer: the size needed, nothing written, no file part.
    buffer = f.Buffer(600);
    const std::uint64_t part = f.Buffer(8);
    // "c:\\windows\\a.txt" is 11 + 5 = 16 characters, so a size of 16 is one short for the
    // terminator and the answer is 17.
    r = f.CallForm("kernel32!GetFullPathName", wide, {f.Text("a.txt", wide), 16, buffer, part});
    EXPECT_EQ(r.Rax, 17u);
    EXPECT_TRUE(f.Untouched(buffer, 64));
    EXPECT_TRUE(f.Untouched(part, 8));
    // No name: 0 and no last error.
    r = f.CallForm("kernel32!GetFullPathName", wide, {0, 260, buffer, 0});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, TApiCallFixture::kErrorBefore);

    struct Failure {
      const char* Name;
      std::uint64_t Argument;  // 0: the name below, else the raw argument
      std::uint32_t Error;
    } failures[] = {
        {"no name", 1, 87}, {"", 0, 123}, {"C:\\nowhere", 0, 3}, {"C:\\boot.ini", 0, 3}, {"Q:\\", 0, 3},
    };
    for (const Failure& c : failures) {
      SCOPED_TRACE(c.Name);
      // An Argument of 1 passes a null pointer, and otherwise the name is placed as text. This
      // keeps a null name (87, invalid parameter) apart from an empty one (123, invalid name).
      r = f.CallForm("kernel32!SetCurrentDirectory", wide, {c.Argument == 1 ? 0 : f.Text(c.Name, wide)});
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, 0u);
      EXPECT_EQ(r.LastError, c.Error);
    }
    // Compared with the folder set at the start of the test, since a failing call that stored its
    // path before checking it would pass the checks on result and error.
    EXPECT_STREQ(f.Process->CurrentDirectory, "c:\\windows\\") << "failures leave it";
  });
}

// The forms are looped by hand because the checks after the inner loops each name one form. The
// path has forward slashes, a ".." and a folder that does not exist, so a handler that tidied it
// or looked it up would give another answer.
TEST(PathHandlers, LongAndShortNamesAreTheNameAsGiven) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
    TPathFixture f(is64);
    const std::string path = "c:/nowhere/../Some Long Name.text";
    for (const char* stem : {"kernel32!GetLongPathName", "kernel32!GetShortPathName"}) {
      SCOPED_TRACE(stem);
      for (bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "W" : "A");
        const auto length = std::uint32_t(path.size());
        std::uint64_t buffer = f.Buffer(600);
        // The path is 33 characters long: a size of 34 takes it with its terminator, and the
        // second call's size of 33 copies nothing and answers 34.
        TApiCallResult r = f.CallForm(stem, wide, {f.Text(path, wide), buffer, length + 1});
        ASSERT_TRUE(r.Returned);
        EXPECT_EQ(r.Rax, length);
        EXPECT_EQ(f.ReadText(buffer, wide), path);
        buffer = f.Buffer(600);
        r = f.CallForm(stem, wide, {f.Text(path, wide), buffer, length});
        EXPECT_EQ(r.Rax, length + 1);
        EXPECT_TRUE(f.Untouched(buffer, 600));
      }
    }
    // The W form hands back the caller's UTF-16 as it was.
    const std::u16string wide = u"C:\\\u0416\u4E2D.txt";
    const std::uint64_t buffer = f.Buffer(600);
    // Neither of the two letters beyond the backslash fits in one byte, so passing the name
    // through an 8-bit string would lose them. The result is 9 units, not bytes.
    EXPECT_EQ(f.Call("kernel32!GetLongPathNameW", {f.Units(wide), buffer, 260}).Rax, wide.size());
    // Read as raw units because ReadText would turn both letters into '?'. The 20 bytes are the 9
    // units and the terminator, which the loop compares with 0 at its last index.
    const std::vector<std::uint8_t> units = f.Peek(buffer, 2 * (wide.size() + 1));
    for (std::size_t i = 0; i <= wide.size(); ++i)
      EXPECT_EQ(units[2 * i] | units[2 * i + 1] << 8, i < wide.size() ? wide[i] : 0) << i;
    // Read windows: 519 characters of the A form, 259 of the W form.
    const std::string huge(700, 'n');
    // The 700 characters are cut without an error, and the result is the length of what was kept.
    // With its terminator that takes 520 bytes in either form, 519 + 1 or (259 + 1) * 2, so 1200
    // bytes are enough.
    EXPECT_EQ(f.Call("kernel32!GetLongPathNameA", {f.Text(huge), f.Buffer(1200), 1000}).Rax, 519u);
    EXPECT_EQ(f.Call("kernel32!GetLongPathNameW", {f.Text(huge, true), f.Buffer(1200), 1000}).Rax, 259u);
    // An unreadable name is the guest's fault.
    EXPECT_EQ(f.Call("kernel32!GetLongPathNameA", {0x10, f.Buffer(16), 16}).Stop, CPU_FAULT_PF);
  }
}

// The rows tell the two kinds of search apart: with a null list the system folders are tried, and
// with a list its folders alone. So kernel32.dll is found by default but not with C:\\WINDOWS as
// the list, as it lies one folder deeper.
TEST(PathHandlers, SearchPathFindsFilesAlongTheSystemFolders) {
  ForEachForm([](bool is64, bool wide) {
    TPathFixture f(is64);
    const unsigned unit = kUnit[wide];
    struct Case {
      // Folders separated by semicolons, tried without their subfolders.
      const char* List;  // null: the default search
      const char* Name;
      // Added when the name has no extension of its own: "kernel32" becomes kernel32.dll, while
      // explorer.exe is looked for as it stands although ".dll" is passed.
      const char* Extension;
      const char* Found;  // null: not found (last error 2)
    } cases[] = {
        {nullptr, "kernel32.dll", nullptr, "C:\\WINDOWS\\system32\\kernel32.dll"},
        {nullptr, "kernel32", ".dll", "C:\\WINDOWS\\system32\\kernel32.dll"},
        {nullptr, "explorer.exe", ".dll", "C:\\WINDOWS\\explorer.exe"},
        {nullptr, "nosuch.dll", nullptr, nullptr},
        {"C:\\Program Files\\Internet Explorer;C:\\WINDOWS", "iexplore", ".exe",
         "C:\\Program Files\\Internet Explorer\\iexplore.exe"},
        {"C:\\WINDOWS", "kernel32.dll", nullptr, nullptr},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Name);
      const std::uint64_t buffer = f.Buffer(600);
      const std::uint64_t part = f.Buffer(8);
      const TApiCallResult r = f.CallForm(
          "kernel32!SearchPath", wide,
          {c.List ? f.Text(c.List, wide) : 0, f.Text(c.Name, wide),
           c.Extension ? f.Text(c.Extension, wide) : 0, 260, buffer, part});
      ASSERT_TRUE(r.Returned);
      // A miss answers 0, which cannot be mistaken for a length, and there is no path or file part
      // to compare, so the row ends here.
      if (!c.Found) {
        EXPECT_EQ(r.Rax, 0u);
        EXPECT_EQ(r.LastError, API_ERROR_FILE_NOT_FOUND);
        continue;
      }
      const std::string found = c.Found;
      EXPECT_EQ(r.Rax, found.size());
      EXPECT_EQ(f.ReadText(buffer, wide), found);
      // In "C:\\WINDOWS\\system32\\kernel32.dll" the last backslash has index 19, so the file part
      // starts at character 20: byte 20 in the A form, byte 40 in the W form.
      EXPECT_EQ(f.PeekLe(part, f.PointerSize()), buffer + unit * (found.rfind('\\') + 1));
    }
    const TApiCallResult r =
        f.CallForm("kernel32!SearchPath", wide, {0, 0, 0, 260, f.Buffer(600), 0});
    // A null name is a bad argument and not a failed search, so the last error differs from that
    // of the missing file above.
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_PARAMETER);
    // Found, but the buffer is short: the size needed.
    const std::uint64_t buffer = f.Buffer(600);
    // The path found has 32 characters, so 33 are needed with the terminator. The null file part
    // pointer is accepted.
    EXPECT_EQ(f.CallForm("kernel32!SearchPath", wide, {0, f.Text("kernel32.dll", wide), 0, 10, buffer, 0}).Rax,
              33u);
    EXPECT_TRUE(f.Untouched(buffer, 600));
  });
}

// Upper case without a prefix or leading zeros, as the temporary names carry their number: 0x1F4
// gives "1F4" and 1 gives "1". Eight digits and the terminator fit well within the 16 characters.
std::string Hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", v);
  return text;
}

// The calls share one folder, and the files made by earlier ones take numbers away from later
// ones. The clock is set before each call that picks its own number, because the call itself moves
// it on.
TEST(PathHandlers, TemporaryFileNames) {
  ForEachForm([](bool is64, bool wide) {
    TPathFixture f(is64);
    TEmuMachine* m = f.Machine();
    const std::string folder = "C:\\WINDOWS\\Temp";
    // A number from the clock; the empty file is made and closed again,
    // with no file-written event.
    f.Events();
    // The low 16 bits are zero, so the number comes from the call's charge alone: 500, or 0x1F4,
    // and the file is abc1F4.tmp.
    m->Clock = 0x51230000u;
    std::uint64_t out = f.Buffer(600);
    TApiCallResult r =
        f.CallForm("kernel32!GetTempFileName", wide, {f.Text(folder, wide), f.Text("abcd", wide), 0, out});
    ASSERT_TRUE(r.Returned);
    const std::uint32_t first = std::uint32_t(r.Rax);
    EXPECT_EQ(first, (0x51230000u + 500) & 0xFFFF) << "the clock after the call's charge";
    // Just the first three characters of the prefix "abcd" go into the name.
    const std::string name = folder + "\\abc" + Hex(first) + ".tmp";
    EXPECT_EQ(f.ReadText(out, wide), name);
    TEmuVfsNode* node = f.Node(name.c_str());
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->Size, 0u);
    // The node must be left with no open handle, or the guest could find its own new file still in
    // use.
    EXPECT_EQ(node->OpenCount, 0);
    EXPECT_EQ(node->Attributes, 0x20u);
    for (const TEmuMachineEvent& e : f.Events()) EXPECT_NE(e.Kind, EMU_EV_FILE_WRITTEN);
    // The same start again: the next free number.
    m->Clock = 0x51230000u;
    // The folder now ends in a backslash, which must not be doubled in the name. 0x1F4 is taken by
    // the first call, so the answer is 0x1F5.
    r = f.CallForm("kernel32!GetTempFileName", wide, {f.Text(folder + "\\", wide), f.Text("abcd", wide), 0, out});
    EXPECT_EQ(r.Rax, first + 1);
    EXPECT_NE(f.Node((folder + "\\abc" + Hex(first + 1) + ".tmp").c_str()), nullptr);
    // The numbers wrap round from 0xFFFF to 1: 0 is never the answer of a
    // success.
    f.MakeFile("C:\\WINDOWS\\Temp\\FFFF.tmp", 0);
    // After the charge of 500 the clock reads 0xFFFF, whose file was made just above, so the
    // search has to move on. With a null prefix the name is the number alone, which is why that
    // file is called FFFF.tmp.
    m->Clock = 0xFFFF - 500;
    r = f.CallForm("kernel32!GetTempFileName", wide, {f.Text(folder, wide), 0, 0, out});
    EXPECT_EQ(r.Rax, 1u);
    EXPECT_EQ(r.LastError, TApiCallFixture::kErrorBefore);
    EXPECT_EQ(f.ReadText(out, wide), folder + "\\1.tmp");
    m->Clock = 0x10000 - 500;
    r = f.CallForm("kernel32!GetTempFileName", wide, {f.Text(folder, wide), 0, 0, out});
    EXPECT_EQ(r.Rax, 2u) << "a clock of 0 starts at 1, which is taken";
    // A number of its own: its low 16 bits name the file, none is made.
    out = f.Buffer(600);
    r = f.CallForm("kernel32!GetTempFileName", wide, {f.Text(folder, wide), f.Text("ab", wide), 0x12345, out});
    // The result is the caller's whole number, although the name carries just 2345, its low 16
    // bits.
    EXPECT_EQ(r.Rax, 0x12345u);
    EXPECT_EQ(f.ReadText(out, wide), folder + "\\ab2345.tmp");
    EXPECT_EQ(f.Node("C:\\WINDOWS\\Temp\\ab2345.tmp"), nullptr);

    // Folder lengths: the name built must fit in MAX_PATH characters.
    const std::string longest = "C:\\" + std::string(243, 'f');  // 246 characters
    out = f.Buffer(600);
    r = f.CallForm("kernel32!GetTempFileName", wide, {f.Text(longest, wide), f.Text("abc", wide), 0xBEEF, out});
    // The folder's 246 characters, a backslash and "abcBEEF.tmp" make 258, or 259 with the
    // terminator. The folder does not exist, yet the call succeeds: with a number from the caller
    // nothing is made, so the folder is not looked up.
    EXPECT_EQ(r.Rax, 0xBEEFu);
    EXPECT_EQ(f.ReadText(out, wide), longest + "\\abcBEEF.tmp");
    EXPECT_TRUE(f.Untouched(out + kUnit[wide] * 259, 16)) << "259 characters with the terminator";
    struct Failure {
      const char* Name;
      std::string Folder;  // "-": no folder at all
      // The rows on length and on a bad pointer use 1, so that looking up the folder plays no part
      // in their failure. The last two use 0, because the folder has to exist once a file is to be
      // made in it.
      std::uint64_t Unique;
      std::uint32_t Error;
    } failures[] = {
        {"one character too long", longest + "g", 1, 111},
        {"a folder of 500 characters", "C:\\" + std::string(497, 'f'), 1, 111},
        {"an empty folder", "", 1, 998},
        {"no folder", "-", 1, 998},
        {"a missing folder", "C:\\nowhere", 0, 3},
        {"a file for a folder", "C:\\boot.ini", 0, 3},
    };
    for (const Failure& c : failures) {
      SCOPED_TRACE(c.Name);
      out = f.Buffer(600);
      r = f.CallForm("kernel32!GetTempFileName", wide,
                     {c.Folder == "-" ? 0 : f.Text(c.Folder, wide), f.Text("abc", wide), c.Unique, out});
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, 0u);
      EXPECT_EQ(r.LastError, c.Error);
      EXPECT_TRUE(f.Untouched(out, 600));
    }
    // An answer the guest cannot take is reported, not raised.
    r = f.CallForm("kernel32!GetTempFileName", wide, {f.Text(folder, wide), 0, 7, 0x10});
    // The call returns to the guest here, unlike one with an unreadable name, which stops with a
    // page fault.
    ASSERT_TRUE(r.Returned);
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_NOACCESS);
  });
}

// Reads attributes, then the longer record, then sets them, on one file of five bytes. The last
// error tells what is missing: 2 when the folder exists but the name in it does not, 3 when the
// way there fails through a missing folder, a file used as a folder or an unknown drive.
TEST(PathHandlers, AttributesByName) {
  ForEachForm([](bool is64, bool wide) {
    TPathFixture f(is64);
    f.MakeFile("C:\\five.bin", 5);
    struct Case {
      const char* Name;
      // 0x16 is directory (0x10), system (0x4) and hidden (0x2); 0x20 is the archive bit.
      std::uint32_t Attributes;  // 0xFFFFFFFF: fails with Error
      std::uint32_t Error;
    } cases[] = {
        {"C:\\", 0x16, 0},
        {"d:\\", 0x16, 0},
        {"C:\\WINDOWS\\", 0x10, 0},
        {"c:/windows/system32", 0x10, 0},
        {"C:\\five.bin", 0x20, 0},
        {"C:\\five.bin\\", 0x20, 0},
        {"C:\\nosuch.txt", 0xFFFFFFFF, 2},
        {"C:\\nowhere\\x.txt", 0xFFFFFFFF, 3},
        {"C:\\five.bin\\x", 0xFFFFFFFF, 3},
        {"Q:\\x", 0xFFFFFFFF, 3},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Name);
      const TApiCallResult r = f.CallForm("kernel32!GetFileAttributes", wide, {f.Text(c.Name, wide)});
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, c.Attributes);
      EXPECT_EQ(r.LastError, c.Error ? c.Error : TApiCallFixture::kErrorBefore);
    }
    TApiCallResult r = f.CallForm("kernel32!GetFileAttributes", wide, {0});
    EXPECT_EQ(r.Rax, 0xFFFFFFFFu);
    EXPECT_EQ(r.LastError, API_ERROR_PATH_NOT_FOUND);

    // The 36-byte record of GetFileAttributesEx.
    TEmuVfsNode* node = f.Node("C:\\five.bin");
    ASSERT_NE(node, nullptr);
    // A size beyond 32 bits, set on the node without any data behind it, makes the two halves
    // differ: 1 in the high one and 5 in the low one, so swapped halves would show.
    node->Size = 0x100000005ULL;
    std::uint64_t data = f.Buffer(48);
    r = f.CallForm("kernel32!GetFileAttributesEx", wide, {f.Text("C:\\five.bin", wide), 0, data});
    ASSERT_TRUE(r.Returned);
    EXPECT_EQ(r.Rax, 1u);
    EXPECT_EQ(f.PeekLe(data, 4), 0x20u);
    // The times follow the 4 bytes of attributes without padding, at 4, 12 and 20, in 32-bit and
    // 64-bit guests alike. The sizes then come high half first.
    EXPECT_EQ(f.PeekLe(data + 4, 8), node->CreationTime);
    EXPECT_EQ(f.PeekLe(data + 12, 8), node->LastAccessTime);
    EXPECT_EQ(f.PeekLe(data + 20, 8), node->LastWriteTime);
    EXPECT_EQ(f.PeekLe(data + 28, 4), 1u) << "nFileSizeHigh";
    EXPECT_EQ(f.PeekLe(data + 32, 4), 5u) << "nFileSizeLow";
    EXPECT_TRUE(f.Untouched(data + 36, 12));
    // Back to the five bytes that were really written.
    node->Size = 5;
    struct ExCase {
      const char* Name;
      std::uint64_t NameArgument;
      std::uint64_t Level;
      std::uint64_t Data;
      std::uint32_t Error;
    } exCases[] = {
        {"level 1", f.Text("C:\\five.bin", wide), 1, data, 87},
        {"no record", f.Text("C:\\five.bin", wide), 0, 0, 3},
        {"no name", 0, 0, data, 3},
        {"missing", f.Text("C:\\gone.bin", wide), 0, data, 2},
        {"a root", f.Text("C:\\", wide), 0, data, 2},
    };
    // The Ex call differs from the plain one at a volume root: it fails with 2 where
    // GetFileAttributes answers 0x16. A null record pointer is reported as 3 and does not fault.
    for (const ExCase& c : exCases) {
      SCOPED_TRACE(c.Name);
      r = f.CallForm("kernel32!GetFileAttributesEx", wide, {c.NameArgument, c.Level, c.Data});
      EXPECT_EQ(r.Rax, 0u);
      EXPECT_EQ(r.LastError, c.Error);
    }

    // Setting: the directory bit and the other bits nobody may set stay as
    // the node has them.
    struct SetCase {
      const char* Name;
      std::uint32_t Request;
      // What GetFileAttributes reads afterwards. A request replaces the bits that may be set: 0x13
      // on the file leaves 0x3, since a file cannot gain the directory bit, and 0x80 then clears
      // both. A folder keeps 0x10, so 0x2 gives 0x12. A root accepts the call but stays 0x16.
      std::uint32_t After;  // 0xFFFFFFFF: fails with Error
      std::uint32_t Error;
    } sets[] = {
        {"C:\\five.bin", 0x10 | 0x2 | 0x1, 0x3, 0},
        {"C:\\five.bin", 0x80, 0x80, 0},
        {"C:\\five.bin", 0x20 | 0x40 | 0x800 | 0x4000, 0x20, 0},
        {"C:\\WINDOWS\\Temp", 0x2, 0x12, 0},
        {"C:\\WINDOWS\\Temp", 0, 0x10, 0},
        {"C:\\", 0x1, 0x16, 0},
        {"C:\\gone.bin", 0x1, 0xFFFFFFFF, 2},
        {"C:\\nowhere\\x", 0x1, 0xFFFFFFFF, 3},
    };
    for (const SetCase& c : sets) {
      SCOPED_TRACE(std::string(c.Name) + " " + std::to_string(c.Request));
      r = f.CallForm("kernel32!SetFileAttributes", wide, {f.Text(c.Name, wide), c.Request});
      ASSERT_TRUE(r.Returned);
      if (c.After == 0xFFFFFFFF) {
        EXPECT_EQ(r.Rax, 0u);
        EXPECT_EQ(r.LastError, c.Error);
        continue;
      }
      EXPECT_EQ(r.Rax, 1u);
      EXPECT_EQ(f.CallForm("kernel32!GetFileAttributes", wide, {f.Text(c.Name, wide)}).Rax, c.After);
    }
    r = f.CallForm("kernel32!SetFileAttributes", wide, {0, 0x80});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_PATH_NOT_FOUND);
    // An unreadable name is the guest's fault.
    EXPECT_EQ(f.CallForm("kernel32!GetFileAttributes", wide, {0x10}).Stop, CPU_FAULT_PF);
  });
}

// The steps run in order on one machine. C:\\new cannot be removed (145, not empty) until both sub
// and sub2 are gone, and the last step removes it under another spelling, so moving a row changes
// the results of others.
TEST(PathHandlers, CreateAndRemoveFolders) {
  ForEachForm([](bool is64, bool wide) {
    TPathFixture f(is64);
    f.MakeFile("C:\\file.bin", 1);
    struct Step {
      const char* Export;
      // As "" becomes a null pointer, the rows with an empty first name test a missing argument
      // and not an empty string. The template folder of CreateDirectoryEx may be null or missing
      // without making the call fail.
      std::vector<const char*> Names;  // the arguments; "" a null pointer
      std::uint64_t Rax;
      std::uint32_t Error;  // 0: none set
    } steps[] = {
        {"kernel32!CreateDirectory", {"C:\\new", ""}, 1, 0},
        {"kernel32!CreateDirectory", {"c:\\NEW", ""}, 0, 183},
        {"kernel32!CreateDirectory", {"C:\\nowhere\\sub", ""}, 0, 3},
        {"kernel32!CreateDirectory", {"C:\\file.bin", ""}, 0, 183},
        {"kernel32!CreateDirectory", {"C:\\", ""}, 0, 183},
        {"kernel32!CreateDirectory", {"", ""}, 0, 3},
        {"kernel32!CreateDirectoryEx", {"C:\\nowhere", "C:\\new\\sub", ""}, 1, 0},
        {"kernel32!CreateDirectoryEx", {"", "C:\\new\\sub2\\", ""}, 1, 0},
        {"kernel32!CreateDirectoryEx", {"C:\\new", "", ""}, 0, 3},
        {"kernel32!RemoveDirectory", {"C:\\new"}, 0, 145},
        {"kernel32!RemoveDirectory", {"C:\\new\\sub"}, 1, 0},
        {"kernel32!RemoveDirectory", {"C:\\new\\sub"}, 0, 2},
        {"kernel32!RemoveDirectory", {"C:\\new\\sub2\\"}, 1, 0},
        {"kernel32!RemoveDirectory", {"C:\\file.bin"}, 0, 31},
        {"kernel32!RemoveDirectory", {"C:\\nowhere\\x"}, 0, 3},
        {"kernel32!RemoveDirectory", {""}, 0, 3},
        {"kernel32!RemoveDirectory", {"c:/new"}, 1, 0},
    };
    for (const Step& s : steps) {
      std::vector<std::uint64_t> args;
      std::string trace = s.Export;
      for (const char* n : s.Names) {
        args.push_back(*n ? f.Text(n, wide) : 0);
        trace += std::string(" ") + n;
      }
      SCOPED_TRACE(trace);
      const TApiCallResult r = f.CallForm(s.Export, wide, args);
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, s.Rax);
      // A success must leave the value from before the call even when the step before it failed,
      // so an error left over from that step would be noticed here.
      EXPECT_EQ(r.LastError, s.Error ? s.Error : TApiCallFixture::kErrorBefore);
    }
    EXPECT_EQ(f.Node("C:\\new"), nullptr);
    // A folder made here carries the folder attribute and the run's times.
    ASSERT_EQ(f.CallForm("kernel32!CreateDirectory", wide, {f.Text("C:\\made", wide), 0}).Rax, 1u);
    TEmuVfsNode* made = f.Node("C:\\made");
    ASSERT_NE(made, nullptr);
    // Type and attributes are separate fields of the node, and both have to say folder.
    EXPECT_EQ(made->Type, std::uint32_t(EMU_VFS_FOLDER));
    EXPECT_EQ(made->Attributes, 0x10u);
    EXPECT_NE(made->UniqueId, 0u);
  });
}

// The W forms keep the low byte of each character: the core works on
// 8-bit names.
TEST(PathHandlers, WideNamesAreNarrowedToTheirLowBytes) {
  TPathFixture f(true);
  // U+0141 narrows to 'A'.
  ASSERT_EQ(f.Call("kernel32!CreateDirectoryW", {f.Units(u"C:\\x\u0141"), 0}).Rax, 1u);
  // 0x0141 & 0xFF is 0x41, so the folder is found under its 8-bit name.
  EXPECT_NE(f.Node("C:\\xA"), nullptr);
}

}  // namespace
