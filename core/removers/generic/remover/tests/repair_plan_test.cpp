// The checks every repair goes through: file offsets of guest and header
// addresses, the repair plan that checks each step before the first byte
// is written, and the last-section helpers' refusals. A refused plan must
// leave the file without a single write, however many of its steps were
// sound.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/le_bytes.h"
#include "remover/framework/remover.h"
#include "remover/repair/repair_plan.h"
#include "runtime/stream.h"
#include "support/pe_builder.h"

namespace {

// A memory file that counts what is written to it.
class TCountingStream : public TykBasMemoryStream {
 public:
  TResultCode WriteAt(int64_t offset, const void* buffer, uint32_t count, uint32_t* outCount,
                      void* reserved) override {
    ++Writes;
    return TykBasMemoryStream::WriteAt(offset, buffer, count, outCount, reserved);
  }
  TResultCode SetSize(int64_t size) override {
    ++Writes;
    return TykBasMemoryStream::SetSize(size);
  }
  void Load(const std::vector<uint8_t>& bytes) {
    TykBasMemoryStream::SetSize(0);
    TykBasMemoryStream::WriteAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr, nullptr);
    Writes = 0;
  }
  std::vector<uint8_t> Bytes() const { return std::vector<uint8_t>(Data(), Data() + Size()); }
  int Writes = 0;
};

// Headers end at 0x200; .text raw 0x200-0x400 (virtual 0x1000, 0x800 long),
// .data raw 0x400-0x600 (0x2000), .virus raw 0x600-0xC00 (0x3000, 0x1800
// long); a 4-byte overlay.
constexpr uint32_t kText = 0x200, kData = 0x400, kVirus = 0x600, kEnd = 0xC00;

std::vector<uint8_t> Image() {
  TPeBuilder pe;
  pe.AddSection(".text", std::vector<uint8_t>(0x200, 0x90), 0x800);
  pe.AddSection(".data", std::vector<uint8_t>(0x200, 0x01));
  pe.AddSection(".virus", std::vector<uint8_t>(0x600, 0xEE), 0x1800, 0xE0000060);
  pe.SetEntry(0x3010);
  pe.Overlay = {1, 2, 3, 4};
  std::vector<uint8_t> bytes = pe.Build();
  EXPECT_EQ(pe.SectionRaw[2], kVirus);
  return bytes;
}

TEST(CheckedOffsets, OnlyRawDataBehindTheHeadersAndInsideTheFile) {
  std::vector<uint8_t> bytes = Image();
  TykBasMemoryStream stream;
  stream.WriteAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr, nullptr);
  TRemoverEx remover;
  remover.File = &stream;
  ASSERT_EQ(remover.DetectFileKind(), 0);
  const uint32_t none = RM_NO_FILE_OFFSET;
  struct TCase {
    const char* What;
    uint32_t Rva, Length, Offset;
  } cases[] = {
      {"code", 0x1004, 4, kText + 4},
      {"the last byte of raw data", 0x11FF, 1, kText + 0x1FF},
      {"past the raw data, in memory only (the next section's bytes)", 0x1200, 1, none},
      {"a span running out of the raw data", 0x11F0, 0x20, none},
      {"the headers", 0x10, 1, none},
      {"between sections", 0x1900, 1, none},
      {"past the image", 0x9000, 1, none},
      {"the whole last section", 0x3000, 0x600, kVirus},
      {"the last section's virtual tail", 0x3600, 1, none},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(remover.RvaToFileSpan(c.Rva, c.Length), c.Offset) << c.What;
    EXPECT_EQ(remover.VaToFileSpan(0x400000 + c.Rva, c.Length), c.Offset) << c.What;
  }
  EXPECT_EQ(remover.VaToFileOffset(0x1004), none) << "below the image base";
  EXPECT_EQ(remover.EntryFileOffset, kVirus + 0x10);

  // A section whose raw data starts inside the headers gives no offset
  // there (but does behind them), and a file cut short none past its end.
  std::vector<uint8_t> low = bytes;
  StoreLe32(low.data() + 0x80 + 24 + 224 + 20, 0x100);
  stream.SetSize(0);
  stream.WriteAt(0, low.data(), static_cast<uint32_t>(low.size()), nullptr, nullptr);
  ASSERT_EQ(remover.DetectFileKind(), 0);
  EXPECT_EQ(remover.RvaToFileOffset(0x1000), none);
  EXPECT_EQ(remover.RvaToFileOffset(0x10FF), none);
  EXPECT_EQ(remover.RvaToFileOffset(0x1100), 0x200u);
  stream.SetSize(0);
  stream.WriteAt(0, bytes.data(), kData + 0x10, nullptr, nullptr);
  ASSERT_EQ(remover.DetectFileKind(), 0);
  EXPECT_EQ(remover.RvaToFileOffset(0x2008), kData + 8);
  EXPECT_EQ(remover.RvaToFileOffset(0x2010), none);
  EXPECT_EQ(remover.EntryFileOffset, none);
}

TEST(RepairPlan, WritesEverythingItCheckedInOrder) {
  TCountingStream file;
  const std::vector<uint8_t> original = Image();
  file.Load(original);
  TRepairPlan plan(&file);
  ASSERT_EQ(plan.ReadHeaders(), 0);
  const uint8_t host[5] = {0x55, 0x8B, 0xEC, 0x90, 0xC3};
  EXPECT_TRUE(plan.Write(kText + 0x10, host, sizeof host));
  EXPECT_TRUE(plan.ZeroToSectionEnd(kData + 0x180));
  EXPECT_TRUE(plan.SetEntryPoint(0x1010));
  plan.Dos->e_csum = 0x1234;
  plan.HeadersChanged();
  EXPECT_TRUE(plan.ResizeLastSection(0x100, 0x100));
  EXPECT_EQ(plan.Apply(RM_RESCAN_FILE), RM_RESCAN_FILE);

  std::vector<uint8_t> want(original.begin(), original.begin() + kVirus + 0x100);
  std::memcpy(want.data() + kText + 0x10, host, sizeof host);
  std::memset(want.data() + kData + 0x180, 0, 0x80);
  StoreLe16(want.data() + 18, 0x1234);
  const uint32_t optional = 0x80 + 24, table = optional + 224;
  StoreLe32(want.data() + optional + 16, 0x1010);
  StoreLe32(want.data() + optional + 56, 0x3000 + 0x1000);
  StoreLe32(want.data() + table + 80 + 8, 0x100);
  StoreLe32(want.data() + table + 80 + 16, 0x100);
  EXPECT_EQ(file.Bytes(), want);
  EXPECT_TRUE(IsWellFormedPe(&file));
}

// Every refused step refuses the plan: Apply answers RC_CANNOT_CLEAN and the
// file sees no write at all, although a sound write was planned first.
TEST(RepairPlan, ARefusedStepLeavesTheFileUnwritten) {
  struct TCase {
    const char* What;
    void (*Plan)(TRepairPlan&);
  } cases[] = {
      {"a write at offset -1", [](TRepairPlan& p) { p.Write(0xFFFFFFFF, "\x90", 1); }},
      {"a write into the headers", [](TRepairPlan& p) { p.Write(0x1F0, "\x90\x90", 2); }},
      {"a write across the end of a section's raw data", [](TRepairPlan& p) { p.Write(kData - 2, "\x90\x90\x90", 3); }},
      {"a write past the end of the file", [](TRepairPlan& p) { p.Zero(kEnd + 2, 8); }},
      {"a write into the overlay", [](TRepairPlan& p) { p.Write(kEnd, "\x90", 1); }},
      {"zeroes to a section's end from no section", [](TRepairPlan& p) { p.ZeroToSectionEnd(0x100); }},
      {"an entry point past the image", [](TRepairPlan& p) { p.SetEntryPoint(0x5000); }},
      {"an entry point between sections", [](TRepairPlan& p) { p.SetEntryPoint(0x1900); }},
      {"an entry point in the section being dropped", [](TRepairPlan& p) { p.RemoveLastSection(0x3004); }},
      {"an old entry point left in the dropped section", [](TRepairPlan& p) { p.RemoveLastSection(0); }},
      {"an entry point that the cut removes",
       [](TRepairPlan& p) {
         p.SetEntryPoint(0x3200);
         p.ResizeLastSection(0x100, 0x100);
       }},
      {"a cut that cuts nothing (raw size above the section's)",
       [](TRepairPlan& p) {
         p.SetEntryPoint(0x1000);
         p.ResizeLastSection(0x1000, 0x800);
       }},
      {"a virtual size above the section's",
       [](TRepairPlan& p) {
         p.SetEntryPoint(0x1000);
         p.ResizeLastSection(0x1900, 0x100);
       }},
      {"two section changes",
       [](TRepairPlan& p) {
         p.RemoveLastSection(0x1000);
         p.ResizeLastSection(0x100, 0x100);
       }},
      {"a cut into a section's raw data", [](TRepairPlan& p) { p.Truncate(kVirus + 0x10); }},
      {"a cut into the headers", [](TRepairPlan& p) { p.Truncate(0x100); }},
      {"a file made longer", [](TRepairPlan& p) { p.Truncate(kEnd + 0x100); }},
      {"the family's own refusal", [](TRepairPlan& p) { p.Refuse(); }},
  };
  const std::vector<uint8_t> original = Image();
  for (const TCase& c : cases) {
    TCountingStream file;
    file.Load(original);
    TRepairPlan plan(&file);
    ASSERT_EQ(plan.ReadHeaders(), 0);
    ASSERT_TRUE(plan.Write(kText, "\xCC\xCC", 2));
    c.Plan(plan);
    EXPECT_TRUE(plan.IsRefused() || plan.Apply() == RC_CANNOT_CLEAN) << c.What;
    EXPECT_EQ(plan.Apply(), RC_CANNOT_CLEAN) << c.What;
    EXPECT_EQ(file.Writes, 0) << c.What;
    EXPECT_EQ(file.Bytes(), original) << c.What;
  }
}

TEST(RepairPlan, SectionsMustKeepTheirRawDataAndTheImageItsSize) {
  // The last section in the table is not always last in the file: cutting
  // the file where it ends (or begins) would take another section's data.
  TPeBuilder pe;
  pe.AddSection(".text", std::vector<uint8_t>(0x200, 0x90));
  pe.AddSection(".data", std::vector<uint8_t>(0x200, 0x01));
  pe.AddSection(".virus", std::vector<uint8_t>(0x200, 0xEE));
  std::vector<uint8_t> bytes = pe.Build();
  const uint32_t table = 0x80 + 24 + 224;
  // Swap the raw data places of .data and .virus.
  StoreLe32(bytes.data() + table + 40 + 20, pe.SectionRaw[2]);
  StoreLe32(bytes.data() + table + 80 + 20, pe.SectionRaw[1]);
  for (int op = 0; op < 2; ++op) {
    TCountingStream file;
    file.Load(bytes);
    TRepairPlan plan(&file);
    ASSERT_EQ(plan.ReadHeaders(), 0);
    if (op == 0)
      plan.ResizeLastSection(0x100, 0x100);
    else
      plan.RemoveLastSection(0);
    EXPECT_EQ(plan.Apply(), RC_CANNOT_CLEAN) << op;
    EXPECT_EQ(file.Writes, 0) << op;
  }

  // A dropped section below the others in memory would leave SizeOfImage
  // short of them.
  bytes = pe.Build();
  StoreLe32(bytes.data() + table + 80 + 12, 0x800);
  TCountingStream file;
  file.Load(bytes);
  TRepairPlan plan(&file);
  ASSERT_EQ(plan.ReadHeaders(), 0);
  plan.RemoveLastSection(0x1000);
  EXPECT_EQ(plan.Apply(), RC_CANNOT_CLEAN);
  EXPECT_EQ(file.Writes, 0);
}

TEST(RepairPlan, WithoutHeadersOnlyTheFileSizeBounds) {
  // A document: no sections, so only the file's own extent is checked.
  TCountingStream file;
  const std::vector<uint8_t> doc(0x1000, 0x41);
  file.Load(doc);
  TRepairPlan plan(&file);
  EXPECT_TRUE(plan.Zero(0, 0x10));
  EXPECT_TRUE(plan.Zero(0xFF0, 0x10));
  EXPECT_TRUE(plan.Truncate(0x800));
  EXPECT_FALSE(plan.ZeroToSectionEnd(0x10));
  EXPECT_EQ(plan.Apply(), RC_CANNOT_CLEAN);
  EXPECT_EQ(file.Writes, 0);

  TRepairPlan good(&file);
  EXPECT_TRUE(good.Zero(0xFF0, 0x10));
  EXPECT_FALSE(TRepairPlan(&file).Zero(0xFF0, 0x11));
  EXPECT_TRUE(good.Truncate(0xFF8));
  EXPECT_EQ(good.Apply(), 0);
  std::vector<uint8_t> want(doc.begin(), doc.begin() + 0xFF8);
  std::memset(want.data() + 0xFF0, 0, 8);
  EXPECT_EQ(file.Bytes(), want);
}

}  // namespace
