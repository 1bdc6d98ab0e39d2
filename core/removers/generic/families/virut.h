// Win32/Virut: an encrypted, mutating body appended to the last section of
// 32-bit programs, entered through the entry point, a call or jump patched
// into the entry section, a PUSH/RET at the entry, or a decryptor written
// into the entry section; and an iframe written into web pages. The
// program is single-stepped through the decryptor until the decrypted body
// shows itself (an end-of-decryption code form, or its marked Create call
// and timing loops); the body's Create call then switches to capture, and
// the address at which the body hands control back to the host says how to
// repair. Two code walkers find the decryptor without disturbing the run:
// a trial run of the real machine with its stores held back, and a static
// walk through the disassembler.
#pragma once

#include <cstdint>

#include "api/api_catalogue.h"
#include "cpu/cpu_context.h"
#include "disasm/disasm.h"
#include "remover/framework/descriptor.h"
#include "runtime/result_codes.h"

class TRemover;
class TRemoverEx;
class TykBasFile;

inline constexpr uint32_t VIRUT_CODE_BYTES = 384;
inline constexpr uint32_t VIRUT_MIN_BODY = 6400;
inline constexpr uint32_t VIRUT_MAX_BODY_SPAN = 20480;
inline constexpr uint32_t VIRUT_BODY_TAIL = 64;
inline constexpr uint32_t VIRUT_TRACE_WINDOW = 4096;
inline constexpr uint32_t VIRUT_LAST_SECTION_FLAGS = 0xE0000000;
inline constexpr uint32_t VIRUT_CAPTURE_STEPS = 128;
inline constexpr uint32_t VIRUT_TRIAL_BUDGET = 2048;
inline constexpr uint32_t VIRUT_TRIAL_SPAN = 256;
inline constexpr uint32_t VIRUT_TRACER_STEPS = 4096;
inline constexpr uint32_t VIRUT_TRACER_STACK = 32;
inline constexpr uint32_t VIRUT_WALK_STEPS = 64;
// Trial runs one file may make while the entry section is searched: a
// section full of calls into the body cannot make the search run on.
inline constexpr uint32_t VIRUT_MAX_TRIAL_RUNS = 256;
inline constexpr uint64_t VIRUT_MAX_HTML_TAIL = 0x1000000;
inline constexpr uint32_t VIRUT_FAKE_TSC = 0x4DA2ECF7;
inline constexpr uint32_t VIRUT_FAKE_TSC_STEP = 48;
inline constexpr uint32_t VIRUT_TICK_BASE = 44278;
// The CPU-context slot a trial run keeps its record in.
inline constexpr unsigned VIRUT_TRIAL_SLOT = 7;

struct TVirutDescriptor : TRemoverDescriptor {
  uint32_t HostRangeStart;
  uint32_t HostRangeEnd;
  uint32_t EntrySectionStart;
  uint32_t TraceStart;
  uint32_t EntrySectionEnd;
  uint32_t LastSectionStart;
  uint32_t LastSectionEnd;
  uint32_t BodyStart;
  uint32_t BodyEnd;
  uint32_t EntryAddress;
  uint32_t CaptureAddress;
  uint32_t RestartAddress;
  uint32_t EntryAddressOffset;
  uint32_t FakeTsc;
  uint32_t TickCalls;
  uint32_t TickHookCalls;
  uint8_t EntryBytes[VIRUT_CODE_BYTES];
  uint8_t CapturedBytes[VIRUT_CODE_BYTES];
  TApiHandlerEntry SavedCreateEventA;
  TApiHandlerEntry SavedCreateMutexA;
  TApiHandlerEntry SavedCreateSemaphoreA;
  TApiHandlerEntry SavedGetTickCount;
  int32_t CapturedCount;
  uint32_t ApiState;
  uint8_t OtherApiSeen[2];
  uint8_t ApiWatchFailed;
  uint8_t BodyFromRanges;
  uint8_t Decrypted;
  uint32_t EntryLow;
  uint32_t EntryHigh;
  uint32_t EntryPatchOffset;
  uint32_t EntryPatchLength;
  uint32_t BodyLow;
  uint32_t BodyLowOffset;
  uint32_t BodyCutLength;
  uint64_t HtmlStart;
  uint64_t HtmlEnd;
  // Trial runs made for this file (VIRUT_MAX_TRIAL_RUNS).
  uint32_t TrialRuns;
};

// The host name of the virus's web server, as its iframe names it: the
// matcher compares "http://" and this name (18 characters in all by
// default). Changeable before a scan; at most 56 characters.
const char* Virut_IframeHost();
bool Virut_SetIframeHost(const char* host);

// The end-of-decryption code forms, grouped by their first byte.
struct TVirutSignature {
  const char* Pattern;
  uint32_t FakeTsc;  // non-zero: RDTSC is answered from this value on
};
inline constexpr uint32_t VIRUT_SIGNATURES = 13;
extern const TVirutSignature VirutSignatures[VIRUT_SIGNATURES];
// The texts the body names its Create objects with (terminator included).
inline constexpr uint32_t VIRUT_MARKERS = 6;
extern const char* const VirutMarkers[VIRUT_MARKERS];

void Virut_CheckFile(TRemoverEx* remover, TRemoverDescriptor* descriptor);
bool Virut_MatchIframe(TRemover* remover, const uint8_t* bytes, uint64_t offset);
TResultCode Virut_InstallApiHooks(TRemoverEx* remover);
bool Virut_OnEntryPoint(TRemoverEx* remover);
bool Virut_OnStep(TRemoverEx* remover);
bool Virut_CaptureBody(TRemoverEx* remover);
bool Virut_OnHalt(TRemoverEx* remover);
bool Virut_WatchApiCalls(TRemoverEx* remover);
bool Virut_HasMarker(TRemoverEx* remover, uint32_t securityAttributes, uint32_t name);
bool Virut_LocateBody(TRemoverEx* remover);
uint32_t Virut_ReadGuestSpan(TRemoverEx* remover, uint32_t address, uint8_t* buffer, uint32_t length);
// Whether the code at the stop ends a decryption (one of the signatures);
// sets FakeTsc for the form that asks for it.
bool Virut_MatchesEndOfDecryption(TVirutDescriptor* state, const uint8_t* code, size_t length);
TCpuStatus Virut_HookCreateEventA(TCpuContext* cpu, uint64_t* arguments);
TCpuStatus Virut_HookCreateMutexA(TCpuContext* cpu, uint64_t* arguments);
TCpuStatus Virut_HookCreateSemaphoreA(TCpuContext* cpu, uint64_t* arguments);
TCpuStatus Virut_HookGetTickCount(TCpuContext* cpu, uint64_t* arguments);
TResultCode Virut_Clean(TRemoverEx* remover, TykBasFile* file);
TResultCode Virut_CleanPe(TRemoverEx* remover, TykBasFile* file);
TResultCode Virut_CleanHtml(TRemoverEx* remover, TykBasFile* file);

// ---------------------------------------------------------------- code walkers
// The dummy API call the decryptor interleaves: CALL [mem] (FF 15) with
// eight stacked dwords that have at most one bit set each.
bool Virut_IsJunkApiCall(TCpuContext* cpu);

struct TVirutTrial {
  TCpuWriteDataFn SavedWriteData;
  TCpuReadDataFn SavedReadData;
  TCpuOnStepFn SavedOnStep;
  uint32_t RangeStart, RangeEnd;
  uint32_t StackPageStart, StackPageEnd;
  uint32_t ExceptionListAddress, ExceptionListEnd;
  uint32_t BodyStart, BodyEnd;
  uint32_t FirstWriter, SecondWriter;
  uint32_t RangeWriteUsed;
  uint8_t LoopFound;
};
uint8_t Virut_TraceStepHook(TCpuContext* cpu, TCpuStatus status);
TCpuStatus Virut_TraceReadHook(TCpuContext* cpu, uint64_t address, uint64_t size, void* buffer);
TCpuStatus Virut_TraceWriteHook(TCpuContext* cpu, uint64_t address, uint64_t size, const void* buffer);
// Runs the stopped thread from `start` for at most 2,048 instructions
// inside [rangeStart, rangeEnd) (at most 4,096 bytes) with its stores held
// back, and answers whether an instruction wrote into the body a second
// time. The thread, its stack page, the range and the exception-list head
// are as they were afterwards. False without a run (a range too long, a
// trial already running, the file's trial runs used up).
bool Virut_TraceRun(TRemoverEx* remover, uint32_t start, uint32_t rangeStart, uint32_t rangeEnd, uint32_t bodyStart,
                    uint32_t bodyEnd);

struct TVirutTracer {
  uint32_t HostStart, HostEnd;
  uint32_t BodyStart, BodyEnd;
  uint32_t Start;
  uint32_t StepLimit;
  TDisInstruction Instruction;
  uint32_t Visited[VIRUT_TRACER_STEPS];
  uint32_t Regs[8];
  uint32_t Current;
  uint32_t Next;
  uint32_t Target;
  uint32_t Stack[VIRUT_TRACER_STACK];
  uint32_t StackDepth;
  uint32_t VisitedCount;

  void Init(uint32_t hostStart, uint32_t hostEnd, uint32_t bodyStart, uint32_t bodyEnd, uint32_t start,
            uint32_t stepLimit);
  bool IsOutside(uint32_t address) const;
  bool WasVisited(uint32_t address) const;
  bool Step(TCpuContext* cpu, uint32_t address);
};
inline constexpr uint32_t VIRUT_UNKNOWN = 0xFFFFFFFF;

bool Virut_TraceToBody(TRemoverEx* remover, uint32_t address);
uint32_t Virut_FindJumpIntoBody(TRemoverEx* remover, uint32_t start);
