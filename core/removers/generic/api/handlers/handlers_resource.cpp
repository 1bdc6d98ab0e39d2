/*
 * Answers the guest's resource, string-table and message calls by parsing PE structures straight
 * from guest memory. A find call turns its type and name arguments into keys, locates the module's
 * resource directory and walks it to a data entry, whose guest address becomes the handle. The
 * size and load calls then read that same entry, and the lock call returns the loaded address as
 * it stands. String loading shares the directory walk but enters it below the type level and then
 * steps through a block of counted strings. Results go to RAX; a returned status other than
 * CPU_DONE means the call itself could not be completed.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "api/api_dispatch.h"
#include "api/api_frame.h"
#include "api/api_status.h"
#include "api/handlers/handlers_module.h"
#include "machine/memory/guest_memory.h"
#include "machine/memory/heap.h"
#include "machine/images/loader.h"
#include "machine/processes/process.h"
#include "platform/le_bytes.h"

namespace {

// Size of a key buffer with its terminator, so a string key holds at most 99 characters.
constexpr std::uint32_t kResourceNameBytes = 100;


char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

// Compares the directory string at `address` (16-bit length, then 1 to 256
// UTF-16 units narrowed to 8 bits) with `name`, ignoring case.
bool NameMatches(TCpuContext* cpu, std::uint64_t address, const char* name) {
  if (!name) return false;
  std::uint8_t header[2];
  if (EmuReadGuestMemory(cpu, address, 2, header) != CPU_DONE) return false;
  const std::uint32_t length = LoadLe16(header);
  // The upper bound keeps the read below within `text`: 256 units of 2 bytes fill its 512 bytes
  // exactly.
  if (length == 0 || length > 256) return false;
  std::uint8_t text[512];
  if (EmuReadGuestMemory(cpu, address + 2, 2ULL * length, text) != CPU_DONE) return false;
  for (std::uint32_t i = 0; i < length; ++i) {
    // The end of `name` is tested before the comparison, so a shorter `name` fails here and is not
    // read past its terminator.
    if (name[i] == 0 || Lower(char(text[2 * i])) != Lower(name[i])) return false;
  }
  // All units agreed, but `name` must end here too; otherwise "ICONS" would match an entry called
  // "ICON".
  return name[length] == 0;
}

// A type or name argument: a small value is an id; a larger one a string,
// "#n" meaning id n. Answers false on a fault (in `*fault`).
bool ReadResourceKey(TCpuContext* cpu, std::uint64_t value, std::uint8_t mode, std::uint32_t* id,
                     char* name, TCpuStatus* fault) {
  *id = 0;
  name[0] = 0;
  *fault = CPU_DONE;
  // An id needs no guest read. The name stays empty, which is how the callers tell an id from a
  // string.
  if (value <= 0x10000) {
    *id = std::uint32_t(value);
    return true;
  }
  const std::uint8_t narrowMode = mode == EMU_STR_NARROW ? EMU_STR_NARROW : EMU_STR_WIDE_TO_NARROW;
  std::uint32_t count = 0;
  std::memset(name, 0, kResourceNameBytes);
  *fault = EmuReadGuestString(cpu, narrowMode, value, kResourceNameBytes - 1, name, &count);
  name[kResourceNameBytes - 1] = 0;
  if (*fault != CPU_DONE) return false;
  // "#6" becomes id 6 with an empty name, so it matches the same entries as the plain value 6.
  // Without digits after the sign, strtoul yields id 0.
  if (name[0] == '#') {
    *id = std::uint32_t(std::strtoul(name + 1, nullptr, 10));
    name[0] = 0;
  }
  return true;
}

// The guest address of a module's resource directory (0 when it has none).
// Bit 0 of the handle marks a data-file module, whose directory lies at its
// raw file offset. A fault reading the headers is the result.
TCpuStatus ResourceRoot(TCpuContext* cpu, std::uint64_t module, std::uint64_t* root) {
  *root = 0;
  // Bit 0 is only a marker: handle 0x400001 stands for a file image at 0x400000.
  const std::uint64_t base = module & ~std::uint64_t(1);
  std::uint8_t dos[64];
  if (TCpuStatus st = EmuReadGuestMemory(cpu, base, sizeof dos, dos); st != CPU_DONE) return st;
  std::uint8_t nt[264];
  // Signature (4) and file header (20) plus the optional header: 240 bytes in the 64-bit layout,
  // 224 in the 32-bit one.
  const std::uint32_t ntSize = ApiIs64(cpu) ? 264 : 248;
  if (TCpuStatus st = EmuReadGuestMemory(cpu, base + LoadLe32(dos + 0x3C), ntSize, nt); st != CPU_DONE) return st;
  // The directory count sits at 24 + 108 or 24 + 92. The resource directory is the third 8-byte
  // slot after it, so its RVA is at 132 + 4 + 16 = 152, or 116 + 4 + 16 = 136.
  const std::uint32_t directories = LoadLe32(nt + (ApiIs64(cpu) ? 132 : 116));
  const std::uint32_t rva = LoadLe32(nt + (ApiIs64(cpu) ? 152 : 136));
  // With fewer than three directories the slot just read is not a directory entry. The root stays
  // 0 under CPU_DONE, so callers can tell a module without resources from a fault.
  if (directories < 3 || rva == 0) return CPU_DONE;
  *root = base + rva;
  if (module & 1) *root = EmuTranslateDataFileRva(cpu, base, *root);
  return CPU_DONE;
}

// The guest address of a data entry's bytes: base + OffsetToData, through
// the section table for a data-file module.
std::uint64_t ResourceData(TCpuContext* cpu, std::uint64_t module, std::uint32_t offsetToData) {
  if (!(module & 1)) return ApiPointerArgument(cpu, module + offsetToData);
  const std::uint64_t base = module & ~std::uint64_t(1);
  return EmuTranslateDataFileRva(cpu, base, base + offsetToData);
}

}  // namespace

// Each level reads at most API_RESOURCE_ENTRY_LIMIT entries and the depth
// ends at three levels, so a directory whose entries point back at itself
// or claim huge counts costs a bounded walk.
std::uint64_t ApiFindResourceEntry(TCpuContext* cpu, std::uint64_t root, std::uint64_t directory,
                                   std::uint32_t typeId, const char* typeName, std::uint32_t nameId,
                                   const char* nameName, std::uint32_t depth) {
  if (depth >= 3) return 0;
  std::uint8_t header[16];
  if (EmuReadGuestMemory(cpu, directory, 16, header) != CPU_DONE) return 0;
  // Named entries come first, then id entries, in one array after the 16-byte header. The sum is
  // taken in 32 bits, so two large 16-bit counts cannot wrap.
  std::uint32_t count = std::uint32_t(LoadLe16(header + 12)) + LoadLe16(header + 14);
  if (count > API_RESOURCE_ENTRY_LIMIT) count = API_RESOURCE_ENTRY_LIMIT;
  // Level 0 is searched by type and level 1 by name; at level 2 these keys are not consulted.
  const char* wantName = depth == 0 ? typeName : nameName;
  const std::uint32_t wantId = depth == 0 ? typeId : nameId;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t entry[8];
    if (EmuReadGuestMemory(cpu, directory + 16 + 8ULL * i, 8, entry) != CPU_DONE) return 0;
    const std::uint32_t key = LoadLe32(entry);
    const std::uint32_t offset = LoadLe32(entry + 4);
    // Level 2 holds languages, and its first entry is taken whatever its language.
    bool match = depth == 2;
    if (!match) {
      // The high bit of the key marks a named entry, whose string offset counts from the root, not
      // from this directory. A named entry matches only a wanted string, and an id entry only when
      // no string is wanted.
      if (key & 0x80000000u)
        match = wantName && wantName[0] && NameMatches(cpu, root + (key & 0x7FFFFFFFu), wantName);
      else
        match = !(wantName && wantName[0]) && key == wantId;
    }
    if (!match) continue;
    // A clear high bit means a data entry, accepted at whichever level it appears. Offset 0x48
    // gives the entry at root + 0x48, while 0x80000030 leads on to a subdirectory at root + 0x30.
    if (!(offset & 0x80000000u)) return root + offset;
    // The first match decides: if its subtree holds nothing suitable, the result is 0 and later
    // siblings are not tried.
    return ApiFindResourceEntry(cpu, root, root + (offset & 0x7FFFFFFFu), typeId, typeName, nameId,
                                nameName, depth + 1);
  }
  return 0;
}

TCpuStatus ApiFindResource(TCpuContext* cpu, std::uint64_t module, std::uint64_t name,
                           std::uint64_t type, std::uint8_t mode) {
  module = ApiPointerArgument(cpu, module);
  name = ApiPointerArgument(cpu, name);
  type = ApiPointerArgument(cpu, type);
  // A null module stands for the caller's own main image, as its PEB gives it.
  if (module == 0) module = ApiPebImageBase(cpu);
  char typeName[kResourceNameBytes];
  char nameName[kResourceNameBytes];
  std::uint32_t typeId = 0, nameId = 0;
  TCpuStatus fault = CPU_DONE;
  // The type is read before the name, so when both strings are unreadable the fault on the type is
  // the one returned.
  if (!ReadResourceKey(cpu, type, mode, &typeId, typeName, &fault)) return fault;
  if (!ReadResourceKey(cpu, name, mode, &nameId, nameName, &fault)) return fault;
  std::uint64_t root = 0;
  if (TCpuStatus st = ResourceRoot(cpu, module, &root); st != CPU_DONE) return st;
  std::uint64_t found = 0;
  if (root)
    found = ApiFindResourceEntry(cpu, root, root, typeId, typeName[0] ? typeName : nullptr, nameId,
                                 nameName[0] ? nameName : nullptr, 0);
  // A missing directory and a missing entry end alike: null in RAX and the last status set. The
  // call still completes normally, so CPU_DONE is returned.
  if (!found) {
    ApiSetLastStatus(cpu, std::uint32_t(STATUS_RESOURCE_DATA_NOT_FOUND));
    cpu->Gpr[CPU_RAX] = 0;
    return CPU_DONE;
  }
  cpu->Gpr[CPU_RAX] = found;
  return CPU_DONE;
}

TCpuStatus Api_FindResourceA(TCpuContext* cpu, std::uint64_t* a) { return ApiFindResource(cpu, a[0], a[1], a[2], EMU_STR_NARROW); }
TCpuStatus Api_FindResourceW(TCpuContext* cpu, std::uint64_t* a) { return ApiFindResource(cpu, a[0], a[1], a[2], EMU_STR_WIDE_TO_NARROW); }
// The Ex forms take the type before the name, hence the swapped indexes. Their language argument
// is not consulted.
TCpuStatus Api_FindResourceExA(TCpuContext* cpu, std::uint64_t* a) { return ApiFindResource(cpu, a[0], a[2], a[1], EMU_STR_NARROW); }
TCpuStatus Api_FindResourceExW(TCpuContext* cpu, std::uint64_t* a) { return ApiFindResource(cpu, a[0], a[2], a[1], EMU_STR_WIDE_TO_NARROW); }

// The handle is the data entry's own address, so the module argument is not needed; the size is
// the entry's second field, at offset 4.
TCpuStatus Api_SizeofResource(TCpuContext* cpu, std::uint64_t* a) {
  const std::uint64_t info = ApiPointerArgument(cpu, a[1]);
  cpu->Gpr[CPU_RAX] = 0;
  if (!info) return CPU_DONE;
  std::uint8_t entry[16];
  if (TCpuStatus st = EmuReadGuestMemory(cpu, info, sizeof entry, entry); st != CPU_DONE) return st;
  cpu->Gpr[CPU_RAX] = LoadLe32(entry + 4);
  return CPU_DONE;
}

TCpuStatus Api_LoadResource(TCpuContext* cpu, std::uint64_t* a) {
  std::uint64_t module = ApiPointerArgument(cpu, a[0]);
  const std::uint64_t info = ApiPointerArgument(cpu, a[1]);
  if (module == 0) module = ApiPebImageBase(cpu);
  // RAX is cleared first, so a null handle answers null.
  cpu->Gpr[CPU_RAX] = 0;
  if (!info) return CPU_DONE;
  std::uint8_t entry[16];
  if (TCpuStatus st = EmuReadGuestMemory(cpu, info, sizeof entry, entry); st != CPU_DONE) return st;
  // A data-file module holds the file's raw bytes: the entry's RVA is
  // translated through the section table, like the directory's.
  cpu->Gpr[CPU_RAX] = ResourceData(cpu, module, LoadLe32(entry));
  return CPU_DONE;
}

// Loading already yields the address of the bytes, so locking has nothing to do but pass it back.
TCpuStatus Api_LockResource(TCpuContext* cpu, std::uint64_t* a) {
  cpu->Gpr[CPU_RAX] = ApiPointerArgument(cpu, a[0]);
  return CPU_DONE;
}

// ---------------------------------------------------------------------------
// String tables: RT_STRING blocks of 16 counted UTF-16 strings; string n is
// entry n mod 16 of block n / 16 + 1.

TCpuStatus ApiLoadString(TCpuContext* cpu, const std::uint64_t* a, std::uint8_t mode) {
  std::uint64_t module = ApiPointerArgument(cpu, a[0]);
  const auto id = std::uint32_t(a[1]);
  const std::uint64_t buffer = ApiPointerArgument(cpu, a[2]);
  const auto capacity = std::uint32_t(a[3]);
  // Ends the call with a last status and a length of 0; the guest continues, unlike after a
  // returned fault.
  auto fail = [cpu](NTSTATUS status) {
    ApiSetLastStatus(cpu, std::uint32_t(status));
    cpu->Gpr[CPU_RAX] = 0;
    return CPU_DONE;
  };
  if (module == 0) module = ApiPebImageBase(cpu);
  std::uint64_t root = 0;
  if (TCpuStatus st = ResourceRoot(cpu, module, &root); st != CPU_DONE) return st;
  if (!root) return fail(STATUS_RESOURCE_DATA_NOT_FOUND);
  // The string type among the root's id entries (named types never match),
  // then the block, in its first language.
  std::uint8_t header[16];
  std::uint64_t entryAddress = 0;
  if (EmuReadGuestMemory(cpu, root, 16, header) == CPU_DONE) {
    const std::uint32_t named = LoadLe16(header + 12);
    std::uint32_t count = named + LoadLe16(header + 14);
    if (count > API_RESOURCE_ENTRY_LIMIT) count = API_RESOURCE_ENTRY_LIMIT;
    for (std::uint32_t i = 0; i < count && !entryAddress; ++i) {
      std::uint8_t entry[8];
      if (EmuReadGuestMemory(cpu, root + 16 + 8ULL * i, 8, entry) != CPU_DONE) break;
      // 6 is RT_STRING. The walk starts at level 1 because the type has been matched here: string
      // 37 asks for block 37 / 16 + 1 = 3.
      if ((LoadLe32(entry) & 0x80000000u) || LoadLe32(entry) != 6) continue;
      const std::uint32_t offset = LoadLe32(entry + 4);
      entryAddress = (offset & 0x80000000u)
                         ? ApiFindResourceEntry(cpu, root, root + (offset & 0x7FFFFFFFu), 6, nullptr,
                                                id / 16 + 1, nullptr, 1)
                         : root + offset;
      // The type was found but the block was not, so the remaining types are not searched.
      if (!entryAddress) break;
    }
  }
  if (!entryAddress) return fail(STATUS_RESOURCE_NAME_NOT_FOUND);
  std::uint8_t entry[16];
  if (TCpuStatus st = EmuReadGuestMemory(cpu, entryAddress, sizeof entry, entry); st != CPU_DONE) return st;
  std::uint64_t at = ResourceData(cpu, module, LoadLe32(entry));
  std::uint8_t lengthBytes[2];
  // Steps over the strings before the wanted one, each 2 bytes of count plus 2 per unit: a
  // three-unit string moves `at` by 8. Unused slots have count 0 and still take 2 bytes. For
  // string 37 five are skipped, and `lengthBytes` ends up with the count of the sixth.
  for (std::uint32_t skip = id % 16;; --skip) {
    if (TCpuStatus st = EmuReadGuestMemory(cpu, at, 2, lengthBytes); st != CPU_DONE) return st;
    if (skip == 0) break;
    at += 2 + 2ULL * LoadLe16(lengthBytes);
  }
  std::uint32_t length = LoadLe16(lengthBytes);
  if (capacity == 0) {
    // Without a buffer the wide form hands out a read-only pointer to the
    // text in the resource itself (not terminated) and its length; the
    // 8-bit form has no such text to point to.
    if (mode != EMU_STR_NARROW) {
      if (TCpuStatus st = ApiWritePointer(cpu, buffer, at + 2); st != CPU_DONE)
        return ApiGuestFault(cpu, st);
      cpu->Gpr[CPU_RAX] = length;
      return CPU_DONE;
    }
    cpu->Gpr[CPU_RAX] = length ? 0xFFFFFFFFu : 0;
    return CPU_DONE;
  }
  // Capacity is not 0 here, so the subtraction cannot wrap. With capacity 4, a ten-unit string is
  // cut to 3 units plus the terminator.
  if (length >= capacity) length = capacity - 1;
  std::vector<std::uint8_t> text;
  try {
    text.resize(2ULL * length + 2);
  } catch (const std::bad_alloc&) {
    return fail(STATUS_INSUFFICIENT_RESOURCES);
  }
  if (length) {
    if (TCpuStatus st = EmuReadGuestMemory(cpu, at + 2, 2ULL * length, text.data()); st != CPU_DONE) return st;
  }
  text[2 * length] = text[2 * length + 1] = 0;
  if (mode == EMU_STR_NARROW) {
    // Narrowing in place works because unit i is read from 2 * i, never behind the byte being
    // written. The loop includes `length` to carry the terminator along.
    for (std::uint32_t i = 0; i <= length; ++i) text[i] = text[2 * i];
    if (TCpuStatus st = EmuWriteGuestMemory(cpu, buffer, length + 1ULL, text.data()); st != CPU_DONE) return st;
  } else {
    if (TCpuStatus st = EmuWriteGuestMemory(cpu, buffer, 2ULL * length + 2, text.data()); st != CPU_DONE) return st;
  }
  cpu->Gpr[CPU_RAX] = length;
  return CPU_DONE;
}

TCpuStatus Api_LoadStringA(TCpuContext* cpu, std::uint64_t* a) { return ApiLoadString(cpu, a, EMU_STR_NARROW); }
TCpuStatus Api_LoadStringW(TCpuContext* cpu, std::uint64_t* a) { return ApiLoadString(cpu, a, EMU_STR_WIDE); }

// ---------------------------------------------------------------------------
// FormatMessage answers a placeholder naming the message id.

namespace {

// Size in bytes of the heap block handed out when the guest asks for the buffer to be allocated.
constexpr std::uint32_t kMessageBlock = 0x10000;

TCpuStatus FormatMessage(TCpuContext* cpu, const std::uint64_t* a, bool wide) {
  const auto flags = std::uint32_t(a[0]);
  const auto id = std::uint32_t(a[2]);
  const std::uint64_t bufferArgument = ApiPointerArgument(cpu, a[4]);
  const auto size = std::uint32_t(a[5]);
  char text[16];
  // Three letters and eight hex digits make 11 characters, 12 with the terminator: id 0x1F gives
  // MID0000001F.
  std::snprintf(text, sizeof text, "MID%08X", id);
  const unsigned unit = wide ? 2 : 1;
  std::uint8_t bytes[24] = {};
  // The array starts zeroed, so in the wide form the skipped odd bytes are already the high halves
  // of the units.
  for (unsigned i = 0; i < 12; ++i) bytes[i * unit] = std::uint8_t(text[i]);
  const std::uint32_t full = 12 * unit;
  std::uint64_t target = bufferArgument;
  // Widened before multiplying, so a huge `size` cannot wrap into a small limit.
  std::uint64_t limit = std::uint64_t(size) * unit;
  // 0x100 is FORMAT_MESSAGE_ALLOCATE_BUFFER: the buffer argument is then where the new block's
  // pointer goes, and the caller's size no longer limits the text.
  if (flags & 0x100) {
    TEmuProcess* p = ApiCallerProcess(cpu);
    target = p && p->DefaultHeap ? EmuAllocateHeap(p, p->DefaultHeap, kMessageBlock, 0) : 0;
    if (!target) return TCpuStatus(API_RESULT_OUT_OF_MEMORY);
    limit = kMessageBlock;
  }
  // A narrow call with size 5 stores "MID00" unterminated and answers 5; a size of 0 writes
  // nothing and answers 0.
  const std::uint32_t count = std::uint32_t(limit < full ? limit : full);
  if (count) {
    if (TCpuStatus st = EmuWriteGuestMemory(cpu, target, count, bytes); st != CPU_DONE) return st;
  }
  // The pointer is stored only after the text was written, so the guest is not given a block that
  // could not be filled.
  if (flags & 0x100) {
    if (TCpuStatus st = ApiWritePointer(cpu, bufferArgument, target); st != CPU_DONE) return st;
  }
  // Characters stored, the terminator not counted (a cut text has none).
  cpu->Gpr[CPU_RAX] = count == full ? 11 : count / unit;
  return CPU_DONE;
}

}  // namespace

TCpuStatus Api_FormatMessageA(TCpuContext* cpu, std::uint64_t* a) { return FormatMessage(cpu, a, false); }
TCpuStatus Api_FormatMessageW(TCpuContext* cpu, std::uint64_t* a) { return FormatMessage(cpu, a, true); }
