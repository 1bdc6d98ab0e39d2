// The C run time's streams (fopen and its kin) and low-level files (_open
// and its kin) over the machine's file system.
#pragma once

#include <cstdint>

#include "cpu/cpu_context.h"
#include "machine/objects/handle_table.h"

// The C run time's FILE record: 32 bytes in a 32-bit process (open mode at
// +12, file at +16), 48 in a 64-bit one (+24, +28).
inline constexpr unsigned API_FILE_SIZE_32 = 32;
inline constexpr unsigned API_FILE_SIZE_64 = 48;

// Open-mode bits of a stream record.
inline constexpr std::uint32_t API_STREAM_READ = 0x01;
inline constexpr std::uint32_t API_STREAM_WRITE = 0x02;
inline constexpr std::uint32_t API_STREAM_EOF = 0x10;
inline constexpr std::uint32_t API_STREAM_READ_WRITE = 0x80;

// _open's flags and permission bit.
inline constexpr std::uint32_t API_O_APPEND = 0x8;
inline constexpr std::uint32_t API_O_RANDOM = 0x10;
inline constexpr std::uint32_t API_O_SEQUENTIAL = 0x20;
inline constexpr std::uint32_t API_O_TEMPORARY = 0x40;
inline constexpr std::uint32_t API_O_CREAT = 0x100;
inline constexpr std::uint32_t API_O_TRUNC = 0x200;
inline constexpr std::uint32_t API_O_EXCL = 0x400;
inline constexpr std::uint32_t API_O_SHORT_LIVED = 0x1000;
inline constexpr std::uint32_t API_S_IWRITE = 0x80;

// Writes a fresh stream record (zero but for its mode and handle) at
// `address`, or into a new block of the process heap when `address` is 0.
// Answers the record's address, 0 when it could not be made or written.
std::uint64_t ApiWriteStdioFile(TCpuContext* cpu, std::uint64_t address, TEmuHandle handle,
                                std::uint32_t mode);

TCpuStatus Api_fopen(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api__wfopen(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_fclose(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_fread(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_fwrite(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_fseek(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_ftell(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_fputc(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_fputwc(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_fputs(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_fputws(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_fprintf(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_fwprintf(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api__filbuf(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_fgets(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api__open(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api__wopen(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api__close(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api__lseek(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api__read(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api__write(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api__unlink(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api__wunlink(TCpuContext* cpu, std::uint64_t* arguments);
