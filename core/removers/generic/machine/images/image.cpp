// PE images of the machine's file system: header checks, section
// descriptions, page fills, relocation and export directories.
#include "machine/images/image.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "machine/memory/guest_memory.h"
#include "runtime/stream.h"

namespace {

// Assembles the value from single bytes, so it works at any address and on a host of either byte
// order. The wider readers build on the same idea.
inline std::uint16_t Le16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
inline std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
         (std::uint32_t(p[3]) << 24);
}
inline std::uint64_t Le64(const std::uint8_t* p) {
  return std::uint64_t(Le32(p)) | (std::uint64_t(Le32(p + 4)) << 32);
}
// Zero is refused explicitly, since the bit test alone would accept it.
inline bool PowerOfTwo(std::uint32_t v) { return v && !(v & (v - 1)); }
// Works only for a power of two as a. AlignUp(5000, 4096) gives 8192, and an aligned value stays
// as it is.
inline std::uint64_t AlignUp(std::uint64_t v, std::uint64_t a) { return (v + a - 1) & ~(a - 1); }

constexpr std::uint16_t kMachineI386 = 0x14C;
constexpr std::uint16_t kMachineAmd64 = 0x8664;
constexpr std::uint16_t kMagic32 = 0x10B;
constexpr std::uint16_t kMagic64 = 0x20B;
constexpr std::uint16_t kRelocsStripped = 0x1;

// Reads up to `count` bytes at `offset`; the rest of the buffer is zero.
// The number of bytes read, or -1 when the stream fails.
std::int64_t ReadZeroFilled(TykBasSeekableStream* stream, std::uint64_t offset, void* buffer,
                            std::uint32_t count) {
  // Clearing first makes a short read look like zero padding, so callers can parse fixed offsets
  // without testing each one.
  std::memset(buffer, 0, count);
  // An offset that a signed 64-bit position cannot hold lies beyond any file, so it counts as
  // nothing read and not as an error.
  if (offset > 0x7FFFFFFFFFFFFFFFULL) return 0;
  std::uint32_t got = 0;
  if (stream->ReadAt(std::int64_t(offset), buffer, count, &got, nullptr) < 0) return -1;
  return got > count ? count : got;
}

// The processor type and the optional-header format must agree. A mixed pair would make the field
// offsets used later wrong.
bool MachineMatchesMagic(std::uint16_t machine, std::uint16_t magic) {
  return (machine == kMachineI386 && magic == kMagic32) ||
         (machine == kMachineAmd64 && magic == kMagic64);
}

}  // namespace

// Checks both signatures and copies the NT headers to the caller, without looking at sections or
// sizes.
NTSTATUS EmuReadPeHeaders(TykBasSeekableStream* stream, std::uint8_t headers[EMU_PE_HEADER_COPY]) {
  std::uint8_t dos[64];
  if (!stream || ReadZeroFilled(stream, 0, dos, sizeof dos) < 64 || Le16(dos) != 0x5A4D)
    return STATUS_INVALID_IMAGE_NOT_MZ;
  const std::int64_t got = ReadZeroFilled(stream, Le32(dos + 0x3C), headers, EMU_PE_HEADER_COPY);
  // 24 bytes cover the signature and the file header. If the file ends there, the format field
  // reads as zero from the fill and the next check refuses it.
  if (got < 24 || Le32(headers) != 0x00004550) return STATUS_INVALID_IMAGE_FORMAT;
  if (!MachineMatchesMagic(Le16(headers + 4), Le16(headers + 24))) return STATUS_INVALID_IMAGE_FORMAT;
  return 0;
}

// The section array is part of the same allocation, so one free is enough. The stream is borrowed
// and stays open.
void EmuFreeImageInfo(TEmuImageFileInfo* info) { std::free(info); }

// Reads and checks the headers, then builds one block with the image's fields and its sections.
// infoOut is null unless the result is 0, in which case the caller releases the block with
// EmuFreeImageInfo. Section placement is left to EmuCheckSectionLayout.
NTSTATUS EmuParseImage(TykBasSeekableStream* stream, std::uint64_t fileSize,
                       TEmuImageFileInfo** infoOut) {
  *infoOut = nullptr;
  if (!stream) return STATUS_INVALID_IMAGE_NOT_MZ;
  constexpr std::uint32_t kBlock = 4096;
  auto* block = static_cast<std::uint8_t*>(std::malloc(kBlock));
  if (!block) return STATUS_NO_MEMORY;
  // Releases the read buffer on every return path. info and ownTable are not covered, so each
  // failure below frees them by hand.
  struct TFree {
    std::uint8_t* p;
    ~TFree() { std::free(p); }
  } freeBlock{block};
  const std::uint32_t first = fileSize < kBlock ? std::uint32_t(fileSize) : kBlock;
  if (ReadZeroFilled(stream, 0, block, first) < 0) return STATUS_INVALID_IMAGE_FORMAT;
  // The read cleared only the part it was asked for, so the rest of a short file's block is zeroed
  // here.
  if (first < kBlock) std::memset(block + first, 0, kBlock - first);
  if (first < 64 || Le16(block) != 0x5A4D) return STATUS_INVALID_IMAGE_NOT_MZ;
  const std::uint32_t lfanew = Le32(block + 0x3C);
  // The NT headers: inside the first block, or a block of their own. Either
  // way `nt` has at least 264 readable bytes and `ntOffset` is their place
  // in the file.
  const std::uint8_t* nt = block + lfanew;
  std::uint32_t ntAvail = kBlock - lfanew;
  // Headers that are not 8-byte aligned, or that start too near the end of the block, are read
  // again at their own offset. This overwrites the DOS header, from which nothing more is needed.
  if ((lfanew & 7) || lfanew > kBlock - EMU_PE_HEADER_COPY) {
    if (ReadZeroFilled(stream, lfanew, block, kBlock) < 0) return STATUS_INVALID_IMAGE_FORMAT;
    nt = block;
    ntAvail = kBlock;
  }
  if (Le32(nt) != 0x00004550) return STATUS_INVALID_IMAGE_FORMAT;
  const std::uint16_t machine = Le16(nt + 4);
  const std::uint32_t sections = Le16(nt + 6);
  const std::uint16_t optionalSize = Le16(nt + 20);
  const std::uint16_t characteristics = Le16(nt + 22);
  const std::uint8_t* opt = nt + 24;
  // Bounds the allocation below and the size of the section table before either is computed.
  if (sections > EMU_MAX_IMAGE_SECTIONS) return STATUS_INVALID_IMAGE_FORMAT;
  const std::uint16_t magic = Le16(opt);
  if (!MachineMatchesMagic(machine, magic)) return STATUS_INVALID_IMAGE_FORMAT;
  const bool pe64 = magic == kMagic64;

  // Sections[0] describes the headers, and the entries from the table follow at 1 to SectionCount.
  const std::size_t bytes =
      sizeof(TEmuImageFileInfo) + std::size_t(sections) * sizeof(TEmuImageSection);
  auto* info = static_cast<TEmuImageFileInfo*>(std::calloc(1, bytes));
  if (!info) return STATUS_NO_MEMORY;
  info->Stream = stream;
  info->FileSize = fileSize > 0xFFFFFFFFULL ? 0xFFFFFFFFu : std::uint32_t(fileSize);
  info->Machine = machine;
  info->FileCharacteristics = characteristics;
  info->EntryRva = Le32(opt + 16);
  // The 64-bit format widens some fields, so everything from here that depends on them needs two
  // offsets. The alignments and sizes between them lie at the same place in both.
  info->ImageBase = pe64 ? Le64(opt + 24) : Le32(opt + 28);
  info->SectionAlignment = Le32(opt + 32);
  info->FileAlignment = Le32(opt + 36);
  info->ImageSize = Le32(opt + 56);
  info->HeaderSize = Le32(opt + 60);
  info->HeapReserve = pe64 ? Le64(opt + 88) : Le32(opt + 80);
  info->HeapCommit = pe64 ? Le64(opt + 96) : Le32(opt + 84);
  info->DirectoryCount = Le32(opt + (pe64 ? 108 : 92));
  info->SectionCount = sections;
  const std::uint32_t sa = info->SectionAlignment, fa = info->FileAlignment;
  // Keeps the image size between 1 and 0x7FFFFFFF and the headers inside it. Both alignments must
  // be powers of two, which AlignUp relies on. A file alignment below 512 is accepted only if it
  // equals the section alignment: 4096 with 512 passes, 16 with 16 passes, 4096 with 256 does not.
  if (std::int32_t(info->ImageSize) <= 0 || info->HeaderSize == 0 ||
      info->HeaderSize > info->ImageSize || !PowerOfTwo(sa) || (fa && !PowerOfTwo(fa)) || sa < fa ||
      (fa < 512 && fa != sa)) {
    std::free(info);
    return STATUS_INVALID_IMAGE_FORMAT;
  }
  const std::uint8_t* dirs = opt + (pe64 ? 112 : 96);
  // DirectoryCount keeps the value from the file, but no more than the array holds is copied.
  // Slots that the file does not supply stay zero.
  const std::uint32_t copied =
      info->DirectoryCount < EMU_IMAGE_DIRECTORIES ? info->DirectoryCount : EMU_IMAGE_DIRECTORIES;
  for (std::uint32_t i = 0; i < copied; ++i) {
    info->Directories[i].Rva = Le32(dirs + 8 * i);
    info->Directories[i].Size = Le32(dirs + 8 * i + 4);
  }

  // The header pseudo-section.
  TEmuImageSection* out = info->Sections;
  std::uint64_t headerFileSize;
  // With sections aligned below a page, the first entry covers the whole image; otherwise it
  // covers the headers alone. Its address and file offset stay zero from the allocation.
  if (sa < 4096) {
    out->VirtualSize = info->ImageSize;
    out->Characteristics = 0xE0000000u;
    headerFileSize = AlignUp(info->ImageSize, 4096);
  } else {
    out->VirtualSize = info->HeaderSize;
    out->Characteristics = 0x40000000u;
    headerFileSize = info->HeaderSize;
  }
  // The file may be shorter than its headers claim, so the readable part ends with the file.
  if (headerFileSize > fileSize) headerFileSize = fileSize;
  out->RawSize = std::uint32_t(headerFileSize);
  out->FileEnd = std::uint32_t(headerFileSize);

  // The section table: from the block when it lies wholly inside it, else
  // from the file.
  const std::uint64_t tableInNt = 24ULL + optionalSize;
  const std::uint64_t tableBytes = 40ULL * sections;
  const std::uint8_t* table = nullptr;
  std::uint8_t* ownTable = nullptr;
  if (tableInNt + tableBytes <= ntAvail) {
    table = nt + tableInNt;
  } else if (sections) {
    ownTable = static_cast<std::uint8_t*>(std::malloc(std::size_t(tableBytes)));
    if (!ownTable) {
      std::free(info);
      return STATUS_NO_MEMORY;
    }
    const std::uint64_t at = std::uint64_t(lfanew) + tableInNt;
    // A partly read table would pass for sections full of zeros, so anything but the full size is
    // an error.
    if (ReadZeroFilled(stream, at, ownTable, std::uint32_t(tableBytes)) !=
        std::int64_t(tableBytes)) {
      std::free(ownTable);
      std::free(info);
      return STATUS_INVALID_IMAGE_FORMAT;
    }
    table = ownTable;
  }
  for (std::uint32_t i = 0; i < sections; ++i) {
    const std::uint8_t* h = table + 40 * i;
    TEmuImageSection& s = info->Sections[i + 1];
    const std::uint32_t virtualSize = Le32(h + 8);
    const std::uint32_t rawSize = Le32(h + 16);
    const std::uint32_t rawPointer = Le32(h + 20);
    s.VirtualAddress = Le32(h + 12);
    // A zero virtual size falls back to the raw size, so the section still takes up address space.
    s.VirtualSize = virtualSize ? virtualSize : rawSize;
    s.Characteristics = Le32(h + 36);
    std::uint64_t offset = 0, size = 0;
    // If either value is zero, the section has no bytes in the file and its pages read as zeros.
    if (rawSize && rawPointer) {
      if (fa == 0 || fa >= 512) {
        // The start is rounded down to 512 and the size is the smaller of two roundings. Pointer
        // 0x410 and size 0x1234 with file alignment 0x200 give offset 0x400, byPages 0x2000 and
        // byFile 0x1800 - 0x400 = 0x1400, so size is 0x1400.
        offset = rawPointer & ~0x1FFULL;
        const std::uint64_t byPages = AlignUp(rawSize, 4096);
        const std::uint64_t byFile = AlignUp(std::uint64_t(rawPointer) + rawSize, fa ? fa : 1) - offset;
        size = byPages < byFile ? byPages : byFile;
      } else {
        // With small alignments the pointer and size are taken exactly as written.
        offset = rawPointer;
        size = rawSize;
      }
    }
    s.RawOffset = std::uint32_t(offset);
    s.RawSize = size > 0xFFFFFFFFULL ? 0xFFFFFFFFu : std::uint32_t(size);
    const std::uint64_t end = offset + size;
    // RawSize may promise more than the file contains. FileEnd is the cap that EmuReadImagePage
    // uses to stay within the file.
    s.FileEnd = std::uint32_t(end < fileSize ? end : (fileSize > 0xFFFFFFFFULL ? 0xFFFFFFFFu : fileSize));
  }
  std::free(ownTable);
  info->Layout.SectionAlignment = sa;
  info->Layout.ImageSize = info->ImageSize;
  info->Layout.SectionCount = sections + 1;
  // Layout points into this same block, so info must not be moved or copied bytewise while Layout
  // is in use. Its count includes the header entry.
  info->Layout.Sections = info->Sections;
  *infoOut = info;
  return 0;
}

// Checks that the sections fit together as a mapping. EmuParseImage accepts layouts that fail
// here, so its success alone does not promise a mappable image.
NTSTATUS EmuCheckSectionLayout(const TEmuImageFileInfo* info) {
  const std::uint32_t sa = info->SectionAlignment;
  if (sa < 4096) {
    for (std::uint32_t i = 1; i <= info->SectionCount; ++i) {
      const TEmuImageSection& s = info->Sections[i];
      // Below page alignment the file is mapped as one piece, so each section must have the same
      // offset in the file and in memory, with file data covering its whole virtual size.
      if (s.VirtualAddress != s.RawOffset || s.RawSize < s.VirtualSize)
        return STATUS_INVALID_IMAGE_FORMAT;
    }
    return 0;
  }
  const std::uint64_t limit = AlignUp(info->ImageSize, 4096);
  // Each section must start exactly where the one before ends after rounding, without gap or
  // overlap. With alignment 0x1000, headers of 0x400 put the first section at 0x1000; if its size
  // is 0x1234 it ends at 0x2234 and the next must start at 0x3000.
  std::uint64_t next = AlignUp(info->Sections[0].VirtualSize, sa);
  for (std::uint32_t i = 1; i <= info->SectionCount; ++i) {
    const TEmuImageSection& s = info->Sections[i];
    if (s.VirtualAddress != next) return STATUS_INVALID_IMAGE_FORMAT;
    const std::uint64_t end = std::uint64_t(s.VirtualAddress) + s.VirtualSize;
    if (end > limit) return STATUS_INVALID_IMAGE_FORMAT;
    next = AlignUp(end, sa);
  }
  return 0;
}

// Fills one 4096-byte page for an offset into the image. Whatever the file does not supply stays
// zero, and that counts as success.
NTSTATUS EmuReadImagePage(TykBasSeekableStream* stream, const TEmuImageSection* section,
                          std::uint64_t imageOffset, std::uint8_t* page) {
  std::memset(page, 0, 4096);
  if (!section || imageOffset < section->VirtualAddress) return 0;
  const std::uint64_t position = imageOffset - section->VirtualAddress + section->RawOffset;
  // Only the bytes this section has in the file, never past its end.
  const std::uint64_t inSection = imageOffset - section->VirtualAddress;
  if (inSection >= section->RawSize || position >= section->FileEnd) return 0;
  // The count is cut to the file, to the section and to the page. For address 0x1000, RawOffset
  // 0x400, RawSize 0x1400 and FileEnd 0x1800, image offset 0x2000 reads 0x400 bytes at 0x1400 and
  // leaves the rest zero.
  std::uint64_t count = section->FileEnd - position;
  if (count > section->RawSize - inSection) count = section->RawSize - inSection;
  if (count > 4096) count = 4096;
  if (ReadZeroFilled(stream, position, page, std::uint32_t(count)) < 0) {
    // A failed read may have filled part of the page, so it is cleared again before the error is
    // returned.
    std::memset(page, 0, 4096);
    return STATUS_UNSUCCESSFUL;
  }
  return 0;
}

bool EmuLoadImageSectionPage(TEmuSectionObject* section, const TEmuImageSection* header,
                             std::uint64_t imageOffset, std::uint8_t* page) {
  // Sections without an image file cannot be filled here. A null header is no failure: it gives a
  // zero page and true.
  if (!section->ImageFile) return false;
  return EmuReadImagePage(section->ImageFile->Stream, header, imageOffset, page) == 0;
}

// ---------------------------------------------------------------------------
// Relocation.

namespace {

bool ReadGuest(TCpuContext* cpu, std::uint64_t address, void* buffer, std::uint64_t size) {
  // Any outcome but CPU_DONE counts as failure, so callers cannot tell which kind of fault
  // occurred.
  return cpu->AccessMemory(cpu, CPU_ACCESS_READ, address, size, buffer, nullptr) == CPU_DONE;
}
bool WriteGuest(TCpuContext* cpu, std::uint64_t address, const void* buffer, std::uint64_t size) {
  // Reads and writes share one non-const buffer parameter, hence the cast; for a write the buffer
  // is the source.
  return cpu->AccessMemory(cpu, CPU_ACCESS_WRITE, address, size, const_cast<void*>(buffer),
                           nullptr) == CPU_DONE;
}

// The headers of a mapped image as relocation and linking read them.
struct TMappedHeaders {
  std::uint16_t Machine;
  std::uint16_t Characteristics;
  bool Pe64;
  std::uint64_t ImageBase;
  std::uint32_t ImageSize;
  std::uint32_t DirectoryCount;
  std::uint32_t RelocRva, RelocSize;
};

NTSTATUS ReadMappedHeaders(TCpuContext* cpu, std::uint64_t base, TMappedHeaders* h) {
  std::uint8_t dos[64];
  if (!ReadGuest(cpu, base, dos, sizeof dos)) return STATUS_ACCESS_VIOLATION;
  if (Le16(dos) != 0x5A4D) return STATUS_UNSUCCESSFUL;
  std::uint8_t nt[24 + 240];
  const std::uint64_t at = base + Le32(dos + 0x3C);
  // First just enough to learn the format, then the full size for that format. Asking for the
  // larger size at once could fail on a 32-bit image whose memory ends behind its smaller headers.
  if (!ReadGuest(cpu, at, nt, 24 + 2)) return STATUS_ACCESS_VIOLATION;
  h->Machine = Le16(nt + 4);
  const std::uint16_t magic = Le16(nt + 24);
  if (!MachineMatchesMagic(h->Machine, magic)) return STATUS_UNSUCCESSFUL;
  h->Pe64 = magic == kMagic64;
  if (!ReadGuest(cpu, at, nt, h->Pe64 ? 24 + 240 : 24 + 224)) return STATUS_ACCESS_VIOLATION;
  const std::uint8_t* opt = nt + 24;
  h->Characteristics = Le16(nt + 22);
  h->ImageBase = h->Pe64 ? Le64(opt + 24) : Le32(opt + 28);
  h->ImageSize = Le32(opt + 56);
  h->DirectoryCount = Le32(opt + (h->Pe64 ? 108 : 92));
  const std::uint8_t* dirs = opt + (h->Pe64 ? 112 : 96);
  // Relocations are directory 5, at 5 * 8 = 40 bytes into the table. An image that declares fewer
  // entries has none, whatever bytes lie there.
  h->RelocRva = h->DirectoryCount > 5 ? Le32(dirs + 40) : 0;
  h->RelocSize = h->DirectoryCount > 5 ? Le32(dirs + 44) : 0;
  return 0;
}

}  // namespace

// Applies one block of fix-ups and tells the caller where the next begins. Fix-ups made before a
// failure stay in memory.
NTSTATUS EmuRelocateImageBlock(TCpuContext* cpu, std::uint64_t block, std::uint64_t base,
                               std::uint32_t imageSize, std::uint64_t delta,
                               std::uint64_t* nextOut) {
  std::uint8_t header[8];
  if (!ReadGuest(cpu, block, header, 8)) return STATUS_ACCESS_VIOLATION;
  const std::uint32_t page = Le32(header);
  const std::uint32_t size = Le32(header + 4);
  // The upper limit fits the buffer below: (2057 - 8) / 2 is 1024 entries, or 2048 bytes. The
  // lower limit makes the caller's walk move forward with every block.
  if (size < 8 || size > 2057) return STATUS_UNSUCCESSFUL;
  *nextOut = block + size;
  const std::uint32_t count = (size - 8) / 2;
  if (count == 0) return 0;
  std::uint8_t entries[2048];
  if (!ReadGuest(cpu, block + 8, entries, 2ULL * count)) return STATUS_ACCESS_VIOLATION;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint16_t entry = Le16(entries + 2 * i);
    // The top four bits are the type and the low twelve an offset in the page. Entry 0xA010 with
    // page 0x2000 is type 10 at 0x2010. Type 0 is padding.
    const std::uint32_t type = entry >> 12;
    if (type == 0) continue;
    std::uint32_t width;
    if (type == 3)
      width = 4;
    else if (type == 10)
      width = 8;
    else
      return STATUS_UNSUCCESSFUL;
    // A fix-up must lie wholly inside the image: a hostile table never
    // writes into the rest of the address space.
    const std::uint64_t rva = std::uint64_t(page) + (entry & 0xFFF);
    if (rva + width > imageSize) return STATUS_UNSUCCESSFUL;
    std::uint8_t value[8];
    // A place that cannot be read is skipped and the remaining fix-ups still apply.
    if (!ReadGuest(cpu, base + rva, value, width)) continue;
    if (width == 4) {
      // Unsigned arithmetic wraps, so moving down works like moving up. For a move by -0x10000,
      // 0x00401000 + 0xFFFF0000 gives 0x003F1000.
      const std::uint32_t v = Le32(value) + std::uint32_t(delta);
      for (int b = 0; b < 4; ++b) value[b] = std::uint8_t(v >> (8 * b));
    } else {
      const std::uint64_t v = Le64(value) + delta;
      for (int b = 0; b < 8; ++b) value[b] = std::uint8_t(v >> (8 * b));
    }
    WriteGuest(cpu, base + rva, value, width);
  }
  return 0;
}

// Adjusts a mapped image to the address it was loaded at, block by block. The preferred base is
// read from the mapped headers and not updated here, so a second call would add the difference
// again.
NTSTATUS EmuRelocateImage(TCpuContext* cpu, std::uint64_t base) {
  TMappedHeaders h{};
  const NTSTATUS st = ReadMappedHeaders(cpu, base, &h);
  if (st != 0) return st;
  if (base == h.ImageBase) return 0;
  if (h.RelocRva == 0 || h.RelocSize == 0) {
    // Windows refuses to move an image whose relocations were stripped,
    // whatever its bitness.
    return (h.Characteristics & kRelocsStripped) ? STATUS_UNSUCCESSFUL : 0;
  }
  // The directory must lie inside the image; its size bounds the walk.
  const std::uint64_t end = std::uint64_t(h.RelocRva) + h.RelocSize;
  if (end > h.ImageSize) return STATUS_UNSUCCESSFUL;
  // May be negative in meaning; it is kept as an unsigned value that wraps in the additions.
  const std::uint64_t delta = base - h.ImageBase;
  std::uint64_t block = base + h.RelocRva;
  const std::uint64_t stop = base + end;
  // A block needs its 8-byte header, so a shorter remainder at the end is ignored.
  while (block + 8 <= stop) {
    std::uint64_t next = 0;
    const NTSTATUS b = EmuRelocateImageBlock(cpu, block, base, h.ImageSize, delta, &next);
    if (b != 0) return b;
    block = next;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Export directories.

NTSTATUS EmuWalkExportDirectory(TCpuContext* cpu, std::uint64_t base, std::uint32_t imageSize,
                                std::uint32_t directoryRva, std::uint32_t directorySize,
                                TEmuExportSink sink, void* context) {
  std::uint8_t dir[40];
  // An unreadable directory counts as an image without exports, not as an error. The same holds
  // for the table checks below.
  if (!ReadGuest(cpu, base + directoryRva, dir, sizeof dir)) return 0;
  const std::uint32_t ordinalBase = Le32(dir + 16);
  std::uint32_t functions = Le32(dir + 20);
  std::uint32_t names = Le32(dir + 24);
  const std::uint32_t functionTable = Le32(dir + 28);
  const std::uint32_t nameTable = Le32(dir + 32);
  const std::uint32_t ordinalTable = Le32(dir + 36);
  if (functions == 0) return 0;
  // Counts beyond the limits are replaced by 32, so only the first 32 entries are walked.
  if (functions >= 10001) functions = 32;
  if (names >= 0x10000) names = 32;
  // Every table must lie wholly inside the image.
  if (std::uint64_t(functionTable) + 4ULL * functions > imageSize ||
      (names && (std::uint64_t(nameTable) + 4ULL * names > imageSize ||
                 std::uint64_t(ordinalTable) + 2ULL * names > imageSize)))
    return 0;
  auto* rvas = static_cast<std::uint8_t*>(std::malloc(4ULL * functions));
  // The extra byte keeps the request above zero when there are no names, so a null result means a
  // failed allocation.
  auto* nameRvas = static_cast<std::uint8_t*>(std::malloc(4ULL * names + 1));
  auto* ordinals = static_cast<std::uint8_t*>(std::malloc(2ULL * names + 1));
  // For each function, the first name whose ordinal-table entry names it
  // (one pass over the names, not one per function).
  auto* nameOf = static_cast<std::int32_t*>(std::malloc(sizeof(std::int32_t) * functions));
  char* text = static_cast<char*>(std::malloc(513));
  NTSTATUS status = 0;
  // Tested once after all five allocations. The common exit frees them in every case, which is
  // fine for those that are null.
  if (!rvas || !nameRvas || !ordinals || !nameOf || !text) {
    status = STATUS_INSUFFICIENT_RESOURCES;
  } else if (!ReadGuest(cpu, base + functionTable, rvas, 4ULL * functions) ||
             (names && (!ReadGuest(cpu, base + nameTable, nameRvas, 4ULL * names) ||
                        !ReadGuest(cpu, base + ordinalTable, ordinals, 2ULL * names)))) {
    status = 0;
  } else {
    for (std::uint32_t f = 0; f < functions; ++f) nameOf[f] = -1;
    // Walking backwards lets the lowest index write last. If names 2 and 5 both refer to function
    // 7, nameOf[7] is first 5 and then 2.
    for (std::uint32_t n = names; n-- > 0;) {
      const std::uint16_t index = Le16(ordinals + 2 * n);
      if (index < functions) nameOf[index] = std::int32_t(n);
    }
    for (std::uint32_t f = 0; f < functions && status == 0; ++f) {
      const std::uint32_t rva = Le32(rvas + 4 * f);
      // An empty slot is a gap in the ordinals. It is not reported, but it still counts for the
      // numbers after it.
      if (rva == 0) continue;
      TEmuExportEntry entry{};
      entry.Rva = rva;
      // The index in the table plus the base: with base 1, slot 4 has ordinal 5.
      entry.Ordinal = ordinalBase + f;
      // An address inside the export directory is not code but the text of a forwarder. The first
      // comparison keeps the subtraction from wrapping.
      entry.Forwarder = rva >= directoryRva && rva - directoryRva < directorySize;
      if (nameOf[f] >= 0) {
        std::uint32_t length = 0;
        const std::uint64_t at = base + Le32(nameRvas + 4 * std::uint32_t(nameOf[f]));
        // A name that was only partly readable is still used if at least one character arrived;
        // otherwise the export is reported by ordinal alone.
        if (EmuReadGuestString(cpu, EMU_STR_NARROW, at, 513, text, &length) == CPU_DONE ||
            length > 0) {
          if (length > 512) length = 512;
          text[length] = 0;
          // One buffer serves all entries and is overwritten by the next name, then freed at the
          // end. A sink that keeps the name must copy it during the call.
          entry.Name = text;
          entry.NameLength = std::uint32_t(std::strlen(text));
        }
      }
      // A sink that returns false ends the walk, and the caller gets a resource error. Entries
      // already delivered are not taken back.
      if (!sink(context, &entry)) status = STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  std::free(rvas);
  std::free(nameRvas);
  std::free(ordinals);
  std::free(nameOf);
  std::free(text);
  return status;
}
