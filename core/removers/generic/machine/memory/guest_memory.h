// The only way anything reads or writes guest memory: the processor's memory
// callbacks and the bulk routines of the API handlers, the loader and the
// client. Every routine walks the process's page table page by page, fills
// pages on first touch, applies protection, copy-on-write and the special
// pages, and reports a failure as CPU status 30 with CR2 and ErrorCode.
#pragma once

#include <cstdint>

#include "cpu/cpu_context.h"
#include "platform/nt_types.h"

struct TEmuProcess;
class TykBasSeekableStream;

// String modes.
enum : std::uint8_t {
  EMU_STR_NARROW_TO_WIDE = 16,
  EMU_STR_NARROW = 64,
  EMU_STR_WIDE = 128,
  EMU_STR_WIDE_TO_NARROW = 192,
};

// Stream transfer directions.
enum : std::uint8_t {
  EMU_STREAM_TO_STREAM = 1,
  EMU_STREAM_FROM_STREAM = 2,
};

TCpuStatus EmuReadGuestMemory(TCpuContext* cpu, std::uint64_t address, std::uint64_t size,
                              void* buffer);
TCpuStatus EmuWriteGuestMemory(TCpuContext* cpu, std::uint64_t address, std::uint64_t size,
                               const void* data);
TCpuStatus EmuReadGuestCode(TCpuContext* cpu, std::uint64_t address, std::uint64_t size,
                            void* buffer);
TCpuStatus EmuAccessGuestMemory(TCpuContext* cpu, std::uint8_t kind, std::uint64_t address,
                                std::uint64_t size, void* buffer, std::uint64_t* countOut);
// Whether the code page `cpu` has cached is still served as EmuReadGuestCode
// would serve a fetch from it now (the page table and the frames may have
// changed since the fetch that cached it). A page found so is kept watched
// for code, as the fetch would leave it.
bool EmuCodePageStillServes(TCpuContext* cpu);
TCpuStatus EmuRefusePortAccess(TCpuContext* cpu, std::uint8_t direction, std::uint16_t port,
                               std::uint8_t size, void* buffer);

TCpuStatus EmuReadGuestString(TCpuContext* cpu, std::uint8_t mode, std::uint64_t address,
                              std::uint32_t bufferBytes, void* buffer, std::uint32_t* countOut);
TCpuStatus EmuGetGuestStringLength(TCpuContext* cpu, std::uint8_t mode, std::uint64_t address,
                                   std::uint32_t maxCharacters, std::uint32_t* countOut);
TCpuStatus EmuFindGuestByte(TCpuContext* cpu, std::uint64_t address, std::uint64_t size,
                            std::uint8_t value, std::uint64_t* resultOut);
TCpuStatus EmuFillGuestMemory(TCpuContext* cpu, std::uint64_t address, std::uint64_t size,
                              std::uint8_t value);
TCpuStatus EmuCopyGuestMemory(TCpuContext* cpu, std::uint64_t destination, std::uint64_t source,
                              std::uint64_t size);
TCpuStatus EmuMoveGuestMemory(TCpuContext* cpu, std::uint64_t destination, std::uint64_t source,
                              std::uint64_t size);
TCpuStatus EmuCompareGuestMemory(TCpuContext* cpu, std::uint64_t first, std::uint64_t second,
                                 std::uint64_t size, int* resultOut);
NTSTATUS EmuStreamGuestMemory(TCpuContext* cpu, std::uint8_t direction, std::uint64_t address,
                              std::uint64_t size, TykBasSeekableStream* stream,
                              std::int64_t streamOffset);
TCpuStatus EmuCopyProcessMemory(TCpuContext* destinationCpu, TCpuContext* sourceCpu,
                                std::uint64_t destination, std::uint64_t source,
                                std::uint64_t size, std::uint64_t* countOut);
// 0, 0x80000001 (a page missing or without all of `bits`) or -1 (a page
// could not be filled).
std::int32_t EmuProbeGuestRange(TEmuProcess* process, std::uint64_t address, std::uint64_t size,
                                std::uint32_t bits);
