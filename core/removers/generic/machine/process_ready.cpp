#include <cstddef>

#include "machine/process.h"

bool EmuCheckProcessReady(TCpuContext* cpu, TEmuProcess* target) {
  if (target->LoaderStarted) return true;
  // Threads of a process are few (the machine's thread limit), so this walk
  // is short.
  for (TEmuListEntry* e = target->Threads.Next; e != &target->Threads; e = e->Next) {
    auto* t = reinterpret_cast<TEmuThread*>(reinterpret_cast<char*>(e) -
                                            offsetof(TEmuThread, ProcessLinks));
    if (t->State == EMU_THREAD_ENDED || t->State == EMU_THREAD_RETIRED) continue;
    if (t->SuspendCount == 0 && t->DebuggerSuspendCount == 0) {
      cpu->Rip -= cpu->Length;
      return false;
    }
  }
  return true;
}
