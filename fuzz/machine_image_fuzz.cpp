// Program images under random and mutated bytes with small budgets: the
// input is written as a file into a fresh machine, made an image section,
// mapped at its base and at a taken one, relocated, its export directory
// read into a module and its imports bound. Every step either refuses with
// a status or works inside the machine's memory; teardown gives everything
// back.
#include <cstddef>
#include <cstdint>

#include "api/api_dispatch.h"
#include "machine/files/file_object.h"
#include "machine/images/image.h"
#include "machine/machine.h"
#include "machine/images/module.h"
#include "machine/processes/process.h"
#include "machine/memory/section.h"
#include "machine/files/vfs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 0x40000) return 0;
  TEmuMachineConfig config{};
  EmuInitMachineConfig(&config, nullptr);
  config.Api = &g_ApiMachineInterface;
  config.PageBudget = 256;
  TEmuMachine* machine = EmuAllocateMachine(&config);
  if (!machine) return 0;
  // The first byte picks the bitness; the rest is the file.
  TEmuProcess* process = EmuCreateMemoryProcess(machine, (data[0] & 1) != 0);
  if (process) {
    TEmuHandle h = 0;
    if (EmuCreateFile(process, "C:\\f.dll", 0xC0000000u, 7, EMU_CREATE_ALWAYS, 0, &h, nullptr) == 0) {
      std::uint32_t n = 0;
      EmuWriteFile(&process->MemoryAccessor, h, 0, data + 1, 0, std::uint32_t(size - 1), &n);
      EmuCloseHandle(process, h);
      TEmuModule* m = EmuFindOrAllocModule(process, "C:\\f.dll", nullptr);
      if (m) {
        // The bare machine has no system DLLs for the image to stand on.
        m->Flags |= EMU_MOD_READ_EXPORTS | EMU_MOD_SYSTEM_FILE;
        if (EmuMapModuleImage(&process->MemoryAccessor, m, 0) == 0) {
          m->LoadCount = 1;
          // A second mapping lands elsewhere and is relocated.
          TEmuModule* again = EmuFindOrAllocModule(process, "C:\\.\\f.dll", nullptr);
          if (again && again != m) {
            again->Flags |= EMU_MOD_READ_EXPORTS | EMU_MOD_SYSTEM_FILE;
            EmuMapModuleImage(&process->MemoryAccessor, again, 0);
          }
          EmuLinkImage(&process->MemoryAccessor, m, m->Base);
          std::uint8_t flags = 0;
          EmuGetExportByOrdinal(process, m, 1, &flags);
          EmuGetExportByName(process, m, "a", &flags);
        }
      }
    }
  }
  EmuTearDownMachine(machine);
  return 0;
}
