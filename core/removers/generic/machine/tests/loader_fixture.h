// A machine with its initial content and the built-in images of the API
// layer, a first process started from a file of its file system, and
// readers of what the guest sees (PEB, loader lists, stubs).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "api/api_catalogue.h"
#include "api/api_dispatch.h"
#include "machine/files/content_store.h"
#include "machine/memory/guest_memory.h"
#include "machine/system/initial_content.h"
#include "machine/images/loader.h"
#include "machine/machine.h"
#include "machine/images/module.h"
#include "machine/processes/process.h"
#include "machine/processes/thread.h"

// The built-in images by the names the initial file rows use.
inline bool LoaderTestImages(const char* name, bool is64Bit, const void** data, std::uint32_t* length) {
  const char* file = name;
  if (std::strcmp(name, "stub_program") == 0) file = "program.exe";
  else if (std::strcmp(name, "stub_driver") == 0) file = "driver.sys";
  else if (std::strcmp(name, "UNIDLL") == 0) file = "UNIDLL.dll";
  const TApiBuiltinImage* image = ApiFindBuiltinImage(file, is64Bit ? 64 : 32);
  if (!image) return false;
  *data = image->Data;
  *length = image->Size;
  return true;
}

inline std::vector<std::uint8_t> BuiltinImageBytes(const char* name, bool is64Bit) {
  const TApiBuiltinImage* image = ApiFindBuiltinImage(name, is64Bit ? 64 : 32);
  if (!image) return {};
  return std::vector<std::uint8_t>(image->Data, image->Data + image->Size);
}

class TLoaderMachine {
 public:
  explicit TLoaderMachine(bool is64 = false, std::uint32_t pageBudget = 4096) {
    EmuInitMachineConfig(&Config, nullptr);
    Config.Api = &g_ApiMachineInterface;
    Config.PageBudget = pageBudget;
    Config.BuiltinImages = LoaderTestImages;
    Machine = EmuAllocateMachine(&Config);
    Is64 = is64;
  }
  ~TLoaderMachine() { EmuTearDownMachine(Machine); }
  TLoaderMachine(const TLoaderMachine&) = delete;
  TLoaderMachine& operator=(const TLoaderMachine&) = delete;

  // The machine's bitness and initial content, as the first start makes them.
  void CreateContent() {
    Machine->Flags |= Is64 ? EMU_MF_64BIT : EMU_MF_32BIT;
    EmuCreateMachineContent(Machine);
  }
  bool PutFile(const char* path, const std::vector<std::uint8_t>& bytes) {
    return EmuCreateVfsFileCopy(Machine, path, bytes.data(), std::uint32_t(bytes.size()), 0) == 0;
  }
  TResultCode Start(const char* image, std::uint32_t flags = 0, const char* alternate = nullptr) {
    TEmuStartRecord start{};
    start.ImagePath = image;
    start.AlternatePath = alternate;
    start.Flags = flags;
    return EmuStartProcess(Machine, &start, &Process, &Thread);
  }
  TCpuContext* Cpu() { return &Process->CpuTemplate; }

  std::uint64_t Read(std::uint64_t address, unsigned width) {
    std::uint8_t b[8] = {};
    if (EmuAccessGuestMemory(&Process->MemoryAccessor, CPU_ACCESS_READ, address, width, b, nullptr) != CPU_DONE)
      return ~0ULL;
    std::uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) v |= std::uint64_t(b[i]) << (8 * i);
    return v;
  }
  std::vector<std::uint8_t> Bytes(std::uint64_t address, std::size_t size) {
    std::vector<std::uint8_t> out(size);
    EmuAccessGuestMemory(&Process->MemoryAccessor, CPU_ACCESS_READ, address, size, out.data(), nullptr);
    return out;
  }
  void Write(std::uint64_t address, std::uint64_t value, unsigned width) {
    std::uint8_t b[8];
    for (unsigned i = 0; i < 8; ++i) b[i] = std::uint8_t(value >> (8 * i));
    EmuAccessGuestMemory(&Process->MemoryAccessor, CPU_ACCESS_WRITE, address, width, b, nullptr);
  }
  unsigned Width() const { return Is64 ? 8 : 4; }
  std::uint64_t Pointer(std::uint64_t address) { return Read(address, Width()); }

  // A UNICODE_STRING of the guest, as 8-bit text.
  std::string UnicodeString(std::uint64_t address) {
    const std::uint32_t length = std::uint32_t(Read(address, 2));
    const std::uint64_t buffer = Pointer(address + (Is64 ? 8 : 4));
    std::string s;
    for (std::uint32_t i = 0; i + 1 < length + 1 && i < length && i < 1024; i += 2)
      s.push_back(char(Read(buffer + i, 2)));
    return s;
  }

  // The guest's loader lists, walked from the PEB the way a program does
  // (PEB -> Ldr -> list head -> Flink ...). Each answer is the entry's
  // address (the links' address minus their offset in the entry).
  enum TList { LOAD_ORDER, MEMORY_ORDER, INIT_ORDER };
  std::vector<std::uint64_t> WalkList(TList list) {
    const std::uint64_t peb = Process->PebAddress;
    const std::uint64_t ldr = Pointer(peb + (Is64 ? 0x18 : 0x0C));
    static const std::uint32_t kHead[2][3] = {{0x0C, 0x14, 0x1C}, {0x10, 0x20, 0x30}};
    static const std::uint32_t kLinks[2][3] = {{0x00, 0x08, 0x10}, {0x00, 0x10, 0x20}};
    const std::uint64_t head = ldr + kHead[Is64][list];
    std::vector<std::uint64_t> entries;
    for (std::uint64_t at = Pointer(head); at != head && entries.size() < 100; at = Pointer(at)) {
      if (at == ~0ULL || at == 0) {
        entries.push_back(0);  // a broken list shows as a zero entry
        break;
      }
      entries.push_back(at - kLinks[Is64][list]);
    }
    return entries;
  }
  // Base name, full name and DllBase of a loader entry.
  std::string EntryBaseName(std::uint64_t entry) { return UnicodeString(entry + (Is64 ? 0x58 : 0x2C)); }
  std::string EntryFullName(std::uint64_t entry) { return UnicodeString(entry + (Is64 ? 0x48 : 0x24)); }
  std::uint64_t EntryBase(std::uint64_t entry) { return Pointer(entry + (Is64 ? 0x30 : 0x18)); }
  std::uint32_t EntryLoadCount(std::uint64_t entry) { return std::uint32_t(Read(entry + (Is64 ? 0x6C : 0x38), 2)); }

  // The API id a stub at `address` traps with (the LOCK MOV EBX, imm32 of
  // its fixed layout), or 0 when the bytes are not a stub.
  std::uint32_t StubId(std::uint64_t address) {
    const std::vector<std::uint8_t> b = Bytes(address, 16);
    const unsigned at = 6;  // both layouts put F0 BB at offset 6
    if (b[at] != 0xF0 || b[at + 1] != 0xBB) return 0;
    return std::uint32_t(b[at + 2]) | (std::uint32_t(b[at + 3]) << 8) | (std::uint32_t(b[at + 4]) << 16) |
           (std::uint32_t(b[at + 5]) << 24);
  }

  TEmuModule* Slot(std::uint32_t slot) { return Process->Modules ? &Process->Modules[slot] : nullptr; }

  TEmuMachineConfig Config{};
  TEmuMachine* Machine = nullptr;
  TEmuProcess* Process = nullptr;
  TEmuThread* Thread = nullptr;
  bool Is64 = false;
};

// The export record of an emulated DLL by name (row r is slot r + 1).
inline const TApiExport* CatalogueRecord(std::uint32_t slot, const char* name, std::int32_t* indexOut = nullptr) {
  const TApiDllRow* row = &g_ApiDllRows[slot - 1];
  const std::int32_t index = ApiFindExportIndex(row, name);
  if (indexOut) *indexOut = index;
  return index < 0 ? nullptr : &row->Exports[index];
}
