// System information, version, time and machine identity: the one fixed,
// consistent picture of the emulated workstation (Windows 5.1 build 2600
// Service Pack 2 on one processor), its clocks and calendar conversions, the
// computer name, the system process list, and a few rarely used NT services.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "api/api_dispatch.h"
#include "api/api_frame.h"
#include "api/api_handles.h"
#include "api/api_process_list.h"
#include "api/api_status.h"
#include "api/handlers/handlers_ntdll_exception.h"
#include "platform/win_constants.h"
#include "machine/memory/guest_blocks.h"
#include "machine/memory/guest_memory.h"
#include "machine/objects/handle_table.h"
#include "machine/machine.h"
#include "machine/objects/object.h"
#include "machine/memory/page_table.h"
#include "machine/processes/process.h"
#include "machine/processes/thread.h"
#include "machine/system/time_conversion.h"
#include "platform/le_bytes.h"

namespace {

// GetVersion: build 2600 in the high word, 5.1 in the low one.
constexpr std::uint32_t kVersion = 0x0A280105;
// These repeat in separate fields what kVersion packs into one value, so they change together:
// 0x0A28 is 2600, the low byte 5 is the major version and the byte above it, 1, the minor.
constexpr std::uint32_t kMajorVersion = 5;
constexpr std::uint32_t kMinorVersion = 1;
constexpr std::uint32_t kBuildNumber = 2600;
constexpr std::uint32_t kPlatformNt = 2;
constexpr char kServicePack[] = "Service Pack 2";
constexpr std::uint32_t kSuiteSingleUserTerminalServer = 0x100;
constexpr std::uint8_t kProductWorkstation = 1;

// What CsrGetProcessId answers: the preset csrss.exe.
constexpr std::uint32_t kCsrssProcessId = 20;
constexpr std::uint32_t kShutdownPrivilege = 19;

// A stack width other than 8 counts as 4, so the result can serve directly as a field width when
// records are laid out.
unsigned PointerSize(const TCpuContext* cpu) { return cpu->StackSize == 8 ? 8 : 4; }

// The processor level and revision Windows derives from CPUID leaf 1:
// the family, and the model and stepping as (model << 8) | stepping.
void ProcessorIdentity(const TCpuContext* cpu, std::uint16_t* level, std::uint16_t* revision) {
  // A context without a CPUID table of its own falls back to the built-in model, so leaf 1 can be
  // read either way.
  const TCpuModelTable* model = cpu->CpuidTable ? cpu->CpuidTable : &CpuBuiltinModel;
  const std::uint32_t eax = model->Leaves[1].Eax;
  std::uint32_t family = (eax >> 8) & 0xF;
  std::uint32_t modelNumber = (eax >> 4) & 0xF;
  if (family == 0xF) family += (eax >> 20) & 0xFF;
  // The extended model bits form the high digit of the model, and they count only for family 6 and
  // for 15 and up. With EAX 0x000106A5 the family is 6, the model 0x1A and the stepping 5, which
  // gives revision 0x1A05.
  if (family == 0x6 || family >= 0xF) modelNumber |= ((eax >> 16) & 0xF) << 4;
  *level = std::uint16_t(family);
  *revision = std::uint16_t((modelNumber << 8) | (eax & 0xF));
}

// Counts the set bits of the affinity mask: m &= m - 1 clears the lowest one on each pass, so the
// mask 1011 in binary takes three passes. An empty mask counts as one processor, in step with the
// mask of 1 that Api_GetNativeSystemInfo reports in that case.
std::uint32_t ProcessorCount(const TEmuMachine* machine) {
  std::uint32_t n = 0;
  for (std::uint64_t m = machine->AffinityMask; m; m &= m - 1) ++n;
  return n ? n : 1;
}

// The (EX) version record after its size field, at most 280 bytes (the
// UTF-16 record without its size field).
std::uint32_t VersionRecord(bool wide, std::uint8_t* r) {
  // Offsets here are 4 less than in the guest's structure, because the size field in front stays
  // as the caller wrote it.
  StoreLe(r + 0, kMajorVersion, 4);
  StoreLe(r + 4, kMinorVersion, 4);
  StoreLe(r + 8, kBuildNumber, 4);
  StoreLe(r + 12, kPlatformNt, 4);
  const unsigned unit = wide ? 2 : 1;
  // Copies the text without its terminator, so the caller must pass a zeroed buffer; GetVersionEx
  // does.
  for (unsigned i = 0; kServicePack[i]; ++i) StoreLe(r + 16 + unit * i, std::uint8_t(kServicePack[i]), unit);
  // The service pack text has a field of 128 characters, so the extended part starts at 144 in the
  // narrow record and at 272 in the wide one.
  std::uint8_t* ex = r + 16 + 128 * unit;
  StoreLe(ex + 0, 2, 2);  // service pack 2.0
  StoreLe(ex + 2, 0, 2);
  StoreLe(ex + 4, kSuiteSingleUserTerminalServer, 2);
  ex[6] = kProductWorkstation;
  ex[7] = 0;
  return 16 + 128 * unit + 8;
}

// Builds the full extended record in host memory and copies out only as much as the size field set
// by the guest asks for.
TCpuStatus GetVersionEx(TCpuContext* cpu, std::uint64_t* a, bool wide) {
  const std::uint64_t info = ApiPointerArgument(cpu, a[0]);
  std::uint32_t size = 0;
  // This form of test treats a nonzero status as a fault and so needs CPU_DONE to be zero.
  if (TCpuStatus st = ApiReadGuestU32(cpu, info, &size)) return ApiGuestFault(cpu, st);
  // The plain size is 4 for the size field, 16 for the four numbers and 128 characters of text:
  // 148 narrow, 276 wide. The extended form adds 8. A size other than these two is refused before
  // anything is written.
  const std::uint32_t plain = wide ? 276 : 148, extended = wide ? 284 : 156;
  if (size != plain && size != extended) return ApiFailWin32Error(cpu, API_ERROR_INSUFFICIENT_BUFFER);
  std::uint8_t r[280] = {};
  VersionRecord(wide, r);
  // Writing size - 4 bytes cuts the extended part off for a plain caller: 144 bytes of the narrow
  // record end exactly where that part begins.
  if (TCpuStatus st = cpu->WriteData(cpu, info + 4, size - 4, r)) return ApiGuestFault(cpu, st);
  return ApiAnswerValue(cpu, 1);
}

// The size variable counts characters and works both ways: the room on entry, the length without
// terminator on success. For a name of 7 characters, a size of 7 fails and becomes 8, while a size
// of 8 succeeds and becomes 7.
TCpuStatus GetComputerName(TCpuContext* cpu, std::uint64_t* a, bool wide) {
  const std::uint64_t buffer = ApiPointerArgument(cpu, a[0]);
  const std::uint64_t sizeAddress = ApiPointerArgument(cpu, a[1]);
  char name[EMU_COMPUTER_NAME_LIMIT + 1];
  const std::uint32_t length = EmuComputerName(ApiCallerMachine(cpu), name);
  std::uint32_t size = 0;
  if (TCpuStatus st = ApiReadGuestU32(cpu, sizeAddress, &size)) return ApiGuestFault(cpu, st);
  // Too small: the size the name needs, with its terminator, as Windows says.
  if (size < length + 1) {
    if (TCpuStatus st = ApiWriteGuestValue(cpu, sizeAddress, length + 1, 4)) return st;
    return ApiFailWin32Error(cpu, API_ERROR_BUFFER_OVERFLOW);
  }
  // The length passed includes the terminator, which the size check above has made room for.
  if (TCpuStatus st = ApiWriteNarrowString(cpu, wide ? EMU_STR_NARROW_TO_WIDE : EMU_STR_NARROW,
                                           buffer, name, length + 1))
    return st;
  if (TCpuStatus st = ApiWriteGuestValue(cpu, sizeAddress, length, 4)) return st;
  return ApiAnswerValue(cpu, 1);
}

// A fault has already been through ApiGuestFault when this returns, so callers pass the status on
// as it is. *value is set only on success.
TCpuStatus ReadFileTime(TCpuContext* cpu, std::uint64_t address, std::uint64_t* value) {
  std::uint8_t b[8];
  if (TCpuStatus st = cpu->ReadData(cpu, address, 8, b)) return ApiGuestFault(cpu, st);
  *value = LoadLe(b, 8);
  return CPU_DONE;
}

TCpuStatus WriteSystemTime(TCpuContext* cpu, std::uint64_t address, std::uint64_t fileTime) {
  SYSTEMTIME t{};
  EmuFileTimeToSystemTime(fileTime, &t);
  std::uint8_t b[16];
  // The order is that of SYSTEMTIME in memory, where the day of the week stands between month and
  // day. The eight words go out in one 16-byte write.
  const std::uint16_t fields[8] = {t.wYear, t.wMonth,  t.wDayOfWeek, t.wDay,
                                   t.wHour, t.wMinute, t.wSecond,    t.wMilliseconds};
  for (unsigned i = 0; i < 8; ++i) StoreLe(b + 2 * i, fields[i], 2);
  if (TCpuStatus st = cpu->WriteData(cpu, address, 16, b)) return ApiGuestFault(cpu, st);
  return CPU_DONE;
}

// ---- the system process list ----------------------------------------------

// Where the fields of SYSTEM_PROCESS_INFORMATION and of its thread records
// lie in each width.
struct TProcessInfoLayout {
  // The first two are record sizes. The offsets from ImageName to HandleCount count from the start
  // of a process record, those from ClientId on from the start of a thread record.
  std::uint32_t ProcessSize, ThreadSize;
  std::uint32_t ImageName, ImageBuffer, BasePriority, ProcessId, ParentId, HandleCount;
  std::uint32_t ClientId, Priority, ThreadBasePriority;
};
// The values follow the order of the fields above, so reordering the structure without these lines
// would misplace data silently. A 32-bit entry with one thread takes 184 + 64 + 512 = 760 bytes, a
// 64-bit one 256 + 80 + 512 = 848.
constexpr TProcessInfoLayout kLayout32{184, 64, 56, 60, 64, 68, 72, 76, 32, 40, 44};
constexpr TProcessInfoLayout kLayout64{256, 80, 56, 64, 72, 80, 88, 96, 40, 56, 60};
// The image name follows each entry's threads in an area of its own.
constexpr std::uint32_t kNameArea = 512;
// 255 UTF-16 units, which leaves one unit of the 512-byte area for a terminator.
constexpr std::uint32_t kNameCharacters = kNameArea / 2 - 1;

// A host buffer that refuses every write past its end.
class TBoundedWriter {
 public:
  // The writer only borrows the bytes; the buffer's creator frees them and must keep them alive as
  // long as the writer is used.
  TBoundedWriter(std::uint8_t* bytes, std::uint64_t size) : Bytes(bytes), Size(size) {}
  bool Put(std::uint64_t at, std::uint64_t value, unsigned width) {
    // Comparing the width with what is left, after at is known to be within the buffer, avoids a
    // sum that could wrap. With a size of 100, a write of 4 at 98 is refused because only 2 bytes
    // remain; the buffer stays untouched.
    if (at > Size || width > Size - at) return Ok = false;
    StoreLe(Bytes + at, value, width);
    return true;
  }
  // The same range test as in Put, but without clearing Ok.
  bool Fits(std::uint64_t at, std::uint64_t width) const { return at <= Size && width <= Size - at; }
  // Cleared by the first refused Put and not set again, so a run of writes can be checked once at
  // its end.
  bool Ok = true;

 private:
  std::uint8_t* Bytes;
  std::uint64_t Size;
};

std::uint32_t NameLength(const char* name) {
  std::uint32_t n = 0;
  while (n < kNameCharacters && name[n]) ++n;
  return n;
}

// The bytes the list takes: each entry its record, its thread records and
// its name area.
std::uint64_t ProcessListSize(TEmuMachine* machine, const TProcessInfoLayout& l) {
  // Sizes an entry by the same sum by which BuildProcessList advances. The two must change
  // together, since the builder compares its end position with this result.
  std::uint64_t size = 0;
  ApiListProcesses(machine, [&](const TApiListedProcess& e) {
    std::uint64_t threads = 0;
    ApiListThreads(machine, e, [&](const TApiListedThread&) { return ++threads, true; });
    size += l.ProcessSize + threads * l.ThreadSize + kNameArea;
    return true;
  });
  return size;
}

// Fills `size` bytes of the list for a guest buffer at `guest`; false when
// the walk would not fit (it never writes past the end).
bool BuildProcessList(TEmuMachine* machine, const TProcessInfoLayout& l, unsigned pointer,
                      std::uint64_t guest, std::uint8_t* bytes, std::uint64_t size) {
  // The buffer must come in zeroed: fields that are not written here, among them the last entry's
  // link and the name fields of a nameless process, are meant to read as zero.
  TBoundedWriter w(bytes, size);
  std::uint64_t at = 0, previous = 0;
  bool first = true;
  ApiListProcesses(machine, [&](const TApiListedProcess& e) {
    // An entry's link is the distance to the next one, known only when the next one starts, so it
    // is filled in one step late. The last entry keeps its zero, which marks the end of the list.
    if (!first) w.Put(previous, at - previous, 4);
    first = false;
    previous = at;
    std::uint32_t threads = 0;
    // Moves on by one thread record at a time; once the threads are done it points to the entry's
    // name area.
    std::uint64_t record = at + l.ProcessSize;
    ApiListThreads(machine, e, [&](const TApiListedThread& t) {
      w.Put(record + l.ClientId, t.ProcessId, pointer);
      w.Put(record + l.ClientId + pointer, t.ThreadId, pointer);
      w.Put(record + l.Priority, t.Priority, 4);
      // The listing gives one priority per thread, which serves as both the current and the base
      // priority.
      w.Put(record + l.ThreadBasePriority, t.Priority, 4);
      record += l.ThreadSize;
      ++threads;
      return w.Ok;
    });
    // The idle process has no name, as on Windows.
    const char* name = e.ProcessId == 0 ? "" : e.Name;
    const std::uint32_t length = NameLength(name);
    // The thread count is written only now because the walk over the threads is what finds it.
    w.Put(at + 4, threads, 4);
    if (length) {
      // Both lengths are in bytes, and the second includes the terminator: "System" has 6
      // characters and gives 12 and 14.
      w.Put(at + l.ImageName, 2 * length, 2);
      w.Put(at + l.ImageName + 2, 2 * length + 2, 2);
      // The pointer must hold the address the name will have in the guest, hence guest + record
      // and not a place in the host buffer.
      w.Put(at + l.ImageBuffer, guest + record, pointer);
      for (std::uint32_t i = 0; i <= length; ++i) w.Put(record + 2 * i, std::uint8_t(name[i]), 2);
    }
    w.Put(at + l.BasePriority, e.BasePriority, 4);
    w.Put(at + l.ProcessId, e.ProcessId, pointer);
    w.Put(at + l.ParentId, e.ParentProcessId, pointer);
    w.Put(at + l.HandleCount, e.HandleCount, 4);
    at = record + kNameArea;
    // Tests the entry's whole extent, because a short name leaves the rest of its area unwritten
    // and Put would not notice that the area runs past the end.
    return w.Ok && w.Fits(0, at);
  });
  // Ending short of the size also fails: the two walks over the machine then disagreed, and the
  // list would not match the length reported.
  return w.Ok && at == size;
}

// Classes 5 and 53: the list is made in host memory and written at once.
NTSTATUS QueryProcessList(TCpuContext* cpu, std::uint64_t buffer, std::uint32_t length,
                          std::uint32_t* returned) {
  TEmuMachine* machine = ApiCallerMachine(cpu);
  const TProcessInfoLayout& l = ApiIs64(cpu) ? kLayout64 : kLayout32;
  // The size is found before the length is checked, so a caller whose buffer is too small, even of
  // length 0, still learns how much it needs.
  const std::uint64_t size = ProcessListSize(machine, l);
  *returned = size > 0xFFFFFFFFu ? 0xFFFFFFFFu : std::uint32_t(size);
  // Compares with the full 64-bit size, not with the capped *returned, so a list beyond 4 GB
  // cannot pass as fitting.
  if (length < size) return STATUS_INFO_LENGTH_MISMATCH;
  // The empty parentheses zero the bytes, which BuildProcessList relies on.
  auto* bytes = new (std::nothrow) std::uint8_t[size]();
  if (!bytes) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = 0;
  // A failed build is reported like failed memory, which Api_NtQuerySystemInformation turns into
  // API_RESULT_OUT_OF_MEMORY. The guest's buffer is untouched in that case.
  if (!BuildProcessList(machine, l, PointerSize(cpu), buffer, bytes, size))
    status = STATUS_INSUFFICIENT_RESOURCES;
  else if (cpu->WriteData(cpu, buffer, size, bytes) != CPU_DONE)
    status = STATUS_ACCESS_VIOLATION;
  delete[] bytes;
  return status;
}

// ---- local descriptor table -----------------------------------------------

constexpr std::uint64_t kLdtBase = 0xF711AD60;
// Room for 8192 descriptors of 8 bytes, as many as the 13 index bits of a selector can name.
constexpr std::uint32_t kLdtSize = 0x10000;
// Also serves as the mark that a process already has its table: Api_NtSetLdtEntries sets one up
// when the LDTR holds another selector.
constexpr std::uint16_t kLdtSelector = 0x48;

// A descriptor a program may place in its LDT: a user segment of privilege
// 3, neither conforming nor expand-down, whose range (when present) stays
// below the process's highest user address.
bool LdtDescriptorValid(const TEmuProcess* process, std::uint32_t low, std::uint32_t high) {
  // Bit 12 of the high half tells user segments from system ones, bits 13 and 14 hold the
  // privilege, and bit 10 means conforming for code and expand-down for data.
  if (!(high & 0x1000) || ((high >> 13) & 3) != 3 || (high & 0x400)) return false;
  // A segment that is not present cannot be used for access, so its base and limit are not
  // checked.
  if (!(high & 0x8000)) return true;
  // The base is spread over three places: the upper half of low, then the lowest and the highest
  // byte of high.
  const std::uint64_t base = (low >> 16) | ((high & 0xFF) << 16) | (high & 0xFF000000u);
  std::uint64_t limit = (low & 0xFFFF) | (high & 0xF0000);
  // With the granularity bit the limit counts 4096-byte pages and includes the whole last one:
  // 0xFFFF becomes 0x0FFFFFFF. The end computed from it is thus the segment's last byte, not the
  // one after it.
  if (high & 0x800000) limit = limit * 4096 + 4095;
  const std::uint64_t end = base + limit;
  return end >= base && end <= 0xFFFFFFFFu && end <= process->HighestUserAddress;
}

}  // namespace

// ---------------------------------------------------------------------------
TCpuStatus Api_GetNativeSystemInfo(TCpuContext* cpu, std::uint64_t* arguments) {
  // Fills SYSTEM_INFO, whose pointer-sized fields move everything behind them, so offsets are
  // computed from p. The size is 8 + 3 * 4 + 16 = 36 bytes for 32-bit guests and 8 + 3 * 8 + 16 =
  // 48 for 64-bit ones. The API returns nothing, so no answer value is set.
  const std::uint64_t info = ApiPointerArgument(cpu, arguments[0]);
  const TEmuMachine* machine = ApiCallerMachine(cpu);
  std::uint16_t level = 0, revision = 0;
  ProcessorIdentity(cpu, &level, &revision);
  const bool is64 = ApiIs64(cpu);
  const unsigned p = PointerSize(cpu);
  std::uint8_t r[48] = {};
  StoreLe(r + 0, is64 ? 9 : 0, 2);
  StoreLe(r + 4, 4096, 4);
  StoreLe(r + 8, 0x10000, p);
  StoreLe(r + 8 + p, is64 ? 0x7FFFFFEFFFFULL : 0x7FFEFFFFULL, p);
  StoreLe(r + 8 + 2 * p, machine->AffinityMask ? machine->AffinityMask : 1, p);
  std::uint8_t* tail = r + 8 + 3 * p;
  StoreLe(tail + 0, ProcessorCount(machine), 4);
  StoreLe(tail + 4, is64 ? 8664 : 586, 4);
  StoreLe(tail + 8, 65536, 4);
  StoreLe(tail + 12, level, 2);
  StoreLe(tail + 14, revision, 2);
  const std::uint32_t size = is64 ? 48 : 36;
  if (TCpuStatus st = cpu->WriteData(cpu, info, size, r)) return ApiGuestFault(cpu, st);
  return CPU_DONE;
}

TCpuStatus Api_GetVersion(TCpuContext* cpu, std::uint64_t*) { return ApiAnswerValue(cpu, kVersion); }

TCpuStatus Api_GetVersionExA(TCpuContext* cpu, std::uint64_t* arguments) {
  return GetVersionEx(cpu, arguments, false);
}

TCpuStatus Api_GetVersionExW(TCpuContext* cpu, std::uint64_t* arguments) {
  return GetVersionEx(cpu, arguments, true);
}

TCpuStatus Api_GetTickCount(TCpuContext* cpu, std::uint64_t*) {
  return ApiAnswerValue(cpu, EmuGetTickCount(ApiCallerMachine(cpu)));
}

// The counter is the processor's time stamp itself, so both clocks advance together. A bad pointer
// makes the call fail with an error code instead of raising a guest fault.
TCpuStatus Api_QueryPerformanceCounter(TCpuContext* cpu, std::uint64_t* arguments) {
  if (ApiWriteGuestValue(cpu, ApiPointerArgument(cpu, arguments[0]), cpu->Tsc, 8) != CPU_DONE)
    return ApiFailWin32(cpu, std::uint32_t(STATUS_ACCESS_VIOLATION));
  return ApiAnswerValue(cpu, 1);
}

TCpuStatus Api_GetSystemTimeAsFileTime(TCpuContext* cpu, std::uint64_t* arguments) {
  return ApiWriteGuestValue(cpu, ApiPointerArgument(cpu, arguments[0]),
                            EmuGetSystemTime(ApiCallerMachine(cpu)), 8);
}

// Local time is the system time unchanged. Api_FileTimeToLocalFileTime likewise copies its value
// without a bias, and the two must stay in agreement.
TCpuStatus Api_GetLocalTime(TCpuContext* cpu, std::uint64_t* arguments) {
  return WriteSystemTime(cpu, ApiPointerArgument(cpu, arguments[0]),
                         EmuGetSystemTime(ApiCallerMachine(cpu)));
}

TCpuStatus Api_FileTimeToLocalFileTime(TCpuContext* cpu, std::uint64_t* arguments) {
  std::uint64_t value = 0;
  if (TCpuStatus st = ReadFileTime(cpu, ApiPointerArgument(cpu, arguments[0]), &value)) return st;
  if (TCpuStatus st = ApiWriteGuestValue(cpu, ApiPointerArgument(cpu, arguments[1]), value, 8))
    return st;
  return ApiAnswerValue(cpu, 1);
}

TCpuStatus Api_SystemTimeToFileTime(TCpuContext* cpu, std::uint64_t* arguments) {
  // The whole input is read before the result is written, so overlapping input and output do no
  // harm. A date that cannot be converted fails without touching the output.
  std::uint8_t b[16];
  if (TCpuStatus st = cpu->ReadData(cpu, ApiPointerArgument(cpu, arguments[0]), 16, b))
    return ApiGuestFault(cpu, st);
  SYSTEMTIME t{};
  t.wYear = LoadLe16(b + 0);
  t.wMonth = LoadLe16(b + 2);
  t.wDayOfWeek = LoadLe16(b + 4);
  t.wDay = LoadLe16(b + 6);
  t.wHour = LoadLe16(b + 8);
  t.wMinute = LoadLe16(b + 10);
  t.wSecond = LoadLe16(b + 12);
  t.wMilliseconds = LoadLe16(b + 14);
  std::uint64_t fileTime = 0;
  if (!EmuSystemTimeToFileTime(&t, &fileTime))
    return ApiFailWin32(cpu, std::uint32_t(STATUS_INVALID_PARAMETER));
  if (TCpuStatus st = ApiWriteGuestValue(cpu, ApiPointerArgument(cpu, arguments[1]), fileTime, 8))
    return st;
  return ApiAnswerValue(cpu, 1);
}

TCpuStatus Api_FileTimeToSystemTime(TCpuContext* cpu, std::uint64_t* arguments) {
  std::uint64_t value = 0;
  if (TCpuStatus st = ReadFileTime(cpu, ApiPointerArgument(cpu, arguments[0]), &value)) return st;
  if (TCpuStatus st = WriteSystemTime(cpu, ApiPointerArgument(cpu, arguments[1]), value)) return st;
  return ApiAnswerValue(cpu, 1);
}

TCpuStatus Api_FileTimeToDosDateTime(TCpuContext* cpu, std::uint64_t* arguments) {
  std::uint64_t value = 0;
  if (TCpuStatus st = ReadFileTime(cpu, ApiPointerArgument(cpu, arguments[0]), &value)) return st;
  // Rounded up to the next even second (DOS times count two seconds).
  constexpr std::uint64_t kRound = 19999999;
  SYSTEMTIME t{};
  // Adding one unit less than two seconds and halving the seconds later rounds up: 12:00:01
  // becomes 12:00:02.9999999 and is stored as 2 seconds, while an exact 12:00:02 stays as it is. A
  // value too large for the addition leaves t zeroed, and its year 0 then fails the range check.
  if (value <= ~0ULL - kRound) EmuFileTimeToSystemTime(value + kRound, &t);
  // The DOS year has 7 bits counted from 1980, so 2107 is the last one that fits.
  if (t.wYear < 1980 || t.wYear > 2107) return ApiFailWin32(cpu, std::uint32_t(STATUS_INVALID_PARAMETER));
  // Year, month and day take 7, 4 and 5 bits: 4 August 2004 is (24 << 9) | (8 << 5) | 4 = 0x3104.
  const std::uint32_t date = ((t.wYear - 1980u) << 9) | (std::uint32_t(t.wMonth) << 5) | t.wDay;
  // Hours, minutes and half seconds take 5, 6 and 5 bits: 12:30:10 is (12 << 11) | (30 << 5) | 5 =
  // 0x63C5.
  const std::uint32_t time = (std::uint32_t(t.wHour) << 11) | (std::uint32_t(t.wMinute) << 5) | (t.wSecond / 2u);
  if (TCpuStatus st = ApiWriteGuestValue(cpu, ApiPointerArgument(cpu, arguments[1]), date, 2)) return st;
  if (TCpuStatus st = ApiWriteGuestValue(cpu, ApiPointerArgument(cpu, arguments[2]), time, 2)) return st;
  return ApiAnswerValue(cpu, 1);
}

TCpuStatus Api_GetComputerNameA(TCpuContext* cpu, std::uint64_t* arguments) {
  return GetComputerName(cpu, arguments, false);
}

TCpuStatus Api_GetComputerNameW(TCpuContext* cpu, std::uint64_t* arguments) {
  return GetComputerName(cpu, arguments, true);
}

TCpuStatus Api_RtlGetCurrentPeb(TCpuContext* cpu, std::uint64_t*) {
  TEmuThread* thread = ApiCallerThread(cpu);
  // Without a thread or TEB the process's own record of the PEB address is used. Otherwise the
  // pointer is read from the TEB in guest memory, so a program that has changed it there gets its
  // own value back.
  if (!thread || !thread->TebAddress) return ApiAnswerValue(cpu, ApiCallerProcess(cpu)->PebAddress);
  std::uint64_t peb = 0;
  if (TCpuStatus st = ApiReadPointer(cpu, thread->TebAddress + (ApiIs64(cpu) ? 0x60 : 0x30), &peb))
    return ApiGuestFault(cpu, st);
  return ApiAnswerValue(cpu, peb);
}

TCpuStatus Api_RtlGetNtGlobalFlags(TCpuContext* cpu, std::uint64_t*) {
  // Read from the PEB in guest memory on each call, so changes the program makes to the field show
  // up here.
  std::uint32_t flags = 0;
  const std::uint64_t peb = ApiCallerProcess(cpu)->PebAddress;
  if (TCpuStatus st = ApiReadGuestU32(cpu, peb + (ApiIs64(cpu) ? 0xBC : 0x68), &flags))
    return ApiGuestFault(cpu, st);
  return ApiAnswerValue(cpu, flags);
}

TCpuStatus Api_CsrGetProcessId(TCpuContext* cpu, std::uint64_t*) {
  return ApiAnswerValue(cpu, kCsrssProcessId);
}

TCpuStatus Api_NtShutdownSystem(TCpuContext* cpu, std::uint64_t*) {
  // The privilege must be enabled, not merely held (a program adjusts its
  // token first, as on Windows).
  if (!EmuHasPrivilege(cpu, kShutdownPrivilege, EMU_PRIV_ENABLED))
    return ApiAnswerStatus(cpu, std::uint32_t(STATUS_PRIVILEGE_NOT_HELD));
  // A shutdown is carried out as the end of the calling process, with exit status 0xFFFFFFFF; the
  // array takes the place of the guest's arguments to NtTerminateProcess.
  std::uint64_t terminate[2] = {EMU_CURRENT_PROCESS, 0xFFFFFFFFu};
  return Api_NtTerminateProcess(cpu, terminate);
}

// Class numbers above 71 are refused. Those up to 71 without a branch below succeed with a
// returned length of 0 and leave the buffer alone.
TCpuStatus Api_NtQuerySystemInformation(TCpuContext* cpu, std::uint64_t* arguments) {
  const auto infoClass = std::uint32_t(arguments[0]);
  const std::uint64_t buffer = ApiPointerArgument(cpu, arguments[1]);
  const auto length = std::uint32_t(arguments[2]);
  const std::uint64_t returnedAddress = ApiPointerArgument(cpu, arguments[3]);
  if (infoClass > 71) return ApiAnswerStatus(cpu, std::uint32_t(STATUS_INVALID_INFO_CLASS));
  NTSTATUS status = 0;
  std::uint32_t returned = 0;
  if (infoClass == 11) {
    // Loaded kernel modules: none.
    returned = 4;
    // The needed length is set before this check, so it is reported even when the buffer is too
    // short. The answer itself is just a module count of zero.
    if (length < 4)
      status = STATUS_INFO_LENGTH_MISMATCH;
    else if (ApiWriteGuestValue(cpu, buffer, 0, 4) != CPU_DONE)
      status = STATUS_ACCESS_VIOLATION;
  } else if (infoClass == 5 || infoClass == 53) {
    status = QueryProcessList(cpu, buffer, length, &returned);
    if (status == STATUS_INSUFFICIENT_RESOURCES) {
      // The guest's status is set first, then the separate result tells the dispatcher's side that
      // host memory ran out; the returned length is not written on this path.
      ApiAnswerStatus(cpu, std::uint32_t(status));
      return API_RESULT_OUT_OF_MEMORY;
    }
  }
  // Written after a length mismatch too, since callers use it to size their next buffer. A fault
  // here replaces the earlier status.
  if (returnedAddress && ApiWriteGuestValue(cpu, returnedAddress, returned, 4) != CPU_DONE)
    status = STATUS_ACCESS_VIOLATION;
  return ApiAnswerStatus(cpu, std::uint32_t(status));
}

TCpuStatus Api_NtSetLdtEntries(TCpuContext* cpu, std::uint64_t* arguments) {
  TEmuProcess* process = ApiCallerProcess(cpu);
  // Only a native 32-bit process has an LDT to set here; 64-bit processes and 32-bit ones under
  // WOW64 are refused.
  if (ApiIs64(cpu) || process->Is64Bit || process->Wow64)
    return ApiAnswerStatus(cpu, std::uint32_t(STATUS_NOT_IMPLEMENTED));
  struct TEntry {
    std::uint32_t Selector, Low, High;
  };
  const TEntry entries[2] = {
      {std::uint32_t(arguments[0]) & 0xFFFF, std::uint32_t(arguments[1]), std::uint32_t(arguments[2])},
      {std::uint32_t(arguments[3]) & 0xFFFF, std::uint32_t(arguments[4]), std::uint32_t(arguments[5])}};
  // Both entries are checked before anything changes, so a bad second one does not leave the first
  // installed. Selector 0 marks an unused entry; others need bit 2, which says that the selector
  // refers to the LDT.
  for (const TEntry& e : entries)
    if (e.Selector && (!(e.Selector & 4) || !LdtDescriptorValid(process, e.Low, e.High)))
      return ApiAnswerStatus(cpu, std::uint32_t(STATUS_INVALID_LDT_DESCRIPTOR));
  if (!entries[0].Selector && !entries[1].Selector) return ApiAnswerStatus(cpu, 0);
  if (process->CpuTemplate.Ldtr.Selector != kLdtSelector) {
    // The process's table: system pages the descriptor loads read.
    const std::uint64_t first = kLdtBase & ~EMU_PAGE_MASK;
    // The base is not page aligned, so the 64 KB table touches one page more than its size
    // suggests: 0xF711A to 0xF712A, which is 17 pages.
    const std::uint64_t pages = ((kLdtBase + kLdtSize - 1) >> 12) - (first >> 12) + 1;
    if (EmuEnsurePageTables(&process->PageTable, first, pages) != 0)
      return ApiAnswerStatus(cpu, std::uint32_t(STATUS_INSUFFICIENT_RESOURCES));
    EmuSetPageFlags(&process->PageTable, first, pages, EMU_PAGE_PROTECTION,
                    EMU_PAGE_COMMITTED | EMU_PAGE_LOADER_MARK);
    const TCpuSegment ldtr{kLdtBase, kLdtSize - 1, 0x82, 0, kLdtSelector};
    // The new LDTR must reach the process template, which the test above consults on later calls,
    // the stored context of each existing thread, and the context running now. Missing one would
    // leave code there loading selectors from no table or an old one.
    process->CpuTemplate.Ldtr = ldtr;
    // The list is circular with its head in the process, so the walk ends on coming back to the
    // head. The links lie inside the thread, and subtracting their offset gives the thread itself.
    for (TEmuListEntry* l = process->Threads.Next; l != &process->Threads; l = l->Next)
      reinterpret_cast<TEmuThread*>(reinterpret_cast<char*>(l) - offsetof(TEmuThread, ProcessLinks))
          ->Cpu.Ldtr = ldtr;
    cpu->Ldtr = ldtr;
  }
  for (const TEntry& e : entries) {
    if (!e.Selector) continue;
    std::uint8_t d[8];
    StoreLe(d, e.Low, 4);
    StoreLe(d + 4, e.High, 4);
    // Clearing the low three bits turns a selector into a byte offset: 0x0F becomes 8, the second
    // descriptor. The highest offset is 0xFFF8, so the 8 bytes stay within the table.
    if (EmuWriteProcessBlock(process, kLdtBase + (e.Selector & ~7u), d, 8, true) != 0)
      return ApiAnswerStatus(cpu, std::uint32_t(STATUS_INSUFFICIENT_RESOURCES));
  }
  return ApiAnswerStatus(cpu, 0);
}

TCpuStatus Api_NtCreateJobSet(TCpuContext* cpu, std::uint64_t* arguments) {
  const auto count = std::uint32_t(arguments[0]);
  const auto flags = std::uint32_t(arguments[2]);
  // The job records (12 bytes in 32-bit guests, 16 in 64-bit ones) must fit
  // the address space: only 32-bit guests meet a limit below 2^32.
  const std::uint64_t limit = ApiIs64(cpu) ? 0x0FFFFFFFFFFFFFFFULL : 357913941ULL;
  // 357913941 records of 12 bytes take 0xFFFFFFFC bytes, the most that stays below 2^32. A set
  // needs at least two jobs. Only the count and flags are checked; the array is not read.
  if (flags != 0 || count <= 1 || count > limit)
    return ApiAnswerStatus(cpu, std::uint32_t(STATUS_INVALID_PARAMETER));
  return ApiAnswerStatus(cpu, 0);
}

namespace {

// Sets or clears the flag on the object, not on the handle, so it holds for all handles to that
// object. Repeating a call changes nothing.
TCpuStatus SetPermanent(TCpuContext* cpu, std::uint64_t* arguments, bool permanent) {
  const std::uint64_t handle = ApiHandleArgument(cpu, arguments[0]);
  TEmuObjectHeader* object = nullptr;
  // The pseudo handles of the current process and thread have no table entry, so they are resolved
  // before the lookup. A caller without a thread leaves object null and gets the invalid handle
  // status.
  if (handle == ~0ULL) {
    object = ApiCallerProcess(cpu)->Object;
  } else if (handle == ~1ULL) {
    object = ApiCallerThread(cpu) ? ApiCallerThread(cpu)->Object : nullptr;
  } else if (TEmuHandleEntry* entry = EmuGetHandleEntry(ApiCallerProcess(cpu), TEmuHandle(handle))) {
    object = entry->Object;
  }
  if (!object) return ApiAnswerStatus(cpu, std::uint32_t(STATUS_INVALID_HANDLE));
  if (permanent)
    object->Flags |= EMU_OBJ_PERMANENT;
  else
    object->Flags &= ~EMU_OBJ_PERMANENT;
  return ApiAnswerStatus(cpu, 0);
}

}  // namespace

TCpuStatus Api_NtMakePermanentObject(TCpuContext* cpu, std::uint64_t* arguments) {
  return SetPermanent(cpu, arguments, true);
}

TCpuStatus Api_NtMakeTemporaryObject(TCpuContext* cpu, std::uint64_t* arguments) {
  return SetPermanent(cpu, arguments, false);
}

TCpuStatus Api_NtAcceptConnectPort(TCpuContext* cpu, std::uint64_t* arguments) {
  // No port is made: the caller's handle variable is set to zero in its pointer width, and the
  // call succeeds if that write does.
  if (ApiWriteGuestValue(cpu, ApiPointerArgument(cpu, arguments[0]), 0, PointerSize(cpu)) != CPU_DONE)
    return ApiAnswerStatus(cpu, std::uint32_t(STATUS_ACCESS_VIOLATION));
  return ApiAnswerStatus(cpu, 0);
}

TCpuStatus Api_NtRaiseHardError(TCpuContext* cpu, std::uint64_t* arguments) {
  const auto count = std::uint32_t(arguments[1]);
  const std::uint64_t parameters = ApiPointerArgument(cpu, arguments[3]);
  const auto options = std::uint32_t(arguments[4]);
  const std::uint64_t response = ApiPointerArgument(cpu, arguments[5]);
  // The limit of 5 also keeps the read below within its buffer of five 8-byte values.
  if (count > 5 || (parameters && count == 0))
    return ApiAnswerStatus(cpu, std::uint32_t(STATUS_INVALID_PARAMETER_2));
  if (options > 8) return ApiAnswerStatus(cpu, std::uint32_t(STATUS_INVALID_PARAMETER_4));
  std::uint8_t b[5 * 8];
  // The parameters are read only to fail on a bad pointer; their values are not used. With a count
  // of 0 the read is skipped.
  if (count && cpu->ReadData(cpu, parameters, count * PointerSize(cpu), b) != CPU_DONE)
    return ApiAnswerStatus(cpu, std::uint32_t(STATUS_ACCESS_VIOLATION));
  // Nobody is there to answer: "cancel".
  if (ApiWriteGuestValue(cpu, response, 3, 4) != CPU_DONE)
    return ApiAnswerStatus(cpu, std::uint32_t(STATUS_ACCESS_VIOLATION));
  return ApiAnswerStatus(cpu, 0);
}
