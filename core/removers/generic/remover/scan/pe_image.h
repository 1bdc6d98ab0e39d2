// PE headers as the remover sees them: plain records parsed field by field
// from the file, PE32 and PE32+ each read with its own layout, and the two
// last-section helpers the cleaners use.
#pragma once

#include <cstdint>
#include <memory>

#include "runtime/result_codes.h"

class TykBasSeekableStream;

inline constexpr uint16_t IMAGE_DOS_SIGNATURE = 0x5A4D;  // "MZ"
inline constexpr uint16_t IMAGE_FILE_MACHINE_I386 = 0x14C;
inline constexpr uint16_t IMAGE_FILE_MACHINE_AMD64 = 0x8664;
inline constexpr uint16_t IMAGE_FILE_DLL = 0x2000;
inline constexpr uint16_t IMAGE_NT_OPTIONAL_HDR32_MAGIC = 0x10B;
inline constexpr uint16_t IMAGE_NT_OPTIONAL_HDR64_MAGIC = 0x20B;
inline constexpr uint16_t IMAGE_SUBSYSTEM_NATIVE = 1;

inline constexpr uint32_t PE_DOS_HEADER_SIZE = 64;
inline constexpr uint32_t PE_FILE_HEADER_SIZE = 20;
inline constexpr uint32_t PE_OPTIONAL_HEADER32_SIZE = 224;
inline constexpr uint32_t PE_OPTIONAL_HEADER64_SIZE = 240;
inline constexpr uint32_t PE_SECTION_HEADER_SIZE = 40;
inline constexpr uint32_t PE_DATA_DIRECTORY_COUNT = 16;

enum : uint32_t {
  IMAGE_DIRECTORY_ENTRY_EXPORT = 0,
  IMAGE_DIRECTORY_ENTRY_IMPORT = 1,
  IMAGE_DIRECTORY_ENTRY_RESOURCE = 2,
  IMAGE_DIRECTORY_ENTRY_BASERELOC = 5,
  IMAGE_DIRECTORY_ENTRY_DEBUG = 6,
  IMAGE_DIRECTORY_ENTRY_TLS = 9,
  IMAGE_DIRECTORY_ENTRY_IAT = 12,
};

struct TImageDosHeader {
  uint16_t e_magic;
  uint16_t e_cblp, e_cp, e_crlc, e_cparhdr, e_minalloc, e_maxalloc, e_ss, e_sp, e_csum, e_ip,
      e_cs, e_lfarlc, e_ovno;
  uint16_t e_res[4];
  uint16_t e_oemid, e_oeminfo;
  uint16_t e_res2[10];
  int32_t e_lfanew;
};

struct TImageFileHeader {
  uint16_t Machine;
  uint16_t NumberOfSections;
  uint32_t TimeDateStamp;
  uint32_t PointerToSymbolTable;
  uint32_t NumberOfSymbols;
  uint16_t SizeOfOptionalHeader;
  uint16_t Characteristics;
};

struct TImageDataDirectory {
  uint32_t VirtualAddress;
  uint32_t Size;
};

// One record for both layouts. ImageBase and the stack and heap sizes are
// 64-bit in PE32+ and hold the 32-bit values for PE32; BaseOfData exists in
// PE32 only. Raw keeps the bytes as read, so fields this record does not name
// are written back unchanged.
struct TImageOptionalHeader {
  uint16_t Magic;
  uint8_t MajorLinkerVersion, MinorLinkerVersion;
  uint32_t SizeOfCode, SizeOfInitializedData, SizeOfUninitializedData;
  uint32_t AddressOfEntryPoint;
  uint32_t BaseOfCode;
  uint32_t BaseOfData;
  uint64_t ImageBase;
  uint32_t SectionAlignment, FileAlignment;
  uint16_t MajorOperatingSystemVersion, MinorOperatingSystemVersion;
  uint16_t MajorImageVersion, MinorImageVersion;
  uint16_t MajorSubsystemVersion, MinorSubsystemVersion;
  uint32_t Win32VersionValue;
  uint32_t SizeOfImage, SizeOfHeaders, CheckSum;
  uint16_t Subsystem, DllCharacteristics;
  uint64_t SizeOfStackReserve, SizeOfStackCommit, SizeOfHeapReserve, SizeOfHeapCommit;
  uint32_t LoaderFlags;
  uint32_t NumberOfRvaAndSizes;
  TImageDataDirectory DataDirectory[PE_DATA_DIRECTORY_COUNT];

  uint8_t Raw[PE_OPTIONAL_HEADER64_SIZE];

  bool IsPe32Plus() const { return Magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC; }
  // Bytes of this layout: 224 for PE32, 240 for PE32+.
  uint32_t LayoutSize() const {
    return IsPe32Plus() ? PE_OPTIONAL_HEADER64_SIZE : PE_OPTIONAL_HEADER32_SIZE;
  }
};

struct TImageSectionHeader {
  uint8_t Name[8];
  uint32_t VirtualSize;
  uint32_t VirtualAddress;
  uint32_t SizeOfRawData;
  uint32_t PointerToRawData;
  uint32_t PointerToRelocations;
  uint32_t PointerToLinenumbers;
  uint16_t NumberOfRelocations;
  uint16_t NumberOfLinenumbers;
  uint32_t Characteristics;
};

// Field-by-field conversions between file bytes and the records.
void ParseDosHeader(const uint8_t* bytes, TImageDosHeader* out);
void SerializeDosHeader(const TImageDosHeader& header, uint8_t* bytes);
void ParseFileHeader(const uint8_t* bytes, TImageFileHeader* out);
void SerializeFileHeader(const TImageFileHeader& header, uint8_t* bytes);
// bytes holds at least LayoutSize() bytes of the layout named by its magic.
void ParseOptionalHeader(const uint8_t* bytes, TImageOptionalHeader* out);
// Writes the named fields into header.Raw and returns it.
const uint8_t* SerializeOptionalHeader(TImageOptionalHeader& header);
void ParseSectionHeader(const uint8_t* bytes, TImageSectionHeader* out);
void SerializeSectionHeader(const TImageSectionHeader& header, uint8_t* bytes);

// Reads and checks the headers of a PE file. The DOS header comes from first
// when at least 64 bytes are given there. On success all four outputs own
// their copies (sections is null when the file has none); on failure all four
// are null. RC_NOT_EXECUTABLE for anything that is not a PE32 or PE32+ image
// for i386 or AMD64, or whose headers are cut short.
TResultCode ReadPeHeaders(TykBasSeekableStream* stream, std::unique_ptr<TImageDosHeader>& dos,
                          std::unique_ptr<TImageFileHeader>& file,
                          std::unique_ptr<TImageOptionalHeader>& optional,
                          std::unique_ptr<TImageSectionHeader[]>& sections,
                          const uint8_t* first = nullptr, uint32_t firstCount = 0);

// The headers of one PE file as four records (the copies ReadPeHeaders
// makes), for the checks every repair goes through.
struct TPeHeaderSet {
  const TImageDosHeader* Dos;
  const TImageFileHeader* File;
  const TImageOptionalHeader* Optional;
  const TImageSectionHeader* Sections;  // null when the file has none
  uint32_t SectionCount() const { return (File && Sections) ? File->NumberOfSections : 0; }
};

// Where the headers end: SizeOfHeaders, or the end of the section table when
// that lies further. Nothing a repair writes into the sections lies below.
uint64_t PeHeadersEnd(const TPeHeaderSet& pe);

// The first section whose virtual range [VirtualAddress, + VirtualSize)
// holds rva, or -1.
int32_t SectionIndexOfRva(const TPeHeaderSet& pe, uint32_t rva);

// The one test of a span a repair writes or takes an offset from: the index
// of the section whose raw data holds all of [offset, offset + length), when
// the span also lies at or after the end of the headers and inside the file
// (fileSize); -1 otherwise (an offset of 0xFFFFFFFF, "no section", never
// passes: no section's raw data reaches it in a file this size).
int32_t RepairSpanSection(const TPeHeaderSet& pe, uint64_t fileSize, uint64_t offset, uint64_t length);

// The file offset of `length` bytes at rva: through the first section whose
// virtual range holds rva, usable only when the bytes lie inside that
// section's raw data and pass RepairSpanSection. 0xFFFFFFFF otherwise.
uint32_t RvaToFileSpan(const TPeHeaderSet& pe, uint64_t fileSize, uint32_t rva, uint32_t length);

// Whether rva can be the entry point: inside the image (below SizeOfImage)
// and inside a section (VirtualSize or, when larger, SizeOfRawData).
bool IsEntryInImage(const TPeHeaderSet& pe, uint32_t rva);

// The checks of the two last-section helpers, made before either writes a
// byte, so that a refused cut leaves the file as it was. Beyond the values
// each helper itself refuses, a cut must stay inside the file and behind
// the headers, and must not take raw data of another section with it.
// "Nothing done" is no success: a raw size above the section's own is
// RC_CANNOT_CLEAN. The entry point the headers end with (the optional
// header's, or newEntryPoint when not 0) must lie inside the image and a
// section that stays.
TResultCode CheckResizeLastSection(const TPeHeaderSet& pe, uint64_t fileSize, uint32_t virtualSize,
                                   uint32_t rawSize);
TResultCode CheckRemoveLastSection(const TPeHeaderSet& pe, uint64_t fileSize, uint32_t newEntryPoint);

// Whether exactly count bytes could be read at offset (a short read, an
// error or an offset past 2^63 is false).
bool StreamReadExact(TykBasSeekableStream* stream, uint64_t offset, void* buffer, uint32_t count);

// Writes exactly count bytes at offset (a short write is RC_WRITE_FAULT, a
// negative offset RC_INVALID_PARAMETER), or count zero bytes.
TResultCode StreamWriteExact(TykBasSeekableStream* stream, int64_t offset, const void* buffer,
                             uint32_t count);
TResultCode StreamWriteZeros(TykBasSeekableStream* stream, int64_t offset, uint64_t count);

// Writes header copies back where they were read: the DOS header at 0, the
// file header at e_lfanew + 4, the optional header at e_lfanew + 24 (no more
// bytes than SizeOfOptionalHeader allows), the section table after it.
enum : uint32_t {
  PE_WRITE_DOS = 0x1,
  PE_WRITE_FILE = 0x2,
  PE_WRITE_OPTIONAL = 0x4,
  PE_WRITE_SECTIONS = 0x8,
};
TResultCode WritePeHeaders(TykBasSeekableStream* stream, TImageDosHeader* dos, TImageFileHeader* file,
                           TImageOptionalHeader* optional, TImageSectionHeader* sections, uint32_t parts);

// Shrinks the last section to virtual size v and raw size r (zeroing the cut
// raw bytes), recomputes SizeOfImage, writes the headers back and ends the
// file after the section's new raw data. Refused, with nothing written, by
// CheckResizeLastSection.
TResultCode ResizeLastSection(TykBasSeekableStream* stream, TImageDosHeader* dos,
                              TImageFileHeader* file, TImageOptionalHeader* optional,
                              TImageSectionHeader* sections, uint32_t virtualSize,
                              uint32_t rawSize);

// Drops the last section (at least two must exist), optionally sets a new
// entry point, zeroes the section's raw data and ends the file where it
// began. Refused, with nothing written, by CheckRemoveLastSection.
TResultCode RemoveLastSection(TykBasSeekableStream* stream, TImageDosHeader* dos,
                              TImageFileHeader* file, TImageOptionalHeader* optional,
                              TImageSectionHeader* sections, uint32_t newEntryPoint);

// Whether the file looks like a PE image that would load: headers parse, and
// the entry point (when not 0) lies inside a section. Used to accept a repair.
bool IsWellFormedPe(TykBasSeekableStream* stream);
