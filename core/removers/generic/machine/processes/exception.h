// CPU faults as the Windows kernel turns them into user-mode exceptions:
// EXCEPTION_RECORD and CONTEXT records in the guest's own layouts, delivery
// of a fault to the process's user exception dispatcher, the debug-event
// queue of a debugger thread, guest calls pushed onto a thread, and the
// initial processor state of a process.
#pragma once

#include <cstdint>

#include "cpu/cpu_context.h"
#include "machine/processes/process.h"
#include "platform/nt_types.h"
#include "platform/win_constants.h"

// Sizes of the guest records.
inline constexpr std::uint32_t EMU_CONTEXT64_SIZE = 1232;
inline constexpr std::uint32_t EMU_CONTEXT32_SIZE = 716;        // with extended registers
inline constexpr std::uint32_t EMU_CONTEXT32_BASIC_SIZE = 204;  // without
inline constexpr std::uint32_t EMU_EXCEPTION_RECORD64_MAX = 32 + 8 * 15;
inline constexpr std::uint32_t EMU_EXCEPTION_RECORD32_MAX = 20 + 4 * 15;

// ContextFlags bits.
enum : std::uint32_t {
  EMU_CONTEXT_AMD64 = 0x100000,
  EMU_CONTEXT_I386 = 0x10000,
  EMU_CONTEXT_CONTROL = 0x1,
  EMU_CONTEXT_INTEGER = 0x2,
  EMU_CONTEXT_SEGMENTS = 0x4,
  EMU_CONTEXT_FLOATING_POINT = 0x8,
  EMU_CONTEXT_DEBUG_REGISTERS = 0x10,
  EMU_CONTEXT_EXTENDED_REGISTERS = 0x20,
};

// Field offsets of the x64 CONTEXT.
inline constexpr std::uint32_t EMU_CTX64_P1HOME = 0x00;
inline constexpr std::uint32_t EMU_CTX64_FLAGS = 0x30;
inline constexpr std::uint32_t EMU_CTX64_MXCSR = 0x34;
inline constexpr std::uint32_t EMU_CTX64_SEGCS = 0x38;
inline constexpr std::uint32_t EMU_CTX64_SEGDS = 0x3A;
inline constexpr std::uint32_t EMU_CTX64_SEGES = 0x3C;
inline constexpr std::uint32_t EMU_CTX64_SEGFS = 0x3E;
inline constexpr std::uint32_t EMU_CTX64_SEGGS = 0x40;
inline constexpr std::uint32_t EMU_CTX64_SEGSS = 0x42;
inline constexpr std::uint32_t EMU_CTX64_EFLAGS = 0x44;
inline constexpr std::uint32_t EMU_CTX64_DR0 = 0x48;
inline constexpr std::uint32_t EMU_CTX64_DR6 = 0x68;
inline constexpr std::uint32_t EMU_CTX64_DR7 = 0x70;
// RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8-R15 from here, 8 bytes each.
inline constexpr std::uint32_t EMU_CTX64_RAX = 0x78;
inline constexpr std::uint32_t EMU_CTX64_RSP = 0x98;
inline constexpr std::uint32_t EMU_CTX64_RIP = 0xF8;
inline constexpr std::uint32_t EMU_CTX64_FLTSAVE = 0x100;
inline constexpr std::uint32_t EMU_CTX64_XMM0 = 0x1A0;

// Field offsets of the x86 CONTEXT.
inline constexpr std::uint32_t EMU_CTX32_FLAGS = 0x00;
inline constexpr std::uint32_t EMU_CTX32_DR0 = 0x04;
inline constexpr std::uint32_t EMU_CTX32_DR6 = 0x14;
inline constexpr std::uint32_t EMU_CTX32_DR7 = 0x18;
inline constexpr std::uint32_t EMU_CTX32_FLOATSAVE = 0x1C;
inline constexpr std::uint32_t EMU_CTX32_REGISTER_AREA = 0x1C + 28;
inline constexpr std::uint32_t EMU_CTX32_SEGGS = 0x8C;
inline constexpr std::uint32_t EMU_CTX32_SEGFS = 0x90;
inline constexpr std::uint32_t EMU_CTX32_SEGES = 0x94;
inline constexpr std::uint32_t EMU_CTX32_SEGDS = 0x98;
inline constexpr std::uint32_t EMU_CTX32_EDI = 0x9C;
inline constexpr std::uint32_t EMU_CTX32_ESI = 0xA0;
inline constexpr std::uint32_t EMU_CTX32_EBX = 0xA4;
inline constexpr std::uint32_t EMU_CTX32_EDX = 0xA8;
inline constexpr std::uint32_t EMU_CTX32_ECX = 0xAC;
inline constexpr std::uint32_t EMU_CTX32_EAX = 0xB0;
inline constexpr std::uint32_t EMU_CTX32_EBP = 0xB4;
inline constexpr std::uint32_t EMU_CTX32_EIP = 0xB8;
inline constexpr std::uint32_t EMU_CTX32_SEGCS = 0xBC;
inline constexpr std::uint32_t EMU_CTX32_EFLAGS = 0xC0;
inline constexpr std::uint32_t EMU_CTX32_ESP = 0xC4;
inline constexpr std::uint32_t EMU_CTX32_SEGSS = 0xC8;
inline constexpr std::uint32_t EMU_CTX32_EXTENDED = 0xCC;

// Exception codes the machine raises, as the 32-bit values its records hold.
enum : std::uint32_t {
  EMU_EXC_ACCESS_VIOLATION = std::uint32_t(STATUS_ACCESS_VIOLATION),
  EMU_EXC_GUARD_PAGE = std::uint32_t(STATUS_GUARD_PAGE_VIOLATION),
  EMU_EXC_DATATYPE_MISALIGNMENT = std::uint32_t(STATUS_DATATYPE_MISALIGNMENT),
  EMU_EXC_BREAKPOINT = std::uint32_t(STATUS_BREAKPOINT),
  EMU_EXC_SINGLE_STEP = std::uint32_t(STATUS_SINGLE_STEP),
  EMU_EXC_ARRAY_BOUNDS = std::uint32_t(STATUS_ARRAY_BOUNDS_EXCEEDED),
  EMU_EXC_FLT_DIVIDE_BY_ZERO = std::uint32_t(STATUS_FLOAT_DIVIDE_BY_ZERO),
  EMU_EXC_FLT_INEXACT = std::uint32_t(STATUS_FLOAT_INEXACT_RESULT),
  EMU_EXC_FLT_INVALID = std::uint32_t(STATUS_FLOAT_INVALID_OPERATION),
  EMU_EXC_FLT_OVERFLOW = std::uint32_t(STATUS_FLOAT_OVERFLOW),
  EMU_EXC_FLT_STACK_CHECK = std::uint32_t(STATUS_FLOAT_STACK_CHECK),
  EMU_EXC_FLT_UNDERFLOW = std::uint32_t(STATUS_FLOAT_UNDERFLOW),
  EMU_EXC_INT_DIVIDE_BY_ZERO = std::uint32_t(STATUS_INTEGER_DIVIDE_BY_ZERO),
  EMU_EXC_INT_OVERFLOW = std::uint32_t(STATUS_INTEGER_OVERFLOW),
  EMU_EXC_PRIVILEGED = std::uint32_t(STATUS_PRIVILEGED_INSTRUCTION),
  EMU_EXC_ILLEGAL_INSTRUCTION = std::uint32_t(STATUS_ILLEGAL_INSTRUCTION),
  EMU_EXC_INVALID_LOCK = std::uint32_t(STATUS_INVALID_LOCK_SEQUENCE),
  EMU_EXC_STACK_OVERFLOW = std::uint32_t(STATUS_STACK_OVERFLOW),
  EMU_EXC_FLT_MULTIPLE_FAULTS = std::uint32_t(STATUS_FLOAT_MULTIPLE_FAULTS),
  EMU_EXC_FLT_MULTIPLE_TRAPS = std::uint32_t(STATUS_FLOAT_MULTIPLE_TRAPS),
};

// Termination kind of a thread or process ended by an exception it could
// not take.
inline constexpr std::uint8_t EMU_TERMINATION_EXCEPTION = 5;
// Exit code of a process ended because an exception could not be delivered.
inline constexpr std::uint32_t EMU_EXIT_UNDELIVERABLE = 0xBADC0DEE;

// EXCEPTION_RECORD of a fault in the guest layout; answers its size (0: the
// status makes no record). The record buffer holds at least
// EMU_EXCEPTION_RECORD64_MAX / EMU_EXCEPTION_RECORD32_MAX bytes.
std::uint32_t EmuBuildExceptionRecord64(TCpuContext* cpu, TCpuStatus status, std::uint8_t* record);
std::uint32_t EmuBuildExceptionRecord32(TCpuContext* cpu, TCpuStatus status, std::uint8_t* record);
// The exception code of a #GP by the faulting instruction.
std::uint32_t EmuClassifyGeneralProtection(const TCpuContext* cpu);

// CONTEXT conversion on host buffers of the guest layout (1,232 bytes for
// 64-bit, 716 for 32-bit); ContextFlags (set by the caller) selects the
// groups. Answer the record's size.
std::uint32_t EmuSaveContext64(TCpuContext* cpu, std::uint8_t* context);
std::uint32_t EmuLoadContext64(TCpuContext* cpu, const std::uint8_t* context);
std::uint32_t EmuSaveContext32(TCpuContext* cpu, std::uint8_t* context);
std::uint32_t EmuLoadContext32(TCpuContext* cpu, const std::uint8_t* context);

// Writes the records of an exception onto the thread's stack and continues
// it at the process's user exception dispatcher (the record built by the
// caller, `recordSize` bytes). For a processor fault (`fault`) a breakpoint
// record's address replaces the CONTEXT's instruction pointer. Answers the
// status of a failed write, else 0.
TCpuStatus EmuDeliverToGuest(TCpuContext* cpu, const std::uint8_t* record,
                             std::uint32_t recordSize, bool fault = true);
// Delivery of a fault the debugger declined: 48 when the thread ends, the
// status of a failed write, else 0.
std::uint8_t EmuDeliverException(TCpuContext* cpu, TCpuStatus status, std::uint8_t chance);
// Ends the CPU's thread's process because an exception could not be taken.
void EmuEndProcessOnException(TCpuContext* cpu);

// Guest calls.
struct TEmuGuestCall {
  std::uint64_t Target;
  std::uint64_t Arguments[15];
};
// Flag of EmuPushGuestCall: the current RAX/EAX is saved with the frame.
inline constexpr std::uint32_t EMU_GUEST_CALL_SAVE_RESULT = 0x1;
std::uint8_t EmuPushGuestCall(TCpuContext* cpu, const TEmuGuestCall* call,
                              std::uint32_t argumentCount, std::uint32_t flags);

// Debug events: the queue of the debugger thread of a debugged process.
inline constexpr std::uint32_t EMU_MAX_DEBUG_EVENTS = 16;
inline constexpr std::uint32_t EMU_DEBUG_EVENT64_SIZE = 176;
inline constexpr std::uint32_t EMU_DEBUG_EVENT32_SIZE = 96;
struct TEmuDebugEvent {
  TEmuDebugEvent* Next;
  TEmuThread* Debuggee;
  std::uint32_t LastStatus;  // the debuggee's last CPU status
  std::uint32_t Size;        // of the DEBUG_EVENT bytes
  std::uint8_t Record[EMU_DEBUG_EVENT64_SIZE];
};
enum : std::uint32_t {
  EMU_DBG_EXCEPTION = 1,
  EMU_DBG_CREATE_THREAD = 2,
  EMU_DBG_CREATE_PROCESS = 3,
  EMU_DBG_EXIT_THREAD = 4,
  EMU_DBG_EXIT_PROCESS = 5,
  EMU_DBG_LOAD_DLL = 6,
  EMU_DBG_UNLOAD_DLL = 7,
};
NTSTATUS EmuQueueDebugEvent(TEmuThread* thread, std::uint32_t code, std::uint64_t payload);
// Takes the oldest debug event of a debugger thread (null when none); the
// caller frees it with EmuFreeDebugEvent.
TEmuDebugEvent* EmuTakeDebugEvent(TEmuThread* debugger);
void EmuFreeDebugEvent(TEmuDebugEvent* event);
// Frees every queued debug event of a thread.
void EmuDiscardDebugEvents(TEmuThread* thread);

// The processor state of a new process (its template CPU).
void EmuInitProcessCpuState(TEmuProcess* process, std::uint64_t entryPoint);

// GetThreadContext / SetThreadContext on a thread (host buffer in the
// thread's layout, ContextFlags set by the caller).
NTSTATUS EmuGetThreadContext(TEmuThread* thread, std::uint8_t* context);
NTSTATUS EmuSetThreadContext(TEmuThread* thread, const std::uint8_t* context);
