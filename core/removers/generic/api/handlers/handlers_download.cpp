// Downloads and network information: wininet hands out fixed handle values
// and stops the run as soon as the guest wants data from the Internet;
// urlmon's downloads succeed without any network, leaving a harmless
// program at the target path of the machine's file system so that what the
// guest does with it next can be watched; iphlpapi and netapi32 answer that
// there is nothing to tell. Nothing leaves the machine.
#include <cstdint>
#include <cstring>

#include "api/api_catalogue.h"
#include "api/api_frame.h"
#include "api/api_status.h"
#include "api/api_trace_codes.h"
#include "api/handlers/handlers_sync.h"
#include "platform/win_constants.h"
#include "machine/run/api_trace.h"
#include "machine/files/file_object.h"
#include "machine/memory/guest_memory.h"
#include "machine/machine.h"
#include "machine/processes/process.h"

namespace {

// wininet's handles: values, not entries of the handle table.
constexpr std::uint32_t kInternetHandle = 584;
constexpr std::uint32_t kConnectHandle = 588;
constexpr std::uint32_t kUrlHandle = 592;
constexpr std::uint32_t kProgramUrlHandle = 596;

// INTERNET_CONNECTION_MODEM | INTERNET_CONNECTION_LAN.
constexpr std::uint32_t kConnectedByModemAndLan = 3;
constexpr std::uint32_t kOutOfMemory = 0x8007000Eu;  // E_OUTOFMEMORY

// Characters of a URL and a path that are read.
constexpr std::uint32_t kUrlLimit = 255;
constexpr std::uint32_t kPathLimit = 259;

// Where urlmon's cache downloads go.
constexpr char kCacheFile[] = "C:\\uhddrtd.exe";
// The downloaded program: the first bytes of the built-in 32-bit program,
// with a mark at a byte of its DOS header that nothing reads.
constexpr std::uint32_t kDownloadSize = 2560;
constexpr std::uint32_t kMarkAt = 127;

TCpuStatus ReadText(TCpuContext* cpu, std::uint64_t address, bool wide, char* text,
                    std::uint32_t limit) {
  text[0] = 0;
  if (TCpuStatus st = ApiReadNarrowString(cpu, wide ? EMU_STR_WIDE : EMU_STR_NARROW,
                                          ApiPointerArgument(cpu, address), text, limit + 1);
      st != CPU_DONE)
    return ApiGuestFault(cpu, st);
  return CPU_DONE;
}

bool EndsInExe(const char* url) {
  const char* dot = std::strrchr(url, '.');
  if (!dot || std::strlen(dot) != 4) return false;
  static const char kExe[] = ".exe";
  for (int i = 0; i < 4; ++i)
    if ((dot[i] | (i ? 0x20 : 0)) != kExe[i]) return false;
  return true;
}

// The download's content in a host buffer.
void DownloadContent(TEmuMachine* machine, std::uint8_t (&content)[kDownloadSize]) {
  std::memset(content, 0, sizeof content);
  const void* data = nullptr;
  std::uint32_t length = 0;
  if (machine->BuiltinImages && machine->BuiltinImages("stub_program", false, &data, &length) && data) {
    std::memcpy(content, data, length < kDownloadSize ? length : kDownloadSize);
  } else if (const TApiBuiltinImage* image = ApiFindBuiltinImage("program.exe", 32)) {
    std::memcpy(content, image->Data, image->Size < kDownloadSize ? image->Size : kDownloadSize);
  }
  content[kMarkAt] = 1;
}

// Puts the downloaded program at `path`. The file is made by the download,
// not by the guest: closing it reports nothing.
NTSTATUS DownloadUrl(TCpuContext* cpu, const char* url, const char* path) {
  if (ApiTraceOn(cpu)) {
    EmuTraceApiValue(cpu, API_TRACE_DOWNLOAD);
    EmuTraceApiString(cpu, url);
    EmuTraceApiString(cpu, path);
  }
  TEmuProcess* process = ApiCallerProcess(cpu);
  TEmuHandle handle = 0;
  NTSTATUS st = EmuCreateFile(process, path, 0x40000000u, 0, EMU_CREATE_ALWAYS, 0x80, &handle, nullptr);
  if (st < 0) return st;
  std::uint8_t content[kDownloadSize];
  DownloadContent(process->Machine, content);
  std::uint32_t written = 0;
  st = EmuWriteFile(cpu, handle, 0, content, 0, kDownloadSize, &written);
  TEmuObjectHeader* object = nullptr;
  if (EmuLookupHandle(process, handle, EMU_OBJ_FILE, 0, &object) == 0) {
    TEmuVfsNode* node = reinterpret_cast<TEmuFileObject*>(object)->Node;
    node->Flags = (node->Flags & ~EMU_VFS_MODIFIED) | EMU_VFS_DOWNLOADED;
  }
  EmuCloseHandle(process, handle);
  return st;
}

// An HRESULT for a download's status: S_OK, or the status's Win32 error.
std::uint32_t DownloadResult(NTSTATUS status) {
  if (status >= 0) return 0;
  return 0x80070000u | (ApiStatusToWin32Error(std::uint32_t(status)) & 0xFFFF);
}

// URLDownloadToFile (caller, URL, path, reserved, callback).
TCpuStatus DownloadToFile(TCpuContext* cpu, std::uint64_t* a, bool wide) {
  char url[kUrlLimit + 1], path[kPathLimit + 1];
  if (TCpuStatus st = ReadText(cpu, a[1], wide, url, kUrlLimit); st != CPU_DONE) return st;
  if (TCpuStatus st = ReadText(cpu, a[2], wide, path, kPathLimit); st != CPU_DONE) return st;
  return ApiAnswer(cpu, DownloadResult(DownloadUrl(cpu, url, path)));
}

// URLDownloadToCacheFile (caller, URL, buffer, characters, reserved,
// callback): the cache file's name goes into the buffer when it fits.
TCpuStatus DownloadToCacheFile(TCpuContext* cpu, std::uint64_t* a, bool wide) {
  char url[kPathLimit + 1];
  if (TCpuStatus st = ReadText(cpu, a[1], wide, url, kPathLimit); st != CPU_DONE) return st;
  const std::uint32_t characters = std::uint32_t(a[3]);
  if (characters < sizeof kCacheFile) return ApiAnswer(cpu, kOutOfMemory);
  if (TCpuStatus st = ApiWriteNarrowString(cpu, wide ? EMU_STR_WIDE : EMU_STR_NARROW,
                                           ApiPointerArgument(cpu, a[2]), kCacheFile,
                                           sizeof kCacheFile);
      st != CPU_DONE)
    return st;
  return ApiAnswer(cpu, DownloadResult(DownloadUrl(cpu, url, kCacheFile)));
}

TCpuStatus OpenUrl(TCpuContext* cpu, std::uint64_t* a, bool wide) {
  char url[kUrlLimit + 1];
  if (TCpuStatus st = ReadText(cpu, a[1], wide, url, kUrlLimit); st != CPU_DONE) return st;
  return ApiAnswer(cpu, EndsInExe(url) ? kProgramUrlHandle : kUrlHandle);
}

}  // namespace

TCpuStatus Api_InternetOpenA(TCpuContext* cpu, std::uint64_t*) { return ApiAnswer(cpu, kInternetHandle); }
TCpuStatus Api_InternetConnectA(TCpuContext* cpu, std::uint64_t*) { return ApiAnswer(cpu, kConnectHandle); }
TCpuStatus Api_InternetOpenUrlA(TCpuContext* cpu, std::uint64_t* a) { return OpenUrl(cpu, a, false); }
TCpuStatus Api_InternetOpenUrlW(TCpuContext* cpu, std::uint64_t* a) { return OpenUrl(cpu, a, true); }

// InternetReadFile (handle, buffer, size, count pointer): no data ever
// comes; the run stops waiting for it.
TCpuStatus Api_InternetReadFile(TCpuContext* cpu, std::uint64_t* a) {
  if (TCpuStatus st = ApiWriteGuestValue(cpu, ApiPointerArgument(cpu, a[3]), 0, 4); st != CPU_DONE)
    return st;
  cpu->Gpr[CPU_RAX] = 1;
  return API_RESULT_INPUT_WAIT;
}

TCpuStatus Api_InternetCloseHandle(TCpuContext* cpu, std::uint64_t*) { return ApiAnswer(cpu, 1); }

// InternetGetConnectedState (flags pointer, reserved).
TCpuStatus Api_InternetGetConnectedState(TCpuContext* cpu, std::uint64_t* a) {
  if (const std::uint64_t flags = ApiPointerArgument(cpu, a[0]); flags != 0)
    if (TCpuStatus st = ApiWriteGuestValue(cpu, flags, kConnectedByModemAndLan, 4); st != CPU_DONE)
      return st;
  return ApiAnswer(cpu, 1);
}

// GetUrlCacheEntryInfo and its kin: nothing is in the cache.
TCpuStatus Api_GetUrlCacheEntryInfoA(TCpuContext* cpu, std::uint64_t*) {
  return ApiFailWin32Error(cpu, API_ERROR_FILE_NOT_FOUND, 0);
}

TCpuStatus Api_URLDownloadToFileA(TCpuContext* cpu, std::uint64_t* a) { return DownloadToFile(cpu, a, false); }
TCpuStatus Api_URLDownloadToFileW(TCpuContext* cpu, std::uint64_t* a) { return DownloadToFile(cpu, a, true); }
TCpuStatus Api_URLDownloadToCacheFileA(TCpuContext* cpu, std::uint64_t* a) {
  return DownloadToCacheFile(cpu, a, false);
}
TCpuStatus Api_URLDownloadToCacheFileW(TCpuContext* cpu, std::uint64_t* a) {
  return DownloadToCacheFile(cpu, a, true);
}

// GetAdaptersInfo: no adapter data.
TCpuStatus Api_GetAdaptersInfo(TCpuContext* cpu, std::uint64_t*) { return ApiAnswer(cpu, API_ERROR_NO_DATA); }

// Netbios (control block): the return code "good" at offset 1.
TCpuStatus Api_Netbios(TCpuContext* cpu, std::uint64_t* a) {
  cpu->Gpr[CPU_RAX] = 0;
  return ApiWriteGuestValue(cpu, ApiPointerArgument(cpu, a[0]) + 1, 0, 1);
}
