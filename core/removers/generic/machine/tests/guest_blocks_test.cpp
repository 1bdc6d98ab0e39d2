// Process and thread blocks read back through guest memory, per bitness.
#include <gtest/gtest.h>

#include <string>

#include "machine/memory/guest_blocks.h"
#include "process_fixture.h"

namespace {

// One expected value per bitness for a block field. A width or expected value belonging to a
// layout marked ~0u is never looked at, so 0 is a good filler there.
struct TField {
  const char* Name;
  std::uint32_t Offset32, Offset64;  // ~0u: not in that layout
  unsigned Width32, Width64;
  std::uint64_t Want32, Want64;  // ~0ULL: compare with the process value below
};

constexpr std::uint32_t kNone = ~0u;
constexpr std::uint64_t kProcessValue = ~0ULL;

// The parameter is is64, so each test written on this class runs once for the 32-bit and once for
// the 64-bit layout.
class BlocksByBitness : public ::testing::TestWithParam<bool> {};

TEST_P(BlocksByBitness, PebFieldsReadBackAtTheirOffsets) {
  const bool is64 = GetParam();
  TProcessFixture f(is64);
  TEmuProcess* p = nullptr;
  ASSERT_EQ(f.Create(&p), 0);
  ASSERT_EQ(EmuSetupStaticServerData(p), 0);
  ASSERT_EQ(EmuSetupLoaderData(p), 0);
  // Built only after process creation and both setup calls, because the pointer rows copy
  // p->LoaderData, p->StaticServerData and the like at this moment. Building the table earlier
  // would capture the values from before setup.
  const TField fields[] = {
      {"BeingDebugged", 0x002, 0x002, 1, 1, 0, 0},
      {"Mutant", 0x004, 0x008, 4, 8, 0xFFFFFFFF, ~0ULL - 0},
      {"ImageBaseAddress", 0x008, 0x010, 4, 8, 0x400000, 0x400000},
      {"HeapDeCommitTotalFreeThreshold", 0x080, 0x0D8, 4, 8, 0x10000, 0x10000},
      {"HeapDeCommitFreeBlockThreshold", 0x084, 0x0E0, 4, 8, 0x1000, 0x1000},
      {"MaximumNumberOfHeaps", 0x08C, 0x0EC, 4, 4, 16, 16},
      {"OSMajorVersion", 0x0A4, 0x118, 4, 4, 5, 5},
      {"OSMinorVersion", 0x0A8, 0x11C, 4, 4, 1, 2},
      {"OSBuildNumber", 0x0AC, 0x120, 2, 2, 2600, 3790},
      {"OSCSDVersion", 0x0AE, 0x122, 2, 2, 0x200, 0x200},
      {"OSPlatformId", 0x0B0, 0x124, 4, 4, 2, 2},
      {"ImageSubsystem", 0x0B4, 0x128, 4, 4, 2, 2},
      {"ImageSubsystemMajorVersion", 0x0B8, 0x12C, 4, 4, 4, 5},
      {"ImageSubsystemMinorVersion", 0x0BC, 0x130, 4, 4, 0, 2},
      {"FastPebLock", 0x01C, kNone, 4, 0, 0x7C81006E, 0},
      {"TlsBitmap", 0x040, kNone, 4, 0, 0x7FFDF148, 0},
      {"TlsBitmapSize", 0x148, kNone, 4, 0, 64, 0},
      {"Ldr", 0x00C, 0x018, 4, 8, p->LoaderData, p->LoaderData},
      {"ProcessParameters", 0x010, 0x020, 4, 8, p->ProcessParameters, p->ProcessParameters},
      {"ReadOnlySharedMemoryBase", 0x04C, 0x088, 4, 8, p->ReadOnlySharedMemory,
       p->ReadOnlySharedMemory},
      {"ReadOnlySharedMemoryHeap", 0x050, 0x090, 4, 8, p->ReadOnlySharedMemory,
       p->ReadOnlySharedMemory},
      {"ReadOnlyStaticServerData", 0x054, 0x098, 4, 8, p->StaticServerData, p->StaticServerData},
      {"HeapSegmentReserve", 0x078, 0x0C8, 4, 8, 0x100000, 0x100000},
      {"HeapSegmentCommit", 0x07C, 0x0D0, 4, 8, 0x1000, 0x1000},
  };
  // FastPebLock, TlsBitmap and TlsBitmapSize carry kNone as their 64-bit offset, so they are
  // checked only in the 32-bit run. The trace name tells which row failed, since all rows share
  // one expectation.
  for (const TField& field : fields) {
    const std::uint32_t at = is64 ? field.Offset64 : field.Offset32;
    if (at == kNone) continue;
    SCOPED_TRACE(field.Name);
    EXPECT_EQ(f.Read(p, p->PebAddress + at, is64 ? field.Width64 : field.Width32),
              is64 ? field.Want64 : field.Want32);
  }
  // The pointer rows only prove that the block and the process agree, which two zeros would also
  // satisfy. These checks rule that out.
  EXPECT_NE(p->ProcessParameters, 0u);
  EXPECT_NE(p->LoaderData, 0u);
}

TEST_P(BlocksByBitness, SharedUserPageImage) {
  const bool is64 = GetParam();
  TProcessFixture f(is64);
  TEmuProcess* p = nullptr;
  ASSERT_EQ(f.Create(&p), 0);
  const std::uint64_t u = 0x7FFE0000;
  EXPECT_EQ(f.Read(p, u + 0x004, 4), 0x0FA00000u);
  EXPECT_EQ(f.Read(p, u + 0x02C, 4), 0x014C014Cu);
  // ReadWide takes its length in bytes: the 10 UTF-16 units of the directory make 20.
  EXPECT_EQ(f.ReadWide(p, u + 0x030, 20), Wide("C:\\WINDOWS"));
  EXPECT_EQ(f.Read(p, u + 0x26C, 4), 5u);
  EXPECT_EQ(f.Read(p, u + 0x270, 4), is64 ? 2u : 1u);
  EXPECT_EQ(f.Read(p, u + 0x2B4, 4), 0x7FFEFFFFu);
  EXPECT_EQ(f.Read(p, u + 0x2D0, 4), 0x110u);
  EXPECT_EQ(f.Read(p, u + 0x2F8, 1), 0xC3u);
  EXPECT_EQ(f.Read(p, u + 0x274 + 2, 1), 1u);
  EXPECT_EQ(f.Read(p, u + 0x274 + 4, 1), 0u);
  if (!is64) {
    EXPECT_EQ(f.Read(p, u + 0x300, 4), 0x7C90EB8Bu);
  }
  // The guest cannot write it.
  EXPECT_EQ(EmuGetPageFlags(&p->PageTable, u) & EMU_PAGE_WRITE, 0u);
  // A page with no flags at all would also pass the write check above, so the read flag has to be
  // seen as well.
  EXPECT_NE(EmuGetPageFlags(&p->PageTable, u) & EMU_PAGE_READ, 0u);
}

TEST_P(BlocksByBitness, ProcessParametersStringsAndCommandLine) {
  const bool is64 = GetParam();
  TProcessFixture f(is64);
  TEmuProcess* p = nullptr;
  ASSERT_EQ(f.Create(&p, "C:\\dir\\sample.exe", "sample.exe -x"), 0);
  const std::uint64_t pp = p->ProcessParameters;
  const unsigned ptr = is64 ? 8 : 4;
  // Reads a counted string: a 16-bit byte length, a 16-bit capacity that includes the terminator,
  // then the buffer pointer at +4, or at +8 where 64-bit alignment pads it. "C:\dir" has 6 units,
  // so its length is 12 and its capacity 14. The lambda also checks that the text and its
  // terminator lie inside the 4096-byte block, so every string read through it gets these checks.
  auto str = [&](std::uint32_t off32, std::uint32_t off64) {
    const std::uint64_t at = pp + (is64 ? off64 : off32);
    const auto length = std::uint32_t(f.Read(p, at, 2));
    EXPECT_EQ(f.Read(p, at + 2, 2), length + 2);
    const std::uint64_t buffer = f.Read(p, at + (is64 ? 8 : 4), ptr);
    EXPECT_GE(buffer, pp);
    EXPECT_LE(buffer + length + 2, pp + 4096);
    EXPECT_EQ(f.Read(p, buffer + length, 2), 0u);
    return f.ReadWide(p, buffer, length);
  };
  EXPECT_EQ(f.Read(p, pp + 0, 4), 4096u);
  EXPECT_EQ(f.Read(p, pp + 8, 4), 1u);
  // The directory is derived from the image path given to Create, without the trailing backslash.
  EXPECT_EQ(str(0x024, 0x038), Wide("C:\\dir"));
  EXPECT_EQ(str(0x030, 0x050), Wide("C:\\WINDOWS\\system32;C:\\WINDOWS\\system;C:\\WINDOWS;."));
  EXPECT_EQ(str(0x038, 0x060), Wide("C:\\dir\\sample.exe"));
  EXPECT_EQ(str(0x040, 0x070), Wide("sample.exe -x"));
  EXPECT_EQ(str(0x070, 0x0B0), Wide("C:\\dir\\sample.exe"));
  EXPECT_EQ(str(0x078, 0x0C0), Wide("WinSta0\\Default"));
  EXPECT_EQ(str(0x080, 0x0D0), Wide(""));
  EXPECT_EQ(f.Read(p, pp + (is64 ? 0x080 : 0x048), ptr), p->EnvironmentBlock);
  // The first string follows the structure; the 8-bit copy follows the last.
  EXPECT_EQ(f.Read(p, pp + (is64 ? 0x040 : 0x028), ptr), pp + (is64 ? 0x3F0 : 0x290));
  // The dword at +4 counts the bytes used up to the end of the UTF-16 strings. The 8-bit command
  // line starts right there and is not included in that count.
  EXPECT_EQ(p->CommandLineA, pp + f.Read(p, pp + 4, 4));
  // These offsets are the buffer pointer inside the command line's counted string: 0x070 + 8 for
  // 64-bit, 0x040 + 4 for 32-bit.
  EXPECT_EQ(p->CommandLineW, f.Read(p, pp + (is64 ? 0x078 : 0x044), ptr));
  std::string narrow;
  // 13 characters plus the terminating zero, so a missing terminator fails the comparison too.
  for (int i = 0; i < 14; ++i) narrow.push_back(char(f.Read(p, p->CommandLineA + i, 1)));
  EXPECT_EQ(narrow, std::string("sample.exe -x") + '\0');
}

TEST_P(BlocksByBitness, WithoutCommandLineTheQuotedImagePathAndABlank) {
  TProcessFixture f(GetParam());
  TEmuProcess* p = nullptr;
  ASSERT_EQ(f.Create(&p, "C:\\a b\\c.exe"), 0);
  const std::uint64_t at = p->ProcessParameters + (GetParam() ? 0x070 : 0x040);
  // Two quotes, the 12 characters of the path and the trailing blank make 15 units, hence a length
  // of 30 bytes and a capacity of 32.
  EXPECT_EQ(f.Read(p, at, 2), 2u * 15);
  EXPECT_EQ(f.Read(p, at + 2, 2), 2u * 15 + 2);
  EXPECT_EQ(f.ReadWide(p, p->CommandLineW, 30), Wide("\"C:\\a b\\c.exe\" "));
}

// An over-long command line and image path are cut so the block never
// overflows and each counted string still describes its own text.
TEST_P(BlocksByBitness, OverLongStringsAreCutConsistently) {
  const bool is64 = GetParam();
  TProcessFixture f(is64);
  const std::string longPath = "C:\\" + std::string(600, 'p') + ".exe";
  // As UTF-16 this line alone would need 10002 bytes with its terminator, far more than the
  // 4096-byte block, so it has to be cut. The 607-character path above has to exceed
  // EMU_MAX_PARAMETER_PATH for the image check below to see a cut.
  const std::string longLine(5000, 'x');
  TEmuProcess* p = nullptr;
  ASSERT_EQ(f.Create(&p, longPath.c_str(), longLine.c_str()), 0);
  const std::uint64_t pp = p->ProcessParameters;
  const std::uint64_t used = f.Read(p, pp + 4, 4);
  EXPECT_LE(used, 4096u);
  const std::uint64_t cmd = pp + (is64 ? 0x070 : 0x040);
  const std::uint64_t length = f.Read(p, cmd, 2);
  EXPECT_EQ(f.Read(p, cmd + 2, 2), length + 2);
  EXPECT_GT(length, 0u);
  // UTF-16 text, its terminator and the 8-bit copy with its own all fit.
  EXPECT_EQ(p->CommandLineA, pp + used);
  // The counted length is in UTF-16 bytes, so length / 2 is the number of characters, and the
  // 8-bit copy takes that many bytes plus one for its zero.
  EXPECT_LE(p->CommandLineA + length / 2 + 1, pp + 4096);
  EXPECT_EQ(f.Read(p, p->CommandLineA + length / 2, 1), 0u);
  // The zero must come directly after the last kept 'x'. Together with the check above, this shows
  // that both copies were cut at the same character.
  EXPECT_EQ(f.Read(p, p->CommandLineA + length / 2 - 1, 1), std::uint64_t('x'));
  const std::uint64_t image = pp + (is64 ? 0x060 : 0x038);
  EXPECT_EQ(f.Read(p, image, 2), 2u * EMU_MAX_PARAMETER_PATH);
  // Nothing was written past the block: the page after it is untouched or absent.
  const std::uint64_t after = f.Read(p, pp + 4096, 4);
  // A 4-byte value cannot exceed 0xFFFFFFFF, so ~0ULL can only mean that nothing was read there,
  // while 0 is a mapped page that was left alone.
  EXPECT_TRUE(after == 0 || after == ~0ULL);
}

TEST_P(BlocksByBitness, DefaultEnvironment) {
  TProcessFixture f(GetParam());
  TEmuProcess* p = nullptr;
  ASSERT_EQ(f.Create(&p), 0);
  EXPECT_EQ(p->EnvironmentSize, EMU_DEFAULT_ENVIRONMENT_BYTES);
  const std::u16string block = f.ReadWide(p, p->EnvironmentBlock, p->EnvironmentSize);
  // The terminator is part of the search, so a longer value that merely begins with this name
  // would not match.
  EXPECT_NE(block.find(Wide("COMPUTERNAME=QORVA") + u'\0'), std::u16string::npos);
  // One zero ends the last variable and the second ends the whole block; a reader walking the
  // strings stops at that empty entry.
  EXPECT_EQ(block.substr(block.size() - 2), std::u16string(2, u'\0'));
  EXPECT_EQ(block.substr(0, 16), Wide("ALLUSERSPROFILE="));
}

TEST_P(BlocksByBitness, TebFieldsReadBack) {
  const bool is64 = GetParam();
  TProcessFixture f(is64);
  TEmuProcess* p = nullptr;
  ASSERT_EQ(f.Create(&p), 0);
  TEmuThread* t = f.Thread(p);
  ASSERT_NE(t, nullptr);
  const unsigned w = is64 ? 8 : 4;
  const std::uint64_t teb = t->TebAddress;
  // Every row here is pointer-sized in both layouts, so one width and one expected value serve
  // both, and only the offset differs.
  struct Row {
    const char* Name;
    std::uint32_t Off32, Off64;
    std::uint64_t Want;
  } rows[] = {
      {"StackBase", 0x004, 0x008, t->StackLimit + t->StackCommitSize},
      {"StackLimit", 0x008, 0x010, t->StackLimit},
      {"Version", 0x010, 0x020, 0x1E00},
      {"Self", 0x018, 0x030, teb},
      {"UniqueProcess", 0x020, 0x040, p->ProcessId},
      {"UniqueThread", 0x024, 0x048, t->ThreadId},
      {"ProcessEnvironmentBlock", 0x030, 0x060, p->PebAddress},
      {"DeallocationStack", 0xE0C, 0x1478, t->StackReservationBase},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    EXPECT_EQ(f.Read(p, teb + (is64 ? r.Off64 : r.Off32), w), r.Want);
  }
  // Four bytes wide in both layouts, so it cannot go in the pointer-width table above.
  EXPECT_EQ(f.Read(p, teb + (is64 ? 0x108 : 0x0C4), 4), 0x409u);
  if (!is64) {
    // On 32-bit Windows the first TEB field heads the exception handler chain, and all ones marks
    // its end.
    EXPECT_EQ(f.Read(p, teb + 0, 4), 0xFFFFFFFFu);
    EXPECT_EQ(f.Read(p, teb + 0x6E8, 4), 0xBBC30000u);
    // 32-bit code reaches its TEB through FS, so the segment base has to be the address the fields
    // were just read from.
    EXPECT_EQ(t->Cpu.Seg[CPU_SEG_FS].Base, teb);
  }
}

TEST_P(BlocksByBitness, LoaderDataListsAreEmpty) {
  const bool is64 = GetParam();
  TProcessFixture f(is64);
  TEmuProcess* p = nullptr;
  ASSERT_EQ(f.Create(&p), 0);
  ASSERT_EQ(EmuSetupLoaderData(p), 0);
  const std::uint64_t l = p->LoaderData;
  const unsigned w = is64 ? 8 : 4;
  EXPECT_EQ(f.Read(p, l, 4), is64 ? 72u : 40u);
  EXPECT_EQ(f.Read(p, l + 4, 1), 1u);
  // Each head is a forward and a backward pointer, w bytes apart. An empty circular list points to
  // its own head both ways, so a guest walking it stops at once; zeros here would send it to
  // address 0.
  for (std::uint32_t head : is64 ? std::vector<std::uint32_t>{0x10, 0x20, 0x30}
                                 : std::vector<std::uint32_t>{0x0C, 0x14, 0x1C}) {
    EXPECT_EQ(f.Read(p, l + head, w), l + head);
    EXPECT_EQ(f.Read(p, l + head + w, w), l + head);
  }
}

TEST_P(BlocksByBitness, StaticServerDataStrings) {
  const bool is64 = GetParam();
  TProcessFixture f(is64);
  TEmuProcess* p = nullptr;
  ASSERT_EQ(f.Create(&p), 0);
  ASSERT_EQ(EmuSetupStaticServerData(p), 0);
  const std::uint64_t base = is64 ? 0x7EFE0000 : 0x7F6F0000;
  EXPECT_EQ(p->StaticServerData, base + (is64 ? 0xCD0 : 0x688));
  // Header and Text are offsets from the region base, Length is in bytes. "C:\WINDOWS" has 10
  // units, hence 0x14, and its capacity field must read 0x16.
  struct Row {
    std::uint32_t Header, Text, Length;
    const char* Value;
  };
  const Row rows[] = {
      {is64 ? 0xD00u : 0x6A0u, is64 ? 0x27E0u : 0x2170u, 0x14, "C:\\WINDOWS"},
      {is64 ? 0xD10u : 0x6A8u, is64 ? 0x2810u : 0x2190u, 0x26, "C:\\WINDOWS\\system32"},
      {is64 ? 0xD20u : 0x6B0u, is64 ? 0x2850u : 0x21C0u, 0x22, "\\BaseNamedObjects"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Value);
    EXPECT_EQ(f.Read(p, base + r.Header, 2), r.Length);
    EXPECT_EQ(f.Read(p, base + r.Header + 2, 2), r.Length + 2u);
    EXPECT_EQ(f.Read(p, base + r.Header + (is64 ? 8 : 4), is64 ? 8 : 4), base + r.Text);
    EXPECT_EQ(f.ReadWide(p, base + r.Text, r.Length), Wide(r.Value));
  }
  // The second pointer-sized slot of the server data leads to the first string header, which is
  // how a guest gets from the PEB pointer to these strings.
  EXPECT_EQ(f.Read(p, p->StaticServerData + (is64 ? 8 : 4), is64 ? 8 : 4), base + rows[0].Header);
  EXPECT_EQ(f.ReadWide(p, base + (is64 ? 0xD3A : 0x6C2), 28), Wide("Service Pack 3"));
}

INSTANTIATE_TEST_SUITE_P(Bitness, BlocksByBitness, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "X64" : "X86"; });

// TickCount at 0x320 is current for both bitnesses; a 32-bit guest that
// computes its tick count the old way, TickCountLow * TickCountMultiplier
// >> 24, gets the same time to within one clock interrupt (15.625 ms), and
// the multiplier itself is never overwritten.
TEST(SharedUserPage, ShowsTheTickCount) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
    TProcessFixture f(is64);
    TEmuProcess* p = nullptr;
    ASSERT_EQ(f.Create(&p), 0);
    TCpuContext* cpu = &p->CpuTemplate;
    for (std::uint64_t clock : {7 * 1000000ULL + 5, 12 * 1000000ULL, 4000000000ULL * 1000000ULL}) {
      SCOPED_TRACE(clock);
      // Only the clock is changed and nothing is told to refresh the page, so the reads below must
      // already show the new time.
      f.Machine->Clock = clock;
      const std::uint32_t want = EmuGetTickCount(f.Machine);
      std::uint32_t head[2] = {}, tick = 0;
      ASSERT_EQ(EmuReadGuestMemory(cpu, EMU_SHARED_USER_PAGE + 0x320, 4, &tick), CPU_DONE);
      EXPECT_EQ(tick, want);
      ASSERT_EQ(EmuReadGuestMemory(cpu, EMU_SHARED_USER_PAGE, 8, head), CPU_DONE);
      EXPECT_EQ(head[1], 0x0FA00000u);
      if (is64) {
        EXPECT_EQ(head[0], 0u);
      } else {
        // The multiplier divided by 2^24 is 15.625, so a count of 64 gives 1000 ms. The product
        // needs 64 bits: from a count of 17 on it no longer fits in 32.
        const std::uint32_t old = std::uint32_t((std::uint64_t(head[0]) * head[1]) >> 24);
        // Checked first because the subtraction below is unsigned and would wrap to a huge value
        // if the old result ran ahead.
        EXPECT_LE(old, want);
        EXPECT_LT(want - old, 16u);
      }
    }
    // The guest cannot write it.
    std::uint32_t tick = 0;
    EXPECT_EQ(EmuWriteGuestMemory(cpu, EMU_SHARED_USER_PAGE + 0x320, 4, &tick), CPU_FAULT_PF);
    // In an x86 page-fault error code bit 1 means a write, and here it is the only bit set.
    EXPECT_EQ(cpu->ErrorCode, 2u);
  }
}

TEST(DescriptorTable, ImageRowsAndTheTebDescriptor) {
  std::vector<std::uint8_t> gdt = EmuBuildGdtImage(false);
  ASSERT_EQ(gdt.size(), 80u);
  // A descriptor scatters its base over bytes 2, 3, 4 and 7: 0x7FFDE000 is stored as 00 E0 FD and
  // 7F. The top byte is widened before the shift so that it does not move into the sign bit of an
  // int.
  auto base = [&](std::size_t s) {
    return std::uint32_t(gdt[s + 2] | gdt[s + 3] << 8 | gdt[s + 4] << 16 | std::uint32_t(gdt[s + 7]) << 24);
  };
  // The limit has 20 bits, with its top four in the low half of byte 6. The high half of that byte
  // holds the flags, which the checks below read with >> 4.
  auto limit = [&](std::size_t s) { return std::uint32_t(gdt[s] | gdt[s + 1] << 8 | (gdt[s + 6] & 0xF) << 16); };
  EXPECT_EQ(base(0x38), 0x7FFDE000u);
  EXPECT_EQ(limit(0x38), 0xFFFu);
  // Present, privilege level 3, writable data. With flags 0x4 the limit counts bytes, so 0xFFF
  // spans exactly one 4 KB page; the 0x08 row has flags 0xC, whose 4 KB units stretch 0xFFFFF to 4
  // GB.
  EXPECT_EQ(gdt[0x38 + 5], 0xF3);
  EXPECT_EQ(gdt[0x38 + 6] >> 4, 0x4);
  EXPECT_EQ(gdt[0x08 + 5], 0x9B);
  EXPECT_EQ(limit(0x08), 0xFFFFFu);
  EXPECT_EQ(gdt[0x08 + 6] >> 4, 0xC);
  EXPECT_EQ(base(0x48), 0xF711AD60u);
  EXPECT_EQ(std::vector<std::uint8_t>(gdt.begin() + 0x28, gdt.begin() + 0x38), std::vector<std::uint8_t>(16, 0));
  std::vector<std::uint8_t> gdt64 = EmuBuildGdtImage(true);
  ASSERT_EQ(gdt64.size(), 104u);
  EXPECT_EQ(gdt64[0x10 + 5], 0x9B);
  // The long-mode bit without the 32-bit default size bit, as 64-bit code segments require.
  EXPECT_EQ(gdt64[0x10 + 6] >> 4, 0x2);
  EXPECT_EQ(gdt64[0x40 + 5], 0x8B);
  // A long-mode system descriptor takes 16 bytes, so the row at 0x40 continues here with the upper
  // half of its base.
  EXPECT_EQ(gdt64[0x48] | gdt64[0x49] << 8 | gdt64[0x4A] << 16 | std::uint32_t(gdt64[0x4B]) << 24, 0xFFFFF800u);

  // In a 32-bit process the table is in guest memory and the TEB descriptor
  // follows the thread that runs.
  TProcessFixture f(false);
  TEmuProcess* p = nullptr;
  ASSERT_EQ(f.Create(&p), 0);
  TEmuThread* t = f.Thread(p);
  ASSERT_NE(t, nullptr);
  // Before any thread is made current, the table in guest memory still holds the image's default
  // base, 0x7FFDE000, whose low half is read here.
  EXPECT_EQ(f.Read(p, 0x8003F000 + 0x38 + 2, 2), 0xE000u);
  EXPECT_EQ(p->GdtTebAddress, 0x7FFDE000u);
  ASSERT_LT(EmuWriteTebDescriptor(&t->Cpu), 8);
  const std::uint64_t d = f.Read(p, 0x8003F000 + 0x38, 8);
  // The same base split as in the lambda above, taken from one 64-bit value: bits 16 to 39 and
  // bits 56 to 63.
  const std::uint64_t b = ((d >> 16) & 0xFFFFFF) | ((d >> 56) << 24);
  EXPECT_EQ(b, t->TebAddress);
  // The process records which TEB the descriptor holds, so this field has to change together with
  // the guest's table.
  EXPECT_EQ(p->GdtTebAddress, t->TebAddress);
}

TEST(ProcessTemplate, StartRegistersOfBothBitnesses) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "x64" : "x86");
    TProcessFixture f(is64);
    TEmuProcess* p = nullptr;
    ASSERT_EQ(f.Create(&p), 0);
    const TCpuContext& c = p->CpuTemplate;
    // The low two bits of every selector here are 3, the user privilege level. The rest is the
    // table offset: 0x3B selects row 0x38, the TEB descriptor in the 32-bit table.
    EXPECT_EQ(c.Seg[CPU_SEG_CS].Selector, is64 ? 0x33 : 0x1B);
    EXPECT_EQ(c.Seg[CPU_SEG_SS].Selector, is64 ? 0x2B : 0x23);
    EXPECT_EQ(c.Seg[CPU_SEG_FS].Selector, is64 ? 0x53 : 0x3B);
    EXPECT_EQ(c.Gdtr.Base, is64 ? EMU_GDT_BASE_64 : EMU_GDT_BASE_32);
    EXPECT_EQ(c.Cr[0], is64 ? 0x80050031u : 0x80010031u);
    // Masks all x87 exceptions and selects 53-bit precision, so x87 results round as doubles
    // rather than at the full 64-bit precision.
    EXPECT_EQ(c.Fcw, 0x27F);
    EXPECT_EQ(c.Mode, is64 ? CPU_MODE_LONG : CPU_MODE_PROT32);
    EXPECT_FALSE(c.Options & CPU_OPT_KERNEL);
    EXPECT_TRUE(c.Options & CPU_OPT_REP_SINGLE);
    EXPECT_EQ(p->Kernel32Base, is64 ? 0x77D40000u : 0x7C800000u);
    EXPECT_EQ(p->ProcessStartRoutine, p->Kernel32Base + (is64 ? 0x95B0 : 0x10041));
  }
}

}  // namespace
