// Program images: header checks and section descriptions against what
// objdump reports of mingw-built images, mapping at the preferred and at a
// taken base with relocation checked fix-up by fix-up, export directories,
// and the refusals of hostile headers and relocation tables.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "loader_oracle.h"
#include "machine/files/file_object.h"
#include "machine/images/image.h"
#include "machine/memory/section.h"
#include "machine/files/vfs.h"
#include "machine_fixture.h"
#include "runtime/stream.h"
#include "support/pe_builder.h"

namespace {

// Stores the value low byte first, the order PE headers use: 0x8664 at offset 4 becomes 0x64 at 4
// and 0x86 at 5. The vector isn't grown, so both offsets must already lie inside it.
void Put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  b[at] = std::uint8_t(v);
  b[at + 1] = std::uint8_t(v >> 8);
}
void Put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}

// A stream over a copy of some bytes.
struct TBytes {
  // An empty vector is legal here, since the mutation test can cut a file to nothing: the write is
  // skipped and Size is 0, so the parser sees a stream without bytes.
  explicit TBytes(const std::vector<std::uint8_t>& bytes) {
    std::uint32_t n = 0;
    if (!bytes.empty()) Stream.WriteAt(0, bytes.data(), std::uint32_t(bytes.size()), &n, nullptr);
    Size = bytes.size();
  }
  // The description handed back belongs to the caller, who releases it with EmuFreeImageInfo.
  NTSTATUS Parse(TEmuImageFileInfo** info) { return EmuParseImage(&Stream, Size, info); }
  TykBasMemoryStream Stream;
  std::uint64_t Size;
};

// Runs the two checks in the order the code needs: the layout check reads the description that
// parsing made, so it runs only after status 0. The result is the status of the first step that
// fails, and the description is released on both paths.
NTSTATUS ParseAndCheck(const std::vector<std::uint8_t>& bytes) {
  TBytes s(bytes);
  TEmuImageFileInfo* info = nullptr;
  NTSTATUS st = s.Parse(&info);
  if (st == 0) st = EmuCheckSectionLayout(info);
  EmuFreeImageInfo(info);
  return st;
}

class LoaderImage : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // Skipping in SetUp also skips the test body, so no test runs with `f` still null.
    if (!Oracle.Load(GetParam())) GTEST_SKIP() << "mingw-built image missing: " << GetParam();
    // The bitness comes from the image's name, "loader_dll_x86_64" against "loader_dll_i686", and
    // has to be known before the machine is made for it.
    is64 = std::string(GetParam()).find("x86_64") != std::string::npos;
    f = std::make_unique<TMachineFixture>(is64, 1024);
  }
  // Writes the image into the machine's file system and makes an image
  // section of it.
  TEmuSectionObject* ImageSection(const char* path) {
    TEmuHandle h = 0;
    EXPECT_EQ(EmuCreateFile(f->Process, path, 0xC0000000u, 7, EMU_CREATE_ALWAYS, 0, &h, nullptr), 0);
    std::uint32_t n = 0;
    EXPECT_EQ(EmuWriteFile(f->Accessor(), h, 0, Oracle.Bytes.data(), 0, std::uint32_t(Oracle.Bytes.size()), &n), 0);
    EmuCloseHandle(f->Process, h);
    // The file is opened a second time, now as an existing file and with other access than the one
    // used for writing; the section is made from this handle.
    EXPECT_EQ(EmuCreateFile(f->Process, path, 0x21, 7, EMU_OPEN_EXISTING, 0, &h, nullptr), 0);
    TEmuSectionObject* s = nullptr;
    TEmuHandle sh = 0;
    EXPECT_EQ(EmuCreateSection(f->Process, h, 0x1000000 | EMU_PAGE_EXECUTE_ONLY, 0, nullptr, &s, &sh), 0);
    EmuCloseHandle(f->Process, h);
    // The caller gets the section object itself, so the handle is kept here for the test to close
    // once it is done with its views.
    SectionHandle = sh;
    return s;
  }
  TLoaderOracle Oracle;
  bool is64 = false;
  std::unique_ptr<TMachineFixture> f;
  TEmuHandle SectionHandle = 0;
};

TEST_P(LoaderImage, HeadersAndSectionsMatchObjdump) {
  TBytes s(Oracle.Bytes);
  TEmuImageFileInfo* info = nullptr;
  ASSERT_EQ(s.Parse(&info), 0);
  EXPECT_EQ(EmuCheckSectionLayout(info), 0);
  EXPECT_EQ(info->ImageBase, Oracle.ImageBase);
  EXPECT_EQ(info->ImageSize, Oracle.SizeOfImage);
  EXPECT_EQ(info->EntryRva, Oracle.EntryRva);
  EXPECT_EQ(info->HeaderSize, Oracle.SizeOfHeaders);
  EXPECT_EQ(info->Machine, is64 ? 0x8664 : 0x14C);
  ASSERT_EQ(info->SectionCount, Oracle.Sections.size());
  for (std::size_t i = 0; i < Oracle.Sections.size(); ++i) {
    // Entry 0 of the table stands before the file's own sections and isn't part of SectionCount,
    // so objdump's section i is found at i + 1.
    const TEmuImageSection& sec = info->Sections[i + 1];
    EXPECT_EQ(sec.VirtualAddress, Oracle.Sections[i].Rva) << Oracle.Sections[i].Name;
    // A section with no bytes in the file, such as .bss, has no offset to compare.
    if (Oracle.Sections[i].FileOffset) {
      // The raw offset is expected rounded down to a multiple of 512: an offset of 0x410 in the
      // header would be described as 0x400.
      EXPECT_EQ(sec.RawOffset, Oracle.Sections[i].FileOffset & ~0x1FFu);
    }
    EXPECT_LE(sec.FileEnd, Oracle.Bytes.size());
  }
  std::uint8_t headers[EMU_PE_HEADER_COPY];
  EXPECT_EQ(EmuReadPeHeaders(&s.Stream, headers), 0);
  EmuFreeImageInfo(info);
}

TEST_P(LoaderImage, MapsAtItsBaseAndRelocatesEveryFixupWhenTheBaseIsTaken) {
  TEmuSectionObject* s = ImageSection("C:\\img.bin");
  ASSERT_NE(s, nullptr);
  std::uint64_t at = 0, moved = 0;
  ASSERT_EQ(EmuMapViewOfSection(f->Process, s, 0, 0, 0, EMU_PAGE_EXECUTE_ONLY, &at, nullptr), 0);
  EXPECT_EQ(at, Oracle.ImageBase);
  // Section bytes as the file holds them.
  for (const auto& sec : Oracle.Sections) {
    if (!sec.FileOffset) continue;
    const std::size_t n = std::min<std::size_t>(sec.Size, 256);
    // Reads through the mapped view, so this covers the path from file to section to guest memory
    // and not only the parsed numbers. At most 256 bytes of each section are compared.
    EXPECT_EQ(f->Peek(at + sec.Rva, n),
              std::vector<std::uint8_t>(Oracle.Bytes.begin() + sec.FileOffset, Oracle.Bytes.begin() + sec.FileOffset + n))
        << sec.Name;
  }
  // The first view still occupies the preferred base, so mapping the same section again has to
  // pick another place. The status reports that, and the view exists even though the result isn't
  // 0.
  ASSERT_EQ(EmuMapViewOfSection(f->Process, s, 0, 0, EMU_MEM_TOP_DOWN, EMU_PAGE_EXECUTE_ONLY, &moved, nullptr),
            STATUS_IMAGE_NOT_AT_BASE);
  ASSERT_EQ(EmuRelocateImage(f->Accessor(), moved), 0);
  // Without any fix-up the loop below would pass without checking anything.
  ASSERT_FALSE(Oracle.Relocs.empty());
  // Unsigned arithmetic: if the second view lies below the first, the difference wraps, and adding
  // it still gives the right sum. From 0x10000000 to 0x0F000000, a stored 0x10001000 becomes
  // 0x0F001000.
  const std::uint64_t delta = moved - at;
  for (const auto& r : Oracle.Relocs) {
    // The view at the preferred base serves as the original. This works only while relocating the
    // other view leaves this one unchanged; if the views shared the written pages, both reads
    // would give the same value and the comparison would fail.
    const std::uint64_t before = f->PeekLe(at + r.Rva, r.Width);
    const std::uint64_t after = f->PeekLe(moved + r.Rva, r.Width);
    const std::uint64_t mask = r.Width == 8 ? ~0ULL : 0xFFFFFFFFULL;
    ASSERT_EQ(after, (before + delta) & mask) << std::hex << r.Rva;
  }
  // The view at the base was never touched by the relocation.
  EXPECT_EQ(EmuRelocateImage(f->Accessor(), at), 0);
  EmuCloseHandle(f->Process, SectionHandle);
}

// Collects what the export walk reports. Names are copied during the callback, so the comparison
// afterwards doesn't depend on how long the entry's name pointer stays valid.
struct TSeen {
  std::vector<TEmuExportEntry> Entries;
  std::vector<std::string> Names;
};

TEST_P(LoaderImage, ExportDirectoryMatchesObjdump) {
  if (Oracle.Exports.empty()) GTEST_SKIP() << "no exports";
  TEmuSectionObject* s = ImageSection("C:\\exp.dll");
  ASSERT_NE(s, nullptr);
  std::uint64_t at = 0;
  ASSERT_EQ(EmuMapViewOfSection(f->Process, s, 0, 0, 0, EMU_PAGE_EXECUTE_ONLY, &at, nullptr), 0);
  TSeen seen;
  // Directory 0 of a PE image is the export directory; its address and size are passed on as the
  // headers state them.
  const auto& dir = s->ImageFile->Directories[0];
  ASSERT_EQ(EmuWalkExportDirectory(
                f->Accessor(), at, s->ImageFile->ImageSize, dir.Rva, dir.Size,
                [](void* c, const TEmuExportEntry* e) {
                  auto* seen = static_cast<TSeen*>(c);
                  seen->Entries.push_back(*e);
                  // An export known only by its ordinal has a null name, which is stored as an
                  // empty string to keep Names and Entries at the same index.
                  seen->Names.push_back(e->Name ? e->Name : "");
                  return true;
                },
                &seen),
            0);
  // Stops the test on a different count, because the loop indexes both lists with the same i.
  ASSERT_EQ(seen.Entries.size(), Oracle.Exports.size());
  for (std::size_t i = 0; i < seen.Entries.size(); ++i) {
    const auto& want = Oracle.Exports[i];
    EXPECT_EQ(seen.Entries[i].Ordinal, want.Ordinal);
    EXPECT_EQ(seen.Entries[i].Rva, want.Rva);
    EXPECT_EQ(seen.Entries[i].Forwarder, want.Forwarder);
    EXPECT_EQ(seen.Names[i], want.Name) << want.Ordinal;
    // For a forwarder the address leads to text inside the image naming the real target, not to
    // code, so it is read as a narrow string from the mapped view.
    if (want.Forwarder) {
      char text[64] = {};
      std::uint32_t n = 0;
      EmuReadGuestString(f->Accessor(), EMU_STR_NARROW, at + want.Rva, sizeof text, text, &n);
      EXPECT_EQ(std::string(text), want.ForwardTo);
    }
  }
  EmuCloseHandle(f->Process, SectionHandle);
}

TEST_P(LoaderImage, MutatedCopiesAreRefusedOrMappedNeverOverread) {
  // A fixed seed gives the same mutations on every run, so a failing round can be repeated.
  std::mt19937 rng(0x1234);
  for (int round = 0; round < 60; ++round) {
    std::vector<std::uint8_t> bytes = Oracle.Bytes;
    // Between 1 and 8 bytes are overwritten. A new byte may equal the old one or land where
    // nothing is checked, so an accepted image is as valid an outcome as a refused one.
    const int flips = 1 + int(rng() % 8);
    for (int i = 0; i < flips; ++i) {
      // Mostly the headers, where the checks are.
      const std::size_t limit = (rng() & 3) ? std::min<std::size_t>(bytes.size(), 0x400) : bytes.size();
      bytes[rng() % limit] = std::uint8_t(rng());
    }
    // About one round in five also cuts the file, to a length from 0 up to one byte less than
    // before.
    if (rng() % 5 == 0) bytes.resize(rng() % bytes.size());
    TBytes s(bytes);
    TEmuImageFileInfo* info = nullptr;
    // The description is examined only if both steps accept the image. The bounds checked below
    // are what keeps later page reads inside the file.
    if (s.Parse(&info) == 0 && EmuCheckSectionLayout(info) == 0) {
      EXPECT_LE(info->SectionCount, EMU_MAX_IMAGE_SECTIONS);
      // The loop runs up to and including SectionCount because entry 0 comes on top of the counted
      // sections.
      for (std::uint32_t i = 0; i <= info->SectionCount; ++i) EXPECT_LE(info->Sections[i].FileEnd, bytes.size());
    }
    EmuFreeImageInfo(info);
  }
}

INSTANTIATE_TEST_SUITE_P(Mingw, LoaderImage,
                         ::testing::Values("loader_dll_x86_64", "loader_dll_i686", "loader_exe_x86_64",
                                           "loader_exe_i686"));

// ---------------------------------------------------------------------------
// Hostile headers, built from a small valid image.

struct THeaderCase {
  const char* What;
  // A plain function pointer, so the lambdas can't capture the test's locals; they get the offset
  // of the PE signature as a parameter or spell it out as 0x80.
  void (*Mutate)(std::vector<std::uint8_t>& b, std::size_t nt);
  NTSTATUS Expect;
};

// The second section has 0x10 bytes in the file but 0x1800 in memory. With .text at 0x1000 it
// begins at 0x2000. The optional argument receives a copy of the builder as it was before
// building.
std::vector<std::uint8_t> SmallImage(TPeBuilder* builder = nullptr) {
  TPeBuilder b;
  b.AddSection(".text", std::vector<std::uint8_t>(0x200, 0x90));
  b.AddSection(".data", std::vector<std::uint8_t>(0x10, 1), 0x1800, 0xC0000040);
  if (builder) *builder = b;
  return b.Build();
}

TEST(ImageHeaders, HostileFieldsAreRefusedWithAStatus) {
  const std::size_t nt = 0x80, opt = nt + 24;
  // Offsets count from the PE signature: 24 bytes to the optional header, 224 more to the section
  // table, 40 per entry. The second section's address is thus at 0x80 + 24 + 224 + 40 + 12 = 0x1AC
  // and its size at 0x1A8. In the overflow case 0x2000 + 0xFFFFF000 wraps to 0x1000 in 32 bits,
  // which would look like a section well inside the image.
  const THeaderCase cases[] = {
      {"valid", [](std::vector<std::uint8_t>&, std::size_t) {}, 0},
      {"no MZ", [](std::vector<std::uint8_t>& b, std::size_t) { b[0] = 'X'; }, STATUS_INVALID_IMAGE_NOT_MZ},
      {"no PE", [](std::vector<std::uint8_t>& b, std::size_t n) { b[n] = 'X'; }, STATUS_INVALID_IMAGE_FORMAT},
      {"e_lfanew past the file", [](std::vector<std::uint8_t>& b, std::size_t) { Put32(b, 0x3C, 0xFFFFFFF0u); },
       STATUS_INVALID_IMAGE_FORMAT},
      {"machine and magic differ", [](std::vector<std::uint8_t>& b, std::size_t n) { Put16(b, n + 4, 0x8664); },
       STATUS_INVALID_IMAGE_FORMAT},
      {"97 sections", [](std::vector<std::uint8_t>& b, std::size_t n) { Put16(b, n + 6, 97); }, STATUS_INVALID_IMAGE_FORMAT},
      {"image size 0", [](std::vector<std::uint8_t>& b, std::size_t) { Put32(b, 0x80 + 24 + 56, 0); }, STATUS_INVALID_IMAGE_FORMAT},
      {"image size negative", [](std::vector<std::uint8_t>& b, std::size_t) { Put32(b, 0x80 + 24 + 56, 0x80000000u); },
       STATUS_INVALID_IMAGE_FORMAT},
      {"header size 0", [](std::vector<std::uint8_t>& b, std::size_t) { Put32(b, 0x80 + 24 + 60, 0); }, STATUS_INVALID_IMAGE_FORMAT},
      {"header size above image", [](std::vector<std::uint8_t>& b, std::size_t) { Put32(b, 0x80 + 24 + 60, 0x100000); },
       STATUS_INVALID_IMAGE_FORMAT},
      {"section alignment 0x1800", [](std::vector<std::uint8_t>& b, std::size_t) { Put32(b, 0x80 + 24 + 32, 0x1800); },
       STATUS_INVALID_IMAGE_FORMAT},
      {"file alignment 0x100", [](std::vector<std::uint8_t>& b, std::size_t) { Put32(b, 0x80 + 24 + 36, 0x100); },
       STATUS_INVALID_IMAGE_FORMAT},
      {"file alignment above section alignment", [](std::vector<std::uint8_t>& b, std::size_t) { Put32(b, 0x80 + 24 + 36, 0x2000); },
       STATUS_INVALID_IMAGE_FORMAT},
      {"file alignment 0x1000", [](std::vector<std::uint8_t>& b, std::size_t) { Put32(b, 0x80 + 24 + 36, 0x1000); }, 0},
      {"section table past the file",
       [](std::vector<std::uint8_t>& b, std::size_t n) { Put16(b, n + 20, 0xFFF0); }, STATUS_INVALID_IMAGE_FORMAT},
      {"gap between sections",
       [](std::vector<std::uint8_t>& b, std::size_t n) { Put32(b, n + 24 + 224 + 40 + 12, 0x5000); },
       STATUS_INVALID_IMAGE_FORMAT},
      {"section past the image",
       [](std::vector<std::uint8_t>& b, std::size_t n) { Put32(b, n + 24 + 224 + 40 + 8, 0x100000); },
       STATUS_INVALID_IMAGE_FORMAT},
      {"section overflowing 32 bits",
       [](std::vector<std::uint8_t>& b, std::size_t n) { Put32(b, n + 24 + 224 + 40 + 8, 0xFFFFF000u); },
       STATUS_INVALID_IMAGE_FORMAT},
  };
  (void)opt;
  for (const THeaderCase& c : cases) {
    // Each case starts from a new image, so exactly one field differs from the valid one.
    std::vector<std::uint8_t> b = SmallImage();
    c.Mutate(b, nt);
    EXPECT_EQ(ParseAndCheck(b), c.Expect) << c.What;
  }
  // A short file or one cut inside its headers.
  EXPECT_EQ(ParseAndCheck({'M', 'Z'}), STATUS_INVALID_IMAGE_NOT_MZ);
  std::vector<std::uint8_t> cut = SmallImage();
  // The cut falls 16 bytes after the PE signature's start at 0x80, inside the 20-byte file header
  // that follows the 4-byte signature.
  cut.resize(0x90);
  EXPECT_EQ(ParseAndCheck(cut), STATUS_INVALID_IMAGE_FORMAT);
}

TEST(ImageHeaders, SectionCountLimitAndUnalignedHeaderOffset) {
  // 96 sections of one page each are accepted.
  TPeBuilder b;
  b.FileAlignment = 0x200;
  // The largest count accepted; the case table above refuses 97. The 96 table entries take 3,840
  // bytes after the first 376, so the headers reach 4,216 bytes and don't fit in a single page.
  for (int i = 0; i < 96; ++i) b.AddSection(".s" + std::to_string(i), std::vector<std::uint8_t>(16, std::uint8_t(i)));
  EXPECT_EQ(ParseAndCheck(b.Build()), 0);
  // Headers at an offset that is not a multiple of 8 are read on their own.
  TPeBuilder u;
  u.Lfanew = 0x84;
  u.AddSection(".text", std::vector<std::uint8_t>(0x20, 0x90));
  EXPECT_EQ(ParseAndCheck(u.Build()), 0);
}

TEST(ImageHeaders, ImagePagesNeverReadPastTheSectionInTheFile) {
  // The section begins at file offset 0x200 but its bytes end at 0x900, so only 0x700 of them
  // exist, although the file itself goes on to 0x2000.
  TEmuImageSection sec{0x1000, 0x3000, 0x200, 0x1000, 0x40000000, 0x900};
  std::vector<std::uint8_t> bytes(0x2000);
  // The pattern puts 1 at offset 0x900, so reading one byte too many would show up as a 1 where a
  // zero is expected.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t(i * 7 + 1);
  TBytes s(bytes);
  // Filled with 0xEE so that the zeros expected later must have been written by the read, not left
  // over from the buffer.
  std::vector<std::uint8_t> page(4096, 0xEE);
  ASSERT_EQ(EmuReadImagePage(&s.Stream, &sec, 0x1000, page.data()), 0);
  EXPECT_EQ(page[0], bytes[0x200]);
  EXPECT_EQ(page[0x6FF], bytes[0x8FF]);
  EXPECT_EQ(page[0x700], 0);  // the file's bytes end at 0x900
  // The second page would begin at file offset 0x1200, past the section's end at 0x900, so the
  // read succeeds and gives only zeros.
  ASSERT_EQ(EmuReadImagePage(&s.Stream, &sec, 0x2000, page.data()), 0);
  EXPECT_EQ(page, std::vector<std::uint8_t>(4096, 0));
}

// ---------------------------------------------------------------------------
// Relocation tables.

class Relocation : public ::testing::Test {
 protected:
  // Maps a small 32-bit image with `relocs` as its .reloc contents at a
  // base other than its own; returns that base.
  std::uint64_t MapElsewhere(const std::vector<std::uint8_t>& relocs, std::uint16_t characteristics = 0x0102,
                             bool withDirectory = true) {
    TPeBuilder b;
    b.Characteristics = characteristics;
    std::vector<std::uint8_t> data(0x20, 0);
    // The one value the fix-ups aim at: the address of .data itself when the image lies at its
    // preferred base 0x400000.
    Put32(data, 0, 0x401000);
    b.AddSection(".data", data, 0x1000, 0xC0000040);
    std::vector<std::uint8_t> r = relocs;
    // An empty table still gets a section of eight zero bytes, while the directory entry, if
    // present, keeps the true size of 0.
    if (r.empty()) r.resize(8, 0);
    b.AddSection(".reloc", r, 0, 0x42000040);
    // Directory 5 is the base relocation table. It lies at 0x2000 because .data fills the page at
    // 0x1000.
    if (withDirectory) b.Directories.push_back({5, 0x2000, std::uint32_t(relocs.size())});
    Bytes = b.Build();
    TEmuHandle h = 0;
    EmuCreateFile(f.Process, "C:\\r.exe", 0xC0000000u, 7, EMU_CREATE_ALWAYS, 0, &h, nullptr);
    std::uint32_t n = 0;
    EmuWriteFile(f.Accessor(), h, 0, Bytes.data(), 0, std::uint32_t(Bytes.size()), &n);
    EmuCloseHandle(f.Process, h);
    EmuCreateFile(f.Process, "C:\\r.exe", 0x21, 7, EMU_OPEN_EXISTING, 0, &h, nullptr);
    TEmuSectionObject* s = nullptr;
    TEmuHandle sh = 0;
    EXPECT_EQ(EmuCreateSection(f.Process, h, 0x1000000 | EMU_PAGE_EXECUTE_ONLY, 0, nullptr, &s, &sh), 0);
    EmuCloseHandle(f.Process, h);
    // Asks for a base other than the image's own. The tests' expected values count on it: a
    // relocated pointer becomes 0x401000 + (0x2000000 - 0x400000) = 0x2001000.
    std::uint64_t base = 0x2000000;
    EXPECT_EQ(EmuMapViewOfSection(f.Process, s, 0, 0, 0, EMU_PAGE_EXECUTE_ONLY, &base, nullptr),
              STATUS_IMAGE_NOT_AT_BASE);
    // The view outlives both handles; the tests go on reading and relocating it through the
    // returned base.
    EmuCloseHandle(f.Process, sh);
    return base;
  }
  // Builds one relocation block: page address, block size, then 16-bit entries with the type in
  // the top four bits and the offset within the page in the lower twelve. The size is written as
  // given, not computed, so a case can state a false one; the honest size is 8 plus 2 per entry.
  static std::vector<std::uint8_t> Block(std::uint32_t page, std::uint32_t size, std::vector<std::uint16_t> entries) {
    std::vector<std::uint8_t> out(8);
    Put32(out, 0, page);
    Put32(out, 4, size);
    for (std::uint16_t e : entries) {
      out.push_back(std::uint8_t(e));
      out.push_back(std::uint8_t(e >> 8));
    }
    return out;
  }
  TMachineFixture f{false, 256};
  std::vector<std::uint8_t> Bytes;
};

TEST_F(Relocation, BlocksApplyAndHostileBlocksFail) {
  // A refused table must also leave the pointer at 0x401000. Size 7 is less than the block's own
  // 8-byte header, and size 2,058 claims 1,025 entries in a table of 10 bytes.
  struct TCase {
    const char* What;
    std::vector<std::uint8_t> Table;
    NTSTATUS Expect;
    std::uint32_t Value;  // at .data + 0 afterwards
  } cases[] = {
      {"one HIGHLOW", Block(0x1000, 12, {0x3000, 0}), 0, 0x2001000},
      {"padding entry only", Block(0x1000, 10, {0x0000}), 0, 0x401000},
      {"block size 2,058", Block(0x1000, 2058, {0x3000}), STATUS_UNSUCCESSFUL, 0x401000},
      {"block size 7", Block(0x1000, 7, {}), STATUS_UNSUCCESSFUL, 0x401000},
      {"unknown type", Block(0x1000, 10, {0x5000}), STATUS_UNSUCCESSFUL, 0x401000},
      {"fix-up outside the image", Block(0x7FFFF000, 10, {0x3000}), STATUS_UNSUCCESSFUL, 0x401000},
  };
  for (const TCase& c : cases) {
    TMachineFixture fresh(false, 256);
    // Each case maps the same path at the same base, so it needs a machine of its own.
    // MapElsewhere works on `f`, hence the swap; swapping back afterwards lets each fixture
    // destroy the machine it created. The checks between don't leave the loop early, so the second
    // swap is reached.
    std::swap(f.Machine, fresh.Machine);
    std::swap(f.Process, fresh.Process);
    const std::uint64_t base = MapElsewhere(c.Table);
    EXPECT_EQ(EmuRelocateImage(f.Accessor(), base), c.Expect) << c.What;
    EXPECT_EQ(f.PeekLe(base + 0x1000, 4), c.Value) << c.What;
    std::swap(f.Machine, fresh.Machine);
    std::swap(f.Process, fresh.Process);
  }
}

TEST_F(Relocation, StrippedImagesAreRefusedAndOthersLeftAlone) {
  // The two images differ only in the lowest bit of the characteristics, which says that
  // relocations were stripped. With it set the move fails; with it clear, a missing table counts
  // as nothing to fix and the pointer stays as it was.
  EXPECT_EQ(EmuRelocateImage(f.Accessor(), MapElsewhere({}, 0x0103, false)), STATUS_UNSUCCESSFUL);
  TMachineFixture other(false, 256);
  std::swap(f.Machine, other.Machine);
  std::swap(f.Process, other.Process);
  const std::uint64_t base = MapElsewhere({}, 0x0102, false);
  EXPECT_EQ(EmuRelocateImage(f.Accessor(), base), 0);
  EXPECT_EQ(f.PeekLe(base + 0x1000, 4), 0x401000u);
  std::swap(f.Machine, other.Machine);
  std::swap(f.Process, other.Process);
}

}  // namespace
