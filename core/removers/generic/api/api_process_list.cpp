// The one process and thread listing every handler that lists processes
// shows (see api_process_list.h).
#include "api/api_process_list.h"

#include <cstddef>
#include <cstring>

#include "machine/machine.h"
#include "machine/images/module.h"
#include "machine/objects/object.h"
#include "machine/processes/process.h"

namespace {

// Steps back from the embedded links to their record. Valid for entries only: the list head lies
// in the machine, so loops must stop before converting it.
TEmuProcess* ProcessOfLinks(TEmuListEntry* l) {
  return reinterpret_cast<TEmuProcess*>(reinterpret_cast<char*>(l) - offsetof(TEmuProcess, MachineLinks));
}
TEmuThread* ThreadOfProcessLinks(TEmuListEntry* l) {
  return reinterpret_cast<TEmuThread*>(reinterpret_cast<char*>(l) - offsetof(TEmuThread, ProcessLinks));
}

// The stand-in of the preset rows while it runs, and the row it answers for.
TEmuProcess* LiveStandIn(TEmuMachine* machine, std::uint32_t* rowOut) {
  TEmuProcess* p = machine->PresetProcess;
  *rowOut = 0;
  if (!p || machine->PresetRow == 0 || machine->PresetRow >= EMU_PRESET_ROWS || ApiProcessGone(p))
    return nullptr;
  *rowOut = machine->PresetRow;
  return p;
}

// Answers a pointer into `path`, not a copy; a path that ends in a separator gives an empty name.
const char* LastPart(const char* path) {
  const char* name = path;
  for (const char* c = path; *c; ++c)
    if (*c == '\\' || *c == '/') name = c + 1;
  return name;
}

}  // namespace

bool ApiClientIdInUse(const TEmuMachine* machine, std::uint32_t id) {
  if (id >= 1024) return true;
  // One bit stands for four ids: id 300 is slot 75, which is bit 11 of word 1. Ids from 1024 up
  // count as used without a look at the bitmap.
  const std::uint32_t slot = id >> 2;
  return (machine->IdBitmap[slot >> 6] >> (slot & 63)) & 1;
}

// Ending processes are found too, so a caller that wants a running one must also ask
// ApiProcessGone.
TEmuProcess* ApiProcessWithId(TEmuMachine* machine, std::uint32_t id) {
  for (TEmuListEntry* l = machine->Processes.Next; l != &machine->Processes; l = l->Next) {
    TEmuProcess* p = ProcessOfLinks(l);
    if (p->ProcessId == id) return p;
  }
  return nullptr;
}

bool ApiProcessGone(const TEmuProcess* process) {
  return process->Terminating || (process->Object && process->Object->State);
}

bool ApiThreadGone(const TEmuThread* thread) {
  // Compares by order, so any state numbered from EMU_THREAD_ENDED up counts as gone.
  return thread->State >= EMU_THREAD_ENDED || (thread->Object && thread->Object->State);
}

std::uint32_t ApiLiveThreadCount(const TEmuProcess* process) {
  std::uint32_t n = 0;
  auto* head = const_cast<TEmuListEntry*>(&process->Threads);
  for (TEmuListEntry* l = head->Next; l != head; l = l->Next)
    if (!ApiThreadGone(ThreadOfProcessLinks(l))) ++n;
  return n;
}

const char* ApiProcessListName(const TEmuProcess* process) {
  // Module slot 0 gives the name only while its load count is non-zero; before that the last part
  // of the image path serves, and without a path the name is empty.
  if (process->Modules && process->ModuleCount && process->Modules[0].LoadCount &&
      process->Modules[0].BaseName)
    return process->Modules[0].BaseName;
  if (process->ImagePath) return LastPart(process->ImagePath);
  return "";
}

// Shows the idle process, then the preset rows, then the machine's other processes. A visitor that
// answers false ends the listing, and the entry it refused is still counted.
std::uint32_t ApiForEachListedProcess(TEmuMachine* machine, TApiProcessVisitor visit, void* context) {
  std::uint32_t visited = 0;
  std::uint32_t standInRow = 0;
  TEmuProcess* standIn = LiveStandIn(machine, &standInRow);
  // The idle process.
  TApiListedProcess idle{EmuPresetProcessTable[0].Name, 0, 0, 1, 0, 0, 0, nullptr};
  ++visited;
  if (!visit(context, idle)) return visited;
  for (std::uint32_t r = 1; r < EMU_PRESET_ROWS; ++r) {
    const TEmuPresetProcessRow& row = EmuPresetProcessTable[r];
    TApiListedProcess e{row.Name, row.ProcessId, row.ParentProcessId, 1, API_PRESET_PRIORITY,
                        API_PRESET_HANDLES, r, nullptr};
    if (r == standInRow) {
      e.Process = standIn;
      e.ThreadCount = ApiLiveThreadCount(standIn);
      e.BasePriority = standIn->BasePriority;
      e.HandleCount = standIn->HandleTable.InUse;
    } else {
      // A row is gone once its id is released, or while a process that
      // carried it is ending.
      if (!ApiClientIdInUse(machine, row.ProcessId)) continue;
      if (TEmuProcess* p = ApiProcessWithId(machine, row.ProcessId); p && ApiProcessGone(p)) continue;
    }
    ++visited;
    if (!visit(context, e)) return visited;
  }
  // The next link is read after the visit, so a visitor must not unlink or free the process it is
  // shown.
  for (TEmuListEntry* l = machine->Processes.Next; l != &machine->Processes; l = l->Next) {
    TEmuProcess* p = ProcessOfLinks(l);
    if (p == machine->PresetProcess || ApiProcessGone(p)) continue;
    TApiListedProcess e{ApiProcessListName(p), p->ProcessId, p->ParentProcessId,
                        ApiLiveThreadCount(p), p->BasePriority, p->HandleTable.InUse, 0, p};
    ++visited;
    if (!visit(context, e)) return visited;
  }
  return visited;
}

std::uint32_t ApiForEachListedThread(TEmuMachine* machine, const TApiListedProcess& entry,
                                     TApiThreadVisitor visit, void* context) {
  // An entry without a process record has one made-up thread: the row's thread id, or id 0 and
  // priority 0 for the idle process. The visitor's answer is ignored, as nothing follows.
  if (!entry.Process) {
    const TApiListedThread t{entry.PresetRow ? EmuPresetProcessTable[entry.PresetRow].ThreadId : 0,
                             entry.ProcessId, entry.PresetRow ? API_PRESET_PRIORITY : 0, nullptr};
    visit(context, t);
    return 1;
  }
  std::uint32_t visited = 0;
  TEmuListEntry* head = &entry.Process->Threads;
  for (TEmuListEntry* l = head->Next; l != head; l = l->Next) {
    TEmuThread* t = ThreadOfProcessLinks(l);
    if (ApiThreadGone(t)) continue;
    // The stand-in's own thread carries its row's thread id.
    const std::uint32_t id = entry.PresetRow && t == machine->PresetThread
                                 ? EmuPresetProcessTable[entry.PresetRow].ThreadId
                                 : t->ThreadId;
    // Counted before the visit: if the visitor refuses the second of three live threads, the
    // answer is 2. A process whose threads are all gone gives 0.
    ++visited;
    if (!visit(context, TApiListedThread{id, entry.ProcessId, t->Priority, t})) break;
  }
  return visited;
}
