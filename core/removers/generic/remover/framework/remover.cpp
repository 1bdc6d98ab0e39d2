/*
 * Carries the state and helpers that a family's callbacks work with during a run.
 * InstallDescriptor keeps the family's record; the guest helpers read and write the emulated
 * process, and the address helpers turn its addresses into file offsets with the help of the
 * header copies. The resource search builds on both, as it starts from the header copies and walks
 * the tree in guest memory. Failure is mostly told by a value, such as 0, -1 or RM_NO_FILE_OFFSET,
 * which callers must test for.
 */
#include "remover/framework/remover.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "remover/scan/emulation_bridge.h"
#include "platform/le_bytes.h"
#include "remover/framework/text_helpers.h"
#include "runtime/stream.h"

// A status is the index of its word, so the order must follow the status values.
const char16_t* const FileStatusWords[FILE_STATUS_COUNT + 1] = {
    u"OK",          u"Scanning", u"Can't open", u"Corrupt",  u"Infected",
    u"Infected (Can't clean)", u"Can't clean", u"Cleaned", u"Repeating", u"Succeeded",
    u"Failed",      u"Renamed",  u"Deleted",    u"Copied",   u"Not Found",
    nullptr,
};

// Null for a number outside the table, such as the -1 of a fresh task record.
const char16_t* FileStatusWord(int32_t status) {
  return (status >= 0 && status < FILE_STATUS_COUNT) ? FileStatusWords[status] : nullptr;
}

TResultCode ReturnSuccess(TRemoverEx*) { return 0; }

void CheckFileEmulateExe(TRemoverEx* remover, TRemoverDescriptor* descriptor) {
  if (remover->FileKind == FK_PE_EXE) descriptor->Action = RM_ACTION_EMULATE;
}

TRemover::TRemover() = default;

TRemover::~TRemover() { std::free(Descriptor); }

TRemoverEx* TRemover::Self() { return static_cast<TRemoverEx*>(this); }

// Size may exceed the header, and the bytes after it are copied too, so the caller's record must
// really be that long. A smaller Size is raised to the header's.
TResultCode TRemover::InstallDescriptor(TRemoverDescriptor* descriptor) {
  if (!descriptor) return RC_INVALID_PARAMETER;
  if (descriptor->StepLimit == 0) descriptor->StepLimit = RM_DEFAULT_STEP_LIMIT;
  const uint32_t size = std::max<uint32_t>(descriptor->Size, sizeof(TRemoverDescriptor));
  void* block = std::calloc(1, size);
  if (!block) return RC_OUT_OF_MEMORY;
  std::memcpy(block, descriptor, size);
  std::memcpy(&DescriptorTemplate, descriptor, sizeof(TRemoverDescriptor));
  DescriptorTemplate.Size = size;
  // The old block goes only after the new one is filled: running out of memory keeps the old
  // descriptor, and the live descriptor itself may be passed in.
  std::free(Descriptor);
  Descriptor = static_cast<TRemoverDescriptor*>(block);
  Descriptor->Size = size;
  return 0;
}

TResultCode TRemover::RequestRerun() {
  if (!Session) return RC_INVALID_OPERATION;
  RerunRequested = true;
  return 0;
}

// Gives 0 without a process or buffer; callers compare the count with the length they asked for.
uint32_t TRemover::ReadGuestMemory(uint32_t address, void* buffer, uint32_t length) {
  if (!Process || !buffer) return 0;
  return GuestRead(Process, address, buffer, length);
}

uint32_t TRemover::WriteGuestMemory(uint32_t address, const void* buffer, uint32_t length) {
  if (!Process || !buffer) return 0;
  return GuestWrite(Process, address, buffer, length);
}

// Slides a window of two halves over the file. Positions are offered from the first half only, so
// the second half always supplies the bytes that follow, and a match across a half's border is not
// lost.
bool TRemover::ScanFileBytes(TByteMatcher matcher) {
  if (!File || !matcher) return false;
  constexpr uint32_t kHalf = 2048;
  uint8_t window[2 * kHalf];
  // Fills window[at, at + kHalf) from the file at offset; zeros past the end.
  // Bytes the file has but that cannot be read are no zeros: the scan ends
  // unjudged (ReadFailed) rather than calling an unread file clean.
  auto fill = [&](uint8_t* at, uint64_t offset, uint32_t count) {
    uint32_t got = 0;
    if (offset < FileSize) {
      const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(count, FileSize - offset));
      const TResultCode rc = File->ReadAt(static_cast<int64_t>(offset), at, want, &got, nullptr);
      // A partial read is accepted only if every byte wanted arrived.
      if ((rc < 0 && rc != RC_PARTIAL_READ) || got < want) return false;
      got = want;
    }
    std::memset(at + got, 0, count - got);
    return true;
  };
  if (!fill(window, 0, kHalf) || !fill(window + kHalf, kHalf, kHalf)) {
    ReadFailed = true;
    return false;
  }
  for (uint64_t base = 0; base < FileSize; base += kHalf) {
    // Zeros past the end are never offered as positions: a file of 5,000 bytes gives 2,048, 2,048
    // and then 904.
    const uint64_t end = std::min<uint64_t>(FileSize - base, kHalf);
    for (uint32_t i = 0; i < end; ++i)
      if (matcher(this, window + i, base + i)) return true;
    // The second half becomes the first, so the refill comes from two halves past the old base.
    std::memmove(window, window + kHalf, kHalf);
    if (!fill(window + kHalf, base + 2 * kHalf, kHalf)) {
      ReadFailed = true;
      return false;
    }
  }
  return false;
}

int32_t TRemover::SectionIndexOfVa(uint32_t va) const {
  for (uint32_t i = 0; i < SectionCount(); ++i) {
    // Added in 64 bits, so a section near the top of the address space does not wrap. With base
    // 0x400000, address 0x1000 and size 0x200, it holds 0x401000 to 0x4011FF.
    const uint64_t start = static_cast<uint64_t>(ImageBase) + Sections[i].VirtualAddress;
    if (va >= start && va < start + Sections[i].VirtualSize) return static_cast<int32_t>(i);
  }
  return -1;
}

TPeHeaderSet TRemover::PeHeaders() const {
  return {DosHeader.get(), FileHeader.get(), OptionalHeader.get(), Sections.get()};
}

uint32_t TRemover::RvaToFileSpan(uint32_t rva, uint32_t length) const {
  if (!DosHeader || !FileHeader || !OptionalHeader) return RM_NO_FILE_OFFSET;
  // The leading :: is needed, as the method's own name hides the free function.
  return ::RvaToFileSpan(PeHeaders(), FileSize, rva, length);
}

uint32_t TRemover::VaToFileSpan(uint32_t va, uint32_t length) const {
  // An address below the base would wrap to a huge RVA in the subtraction.
  if (va < ImageBase) return RM_NO_FILE_OFFSET;
  return RvaToFileSpan(va - ImageBase, length);
}

uint32_t TRemover::RvaToFileOffset(uint32_t rva) const { return RvaToFileSpan(rva, 1); }

uint32_t TRemover::VaToFileOffset(uint32_t va) const { return VaToFileSpan(va, 1); }

// Works on the bytes last read into Code. A stub starts with F0 BB, followed by the id in
// little-endian order: F0 BB 12 34 00 00 gives 0x3412.
uint32_t TRemover::ApiIdAtStop() const {
  if (Code[0] != 0xF0 || Code[1] != 0xBB) return 0;
  return LoadLe32(Code + 2);
}

uint32_t TRemover::FindImageResource(TResourceKey type, TResourceKey name) {
  // The resource directory is entry 2, so the header must declare at least three.
  if (!OptionalHeader || OptionalHeader->NumberOfRvaAndSizes <= 2) return 0;
  const uint32_t rva = OptionalHeader->DataDirectory[IMAGE_DIRECTORY_ENTRY_RESOURCE].VirtualAddress;
  if (rva == 0) return 0;
  const uint32_t base = ImageBase + rva;
  return FindResourceEntry(base, base, type, name, 0);
}

namespace {

bool KeyMatchesId(TResourceKey key, uint32_t id) { return (key.Text ? 0u : key.Id) == id; }

}  // namespace

// Descends by type, then name, then language, where the first entry is taken. Offsets count from
// base, not from the current directory. The result is the guest address of the entry's data
// record, not of the data itself.
uint32_t TRemover::FindResourceEntry(uint32_t base, uint32_t directory, TResourceKey type,
                                     TResourceKey name, uint32_t depth) {
  // Also ends the descent when a damaged tree points back to itself.
  if (depth >= 3) return 0;
  uint8_t header[16];
  if (ReadGuestMemory(directory, header, 16) != 16) return 0;
  // Named and numbered entries have separate counts but lie in one run after the 16-byte header.
  const uint32_t entries = static_cast<uint32_t>(LoadLe16(header + 12)) + LoadLe16(header + 14);
  const TResourceKey key = depth == 0 ? type : name;
  for (uint32_t i = 0; i < entries; ++i) {
    uint8_t entry[8];
    if (ReadGuestMemory(directory + 16 + 8 * i, entry, 8) != 8) return 0;
    const uint32_t nameField = LoadLe32(entry);
    const uint32_t offset = LoadLe32(entry + 4);
    bool matches;
    if (depth == 2) {
      matches = true;
    } else if (nameField & 0x80000000u) {
      // Named entries never match a number.
      uint8_t raw[256];
      if (ReadGuestMemory(base + (nameField & 0x7FFFFFFF), raw, sizeof raw) != sizeof raw) return 0;
      char text[128] = {};
      const uint32_t length = LoadLe16(raw);
      // The length word and 127 two-byte characters fill the 256 bytes exactly. Any other length
      // leaves the text empty.
      if (length >= 1 && length <= 127)
        for (uint32_t c = 0; c < length; ++c) text[c] = static_cast<char>(raw[2 + 2 * c]);
      matches = key.Text && EqualNoCaseAscii8(text, key.Text);
    } else {
      matches = KeyMatchesId(key, nameField & 0xFFFF);
    }
    if (!matches) continue;
    // The high bit marks a subdirectory. The first match decides: if its branch fails, later
    // entries are not tried.
    if (offset & 0x80000000u)
      return FindResourceEntry(base, base + (offset & 0x7FFFFFFF), type, name, depth + 1);
    return base + offset;
  }
  return 0;
}

// Afterwards SectionCount is 0 and the address helpers answer RM_NO_FILE_OFFSET.
void TRemover::FreeHeaders() {
  DosHeader.reset();
  FileHeader.reset();
  OptionalHeader.reset();
  Sections.reset();
}

namespace {
TPagingFileReader CurrentPagingFileReader = nullptr;
}  // namespace

// The reader is called from TRemoverEx's constructor, so it must be set before the context is
// built.
TPagingFileReader SetPagingFileReader(TPagingFileReader reader) {
  TPagingFileReader previous = CurrentPagingFileReader;
  CurrentPagingFileReader = reader;
  return previous;
}

void TRemoverEx::ReadPagingFiles() {
  if (CurrentPagingFileReader) CurrentPagingFileReader(this);
}

TRemoverEx::TRemoverEx() {
  ClassName = "TRemoverExClass";
  PathBuffer = new char16_t[REMOVER_PATH_BUFFER_CHARS]();
  ReadPagingFiles();
}

// Frees SkipFiles with delete[], so a reader must allocate it with new[]. A task still unfinished
// is released here as well.
TRemoverEx::~TRemoverEx() {
  while (BootList) {
    TBootListNode* next = BootList->Next;
    delete[] BootList->Text;
    delete BootList;
    BootList = next;
  }
  delete[] SkipFiles;
  delete[] PathBuffer;
  ReleaseTask(Task);
}

void TRemoverEx::BeginFileWork() {
  Task = UpdateTask(Task, FS_SCANNING, false);
  LogThisFile = true;
}

void TRemoverEx::AddBootTarget(const char16_t* text) {
  const size_t length = WideLength(text);
  auto* node = new TBootListNode{nullptr, static_cast<uint32_t>(length), new char16_t[length + 1]};
  std::copy(text, text + length, node->Text);
  node->Text[length] = 0;
  // Walking the links rather than the nodes lets an empty list take the same path, and targets
  // stay in the order added.
  TBootListNode** tail = &BootList;
  while (*tail) tail = &(*tail)->Next;
  *tail = node;
}
