// The registry calls over the machine's in-memory registry: the native key
// and value calls with their information records, and the Win32 calls with
// their A and W forms, each pair over one core that takes the string mode.
#include "api/handlers/handlers_registry.h"

#include <algorithm>
#include <vector>

#include "api/api_frame.h"
#include "api/api_handles.h"
#include "api/api_status.h"
#include "api/api_trace_codes.h"
#include "api/handlers/handlers_sync.h"
#include "machine/run/api_trace.h"
#include "machine/memory/guest_memory.h"
#include "machine/machine.h"
#include "machine/objects/object.h"
#include "machine/memory/page_table.h"
#include "machine/processes/process.h"
#include "machine/system/registry.h"
#include "platform/le_bytes.h"

namespace {

// Answers the guest's registry calls from the machine's registry, which keeps names and text as
// 8-bit characters, so UTF-16 input is narrowed on the way in and text answers are widened on the
// way out. A call typically reads its names, hands them to an Emu registry function and shapes the
// result for the guest. Two kinds of result travel side by side: TCpuStatus says whether the
// emulated step itself went through, NTSTATUS what the guest is told. The native calls share
// NtCreateOrOpenKey and the record writers, the Win32 calls share cores that mostly end in
// ApiRegAnswer.
constexpr std::uint8_t kModeA = EMU_STR_NARROW;
constexpr std::uint8_t kModeW = EMU_STR_WIDE_TO_NARROW;

// Limits of the native calls, in characters and bytes.
constexpr std::uint32_t kNativeClassLimit = 256;
// Compared with the size of the narrowed name, so it counts characters and not the bytes of the
// guest's UTF-16 string.
constexpr std::uint32_t kNativeValueNameLimit = 8192;


// Tests for exactly the one mode the W forms pass. A core handed another wide mode would be
// treated as the A form.
bool IsWide(std::uint8_t mode) { return mode == kModeW; }

// These types are stored as one byte per character and doubled for UTF-16 readers. Data of the
// other types is raw bytes, which must pass through unchanged in both directions, so every size
// calculation and copy for a UTF-16 caller depends on this test.
bool IsStringType(std::uint32_t type) {
  return type == EMU_REG_SZ || type == EMU_REG_EXPAND_SZ || type == EMU_REG_MULTI_SZ;
}

TEmuProcess* Caller(TCpuContext* cpu) { return ApiCallerProcess(cpu); }

// A key argument of the Win32 calls: 32-bit guests' values sign-extended,
// so 0x80000002 is HKEY_LOCAL_MACHINE in both bitnesses.
std::uint64_t KeyArgument(const TCpuContext* cpu, std::uint64_t value) {
  return ApiHandleArgument(cpu, value);
}

// ---- The API trace.
bool Tracing(TCpuContext* cpu) {
  // The machine pointer is tested first, so a context without a machine simply counts as not
  // traced.
  const TEmuMachine* machine = ApiCallerMachine(cpu);
  return machine && (machine->TraceFlags & EMU_TRACE_API);
}
void TraceValue(TCpuContext* cpu, std::uint64_t value) {
  // Only the low 16 bits are recorded: the root key 0xFFFFFFFF80000002 appears in the trace as
  // 0x0002, and a handle above 0xFFFF loses its upper part.
  if (Tracing(cpu)) EmuTraceApiValue(cpu, std::uint16_t(value));
}
void TraceBytes(TCpuContext* cpu, const void* data, std::size_t size) {
  // An empty vector may return a null data pointer. The static byte stands in for it, so the trace
  // function receives a valid address together with the size 0.
  static const std::uint8_t kNothing = 0;
  if (Tracing(cpu)) EmuTraceApiBuffer(cpu, data ? data : &kNothing, size);
}

// ---- Narrowing and widening.

// `units` UTF-16 units (little-endian bytes) as 8-bit text; false when one
// does not fit 8 bits.
bool NarrowUnits(const std::uint8_t* bytes, std::size_t units, char* out) {
  // Stops at the first unit with a non-zero high byte, leaving the rest of `out` as it was. After
  // false the text is therefore only partly filled and must not be used as a name.
  for (std::size_t i = 0; i < units; ++i) {
    if (bytes[2 * i + 1] != 0) return false;
    out[i] = char(bytes[2 * i]);
  }
  return true;
}

// Data of a string type from a UTF-16 writer as the registry keeps it: one
// byte per unit (an odd last byte is dropped). The text itself, up to its
// terminator (for REG_MULTI_SZ up to the empty string that ends the list),
// must fit 8 bits; units after it are no text and keep their low byte.
bool NarrowStringData(std::uint32_t type, const std::uint8_t* data, std::uint32_t size,
                      std::vector<std::uint8_t>* out) {
  // Integer division drops an odd last byte: 7 bytes give 3 units and so 3 stored bytes.
  const std::uint32_t units = size / 2;
  out->resize(units);
  bool inText = true;
  bool previousZero = false;
  for (std::uint32_t i = 0; i < units; ++i) {
    const std::uint8_t lo = data[2 * i], hi = data[2 * i + 1];
    // The check applies only while the scan is inside the text. A buffer written with leftover
    // units behind its terminator is still accepted, and those units lose their high byte.
    if (inText && hi != 0) return false;
    (*out)[i] = lo;
    const bool zero = lo == 0 && hi == 0;
    // REG_SZ and REG_EXPAND_SZ text ends at the first zero unit. A REG_MULTI_SZ list ends at a
    // zero that follows another zero, or at a zero in first place, which is an empty list. For the
    // units a,0,b,0,0 the zero at index 1 only closes the first string and the one at index 4 ends
    // the list.
    if (zero && (type != EMU_REG_MULTI_SZ || i == 0 || previousZero)) inText = false;
    previousZero = zero;
  }
  return true;
}

// Writes `length` bytes of 8-bit text, widened for a UTF-16 reader, and a
// terminating character when asked.
TCpuStatus WriteText(TCpuContext* cpu, std::uint64_t address, const std::uint8_t* text,
                     std::uint32_t length, bool wide, bool terminate) {
  // Added in 64 bits, so the terminator cannot wrap a length of 0xFFFFFFFF round to 0.
  const std::uint64_t total = std::uint64_t(length) + (terminate ? 1 : 0);
  if (!wide) {
    // An empty text makes no write of length 0. With `terminate` set only the zero byte goes out,
    // at `address` itself.
    if (length) {
      const TCpuStatus st = cpu->WriteData(cpu, address, length, text);
      if (st != CPU_DONE) return st;
    }
    if (!terminate) return CPU_DONE;
    const std::uint8_t zero = 0;
    return cpu->WriteData(cpu, address + length, 1, &zero);
  }
  std::uint8_t chunk[512];
  // The widened text goes out in pieces of at most 256 units, so no buffer of the full size is
  // needed. 300 characters with a terminator are 301 units: 256 at `address`, then 45 at `address`
  // + 512. If a later piece faults, the earlier ones stay written.
  for (std::uint64_t done = 0; done < total;) {
    const std::uint64_t n = std::min<std::uint64_t>(total - done, sizeof chunk / 2);
    for (std::uint64_t i = 0; i < n; ++i) {
      // The one position past the text is the terminator. It is counted in `total` only when asked
      // for, so the index never reads beyond `length` bytes of `text`.
      chunk[2 * i] = done + i < length ? text[done + i] : 0;
      chunk[2 * i + 1] = 0;
    }
    const TCpuStatus st = cpu->WriteData(cpu, address + 2 * done, 2 * n, chunk);
    if (st != CPU_DONE) return st;
    done += n;
  }
  return CPU_DONE;
}

const std::uint8_t* Bytes(const char* text) { return reinterpret_cast<const std::uint8_t*>(text); }

// ---- Native names.

// A counted guest string (UNICODE_STRING) narrowed to 8 bits. *unmappable
// when a character does not fit; the capture's status otherwise.
NTSTATUS CaptureName(TCpuContext* cpu, std::uint64_t address, std::string* name, bool* unmappable) {
  name->clear();
  *unmappable = false;
  // Zeroed first because the capture is freed on the failure path as well as on success.
  TEmuStringCapture capture{};
  const NTSTATUS st = EmuCaptureGuestCountedString(cpu, address, &capture);
  // capture.Length is in bytes: 8 bytes become 4 characters. A string of length 0 leaves the name
  // empty and still counts as success.
  if (st == 0 && capture.Length) {
    name->resize(capture.Length / 2u);
    *unmappable = !NarrowUnits(reinterpret_cast<const std::uint8_t*>(capture.Buffer),
                               capture.Length / 2u, name->data());
  }
  EmuFreeStringCapture(&capture);
  return st;
}

// The root directory and the object name of a native key create or open.
NTSTATUS ReadKeyAttributes(TCpuContext* cpu, std::uint64_t attributes, std::uint64_t* root,
                           std::string* name, bool* unmappable) {
  // The record is the guest's OBJECT_ATTRIBUTES, whose layout follows its bitness: 48 bytes with
  // the root at offset 8 and the name pointer at 16 for 64-bit guests, 24 bytes with 4 and 8 for
  // 32-bit ones. The other fields are read but not used.
  attributes = ApiPointerArgument(cpu, attributes);
  const bool is64 = ApiIs64(cpu);
  std::uint8_t record[48] = {};
  const TCpuStatus st = cpu->ReadData(cpu, attributes, is64 ? 48 : 24, record);
  if (st != CPU_DONE) {
    // The processor's own status is kept in LastStatus while the guest sees an ordinary access
    // violation as the answer of its call. The native calls report unreadable memory this way
    // instead of raising a guest fault.
    cpu->LastStatus = st;
    return STATUS_ACCESS_VIOLATION;
  }
  *root = is64 ? LoadLe(record + 8, 8) : LoadLe(record + 4, 4);
  const std::uint64_t objectName = is64 ? LoadLe(record + 16, 8) : LoadLe(record + 8, 4);
  name->clear();
  *unmappable = false;
  // A null name pointer is no error here: the caller gets an empty name and the root alone, and
  // the registry function decides what that means.
  if (!objectName) return 0;
  return CaptureName(cpu, objectName, name, unmappable);
}

// A value name of the native calls: the capture's failure, a name over the
// limit, or (for a lookup) a name the registry cannot hold.
NTSTATUS ReadNativeValueName(TCpuContext* cpu, std::uint64_t address, bool store, std::string* name) {
  bool unmappable = false;
  // The checks run in a fixed order that decides which error the guest sees: a failed capture,
  // then the length, then the characters. A name that is both too long and unmappable is thus
  // reported as too long.
  NTSTATUS st = CaptureName(cpu, ApiPointerArgument(cpu, address), name, &unmappable);
  if (st != 0) return st;
  if (name->size() > kNativeValueNameLimit) return STATUS_BUFFER_OVERFLOW;
  // The registry holds only 8-bit names, so looking up a name with a wider character can find
  // nothing and is answered as not found. When storing, the guest has to learn that the name
  // itself was refused.
  if (unmappable) return store ? STATUS_UNMAPPABLE_CHARACTER : STATUS_OBJECT_NAME_NOT_FOUND;
  return 0;
}

// The common road of NtCreateKey and NtOpenKey: the handle variable must
// be writable, the attributes readable; `make`(root, name, unmappable,
// handle) does the rest; a handle made is written, or closed again when
// the page changed under the call.
template <typename TMake>
TCpuStatus NtCreateOrOpenKey(TCpuContext* cpu, const std::uint64_t* a, TMake make) {
  // The handle variable is probed before the key is made. Without that, a create with a bad
  // pointer would leave a new key behind although the call failed.
  const std::uint64_t handleAddress = ApiPointerArgument(cpu, a[0]);
  if (cpu->StackSize &&
      EmuProbeGuestRange(Caller(cpu), handleAddress, cpu->StackSize, EMU_PAGE_WRITE) < 0)
    return ApiAnswerStatus(cpu, STATUS_ACCESS_VIOLATION);
  std::uint64_t root = 0;
  std::string name;
  bool unmappable = false;
  NTSTATUS status = ReadKeyAttributes(cpu, a[2], &root, &name, &unmappable);
  if (status != 0) return ApiAnswerStatus(cpu, status);
  TEmuHandle handle = 0;
  status = make(root, name, unmappable, &handle);
  // The probe cannot promise that this later write succeeds, so its result counts too. On failure
  // the handle is closed here, since the guest never learned its value and could not close it.
  if (status >= 0 && ApiWritePointer(cpu, handleAddress, handle) != CPU_DONE) {
    EmuCloseHandle(Caller(cpu), handle);
    return ApiAnswerStatus(cpu, STATUS_ACCESS_VIOLATION);
  }
  return ApiAnswerStatus(cpu, status);
}

// ---- Native information records, built whole before anything is written.

void PutWidened(std::uint8_t* out, const void* text, std::uint32_t length) {
  // `out` must have room for 2 * `length` bytes. A `length` of 0 touches neither pointer, so an
  // absent text may come with a null one.
  const auto* in = static_cast<const std::uint8_t*>(text);
  for (std::uint32_t i = 0; i < length; ++i) {
    out[2 * i] = in[i];
    out[2 * i + 1] = 0;
  }
}

// Writes the record's size to ResultLength, then the record when it fits.
NTSTATUS WriteRecord(TCpuContext* cpu, const std::vector<std::uint8_t>& record,
                     std::uint64_t buffer, std::uint64_t length, std::uint64_t resultLength) {
  // The size goes out before the fit is tested, so a guest can call with a short buffer, read
  // ResultLength and call again with enough room.
  TCpuStatus st = ApiWriteGuestValue(cpu, ApiPointerArgument(cpu, resultLength), record.size(), 4);
  if (st != CPU_DONE) {
    cpu->LastStatus = st;
    return STATUS_ACCESS_VIOLATION;
  }
  // No partial record is written. For a key name of 3 characters the basic record has 16 + 6 = 22
  // bytes: a buffer of 22 receives it, one of 21 receives nothing while ResultLength still says
  // 22.
  if (std::uint32_t(length) < record.size()) return STATUS_BUFFER_OVERFLOW;
  st = cpu->WriteData(cpu, ApiPointerArgument(cpu, buffer), record.size(), record.data());
  if (st != CPU_DONE) {
    cpu->LastStatus = st;
    return STATUS_ACCESS_VIOLATION;
  }
  return 0;
}

// KeyBasicInformation (0), KeyNodeInformation (1), KeyFullInformation (2).
NTSTATUS WriteKeyInformation(TCpuContext* cpu, const TEmuRegKeyInfo& info, std::uint32_t infoClass,
                             std::uint64_t buffer, std::uint64_t length, std::uint64_t resultLength) {
  // The registry counts characters and the records count bytes of UTF-16, hence the factor of 2
  // here and on the longest-name fields below.
  const std::uint32_t name = 2 * info.NameLength, cls = 2 * info.ClassLength;
  std::vector<std::uint8_t> r;
  switch (infoClass) {
    case 0:
      r.assign(16 + std::size_t(name), 0);
      StoreLe(&r[0], info.LastWriteTime, 8);
      StoreLe(&r[8], info.TitleIndex, 4);
      StoreLe(&r[12], name, 4);
      PutWidened(&r[16], info.Name, info.NameLength);
      break;
    case 1:
      r.assign(24 + std::size_t(name) + cls, 0);
      StoreLe(&r[0], info.LastWriteTime, 8);
      StoreLe(&r[8], info.TitleIndex, 4);
      // The class lies directly behind the name, so its offset depends on the name's length: a
      // name of 5 characters takes 10 bytes and puts the class at 34.
      StoreLe(&r[12], 24 + name, 4);
      StoreLe(&r[16], cls, 4);
      StoreLe(&r[20], name, 4);
      PutWidened(&r[24], info.Name, info.NameLength);
      PutWidened(&r[24 + std::size_t(name)], info.Class, info.ClassLength);
      break;
    case 2:
      r.assign(44 + std::size_t(cls), 0);
      StoreLe(&r[0], info.LastWriteTime, 8);
      StoreLe(&r[8], info.TitleIndex, 4);
      StoreLe(&r[12], 44, 4);
      StoreLe(&r[16], cls, 4);
      StoreLe(&r[20], info.SubkeyCount, 4);
      StoreLe(&r[24], 2 * info.LongestSubkeyName, 4);
      StoreLe(&r[28], 2 * info.LongestSubkeyClass, 4);
      StoreLe(&r[32], info.ValueCount, 4);
      StoreLe(&r[36], 2 * info.LongestValueName, 4);
      // Doubled whatever the type of the longest value, because text doubles when it is read in
      // UTF-16. For binary data this is more than needed, so it serves as an upper bound for a
      // buffer.
      StoreLe(&r[40], 2 * std::uint64_t(info.LongestValueData), 4);
      PutWidened(&r[44], info.Class, info.ClassLength);
      break;
    default:
      return STATUS_INVALID_INFO_CLASS;
  }
  return WriteRecord(cpu, r, buffer, length, resultLength);
}

// KeyValueBasicInformation (0), KeyValueFullInformation (1),
// KeyValuePartialInformation (2); string data widened.
NTSTATUS WriteValueInformation(TCpuContext* cpu, const TEmuRegValueInfo& info,
                               std::uint32_t infoClass, std::uint64_t buffer, std::uint64_t length,
                               std::uint64_t resultLength) {
  const bool text = IsStringType(info.Type);
  const std::size_t name = 2 * std::size_t(info.NameLength);
  // The size reported is the size after widening: "abc" stored with its terminator has 4 bytes and
  // is announced as 8, while 4 bytes of a binary value stay 4.
  const std::size_t data = text ? 2 * std::size_t(info.DataLength) : info.DataLength;
  auto putData = [&](std::uint8_t* out) {
    if (text)
      PutWidened(out, info.Data, info.DataLength);
    else if (info.DataLength)
      std::copy(info.Data, info.Data + info.DataLength, out);
  };
  std::vector<std::uint8_t> r;
  switch (infoClass) {
    case 0:
      r.assign(12 + name, 0);
      StoreLe(&r[0], info.TitleIndex, 4);
      StoreLe(&r[4], info.Type, 4);
      StoreLe(&r[8], name, 4);
      PutWidened(&r[12], info.Name, info.NameLength);
      break;
    case 1: {
      const std::size_t align = ApiIs64(cpu) ? 8 : 4;
      // Rounds the end of the name up to the guest's pointer size, so the data starts aligned. A
      // name of 3 characters ends at 20 + 6 = 26, which gives offset 32 for a 64-bit guest and 28
      // for a 32-bit one. The gap stays zero from the assign above.
      const std::size_t offset = (20 + name + align - 1) & ~(align - 1);
      r.assign(offset + data, 0);
      StoreLe(&r[0], info.TitleIndex, 4);
      StoreLe(&r[4], info.Type, 4);
      StoreLe(&r[8], offset, 4);
      StoreLe(&r[12], data, 4);
      StoreLe(&r[16], name, 4);
      PutWidened(&r[20], info.Name, info.NameLength);
      putData(r.data() + offset);
      break;
    }
    case 2:
      r.assign(12 + data, 0);
      StoreLe(&r[0], info.TitleIndex, 4);
      StoreLe(&r[4], info.Type, 4);
      StoreLe(&r[8], data, 4);
      putData(r.data() + 12);
      break;
    default:
      return STATUS_INVALID_INFO_CLASS;
  }
  return WriteRecord(cpu, r, buffer, length, resultLength);
}

// ---- Win32 value data.

std::uint64_t NeededSize(const TEmuRegValueInfo& v, std::uint8_t mode) {
  // Bytes the caller's form needs for the data: the 4 stored bytes of "abc" and its terminator are
  // 8 for a W caller and 4 for an A caller.
  return IsWide(mode) && IsStringType(v.Type) ? 2 * std::uint64_t(v.DataLength) : v.DataLength;
}

// The data part of the value queries: lpData (may be 0) and lpcbData (may
// be 0; required with lpData). `addTerminator`: text stored without one
// gets it when the buffer has room. The status of the call.
TCpuStatus AnswerValueData(TCpuContext* cpu, const TEmuRegValueInfo& v, std::uint64_t data,
                           std::uint64_t sizeAddress, std::uint8_t mode, bool addTerminator,
                           NTSTATUS* status) {
  *status = 0;
  data = ApiPointerArgument(cpu, data);
  sizeAddress = ApiPointerArgument(cpu, sizeAddress);
  // Counts the data as stored. A terminator added below is not included, neither in the fit test
  // nor in the size returned.
  const std::uint64_t needed = NeededSize(v, mode);
  if (data) {
    // Without a size variable the room behind `data` is unknown, so the call is refused before
    // anything is written.
    if (!sizeAddress) {
      *status = STATUS_INVALID_PARAMETER;
      return CPU_DONE;
    }
    std::uint32_t capacity = 0;
    if (TCpuStatus st = ApiReadGuestU32(cpu, sizeAddress, &capacity); st != CPU_DONE)
      return ApiGuestFault(cpu, st);
    // A buffer that is too small gets no data at all, but control still reaches the size write
    // below, which tells the guest how much to provide.
    if (needed > capacity) {
      *status = STATUS_BUFFER_OVERFLOW;
    } else if (needed) {
      // Entered only with `needed` above 0, which keeps the index DataLength - 1 within the data.
      const bool text = IsStringType(v.Type);
      const bool wide = IsWide(mode) && text;
      const bool unterminated = v.Data[v.DataLength - 1] != 0;
      // The extra character is a courtesy and never a reason to fail. Text "abc" stored without
      // its zero needs 6 bytes for a W caller: a capacity of 8 gets the text and a terminator, 6
      // or 7 the text alone, and the size answered is 6 in each case.
      const bool terminate =
          addTerminator && text && unterminated && capacity >= needed + (wide ? 2 : 1);
      if (TCpuStatus st = WriteText(cpu, data, v.Data, v.DataLength, wide, terminate); st != CPU_DONE)
        return ApiGuestFault(cpu, st);
    }
  }
  // Reached with `data` null too. That is the plain size query: the needed size is written and the
  // status stays 0.
  if (sizeAddress) {
    if (TCpuStatus st = ApiWriteGuestValue(cpu, sizeAddress, needed, 4); st != CPU_DONE)
      return ApiGuestFault(cpu, st);
  }
  return CPU_DONE;
}

// The handle of a create or open, written to phkResult in the pointer width
// (0 after a failure). A handle the guest cannot receive is closed again.
TCpuStatus AnswerKeyHandle(TCpuContext* cpu, std::uint64_t resultAddress, TEmuHandle handle,
                           NTSTATUS status) {
  // The variable is written whatever `status` says, so the guest does not keep a stale value in it
  // after a failed call.
  if (TCpuStatus st = ApiWritePointer(cpu, resultAddress, handle); st != CPU_DONE) {
    if (handle) EmuCloseHandle(Caller(cpu), handle);
    return ApiGuestFault(cpu, st);
  }
  return ApiRegAnswer(cpu, status);
}

// ---- The Win32 cores.

// RegCreateKey (3 arguments) and RegCreateKeyEx (9).
TCpuStatus RegCreateKey(TCpuContext* cpu, const std::uint64_t* a, std::uint8_t mode, bool ex) {
  // The two forms place their arguments differently: the result pointer is argument 7 of the Ex
  // form and argument 2 of the short one. The short form has no class, options or access, so it
  // uses none, 0 and EMU_KEY_ALL_ACCESS.
  const std::uint64_t result = ApiPointerArgument(cpu, a[ex ? 7 : 2]);
  if (!result) return ApiAnswerStatus(cpu, 87);
  TApiRegText path, cls;
  if (TCpuStatus st = ApiReadRegText(cpu, a[1], mode, API_REG_SUBKEY_LIMIT, &path); st != CPU_DONE)
    return st;
  if (ex) {
    if (TCpuStatus st = ApiReadRegText(cpu, a[3], mode, API_REG_CLASS_LIMIT, &cls); st != CPU_DONE)
      return st;
  }
  const std::uint64_t root = KeyArgument(cpu, a[0]);
  // The trace entries of a create come in a fixed order: code, root, path and, after the attempt,
  // the handle. They start only once the texts are read, so a call that faults on its strings
  // leaves no half entry.
  TraceValue(cpu, API_TRACE_CREATE_KEY);
  TraceValue(cpu, root);
  TraceBytes(cpu, path.Text.data(), path.Text.size());
  NTSTATUS status = 0;
  TEmuHandle handle = 0;
  std::uint32_t disposition = 0;
  // Text problems become the answer of the call only here, after the trace. The path is judged
  // before the class, and both as names to be stored, so the guest can tell a text that is too
  // long from one that cannot be mapped.
  if (!path.Usable())
    status = ApiRegTextRefusal(path, true);
  else if (!cls.Usable())
    status = ApiRegTextRefusal(cls, true);
  else
    status = ApiRegOpenSubkey(cpu, root, path.Text, ex ? std::uint32_t(a[5]) : EMU_KEY_ALL_ACCESS,
                              true, ex ? &cls.Text : nullptr, ex ? std::uint32_t(a[4]) : 0,
                              &disposition, &handle);
  TraceValue(cpu, handle);
  if (TCpuStatus st = ApiWritePointer(cpu, result, handle); st != CPU_DONE) {
    if (handle) EmuCloseHandle(Caller(cpu), handle);
    return ApiGuestFault(cpu, st);
  }
  const std::uint64_t dispositionAddress = ex ? ApiPointerArgument(cpu, a[8]) : 0;
  // The disposition is optional and written only on success. If its address faults, the handle
  // just made is closed, because the call does not complete for the guest.
  if (status >= 0 && dispositionAddress) {
    if (TCpuStatus st = ApiWriteGuestValue(cpu, dispositionAddress, disposition, 4); st != CPU_DONE) {
      EmuCloseHandle(Caller(cpu), handle);
      return ApiGuestFault(cpu, st);
    }
  }
  return ApiRegAnswer(cpu, status);
}

// RegOpenKey (3 arguments: an empty subkey answers the key given) and
// RegOpenKeyEx (5: an empty subkey opens the key again).
TCpuStatus RegOpenKey(TCpuContext* cpu, const std::uint64_t* a, std::uint8_t mode, bool ex) {
  const std::uint64_t result = ApiPointerArgument(cpu, a[ex ? 4 : 2]);
  if (!result) return ApiAnswerStatus(cpu, 87);
  TApiRegText path;
  if (TCpuStatus st = ApiReadRegText(cpu, a[1], mode, API_REG_SUBKEY_LIMIT, &path); st != CPU_DONE)
    return st;
  const std::uint64_t root = KeyArgument(cpu, a[0]);
  TraceValue(cpu, API_TRACE_OPEN_KEY);
  TraceValue(cpu, root);
  TraceBytes(cpu, path.Text.data(), path.Text.size());
  // Usable() is asked as well because a path over the limit also leaves Text empty, and must not
  // be taken for a request for the key itself.
  if (!ex && path.Text.empty() && path.Usable()) {
    // The short form makes no new handle: the guest gets back its own argument as passed, not the
    // sign-extended `root`, and the trace records it where the new handle would stand.
    TraceValue(cpu, a[0]);
    if (TCpuStatus st = ApiWritePointer(cpu, result, a[0]); st != CPU_DONE)
      return ApiGuestFault(cpu, st);
    return ApiRegAnswer(cpu, 0);
  }
  TEmuHandle handle = 0;
  const NTSTATUS status =
      path.Usable() ? ApiRegOpenSubkey(cpu, root, path.Text, ex ? std::uint32_t(a[3]) : EMU_KEY_ALL_ACCESS,
                                       false, nullptr, 0, nullptr, &handle)
                    : ApiRegTextRefusal(path, false);
  TraceValue(cpu, handle);
  return AnswerKeyHandle(cpu, result, handle, status);
}

// RegQueryInfoKey (12 arguments).
TCpuStatus RegQueryInfoKey(TCpuContext* cpu, const std::uint64_t* a, std::uint8_t mode) {
  TEmuRegKeyInfo info{};
  // The whole answer comes from this one query, so an invalid key fails before any of the guest's
  // variables is touched.
  NTSTATUS status = EmuQueryRegistryKeyInfo(Caller(cpu), KeyArgument(cpu, a[0]), &info);
  if (status != 0) return ApiRegAnswer(cpu, status);
  const bool wide = IsWide(mode);
  const std::uint64_t cls = ApiPointerArgument(cpu, a[1]);
  const std::uint64_t clsLength = ApiPointerArgument(cpu, a[2]);
  if (cls) {
    // A class buffer without a length variable has no known size, so it is refused before anything
    // is written.
    if (!clsLength) return ApiRegAnswer(cpu, STATUS_INVALID_PARAMETER);
    std::uint32_t capacity = 0;
    if (TCpuStatus st = ApiReadGuestU32(cpu, clsLength, &capacity); st != CPU_DONE)
      return ApiGuestFault(cpu, st);
    // The class and its terminator must fit; a count of 0 asks for nothing.
    if (capacity != 0) {
      // A class of 3 characters needs a capacity of 4. When it does not fit, the status is only
      // remembered: the counts below are still written, including the true class length, and the
      // overflow is answered at the end.
      if (std::uint64_t(info.ClassLength) + 1 > capacity) {
        status = STATUS_BUFFER_OVERFLOW;
      } else if (TCpuStatus st = WriteText(cpu, cls, info.Class, info.ClassLength, wide, true);
                 st != CPU_DONE) {
        return ApiGuestFault(cpu, st);
      }
    }
  }
  // Names and classes are counted in characters, the same for both forms, but data in bytes. The W
  // form doubles the maximum whatever the value's type, so a longest value of 4 binary bytes is
  // given as 8, an upper bound.
  const std::uint64_t maxData = wide ? 2 * std::uint64_t(info.LongestValueData) : info.LongestValueData;
  const struct {
    std::uint64_t Address;
    std::uint64_t Value;
    unsigned Width;
  } outs[] = {{clsLength, info.ClassLength, 4},         {a[4], info.SubkeyCount, 4},
              {a[5], info.LongestSubkeyName, 4},        {a[6], info.LongestSubkeyClass, 4},
              {a[7], info.ValueCount, 4},               {a[8], info.LongestValueName, 4},
              {a[9], maxData, 4},                       {a[10], 0, 4},
              {a[11], info.LastWriteTime, 8}};
  // Null addresses are skipped, so a guest may ask for any subset of the results. The writes go in
  // the order of the table, and those made before a fault stay.
  for (const auto& o : outs) {
    const std::uint64_t at = ApiPointerArgument(cpu, o.Address);
    if (!at) continue;
    if (TCpuStatus st = ApiWriteGuestValue(cpu, at, o.Value, o.Width); st != CPU_DONE)
      return ApiGuestFault(cpu, st);
  }
  return ApiRegAnswer(cpu, status);
}

// RegDeleteKey and RegDeleteValue (2 arguments): the name below the key
// goes to the machine's `remove`.
TCpuStatus DeleteByName(TCpuContext* cpu, const std::uint64_t* a, std::uint8_t mode, std::uint32_t limit,
                        NTSTATUS (*remove)(TEmuProcess*, std::uint64_t, const char*, std::uint32_t)) {
  TApiRegText name;
  if (TCpuStatus st = ApiReadRegText(cpu, a[1], mode, limit, &name); st != CPU_DONE) return st;
  // `remove` gets the name with its length and the sign-extended key. A name the registry could
  // not hold cannot exist in it, so it is answered as not found without calling `remove`.
  const NTSTATUS status = name.Usable() ? remove(Caller(cpu), KeyArgument(cpu, a[0]), name.Text.data(),
                                                 std::uint32_t(name.Text.size()))
                                        : ApiRegTextRefusal(name, false);
  return ApiRegAnswer(cpu, status);
}

TCpuStatus RegDeleteKey(TCpuContext* cpu, const std::uint64_t* a, std::uint8_t mode) {
  // ApiReadRegText turns a null pointer into an empty text, which would reach the registry as an
  // empty name. A key deletion therefore has to refuse null itself, while RegDeleteValue lets it
  // through.
  if (!ApiPointerArgument(cpu, a[1])) return ApiAnswerStatus(cpu, 87);
  return DeleteByName(cpu, a, mode, API_REG_SUBKEY_LIMIT, &EmuDeleteRegistryKey);
}

// The name may be null: the default value.
TCpuStatus RegDeleteValue(TCpuContext* cpu, const std::uint64_t* a, std::uint8_t mode) {
  return DeleteByName(cpu, a, mode, API_REG_VALUE_NAME_LIMIT, &EmuDeleteRegistryValue);
}

// RegQueryValue (4 arguments): the default value of a subkey, a missing one
// read as the empty string.
TCpuStatus RegQueryValue(TCpuContext* cpu, const std::uint64_t* a, std::uint8_t mode) {
  TApiRegText path;
  if (TCpuStatus st = ApiReadRegText(cpu, a[1], mode, API_REG_SUBKEY_LIMIT, &path); st != CPU_DONE)
    return st;
  if (!path.Usable()) return ApiRegAnswer(cpu, ApiRegTextRefusal(path, false));
  std::uint64_t key = KeyArgument(cpu, a[0]);
  TEmuHandle subkey = 0;
  // With an empty path the key given is queried directly and `subkey` stays 0, so nothing is
  // closed afterwards.
  if (!path.Text.empty()) {
    const NTSTATUS status = EmuOpenRegistryKey(Caller(cpu), key, path.Text.data(),
                                               std::uint32_t(path.Text.size()), EMU_KEY_READ, &subkey);
    if (status != 0) return ApiRegAnswer(cpu, status);
    key = subkey;
  }
  TEmuRegValueInfo value{};
  NTSTATUS status = EmuQueryRegistryValue(Caller(cpu), key, "", 0, &value);
  static const std::uint8_t kEmpty[1] = {0};
  // Only a missing value becomes the empty string; other failures keep their status. The made-up
  // value holds just a terminator, so the size answered is 1 for the A form and 2 for the W form.
  if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
    value = TEmuRegValueInfo{};
    value.Type = EMU_REG_SZ;
    value.DataLength = 1;
    value.Data = kEmpty;
    status = 0;
  }
  TCpuStatus st = CPU_DONE;
  // There is no return between the opening of the subkey and its close below, so a fault while
  // writing the data is kept in `st` and passed on only after the handle is gone.
  if (status == 0) st = AnswerValueData(cpu, value, a[2], a[3], mode, false, &status);
  if (subkey) EmuCloseHandle(Caller(cpu), subkey);
  if (st != CPU_DONE) return st;
  return ApiRegAnswer(cpu, status);
}

// A name or class of the enumerations into a buffer counted in characters
// with its terminator: STATUS_BUFFER_OVERFLOW when it does not fit.
NTSTATUS FitsWithTerminator(std::uint32_t length, std::uint32_t capacity) {
  // Added in 64 bits so the terminator cannot wrap. A name of 3 characters fits a capacity of 4
  // but not of 3.
  return std::uint64_t(length) + 1 > capacity ? STATUS_BUFFER_OVERFLOW : 0;
}

// RegEnumKey (4 arguments; cchName is a value).
TCpuStatus RegEnumKey(TCpuContext* cpu, const std::uint64_t* a, std::uint8_t mode) {
  TEmuRegKeyInfo info{};
  NTSTATUS status =
      EmuEnumerateRegistryKey(Caller(cpu), KeyArgument(cpu, a[0]), std::uint32_t(a[1]), &info);
  // The entry is looked up before the buffer is judged, so an index past the last subkey ends the
  // guest's loop with its own error even if the name pointer is null.
  if (status != 0) return ApiRegAnswer(cpu, status);
  const std::uint64_t name = ApiPointerArgument(cpu, a[2]);
  if (!name) return ApiRegAnswer(cpu, STATUS_INVALID_PARAMETER);
  status = FitsWithTerminator(info.NameLength, std::uint32_t(a[3]));
  if (status == 0) {
    if (TCpuStatus st = WriteText(cpu, name, Bytes(info.Name), info.NameLength, IsWide(mode), true);
        st != CPU_DONE)
      return ApiGuestFault(cpu, st);
  }
  return ApiRegAnswer(cpu, status);
}

// RegEnumKeyEx (8 arguments). Texts and lengths are written only when both
// the name and the class fit.
TCpuStatus RegEnumKeyEx(TCpuContext* cpu, const std::uint64_t* a, std::uint8_t mode) {
  TEmuRegKeyInfo info{};
  NTSTATUS status =
      EmuEnumerateRegistryKey(Caller(cpu), KeyArgument(cpu, a[0]), std::uint32_t(a[1]), &info);
  if (status != 0) return ApiRegAnswer(cpu, status);
  const std::uint64_t name = ApiPointerArgument(cpu, a[2]), nameLength = ApiPointerArgument(cpu, a[3]);
  const std::uint64_t cls = ApiPointerArgument(cpu, a[5]), clsLength = ApiPointerArgument(cpu, a[6]);
  // The time is written before the buffers are checked, so the guest has it even when the call
  // then fails for a missing or short buffer.
  if (const std::uint64_t time = ApiPointerArgument(cpu, a[7])) {
    if (TCpuStatus st = ApiWriteGuestValue(cpu, time, info.LastWriteTime, 8); st != CPU_DONE)
      return ApiGuestFault(cpu, st);
  }
  // A buffer always needs its length variable, but a length variable may stand alone: it then
  // receives the length without any fit test.
  if ((name && !nameLength) || (cls && !clsLength))
    return ApiRegAnswer(cpu, STATUS_INVALID_PARAMETER);
  std::uint32_t nameCapacity = 0, clsCapacity = 0;
  if (nameLength) {
    if (TCpuStatus st = ApiReadGuestU32(cpu, nameLength, &nameCapacity); st != CPU_DONE)
      return ApiGuestFault(cpu, st);
  }
  if (cls) {
    if (TCpuStatus st = ApiReadGuestU32(cpu, clsLength, &clsCapacity); st != CPU_DONE)
      return ApiGuestFault(cpu, st);
  }
  // Both fits are decided before either text is written. The class is tested only if the name
  // passed, and a failure here leaves both length variables as the guest set them.
  if (name) status = FitsWithTerminator(info.NameLength, nameCapacity);
  if (status == 0 && cls) status = FitsWithTerminator(info.ClassLength, clsCapacity);
  if (status != 0) return ApiRegAnswer(cpu, status);
  const bool wide = IsWide(mode);
  const struct {
    std::uint64_t Text, Length;
    const std::uint8_t* Data;
    std::uint32_t Count;
  } parts[] = {{name, nameLength, Bytes(info.Name), info.NameLength},
               {cls, clsLength, info.Class, info.ClassLength}};
  for (const auto& p : parts) {
    if (p.Text) {
      if (TCpuStatus st = WriteText(cpu, p.Text, p.Data, p.Count, wide, true); st != CPU_DONE)
        return ApiGuestFault(cpu, st);
    }
    // The length written back is without the terminator: for "abc" the guest passes at least 4 and
    // reads back 3.
    if (p.Length) {
      if (TCpuStatus st = ApiWriteGuestValue(cpu, p.Length, p.Count, 4); st != CPU_DONE)
        return ApiGuestFault(cpu, st);
    }
  }
  return ApiRegAnswer(cpu, 0);
}

// RegEnumValue (8 arguments). A name that does not fit writes no name and
// no data, but the type and the data size.
TCpuStatus RegEnumValue(TCpuContext* cpu, const std::uint64_t* a, std::uint8_t mode) {
  TEmuRegValueInfo value{};
  NTSTATUS status =
      EmuEnumerateRegistryValue(Caller(cpu), KeyArgument(cpu, a[0]), std::uint32_t(a[1]), &value);
  if (status != 0) return ApiRegAnswer(cpu, status);
  const std::uint64_t name = ApiPointerArgument(cpu, a[2]), nameLength = ApiPointerArgument(cpu, a[3]);
  if (name && !nameLength) return ApiRegAnswer(cpu, STATUS_INVALID_PARAMETER);
  // Without a name buffer the fit test is skipped and the status stays 0, so type, data and the
  // name's length can be queried alone.
  if (name) {
    std::uint32_t capacity = 0;
    if (TCpuStatus st = ApiReadGuestU32(cpu, nameLength, &capacity); st != CPU_DONE)
      return ApiGuestFault(cpu, st);
    status = FitsWithTerminator(value.NameLength, capacity);
    if (status == 0) {
      if (TCpuStatus st = WriteText(cpu, name, Bytes(value.Name), value.NameLength, IsWide(mode), true);
          st != CPU_DONE)
        return ApiGuestFault(cpu, st);
    }
  }
  if (status == 0 && nameLength) {
    if (TCpuStatus st = ApiWriteGuestValue(cpu, nameLength, value.NameLength, 4); st != CPU_DONE)
      return ApiGuestFault(cpu, st);
  }
  if (const std::uint64_t type = ApiPointerArgument(cpu, a[5])) {
    if (TCpuStatus st = ApiWriteGuestValue(cpu, type, value.Type, 4); st != CPU_DONE)
      return ApiGuestFault(cpu, st);
  }
  // Reached when the name did not fit. The size variable is set directly, since AnswerValueData
  // would also copy the data.
  if (status != 0) {
    if (const std::uint64_t size = ApiPointerArgument(cpu, a[7])) {
      if (TCpuStatus st = ApiWriteGuestValue(cpu, size, NeededSize(value, mode), 4); st != CPU_DONE)
        return ApiGuestFault(cpu, st);
    }
    return ApiRegAnswer(cpu, status);
  }
  // The name and type are already written by now, so a data buffer that is too small loses only
  // the data, and the needed size is still answered.
  if (TCpuStatus st = AnswerValueData(cpu, value, a[6], a[7], mode, false, &status); st != CPU_DONE)
    return st;
  return ApiRegAnswer(cpu, status);
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared pieces.

TCpuStatus ApiReadRegText(TCpuContext* cpu, std::uint64_t address, std::uint8_t mode,
                          std::uint32_t limit, TApiRegText* text) {
  *text = TApiRegText{};
  address = ApiPointerArgument(cpu, address);
  // A null pointer reads as an empty, usable text. That is how a guest names the default value or
  // the key itself, and calls that must not accept null test for it before coming here.
  if (!address) return CPU_DONE;
  const bool wide = IsWide(mode);
  // Reads the full UTF-16 units even though 8-bit text is wanted, so that NarrowUnits can see the
  // high bytes and flag a character that does not fit.
  const std::uint8_t readMode = wide ? EMU_STR_WIDE : EMU_STR_NARROW;
  std::uint32_t length = 0;
  // Asking for one character more than allowed separates a string of exactly `limit` characters
  // from a longer one without measuring the rest of it.
  TCpuStatus st = EmuGetGuestStringLength(cpu, readMode, address, limit + 1, &length);
  if (st != CPU_DONE) return ApiGuestFault(cpu, st);
  if (length > limit) {
    // A text that is too long is a flag and not a fault. The caller finishes its other steps and
    // chooses the answer through ApiRegTextRefusal.
    text->TooLong = true;
    return CPU_DONE;
  }
  const unsigned unit = wide ? 2 : 1;
  // Room for the terminator is included: 3 characters take 4 bytes in the A form and 8 in the W
  // form. Only `length` characters are copied on, so Text itself holds no terminator.
  std::vector<std::uint8_t> raw(std::size_t(length + 1) * unit);
  st = EmuReadGuestString(cpu, readMode, address, std::uint32_t(raw.size()), raw.data(), nullptr);
  if (st != CPU_DONE) return ApiGuestFault(cpu, st);
  text->Text.resize(length);
  if (!wide)
    std::copy(raw.begin(), raw.begin() + length, text->Text.begin());
  else
    text->Unmappable = !NarrowUnits(raw.data(), length, text->Text.data());
  return CPU_DONE;
}

// Called only for a text that is not usable, so one that is not too long must be unmappable. A
// lookup reports both cases as not found, since no such name can be in the registry.
NTSTATUS ApiRegTextRefusal(const TApiRegText& text, bool store) {
  if (!store) return STATUS_OBJECT_NAME_NOT_FOUND;
  return text.TooLong ? STATUS_BUFFER_OVERFLOW : STATUS_UNMAPPABLE_CHARACTER;
}

NTSTATUS ApiRegOpenSubkey(TCpuContext* cpu, std::uint64_t root, const std::string& path,
                          std::uint32_t access, bool create, const std::string* keyClass,
                          std::uint32_t options, std::uint32_t* disposition, TEmuHandle* handle) {
  TEmuProcess* process = Caller(cpu);
  *handle = 0;
  std::uint32_t made = 0;
  NTSTATUS status;
  if (path.empty()) {
    // An empty path opens the root again as a separate handle with the access asked for; class and
    // options are not used. The disposition is 2, a key opened and not made.
    status = EmuReopenRegistryKey(process, root, access, handle);
    made = 2;
  } else if (!create) {
    status = EmuOpenRegistryKey(process, root, path.data(), std::uint32_t(path.size()), access, handle);
  } else {
    // An empty class is passed on as null, so it counts as no class given.
    const char* cls = keyClass && !keyClass->empty() ? keyClass->data() : nullptr;
    const std::uint32_t clsLength = cls ? std::uint32_t(keyClass->size()) : 0;
    status = EmuCreateRegistryKey(process, root, path.data(), std::uint32_t(path.size()), access, 0,
                                  cls, clsLength, options, &made, handle);
    // The first attempt creates a single key, and not found means that a key on the way is
    // missing. Only then is the form that takes the whole path tried, with the same arguments.
    // Other errors are returned as they are.
    if (status == STATUS_OBJECT_NAME_NOT_FOUND)
      status = EmuCreateRegistryKeyPath(process, root, path.data(), std::uint32_t(path.size()),
                                        access, 0, cls, clsLength, options, &made, handle);
  }
  // The disposition may be null, as for the plain opens, and is 0 after a failure.
  if (disposition) *disposition = status >= 0 ? made : 0;
  return status;
}

TCpuStatus ApiRegAnswer(TCpuContext* cpu, NTSTATUS status) {
  // Win32 registry calls return their error code, so it goes to RAX. A negative status also passes
  // through ApiSetLastStatus, while 0 and other non-negative ones are only translated.
  // STATUS_BUFFER_OVERFLOW is negative as an NTSTATUS and takes the first way.
  cpu->Gpr[CPU_RAX] = status < 0 ? ApiSetLastStatus(cpu, std::uint32_t(status))
                                 : ApiStatusToWin32Error(std::uint32_t(status));
  return CPU_DONE;
}

TCpuStatus ApiRegSetValueEx(TCpuContext* cpu, const std::uint64_t* a, std::uint8_t mode) {
  TApiRegText name;
  if (TCpuStatus st = ApiReadRegText(cpu, a[1], mode, API_REG_VALUE_NAME_LIMIT, &name); st != CPU_DONE)
    return st;
  if (!name.Usable()) return ApiRegAnswer(cpu, ApiRegTextRefusal(name, true));
  const std::uint32_t type = std::uint32_t(a[3]);
  const std::uint32_t size = std::uint32_t(a[5]);
  // Data as read, at most what the registry takes once narrowed.
  const std::uint32_t limit = IsWide(mode) && IsStringType(type) ? 2 * API_REG_DATA_LIMIT + 1
                                                                 : API_REG_DATA_LIMIT;
  // Tested before the vector is made, so a guest's size cannot force a huge allocation. The odd
  // byte in the wide limit is harmless, as narrowing drops it: 2 * API_REG_DATA_LIMIT + 1 bytes
  // become exactly API_REG_DATA_LIMIT.
  if (size > limit) return ApiRegAnswer(cpu, STATUS_BUFFER_OVERFLOW);
  std::vector<std::uint8_t> data(size);
  // Unreadable data is an error the call returns, unlike an unreadable name, which ApiReadRegText
  // turns into a guest fault.
  if (size && cpu->ReadData(cpu, ApiPointerArgument(cpu, a[4]), size, data.data()) != CPU_DONE) {
    cpu->Gpr[CPU_RAX] = ApiSetLastStatus(cpu, std::uint32_t(STATUS_ACCESS_VIOLATION));
    return CPU_DONE;
  }
  // From here on the data is in the stored form, one byte per character for text. The trace and
  // the registry both receive it like this, so the A and W forms of one call leave the same bytes.
  if (IsWide(mode) && IsStringType(type)) {
    std::vector<std::uint8_t> narrow;
    if (!NarrowStringData(type, data.data(), size, &narrow))
      return ApiRegAnswer(cpu, STATUS_UNMAPPABLE_CHARACTER);
    data.swap(narrow);
  }
  const std::uint64_t key = KeyArgument(cpu, a[0]);
  TraceValue(cpu, API_TRACE_SET_VALUE);
  TraceValue(cpu, key);
  TraceBytes(cpu, name.Text.data(), name.Text.size());
  TraceBytes(cpu, data.data(), data.size());
  return ApiRegAnswer(cpu, EmuSetRegistryValue(Caller(cpu), key, name.Text.data(),
                                               std::uint32_t(name.Text.size()), 0, type, data.data(),
                                               std::uint32_t(data.size())));
}

TCpuStatus ApiRegQueryValueEx(TCpuContext* cpu, const std::uint64_t* a, std::uint8_t mode) {
  TApiRegText name;
  if (TCpuStatus st = ApiReadRegText(cpu, a[1], mode, API_REG_VALUE_NAME_LIMIT, &name); st != CPU_DONE)
    return st;
  if (!name.Usable()) return ApiRegAnswer(cpu, ApiRegTextRefusal(name, false));
  TEmuRegValueInfo value{};
  NTSTATUS status = EmuQueryRegistryValue(Caller(cpu), KeyArgument(cpu, a[0]), name.Text.data(),
                                          std::uint32_t(name.Text.size()), &value);
  if (status != 0) return ApiRegAnswer(cpu, status);
  // The type is written before the data is tried, so a guest with a buffer that is too small still
  // learns it along with the needed size.
  if (const std::uint64_t type = ApiPointerArgument(cpu, a[3])) {
    if (TCpuStatus st = ApiWriteGuestValue(cpu, type, value.Type, 4); st != CPU_DONE)
      return ApiGuestFault(cpu, st);
  }
  // Unlike the enumeration and RegQueryValue, this query asks for a terminator on text stored
  // without one, if the buffer has room.
  if (TCpuStatus st = AnswerValueData(cpu, value, a[4], a[5], mode, true, &status); st != CPU_DONE)
    return st;
  return ApiRegAnswer(cpu, status);
}

// ---------------------------------------------------------------------------
// Native calls.

TCpuStatus Api_NtCreateKey(TCpuContext* cpu, std::uint64_t* a) {
  std::uint32_t disposition = 0;
  const TCpuStatus st = NtCreateOrOpenKey(
      cpu, a, [&](std::uint64_t root, const std::string& name, bool unmappable, TEmuHandle* handle) {
        std::string cls;
        bool clsUnmappable = false;
        // The class is optional and read only after the handle variable and the attributes have
        // passed, so errors in those come first.
        if (const std::uint64_t classAddress = ApiPointerArgument(cpu, a[4])) {
          const NTSTATUS status = CaptureName(cpu, classAddress, &cls, &clsUnmappable);
          if (status != 0) return status;
          if (cls.size() > kNativeClassLimit) return STATUS_BUFFER_OVERFLOW;
        }
        // Both texts are judged together, after the class has been captured and measured. A create
        // has to store them, so the error names the character problem instead of a missing key.
        if (unmappable || clsUnmappable) return STATUS_UNMAPPABLE_CHARACTER;
        // Makes a single key only. A missing parent remains an error here, whereas
        // ApiRegOpenSubkey goes on to create the whole path for the Win32 calls.
        return EmuCreateRegistryKey(Caller(cpu), root, name.data(), std::uint32_t(name.size()),
                                    std::uint32_t(a[1]), std::uint32_t(a[3]),
                                    cls.empty() ? nullptr : cls.data(), std::uint32_t(cls.size()),
                                    std::uint32_t(a[5]), &disposition, handle);
      });
  // The helper returns only the processor's status, so the outcome of the create is read back from
  // RAX, its low 32 bits taken as a signed NTSTATUS. The disposition is written only after
  // success.
  if (st == CPU_DONE && NTSTATUS(cpu->Gpr[CPU_RAX]) >= 0) {
    if (const std::uint64_t at = ApiPointerArgument(cpu, a[6])) ApiWriteGuestValue(cpu, at, disposition, 4);
  }
  return st;
}

TCpuStatus Api_NtOpenKey(TCpuContext* cpu, std::uint64_t* a) {
  return NtCreateOrOpenKey(
      cpu, a, [&](std::uint64_t root, const std::string& name, bool unmappable, TEmuHandle* handle) {
        // No key in an 8-bit registry can carry such a name, so an open answers as for any key
        // that does not exist.
        if (unmappable) return STATUS_OBJECT_NAME_NOT_FOUND;
        return EmuOpenRegistryKey(Caller(cpu), root, name.data(), std::uint32_t(name.size()),
                                  std::uint32_t(a[1]), handle);
      });
}

TCpuStatus Api_NtQueryKey(TCpuContext* cpu, std::uint64_t* a) {
  TEmuRegKeyInfo info{};
  // `info` is used only after status 0; a failed query goes to the guest as it is, with no record
  // or ResultLength written.
  NTSTATUS status = EmuQueryRegistryKeyInfo(Caller(cpu), a[0], &info);
  if (status == 0) status = WriteKeyInformation(cpu, info, std::uint32_t(a[1]), a[2], a[3], a[4]);
  return ApiAnswerStatus(cpu, status);
}

TCpuStatus Api_NtEnumerateKey(TCpuContext* cpu, std::uint64_t* a) {
  TEmuRegKeyInfo info{};
  NTSTATUS status = EmuEnumerateRegistryKey(Caller(cpu), a[0], std::uint32_t(a[1]), &info);
  if (status == 0) status = WriteKeyInformation(cpu, info, std::uint32_t(a[2]), a[3], a[4], a[5]);
  return ApiAnswerStatus(cpu, status);
}

TCpuStatus Api_NtDeleteKey(TCpuContext* cpu, std::uint64_t* a) {
  return ApiAnswerStatus(cpu, EmuMarkRegistryKeyDeleted(Caller(cpu), TEmuHandle(a[0])));
}

TCpuStatus Api_NtFlushKey(TCpuContext* cpu, std::uint64_t* a) {
  TEmuRegKeyInfo info{};
  // The registry lives in memory and there is nothing to flush. The query serves only to check the
  // handle, and its result is dropped.
  return ApiAnswerStatus(cpu, EmuQueryRegistryKeyInfo(Caller(cpu), std::uint32_t(a[0]), &info));
}

TCpuStatus Api_NtSetValueKey(TCpuContext* cpu, std::uint64_t* a) {
  std::string name;
  NTSTATUS status = ReadNativeValueName(cpu, a[1], true, &name);
  if (status != 0) return ApiAnswerStatus(cpu, status);
  const std::uint32_t type = std::uint32_t(a[3]);
  const std::uint32_t size = std::uint32_t(a[5]);
  // Measured on the guest's bytes before narrowing, so UTF-16 text can fill at most half of
  // API_REG_DATA_LIMIT once stored. ApiRegSetValueEx allows W text twice the bytes instead.
  if (size > API_REG_DATA_LIMIT) return ApiAnswerStatus(cpu, STATUS_BUFFER_OVERFLOW);
  std::vector<std::uint8_t> data(size);
  if (size) {
    const TCpuStatus st = cpu->ReadData(cpu, ApiPointerArgument(cpu, a[4]), size, data.data());
    if (st != CPU_DONE) {
      cpu->LastStatus = st;
      return ApiAnswerStatus(cpu, STATUS_ACCESS_VIOLATION);
    }
  }
  // Native callers write UTF-16 whatever they are, so text is narrowed by its type alone, with no
  // mode to ask.
  if (IsStringType(type)) {
    std::vector<std::uint8_t> narrow;
    if (!NarrowStringData(type, data.data(), size, &narrow))
      return ApiAnswerStatus(cpu, STATUS_UNMAPPABLE_CHARACTER);
    data.swap(narrow);
  }
  return ApiAnswerStatus(cpu, EmuSetRegistryValue(Caller(cpu), std::uint32_t(a[0]), name.data(),
                                                  std::uint32_t(name.size()), 0, type, data.data(),
                                                  std::uint32_t(data.size())));
}

TCpuStatus Api_NtQueryValueKey(TCpuContext* cpu, std::uint64_t* a) {
  std::string name;
  NTSTATUS status = ReadNativeValueName(cpu, a[1], false, &name);
  TEmuRegValueInfo value{};
  // The steps are chained by `status`: the first failure skips the rest and becomes the answer.
  if (status == 0)
    status = EmuQueryRegistryValue(Caller(cpu), std::uint32_t(a[0]), name.data(),
                                   std::uint32_t(name.size()), &value);
  if (status == 0) status = WriteValueInformation(cpu, value, std::uint32_t(a[2]), a[3], a[4], a[5]);
  return ApiAnswerStatus(cpu, status);
}

TCpuStatus Api_NtEnumerateValueKey(TCpuContext* cpu, std::uint64_t* a) {
  TEmuRegValueInfo value{};
  NTSTATUS status =
      EmuEnumerateRegistryValue(Caller(cpu), std::uint32_t(a[0]), std::uint32_t(a[1]), &value);
  if (status == 0) status = WriteValueInformation(cpu, value, std::uint32_t(a[2]), a[3], a[4], a[5]);
  return ApiAnswerStatus(cpu, status);
}

TCpuStatus Api_NtDeleteValueKey(TCpuContext* cpu, std::uint64_t* a) {
  std::string name;
  // Read as a lookup and not as a store: a name with an unmappable character is answered as not
  // found, the same as a value that is missing.
  NTSTATUS status = ReadNativeValueName(cpu, a[1], false, &name);
  if (status == 0)
    status = EmuDeleteRegistryValue(Caller(cpu), std::uint32_t(a[0]), name.data(),
                                    std::uint32_t(name.size()));
  return ApiAnswerStatus(cpu, status);
}

// ---------------------------------------------------------------------------
// Win32 calls.

TCpuStatus Api_RegCreateKeyA(TCpuContext* cpu, std::uint64_t* a) { return RegCreateKey(cpu, a, kModeA, false); }
TCpuStatus Api_RegCreateKeyW(TCpuContext* cpu, std::uint64_t* a) { return RegCreateKey(cpu, a, kModeW, false); }
// The last argument selects the Ex layout of the arguments; the short forms pass false.
TCpuStatus Api_RegCreateKeyExA(TCpuContext* cpu, std::uint64_t* a) { return RegCreateKey(cpu, a, kModeA, true); }
TCpuStatus Api_RegCreateKeyExW(TCpuContext* cpu, std::uint64_t* a) { return RegCreateKey(cpu, a, kModeW, true); }
TCpuStatus Api_RegOpenKeyA(TCpuContext* cpu, std::uint64_t* a) { return RegOpenKey(cpu, a, kModeA, false); }
TCpuStatus Api_RegOpenKeyW(TCpuContext* cpu, std::uint64_t* a) { return RegOpenKey(cpu, a, kModeW, false); }
TCpuStatus Api_RegOpenKeyExA(TCpuContext* cpu, std::uint64_t* a) { return RegOpenKey(cpu, a, kModeA, true); }
TCpuStatus Api_RegOpenKeyExW(TCpuContext* cpu, std::uint64_t* a) { return RegOpenKey(cpu, a, kModeW, true); }
TCpuStatus Api_RegQueryInfoKeyA(TCpuContext* cpu, std::uint64_t* a) { return RegQueryInfoKey(cpu, a, kModeA); }
TCpuStatus Api_RegQueryInfoKeyW(TCpuContext* cpu, std::uint64_t* a) { return RegQueryInfoKey(cpu, a, kModeW); }
TCpuStatus Api_RegDeleteKeyA(TCpuContext* cpu, std::uint64_t* a) { return RegDeleteKey(cpu, a, kModeA); }
TCpuStatus Api_RegDeleteKeyW(TCpuContext* cpu, std::uint64_t* a) { return RegDeleteKey(cpu, a, kModeW); }
TCpuStatus Api_RegSetValueExA(TCpuContext* cpu, std::uint64_t* a) { return ApiRegSetValueEx(cpu, a, kModeA); }
TCpuStatus Api_RegSetValueExW(TCpuContext* cpu, std::uint64_t* a) { return ApiRegSetValueEx(cpu, a, kModeW); }
TCpuStatus Api_RegQueryValueExA(TCpuContext* cpu, std::uint64_t* a) { return ApiRegQueryValueEx(cpu, a, kModeA); }
TCpuStatus Api_RegQueryValueExW(TCpuContext* cpu, std::uint64_t* a) { return ApiRegQueryValueEx(cpu, a, kModeW); }
TCpuStatus Api_RegQueryValueA(TCpuContext* cpu, std::uint64_t* a) { return RegQueryValue(cpu, a, kModeA); }
TCpuStatus Api_RegQueryValueW(TCpuContext* cpu, std::uint64_t* a) { return RegQueryValue(cpu, a, kModeW); }
TCpuStatus Api_RegDeleteValueA(TCpuContext* cpu, std::uint64_t* a) { return RegDeleteValue(cpu, a, kModeA); }
TCpuStatus Api_RegDeleteValueW(TCpuContext* cpu, std::uint64_t* a) { return RegDeleteValue(cpu, a, kModeW); }
TCpuStatus Api_RegEnumKeyA(TCpuContext* cpu, std::uint64_t* a) { return RegEnumKey(cpu, a, kModeA); }
TCpuStatus Api_RegEnumKeyW(TCpuContext* cpu, std::uint64_t* a) { return RegEnumKey(cpu, a, kModeW); }
TCpuStatus Api_RegEnumKeyExA(TCpuContext* cpu, std::uint64_t* a) { return RegEnumKeyEx(cpu, a, kModeA); }
TCpuStatus Api_RegEnumKeyExW(TCpuContext* cpu, std::uint64_t* a) { return RegEnumKeyEx(cpu, a, kModeW); }
TCpuStatus Api_RegEnumValueA(TCpuContext* cpu, std::uint64_t* a) { return RegEnumValue(cpu, a, kModeA); }
TCpuStatus Api_RegEnumValueW(TCpuContext* cpu, std::uint64_t* a) { return RegEnumValue(cpu, a, kModeW); }

TCpuStatus Api_RegOpenCurrentUser(TCpuContext* cpu, std::uint64_t* a) {
  const std::uint64_t result = ApiPointerArgument(cpu, a[1]);
  // Refused before a handle exists, so there is nothing to close on this path.
  if (!result) return ApiAnswerStatus(cpu, 87);
  TEmuHandle handle = 0;
  NTSTATUS status = 0;
  // A machine without a registry opens nothing and says so with success.
  if (ApiCallerMachine(cpu)->Registry)
    status = EmuReopenRegistryKey(Caller(cpu), 0xFFFFFFFF00000000ULL | EMU_HKEY_CURRENT_USER,
                                  std::uint32_t(a[0]), &handle);
  return AnswerKeyHandle(cpu, result, handle, status);
}

TCpuStatus Api_RegFlushKey(TCpuContext* cpu, std::uint64_t* a) {
  TEmuRegKeyInfo info{};
  // As in the native flush, the query only proves that the key is valid; no data needs to be
  // written out.
  return ApiRegAnswer(cpu, EmuQueryRegistryKeyInfo(Caller(cpu), KeyArgument(cpu, a[0]), &info));
}

TCpuStatus Api_RegCloseKey(TCpuContext* cpu, std::uint64_t* a) {
  // The argument goes to the general handle close as it came, without the sign extension of
  // KeyArgument.
  return ApiRegAnswer(cpu, EmuCloseHandle(Caller(cpu), TEmuHandle(a[0])));
}

TCpuStatus Api_RegNotifyChangeKeyValue(TCpuContext* cpu, std::uint64_t* a) {
  // No change is ever reported: an asynchronous request is only registered,
  // a synchronous one waits for ever (Sleep(INFINITE)).
  cpu->Gpr[CPU_RAX] = 0;
  // A non-zero argument 4 asks for the asynchronous form, which returns success at once.
  if (std::uint32_t(a[4]) != 0) return CPU_DONE;
  std::uint64_t infinite[1] = {0xFFFFFFFFu};
  const TCpuStatus st = Api_Sleep(cpu, infinite);
  // Set again after Api_Sleep, so the guest finds success in RAX whatever that call left there,
  // while its TCpuStatus is still passed on to carry the wait.
  cpu->Gpr[CPU_RAX] = 0;
  return st;
}
