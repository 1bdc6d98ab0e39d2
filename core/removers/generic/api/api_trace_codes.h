// The codes the API handlers put in a process's API trace (machine/run/
// api_trace.h) before the hashes of a call's names or buffers: one code per
// kind of noteworthy call, each named once here for every handler group
// and test that writes or reads it.
#pragma once

#include <cstdint>

// Processes and modules.
inline constexpr std::uint16_t API_TRACE_CREATE_PROCESS = 4194;  // CreateProcess{A,W}, CreateProcessInternal{A,W}
inline constexpr std::uint16_t API_TRACE_LOAD_MODULE = 4677;     // LoadModule
inline constexpr std::uint16_t API_TRACE_WIN_EXEC = 4991;        // WinExec
inline constexpr std::uint16_t API_TRACE_SHELL_EXECUTE = 16647;  // the ShellExecute handlers
inline constexpr std::uint16_t API_TRACE_LOAD_LIBRARY = 4673;    // the LoadLibrary calls, LdrLoadDll
// Services.
inline constexpr std::uint16_t API_TRACE_CREATE_SERVICE = 6244;
inline constexpr std::uint16_t API_TRACE_START_SERVICE = 6719;
// Named objects.
inline constexpr std::uint16_t API_TRACE_CREATE_EVENT = 4171;
inline constexpr std::uint16_t API_TRACE_CREATE_MUTEX = 4188;
inline constexpr std::uint16_t API_TRACE_OPEN_EVENT = 4715;
inline constexpr std::uint16_t API_TRACE_OPEN_MUTEX = 4722;
// Files, through the Win32 calls.
inline constexpr std::uint16_t API_TRACE_CREATE_FILE = 4175;
inline constexpr std::uint16_t API_TRACE_READ_FILE = 4771;
inline constexpr std::uint16_t API_TRACE_WRITE_FILE = 5003;
inline constexpr std::uint16_t API_TRACE_OPEN_FILE = 4717;       // OpenFile
inline constexpr std::uint16_t API_TRACE_COPY_FILE = 4159;
inline constexpr std::uint16_t API_TRACE_MOVE_FILE = 4702;
inline constexpr std::uint16_t API_TRACE_DELETE_FILE = 4225;
// Files, through the C run-time's calls.
inline constexpr std::uint16_t API_TRACE_CRT_OPEN_STREAM = 19102;   // fopen, _wfopen
inline constexpr std::uint16_t API_TRACE_CRT_OPEN_FILE = 18869;     // _open, _wopen
inline constexpr std::uint16_t API_TRACE_CRT_READ = 18888;          // _read
inline constexpr std::uint16_t API_TRACE_CRT_WRITE = 19035;         // _write
inline constexpr std::uint16_t API_TRACE_CRT_STREAM_READ = 19108;   // fread
inline constexpr std::uint16_t API_TRACE_CRT_STREAM_WRITE = 19117;  // fwrite
// The registry.
inline constexpr std::uint16_t API_TRACE_CREATE_KEY = 6606;
inline constexpr std::uint16_t API_TRACE_OPEN_KEY = 6627;
inline constexpr std::uint16_t API_TRACE_SET_VALUE = 6650;
// Downloads (URLDownloadToFile and its kin).
inline constexpr std::uint16_t API_TRACE_DOWNLOAD = 30821;
