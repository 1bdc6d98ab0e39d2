// Tokens, privileges, SIDs and the user called through the real stubs, in
// 32-bit and 64-bit guests: the privilege table by name, tokens of
// processes and threads, privileges enabled and disabled with the last
// error the common idiom reads, the TOKEN_PRIVILEGES query with its sizes,
// counts read from a buffer the guest never wrote, wrappers over a faulting
// native call, SIDs, membership, the user name and the hardware profile.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "api/handlers/handlers_security.h"
#include "api/tests/api_call_fixture.h"
#include "api/tests/api_scratch.h"
#include "platform/win_constants.h"
#include "machine/objects/handle_table.h"
#include "machine/objects/object.h"

namespace {


// Standard token access masks: TOKEN_QUERY, TOKEN_ADJUST_PRIVILEGES and TOKEN_ALL_ACCESS. Tests
// pass the narrow ones to provoke an access refusal and the full one where rights must not be the
// reason for a failure.
constexpr std::uint32_t kTokenQuery = 0x8;
constexpr std::uint32_t kTokenAdjust = 0x20;
constexpr std::uint32_t kTokenAllAccess = 0xF01FF;
// Attribute bits of a privilege record, SE_PRIVILEGE_ENABLED and SE_PRIVILEGE_REMOVED.
constexpr std::uint32_t kEnabled = 2, kRemoved = 4;
// The privileges a new process's token holds, and those of them enabled.
const std::vector<std::uint32_t> kHeld = {5, 8, 9, 10, 11, 12, 13, 14, 15, 17,
                                          18, 19, 20, 22, 23, 24, 25, 28, 29, 30};
// A subset of kHeld, in the same ascending order. EnabledOf keeps list order, so the vectors
// compare directly and an expected list must stay sorted by LUID.
const std::vector<std::uint32_t> kEnabledAtStart = {10, 23, 29, 30};

// Widens a pseudo handle to the guest's pointer size: -1 (the current process) becomes
// 0xFFFFFFFFFFFFFFFF in a 64-bit guest and 0xFFFFFFFF in a 32-bit one, with no stray high bits in
// the latter.
std::uint64_t Pseudo(const TApiCallFixture& f, int value) {
  return f.Is64 ? std::uint64_t(std::int64_t(value)) : std::uint32_t(value);
}

// A token handle of the fixture's process with `access`.
std::uint64_t OpenOwnToken(TApiCallFixture& f, TScratch& s, std::uint32_t access) {
  const std::uint64_t cell = s.Cell();
  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void. If
  // the open fails, the caller goes on with whatever the cell holds.
  EXPECT_EQ(f.Call("advapi32!OpenProcessToken", {Pseudo(f, -1), access, cell}).Rax, 1u);
  return f.PeekLe(cell, f.PointerSize());
}

// TOKEN_PRIVILEGES for `records` of {LUID low part, attributes}.
std::uint64_t PrivilegeRecords(TScratch& s,
                               const std::vector<std::pair<std::uint32_t, std::uint32_t>>& records,
                               std::uint32_t count) {
  // A 4-byte count, then 12 bytes per record: LUID low part, LUID high part, attributes. The
  // vector starts zeroed, so the high parts, which are not written below, stay 0.
  std::vector<std::uint8_t> b(4 + 12 * records.size());
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
  };
  // The count is the caller's, not records.size(), so a test can claim more records than the
  // buffer holds.
  put(0, count);
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Record 1, for example, has its LUID low part at offset 16, its high part at 20 and its
    // attributes at 24.
    put(4 + 12 * i, records[i].first);
    put(12 + 12 * i, records[i].second);
  }
  return s.Bytes(b);
}

// The privileges GetTokenInformation lists: {LUID, attributes} in order.
std::vector<std::pair<std::uint32_t, std::uint32_t>> Listed(TApiCallFixture& f, TScratch& s,
                                                           std::uint64_t token) {
  // 512 bytes hold 42 records, more than the 36 rows of the privilege table, so this query should
  // not fail for want of room.
  const std::uint64_t buffer = s.Take(512), length = s.Cell();
  // Class 3 is TokenPrivileges. The token handle must carry TOKEN_QUERY, or the call is refused.
  const TApiCallResult r = f.Call("advapi32!GetTokenInformation", {token, 3, buffer, 512, length});
  EXPECT_EQ(r.Rax, 1u);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  const std::uint32_t count = std::uint32_t(f.PeekLe(buffer, 4));
  // The reported length must agree with the count in the buffer: 20 privileges give 4 + 12 * 20 =
  // 244.
  EXPECT_EQ(f.PeekLe(length, 4), 4 + 12 * count);
  // The cap keeps a wrong count from driving reads past the buffer: 40 records end at offset 484
  // of 512.
  for (std::uint32_t i = 0; i < count && i < 40; ++i) {
    EXPECT_EQ(f.PeekLe(buffer + 8 + 12 * i, 4), 0u) << "LUID high part";
    out.emplace_back(std::uint32_t(f.PeekLe(buffer + 4 + 12 * i, 4)),
                     std::uint32_t(f.PeekLe(buffer + 12 + 12 * i, 4)));
  }
  return out;
}

// Tests the bit instead of comparing the whole value, so other attribute bits set beside it do not
// hide an enabled privilege.
std::vector<std::uint32_t> EnabledOf(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& list) {
  std::vector<std::uint32_t> out;
  for (const auto& [luid, attributes] : list)
    if (attributes & kEnabled) out.push_back(luid);
  return out;
}

TEST(SecurityHandlers, LookupPrivilegeValueFindsTheTableRowInAnyCase) {
  // Luid 0 stands for a name that must not be found; the expected return value is derived from it.
  struct TCase {
    const char* Name;
    std::uint32_t Luid;
  } cases[] = {
      {"SeDebugPrivilege", 20},
      {"sEdEBUGpRIVILEGE", 20},
      {"SeCreateTokenPrivilege", 2},
      {"SeCreateSymbolicLinkPrivilege", 35},
      {"SeShutdownPrivilege", 19},
      {"", 0},
      {"SeDebugPrivilegeX", 0},
      {"SeDebugPrivilege\xE9", 0},
      // Cut to 39 characters, which name nothing.
      {"SeDebugPrivilegeSeDebugPrivilegeSeDebugPrivilege", 0},
  };
  for (bool is64 : {false, true}) {
    TApiCallFixture f(is64);
    TScratch s(f);
    for (const TCase& c : cases) {
      for (const char* form : {"advapi32!LookupPrivilegeValueA", "advapi32!LookupPrivilegeValueW"}) {
        SCOPED_TRACE(std::string(form) + " " + c.Name + CallMode(is64));
        // All eight bytes are seeded, so a zero LUID written on a miss can be told from a cell
        // left untouched, and a high part left unwritten shows up too.
        const std::uint64_t luid = s.Cell(0xA5A5A5A5A5A5A5A5ull);
        const std::string name = c.Name;
        // The last letter of the export name picks the string encoding. The first argument, the
        // system name, is null for the local system.
        const TApiCallResult r = f.Call(form, {0, std::string(form).back() == 'A' ? s.Ansi(name) : s.Wide(name), luid});
        EXPECT_EQ(r.Rax, c.Luid ? 1u : 0u);
        EXPECT_EQ(f.PeekLe(luid, 8), c.Luid) << "written also when nothing matched";
        EXPECT_EQ(r.LastError, TApiCallFixture::kErrorBefore) << "the last error stays";
      }
    }
  }
}

TEST(SecurityHandlers, TokensOpenForProcessesAndNotForThreadsWithoutOne) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TScratch s(f);
    const std::uint64_t token = OpenOwnToken(f, s, kTokenQuery);
    TEmuObjectHeader* object = nullptr;
    // The handle is resolved through the process's own handle table and must lead to the very
    // token object the process holds, not to a copy of it.
    ASSERT_EQ(EmuLookupHandle(f.Process, TEmuHandle(token), EMU_OBJ_TOKEN, kTokenQuery, &object), 0);
    EXPECT_EQ(object, &f.Process->Token->Header);

    // A process handle needs PROCESS_QUERY_INFORMATION; a token handle is
    // no process.
    TEmuHandle weak = 0;
    ASSERT_EQ(EmuCreateHandle(f.Process, f.Process->Object, 0x10, 0, 0, &weak), 0);
    // Adds one reference for the handle just made on the process object; the membership test
    // likewise adds one for each thread handle it makes.
    EmuReferenceObject(f.Process->Object);
    // The seed must survive each refused open below, which shows that a failure writes no handle.
    const std::uint64_t cell = s.Cell(0x77);
    struct TCase {
      std::uint64_t Handle;
      // Win32 codes: 5 is access denied, 6 is an invalid handle. The first case has a valid
      // process handle with too few rights, the second a handle of the wrong type, the third no
      // handle at all.
      std::uint32_t Error;
    } failures[] = {{weak, 5}, {token, 6}, {0x1234, 6}};
    for (const TCase& c : failures) {
      TApiCallResult r = f.Call("advapi32!OpenProcessToken", {c.Handle, kTokenQuery, cell});
      EXPECT_EQ(r.Rax, 0u);
      EXPECT_EQ(r.LastError, c.Error);
      EXPECT_EQ(f.PeekLe(cell, 4), 0x77u);
    }
    // An unwritable handle cell: the handle made is closed again.
    const std::uint32_t inUse = f.Process->HandleTable.InUse;
    // The process and the access are valid here, so the handle cell at 0x10 is what makes the call
    // fail.
    TApiCallResult r = f.Call("ntdll!NtOpenProcessToken", {Pseudo(f, -1), kTokenQuery, 0x10});
    EXPECT_EQ(r.Rax, std::uint32_t(STATUS_ACCESS_VIOLATION));
    EXPECT_EQ(f.Process->HandleTable.InUse, inUse);
    r = f.Call("advapi32!OpenProcessToken", {Pseudo(f, -1), kTokenQuery, 0x10});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_NOACCESS);

    // Threads have no token until the machine gives them one.
    r = f.Call("advapi32!OpenThreadToken", {Pseudo(f, -2), kTokenQuery, 0, cell});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, 1008u);
    EXPECT_EQ(r.LastStatus, std::uint32_t(STATUS_NO_TOKEN));
    EXPECT_EQ(f.Call("ntdll!NtOpenThreadToken", {Pseudo(f, -2), kTokenQuery, 0, cell}).Rax, std::uint32_t(STATUS_NO_TOKEN));
    // Set directly on the thread object, because SetThreadToken assigns nothing here, as the
    // membership test shows.
    f.Thread->ImpersonationToken = EmuCreateToken(f.Machine());
    ASSERT_NE(f.Thread->ImpersonationToken, nullptr);
    EXPECT_EQ(f.Call("ntdll!NtOpenThreadToken", {Pseudo(f, -2), kTokenQuery, 0, cell}).Rax, 0u);
    ASSERT_EQ(EmuLookupHandle(f.Process, TEmuHandle(f.PeekLe(cell, 4)), EMU_OBJ_TOKEN, kTokenQuery, &object), 0);
    // Must be the thread's token; falling back to the process's token would also give a valid
    // handle and pass the lookup above.
    EXPECT_EQ(object, &f.Thread->ImpersonationToken->Header);
  }
}

TEST(SecurityHandlers, AdjustTokenPrivilegesTellsWhetherAllWereAssigned) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TScratch s(f);
    // Both rights are needed: one for the adjustments, the other for Listed, which reads the state
    // back through the same handle.
    const std::uint64_t token = OpenOwnToken(f, s, kTokenAdjust | kTokenQuery);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> list = Listed(f, s, token);
    // ASSERT, because the loop below indexes kHeld by positions in the returned list.
    ASSERT_EQ(list.size(), kHeld.size());
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].first, kHeld[i]);
    EXPECT_EQ(EnabledOf(list), kEnabledAtStart);

    // All assigned: TRUE and last error 0.
    TApiCallResult r = f.Call("advapi32!AdjustTokenPrivileges",
                              {token, 0, PrivilegeRecords(s, {{20, kEnabled}}, 1), 0, 0, 0});
    EXPECT_EQ(r.Rax, 1u);
    // Full success writes 0 over the earlier last error. Callers test the last error after TRUE,
    // so a stale value would read as a partial failure.
    EXPECT_EQ(r.LastError, 0u);
    // 20 was held but disabled; it now appears between 10 and 23 because the list follows LUID
    // order.
    EXPECT_EQ(EnabledOf(Listed(f, s, token)), (std::vector<std::uint32_t>{10, 20, 23, 29, 30}));
    // One not held (7), one beyond the table (40), one with a high part:
    // TRUE, ERROR_NOT_ALL_ASSIGNED, and the held one (17) still enabled.
    const std::uint64_t mixed =
        PrivilegeRecords(s, {{7, kEnabled}, {40, kEnabled}, {17, kEnabled}}, 3);
    r = f.Call("advapi32!AdjustTokenPrivileges", {token, 0, mixed, 0, 0, 0});
    EXPECT_EQ(r.Rax, 1u);
    // 1300 is ERROR_NOT_ALL_ASSIGNED and 0x106 is STATUS_NOT_ALL_ASSIGNED. The latter is a success
    // status, which is why the call still answers TRUE.
    EXPECT_EQ(r.LastError, 1300u);
    EXPECT_EQ(r.LastStatus, 0x106u);
    EXPECT_EQ(EnabledOf(Listed(f, s, token)), (std::vector<std::uint32_t>{10, 17, 20, 23, 29, 30}));
    // The native form hands back the status itself. Repeating the same records changes nothing,
    // since 17 is already enabled.
    EXPECT_EQ(f.Call("ntdll!NtAdjustPrivilegesToken", {token, 0, mixed, 0, 0, 0}).Rax, 0x106u);
    // Attributes without the enabled bit leave an enabled privilege as it
    // is; SE_PRIVILEGE_REMOVED takes it away.
    r = f.Call("advapi32!AdjustTokenPrivileges",
               {token, 0, PrivilegeRecords(s, {{23, 0}, {9, kRemoved}}, 2), 0, 0, 0});
    EXPECT_EQ(r.LastError, 0u);
    list = Listed(f, s, token);
    EXPECT_EQ(list.size(), kHeld.size() - 1);
    // Privilege 9 was held but not enabled, so removing it shortens the full list from 20 to 19
    // entries and leaves the enabled list as it was.
    EXPECT_EQ(EnabledOf(list), (std::vector<std::uint32_t>{10, 17, 20, 23, 29, 30}));
    // Disabling them all keeps them held.
    r = f.Call("advapi32!AdjustTokenPrivileges", {token, 1, 0, 0, 0, 0});
    EXPECT_EQ(r.Rax, 1u);
    EXPECT_EQ(r.LastError, 0u);
    list = Listed(f, s, token);
    EXPECT_EQ(list.size(), kHeld.size() - 1);
    EXPECT_TRUE(EnabledOf(list).empty());

    // The handle needs TOKEN_ADJUST_PRIVILEGES, and TOKEN_QUERY with a
    // PreviousState.
    const std::uint64_t queryOnly = OpenOwnToken(f, s, kTokenQuery);
    const std::uint64_t adjustOnly = OpenOwnToken(f, s, kTokenAdjust);
    // The same records go to both handles, so only the access rights can account for the different
    // answers.
    const std::uint64_t one = PrivilegeRecords(s, {{20, kEnabled}}, 1);
    r = f.Call("advapi32!AdjustTokenPrivileges", {queryOnly, 0, one, 0, 0, 0});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_ACCESS_DENIED);
    EXPECT_EQ(f.Call("advapi32!AdjustTokenPrivileges", {adjustOnly, 0, one, 0, 0, 0}).Rax, 1u);
    // 64 bytes are ample for the previous state of one privilege (4 + 12 = 16), so the refusal
    // comes from the missing TOKEN_QUERY and not from the size.
    r = f.Call("advapi32!AdjustTokenPrivileges", {adjustOnly, 0, one, 64, s.Take(64), s.Cell()});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_ACCESS_DENIED);
  }
}

// Guests often hand over a TOKEN_PRIVILEGES they never filled in: its count
// is refused when it is beyond the privilege table, and nothing changes.
TEST(SecurityHandlers, AdjustTokenPrivilegesRefusesCountsBeyondThePrivilegeTable) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TScratch s(f);
    const std::uint64_t token = OpenOwnToken(f, s, kTokenAllAccess);
    // 36 records enabling privilege 20 are read (the table's size)...
    std::vector<std::pair<std::uint32_t, std::uint32_t>> many(API_PRIVILEGE_ROWS, {20, kEnabled});
    TApiCallResult r = f.Call("advapi32!AdjustTokenPrivileges",
                              {token, 0, PrivilegeRecords(s, many, API_PRIVILEGE_ROWS), 0, 0, 0});
    EXPECT_EQ(r.Rax, 1u);
    EXPECT_EQ(r.LastError, 0u);
    // ...37 are refused, as is a count from an unwritten buffer.
    for (std::uint32_t count : {API_PRIVILEGE_ROWS + 1, 0xA5A5A5A5u, 0xFFFFFFFFu}) {
      // Privilege 12 is held but disabled at the start. Were even one record of a refused list
      // applied, 12 would appear in the final check. The buffer holds 37 records whatever the
      // count claims, so the two huge counts must be refused as a parameter error rather than end
      // in a fault.
      many.assign(API_PRIVILEGE_ROWS + 1, {12, kEnabled});
      r = f.Call("advapi32!AdjustTokenPrivileges", {token, 0, PrivilegeRecords(s, many, count), 0, 0, 0});
      EXPECT_EQ(r.Rax, 0u) << count;
      EXPECT_EQ(r.LastError, API_ERROR_INVALID_PARAMETER);
      EXPECT_EQ(f.Call("ntdll!NtAdjustPrivilegesToken", {token, 0, PrivilegeRecords(s, many, count), 0, 0, 0}).Rax,
                0xC000000Du);
    }
    // 20 comes from the accepted call of 36 records; the rest is the starting state.
    EXPECT_EQ(EnabledOf(Listed(f, s, token)), (std::vector<std::uint32_t>{10, 20, 23, 29, 30}));
  }
}

// A native call that faults on the guest's memory is a guest fault (a
// system call answers STATUS_ACCESS_VIOLATION instead); the advapi32 form
// answers FALSE with ERROR_NOACCESS, whatever the result register held
// before.
TEST(SecurityHandlers, WrappersJudgeTheInnerStatusNeverALeftoverRegister) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TScratch s(f);
    const std::uint64_t token = OpenOwnToken(f, s, kTokenAllAccess);
    // A low address that is not mapped for the guest, so a read or write through it faults.
    const std::uint64_t unreadable = 0x20;
    // A record list that ends on an unreadable page.
    const std::uint64_t page = f.Allocate(0x2000);
    // The count of 2 fills the last four bytes of the first page and stays readable, while the
    // first record would begin exactly on the second page.
    f.Poke(page + 0x1000 - 4, {2, 0, 0, 0});
    // 0x4000 is MEM_DECOMMIT: the second page loses its memory, and the first keeps the count.
    ASSERT_EQ(EmuFreeVirtualMemory(f.Process, page + 0x1000, 0x1000, 0x4000), 0);
    const std::uint64_t cut = page + 0x1000 - 4;
    // Each native export is paired with its advapi32 wrapper and both get the same arguments, so
    // the two answers to one fault can be compared.
    struct TCase {
      const char* Native;
      const char* Win32;
      std::vector<std::uint64_t> Args;
    } cases[] = {
        {"ntdll!NtAdjustPrivilegesToken", "advapi32!AdjustTokenPrivileges", {token, 0, unreadable, 0, 0, 0}},
        {"ntdll!NtAdjustPrivilegesToken", "advapi32!AdjustTokenPrivileges", {token, 0, cut, 0, 0, 0}},
        {"ntdll!RtlAllocateAndInitializeSid", "advapi32!AllocateAndInitializeSid",
         {unreadable, 1, 0, 0, 0, 0, 0, 0, 0, 0, s.Cell()}},
        {"ntdll!RtlAllocateAndInitializeSid", "advapi32!AllocateAndInitializeSid",
         {s.Bytes({0, 0, 0, 0, 0, 5}), 1, 0, 0, 0, 0, 0, 0, 0, 0, unreadable}},
    };
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.Win32);
      TApiCallResult r = f.Call(c.Native, c.Args);
      // rfind with position 0 is a prefix test; it separates the Nt system calls from the Rtl
      // routines.
      if (std::string(c.Native).rfind("ntdll!Nt", 0) == 0) {
        // The Nt export is a system call: the fault is answered as the
        // kernel answers it.
        ASSERT_TRUE(r.Returned);
        EXPECT_EQ(r.Rax, std::uint32_t(STATUS_ACCESS_VIOLATION));
      } else {
        // The Rtl routine does not turn the fault into a status: the run stops on the page fault
        // and the call does not return.
        EXPECT_FALSE(r.Returned);
        EXPECT_EQ(r.Stop, CPU_FAULT_PF);
      }
      r = f.Call(c.Win32, c.Args);
      // Returned is asserted first, since the result register means nothing for a call that did
      // not come back.
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, 0u) << "the register held " << TApiCallFixture::kRaxBefore << " before";
      EXPECT_EQ(r.LastError, API_ERROR_NOACCESS);
      EXPECT_EQ(r.LastStatus, std::uint32_t(STATUS_ACCESS_VIOLATION));
    }
    EXPECT_EQ(EnabledOf(Listed(f, s, token)), kEnabledAtStart) << "a fault applies nothing";
  }
}

TEST(SecurityHandlers, TokenPrivilegesQueryAnswersTheSizeItNeeds) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TScratch s(f);
    const std::uint64_t token = OpenOwnToken(f, s, kTokenQuery);
    const std::uint32_t size = 4 + 12 * std::uint32_t(kHeld.size());
    // Ties the literal sizes in the table below to kHeld: 4 + 12 * 20 = 244. A change to kHeld
    // stops the test here, and the table's 243 and 244 must then follow.
    ASSERT_EQ(size, 244u);
    // Status is what the native form returns, Error the last error the advapi32 form sets for it:
    // 0xC0000023 (buffer too small) pairs with 122, 0xC0000003 (invalid class) with 87, and
    // 0xC0000022 (access denied) with 5.
    struct TCase {
      const char* Name;
      std::uint32_t Class;
      bool Buffer;
      std::uint32_t Length;
      std::uint32_t Status;
      std::uint32_t Error;
      std::uint32_t Returned;  // 0xEEEE: left alone
    } cases[] = {
        {"no buffer, length 0", 3, false, 0, 0xC0000023, 122, 244},
        {"100 bytes", 3, true, 100, 0xC0000023, 122, 244},
        {"one byte short", 3, true, 243, 0xC0000023, 122, 244},
        {"exact", 3, true, 244, 0, 0, 244},
        {"TokenUser", 1, true, 256, 0xC0000003, 87, 0xEEEE},
        {"class 0", 0, true, 256, 0xC0000003, 87, 0xEEEE},
        {"class 18", 18, true, 256, 0xC0000003, 87, 0xEEEE},
        {"TokenSource without TOKEN_QUERY_SOURCE", 7, true, 256, 0xC0000022, 5, 0xEEEE},
    };
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.Name);
      for (const char* form : {"ntdll!NtQueryInformationToken", "advapi32!GetTokenInformation"}) {
        // Each form gets a freshly filled buffer, so bytes written by the native call cannot hide
        // or mimic a write by the wrapper.
        const std::uint64_t buffer = c.Buffer ? s.Bytes(std::vector<std::uint8_t>(256, 0xA5)) : 0;
        const std::uint64_t length = s.Cell(0xEEEE);
        const TApiCallResult r = f.Call(form, {token, c.Class, buffer, c.Length, length});
        const bool native = form[0] == 'n';
        EXPECT_EQ(r.Rax, native ? c.Status : (c.Status == 0 ? 1u : 0u)) << form;
        if (!native) {
          // A successful query leaves the last error alone, unlike AdjustTokenPrivileges, which
          // sets it to 0.
          EXPECT_EQ(r.LastError, c.Status == 0 ? TApiCallFixture::kErrorBefore : c.Error);
        }
        EXPECT_EQ(f.PeekLe(length, 4), c.Returned) << form;
        if (buffer && c.Status != 0) {
          // ASSERT stops at the first changed byte instead of reporting up to 256 failures.
          for (std::uint8_t b : f.Peek(buffer, 256)) ASSERT_EQ(b, 0xA5) << "nothing written";
        }
        if (buffer && c.Status == 0) {
          EXPECT_EQ(f.PeekLe(buffer, 4), kHeld.size());
        }
      }
    }
    // A handle without TOKEN_QUERY; an unwritable length or buffer.
    const std::uint64_t adjustOnly = OpenOwnToken(f, s, kTokenAdjust);
    // The token from the table would answer this size query with 122; without TOKEN_QUERY the
    // access refusal takes its place.
    TApiCallResult r = f.Call("advapi32!GetTokenInformation", {adjustOnly, 3, 0, 0, s.Cell()});
    EXPECT_EQ(r.LastError, API_ERROR_ACCESS_DENIED);
    // The return length pointer is not optional: a null one fails even for a pure size query.
    r = f.Call("advapi32!GetTokenInformation", {token, 3, 0, 0, 0});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_NOACCESS);
    // The length is exactly enough, so the buffer address is what fails.
    r = f.Call("ntdll!NtQueryInformationToken", {token, 3, 0x30, 244, s.Cell()});
    EXPECT_EQ(r.Rax, std::uint32_t(STATUS_ACCESS_VIOLATION));
  }
}

TEST(SecurityHandlers, RtlAdjustPrivilegeAnswersTheOldState) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TScratch s(f);
    const std::uint64_t old = s.Cell(0x55);
    // The steps run in order on one token, so each Old depends on those before it: enabling 20
    // answers 0, enabling it again answers 1. Thread = 1 asks for the thread's token, which does
    // not exist here (0xC000007C). 0xC0000061 means the privilege is not held; 36 lies just past
    // the table, whose last index is 35.
    struct TStep {
      std::uint32_t Privilege, Enable, Thread, Status, Old;
    } steps[] = {
        {20, 1, 0, 0, 0},           {20, 1, 0, 0, 1},  {20, 0, 0, 0, 1},
        {20, 0, 0, 0, 0},           {23, 0, 0, 0, 1},  {20, 1, 1, 0xC000007C, 0x55},
        {7, 1, 0, 0xC0000061, 0x55}, {36, 1, 0, 0xC0000061, 0x55}, {1, 1, 0, 0xC0000061, 0x55},
    };
    for (const TStep& st : steps) {
      SCOPED_TRACE(st.Privilege);
      // Reseeds the one-byte answer before each step, so an Old of 0x55 shows that a failed call
      // left it alone.
      f.PokeLe(old, 0x55, 1);
      const TApiCallResult r = f.Call("ntdll!RtlAdjustPrivilege", {st.Privilege, st.Enable, st.Thread, old});
      EXPECT_EQ(r.Rax, st.Status);
      EXPECT_EQ(f.PeekLe(old, 1), st.Old);
    }
    // Privileges is indexed by LUID. Equality with the held flag alone shows that the privilege is
    // disabled but still held.
    EXPECT_EQ(f.Process->Token->Privileges[20], EMU_PRIV_HELD);
    EXPECT_EQ(f.Process->Token->Privileges[23], EMU_PRIV_HELD);
    // An unwritable Enabled cell is a guest fault; the change stays.
    const TApiCallResult r = f.Call("ntdll!RtlAdjustPrivilege", {20, 1, 0, 0x30});
    EXPECT_EQ(r.Stop, CPU_FAULT_PF);
    EXPECT_EQ(f.Process->Token->Privileges[20], EMU_PRIV_HELD | EMU_PRIV_ENABLED);
  }
}

TEST(SecurityHandlers, SidsAreBuiltOnTheDefaultHeapAndFreed) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TScratch s(f);
    // A SID's identifier authority is six bytes, most significant first; the value 5 is the NT
    // authority.
    const std::uint64_t nt = s.Bytes({0, 0, 0, 0, 0, 5});
    const std::uint64_t cell = s.Cell(0x99);
    // A SID holds at most 8 subauthorities, so 9 is refused, and the 0x99 in the cell must
    // survive.
    TApiCallResult r = f.Call("advapi32!AllocateAndInitializeSid", {nt, 9, 1, 2, 3, 4, 5, 6, 7, 8, cell});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_SID);
    EXPECT_EQ(f.PeekLe(cell, 4), 0x99u);
    EXPECT_EQ(f.Call("ntdll!RtlAllocateAndInitializeSid", {nt, 9, 0, 0, 0, 0, 0, 0, 0, 0, cell}).Rax, std::uint32_t(STATUS_INVALID_SID));
    // The count is a byte: 0x102 is 2.
    r = f.Call("advapi32!AllocateAndInitializeSid", {nt, 0x102, 32, 544, 0, 0, 0, 0, 0, 0, cell});
    ASSERT_EQ(r.Rax, 1u);
    const std::uint64_t sid = f.PeekLe(cell, f.PointerSize());
    // Revision 1, two subauthorities, authority 5, then 32 and 544 (0x220) in little-endian order:
    // S-1-5-32-544, the Administrators group.
    EXPECT_EQ(f.Peek(sid, 16), (std::vector<std::uint8_t>{1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0}));
    // The size query on the default heap's handle shows where the block lives; 16 is 8 + 4 * 2.
    EXPECT_EQ(f.Call("kernel32!HeapSize", {f.Process->DefaultHeap->Handle, 0, sid}).Rax, 16u);
    // FreeSid answers null on success. The block is then gone, which is why the same address is no
    // longer a heap block in the next call.
    EXPECT_EQ(f.Call("advapi32!FreeSid", {sid}).Rax, 0u);
    // Not a block of the heap: the argument comes back.
    EXPECT_EQ(f.Call("ntdll!RtlFreeSid", {sid}).Rax, sid);
    // 0x40000000 checks the 32-bit wrap: 4 * n overflows to 0, so the expected length is 8.
    for (std::uint32_t n : {0u, 1u, 8u, 0x40000000u})
      EXPECT_EQ(f.Call("ntdll!RtlLengthRequiredSid", {n}).Rax, std::uint32_t(8 + 4 * n)) << n;
  }
}

TEST(SecurityHandlers, MembershipIsAlwaysGrantedAndThreadTokensAreOnlyChecked) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TScratch s(f);
    // Seeded with a value that is neither TRUE nor FALSE, so the 1 read back must have been
    // written by a call.
    const std::uint64_t member = s.Cell(0x77);
    for (std::uint64_t token : {std::uint64_t(0), OpenOwnToken(f, s, kTokenQuery)}) {
      // The SID pointer is null for both tokens, and the answer is still that the user is a
      // member.
      const TApiCallResult r = f.Call("advapi32!CheckTokenMembership", {token, 0, member});
      EXPECT_EQ(r.Rax, 1u);
      EXPECT_EQ(f.PeekLe(member, 4), 1u);
    }
    EXPECT_EQ(f.Call("advapi32!CheckTokenMembership", {0, 0, 0}).Stop, CPU_FAULT_PF);

    // 0x4 is TOKEN_IMPERSONATE, the right SetThreadToken asks of the token handle.
    const std::uint64_t impersonate = OpenOwnToken(f, s, 0x4);
    const std::uint64_t queryOnly = OpenOwnToken(f, s, kTokenQuery);
    TEmuHandle threadNoRight = 0, threadRight = 0;
    // 0x40 is THREAD_QUERY_INFORMATION and 0x80, on the next handle, THREAD_SET_THREAD_TOKEN, so
    // the two handles on the same thread differ only in that right.
    ASSERT_EQ(EmuCreateHandle(f.Process, f.Thread->Object, 0x40, 0, 0, &threadNoRight), 0);
    ASSERT_EQ(EmuCreateHandle(f.Process, f.Thread->Object, 0x80, 0, 0, &threadRight), 0);
    EmuReferenceObject(f.Thread->Object);
    EmuReferenceObject(f.Thread->Object);
    struct TCase {
      const char* Name;
      // The address of a cell holding a thread handle, not the handle itself; 0 means the calling
      // thread.
      std::uint64_t ThreadCell;
      std::uint64_t Token;
      std::uint32_t Error;  // 0: TRUE
    } cases[] = {
        {"calling thread, no token", 0, 0, 0},
        {"calling thread, impersonation right", 0, impersonate, 0},
        {"pseudo handle in the cell", s.Cell(Pseudo(f, -2)), impersonate, 0},
        {"token without TOKEN_IMPERSONATE", 0, queryOnly, 5},
        {"no token at that handle", 0, 0x1234, 6},
        {"thread without THREAD_SET_THREAD_TOKEN", s.Cell(threadNoRight), 0, 5},
        {"thread with it", s.Cell(threadRight), impersonate, 0},
    };
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.Name);
      const TApiCallResult r = f.Call("advapi32!SetThreadToken", {c.ThreadCell, c.Token});
      EXPECT_EQ(r.Rax, c.Error ? 0u : 1u);
      if (c.Error) {
        EXPECT_EQ(r.LastError, c.Error);
      }
      // Checked after the accepted calls as well: TRUE reports that the handles passed, and the
      // thread still has no token.
      EXPECT_EQ(f.Thread->ImpersonationToken, nullptr) << "nothing is assigned";
    }
  }
}

TEST(SecurityHandlers, TheUserIsAdministratorOnAnUndockedProfile) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TScratch s(f);
    // Count is in characters and includes the terminator, so "Administrator" needs 14 and 13 is
    // one short. The upper limit is 32767; 32768 is refused although it claims more than enough
    // room.
    struct TCase {
      const char* Form;
      std::uint32_t Count;
      bool Answer;
    } cases[] = {
        {"advapi32!GetUserNameA", 13, false}, {"advapi32!GetUserNameA", 14, true},
        {"advapi32!GetUserNameA", 32767, true}, {"advapi32!GetUserNameA", 32768, false},
        {"advapi32!GetUserNameW", 14, true},  {"advapi32!GetUserNameW", 40000, false},
        {"advapi32!GetUserNameW", 0, false},
    };
    const std::string name = "Administrator";
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.Form) + " " + std::to_string(c.Count));
      const std::uint64_t buffer = s.Bytes(std::vector<std::uint8_t>(64, 0xA5));
      // The claimed count may exceed the 64 bytes really there; that works because no more than
      // the name and its terminator may be written.
      const std::uint64_t count = s.Cell(c.Count);
      const TApiCallResult r = f.Call(c.Form, {buffer, count});
      EXPECT_EQ(r.Rax, c.Answer ? 1u : 0u);
      // 14 is reported both on success and on refusal, so a caller can retry with the right size.
      EXPECT_EQ(f.PeekLe(count, 4), 14u);
      const bool wide = std::string(c.Form).back() == 'W';
      std::vector<std::uint8_t> expected(64, 0xA5);
      if (c.Answer) {
        // Runs one past the name to include the terminator. In the wide form it falls on bytes 26
        // and 27, and the bytes after it must keep the fill.
        for (std::size_t i = 0; i <= name.size(); ++i) {
          expected[wide ? 2 * i : i] = i < name.size() ? std::uint8_t(name[i]) : 0;
          if (wide) expected[2 * i + 1] = 0;
        }
      } else {
        EXPECT_EQ(r.LastError, API_ERROR_INSUFFICIENT_BUFFER);
        // (The 64-bit stub's epilogue changes the flags.)
        if (!is64) {
          EXPECT_TRUE(r.Carry);
        }
      }
      EXPECT_EQ(f.Peek(buffer, 64), expected);
    }

    // 38 characters, which with the terminator exactly fill the 39-character field of the profile
    // structure.
    const std::string guid = "{0f694440-6A70-11db-8eb3-806e6f6e6963}";
    const std::string profile = "Undocked Profile";
    for (bool wide : {false, true}) {
      const unsigned w = wide ? 2 : 1;
      const std::uint64_t buffer = s.Bytes(std::vector<std::uint8_t>(256, 0xA5));
      const TApiCallResult r =
          f.Call(wide ? "advapi32!GetCurrentHwProfileW" : "advapi32!GetCurrentHwProfileA", {buffer});
      EXPECT_EQ(r.Rax, 1u);
      // A 4-byte dock state, 39 characters of GUID and 80 of name: 123 bytes in the A form and 242
      // in the W form. Both fit in the 256-byte buffer, and the remainder must stay untouched.
      const unsigned size = 4 + w * (39 + 80);
      std::vector<std::uint8_t> expected(256, 0xA5);
      // The unused tail of each string field is expected to be zero, not left as it was.
      std::fill(expected.begin(), expected.begin() + size, 0);
      // 1 is DOCKINFO_UNDOCKED.
      expected[0] = 1;
      for (std::size_t i = 0; i < guid.size(); ++i) expected[4 + w * i] = std::uint8_t(guid[i]);
      // The name field starts after the whole GUID field, at offset 43 in the A form and 82 in the
      // W form.
      for (std::size_t i = 0; i < profile.size(); ++i) expected[4 + w * (39 + i)] = std::uint8_t(profile[i]);
      EXPECT_EQ(f.Peek(buffer, 256), expected) << (wide ? "W" : "A");
    }
  }
}

}  // namespace
