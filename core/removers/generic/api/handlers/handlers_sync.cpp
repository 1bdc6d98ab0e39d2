/*
 * Answers guest calls that wait, sleep, yield, close handles, use events or enter critical
 * sections, by changing emulated threads and objects instead of blocking the host. The kernel32
 * and NT wait handlers convert their arguments and share one wait core; they differ in timeout
 * format and in how a failure is reported. A wait that cannot finish at once returns
 * API_WAIT_PENDING, which the answer helpers turn into EMU_STEP_SWITCH. Critical sections live in
 * guest memory: each call reads the record, changes a host copy and writes it back, and contended
 * entries wait on an event whose handle is kept in the record.
 */
#include "api/handlers/handlers_sync.h"

#include <cstddef>

#include "api/api_frame.h"
#include "api/api_status.h"
#include "api/handlers/handlers_file.h"
#include "api/handlers/handlers_thread.h"
#include "api/api_dispatch.h"
#include "api/api_handles.h"
#include "api/api_trace_codes.h"
#include "machine/run/api_trace.h"
#include "machine/memory/guest_format.h"
#include "machine/memory/guest_memory.h"
#include "machine/objects/handle_table.h"
#include "machine/machine.h"
#include "machine/objects/object.h"
#include "machine/processes/process.h"
#include "machine/run/run_loop.h"
#include "machine/objects/sync.h"
#include "platform/le_bytes.h"

namespace {

constexpr std::uint32_t kSynchronize = 0x100000;
constexpr std::uint32_t kInfinite32 = 0xFFFFFFFFu;
constexpr std::uint64_t kInfinite = ~0ULL;

TEmuMachine* MachineOf(TCpuContext* cpu) { return static_cast<TEmuMachine*>(cpu->Machine); }

// kernel32 timeouts: milliseconds, all ones infinite, into 100-ns units.
std::uint64_t MillisecondsTo100ns(std::uint64_t ms) {
  // Only the low 32 bits count, as a kernel32 timeout is a DWORD. 50 ms becomes 500000 units, and
  // even the largest finite value fits in 64 bits after the multiplication.
  const std::uint32_t v = std::uint32_t(ms);
  return v == kInfinite32 ? kInfinite : std::uint64_t(v) * 10000u;
}

// The object a wait names: -1 the calling process, -2 the calling thread,
// else any object whose handle grants SYNCHRONIZE.
NTSTATUS ResolveWaitObject(TCpuContext* cpu, std::uint64_t handle, TEmuObjectHeader** out) {
  const std::uint64_t h = ApiHandleArgument(cpu, handle);
  if (h == ~0ULL) {
    *out = ApiCallerProcess(cpu)->Object;
    return *out ? 0 : STATUS_INVALID_HANDLE;
  }
  if (h == ~1ULL) {
    TEmuThread* t = ApiCallerThread(cpu);
    *out = t ? t->Object : nullptr;
    return *out ? 0 : STATUS_INVALID_HANDLE;
  }
  // Checked before the cast below, which would otherwise cut 0x100000004 down to handle 4 and find
  // an unrelated object.
  if (h > 0xFFFFFFFFu) return STATUS_INVALID_HANDLE;
  return EmuLookupHandle(ApiCallerProcess(cpu), TEmuHandle(h), 0, kSynchronize, out);
}

// Lets a thread wait again on a mutant it already holds, although the mutant is not signalled for
// others. The type is tested first because the cast to TEmuMutant is valid only for that type.
bool OwnedByCaller(TEmuThread* thread, const TEmuObjectHeader* object) {
  return object->Type == EMU_OBJ_MUTANT &&
         reinterpret_cast<const TEmuMutant*>(object)->Owner == thread;
}

// Only looks and takes nothing, so a wait-all can test its whole set before it acquires the first
// object.
bool Ready(TEmuThread* thread, const TEmuObjectHeader* object) {
  return object->State != 0 || OwnedByCaller(thread, object);
}

// Takes every object of a satisfied wait-all at once.
std::uint32_t AcquireAll(TEmuThread* thread, TEmuObjectHeader* const* objects,
                         std::uint32_t count) {
  // Stays 0 unless a mutant in the set was abandoned, when the answer is 0x80. No index is added,
  // unlike in a wait for any one object. The caller must have found every object ready first.
  NTSTATUS result = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const NTSTATUS s = EmuTryAcquireObject(thread, objects[i]);
    if (s == STATUS_ABANDONED_WAIT_0) result = s;
  }
  return std::uint32_t(result);
}

// A kernel32 wait's answer: a failure sets the last status and answers all
// ones; a pending wait switches threads (the machine writes RAX later).
TCpuStatus Win32WaitAnswer(TCpuContext* cpu, std::uint32_t result) {
  // This test must come first: 259 is not negative as an NTSTATUS, so it would otherwise reach the
  // guest as a finished wait's result.
  if (result == API_WAIT_PENDING) return EMU_STEP_SWITCH;
  // Failure statuses have the top bit set. STATUS_TIMEOUT (0x102) and the abandoned answer (0x80)
  // do not, so they go to RAX as ordinary results.
  if ((NTSTATUS(result) < 0)) return ApiFailWin32(cpu, NTSTATUS(result), kInfinite32);
  cpu->Gpr[CPU_RAX] = result;
  return CPU_DONE;
}

TCpuStatus CreateEvent(TCpuContext* cpu, const std::uint64_t* arguments, bool wide) {
  TApiObjectName name;
  // A fault while reading the name goes back as a CPU status, before anything is created or
  // traced.
  if (const TCpuStatus s = ApiReadWideObjectName(cpu, arguments[3], wide, &name); s != CPU_DONE) return s;
  ApiTraceNamedCall(cpu, API_TRACE_CREATE_EVENT, name);
  TEmuHandle handle = 0;
  // The two flags change places here: the guest passes manual reset in arguments[1] and the
  // initial state in arguments[2], while EmuCreateEvent takes the initial state first.
  const NTSTATUS status = EmuCreateEvent(ApiCallerProcess(cpu), std::uint32_t(arguments[2]) != 0,
                                         std::uint32_t(arguments[1]) != 0, name.View(), nullptr,
                                         &handle);
  // Set on success too, so that a non-negative status carrying information also becomes the last
  // status; the returned handle alone could not show it.
  ApiSetLastStatus(cpu, std::uint32_t(status));
  cpu->Gpr[CPU_RAX] = (status < 0) ? 0 : handle;
  return CPU_DONE;
}

TCpuStatus SetEventState(TCpuContext* cpu, std::uint64_t handleArgument, bool state) {
  const std::uint64_t h = ApiHandleArgument(cpu, handleArgument);
  // The starting value is the answer for handles wider than 32 bits, which are never looked up.
  NTSTATUS status = STATUS_INVALID_HANDLE;
  if (h <= 0xFFFFFFFFu) status = EmuSetEventByHandle(ApiCallerProcess(cpu), TEmuHandle(h), state);
  cpu->Gpr[CPU_RAX] = (status < 0) ? 0 : 1;
  return CPU_DONE;
}

// Sleeps of the calling thread for `timeout` 100-ns units (`ms`: the same
// in milliseconds). With one live thread nothing can wake it, so the clock
// skips ahead and the call returns at once.
TCpuStatus Delay(TCpuContext* cpu, std::uint64_t timeout, std::uint64_t ms) {
  TEmuMachine* machine = MachineOf(cpu);
  TEmuThread* thread = ApiCallerThread(cpu);
  if (!thread || machine->LiveThreads < 2) {
    // Added in 64 bits and held at the top of the 32-bit range, so the tick count never runs
    // backwards: 0xFFFFFFF0 plus 100 ms gives 0xFFFFFFFF. This path leaves RAX alone, so callers
    // that owe the guest a result store it beforehand.
    const std::uint64_t tick = std::uint64_t(machine->TickCount) + ms;
    machine->TickCount = tick > 0xFFFFFFFFu ? 0xFFFFFFFFu : std::uint32_t(tick);
    return CPU_DONE;
  }
  // With no objects to wait on, no signal can satisfy this wait.
  thread->WaitCount = 0;
  thread->WaitAll = 0;
  EmuBeginWait(thread, timeout);
  thread->Cpu.Gpr[CPU_RAX] = 0;
  return EMU_STEP_SWITCH;
}

// The wait core of one or several objects.
std::uint32_t Wait(TCpuContext* cpu, std::uint32_t count, const std::uint64_t* handles, bool waitAll,
                   bool alertable, std::uint64_t timeout) {
  TEmuThread* thread = ApiCallerThread(cpu);
  if (!thread) return std::uint32_t(STATUS_INVALID_HANDLE);
  if (count == 0 || count > EMU_MAXIMUM_WAIT_OBJECTS)
    return std::uint32_t(STATUS_INVALID_PARAMETER);
  TEmuObjectHeader* objects[EMU_MAXIMUM_WAIT_OBJECTS];
  // Every handle is resolved before any object is acquired, so one bad handle fails the whole call
  // without having taken the others.
  for (std::uint32_t i = 0; i < count; ++i) {
    const NTSTATUS s = ResolveWaitObject(cpu, handles[i], &objects[i]);
    if ((s < 0)) return std::uint32_t(s);
  }
  // For a single object both modes mean the same, and the wait-any path passes on its status
  // directly.
  if (count == 1) waitAll = false;
  if (waitAll) {
    // All or nothing: if one object is not ready, none is taken and the thread goes on to wait for
    // the full set.
    bool all = true;
    for (std::uint32_t i = 0; i < count && all; ++i) all = Ready(thread, objects[i]);
    if (all) return AcquireAll(thread, objects, count);
  } else {
    // The lowest ready index wins, and only that object is acquired. The index is added to the
    // status: object 2 answers 2, or 0x82 if it is an abandoned mutant.
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!Ready(thread, objects[i])) continue;
      const NTSTATUS s = EmuTryAcquireObject(thread, objects[i]);
      if ((s < 0)) return std::uint32_t(s);
      return std::uint32_t(s) + i;
    }
  }
  // Reached only when the objects did not satisfy the wait. No wait begins here; the pending
  // answer just makes the handler switch, so RAX must already hold STATUS_USER_APC.
  if (alertable && thread->ApcCount) {
    thread->ApcPending = 1;
    cpu->Gpr[CPU_RAX] = std::uint32_t(STATUS_USER_APC);
    return API_WAIT_PENDING;
  }
  // Comes after the object and APC checks, so a zero timeout works as a poll that can still
  // acquire a ready object.
  if (timeout == 0) return std::uint32_t(STATUS_TIMEOUT);
  if (!EmuSetWaitObjects(thread, objects, count, waitAll))
    return std::uint32_t(STATUS_INSUFFICIENT_RESOURCES);
  // Written for both values, so a mark from an earlier alertable wait does not carry over into
  // this one.
  ApiMarkWaitAlertable(thread, alertable);
  EmuBeginWait(thread, timeout);
  if (count > 1 && timeout != kInfinite) {
    // A wait on one object ends the moment the object is signalled, so the
    // machine's quick clock deadline only shortens a real timeout. A wait on
    // several objects is only looked at when the scheduler passes by, a
    // time slice later, and with the quick deadline it would by then have
    // timed out however its objects stand: it keeps the guest's timeout.
    const std::uint64_t clock = std::uint64_t(MachineOf(cpu)->Clock) + timeout;
    // Set after EmuBeginWait so that this value is the one that stands. The sum is made in 64
    // bits: a timeout beyond the 32-bit clock becomes no deadline instead of wrapping round to an
    // early one.
    thread->WaitDeadline = clock >= EMU_NO_DEADLINE ? EMU_NO_DEADLINE : std::uint32_t(clock);
  }
  return API_WAIT_PENDING;
}

}  // namespace

std::uint32_t ApiWaitForSingleObject(TCpuContext* cpu, std::uint64_t handle, bool alertable,
                                     std::uint64_t timeout) {
  return Wait(cpu, 1, &handle, false, alertable, timeout);
}

std::uint32_t ApiWaitForMultipleObjects(TCpuContext* cpu, std::uint32_t count,
                                        const std::uint64_t* handles, bool waitAll,
                                        bool alertable, std::uint64_t timeout) {
  // A count of 0 is not caught here; the wait core rejects it before it reads the handle array.
  if (count == 1) return ApiWaitForSingleObject(cpu, handles[0], alertable, timeout);
  return Wait(cpu, count, handles, waitAll, alertable, timeout);
}

bool ApiTraceOn(TCpuContext* cpu) {
  const TEmuMachine* machine = MachineOf(cpu);
  return machine && (machine->TraceFlags & EMU_TRACE_API);
}

void ApiTraceValue(TCpuContext* cpu, std::uint16_t value) {
  if (ApiTraceOn(cpu)) EmuTraceApiValue(cpu, value);
}

void ApiTraceNamedCall(TCpuContext* cpu, std::uint16_t code, const char* name) {
  if (!ApiTraceOn(cpu)) return;
  EmuTraceApiValue(cpu, code);
  EmuTraceApiString(cpu, name);
}

void ApiTraceNamedCall(TCpuContext* cpu, std::uint16_t code, const TApiObjectName& name) {
  if (!ApiTraceOn(cpu)) return;
  char text[API_NAME_LIMIT];
  std::uint32_t n = 0;
  // Count is at most API_NAME_LIMIT - 1, which leaves room for the terminator. Only low bytes are
  // kept: unit 0x0141 is traced as 0x41, and 0x0100 ends the text.
  while (n < name.Count && std::uint8_t(name.Units[n]) != 0) {
    text[n] = char(std::uint8_t(name.Units[n]));
    ++n;
  }
  text[n] = 0;
  // A null pointer keeps a call without a name apart from one with an empty name.
  ApiTraceNamedCall(cpu, code, name.Present ? text : nullptr);
}

TCpuStatus Api_NtClose(TCpuContext* cpu, std::uint64_t* arguments) {
  const std::uint64_t h = ApiHandleArgument(cpu, arguments[0]);
  NTSTATUS status = STATUS_INVALID_HANDLE;
  // The range is checked before the cast, so an oversized value cannot be cut down to some other
  // valid handle.
  TEmuHandleEntry* entry = h <= 0xFFFFFFFFu ? EmuGetHandleEntry(ApiCallerProcess(cpu), TEmuHandle(h)) : nullptr;
  if (entry && entry->Object) {
    // Protection is tested before EmuCloseHandle is called, so a protected handle keeps its entry
    // and the guest gets a status of its own for it.
    status = (entry->Attributes & EMU_HANDLE_PROTECT_FROM_CLOSE)
                 ? STATUS_HANDLE_NOT_CLOSABLE
                 : EmuCloseHandle(ApiCallerProcess(cpu), TEmuHandle(h));
  }
  cpu->Gpr[CPU_RAX] = std::uint32_t(status);
  return CPU_DONE;
}

TCpuStatus Api_CloseHandle(TCpuContext* cpu, std::uint64_t* arguments) {
  // The console handles are no table entries: closing them keeps them.
  if (ApiIsConsoleHandle(ApiStandardHandle(cpu, arguments[0]))) {
    cpu->Gpr[CPU_RAX] = 1;
    return CPU_DONE;
  }
  // Reuses the NT close, which leaves its status in RAX; the lines below replace that with the
  // BOOL a kernel32 caller expects.
  const TCpuStatus s = Api_NtClose(cpu, arguments);
  if (s != CPU_DONE) return s;
  // RAX holds the status zero-extended. Narrowing it to 32 bits brings the sign back, without
  // which no failure would test as negative.
  const NTSTATUS status = NTSTATUS(std::uint32_t(cpu->Gpr[CPU_RAX]));
  if ((status < 0)) return ApiFailWin32(cpu, status, 0);
  cpu->Gpr[CPU_RAX] = 1;
  return CPU_DONE;
}

TCpuStatus Api_CreateEventA(TCpuContext* cpu, std::uint64_t* arguments) {
  return CreateEvent(cpu, arguments, false);
}
TCpuStatus Api_CreateEventW(TCpuContext* cpu, std::uint64_t* arguments) {
  return CreateEvent(cpu, arguments, true);
}

TCpuStatus Api_SetEvent(TCpuContext* cpu, std::uint64_t* arguments) {
  return SetEventState(cpu, arguments[0], true);
}
TCpuStatus Api_ResetEvent(TCpuContext* cpu, std::uint64_t* arguments) {
  return SetEventState(cpu, arguments[0], false);
}

TCpuStatus Api_WaitForSingleObject(TCpuContext* cpu, std::uint64_t* arguments) {
  return Win32WaitAnswer(cpu, ApiWaitForSingleObject(cpu, arguments[0], false,
                                                     MillisecondsTo100ns(arguments[1])));
}
TCpuStatus Api_WaitForSingleObjectEx(TCpuContext* cpu, std::uint64_t* arguments) {
  // The guest's order is handle, timeout, alertable, while the shared function takes the alertable
  // flag before the timeout.
  return Win32WaitAnswer(cpu, ApiWaitForSingleObject(cpu, arguments[0], std::uint32_t(arguments[2]) != 0,
                                                     MillisecondsTo100ns(arguments[1])));
}

namespace {
TCpuStatus WaitMultiple(TCpuContext* cpu, const std::uint64_t* arguments, bool alertable) {
  const std::uint32_t count = std::uint32_t(arguments[0]);
  // Must precede the loop, because the count comes from the guest and the handle buffer has a
  // fixed size.
  if (count == 0 || count > EMU_MAXIMUM_WAIT_OBJECTS)
    return ApiFailWin32(cpu, STATUS_INVALID_PARAMETER, kInfinite32);
  std::uint64_t handles[EMU_MAXIMUM_WAIT_OBJECTS];
  const std::uint64_t array = ApiPointerArgument(cpu, arguments[1]);
  for (std::uint32_t i = 0; i < count; ++i) {
    // Array elements are as wide as a guest pointer: element 2 lies at offset 16 for a 64-bit
    // guest and at 8 for a 32-bit one. An unreadable element becomes a failed wait, not a CPU
    // fault.
    if (ApiReadPointer(cpu, array + std::uint64_t(i) * (ApiIs64(cpu) ? 8 : 4), &handles[i]) !=
        CPU_DONE)
      return ApiFailWin32(cpu, STATUS_ACCESS_VIOLATION, kInfinite32);
  }
  return Win32WaitAnswer(cpu, ApiWaitForMultipleObjects(cpu, count, handles,
                                                        std::uint32_t(arguments[2]) != 0,
                                                        alertable,
                                                        MillisecondsTo100ns(arguments[3])));
}
}  // namespace

TCpuStatus Api_WaitForMultipleObjects(TCpuContext* cpu, std::uint64_t* arguments) {
  return WaitMultiple(cpu, arguments, false);
}
TCpuStatus Api_WaitForMultipleObjectsEx(TCpuContext* cpu, std::uint64_t* arguments) {
  return WaitMultiple(cpu, arguments, std::uint32_t(arguments[4]) != 0);
}

TCpuStatus Api_Sleep(TCpuContext* cpu, std::uint64_t* arguments) {
  // A mark left by an earlier alertable sleep that never had to wait must
  // not make this one alertable.
  ApiMarkWaitAlertable(ApiCallerThread(cpu), false);
  const std::uint32_t ms = std::uint32_t(arguments[0]);
  // The last argument matters only when no other thread is live. An infinite sleep would then have
  // no end to skip to, so the tick count moves on by 10000 ms and the call returns.
  return Delay(cpu, MillisecondsTo100ns(ms), ms == kInfinite32 ? 10000u : ms);
}

TCpuStatus Api_SleepEx(TCpuContext* cpu, std::uint64_t* arguments) {
  TEmuThread* thread = ApiCallerThread(cpu);
  // A queued APC is taken before any sleeping, so the requested time does not pass at all in this
  // case.
  if (std::uint32_t(arguments[1]) != 0 && thread && thread->ApcCount) {
    thread->ApcPending = 1;
    cpu->Gpr[CPU_RAX] = std::uint32_t(STATUS_USER_APC);
    return EMU_STEP_SWITCH;
  }
  // Stored before Delay, whose immediate return leaves RAX as it is.
  cpu->Gpr[CPU_RAX] = 0;
  if (thread) ApiMarkWaitAlertable(thread, std::uint32_t(arguments[1]) != 0);
  const std::uint32_t ms = std::uint32_t(arguments[0]);
  return Delay(cpu, MillisecondsTo100ns(ms), ms == kInfinite32 ? 10000u : ms);
}

// ---- NT waits and delays: 64-bit times in 100-ns units.
namespace {

// An NT timeout argument as 100-ns units: no pointer or -1 infinite, 0 no
// wait, a relative time (below -1) negated, and an absolute time (above 0)
// taken as 100 ms. False when the variable cannot be read.
bool ReadNtTimeout(TCpuContext* cpu, std::uint64_t pointer, std::uint64_t* timeout) {
  pointer = ApiPointerArgument(cpu, pointer);
  *timeout = kInfinite;
  if (!pointer) return true;
  std::uint8_t b[8] = {};
  if (cpu->ReadData(cpu, pointer, 8, b) != CPU_DONE) return false;
  std::uint64_t raw = 0;
  // Assembles the guest's little-endian value byte by byte, whatever the host's byte order.
  for (unsigned i = 0; i < 8; ++i) raw |= std::uint64_t(b[i]) << (8 * i);
  const auto value = std::int64_t(raw);
  if (value == -1) return true;
  // A relative time such as -10000000 (one second) becomes 10000000. Negating the unsigned value
  // also holds for the most negative input, which gives 2^63.
  if (value == 0) *timeout = 0;
  else if (value > 0) *timeout = 1000000;
  else *timeout = 0 - raw;
  return true;
}

// An NT wait's answer: a pending wait switches threads, anything else is
// the status in RAX.
TCpuStatus NtWaitAnswer(TCpuContext* cpu, std::uint32_t result) {
  // RAX is left alone here, because the APC path has already put STATUS_USER_APC there.
  if (result == API_WAIT_PENDING) return EMU_STEP_SWITCH;
  cpu->Gpr[CPU_RAX] = result;
  return CPU_DONE;
}

// Gives up the processor when another thread may run.
TCpuStatus Yield(TCpuContext* cpu) {
  // Callers set RAX first, since the switch can leave this thread before anything else is written.
  if (MachineOf(cpu)->LiveThreads >= 2) return EMU_STEP_SWITCH;
  return CPU_DONE;
}

TEmuThread* ThreadOfMachineLinks(TEmuListEntry* l) {
  // Steps back from the embedded link to the thread that contains it. This holds only for entries
  // inside a thread; the list head lies in the machine and must not be passed.
  return reinterpret_cast<TEmuThread*>(reinterpret_cast<char*>(l) -
                                       offsetof(TEmuThread, MachineLinks));
}

}  // namespace

TCpuStatus Api_NtWaitForSingleObject(TCpuContext* cpu, std::uint64_t* arguments) {
  std::uint64_t timeout = 0;
  // The timeout is read before the handle is resolved, so with both bad the guest sees the access
  // violation.
  if (!ReadNtTimeout(cpu, arguments[2], &timeout)) {
    cpu->Gpr[CPU_RAX] = std::uint32_t(STATUS_ACCESS_VIOLATION);
    return CPU_DONE;
  }
  return NtWaitAnswer(cpu, ApiWaitForSingleObject(cpu, arguments[0], std::uint32_t(arguments[1]) != 0, timeout));
}

TCpuStatus Api_NtWaitForMultipleObjects(TCpuContext* cpu, std::uint64_t* arguments) {
  const std::uint32_t count = std::uint32_t(arguments[0]);
  if (count == 0 || count > EMU_MAXIMUM_WAIT_OBJECTS) {
    cpu->Gpr[CPU_RAX] = std::uint32_t(STATUS_INVALID_PARAMETER_1);
    return CPU_DONE;
  }
  // 0 waits for all objects and 1 for any one, the reverse of the kernel32 flag; hence the
  // comparison with 0 in the final call.
  const std::uint32_t type = std::uint32_t(arguments[2]);
  if (type >= 2) {
    cpu->Gpr[CPU_RAX] = std::uint32_t(STATUS_INVALID_PARAMETER_3);
    return CPU_DONE;
  }
  std::uint64_t handles[EMU_MAXIMUM_WAIT_OBJECTS];
  const std::uint64_t array = ApiPointerArgument(cpu, arguments[1]);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (ApiReadPointer(cpu, array + std::uint64_t(i) * cpu->StackSize, &handles[i]) != CPU_DONE) {
      cpu->Gpr[CPU_RAX] = std::uint32_t(STATUS_ACCESS_VIOLATION);
      return CPU_DONE;
    }
  }
  std::uint64_t timeout = 0;
  if (!ReadNtTimeout(cpu, arguments[4], &timeout)) {
    cpu->Gpr[CPU_RAX] = std::uint32_t(STATUS_ACCESS_VIOLATION);
    return CPU_DONE;
  }
  return NtWaitAnswer(cpu, ApiWaitForMultipleObjects(cpu, count, handles, type == 0,
                                                     std::uint32_t(arguments[3]) != 0, timeout));
}

TCpuStatus Api_NtDelayExecution(TCpuContext* cpu, std::uint64_t* arguments) {
  TEmuThread* thread = ApiCallerThread(cpu);
  // Tested before the interval is read: with an APC queued, even an unreadable interval pointer
  // goes unnoticed.
  if (std::uint32_t(arguments[0]) != 0 && thread && thread->ApcCount) {
    thread->ApcPending = 1;
    cpu->Gpr[CPU_RAX] = std::uint32_t(STATUS_USER_APC);
    return EMU_STEP_SWITCH;
  }
  std::uint64_t interval = 0;
  if (!ReadNtTimeout(cpu, arguments[1], &interval)) {
    cpu->Gpr[CPU_RAX] = std::uint32_t(STATUS_ACCESS_VIOLATION);
    return CPU_DONE;
  }
  cpu->Gpr[CPU_RAX] = 0;
  if (thread) ApiMarkWaitAlertable(thread, std::uint32_t(arguments[0]) != 0);
  // There are 10000 units to a millisecond and the rest is dropped: 15000 units count as 1 ms, and
  // anything under 10000 does not move a lone thread's tick count.
  return Delay(cpu, interval, interval == kInfinite ? 10000u : interval / 10000u);
}

TCpuStatus Api_NtYieldExecution(TCpuContext* cpu, std::uint64_t*) {
  // The answer follows the lowest bit of the clock (odd gives 0), not whether the yield below
  // really switches, so a guest that calls repeatedly can see both results.
  cpu->Gpr[CPU_RAX] = (MachineOf(cpu)->Clock & 1) ? 0u : std::uint32_t(STATUS_NO_YIELD_PERFORMED);
  return Yield(cpu);
}

TCpuStatus Api_SwitchToThread(TCpuContext* cpu, std::uint64_t*) {
  cpu->Gpr[CPU_RAX] = 1;
  return Yield(cpu);
}

// The guest's shutdown code asks whether the other threads are done: it
// returns when every other thread is idle or waits for good (ending the
// process's run), and otherwise lets them run or sleeps until the earliest
// of their deadlines.
TCpuStatus Api_z0(TCpuContext* cpu, std::uint64_t* arguments) {
  if (std::uint32_t(arguments[0]) != 0) return CPU_DONE;
  // The answer for the paths that switch threads; finish replaces it with 0.
  cpu->Gpr[CPU_RAX] = 1;
  TEmuThread* self = ApiCallerThread(cpu);
  TEmuMachine* machine = MachineOf(cpu);
  TEmuProcess* process = ApiCallerProcess(cpu);
  if (self && self->ApcCount) {
    self->ApcPending = 1;
    return EMU_STEP_SWITCH;
  }
  const auto finish = [&]() {
    process->TerminationKind = EMU_TERMINATION_IDLE;
    cpu->Gpr[CPU_RAX] = 0;
    return TCpuStatus(CPU_DONE);
  };
  if (!self || machine->LiveThreads < 2) return finish();
  // Set before the count, because the walk covers the machine's whole thread list and the caller
  // has to count as idle in it.
  self->IdleWait = 1;
  std::uint32_t live = 0, idle = 0, waiting = 0;
  std::uint32_t earliest = EMU_NO_DEADLINE;
  TEmuListEntry* head = &machine->Threads;
  for (TEmuListEntry* l = head->Next; l != head; l = l->Next) {
    const TEmuThread* t = ThreadOfMachineLinks(l);
    if (t->State == EMU_THREAD_ENDED || t->State == EMU_THREAD_RETIRED) continue;
    ++live;
    // A suspended thread counts as idle whatever its state, so its own deadline does not hold up
    // the shutdown.
    if (t->IdleWait || t->SuspendCount) {
      ++idle;
    } else if (t->State == EMU_THREAD_WAITING) {
      ++waiting;
      if (t->WaitTick < earliest) earliest = t->WaitTick;
    }
  }
  // With three live threads, one idle and two waiting without a deadline, nothing is left to
  // happen and the run ends. A single finite deadline is enough to keep it going.
  if (idle == live || (idle + waiting == live && earliest == EMU_NO_DEADLINE)) return finish();
  // At least one thread is neither idle nor waiting, so it gets the processor before the question
  // is settled.
  if (idle + waiting < live) return EMU_STEP_SWITCH;
  // Everyone else waits with a deadline: sleep until the first of them.
  const std::uint32_t tick = machine->TickCount;
  // A deadline already passed gives 0 rather than a wrapped, huge difference. With a tick of 4200
  // and an earliest deadline of 5000 the sleep is 800 ms, or 8000000 units.
  const std::uint64_t ms = earliest > tick ? earliest - tick : 0;
  self->WaitCount = 0;
  self->WaitAll = 0;
  EmuBeginWait(self, ms * 10000u);
  // One tick after the earliest deadline, 5001 in that example, so the other thread's wait falls
  // due first. The cap keeps the sum from reaching EMU_NO_DEADLINE, which would turn this into a
  // wait without end.
  self->WaitTick = earliest == EMU_NO_DEADLINE - 1 ? EMU_NO_DEADLINE - 1 : earliest + 1;
  return EMU_STEP_SWITCH;
}

// Formats the guest's text just below its stack pointer, as the debug
// output routine does before it hands the text on; here nobody reads it.
TCpuStatus Api_DbgPrint(TCpuContext* cpu, std::uint64_t* arguments) {
  const std::uint64_t sp = cpu->Gpr[CPU_RSP];
  std::uint64_t variable = 0;
  if (ApiIs64(cpu)) {
    // The register arguments go to their home slots, so that every
    // variable argument lies on the stack in order.
    const std::uint64_t home = cpu->InstructionBytes[0] == 0xF0 ? sp + 0x80 : sp + 8;
    static constexpr std::uint8_t kRegisters[3] = {CPU_RDX, CPU_R8, CPU_R9};
    // RDX, R8 and R9 go to home + 8, + 16 and + 24. The slot at home belongs to the format
    // pointer, so the variable arguments start at home + 8 and run on into those the caller
    // pushed.
    for (unsigned i = 0; i < 3; ++i) {
      if (ApiWritePointer(cpu, home + 8 * (i + 1), cpu->Gpr[kRegisters[i]]) != CPU_DONE) {
        cpu->Gpr[CPU_RAX] = std::uint32_t(STATUS_ACCESS_VIOLATION);
        return CPU_DONE;
      }
    }
    variable = home + 8;
  } else {
    variable = (sp + 12) & 0xFFFFFFFFu;
  }
  constexpr std::uint32_t kLimit = 1024;
  const std::uint64_t output = sp - kLimit;
  // The formatter reports a fault through LastStatus, not its return value. It is cleared first so
  // that an old status is not mistaken for a new one, and cleared again once seen.
  cpu->LastStatus = 0;
  const std::uint32_t length =
      EmuFormatGuestString(cpu, 0, output, kLimit, ApiPointerArgument(cpu, arguments[0]), variable);
  if (cpu->LastStatus != 0) {
    cpu->LastStatus = 0;
    cpu->Gpr[CPU_RAX] = std::uint32_t(STATUS_ACCESS_VIOLATION);
    return CPU_DONE;
  }
  cpu->Gpr[CPU_RAX] = length;
  return CPU_DONE;
}

// ---- Critical sections, kept in guest memory as RTL_CRITICAL_SECTION.
namespace {

// Host copy of the fields in use, with handles widened to 64 bits for both guest widths. An
// OwningThread of 0 means free. LockCount is -1 when free and goes up by one for each entry and
// each waiting thread.
struct TCriticalSection {
  std::int32_t LockCount;
  std::int32_t RecursionCount;
  std::uint64_t OwningThread;
  std::uint64_t LockSemaphore;
};

// Four pointer-sized fields and two 32-bit ones: 4 * 8 + 8 = 40, or 4 * 4 + 8 = 24.
unsigned CriticalSectionSize(const TCpuContext* cpu) { return ApiIs64(cpu) ? 40 : 24; }


// Field offsets: {LockCount, RecursionCount, OwningThread, LockSemaphore}.
void Offsets(const TCpuContext* cpu, unsigned* o, unsigned* pointer) {
  // The counts start after one leading pointer, and the two handles follow them, each as wide as a
  // guest pointer.
  if (ApiIs64(cpu)) {
    o[0] = 8, o[1] = 12, o[2] = 16, o[3] = 24, *pointer = 8;
  } else {
    o[0] = 4, o[1] = 8, o[2] = 12, o[3] = 16, *pointer = 4;
  }
}

TCpuStatus ReadSection(TCpuContext* cpu, std::uint64_t address, TCriticalSection* cs) {
  std::uint8_t b[40] = {};
  // The whole record is read in one access, and the copy is filled in only if that succeeds.
  const TCpuStatus s =
      cpu->AccessMemory(cpu, CPU_ACCESS_READ, address, CriticalSectionSize(cpu), b, nullptr);
  if (s != CPU_DONE) return s;
  unsigned o[4];
  unsigned p = 0;
  Offsets(cpu, o, &p);
  cs->LockCount = std::int32_t(LoadLe(b + o[0], 4));
  cs->RecursionCount = std::int32_t(LoadLe(b + o[1], 4));
  cs->OwningThread = LoadLe(b + o[2], p);
  cs->LockSemaphore = LoadLe(b + o[3], p);
  return CPU_DONE;
}

// The whole record goes back, with no debug information and no spin count.
TCpuStatus WriteSection(TCpuContext* cpu, std::uint64_t address, const TCriticalSection& cs) {
  // The buffer starts as zeros, so the fields not stored below, the first and the last of the
  // record, reach the guest as 0.
  std::uint8_t b[40] = {};
  unsigned o[4];
  unsigned p = 0;
  Offsets(cpu, o, &p);
  StoreLe(b + o[0], std::uint32_t(cs.LockCount), 4);
  StoreLe(b + o[1], std::uint32_t(cs.RecursionCount), 4);
  StoreLe(b + o[2], cs.OwningThread, p);
  StoreLe(b + o[3], cs.LockSemaphore, p);
  return cpu->AccessMemory(cpu, CPU_ACCESS_WRITE, address, CriticalSectionSize(cpu), b, nullptr);
}

std::uint32_t CallerThreadId(TCpuContext* cpu) {
  TEmuThread* t = ApiCallerThread(cpu);
  return t ? t->ThreadId : 0;
}

// Finds the event for contended entries. The handle comes from guest memory, which the guest can
// overwrite, so its range and object type are checked on every use; null means there is no usable
// event.
TEmuEvent* LockEvent(TCpuContext* cpu, const TCriticalSection& cs) {
  if (!cs.LockSemaphore || cs.LockSemaphore > 0xFFFFFFFFu) return nullptr;
  TEmuObjectHeader* object = nullptr;
  if (EmuLookupHandle(ApiCallerProcess(cpu), TEmuHandle(cs.LockSemaphore), EMU_OBJ_EVENT, 0, &object) != 0)
    return nullptr;
  return reinterpret_cast<TEmuEvent*>(object);
}

// Enter and TryEnter; `wait` false answers 0 instead of waiting.
TCpuStatus Enter(TCpuContext* cpu, std::uint64_t address, bool wait) {
  address = ApiPointerArgument(cpu, address);
  TCriticalSection cs;
  TCpuStatus s = ReadSection(cpu, address, &cs);
  if (s != CPU_DONE) return s;
  const std::uint32_t self = CallerThreadId(cpu);
  // Free, or already held by this thread. From the initial -1 and 0, a first entry gives LockCount
  // 0 and RecursionCount 1, and a nested one gives 1 and 2.
  if (cs.OwningThread == 0 || cs.OwningThread == self) {
    cs.LockCount += 1;
    cs.RecursionCount = cs.OwningThread == 0 ? 1 : cs.RecursionCount + 1;
    cs.OwningThread = self;
    s = WriteSection(cpu, address, cs);
    if (s != CPU_DONE) return s;
    // Only TryEnter has a result; a plain enter leaves the guest's RAX as it was.
    if (!wait) cpu->Gpr[CPU_RAX] = 1;
    return CPU_DONE;
  }
  if (!wait) {
    cpu->Gpr[CPU_RAX] = 0;
    return CPU_DONE;
  }
  TEmuThread* thread = ApiCallerThread(cpu);
  if (!thread) {
    cpu->Gpr[CPU_RAX] = std::uint32_t(STATUS_INVALID_HANDLE);
    return CPU_DONE;
  }
  TEmuEvent* event = LockEvent(cpu, cs);
  if (!event) {
    TEmuObjectHeader* object = nullptr;
    TEmuHandle handle = 0;
    // Made at the first contention only, unsignalled and auto-reset. Its handle is then stored in
    // the record, where later waiters and the leaving owner find it.
    const NTSTATUS st = EmuCreateEvent(ApiCallerProcess(cpu), false, false, nullptr, &object, &handle);
    if (st < 0 || !object) {
      // No event to wait on (the handle table is full): the record stays as
      // it was and the call fails at once rather than trying again forever.
      cpu->Gpr[CPU_RAX] = std::uint32_t(st < 0 ? st : STATUS_INSUFFICIENT_RESOURCES);
      return CPU_DONE;
    }
    event = reinterpret_cast<TEmuEvent*>(object);
    cs.LockSemaphore = handle;
  }
  // Counts this thread as a waiter. The owner stays the same, because the leaving thread will name
  // the next one.
  cs.LockCount += 1;
  s = WriteSection(cpu, address, cs);
  if (s != CPU_DONE) return s;
  // Clears the signal that a leave with no waiters may have left, so that this thread sleeps until
  // the section is handed to it.
  event->Header.State = 0;
  TEmuObjectHeader* waited = &event->Header;
  if (!EmuSetWaitObjects(thread, &waited, 1, false)) {
    cpu->Gpr[CPU_RAX] = std::uint32_t(STATUS_INSUFFICIENT_RESOURCES);
    return CPU_DONE;
  }
  // There is no retry after waking: the leaving thread has by then recorded this one as owner.
  EmuBeginWait(thread, kInfinite);
  return EMU_STEP_SWITCH;
}

}  // namespace

TCpuStatus Api_RtlInitializeCriticalSection(TCpuContext* cpu, std::uint64_t* arguments) {
  // -1 is the LockCount of a free section, so the first entry brings it to 0.
  return WriteSection(cpu, ApiPointerArgument(cpu, arguments[0]), {-1, 0, 0, 0});
}

TCpuStatus Api_RtlInitializeCriticalSectionAndSpinCount(TCpuContext* cpu,
                                                         std::uint64_t* arguments) {
  const TCpuStatus s = Api_RtlInitializeCriticalSection(cpu, arguments);
  // This form returns a BOOL, while the plain one leaves RAX alone. The spin count argument is not
  // used.
  if (s == CPU_DONE) cpu->Gpr[CPU_RAX] = 1;
  return s;
}

TCpuStatus Api_RtlEnterCriticalSection(TCpuContext* cpu, std::uint64_t* arguments) {
  return Enter(cpu, arguments[0], true);
}

TCpuStatus Api_RtlTryEnterCriticalSection(TCpuContext* cpu, std::uint64_t* arguments) {
  return Enter(cpu, arguments[0], false);
}

TCpuStatus Api_RtlLeaveCriticalSection(TCpuContext* cpu, std::uint64_t* arguments) {
  const std::uint64_t address = ApiPointerArgument(cpu, arguments[0]);
  TCriticalSection cs;
  TCpuStatus s = ReadSection(cpu, address, &cs);
  if (s != CPU_DONE) return s;
  // With one owner and one waiter, LockCount goes from 1 to 0 here and the waiter becomes owner
  // with a recursion count of 1, just as if it had entered a free section.
  cs.LockCount -= 1;
  cs.RecursionCount -= 1;
  if (cs.RecursionCount <= 0) {
    cs.RecursionCount = 0;
    cs.OwningThread = 0;
    TEmuEvent* event = LockEvent(cpu, cs);
    if (event && event->Header.FirstWaiter) {
      // The first waiter takes the section over directly.
      TEmuThread* next = event->Header.FirstWaiter;
      // Ownership passes on before the waiter runs again, so no third thread can slip in and find
      // the section free.
      cs.OwningThread = next->ThreadId;
      cs.RecursionCount = 1;
      EmuEndWait(next, 0);
    } else if (event) {
      // Nobody is waiting, so the event is left signalled; the next contended enter resets it
      // before it waits.
      event->Header.State = 1;
    }
  }
  s = WriteSection(cpu, address, cs);
  if (s != CPU_DONE) return s;
  cpu->Gpr[CPU_RAX] = 0;
  return CPU_DONE;
}

TCpuStatus Api_RtlDeleteCriticalSection(TCpuContext* cpu, std::uint64_t* arguments) {
  const std::uint64_t address = ApiPointerArgument(cpu, arguments[0]);
  TCriticalSection cs;
  TCpuStatus s = ReadSection(cpu, address, &cs);
  if (s != CPU_DONE) return s;
  if (cs.LockSemaphore) {
    std::uint64_t closeArguments[1] = {cs.LockSemaphore};
    // Api_NtClose writes its status to RAX. Restoring the old value keeps that status from the
    // guest should the write below fault.
    const std::uint64_t rax = cpu->Gpr[CPU_RAX];
    Api_NtClose(cpu, closeArguments);
    cpu->Gpr[CPU_RAX] = rax;
  }
  // Zeroing the whole record also removes the closed event's handle, so the section no longer
  // refers to it.
  std::uint8_t zero[40] = {};
  s = cpu->AccessMemory(cpu, CPU_ACCESS_WRITE, address, CriticalSectionSize(cpu), zero, nullptr);
  if (s != CPU_DONE) return s;
  cpu->Gpr[CPU_RAX] = 0;
  return CPU_DONE;
}
