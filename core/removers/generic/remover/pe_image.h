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

// Shrinks the last section to virtual size v and raw size r (zeroing the cut
// raw bytes), recomputes SizeOfImage, writes the headers back and ends the
// file after the section's new raw data.
TResultCode ResizeLastSection(TykBasSeekableStream* stream, TImageDosHeader* dos,
                              TImageFileHeader* file, TImageOptionalHeader* optional,
                              TImageSectionHeader* sections, uint32_t virtualSize,
                              uint32_t rawSize);

// Drops the last section (at least two must exist), optionally sets a new
// entry point, zeroes the section's raw data and ends the file where it began.
TResultCode RemoveLastSection(TykBasSeekableStream* stream, TImageDosHeader* dos,
                              TImageFileHeader* file, TImageOptionalHeader* optional,
                              TImageSectionHeader* sections, uint32_t newEntryPoint);

// Whether the file looks like a PE image that would load: headers parse, and
// the entry point (when not 0) lies inside a section. Used to accept a repair.
bool IsWellFormedPe(TykBasSeekableStream* stream);
