// System information, version, time and identity called through the real
// stubs, in 32-bit and 64-bit guests: the fixed records and their size
// rules, one processor and one computer name wherever the machine shows
// them, the clocks, the system process list, and the small NT services of
// the group.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api/tests/api_call_fixture.h"
#include "api/tests/api_scratch.h"
#include "api/tests/spawn_fixture.h"
#include "platform/win_constants.h"
#include "cpu/cpu_segment.h"
#include "machine/objects/handle_table.h"
#include "machine/objects/object.h"

namespace {


// Tests that call guest Windows functions by name and compare the return register, the last error
// and the guest memory with expected values. Buffers are mostly filled with 0xEE first, so a byte
// the call left alone can be told from one it wrote. Memory is copied out as bytes and decoded at
// fixed offsets by the small readers below, with offsets and pointer widths chosen per guest
// width. Tests with several steps share one fixture, and later steps rely on the state left by
// earlier ones. Statuses are cut to 32 unsigned bits so that comparing them with the 64-bit Rax
// involves no sign extension.
constexpr std::uint32_t kStatusAccessViolation = std::uint32_t(STATUS_ACCESS_VIOLATION);
constexpr std::uint32_t kStatusInvalidParameter = std::uint32_t(STATUS_INVALID_PARAMETER);
constexpr std::uint32_t kStatusLengthMismatch = std::uint32_t(STATUS_INFO_LENGTH_MISMATCH);

// Assembles a little-endian number byte by byte: 05 01 read with width 2 gives 0x0105. Bytes past
// the end of the vector count as zero, so a record cut short yields a smaller value instead of an
// out-of-range read.
std::uint64_t Le(const std::vector<std::uint8_t>& b, std::size_t at, unsigned width) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < width && at + i < b.size(); ++i) v |= std::uint64_t(b[at + i]) << (8 * i);
  return v;
}

// Stops at the first zero byte or at the end of the copy, so text without a terminator cannot run
// past the vector.
std::string Narrow(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::string s;
  for (; at < b.size() && b[at]; ++at) s.push_back(char(b[at]));
  return s;
}
// Keeps the low byte of each 16-bit unit, which is enough for the ASCII names compared here; other
// characters would be mangled. A unit ends the text only when both of its bytes are zero.
std::string FromWide(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::string s;
  for (; at + 1 < b.size() && (b[at] || b[at + 1]); at += 2) s.push_back(char(b[at]));
  return s;
}

// The variables of a process's environment block.
std::string Variable(TApiCallFixture& f, const std::string& name) {
  // The whole block is copied once and then walked as UTF-16 strings laid end to end, with an
  // empty string closing the list.
  const std::vector<std::uint8_t> b = f.Peek(f.Process->EnvironmentBlock, f.Process->EnvironmentSize);
  for (std::size_t at = 0; at + 1 < b.size();) {
    const std::string entry = FromWide(b, at);
    if (entry.empty()) break;
    // The "=" is part of the prefix, so a name that merely begins with the wanted one does not
    // match. The comparison is case-sensitive.
    if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
    // Steps over the characters and the terminator, two bytes each: "A=1" has 3 characters and
    // takes 8 bytes.
    at += 2 * (entry.size() + 1);
  }
  // A missing variable gets a text of its own, so a failed comparison shows it apart from a
  // variable with an empty value.
  return "(none)";
}

TEST(SysInfoHandlers, VersionRecordsTakeTheirFourSizesOnly) {
  // The plain sizes are five 4-byte fields plus 128 characters: 20 + 128 = 148 narrow and 20 + 256
  // = 276 wide. The extended records add 8 bytes, giving 156 and 284. A size that is valid for the
  // other character width is refused too.
  struct Case {
    const char* Name;
    bool Wide;
    std::uint32_t Size;
    bool Ok;
  } cases[] = {
      {"OSVERSIONINFOA", false, 148, true},    {"OSVERSIONINFOEXA", false, 156, true},
      {"OSVERSIONINFOW", true, 276, true},     {"OSVERSIONINFOEXW", true, 284, true},
      {"A between the two", false, 152, false}, {"W size for A", false, 276, false},
      {"A size for W", true, 148, false},      {"zero", true, 0, false},
  };
  for (bool is64 : {false, true}) {
    TApiCallFixture f(is64);
    TScratch s(f);
    // The low byte is the major version 5, the next byte the minor version 1, and the high word
    // 0x0A28 is build 2600, the same numbers the records below must show.
    EXPECT_EQ(f.Call("kernel32!GetVersion", {}).Rax, 0x0A280105u);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Name + CallMode(is64));
      // 300 bytes exceed the largest record, 284, so filler remains behind it to reveal an
      // overrun. The first four bytes then become the size field; the two upper ones are zero
      // because every tested size fits in 16 bits.
      std::vector<std::uint8_t> fill(300, 0xEE);
      fill[0] = std::uint8_t(c.Size);
      fill[1] = std::uint8_t(c.Size >> 8);
      fill[2] = fill[3] = 0;
      const std::uint64_t info = s.Bytes(fill);
      const TApiCallResult r = f.Call(c.Wide ? "kernel32!GetVersionExW" : "kernel32!GetVersionExA", {info});
      ASSERT_TRUE(r.Returned);
      const std::vector<std::uint8_t> b = f.Peek(info, 300);
      if (!c.Ok) {
        EXPECT_EQ(r.Rax, 0u);
        EXPECT_EQ(r.LastError, API_ERROR_INSUFFICIENT_BUFFER);
        // Offset 4 is the first byte after the caller's own size field, hence the first one a
        // refused call could have changed.
        EXPECT_EQ(b[4], 0xEE) << "nothing written";
        continue;
      }
      EXPECT_EQ(r.Rax, 1u);
      EXPECT_EQ(Le(b, 0, 4), c.Size) << "the size stays";
      EXPECT_EQ(Le(b, 4, 4), 5u);
      EXPECT_EQ(Le(b, 8, 4), 1u);
      EXPECT_EQ(Le(b, 12, 4), 2600u);
      EXPECT_EQ(Le(b, 16, 4), 2u);
      EXPECT_EQ(c.Wide ? FromWide(b, 20) : Narrow(b, 20), "Service Pack 2");
      // The extended part begins where the plain record ends, so one number serves as the plain
      // size and as the offset of the extra fields.
      const std::size_t ex = c.Wide ? 276 : 148;
      if (c.Size == ex) {
        EXPECT_EQ(b[ex], 0xEE) << "no extended part";
      } else {
        // The eight extra bytes are service pack major and minor, the suite mask, the product type
        // and a reserved byte. The check at ex + 8 is thus the first byte after the record, for
        // instance 148 + 8 = 156.
        EXPECT_EQ(Le(b, ex, 2), 2u);
        EXPECT_EQ(Le(b, ex + 2, 2), 0u);
        EXPECT_EQ(Le(b, ex + 4, 2), 0x100u);
        EXPECT_EQ(b[ex + 6], 1u);
        EXPECT_EQ(b[ex + 7], 0u);
        EXPECT_EQ(b[ex + 8], 0xEE) << "nothing past the record";
      }
    }
  }
}

// One processor, and the processor CPUID describes: the same family, model
// and stepping in SYSTEM_INFO and in the environment.
TEST(SysInfoHandlers, SystemInfoAgreesWithTheProcessorAndTheEnvironment) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TScratch s(f);
    // The expected values are computed from CPUID leaf 1 of the emulated processor, not written as
    // constants, so changing the processor model does not break the test as long as the three
    // sources agree.
    const std::uint32_t eax = f.Cpu->CpuidTable->Leaves[1].Eax;
    std::uint32_t family = (eax >> 8) & 0xF, model = (eax >> 4) & 0xF;
    // The extended family is added only when the base family is 0xF, and the extended model
    // supplies the high digit for family 6 and from 0xF up. An EAX of 0x00A20F12 would give family
    // 0xF + 0xA = 25, model 0x21 and stepping 2.
    if (family == 0xF) family += (eax >> 20) & 0xFF;
    if (family == 6 || family >= 0xF) model |= ((eax >> 16) & 0xF) << 4;
    // Model in the high byte and stepping in the low one: model 0x21 with stepping 2 makes 0x2102.
    // The model has at most 8 bits, so the result fits the 16-bit field and four hex digits.
    const std::uint32_t revision = (model << 8) | (eax & 0xF);
    // Both calls must give identical answers, so a 32-bit guest is told that its native
    // architecture is 32-bit as well.
    for (const char* name : {"kernel32!GetSystemInfo", "kernel32!GetNativeSystemInfo"}) {
      const std::uint64_t info = s.Bytes(std::vector<std::uint8_t>(64, 0xEE));
      const TApiCallResult r = f.Call(name, {info});
      ASSERT_TRUE(r.Returned) << name;
      const std::vector<std::uint8_t> b = f.Peek(info, 64);
      const unsigned p = f.PointerSize();
      EXPECT_EQ(Le(b, 0, 2), is64 ? 9u : 0u);
      EXPECT_EQ(Le(b, 4, 4), 4096u);
      EXPECT_EQ(Le(b, 8, p), 0x10000u);
      EXPECT_EQ(Le(b, 8 + p, p), is64 ? 0x7FFFFFEFFFFULL : 0x7FFEFFFFULL);
      EXPECT_EQ(Le(b, 8 + 2 * p, p), 1u) << "active mask";
      // Two addresses and the processor mask, each of pointer size, follow the first 8 bytes. The
      // rest therefore starts at 20 or 32 and, being 16 bytes long, ends at 36 or 48, where the
      // filler is checked.
      const std::size_t t = 8 + 3 * p;
      EXPECT_EQ(Le(b, t, 4), 1u) << "processors";
      EXPECT_EQ(Le(b, t + 4, 4), is64 ? 8664u : 586u);
      EXPECT_EQ(Le(b, t + 8, 4), 65536u);
      EXPECT_EQ(Le(b, t + 12, 2), family);
      EXPECT_EQ(Le(b, t + 14, 2), revision);
      EXPECT_EQ(b[is64 ? 48 : 36], 0xEE) << "nothing past the record";
    }
    char hex[8];
    // Lower-case digits padded to four, because the environment variable is compared as text.
    std::snprintf(hex, sizeof hex, "%04x", revision);
    EXPECT_EQ(Variable(f, "PROCESSOR_REVISION"), hex);
    EXPECT_EQ(Variable(f, "PROCESSOR_LEVEL"), std::to_string(family));
    EXPECT_EQ(Variable(f, "PROCESSOR_IDENTIFIER"),
              "x86 Family " + std::to_string(family) + " Model " + std::to_string(model) + " Stepping " +
                  std::to_string(eax & 0xF) + ", AuthenticAMD");
    EXPECT_EQ(Variable(f, "NUMBER_OF_PROCESSORS"), "1");
  }
}

// GetComputerName with every buffer size around the name's; the name is the
// one the environment shows.
TEST(SysInfoHandlers, ComputerNameSizesAndOneNameEverywhere) {
  for (bool is64 : {false, true}) {
    for (bool wide : {false, true}) {
      SCOPED_TRACE(std::string(wide ? "W" : "A") + CallMode(is64));
      TApiCallFixture f(is64);
      TScratch s(f);
      const char* name = wide ? "kernel32!GetComputerNameW" : "kernel32!GetComputerNameA";
      // The name has 5 characters. A refused call reports 6, the room needed with the terminator,
      // while a successful one reports 5, the length without it. Size 6 is the exact fit and 5 is
      // one short. Sizes count characters, not bytes, in the wide call too.
      struct Case {
        std::uint32_t Size;
        bool Ok;
        std::uint32_t SizeAfter;
      } cases[] = {{0, false, 6}, {5, false, 6}, {6, true, 5}, {16, true, 5}};
      for (const Case& c : cases) {
        SCOPED_TRACE(c.Size);
        // The largest size passed is 16 characters, or 32 bytes when wide, so 40 bytes cover it
        // and leave filler behind.
        const std::uint64_t buffer = s.Bytes(std::vector<std::uint8_t>(40, 0xEE));
        const std::uint64_t size = s.Cell(c.Size);
        const TApiCallResult r = f.Call(name, {buffer, size});
        EXPECT_EQ(r.Rax, c.Ok ? 1u : 0u);
        EXPECT_EQ(f.PeekLe(size, 4), c.SizeAfter);
        const std::vector<std::uint8_t> b = f.Peek(buffer, 40);
        if (!c.Ok) {
          EXPECT_EQ(r.LastError, API_ERROR_BUFFER_OVERFLOW);
          EXPECT_EQ(b[0], 0xEE);
          continue;
        }
        EXPECT_EQ(wide ? FromWide(b, 0) : Narrow(b, 0), "QORVA");
        // Five characters and a terminator take 6 bytes, or 12 when wide. The rest of the buffer
        // must stay untouched even when the caller announced more room.
        EXPECT_EQ(b[wide ? 12 : 6], 0xEE) << "the terminator ends what is written";
      }
      EXPECT_EQ(Variable(f, "COMPUTERNAME"), "QORVA");
      EXPECT_EQ(Variable(f, "USERDOMAIN"), "QORVA");
      EXPECT_EQ(Variable(f, "LOGONSERVER"), "\\\\QORVA");
    }
  }
}

// A machine configured with another name shows it everywhere, cut to the
// 15 characters Windows allows.
TEST(SysInfoHandlers, AConfiguredComputerNameIsTheOneShown) {
  TApiCallFixture f(false);
  // The name is set before the new process is created, so that the process's environment block is
  // built from it. The call then runs on that process's thread, and memory is read and written
  // through that process.
  f.Machine()->ComputerName = "AVERYLONGCOMPUTERNAMEINDEED";
  TEmuProcess* p = f.NewProcess();
  ASSERT_NE(p, nullptr);
  TEmuThread* t = f.NewThread(p);
  ASSERT_NE(t, nullptr);
  const std::uint64_t buffer = f.Allocate(p, 0x1000);
  // The size cell lies 64 bytes into the same page and announces exactly those 64 bytes, so the 15
  // characters and their terminator cannot reach it.
  f.PokeLe(buffer + 64, 64, 4, p);
  const TApiCallResult r = f.Call("kernel32!GetComputerNameA", {buffer, buffer + 64}, t);
  ASSERT_EQ(r.Rax, 1u);
  std::string got;
  for (std::uint64_t a = buffer; f.PeekLe(a, 1, p); ++a) got.push_back(char(f.PeekLe(a, 1, p)));
  EXPECT_EQ(got, "AVERYLONGCOMPUT");
  const std::vector<std::uint8_t> env = f.Peek(p->EnvironmentBlock, p->EnvironmentSize, p);
  std::string text;
  // Turns the wide block into one narrow string with a bar for each terminator. The bars in the
  // searches pin both ends of an entry, so an uncut name would not match; they also require that
  // the variable is not the first in the block.
  for (std::size_t i = 0; i + 1 < env.size(); i += 2) text.push_back(env[i] ? char(env[i]) : '|');
  EXPECT_NE(text.find("|COMPUTERNAME=AVERYLONGCOMPUT|"), std::string::npos);
  EXPECT_NE(text.find("|LOGONSERVER=\\\\AVERYLONGCOMPUT|"), std::string::npos);
  EXPECT_NE(text.find("|USERDOMAIN=AVERYLONGCOMPUT|"), std::string::npos);
}

TEST(SysInfoHandlers, ClocksFollowTheMachine) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TScratch s(f);
    TEmuMachine* m = f.Machine();
    // The clock must be set to move before the first reading, since the frozen mode checked at the
    // end takes its answer from another field.
    m->Flags |= EMU_MF_TIME_MOVES;
    const std::uint64_t tick0 = f.Call("kernel32!GetTickCount", {}).Rax;
    // The clock counts nanoseconds and the tick count milliseconds. Adding 3000000 ns and 250
    // ticks must therefore advance the result by 3 + 250 = 253.
    EXPECT_EQ(tick0, m->Clock / 1000000u + m->TickCount);
    m->Clock += 3000000;
    m->TickCount += 250;
    const std::uint64_t tick1 = f.Call("kernel32!GetTickCount", {}).Rax;
    // The difference is taken in 32 bits so that it stays right if the tick count wraps between
    // the two readings.
    EXPECT_EQ(std::uint32_t(tick1 - tick0), 253u);
    EXPECT_EQ(f.Call("winmm!timeGetTime", {}).Rax, tick1);
    // The FILETIME of now, and the same moment as SYSTEMTIME from both
    // calls (local time is system time).
    const std::uint64_t ft = s.Cell(), st1 = s.Take(16), st2 = s.Take(16), st3 = s.Take(16);
    ASSERT_TRUE(f.Call("kernel32!GetSystemTimeAsFileTime", {ft}).Returned);
    // A millisecond is 10000 FILETIME units of 100 ns. Reusing tick1 works only because the
    // machine's clock has not moved on since that reading; the three SYSTEMTIME comparisons below
    // depend on the same thing.
    EXPECT_EQ(f.PeekLe(ft, 8), std::uint64_t(tick1) * 10000 + m->FileTimeBase);
    f.Call("kernel32!GetSystemTime", {st1});
    f.Call("kernel32!GetLocalTime", {st2});
    EXPECT_EQ(f.Call("kernel32!FileTimeToSystemTime", {ft, st3}).Rax, 1u);
    EXPECT_EQ(f.Peek(st1, 16), f.Peek(st3, 16));
    EXPECT_EQ(f.Peek(st2, 16), f.Peek(st3, 16));
    // The performance counter is the processor's time-stamp counter.
    const std::uint64_t counter = s.Cell();
    TApiCallResult r = f.Call("kernel32!QueryPerformanceCounter", {counter});
    EXPECT_EQ(r.Rax, 1u);
    EXPECT_NE(f.PeekLe(counter, 8), 0u);
    // The processor's counter is read after the call, so it may be ahead of the value the guest
    // received but not behind it.
    EXPECT_LE(f.PeekLe(counter, 8), f.Cpu->Tsc);
    // 0x10 is an address the guest cannot write. Here that must come back as a failed call with a
    // last error, not as a fault that stops the guest.
    r = f.Call("kernel32!QueryPerformanceCounter", {0x10});
    EXPECT_TRUE(r.Returned);
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_NOACCESS);
    // A frozen clock answers the frozen moment.
    m->Flags &= ~EMU_MF_TIME_MOVES;
    f.Call("kernel32!GetSystemTimeAsFileTime", {ft});
    EXPECT_EQ(f.PeekLe(ft, 8), m->FrozenFileTime);
  }
}

// ---- the system process list ----------------------------------------------

struct TListedEntry {
  // Process and thread ids are pointer-sized in the guest's records and are cut to 32 bits here,
  // so both guest widths can share one set of expectations.
  std::uint32_t Threads, Id, Parent, BasePriority, Handles;
  std::string Name;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ThreadIds;  // {process, thread}
};

// Needs the guest address of the buffer as well as its size, because the names are stored as
// absolute guest pointers and have to be turned back into offsets in the copied bytes.
std::vector<TListedEntry> ReadProcessList(TApiCallFixture& f, std::uint64_t buffer, std::uint32_t size) {
  const bool is64 = f.Is64;
  const unsigned p = f.PointerSize();
  const std::vector<std::uint8_t> b = f.Peek(buffer, size);
  std::vector<TListedEntry> out;
  for (std::size_t at = 0; at < size;) {
    TListedEntry e;
    e.Threads = std::uint32_t(Le(b, at + 4, 4));
    const std::uint32_t length = std::uint32_t(Le(b, at + 56, 2));
    // The name's length is at offset 56 in both layouts, but its pointer is aligned to its own
    // size: at 60 in 32-bit guests and at 64, after padding, in 64-bit ones. Later fields shift
    // accordingly.
    const std::uint64_t name = Le(b, at + (is64 ? 64 : 60), p);
    e.BasePriority = std::uint32_t(Le(b, at + (is64 ? 72 : 64), 4));
    e.Id = std::uint32_t(Le(b, at + (is64 ? 80 : 68), p));
    e.Parent = std::uint32_t(Le(b, at + (is64 ? 88 : 72), p));
    e.Handles = std::uint32_t(Le(b, at + (is64 ? 96 : 76), 4));
    // An entry with length zero keeps an empty name and its pointer is not looked at, as happens
    // for the idle process.
    if (length) {
      EXPECT_GE(name, buffer);
      // The length is in bytes and leaves out the terminator, so two more bytes must also lie
      // inside the returned data.
      EXPECT_LE(name + length + 2, buffer + size);
      e.Name = FromWide(b, std::size_t(name - buffer));
      EXPECT_EQ(e.Name.size() * 2, length);
    }
    const std::size_t threads = at + (is64 ? 256 : 184);
    for (std::uint32_t k = 0; k < e.Threads; ++k) {
      // Thread records follow the fixed part directly, and each holds its process and thread id as
      // a pointer-sized pair. In a 64-bit guest the pair of the second thread is at 256 + 80 + 40
      // = 376 from the start of the entry.
      const std::size_t t = threads + k * (is64 ? 80 : 64) + (is64 ? 40 : 32);
      e.ThreadIds.push_back({std::uint32_t(Le(b, t, p)), std::uint32_t(Le(b, t + p, p))});
    }
    out.push_back(e);
    const std::uint32_t next = std::uint32_t(Le(b, at, 4));
    // The link is relative to the current entry and zero marks the last one. Without this exit a
    // zero link would read the same entry forever.
    if (!next) break;
    at += next;
  }
  return out;
}

TEST(SysInfoHandlers, SystemProcessListShowsIdlePresetsAndTheMachinesProcesses) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TSpawnFixture s(is64);
    TApiCallFixture& f = s.F;
    const std::uint64_t returned = s.S.Cell(0xEEEE);
    // Too small: the size it takes.
    const std::uint64_t small = s.S.Take(64);
    // 64 bytes cannot hold even one entry. The call must fail and still store the full size, which
    // is how a guest learns what to allocate.
    TApiCallResult r = f.Call("ntdll!NtQuerySystemInformation", {5, small, 64, returned});
    EXPECT_EQ(r.Rax, kStatusLengthMismatch);
    const std::uint32_t size = std::uint32_t(f.PeekLe(returned, 4));
    // 64 entries and the sample's, each with a name area of 512 bytes.
    const std::uint32_t entry = is64 ? 256 + 80 + 512 : 184 + 64 + 512;
    // Each entry carries one thread record, so the list takes 65 * 848 = 55120 bytes in a 64-bit
    // guest and 65 * 760 = 49400 in a 32-bit one. The 0x20000 bytes allocated next hold either.
    EXPECT_EQ(size, 65 * entry);
    const std::uint64_t buffer = f.Allocate(0x20000);
    r = f.Call("ntdll!NtQuerySystemInformation", {5, buffer, 0x20000, returned});
    ASSERT_EQ(r.Rax, 0u);
    EXPECT_EQ(f.PeekLe(returned, 4), size);
    std::vector<TListedEntry> list = ReadProcessList(f, buffer, size);
    ASSERT_EQ(list.size(), 65u);
    EXPECT_EQ(list[0].Id, 0u);
    EXPECT_EQ(list[0].Name, "") << "the idle process has no name";
    EXPECT_EQ(list[1].Name, "System");
    EXPECT_EQ(list[1].Id, 4u);
    EXPECT_EQ(list[5].Name, "services.exe");
    EXPECT_EQ(list[5].Parent, 28u);
    EXPECT_EQ(list[5].Handles, 32u);
    EXPECT_EQ(list[5].BasePriority, 8u);
    ASSERT_EQ(list[5].ThreadIds.size(), 1u);
    EXPECT_EQ(list[5].ThreadIds[0], std::make_pair(36u, 40u));
    EXPECT_EQ(list[63].Name, "explorer.exe");
    // The presets fill rows 0 to 63, so the calling process is row 64. Its ids and handle count
    // are compared with the live process object, not with constants.
    EXPECT_EQ(list[64].Id, f.Process->ProcessId);
    EXPECT_EQ(list[64].Name, "sample.exe");
    EXPECT_EQ(list[64].Threads, 1u);
    EXPECT_EQ(list[64].ThreadIds[0], std::make_pair(f.Process->ProcessId, f.Thread->ThreadId));
    EXPECT_EQ(list[64].Handles, f.Process->HandleTable.InUse);
    // Class 53 answers the same list.
    r = f.Call("ntdll!NtQuerySystemInformation", {53, buffer, 0x20000, returned});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(f.PeekLe(returned, 4), size);
    // An opened preset process shows its stand-in's threads under the row's
    // ids, and the stand-in is not listed of its own; once ended through
    // its handle, its row is gone.
    r = s.Call("kernel32!OpenProcess", {0x1F0FFF, 0, 36});
    ASSERT_NE(r.Rax, 0u);
    const std::uint64_t handle = r.Rax;
    r = f.Call("ntdll!NtQuerySystemInformation", {5, buffer, 0x20000, returned});
    ASSERT_EQ(r.Rax, 0u);
    list = ReadProcessList(f, buffer, std::uint32_t(f.PeekLe(returned, 4)));
    ASSERT_EQ(list.size(), 65u);
    EXPECT_EQ(list[5].Name, "services.exe");
    EXPECT_EQ(list[5].Handles, f.Machine()->PresetProcess->HandleTable.InUse);
    ASSERT_EQ(list[5].ThreadIds.size(), 1u);
    EXPECT_EQ(list[5].ThreadIds[0], std::make_pair(36u, 40u));
    EXPECT_EQ(s.Call("kernel32!TerminateProcess", {handle, 1}).Rax, 1u);
    r = f.Call("ntdll!NtQuerySystemInformation", {5, buffer, 0x20000, returned});
    ASSERT_EQ(r.Rax, 0u);
    list = ReadProcessList(f, buffer, std::uint32_t(f.PeekLe(returned, 4)));
    // Ending the process removes one row from the 65. The child started below brings the count
    // back to 65, which also shows that the ended preset does not reappear.
    ASSERT_EQ(list.size(), 64u);
    for (const TListedEntry& e : list) EXPECT_NE(e.Id, 36u);
    // A started child is listed after the sample.
    ASSERT_EQ(s.CreateA("C:\\Tools\\kid.exe", nullptr).Rax, 1u);
    r = f.Call("ntdll!NtQuerySystemInformation", {5, buffer, 0x20000, returned});
    list = ReadProcessList(f, buffer, std::uint32_t(f.PeekLe(returned, 4)));
    ASSERT_EQ(list.size(), 65u);
    EXPECT_EQ(list.back().Name, "kid.exe");
    EXPECT_EQ(list.back().Parent, f.Process->ProcessId);
  }
}

TEST(SysInfoHandlers, SystemInformationClassesAndTheirLengths) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TScratch s(f);
    // Returned is what the length cell holds after the call, so 0xEEEE means it was not touched.
    // Class 11 needs 4 bytes and reports that even when given 3. Classes 2, 0 and 71 succeed with
    // length 0 and leave the buffer as it was.
    struct Case {
      std::uint32_t Class, Length, Status, Returned;
      bool Zeroed;  // the first 4 bytes become 0
    } cases[] = {
        {72, 64, 0xC0000003, 0xEEEE, false},  // beyond the table: nothing written
        {11, 3, kStatusLengthMismatch, 4, false},
        {11, 4, 0, 4, true},
        {2, 64, 0, 0, false},
        {0, 1, 0, 0, false},
        {71, 64, 0, 0, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Class);
      const std::uint64_t buffer = s.Bytes(std::vector<std::uint8_t>(64, 0xEE));
      const std::uint64_t returned = s.Cell(0xEEEE);
      const TApiCallResult r = f.Call("ntdll!NtQuerySystemInformation", {c.Class, buffer, c.Length, returned});
      EXPECT_EQ(r.Rax, c.Status);
      EXPECT_EQ(f.PeekLe(returned, 4), c.Returned);
      EXPECT_EQ(f.PeekLe(buffer, 4), c.Zeroed ? 0u : 0xEEEEEEEEu);
    }
    // Without a length cell, and with one that cannot be written.
    const std::uint64_t buffer = s.Take(8);
    // The length cell is optional, so zero is accepted. A nonzero address that cannot be written
    // gives an access violation status, and the call still returns to the guest.
    EXPECT_EQ(f.Call("ntdll!NtQuerySystemInformation", {11, buffer, 8, 0}).Rax, 0u);
    EXPECT_EQ(f.Call("ntdll!NtQuerySystemInformation", {11, buffer, 8, 0x10}).Rax, kStatusAccessViolation);
    // The announced length is larger than the whole list, so the call gets past the size check and
    // fails on the unwritable buffer itself.
    EXPECT_EQ(f.Call("ntdll!NtQuerySystemInformation", {5, 0x10, 0x100000, 0}).Rax, kStatusAccessViolation);
  }
}

TEST(SysInfoHandlers, SmallNtServices) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TScratch s(f);
    const unsigned p = f.PointerSize();
    EXPECT_EQ(f.Call("ntdll!RtlGetCurrentPeb", {}).Rax, f.Process->PebAddress);
    // The flags field is changed in the guest's own memory first, which shows that the call reads
    // the live value and does not return a constant.
    f.PokeLe(f.Process->PebAddress + (is64 ? 0xBC : 0x68), 0x70, 4);
    EXPECT_EQ(f.Call("ntdll!RtlGetNtGlobalFlags", {}).Rax, 0x70u);
    EXPECT_EQ(f.Call("ntdll!CsrGetProcessId", {}).Rax, 20u);
    // Job sets: two jobs or more, no flags, and a count the records fit.
    struct JobCase {
      // In a 32-bit guest a record is 12 bytes: 357913941 * 12 = 4294967292 still fits in 32 bits,
      // and one more record overflows. A 64-bit guest has no such limit for a 32-bit count. The
      // array argument is null in every case, so the status depends on count and flags alone.
      std::uint32_t Count, Flags, Status;
    } jobs[] = {{2, 0, 0}, {1, 0, kStatusInvalidParameter}, {0, 0, kStatusInvalidParameter},
                {2, 1, kStatusInvalidParameter}, {357913941, 0, 0},
                {357913942, 0, is64 ? 0u : kStatusInvalidParameter}, {0xFFFFFFFF, 0, is64 ? 0u : kStatusInvalidParameter}};
    for (const JobCase& c : jobs)
      EXPECT_EQ(f.Call("ntdll!NtCreateJobSet", {c.Count, 0, c.Flags}).Rax, c.Status) << c.Count;
    // Permanent and temporary objects: the process, the thread, any handle.
    std::uint64_t event = 0;
    {
      const std::uint64_t cell = s.Cell();
      ASSERT_EQ(f.Call("ntdll!NtCreateEvent", {cell, 0x1F0003, 0, 0, 0}).Rax, 0u);
      event = f.PeekLe(cell, p);
    }
    // The object is looked up once through the handle table so that its flags can be examined
    // directly after each call.
    TEmuObjectHeader* eventObject = EmuGetHandleEntry(f.Process, TEmuHandle(event))->Object;
    struct PermCase {
      // The first two handles are the pseudo handles -1 and -2 for the current process and thread,
      // in the guest's width. They name objects without having a table entry, unlike the event's
      // handle.
      std::uint64_t Handle;
      TEmuObjectHeader* Object;
    } perms[] = {{is64 ? ~0ULL : 0xFFFFFFFFu, f.Process->Object},
                 {is64 ? ~1ULL : 0xFFFFFFFEu, f.Thread->Object},
                 {event, eventObject}};
    for (const PermCase& c : perms) {
      // Each object is made permanent and then temporary again, so the flag is seen to be set and
      // cleared and no case leaves a changed object behind.
      EXPECT_EQ(f.Call("ntdll!NtMakePermanentObject", {c.Handle}).Rax, 0u);
      EXPECT_TRUE(c.Object->Flags & EMU_OBJ_PERMANENT);
      EXPECT_EQ(f.Call("ntdll!ZwMakeTemporaryObject", {c.Handle}).Rax, 0u);
      EXPECT_FALSE(c.Object->Flags & EMU_OBJ_PERMANENT);
    }
    EXPECT_EQ(f.Call("ntdll!NtMakePermanentObject", {0x1230}).Rax, std::uint32_t(STATUS_INVALID_HANDLE));
    // A connection accepted: no port.
    const std::uint64_t port = s.Cell(0x5555);
    EXPECT_EQ(f.Call("ntdll!NtAcceptConnectPort", {port, 0, 0, 1, 0, 0}).Rax, 0u);
    // The cell started as 0x5555, so reading zero proves that the call stored a null port and did
    // not just leave the cell alone.
    EXPECT_EQ(f.PeekLe(port, p), 0u);
    EXPECT_EQ(f.Call("ntdll!NtAcceptConnectPort", {0x10, 0, 0, 1, 0, 0}).Rax, kStatusAccessViolation);
    // A hard error nobody answers: "cancel".
    const std::uint64_t parameters = s.Take(5 * 8), response = s.Cell(0xEE);
    // At most five parameters are accepted, which is what the buffer has room for. A count of zero
    // must come with a null parameter pointer, and an option of 9 is refused with a status of its
    // own. The last two cases have valid numbers but an unusable address.
    struct HardCase {
      std::uint32_t Count;
      std::uint64_t Parameters;
      std::uint32_t Options;
      std::uint64_t Response;
      std::uint32_t Status;
    } hard[] = {{2, parameters, 1, response, 0},          {0, 0, 0, response, 0},
                {6, parameters, 1, response, 0xC00000F0}, {0, parameters, 1, response, 0xC00000F0},
                {2, parameters, 9, response, 0xC00000F2}, {2, 0x10, 1, response, kStatusAccessViolation},
                {2, parameters, 1, 0x10, kStatusAccessViolation}};
    for (const HardCase& c : hard) {
      // Reset before each call, so that a 3 found afterwards cannot be left over from an earlier
      // case.
      f.PokeLe(response, 0xEE, 4);
      EXPECT_EQ(f.Call("ntdll!NtRaiseHardError", {0xC0000005, c.Count, 0, c.Parameters, c.Options, c.Response}).Rax,
                c.Status)
          << c.Count << " " << c.Options;
      if (c.Status == 0) {
        EXPECT_EQ(f.PeekLe(response, 4), 3u);
      }
    }
  }
}

TEST(SysInfoHandlers, ShutdownNeedsTheEnabledPrivilegeAndEndsTheCaller) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    ASSERT_NE(f.Process->Token, nullptr);
    // Index 19 is the shutdown privilege. The reference points into the process's own token, so
    // setting a bit through it below changes what the next call sees.
    std::uint8_t& privilege = f.Process->Token->Privileges[19];
    ASSERT_EQ(privilege, EMU_PRIV_HELD) << "held, not enabled, at start";
    TApiCallResult r = f.Call("ntdll!NtShutdownSystem", {0});
    EXPECT_TRUE(r.Returned);
    EXPECT_EQ(r.Rax, std::uint32_t(STATUS_PRIVILEGE_NOT_HELD));
    EXPECT_FALSE(f.Process->Terminating);
    privilege |= EMU_PRIV_ENABLED;
    r = f.Call("ntdll!NtShutdownSystem", {0});
    // With the privilege enabled the caller is ended inside the call, so there is no return value
    // to check and the outcome is read from the process object.
    EXPECT_FALSE(r.Returned);
    EXPECT_TRUE(f.Process->Terminating);
    EXPECT_EQ(f.Process->ExitStatus, 0xFFFFFFFFu);
  }
}

TEST(SysInfoHandlers, LdtEntriesAreCheckedWrittenAndLoadable) {
  {
    // The inner scope destroys the 64-bit guest before the 32-bit one is built. LDT entries are
    // not offered to 64-bit guests at all, even for arguments that are all zero.
    TApiCallFixture f(true);
    EXPECT_EQ(f.Call("ntdll!NtSetLdtEntries", {0xF, 0, 0, 0, 0, 0}).Rax, std::uint32_t(STATUS_NOT_IMPLEMENTED));
  }
  TApiCallFixture f(false);
  // A data segment of privilege 3: base 0x123000, limit 0xFFF, present.
  const std::uint32_t low = 0x30000FFF, high = 0x0040F212;
  // Selector 0xF is LDT entry 1 at privilege 3, while 0x8 lacks the table bit. The masks clear the
  // system/data bit or the privilege bits, and 0x400 sets expand-down. The range case has base
  // 0x7F000000 and a limit of 0xFFFFF pages. The accepted segment comes last because the checks
  // after the loop load its entry.
  struct Case {
    const char* Name;
    std::uint32_t Selector, Low, High, Status;
  } cases[] = {
      {"both empty", 0, 0, 0, 0},
      {"a GDT selector", 0x8, low, high, 0xC000011A},
      {"a system descriptor", 0xF, low, high & ~0x1000u, 0xC000011A},
      {"privilege 0", 0xF, low, high & ~0x6000u, 0xC000011A},
      {"expand-down", 0xF, low, high | 0x400u, 0xC000011A},
      {"past the user range", 0xF, 0x0000FFFF, 0x7FCFF200u, 0xC000011A},
      {"a data segment", 0xF, low, high, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(f.Call("ntdll!NtSetLdtEntries", {c.Selector, c.Low, c.High, 0, 0, 0}).Rax, c.Status);
  }
  // The LDT selector must be in the process's template as well as in the running processor, so
  // that the table applies to the current thread and to processor state taken from the template.
  EXPECT_EQ(f.Process->CpuTemplate.Ldtr.Selector, 0x48u);
  EXPECT_EQ(f.Cpu->Ldtr.Selector, 0x48u);
  TCpuSegment loaded{};
  // Loading through the processor's own descriptor code shows that the entry was really written to
  // the table, not merely accepted by the call.
  ASSERT_EQ(CpuLoadDescriptor(f.Cpu, 0xF, &loaded), CPU_DONE);
  EXPECT_EQ(loaded.Base, 0x123000u);
  EXPECT_EQ(loaded.Limit, 0xFFFu);
  EXPECT_EQ(loaded.Access, 0xF2u);
  // A second entry in the same call, after the table exists.
  EXPECT_EQ(f.Call("ntdll!NtSetLdtEntries", {0x17, low, high | 0x800000u, 0x1F, low, high}).Rax, 0u);
  ASSERT_EQ(CpuLoadDescriptor(f.Cpu, 0x17, &loaded), CPU_DONE);
  // The added bit 0x800000 makes the limit count 4096-byte pages: 0xFFF becomes 0xFFF * 4096 +
  // 4095 = 0xFFFFFF.
  EXPECT_EQ(loaded.Limit, 0xFFFFFFu);
}

}  // namespace
