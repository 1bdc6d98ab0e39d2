// The emulated-image helpers over a fake guest memory: a flat buffer that
// stands for the mapped image.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "remover/scan/emulation_bridge.h"
#include "platform/le_bytes.h"
#include "remover/framework/remover.h"
#include "runtime/stream.h"
#include "support/pe_builder.h"

namespace {

// The memory is static because the access functions are plain function pointers with no context of
// their own. Map replaces both the base and the bytes for each image.
struct FakeGuest {
  static inline uint32_t base = 0;
  static inline std::vector<uint8_t> memory;
  static uint32_t Read(TEmuProcess*, uint32_t address, void* buffer, uint32_t length) {
    // A read is all or nothing. The checks subtract instead of adding, so a large address or
    // length can't wrap around. With base 0x400000 and 0x3000 bytes, reading 8 bytes at 0x402FFC
    // leaves only 4 and returns 0.
    if (address < base || address - base > memory.size() || memory.size() - (address - base) < length)
      return 0;
    std::memcpy(buffer, memory.data() + (address - base), length);
    return length;
  }
  static uint32_t Write(TEmuProcess*, uint32_t, const void*, uint32_t) { return 0; }
};

// SetUp swaps the process-wide guest access functions for the fake ones and keeps the old pair,
// which TearDown puts back so that later tests don't read from this buffer.
struct ImageTest : ::testing::Test {
  TRemoverEx remover;
  TykBasMemoryStream stream;
  TGuestMemoryAccess previous{};
  void SetUp() override {
    previous = SetGuestMemoryAccess({FakeGuest::Read, FakeGuest::Write});
    // Only a non-null marker: the fake access functions ignore the process argument and never
    // follow it.
    remover.Process = reinterpret_cast<TEmuProcess*>(&FakeGuest::memory);
  }
  void TearDown() override { SetGuestMemoryAccess(previous); }

  // Parses the image's headers from its file form and maps it flat into the
  // fake guest memory (each section at its RVA).
  void Map(const TPeBuilder& pe, const std::vector<uint8_t>& file, uint32_t imageSize) {
    // Drops what an earlier image left in the stream, so that a shorter file doesn't keep the old
    // tail.
    stream.SetSize(0);
    stream.WriteAt(0, file.data(), static_cast<uint32_t>(file.size()), nullptr, nullptr);
    remover.File = &stream;
    ASSERT_EQ(remover.DetectFileKind(), 0);
    ASSERT_TRUE(remover.OptionalHeader);
    // Has to follow the detection above, which fills in ImageBase; guest addresses are then the
    // base plus an RVA.
    FakeGuest::base = remover.ImageBase;
    FakeGuest::memory.assign(imageSize, 0);
    // Copies the start of the file, headers included, so the file must have at least 0x400 bytes.
    // The sections follow at their RVAs, and imageSize must reach the end of the last one.
    std::memcpy(FakeGuest::memory.data(), file.data(), 0x400);
    for (size_t i = 0; i < pe.Sections.size(); ++i)
      std::memcpy(FakeGuest::memory.data() + pe.SectionRva[i], file.data() + pe.SectionRaw[i],
                  pe.Sections[i].Data.size());
  }
};

// A resource tree: root -> type "BIN" (named) and type 10 (id) -> name 103 ->
// language 0 -> data entry.
std::vector<uint8_t> ResourceSection(uint32_t rva) {
  std::vector<uint8_t> r(0x200, 0);
  // The entry counts sit at offsets 12 and 14 of a 16-byte directory header, so the entries begin
  // 16 bytes after it: the directory at 0x30 has its entry at 0x40.
  auto dir = [&](uint32_t at, uint16_t named, uint16_t ids) {
    StoreLe16(r.data() + at + 12, named);
    StoreLe16(r.data() + at + 14, ids);
  };
  // In the name field the high bit marks an offset to a string instead of a number. In the offset
  // field it marks another directory, and a clear bit means a data entry. Both kinds of offset
  // count from the start of the section.
  auto entry = [&](uint32_t at, uint32_t name, uint32_t offset) {
    StoreLe32(r.data() + at, name);
    StoreLe32(r.data() + at + 4, offset);
  };
  dir(0x00, 1, 1);
  entry(0x10, 0x80000000u | 0x180, 0x80000000u | 0x30);  // "BIN"
  entry(0x18, 10, 0x80000000u | 0x60);                   // RT_RCDATA
  dir(0x30, 0, 1);
  entry(0x40, 103, 0x80000000u | 0x90);
  dir(0x60, 0, 1);
  entry(0x70, 7, 0x80000000u | 0xC0);
  dir(0x90, 0, 1);
  entry(0xA0, 0x409, 0x100);
  dir(0xC0, 0, 1);
  entry(0xD0, 0x409, 0x110);
  // Unlike the tree's own offsets, a data entry holds an RVA, which is why the section's address
  // is added: 0x2140 for a section at 0x2000.
  StoreLe32(r.data() + 0x100, rva + 0x140);  // data entry of BIN/103
  StoreLe32(r.data() + 0x104, 0x20);
  StoreLe32(r.data() + 0x110, rva + 0x160);  // data entry of 10/7
  StoreLe32(r.data() + 0x114, 0x10);
  // The string is a 16-bit length followed by 16-bit characters without a terminator. Its mixed
  // case makes the lookups of \"bin\" and \"BIN\" depend on ignoring case.
  StoreLe16(r.data() + 0x180, 3);
  r[0x182] = 'B';
  r[0x184] = 'i';
  r[0x186] = 'N';
  return r;
}

TEST_F(ImageTest, FindImageResourceByNameAndNumber) {
  TPeBuilder pe;
  pe.AddSection(".text", std::vector<uint8_t>(0x200, 0x90));
  pe.AddSection(".rsrc", ResourceSection(0x2000));
  pe.Directories.push_back({2, 0x2000, 0x200});
  std::vector<uint8_t> file = pe.Build();
  Map(pe, file, 0x3000);
  const uint32_t base = 0x402000;
  // The result is the guest address of the data entry, not of the data it points to.
  EXPECT_EQ(remover.FindImageResource(TResourceKey::Name("bin"), TResourceKey::Number(103)), base + 0x100);
  EXPECT_EQ(remover.FindImageResource(TResourceKey::Number(10), TResourceKey::Number(7)), base + 0x110);
  // The first matching type decides; its subtree has no name 7.
  EXPECT_EQ(remover.FindImageResource(TResourceKey::Name("BIN"), TResourceKey::Number(7)), 0u);
  EXPECT_EQ(remover.FindImageResource(TResourceKey::Number(3), TResourceKey::Number(103)), 0u);
  // A longer name that merely starts with the stored one must not match.
  EXPECT_EQ(remover.FindImageResource(TResourceKey::Name("BINX"), TResourceKey::Number(103)), 0u);
  // No process: nothing can be read.
  remover.Process = nullptr;
  EXPECT_EQ(remover.FindImageResource(TResourceKey::Name("BIN"), TResourceKey::Number(103)), 0u);
}

TEST_F(ImageTest, ResourceWalkSurvivesALoopInTheTree) {
  TPeBuilder pe;
  pe.AddSection(".text", std::vector<uint8_t>(0x200, 0x90));
  std::vector<uint8_t> r = ResourceSection(0x2000);
  StoreLe32(r.data() + 0x44, 0x80000000u | 0x00);  // name 103 points back to the root
  pe.AddSection(".rsrc", r);
  pe.Directories.push_back({2, 0x2000, 0x200});
  Map(pe, pe.Build(), 0x3000);
  remover.MapImageRegions();
  EXPECT_EQ(remover.ImageRegions[2].Start, 0x402000u);
  // The region has to cover the type's name string too: it starts at 0x180 and takes 2 bytes of
  // length and 3 characters of 2 bytes, ending at 0x188.
  EXPECT_GE(remover.ImageRegions[2].End, 0x402188u);
  EXPECT_LT(remover.ImageRegions[2].End, 0x403000u);
  EXPECT_EQ(remover.FindImageResource(TResourceKey::Name("BIN"), TResourceKey::Number(103)), 0u);
}

TEST_F(ImageTest, ImportRegionEndsAtTheDescriptorWithoutName) {
  TPeBuilder pe;
  pe.AddSection(".text", std::vector<uint8_t>(0x200, 0x90));
  std::vector<uint8_t> idata(0x200, 0);
  // Three descriptors with names, the fourth without.
  for (uint32_t i = 0; i < 3; ++i) {
    StoreLe32(idata.data() + 20 * i + 0, 0x2100 + 8 * i);    // lookup table
    StoreLe32(idata.data() + 20 * i + 12, 0x2180 + 16 * i);  // name
    StoreLe32(idata.data() + 20 * i + 16, 0x2140 + 8 * i);   // address table
    // Eight bytes are copied so that the terminator comes along, and the region's end below counts
    // it.
    std::memcpy(idata.data() + 0x180 + 16 * i, "k32.dll", 8);
  }
  pe.AddSection(".idata", idata);
  // 80 bytes are four descriptors of 20 bytes, the last of them left all zero.
  pe.Directories.push_back({1, 0x2000, 80});
  Map(pe, pe.Build(), 0x3000);
  remover.MapImageRegions();
  EXPECT_EQ(remover.ImageRegions[1].Start, 0x402000u);
  // The last name ends at 0x21A0 + 8.
  EXPECT_EQ(remover.ImageRegions[1].End, 0x4021A8u);
  // Unused directories stay empty.
  EXPECT_EQ(remover.ImageRegions[9].Start, 0u);
  EXPECT_EQ(remover.ImageRegions[9].End, 0u);
}

TEST_F(ImageTest, DataRangesAtTheImageTail) {
  TPeBuilder pe;
  pe.AddSection(".text", std::vector<uint8_t>(0x200, 0x90));
  std::vector<uint8_t> tail(0x8000, 0);
  // Run 1: 16 data bytes, 16 zeros, 16 data bytes: one run.
  std::memset(tail.data() + 0x100, 1, 16);
  std::memset(tail.data() + 0x120, 1, 16);
  // Run 2: 16 data bytes, 17 zeros, then run 3.
  std::memset(tail.data() + 0x200, 2, 16);
  std::memset(tail.data() + 0x221, 3, 16);
  // An open run at the end shorter than 8,192 bytes is not recorded.
  std::memset(tail.data() + 0x7F00, 4, 0x100);
  pe.AddSection(".tail", tail);
  Map(pe, pe.Build(), 0xA000);
  remover.MapImageRegions();
  ASSERT_EQ(remover.DataRangeCount, 3u);
  const uint32_t base = 0x402000;
  EXPECT_EQ(remover.DataRanges[0].Start, base + 0x100);
  // End is one past the last data byte: 16 data bytes, the 16 zeros that were bridged and 16 more
  // data bytes give 0x130.
  EXPECT_EQ(remover.DataRanges[0].End, base + 0x130);
  EXPECT_EQ(remover.DataRanges[1].Start, base + 0x200);
  EXPECT_EQ(remover.DataRanges[1].End, base + 0x210);
  EXPECT_EQ(remover.DataRanges[2].Start, base + 0x221);
  EXPECT_EQ(remover.DataRanges[2].End, base + 0x231);
}

TEST_F(ImageTest, ThirtyThreeRunsKeepTheLastThirtyTwo) {
  TPeBuilder pe;
  pe.AddSection(".text", std::vector<uint8_t>(0x200, 0x90));
  std::vector<uint8_t> tail(0x2000, 0);
  // Each run is a single non-zero byte followed by 63 zeros, more than the 16 that a run can
  // bridge, so none of them merge. The values go from 1 to 33 and are never zero.
  for (uint32_t i = 0; i < 33; ++i) tail[0x40 * i] = static_cast<uint8_t>(i + 1);
  pe.AddSection(".tail", tail);
  Map(pe, pe.Build(), 0x4000);
  remover.FindDataRanges();
  ASSERT_EQ(remover.DataRangeCount, 32u);
  // The run at offset 0 was pushed out and the rest kept their order, so slot 0 holds the second
  // run and slot 31 the last.
  EXPECT_EQ(remover.DataRanges[0].Start, 0x402000u + 0x40);
  EXPECT_EQ(remover.DataRanges[31].Start, 0x402000u + 0x40 * 32);
}

TEST_F(ImageTest, ApiIdAtStop) {
  // The last four bytes are the id, lowest byte first. The test below changes only the byte before
  // them, and the id is then no longer recognised.
  const uint8_t stub[] = {0xF0, 0xBB, 0x78, 0x56, 0x34, 0x12};
  std::memcpy(remover.Code, stub, sizeof stub);
  EXPECT_EQ(remover.ApiIdAtStop(), 0x12345678u);
  remover.Code[1] = 0xBA;
  EXPECT_EQ(remover.ApiIdAtStop(), 0u);
}

}  // namespace
