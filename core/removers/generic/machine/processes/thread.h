// Emulated threads: creation with start registers, stacks and TEBs, ending
// and releasing, thread messages and window timers.
#pragma once

#include <cstdint>

#include "machine/processes/process.h"
#include "platform/nt_types.h"

// Messages one thread holds queued at most.
inline constexpr std::uint32_t EMU_MAX_THREAD_MESSAGES = 100;
// Timers one machine holds at most.
inline constexpr std::uint32_t EMU_MAX_TIMERS = 100;
inline constexpr std::uint32_t EMU_WM_TIMER = 275;

// Debug flag of a debugger thread: its debuggees go on without it when it
// ends (by default they end with it).
inline constexpr std::uint8_t EMU_THREAD_DEBUG_DETACH_ON_EXIT = 0x4;

// Termination flags of EmuTerminateThread.
enum : std::uint32_t { EMU_TERM_THREAD_EVENT = 1, EMU_TERM_PROCESS_EVENT = 2 };

struct TEmuCreateThreadInfo {
  TCpuContext Context;  // for the creating handlers
  TEmuProcess* Process;
  std::uint64_t StartAddress;
  std::uint64_t Argument;
  std::uint64_t AffinityMask;
  std::uint32_t StackReserve;
  std::uint32_t StackCommit;
  std::uint8_t CreationFlags;
  std::uint8_t SuspendCount;
  TEmuProcess* ActingProcess;
  TEmuThread* ActingThread;
};

struct TEmuTimer {
  TEmuListEntry Links;  // place in TEmuMachine::Timers
  TEmuThread* Target;
  std::uint64_t Procedure;
  std::uint64_t Window;
  std::uint64_t Id;
  std::uint32_t Period;    // ms, at least 1
  std::uint32_t LastFired; // ms
  std::uint32_t GuestId;
};

NTSTATUS EmuCreateThread(TEmuMachine* machine, const TEmuCreateThreadInfo* info,
                         TEmuThread** threadOut);
NTSTATUS EmuCreateThreadStack(TEmuProcess* process, TEmuThread* thread, std::uint32_t reserve,
                              std::uint32_t commit);
NTSTATUS EmuTerminateThread(TEmuThread* thread, std::uint32_t exitStatus, std::uint32_t flags);
void EmuFreeThreadResources(TEmuMachine* machine, TEmuThread* thread);
void EmuDestroyThreadObject(TEmuMachine* machine, TEmuObjectHeader* object);
// The thread an object stands for (null when not a live thread object).
TEmuThread* EmuThreadOfObject(TEmuObjectHeader* object);

NTSTATUS EmuPostThreadMessage(TEmuThread* thread, std::uint64_t window, std::uint32_t message,
                              std::uint64_t wParam, std::uint64_t lParam);
// Takes the oldest message off the queue; false when empty.
bool EmuTakeThreadMessage(TEmuThread* thread, TEmuMessage* out);
// The oldest queued message whose number lies in [first, last] (first and
// last both 0: any number), left in the queue; null when none.
TEmuMessage* EmuFindThreadMessage(TEmuThread* thread, std::uint32_t first, std::uint32_t last);
// Removes and frees a message of the thread's queue.
void EmuDropThreadMessage(TEmuThread* thread, TEmuMessage* message);

// Adds a window timer (the SetTimer handlers' record); STATUS_QUOTA_EXCEEDED
// beyond EMU_MAX_TIMERS, STATUS_INSUFFICIENT_RESOURCES without budget.
NTSTATUS EmuAddTimer(TEmuMachine* machine, TEmuThread* target, std::uint64_t procedure,
                     std::uint64_t window, std::uint64_t id, std::uint32_t period,
                     std::uint32_t guestId, TEmuTimer** timerOut);
void EmuRemoveTimer(TEmuMachine* machine, TEmuTimer* timer);
void EmuPostDueTimerMessages(TEmuMachine* machine);
