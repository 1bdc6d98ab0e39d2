// A machine with one process built from synthetic image headers, for the
// process, thread and wait tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "api/api_dispatch.h"
#include "machine/memory/guest_memory.h"
#include "machine/machine.h"
#include "machine/processes/process.h"
#include "machine/objects/sync.h"
#include "machine/processes/thread.h"

// Builds PE header bytes from a few settings and uses them to create processes and threads on a
// machine, so process code can be tested without a program file. Spec holds the settings, and each
// Create turns its present contents into Headers and hands these to EmuCreateProcess, so changes
// to Spec must come before that call. The process it returns is then passed to Thread, Read and
// ReadWide. The fixture owns the machine from constructor to destructor.
struct TImageHeaderSpec {
  bool Is64 = false;
  std::uint16_t Subsystem = 2;
  std::uint16_t Characteristics = 0x0102;
  std::uint64_t ImageBase = 0x400000;
  std::uint32_t ImageSize = 0x10000;
  std::uint32_t EntryPoint = 0x1000;
  std::uint64_t StackReserve = 0x100000;
  std::uint64_t StackCommit = 0x1000;
};

// The 264-byte copy of the PE signature, file header and optional header.
inline std::vector<std::uint8_t> BuildImageHeaders(const TImageHeaderSpec& s) {
  // The size fits the 64-bit form exactly: 4 signature + 20 file header + 240 optional header =
  // 264. The 32-bit form ends at 248 and leaves 16 zero bytes.
  std::vector<std::uint8_t> h(EMU_IMAGE_HEADERS_SIZE, 0);
  auto put = [&](std::size_t at, std::uint64_t v, int width) {
    // Little-endian, low byte first: put(0, 0x4550, 4) stores 50 45 00 00.
    for (int i = 0; i < width; ++i) h[at + i] = std::uint8_t(v >> (8 * i));
  };
  put(0, 0x4550, 4);
  put(4, s.Is64 ? 0x8664 : 0x14C, 2);
  put(20, s.Is64 ? 240 : 224, 2);
  put(22, s.Characteristics, 2);
  const std::size_t o = 24;
  put(o, s.Is64 ? 0x20B : 0x10B, 2);
  put(o + 16, s.EntryPoint, 4);
  // PE32 has an extra 4-byte data base at offset 24, so its image base sits at 28 and keeps only
  // the low 32 bits of the setting.
  if (s.Is64)
    put(o + 24, s.ImageBase, 8);
  else
    put(o + 28, s.ImageBase, 4);
  put(o + 32, 0x1000, 4);
  put(o + 36, 0x200, 4);
  put(o + 56, s.ImageSize, 4);
  put(o + 68, s.Subsystem, 2);
  if (s.Is64) {
    put(o + 72, s.StackReserve, 8);
    put(o + 80, s.StackCommit, 8);
    put(o + 88, 0x100000, 8);
    put(o + 96, 0x1000, 8);
  } else {
    put(o + 72, s.StackReserve, 4);
    put(o + 76, s.StackCommit, 4);
    put(o + 80, 0x100000, 4);
    put(o + 84, 0x1000, 4);
  }
  return h;
}

class TProcessFixture {
 public:
  explicit TProcessFixture(bool is64 = false, std::uint32_t threadLimit = 8) {
    EmuInitMachineConfig(&Config, nullptr);
    Config.Api = &g_ApiMachineInterface;
    Config.PageBudget = 2048;
    Config.ThreadLimit = threadLimit;
    Machine = EmuAllocateMachine(&Config);
    // The machine's bitness and Spec.Is64 are set from the same argument, because Create picks the
    // image flag from Spec.
    Machine->Flags |= is64 ? EMU_MF_64BIT : EMU_MF_32BIT;
    Spec.Is64 = is64;
  }
  ~TProcessFixture() { EmuTearDownMachine(Machine); }
  TProcessFixture(const TProcessFixture&) = delete;
  TProcessFixture& operator=(const TProcessFixture&) = delete;

  NTSTATUS Create(TEmuProcess** out, const char* image = "C:\\dir\\sample.exe",
                  const char* commandLine = nullptr, std::uint32_t flags = 0) {
    Headers = BuildImageHeaders(Spec);
    TEmuCreateProcessInfo info{};
    info.ImagePath = image;
    info.CommandLine = commandLine;
    info.ImageHeaders = Headers.data();
    info.Flags = flags | (Spec.Is64 ? EMU_CPF_IMAGE_64 : EMU_CPF_IMAGE_32);
    info.PriorityClass = 2;
    info.StartedByClient = 1;
    info.ParentProcessId = 500;
    return EmuCreateProcess(Machine, &info, out, nullptr);
  }

  TEmuThread* Thread(TEmuProcess* p, std::uint64_t start = 0x401000, std::uint64_t arg = 0x1234) {
    TEmuCreateThreadInfo info{};
    info.Process = p;
    info.StartAddress = start;
    info.Argument = arg;
    // Stays null when creation fails without setting it; the reason is then in LastStatus.
    TEmuThread* t = nullptr;
    LastStatus = EmuCreateThread(Machine, &info, &t);
    return t;
  }

  // Width is at most 8, the size of the local buffer. A failed access gives all ones.
  std::uint64_t Read(TEmuProcess* p, std::uint64_t address, unsigned width) {
    std::uint8_t b[8] = {};
    if (EmuAccessGuestMemory(&p->MemoryAccessor, CPU_ACCESS_READ, address, width, b, nullptr) >= 8)
      return ~0ULL;
    std::uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) v |= std::uint64_t(b[i]) << (8 * i);
    return v;
  }
  std::u16string ReadWide(TEmuProcess* p, std::uint64_t address, std::uint32_t bytes) {
    std::u16string s;
    for (std::uint32_t i = 0; i + 1 < bytes + 1 && i < bytes; i += 2)
      s.push_back(char16_t(Read(p, address + i, 2)));
    return s;
  }

  TEmuMachineConfig Config{};
  TEmuMachine* Machine = nullptr;
  TImageHeaderSpec Spec;
  std::vector<std::uint8_t> Headers;
  NTSTATUS LastStatus = 0;
};

inline std::u16string Wide(const char* s) {
  std::u16string w;
  // Going through an unsigned byte stops sign extension: 0xE9 becomes 0x00E9, not 0xFFE9.
  for (; *s; ++s) w.push_back(char16_t(std::uint8_t(*s)));
  return w;
}
