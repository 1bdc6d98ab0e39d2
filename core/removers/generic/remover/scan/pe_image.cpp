/*
 * Turns the headers of a PE file into plain records and back, and uses those records to cut or
 * drop the last section of an image. Reading goes through ReadPeHeaders, which hands over its
 * records only when the whole read has succeeded; the span, entry point and size checks then work
 * on a TPeHeaderSet view of them. The two cutting operations first measure the file and run their
 * own check, and only then change the caller's records and write. File header, optional header and
 * section table are located from e_lfanew and SizeOfOptionalHeader, so those two values must match
 * the file being written. Negative result codes mean failure throughout.
 */
#include "remover/scan/pe_image.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "platform/le_bytes.h"
#include "runtime/stream.h"

void ParseDosHeader(const uint8_t* b, TImageDosHeader* h) {
  // The order of this array is the file layout: fourteen 16-bit words fill bytes 0 to 27, and the
  // fixed offsets below continue from 28. SerializeDosHeader repeats the same order, so a change
  // in one must be made in the other or a rewritten header would have its fields swapped.
  uint16_t* words[] = {&h->e_magic, &h->e_cblp,     &h->e_cp,       &h->e_crlc,   &h->e_cparhdr,
                       &h->e_minalloc, &h->e_maxalloc, &h->e_ss,    &h->e_sp,     &h->e_csum,
                       &h->e_ip,    &h->e_cs,       &h->e_lfarlc,   &h->e_ovno};
  int at = 0;
  for (uint16_t* w : words) *w = LoadLe16(b + 2 * at++);
  for (int i = 0; i < 4; ++i) h->e_res[i] = LoadLe16(b + 28 + 2 * i);
  h->e_oemid = LoadLe16(b + 36);
  h->e_oeminfo = LoadLe16(b + 38);
  for (int i = 0; i < 10; ++i) h->e_res2[i] = LoadLe16(b + 40 + 2 * i);
  // The field is signed, so stored bytes of 0xFFFFFFF0 become -16. The 64-bit sums built on it
  // then turn negative, which ReadExact and StreamWriteExact refuse.
  h->e_lfanew = static_cast<int32_t>(LoadLe32(b + 60));
}

void SerializeDosHeader(const TImageDosHeader& h, uint8_t* b) {
  const uint16_t words[] = {h.e_magic, h.e_cblp,   h.e_cp, h.e_crlc, h.e_cparhdr,
                            h.e_minalloc, h.e_maxalloc, h.e_ss, h.e_sp, h.e_csum,
                            h.e_ip,    h.e_cs,     h.e_lfarlc, h.e_ovno};
  int at = 0;
  for (uint16_t w : words) StoreLe16(b + 2 * at++, w);
  for (int i = 0; i < 4; ++i) StoreLe16(b + 28 + 2 * i, h.e_res[i]);
  StoreLe16(b + 36, h.e_oemid);
  StoreLe16(b + 38, h.e_oeminfo);
  for (int i = 0; i < 10; ++i) StoreLe16(b + 40 + 2 * i, h.e_res2[i]);
  StoreLe32(b + 60, static_cast<uint32_t>(h.e_lfanew));
}

void ParseFileHeader(const uint8_t* b, TImageFileHeader* h) {
  h->Machine = LoadLe16(b);
  h->NumberOfSections = LoadLe16(b + 2);
  h->TimeDateStamp = LoadLe32(b + 4);
  h->PointerToSymbolTable = LoadLe32(b + 8);
  h->NumberOfSymbols = LoadLe32(b + 12);
  h->SizeOfOptionalHeader = LoadLe16(b + 16);
  h->Characteristics = LoadLe16(b + 18);
}

void SerializeFileHeader(const TImageFileHeader& h, uint8_t* b) {
  StoreLe16(b, h.Machine);
  StoreLe16(b + 2, h.NumberOfSections);
  StoreLe32(b + 4, h.TimeDateStamp);
  StoreLe32(b + 8, h.PointerToSymbolTable);
  StoreLe32(b + 12, h.NumberOfSymbols);
  StoreLe16(b + 16, h.SizeOfOptionalHeader);
  StoreLe16(b + 18, h.Characteristics);
}

namespace {

// Offsets that differ between the two layouts.
struct TOptionalLayout {
  // Also decides whether the eight bytes at offset 24 are one 64-bit ImageBase or BaseOfData
  // followed by a 32-bit ImageBase.
  bool Wide;                   // 64-bit ImageBase and stack/heap sizes
  uint32_t StackReserve;       // first of the four sizes
  uint32_t LoaderFlags;
  uint32_t NumberOfRvaAndSizes;
  uint32_t DataDirectory;
};
// The four sizes at 72 take 4 bytes apiece here, so LoaderFlags follows at 72 + 16 = 88. The
// directories at 96 take 16 * 8 = 128 bytes and end at 224, the PE32 layout size.
constexpr TOptionalLayout Pe32Layout{false, 72, 88, 92, 96};
// With 8 bytes per size the later fields move by 16: 72 + 32 = 104, and the directories run from
// 112 to 240.
constexpr TOptionalLayout Pe32PlusLayout{true, 72, 104, 108, 112};

// A magic other than the PE32+ one selects the PE32 layout, the same fallback LayoutSize uses, so
// the offsets and the byte count agree. ReadPeHeaders has already refused unknown magics by the
// time it parses.
const TOptionalLayout& LayoutOf(uint16_t magic) {
  return magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC ? Pe32PlusLayout : Pe32Layout;
}

}  // namespace

void ParseOptionalHeader(const uint8_t* b, TImageOptionalHeader* h) {
  h->Magic = LoadLe16(b);
  const TOptionalLayout& l = LayoutOf(h->Magic);
  // A PE32 header fills just 224 of the 240 bytes; clearing first gives the last 16 a defined
  // value. Magic has to be set before the copy below, because LayoutSize depends on it.
  std::memset(h->Raw, 0, sizeof h->Raw);
  std::memcpy(h->Raw, b, h->LayoutSize());
  h->MajorLinkerVersion = b[2];
  h->MinorLinkerVersion = b[3];
  h->SizeOfCode = LoadLe32(b + 4);
  h->SizeOfInitializedData = LoadLe32(b + 8);
  h->SizeOfUninitializedData = LoadLe32(b + 12);
  h->AddressOfEntryPoint = LoadLe32(b + 16);
  h->BaseOfCode = LoadLe32(b + 20);
  // Both branches consume bytes 24 to 31, which is why the fields from SectionAlignment on share
  // the same offsets in the two layouts.
  if (l.Wide) {
    h->BaseOfData = 0;
    h->ImageBase = LoadLe64(b + 24);
  } else {
    h->BaseOfData = LoadLe32(b + 24);
    h->ImageBase = LoadLe32(b + 28);
  }
  h->SectionAlignment = LoadLe32(b + 32);
  h->FileAlignment = LoadLe32(b + 36);
  h->MajorOperatingSystemVersion = LoadLe16(b + 40);
  h->MinorOperatingSystemVersion = LoadLe16(b + 42);
  h->MajorImageVersion = LoadLe16(b + 44);
  h->MinorImageVersion = LoadLe16(b + 46);
  h->MajorSubsystemVersion = LoadLe16(b + 48);
  h->MinorSubsystemVersion = LoadLe16(b + 50);
  h->Win32VersionValue = LoadLe32(b + 52);
  h->SizeOfImage = LoadLe32(b + 56);
  h->SizeOfHeaders = LoadLe32(b + 60);
  h->CheckSum = LoadLe32(b + 64);
  h->Subsystem = LoadLe16(b + 68);
  h->DllCharacteristics = LoadLe16(b + 70);
  uint64_t* sizes[] = {&h->SizeOfStackReserve, &h->SizeOfStackCommit, &h->SizeOfHeapReserve,
                       &h->SizeOfHeapCommit};
  for (int i = 0; i < 4; ++i)
    *sizes[i] = l.Wide ? LoadLe64(b + l.StackReserve + 8 * i) : LoadLe32(b + l.StackReserve + 4 * i);
  h->LoaderFlags = LoadLe32(b + l.LoaderFlags);
  h->NumberOfRvaAndSizes = LoadLe32(b + l.NumberOfRvaAndSizes);
  // Sixteen entries are read whatever NumberOfRvaAndSizes says, so code that uses a directory has
  // to consult that count itself.
  for (uint32_t i = 0; i < PE_DATA_DIRECTORY_COUNT; ++i) {
    h->DataDirectory[i].VirtualAddress = LoadLe32(b + l.DataDirectory + 8 * i);
    h->DataDirectory[i].Size = LoadLe32(b + l.DataDirectory + 8 * i + 4);
  }
}

// Works in place: the named fields are stored over the bytes kept in Raw, and the result points
// into the record. It stays valid only as long as the record does, and a later call on the same
// record changes what it points to.
const uint8_t* SerializeOptionalHeader(TImageOptionalHeader& h) {
  uint8_t* b = h.Raw;
  const TOptionalLayout& l = LayoutOf(h.Magic);
  StoreLe16(b, h.Magic);
  b[2] = h.MajorLinkerVersion;
  b[3] = h.MinorLinkerVersion;
  StoreLe32(b + 4, h.SizeOfCode);
  StoreLe32(b + 8, h.SizeOfInitializedData);
  StoreLe32(b + 12, h.SizeOfUninitializedData);
  StoreLe32(b + 16, h.AddressOfEntryPoint);
  StoreLe32(b + 20, h.BaseOfCode);
  if (l.Wide) {
    StoreLe64(b + 24, h.ImageBase);
  } else {
    StoreLe32(b + 24, h.BaseOfData);
    // ImageBase was widened from 32 bits when a PE32 header was parsed, so narrowing loses nothing
    // unless a caller has since stored a larger value.
    StoreLe32(b + 28, static_cast<uint32_t>(h.ImageBase));
  }
  StoreLe32(b + 32, h.SectionAlignment);
  StoreLe32(b + 36, h.FileAlignment);
  StoreLe16(b + 40, h.MajorOperatingSystemVersion);
  StoreLe16(b + 42, h.MinorOperatingSystemVersion);
  StoreLe16(b + 44, h.MajorImageVersion);
  StoreLe16(b + 46, h.MinorImageVersion);
  StoreLe16(b + 48, h.MajorSubsystemVersion);
  StoreLe16(b + 50, h.MinorSubsystemVersion);
  StoreLe32(b + 52, h.Win32VersionValue);
  StoreLe32(b + 56, h.SizeOfImage);
  StoreLe32(b + 60, h.SizeOfHeaders);
  StoreLe32(b + 64, h.CheckSum);
  StoreLe16(b + 68, h.Subsystem);
  StoreLe16(b + 70, h.DllCharacteristics);
  const uint64_t sizes[] = {h.SizeOfStackReserve, h.SizeOfStackCommit, h.SizeOfHeapReserve,
                            h.SizeOfHeapCommit};
  for (int i = 0; i < 4; ++i) {
    if (l.Wide)
      StoreLe64(b + l.StackReserve + 8 * i, sizes[i]);
    else
      StoreLe32(b + l.StackReserve + 4 * i, static_cast<uint32_t>(sizes[i]));
  }
  StoreLe32(b + l.LoaderFlags, h.LoaderFlags);
  StoreLe32(b + l.NumberOfRvaAndSizes, h.NumberOfRvaAndSizes);
  for (uint32_t i = 0; i < PE_DATA_DIRECTORY_COUNT; ++i) {
    StoreLe32(b + l.DataDirectory + 8 * i, h.DataDirectory[i].VirtualAddress);
    StoreLe32(b + l.DataDirectory + 8 * i + 4, h.DataDirectory[i].Size);
  }
  return b;
}

void ParseSectionHeader(const uint8_t* b, TImageSectionHeader* s) {
  // The name is copied as eight raw bytes. A name that uses all eight has no terminating zero, so
  // it must not be handled as a C string.
  std::memcpy(s->Name, b, 8);
  s->VirtualSize = LoadLe32(b + 8);
  s->VirtualAddress = LoadLe32(b + 12);
  s->SizeOfRawData = LoadLe32(b + 16);
  s->PointerToRawData = LoadLe32(b + 20);
  s->PointerToRelocations = LoadLe32(b + 24);
  s->PointerToLinenumbers = LoadLe32(b + 28);
  s->NumberOfRelocations = LoadLe16(b + 32);
  s->NumberOfLinenumbers = LoadLe16(b + 34);
  s->Characteristics = LoadLe32(b + 36);
}

void SerializeSectionHeader(const TImageSectionHeader& s, uint8_t* b) {
  std::memcpy(b, s.Name, 8);
  StoreLe32(b + 8, s.VirtualSize);
  StoreLe32(b + 12, s.VirtualAddress);
  StoreLe32(b + 16, s.SizeOfRawData);
  StoreLe32(b + 20, s.PointerToRawData);
  StoreLe32(b + 24, s.PointerToRelocations);
  StoreLe32(b + 28, s.PointerToLinenumbers);
  StoreLe16(b + 32, s.NumberOfRelocations);
  StoreLe16(b + 34, s.NumberOfLinenumbers);
  StoreLe32(b + 36, s.Characteristics);
}

namespace {

// Reads exactly count bytes at offset: a short read or a read past the end
// means the headers are not there (RC_NOT_EXECUTABLE); other errors pass.
TResultCode ReadExact(TykBasSeekableStream* stream, int64_t offset, void* buffer, uint32_t count) {
  // A negative e_lfanew can lead here, and it is reported as a malformed image rather than as a
  // bad argument.
  if (offset < 0) return RC_NOT_EXECUTABLE;
  uint32_t got = 0;
  TResultCode rc = stream->ReadAt(offset, buffer, count, &got, nullptr);
  // These two codes are tested before the general error check so that a truncated file is told
  // apart from a stream that failed.
  if (rc == RC_END_OF_DATA || rc == RC_PARTIAL_READ) return RC_NOT_EXECUTABLE;
  if (rc < 0) return rc;
  // A read that reports success but delivers fewer bytes still counts as missing headers, since
  // the caller would otherwise parse stale buffer contents.
  return got == count ? 0 : RC_NOT_EXECUTABLE;
}

}  // namespace

bool StreamReadExact(TykBasSeekableStream* stream, uint64_t offset, void* buffer, uint32_t count) {
  // The stream takes signed offsets; without this bound a larger value would turn negative in the
  // cast below.
  if (!stream || offset > static_cast<uint64_t>(INT64_MAX)) return false;
  uint32_t got = 0;
  return stream->ReadAt(static_cast<int64_t>(offset), buffer, count, &got, nullptr) == 0 && got == count;
}

TResultCode StreamWriteExact(TykBasSeekableStream* stream, int64_t offset, const void* buffer,
                             uint32_t count) {
  if (offset < 0) return RC_INVALID_PARAMETER;
  uint32_t put = 0;
  // Unlike StreamReadExact, which insists on a result of 0, a non-negative result is accepted here
  // as long as the byte count matches.
  TResultCode rc = stream->WriteAt(offset, buffer, count, &put, nullptr);
  if (rc < 0) return rc;
  return put == count ? 0 : RC_WRITE_FAULT;
}

TResultCode StreamWriteZeros(TykBasSeekableStream* stream, int64_t offset, uint64_t count) {
  if (count == 0) return 0;
  constexpr uint32_t kChunk = 0x10000;
  // The trailing parentheses zero the buffer; without them uninitialised memory would go into the
  // file. The non-throwing form lets exhaustion come back as a result code.
  std::unique_ptr<uint8_t[]> zeros(new (std::nothrow) uint8_t[kChunk]());
  if (!zeros) return RC_OUT_OF_MEMORY;
  // Writes in pieces of at most 64 KiB: a count of 0x12345 becomes one write of 0x10000 and one of
  // 0x2345. When a write fails, the pieces before it stay written.
  while (count) {
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, kChunk));
    TResultCode rc = StreamWriteExact(stream, offset, zeros.get(), n);
    if (rc < 0) return rc;
    offset += n;
    count -= n;
  }
  return 0;
}

namespace {

// The number of entries is a parameter instead of being taken from the file header, because
// RemoveLastSection lowers NumberOfSections first and still has to write the old number of slots.
// The entries are gathered in one buffer and go out in a single write.
TResultCode WriteSectionTable(TykBasSeekableStream* stream, const TImageDosHeader& dos,
                              const TImageFileHeader& file, const TImageSectionHeader* sections,
                              uint32_t count) {
  if (count == 0) return 0;
  std::vector<uint8_t> bytes(static_cast<size_t>(count) * PE_SECTION_HEADER_SIZE);
  for (uint32_t i = 0; i < count; ++i)
    SerializeSectionHeader(sections[i], bytes.data() + static_cast<size_t>(i) * PE_SECTION_HEADER_SIZE);
  // The 24 bytes are the 4-byte signature and the 20-byte file header. With e_lfanew 128 and a
  // 224-byte optional header the table starts at 128 + 24 + 224 = 376.
  int64_t at = static_cast<int64_t>(dos.e_lfanew) + 24 + file.SizeOfOptionalHeader;
  return StreamWriteExact(stream, at, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

TResultCode WriteOptionalHeader(TykBasSeekableStream* stream, const TImageDosHeader& dos,
                                const TImageFileHeader& file, TImageOptionalHeader& optional) {
  // Only the bytes the file declares belong to the optional header; anything
  // past them is the section table.
  uint32_t n = std::min<uint32_t>(file.SizeOfOptionalHeader, optional.LayoutSize());
  // The full layout is serialized, but just n bytes reach the file. A PE32 file declaring 112
  // bytes gets its first two directories written (96 + 2 * 8 = 112), and what follows on disk is
  // left alone.
  const uint8_t* bytes = SerializeOptionalHeader(optional);
  return StreamWriteExact(stream, static_cast<int64_t>(dos.e_lfanew) + 24, bytes, n);
}

}  // namespace

TResultCode WritePeHeaders(TykBasSeekableStream* stream, TImageDosHeader* dos, TImageFileHeader* file,
                           TImageOptionalHeader* optional, TImageSectionHeader* sections, uint32_t parts) {
  // The DOS and file headers are needed even when their own parts are not requested: the first
  // gives the position of the others, and the second gives the length of the optional header and
  // the section count.
  if (!stream || !dos || !file || !optional) return RC_INVALID_PARAMETER;
  TResultCode rc = 0;
  if (parts & PE_WRITE_DOS) {
    uint8_t bytes[PE_DOS_HEADER_SIZE];
    SerializeDosHeader(*dos, bytes);
    rc = StreamWriteExact(stream, 0, bytes, sizeof bytes);
    if (rc < 0) return rc;
  }
  if (parts & PE_WRITE_FILE) {
    uint8_t bytes[PE_FILE_HEADER_SIZE];
    SerializeFileHeader(*file, bytes);
    rc = StreamWriteExact(stream, static_cast<int64_t>(dos->e_lfanew) + 4, bytes, sizeof bytes);
    if (rc < 0) return rc;
  }
  if (parts & PE_WRITE_OPTIONAL) {
    rc = WriteOptionalHeader(stream, *dos, *file, *optional);
    if (rc < 0) return rc;
  }
  // A null section array is skipped without an error, as for a file with no sections. Otherwise
  // the array must hold NumberOfSections entries. Parts written before a failure are not rolled
  // back.
  if ((parts & PE_WRITE_SECTIONS) && sections)
    rc = WriteSectionTable(stream, *dos, *file, sections, file->NumberOfSections);
  return rc;
}

TResultCode ReadPeHeaders(TykBasSeekableStream* stream, std::unique_ptr<TImageDosHeader>& dosOut,
                          std::unique_ptr<TImageFileHeader>& fileOut,
                          std::unique_ptr<TImageOptionalHeader>& optionalOut,
                          std::unique_ptr<TImageSectionHeader[]>& sectionsOut,
                          const uint8_t* first, uint32_t firstCount) {
  // The outputs are cleared before the first check and filled only at the very end, so an early
  // return cannot leave records of an earlier file or a half-read set behind.
  dosOut.reset();
  fileOut.reset();
  optionalOut.reset();
  sectionsOut.reset();
  if (!stream) return RC_INVALID_PARAMETER;

  auto dos = std::unique_ptr<TImageDosHeader>(new (std::nothrow) TImageDosHeader{});
  auto file = std::unique_ptr<TImageFileHeader>(new (std::nothrow) TImageFileHeader{});
  auto optional = std::unique_ptr<TImageOptionalHeader>(new (std::nothrow) TImageOptionalHeader{});
  if (!dos || !file || !optional) return RC_OUT_OF_MEMORY;

  // One buffer, sized for the largest header, serves the DOS, file and optional headers in turn;
  // each is parsed before the next read overwrites it.
  uint8_t bytes[PE_OPTIONAL_HEADER64_SIZE];
  // Bytes the caller already holds save a read. They must be the start of the same file, because
  // the later headers are read from the stream at the e_lfanew found here.
  if (first && firstCount >= PE_DOS_HEADER_SIZE) {
    ParseDosHeader(first, dos.get());
  } else {
    TResultCode rc = ReadExact(stream, 0, bytes, PE_DOS_HEADER_SIZE);
    if (rc < 0) return rc;
    ParseDosHeader(bytes, dos.get());
  }
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return RC_NOT_EXECUTABLE;

  // Widened to 64 bits so that adding header sizes to a large e_lfanew cannot overflow.
  const int64_t ntAt = dos->e_lfanew;
  TResultCode rc = ReadExact(stream, ntAt + 4, bytes, PE_FILE_HEADER_SIZE);
  if (rc < 0) return rc;
  ParseFileHeader(bytes, file.get());
  if (file->Machine != IMAGE_FILE_MACHINE_I386 && file->Machine != IMAGE_FILE_MACHINE_AMD64)
    return RC_NOT_EXECUTABLE;

  // The layout is unknown until the magic is read, so the shorter size is fetched first. Asking
  // for 240 bytes at once would refuse a PE32 file that ends soon after its 224-byte header.
  rc = ReadExact(stream, ntAt + 24, bytes, PE_OPTIONAL_HEADER32_SIZE);
  if (rc < 0) return rc;
  uint16_t magic = LoadLe16(bytes);
  if (magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC && magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC)
    return RC_NOT_EXECUTABLE;
  if (magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    // The missing 16 bytes are appended at index 224, leaving one continuous 240-byte header for
    // the parser.
    rc = ReadExact(stream, ntAt + 24 + PE_OPTIONAL_HEADER32_SIZE, bytes + PE_OPTIONAL_HEADER32_SIZE,
                   PE_OPTIONAL_HEADER64_SIZE - PE_OPTIONAL_HEADER32_SIZE);
    if (rc < 0) return rc;
  }
  ParseOptionalHeader(bytes, optional.get());

  std::unique_ptr<TImageSectionHeader[]> sections;
  uint32_t n = file->NumberOfSections;
  if (n > 0) {
    const int64_t tableAt = ntAt + 24 + file->SizeOfOptionalHeader;
    // The 16-bit section count keeps this within range: 65535 * 40 is 2621400 bytes.
    const uint32_t tableBytes = n * PE_SECTION_HEADER_SIZE;
    // A count the file cannot hold is refused before anything is allocated.
    int64_t size = 0;
    rc = stream->GetSize(&size);
    if (rc < 0) return rc;
    if (tableAt < 0 || tableAt + tableBytes > size) return RC_NOT_EXECUTABLE;
    std::unique_ptr<uint8_t[]> table(new (std::nothrow) uint8_t[tableBytes]);
    sections.reset(new (std::nothrow) TImageSectionHeader[n]);
    if (!table || !sections) return RC_OUT_OF_MEMORY;
    rc = ReadExact(stream, tableAt, table.get(), tableBytes);
    if (rc < 0) return rc;
    for (uint32_t i = 0; i < n; ++i)
      ParseSectionHeader(table.get() + static_cast<size_t>(i) * PE_SECTION_HEADER_SIZE, &sections[i]);
  }

  dosOut = std::move(dos);
  fileOut = std::move(file);
  optionalOut = std::move(optional);
  sectionsOut = std::move(sections);
  return 0;
}

// The larger value wins. With e_lfanew 128, a 224-byte optional header and three sections, the
// table ends at 128 + 24 + 224 + 120 = 496, so a SizeOfHeaders of 1024 decides. A set lacking one
// of the three main headers gives 0, and a negative e_lfanew counts as 0 so that the unsigned sum
// does not wrap.
uint64_t PeHeadersEnd(const TPeHeaderSet& pe) {
  if (!pe.Dos || !pe.File || !pe.Optional) return 0;
  const int64_t lfanew = std::max<int64_t>(pe.Dos->e_lfanew, 0);
  const uint64_t table = static_cast<uint64_t>(lfanew) + 24 + pe.File->SizeOfOptionalHeader +
                         uint64_t{PE_SECTION_HEADER_SIZE} * pe.File->NumberOfSections;
  return std::max<uint64_t>(pe.Optional->SizeOfHeaders, table);
}

int32_t SectionIndexOfRva(const TPeHeaderSet& pe, uint32_t rva) {
  for (uint32_t i = 0; i < pe.SectionCount(); ++i) {
    const TImageSectionHeader& s = pe.Sections[i];
    // The end is computed in 64 bits, so a section reaching the top of the address space does not
    // wrap to a small number. A section with VirtualSize 0 matches nothing, even if it has raw
    // data; InSection below is wider on that point.
    if (rva >= s.VirtualAddress && rva < uint64_t{s.VirtualAddress} + s.VirtualSize) return static_cast<int32_t>(i);
  }
  return -1;
}

int32_t RepairSpanSection(const TPeHeaderSet& pe, uint64_t fileSize, uint64_t offset, uint64_t length) {
  // A span of no bytes still names a position, which must be usable too.
  const uint64_t n = std::max<uint64_t>(length, 1);
  // The first test keeps the subtraction from going below zero, and the second bounds offset + n
  // by fileSize, so the sum used in the loop cannot overflow. An empty span at offset 1000 of a
  // 1000-byte file fails, as it needs one byte there.
  if (offset > fileSize || n > fileSize - offset) return -1;
  if (offset < PeHeadersEnd(pe)) return -1;
  for (uint32_t i = 0; i < pe.SectionCount(); ++i) {
    const TImageSectionHeader& s = pe.Sections[i];
    if (s.SizeOfRawData == 0) continue;
    if (offset >= s.PointerToRawData && offset + n <= uint64_t{s.PointerToRawData} + s.SizeOfRawData)
      return static_cast<int32_t>(i);
  }
  return -1;
}

uint32_t RvaToFileSpan(const TPeHeaderSet& pe, uint64_t fileSize, uint32_t rva, uint32_t length) {
  const int32_t index = SectionIndexOfRva(pe, rva);
  if (index < 0) return 0xFFFFFFFFu;
  const TImageSectionHeader& s = pe.Sections[index];
  // Bytes past the section's raw data exist only in memory: their "file
  // offset" would be another section's data or the overlay.
  const uint64_t delta = rva - s.VirtualAddress;
  // For a section at 0x2000 with 0x600 raw bytes at file offset 0x800, rva 0x2100 gives delta
  // 0x100 and offset 0x900. An rva of 0x2600 is refused even when VirtualSize covers it. Testing
  // delta first keeps the subtraction from wrapping.
  if (delta >= s.SizeOfRawData || length > s.SizeOfRawData - delta) return 0xFFFFFFFFu;
  const uint64_t offset = uint64_t{s.PointerToRawData} + delta;
  // 0xFFFFFFFF is the failure value, so an offset equal to it cannot be returned as a result.
  if (offset >= 0xFFFFFFFFu || RepairSpanSection(pe, fileSize, offset, length) < 0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(offset);
}

namespace {

bool InSection(const TImageSectionHeader& s, uint32_t rva) {
  // The larger size counts: with VirtualSize 0x200 and raw size 0x400, an address 0x300 into the
  // section is inside here, while SectionIndexOfRva would not find it.
  const uint64_t extent = std::max(s.VirtualSize, s.SizeOfRawData);
  return rva >= s.VirtualAddress && rva < uint64_t{s.VirtualAddress} + extent;
}

// The entry point (when not 0) of headers about to be written: inside the
// image and inside one of the first `count` sections.
bool EntryFits(const TImageSectionHeader* sections, uint32_t count, uint32_t sizeOfImage, uint32_t entry) {
  // Zero means the image has no entry point, which is legal for a DLL, for example.
  if (entry == 0) return true;
  if (entry >= sizeOfImage) return false;
  for (uint32_t i = 0; i < count; ++i)
    if (InSection(sections[i], entry)) return true;
  return false;
}

// The end of the raw data of every section but `skip` (the one being cut).
uint64_t OtherRawEnd(const TPeHeaderSet& pe, uint32_t skip) {
  // Sections without raw data are left out, since their PointerToRawData describes no bytes and
  // could push the end too far. The result is 0 when no other section has any.
  uint64_t end = 0;
  for (uint32_t i = 0; i < pe.SectionCount(); ++i)
    if (i != skip && pe.Sections[i].SizeOfRawData)
      end = std::max<uint64_t>(end, uint64_t{pe.Sections[i].PointerToRawData} + pe.Sections[i].SizeOfRawData);
  return end;
}

uint64_t ImageSizeFor(const TImageOptionalHeader& optional, const TImageSectionHeader& last, uint32_t v) {
  // Rounds v up to the alignment and adds the section's address: v 0x1234, alignment 0x1000 and
  // address 0x5000 give 0x2000 + 0x5000 = 0x7000. A zero alignment is taken as 1 to avoid dividing
  // by zero, and the 64-bit result lets the caller detect a size too large for SizeOfImage.
  const uint64_t alignment = optional.SectionAlignment ? optional.SectionAlignment : 1;
  return (uint64_t{v} + alignment - 1) / alignment * alignment + last.VirtualAddress;
}

}  // namespace

bool IsEntryInImage(const TPeHeaderSet& pe, uint32_t rva) {
  // Zero gets no exemption here, unlike in EntryFits: it passes only if a section covers address
  // 0.
  if (!pe.Optional || rva >= pe.Optional->SizeOfImage) return false;
  for (uint32_t i = 0; i < pe.SectionCount(); ++i)
    if (InSection(pe.Sections[i], rva)) return true;
  return false;
}

TResultCode CheckResizeLastSection(const TPeHeaderSet& pe, uint64_t fileSize, uint32_t v, uint32_t r) {
  if (!pe.Dos || !pe.File || !pe.Optional) return RC_INVALID_PARAMETER;
  const uint32_t count = pe.SectionCount();
  if (count == 0) return RC_OPERATION_ABORTED;
  const TImageSectionHeader& last = pe.Sections[count - 1];
  if (last.VirtualSize < v) return RC_INVALID_PARAMETER;
  // A raw size the section does not have would cut nothing: the body the
  // caller meant to remove would still be there.
  if (last.SizeOfRawData < r) return RC_CANNOT_CLEAN;
  const uint64_t image = ImageSizeFor(*pe.Optional, last, v);
  if (image > UINT32_MAX) return RC_INVALID_PARAMETER;
  // The section's raw data must be in the file, behind the headers, and the
  // new end of the file must keep every other section's raw data.
  const uint64_t start = last.PointerToRawData;
  if (start < PeHeadersEnd(pe) || start + last.SizeOfRawData > fileSize) return RC_CANNOT_CLEAN;
  // ResizeLastSection zeroes from start + r and may end the file there. If the last section starts
  // at 0x1000 and r is 0x200, another section whose raw data ends at 0x1400 would lose 0x200
  // bytes, so the cut is refused.
  if (start + r < OtherRawEnd(pe, count - 1)) return RC_CANNOT_CLEAN;
  TImageSectionHeader cut = last;
  cut.VirtualSize = v;
  cut.SizeOfRawData = r;
  // The set is read-only, so the entry point is tested on a copy of the table that already has the
  // new sizes. An entry point in the part being cut off is thereby refused before the file is
  // touched.
  std::vector<TImageSectionHeader> after(pe.Sections, pe.Sections + count);
  after.back() = cut;
  if (!EntryFits(after.data(), count, static_cast<uint32_t>(image), pe.Optional->AddressOfEntryPoint))
    return RC_CANNOT_CLEAN;
  return 0;
}

TResultCode CheckRemoveLastSection(const TPeHeaderSet& pe, uint64_t fileSize, uint32_t newEntryPoint) {
  if (!pe.Dos || !pe.File || !pe.Optional) return RC_INVALID_PARAMETER;
  const uint32_t count = pe.SectionCount();
  // At least one section has to remain after the removal.
  if (count < 2) return RC_OPERATION_ABORTED;
  const TImageSectionHeader& removed = pe.Sections[count - 1];
  // A section with neither raw offset nor raw size occupies no part of the file, so nothing will
  // be cut and the file checks do not apply.
  if (removed.PointerToRawData != 0 || removed.SizeOfRawData != 0) {
    // The file is cut where the section's raw data starts: that must lie in
    // the file, behind the headers and every other section's raw data. Raw
    // data that runs past the end of a file cut short is dropped with the
    // rest (a loader maps what the file holds and zeros beyond).
    const uint64_t start = removed.PointerToRawData;
    if (start < PeHeadersEnd(pe) || start > fileSize) return RC_CANNOT_CLEAN;
    if (start < OtherRawEnd(pe, count - 1)) return RC_CANNOT_CLEAN;
  }
  // SizeOfImage becomes the removed section's address: the sections that
  // stay must end there.
  for (uint32_t i = 0; i + 1 < count; ++i)
    if (uint64_t{pe.Sections[i].VirtualAddress} + pe.Sections[i].VirtualSize > removed.VirtualAddress)
      return RC_CANNOT_CLEAN;
  // Zero stands for keeping the present entry point. The removed section is left out of the test
  // below, so an entry point that still leads into it makes the check fail unless the caller
  // supplies a new one.
  const uint32_t entry = newEntryPoint ? newEntryPoint : pe.Optional->AddressOfEntryPoint;
  if (!EntryFits(pe.Sections, count - 1, removed.VirtualAddress, entry)) return RC_CANNOT_CLEAN;
  return 0;
}

namespace {

// A negative size from the stream becomes 0, so the unsigned comparisons in the checks do not see
// it as a huge file.
TResultCode FileSizeOf(TykBasSeekableStream* stream, uint64_t* size) {
  int64_t n = 0;
  TResultCode rc = stream->GetSize(&n);
  if (rc < 0) return rc;
  *size = n > 0 ? static_cast<uint64_t>(n) : 0;
  return 0;
}

}  // namespace

TResultCode ResizeLastSection(TykBasSeekableStream* stream, TImageDosHeader* dos,
                              TImageFileHeader* file, TImageOptionalHeader* optional,
                              TImageSectionHeader* sections, uint32_t v, uint32_t r) {
  if (!stream || !dos || !file || !optional) return RC_INVALID_PARAMETER;
  uint64_t fileSize = 0;
  TResultCode rc = FileSizeOf(stream, &fileSize);
  if (rc < 0) return rc;
  // A null section array counts as zero sections and is refused here, which is what makes the
  // indexing below valid.
  rc = CheckResizeLastSection({dos, file, optional, sections}, fileSize, v, r);
  if (rc < 0) return rc;
  TImageSectionHeader& last = sections[file->NumberOfSections - 1];
  const uint64_t newEnd = uint64_t{last.PointerToRawData} + r;

  // From here on the caller's records change before the file does. After a write error they hold
  // the new values while the file may be partly updated, so they should be read again before
  // further use.
  last.VirtualSize = v;
  if (r < last.SizeOfRawData) {
    // At most 1 MiB is zeroed: a cut of 0x300000 bytes has its first 0x100000 overwritten, and the
    // rest goes when the file is shortened. The amount has to be computed before SizeOfRawData is
    // replaced.
    const uint64_t cut = std::min<uint64_t>(last.SizeOfRawData - r, 0x100000);
    last.SizeOfRawData = r;
    rc = StreamWriteZeros(stream, static_cast<int64_t>(newEnd), cut);
    if (rc < 0) return rc;
  }
  // The cast cannot truncate, because CheckResizeLastSection has refused results above 32 bits for
  // the same inputs.
  optional->SizeOfImage = static_cast<uint32_t>(ImageSizeFor(*optional, last, v));
  rc = WriteOptionalHeader(stream, *dos, *file, *optional);
  if (rc < 0) return rc;
  rc = WriteSectionTable(stream, *dos, *file, sections, file->NumberOfSections);
  if (rc < 0) return rc;
  // Shortening comes last, once the headers describe the smaller section. It also drops whatever
  // followed the section in the file, even when r equals the old raw size.
  return newEnd < fileSize ? stream->SetSize(static_cast<int64_t>(newEnd)) : 0;
}

TResultCode RemoveLastSection(TykBasSeekableStream* stream, TImageDosHeader* dos,
                              TImageFileHeader* file, TImageOptionalHeader* optional,
                              TImageSectionHeader* sections, uint32_t newEntryPoint) {
  if (!stream || !dos || !file || !optional) return RC_INVALID_PARAMETER;
  uint64_t fileSize = 0;
  TResultCode rc = FileSizeOf(stream, &fileSize);
  if (rc < 0) return rc;
  rc = CheckRemoveLastSection({dos, file, optional, sections}, fileSize, newEntryPoint);
  if (rc < 0) return rc;
  const uint32_t oldCount = file->NumberOfSections;
  // A copy, not a reference: the slot is zeroed further down, while its address and raw range are
  // still needed afterwards.
  const TImageSectionHeader removed = sections[oldCount - 1];

  file->NumberOfSections = static_cast<uint16_t>(oldCount - 1);
  uint8_t bytes[PE_FILE_HEADER_SIZE];
  SerializeFileHeader(*file, bytes);
  rc = StreamWriteExact(stream, static_cast<int64_t>(dos->e_lfanew) + 4, bytes, sizeof bytes);
  if (rc < 0) return rc;

  if (newEntryPoint) optional->AddressOfEntryPoint = newEntryPoint;
  optional->SizeOfImage = removed.VirtualAddress;
  rc = WriteOptionalHeader(stream, *dos, *file, *optional);
  if (rc < 0) return rc;

  // The old number of entries is written so that the freed slot is blanked on disk too; writing
  // only the remaining ones would leave the dropped section's 40 bytes behind the table.
  std::memset(&sections[oldCount - 1], 0, sizeof(TImageSectionHeader));
  rc = WriteSectionTable(stream, *dos, *file, sections, oldCount);
  if (rc < 0) return rc;

  // Only what the file holds of the raw data is zeroed: the file never grows.
  const uint64_t start = std::min<uint64_t>(removed.PointerToRawData, fileSize);
  // With raw data at 0x3000, raw size 0x1000 and a file of 0x3800 bytes, 0x800 bytes are zeroed.
  // Clamping start first keeps the subtraction from wrapping.
  const uint64_t held = std::min<uint64_t>(removed.SizeOfRawData, fileSize - start);
  rc = StreamWriteZeros(stream, removed.PointerToRawData, held);
  if (rc < 0) return rc;
  // An offset of 0 means the section had no raw data, and cutting there would empty the file.
  // Otherwise anything behind the section goes as well.
  if (removed.PointerToRawData && removed.PointerToRawData < fileSize) return stream->SetSize(removed.PointerToRawData);
  return 0;
}

bool IsWellFormedPe(TykBasSeekableStream* stream) {
  std::unique_ptr<TImageDosHeader> dos;
  std::unique_ptr<TImageFileHeader> file;
  std::unique_ptr<TImageOptionalHeader> optional;
  std::unique_ptr<TImageSectionHeader[]> sections;
  if (ReadPeHeaders(stream, dos, file, optional, sections) < 0) return false;
  const TPeHeaderSet pe{dos.get(), file.get(), optional.get(), sections.get()};
  // UINT32_MAX stands in for SizeOfImage, so in effect the section ranges alone decide. A file
  // without sections passes only if its entry point is 0.
  return EntryFits(pe.Sections, pe.SectionCount(), UINT32_MAX, optional->AddressOfEntryPoint);
}
