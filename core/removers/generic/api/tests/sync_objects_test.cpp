// Duplication, mutexes, semaphores, the NT object and wait forms, delays,
// z0 and DbgPrint, called through their real stubs in 32-bit and 64-bit
// guests; the cases that need a second thread park one thread and let the
// other (or the machine's scheduler) end its wait.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/handlers/handlers_sync.h"
#include "api/tests/api_call_fixture.h"
#include "api/tests/api_scratch.h"
#include "platform/win_constants.h"
#include "machine/run/api_trace.h"
#include "machine/objects/handle_table.h"
#include "machine/machine.h"
#include "machine/run/run_loop.h"
#include "machine/objects/sync.h"
#include "machine/processes/thread.h"

namespace {


// Option bits for the last argument of DuplicateHandle. They can be combined, as the move into
// another process does; the failure tables further down write the same-access bit as a plain 2.
constexpr std::uint32_t kDuplicateCloseSource = 1;
constexpr std::uint32_t kDuplicateSameAccess = 2;
// The timeout is a 32-bit value even in a 64-bit guest, so infinite is 0xFFFFFFFF zero-extended
// and not a 64-bit -1.
constexpr std::uint64_t kInfinite = 0xFFFFFFFF;

// A fixture thread with no start-up APC of its own, so only the APCs a
// test queues count.
TEmuThread* QuietThread(TApiCallFixture& f) {
  // A failed creation comes back as null. Most tests use the result unchecked, so add an ASSERT_NE
  // where a null thread would confuse the failure output.
  TEmuThread* t = f.NewThread(f.Process);
  if (t) t->ApcCount = t->ApcPending = 0;
  return t;
}

// Does for the fixture's own thread what QuietThread does for an extra one. DelaysAndYields calls
// it a second time to drop the APC it queued by hand.
void Quiet(TApiCallFixture& f) { f.Thread->ApcCount = f.Thread->ApcPending = 0; }

// An NTSTATUS is 32 bits wide, so status checks made through this ignore the upper half of a
// 64-bit RAX.
std::uint32_t Low(std::uint64_t v) { return std::uint32_t(v); }

// The pseudo handle of the calling process at the guest's width.
std::uint64_t SelfProcess(const TApiCallFixture& f) { return f.Is64 ? ~0ULL : 0xFFFFFFFFu; }

// Looks the handle up in p's table, or in the fixture process's table when p is null, and gives
// null for a closed handle. The pointer is borrowed: no reference is added, so the reference
// counts checked below are not disturbed. Comparing two results shows whether two handles name one
// object.
TEmuObjectHeader* ObjectOf(TApiCallFixture& f, std::uint64_t handle, TEmuProcess* p = nullptr) {
  TEmuHandleEntry* e = EmuGetHandleEntry(p ? p : f.Process, TEmuHandle(handle));
  return e ? e->Object : nullptr;
}

// ---------------------------------------------------------------------------
TEST(SyncObjects, MutexOwnershipRecursionAndHandOver) {
  // Each width gets a fixture of its own, so handles, names and clock values do not carry over
  // from the 32-bit pass to the 64-bit one.
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    Quiet(f);
    TEmuThread* other = QuietThread(f);
    TScratch s(f);
    // The second argument asks for initial ownership. With no thread given the call runs on the
    // fixture's own thread, which therefore owns the mutex at recursion 1 from here on.
    TApiCallResult r = f.Call("kernel32!CreateMutexA", {0, 1, s.Ansi("Global\\Gate")});
    ASSERT_TRUE(r.Returned);
    const std::uint64_t mutex = r.Rax;
    ASSERT_NE(mutex, 0u);
    EXPECT_EQ(r.LastError, 0u);
    // The same name (any case, without its prefix) is the same mutex, and
    // asking for ownership again takes nothing.
    r = f.Call("kernel32!CreateMutexW", {0, 1, s.Wide("gate")}, other);
    ASSERT_NE(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_ALREADY_EXISTS);
    // Kept as a second handle to the same object, so the calls of the other thread go through
    // their own handle while ownership stays with the thread, not the handle.
    const std::uint64_t seen = r.Rax;
    EXPECT_EQ(ObjectOf(f, seen), ObjectOf(f, mutex));
    // A timeout of 0 only probes and does not park the thread. The 258 (timed out) proves that the
    // initial-owner argument of the second create was ignored for an existing mutex.
    EXPECT_EQ(f.Call("kernel32!WaitForSingleObject", {seen, 0}, other).Rax, 258u);
    r = f.Call("kernel32!ReleaseMutex", {seen}, other);
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_NOT_OWNER) << "not the owner";
    // The owner takes it once more (recursion 2): one release keeps it.
    EXPECT_EQ(f.Call("kernel32!WaitForSingleObject", {mutex, 0}).Rax, 0u);
    // This call stays unfinished in r until Resume below. The two releases in between must not be
    // assigned to r, or the state needed to resume the waiter would be lost.
    r = f.Call("kernel32!WaitForSingleObject", {seen, kInfinite}, other);
    ASSERT_EQ(r.Stop, EMU_STEP_SWITCH);
    EXPECT_EQ(f.Call("kernel32!ReleaseMutex", {mutex}).Rax, 1u);
    // Recursion went from 2 to 1, so the mutex is still owned and the waiter must not have moved.
    EXPECT_EQ(other->State, EMU_THREAD_WAITING);
    EXPECT_EQ(f.Call("kernel32!ReleaseMutex", {mutex}).Rax, 1u);
    EXPECT_EQ(other->State, EMU_THREAD_READY) << "the last release hands it over";
    r = f.Resume(r, other);
    EXPECT_TRUE(r.Returned);
    EXPECT_EQ(r.Rax, 0u);
    r = f.Call("kernel32!ReleaseMutex", {mutex});
    EXPECT_EQ(r.LastError, API_ERROR_NOT_OWNER) << "the waiter owns it now";
    EXPECT_EQ(f.Call("kernel32!ReleaseMutex", {seen}, other).Rax, 1u);
    // Open by name with the rights asked for.
    r = f.Call("kernel32!OpenMutexA", {0x100000, 0, s.Ansi("GATE")});
    ASSERT_NE(r.Rax, 0u);
    // The handle holds exactly the right asked for, SYNCHRONIZE (0x100000), and not the full mutex
    // access.
    EXPECT_EQ(EmuGetHandleEntry(f.Process, TEmuHandle(r.Rax))->Access, 0x100000u);
    // Nobody owns the mutex at this point. The error is about ownership and not about access, so a
    // handle with only SYNCHRONIZE gets as far as the owner check.
    r = f.Call("kernel32!ReleaseMutex", {r.Rax});
    EXPECT_EQ(r.LastError, API_ERROR_NOT_OWNER);
    // CreateMutexEx: flag 1 asks for ownership.
    r = f.Call("kernel32!CreateMutexExA", {0, 0, 1, 0x1F0001});
    ASSERT_NE(r.Rax, 0u);
    // No error from a release is the proof of ownership: a mutex created without the flag would
    // answer with the not-owner error seen above.
    EXPECT_EQ(f.Call("kernel32!ReleaseMutex", {r.Rax}).Rax, 1u);
  }
}

// A mutant whose owner ends is reported as abandoned to the next wait:
// a queued single waiter, a later wait, and a wait on several objects that
// the scheduler completes.
TEST(SyncObjects, AbandonedMutantIsReported) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    for (int how = 0; how < 4; ++how) {
      // Indexed by how, so the order of these texts must follow the branches below: 0 parks on the
      // mutex alone, 1 waits only after the owner ended, 2 waits for any object, 3 for all of
      // them.
      static const char* const kHow[] = {"queued waiter", "later wait", "wait any, scheduler",
                                         "wait all, scheduler"};
      SCOPED_TRACE(kHow[how]);
      TApiCallFixture f(is64);
      Quiet(f);
      // Raises the process's count of started threads for the two extra threads created next. This
      // is the test that ends a thread through EmuTerminateThread.
      f.Process->StartedThreads += 2;
      TEmuThread* owner = QuietThread(f);
      TEmuThread* waiter = QuietThread(f);
      TScratch s(f);
      const std::uint64_t mutex = f.Call("kernel32!CreateMutexA", {0, 1, 0}, owner).Rax;
      // The event starts signalled only in the wait-all case, where the mutex must be the one
      // thing missing. In the wait-any case it stays unsignalled, so only the mutex can end the
      // wait.
      const std::uint64_t event = f.Call("kernel32!CreateEventA", {0, 1, how == 3, 0}).Rax;
      TApiCallResult r;
      if (how == 0) {
        r = f.Call("kernel32!WaitForSingleObject", {mutex, kInfinite}, waiter);
        ASSERT_EQ(r.Stop, EMU_STEP_SWITCH);
      } else if (how >= 2) {
        // 16 bytes hold two handles at either width. The event goes to index 0 and the mutex to
        // index 1, which is what makes the wait-any result 0x81 further down.
        const std::uint64_t array = s.Take(16);
        f.PokeLe(array, event, f.PointerSize());
        f.PokeLe(array + f.PointerSize(), mutex, f.PointerSize());
        // The timeout is finite but is not meant to run out: a result of 258 would mean the
        // abandoned mutex was not noticed.
        r = f.Call("kernel32!WaitForMultipleObjects", {2, array, how == 3, 5000}, waiter);
        ASSERT_EQ(r.Stop, EMU_STEP_SWITCH);
      }
      // The owner ends while it still holds the mutex. A waiter queued on that one object becomes
      // ready here, while a waiter on several objects stays parked until the scheduler looks at
      // it.
      EXPECT_EQ(EmuTerminateThread(owner, 0, 0), 0);
      if (how == 1) {
        // The mutex is free now, so even a timeout of 0 succeeds. The call takes ownership and
        // reports 0x80 (abandoned) instead of 0.
        r = f.Call("kernel32!WaitForSingleObject", {mutex, 0}, waiter);
        EXPECT_EQ(r.Rax, 0x80u);
      } else {
        if (how >= 2) {
          // Checked before the scheduler runs, to pin down that ending the owner does not itself
          // complete a wait on several objects; EmuPickNextThread does.
          ASSERT_EQ(waiter->State, EMU_THREAD_WAITING);
          EXPECT_EQ(EmuPickNextThread(f.Machine(), owner), waiter);
        }
        ASSERT_EQ(waiter->State, EMU_THREAD_READY);
        r = f.Resume(r, waiter);
        EXPECT_TRUE(r.Returned);
        // Wait any adds the index of the mutex, 0x80 + 1 = 0x81. Wait all has no single index to
        // report and gives plain 0x80, as does the single wait.
        EXPECT_EQ(r.Rax, how == 2 ? 0x81u : 0x80u) << "wait any: abandoned + index 1";
      }
      // The new owner holds it normally: its release succeeds once.
      EXPECT_EQ(f.Call("kernel32!ReleaseMutex", {mutex}, waiter).Rax, 1u);
      EXPECT_EQ(f.Call("kernel32!WaitForSingleObject", {mutex, 0}, waiter).Rax, 0u)
          << "no longer abandoned";
    }
  }
}

TEST(SyncObjects, SemaphoreCountsAndWaiters) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    Quiet(f);
    TScratch s(f);
    // Each pair breaks one rule: an initial count above the maximum (3 of 2), a maximum of 0, a
    // negative initial count, a negative maximum.
    struct Bad {
      std::int64_t Initial, Maximum;
    } bad[] = {{3, 2}, {0, 0}, {-1, 2}, {1, -1}};
    for (const Bad& b : bad) {
      SCOPED_TRACE(b.Initial);
      TApiCallResult r = f.Call("kernel32!CreateSemaphoreA",
                                {0, std::uint64_t(b.Initial), std::uint64_t(b.Maximum), 0});
      EXPECT_EQ(r.Rax, 0u);
      EXPECT_EQ(r.LastError, API_ERROR_INVALID_PARAMETER);
    }
    // Starts with two units of at most three. The waits below take 2 to 1 and 1 to 0, and the
    // third finds nothing; the release table then relies on the count being 0.
    const std::uint64_t sem = f.Call("kernel32!CreateSemaphoreW", {0, 2, 3, s.Wide("Pool")}).Rax;
    ASSERT_NE(sem, 0u);
    EXPECT_EQ(f.Call("kernel32!WaitForSingleObject", {sem, 0}).Rax, 0u);
    EXPECT_EQ(f.Call("kernel32!WaitForSingleObject", {sem, 0}).Rax, 0u);
    EXPECT_EQ(f.Call("kernel32!WaitForSingleObject", {sem, 0}).Rax, 258u) << "the third blocks";
    // The cell is filled with a marker, so a failed release that writes the previous count anyway
    // would be noticed.
    const std::uint64_t previous = s.Cell(0xDDDDDDDD);
    // The rows are a sequence, not independent cases: each starts from the count the row before
    // left. Beginning at 0, one unit gives 1, nothing keeps 1, three more would be 4 and is
    // refused at the maximum of 3, a negative count is refused, and two more give 3. Reordering
    // the rows breaks Previous and CountAfter.
    struct Release {
      const char* Name;
      std::int64_t Count;
      std::uint64_t Rax;
      std::uint32_t LastError;
      std::uint32_t Previous;
      std::int32_t CountAfter;
    } releases[] = {
        {"one unit", 1, 1, 0, 0, 1},
        {"nothing", 0, 1, 0, 1, 1},
        {"above the maximum", 3, 0, 298, 0xDDDDDDDD, 1},
        {"negative", -1, 0, 31, 0xDDDDDDDD, 1},
        {"up to the maximum", 2, 1, 0, 1, 3},
    };
    // The cast relies on the object header being at the start of the semaphore. The pointer stays
    // valid because sem is kept open for the rest of the test.
    auto* object = reinterpret_cast<TEmuSemaphore*>(ObjectOf(f, sem));
    for (const Release& c : releases) {
      SCOPED_TRACE(c.Name);
      // Puts the marker back, since the row before may have written a real count here.
      f.PokeLe(previous, 0xDDDDDDDD, 4);
      TApiCallResult r = f.Call("kernel32!ReleaseSemaphore", {sem, std::uint64_t(c.Count), previous});
      EXPECT_EQ(r.Rax, c.Rax);
      // A successful row carries 0 in LastError only as filler, so the code is compared just for
      // the refused releases.
      if (!c.Rax) {
        EXPECT_EQ(r.LastError, c.LastError);
      }
      EXPECT_EQ(f.PeekLe(previous, 4), c.Previous);
      EXPECT_EQ(object->Count, c.CountAfter);
    }
    // An unwritable previous-count pointer faults before anything changes.
    const std::uint64_t readOnly = f.Allocate(0x1000, 0x02);
    // The count is already at its maximum of 3, so 0 is an amount the limit check accepts and the
    // read-only page is the only thing wrong with the call.
    TApiCallResult r = f.Call("kernel32!ReleaseSemaphore", {sem, 0, readOnly});
    // The kernel32 form does not come back with an error here. The NT form, given the same kind of
    // pointer, returns STATUS_ACCESS_VIOLATION instead.
    EXPECT_FALSE(r.Returned);
    EXPECT_EQ(object->Count, 3);
    // Open by name (another case), the query record, a wrong type.
    const std::uint64_t opened = f.Call("kernel32!OpenSemaphoreA", {0x1F0003, 0, s.Ansi("pool")}).Rax;
    EXPECT_EQ(ObjectOf(f, opened), &object->Header);
    r = f.Call("kernel32!OpenSemaphoreW", {0x1F0003, 0, s.Wide("Other")});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_FILE_NOT_FOUND);
    const std::uint64_t event = f.Call("kernel32!CreateEventA", {0, 1, 0, 0}).Rax;
    r = f.Call("kernel32!ReleaseSemaphore", {event, 1, 0});
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_HANDLE) << "an event is not a semaphore";
    // Created with one unit of at most one and no name; the wait after it takes that unit at once.
    const std::uint64_t ex = f.Call("kernel32!CreateSemaphoreExA", {0, 1, 1, 0, 0, 0x1F0003}).Rax;
    EXPECT_EQ(f.Call("kernel32!WaitForSingleObject", {ex, 0}).Rax, 0u);
  }
}

// Released units go to queued waiters in order, one each; a release of 0
// wakes nobody.
TEST(SyncObjects, SemaphoreReleaseWakesWaitersInOrder) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    Quiet(f);
    TEmuThread* a = QuietThread(f);
    TEmuThread* b = QuietThread(f);
    // With a count of 0 both threads have to queue, and the order of their two wait calls is the
    // order in which they must be served.
    const std::uint64_t sem = f.Call("kernel32!CreateSemaphoreA", {0, 0, 5, 0}).Rax;
    TApiCallResult ra = f.Call("kernel32!WaitForSingleObject", {sem, kInfinite}, a);
    TApiCallResult rb = f.Call("kernel32!WaitForSingleObject", {sem, kInfinite}, b);
    ASSERT_EQ(ra.Stop, EMU_STEP_SWITCH);
    ASSERT_EQ(rb.Stop, EMU_STEP_SWITCH);
    auto* object = reinterpret_cast<TEmuSemaphore*>(ObjectOf(f, sem));
    // A release of 0 succeeds and still has to leave both threads parked.
    EXPECT_EQ(f.Call("kernel32!ReleaseSemaphore", {sem, 0, 0}).Rax, 1u);
    EXPECT_EQ(a->State, EMU_THREAD_WAITING);
    EXPECT_EQ(b->State, EMU_THREAD_WAITING);
    EXPECT_EQ(f.Call("kernel32!ReleaseSemaphore", {sem, 1, 0}).Rax, 1u);
    EXPECT_EQ(a->State, EMU_THREAD_READY) << "the first in the queue";
    EXPECT_EQ(b->State, EMU_THREAD_WAITING);
    // The unit goes straight to the first waiter, so the count never shows it and the object stays
    // unsignalled.
    EXPECT_EQ(object->Count, 0);
    EXPECT_EQ(object->Header.State, 0u);
    // Of the three units one goes to the remaining waiter and two are kept, hence the count of 2
    // below.
    EXPECT_EQ(f.Call("kernel32!ReleaseSemaphore", {sem, 3, 0}).Rax, 1u);
    EXPECT_EQ(b->State, EMU_THREAD_READY);
    EXPECT_EQ(object->Count, 2);
    // State is a signalled flag and not a copy of the count: it is 1 here although two units are
    // left.
    EXPECT_EQ(object->Header.State, 1u);
    EXPECT_EQ(f.Resume(ra, a).Rax, 0u);
    EXPECT_EQ(f.Resume(rb, b).Rax, 0u);
  }
}

// ---------------------------------------------------------------------------
TEST(SyncObjects, NtCreateOpenAndQuery) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    Quiet(f);
    TScratch s(f);
    // Handle variables are as wide as a guest pointer, so they are read back with this size: 4 or
    // 8 bytes.
    const unsigned p = f.PointerSize();
    // One cell receives the handle of each create and open in this test, so a handle that is
    // needed later must be read out before the next such call.
    const std::uint64_t out = s.Cell();
    const std::uint64_t oa = s.Attributes("\\BaseNamedObjects\\Flag");
    // Events: type 0 is a notification (manual-reset) event.
    EXPECT_EQ(f.Call("ntdll!NtCreateEvent", {out, 0x1F0003, oa, 0, 1}).Rax, 0u);
    const std::uint64_t event = f.PeekLe(out, p);
    ASSERT_NE(ObjectOf(f, event), nullptr);
    EXPECT_EQ(reinterpret_cast<TEmuEvent*>(ObjectOf(f, event))->ManualReset, 1u);
    // 0x40000000 is a success status saying that the name already existed; a usable handle is
    // still written. The different type and state passed here do not alter the event, as the query
    // below shows.
    EXPECT_EQ(f.Call("ntdll!ZwCreateEvent", {out, 0x1F0003, oa, 1, 0}).Rax, 0x40000000u);
    EXPECT_EQ(ObjectOf(f, f.PeekLe(out, p)), ObjectOf(f, event));
    // The lower-case name without its directory must lead to the same event. The access is
    // SYNCHRONIZE plus the right to modify the event.
    EXPECT_EQ(f.Call("ntdll!NtOpenEvent", {out, 0x100002, s.Attributes("flag")}).Rax, 0u);
    EXPECT_EQ(ObjectOf(f, f.PeekLe(out, p)), ObjectOf(f, event));
    // Both cells start as all ones, so bytes that the query leaves alone can be told from zeros it
    // writes.
    const std::uint64_t info = s.Cell(~0ULL);
    const std::uint64_t length = s.Cell(~0ULL);
    EXPECT_EQ(f.Call("ntdll!NtQueryEvent", {event, 0, info, 8, length}).Rax, 0u);
    // The record is two 32-bit fields: the low half is the type, 0, and the high half the state,
    // 1.
    EXPECT_EQ(f.PeekLe(info, 8), 0x0000000100000000ULL) << "notification, signalled";
    EXPECT_EQ(f.PeekLe(length, 4), 8u);
    // Mutants: created owned by the caller.
    EXPECT_EQ(f.Call("ntdll!NtCreateMutant", {out, 0x1F0001, 0, 1}).Rax, 0u);
    const std::uint64_t mutant = f.PeekLe(out, p);
    // Filled with ones again, so the two bytes after the shorter mutant record can be checked as
    // untouched.
    f.PokeLe(info, ~0ULL, 8);
    EXPECT_EQ(f.Call("ntdll!NtQueryMutant", {mutant, 0, info, 8, 0}).Rax, 0u);
    // Read from the low end: a 32-bit count of 0, a byte 01 for owned by the caller, a byte 00 for
    // not abandoned, then the two filler bytes FFFF that the query must not write.
    EXPECT_EQ(f.PeekLe(info, 8), 0xFFFF000100000000ULL) << "count 0, owned by the caller, 6 bytes";
    // Semaphores: counts checked, the record is {count, maximum}.
    EXPECT_EQ(f.Call("ntdll!NtCreateSemaphore", {out, 0x1F0003, 0, 5, 4}).Rax, std::uint32_t(STATUS_INVALID_PARAMETER));
    EXPECT_EQ(f.Call("ntdll!NtCreateSemaphore", {out, 0x1F0003, 0, 2, 4}).Rax, 0u);
    const std::uint64_t sem = f.PeekLe(out, p);
    EXPECT_EQ(f.Call("ntdll!NtQuerySemaphore", {sem, 0, info, 8, 0}).Rax, 0u);
    // The low half is the current count, 2, and the high half the maximum, 4. The refused create
    // before it, 5 of 4, had its counts the wrong way round.
    EXPECT_EQ(f.PeekLe(info, 8), 0x0000000400000002ULL);

    // The failures.
    std::string longName(261, 'x');
    const std::uint64_t longAttributes = s.Attributes(longName);
    const std::uint64_t readOnly = f.Allocate(0x1000, 0x02);
    // Opens the event with SYNCHRONIZE alone, which does not include the query right. The lambda
    // runs at once, so the handle is copied out of the shared cell before the table's own calls
    // can overwrite it.
    const std::uint64_t queryHandleOnly = [&] {
      f.Call("ntdll!NtOpenEvent", {out, 0x100000, s.Attributes("Flag")});
      return f.PeekLe(out, p);
    }();
    // Each row has one thing wrong. The missing name is that of the event created above but asked
    // for as a mutant: the answer is name not found, not a type mismatch.
    struct Case {
      const char* Name;
      const char* Export;
      std::vector<std::uint64_t> Args;
      NTSTATUS Status;
    } cases[] = {
        {"open without attributes", "ntdll!NtOpenEvent", {out, 0x1F0003, 0}, STATUS_ACCESS_VIOLATION},
        {"open of a missing name", "ntdll!NtOpenMutant", {out, 0x1F0001, s.Attributes("Flag")}, STATUS_OBJECT_NAME_NOT_FOUND},
        {"open of a name too long", "ntdll!NtOpenSemaphore", {out, 0x1F0003, longAttributes}, STATUS_BUFFER_OVERFLOW},
        {"unwritable handle variable", "ntdll!NtCreateEvent", {readOnly, 0x1F0003, 0, 0, 0}, STATUS_ACCESS_VIOLATION},
        {"unreadable attributes", "ntdll!NtCreateMutant", {out, 0x1F0001, 0x10, 0}, STATUS_ACCESS_VIOLATION},
        {"query of another type", "ntdll!NtQueryEvent", {mutant, 0, info, 8, 0}, STATUS_OBJECT_TYPE_MISMATCH},
        {"query without query access", "ntdll!NtQueryEvent", {queryHandleOnly, 0, info, 8, 0}, STATUS_ACCESS_DENIED},
        {"query of another class", "ntdll!NtQuerySemaphore", {sem, 1, info, 8, 0}, STATUS_INVALID_INFO_CLASS},
        {"query length", "ntdll!NtQueryMutant", {mutant, 0, info, 6, length}, STATUS_INFO_LENGTH_MISMATCH},
        {"query of a closed handle", "ntdll!NtQuerySemaphore", {0x7FF0, 0, info, 8, 0}, STATUS_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Name);
      // Taken again for each row, so a handle leaked by one case is reported under its own name.
      const std::uint32_t inUse = f.Process->HandleTable.InUse;
      TApiCallResult r = f.Call(c.Export, c.Args);
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(Low(r.Rax), std::uint32_t(c.Status));
      EXPECT_EQ(f.Process->HandleTable.InUse, inUse) << "no handle left behind";
    }
    EXPECT_EQ(f.PeekLe(length, 4), 8u) << "the length is given even when it does not fit";
    // A create drops a name that is too long: two creates make two objects.
    EXPECT_EQ(f.Call("ntdll!NtCreateSemaphore", {out, 0, longAttributes, 1, 1}).Rax, 0u);
    const std::uint64_t first = f.PeekLe(out, p);
    EXPECT_EQ(f.Call("ntdll!NtCreateSemaphore", {out, 0, longAttributes, 1, 1}).Rax, 0u);
    EXPECT_NE(ObjectOf(f, f.PeekLe(out, p)), ObjectOf(f, first));
  }
}

// Names are kept in UTF-16 and found again without regard to case by
// Unicode's simple upper-casing, whichever form (A, W, NT) made or asks for
// them: names whose units share their low bytes are distinct.
TEST(SyncObjects, NamesAreUtf16AndFoldCaseAsWindowsDoes) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    Quiet(f);
    TScratch s(f);
    // U+0141 has the low byte 0x41, the letter A. Cut to bytes the name would read Avt, which the
    // next two calls use to catch a table that keeps only 8 bits.
    TApiCallResult r = f.Call("kernel32!CreateEventW", {0, 1, 0, s.Wide(u"\u0141vt")});
    ASSERT_NE(r.Rax, 0u);
    EXPECT_EQ(r.LastError, 0u);
    const std::uint64_t first = r.Rax;
    // U+0241 shares that low byte, so an 8-bit comparison would find the first event here and set
    // the already-exists error.
    r = f.Call("kernel32!CreateEventW", {0, 1, 0, s.Wide(u"\u0241vt")});
    ASSERT_NE(r.Rax, 0u);
    EXPECT_EQ(r.LastError, 0u) << "a new event, not the first one again";
    EXPECT_NE(ObjectOf(f, r.Rax), ObjectOf(f, first));
    // The plain name Avt was not created by either call, so it must find nothing.
    r = f.Call("kernel32!OpenEventA", {0x1F0003, 0, s.Ansi("Avt")});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_FILE_NOT_FOUND);

    // Has to exist before the table, because the arguments of the NT row contain its address.
    const std::uint64_t out = s.Cell();
    // Same tells whether the open must reach the created object. The mapping is one unit to one
    // unit: final sigma and sigma meet in the capital sigma and dotless i becomes I, but sharp s
    // has no single capital, so STRASSE is a different name.
    struct TCase {
      const char* Name;
      const char* Create;
      std::vector<std::uint64_t> CreateArgs;
      const char* Open;
      std::uint64_t OpenName;  // the open's name argument
      bool Same;
    } cases[] = {
        {"Latin, Greek, Cyrillic", "kernel32!CreateMutexW", {0, 0, s.Wide(u"\u0142\u00e9\u03c3\u0444")},
         "kernel32!OpenMutexW", s.Wide(u"\u0141\u00c9\u03a3\u0424"), true},
        {"final sigma and dotless i", "kernel32!CreateSemaphoreW", {0, 1, 1, s.Wide(u"\u03c2\u0131")},
         "kernel32!OpenSemaphoreW", s.Wide(u"\u03a3I"), true},
        {"title case", "kernel32!CreateEventW", {0, 1, 0, s.Wide(u"\u01c5z")}, "kernel32!OpenEventW",
         s.Wide(u"\u01c4Z"), true},
        {"no simple upper case", "kernel32!CreateEventW", {0, 1, 0, s.Wide(u"stra\u00dfe")},
         "kernel32!OpenEventW", s.Wide(u"STRASSE"), false},
        {"A form made, W form opened", "kernel32!CreateMutexA", {0, 0, s.Ansi("caf\xe9")},
         "kernel32!OpenMutexW", s.Wide(u"CAF\u00c9"), true},
        {"W form made, A form opened", "kernel32!CreateMutexW", {0, 0, s.Wide(u"\u00ffm")},
         "kernel32!OpenMutexA", s.Ansi("\xffM"), true},
        {"NT form made", "ntdll!NtCreateMutant", {out, 0x1F0001, s.Attributes(u"\\BaseNamedObjects\\\u0436"), 0},
         "kernel32!OpenMutexW", s.Wide(u"Global\\\u0416"), true},
    };
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.Name);
      r = f.Call(c.Create, c.CreateArgs);
      ASSERT_TRUE(r.Returned);
      // The export name starts with n only for ntdll. That call returns a status and writes its
      // handle to the cell, whereas the kernel32 creates return the handle in RAX.
      const std::uint64_t made = c.Create[0] == 'n' ? f.PeekLe(out, f.PointerSize()) : r.Rax;
      ASSERT_NE(ObjectOf(f, made), nullptr);
      // One access mask serves the mutex, semaphore and event opens alike, since only the name
      // lookup matters here.
      r = f.Call(c.Open, {0x1F0001, 0, c.OpenName});
      ASSERT_TRUE(r.Returned);
      if (c.Same) {
        ASSERT_NE(r.Rax, 0u);
        EXPECT_EQ(ObjectOf(f, r.Rax), ObjectOf(f, made));
      } else {
        EXPECT_EQ(r.Rax, 0u);
        EXPECT_EQ(r.LastError, API_ERROR_FILE_NOT_FOUND);
      }
    }
  }
}

// The NT state changes: the previous state or count is written first, so
// a bad pointer changes nothing.
TEST(SyncObjects, NtStateChangesOfEventsMutantsAndSemaphores) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    Quiet(f);
    TEmuThread* a = QuietThread(f);
    TEmuThread* b = QuietThread(f);
    TScratch s(f);
    const std::uint64_t prev = s.Cell();
    const std::uint64_t readOnly = f.Allocate(0x1000, 0x02);
    // An auto-reset event hands itself to its first waiter only.
    const std::uint64_t autoEvent = f.Call("kernel32!CreateEventA", {0, 0, 0, 0}).Rax;
    // The pointer is used after the waits have been queued; the handle stays open, so the object
    // stays too.
    TEmuObjectHeader* autoObject = ObjectOf(f, autoEvent);
    // The thread a queues before b, which decides which of them the set below must release.
    TApiCallResult ra = f.Call("kernel32!WaitForSingleObject", {autoEvent, kInfinite}, a);
    TApiCallResult rb = f.Call("kernel32!WaitForSingleObject", {autoEvent, kInfinite}, b);
    ASSERT_EQ(rb.Stop, EMU_STEP_SWITCH);
    // A nonzero marker, so the previous state of 0 checked next must really have been written by
    // the call.
    f.PokeLe(prev, 0xEE, 4);
    EXPECT_EQ(f.Call("ntdll!NtSetEvent", {autoEvent, prev}).Rax, 0u);
    EXPECT_EQ(f.PeekLe(prev, 4), 0u);
    EXPECT_EQ(a->State, EMU_THREAD_READY);
    EXPECT_EQ(b->State, EMU_THREAD_WAITING);
    // The signal was used up by the thread it released, so the event ends unsignalled although it
    // was just set.
    EXPECT_EQ(autoObject->State, 0u);
    // A pulse of a manual-reset event wakes every waiter and leaves it unsignalled.
    EXPECT_EQ(f.Resume(ra, a).Rax, 0u);
    const std::uint64_t manual = f.Call("kernel32!CreateEventA", {0, 1, 0, 0}).Rax;
    // The thread a can wait again because its first wait was resumed to its end just before;
    // starting a new call on a thread still parked in an old one would mix the two.
    ra = f.Call("kernel32!WaitForSingleObject", {manual, kInfinite}, a);
    ASSERT_EQ(ra.Stop, EMU_STEP_SWITCH);
    // The thread b has been queued on the auto-reset event since the start and the earlier set
    // passed it by, so this pulse finds exactly one waiter.
    EXPECT_EQ(f.Call("ntdll!ZwPulseEvent", {autoEvent, 0}).Rax, 0u);
    EXPECT_EQ(b->State, EMU_THREAD_READY) << "the pulse released the auto-reset waiter";
    EXPECT_EQ(f.Call("ntdll!NtPulseEvent", {manual, prev}).Rax, 0u);
    EXPECT_EQ(a->State, EMU_THREAD_READY);
    EXPECT_EQ(ObjectOf(f, manual)->State, 0u);
    // Set, reset, clear, and their failures.
    EXPECT_EQ(f.Call("ntdll!NtSetEvent", {manual, 0}).Rax, 0u);
    EXPECT_EQ(f.Call("ntdll!NtResetEvent", {manual, prev}).Rax, 0u);
    EXPECT_EQ(f.PeekLe(prev, 4), 1u);
    // The event was reset just before, so if the state were changed ahead of the write, the check
    // below would see 1.
    EXPECT_EQ(f.Call("ntdll!NtSetEvent", {manual, readOnly}).Rax, std::uint32_t(STATUS_ACCESS_VIOLATION));
    EXPECT_EQ(ObjectOf(f, manual)->State, 0u) << "nothing changed";
    EXPECT_EQ(f.Call("ntdll!NtSetEvent", {manual, 0}).Rax, 0u);
    EXPECT_EQ(f.Call("ntdll!NtClearEvent", {manual}).Rax, 0u);
    EXPECT_EQ(ObjectOf(f, manual)->State, 0u);
    const std::uint64_t mutex = f.Call("kernel32!CreateMutexA", {0, 1, 0}).Rax;
    // The handle is valid but names a mutex, so the failure is about the type; an unknown handle
    // value gives the invalid-handle status instead.
    EXPECT_EQ(f.Call("ntdll!NtSetEvent", {mutex, 0}).Rax, std::uint32_t(STATUS_OBJECT_TYPE_MISMATCH));
    EXPECT_EQ(f.Call("ntdll!NtClearEvent", {0x7FF0}).Rax, std::uint32_t(STATUS_INVALID_HANDLE));
    // Mutants: the previous count is 1 - recursion.
    EXPECT_EQ(f.Call("kernel32!WaitForSingleObject", {mutex, 0}).Rax, 0u);
    // The owner holds the mutex twice here. A release that fails on the pointer must leave that at
    // 2, which the previous count of the next call confirms.
    EXPECT_EQ(f.Call("ntdll!NtReleaseMutant", {mutex, readOnly}).Rax, std::uint32_t(STATUS_ACCESS_VIOLATION));
    EXPECT_EQ(f.Call("ntdll!NtReleaseMutant", {mutex, prev}).Rax, 0u);
    // 1 minus a recursion of 2 is -1, read back as 0xFFFFFFFF. One level of ownership is left.
    EXPECT_EQ(f.PeekLe(prev, 4), 0xFFFFFFFFu);
    EXPECT_EQ(f.Call("ntdll!NtReleaseMutant", {mutex, prev}, a).Rax, std::uint32_t(STATUS_MUTANT_NOT_OWNED));
    EXPECT_EQ(f.Call("ntdll!ZwReleaseMutant", {mutex, prev}).Rax, 0u);
    // With the recursion at 1 the previous count is 1 - 1 = 0. This release frees the mutex, so
    // the next one is refused even for the former owner.
    EXPECT_EQ(f.PeekLe(prev, 4), 0u);
    EXPECT_EQ(f.Call("ntdll!NtReleaseMutant", {mutex, 0}).Rax, std::uint32_t(STATUS_MUTANT_NOT_OWNED));
    // Semaphores share the kernel32 rules.
    const std::uint64_t sem = f.Call("kernel32!CreateSemaphoreA", {0, 1, 4, 0}).Rax;
    // The count goes from 1 to 3 of at most 4. Two more would make 5 and exceed the limit.
    EXPECT_EQ(f.Call("ntdll!NtReleaseSemaphore", {sem, 2, prev}).Rax, 0u);
    EXPECT_EQ(f.PeekLe(prev, 4), 1u);
    EXPECT_EQ(f.Call("ntdll!NtReleaseSemaphore", {sem, 2, prev}).Rax, std::uint32_t(STATUS_SEMAPHORE_LIMIT_EXCEEDED));
    // One more unit would fit, 3 + 1 = 4, so the pointer alone makes this fail and the count must
    // still be 3.
    EXPECT_EQ(f.Call("ntdll!ZwReleaseSemaphore", {sem, 1, readOnly}).Rax, std::uint32_t(STATUS_ACCESS_VIOLATION));
    EXPECT_EQ(reinterpret_cast<TEmuSemaphore*>(ObjectOf(f, sem))->Count, 3);
  }
}

// ---------------------------------------------------------------------------
// Duplicated handles keep their object alive; closing the source of a
// close-source duplication drops only the source's reference.
TEST(SyncObjects, DuplicationKeepsObjectsAlive) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    Quiet(f);
    TEmuThread* waiter = QuietThread(f);
    TScratch s(f);
    const std::uint64_t self = SelfProcess(f);
    const unsigned p = f.PointerSize();
    const std::uint64_t out = s.Cell();
    // Auto-reset and unsignalled, so the thread that waits next is certain to park.
    const std::uint64_t event = f.Call("kernel32!CreateEventA", {0, 0, 0, 0}).Rax;
    TEmuObjectHeader* object = ObjectOf(f, event);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->ReferenceCount, 1);
    // A waiting thread holds a reference of its own.
    TApiCallResult w = f.Call("kernel32!WaitForSingleObject", {event, kInfinite}, waiter);
    ASSERT_EQ(w.Stop, EMU_STEP_SWITCH);
    EXPECT_EQ(object->ReferenceCount, 2);
    // The arguments are source process, source handle, target process, address of the new handle,
    // access, inheritance and options. With same-access set, the access of 0 is ignored.
    TApiCallResult r = f.Call("kernel32!DuplicateHandle",
                              {self, event, self, out, 0, 0, kDuplicateSameAccess});
    ASSERT_EQ(r.Rax, 1u);
    const std::uint64_t copy = f.PeekLe(out, p);
    EXPECT_NE(copy, event);
    EXPECT_EQ(object->HandleCount, 2);
    // Two handles and the waiting thread make three references, while HandleCount counts only the
    // handles.
    EXPECT_EQ(object->ReferenceCount, 3);
    // Close-source into a duplicate with only SYNCHRONIZE.
    r = f.Call("kernel32!DuplicateHandle", {self, copy, self, out, 0x100000, 0,
                                            kDuplicateCloseSource});
    ASSERT_EQ(r.Rax, 1u);
    const std::uint64_t narrow = f.PeekLe(out, p);
    EXPECT_EQ(ObjectOf(f, copy), nullptr) << "the source is closed";
    // The copy was closed and the narrow handle took its place, so both counts are where they
    // were.
    EXPECT_EQ(object->HandleCount, 2);
    EXPECT_EQ(object->ReferenceCount, 3);
    EXPECT_EQ(f.Call("kernel32!SetEvent", {narrow}).Rax, 0u) << "no modify right";
    EXPECT_EQ(f.Call("kernel32!CloseHandle", {event}).Rax, 1u);
    EXPECT_EQ(object->ReferenceCount, 2);
    // SYNCHRONIZE is enough to wait on the event; the answer is a timeout and not a failure,
    // because the event is still unsignalled.
    EXPECT_EQ(f.Call("kernel32!WaitForSingleObject", {narrow, 0}).Rax, 258u);
    // Setting it through a handle with the right wakes the waiter.
    EXPECT_EQ(f.Call("ntdll!NtDuplicateObject",
                     {self, narrow, self, out, 0x2, 0, kDuplicateCloseSource})
                  .Rax,
              0u);
    // This handle was asked for with the modify right alone, although the narrow source did not
    // have it: the access requested decides what the duplicate gets, not the access of the source.
    const std::uint64_t setter = f.PeekLe(out, p);
    EXPECT_EQ(f.Call("kernel32!SetEvent", {setter}).Rax, 1u);
    EXPECT_EQ(waiter->State, EMU_THREAD_READY);
    // Setting the event ends the wait and drops the waiter's reference at once, before the thread
    // is resumed.
    EXPECT_EQ(object->ReferenceCount, 1) << "the waiter let go; one handle is left";
    EXPECT_EQ(f.Resume(w, waiter).Rax, 0u);
    // Closes the last handle, so the object pointer must not be read after this.
    EXPECT_EQ(f.Call("kernel32!CloseHandle", {setter}).Rax, 1u);
  }
}

TEST(SyncObjects, DuplicationBetweenProcessesAndItsFailures) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    Quiet(f);
    TScratch s(f);
    const std::uint64_t self = SelfProcess(f);
    const unsigned p = f.PointerSize();
    const std::uint64_t out = s.Cell();
    TEmuProcess* other = f.NewProcess();
    ASSERT_NE(other, nullptr);
    ASSERT_NE(other->Object, nullptr);
    // Makes a handle in the fixture process to the other process's object, with the access under
    // test. The added reference is the one this handle stands for, keeping the object's count in
    // step with its handles.
    auto processHandle = [&](std::uint32_t access) {
      TEmuHandle h = 0;
      EXPECT_EQ(EmuCreateHandle(f.Process, other->Object, access, 0, 0, &h), 0);
      EmuReferenceObject(other->Object);
      return std::uint64_t(h);
    };
    // 0x40 is the right to duplicate handles. The next handle is just as valid but carries only a
    // query right, so it fails on access and not on the lookup.
    const std::uint64_t dup = processHandle(0x40);
    const std::uint64_t noDup = processHandle(0x400);
    const std::uint64_t event = f.Call("kernel32!CreateEventA", {0, 1, 0, 0}).Rax;
    TEmuObjectHeader* object = ObjectOf(f, event);
    // Into the other process, closing ours.
    TApiCallResult r = f.Call("kernel32!DuplicateHandle",
                              {self, event, dup, out, 0, 1,
                               kDuplicateSameAccess | kDuplicateCloseSource});
    ASSERT_EQ(r.Rax, 1u);
    // This value means something only in the other process's table, so it has to be looked up
    // there or passed together with a handle to that process.
    const std::uint64_t theirs = f.PeekLe(out, p);
    EXPECT_EQ(ObjectOf(f, event), nullptr);
    TEmuHandleEntry* entry = EmuGetHandleEntry(other, TEmuHandle(theirs));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->Object, object);
    // The full event access was copied from the source handle; the 0 passed as the access played
    // no part.
    EXPECT_EQ(entry->Access, 0x1F0003u);
    EXPECT_EQ(entry->Attributes, 2u) << "inheritable";
    // One handle replaced the other, so the count is the same as before the move.
    EXPECT_EQ(object->ReferenceCount, 1);
    // And back from there (source process other than the caller).
    r = f.Call("kernel32!DuplicateHandle", {dup, theirs, self, out, 0, 0, kDuplicateSameAccess});
    ASSERT_EQ(r.Rax, 1u);
    const std::uint64_t back = f.PeekLe(out, p);
    EXPECT_EQ(ObjectOf(f, back), object);
    // The pseudo handle of the calling process.
    r = f.Call("kernel32!DuplicateHandle", {self, self, self, out, 0, 0, kDuplicateSameAccess});
    ASSERT_EQ(r.Rax, 1u);
    // A pseudo handle has no table entry of its own. Duplicating it yields a real one that leads
    // to the process's own object.
    EXPECT_EQ(ObjectOf(f, f.PeekLe(out, p)), f.Process->Object);
    // No target process: only closing the source is allowed.
    const std::uint64_t spare = f.Call("kernel32!CreateEventA", {0, 1, 0, 0}).Rax;
    // With neither a target process nor an output address, the call amounts to closing the source
    // handle and still reports success.
    r = f.Call("kernel32!DuplicateHandle", {self, spare, 0, 0, 0, 0, kDuplicateCloseSource});
    EXPECT_EQ(r.Rax, 1u);
    EXPECT_EQ(ObjectOf(f, spare), nullptr);

    // The last-error values are 6 for an invalid handle, 5 for access denied and 87 for an invalid
    // parameter. The spare handle was closed just above and serves as the closed one. The handle
    // that came back is an event, so it also serves as the thing that is not a process.
    struct Case {
      const char* Name;
      std::vector<std::uint64_t> Args;
      std::uint32_t LastError;
    } cases[] = {
        {"closed source handle", {self, spare, self, out, 0, 0, 2}, 6},
        {"source process without dup right", {noDup, theirs, self, out, 0, 0, 2}, 5},
        {"target process without dup right", {self, back, noDup, out, 0, 0, 2}, 5},
        {"source process not a process", {back, back, self, out, 0, 0, 2}, 6},
        {"no target and no close", {self, back, 0, out, 0, 0, 2}, 87},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Name);
      const std::uint32_t inUse = f.Process->HandleTable.InUse;
      r = f.Call("kernel32!DuplicateHandle", c.Args);
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, 0u);
      EXPECT_EQ(r.LastError, c.LastError);
      EXPECT_EQ(f.Process->HandleTable.InUse, inUse);
    }
    // NtDuplicateObject reads the target variable first.
    const std::uint32_t inUse = f.Process->HandleTable.InUse;
    // 0x10 is not a readable address. The other arguments are good and the handle count must not
    // move, so no duplicate may be left behind.
    EXPECT_EQ(f.Call("ntdll!NtDuplicateObject", {self, back, self, 0x10, 0, 0, 2}).Rax,
              0xC0000005u);
    EXPECT_EQ(f.Process->HandleTable.InUse, inUse);
    // An ending process takes no handle.
    other->Terminating = 1;
    // Here the ending process is the target, and the Win32 form reports access denied.
    r = f.Call("kernel32!DuplicateHandle", {self, back, dup, out, 0, 0, 2});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_ACCESS_DENIED);
    // Here the ending process is the source, and the NT form has a status of its own for it,
    // process is terminating.
    EXPECT_EQ(f.Call("ntdll!NtDuplicateObject", {dup, theirs, self, out, 0, 0, 2}).Rax,
              0xC000010Au);
    other->Terminating = 0;
    // A full handle table: the Win32 form fails, the NT form also stops
    // the run as out of memory.
    f.Events();
    // Setting the limit to the number of handles in use leaves no room for even one more, without
    // having to fill the table.
    f.Process->HandleTable.Limit = f.Process->HandleTable.InUse;
    r = f.Call("kernel32!DuplicateHandle", {self, back, self, out, 0, 0, 2});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_NO_SYSTEM_RESOURCES);
    r = f.Call("ntdll!NtDuplicateObject", {self, back, self, out, 0, 0, 2});
    EXPECT_FALSE(r.Returned);
    EXPECT_EQ(r.Stop, EMU_STEP_STOP);
    // The call did not return to its caller, so the status is read from the guest's register and
    // not from the call result.
    EXPECT_EQ(Low(f.Cpu->Gpr[CPU_RAX]), std::uint32_t(STATUS_INSUFFICIENT_RESOURCES));
    const std::vector<TEmuMachineEvent> events = f.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().Kind, EMU_EV_OUT_OF_MEMORY);
  }
}

// ---------------------------------------------------------------------------
TEST(SyncObjects, NtWaitsReadTheirTimeouts) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    Quiet(f);
    TScratch s(f);
    TEmuMachine* m = f.Machine();
    const std::uint64_t idle = f.Call("kernel32!CreateEventA", {0, 1, 0, 0}).Rax;
    // Both events are manual-reset, so a wait that succeeds does not use up the signal and later
    // rows see the same state.
    const std::uint64_t ready = f.Call("kernel32!CreateEventA", {0, 1, 1, 0}).Rax;
    // Pending tells whether the thread must park. Negative times are relative and in units of 100
    // ns: 30000000 of them are 3 s, or 3000 ticks. A null pointer and -1 both mean no deadline,
    // and the absolute time in the table becomes a wait of 100 ms.
    struct Timeout {
      const char* Name;
      std::uint64_t Pointer;
      bool Pending;
      std::uint32_t TickAdded;  // EMU_NO_DEADLINE: none
    } timeouts[] = {
        {"no timeout", 0, true, EMU_NO_DEADLINE},
        {"minus one: infinite", s.Time(-1), true, EMU_NO_DEADLINE},
        {"zero", s.Time(0), false, 0},
        {"relative 3 s", s.Time(-30000000), true, 3000},
        {"absolute: 100 ms", s.Time(0x01D0000000000000LL), true, 100},
    };
    for (const Timeout& t : timeouts) {
      SCOPED_TRACE(t.Name);
      // Read before the call, as the expected wake-up tick counts from the moment the wait begins.
      const std::uint32_t tick = m->TickCount;
      TApiCallResult r = f.Call("ntdll!NtWaitForSingleObject", {idle, 0, t.Pointer});
      if (!t.Pending) {
        EXPECT_TRUE(r.Returned);
        EXPECT_EQ(r.Rax, 258u);
        continue;
      }
      ASSERT_EQ(r.Stop, EMU_STEP_SWITCH);
      EXPECT_EQ(f.Thread->WaitTick,
                t.TickAdded == EMU_NO_DEADLINE ? EMU_NO_DEADLINE : tick + t.TickAdded);
      // The parked call is dropped, not resumed. Ending the wait by hand frees the fixture's
      // thread for the next row.
      EmuEndWait(f.Thread, 258);
    }
    // The unsignalled event is at index 0 and the signalled one at index 1, so a wait for any of
    // them must answer 1.
    const std::uint64_t array = s.Take(16);
    f.PokeLe(array, idle, f.PointerSize());
    f.PokeLe(array + f.PointerSize(), ready, f.PointerSize());
    const std::uint64_t zero = s.Time(0);
    // The NT wait type is the reverse of the kernel32 flag: 1 waits for any object and 0 for all.
    // The limit is 64 handles, so 65 is the first count refused. The process handle is waitable
    // but the process is still running, hence a timeout.
    struct Case {
      const char* Name;
      const char* Export;
      std::vector<std::uint64_t> Args;
      NTSTATUS Status;
    } cases[] = {
        {"wait any", "ntdll!NtWaitForMultipleObjects", {2, array, 1, 0, zero}, 1},
        {"wait all, one not signalled", "ntdll!ZwWaitForMultipleObjects", {2, array, 0, 0, zero}, STATUS_TIMEOUT},
        {"no handle", "ntdll!NtWaitForMultipleObjects", {0, array, 1, 0, zero}, STATUS_INVALID_PARAMETER_1},
        {"65 handles", "ntdll!NtWaitForMultipleObjects", {65, array, 1, 0, zero}, STATUS_INVALID_PARAMETER_1},
        {"wait type 2", "ntdll!NtWaitForMultipleObjects", {2, array, 2, 0, zero}, STATUS_INVALID_PARAMETER_3},
        {"unreadable handles", "ntdll!NtWaitForMultipleObjects", {2, 0x10, 1, 0, zero}, STATUS_ACCESS_VIOLATION},
        {"unreadable timeout", "ntdll!NtWaitForSingleObject", {idle, 0, 0x10}, STATUS_ACCESS_VIOLATION},
        {"closed handle", "ntdll!NtWaitForSingleObject", {0x7FF0, 0, zero}, STATUS_INVALID_HANDLE},
        {"the process itself", "ntdll!NtWaitForSingleObject", {SelfProcess(f), 0, zero}, STATUS_TIMEOUT},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Name);
      TApiCallResult r = f.Call(c.Export, c.Args);
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(Low(r.Rax), std::uint32_t(c.Status));
    }
    // The ws2_32 forms share the kernel32 handlers.
    EXPECT_EQ(f.Call("ws2_32!WSAWaitForMultipleEvents", {2, array, 0, 0, 0}).Rax, 1u);
    // Turns the one signalled event off, so the same wait now times out; setting the event at
    // index 0 then moves the answer to 0.
    EXPECT_EQ(f.Call("ws2_32!WSAResetEvent", {ready}).Rax, 1u);
    EXPECT_EQ(f.Call("ws2_32!WSAWaitForMultipleEvents", {2, array, 0, 0, 0}).Rax, 258u);
    EXPECT_EQ(f.Call("ws2_32!WSASetEvent", {idle}).Rax, 1u);
    EXPECT_EQ(f.Call("ws2_32!WSAWaitForMultipleEvents", {2, array, 0, 0, 0}).Rax, 0u);
    EXPECT_EQ(f.Call("ws2_32!WSACloseEvent", {idle}).Rax, 1u);
  }
}

// A wait on several objects is completed by the scheduler, a time slice
// or more after the objects changed: it must still be waiting then, not
// timed out long before the guest's timeout.
TEST(SyncObjects, WaitOnSeveralObjectsKeepsTheGuestTimeout) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    Quiet(f);
    TEmuThread* setter = QuietThread(f);
    TScratch s(f);
    TEmuMachine* m = f.Machine();
    // Both are auto-reset, so the first successful wait uses up the signal of the second event and
    // leaves both unsignalled for the timeout part.
    const std::uint64_t a = f.Call("kernel32!CreateEventA", {0, 0, 0, 0}).Rax;
    const std::uint64_t b = f.Call("kernel32!CreateEventA", {0, 0, 0, 0}).Rax;
    const std::uint64_t array = s.Take(16);
    f.PokeLe(array, a, f.PointerSize());
    f.PokeLe(array + f.PointerSize(), b, f.PointerSize());
    // One object: the machine's quick clock for a real timeout (1 s).
    std::uint32_t clock = m->Clock;
    // Waits on the first event alone, to contrast its short deadline with that of the two-object
    // wait that follows for the same 1000 ms.
    TApiCallResult r = f.Call("kernel32!WaitForSingleObject", {a, 1000});
    ASSERT_EQ(r.Stop, EMU_STEP_SWITCH);
    EXPECT_EQ(f.Thread->WaitDeadline, m->Clock + 152u);
    EmuEndWait(f.Thread, 258);
    // Several objects: the guest's timeout.
    r = f.Call("kernel32!WaitForMultipleObjects", {2, array, 0, 1000});
    ASSERT_EQ(r.Stop, EMU_STEP_SWITCH);
    clock = m->Clock;
    // 1000 ms become 10000000 clock units, so the clock counts 10000 units to a millisecond.
    EXPECT_EQ(f.Thread->WaitDeadline, clock + 10000000u);
    // The other thread runs a whole slice, then sets the second event.
    m->Clock += m->TimeSlice + 1;
    // The fixture's thread is parked, so another thread has to set the event. Setting it does not
    // finish the wait; the scheduler call on the next line does.
    EXPECT_EQ(f.Call("kernel32!SetEvent", {b}, setter).Rax, 1u);
    EXPECT_EQ(EmuPickNextThread(m, setter), f.Thread);
    EXPECT_EQ(f.Thread->State, EMU_THREAD_READY);
    r = f.Resume(r);
    EXPECT_TRUE(r.Returned);
    EXPECT_EQ(r.Rax, 1u) << "the index of the event, not a timeout";
    // Nothing signalled: it does time out, once the deadline has passed.
    const std::uint32_t tick = m->TickCount;
    r = f.Call("kernel32!WaitForMultipleObjects", {2, array, 1, 1000});
    ASSERT_EQ(r.Stop, EMU_STEP_SWITCH);
    // The clock is moved exactly to the deadline and no further: reaching it is enough to end the
    // wait.
    m->Clock = f.Thread->WaitDeadline;
    EXPECT_EQ(EmuPickNextThread(m, setter), f.Thread);
    EXPECT_EQ(f.Resume(r).Rax, 258u);
    EXPECT_GE(m->TickCount, tick + 1000u);
  }
}

// ---------------------------------------------------------------------------
TEST(SyncObjects, DelaysAndYields) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    Quiet(f);
    TScratch s(f);
    TEmuMachine* m = f.Machine();
    // With a single live thread there is nobody to switch to, so a delay moves the tick count
    // forward and returns in the same call.
    m->LiveThreads = 1;
    const std::uint32_t before = EmuGetTickCount(m);
    // 50000000 units of 100 ns are 5 s, so the tick count must grow by 5000.
    TApiCallResult r = f.Call("ntdll!NtDelayExecution", {0, s.Time(-50000000)});
    EXPECT_TRUE(r.Returned);
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(EmuGetTickCount(m), before + 5000);
    // A null time pointer asks for an endless delay. It adds 10000 ticks to the 5000 already
    // passed, which gives 15000.
    EXPECT_TRUE(f.Call("ntdll!ZwDelayExecution", {0, 0}).Returned);
    EXPECT_EQ(EmuGetTickCount(m), before + 15000) << "infinite counts as ten seconds";
    EXPECT_EQ(f.Call("ntdll!NtDelayExecution", {0, 0x10}).Rax, std::uint32_t(STATUS_ACCESS_VIOLATION));
    // Alertable with an APC queued: the APC instead of the delay.
    f.Thread->ApcCount = 1;
    // The first argument makes the delay alertable, so the APC counted just above takes precedence
    // over the 1 ms delay.
    r = f.Call("ntdll!NtDelayExecution", {1, s.Time(-10000)});
    EXPECT_EQ(r.Stop, EMU_STEP_SWITCH);
    // 0xC0 is the status for a wait ended by a user APC. The call has switched away and not
    // returned, so the register is read directly.
    EXPECT_EQ(Low(f.Cpu->Gpr[CPU_RAX]), 0xC0u);
    EXPECT_EQ(f.Thread->ApcPending, 1u);
    Quiet(f);
    // Yields switch only when another thread may run.
    for (std::uint32_t parity : {0u, 1u}) {
      // Sets only the lowest bit of the clock, so that both answers of a lone thread's yield are
      // seen.
      m->Clock = (m->Clock & ~1u) | parity;
      r = f.Call("ntdll!NtYieldExecution", {});
      EXPECT_TRUE(r.Returned);
      // An odd clock gives success, an even one 0x40000024, no yield performed. The clock is read
      // again after the call, because its value then is the one that matters.
      EXPECT_EQ(r.Rax, (m->Clock & 1) ? 0u : 0x40000024u);
    }
    EXPECT_EQ(f.Call("kernel32!SwitchToThread", {}).Rax, 1u);
    // With another thread alive the delay waits until its deadline.
    TEmuThread* other = QuietThread(f);
    ASSERT_NE(other, nullptr);
    // The live count is set by hand; it takes the delays below off the single-thread path and
    // makes them park.
    m->LiveThreads = 2;
    const std::uint32_t tick = m->TickCount;
    r = f.Call("ntdll!NtDelayExecution", {0, s.Time(-20000000)});
    EXPECT_EQ(r.Stop, EMU_STEP_SWITCH);
    EXPECT_EQ(f.Thread->State, EMU_THREAD_WAITING);
    // 20000000 units of 100 ns are 2 s, so the wait must end 2000 ticks from now.
    EXPECT_EQ(f.Thread->WaitTick, tick + 2000);
    // The deadline passes: the delay ends with success, not a timeout.
    m->Clock = f.Thread->WaitDeadline;
    EXPECT_EQ(EmuPickNextThread(m, other), f.Thread);
    // Picking the thread at its deadline brings the tick count to exactly the wake-up tick.
    EXPECT_EQ(m->TickCount, tick + 2000);
    r = f.Resume(r);
    EXPECT_TRUE(r.Returned);
    EXPECT_EQ(r.Rax, 0u);
    r = f.Call("kernel32!SleepEx", {300, 0});
    ASSERT_EQ(r.Stop, EMU_STEP_SWITCH);
    m->Clock = f.Thread->WaitDeadline;
    EXPECT_EQ(EmuPickNextThread(m, other), f.Thread);
    EXPECT_EQ(f.Resume(r).Rax, 0u);
    // The same call returned 1 at once while the thread was alone.
    EXPECT_EQ(f.Call("kernel32!SwitchToThread", {}).Stop, EMU_STEP_SWITCH);
  }
}

// z0 ends the run when every other thread is idle or waits for good, lets
// busy threads run, and sleeps until the first deadline of waiting ones.
TEST(SyncObjects, IdleCheckOfTheShutdownCode) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    // What the other thread is doing when z0 looks: absent, runnable, marked idle, waiting without
    // a deadline, or waiting with one.
    enum Other { kAlone, kBusy, kIdle, kWaitsForever, kWaitsUntil };
    for (Other o : {kAlone, kBusy, kIdle, kWaitsForever, kWaitsUntil}) {
      SCOPED_TRACE(int(o));
      TApiCallFixture f(is64);
      Quiet(f);
      TEmuMachine* m = f.Machine();
      TEmuThread* other = nullptr;
      if (o != kAlone) {
        other = QuietThread(f);
        m->LiveThreads = 2;
        other->State = EMU_THREAD_READY;
        // The other thread stays runnable here; only the idle mark separates it from a busy one.
        if (o == kIdle) other->IdleWait = 1;
        if (o == kWaitsForever || o == kWaitsUntil) {
          other->State = EMU_THREAD_WAITING;
          // The wait is faked by setting the state and the wake-up tick. No object is queued on,
          // so the thread has nothing to resume later.
          other->WaitTick = o == kWaitsUntil ? m->TickCount + 700 : EMU_NO_DEADLINE;
        }
      } else {
        m->LiveThreads = 1;
      }
      // RAX still holds the value the fixture put there before the call, so a nonzero argument
      // leaves even the result register alone and does not end the run.
      EXPECT_EQ(f.Call("ntdll!z0", {1}).Rax, TApiCallFixture::kRaxBefore) << "a flag: nothing";
      TApiCallResult r = f.Call("ntdll!z0", {0});
      if (o == kAlone || o == kIdle || o == kWaitsForever) {
        EXPECT_TRUE(r.Returned);
        EXPECT_EQ(r.Rax, 0u);
        // The run is ended through the process's termination kind, while the call itself still
        // returns 0.
        EXPECT_EQ(f.Process->TerminationKind, EMU_TERMINATION_IDLE);
        continue;
      }
      EXPECT_EQ(r.Stop, EMU_STEP_SWITCH);
      // The caller marks itself idle, so other threads making the same check need not count it as
      // busy.
      EXPECT_EQ(f.Thread->IdleWait, 1u);
      EXPECT_EQ(f.Process->TerminationKind, 0u);
      if (o == kBusy) {
        EXPECT_NE(f.Thread->State, EMU_THREAD_WAITING);
        EXPECT_EQ(Low(f.Cpu->Gpr[CPU_RAX]), 1u);
      } else {
        EXPECT_EQ(f.Thread->State, EMU_THREAD_WAITING);
        // Waking one tick after the other thread's deadline lets that thread become due first.
        EXPECT_EQ(f.Thread->WaitTick, other->WaitTick + 1);
        // Takes the fixture's thread out of the wait z0 put it in, as this call is not resumed.
        EmuEndWait(f.Thread, 0);
      }
      // Undoes the faked wait before the fixture is torn down.
      other->State = EMU_THREAD_READY;
    }
  }
}

TEST(SyncObjects, DbgPrintFormatsInGuestMemory) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    Quiet(f);
    TScratch s(f);
    // Five conversions of two kinds, numbers and a string pointer. Together with the format that
    // makes six arguments, more than the four a 64-bit call passes in registers, so stack
    // arguments are read at both widths.
    const std::uint64_t format = s.Ansi("v=%d %s|%x %x %x");
    TApiCallResult r = f.Call("ntdll!DbgPrint", {format, 42, s.Ansi("ab"), 1, 2, 3});
    ASSERT_TRUE(r.Returned);
    const std::string expected = "v=42 ab|1 2 3";
    // The result is the length of the text without its terminator, 13 characters here.
    EXPECT_EQ(r.Rax, expected.size());
    // The text lies in the caller's stack, below its frame.
    const std::vector<std::uint8_t> stack = f.Peek(r.StackBefore - 0x1000, 0x1000);
    const std::string text(stack.begin(), stack.end());
    // The search includes the terminating zero, so text that is cut short or runs on does not
    // match.
    EXPECT_NE(text.find(expected + '\0'), std::string::npos);
    // An unreadable format does not fault the guest; the call comes back with the status as its
    // result.
    r = f.Call("ntdll!DbgPrint", {0x10});
    EXPECT_TRUE(r.Returned);
    EXPECT_EQ(Low(r.Rax), std::uint32_t(STATUS_ACCESS_VIOLATION));
  }
}

// CreateEvent, CreateMutex and the opens of both leave their code and the
// hash of the name in the API trace.
TEST(SyncObjects, NamedCallsLeaveTheirTraceCodes) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    Quiet(f);
    TScratch s(f);
    // Adds the API trace bit and keeps whatever other trace flags the machine has.
    f.Machine()->TraceFlags |= EMU_TRACE_API;
    // Cut to 16 bits because that is the width of a trace entry.
    auto hash = [](const std::string& t) {
      return std::uint16_t(EmuApiTraceHash(t.data(), t.size()));
    };
    // Trace is exactly what one call must add: its code and then the name's hash, with 0 for an
    // unnamed object. An open that finds nothing is expected to be traced as well, and the
    // semaphore create must add no entry at all.
    struct Case {
      const char* Export;
      std::vector<std::uint64_t> Args;
      std::vector<std::uint16_t> Trace;
    } cases[] = {
        {"kernel32!CreateEventA", {0, 1, 0, s.Ansi("Ev")}, {4171, hash("Ev")}},
        {"kernel32!CreateEventW", {0, 1, 0, 0}, {4171, 0}},
        {"kernel32!CreateMutexW", {0, 0, s.Wide("Mx")}, {4188, hash("Mx")}},
        {"kernel32!OpenEventA", {0x1F0003, 0, s.Ansi("Ev")}, {4715, hash("Ev")}},
        {"kernel32!OpenMutexW", {0x1F0001, 0, s.Wide("Nope")}, {4722, hash("Nope")}},
        // The trace keeps the 8-bit form of a UTF-16 name: each unit's low
        // byte, up to the first that is 0.
        {"kernel32!CreateMutexW", {0, 0, s.Wide(u"\u0141vt")}, {4188, hash("Avt")}},
        {"kernel32!OpenEventW", {0x1F0003, 0, s.Wide(u"A\u0100B")}, {4715, hash("A")}},
        {"kernel32!CreateSemaphoreA", {0, 0, 1, s.Ansi("Sm")}, {}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Export);
      const std::uint32_t before = f.Process->TraceCount;
      ASSERT_TRUE(f.Call(c.Export, c.Args).Returned);
      // Copies just the entries added since the count was read, so what earlier rows left in the
      // trace does not matter.
      std::vector<std::uint16_t> added(f.Process->TraceEntries + before,
                                       f.Process->TraceEntries + f.Process->TraceCount);
      EXPECT_EQ(added, c.Trace);
    }
    f.Machine()->TraceFlags = 0;
    const std::uint32_t before = f.Process->TraceCount;
    f.Call("kernel32!CreateMutexA", {0, 0, s.Ansi("Mx")});
    EXPECT_EQ(f.Process->TraceCount, before) << "nothing while the trace is off";
  }
}

}  // namespace
