// Shell calls through the real stubs, in 32-bit and 64-bit guests: the
// special folders (their paths, the flag bits ignored, the folders made in
// the file system), item identifier lists, splitting command lines, and
// starting programs with ShellExecute and ShellExecuteEx.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api/tests/api_call_fixture.h"
#include "api/tests/api_scratch.h"
#include "api/tests/spawn_fixture.h"
#include "platform/win_constants.h"
#include "machine/files/vfs.h"

namespace {


// Typed as 64 bits because it is compared with the whole of Rax: a 64-bit guest must see
// 0x0000000080004005, so a result sign-extended to 0xFFFFFFFF80004005 would fail the test.
constexpr std::uint64_t kEFail = 0x80004005u;
const std::string kUser = "C:\\Documents and Settings\\Administrator";

// Reads a guest string one unit at a time, two bytes when wide and one otherwise, up to the first
// zero unit. Each unit is cut to a char, so a wide character above 0xFF would lose its high byte;
// the expected texts here are plain ASCII. A string with no end gives 1024 characters and no
// error, which then shows up as a mismatch in the caller's comparison.
std::string Text(TApiCallFixture& f, std::uint64_t at, bool wide) {
  std::string t;
  const unsigned unit = wide ? 2 : 1;
  for (unsigned k = 0; k < 1024; ++k) {
    const std::uint64_t c = f.PeekLe(at + unit * k, unit);
    if (!c) break;
    t.push_back(char(c));
  }
  return t;
}

TEST(ShellHandlers, SpecialFolderPathsAndTheFoldersTheyMake) {
  // 0x801A must give the same path as 0x1A, so the 0x8000 flag is dropped before the lookup.
  // 0x10000 must fail although its low 16 bits are zero, so bits 16 and up of the 32-bit value are
  // not simply masked away.
  struct Case {
    std::uint32_t Folder;
    std::string Path;  // "" when the folder does not exist
  } cases[] = {
      {0x1A, kUser + "\\Application Data"},
      {0x801A, kUser + "\\Application Data"},
      {0x25, "C:\\WINDOWS\\system32"},
      {0x26, "C:\\Program Files"},
      {0x07, kUser + "\\Start Menu\\Programs\\Startup"},
      {0x18, "C:\\Documents and Settings\\All Users\\Start Menu\\Programs\\Startup"},
      {0x28, kUser + "\\"},
      {0x3B, kUser + "\\Local Settings\\Application Data\\Microsoft\\CD Burning"},
      {0x01, ""},
      {0x3C, ""},
      {0x10000, ""},
  };
  for (bool is64 : {false, true}) {
    for (bool wide : {false, true}) {
      SCOPED_TRACE(std::string(wide ? "W" : "A") + CallMode(is64));
      TApiCallFixture f(is64);
      TScratch s(f);
      for (const Case& c : cases) {
        SCOPED_TRACE(c.Folder);
        // SHGetFolderPath(window, folder, token, flags, buffer).
        std::uint64_t buffer = s.Bytes(std::vector<std::uint8_t>(600, 0xEE));
        TApiCallResult r = f.Call(wide ? "shell32!SHGetFolderPathW" : "shell32!SHGetFolderPathA",
                                  {0, c.Folder, 0, 0, buffer});
        ASSERT_TRUE(r.Returned);
        if (c.Path.empty()) {
          EXPECT_EQ(r.Rax, kEFail);
          // The buffer was filled with 0xEE, so finding that byte here shows the failed call did
          // not even store an empty string.
          EXPECT_EQ(f.PeekLe(buffer, 1), 0xEEu);
        } else {
          EXPECT_EQ(r.Rax, 0u);
          EXPECT_EQ(Text(f, buffer, wide), c.Path);
          // The call above passed neither a create bit nor any other flag for most rows, yet the
          // directory must exist afterwards. A result of 0 from this check means that it does.
          EXPECT_EQ(EmuCheckDirectoryExists(f.Process, c.Path.c_str()), 0) << "the folder exists now";
        }
        // SHGetSpecialFolderPath(window, buffer, folder, create).
        buffer = s.Bytes(std::vector<std::uint8_t>(600, 0xEE));
        // The buffer comes before the folder here, and success is 1 rather than 0. The call before
        // has already made the folder, so a pass with create at 0 tells only about the path and
        // the result, not about making folders.
        r = f.Call(wide ? "shell32!SHGetSpecialFolderPathW" : "shell32!SHGetSpecialFolderPathA",
                   {0, buffer, c.Folder, 0});
        EXPECT_EQ(r.Rax, c.Path.empty() ? 0u : 1u);
        if (c.Path.empty())
          EXPECT_EQ(f.PeekLe(buffer, 1), 0xEEu);
        else
          EXPECT_EQ(Text(f, buffer, wide), c.Path);
      }
      // The folder is an int: a 64-bit caller's register may carry anything
      // above it.
      if (is64) {
        const std::uint64_t buffer = s.Take(600);
        EXPECT_EQ(f.Call(wide ? "shell32!SHGetFolderPathW" : "shell32!SHGetFolderPathA",
                         {0, 0xDEADBEEF00000025ULL, 0, 0, buffer})
                      .Rax,
                  0u);
        EXPECT_EQ(Text(f, buffer, wide), "C:\\WINDOWS\\system32");
      }
      // The shfolder row answers through shell32's table.
      const std::uint64_t buffer = s.Take(600);
      EXPECT_EQ(f.Call(wide ? "shfolder!SHGetFolderPathW" : "shfolder!SHGetFolderPathA", {0, 0x24, 0, 0, buffer}).Rax, 0u);
      EXPECT_EQ(Text(f, buffer, wide), "C:\\WINDOWS");
    }
  }
}

TEST(ShellHandlers, ItemIdentifierListsNameTheirFolder) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TScratch s(f);
    const unsigned p = f.PointerSize();
    const std::uint64_t out = s.Cell(0x5555);
    TApiCallResult r = f.Call("shell32!SHGetSpecialFolderLocation", {0, 0x8005, out});
    ASSERT_EQ(r.Rax, 0u);
    const std::uint64_t list = f.PeekLe(out, p);
    ASSERT_NE(list, 0x5555u);
    // The first item covers 20 bytes, its own size word included: 2 for the size, 2 for the folder
    // number as it was passed (0x8005, flag bit kept) and 16 zeros. The zero word at offset 20 is
    // the size of the next item and so ends the list, which is why the loop checks up to offset
    // 23.
    EXPECT_EQ(f.PeekLe(list, 2), 20u);
    EXPECT_EQ(f.PeekLe(list + 2, 2), 0x8005u);
    for (unsigned i = 4; i < 24; ++i) EXPECT_EQ(f.PeekLe(list + i, 1), 0u);
    const std::uint64_t buffer = s.Take(600);
    r = f.Call("shell32!SHGetPathFromIDListW", {list, buffer});
    EXPECT_EQ(r.Rax, 1u);
    EXPECT_EQ(Text(f, buffer, true), kUser + "\\My Documents");
    // The same buffer still holds the wide path. If this call wrote nothing, the narrow read would
    // stop at the zero high byte of the first character and give just "C", so the stale text
    // cannot pass for a result.
    r = f.Call("shell32!SHGetPathFromIDListA", {list, buffer});
    EXPECT_EQ(Text(f, buffer, false), kUser + "\\My Documents");
    // Unknown folders and lists of another shape.
    f.PokeLe(out, 0x5555, p);
    EXPECT_EQ(f.Call("shell32!SHGetSpecialFolderLocation", {0, 0x33, out}).Rax, kEFail);
    EXPECT_EQ(f.PeekLe(out, p), 0x5555u);
    // The folder number 5 is a valid one, but the size word says 22 instead of 20: the list is
    // refused for its shape alone.
    const std::uint64_t odd = s.Bytes({22, 0, 5, 0});
    EXPECT_EQ(f.Call("shell32!SHGetPathFromIDListA", {odd, buffer}).Rax, 0u);
    // A bad list pointer is expected to stop the guest with a page fault, not to come back as a
    // failed call.
    EXPECT_EQ(f.Call("shell32!SHGetPathFromIDListA", {0x10, buffer}).Stop, CPU_FAULT_PF);
  }
}

TEST(ShellHandlers, CommandLinesSplitIntoAtMost32Arguments) {
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "w" + std::to_string(i) + " ";
  std::vector<std::string> first32;
  for (int i = 0; i < 32; ++i) first32.push_back("w" + std::to_string(i));
  // A quote in the middle of a word is kept as text and opens no quoted part, so the space after b
  // still splits. An unended quote runs to the end of the line, and a pair with nothing inside
  // counts as an empty argument. Of the forty words, w32 to w39 are dropped, not joined to the
  // last one.
  struct Case {
    std::string Line;
    std::vector<std::string> Arguments;
  } cases[] = {
      {"prog.exe a b", {"prog.exe", "a", "b"}},
      {"\"C:\\Program Files\\my app.exe\" -x  \"two words\"", {"C:\\Program Files\\my app.exe", "-x", "two words"}},
      {"  leading\tand\ttabs  ", {"leading", "and", "tabs"}},
      {"\"unended quote", {"unended quote"}},
      {"\"\" empty", {"", "empty"}},
      {"a\\\"b c", {"a\\\"b", "c"}},  // no escapes
      {forty, first32},
  };
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    UseContentProcess(f);
    TScratch s(f);
    const unsigned p = f.PointerSize();
    // Turns the guest's pointer array back into strings; a null result gives an empty vector,
    // which matches no case. The count cell starts at 0xEEEE, so a call that left it alone would
    // not pass for a right count. With three arguments in a 64-bit guest the pointers lie at
    // offsets 0, 8 and 16, and the null must be at 24.
    auto split = [&](std::uint64_t line) {
      const std::uint64_t count = s.Cell(0xEEEE);
      const TApiCallResult r = f.Call("shell32!CommandLineToArgvW", {line, count});
      EXPECT_TRUE(r.Returned);
      std::vector<std::string> out;
      if (!r.Rax) return out;
      const std::uint32_t n = std::uint32_t(f.PeekLe(count, 4));
      for (std::uint32_t i = 0; i < n; ++i) out.push_back(Text(f, f.PeekLe(r.Rax + p * i, p), true));
      EXPECT_EQ(f.PeekLe(r.Rax + p * n, p), 0u) << "the array ends with a null pointer";
      return out;
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Line);
      EXPECT_EQ(split(s.Wide(c.Line)), c.Arguments);
    }
    // An empty line stands for the program's own path.
    EXPECT_EQ(split(s.Wide("")), std::vector<std::string>{"C:\\dir\\sample.exe"});
  }
}

TEST(ShellHandlers, ShellExecuteStartsTheFileWithItsParameters) {
  for (bool is64 : {false, true}) {
    for (bool wide : {false, true}) {
      SCOPED_TRACE(std::string(wide ? "W" : "A") + CallMode(is64));
      TSpawnFixture s(is64);
      TApiCallFixture& f = s.F;
      auto str = [&](const std::string& t) { return wide ? s.S.Wide(t) : s.S.Ansi(t); };
      // Taken before the call, so that a process or thread handle left open by the start shows as
      // a higher count afterwards.
      const std::uint32_t handles = f.Process->HandleTable.InUse;
      // ShellExecute(window, verb, file, parameters, directory, show).
      TApiCallResult r = s.Call(wide ? "shell32!ShellExecuteW" : "shell32!ShellExecuteA",
                                {0, str("open"), str("C:\\Tools\\kid.exe"), str("x y"), str("C:\\WINDOWS"), 1});
      ASSERT_TRUE(r.Returned);
      // ShellExecute reports success with a value above 32 and failure with a small error number,
      // which is why the failures below expect 2 in the same place.
      EXPECT_EQ(r.Rax, 42u);
      EXPECT_EQ(f.Process->HandleTable.InUse, handles) << "both handles closed";
      TEmuProcess* child = nullptr;
      // The process list is circular, with the machine's own entry as its head. Each link is
      // embedded in a process, so the member's offset is subtracted to get back to the process
      // itself. The last one that is not the caller is taken as the child.
      for (TEmuListEntry* l = f.Machine()->Processes.Next; l != &f.Machine()->Processes; l = l->Next) {
        auto* p = reinterpret_cast<TEmuProcess*>(reinterpret_cast<char*>(l) - offsetof(TEmuProcess, MachineLinks));
        if (p != f.Process) child = p;
      }
      ASSERT_NE(child, nullptr);
      EXPECT_STREQ(child->CommandLine, "\"C:\\Tools\\kid.exe\" x y");
      EXPECT_STREQ(child->CurrentDirectory, "C:\\WINDOWS");
      EXPECT_EQ(child->ParentProcessId, f.Process->ProcessId);
      // A file that is not there, and one that is no program.
      r = s.Call(wide ? "shell32!ShellExecuteW" : "shell32!ShellExecuteA",
                 {0, 0, str("C:\\Tools\\missing.exe"), 0, 0, 1});
      EXPECT_EQ(r.Rax, 2u);
      EXPECT_EQ(r.LastError, API_ERROR_FILE_NOT_FOUND);
      r = s.Call(wide ? "shell32!ShellExecuteW" : "shell32!ShellExecuteA", {0, 0, str("C:\\Tools\\notes.txt"), 0, str(""), 1});
      EXPECT_EQ(r.Rax, 2u);
    }
  }
}

TEST(ShellHandlers, ShellExecuteExKeepsTheProcessHandleWhenAsked) {
  for (bool is64 : {false, true}) {
    for (bool wide : {false, true}) {
      SCOPED_TRACE(std::string(wide ? "W" : "A") + CallMode(is64));
      TSpawnFixture s(is64);
      TApiCallFixture& f = s.F;
      const unsigned p = f.PointerSize();
      const std::uint32_t size = is64 ? 112 : 60;
      auto str = [&](const std::string& t) { return wide ? s.S.Wide(t) : s.S.Ansi(t); };
      // Builds the guest's SHELLEXECUTEINFO, whose pointer fields move with the pointer size. The
      // buffer has the full size whatever cb says, so a false size can be tried without reading
      // outside it. The instance and process handle fields start at 0x7777, which tells a field
      // that was written from one left alone.
      auto record = [&](std::uint32_t cb, std::uint32_t mask, const std::string& file, const char* parameters) {
        std::vector<std::uint8_t> r(size, 0);
        auto put = [&](unsigned at, std::uint64_t v, unsigned w) {
          for (unsigned i = 0; i < w; ++i) r[at + i] = std::uint8_t(v >> (8 * i));
        };
        put(0, cb, 4);
        put(4, mask, 4);
        put(is64 ? 24 : 16, str(file), p);
        put(is64 ? 32 : 20, parameters ? str(parameters) : 0, p);
        put(is64 ? 56 : 32, 0x7777, p);
        put(is64 ? 104 : 56, 0x7777, p);
        return s.S.Bytes(r);
      };
      const char* name = wide ? "shell32!ShellExecuteExW" : "shell32!ShellExecuteExA";
      // The process handle kept (SEE_MASK_NOCLOSEPROCESS).
      std::uint64_t info = record(size, 0x40, "C:\\Tools\\kid.exe", "-k");
      TApiCallResult r = s.Call(name, {info});
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, 1u);
      EXPECT_EQ(f.PeekLe(info + (is64 ? 56 : 32), p), 42u);
      const std::uint64_t handle = f.PeekLe(info + (is64 ? 104 : 56), p);
      TEmuProcess* child = s.ProcessOf(handle);
      ASSERT_NE(child, nullptr);
      EXPECT_STREQ(child->CommandLine, "\"C:\\Tools\\kid.exe\" -k");
      // Without the flag: no handle.
      info = record(size, 0, "C:\\Tools\\kid.exe", nullptr);
      // Counted again here because the handle kept by the first call is still open.
      const std::uint32_t handles = f.Process->HandleTable.InUse;
      r = s.Call(name, {info});
      EXPECT_EQ(r.Rax, 1u);
      // The field held 0x7777 before the call, so zero means it was cleared, not just skipped.
      EXPECT_EQ(f.PeekLe(info + (is64 ? 104 : 56), p), 0u);
      EXPECT_EQ(f.Process->HandleTable.InUse, handles);
      // A failure: instance 2.
      info = record(size, 0x40, "C:\\Tools\\none.exe", nullptr);
      r = s.Call(name, {info});
      EXPECT_EQ(r.Rax, 0u);
      EXPECT_EQ(f.PeekLe(info + (is64 ? 56 : 32), p), 2u);
      // The handle field is cleared on failure too, even though the mask asked for a handle.
      EXPECT_EQ(f.PeekLe(info + (is64 ? 104 : 56), p), 0u);
      // A record of another size: nothing read further, nothing written.
      info = record(size - 4, 0x40, "C:\\Tools\\kid.exe", nullptr);
      r = s.Call(name, {info});
      EXPECT_EQ(r.Rax, 0u);
      EXPECT_EQ(r.LastError, API_ERROR_INVALID_PARAMETER);
      EXPECT_EQ(f.PeekLe(info + (is64 ? 56 : 32), p), 0x7777u);
    }
  }
}

}  // namespace
