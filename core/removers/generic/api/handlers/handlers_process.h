// Handlers that make and open processes and describe them: CreateProcess
// and its relatives (a child process of the machine, started from an image
// of the machine's file system), opening processes and threads by id (the
// preset processes the machine pretends to run included), and the process
// and thread information classes and priorities.
#pragma once

#include <cstdint>

#include "cpu/cpu_context.h"
#include "platform/win_constants.h"
#include "machine/objects/handle_table.h"

struct TEmuMachine;
struct TEmuProcess;
struct TEmuThread;

// The debug port a debugged child shows.
inline constexpr std::uint32_t API_CHILD_DEBUG_PORT = 0x230;
// A thread debugs this many processes at most.
inline constexpr std::uint32_t API_MAX_DEBUGGEES = 2;
// What GetThreadPriority answers on failure (THREAD_PRIORITY_ERROR_RETURN).
inline constexpr std::uint32_t API_THREAD_PRIORITY_ERROR = 0x7FFFFFFF;

// Quoting flags of ApiCreateProcess: the application name goes in front of
// the command line (bit 0), in double quotes and followed by a blank (bit 1).
enum : std::uint32_t { API_QUOTE_PREFIX_NAME = 1, API_QUOTE_IN_QUOTES = 2 };

// What a spawn is asked to do. Texts are host 8-bit texts (null: none); the
// environment is a guest address (0: the caller's own block).
struct TApiSpawnRequest {
  const char* ApplicationName;
  const char* CommandLine;
  const char* CurrentDirectory;
  std::uint64_t Environment;
  std::uint32_t CreationFlags;
  bool InheritHandles;
  // A guest caller: its STARTUPINFO (0: none) and PROCESS_INFORMATION.
  std::uint64_t StartupInfo;
  std::uint64_t ProcessInformation;
  // A host caller (a handler that starts a program for its own ends): the
  // process and thread handles go here instead, and nothing of the guest is
  // read or written.
  TEmuHandle* HostHandles;
  std::uint16_t TraceCode;
};

// The processes a thread debugs now (those not ended).
std::uint32_t ApiDebuggeeCount(TEmuMachine* machine, const TEmuThread* thread);

// Starts a program of the machine's file system as a child of the calling
// process: RAX 1 on success (the child's first thread made, suspended with
// CREATE_SUSPENDED), RAX 0 and the last status on failure. The result byte
// is API_RESULT_OUT_OF_MEMORY when the machine has no room for the child,
// CPU_FAULT_PF when the PROCESS_INFORMATION cannot be written.
TCpuStatus ApiSpawnProcess(TCpuContext* cpu, const TApiSpawnRequest& request);

// The 8-bit front of the spawn for guest arguments in CreateProcess order
// (application name, command line, process and thread attributes, inherit
// handles, creation flags, environment, current directory, STARTUPINFO,
// PROCESS_INFORMATION): `mode` EMU_STR_NARROW or EMU_STR_WIDE_TO_NARROW,
// `quoting` API_QUOTE_* bits. With `hostHandles` the STARTUPINFO and
// PROCESS_INFORMATION arguments are not used.
TCpuStatus ApiCreateProcess(TCpuContext* cpu, const std::uint64_t* arguments, std::uint8_t mode,
                            std::uint32_t quoting, std::uint16_t traceCode,
                            TEmuHandle* hostHandles = nullptr);

// Opens a process by id for the calling process: the core of NtOpenProcess
// and OpenProcess. Ids are taken without their two low bits; an id no
// process has may name a preset process (made into the machine's stand-in
// process). Answers the status and the new handle.
NTSTATUS ApiOpenProcess(TCpuContext* cpu, TEmuHandle* handleOut, std::uint32_t desiredAccess,
                        std::uint32_t attributes, std::uint64_t processId, std::uint64_t threadId);

// A process's base priority, and every thread's priority from it (limited
// to 31, a negative sum raised to 1).
void ApiSetProcessBasePriority(TEmuProcess* process, std::uint8_t basePriority);
// A thread's priority from its process's base and its own increment,
// limited to 1..31.
void ApiUpdateThreadPriority(TEmuThread* thread);

TCpuStatus Api_CreateProcessA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_CreateProcessW(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_CreateProcessInternalA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_CreateProcessInternalW(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_LoadModule(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_WinExec(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtOpenProcess(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtOpenThread(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_OpenProcess(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_OpenThread(TCpuContext* cpu, std::uint64_t* arguments);

TCpuStatus Api_NtQueryInformationProcess(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtSetInformationProcess(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtQueryInformationThread(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtSetInformationThread(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_GetPriorityClass(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_SetPriorityClass(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_GetThreadPriority(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_SetThreadPriority(TCpuContext* cpu, std::uint64_t* arguments);
