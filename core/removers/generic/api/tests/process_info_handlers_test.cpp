// Process and thread information and priorities called through the real
// stubs, in 32-bit and 64-bit guests: the query classes with their exact
// lengths, what a failed query leaves alone, the settings with their
// privilege and range rules, and the kernel32 priority calls.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api/tests/api_call_fixture.h"
#include "api/tests/api_scratch.h"
#include "platform/win_constants.h"
#include "machine/objects/handle_table.h"
#include "machine/objects/object.h"

namespace {


// Drives an emulated process through system calls in both guest widths and compares the returned
// status, guest memory and the host-side process and thread records. Queries go through Query,
// which plants sentinels before the call and hands the buffer back for Le to decode; native
// settings go through a lambda that places the value in a guest cell and passes its address. Steps
// within a test share a fixture, so their order matters: later expectations rest on the
// priorities, privileges and debug port that earlier steps left behind.
constexpr std::uint64_t kSentinel = 0xA5A5A5A5A5A5A5A5ull;
// Planted in the ReturnLength cell before a query, so reading it back means the call did not store
// a length. A case must not use it as a genuine length.
constexpr std::uint32_t kNotWritten = 0xEEEEEEEE;

// One query and its expected outcome. InPointers scales both Length and ReturnLength by the
// guest's pointer size, so one row serves both widths: 6 means 24 bytes in a 32-bit guest and 48
// in a 64-bit one. Records that mix pointers and 4-byte fields give plain byte counts instead.
struct TQueryCase {
  const char* Name;
  std::uint32_t Class;
  std::uint32_t Length;  // in pointer sizes (P) when `InPointers`
  bool InPointers;
  std::uint32_t Status;
  std::uint32_t ReturnLength;  // kNotWritten: left alone
};

// Runs a query into a buffer of sentinels; checks the status, the
// ReturnLength cell and that a failure writes nothing.
std::vector<std::uint8_t> Query(TApiCallFixture& f, TScratch& s, const char* name, std::uint64_t handle,
                                const TQueryCase& c) {
  const std::uint32_t length = c.InPointers ? c.Length * f.PointerSize() : c.Length;
  // The buffer has a fixed 64 bytes, more than the largest record asked for (48 bytes), so a write
  // past the record shows up as a lost sentinel instead of landing in other scratch data.
  const std::uint64_t buffer = s.Take(64);
  for (unsigned i = 0; i < 64; i += 8) f.PokeLe(buffer + i, kSentinel, 8);
  const std::uint64_t returned = s.Cell(kNotWritten);
  const TApiCallResult r = f.Call(name, {handle, c.Class, buffer, length, returned});
  EXPECT_EQ(r.Rax, c.Status);
  // The marker must be compared unscaled; multiplied by the pointer size it would no longer match
  // the untouched cell.
  EXPECT_EQ(f.PeekLe(returned, 4), c.ReturnLength == kNotWritten || !c.InPointers
                                        ? c.ReturnLength
                                        : c.ReturnLength * f.PointerSize());
  std::vector<std::uint8_t> out = f.Peek(buffer, 64);
  // A success that reports length 0 must leave the buffer alone just as a failure does, which
  // covers the classes that are accepted but return no data.
  if (c.Status != 0 || c.ReturnLength == 0) {
    for (std::uint8_t b : out) EXPECT_EQ(b, 0xA5) << "nothing written";
  }
  return out;
}

// Assembles a little-endian value byte by byte, independent of the host's byte order: 03 01 00 00
// gives 3 + (1 << 8) = 259. The caller keeps at + width inside the vector and width at 8 or less,
// as neither is tested.
std::uint64_t Le(const std::vector<std::uint8_t>& b, unsigned at, unsigned width) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v |= std::uint64_t(b[at + i]) << (8 * i);
  return v;
}

TEST(ProcessInfoHandlers, ProcessQueriesAnswerAnUndebuggedProcess) {
  // Lengths must match exactly, so the table misses in both directions: 23 bytes is too short for
  // either width's basic record, and two pointers are too long for the debug port. Class 26 takes
  // an odd length of 3 and still succeeds, with nothing written.
  const TQueryCase cases[] = {
      {"basic information", 0, 6, true, 0, 6},
      {"basic information, one byte short", 0, 6 * 4 - 1, false, 0xC0000004, kNotWritten},
      {"base priority is set-only", 5, 4, false, 0xC0000003, kNotWritten},
      {"debug port", 7, 1, true, 0, 1},
      {"debug port, 4 bytes more", 7, 2, true, 0xC0000004, kNotWritten},
      {"hard error mode", 12, 4, false, 0, 4},
      {"priority class", 18, 2, false, 0, 2},
      {"session", 24, 4, false, 0, 4},
      {"another class, any length", 26, 3, false, 0, 0},
      {"debug object: none", 30, 1, true, 0xC0000353, kNotWritten},
      {"debug flags", 31, 4, false, 0, 4},
      {"class 38", 38, 4, false, 0xC0000003, kNotWritten},
  };
  for (bool is64 : {false, true}) {
    TApiCallFixture f(is64);
    TScratch s(f);
    // A value other than zero, so that the class 12 answer can be told from a cleared buffer.
    f.Process->HardErrorMode = 0x8003;
    const unsigned p = f.PointerSize();
    for (const TQueryCase& c : cases) {
      SCOPED_TRACE(c.Name + CallMode(is64));
      const std::vector<std::uint8_t> out = Query(f, s, "ntdll!NtQueryInformationProcess", ~0ULL, c);
      // Query has already checked a failed case in full; its buffer holds just sentinels, so there
      // are no fields to decode.
      if (c.Status != 0) continue;
      switch (c.Class) {
        case 0:
          // 259 is STILL_ACTIVE, the exit status of a process that has not ended. The fields sit
          // one pointer apart, so the same offsets in units of p work for both widths.
          EXPECT_EQ(Le(out, 0, p), 259u);
          EXPECT_EQ(Le(out, p, p), f.Process->PebAddress);
          EXPECT_EQ(Le(out, 2 * p, p), f.Process->AffinityMask);
          EXPECT_EQ(Le(out, 3 * p, p), 8u);
          EXPECT_EQ(Le(out, 4 * p, p), f.Process->ProcessId);
          EXPECT_EQ(Le(out, 5 * p, p), 500u) << "the preset explorer.exe";
          // The first byte after the six fields must still be the sentinel: offset 24 in a 32-bit
          // guest, 48 in a 64-bit one.
          EXPECT_EQ(out[6 * p], 0xA5);
          break;
        case 7:
          EXPECT_EQ(Le(out, 0, p), 0u);
          break;
        case 12:
          EXPECT_EQ(Le(out, 0, 4), 0x8003u);
          break;
        case 18:
          // Two separate bytes read as one number: the low byte is the foreground flag, 0, and the
          // high byte the priority class, 2.
          EXPECT_EQ(Le(out, 0, 2), 0x200u) << "not foreground, normal";
          break;
        case 24:
          EXPECT_EQ(Le(out, 0, 4), 0u);
          break;
        case 31:
          EXPECT_EQ(Le(out, 0, 4), 1u);
          break;
      }
    }
    // Bad handles are looked at after the class; a handle without the right.
    EXPECT_EQ(f.Call("ntdll!NtQueryInformationProcess", {0x7000, 38, s.Take(8), 4, 0}).Rax, std::uint32_t(STATUS_INVALID_INFO_CLASS));
    EXPECT_EQ(f.Call("ntdll!NtQueryInformationProcess", {0x7000, 7, s.Take(8), p, 0}).Rax, std::uint32_t(STATUS_INVALID_HANDLE));
    TEmuHandle weak = 0;
    // Access 0x10 lets the holder read memory but not query information, so the handle is found
    // and then refused for its rights.
    ASSERT_EQ(EmuCreateHandle(f.Process, f.Process->Object, 0x10, 0, 0, &weak), 0);
    EmuReferenceObject(f.Process->Object);
    EXPECT_EQ(f.Call("ntdll!NtQueryInformationProcess", {weak, 7, s.Take(8), p, 0}).Rax, std::uint32_t(STATUS_ACCESS_DENIED));
    // An unwritable ReturnLength: access violation, and the record is not
    // written after it.
    const std::uint64_t buffer = s.Cell(kSentinel);
    EXPECT_EQ(f.Call("ntdll!NtQueryInformationProcess", {~0ULL, 31, buffer, 4, 0x10}).Rax, std::uint32_t(STATUS_ACCESS_VIOLATION));
    EXPECT_EQ(f.PeekLe(buffer, 8), kSentinel);
    // A debugged process: all ones, its debug port as the object handle, 0.
    f.Process->DebugPort = 0x230;
    // The same three classes now answer the other way round from the table above: the port is all
    // ones at pointer width, the object query succeeds instead of failing with 0xC0000353, and the
    // flags drop from 1 to 0.
    EXPECT_EQ(Le(Query(f, s, "ntdll!NtQueryInformationProcess", ~0ULL, {"", 7, 1, true, 0, 1}), 0, p),
              is64 ? ~0ULL : 0xFFFFFFFFu);
    EXPECT_EQ(Le(Query(f, s, "ntdll!NtQueryInformationProcess", ~0ULL, {"", 30, 1, true, 0, 1}), 0, p),
              0x230u);
    EXPECT_EQ(Le(Query(f, s, "ntdll!NtQueryInformationProcess", ~0ULL, {"", 31, 4, false, 0, 4}), 0, 4),
              0u);
  }
}

TEST(ProcessInfoHandlers, ProcessSettingsFollowThePrivilegeAndRangeRules) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TScratch s(f);
    f.Machine()->CurrentThread = f.Thread;
    // Returns the raw status. The value's cell holds 8 bytes, so a call with a wrong length of 8
    // still points at readable memory and fails on the length itself.
    auto set = [&](std::uint32_t infoClass, std::uint64_t value, std::uint32_t length) {
      return f.Call("ntdll!NtSetInformationProcess", {~0ULL, infoClass, s.Cell(value), length}).Rax;
    };
    // The increment is a signed number kept in an unsigned byte; -2 is stored as 0xFE, hence the
    // double cast.
    f.Thread->PriorityIncrement = std::uint8_t(std::int8_t(-2));
    // Base priority: above the current one needs privilege 14 enabled.
    EXPECT_EQ(set(5, 9, 4), std::uint32_t(STATUS_PRIVILEGE_NOT_HELD));
    EXPECT_EQ(set(5, 8, 4), 0u) << "the same value";
    EXPECT_EQ(set(5, 4, 4), 0u);
    EXPECT_EQ(f.Process->BasePriority, 4u);
    EXPECT_EQ(f.Thread->Priority, 2u) << "base + increment";
    // 32 is also above the current base and the privilege is still off, yet the answer is the
    // range error: the range is tested before the privilege.
    EXPECT_EQ(set(5, 32, 4), std::uint32_t(STATUS_INVALID_PARAMETER));
    EXPECT_EQ(set(5, 4, 8), std::uint32_t(STATUS_INFO_LENGTH_MISMATCH));
    EXPECT_EQ(f.Call("ntdll!NtSetInformationProcess", {~0ULL, 5, 0x10, 4}).Rax, std::uint32_t(STATUS_ACCESS_VIOLATION));
    // Hard error mode.
    EXPECT_EQ(set(12, 0x8001, 4), 0u);
    EXPECT_EQ(f.Process->HardErrorMode, 0x8001u);
    // Priority class: the class in the second byte; realtime needs the
    // privilege.
    EXPECT_EQ(set(18, 0x0700, 2), std::uint32_t(STATUS_INVALID_PARAMETER));
    // Class 4 is within range, unlike 7 above, so this refusal comes from the missing privilege
    // alone.
    EXPECT_EQ(set(18, 0x0400, 2), std::uint32_t(STATUS_PRIVILEGE_NOT_HELD));
    EXPECT_EQ(set(18, 0x0300, 4), std::uint32_t(STATUS_INFO_LENGTH_MISMATCH));
    // A change of class may raise the base from 4 to 13 without the privilege, although setting
    // the base directly may not. The thread follows with its increment: 13 - 2 = 11.
    EXPECT_EQ(set(18, 0x0300, 2), 0u);
    EXPECT_EQ(f.Process->PriorityClass, 3u);
    EXPECT_EQ(f.Process->BasePriority, 13u);
    EXPECT_EQ(f.Thread->Priority, 11u);
    // Sets the enabled bit and keeps the entry's other flags. It has to come after the refusals
    // above; from here on the realtime class and the raise from 24 to 30 are allowed.
    f.Process->Token->Privileges[14] |= EMU_PRIV_ENABLED;
    EXPECT_EQ(set(18, 0x0400, 2), 0u);
    EXPECT_EQ(f.Process->BasePriority, 24u);
    EXPECT_EQ(set(5, 30, 4), 0u);
    // Other classes change nothing; classes above 37 do not exist.
    EXPECT_EQ(set(20, 1, 4), 0u);
    EXPECT_EQ(set(38, 1, 4), std::uint32_t(STATUS_INVALID_INFO_CLASS));
  }
}

TEST(ProcessInfoHandlers, ThreadQueriesAndTheLastThreadQuestion) {
  for (bool is64 : {false, true}) {
    TApiCallFixture f(is64);
    TScratch s(f);
    // The queries below use 0xFFFFFFFE, the pseudo handle for the calling thread, and are compared
    // with f.Thread, so that thread has to be the current one.
    f.Machine()->CurrentThread = f.Thread;
    const unsigned p = f.PointerSize();
    f.Thread->StartAddress = 0x401234;
    f.Thread->PriorityIncrement = std::uint8_t(std::int8_t(-1));
    f.Thread->Priority = 7;
    {
      SCOPED_TRACE("basic information" + CallMode(is64));
      // The record is five pointer-sized fields and two 4-byte ones: 28 bytes in a 32-bit guest,
      // 48 in a 64-bit one. It is therefore given in bytes, not pointers.
      const std::vector<std::uint8_t> out = Query(
          f, s, "ntdll!NtQueryInformationThread", 0xFFFFFFFE, {"", 0, 5 * p + 8, false, 0, 5 * p + 8});
      EXPECT_EQ(Le(out, 0, p), 259u);
      EXPECT_EQ(Le(out, p, p), f.Thread->TebAddress);
      EXPECT_EQ(Le(out, 2 * p, p), f.Process->ProcessId);
      EXPECT_EQ(Le(out, 3 * p, p), f.Thread->ThreadId);
      EXPECT_EQ(Le(out, 4 * p, p), f.Thread->AffinityMask);
      EXPECT_EQ(Le(out, 5 * p, 4), 7u);
      EXPECT_EQ(Le(out, 5 * p + 4, 4), 0xFFFFFFFFu) << "the increment, sign-extended";
    }
    const TQueryCase cases[] = {
        {"basic information, 4 bytes short", 0, 5 * p + 4, false, 0xC0000004, kNotWritten},
        {"priority is set-only", 2, 4, false, 0xC0000003, kNotWritten},
        {"base priority is set-only", 3, 4, false, 0xC0000003, kNotWritten},
        {"start address", 9, 1, true, 0, 1},
        {"hide from debugger is set-only", 17, 0, false, 0xC0000003, kNotWritten},
        {"another class", 13, 8, false, 0, 0},
        {"class 19", 19, 4, false, 0xC0000003, kNotWritten},
    };
    for (const TQueryCase& c : cases) {
      SCOPED_TRACE(c.Name + CallMode(is64));
      const std::vector<std::uint8_t> out = Query(f, s, "ntdll!NtQueryInformationThread", 0xFFFFFFFE, c);
      if (c.Class == 9 && c.Status == 0) {
        EXPECT_EQ(Le(out, 0, p), 0x401234u);
      }
    }
    // A handle without THREAD_QUERY_INFORMATION.
    TEmuHandle weak = 0;
    // Access 0x20 covers setting information, not querying it, so a valid handle to the right
    // thread still fails.
    ASSERT_EQ(EmuCreateHandle(f.Process, f.Thread->Object, 0x20, 0, 0, &weak), 0);
    EmuReferenceObject(f.Thread->Object);
    EXPECT_EQ(f.Call("ntdll!NtQueryInformationThread", {weak, 0, s.Take(64), 5 * p + 8, 0}).Rax,
              0xC0000022u);
    // Am I the last thread: about the caller, whatever the handle; a yes is
    // remembered for the process's shutdown.
    SCOPED_TRACE(CallMode(is64));
    // With a second live thread the answer is no, and a no must leave AskedLastThread at 0. Handle
    // 0x7000 is refused by other classes but plays no part in this one.
    TEmuThread* second = f.NewThread(f.Process);
    ASSERT_NE(second, nullptr);
    std::vector<std::uint8_t> out =
        Query(f, s, "ntdll!NtQueryInformationThread", 0x7000, {"", 12, 4, false, 0, 4});
    EXPECT_EQ(Le(out, 0, 4), 0u);
    EXPECT_EQ(f.Thread->AskedLastThread, 0u);
    EmuTerminateThread(second, 0, 0);
    // The caller is the last thread by now, but a wrong length must fail before the answer is
    // recorded; otherwise a rejected call would set the flag.
    Query(f, s, "ntdll!NtQueryInformationThread", 0x7000, {"", 12, 8, false, 0xC0000004, kNotWritten});
    EXPECT_EQ(f.Thread->AskedLastThread, 0u);
    out = Query(f, s, "ntdll!NtQueryInformationThread", 0x7000, {"", 12, 4, false, 0, 4});
    EXPECT_EQ(Le(out, 0, 4), 1u);
    EXPECT_EQ(f.Thread->AskedLastThread, 1u);
  }
}

TEST(ProcessInfoHandlers, ThreadSettings) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TScratch s(f);
    f.Machine()->CurrentThread = f.Thread;
    auto set = [&](std::uint32_t infoClass, std::uint64_t value, std::uint32_t length) {
      return f.Call("ntdll!NtSetInformationThread", {0xFFFFFFFE, infoClass, s.Cell(value), length}).Rax;
    };
    EXPECT_EQ(set(3, 3, 4), std::uint32_t(STATUS_INVALID_PARAMETER)) << "only -2..2 and the saturation levels";
    // The saturation level -16 is accepted although it lies outside -2..2. The sum 8 - 16 = -8
    // falls below the lowest priority, so the thread ends at 1.
    EXPECT_EQ(set(3, std::uint32_t(-16), 4), 0u);
    EXPECT_EQ(f.Thread->Priority, 1u) << "8 - 16, raised to 1";
    // Written straight into the record, which skips the privilege test and leaves the base at 8;
    // hence 8 + 3 = 11 below, not a sum from the realtime base of 24.
    f.Process->PriorityClass = 4;
    EXPECT_EQ(set(3, 3, 4), 0u) << "a realtime process takes any increment";
    EXPECT_EQ(f.Thread->Priority, 11u);
    // An absolute thread priority of 16 or more needs the privilege, which this test does not
    // enable; 15 is the highest value shown to pass without it.
    EXPECT_EQ(set(2, 16, 4), std::uint32_t(STATUS_PRIVILEGE_NOT_HELD));
    EXPECT_EQ(set(2, 15, 4), 0u);
    EXPECT_EQ(f.Thread->Priority, 15u);
    EXPECT_EQ(set(2, 0, 4), std::uint32_t(STATUS_INVALID_PARAMETER));
    EXPECT_EQ(set(9, 0x402000, f.PointerSize()), 0u);
    EXPECT_EQ(f.Thread->StartAddress, 0x402000u);
    EXPECT_EQ(set(9, 0x402000, 2), std::uint32_t(STATUS_INFO_LENGTH_MISMATCH));
    EXPECT_EQ(set(19, 0, 0), std::uint32_t(STATUS_INVALID_INFO_CLASS));
  }
}

TEST(ProcessInfoHandlers, PriorityClassesAndThreadPriorities) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    f.Machine()->CurrentThread = f.Thread;
    EXPECT_EQ(f.Call("kernel32!GetPriorityClass", {~0ULL}).Rax, 0x20u);
    // Realtime: base 24, every thread base + increment, at most 31.
    f.Thread->PriorityIncrement = 16;
    EXPECT_EQ(f.Call("kernel32!SetPriorityClass", {~0ULL, 0x100}).Rax, 1u);
    EXPECT_EQ(f.Process->BasePriority, 24u);
    EXPECT_EQ(f.Thread->Priority, 31u);
    EXPECT_EQ(f.Call("kernel32!GetPriorityClass", {~0ULL}).Rax, 0x100u);
    // The first known flag wins; no known flag is refused.
    EXPECT_EQ(f.Call("kernel32!SetPriorityClass", {~0ULL, 0x4040}).Rax, 1u);
    EXPECT_EQ(f.Call("kernel32!GetPriorityClass", {~0ULL}).Rax, 0x40u);
    TApiCallResult r = f.Call("kernel32!SetPriorityClass", {~0ULL, 0x1});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_PARAMETER);
    r = f.Call("kernel32!GetPriorityClass", {0x7000});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_HANDLE);
    // Thread priorities: the saturation levels are kept as 16 and -16.
    struct {
      // The value passed in, the increment kept in the thread record and the value read back. Only
      // the two ends differ: 15 is stored as 16 and must come back as 15, and -15 likewise through
      // -16.
      std::int32_t Set, Stored, Got;
    } levels[] = {{15, 16, 15}, {-15, -16, -15}, {2, 2, 2}, {-1, -1, -1}, {0, 0, 0}};
    for (const auto& l : levels) {
      SCOPED_TRACE(l.Set);
      EXPECT_EQ(f.Call("kernel32!SetThreadPriority", {0xFFFFFFFE, std::uint32_t(l.Set)}).Rax, 1u);
      EXPECT_EQ(std::int8_t(f.Thread->PriorityIncrement), l.Stored);
      EXPECT_EQ(std::int32_t(f.Call("kernel32!GetThreadPriority", {0xFFFFFFFE}).Rax), l.Got);
    }
    // A failed query answers THREAD_PRIORITY_ERROR_RETURN, never a priority.
    r = f.Call("kernel32!GetThreadPriority", {0x7000});
    // Zero cannot signal failure here, since it is the normal priority and a valid answer in the
    // table above. Only the low 32 bits are compared, as the result is a 32-bit integer.
    EXPECT_EQ(r.Rax & 0xFFFFFFFF, 0x7FFFFFFFu);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_HANDLE);
    r = f.Call("kernel32!SetThreadPriority", {0x7000, 1});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_HANDLE);
  }
}

}  // namespace
