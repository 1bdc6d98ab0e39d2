// Tokens, privileges, SIDs and the user. Every process holds the primary
// token the machine gave it (an administrator's privileges); threads hold
// none unless the machine gave them one. The native calls answer an
// NTSTATUS; the advapi32 calls wrap them and turn the status into a BOOL
// and the thread's last error.
#include "api/handlers/handlers_security.h"

#include <cstring>

#include "api/api_frame.h"
#include "api/api_handles.h"
#include "api/api_status.h"
#include "api/api_text.h"
#include "api/handlers/handlers_heap.h"
#include "api/handlers/handlers_thread.h"
#include "platform/win_constants.h"
#include "machine/memory/guest_memory.h"
#include "machine/objects/handle_table.h"
#include "machine/memory/heap.h"
#include "machine/objects/object.h"
#include "machine/processes/process.h"
#include "platform/le_bytes.h"

namespace {

// The access rights below are matched against what a handle was opened with: ThreadOf and
// LookupToken hand them to the lookup, which refuses with a status the caller passes on.
constexpr std::uint32_t kThreadSetThreadToken = 0x80;
constexpr std::uint32_t kTokenImpersonate = 0x4;
constexpr std::uint32_t kTokenQuery = 0x8;
constexpr std::uint32_t kTokenQuerySource = 0x10;
constexpr std::uint32_t kTokenAdjustPrivileges = 0x20;
constexpr std::uint32_t kSePrivilegeEnabled = 0x2;
constexpr std::uint32_t kSePrivilegeRemoved = 0x4;
// Classes 1 to 17 pass QueryToken's range test; 0 and 18 are turned away before the token handle
// is even looked up.
constexpr std::uint32_t kLastTokenClass = 17;
// Bounds both the local SID buffer (8 + 4 * 8 = 40 bytes) and the arguments read: the
// sub-authorities sit in a[2] to a[9], so a[10] stays free for the result cell.
constexpr std::uint32_t kMaxSubAuthorities = 8;
constexpr std::uint32_t kProbeWrite = 2;
// Low half of the LUID, high half, attributes: three 32-bit values at offsets 0, 4 and 8.
constexpr std::uint32_t kLuidRecordSize = 12;  // LUID_AND_ATTRIBUTES

// The index is the LUID, so the order must not change: SeDebugPrivilege stands in row 20 and is
// privilege 20. The two empty rows keep the numbering and are skipped by searches, which start at
// 2.
const char* const kPrivilegeNames[API_PRIVILEGE_ROWS] = {
    "",
    "",
    "SeCreateTokenPrivilege",
    "SeAssignPrimaryTokenPrivilege",
    "SeLockMemoryPrivilege",
    "SeIncreaseQuotaPrivilege",
    "SeMachineAccountPrivilege",
    "SeTcbPrivilege",
    "SeSecurityPrivilege",
    "SeTakeOwnershipPrivilege",
    "SeLoadDriverPrivilege",
    "SeSystemProfilePrivilege",
    "SeSystemtimePrivilege",
    "SeProfileSingleProcessPrivilege",
    "SeIncreaseBasePriorityPrivilege",
    "SeCreatePagefilePrivilege",
    "SeCreatePermanentPrivilege",
    "SeBackupPrivilege",
    "SeRestorePrivilege",
    "SeShutdownPrivilege",
    "SeDebugPrivilege",
    "SeAuditPrivilege",
    "SeSystemEnvironmentPrivilege",
    "SeChangeNotifyPrivilege",
    "SeRemoteShutdownPrivilege",
    "SeUndockPrivilege",
    "SeSyncAgentPrivilege",
    "SeEnableDelegationPrivilege",
    "SeManageVolumePrivilege",
    "SeImpersonatePrivilege",
    "SeCreateGlobalPrivilege",
    "SeTrustedCredManAccessPrivilege",
    "SeRelabelPrivilege",
    "SeIncreaseWorkingSetPrivilege",
    "SeTimeZonePrivilege",
    "SeCreateSymbolicLinkPrivilege",
};

const char kUserName[] = "Administrator";
// 13 letters and the terminator make 14, the smallest count GetUserName accepts.
constexpr std::uint32_t kUserNameCount = sizeof kUserName;  // with its terminator
constexpr std::uint32_t kUserNameLimit = 32767;
const char kHwProfileGuid[] = "{0f694440-6A70-11db-8eb3-806e6f6e6963}";
const char kHwProfileName[] = "Undocked Profile";
constexpr std::uint32_t kDockInfoUndocked = 1;
// 38 characters of GUID text with its braces, and the terminator. Both lengths count characters,
// so the wide record doubles them.
constexpr std::uint32_t kHwProfileGuidLength = 39;
constexpr std::uint32_t kHwProfileNameLength = 80;

// What a native core did: its status, or the guest fault that ended it.
struct TNtResult {
  // A core that returns only a status leaves Fault at CPU_DONE, which is how the two answer
  // functions know that Status is the one to use.
  NTSTATUS Status = 0;
  TCpuStatus Fault = CPU_DONE;
};
// Status stays 0 here and means nothing: NtAnswer and BoolAnswer both look at Fault first.
TNtResult Fault(TCpuContext* cpu, TCpuStatus fault) { return {0, ApiGuestFault(cpu, fault)}; }

// The native form's answer: RAX = the status, or the fault passed up.
TCpuStatus NtAnswer(TCpuContext* cpu, TNtResult r) {
  // Must come before the status is used, or a faulted call would be answered with the 0 that
  // Fault() left there and look like a success.
  if (r.Fault != CPU_DONE) return r.Fault;
  return ApiAnswerStatus(cpu, std::uint32_t(r.Status));
}

// The advapi32 form's answer, judged by what the core did (never by a
// register a fault left): a guest fault inside is the access violation
// the system call would have answered; a failure is the last status and
// error and FALSE.
TCpuStatus BoolAnswer(TCpuContext* cpu, TNtResult r) {
  const NTSTATUS status = r.Fault != CPU_DONE ? STATUS_ACCESS_VIOLATION : r.Status;
  // NTSTATUS is signed, and errors and warnings have the top bit set, so "below 0" is failure. A
  // positive status such as STATUS_NOT_ALL_ASSIGNED counts as success.
  if (status < 0) return ApiFailWin32(cpu, std::uint32_t(status), 0);
  return ApiAnswer(cpu, 1);
}

TEmuHandle HandleValue(const TCpuContext* cpu, std::uint64_t value) {
  return TEmuHandle(ApiHandleArgument(cpu, value));
}

// Finds a token by handle in the calling process and checks its type and access. The cast from the
// object header holds only while Header is the first member of TEmuToken. On failure *out is null,
// so callers must test the status before using it.
NTSTATUS LookupToken(TCpuContext* cpu, std::uint64_t handle, std::uint32_t access, TEmuToken** out) {
  TEmuObjectHeader* object = nullptr;
  const NTSTATUS st =
      EmuLookupHandle(ApiCallerProcess(cpu), HandleValue(cpu, handle), EMU_OBJ_TOKEN, access, &object);
  *out = st == 0 ? reinterpret_cast<TEmuToken*>(object) : nullptr;
  return st;
}

// Opens `token` for the calling process with the desired access as given
// and writes the handle to the guest's cell (a failed write closes it
// again: the guest could never close it).
NTSTATUS OpenToken(TCpuContext* cpu, TEmuToken* token, std::uint32_t access, std::uint64_t cell) {
  // The ordinary result for a thread that was given no impersonation token.
  if (!token) return STATUS_NO_TOKEN;
  TEmuProcess* caller = ApiCallerProcess(cpu);
  TEmuHandle handle = 0;
  const NTSTATUS st = EmuCreateHandle(caller, &token->Header, access, 0, 0, &handle);
  if (st != 0) return st;
  // Counted only once the handle exists, so a failed create leaves the token's reference count as
  // it was.
  EmuReferenceObject(&token->Header);
  // A fault on the result cell is turned into a status here, so the native form answers it in RAX
  // instead of passing a fault up.
  if (ApiWritePointer(cpu, ApiPointerArgument(cpu, cell), handle) != CPU_DONE) {
    EmuCloseHandle(caller, handle);
    return STATUS_ACCESS_VIOLATION;
  }
  return 0;
}

// a[0] is the process, a[1] the desired access, a[2] the cell for the handle. The process may be
// another one, but the new handle goes into the caller's table.
TNtResult OpenProcessToken(TCpuContext* cpu, const std::uint64_t* a) {
  TEmuProcess* process = nullptr;
  const NTSTATUS st = ApiResolveProcess(cpu, ApiHandleArgument(cpu, a[0]), API_PROCESS_QUERY_INFORMATION, &process);
  if (st != 0) return {st};
  return {OpenToken(cpu, process->Token, std::uint32_t(a[1]), a[2])};
}

// A thread handle argument: -2 is the calling thread.
NTSTATUS ThreadOf(TCpuContext* cpu, std::uint64_t handle, std::uint32_t access, TEmuThread** out) {
  // Mapped before the comparison, so that the pseudo handle is recognised in the form
  // ApiHandleArgument gives it.
  handle = ApiHandleArgument(cpu, handle);
  if (TEmuHandle(handle) != EMU_CURRENT_THREAD) return ApiResolveThread(cpu, handle, access, out);
  *out = ApiCallerThread(cpu);
  // The calling thread skips the access check; only its absence is an error.
  return *out ? 0 : STATUS_INVALID_HANDLE;
}

// Same path as OpenProcessToken, but the token is the thread's own and the result cell is a[3],
// not a[2].
TNtResult OpenThreadToken(TCpuContext* cpu, const std::uint64_t* a) {
  TEmuThread* thread = nullptr;
  const NTSTATUS st = ThreadOf(cpu, a[0], API_THREAD_QUERY_INFORMATION, &thread);
  if (st != 0) return {st};
  return {OpenToken(cpu, thread->ImpersonationToken, std::uint32_t(a[1]), a[3])};
}

// A guest's privilege records are read whole before any is applied, and
// no more than the privilege table has rows: a count read from a buffer
// the guest never wrote must not make the call walk guest memory.
TNtResult AdjustPrivileges(TCpuContext* cpu, const std::uint64_t* a) {
  const std::uint64_t newState = ApiPointerArgument(cpu, a[2]);
  const std::uint64_t previousState = ApiPointerArgument(cpu, a[4]);
  TEmuToken* token = nullptr;
  // A previous-state buffer raises the access needed from 0x20 to 0x28, adjust and query together.
  NTSTATUS st = LookupToken(cpu, a[0], kTokenAdjustPrivileges | (previousState ? kTokenQuery : 0), &token);
  if (st != 0) return {st};
  // The disable-all flag is a BOOLEAN, so only its low byte counts. In this case the new state is
  // never read and may be null; held privileges lose their enabled bit and the others stay as they
  // are.
  if (std::uint8_t(a[1]) != 0) {
    for (std::uint8_t& state : token->Privileges)
      if (state & EMU_PRIV_HELD) state = EMU_PRIV_HELD;
    return {0};
  }
  std::uint32_t count = 0;
  if (TCpuStatus f = ApiReadGuestU32(cpu, newState, &count)) return Fault(cpu, f);
  // Must precede the read below: records has room for exactly 36 * 12 = 432 bytes.
  if (count > API_PRIVILEGE_ROWS) return {STATUS_INVALID_PARAMETER};
  std::uint8_t records[API_PRIVILEGE_ROWS * kLuidRecordSize];
  if (count) {
    if (TCpuStatus f = cpu->ReadData(cpu, newState + 4, count * kLuidRecordSize, records))
      return Fault(cpu, f);
  }
  bool allAssigned = true;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* r = records + i * kLuidRecordSize;
    const std::uint32_t low = LoadLe32(r), high = LoadLe32(r + 4), attributes = LoadLe32(r + 8);
    // The range test stands before the table access because `low` comes from the guest. A record
    // that fails is skipped and the rest are still applied, so a call can take effect in part.
    if (high != 0 || low >= API_PRIVILEGE_ROWS || !(token->Privileges[low] & EMU_PRIV_HELD)) {
      allAssigned = false;
      continue;
    }
    if (attributes & kSePrivilegeEnabled) token->Privileges[low] |= EMU_PRIV_ENABLED;
    // Tested after the enable bit, so removal wins when both are set: attributes 6 end with state
    // 0. A later record for the same privilege then finds it not held and counts as not assigned.
    if (attributes & kSePrivilegeRemoved) token->Privileges[low] = 0;
  }
  return {allAssigned ? 0 : STATUS_NOT_ALL_ASSIGNED};
}

TNtResult QueryToken(TCpuContext* cpu, const std::uint64_t* a) {
  TEmuProcess* caller = ApiCallerProcess(cpu);
  const std::uint32_t infoClass = std::uint32_t(a[1]);
  const std::uint64_t info = ApiPointerArgument(cpu, a[2]);
  const std::uint32_t length = std::uint32_t(a[3]);
  const std::uint64_t returned = ApiPointerArgument(cpu, a[4]);
  // Both buffers are probed before the class and the handle are judged, so a bad pointer is
  // reported first. Length 0 exempts the info buffer, which may then be null; the returned-length
  // cell must be writable in every case.
  if ((length != 0 && EmuProbeGuestRange(caller, info, length, kProbeWrite) < 0) ||
      EmuProbeGuestRange(caller, returned, 4, kProbeWrite) < 0)
    return {STATUS_ACCESS_VIOLATION};
  if (infoClass < 1 || infoClass > kLastTokenClass) return {STATUS_INVALID_INFO_CLASS};
  TEmuToken* token = nullptr;
  // The source class asks for its own right, 0x10, in place of the query right 0x8.
  const NTSTATUS st =
      LookupToken(cpu, a[0], infoClass == API_TokenSource ? kTokenQuerySource : kTokenQuery, &token);
  if (st != 0) return {st};
  // Comes after the lookup, so a bad handle is reported ahead of the class.
  if (infoClass != API_TokenPrivileges) return {STATUS_INVALID_INFO_CLASS};
  // TOKEN_PRIVILEGES: the count, then the held privileges in ascending
  // order with their enabled bit as attributes.
  std::uint8_t record[4 + API_PRIVILEGE_ROWS * kLuidRecordSize] = {};
  std::uint32_t count = 0;
  for (std::uint32_t p = 2; p < API_PRIVILEGE_ROWS; ++p) {
    if (!(token->Privileges[p] & EMU_PRIV_HELD)) continue;
    std::uint8_t* r = record + 4 + count * kLuidRecordSize;
    // The high half of the LUID, at r + 4, is left at the zero the record was initialised with.
    StoreLe(r, p, 4);
    // The bit goes out as the token stores it, so the value of EMU_PRIV_ENABLED is visible to the
    // guest.
    StoreLe(r + 8, token->Privileges[p] & EMU_PRIV_ENABLED, 4);
    ++count;
  }
  StoreLe(record, count, 4);
  // Only the records filled in count: three held privileges give 4 + 3 * 12 = 40 bytes.
  const std::uint32_t size = 4 + count * kLuidRecordSize;
  // A buffer too small, a null one with length 0 included, only learns
  // the size.
  NTSTATUS result = 0;
  if (length < size)
    result = STATUS_BUFFER_TOO_SMALL;
  else if (EmuWriteGuestMemory(cpu, info, size, record) != CPU_DONE)
    return {STATUS_ACCESS_VIOLATION};
  // Reached both after a full write and when the buffer was too small, so the guest learns the
  // size either way. No part of the record is written to a short buffer.
  if (ApiWriteGuestValue(cpu, returned, size, 4) != CPU_DONE) return {STATUS_ACCESS_VIOLATION};
  return {result};
}

// Builds the SID locally, then copies it to a block from the caller's default heap: revision 1,
// the sub-authority count, six authority bytes, then the sub-authorities from offset 8. Two of
// them make 16 bytes.
TNtResult AllocateSid(TCpuContext* cpu, const std::uint64_t* a) {
  const std::uint32_t count = std::uint8_t(a[1]);
  if (count > kMaxSubAuthorities) return {STATUS_INVALID_SID};
  std::uint8_t sid[8 + 4 * kMaxSubAuthorities] = {};
  sid[0] = 1;
  sid[1] = std::uint8_t(count);
  // The authority is copied byte for byte, with no change of byte order, and read before the
  // allocation so that a fault here leaves nothing to free.
  if (TCpuStatus f = cpu->ReadData(cpu, ApiPointerArgument(cpu, a[0]), 6, sid + 2)) return Fault(cpu, f);
  for (std::uint32_t i = 0; i < count; ++i) StoreLe(sid + 8 + 4 * i, a[2 + i], 4);
  TEmuProcess* process = ApiCallerProcess(cpu);
  const std::uint32_t size = 8 + 4 * count;
  const std::uint64_t block =
      process->DefaultHeap ? EmuAllocateHeap(process, process->DefaultHeap, size, 0) : 0;
  // A process without a default heap ends here too.
  if (!block) return {STATUS_NO_MEMORY};
  TCpuStatus f = EmuWriteGuestMemory(cpu, block, size, sid);
  if (f == CPU_DONE) f = ApiWritePointer(cpu, ApiPointerArgument(cpu, a[10]), block);
  // The guest has not received the address, so it could not free the block itself.
  if (f != CPU_DONE) {
    EmuFreeHeap(process, process->DefaultHeap, block);
    return Fault(cpu, f);
  }
  return {0};
}

TCpuStatus LookupPrivilegeValue(TCpuContext* cpu, const std::uint64_t* a, std::uint8_t mode) {
  // The longest names in the table have 31 characters, so each fits with its terminator.
  char name[40];
  if (TCpuStatus f = ApiReadNarrowString(cpu, mode, ApiPointerArgument(cpu, a[1]), name, sizeof name))
    return f;
  std::uint32_t luid = 0;
  // Ends at the first match, since luid is then no longer 0; an empty name never enters the loop.
  for (std::uint32_t row = 2; name[0] && row < API_PRIVILEGE_ROWS && !luid; ++row) {
    const char* n = name;
    const char* t = kPrivilegeNames[row];
    while (*n && ApiAsciiLower(std::uint8_t(*n)) == ApiAsciiLower(std::uint8_t(*t))) ++n, ++t;
    // Both texts must end together: "SeDebug" stops at the table's "P" and does not match, while
    // "sedebugprivilege" gives 20, as case is ignored.
    if (!*n && !*t) luid = row;
  }
  // Written as 8 bytes, so the high half of the LUID is cleared as well. An unknown name stores 0
  // and answers FALSE.
  if (TCpuStatus f = ApiWriteGuestValue(cpu, ApiPointerArgument(cpu, a[2]), luid, 8)) return f;
  return ApiAnswer(cpu, luid ? 1 : 0);
}

TCpuStatus GetUserName(TCpuContext* cpu, const std::uint64_t* a, std::uint8_t mode) {
  const std::uint64_t counter = ApiPointerArgument(cpu, a[1]);
  std::uint32_t count = 0;
  if (TCpuStatus f = ApiReadGuestU32(cpu, counter, &count)) return ApiGuestFault(cpu, f);
  std::uint64_t answer = 0;
  // The count is in characters with the terminator: 13 is refused, 14 accepted. A refused call
  // leaves the name buffer untouched, so it may be null when only the size is wanted.
  if (count < kUserNameCount || count > kUserNameLimit) {
    ApiSetLastError(cpu, API_ERROR_INSUFFICIENT_BUFFER);
  } else {
    if (TCpuStatus f = ApiWriteNarrowString(cpu, mode, ApiPointerArgument(cpu, a[0]), kUserName,
                                            kUserNameCount))
      return f;
    answer = 1;
  }
  // Done on both paths: the guest reads 14 whether the name was copied or the buffer was too
  // small.
  if (TCpuStatus f = ApiWriteGuestValue(cpu, counter, kUserNameCount, 4)) return f;
  return ApiAnswer(cpu, answer);
}

// HW_PROFILE_INFO: the dock state, then the GUID and the name in their
// fixed character arrays, zero after the texts.
TCpuStatus GetCurrentHwProfile(TCpuContext* cpu, const std::uint64_t* a, unsigned charSize) {
  // Sized for the wide form, 4 + 2 * 119 = 242 bytes; the narrow form sends only the first 123.
  std::uint8_t record[4 + 2 * (kHwProfileGuidLength + kHwProfileNameLength)] = {};
  StoreLe(record, kDockInfoUndocked, 4);
  auto put = [&](const char* text, std::uint32_t at) {
    // Stores one byte per character and relies on the zeroed record for the upper byte of wide
    // characters and for the terminators, which holds for ASCII text only.
    for (std::uint32_t i = 0; text[i]; ++i) record[at + charSize * i] = std::uint8_t(text[i]);
  };
  put(kHwProfileGuid, 4);
  // The name starts after the whole GUID array, not after its text: offset 43 in the narrow form,
  // 82 in the wide one.
  put(kHwProfileName, 4 + charSize * kHwProfileGuidLength);
  const std::uint32_t size = 4 + charSize * (kHwProfileGuidLength + kHwProfileNameLength);
  if (TCpuStatus f = EmuWriteGuestMemory(cpu, ApiPointerArgument(cpu, a[0]), size, record))
    return ApiGuestFault(cpu, f);
  return ApiAnswer(cpu, 1);
}

}  // namespace

// ---------------------------------------------------------------------------
TCpuStatus Api_NtOpenProcessToken(TCpuContext* cpu, std::uint64_t* a) {
  return NtAnswer(cpu, OpenProcessToken(cpu, a));
}

TCpuStatus Api_NtOpenThreadToken(TCpuContext* cpu, std::uint64_t* a) {
  return NtAnswer(cpu, OpenThreadToken(cpu, a));
}

TCpuStatus Api_NtAdjustPrivilegesToken(TCpuContext* cpu, std::uint64_t* a) {
  return NtAnswer(cpu, AdjustPrivileges(cpu, a));
}

TCpuStatus Api_NtQueryInformationToken(TCpuContext* cpu, std::uint64_t* a) {
  return NtAnswer(cpu, QueryToken(cpu, a));
}

// a[0] is the privilege, a[1] whether to enable it, a[2] whether to use the thread's token, a[3]
// the cell for the old state. A thread without a token gets STATUS_NO_TOKEN; there is no fallback
// to the process token.
TCpuStatus Api_RtlAdjustPrivilege(TCpuContext* cpu, std::uint64_t* a) {
  const std::uint32_t privilege = std::uint32_t(a[0]);
  TEmuThread* thread = ApiCallerThread(cpu);
  TEmuToken* token = std::uint8_t(a[2]) ? (thread ? thread->ImpersonationToken : nullptr)
                                        : ApiCallerProcess(cpu)->Token;
  if (!token) return ApiAnswerStatus(cpu, std::uint32_t(STATUS_NO_TOKEN));
  // The range tests must come first, as the privilege number indexes the token's table.
  if (privilege < 2 || privilege >= API_PRIVILEGE_ROWS || !(token->Privileges[privilege] & EMU_PRIV_HELD))
    return ApiAnswerStatus(cpu, std::uint32_t(STATUS_PRIVILEGE_NOT_HELD));
  std::uint8_t& state = token->Privileges[privilege];
  // Taken before the update, because `state` refers to the token's own entry and not to a copy.
  const std::uint8_t old = (state & EMU_PRIV_ENABLED) ? 1 : 0;
  state = std::uint8_t(std::uint8_t(a[1]) ? state | EMU_PRIV_ENABLED : state & ~EMU_PRIV_ENABLED);
  if (TCpuStatus f = ApiWriteGuestValue(cpu, ApiPointerArgument(cpu, a[3]), old, 1)) return f;
  return ApiAnswerStatus(cpu, 0);
}

TCpuStatus Api_RtlAllocateAndInitializeSid(TCpuContext* cpu, std::uint64_t* a) {
  return NtAnswer(cpu, AllocateSid(cpu, a));
}

TCpuStatus Api_RtlFreeSid(TCpuContext* cpu, std::uint64_t* a) {
  TEmuProcess* process = ApiCallerProcess(cpu);
  const std::uint64_t sid = ApiPointerArgument(cpu, a[0]);
  // An argument list for the heap handler: the heap's handle, no flags, the block. AllocateSid
  // takes its blocks from this same heap.
  std::uint64_t free[3] = {process->DefaultHeap ? process->DefaultHeap->Handle : 0, 0, sid};
  const TCpuStatus st = Api_RtlFreeHeap(cpu, free);
  if (st != CPU_DONE) return st;
  // The heap handler leaves its BOOL in RAX. The answer here is the reverse kind: null when the
  // SID was freed, the SID itself when it was not.
  return ApiAnswer(cpu, cpu->Gpr[CPU_RAX] ? 0 : sid);
}

TCpuStatus Api_RtlLengthRequiredSid(TCpuContext* cpu, std::uint64_t* a) {
  // The fixed 8 bytes and 4 per sub-authority, as AllocateSid lays them out: 5 give 28.
  return ApiAnswer(cpu, std::uint32_t(8 + 4 * std::uint32_t(a[0])));
}

TCpuStatus Api_OpenProcessToken(TCpuContext* cpu, std::uint64_t* a) {
  return BoolAnswer(cpu, OpenProcessToken(cpu, a));
}

TCpuStatus Api_OpenThreadToken(TCpuContext* cpu, std::uint64_t* a) {
  return BoolAnswer(cpu, OpenThreadToken(cpu, a));
}

// TRUE also when some privileges were not assigned; the last error tells
// which: 0 when all were, ERROR_NOT_ALL_ASSIGNED when not.
TCpuStatus Api_AdjustTokenPrivileges(TCpuContext* cpu, std::uint64_t* a) {
  const TNtResult r = AdjustPrivileges(cpu, a);
  // Handled apart because BoolAnswer records no status on success, and here the guest must be able
  // to tell a full success from a partial one.
  if (r.Fault == CPU_DONE && r.Status >= 0) {
    ApiSetLastStatus(cpu, std::uint32_t(r.Status));
    return ApiAnswer(cpu, 1);
  }
  return BoolAnswer(cpu, r);
}

TCpuStatus Api_GetTokenInformation(TCpuContext* cpu, std::uint64_t* a) {
  return BoolAnswer(cpu, QueryToken(cpu, a));
}

TCpuStatus Api_AllocateAndInitializeSid(TCpuContext* cpu, std::uint64_t* a) {
  return BoolAnswer(cpu, AllocateSid(cpu, a));
}

TCpuStatus Api_CheckTokenMembership(TCpuContext* cpu, std::uint64_t* a) {
  // The answer is "member" for whatever token and SID are passed; neither a[0] nor a[1] is looked
  // at.
  if (TCpuStatus f = ApiWriteGuestValue(cpu, ApiPointerArgument(cpu, a[2]), 1, 4)) return f;
  return ApiAnswer(cpu, 1);
}

// Checks its arguments and assigns nothing.
TCpuStatus Api_SetThreadToken(TCpuContext* cpu, std::uint64_t* a) {
  // SetThreadToken takes a pointer to a thread handle, and a null pointer means the calling
  // thread, hence this default.
  std::uint64_t threadHandle = EMU_CURRENT_THREAD;
  if (const std::uint64_t cell = ApiPointerArgument(cpu, a[0])) {
    if (TCpuStatus f = ApiReadPointer(cpu, cell, &threadHandle)) return ApiGuestFault(cpu, f);
  }
  TEmuThread* thread = nullptr;
  NTSTATUS st = ThreadOf(cpu, threadHandle, kThreadSetThreadToken, &thread);
  TEmuToken* token = nullptr;
  // A null token handle is valid and skips the lookup. The test of st keeps a thread error from
  // being replaced by the token's result.
  if (st == 0 && ApiHandleArgument(cpu, a[1]) != 0) st = LookupToken(cpu, a[1], kTokenImpersonate, &token);
  if (st != 0) return ApiFailWin32(cpu, std::uint32_t(st), 0);
  return ApiAnswer(cpu, 1);
}

TCpuStatus Api_LookupPrivilegeValueA(TCpuContext* cpu, std::uint64_t* a) {
  return LookupPrivilegeValue(cpu, a, EMU_STR_NARROW);
}

TCpuStatus Api_LookupPrivilegeValueW(TCpuContext* cpu, std::uint64_t* a) {
  return LookupPrivilegeValue(cpu, a, EMU_STR_WIDE_TO_NARROW);
}

TCpuStatus Api_GetUserNameA(TCpuContext* cpu, std::uint64_t* a) {
  return GetUserName(cpu, a, EMU_STR_NARROW);
}

TCpuStatus Api_GetUserNameW(TCpuContext* cpu, std::uint64_t* a) {
  // The mode changes only how the characters are stored; the count written back is 14 here as
  // well, not 28.
  return GetUserName(cpu, a, EMU_STR_WIDE_TO_NARROW);
}

TCpuStatus Api_GetCurrentHwProfileA(TCpuContext* cpu, std::uint64_t* a) {
  return GetCurrentHwProfile(cpu, a, 1);
}

TCpuStatus Api_GetCurrentHwProfileW(TCpuContext* cpu, std::uint64_t* a) {
  return GetCurrentHwProfile(cpu, a, 2);
}
