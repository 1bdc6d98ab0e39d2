// The find, copy, move and delete handlers called through their real
// stubs, A and W forms, in 32-bit and 64-bit guests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "api/tests/path_fixture.h"
#include "platform/win_constants.h"
#include "machine/run/api_trace.h"
#include "machine/objects/handle_table.h"
#include "machine/machine.h"
#include "machine/processes/process.h"

namespace {

// WIN32_FIND_DATA: 318 bytes (A) or 592 (W), the name at 44.
constexpr std::uint32_t kFindDataSize[2] = {318, 592};
// INVALID_HANDLE_VALUE is -1 at the guest's own pointer width. In a 32-bit guest it arrives in Rax
// as 0xFFFFFFFF without sign extension, so comparing it with the 64-bit all-ones value would miss
// a failed search and the test would go on with a handle that does not exist.
constexpr std::uint64_t kInvalidHandle32 = 0xFFFFFFFFu;

std::uint64_t InvalidHandle(const TApiCallFixture& f) { return f.Is64 ? ~0ULL : kInvalidHandle32; }

// One entry copied out of the guest's record. The copy is needed because every FindNextFile call
// of a search writes into the same guest buffer.
struct TFound {
  std::string Name;
  std::uint32_t Attributes;
  std::uint64_t Size;
};

// Every entry of one search: FindFirstFile, FindNextFile until it fails
// with ERROR_NO_MORE_FILES, FindClose. Empty with *error set when the search
// does not start.
std::vector<TFound> FindAll(TPathFixture& f, bool wide, const std::string& pattern,
                            std::uint32_t* error = nullptr) {
  std::vector<TFound> out;
  // The 16 extra bytes are a guard area behind the record. An A handler that wrote the 592-byte W
  // layout, or one that padded the 318 bytes, would spill into them.
  const std::uint64_t data = f.Buffer(kFindDataSize[wide] + 16);
  TApiCallResult r = f.CallForm("kernel32!FindFirstFile", wide, {f.Text(pattern, wide), data});
  EXPECT_TRUE(r.Returned);
  // *error is written on this path alone. A search that does start stores its first entry before
  // anything can end the loop, so an empty result means that FindFirstFile failed.
  if (r.Rax == InvalidHandle(f)) {
    if (error) *error = r.LastError;
    return out;
  }
  const std::uint64_t handle = r.Rax;
  // FindFirstFile has already filled the record with the first entry, so each pass reads the
  // record before it asks for the next one. Advancing first would lose that entry.
  for (;;) {
    EXPECT_TRUE(f.Untouched(data + kFindDataSize[wide], 16)) << "the record's own size only";
    // The record stores the high half of the size first, at 28, and the low half at 32, so it
    // cannot be read as one 8-byte little-endian number. A 300-byte file has 0 at 28 and 300 at
    // 32.
    const std::uint64_t size = f.PeekLe(data + 28, 4) << 32 | f.PeekLe(data + 32, 4);
    out.push_back({f.ReadText(data + 44, wide, 260), std::uint32_t(f.PeekLe(data, 4)), size});
    r = f.CallForm("kernel32!FindNextFile", wide, {handle, data});
    if (r.Rax == 0) {
      EXPECT_EQ(r.LastError, API_ERROR_NO_MORE_FILES);
      break;
    }
    EXPECT_EQ(r.Rax, 1u);
    // Stops a search that would not end from hanging the test. It leaves with 1001 entries and
    // still goes through FindClose below.
    if (out.size() > 1000) break;
  }
  EXPECT_EQ(f.Call("kernel32!FindClose", {handle}).Rax, 1u);
  return out;
}

// Keeps the order of the search, so comparing the result with a list also checks the order in
// which the entries came.
std::vector<std::string> Names(const std::vector<TFound>& found) {
  std::vector<std::string> out;
  for (const TFound& e : found) out.push_back(e.Name);
  return out;
}

// The expected lists give "." and ".." first and then the entries in the order they are made here,
// so moving a MakeFile line changes the expected results. The file sizes all differ, so a size
// read from the wrong entry shows up.
TEST(FindHandlers, PatternsMatchTheFolderEntries) {
  ForEachForm([](bool is64, bool wide) {
    TPathFixture f(is64);
    ASSERT_EQ(EmuCreateDirectory(f.Process, "C:\\t"), 0);
    f.MakeFile("C:\\t\\NOTEPAD.EXE", 3);
    f.MakeFile("C:\\t\\notepad.exe.bak", 4);
    f.MakeFile("C:\\t\\calc.exe", 5);
    f.MakeFile("C:\\t\\a.b", 6);
    f.MakeFile("C:\\t\\a.bc", 7);
    f.MakeFile("C:\\t\\abc.txt", 8);
    f.MakeFile("C:\\t\\noext", 9);
    ASSERT_EQ(EmuCreateDirectory(f.Process, "C:\\t\\sub"), 0);
    // Hidden plus read-only, set as the whole attribute word. The search below must therefore
    // report exactly 0x3 for a.b, without the archive bit 0x20 that the untouched abc.txt has.
    ASSERT_EQ(EmuSetFileAttributes(f.Process, "C:\\t\\a.b", 0x2 | 0x1), 0);
    using V = std::vector<std::string>;
    // Both "*" and "*.*" take names without a dot, such as noext. "a.?" takes a.b but not a.bc, as
    // "?" covers one character at most. "*." takes the names without an extension, "." and ".."
    // among them. A last component of "." finds the folder itself under its own name, t. Case and
    // the direction of the slashes make no difference, and the name comes back as it was stored,
    // not as it was asked for.
    struct Case {
      const char* Pattern;
      V Names;
    } cases[] = {
        {"C:\\t\\*.*", {".", "..", "NOTEPAD.EXE", "notepad.exe.bak", "calc.exe", "a.b", "a.bc", "abc.txt",
                       "noext", "sub"}},
        {"C:\\t\\*", {".", "..", "NOTEPAD.EXE", "notepad.exe.bak", "calc.exe", "a.b", "a.bc", "abc.txt",
                     "noext", "sub"}},
        {"c:/T/*.exe", {"NOTEPAD.EXE", "calc.exe"}},
        {"C:\\t\\a.?", {"a.b"}},
        {"C:\\t\\a?c.*", {"abc.txt"}},
        {"C:\\t\\*.", {".", "..", "noext", "sub"}},
        {"C:\\t\\NOTEPAD.exe", {"NOTEPAD.EXE"}},
        {"C:\\t\\.", {"t"}},
        {"C:\\t\\sub\\..\\calc*", {"calc.exe"}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Pattern);
      EXPECT_EQ(Names(FindAll(f, wide, c.Pattern)), c.Names);
    }
    // The record carries the attribute word and the size.
    const std::vector<TFound> found = FindAll(f, wide, "C:\\t\\a*");
    // Must stop the test on a mismatch, because the lines below index the result. The matches are
    // a.b, a.bc and abc.txt, so entry 0 is the 6-byte file and entry 2 the 8-byte one.
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].Attributes, 0x3u);
    EXPECT_EQ(found[0].Size, 6u);
    EXPECT_EQ(found[2].Attributes, 0x20u);
    EXPECT_EQ(found[2].Size, 8u);
    // Entry 3 is sub, after ".", ".." and noext; 0x10 is the directory attribute.
    EXPECT_EQ(FindAll(f, wide, "C:\\t\\*.")[3].Attributes, 0x10u);
    // A root reports no "." or "..".
    const V root = Names(FindAll(f, wide, "C:\\*"));
    EXPECT_EQ(std::count(root.begin(), root.end(), "."), 0);
    EXPECT_EQ(std::count(root.begin(), root.end(), ".."), 0);
    EXPECT_NE(std::find(root.begin(), root.end(), "WINDOWS"), root.end());
    // The system folder's DLLs, as many as the folder holds.
    std::size_t dlls = 0;
    // The expected number is counted from the machine's own child list, so adding a DLL to the
    // system folder does not break the test.
    TEmuVfsNode* system32 = f.Node("C:\\WINDOWS\\system32");
    ASSERT_NE(system32, nullptr);
    for (TEmuVfsNode* n = system32->ChildFolder->First; n; n = n->Next) {
      const std::string name(n->Name, n->NameLength);
      // The length check comes first because size() - 4 is unsigned: for a 3-letter name it would
      // wrap round and substr would throw. Only all-lower and all-upper endings are counted, while
      // the search ignores case, so the folder's DLL names must end in one of these two.
      dlls += name.size() > 4 && (name.substr(name.size() - 4) == ".dll" || name.substr(name.size() - 4) == ".DLL");
    }
    // Keeps the comparison below from holding over a nearly empty folder. FindAll gives up at 1001
    // entries, so the folder must not hold more DLLs than that.
    EXPECT_GT(dlls, 20u);
    EXPECT_EQ(FindAll(f, wide, "C:\\WINDOWS\\system32\\*.dll").size(), dlls);

    // Error 2 means that the folder is there but nothing in it matches; error 3 means that the
    // path before the last component does not lead to a folder, either because it is missing or
    // because, like noext, it is a file.
    struct Failure {
      const char* Pattern;
      std::uint32_t Error;
    } failures[] = {
        {"C:\\t\\*.xyz", 2}, {"C:\\nowhere\\*", 3}, {"C:\\t\\noext\\*", 3}, {"C:\\.", 2}, {"", 161},
    };
    for (const Failure& c : failures) {
      SCOPED_TRACE(c.Pattern);
      // Reset for each pattern, since FindAll leaves it alone when a search starts; a code from
      // the previous pattern could otherwise pass for this one's.
      std::uint32_t error = 0;
      EXPECT_TRUE(FindAll(f, wide, c.Pattern, &error).empty());
      EXPECT_EQ(error, c.Error);
    }
  });
}

// Calls the handlers one by one instead of through FindAll, because the folder has to change
// between the first entry and the second. One record buffer serves all the steps, so each name
// must be read before the next call overwrites it.
TEST(FindHandlers, SearchesAreSnapshotsAndHandlesAreChecked) {
  ForEachForm([](bool is64, bool wide) {
    TPathFixture f(is64);
    ASSERT_EQ(EmuCreateDirectory(f.Process, "C:\\s"), 0);
    f.MakeFile("C:\\s\\one", 1);
    f.MakeFile("C:\\s\\two", 2);
    const std::uint64_t data = f.Buffer(kFindDataSize[wide]);
    TApiCallResult r = f.CallForm("kernel32!FindFirstFile", wide, {f.Text("C:\\s\\*", wide), data});
    const std::uint64_t handle = r.Rax;
    ASSERT_NE(handle, InvalidHandle(f));
    // Made, changed and deleted after the search began: not seen.
    f.MakeFile("C:\\s\\three", 3);
    ASSERT_EQ(EmuDeleteFile(f.Process, "C:\\s\\two"), 0);
    std::vector<std::string> seen = {f.ReadText(data + 44, wide)};
    // The entry "two" is still listed although its file is already deleted, and "three" is missing
    // although it exists by now.
    while (f.CallForm("kernel32!FindNextFile", wide, {handle, data}).Rax == 1)
      seen.push_back(f.ReadText(data + 44, wide));
    EXPECT_EQ(seen, (std::vector<std::string>{".", "..", "one", "two"}));
    // Asking again past the end gives the same answer and leaves the handle open, which the
    // successful FindClose after it confirms.
    r = f.CallForm("kernel32!FindNextFile", wide, {handle, data});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_NO_MORE_FILES);
    EXPECT_EQ(f.Call("kernel32!FindClose", {handle}).Rax, 1u);
    r = f.CallForm("kernel32!FindNextFile", wide, {handle, data});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_HANDLE);
    // A handle of another kind.
    TEmuHandle file = 0;
    // A live handle, opened for reading with all sharing allowed (7). The refusal below thus comes
    // from the kind of object, not from a handle value that is unknown.
    ASSERT_EQ(EmuCreateFile(f.Process, "C:\\s\\one", 0x80000000u, 7, EMU_OPEN_EXISTING, 0, &file, nullptr), 0);
    r = f.CallForm("kernel32!FindNextFile", wide, {file, data});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_HANDLE) << "STATUS_OBJECT_TYPE_MISMATCH";
    // FindClose closes a handle of any kind; a closed one fails.
    EXPECT_EQ(f.Call("kernel32!FindClose", {file}).Rax, 1u);
    r = f.Call("kernel32!FindClose", {file});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_HANDLE);

    // A record the guest cannot take: the guest's fault; the entry is still
    // there for the next call.
    r = f.CallForm("kernel32!FindFirstFile", wide, {f.Text("C:\\s\\*", wide), data});
    const std::uint64_t again = r.Rax;
    ASSERT_NE(again, InvalidHandle(f));
    // Address 0x10 lies in the first page, which the guest cannot write, so the call stops with a
    // page fault instead of returning. FindFirstFile had delivered "." and this call was due to
    // deliver ".."; the next call still gets "..", so the search may move on only after the record
    // is written.
    EXPECT_EQ(f.CallForm("kernel32!FindNextFile", wide, {again, 0x10}).Stop, CPU_FAULT_PF);
    EXPECT_EQ(f.CallForm("kernel32!FindNextFile", wide, {again, data}).Rax, 1u);
    EXPECT_EQ(f.ReadText(data + 44, wide), "..");
    EXPECT_EQ(f.Call("kernel32!FindClose", {again}).Rax, 1u);
    // No record at all: an access violation at address 0, and no search is
    // left open.
    const std::uint32_t handlesBefore = f.Process->HandleTable.InUse;
    r = f.CallForm("kernel32!FindFirstFile", wide, {f.Text("C:\\s\\*", wide), 0});
    EXPECT_EQ(r.Stop, CPU_FAULT_PF);
    // CR2 holds the address of the page fault. Zero shows that the first byte touched was the very
    // start of the missing record.
    EXPECT_EQ(f.Cpu->Cr[2], 0u);
    r = f.CallForm("kernel32!FindFirstFile", wide, {f.Text("C:\\s\\*", wide), 0x10});
    EXPECT_EQ(r.Stop, CPU_FAULT_PF);
    // One count covers both faulting calls: a search handle made before the record was written,
    // and not taken back at the fault, would leave the table one higher for each.
    EXPECT_EQ(f.Process->HandleTable.InUse, handlesBefore);
    // A missing name is an ordinary failure with an error code, unlike the missing record above,
    // which faults.
    r = f.CallForm("kernel32!FindFirstFile", wide, {0, data});
    EXPECT_EQ(r.Rax, InvalidHandle(f));
    EXPECT_EQ(r.LastError, API_ERROR_PATH_NOT_FOUND);

    // FindFirstFileEx: the standard level with a plain match only.
    struct ExCase {
      // The first row is the accepted call. Each other row changes a single field of it, so a
      // refusal points to that one argument: the level, the search operation, a filter pointer
      // that is not null, or the flags.
      std::uint64_t Level, SearchOp, Filter, Flags;
      bool Works;
    } exCases[] = {
        {0, 0, 0, 0, true}, {1, 0, 0, 0, false}, {0, 1, 0, 0, false}, {0, 0, 0x1000, 0, false},
        {0, 0, 0, 2, false},
    };
    for (const ExCase& c : exCases) {
      SCOPED_TRACE(std::to_string(c.Level) + " " + std::to_string(c.SearchOp) + " " +
                   std::to_string(c.Filter) + " " + std::to_string(c.Flags));
      r = f.CallForm("kernel32!FindFirstFileEx", wide,
                     {f.Text("C:\\s\\one", wide), c.Level, data, c.SearchOp, c.Filter, c.Flags});
      ASSERT_TRUE(r.Returned);
      if (!c.Works) {
        EXPECT_EQ(r.Rax, InvalidHandle(f));
        EXPECT_EQ(r.LastError, API_ERROR_INVALID_PARAMETER);
        continue;
      }
      ASSERT_NE(r.Rax, InvalidHandle(f));
      EXPECT_EQ(f.ReadText(data + 44, wide), "one");
      EXPECT_EQ(f.Call("kernel32!FindClose", {r.Rax}).Rax, 1u);
    }
  });
}

// The steps share one machine and run in order, and later rows rely on earlier ones: the first
// makes copy.bin, which is why the same call fails with 183 straight afterwards.
TEST(FindHandlers, CopyFiles) {
  ForEachForm([](bool is64, bool wide) {
    TPathFixture f(is64);
    f.MakeFile("C:\\src.bin", 300);
    f.MakeFile("C:\\old.bin", 10);
    ASSERT_EQ(EmuSetFileAttributes(f.Process, "C:\\src.bin", 0x2 | 0x20), 0);
    TEmuVfsNode* src = f.Node("C:\\src.bin");
    ASSERT_NE(src, nullptr);
    // Both times are written straight into the node and differ from each other. A copy stamped
    // with the current time, or with the two exchanged, would fail the comparison at the end.
    src->LastWriteTime = 0x01C6C04C87061C51ULL;
    src->CreationTime = 0x01C6C04C00000000ULL;
    // With a flag of 0 an existing file is replaced, but a folder as target still gives 183. A
    // source that is a folder counts as not found (2), a target ending in a backslash is a bad
    // name (161), and a file copied onto itself, even when spelled in other case, is a sharing
    // violation (32).
    struct Step {
      const char* Export;
      const char* Source;  // "": a null pointer
      const char* Target;
      std::uint64_t Flag;  // bFailIfExists or dwCopyFlags
      std::uint64_t Rax;
      std::uint32_t Error;
    } steps[] = {
        {"kernel32!CopyFile", "C:\\src.bin", "C:\\WINDOWS\\copy.bin", 1, 1, 0},
        {"kernel32!CopyFile", "C:\\src.bin", "C:\\WINDOWS\\copy.bin", 1, 0, 183},
        {"kernel32!CopyFile", "C:\\src.bin", "C:\\old.bin", 0, 1, 0},
        {"kernel32!CopyFile", "C:\\src.bin", "c:\\SRC.bin", 0, 0, 32},
        {"kernel32!CopyFile", "C:\\gone.bin", "C:\\x.bin", 0, 0, 2},
        {"kernel32!CopyFile", "C:\\WINDOWS", "C:\\x.bin", 0, 0, 2},
        {"kernel32!CopyFile", "C:\\src.bin", "C:\\nowhere\\x.bin", 0, 0, 3},
        {"kernel32!CopyFile", "C:\\src.bin", "C:\\WINDOWS\\", 0, 0, 161},
        {"kernel32!CopyFile", "C:\\src.bin", "C:\\WINDOWS", 0, 0, 183},
        {"kernel32!CopyFile", "", "C:\\x.bin", 0, 0, 3},
        {"kernel32!CopyFile", "C:\\src.bin", "", 0, 0, 3},
        {"kernel32!CopyFileEx", "C:\\src.bin", "C:\\ex.bin", 0, 1, 0},
        {"kernel32!CopyFileEx", "C:\\src.bin", "C:\\ex.bin", 0, 1, 0},
        {"kernel32!CopyFileEx", "C:\\src.bin", "C:\\ex.bin", 1, 0, 183},
    };
    for (const Step& s : steps) {
      SCOPED_TRACE(std::string(s.Export) + " " + s.Source + " " + s.Target + " " + std::to_string(s.Flag));
      const std::uint64_t source = *s.Source ? f.Text(s.Source, wide) : 0;
      const std::uint64_t target = *s.Target ? f.Text(s.Target, wide) : 0;
      // The last letter tells CopyFileEx from CopyFile. The Ex form takes the flag as its sixth
      // argument, after the progress routine, its data and the cancel pointer, all null here.
      const std::vector<std::uint64_t> args = std::string(s.Export).back() == 'x'
                                                  ? std::vector<std::uint64_t>{source, target, 0, 0, 0, s.Flag}
                                                  : std::vector<std::uint64_t>{source, target, s.Flag};
      const TApiCallResult r = f.CallForm(s.Export, wide, args);
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, s.Rax);
      // An Error of 0 in a row stands for success, and then the last error must still be the value
      // from before the call. A handler that cleared it to 0 would fail here.
      EXPECT_EQ(r.LastError, s.Error ? s.Error : TApiCallFixture::kErrorBefore);
    }
    // The copies carry the source's size, attributes and times; a copy is
    // no file-written event.
    for (const char* name : {"C:\\WINDOWS\\copy.bin", "C:\\old.bin", "C:\\ex.bin"}) {
      SCOPED_TRACE(name);
      const TEmuVfsNode* copy = f.Node(name);
      ASSERT_NE(copy, nullptr);
      // This also covers replacement: old.bin had 10 bytes of its own, and both its size and its
      // attributes must now be the source's.
      EXPECT_EQ(copy->Size, 300u);
      EXPECT_EQ(copy->Attributes, 0x22u);
      EXPECT_EQ(copy->CreationTime, src->CreationTime);
      EXPECT_EQ(copy->LastWriteTime, src->LastWriteTime);
    }
    for (const TEmuMachineEvent& e : f.Events()) EXPECT_NE(e.Kind, EMU_EV_FILE_WRITTEN);
    // A read-only target is refused.
    ASSERT_EQ(EmuSetFileAttributes(f.Process, "C:\\old.bin", 0x1), 0);
    const TApiCallResult r =
        f.CallForm("kernel32!CopyFile", wide, {f.Text("C:\\src.bin", wide), f.Text("C:\\old.bin", wide), 0});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_ACCESS_DENIED);
  });
}

// The rows form a chain. The 1-byte f1.bin replaces the 2-byte f2.bin, goes on to D: and comes
// back as back.bin, so the size of 1 at the end proves that the content followed the name through
// every move.
TEST(FindHandlers, MoveAndRenameFilesAndFolders) {
  ForEachForm([](bool is64, bool wide) {
    TPathFixture f(is64);
    ASSERT_EQ(EmuCreateDirectoryPath(f.Machine(), "C:\\a\\b\\c", false), 0);
    f.MakeFile("C:\\a\\b\\inner.bin", 7);
    f.MakeFile("C:\\f1.bin", 1);
    f.MakeFile("C:\\f2.bin", 2);
    f.MakeFile("C:\\ro.bin", 3);
    ASSERT_EQ(EmuSetFileAttributes(f.Process, "C:\\ro.bin", 0x1), 0);
    // Flag 1 lets a move replace an existing file, but not a read-only one (5) or a folder (183).
    // Moving a file onto its own name succeeds. Flag 4 delays the move until the next start, and 5
    // is both flags together. A target inside the moved folder gives 87, even when that target
    // already exists, as C:\a\b\c does, and also when the source is spelled in other case.
    struct Step {
      const char* Export;  // MoveFile, MoveFileEx, MoveFileWithProgress
      const char* Source;  // "": a null pointer
      const char* Target;
      std::uint64_t Flags;
      std::uint64_t Rax;
      std::uint32_t Error;
    } steps[] = {
        {"kernel32!MoveFile", "C:\\f1.bin", "C:\\f2.bin", 0, 0, 183},
        {"kernel32!MoveFileEx", "C:\\f1.bin", "C:\\f2.bin", 1, 1, 0},
        {"kernel32!MoveFileEx", "C:\\f2.bin", "C:\\ro.bin", 1, 0, 5},
        {"kernel32!MoveFileEx", "C:\\f2.bin", "C:\\WINDOWS", 1, 0, 183},
        {"kernel32!MoveFile", "C:\\f2.bin", "C:\\f2.bin", 0, 1, 0},
        {"kernel32!MoveFile", "C:\\f2.bin", "D:\\moved.bin", 0, 1, 0},
        {"kernel32!MoveFileWithProgress", "D:\\moved.bin", "C:\\WINDOWS\\Temp\\back.bin", 0, 1, 0},
        {"kernel32!MoveFile", "C:\\gone.bin", "C:\\x.bin", 0, 0, 2},
        {"kernel32!MoveFile", "C:\\nowhere\\x", "C:\\x.bin", 0, 0, 3},
        {"kernel32!MoveFile", "C:\\WINDOWS\\Temp\\back.bin", "C:\\nowhere\\x", 0, 0, 3},
        {"kernel32!MoveFileEx", "C:\\WINDOWS\\Temp\\back.bin", "", 0, 0, 161},
        {"kernel32!MoveFile", "", "C:\\x.bin", 0, 0, 3},
        // Left for the next start: answered at once, nothing moves.
        {"kernel32!MoveFileEx", "C:\\ro.bin", "", 4, 1, 0},
        {"kernel32!MoveFileWithProgress", "C:\\ro.bin", "C:\\later.bin", 5, 1, 0},
        // A folder moves with everything in it, but never into itself.
        {"kernel32!MoveFile", "C:\\a", "C:\\a\\b\\c\\a", 0, 0, 87},
        {"kernel32!MoveFile", "C:\\a\\b", "C:\\a\\b\\c", 0, 0, 87},
        {"kernel32!MoveFile", "c:\\A", "C:\\a\\b\\x", 0, 0, 87},
        {"kernel32!MoveFile", "C:\\a\\b", "C:\\WINDOWS\\b2", 0, 1, 0},
        {"kernel32!MoveFile", "C:\\a", "D:\\a", 0, 1, 0},
    };
    for (const Step& s : steps) {
      SCOPED_TRACE(std::string(s.Export) + " " + s.Source + " -> " + s.Target + " " + std::to_string(s.Flags));
      const std::uint64_t source = *s.Source ? f.Text(s.Source, wide) : 0;
      const std::uint64_t target = *s.Target ? f.Text(s.Target, wide) : 0;
      std::vector<std::uint64_t> args = {source, target};
      const std::string e = s.Export;
      // MoveFile has no flags argument, so the flags of its rows stay unused and are 0.
      // MoveFileWithProgress takes them fifth, after a null progress routine and its null data.
      if (e == "kernel32!MoveFileEx") args.push_back(s.Flags);
      if (e == "kernel32!MoveFileWithProgress") args.insert(args.end(), {0, 0, s.Flags});
      const TApiCallResult r = f.CallForm(s.Export, wide, args);
      ASSERT_TRUE(r.Returned) << int(r.Stop);
      EXPECT_EQ(r.Rax, s.Rax);
      EXPECT_EQ(r.LastError, s.Error ? s.Error : TApiCallFixture::kErrorBefore);
    }
    EXPECT_EQ(f.Node("C:\\f1.bin"), nullptr);
    EXPECT_EQ(f.Node("C:\\f2.bin"), nullptr);
    ASSERT_NE(f.Node("C:\\WINDOWS\\Temp\\back.bin"), nullptr);
    EXPECT_EQ(f.Node("C:\\WINDOWS\\Temp\\back.bin")->Size, 1u) << "f1's content under the new name";
    EXPECT_NE(f.Node("C:\\ro.bin"), nullptr);
    EXPECT_EQ(f.Node("C:\\later.bin"), nullptr);
    // b was moved out on its own before a went to D:, so its file and its subfolder are looked for
    // under b2 and not under D:\a.
    ASSERT_NE(f.Node("C:\\WINDOWS\\b2\\inner.bin"), nullptr);
    EXPECT_NE(f.Node("C:\\WINDOWS\\b2\\c"), nullptr);
    EXPECT_NE(f.Node("D:\\a"), nullptr);
    EXPECT_EQ(f.Node("C:\\a"), nullptr);
  });
}

TEST(FindHandlers, DeleteFiles) {
  ForEachForm([](bool is64, bool wide) {
    TPathFixture f(is64);
    f.MakeFile("C:\\d1.bin", 1);
    f.MakeFile("C:\\ro.bin", 1);
    f.MakeFile("C:\\open.bin", 1);
    f.MakeFile("C:\\shared.bin", 1);
    ASSERT_EQ(EmuSetFileAttributes(f.Process, "C:\\ro.bin", 0x1), 0);
    // The two handles differ in sharing. Mode 1 shares reading alone, so deleting open.bin is a
    // sharing violation (32); mode 7 also shares deletion, so deleting shared.bin succeeds while
    // the handle is still open.
    TEmuHandle open = 0, shared = 0;
    ASSERT_EQ(EmuCreateFile(f.Process, "C:\\open.bin", 0x80000000u, 1, EMU_OPEN_EXISTING, 0, &open, nullptr), 0);
    ASSERT_EQ(EmuCreateFile(f.Process, "C:\\shared.bin", 0x80000000u, 7, EMU_OPEN_EXISTING, 0, &shared, nullptr),
              0);
    // The order matters for d1.bin, whose second deletion must find nothing (2). A folder, a
    // read-only file and a device path all give access denied (5).
    struct Step {
      const char* Name;  // "": a null pointer
      std::uint64_t Rax;
      std::uint32_t Error;
    } steps[] = {
        {"C:\\d1.bin", 1, 0}, {"C:\\d1.bin", 0, 2},   {"C:\\nowhere\\d", 0, 3}, {"C:\\WINDOWS", 0, 5},
        {"C:\\ro.bin", 0, 5}, {"C:\\open.bin", 0, 32}, {"C:\\shared.bin", 1, 0}, {"", 0, 3},
        {"\\\\.\\PhysicalDrive0", 0, 5},
    };
    for (const Step& s : steps) {
      SCOPED_TRACE(s.Name);
      const TApiCallResult r = f.CallForm("kernel32!DeleteFile", wide, {*s.Name ? f.Text(s.Name, wide) : 0});
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, s.Rax);
      EXPECT_EQ(r.LastError, s.Error ? s.Error : TApiCallFixture::kErrorBefore);
    }
    EXPECT_NE(f.Node("C:\\open.bin"), nullptr);
    // Deleted while open: marked, and gone with its last handle.
    TEmuVfsNode* pending = f.Node("C:\\shared.bin");
    ASSERT_NE(pending, nullptr);
    // DeleteFile has already answered 1, yet the path still leads to the node while the handle is
    // open. The mark has to be read before the close below, after which the path finds nothing.
    EXPECT_NE(pending->Attributes & 0x4000000u, 0u);
    EXPECT_EQ(EmuCloseHandle(f.Process, shared), 0);
    EXPECT_EQ(f.Node("C:\\shared.bin"), nullptr);
    std::uint32_t error = 0;
    EXPECT_TRUE(FindAll(f, wide, "C:\\shared.bin", &error).empty());
    EXPECT_EQ(error, 2u);
    EXPECT_EQ(EmuCloseHandle(f.Process, open), 0);
  });
}

// Copy, move and delete leave their names in the API trace.
TEST(FindHandlers, FileOperationsAreTraced) {
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "W" : "A");
    TPathFixture f(false);
    // Must be set before the calls, as the test relies on API tracing being on; the other trace
    // flags keep their state.
    f.Machine()->TraceFlags |= EMU_TRACE_API;
    f.MakeFile("C:\\t1.bin", 1);
    // The entries are counted from here, so words already in the trace do not shift the
    // comparison.
    const std::uint32_t before = f.Process->TraceCount;
    f.CallForm("kernel32!CopyFile", wide, {f.Text("C:\\t1.bin", wide), f.Text("C:\\t2.bin", wide), 0});
    f.CallForm("kernel32!MoveFile", wide, {f.Text("C:\\t2.bin", wide), 0});
    f.CallForm("kernel32!DeleteFile", wide, {f.Text("C:\\t1.bin", wide)});
    // A trace entry is 16 bits wide, so the hash is cut to its low half. The same narrow-string
    // hashes are expected in both passes, so the W form must trace a name just as the A form does.
    const auto hash = [](const char* s) { return std::uint16_t(EmuApiTraceHash(s, std::strlen(s))); };
    // Each call leaves its own number and then one word per name, with 0 for the null target of
    // the move: 3 + 3 + 2 = 8 words. The last argument of CopyFile is not recorded.
    const std::vector<std::uint16_t> expected = {4159, hash("C:\\t1.bin"), hash("C:\\t2.bin"),
                                                 4702, hash("C:\\t2.bin"), 0,
                                                 4225, hash("C:\\t1.bin")};
    // Stops the test on a wrong count, so that the loop below does not read entries these calls
    // did not write.
    ASSERT_EQ(f.Process->TraceCount - before, expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
      EXPECT_EQ(f.Process->TraceEntries[before + i], expected[i]) << i;
  }
}

}  // namespace
