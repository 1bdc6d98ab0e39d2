// The processes and threads the emulated system shows to programs that list
// them (the system process list, Toolhelp snapshots, psapi): one picture for
// every listing. First the idle process (id 0), then the rows of the preset
// process table the machine pretends to run, as far as they are still there,
// then the machine's own processes that have not ended. The stand-in process
// of the preset rows is never listed under its own name: the row it answers
// for shows its threads instead.
#pragma once

#include <cstdint>
#include <type_traits>

struct TEmuMachine;
struct TEmuProcess;
struct TEmuThread;

// One listed process.
struct TApiListedProcess {
  const char* Name;  // 8-bit, never null ("" when a machine process has none)
  std::uint32_t ProcessId;
  std::uint32_t ParentProcessId;
  std::uint32_t ThreadCount;
  std::uint32_t BasePriority;
  std::uint32_t HandleCount;
  // The row of the preset table (0: the idle process or a machine process).
  std::uint32_t PresetRow;
  // The machine process whose threads the entry shows (a machine process,
  // or the stand-in for its row); null for the idle process and for a preset
  // row without a stand-in, which show one made-up thread.
  TEmuProcess* Process;
};

// One listed thread.
struct TApiListedThread {
  std::uint32_t ThreadId;
  std::uint32_t ProcessId;
  std::uint32_t Priority;
  TEmuThread* Thread;  // null for made-up threads
};

// What a preset row without a stand-in shows: one thread of priority 8, a
// base priority of 8 and 32 handles.
inline constexpr std::uint32_t API_PRESET_PRIORITY = 8;
inline constexpr std::uint32_t API_PRESET_HANDLES = 32;

// Whether a process or thread has ended or is ending.
bool ApiProcessGone(const TEmuProcess* process);
bool ApiThreadGone(const TEmuThread* thread);
// Whether a client id is in use (ids below 1,024 while their bit of the
// machine's id map is set; larger ids always).
bool ApiClientIdInUse(const TEmuMachine* machine, std::uint32_t id);
// The first machine process with an id (ended ones too), or null.
TEmuProcess* ApiProcessWithId(TEmuMachine* machine, std::uint32_t id);
// The threads of a process that have not ended.
std::uint32_t ApiLiveThreadCount(const TEmuProcess* process);
// The name a machine process is listed with: its image module's base name,
// else its image path's last part, else "".
const char* ApiProcessListName(const TEmuProcess* process);

// The listing, in order; `visit` answers false to stop early. Answers the
// number of entries visited.
using TApiProcessVisitor = bool (*)(void* context, const TApiListedProcess& entry);
std::uint32_t ApiForEachListedProcess(TEmuMachine* machine, TApiProcessVisitor visit, void* context);
// The threads one entry shows, in order (a preset row without a stand-in
// and the idle process: one made-up thread).
using TApiThreadVisitor = bool (*)(void* context, const TApiListedThread& thread);
std::uint32_t ApiForEachListedThread(TEmuMachine* machine, const TApiListedProcess& entry,
                                     TApiThreadVisitor visit, void* context);

// Lambda forms of the two walks.
template <typename F>
std::uint32_t ApiListProcesses(TEmuMachine* machine, F&& visit) {
  using V = std::remove_reference_t<F>;
  return ApiForEachListedProcess(
      machine, [](void* c, const TApiListedProcess& e) { return bool((*static_cast<V*>(c))(e)); },
      &visit);
}
template <typename F>
std::uint32_t ApiListThreads(TEmuMachine* machine, const TApiListedProcess& entry, F&& visit) {
  using V = std::remove_reference_t<F>;
  return ApiForEachListedThread(
      machine, entry,
      [](void* c, const TApiListedThread& t) { return bool((*static_cast<V*>(c))(t)); }, &visit);
}
