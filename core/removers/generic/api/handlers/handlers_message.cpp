// Thread message queues and thread timers: SetTimer and KillTimer over the
// machine's timer list, PeekMessage and GetMessage over the calling
// thread's queue (due timers post their WM_TIMER first), DispatchMessage,
// which runs timer procedures, PostThreadMessage, and the message waits.
// Nothing here waits for the outside world: an empty queue ends the run
// with the input-wait event, and the remover decides what comes next.
#include <cstddef>
#include <cstdint>

#include "api/api_dispatch.h"
#include "api/api_frame.h"
#include "api/api_status.h"
#include "api/api_text.h"
#include "api/handlers/handlers_sync.h"
#include "api/handlers/handlers_window.h"
#include "platform/win_constants.h"
#include "machine/machine.h"
#include "machine/processes/process.h"
#include "machine/processes/thread.h"
#include "platform/le_bytes.h"

namespace {

constexpr std::uint32_t kWaitFailed = 0xFFFFFFFFu;

TEmuTimer* TimerOf(TEmuListEntry* l) {
  return reinterpret_cast<TEmuTimer*>(reinterpret_cast<char*>(l) - offsetof(TEmuTimer, Links));
}

TEmuTimer* FindTimer(TEmuMachine* machine, std::uint64_t id, const TEmuThread* owner) {
  for (TEmuListEntry* l = machine->Timers.Next; l != &machine->Timers; l = l->Next) {
    TEmuTimer* t = TimerOf(l);
    if (t->Id == id && (!owner || t->Target == owner)) return t;
  }
  return nullptr;
}

// MSG: 64-bit {hwnd, message, 4 bytes 0, wParam, lParam, time, pt, 4 bytes
// 0} in 48 bytes; 32-bit {hwnd, message, wParam, lParam, time, pt} in 28.
constexpr std::uint32_t MsgSize(bool is64) { return is64 ? 48 : 28; }

void PutMsg(bool is64, const TEmuMessage& m, std::uint8_t* out) {
  if (is64) {
    StoreLe(out, m.Window, 8);
    StoreLe(out + 8, m.Message, 4);
    StoreLe(out + 16, m.WParam, 8);
    StoreLe(out + 24, m.LParam, 8);
    StoreLe(out + 32, m.Time, 4);
  } else {
    StoreLe(out, m.Window, 4);
    StoreLe(out + 4, m.Message, 4);
    StoreLe(out + 8, m.WParam, 4);
    StoreLe(out + 12, m.LParam, 4);
    StoreLe(out + 16, m.Time, 4);
  }
}

TEmuMessage GetMsg(bool is64, const std::uint8_t* in) {
  TEmuMessage m{};
  if (is64) {
    m.Window = LoadLe(in, 8);
    m.Message = LoadLe32(in + 8);
    m.WParam = LoadLe(in + 16, 8);
    m.LParam = LoadLe(in + 24, 8);
    m.Time = LoadLe32(in + 32);
  } else {
    m.Window = LoadLe32(in);
    m.Message = LoadLe32(in + 4);
    m.WParam = LoadLe32(in + 8);
    m.LParam = LoadLe32(in + 12);
    m.Time = LoadLe32(in + 16);
  }
  return m;
}

// PeekMessage and GetMessage: the oldest message in the filter's range;
// `get` removes it and answers FALSE for WM_QUIT, as a message loop
// expects.
TCpuStatus TakeMessage(TCpuContext* cpu, std::uint64_t msgAddress, std::uint32_t first,
                       std::uint32_t last, bool remove, bool get) {
  TEmuThread* thread = ApiCallerThread(cpu);
  EmuPostDueTimerMessages(ApiCallerMachine(cpu));
  TEmuMessage* m = thread ? EmuFindThreadMessage(thread, first, last) : nullptr;
  if (!m) {
    cpu->Gpr[CPU_RAX] = 0;
    return API_RESULT_INPUT_WAIT;
  }
  const bool is64 = ApiIs64(cpu);
  std::uint8_t msg[48] = {};
  PutMsg(is64, *m, msg);
  // Written first: a message whose MSG cannot be written stays queued.
  if (TCpuStatus st = cpu->WriteData(cpu, ApiPointerArgument(cpu, msgAddress), MsgSize(is64), msg);
      st != CPU_DONE)
    return ApiGuestFault(cpu, st);
  const bool quit = m->Message == API_WM_QUIT;
  if (remove) EmuDropThreadMessage(thread, m);
  return ApiAnswer(cpu, get && quit ? 0 : 1);
}

// The live thread a thread id names (its low two bits clear), or null.
TEmuThread* LiveThreadById(TEmuMachine* machine, std::uint32_t id) {
  for (TEmuListEntry* l = machine->Threads.Next; l != &machine->Threads; l = l->Next) {
    auto* t = reinterpret_cast<TEmuThread*>(reinterpret_cast<char*>(l) -
                                            offsetof(TEmuThread, MachineLinks));
    if (t->ThreadId == id && t->Object && !t->Object->State) return t;
  }
  return nullptr;
}

TCpuStatus MsgWait(TCpuContext* cpu, std::uint32_t count, std::uint64_t array, bool waitAll,
                   bool alertable, std::uint32_t milliseconds) {
  if (count == 0 || count > 64) return ApiAnswer(cpu, kWaitFailed);
  std::uint64_t handles[64];
  for (std::uint32_t i = 0; i < count; ++i)
    if (TCpuStatus st = ApiReadPointer(cpu, array + std::uint64_t(i) * (ApiIs64(cpu) ? 8 : 4),
                                       &handles[i]);
        st != CPU_DONE)
      return ApiGuestFault(cpu, st);
  // The queue takes no part: only the objects end the wait.
  const std::uint64_t timeout =
      milliseconds == 0xFFFFFFFFu ? ~0ULL : std::uint64_t(milliseconds) * 10000u;
  const std::uint32_t result =
      ApiWaitForMultipleObjects(cpu, count, handles, waitAll, alertable, timeout);
  if (result == API_WAIT_PENDING) return EMU_STEP_SWITCH;
  if (NTSTATUS(result) < 0) {
    ApiSetLastStatus(cpu, result);
    return ApiAnswer(cpu, kWaitFailed);
  }
  return ApiAnswer(cpu, result);
}

}  // namespace

TCpuStatus Api_SetTimer(TCpuContext* cpu, std::uint64_t* a) {
  // Only thread timers exist.
  if (ApiPointerArgument(cpu, a[0]) != 0) {
    ApiSetLastError(cpu, API_ERROR_INVALID_PARAMETER);
    return ApiAnswer(cpu, 0);
  }
  TEmuMachine* machine = ApiCallerMachine(cpu);
  TEmuThread* thread = ApiCallerThread(cpu);
  // Ids are the tick at creation plus a serial that grows by 2.
  std::uint64_t id = 0;
  while (id == 0) {
    id = std::uint32_t(EmuGetTickCount(machine) + machine->TimerSerial);
    machine->TimerSerial += 2;
  }
  // Timers fire fifty times as often as asked, in emulated milliseconds.
  const std::uint32_t period = std::uint32_t(a[2]) / 50 + 1;
  if (!thread || EmuAddTimer(machine, thread, ApiPointerArgument(cpu, a[3]), 0, id, period,
                             std::uint32_t(a[1]), nullptr) != 0) {
    ApiSetLastError(cpu, API_ERROR_NOT_ENOUGH_MEMORY);
    return ApiAnswer(cpu, 0);
  }
  return ApiAnswer(cpu, id);
}

TCpuStatus Api_KillTimer(TCpuContext* cpu, std::uint64_t* a) {
  if (ApiPointerArgument(cpu, a[0]) != 0) {
    ApiSetLastError(cpu, API_ERROR_INVALID_PARAMETER);
    return ApiAnswer(cpu, 0);
  }
  TEmuMachine* machine = ApiCallerMachine(cpu);
  if (TEmuTimer* t = FindTimer(machine, ApiPointerArgument(cpu, a[1]), nullptr)) {
    EmuRemoveTimer(machine, t);
    return ApiAnswer(cpu, 1);
  }
  ApiSetLastError(cpu, API_ERROR_SXS_KEY_NOT_FOUND);
  return ApiAnswer(cpu, 0);
}

TCpuStatus Api_PeekMessageA(TCpuContext* cpu, std::uint64_t* a) {
  return TakeMessage(cpu, a[0], std::uint32_t(a[2]), std::uint32_t(a[3]), (a[4] & 1) != 0, false);
}

TCpuStatus Api_GetMessageA(TCpuContext* cpu, std::uint64_t* a) {
  return TakeMessage(cpu, a[0], std::uint32_t(a[2]), std::uint32_t(a[3]), true, true);
}

TCpuStatus Api_DispatchMessageA(TCpuContext* cpu, std::uint64_t* a) {
  const bool is64 = ApiIs64(cpu);
  std::uint8_t msg[48];
  if (TCpuStatus st = cpu->ReadData(cpu, ApiPointerArgument(cpu, a[0]), MsgSize(is64), msg);
      st != CPU_DONE)
    return ApiGuestFault(cpu, st);
  cpu->Gpr[CPU_RAX] = 0;
  const TEmuMessage m = GetMsg(is64, msg);
  // Only a timer's message does anything: its procedure runs, when the
  // message names the procedure of a timer of this thread.
  if (m.Message != API_WM_TIMER || m.LParam == 0) return CPU_DONE;
  TEmuMachine* machine = ApiCallerMachine(cpu);
  const TEmuTimer* t = FindTimer(machine, m.WParam, ApiCallerThread(cpu));
  if (!t || t->Procedure != m.LParam) return CPU_DONE;
  const TCpuStatus st = ApiCallGuestProcedure(cpu, t->Procedure, m.Window, API_WM_TIMER, t->Id,
                                              EmuGetTickCount(machine), false);
  return ApiFault(cpu, st);
}

TCpuStatus Api_PostThreadMessageA(TCpuContext* cpu, std::uint64_t* a) {
  const auto id = std::uint32_t(a[0]);
  TEmuThread* target = (id & 3) ? nullptr : LiveThreadById(ApiCallerMachine(cpu), id);
  if (!target) {
    ApiSetLastError(cpu, API_ERROR_INVALID_THREAD_ID);
    return ApiAnswer(cpu, 0);
  }
  // wParam and lParam are pointer-sized: a 64-bit guest's values stay whole.
  EmuPostThreadMessage(target, 0, std::uint32_t(a[1]), ApiPointerArgument(cpu, a[2]),
                       ApiPointerArgument(cpu, a[3]));
  cpu->Gpr[CPU_RAX] = 1;
  TEmuThread* caller = ApiCallerThread(cpu);
  if (!caller || target == caller) return CPU_DONE;
  // The receiver runs next.
  EmuListRemove(&target->MachineLinks);
  EmuListAppend(caller->MachineLinks.Next, &target->MachineLinks);
  return EMU_STEP_SWITCH;
}

TCpuStatus Api_WaitMessage(TCpuContext* cpu, std::uint64_t*) {
  cpu->Gpr[CPU_RAX] = 1;
  return API_RESULT_INPUT_WAIT;
}

TCpuStatus Api_MsgWaitForMultipleObjects(TCpuContext* cpu, std::uint64_t* a) {
  return MsgWait(cpu, std::uint32_t(a[0]), ApiPointerArgument(cpu, a[1]), std::uint32_t(a[2]) != 0,
                 false, std::uint32_t(a[3]));
}

TCpuStatus Api_MsgWaitForMultipleObjectsEx(TCpuContext* cpu, std::uint64_t* a) {
  const auto flags = std::uint32_t(a[4]);
  return MsgWait(cpu, std::uint32_t(a[0]), ApiPointerArgument(cpu, a[1]), (flags & 1) != 0,
                 (flags & 2) != 0, std::uint32_t(a[2]));
}
