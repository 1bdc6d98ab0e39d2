// The few gdi32 calls malware makes without drawing anything: emulator
// probes (a pixel written and read back, the text colour, the device
// technology) and DIB sections as a source of writable memory. The machine
// keeps one pixel and one text colour; a DIB section is committed guest
// memory whose handle is its address XOR the process id XOR 0xF1F1.
#include <cstdint>

#include "api/api_frame.h"
#include "api/api_handles.h"
#include "api/api_status.h"
#include "api/handlers/handlers_window.h"
#include "platform/win_constants.h"
#include "machine/memory/guest_memory.h"
#include "machine/machine.h"
#include "machine/processes/process.h"
#include "machine/memory/virtual_memory.h"
#include "platform/le_bytes.h"

namespace {

constexpr std::uint32_t kDibKey = 0xF1F1;
// Pixel memory of a DIB section whose size says nothing (0) or cannot be
// had: biSizeImage, or 64 KB without one.
constexpr std::uint64_t kFallbackSize = 0x10000;
constexpr std::uint32_t kTechnology = 2;
constexpr std::uint32_t kRasterDisplay = 1;

bool IsDeviceContext(TCpuContext* cpu, std::uint64_t hdc) {
  return ApiPointerArgument(cpu, hdc) == API_DEVICE_CONTEXT;
}

// Bytes of the pixel array: rows padded to whole DWORDs, every row of the
// bitmap, counted in 64 bits. 0 when the header gives no size (a zero or
// negative width, no rows) or one no address space holds.
std::uint64_t PixelBytes(std::int32_t width, std::int32_t height, std::uint16_t bitCount) {
  if (width <= 0 || height == 0) return 0;
  const std::uint64_t bits = bitCount ? bitCount : 16;
  const std::uint64_t stride = (std::uint64_t(width) * bits + 31) / 32 * 4;
  const std::uint64_t rows = height < 0 ? std::uint64_t(-std::int64_t(height)) : std::uint64_t(height);
  // The stride is below 2^46 and the rows at most 2^31: the product is
  // checked before it is formed.
  return stride > 0xFFFFFFFFu / rows ? 0 : stride * rows;
}

}  // namespace

TCpuStatus Api_CancelDC(TCpuContext* cpu, std::uint64_t* a) {
  const std::uint64_t hdc = ApiPointerArgument(cpu, a[0]);
  if (hdc == 0 || (hdc & 3) != 0) {
    ApiSetLastError(cpu, API_ERROR_INVALID_HANDLE);
    return ApiAnswer(cpu, 0);
  }
  return ApiAnswer(cpu, 1);
}

TCpuStatus Api_GetDeviceCaps(TCpuContext* cpu, std::uint64_t* a) {
  const bool technology = ApiPointerArgument(cpu, a[0]) != 0 && std::uint32_t(a[1]) == kTechnology;
  return ApiAnswer(cpu, technology ? kRasterDisplay : 0);
}

TCpuStatus Api_GetPixel(TCpuContext* cpu, std::uint64_t* a) {
  const TEmuMachine* m = ApiCallerMachine(cpu);
  if (IsDeviceContext(cpu, a[0]) && std::int32_t(a[1]) == m->PixelX && std::int32_t(a[2]) == m->PixelY)
    return ApiAnswer(cpu, m->PixelColour);
  return ApiAnswer(cpu, 0xFFFFFFFFu);  // CLR_INVALID
}

TCpuStatus Api_SetPixel(TCpuContext* cpu, std::uint64_t* a) {
  if (!IsDeviceContext(cpu, a[0])) return ApiAnswer(cpu, 0);
  TEmuMachine* m = ApiCallerMachine(cpu);
  m->PixelX = std::int32_t(a[1]);
  m->PixelY = std::int32_t(a[2]);
  m->PixelColour = std::uint32_t(a[3]);
  return ApiAnswer(cpu, 1);
}

TCpuStatus Api_GetTextColor(TCpuContext* cpu, std::uint64_t*) {
  return ApiAnswer(cpu, ApiCallerMachine(cpu)->TextColour);
}

TCpuStatus Api_SetTextColor(TCpuContext* cpu, std::uint64_t* a) {
  TEmuMachine* m = ApiCallerMachine(cpu);
  const std::uint32_t previous = m->TextColour;
  m->TextColour = std::uint32_t(a[1]);
  return ApiAnswer(cpu, previous);
}

TCpuStatus Api_GetTextCharsetInfo(TCpuContext* cpu, std::uint64_t*) { return ApiAnswer(cpu, 0xFFFFFFFFu); }
TCpuStatus Api_GetTextCharacterExtra(TCpuContext* cpu, std::uint64_t*) { return ApiAnswer(cpu, 0x80000000u); }

TCpuStatus Api_CreateDIBSection(TCpuContext* cpu, std::uint64_t* a) {
  // BITMAPINFOHEADER: biWidth at 4, biHeight at 8, biBitCount at 14,
  // biSizeImage at 20.
  std::uint8_t header[44];
  if (TCpuStatus st = EmuReadGuestMemory(cpu, ApiPointerArgument(cpu, a[1]), sizeof header, header);
      st != CPU_DONE)
    return ApiGuestFault(cpu, st);
  const auto width = std::int32_t(LoadLe32(header + 4));
  const auto height = std::int32_t(LoadLe32(header + 8));
  const std::uint32_t sizeImage = LoadLe32(header + 20);
  const std::uint64_t fallback = sizeImage ? sizeImage : kFallbackSize;
  std::uint64_t size = PixelBytes(width, height, LoadLe16(header + 14));
  bool fallbackUsed = size == 0;
  if (fallbackUsed) size = fallback;
  TEmuProcess* process = ApiCallerProcess(cpu);
  std::uint64_t address = 0;
  NTSTATUS st = EmuAllocateVirtualMemory(process, &address, size, size,
                                         EMU_MEM_COMMIT | EMU_MEM_RESERVE | EMU_MEM_PRIVATE,
                                         EMU_PAGE_READWRITE, EMU_PURPOSE_DIB_SECTION);
  if (st != 0 && !fallbackUsed) {
    address = 0;
    st = EmuAllocateVirtualMemory(process, &address, fallback, fallback,
                                  EMU_MEM_COMMIT | EMU_MEM_RESERVE | EMU_MEM_PRIVATE,
                                  EMU_PAGE_READWRITE, EMU_PURPOSE_DIB_SECTION);
  }
  if (st != 0) address = 0;
  if (const std::uint64_t bits = ApiPointerArgument(cpu, a[3]); bits != 0)
    ApiWritePointer(cpu, bits, address);  // a failed write is ignored
  return ApiAnswer(cpu, address ? address ^ process->ProcessId ^ kDibKey : 0);
}

TCpuStatus Api_DeleteObject(TCpuContext* cpu, std::uint64_t* a) {
  // Only the pixel memory of a DIB section goes: a value that decodes to
  // any other region (a heap, a stack, the image, memory the guest
  // allocated itself) frees nothing.
  const std::uint64_t handle = ApiPointerArgument(cpu, a[0]);
  TEmuProcess* process = ApiCallerProcess(cpu);
  if (((handle ^ process->ProcessId) & 0xFFFF) == kDibKey && !ApiProcessEnding(process)) {
    const std::uint64_t address = handle ^ process->ProcessId ^ kDibKey;
    const TEmuRegion* r = EmuFindRegion(process, address);
    if (r && r->Start == address && r->Purpose == EMU_PURPOSE_DIB_SECTION)
      EmuFreeVirtualMemory(process, address, 0, EMU_MEM_RELEASE);
  }
  return ApiAnswer(cpu, 1);
}
