// Section objects and views: data sections over files, page-file sections,
// names, alignment and size rules, the write back of a writable view when
// the section goes, and image sections at a free and a taken base.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "machine/files/file_object.h"
#include "runtime/stream.h"
#include "machine/images/image.h"
#include "machine/memory/section.h"
#include "machine/files/vfs.h"
#include "machine_fixture.h"
#include "support/pe_builder.h"

namespace {

constexpr std::uint32_t kRead = 0x80000000u;
constexpr std::uint32_t kWrite = 0x40000000u;
constexpr std::uint32_t kShareAll = 7;

class SectionTest : public ::testing::Test {
 protected:
  TEmuHandle MakeFile(const char* path, const std::vector<std::uint8_t>& bytes,
                      std::uint32_t access = kRead | kWrite) {
    TEmuHandle h = 0;
    EXPECT_EQ(EmuCreateFile(f.Process, path, kRead | kWrite, kShareAll, EMU_CREATE_ALWAYS, 0, &h, nullptr), 0);
    std::uint32_t n = 0;
    if (!bytes.empty()) {
      EXPECT_EQ(EmuWriteFile(f.Accessor(), h, 0, bytes.data(), 0, std::uint32_t(bytes.size()), &n), 0);
    }
    EmuCloseHandle(f.Process, h);
    TEmuHandle out = 0;
    EXPECT_EQ(EmuCreateFile(f.Process, path, access, kShareAll, EMU_OPEN_EXISTING, 0, &out, nullptr), 0);
    return out;
  }
  TEmuVfsNode* Node(const char* path) {
    TEmuVfsDirectory* d = nullptr;
    TEmuVfsNode* n = nullptr;
    EmuResolveVfsPath(f.Machine, path, &d, &n, nullptr);
    return n;
  }
  TMachineFixture f{true, 512};
};

TEST_F(SectionTest, DataSectionTakesTheFileSizeAndViewsSpanWholePages) {
  TEmuHandle file = MakeFile("C:\\d.bin", std::vector<std::uint8_t>(5000, 0x5A));
  TEmuSectionObject* s = nullptr;
  TEmuHandle h = 0;
  ASSERT_EQ(EmuCreateSection(f.Process, file, EMU_PAGE_READONLY, 0, nullptr, &s, &h), 0);
  EXPECT_EQ(s->Size, 5000u);
  EXPECT_EQ(s->Kind, EMU_SECTION_FILE);
  std::uint64_t base = 0;
  TEmuViewReport r{};
  ASSERT_EQ(EmuMapViewOfSection(f.Process, s, 0, 0, 0, EMU_PAGE_READONLY, &base, &r), 0);
  EXPECT_EQ(r.ViewSize, 0x2000u);
  EXPECT_EQ(r.ViewFlags & EMU_VIEW_WHOLE_SECTION, EMU_VIEW_WHOLE_SECTION);
  EXPECT_EQ(f.Peek(base + 4999, 2), (std::vector<std::uint8_t>{0x5A, 0}));
  // A read-only view cannot be written.
  std::uint8_t b = 1;
  EXPECT_NE(EmuWriteGuestMemory(f.Accessor(), base, 1, &b), CPU_DONE);
  // The file cannot go while the section exists.
  EXPECT_EQ(Node("C:\\d.bin")->SectionCount, 1);
  EXPECT_EQ(EmuUnmapViewAt(f.Process, base + 0x1800, &r), 0);
  EXPECT_EQ(EmuUnmapViewAt(f.Process, base, nullptr), STATUS_NOT_MAPPED_VIEW);
  EmuCloseHandle(f.Process, h);
  EXPECT_EQ(Node("C:\\d.bin")->SectionCount, 0);
  EmuCloseHandle(f.Process, file);
}

TEST_F(SectionTest, CreationRefusals) {
  TEmuHandle rw = MakeFile("C:\\e.bin", std::vector<std::uint8_t>(5000, 1));
  TEmuHandle ro = MakeFile("C:\\r.bin", std::vector<std::uint8_t>(100, 1), kRead);
  TEmuHandle empty = MakeFile("C:\\z.bin", {});
  TEmuSectionObject* s = nullptr;
  TEmuHandle h = 0;
  struct TCase {
    const char* What;
    TEmuHandle File;
    std::uint32_t Attributes;
    std::uint64_t Size;
    NTSTATUS Expect;
  } cases[] = {
      {"two protections", rw, 0x06, 0, STATUS_INVALID_PAGE_PROTECTION},
      {"no protection", rw, 0x1000000, 0, STATUS_INVALID_PAGE_PROTECTION},
      {"grow read-only", rw, EMU_PAGE_READONLY, 10000, STATUS_SECTION_TOO_BIG},
      {"write without write access", ro, EMU_PAGE_READWRITE, 0, STATUS_ACCESS_DENIED},
      {"execute without execute access", ro, EMU_PAGE_EXECUTE_READ, 0, STATUS_ACCESS_DENIED},
      {"empty file", empty, EMU_PAGE_READONLY, 0, STATUS_MAPPED_FILE_SIZE_ZERO},
      {"image without a file", EMU_PAGE_FILE_HANDLE, 0x1000002, 0x1000, STATUS_INVALID_FILE_FOR_SECTION},
      {"page file without size", EMU_PAGE_FILE_HANDLE, EMU_PAGE_READWRITE, 0, STATUS_INVALID_PARAMETER},
      {"page file above 1 GiB", EMU_PAGE_FILE_HANDLE, EMU_PAGE_READWRITE, 0x40000001, STATUS_SECTION_TOO_BIG},
      {"a handle that is no file", 0x7FF0, EMU_PAGE_READONLY, 0, STATUS_INVALID_HANDLE},
      {"image of a non-image", rw, 0x1000002, 0, STATUS_INVALID_IMAGE_NOT_MZ},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(EmuCreateSection(f.Process, c.File, c.Attributes, c.Size, nullptr, &s, &h), c.Expect) << c.What;
    EXPECT_EQ(h, 0u) << c.What;
  }
  // Growing with PAGE_READWRITE grows the file.
  ASSERT_EQ(EmuCreateSection(f.Process, rw, EMU_PAGE_READWRITE, 10000, nullptr, &s, &h), 0);
  EXPECT_EQ(Node("C:\\e.bin")->Size, 10000u);
  EmuCloseHandle(f.Process, h);
  EmuCloseHandle(f.Process, rw);
  EmuCloseHandle(f.Process, ro);
  EmuCloseHandle(f.Process, empty);
}

TEST_F(SectionTest, NamedSectionsOpenTheFirst) {
  TEmuSectionObject* a = nullptr;
  TEmuSectionObject* b = nullptr;
  TEmuHandle ha = 0, hb = 0, hc = 0;
  ASSERT_EQ(EmuCreateSection(f.Process, EMU_PAGE_FILE_HANDLE, EMU_PAGE_READWRITE, 100,
                             "\\BaseNamedObjects\\Shared", &a, &ha), 0);
  EXPECT_EQ(a->Size, 0x1000u);
  EXPECT_EQ(EmuCreateSection(f.Process, EMU_PAGE_FILE_HANDLE, EMU_PAGE_READWRITE, 100, "shared", &b, &hb),
            STATUS_OBJECT_NAME_EXISTS);
  EXPECT_EQ(a, b);
  EXPECT_NE(ha, hb);
  EXPECT_EQ(EmuOpenSection(f.Process, 0x4, "SHARED", &hc), 0);
  EXPECT_EQ(EmuOpenSection(f.Process, 0x20, "shared", &hc), STATUS_ACCESS_DENIED);
  EXPECT_EQ(EmuOpenSection(f.Process, 0x4, "other", &hc), STATUS_OBJECT_NAME_NOT_FOUND);
  // UTF-16 names keep every unit: a name that only shares low bytes is
  // another one, a name that differs by case is the same.
  TEmuSectionObject* w = nullptr;
  TEmuHandle hw = 0;
  ASSERT_EQ(EmuCreateSection(f.Process, EMU_PAGE_FILE_HANDLE, EMU_PAGE_READWRITE, 100, u"Local\\\u0161\u0105", &w,
                             &hw),
            0);
  EXPECT_EQ(EmuOpenSection(f.Process, 0x4, "a\x05", &hc), STATUS_OBJECT_NAME_NOT_FOUND) << "the low bytes";
  EXPECT_EQ(EmuOpenSection(f.Process, 0x4, u"\u0160\u0104", &hc), 0);
  EXPECT_EQ(EmuOpenSection(f.Process, 0x4, std::u16string_view(u"\u0161\u0104\u0000", 3), &hc),
            STATUS_OBJECT_NAME_NOT_FOUND)
      << "a counted name's embedded zero is part of it";
  // Two views of one page-file section share their pages.
  std::uint64_t v1 = 0, v2 = 0;
  ASSERT_EQ(EmuMapViewOfSection(f.Process, a, 0, 0, 0, EMU_PAGE_READWRITE, &v1, nullptr), 0);
  ASSERT_EQ(EmuMapViewOfSection(f.Process, a, 0, 0, EMU_MEM_TOP_DOWN, EMU_PAGE_READWRITE, &v2, nullptr), 0);
  EXPECT_GT(v2, v1);
  f.Poke(v1 + 10, {0xAB});
  EXPECT_EQ(f.PeekLe(v2 + 10, 1), 0xABu);
  EmuCloseHandle(f.Process, ha);
  EmuCloseHandle(f.Process, hb);
  // The views still hold the section.
  EXPECT_EQ(f.PeekLe(v2 + 10, 1), 0xABu);
  EmuUnmapAllViews(f.Process);
  EXPECT_EQ(f.Process->FirstView, nullptr);
}

TEST_F(SectionTest, ViewRulesAlignmentSizeAndProtection) {
  TEmuSectionObject* s = nullptr;
  TEmuHandle h = 0;
  ASSERT_EQ(EmuCreateSection(f.Process, EMU_PAGE_FILE_HANDLE, EMU_PAGE_READONLY, 0x20000, nullptr, &s, &h), 0);
  struct TCase {
    std::uint64_t Base, Offset, Size;
    std::uint32_t Protection;
    NTSTATUS Expect;
  } cases[] = {
      {0x1001000, 0, 0, EMU_PAGE_READONLY, STATUS_MAPPED_ALIGNMENT},
      {0, 0x1000, 0, EMU_PAGE_READONLY, STATUS_MAPPED_ALIGNMENT},
      {0, 0x20000, 0, EMU_PAGE_READONLY, STATUS_INVALID_VIEW_SIZE},
      {0, 0x10000, 0x10001, EMU_PAGE_READONLY, STATUS_INVALID_VIEW_SIZE},
      {0, 0, 0, EMU_PAGE_READWRITE, STATUS_ACCESS_DENIED},
      {0, 0, 0, EMU_PAGE_EXECUTE_READ, STATUS_ACCESS_DENIED},
      {0, 0, 0, 0x3, STATUS_INVALID_PAGE_PROTECTION},
      {0x1000000, 0x10000, 0x10000, EMU_PAGE_READONLY, 0},
      {0x1000000, 0, 0, EMU_PAGE_READONLY, STATUS_CONFLICTING_ADDRESSES},
  };
  for (const TCase& c : cases) {
    std::uint64_t base = c.Base;
    EXPECT_EQ(EmuMapViewOfSection(f.Process, s, c.Offset, c.Size, 0, c.Protection, &base, nullptr), c.Expect)
        << std::hex << c.Base << " " << c.Offset << " " << c.Size;
    if (c.Expect != 0) {
      EXPECT_EQ(base, 0u);
    }
  }
  EmuCloseHandle(f.Process, h);
}

TEST_F(SectionTest, WritableViewWritesTheFileBackAndItsLastCloseReportsIt) {
  TEmuHandle file = MakeFile("C:\\w.bin", std::vector<std::uint8_t>(6000, 0x11));
  TEmuSectionObject* s = nullptr;
  TEmuHandle h = 0;
  ASSERT_EQ(EmuCreateSection(f.Process, file, EMU_PAGE_READWRITE, 0, nullptr, &s, &h), 0);
  std::uint64_t base = 0;
  TEmuViewReport r{};
  ASSERT_EQ(EmuMapViewOfSection(f.Process, s, 0, 0, 0, EMU_PAGE_READWRITE, &base, &r), 0);
  EXPECT_EQ(r.ViewFlags & EMU_VIEW_WRITABLE_FILE, EMU_VIEW_WRITABLE_FILE);
  f.Poke(base + 5000, {0x77, 0x78});
  EmuDiscardMachineEvents(f.Machine);
  EmuCloseHandle(f.Process, h);
  EXPECT_EQ(EmuUnmapViewAt(f.Process, base, nullptr), 0);
  EmuCloseHandle(f.Process, file);
  TEmuMachineEvent e{};
  bool written = false;
  while (EmuTakeMachineEvent(f.Machine, &e)) written |= e.Kind == EMU_EV_FILE_WRITTEN;
  EXPECT_TRUE(written);
  TEmuVfsNode* n = Node("C:\\w.bin");
  ASSERT_NE(n, nullptr);
  std::uint8_t got[3] = {};
  std::uint32_t count = 0;
  n->Content->ReadAt(4999, got, 3, &count, nullptr);
  EXPECT_EQ(got[0], 0x11);
  EXPECT_EQ(got[1], 0x77);
  EXPECT_EQ(got[2], 0x78);
  EXPECT_EQ(n->Size, 6000u);
}

TEST_F(SectionTest, ImageSectionMapsAtItsBaseAndElsewhereWhenTaken) {
  TPeBuilder b;
  b.Machine = 0x8664;
  b.Pe32Plus = true;
  b.Characteristics = 0x0022;
  b.ImageBase = 0x10000000;
  b.AddSection(".text", std::vector<std::uint8_t>(0x300, 0xC3));
  b.AddSection(".data", std::vector<std::uint8_t>{1, 2, 3, 4}, 0x2000, 0xC0000040);
  const std::vector<std::uint8_t> bytes = b.Build();
  TEmuHandle file = MakeFile("C:\\img.exe", bytes, 0x1 | 0x20);
  TEmuSectionObject* s = nullptr;
  TEmuHandle h = 0;
  ASSERT_EQ(EmuCreateSection(f.Process, file, 0x1000000 | EMU_PAGE_EXECUTE_ONLY, 0, nullptr, &s, &h), 0);
  EXPECT_EQ(s->Kind, EMU_SECTION_IMAGE);
  EXPECT_EQ(Node("C:\\img.exe")->ImageSectionCount, 1);
  std::uint64_t first = 0, second = 0;
  ASSERT_EQ(EmuMapViewOfSection(f.Process, s, 0, 0, 0, EMU_PAGE_EXECUTE_ONLY, &first, nullptr), 0);
  EXPECT_EQ(first, 0x10000000u);
  EXPECT_EQ(EmuMapViewOfSection(f.Process, s, 0, 0, 0, EMU_PAGE_EXECUTE_ONLY, &second, nullptr),
            STATUS_IMAGE_NOT_AT_BASE);
  EXPECT_NE(second, 0u);
  EXPECT_EQ(f.PeekLe(first, 2), 0x5A4Du);
  EXPECT_EQ(f.PeekLe(second + b.SectionRva[0], 1), 0xC3u);
  EXPECT_EQ(f.PeekLe(second + b.SectionRva[1], 4), 0x04030201u);
  EXPECT_EQ(f.PeekLe(second + b.SectionRva[1] + 0x1000, 4), 0u);
  // Data pages are copy-on-write: the other view keeps its bytes.
  f.Poke(second + b.SectionRva[1], {9});
  EXPECT_EQ(f.PeekLe(first + b.SectionRva[1], 1), 1u);
  EmuCloseHandle(f.Process, h);
  EmuCloseHandle(f.Process, file);
  EmuUnmapAllViews(f.Process);
  EXPECT_EQ(Node("C:\\img.exe")->ImageSectionCount, 0);
}

}  // namespace
