/*
 * Builds small PE images and other byte strings in memory, feeds them to the file-kind detection,
 * header reading, address lookup and last-section repair code, and checks the results against
 * fields worked out by hand. The stream passed in stands for the file on disk: the repair helpers
 * change it in place, so the repair tests read its headers a second time to see what was really
 * written. Many tests patch raw offsets and rely on one layout of the built images: PE signature
 * at 0x80, optional header at 0x98, section table 224 bytes after that, 40 bytes a section. The
 * last test compares the parser with objdump on images that real cross compilers produce.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/le_bytes.h"
#include "remover/framework/remover.h"
#include "runtime/stream.h"
#include "support/pe_builder.h"

namespace {

// Emptying the stream first matters because tests reuse one stream: without it a shorter image
// would keep the tail of the longer one before it. An empty vector just leaves the stream at size
// 0. The ASSERT ends only this helper, not the test that called it.
void Load(TykBasMemoryStream& stream, const std::vector<uint8_t>& bytes) {
  stream.SetSize(0);
  if (!bytes.empty()) {
    ASSERT_EQ(stream.WriteAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr, nullptr), 0);
  }
}

// Keeps the return code apart from the kind, because a file of no known kind is still a success:
// rc is 0 and kind is FK_OTHER.
struct Detected {
  TResultCode rc;
  uint32_t kind;
};

// The remover is given the address of the caller's stream, so the stream must live as long as the
// remover's file is used. FileKind is cleared first so that a kind left by an earlier call cannot
// pass for this one's result.
Detected Detect(TRemoverEx& remover, TykBasMemoryStream& stream, const std::vector<uint8_t>& bytes) {
  Load(stream, bytes);
  remover.File = &stream;
  remover.FileKind = 0;
  TResultCode rc = remover.DetectFileKind();
  return {rc, remover.FileKind};
}

std::vector<uint8_t> Text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A PE32 image with the native subsystem (1) and a relocation directory (entry 5) that points at
// .reloc, which lands at 0x2000 behind the one-page .text. Everything but the imported DLL name is
// fixed, so two calls with different names show that the import alone decides between a driver and
// a plain executable.
std::vector<uint8_t> Driver(const char* importDll) {
  TPeBuilder pe;
  pe.Subsystem = 1;
  pe.ImportDll = importDll;
  pe.AddSection(".text", std::vector<uint8_t>(0x200, 0xCC));
  pe.AddSection(".reloc", std::vector<uint8_t>(0x10, 0));
  pe.Directories.push_back({5, 0x2000, 0x10});
  return pe.Build();
}

TEST(FileKinds, DetectedFromTheFirstBytesAndHeaders) {
  TPeBuilder amd64;
  amd64.Machine = 0x8664;
  amd64.Pe32Plus = true;
  amd64.ImageBase = 0x140000000ull;
  amd64.AddSection(".text", std::vector<uint8_t>(0x200, 0x90));

  // An MZ signature in a file of 200 bytes with zeros behind it: the two letters alone must not
  // make it an executable.
  std::vector<uint8_t> tinyMz = Text("MZ");
  tinyMz.resize(200, 0);
  std::vector<uint8_t> html = Text("<html><body>x</body></html>");
  std::vector<uint8_t> doc = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  // Zeros follow the eight signature bytes, so the kind can come from nothing but the signature.
  doc.resize(1024);

  // The HTML rows pin how much room a marker needs. "<html>" with three bytes behind it (9 in all)
  // counts, with one byte behind it (7 in all) it does not, and the same holds further in: at
  // offset 7 of 16 bytes it is found, at offset 8 of 15 it is not. Case does not matter, and a '<'
  // that starts no marker must not end the search.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t kind;
  } cases[] = {
      {"exe", BuildSimpleExe(), FK_PE_EXE},
      {"dll", BuildSimpleExe(0x2102), FK_PE_DLL},
      {"driver", Driver("NTOSKRNL.EXE"), FK_PE_DRIVER},
      {"native, other import", Driver("hal.dll"), FK_PE_EXE},
      {"amd64", amd64.Build(), FK_OTHER},
      {"200-byte MZ", tinyMz, FK_OTHER},
      {"html", html, FK_HTML},
      {"html 9 bytes", Text("<html>   "), FK_HTML},
      {"html 7 bytes", Text("<html> "), FK_OTHER},
      {"doctype", Text("  <!DOCTYPE x>"), FK_HTML},
      {"comment", Text("xx<!-- x -->"), FK_HTML},
      {"lowercase doctype", Text("<!doctype html>"), FK_HTML},
      {"not a marker", Text("<htx>........"), FK_OTHER},
      {"a marker after other '<'", Text("a<b <<<!-- x -->"), FK_HTML},
      {"a marker without room behind it", Text("........<html> "), FK_OTHER},
      {"a marker just within", Text(".......<html>   "), FK_HTML},
      {"compound document", doc, FK_COMPOUND_DOCUMENT},
      {"empty", {}, FK_OTHER},
      {"text", Text("hello world, plain text"), FK_OTHER},
  };
  // A new remover and stream for each row, so no row can pass on what the row before it left
  // behind.
  for (const Case& c : cases) {
    TRemoverEx remover;
    TykBasMemoryStream stream;
    Detected d = Detect(remover, stream, c.bytes);
    EXPECT_EQ(d.rc, 0) << c.name;
    EXPECT_EQ(d.kind, c.kind) << c.name;
    EXPECT_EQ(remover.FileSize, c.bytes.size()) << c.name;
  }
}

// A 64-bit image is reported as FK_OTHER, yet its headers must still be parsed with the PE32+
// field offsets; the kind and the parsed view are separate results.
TEST(FileKinds, Pe32PlusHeadersAreReadWithTheirOwnLayout) {
  TPeBuilder pe;
  pe.Machine = 0x8664;
  pe.Pe32Plus = true;
  pe.ImageBase = 0x140000000ull;
  pe.AddSection(".text", std::vector<uint8_t>(0x200, 0x90));
  pe.AddSection(".data", std::vector<uint8_t>(0x200, 0x01));
  pe.SetEntry(0x1010);
  pe.Directories.push_back({2, 0x2000, 0x40});
  TRemoverEx remover;
  TykBasMemoryStream stream;
  ASSERT_EQ(Detect(remover, stream, pe.Build()).kind, FK_OTHER);
  ASSERT_TRUE(remover.OptionalHeader);
  EXPECT_TRUE(remover.OptionalHeader->IsPe32Plus());
  EXPECT_EQ(remover.OptionalHeader->ImageBase, 0x140000000ull);
  EXPECT_EQ(remover.OptionalHeader->NumberOfRvaAndSizes, 16u);
  EXPECT_EQ(remover.OptionalHeader->DataDirectory[2].VirtualAddress, 0x2000u);
  EXPECT_EQ(remover.OptionalHeader->DataDirectory[2].Size, 0x40u);
  // The remover's own addresses hold 32 bits: 0x140000000 is cut to 0x40000000, and the entry is
  // that plus 0x1010. The full base stays in OptionalHeader. ImageSize is one page of headers and
  // one for each of the two sections, 0x3000.
  EXPECT_EQ(remover.ImageBase, 0x40000000u);
  EXPECT_EQ(remover.EntryPoint, 0x40001010u);
  EXPECT_EQ(remover.ImageSize, 0x3000u);
  EXPECT_EQ(remover.EntryFileOffset, pe.SectionRaw[0] + 0x10);
}

// A damaged header is no error: detection returns 0 with kind FK_OTHER and leaves neither an
// optional header nor a section table, so later code cannot work on a half-read view.
TEST(FileKinds, BrokenHeadersGiveOtherNeverACrash) {
  std::vector<std::pair<const char*, std::vector<uint8_t>>> cases;
  std::vector<uint8_t> good = BuildSimpleExe();
  // Each edit gets its own copy of the good image, so every case has exactly one defect.
  auto with = [&](const char* name, auto edit) {
    std::vector<uint8_t> b = good;
    edit(b);
    cases.push_back({name, b});
  };
  // Offset 60 holds e_lfanew. 0x80000000 is negative as a signed 32-bit number and must not be
  // used as a position.
  with("e_lfanew negative", [](auto& b) { StoreLe32(b.data() + 60, 0x80000000u); });
  // Positive, but adding the 24 bytes of signature and file header gives 0x80000008, which no
  // longer fits a signed 32-bit number.
  with("e_lfanew past the end", [](auto& b) { StoreLe32(b.data() + 60, 0x7FFFFFF0u); });
  // Ten bytes are left at that position: enough for the 4-byte signature, too few for the 20-byte
  // file header behind it.
  with("e_lfanew at the last bytes", [](auto& b) { StoreLe32(b.data() + 60, static_cast<uint32_t>(b.size() - 10)); });
  with("machine ARM", [](auto& b) { StoreLe16(b.data() + 0x84, 0x1C0); });
  // The magic is neither 0x10B (PE32) nor 0x20B (PE32+), so there is no layout to read the rest
  // with.
  with("bad magic", [](auto& b) { StoreLe16(b.data() + 0x98, 0x107); });
  with("65535 sections", [](auto& b) { StoreLe16(b.data() + 0x86, 0xFFFF); });
  // This is SizeOfOptionalHeader. The section table starts behind the optional header, so 0xFFFF
  // moves it to 0x98 + 0xFFFF = 0x10097.
  with("table past the end", [](auto& b) { StoreLe16(b.data() + 0x94, 0xFFFF); });
  // The last resize decides the length: 252 bytes, which ends the file 100 bytes into the 224-byte
  // optional header.
  with("cut in the optional header", [](auto& b) { b.resize(0x80 + 24 + 100); b.resize(std::max<size_t>(b.size(), 320)); b.resize(0x80 + 24 + 100); });
  // Leaves 426 bytes, 50 of them in the section table: one whole 40-byte header and 10 bytes more.
  with("cut in the section table", [](auto& b) { b.resize(0x80 + 24 + 224 + 50); });
  for (auto& [name, bytes] : cases) {
    TRemoverEx remover;
    TykBasMemoryStream stream;
    Detected d = Detect(remover, stream, bytes);
    EXPECT_EQ(d.rc, 0) << name;
    EXPECT_EQ(d.kind, FK_OTHER) << name;
    EXPECT_FALSE(remover.OptionalHeader) << name;
    EXPECT_FALSE(remover.Sections) << name;
  }
}

// One remover goes through two files here. The second has no PE headers, so the entry point, its
// file offset and the optional header must all be reset; otherwise a caller would apply the first
// file's offsets to the second.
TEST(FileKinds, NoStaleViewOfThePreviousFile) {
  TRemoverEx remover;
  TykBasMemoryStream stream;
  ASSERT_EQ(Detect(remover, stream, BuildSimpleExe()).kind, FK_PE_EXE);
  EXPECT_NE(remover.EntryPoint, 0u);
  ASSERT_EQ(Detect(remover, stream, Text("just some text here")).kind, FK_OTHER);
  EXPECT_EQ(remover.EntryPoint, 0u);
  EXPECT_EQ(remover.EntryFileOffset, RM_NO_FILE_OFFSET);
  EXPECT_FALSE(remover.OptionalHeader);
}

TEST(ReadPeHeaders, FieldsOfASimpleImage) {
  TPeBuilder pe;
  pe.AddSection(".text", std::vector<uint8_t>(0x300, 0x90));
  // The virtual size (0x1800) is far larger than the 0x100 bytes of data, so a parser that mixes
  // up the two sizes is caught.
  pe.AddSection(".rsrc", std::vector<uint8_t>(0x100, 0x01), 0x1800, 0x40000040);
  pe.SetEntry(0x1020);
  std::vector<uint8_t> bytes = pe.Build();
  TykBasMemoryStream stream;
  Load(stream, bytes);
  std::unique_ptr<TImageDosHeader> dos;
  std::unique_ptr<TImageFileHeader> file;
  std::unique_ptr<TImageOptionalHeader> opt;
  std::unique_ptr<TImageSectionHeader[]> sections;
  ASSERT_EQ(ReadPeHeaders(&stream, dos, file, opt, sections), 0);
  EXPECT_EQ(dos->e_lfanew, 0x80);
  EXPECT_EQ(file->NumberOfSections, 2);
  EXPECT_EQ(file->SizeOfOptionalHeader, 224);
  EXPECT_EQ(opt->AddressOfEntryPoint, 0x1020u);
  EXPECT_EQ(opt->ImageBase, 0x400000u);
  // .rsrc ends at 0x2000 + 0x1800 = 0x3800, which is rounded up to the next page.
  EXPECT_EQ(opt->SizeOfImage, 0x4000u);
  EXPECT_EQ(sections[1].VirtualAddress, 0x2000u);
  EXPECT_EQ(sections[1].VirtualSize, 0x1800u);
  EXPECT_EQ(sections[1].PointerToRawData, pe.SectionRaw[1]);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(sections[1].Name), 5), ".rsrc");
  // Serialising the parsed header gives back the bytes of the file.
  EXPECT_EQ(0, std::memcmp(SerializeOptionalHeader(*opt), bytes.data() + 0x80 + 24, 224));
}

// Section lookups over the parsed table.
TEST(SectionLookups, RvaVaAndIndex) {
  TPeBuilder pe;
  pe.AddSection(".text", std::vector<uint8_t>(0x200, 0x90));
  pe.AddSection(".data", std::vector<uint8_t>(0x200, 0x01), 0x800);
  TRemoverEx remover;
  TykBasMemoryStream stream;
  ASSERT_EQ(Detect(remover, stream, pe.Build()).kind, FK_PE_EXE);
  EXPECT_EQ(remover.RvaToFileOffset(0x1004), pe.SectionRaw[0] + 4);
  EXPECT_EQ(remover.RvaToFileOffset(0x2010), pe.SectionRaw[1] + 0x10);
  // .data covers 0x2000 to 0x27FF, its virtual size being 0x800, so 0x2800 is the first address
  // outside. 0x10 lies in the headers, which belong to no section and therefore have no offset
  // either.
  EXPECT_EQ(remover.RvaToFileOffset(0x2800), RM_NO_FILE_OFFSET);
  EXPECT_EQ(remover.RvaToFileOffset(0x10), RM_NO_FILE_OFFSET);
  EXPECT_EQ(remover.VaToFileOffset(0x401004), pe.SectionRaw[0] + 4);
  // An RVA passed where a virtual address is expected lies below the image base and must fail, not
  // be taken as relative.
  EXPECT_EQ(remover.VaToFileOffset(0x1004), RM_NO_FILE_OFFSET);
  // The last address of .data still counts as inside, although the section holds only 0x200 bytes
  // of file data: membership goes by the virtual size.
  EXPECT_EQ(remover.SectionIndexOfVa(0x4027FF), 1);
  EXPECT_EQ(remover.SectionIndexOfVa(0x402800), -1);
  EXPECT_EQ(remover.SectionIndexOfVa(0x400000), -1);
}

TEST(SectionLookups, OffsetsThatWouldWrapAreFailures) {
  TPeBuilder pe;
  pe.AddSection(".text", std::vector<uint8_t>(0x200, 0x90));
  std::vector<uint8_t> bytes = pe.Build();
  // PointerToRawData near 4 GiB: rva - VirtualAddress + PointerToRawData
  // would wrap to a small offset or land on the failure value.
  StoreLe32(bytes.data() + 0x80 + 24 + 224 + 20, 0xFFFFFF00u);
  // Widens the section to 0x1000 virtual bytes so that all the addresses tried below lie inside
  // it, and only the offset arithmetic can refuse them.
  StoreLe32(bytes.data() + 0x80 + 24 + 224 + 8, 0x1000u);
  TRemoverEx remover;
  TykBasMemoryStream stream;
  Detect(remover, stream, bytes);
  ASSERT_TRUE(remover.Sections);
  // Nor is an offset the file does not reach an offset at all.
  EXPECT_EQ(remover.RvaToFileOffset(0x1000), RM_NO_FILE_OFFSET);
  // 0x10FF gives 0xFF + 0xFFFFFF00 = 0xFFFFFFFF, the largest 32-bit value; 0x1100 gives
  // 0x100000000, which cut to 32 bits would be offset 0, the start of the file.
  EXPECT_EQ(remover.RvaToFileOffset(0x10FF), RM_NO_FILE_OFFSET);
  EXPECT_EQ(remover.RvaToFileOffset(0x1100), RM_NO_FILE_OFFSET);
  EXPECT_EQ(remover.EntryFileOffset, RM_NO_FILE_OFFSET);
}

// Owns the four parsed header parts for as long as a repair helper works with them through raw
// pointers. Read replaces all four from the stream, so a second instance shows the file's state
// rather than the structures the helper was handed.
struct Headers {
  std::unique_ptr<TImageDosHeader> dos;
  std::unique_ptr<TImageFileHeader> file;
  std::unique_ptr<TImageOptionalHeader> opt;
  std::unique_ptr<TImageSectionHeader[]> sections;
  TResultCode Read(TykBasMemoryStream& s) { return ReadPeHeaders(&s, dos, file, opt, sections); }
};

// .text at 0x1000, .data at 0x2000 and .virus at 0x3000, the last with 0x600 raw and 0x1800
// virtual bytes, followed by four overlay bytes that belong to no section.
std::vector<uint8_t> ThreeSections() {
  TPeBuilder pe;
  pe.AddSection(".text", std::vector<uint8_t>(0x200, 0x90));
  pe.AddSection(".data", std::vector<uint8_t>(0x200, 0x01));
  pe.AddSection(".virus", std::vector<uint8_t>(0x600, 0xEE), 0x1800);
  pe.Overlay = {1, 2, 3, 4};
  return pe.Build();
}

TEST(LastSection, ResizeCutsZeroesAndRewritesHeaders) {
  std::vector<uint8_t> original = ThreeSections();
  TykBasMemoryStream stream;
  Load(stream, original);
  Headers h;
  ASSERT_EQ(h.Read(stream), 0);
  const uint32_t raw = h.sections[2].PointerToRawData;
  ASSERT_EQ(ResizeLastSection(&stream, h.dos.get(), h.file.get(), h.opt.get(), h.sections.get(),
                              0x300, 0x200), 0);
  int64_t size = 0;
  stream.GetSize(&size);
  // The file ends right after the new raw size, so the 0x400 bytes cut from the section and the
  // overlay behind it are both gone.
  EXPECT_EQ(size, raw + 0x200);
  Headers again;
  ASSERT_EQ(again.Read(stream), 0);
  EXPECT_EQ(again.sections[2].VirtualSize, 0x300u);
  EXPECT_EQ(again.sections[2].SizeOfRawData, 0x200u);
  // .virus still starts at 0x3000, and its 0x300 bytes round up to one page.
  EXPECT_EQ(again.opt->SizeOfImage, 0x3000u + 0x1000u);
  // Bytes before the section are untouched.
  EXPECT_EQ(0, std::memcmp(stream.Data() + 0x400, original.data() + 0x400, raw - 0x400));
}

TEST(LastSection, ResizeFailuresLeaveTheFileAlone) {
  struct Case {
    // v is the new virtual size and r the new raw size. The section has 0x1800 and 0x600, so
    // 0x1801 is one byte too many, and 0x800 would lengthen the raw data.
    uint32_t v, r;
    TResultCode rc;
  } cases[] = {
      {0x1801, 0x200, RC_INVALID_PARAMETER},  // larger than the section
      // Growing the raw data would cut nothing: refused, not reported as
      // done.
      {0x1000, 0x800, RC_CANNOT_CLEAN},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> original = ThreeSections();
    TykBasMemoryStream stream;
    Load(stream, original);
    Headers h;
    ASSERT_EQ(h.Read(stream), 0);
    EXPECT_EQ(ResizeLastSection(&stream, h.dos.get(), h.file.get(), h.opt.get(), h.sections.get(),
                                c.v, c.r), c.rc);
    ASSERT_EQ(static_cast<size_t>(stream.Size()), original.size());
    EXPECT_EQ(0, std::memcmp(stream.Data(), original.data(), original.size()));
  }
  // No sections at all.
  TPeBuilder bare;
  TykBasMemoryStream stream;
  Load(stream, bare.Build());
  Headers h;
  ASSERT_EQ(h.Read(stream), 0);
  // Without a section there is nothing to resize, even for sizes of zero, and the helper must not
  // reach for an entry before the table.
  EXPECT_EQ(ResizeLastSection(&stream, h.dos.get(), h.file.get(), h.opt.get(), h.sections.get(), 0, 0),
            RC_OPERATION_ABORTED);
}

TEST(LastSection, RemoveDropsTheSectionAndSetsTheEntry) {
  TykBasMemoryStream stream;
  Load(stream, ThreeSections());
  Headers h;
  ASSERT_EQ(h.Read(stream), 0);
  const uint32_t raw = h.sections[2].PointerToRawData;
  ASSERT_EQ(RemoveLastSection(&stream, h.dos.get(), h.file.get(), h.opt.get(), h.sections.get(), 0x1004), 0);
  // The cut is at the start of the section's raw data, so the overlay goes with the section.
  EXPECT_EQ(stream.Size(), raw);
  Headers again;
  ASSERT_EQ(again.Read(stream), 0);
  EXPECT_EQ(again.file->NumberOfSections, 2);
  EXPECT_EQ(again.opt->AddressOfEntryPoint, 0x1004u);
  // The image now ends with .data, at 0x2000 plus one page.
  EXPECT_EQ(again.opt->SizeOfImage, 0x3000u);
  // The dropped header is zero in the file.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(stream.Data()[0x80 + 24 + 224 + 80 + i], 0);
  EXPECT_TRUE(IsWellFormedPe(&stream));
}

TEST(LastSection, RemoveRefusesASingleSectionAndNeverGrowsTheFile) {
  TPeBuilder one;
  one.AddSection(".text", std::vector<uint8_t>(0x200, 0x90));
  TykBasMemoryStream stream;
  Load(stream, one.Build());
  Headers h;
  ASSERT_EQ(h.Read(stream), 0);
  EXPECT_EQ(RemoveLastSection(&stream, h.dos.get(), h.file.get(), h.opt.get(), h.sections.get(), 0),
            RC_OPERATION_ABORTED);

  // A last section claiming 4 GiB of raw data at offset 0 would have the
  // headers zeroed and the file cut to nothing; raw data placed far past
  // the end of the file is not there to cut. Both helpers refuse, and write
  // nothing.
  const size_t sh = 0x80 + 24 + 224 + 80;
  for (const auto& [size, at] : {std::pair<uint32_t, uint32_t>{0xFFFFFFF0u, 0}, {0x10000000u, 0x7FFFF000u}}) {
    std::vector<uint8_t> bytes = ThreeSections();
    StoreLe32(bytes.data() + sh + 16, size);
    StoreLe32(bytes.data() + sh + 20, at);
    for (int helper = 0; helper < 2; ++helper) {
      // Each helper starts from a newly loaded file and newly read headers, so a change made by
      // the first cannot influence the second.
      Load(stream, bytes);
      Headers k;
      ASSERT_EQ(k.Read(stream), 0);
      if (helper == 0) {
        // Both sizes are smaller than what the section claims, so the refusal comes from where the
        // raw data lies and not from the rule against growing.
        EXPECT_EQ(ResizeLastSection(&stream, k.dos.get(), k.file.get(), k.opt.get(), k.sections.get(),
                                    0x100, 0x100), RC_CANNOT_CLEAN);
      } else {
        EXPECT_EQ(RemoveLastSection(&stream, k.dos.get(), k.file.get(), k.opt.get(), k.sections.get(), 0),
                  RC_CANNOT_CLEAN);
      }
      ASSERT_EQ(static_cast<size_t>(stream.Size()), bytes.size()) << helper;
      EXPECT_EQ(0, std::memcmp(stream.Data(), bytes.data(), bytes.size())) << helper;
    }
  }
}

// A file cut short inside its last section: the section goes, the file is
// cut where its raw data starts, and nothing is written past the old end.
TEST(LastSection, RemoveTakesASectionCutShortByTheEndOfTheFile) {
  std::vector<uint8_t> bytes = ThreeSections();
  const size_t sh = 0x80 + 24 + 224 + 80;
  const uint32_t start = LoadLe32(bytes.data() + sh + 20);
  // Makes sure the section really claims more than the 16 bytes left below; otherwise the file
  // would not be cut inside it.
  ASSERT_GT(LoadLe32(bytes.data() + sh + 16), 0x10u);
  bytes.resize(start + 0x10);
  TykBasMemoryStream stream;
  Load(stream, bytes);
  Headers h;
  ASSERT_EQ(h.Read(stream), 0);
  ASSERT_EQ(RemoveLastSection(&stream, h.dos.get(), h.file.get(), h.opt.get(), h.sections.get(), 0x1004), 0);
  ASSERT_EQ(static_cast<size_t>(stream.Size()), start);
  // Compares from the end of the section table to the cut. The headers before it are left out
  // because the removal rewrites them.
  EXPECT_EQ(0, std::memcmp(stream.Data() + sh + 40, bytes.data() + sh + 40, start - sh - 40));
  EXPECT_TRUE(IsWellFormedPe(&stream));
}

// The cross compilers' own images are the oracle for real-world layouts.
[[maybe_unused]] std::string RunCapture(const std::string& command) {
  std::string out;
  // A command that cannot be started gives an empty string, and the exit status is dropped:
  // callers judge by the text or by the file the command should have made.
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, p)) out += buffer;
    pclose(p);
  }
  return out;
}

// Reads a hexadecimal field from objdump's header listing. The newline in front of the name ties
// the match to the start of a line, so a name inside other text is passed over. A missing field
// gives all ones, which no 32-bit header field can equal, so the comparison fails instead of
// passing by chance.
[[maybe_unused]] uint64_t ObjdumpField(const std::string& dump, const std::string& name) {
  size_t at = dump.find("\n" + name);
  if (at == std::string::npos) return ~0ull;
  return std::strtoull(dump.c_str() + at + 1 + name.size(), nullptr, 16);
}

TEST(FileKinds, ImagesBuiltByTheCrossCompilers) {
#if defined(_WIN32)
  GTEST_SKIP() << "host row: runs the cross compilers and objdump as child processes";
#else
  // The process id keeps test runs that happen at the same time out of each other's directory.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("purgix_mingw_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto source = [&](const char* name, const char* text) {
    std::FILE* f = std::fopen((dir / name).c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs(text, f);
    std::fclose(f);
  };
  // Holds both DllMain and main, so the one source serves as program and as DLL; the -shared flag
  // alone makes the difference.
  source("p.c", "int __stdcall DllMain(void* a, unsigned b, void* c) { return 1; }\n"
                "int main(void) { return 0; }\n");
  // __stdcall with two pointer arguments gives the symbol _DriverEntry@8 that the linker flags
  // name as entry, and the call to DbgPrint puts ntoskrnl.exe in the import table.
  source("d.c", "__declspec(dllimport) unsigned long __stdcall DbgPrint(const char* f, ...);\n"
                "long __stdcall DriverEntry(void* d, void* r) { DbgPrint(\"x\"); return 0; }\n");
  struct Case {
    const char* compiler;
    const char* flags;
    const char* src;
    const char* out;
    uint32_t kind;
  } cases[] = {
      {"i686-w64-mingw32-gcc", "", "p.c", "a32.exe", FK_PE_EXE},
      {"i686-w64-mingw32-gcc", "-shared", "p.c", "a32.dll", FK_PE_DLL},
      {"x86_64-w64-mingw32-gcc", "", "p.c", "a64.exe", FK_OTHER},
      // A native driver: subsystem native, relocations, imports ntoskrnl.exe.
      {"i686-w64-mingw32-gcc",
       "-nostdlib -Wl,--subsystem,native -Wl,--entry,_DriverEntry@8 -Wl,--dynamicbase -lntoskrnl",
       "d.c", "d32.sys", FK_PE_DRIVER},
  };
  for (const Case& c : cases) {
    const std::string out = (dir / c.out).string();
    const std::string compile = std::string("timeout 120 ") + c.compiler + " -O1 -s -o '" + out +
                                "' '" + (dir / c.src).string() + "' " + c.flags + " 2>&1";
    RunCapture(compile);
    // Success is judged by the output file. A missing compiler counts as a failure, not a skip,
    // and the remaining images are still tried.
    if (!std::filesystem::exists(out)) {
      ADD_FAILURE() << "cross compiler failed: " << compile;
      continue;
    }
    std::vector<uint8_t> bytes = ReadFileBytes(out);
    TRemoverEx remover;
    TykBasMemoryStream stream;
    Detected d = Detect(remover, stream, bytes);
    EXPECT_EQ(d.kind, c.kind) << c.out;
    ASSERT_TRUE(remover.OptionalHeader) << c.out;
    // Swaps the trailing "gcc" for "objdump", so i686-w64-mingw32-gcc leads to
    // i686-w64-mingw32-objdump, the tool of the same target.
    const std::string objdump = std::string(c.compiler).replace(std::string(c.compiler).size() - 3, 3, "objdump");
    const std::string dump = RunCapture("timeout 60 " + objdump + " -p '" + out + "'");
    // Takes the base from the optional header, which keeps all 64 bits; the remover's own
    // ImageBase would not match for the 64-bit image.
    EXPECT_EQ(remover.OptionalHeader->ImageBase, ObjdumpField(dump, "ImageBase")) << c.out;
    EXPECT_EQ(remover.OptionalHeader->AddressOfEntryPoint, ObjdumpField(dump, "AddressOfEntryPoint")) << c.out;
    EXPECT_EQ(remover.ImageSize, ObjdumpField(dump, "SizeOfImage")) << c.out;
    EXPECT_EQ(remover.OptionalHeader->NumberOfRvaAndSizes, ObjdumpField(dump, "NumberOfRvaAndSizes")) << c.out;
    EXPECT_EQ(remover.OptionalHeader->SizeOfStackReserve, ObjdumpField(dump, "SizeOfStackReserve")) << c.out;
    EXPECT_NE(remover.EntryFileOffset, RM_NO_FILE_OFFSET) << c.out;
    EXPECT_TRUE(IsWellFormedPe(&stream));
  }
  std::filesystem::remove_all(dir);
#endif
}

}  // namespace
