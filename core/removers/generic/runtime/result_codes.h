// Result codes of the system's own operations.
//
// A TResultCode is a 32-bit signed value laid out like an NT status: zero or
// above is success, negative is failure. Own codes carry bit 29 and facility 1
// (0xE001xxxx errors, 0xA001xxxx warnings, 0x6001xxxx successes with a note);
// a Win32 error with no code of its own becomes 0xC0070000 plus its low 16
// bits. NT status values pass through the same variables unchanged.
#pragma once

#include <cstdint>

using TResultCode = int32_t;

constexpr TResultCode MakeResultCode(uint32_t raw) { return static_cast<TResultCode>(raw); }

inline constexpr TResultCode RC_OUT_OF_MEMORY       = MakeResultCode(0xE0010001u);
inline constexpr TResultCode RC_INVALID_PARAMETER   = MakeResultCode(0xE0010002u);
inline constexpr TResultCode RC_NOT_IMPLEMENTED     = MakeResultCode(0xE001003Cu);
inline constexpr TResultCode RC_FILE_NOT_FOUND      = MakeResultCode(0xE001003Du);
inline constexpr TResultCode RC_PATH_NOT_FOUND      = MakeResultCode(0xE001003Eu);
inline constexpr TResultCode RC_INVALID_HANDLE      = MakeResultCode(0xE001003Fu);
inline constexpr TResultCode RC_EMPTY               = MakeResultCode(0xE0010040u);
inline constexpr TResultCode RC_NOT_EMPTY           = MakeResultCode(0xE0010041u);
inline constexpr TResultCode RC_READ_FAULT          = MakeResultCode(0xE0010042u);
inline constexpr TResultCode RC_WRITE_FAULT         = MakeResultCode(0xE0010043u);
inline constexpr TResultCode RC_INSUFFICIENT_BUFFER = MakeResultCode(0xE0010044u);
inline constexpr TResultCode RC_INVALID_DATA        = MakeResultCode(0xE0010045u);
inline constexpr TResultCode RC_NO_MORE_FILES       = MakeResultCode(0xE0010046u);
inline constexpr TResultCode RC_DUPLICATE_NAME      = MakeResultCode(0xE0010047u);
inline constexpr TResultCode RC_UNSUPPORTED_TYPE    = MakeResultCode(0xE0010048u);
inline constexpr TResultCode RC_BAD_LENGTH          = MakeResultCode(0xE0010049u);
inline constexpr TResultCode RC_CRC_ERROR           = MakeResultCode(0xE001004Au);
inline constexpr TResultCode RC_INVALID_NAME        = MakeResultCode(0xE001004Bu);
inline constexpr TResultCode RC_OBJECT_NOT_FOUND    = MakeResultCode(0xE001004Cu);
inline constexpr TResultCode RC_INVALID_ADDRESS     = MakeResultCode(0xE001004Du);
inline constexpr TResultCode RC_INVALID_ACCESS      = MakeResultCode(0xE001004Eu);
inline constexpr TResultCode RC_ALREADY_EXISTS      = MakeResultCode(0xE001004Fu);
inline constexpr TResultCode RC_NEGATIVE_SEEK       = MakeResultCode(0xE0010051u);
inline constexpr TResultCode RC_NO_ACCESS           = MakeResultCode(0xE0010052u);
inline constexpr TResultCode RC_SHARING_VIOLATION   = MakeResultCode(0xE0010053u);
inline constexpr TResultCode RC_NOT_SUPPORTED       = MakeResultCode(0xE0010054u);
inline constexpr TResultCode RC_INVALID_OPERATION   = MakeResultCode(0xE0010055u);
inline constexpr TResultCode RC_INVALID_FUNCTION    = MakeResultCode(0xE0010056u);
inline constexpr TResultCode RC_OPERATION_ABORTED   = MakeResultCode(0xE0010057u);
inline constexpr TResultCode RC_ACCESS_DENIED       = MakeResultCode(0xE0010058u);
inline constexpr TResultCode RC_BAD_FORMAT          = MakeResultCode(0xE001005Du);
inline constexpr TResultCode RC_BUFFER_NOT_OWNED    = MakeResultCode(0xE0010181u);
inline constexpr TResultCode RC_SIZE_TOO_LARGE      = MakeResultCode(0xE0010186u);
inline constexpr TResultCode RC_END_OF_DATA         = MakeResultCode(0xE001018Bu);
inline constexpr TResultCode RC_PARTIAL_READ        = MakeResultCode(0x6001018Bu);
inline constexpr TResultCode RC_CANNOT_CLEAN        = MakeResultCode(0xE0018F12u);
inline constexpr TResultCode RC_NOT_EXECUTABLE      = MakeResultCode(0xA0018FC6u);
inline constexpr TResultCode RC_NOT_EMULATED        = MakeResultCode(0xA0018FD8u);

constexpr bool RcSucceeded(TResultCode rc) { return rc >= 0; }
constexpr bool RcFailed(TResultCode rc) { return rc < 0; }

struct TWin32ToResultRow {
  uint32_t Win32Error;
  uint32_t Code;  // low 16 bits of the own code, added to 0xE0010000
};

inline constexpr int WIN32_TO_RESULT_ROWS = 29;
extern const TWin32ToResultRow Win32ToResultTable[WIN32_TO_RESULT_ROWS];

// The first matching row of Win32ToResultTable gives 0xE0010000 + code;
// anything else gives 0xC0070000 + the error's low 16 bits (so 0 is a failure).
TResultCode MapWin32Error(uint32_t win32Error);
