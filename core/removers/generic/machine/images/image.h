// Program images of the machine's file system: reading and checking PE
// headers field by field, describing an image's sections for image section
// objects and first-touch page fills, relocating a mapped image, and
// reading the export directory of a mapped DLL. Every field of a hostile
// file is range-checked before it is used; an image that cannot be mapped
// is refused with a status.
#pragma once

#include <cstdint>

#include "cpu/cpu_context.h"
#include "platform/win_constants.h"
#include "machine/memory/section_pages.h"

class TykBasSeekableStream;

inline constexpr std::uint32_t EMU_PE_HEADER_COPY = 264;
inline constexpr std::uint32_t EMU_MAX_IMAGE_SECTIONS = 96;
inline constexpr std::uint32_t EMU_IMAGE_DIRECTORIES = 16;

// The description of one image file: what its headers declare, and its
// sections (the header pseudo-section first) as the page side reads them.
struct TEmuImageFileInfo {
  TykBasSeekableStream* Stream;
  std::uint32_t FileSize;
  std::uint16_t Machine;
  std::uint16_t FileCharacteristics;
  std::uint64_t ImageBase;
  std::uint32_t EntryRva;
  std::uint32_t ImageSize;
  std::uint32_t HeaderSize;
  std::uint32_t SectionAlignment;
  std::uint32_t FileAlignment;
  std::uint32_t SectionCount;    // section headers
  std::uint32_t DirectoryCount;  // as the header declares it
  struct {
    std::uint32_t Rva;
    std::uint32_t Size;
  } Directories[EMU_IMAGE_DIRECTORIES];
  std::uint64_t HeapReserve;
  std::uint64_t HeapCommit;
  // The page side's view of the sections (SectionCount + 1 entries).
  TEmuImageDescriptor Layout;
  TEmuImageSection Sections[1];  // SectionCount + 1 entries
};

// Reads the DOS header and 264 bytes at e_lfanew into `headers` (zeros
// beyond the file), checking the signatures and the machine and magic pair.
NTSTATUS EmuReadPeHeaders(TykBasSeekableStream* stream, std::uint8_t headers[EMU_PE_HEADER_COPY]);
// Reads and checks an image's headers and describes its sections. The
// record is allocated here and freed with EmuFreeImageInfo.
NTSTATUS EmuParseImage(TykBasSeekableStream* stream, std::uint64_t fileSize,
                       TEmuImageFileInfo** infoOut);
void EmuFreeImageInfo(TEmuImageFileInfo* info);
// Sections must follow each other at the section alignment inside the image.
NTSTATUS EmuCheckSectionLayout(const TEmuImageFileInfo* info);
// Fills one 4 KB page of `section` at `imageOffset` (offset of the page in
// the image) from the file; zeros beyond what the file holds.
NTSTATUS EmuReadImagePage(TykBasSeekableStream* stream, const TEmuImageSection* section,
                          std::uint64_t imageOffset, std::uint8_t* page);
// The page loader image section objects use.
bool EmuLoadImageSectionPage(TEmuSectionObject* section, const TEmuImageSection* header,
                             std::uint64_t imageOffset, std::uint8_t* page);

// Relocation of an image mapped at `base` (through the processor's memory
// callbacks, so copy-on-write and first-touch fills apply).
NTSTATUS EmuRelocateImage(TCpuContext* cpu, std::uint64_t base);
NTSTATUS EmuRelocateImageBlock(TCpuContext* cpu, std::uint64_t block, std::uint64_t base,
                               std::uint32_t imageSize, std::uint64_t delta,
                               std::uint64_t* nextOut);

// One export of a mapped image's export directory.
struct TEmuExportEntry {
  std::uint32_t Rva;
  std::uint32_t Ordinal;
  bool Forwarder;       // the RVA lies inside the export directory
  const char* Name;     // null when exported by ordinal only
  std::uint32_t NameLength;
};
// Calls sink(entry) for every non-zero function of the export directory at
// base + rva. A fault or an empty table ends quietly with 0; tables outside
// the image add nothing. A sink answering false stops the walk with
// STATUS_INSUFFICIENT_RESOURCES.
using TEmuExportSink = bool (*)(void* context, const TEmuExportEntry* entry);
NTSTATUS EmuWalkExportDirectory(TCpuContext* cpu, std::uint64_t base, std::uint32_t imageSize,
                                std::uint32_t directoryRva, std::uint32_t directorySize,
                                TEmuExportSink sink, void* context);
