// Whole programs under random and mutated bytes: the input becomes the
// sample file of a fresh machine with its initial content and built-in
// DLLs, is started as the first process and gets the start-up its first
// thread would (imports loaded and bound, dummy DLLs for unknown names,
// loader entries and lists, TLS callbacks listed). Every step either refuses
// with a status or works inside the machine; teardown gives everything back.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "api/api_catalogue.h"
#include "api/api_dispatch.h"
#include "machine/files/content_store.h"
#include "machine/images/loader.h"
#include "machine/machine.h"
#include "machine/images/module.h"
#include "machine/processes/process.h"

namespace {

bool Images(const char* name, bool is64Bit, const void** data, std::uint32_t* length) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 0x40000) return 0;
  TEmuMachineConfig config{};
  EmuInitMachineConfig(&config, nullptr);
  config.Api = &g_ApiMachineInterface;
  config.PageBudget = 1024;
  config.BuiltinImages = Images;
  TEmuMachine* machine = EmuAllocateMachine(&config);
  if (!machine) return 0;
  // The first byte: the start flags' low bits (DLL handling, suspension).
  TEmuStartRecord start{};
  start.ImagePath = "C:\\sample\\s.exe";
  start.Flags = data[0] & 0x1E;
  if (EmuCreateVfsFileCopy(machine, start.ImagePath, data + 1, std::uint32_t(size - 1), 0) == 0) {
    TEmuProcess* process = nullptr;
    TEmuThread* thread = nullptr;
    if (EmuStartProcess(machine, &start, &process, &thread) == 0 && process) {
      EmuRunImageStartup(process);
      if (process->Modules) {
        std::uint64_t callbacks[8];
        for (std::uint32_t slot : {0u, 49u, 50u})
          if (process->Modules[slot].Base)
            EmuReadTlsCallbacks(&process->CpuTemplate, &process->Modules[slot], callbacks, 8);
        EmuGetExportByName(process, &process->Modules[0], "a", nullptr);
      }
    }
  }
  EmuTearDownMachine(machine);
  return 0;
}
