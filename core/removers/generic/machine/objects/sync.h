// Synchronisation objects (events, mutants, semaphores) and the wait
// machinery the wait handlers and the scheduler share: beginning and ending
// waits, the queue of threads waiting on one object, and taking signalled
// objects. Waiting is emulated state; nothing here ever blocks the host.
#pragma once

#include <cstdint>

#include "machine/objects/handle_table.h"
#include "machine/objects/object.h"
#include "platform/win_constants.h"

struct TEmuProcess;
struct TEmuThread;

inline constexpr std::uint32_t EMU_EVENT_ALL_ACCESS = 0x1F0003;
inline constexpr std::uint32_t EMU_MUTANT_ALL_ACCESS = 0x1F0001;
inline constexpr std::uint32_t EMU_SEMAPHORE_ALL_ACCESS = 0x1F0003;
inline constexpr std::uint32_t EMU_EVENT_MODIFY_STATE = 0x2;
// Highest recursion count of an owned mutant.
inline constexpr std::uint32_t EMU_MUTANT_RECURSION_LIMIT = 0x80000001u;
// Objects one wait may name (WaitForMultipleObjects' limit).
inline constexpr std::uint32_t EMU_MAXIMUM_WAIT_OBJECTS = 64;
inline constexpr std::uint32_t EMU_NO_DEADLINE = 0xFFFFFFFFu;

struct TEmuEvent {
  TEmuObjectHeader Header;  // State: signalled
  std::uint8_t ManualReset;
};

struct TEmuMutant {
  TEmuObjectHeader Header;
  TEmuThread* Owner;
  TEmuMutant* PrevOwned;
  TEmuMutant* NextOwned;
  std::uint32_t RecursionCount;
  std::uint8_t Abandoned;
};

struct TEmuSemaphore {
  TEmuObjectHeader Header;
  std::int32_t Count;
  std::int32_t Maximum;
};

void EmuNullCallback(TEmuMachine* machine, TEmuObjectHeader* object);

// Named events, mutants and semaphores (names as EmuCreateNamedObject keeps
// them; an empty name makes an unnamed object, and opens it never).
NTSTATUS EmuCreateEvent(TEmuProcess* process, bool initialState, bool manualReset,
                        std::u16string_view name, TEmuObjectHeader** objectOut,
                        TEmuHandle* handleOut);
NTSTATUS EmuOpenEvent(TEmuProcess* process, std::uint32_t access, std::u16string_view name,
                      TEmuHandle* handleOut);
NTSTATUS EmuCreateMutant(TEmuThread* thread, bool initialOwner, std::u16string_view name,
                         TEmuHandle* handleOut);
NTSTATUS EmuOpenMutant(TEmuThread* thread, std::uint32_t access, std::u16string_view name,
                       TEmuHandle* handleOut);
NTSTATUS EmuCreateSemaphore(TEmuProcess* process, std::int32_t initialCount,
                            std::int32_t maximumCount, std::u16string_view name,
                            TEmuHandle* handleOut);
NTSTATUS EmuOpenSemaphore(TEmuProcess* process, std::uint32_t access, std::u16string_view name,
                          TEmuHandle* handleOut);
// The same with 8-bit names (null: no name), widened one unit per byte.
NTSTATUS EmuCreateEvent(TEmuProcess* process, bool initialState, bool manualReset,
                        const char* name, TEmuObjectHeader** objectOut, TEmuHandle* handleOut);
NTSTATUS EmuOpenEvent(TEmuProcess* process, std::uint32_t access, const char* name,
                      TEmuHandle* handleOut);
NTSTATUS EmuCreateMutant(TEmuThread* thread, bool initialOwner, const char* name,
                         TEmuHandle* handleOut);
NTSTATUS EmuOpenMutant(TEmuThread* thread, std::uint32_t access, const char* name,
                       TEmuHandle* handleOut);
NTSTATUS EmuCreateSemaphore(TEmuProcess* process, std::int32_t initialCount,
                            std::int32_t maximumCount, const char* name, TEmuHandle* handleOut);
NTSTATUS EmuOpenSemaphore(TEmuProcess* process, std::uint32_t access, const char* name,
                          TEmuHandle* handleOut);

NTSTATUS EmuSetEventByHandle(TEmuProcess* process, TEmuHandle handle, bool newState);
// Sets an event's state directly (the handle step of EmuSetEventByHandle).
void EmuSetEvent(TEmuEvent* event, bool newState);
NTSTATUS EmuReleaseMutant(TEmuThread* thread, TEmuHandle handle);
void EmuAbandonMutants(TEmuThread* thread);
void EmuDestroyMutant(TEmuMachine* machine, TEmuObjectHeader* mutant);

NTSTATUS EmuTryAcquireObject(TEmuThread* thread, TEmuObjectHeader* object);
// Takes the objects of a satisfied wait and answers the wait's result: the
// index (0 for wait-all), plus STATUS_ABANDONED_WAIT_0 when an abandoned
// mutant was among the objects taken.
std::uint32_t EmuAcquireWaitObjects(TEmuThread* thread, std::uint32_t index);

// Fills the thread's wait record from host object pointers (no references
// taken here); false when more than EMU_MAXIMUM_WAIT_OBJECTS or no memory.
bool EmuSetWaitObjects(TEmuThread* thread, TEmuObjectHeader* const* objects, std::uint32_t count,
                       bool waitAll);
void EmuBeginWait(TEmuThread* thread, std::uint64_t timeout);
void EmuEndWait(TEmuThread* thread, std::uint32_t result);
void EmuDetachWaiter(TEmuThread* thread);
void EmuReattachWaiter(TEmuThread* thread);
// Ends, with `result`, the wait of every thread waiting on `object` alone.
void EmuReleaseAllWaiters(TEmuObjectHeader* object, std::uint32_t result);
// Takes every queued waiter off an object that is going away (teardown),
// so no thread keeps a link to it.
void EmuForgetWaiters(TEmuObjectHeader* object);
// True when the wait is satisfied now (wait-any: *index the first
// signalled object; wait-all: every object signalled or owned).
bool EmuWaitSatisfied(TEmuThread* thread, std::uint32_t* index);
