// Handlers of the profile (".ini") calls: strings, integers and binary
// structures of private profile files and of the default profile file
// "C:\WINDOWS\win.ini". The machine keeps the entries a guest writes in its
// registry (the file itself only has to exist); these handlers read the
// guest's strings, supply the default file and shape the answers. Each A/W
// pair shares one core working on 8-bit text (the W form narrowed).
#include <cstdint>
#include <cstring>

#include "api/api_frame.h"
#include "api/api_status.h"
#include "platform/win_constants.h"
#include "machine/memory/guest_memory.h"
#include "machine/processes/process.h"
#include "machine/system/profile_files.h"

namespace {

constexpr char kDefaultFile[] = "C:\\WINDOWS\\win.ini";
// Bytes a name is read into (with its terminator), bytes of a written
// string, of a written structure, and characters of a default answer.
constexpr std::uint32_t kNameBytes = 260;
constexpr std::uint32_t kStringBytes = 256;
constexpr std::uint32_t kStructBytes = 4096;
constexpr std::uint32_t kDefaultCharacters = 256;

struct TName {
  char Text[kNameBytes];
};

// A guest string into `buffer`; a null pointer is read like any other
// address (and faults), so callers test for null where the call allows it.
TCpuStatus ReadText(TCpuContext* cpu, std::uint8_t mode, std::uint64_t address, char* buffer,
                    std::uint32_t size) {
  return ApiReadNarrowString(cpu, mode, ApiPointerArgument(cpu, address), buffer, size);
}

// The profile file an argument names, or the default file for none.
TCpuStatus ReadFileName(TCpuContext* cpu, std::uint8_t mode, std::uint64_t address, TName* name) {
  if (!ApiPointerArgument(cpu, address)) {
    std::memcpy(name->Text, kDefaultFile, sizeof kDefaultFile);
    return CPU_DONE;
  }
  return ReadText(cpu, mode, address, name->Text, sizeof name->Text);
}

// Section, key and file of a read; the section and key are read whatever
// their pointers, the file may be none.
TCpuStatus ReadEntryNames(TCpuContext* cpu, std::uint8_t mode, const std::uint64_t* arguments,
                          unsigned fileArgument, TName* section, TName* key, TName* file) {
  if (TCpuStatus st = ReadText(cpu, mode, arguments[0], section->Text, kNameBytes); st != CPU_DONE)
    return st;
  if (TCpuStatus st = ReadText(cpu, mode, arguments[1], key->Text, kNameBytes); st != CPU_DONE)
    return st;
  return ReadFileName(cpu, mode, arguments[fileArgument], file);
}

// The decimal value of profile text: leading blanks, an optional sign and
// the digits up to the first other character, as a 32-bit value.
std::uint32_t ProfileInteger(const std::uint8_t* text, std::uint32_t length) {
  std::uint32_t i = 0;
  while (i < length && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < length && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  std::uint32_t value = 0;
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + (text[i] - '0');
  return negative ? 0u - value : value;
}

TCpuStatus WriteProfileString(TCpuContext* cpu, const std::uint64_t* arguments, std::uint8_t mode) {
  if (!ApiPointerArgument(cpu, arguments[0])) return ApiFailWin32Error(cpu, API_ERROR_FILE_NOT_FOUND, 0);
  TName section, key, file;
  char text[kStringBytes];
  const bool hasKey = ApiPointerArgument(cpu, arguments[1]) != 0;
  const bool hasText = ApiPointerArgument(cpu, arguments[2]) != 0;
  if (TCpuStatus st = ReadText(cpu, mode, arguments[0], section.Text, kNameBytes); st != CPU_DONE) return st;
  if (hasKey)
    if (TCpuStatus st = ReadText(cpu, mode, arguments[1], key.Text, kNameBytes); st != CPU_DONE) return st;
  if (hasText)
    if (TCpuStatus st = ReadText(cpu, mode, arguments[2], text, sizeof text); st != CPU_DONE) return st;
  if (TCpuStatus st = ReadFileName(cpu, mode, arguments[3], &file); st != CPU_DONE) return st;
  const NTSTATUS status = EmuWriteIniString(ApiCallerProcess(cpu), file.Text, section.Text,
                                            hasKey ? key.Text : nullptr, hasText ? text : nullptr);
  if (status < 0) return ApiFailWin32(cpu, std::uint32_t(status), 0);
  return ApiAnswer(cpu, 1);
}

TCpuStatus WriteProfileStruct(TCpuContext* cpu, const std::uint64_t* arguments, std::uint8_t mode) {
  TName section, key, file;
  std::uint8_t data[kStructBytes];
  const bool hasKey = ApiPointerArgument(cpu, arguments[1]) != 0;
  const std::uint64_t structure = ApiPointerArgument(cpu, arguments[2]);
  const auto size = std::uint32_t(arguments[3]);
  const bool hasData = structure && size;
  const std::uint32_t length = size < kStructBytes ? size : kStructBytes;
  if (TCpuStatus st = ReadText(cpu, mode, arguments[0], section.Text, kNameBytes); st != CPU_DONE) return st;
  if (hasKey)
    if (TCpuStatus st = ReadText(cpu, mode, arguments[1], key.Text, kNameBytes); st != CPU_DONE) return st;
  if (hasData)
    if (TCpuStatus st = EmuReadGuestMemory(cpu, structure, length, data); st != CPU_DONE)
      return ApiGuestFault(cpu, st);
  if (TCpuStatus st = ReadText(cpu, mode, arguments[4], file.Text, kNameBytes); st != CPU_DONE) return st;
  const NTSTATUS status = EmuWriteIniStruct(ApiCallerProcess(cpu), file.Text, section.Text,
                                            hasKey ? key.Text : nullptr, hasData ? data : nullptr,
                                            hasData ? length : 0);
  if (status < 0) return ApiFailWin32(cpu, std::uint32_t(status), 0);
  return ApiAnswer(cpu, 1);
}

// The answer counts the characters copied, without the terminator, as
// Windows does: 3 for "abc", 0 for a missing entry without a default, and
// nSize - 1 when the text was cut to the buffer.
TCpuStatus GetProfileString(TCpuContext* cpu, const std::uint64_t* arguments, std::uint8_t mode) {
  const std::uint64_t buffer = ApiPointerArgument(cpu, arguments[3]);
  const auto size = std::uint32_t(arguments[4]);
  if (!size || !ApiPointerArgument(cpu, arguments[0]) || !ApiPointerArgument(cpu, arguments[1]))
    return ApiAnswer(cpu, 0);
  TName section, key, file;
  if (TCpuStatus st = ReadEntryNames(cpu, mode, arguments, 5, &section, &key, &file); st != CPU_DONE)
    return st;
  const bool wide = mode != EMU_STR_NARROW;
  const unsigned unit = wide ? 2 : 1;
  const std::uint8_t* data = nullptr;
  std::uint32_t length = 0;
  if (EmuReadIniValue(ApiCallerProcess(cpu), file.Text, section.Text, key.Text, &data, &length) == 0) {
    if (length > size - 1) length = size - 1;
    if (TCpuStatus st = ApiWriteNarrowString(cpu, mode, buffer, reinterpret_cast<const char*>(data), length);
        st != CPU_DONE)
      return st;
  } else if (const std::uint64_t fallback = ApiPointerArgument(cpu, arguments[2])) {
    if (TCpuStatus st = EmuGetGuestStringLength(cpu, mode, fallback, kDefaultCharacters, &length);
        st != CPU_DONE)
      return ApiGuestFault(cpu, st);
    if (length > size - 1) length = size - 1;
    if (TCpuStatus st = EmuCopyGuestMemory(cpu, buffer, fallback, std::uint64_t(length) * unit); st != CPU_DONE)
      return ApiGuestFault(cpu, st);
  } else {
    length = 0;
  }
  if (TCpuStatus st = ApiWriteGuestValue(cpu, buffer + std::uint64_t(length) * unit, 0, unit); st != CPU_DONE)
    return st;
  return ApiAnswer(cpu, length);
}

TCpuStatus GetProfileInt(TCpuContext* cpu, const std::uint64_t* arguments, std::uint8_t mode) {
  TName section, key, file;
  if (TCpuStatus st = ReadEntryNames(cpu, mode, arguments, 3, &section, &key, &file); st != CPU_DONE)
    return st;
  const std::uint8_t* data = nullptr;
  std::uint32_t length = 0;
  if (EmuReadIniValue(ApiCallerProcess(cpu), file.Text, section.Text, key.Text, &data, &length) != 0)
    return ApiAnswer(cpu, std::uint32_t(arguments[2]));
  return ApiAnswer(cpu, ProfileInteger(data, length));
}

TCpuStatus GetProfileStruct(TCpuContext* cpu, const std::uint64_t* arguments, std::uint8_t mode) {
  TName section, key, file;
  if (TCpuStatus st = ReadText(cpu, mode, arguments[0], section.Text, kNameBytes); st != CPU_DONE) return st;
  if (TCpuStatus st = ReadText(cpu, mode, arguments[1], key.Text, kNameBytes); st != CPU_DONE) return st;
  if (TCpuStatus st = ReadText(cpu, mode, arguments[4], file.Text, kNameBytes); st != CPU_DONE) return st;
  const std::uint8_t* data = nullptr;
  std::uint32_t length = 0;
  if (EmuReadIniValue(ApiCallerProcess(cpu), file.Text, section.Text, key.Text, &data, &length) != 0 ||
      length == 0 || length > std::uint32_t(arguments[3]))
    return ApiAnswer(cpu, 0);
  if (TCpuStatus st = EmuWriteGuestMemory(cpu, ApiPointerArgument(cpu, arguments[2]), length, data);
      st != CPU_DONE)
    return ApiGuestFault(cpu, st);
  return ApiAnswer(cpu, 1);
}

// The calls of the default profile file: no file-name argument, so the
// cores see none.
template <unsigned Count>
struct TWithoutFile {
  std::uint64_t Arguments[Count + 1];
  explicit TWithoutFile(const std::uint64_t* arguments) {
    for (unsigned i = 0; i < Count; ++i) Arguments[i] = arguments[i];
    Arguments[Count] = 0;
  }
};

}  // namespace

TCpuStatus Api_WritePrivateProfileStringA(TCpuContext* cpu, std::uint64_t* arguments) {
  return WriteProfileString(cpu, arguments, EMU_STR_NARROW);
}
TCpuStatus Api_WritePrivateProfileStringW(TCpuContext* cpu, std::uint64_t* arguments) {
  return WriteProfileString(cpu, arguments, EMU_STR_WIDE_TO_NARROW);
}
TCpuStatus Api_WriteProfileStringA(TCpuContext* cpu, std::uint64_t* arguments) {
  return WriteProfileString(cpu, TWithoutFile<3>(arguments).Arguments, EMU_STR_NARROW);
}
TCpuStatus Api_WriteProfileStringW(TCpuContext* cpu, std::uint64_t* arguments) {
  return WriteProfileString(cpu, TWithoutFile<3>(arguments).Arguments, EMU_STR_WIDE_TO_NARROW);
}
TCpuStatus Api_WritePrivateProfileStructA(TCpuContext* cpu, std::uint64_t* arguments) {
  return WriteProfileStruct(cpu, arguments, EMU_STR_NARROW);
}
TCpuStatus Api_WritePrivateProfileStructW(TCpuContext* cpu, std::uint64_t* arguments) {
  return WriteProfileStruct(cpu, arguments, EMU_STR_WIDE_TO_NARROW);
}
TCpuStatus Api_GetPrivateProfileStringA(TCpuContext* cpu, std::uint64_t* arguments) {
  return GetProfileString(cpu, arguments, EMU_STR_NARROW);
}
TCpuStatus Api_GetPrivateProfileStringW(TCpuContext* cpu, std::uint64_t* arguments) {
  return GetProfileString(cpu, arguments, EMU_STR_WIDE_TO_NARROW);
}
TCpuStatus Api_GetProfileStringA(TCpuContext* cpu, std::uint64_t* arguments) {
  return GetProfileString(cpu, TWithoutFile<5>(arguments).Arguments, EMU_STR_NARROW);
}
TCpuStatus Api_GetProfileStringW(TCpuContext* cpu, std::uint64_t* arguments) {
  return GetProfileString(cpu, TWithoutFile<5>(arguments).Arguments, EMU_STR_WIDE_TO_NARROW);
}
TCpuStatus Api_GetPrivateProfileIntA(TCpuContext* cpu, std::uint64_t* arguments) {
  return GetProfileInt(cpu, arguments, EMU_STR_NARROW);
}
TCpuStatus Api_GetPrivateProfileIntW(TCpuContext* cpu, std::uint64_t* arguments) {
  return GetProfileInt(cpu, arguments, EMU_STR_WIDE_TO_NARROW);
}
TCpuStatus Api_GetProfileIntA(TCpuContext* cpu, std::uint64_t* arguments) {
  return GetProfileInt(cpu, TWithoutFile<3>(arguments).Arguments, EMU_STR_NARROW);
}
TCpuStatus Api_GetProfileIntW(TCpuContext* cpu, std::uint64_t* arguments) {
  return GetProfileInt(cpu, TWithoutFile<3>(arguments).Arguments, EMU_STR_WIDE_TO_NARROW);
}
TCpuStatus Api_GetPrivateProfileStructA(TCpuContext* cpu, std::uint64_t* arguments) {
  return GetProfileStruct(cpu, arguments, EMU_STR_NARROW);
}
TCpuStatus Api_GetPrivateProfileStructW(TCpuContext* cpu, std::uint64_t* arguments) {
  return GetProfileStruct(cpu, arguments, EMU_STR_WIDE_TO_NARROW);
}
