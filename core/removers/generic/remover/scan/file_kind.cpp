// File kinds, the PE view of the file under test, and the analysis of the
// emulated image (regions of its data directories, runs of data at its tail).
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "platform/le_bytes.h"
#include "remover/framework/remover.h"
#include "remover/framework/text_helpers.h"
#include "runtime/stream.h"

namespace {

// Classifies the file under test from its first bytes, then, once an emulated process exists,
// measures what its loaded image holds. DetectFileKind goes first: it drops the previous headers
// and, for an MZ file, has ReadPeInfo fill the header view and 32-bit addresses that the rest
// relies on. MapImageRegions later works on guest memory instead of the file, recording a start
// and end address for the directories it handles. FindDataRanges runs last because it searches the
// last section only behind the highest region end found.
constexpr uint32_t kFirstBytes = 512;

// Expects p[0] to be the '<' already found and reads the three bytes after it. Accepts "<htm" and
// "<!do" in either case, so "<!DOCTYPE" matches on its first four characters, and "<!--".
bool IsHtmlMarker(const uint8_t* p) {
  auto up = [](uint8_t c) { return static_cast<char>(ToUpperAscii(c)); };
  if (up(p[1]) == 'H' && up(p[2]) == 'T' && up(p[3]) == 'M') return true;
  if (p[1] == '!' && up(p[2]) == 'D' && up(p[3]) == 'O') return true;
  return p[1] == '!' && p[2] == '-' && p[3] == '-';
}

// An alignment of 0 leaves the value as it is instead of dividing by zero. With 0x200, 0x1234
// becomes 0x1400 and 0x1400 stays. The 64-bit sum keeps a value near 4 GB from wrapping.
uint64_t RoundUp(uint64_t value, uint32_t alignment) {
  return alignment ? (value + alignment - 1) / alignment * alignment : value;
}

}  // namespace

// Fails only for a missing File or an unreadable size; a file whose first bytes cannot be read is
// still settled, as FK_OTHER. FileSize must be set before ReadPeInfo, which tests it.
TResultCode TRemover::DetectFileKind() {
  if (!File) return RC_INVALID_PARAMETER;
  int64_t size = 0;
  TResultCode rc = File->GetSize(&size);
  if (rc < 0) return rc;
  FileSize = size > 0 ? static_cast<uint64_t>(size) : 0;
  // Nothing of a previous file's PE view may reach this file's checks.
  FreeHeaders();
  ImageBase = EntryPoint = ImageEnd = ImageSize = 0;
  EntryFileOffset = RM_NO_FILE_OFFSET;

  uint8_t first[kFirstBytes];
  uint32_t n = 0;
  rc = File->ReadAt(0, first, kFirstBytes, &n, nullptr);
  // A partial read is accepted, so n, not kFirstBytes, bounds every look into the buffer below.
  if ((rc != 0 && rc != RC_PARTIAL_READ) || n > kFirstBytes) {
    FileKind = FK_OTHER;
    return 0;
  }
  if (n >= 2 && first[0] == 'M' && first[1] == 'Z') {
    // A failure here is not final: a file that starts with MZ but has no usable PE headers goes on
    // to the HTML and compound document tests.
    rc = ReadPeInfo(first, n);
    if (rc >= 0) return rc;
  }
  // Each '<' with room behind it for a marker, in order.
  for (uint32_t p = 0; p + 8 < n; ++p) {
    // The search stops 8 bytes before the end of what was read, so the marker test stays inside
    // the buffer: with n = 512 the last '<' considered is at 503. With n of 8 or less the loop
    // does not start, which also keeps this length from going below zero.
    const void* mark = std::memchr(first + p, '<', n - 8 - p);
    if (!mark) break;
    p = static_cast<uint32_t>(static_cast<const uint8_t*>(mark) - first);
    if (IsHtmlMarker(first + p)) {
      FileKind = FK_HTML;
      return 0;
    }
  }
  FileKind = (n >= 2 && first[0] == 0xD0 && first[1] == 0xCF) ? FK_COMPOUND_DOCUMENT : FK_OTHER;
  return 0;
}

TResultCode TRemover::ReadPeInfo(const uint8_t* first, uint32_t count) {
  if (FileSize < 312) return RC_NOT_EXECUTABLE;
  TResultCode rc = ReadPeHeaders(File, DosHeader, FileHeader, OptionalHeader, Sections, first, count);
  if (rc < 0) return rc;
  // Only the low 32 bits of the base are kept, and the sums below are 32-bit too.
  ImageBase = static_cast<uint32_t>(OptionalHeader->ImageBase);
  EntryPoint = ImageBase + OptionalHeader->AddressOfEntryPoint;
  ImageEnd = ImageBase + OptionalHeader->SizeOfImage;
  ImageSize = OptionalHeader->SizeOfImage;
  // Through the same checks as every offset a repair writes at.
  EntryFileOffset = RvaToFileOffset(OptionalHeader->AddressOfEntryPoint);
  if (FileHeader->Machine == IMAGE_FILE_MACHINE_I386) {
    // Later assignments win: a DLL that also passes the driver test ends as FK_PE_DRIVER. The
    // driver test comes after ReadPeHeaders because it needs the sections to turn RVAs into file
    // offsets.
    FileKind = FK_PE_EXE;
    if (FileHeader->Characteristics & IMAGE_FILE_DLL) FileKind = FK_PE_DLL;
    if (ImportsNtoskrnl()) FileKind = FK_PE_DRIVER;
  }
  return 0;
}

// Works on the file, not on guest memory. Only a native-subsystem image with base relocations and
// an import table gets as far as the walk; any unreadable or unmapped piece ends it with false.
bool TRemover::ImportsNtoskrnl() {
  if (!OptionalHeader || !File || SectionCount() == 0) return false;
  if (OptionalHeader->Subsystem != IMAGE_SUBSYSTEM_NATIVE) return false;
  if (OptionalHeader->DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC].Size == 0) return false;
  const uint32_t importRva = OptionalHeader->DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress;
  if (importRva == 0) return false;
  // Each descriptor is found through the section that holds it, so the walk
  // ends with the section (or the file), whatever the table holds.
  for (uint64_t rva = importRva; rva + 20 <= UINT32_MAX; rva += 20) {
    const uint32_t at = RvaToFileOffset(static_cast<uint32_t>(rva));
    if (at == RM_NO_FILE_OFFSET) return false;
    uint8_t descriptor[20];
    uint32_t got = 0;
    if (File->ReadAt(at, descriptor, 20, &got, nullptr) != 0 || got != 20) return false;
    // The name RVA lies at offset 12 of an import descriptor; zero marks the end of the table.
    const uint32_t nameRva = LoadLe32(descriptor + 12);
    if (nameRva == 0) return false;
    const uint32_t nameOffset = RvaToFileOffset(nameRva);
    if (nameOffset == RM_NO_FILE_OFFSET) return false;
    char name[17] = {};
    got = 0;
    // The name may sit at the very end of the file, so fewer than 16 bytes will do. The buffer is
    // zeroed and one byte longer, which keeps the name terminated.
    TResultCode rc = File->ReadAt(nameOffset, name, 16, &got, nullptr);
    if ((rc != 0 && rc != RC_PARTIAL_READ) || got == 0) return false;
    if (EqualNoCaseAscii8(name, "ntoskrnl.exe")) return true;
  }
  return false;
}

// Needs Process set, since the extents are read from the emulated process. A directory that is
// absent keeps a zeroed region, which cannot raise the start address FindDataRanges picks.
void TRemover::MapImageRegions() {
  std::memset(ImageRegions, 0, sizeof ImageRegions);
  if (!OptionalHeader) return;
  const TImageOptionalHeader& h = *OptionalHeader;
  auto used = [&](uint32_t index) {
    return h.NumberOfRvaAndSizes > index && h.DataDirectory[index].VirtualAddress != 0;
  };
  auto address = [&](uint32_t index) { return ImageBase + h.DataDirectory[index].VirtualAddress; };

  if (used(IMAGE_DIRECTORY_ENTRY_IMPORT)) ImportExtent();
  if (used(IMAGE_DIRECTORY_ENTRY_RESOURCE)) {
    const uint32_t start = address(IMAGE_DIRECTORY_ENTRY_RESOURCE);
    ImageRegions[IMAGE_DIRECTORY_ENTRY_RESOURCE] = {start, ResourceExtent(start, start, start, 0)};
  }
  if (used(IMAGE_DIRECTORY_ENTRY_BASERELOC)) {
    const uint32_t start = address(IMAGE_DIRECTORY_ENTRY_BASERELOC);
    ImageRegions[IMAGE_DIRECTORY_ENTRY_BASERELOC] = {
        start, start + h.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC].Size};
  }
  if (used(IMAGE_DIRECTORY_ENTRY_DEBUG)) {
    const uint32_t start = address(IMAGE_DIRECTORY_ENTRY_DEBUG);
    uint32_t end = start + 28;
    uint8_t entry[28];
    if (ReadGuestMemory(start, entry, 28) == 28) {
      const uint32_t rawAddress = LoadLe32(entry + 20);
      const uint32_t rawSize = LoadLe32(entry + 16);
      // The debug data counts only when it is mapped, that is, when its RVA is not zero; otherwise
      // the region is just the 28-byte entry.
      if (rawAddress != 0) end = std::max(end, ImageBase + rawAddress + rawSize);
    }
    ImageRegions[IMAGE_DIRECTORY_ENTRY_DEBUG] = {start, end};
  }
  if (used(IMAGE_DIRECTORY_ENTRY_TLS)) {
    const uint32_t start = address(IMAGE_DIRECTORY_ENTRY_TLS);
    ImageRegions[IMAGE_DIRECTORY_ENTRY_TLS] = {start, start + 24};
  }
  if (used(IMAGE_DIRECTORY_ENTRY_IAT)) {
    const uint32_t start = address(IMAGE_DIRECTORY_ENTRY_IAT);
    ImageRegions[IMAGE_DIRECTORY_ENTRY_IAT] = {start,
                                               start + h.DataDirectory[IMAGE_DIRECTORY_ENTRY_IAT].Size};
  }
  FindDataRanges();
}

// Finds the end of the import data by following the table rather than trusting the directory's
// size. The end only grows, and a value at or past the image's end is ignored, not clamped.
void TRemover::ImportExtent() {
  if (!OptionalHeader) return;
  const uint32_t sizeOfImage = OptionalHeader->SizeOfImage;
  const uint64_t limit = static_cast<uint64_t>(ImageBase) + sizeOfImage;
  const uint32_t start = ImageBase + OptionalHeader->DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress;
  uint64_t end = static_cast<uint64_t>(start) + 20;
  auto candidate = [&](uint64_t value) {
    if (value > end && value < limit) end = value;
  };
  for (uint64_t at = start; at < limit; at += 20) {
    uint8_t descriptor[20];
    if (ReadGuestMemory(static_cast<uint32_t>(at), descriptor, 20) != 20) break;
    // Taken before the name test, so the closing empty descriptor counts too: two imports at
    // 0x402000 put the end at 0x40203C or higher.
    candidate(at + 20);
    const uint32_t lookupRva = LoadLe32(descriptor);
    const uint32_t nameRva = LoadLe32(descriptor + 12);
    const uint32_t tableRva = LoadLe32(descriptor + 16);
    if (nameRva == 0 || nameRva > sizeOfImage || lookupRva > sizeOfImage || tableRva > sizeOfImage)
      break;
    char name[512];
    const uint32_t nameAddress = ImageBase + nameRva;
    const uint32_t got = ReadGuestMemory(nameAddress, name, 511);
    if (got) {
      size_t length = 0;
      while (length < got && name[length]) ++length;
      // The terminating zero is included: "KERNEL32.dll" at 0x402100 reaches 0x40210D.
      candidate(static_cast<uint64_t>(nameAddress) + length + 1);
    }
    // Only the first 4-byte entry of each thunk table is counted. A lookup RVA of 0 gives an
    // address below the current end and changes nothing.
    candidate(static_cast<uint64_t>(ImageBase) + lookupRva + 4);
    candidate(static_cast<uint64_t>(ImageBase) + tableRva + 4);
  }
  ImageRegions[IMAGE_DIRECTORY_ENTRY_IMPORT] = {start, static_cast<uint32_t>(end)};
}

// Offsets in the tree are relative to base, the root directory, while directory is the one being
// read. The furthest end so far is passed down and handed back through the recursion, so an
// unreadable directory returns what was known before it.
uint32_t TRemover::ResourceExtent(uint32_t base, uint32_t directory, uint32_t end, uint32_t depth) {
  if (!OptionalHeader || depth >= 6) return end;
  const uint64_t limit = static_cast<uint64_t>(ImageBase) + OptionalHeader->SizeOfImage;
  auto candidate = [&](uint64_t value) {
    if (value > end && value < limit) end = static_cast<uint32_t>(value);
  };
  ResourceWalk[depth] = directory;
  uint8_t header[16];
  if (ReadGuestMemory(directory, header, 16) != 16) return end;
  candidate(static_cast<uint64_t>(directory) + 16);
  // Named entries and entries with an ID follow each other in one array, so both counts are added.
  const uint32_t entries = static_cast<uint32_t>(LoadLe16(header + 12)) + LoadLe16(header + 14);
  for (uint32_t i = 0; i < entries; ++i) {
    const uint64_t entryAt = static_cast<uint64_t>(directory) + 16 + 8 * static_cast<uint64_t>(i);
    uint8_t entry[8];
    if (entryAt > UINT32_MAX || ReadGuestMemory(static_cast<uint32_t>(entryAt), entry, 8) != 8) break;
    candidate(entryAt + 8);
    const uint32_t nameField = LoadLe32(entry);
    const uint32_t offset = LoadLe32(entry + 4);
    if (nameField & 0x80000000u) {
      const uint64_t nameAt = static_cast<uint64_t>(base) + (nameField & 0x7FFFFFFF);
      uint8_t length[2];
      if (nameAt <= UINT32_MAX && ReadGuestMemory(static_cast<uint32_t>(nameAt), length, 2) == 2)
        candidate(nameAt + 2 + 2 * static_cast<uint64_t>(LoadLe16(length)));
    }
    const uint64_t target = static_cast<uint64_t>(base) + (offset & 0x7FFFFFFF);
    candidate(target + 16);
    if (offset & 0x80000000u) {
      if (target < ImageBase || target > limit) break;
      bool seen = false;
      // ResourceWalk holds the directories from the root down to this one; a target among them
      // would loop. Together with the depth limit this ends the recursion whatever the offsets
      // say.
      for (uint32_t d = 0; d <= depth; ++d) seen = seen || ResourceWalk[d] == target;
      if (!seen && depth < 5)
        end = ResourceExtent(base, static_cast<uint32_t>(target), end, depth + 1);
    } else if (target <= UINT32_MAX) {
      uint8_t data[16];
      // Unlike the offsets in the tree, the data's own address is an RVA, so it is added to
      // ImageBase and not to base.
      if (ReadGuestMemory(static_cast<uint32_t>(target), data, 16) == 16)
        candidate(static_cast<uint64_t>(ImageBase) + LoadLe32(data) + LoadLe32(data + 4));
    }
  }
  return end;
}

void TRemover::FindDataRanges() {
  std::memset(DataRanges, 0, sizeof DataRanges);
  DataRangeCount = 0;
  if (!OptionalHeader || SectionCount() == 0) return;
  const TImageSectionHeader& last = Sections[SectionCount() - 1];
  const uint32_t base = ImageBase + last.VirtualAddress;
  // Covers the part of the last section backed by file data, rounded up; when the raw size is
  // larger than the virtual size, the virtual size decides.
  const uint32_t end = static_cast<uint32_t>(
      last.SizeOfRawData <= last.VirtualSize
          ? base + RoundUp(last.SizeOfRawData, OptionalHeader->FileAlignment)
          : base + RoundUp(last.VirtualSize, OptionalHeader->SectionAlignment));
  uint32_t start = base;
  for (const TAddressRange& region : ImageRegions) start = std::max(start, region.End);
  // At most the last 128 KB are examined, which also bounds the buffer below.
  if (end - start > 0x20000) start = end - 0x20000;
  const uint32_t length = end - start;
  if (length < 4096) return;
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[length]);
  if (!bytes) return;
  const uint32_t got = ReadGuestMemory(start, bytes.get(), length);
  if (got == 0) return;

  auto record = [&](uint32_t first, uint32_t stop) {
    // When the table is full the oldest range is dropped, so the ranges at the highest addresses
    // remain.
    if (DataRangeCount == REMOVER_DATA_RANGES) {
      std::memmove(DataRanges, DataRanges + 1, sizeof(TAddressRange) * (REMOVER_DATA_RANGES - 1));
      --DataRangeCount;
    }
    DataRanges[DataRangeCount++] = {first, stop};
  };
  bool inRun = false;
  uint32_t runStart = 0, runLast = 0, gap = 0;
  for (uint32_t i = 0; i < got; ++i) {
    const uint32_t address = start + i;
    if (bytes[i]) {
      if (!inRun) {
        inRun = true;
        runStart = address;
      }
      runLast = address;
      // Up to 16 zeros in a row stay inside a run; the 17th closes it. Data at 0x405000 to
      // 0x40500F followed by 17 zeros is recorded as 0x405000 to 0x405010, the end being exclusive
      // and the zeros left out.
      gap = 0;
    } else if (++gap == 17 && inRun) {
      record(runStart, runLast + 1);
      inRun = false;
    }
  }
  // A run still open when the bytes end is kept only if it spans more than 8192 bytes; runs closed
  // by zeros are recorded at any length.
  if (inRun && runLast - runStart >= 8192) record(runStart, runLast + 1);
}
