// Mapping a small mingw-built DLL (the image fuzz target's seed) into a
// fresh machine: file written, image section made, view mapped, export
// directory read, imports bound to what is loaded. Reports mappings per
// second (items per second), with and without a taken preferred base.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api/api_dispatch.h"
#include "machine/files/file_object.h"
#include "machine/machine.h"
#include "machine/images/module.h"
#include "machine/processes/process.h"
#include "machine/memory/virtual_memory.h"

namespace {

std::vector<std::uint8_t> Seed(const char* name) {
  const std::string path = std::string(PURGIX_SOURCE_DIR) + "/fuzz/corpus/machine_image_fuzz/" + name;
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!bytes.empty()) bytes.erase(bytes.begin());  // the fuzz target's bitness byte
  return bytes;
}

void MapImage(benchmark::State& state, const char* seed, bool is64, bool takeBase) {
  const std::vector<std::uint8_t> bytes = Seed(seed);
  if (bytes.empty()) {
    state.SkipWithError("seed image missing");
    return;
  }
  // The preferred base from the optional header (PE32 or PE32+).
  const std::size_t nt = bytes.size() > 0x40 ? bytes[0x3C] | (bytes[0x3D] << 8) : 0;
  std::uint64_t preferred = 0;
  if (nt + 24 + 32 <= bytes.size()) {
    const bool pe64 = bytes[nt + 24] == 0x0B && bytes[nt + 25] == 0x02;
    const std::size_t at = nt + 24 + (pe64 ? 24 : 28);
    for (unsigned i = 0; i < (pe64 ? 8u : 4u); ++i) preferred |= std::uint64_t(bytes[at + i]) << (8 * i);
  }
  for (auto _ : state) {
    TEmuMachineConfig config{};
    EmuInitMachineConfig(&config, nullptr);
    config.Api = &g_ApiMachineInterface;
    TEmuMachine* machine = EmuAllocateMachine(&config);
    TEmuProcess* process = EmuCreateMemoryProcess(machine, is64);
    TEmuHandle h = 0;
    EmuCreateFile(process, "C:\\bench.dll", 0xC0000000u, 7, EMU_CREATE_ALWAYS, 0, &h, nullptr);
    std::uint32_t n = 0;
    EmuWriteFile(&process->MemoryAccessor, h, 0, bytes.data(), 0, std::uint32_t(bytes.size()), &n);
    EmuCloseHandle(process, h);
    if (takeBase) {
      // The preferred base is taken: the image lands elsewhere, relocated.
      std::uint64_t at = preferred;
      EmuAllocateVirtualMemory(process, &at, 0x10000, 0, EMU_MEM_RESERVE, EMU_PAGE_READWRITE, 7);
    }
    TEmuModule* m = EmuFindOrAllocModule(process, "C:\\bench.dll", nullptr);
    // The bare machine has no system DLLs: the image is mapped alone.
    m->Flags |= EMU_MOD_READ_EXPORTS | EMU_MOD_SYSTEM_FILE;
    const NTSTATUS st = EmuMapModuleImage(&process->MemoryAccessor, m, 0);
    const bool moved = m->Base != preferred;
    EmuTearDownMachine(machine);
    if (st != 0 || takeBase != moved) {
      state.SkipWithError("mapping failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MapDll32(benchmark::State& s) { MapImage(s, "dll_x86", false, false); }
void BM_MapDll64(benchmark::State& s) { MapImage(s, "dll_x64", true, false); }
void BM_MapDll64Relocated(benchmark::State& s) { MapImage(s, "dll_x64", true, true); }
BENCHMARK(BM_MapDll32);
BENCHMARK(BM_MapDll64);
BENCHMARK(BM_MapDll64Relocated);

}  // namespace
