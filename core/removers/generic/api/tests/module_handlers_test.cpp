// The module, resource, message-text and thread-context handlers called
// through their real stubs, in 32-bit and 64-bit guests.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "api/handlers/handlers_module.h"
#include "api/tests/api_call_fixture.h"
#include "platform/win_constants.h"
#include "machine/objects/handle_table.h"
#include "machine/images/module.h"

namespace {


// Builds small PE images, strings, module records and CONTEXT blocks by hand in guest memory, then
// calls API handlers by name and compares the return register, last error, last status and the
// bytes left in memory. Every test runs its body once for a 32-bit and once for a 64-bit guest,
// with a new fixture each time, so nothing carries over between the modes. Within one pass the
// calls share guest memory, which is why output buffers are refilled with a marker before a call
// whose writes matter. A result with Returned false means the call stopped in a fault instead of
// coming back to its caller.
std::vector<std::uint8_t> Ascii(const std::string& s) {
  std::vector<std::uint8_t> v(s.begin(), s.end());
  v.push_back(0);
  return v;
}
// Widens by adding a zero high byte, so it is right for ASCII input only. The two closing zero
// bytes are the wide terminator; a caller that needs a counted string has to drop them, as
// DirString does.
std::vector<std::uint8_t> Utf16(const std::string& s) {
  std::vector<std::uint8_t> v;
  for (char c : s) {
    v.push_back(std::uint8_t(c));
    v.push_back(0);
  }
  v.push_back(0);
  v.push_back(0);
  return v;
}

// A minimal image in guest memory: DOS and NT headers whose resource
// directory entry points at `resourceRva`.
void WriteHeaders(TApiCallFixture& f, std::uint64_t base, std::uint32_t resourceRva) {
  // Just the fields needed to reach the resource directory are written: the DOS signature, the
  // offset 0x80 of the NT headers at 0x3C, and the PE signature. A resourceRva of 0 makes an image
  // without resources.
  f.PokeLe(base, 0x5A4D, 2);
  f.PokeLe(base + 0x3C, 0x80, 4);
  const std::uint64_t nt = base + 0x80;
  f.PokeLe(nt, 0x4550, 4);
  // The count of data directories, 16, has to exceed 2 for the resource entry to exist. The
  // optional header starts at NT + 24 and its directories 96 (32-bit) or 112 (64-bit) bytes later.
  // Entry 2 is then at 24 + 96 + 2 * 8 = 136 or 24 + 112 + 2 * 8 = 152.
  f.PokeLe(nt + (f.Is64 ? 132 : 116), 16, 4);
  f.PokeLe(nt + (f.Is64 ? 152 : 136), resourceRva, 4);
}

// Writes one resource directory: a 16-byte header whose last two words are the counts, then 8
// bytes per entry. The counts are passed apart from the entries and are not checked against them,
// so the caller keeps named + ids equal to entries.size() and puts named entries first, as the
// format requires. Two entries take 16 + 2 * 8 = 0x20 bytes, which sets the smallest gap between
// directories.
void Directory(TApiCallFixture& f, std::uint64_t at, unsigned named, unsigned ids,
               const std::vector<std::pair<std::uint32_t, std::uint32_t>>& entries) {
  f.PokeLe(at + 12, named, 2);
  f.PokeLe(at + 14, ids, 2);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    f.PokeLe(at + 16 + 8 * i, entries[i].first, 4);
    f.PokeLe(at + 20 + 8 * i, entries[i].second, 4);
  }
}

// Directory names are counted, not terminated: a 16-bit character count, then the UTF-16 text. The
// resize cuts the terminator that Utf16 added, so "Blob" becomes the count 4 and 8 bytes of text.
void DirString(TApiCallFixture& f, std::uint64_t at, const std::string& s) {
  f.PokeLe(at, s.size(), 2);
  std::vector<std::uint8_t> w = Utf16(s);
  w.resize(2 * s.size());
  f.Poke(at + 2, w);
}

// The top bit has two uses in an entry. In the first field it marks an offset to a name string
// instead of an id; in the second it marks an offset to another directory instead of a data entry.
// Both offsets count from the resource root, not from the image base.
constexpr std::uint32_t kSub = 0x80000000u;
constexpr std::uint32_t kRoot = 0x1000;

// Resources: a named type "MyType" with a named entry "Blob", and
// RT_DIALOG (5) with ids 100 and 101 (101 in two languages).
std::uint64_t ResourceImage(TApiCallFixture& f) {
  const std::uint64_t base = f.Allocate(0x2000);
  WriteHeaders(f, base, kRoot);
  const std::uint64_t root = base + kRoot;
  // The tree has three levels: type, name, language. Looking up type 5, id 101 goes from the root
  // to 0x40, then to 0xA0, whose first language entry leads to the data entry at 0x310. The
  // offsets are packed closely, so a directory that gains an entry may run into the next one: the
  // one at 0xA0 already ends at 0xC0.
  Directory(f, root, 1, 1, {{kSub | 0x200, kSub | 0x100}, {5, kSub | 0x40}});
  Directory(f, root + 0x40, 0, 2, {{100, kSub | 0x80}, {101, kSub | 0xA0}});
  Directory(f, root + 0x80, 0, 1, {{0x409, 0x300}});
  Directory(f, root + 0xA0, 0, 2, {{0x409, 0x310}, {0x407, 0x320}});
  Directory(f, root + 0x100, 1, 0, {{kSub | 0x220, kSub | 0xC0}});
  Directory(f, root + 0xC0, 0, 1, {{0, 0x330}});
  DirString(f, root + 0x200, "MyType");
  DirString(f, root + 0x220, "Blob");
  // Address and size of the four data entries. Unlike the directory offsets, these addresses count
  // from the image base, so 0x1410 lies at base + 0x1410, which is root + 0x410. The sizes all
  // differ, so a wrong entry shows up in SizeofResource.
  const std::uint32_t data[4][2] = {{0x1400, 10}, {0x1410, 20}, {0x1420, 30}, {0x1430, 40}};
  for (unsigned i = 0; i < 4; ++i) {
    f.PokeLe(root + 0x300 + 0x10 * i, data[i][0], 4);
    f.PokeLe(root + 0x304 + 0x10 * i, data[i][1], 4);
  }
  return base;
}

TEST(ResourceHandlers, FindByIdNameAndTextThenSizeLoadAndLock) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    const std::uint64_t base = ResourceImage(f);
    const std::uint64_t root = base + kRoot;
    const std::uint64_t strings = f.Allocate(0x1000);
    f.Poke(strings, Ascii("#101"));
    f.Poke(strings + 0x100, Utf16("mytype"));
    f.Poke(strings + 0x200, Utf16("BLOB"));
    f.Poke(strings + 0x300, Ascii("#100"));
    f.Poke(strings + 0x400, Ascii("Other"));
    // Entry is the guest address of the data entry that the Find call should return as its handle.
    // FindResource takes the name before the type, the Ex forms the type before the name. For id
    // 101 with language 0x407 the expected entry is still 0x310, the first language listed, and
    // not 0x320. The strings "mytype" and "BLOB" differ in case from the stored names on purpose.
    struct Case {
      const char* Name;
      const char* Api;
      std::vector<std::uint64_t> Args;
      std::uint64_t Entry;  // 0: not found
    } cases[] = {
        {"# text as id", "kernel32!FindResourceA", {base, strings, 5}, root + 0x310},
        {"plain id", "kernel32!FindResourceA", {base, 100, 5}, root + 0x300},
        {"Ex form: type first; the language is ignored", "kernel32!FindResourceExA",
         {base, 5, 101, 0x407}, root + 0x310},
        {"names ignore case", "kernel32!FindResourceW", {base, strings + 0x200, strings + 0x100},
         root + 0x330},
        {"Ex wide form", "kernel32!FindResourceExW", {base, strings + 0x100, strings + 0x200, 0},
         root + 0x330},
        {"missing id", "kernel32!FindResourceA", {base, 102, 5}, 0},
        {"missing type", "kernel32!FindResourceA", {base, strings + 0x300, 6}, 0},
        {"a name where ids are", "kernel32!FindResourceA", {base, strings + 0x400, 5}, 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Name);
      TApiCallResult r = f.Call(c.Api, c.Args);
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, c.Entry);
      // A failed search has to leave both the Win32 error and the NT status; the return value 0
      // alone would not show which search failure it was.
      if (!c.Entry) {
        EXPECT_EQ(r.LastError, API_ERROR_RESOURCE_DATA_NOT_FOUND);
        EXPECT_EQ(r.LastStatus, std::uint32_t(STATUS_RESOURCE_DATA_NOT_FOUND));
      }
    }
    // The data entry {0x1410, 20}. SizeofResource reads its size, 20, and LoadResource adds the
    // module base to its address, giving base + 0x1410. LockResource hands that address back
    // unchanged. A zero entry gives 0 in the first two without a fault, unlike the unreadable 0x10
    // further down.
    const std::uint64_t entry = root + 0x310;
    EXPECT_EQ(f.Call("kernel32!SizeofResource", {base, entry}).Rax, 20u);
    EXPECT_EQ(f.Call("kernel32!SizeofResource", {base, 0}).Rax, 0u);
    EXPECT_EQ(f.Call("kernel32!LoadResource", {base, entry}).Rax, base + 0x1410);
    EXPECT_EQ(f.Call("kernel32!LoadResource", {base, 0}).Rax, 0u);
    EXPECT_EQ(f.Call("kernel32!LockResource", {base + 0x1410}).Rax, base + 0x1410);
    // Module 0 is the image the PEB names.
    if (f.Process->PebAddress) {
      // The image base field of the PEB is at 16 in a 64-bit guest and at 8 in a 32-bit one. It is
      // overwritten with the test image, so module 0 must give the same results as base did.
      f.PokeLe(f.Process->PebAddress + (is64 ? 16 : 8), base, f.PointerSize());
      EXPECT_EQ(f.Call("kernel32!FindResourceA", {0, 100, 5}).Rax, root + 0x300);
      EXPECT_EQ(f.Call("kernel32!LoadResource", {0, entry}).Rax, base + 0x1410);
    }
    // An unreadable entry is a fault of the call, not a host read.
    TApiCallResult r = f.Call("kernel32!SizeofResource", {base, 0x10});
    EXPECT_FALSE(r.Returned);
  }
}

// A string table: block 2 (strings 16 to 31) in one language, with
// string 16 "sixteen", 17 "abcdef" and 18 empty; the rest empty.
std::uint64_t StringImage(TApiCallFixture& f) {
  const std::uint64_t base = f.Allocate(0x3000);
  WriteHeaders(f, base, kRoot);
  const std::uint64_t root = base + kRoot;
  // String tables are type 6, and the name level holds the block number, id / 16 + 1, so strings
  // 16 to 31 are under id 2. Type 5 is present with an empty directory, so a search has to pass
  // over an entry that leads nowhere.
  Directory(f, root, 0, 2, {{5, kSub | 0x80}, {6, kSub | 0x40}});
  Directory(f, root + 0x40, 0, 1, {{2, kSub | 0x60}});
  Directory(f, root + 0x60, 0, 1, {{0x409, 0x100}});
  Directory(f, root + 0x80, 0, 0, {});
  f.PokeLe(root + 0x100, 0x1400, 4);
  // A block is 16 strings in a row, each a 16-bit count followed by that many UTF-16 characters,
  // with no terminators. A string is reached by stepping over those before it: "sixteen" takes 2 +
  // 14 bytes, so string 17 starts 16 bytes in.
  std::vector<std::uint8_t> block;
  for (const std::string& text : {std::string("sixteen"), std::string("abcdef")}) {
    block.push_back(std::uint8_t(text.size()));
    block.push_back(0);
    for (char c : text) {
      block.push_back(std::uint8_t(c));
      block.push_back(0);
    }
  }
  // The 14 strings left are empty, and each is just a zero count of two bytes. The block comes to
  // 16 + 14 + 28 = 58 bytes, the size stored in the data entry.
  block.resize(block.size() + 2 * 14, 0);
  f.Poke(base + 0x1400, block);
  f.PokeLe(root + 0x104, block.size(), 4);
  return base;
}

TEST(ResourceHandlers, LoadStringReadsCountedStringsOfTheirBlock) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    const std::uint64_t base = StringImage(f);
    const std::uint64_t out = f.Allocate(0x1000);
    // Capacity counts characters including the terminator, while Rax counts those copied without
    // it: capacity 4 on "abcdef" stores "abc" and a zero and returns 3. Expected texts that hold
    // zeros are built with an explicit length, because a plain literal would end at the first
    // zero. With capacity 0 the narrow form writes nothing and returns 0xFFFFFFFF, or 0 if the
    // string is empty.
    struct Case {
      const char* Name;
      const char* Api;
      std::uint32_t Id, Capacity;
      std::uint64_t Rax;
      std::string Text;  // narrow text written, with its zero ("" with nothing written)
    } cases[] = {
        {"whole string", "user32!LoadStringA", 17, 100, 6, std::string("abcdef", 7)},
        {"cut to the buffer", "user32!LoadStringA", 17, 4, 3, std::string("abc", 4)},
        {"entry 0 of block 2", "user32!LoadStringA", 16, 100, 7, std::string("sixteen", 8)},
        {"wide form", "user32!LoadStringW", 16, 3, 2, std::string("s\0i\0\0\0", 6)},
        {"an empty string", "user32!LoadStringA", 18, 100, 0, std::string("", 1)},
        {"size asked of a string", "user32!LoadStringA", 17, 0, 0xFFFFFFFFu, ""},
        {"size asked of an empty string", "user32!LoadStringA", 18, 0, 0, ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Name);
      f.Poke(out, std::vector<std::uint8_t>(16, 0xEE));
      TApiCallResult r = f.Call(c.Api, {base, c.Id, out, c.Capacity});
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, c.Rax);
      std::vector<std::uint8_t> want(c.Text.begin(), c.Text.end());
      // Padding the expected bytes with the 0xEE marker makes one comparison check both the text
      // and that the rest of the 16 bytes was left alone.
      want.resize(16, 0xEE);
      EXPECT_EQ(f.Peek(out, 16), want);
    }
    // The wide form without a buffer: the length, and a pointer to the
    // text inside the resource block (strings 16 and 17 lie at 0x1400 and
    // 0x1410 of the image, each after its count).
    for (auto [id, length, text] : {std::tuple{17u, 6u, 0x1412u}, std::tuple{18u, 0u, 0x1420u}}) {
      SCOPED_TRACE(id);
      f.Poke(out, std::vector<std::uint8_t>(16, 0xEE));
      TApiCallResult r = f.Call("user32!LoadStringW", {base, id, out, 0});
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, length);
      // The pointer goes to the text, not to its count. String 17 has its count at 0x1410 and its
      // text at 0x1412; string 18 has its count at 0x141E, so even this empty string gets the
      // address 0x1420. The slot is as wide as a guest pointer.
      EXPECT_EQ(f.PeekLe(out, f.PointerSize()), base + text);
    }
    EXPECT_FALSE(f.Call("user32!LoadStringW", {base, 17, 0x10, 0}).Returned);
    // No string block 3, no string type, no resources at all.
    struct Miss {
      std::uint64_t Module;
      std::uint32_t Id, Error;
    } misses[] = {{base, 48, 1814}, {ResourceImage(f), 16, 1814}};
    for (const Miss& m : misses) {
      TApiCallResult r = f.Call("user32!LoadStringA", {m.Module, m.Id, out, 100});
      EXPECT_EQ(r.Rax, 0u);
      EXPECT_EQ(r.LastError, m.Error);
    }
    // With a resource address of 0 there is no root to search, and the error differs from the 1814
    // that a missing block or missing type gives above.
    const std::uint64_t bare = f.Allocate(0x1000);
    WriteHeaders(f, bare, 0);
    TApiCallResult r = f.Call("user32!LoadStringA", {bare, 16, out, 100});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_RESOURCE_DATA_NOT_FOUND);
    // Module 0 is the PEB's image; an unwritable buffer is a fault.
    if (f.Process->PebAddress) {
      f.PokeLe(f.Process->PebAddress + (is64 ? 16 : 8), base, f.PointerSize());
      EXPECT_EQ(f.Call("user32!LoadStringA", {0, 17, out, 100}).Rax, 6u);
    }
    EXPECT_FALSE(f.Call("user32!LoadStringA", {base, 17, 0x10, 100}).Returned);
  }
}

TEST(ResourceHandlers, HostileDirectoriesEndQuickly) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    const std::uint64_t base = f.Allocate(0x30000);
    WriteHeaders(f, base, kRoot);
    // Every entry of the root is a subdirectory that is the root itself,
    // and it claims the largest counts.
    const std::uint64_t root = base + kRoot;
    // The two counts claim 131070 entries, over 1 MB, far more than the 0x30000 bytes allocated,
    // so a walk that believed them would leave the image. Filling eight entries past
    // API_RESOURCE_ENTRY_LIMIT keeps valid data just beyond the point where the walk has to stop.
    f.PokeLe(root + 12, 0xFFFF, 2);
    f.PokeLe(root + 14, 0xFFFF, 2);
    for (std::uint32_t i = 0; i < API_RESOURCE_ENTRY_LIMIT + 8; ++i) {
      f.PokeLe(root + 16 + 8 * i, 5, 4);
      f.PokeLe(root + 20 + 8 * i, kSub, 4);
    }
    // Type 5 and name 5 both match and both lead back to the root. The language level then finds a
    // directory where a data entry is needed, so the search must end there as not found instead of
    // descending again.
    TApiCallResult r = f.Call("kernel32!FindResourceA", {base, 5, 5});
    ASSERT_TRUE(r.Returned);
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_RESOURCE_DATA_NOT_FOUND);
    // A name id that nothing matches walks at most the entry limit.
    r = f.Call("kernel32!FindResourceA", {base, 7, 5});
    ASSERT_TRUE(r.Returned);
    EXPECT_EQ(r.Rax, 0u);
    // A root outside mapped memory, and headers cut by the end of memory.
    WriteHeaders(f, base, 0x7FFF0000);
    r = f.Call("kernel32!FindResourceA", {base, 5, 5});
    ASSERT_TRUE(r.Returned);
    EXPECT_EQ(r.Rax, 0u);
    // The NT headers are placed at 0xFF0 of a 0x1000-byte block, leaving 16 bytes for them. Here
    // the call must fault, whereas the unmapped resource root just above is answered as not found.
    const std::uint64_t last = f.Allocate(0x1000);
    f.PokeLe(last, 0x5A4D, 2);
    f.PokeLe(last + 0x3C, 0xFF0, 4);
    r = f.Call("kernel32!FindResourceA", {last, 5, 5});
    EXPECT_FALSE(r.Returned) << "the NT headers run past the image";
  }
}

TEST(MessageHandlers, FormatMessageWritesThePlaceholder) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    const std::uint64_t buffer = f.Allocate(0x1000);
    // The placeholder is "MID" and the message id as eight hexadecimal digits, 11 characters in
    // all. Size counts characters, not bytes: the wide form with size 2 stores four bytes. Size 12
    // is the smallest that holds the text with its terminator.
    struct Case {
      const char* Api;
      std::uint32_t Size;
      std::vector<std::uint8_t> Written;
      std::uint64_t Rax;
    } cases[] = {
        // Characters stored, without the terminator (a cut text has none).
        {"kernel32!FormatMessageA", 100, Ascii("MID00000005"), 11},
        {"kernel32!FormatMessageA", 12, Ascii("MID00000005"), 11},
        {"kernel32!FormatMessageA", 4, {'M', 'I', 'D', '0'}, 4},
        {"kernel32!FormatMessageA", 0, {}, 0},
        {"kernel32!FormatMessageW", 100, Utf16("MID00000005"), 11},
        {"kernel32!FormatMessageW", 12, Utf16("MID00000005"), 11},
        {"kernel32!FormatMessageW", 2, {'M', 0, 'I', 0}, 2},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.Api) + " size " + std::to_string(c.Size));
      f.Poke(buffer, std::vector<std::uint8_t>(64, 0xCC));
      TApiCallResult r = f.Call(c.Api, {0x1000, 0, 5, 0, buffer, c.Size, 0});
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, c.Rax);
      EXPECT_EQ(f.Peek(buffer, c.Written.size()), c.Written);
      // The byte straight after the expected output must still hold the marker. For size 0 that is
      // the first byte of the buffer, so this also shows that nothing was written.
      EXPECT_EQ(f.Peek(buffer + c.Written.size(), 1)[0], 0xCC) << "nothing past the limit";
    }
    // Allocated: the block's address goes to lpBuffer.
    TApiCallResult r = f.Call("kernel32!FormatMessageA", {0x1100, 0, 0xABCD, 0, buffer, 0, 0});
    ASSERT_TRUE(r.Returned);
    EXPECT_EQ(r.Rax, 11u);
    // In this mode the buffer argument is the address of a pointer-sized slot, which receives the
    // address of the new block. The size passed is 0 and does not cut the text: all 11 characters
    // and the terminator are there.
    std::uint64_t block = f.PeekLe(buffer, f.PointerSize());
    ASSERT_NE(block, 0u);
    EXPECT_EQ(f.Peek(block, 12), Ascii("MID0000ABCD"));
    r = f.Call("kernel32!FormatMessageW", {0x1100, 0, 0xABCD, 0, buffer, 0, 0});
    ASSERT_TRUE(r.Returned);
    EXPECT_EQ(r.Rax, 11u);
    block = f.PeekLe(buffer, f.PointerSize());
    ASSERT_NE(block, 0u);
    EXPECT_EQ(f.Peek(block, 24), Utf16("MID0000ABCD"));
    // A buffer that cannot be written stops the call.
    EXPECT_FALSE(f.Call("kernel32!FormatMessageA", {0x1000, 0, 5, 0, 0x10, 100, 0}).Returned);
  }
}

TEST(ModuleHandlers, ArgumentErrors) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    const std::uint64_t out = f.Allocate(0x1000);
    // A value other than zero is put in the slot first; otherwise the later check could not tell a
    // written NULL from memory left untouched.
    f.PokeLe(out, 0x12345678, f.PointerSize());
    // Flag bits 1 and 2 are refused when given together. Bit 2 with bit 4 is accepted in
    // FileNamesAndHandlesOfRecords, so it is this pair that counts and not bit 2 as such.
    TApiCallResult r = f.Call("kernel32!GetModuleHandleExA", {3, 0, out});
    ASSERT_TRUE(r.Returned);
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(f.PeekLe(out, f.PointerSize()), 0u) << "NULL written";
    r = f.Call("kernel32!GetModuleHandleExA", {0, 0, 0});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_PARAMETER);
    // The missing name is reported before the module is looked up: the same unknown base gives a
    // module error once an ordinal is passed, a few lines below.
    r = f.Call("kernel32!GetProcAddress", {0x10000000, 0});
    ASSERT_TRUE(r.Returned);
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_PARAMETER);
    r = f.Call("kernel32!LoadLibraryA", {0});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_MOD_NOT_FOUND);
    r = f.Call("kernel32!GetProcAddress", {0x10000000, 1});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_MOD_NOT_FOUND) << "no module has that base";
    r = f.Call("kernel32!GetModuleFileNameA", {0x10000000, out, 100});
    EXPECT_EQ(r.Rax, 0u);
    // LdrLoadDll: no name string, and a string of three zero fields.
    r = f.Call("ntdll!LdrLoadDll", {0, 0, 0, out});
    EXPECT_EQ(r.Rax, std::uint32_t(STATUS_INVALID_PARAMETER));
    // With length, maximum and buffer all zero the call does not return a status. It raises a page
    // fault in the guest, and CR2 holds the address that was touched, 0.
    f.Poke(out + 0x100, std::vector<std::uint8_t>(16, 0));
    r = f.Call("ntdll!LdrLoadDll", {0, 0, out + 0x100, out});
    EXPECT_FALSE(r.Returned);
    EXPECT_EQ(r.Stop, CPU_FAULT_PF);
    EXPECT_EQ(f.Cpu->Cr[2], 0u);
    // A zero buffer with a length is refused; with only a maximum length
    // nothing is loaded.
    f.PokeLe(out + 0x100, 8, 2);
    r = f.Call("ntdll!LdrLoadDll", {0, 0, out + 0x100, out});
    EXPECT_EQ(r.Rax, std::uint32_t(STATUS_INVALID_PARAMETER));
    // One 4-byte write sets two 16-bit fields: in little-endian order 0x00080000 is Length 0
    // followed by MaximumLength 8. The buffer stays zero, and the call succeeds because an empty
    // name asks for nothing.
    f.PokeLe(out + 0x100, 0x00080000, 4);
    r = f.Call("ntdll!LdrLoadDll", {0, 0, out + 0x100, out});
    EXPECT_EQ(r.Rax, 0u);
  }
}

// LdrLoadDll and LdrGetDllHandle read their UNICODE_STRING the same way;
// only what an empty name means differs (nothing loaded, nothing found).
TEST(ModuleHandlers, LdrNameStringsOfBothForms) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    const std::uint64_t page = f.Allocate(0x1000);
    const std::uint64_t str = page + 0x100;
    const std::uint64_t out = page + 0x200;
    const unsigned ps = f.PointerSize();
    // Each row is run through both calls. The two Rax columns are not looked at in rows where
    // Faults is set, so their zeros there do not mean success.
    struct Case {
      const char* Name;
      std::uint16_t Length, Maximum;
      std::uint64_t Buffer;     // 1: the unmapped address 0x10
      bool NoString;            // the string pointer itself is 0
      std::uint64_t LoadRax;    // LdrLoadDll
      std::uint64_t HandleRax;  // LdrGetDllHandle
      bool Faults;              // both raise #PF in the guest
    } cases[] = {
        {"no string", 0, 0, 0, true, 0xC000000D, 0xC000000D, false},
        {"zero buffer with a length", 8, 8, 0, false, 0xC000000D, 0xC000000D, false},
        {"only a maximum length", 0, 8, 0, false, 0, 0xC0000135, false},
        {"three zero fields", 0, 0, 0, false, 0, 0, true},
        {"an unreadable buffer", 8, 8, 1, false, 0, 0, true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Name);
      f.PokeLe(str, c.Length, 2);
      f.PokeLe(str + 2, c.Maximum, 2);
      // The buffer pointer follows the two 16-bit lengths at its natural alignment, at offset 4 in
      // a 32-bit guest and at 8 in a 64-bit one, which equals the pointer size.
      f.PokeLe(str + ps, c.Buffer == 1 ? 0x10 : c.Buffer, ps);
      for (const char* api : {"ntdll!LdrLoadDll", "ntdll!LdrGetDllHandle"}) {
        SCOPED_TRACE(api);
        const bool load = std::string(api) == "ntdll!LdrLoadDll";
        f.PokeLe(out, 0x77777777, ps);
        TApiCallResult r = f.Call(api, {0, 0, c.NoString ? 0 : str, out});
        if (c.Faults) {
          EXPECT_FALSE(r.Returned);
          EXPECT_EQ(r.Stop, CPU_FAULT_PF);
          // CR2 tells the two faults apart: 0x10 for the unreadable buffer, and 0 when all three
          // fields are zero.
          EXPECT_EQ(f.Cpu->Cr[2], c.Buffer == 1 ? 0x10u : 0u);
          continue;
        }
        ASSERT_TRUE(r.Returned);
        EXPECT_EQ(r.Rax, load ? c.LoadRax : c.HandleRax);
        // Only the look-up of an empty name answers through the pointer.
        const bool written = !load && c.HandleRax == 0xC0000135;
        EXPECT_EQ(f.PeekLe(out, ps), written ? 0u : 0x77777777u);
      }
    }
  }
}

// The machine has no activation contexts: section look-ups fail, and the
// query only checks its arguments.
TEST(ModuleHandlers, ActivationContextQueries) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    const std::uint64_t page = f.Allocate(0x1000);
    for (const char* api : {"kernel32!FindActCtxSectionStringA", "kernel32!FindActCtxSectionStringW"}) {
      TApiCallResult r = f.Call(api, {0, 0, 2, page, page + 0x100});
      ASSERT_TRUE(r.Returned) << api;
      EXPECT_EQ(r.Rax, 0u);
      EXPECT_EQ(r.LastError, API_ERROR_INVALID_PARAMETER);
    }
    // The rows go through the arguments in turn, each kind of mistake with a status of its own:
    // flags 0xC00000EF, class F0, sub-instance F1, buffer F2 and size pointer F3. Flags 1 and 2
    // succeed even with a class and size that would otherwise be refused, so they are decided
    // first. Bits 2 and 3 of the flags form one number: 0xC is 3 and refused, 0x8 is 2 and
    // accepted.
    struct Case {
      const char* Name;
      std::uint32_t Flags, Class;
      std::uint64_t SubInstance, Buffer, Size, Written;
      std::uint32_t Status;  // 0: success
    } cases[] = {
        {"basic information", 0, 1, 0, page, 0x40, page + 0x80, 0},
        {"size query without a buffer", 0, 1, 0, 0, 0, page + 0x80, 0},
        {"flag 1 answers at once", 1, 0, 0, 0, 5, 0, 0},
        {"flag 2 answers at once", 2, 9, 0, 0, 5, 0, 0},
        {"reserved flags", 0x20, 1, 0, page, 0x40, page + 0x80, 0xC00000EF},
        {"class 0", 0, 0, 0, page, 0x40, page + 0x80, 0xC00000F0},
        {"class 5", 0, 5, 0, page, 0x40, page + 0x80, 0xC00000F0},
        {"class 3 needs a sub-instance", 0, 3, 0, page, 0x40, page + 0x80, 0xC00000F1},
        {"class 4 with a sub-instance", 0, 4, page + 0x200, page, 0x40, page + 0x80, 0},
        {"a size without a buffer", 0, 1, 0, 0, 0x40, page + 0x80, 0xC00000F2},
        {"nowhere to say the size", 0, 1, 0, 0, 0, 0, 0xC00000F3},
        {"kind bits 3", 0xC, 1, 0, page, 0x40, page + 0x80, 0xC00000EF},
        {"kind bits 2", 0x8, 1, 0, page, 0x40, page + 0x80, 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Name);
      // The filled range takes in page + 0x80, where the size would be stored, so the last check
      // of the loop also shows that a successful query leaves that field alone.
      f.Poke(page, std::vector<std::uint8_t>(0x100, 0xEE));
      TApiCallResult r =
          f.Call("kernel32!QueryActCtxW", {c.Flags, 0, c.SubInstance, c.Class, c.Buffer, c.Size, c.Written});
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, c.Status ? 0u : 1u);
      // On success the error and status must still be the values the fixture set before the call;
      // a handler that cleared them would fail here.
      EXPECT_EQ(r.LastStatus, c.Status ? c.Status : TApiCallFixture::kStatusBefore);
      EXPECT_EQ(r.LastError, c.Status ? API_ERROR_INVALID_PARAMETER : TApiCallFixture::kErrorBefore);
      EXPECT_EQ(f.Peek(page, 0x100), std::vector<std::uint8_t>(0x100, 0xEE)) << "nothing written";
    }
  }
}

// Module records as the loader leaves them, for the handle and name look-ups.
TEST(ModuleHandlers, FileNamesAndHandlesOfRecords) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TEmuProcess* p = f.Process;
    bool loaded = false;
    // The call is made so that the module array exists; slot 0 is then overwritten by hand as the
    // record of the main program, with no image mapped at its base.
    ASSERT_NE(EmuFindOrAllocModule(p, "C:\\app\\other.dll", &loaded), nullptr);
    ASSERT_NE(p->Modules, nullptr);
    TEmuModule* m = &p->Modules[0];
    std::snprintf(m->FullPath, sizeof m->FullPath, "C:\\app\\prog.exe");
    // BaseName points into FullPath, past the seven characters of "C:\app\", so the two share
    // storage and changing the path changes the base name too.
    m->BaseName = m->FullPath + 7;
    m->Base = 0x400000;
    m->LoadCount = 0xFFFF;
    if (p->ModuleCount == 0) p->ModuleCount = 1;
    const std::uint64_t buffer = f.Allocate(0x1000);
    // Size counts characters with the terminator. A cut name is still terminated, and the call
    // returns the full size: size 5 stores "C:\a" and a zero and returns 5. The path has 15
    // characters, so sizes 15 and 16 both return 15, and only the stored text shows that the first
    // was cut.
    struct Case {
      const char* Api;
      std::uint64_t Handle;
      std::uint32_t Size;
      std::uint64_t Rax;
      std::vector<std::uint8_t> Written;
    } cases[] = {
        {"kernel32!GetModuleFileNameA", 0, 100, 15, Ascii("C:\\app\\prog.exe")},
        {"kernel32!GetModuleFileNameA", 0x400000, 5, 5, Ascii("C:\\a")},
        {"kernel32!GetModuleFileNameA", 0, 16, 15, Ascii("C:\\app\\prog.exe")},
        {"kernel32!GetModuleFileNameA", 0, 15, 15, Ascii("C:\\app\\prog.ex")},
        {"kernel32!GetModuleFileNameW", 0, 5, 5, Utf16("C:\\a")},
        {"kernel32!GetModuleFileNameW", 0, 100, 15, Utf16("C:\\app\\prog.exe")},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.Api) + " size " + std::to_string(c.Size));
      f.Poke(buffer, std::vector<std::uint8_t>(64, 0xCC));
      TApiCallResult r = f.Call(c.Api, {c.Handle, buffer, c.Size});
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, c.Rax);
      EXPECT_EQ(f.Peek(buffer, c.Written.size()), c.Written);
      EXPECT_EQ(f.Peek(buffer + c.Written.size(), 1)[0], 0xCC);
    }
    // Size 0 leaves no room even for the terminator, so it is an error and not a cut name.
    TApiCallResult r = f.Call("kernel32!GetModuleFileNameA", {0, buffer, 0});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INSUFFICIENT_BUFFER);
    EXPECT_FALSE(f.Call("kernel32!GetModuleFileNameA", {0, 0x10, 100}).Returned);
    // FROM_ADDRESS: the exact base only.
    r = f.Call("kernel32!GetModuleHandleExA", {6, 0x400000, buffer});
    EXPECT_EQ(r.Rax, 1u);
    EXPECT_EQ(f.PeekLe(buffer, f.PointerSize()), 0x400000u);
    // 0x400010 is 16 bytes into the module that was just found by its base, and it is still
    // refused.
    r = f.Call("kernel32!GetModuleHandleExA", {4, 0x400010, buffer});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_MOD_NOT_FOUND);
    // Images without ready exports answer no addresses.
    f.Poke(buffer, Ascii("Start"));
    r = f.Call("kernel32!GetProcAddress", {0x400000, buffer});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_PROC_NOT_FOUND);
  }
}

// CONTEXT field offsets: ContextFlags, the B register and the instruction
// pointer.
struct TLayout {
  // Flags, Rbx and Rip are byte offsets into the CONTEXT, Size is its full length, and
  // IntegerFlags is the ContextFlags value that selects the integer registers. In a 32-bit guest
  // the Rbx and Rip offsets are those of EBX and EIP.
  std::uint32_t Flags, Rbx, Rip, IntegerFlags, Size;
};
TLayout LayoutOf(bool is64) {
  return is64 ? TLayout{0x30, 0x90, 0xF8, 0x100002, 1232} : TLayout{0, 0xA4, 0xB8, 0x10002, 716};
}

TEST(ContextHandlers, ReadAndWriteAnotherThreadsRegisters) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    const TLayout l = LayoutOf(is64);
    TEmuThread* other = f.NewThread(f.Process);
    ASSERT_NE(other, nullptr);
    TEmuHandle h = 0;
    ASSERT_EQ(EmuCreateHandle(f.Process, other->Object, 0x1F03FF, 0, other->ThreadId, &h), 0);
    EmuReferenceObject(other->Object);
    other->Cpu.Gpr[CPU_RBX] = 0x13572468;
    const std::uint64_t context = f.Allocate(0x1000);
    // ContextFlags is an input even for the Get calls: it tells which registers to copy, so it has
    // to be set before the first one. The later calls reuse the same block with these flags still
    // in it.
    f.PokeLe(context + l.Flags, l.IntegerFlags, 4);
    TApiCallResult r = f.Call("kernel32!GetThreadContext", {h, context});
    ASSERT_TRUE(r.Returned);
    EXPECT_EQ(r.Rax, 1u);
    EXPECT_EQ(f.PeekLe(context + l.Rbx, 4), 0x13572468u);
    f.PokeLe(context + l.Rbx, 0x0BADF00D, 4);
    r = f.Call("kernel32!SetThreadContext", {h, context});
    EXPECT_EQ(r.Rax, 1u);
    // Only the low 32 bits are compared, since the test changed just four bytes of the register's
    // field in the CONTEXT.
    EXPECT_EQ(other->Cpu.Gpr[CPU_RBX] & 0xFFFFFFFF, 0x0BADF00Du);
    // The NT forms answer the status.
    other->Cpu.Gpr[CPU_RBX] = 0x2468;
    r = f.Call("ntdll!NtGetContextThread", {h, context});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(f.PeekLe(context + l.Rbx, 4), 0x2468u);
    f.PokeLe(context + l.Rbx, 0x7777, 4);
    r = f.Call("ntdll!NtSetContextThread", {h, context});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(other->Cpu.Gpr[CPU_RBX] & 0xFFFFFFFF, 0x7777u);
    // Bad handles, and a CONTEXT that runs past mapped memory.
    struct Case {
      const char* Api;
      std::uint64_t Handle;
      std::uint64_t Rax;
      std::uint32_t Error;
    } bad[] = {
        {"kernel32!GetThreadContext", 0x1234, 0, 6},
        {"kernel32!SetThreadContext", 0x1234, 0, 6},
        {"ntdll!NtGetContextThread", 0x1234, 0xC0000008u, TApiCallFixture::kErrorBefore},
    };
    for (const Case& c : bad) {
      SCOPED_TRACE(c.Api);
      r = f.Call(c.Api, {c.Handle, context});
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, c.Rax);
      EXPECT_EQ(r.LastError, c.Error);
    }
    // The block starts so near the end of the page that only half the CONTEXT fits, 616 of 1232
    // bytes or 358 of 716. The call must stop with a page fault and not return an error.
    r = f.Call("kernel32!GetThreadContext", {h, context + 0x1000 - l.Size / 2});
    EXPECT_FALSE(r.Returned);
    EXPECT_EQ(r.Stop, CPU_FAULT_PF);
  }
}

TEST(ContextHandlers, TheCallingThreadsOwnContext) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    const TLayout l = LayoutOf(is64);
    const std::uint64_t context = f.Allocate(0x1000);
    f.PokeLe(context + l.Flags, l.IntegerFlags, 4);
    // The handle is -2, the Windows pseudo-handle for the calling thread, so no handle has to be
    // created. The registers reported are those the thread had on entering the call.
    TApiCallResult r = f.Call("kernel32!GetThreadContext", {0xFFFFFFFFFFFFFFFEull, context});
    ASSERT_TRUE(r.Returned);
    EXPECT_EQ(r.Rax, 1u);
    // The fixture fills RBX with 0x1000 + 3 * 0x10 before the call.
    EXPECT_EQ(f.PeekLe(context + l.Rbx, 4), 0x1030u);
  }
}

}  // namespace
