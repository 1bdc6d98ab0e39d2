// Fixtures of the API tests: the generated files, a PE reader for the
// built-in images, and a guest thread that runs over a mapped built-in image
// with a step hook that hands each trapping stub to the dispatcher.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api/api_catalogue.h"
#include "api/api_dispatch.h"
#include "machine/tests/machine_fixture.h"

#ifdef PURGIX_API_GEN_DIR
inline std::string ApiGenPath(const std::string& relative) {
  return std::string(PURGIX_API_GEN_DIR) + "/" + relative;
}
#endif

inline std::vector<std::uint8_t> ApiReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline std::string ApiRunCommand(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The sections of a PE file, enough to find the bytes at an RVA.
struct TApiPeView {
  struct Section {
    std::uint32_t Rva, VirtualSize, RawSize, RawPointer, Characteristics;
  };
  std::vector<std::uint8_t> File;
  std::vector<Section> Sections;
  std::uint64_t ImageBase = 0;
  std::uint32_t SizeOfImage = 0;
  bool Is64 = false;

  explicit TApiPeView(std::vector<std::uint8_t> file) : File(std::move(file)) {
    if (File.size() < 0x200) return;
    std::uint32_t pe = Le(0x3C, 4);
    std::uint32_t count = Le(pe + 6, 2), optSize = Le(pe + 20, 2), opt = pe + 24;
    Is64 = Le(opt, 2) == 0x20B;
    ImageBase = Is64 ? Le(opt + 24, 8) : Le(opt + 28, 4);
    SizeOfImage = static_cast<std::uint32_t>(Le(opt + 56, 4));
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint32_t s = opt + optSize + 40 * i;
      Sections.push_back({static_cast<std::uint32_t>(Le(s + 12, 4)),
                          static_cast<std::uint32_t>(Le(s + 8, 4)),
                          static_cast<std::uint32_t>(Le(s + 16, 4)),
                          static_cast<std::uint32_t>(Le(s + 20, 4)),
                          static_cast<std::uint32_t>(Le(s + 36, 4))});
    }
  }
  std::uint64_t Le(std::uint64_t offset, unsigned width) const {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < width && offset + i < File.size(); ++i)
      v |= std::uint64_t(File[offset + i]) << (8 * i);
    return v;
  }
  // Bytes at an RVA (zeros past the raw data).
  std::vector<std::uint8_t> At(std::uint32_t rva, std::uint32_t size) const {
    std::vector<std::uint8_t> out(size);
    for (const Section& s : Sections) {
      if (rva >= s.Rva && rva - s.Rva < s.RawSize) {
        std::uint32_t off = rva - s.Rva;
        for (std::uint32_t i = 0; i < size && off + i < s.RawSize; ++i)
          out[i] = File[s.RawPointer + off + i];
      }
    }
    return out;
  }
};

// A guest thread over a machine process with one built-in image mapped at
// its base (headers and sections copied into committed memory) and a stack.
class TApiGuest {
 public:
  TApiGuest(bool is64, const char* imageName)
      : Fixture(is64, 4096), Guest(Fixture.Process, is64) {
    Cpu = &Guest.Thread.Cpu;
    Cpu->OnStep = &TApiGuest::OnStep;
    Cpu->HostSlot5 = this;
    if (imageName) MapImage(imageName);
    StackTop = Fixture.Allocate(0x10000) + 0x10000 - 0x100;
    Cpu->Gpr[CPU_RSP] = StackTop;
  }

  void MapImage(const char* name) {
    const TApiBuiltinImage* image = ApiFindBuiltinImage(name, Cpu->Mode == CPU_MODE_LONG ? 64 : 32);
    if (!image) return;
    TApiPeView pe(std::vector<std::uint8_t>(image->Data, image->Data + image->Size));
    std::uint64_t base = Fixture.Allocate(pe.SizeOfImage, 0x40, pe.ImageBase);
    if (base != pe.ImageBase) return;
    Fixture.Poke(base, std::vector<std::uint8_t>(pe.File.begin(), pe.File.begin() + 0x400));
    for (const auto& s : pe.Sections)
      if (s.RawSize) Fixture.Poke(base + s.Rva, pe.At(s.Rva, s.RawSize));
    ImageBase = base;
  }

  // The step hook of the machine, reduced to API traps: a #UD on the LOCK MOV
  // EBX, imm32 form goes to the dispatcher; every other fault stops.
  static std::uint8_t OnStep(TCpuContext* cpu, TCpuStatus status) {
    auto* self = static_cast<TApiGuest*>(cpu->HostSlot5);
    if (--self->StepsLeft == 0) return CPU_STEP_BUDGET;
    if (status <= CPU_BRANCH) return 0;
    if (status == CPU_FAULT_UD) {
      std::uint8_t trap[6] = {};
      cpu->AccessMemory(cpu, CPU_ACCESS_READ, cpu->Rip, 6, trap, nullptr);
      if (trap[0] == 0xF0 && trap[1] == 0xBB) {
        std::memcpy(cpu->InstructionBytes, trap, 6);
        cpu->Length = 6;
        TApiId id = trap[2] | trap[3] << 8 | trap[4] << 16 | std::uint32_t(trap[5]) << 24;
        if (id < API_LOWEST_STUB_ID) return CPU_STEP_STOP;
        ++self->Traps;
        std::uint64_t sp = cpu->Gpr[CPU_RSP];
        std::uint64_t arguments = cpu->Mode == CPU_MODE_LONG ? sp + 0x80 : sp + 8;
        std::uint8_t r = EmuDispatchApiCall(cpu, id, arguments);
        return r == CPU_DONE ? 0 : CPU_STEP_STOP;
      }
    }
    self->LastStatus = status;
    return CPU_STEP_STOP;
  }

  std::uint8_t Run(std::uint64_t steps) {
    StepsLeft = steps;
    return CpuRun(Cpu);
  }

  // Guest address of an export's stub in the mapped image.
  std::uint64_t StubAddress(const char* dll, const char* name) {
    const TApiDllRow* row = ApiFindDllRow(dll);
    std::int32_t i = ApiFindExportIndex(row, name);
    if (i < 0) return 0;
    const TApiExport& e = row->Exports[i];
    return ImageBase + (Cpu->Mode == CPU_MODE_LONG ? e.StubOffset64 : e.StubOffset32);
  }

  TMachineFixture Fixture;
  TGuestThread Guest;
  TCpuContext* Cpu = nullptr;
  std::uint64_t ImageBase = 0;
  std::uint64_t StackTop = 0;
  std::uint64_t StepsLeft = 0;
  std::uint32_t Traps = 0;
  TCpuStatus LastStatus = 0;
};
