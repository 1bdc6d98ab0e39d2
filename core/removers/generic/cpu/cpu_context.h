// The whole state of one emulated x86/x64 processor.
//
// A TCpuContext is a plain record: no virtual operations, no owned memory.
// The emulated machine embeds one per guest thread and serves every memory,
// port and step event through the six callbacks below. Opcode handlers take
// the context as their only argument and answer a TCpuStatus.
#pragma once

#include <cstddef>
#include <cstdint>

struct TCpuContext;

// ---------------------------------------------------------------------------
// Step status: one byte space shared by handlers, memory routines, the run
// loop and the machine.
using TCpuStatus = std::uint8_t;

enum : TCpuStatus {
  CPU_DONE = 0,
  CPU_FPU_IE = 1,
  CPU_FPU_DE = 2,
  CPU_FPU_ZE = 3,
  CPU_FPU_OE = 4,
  CPU_FPU_UE = 5,
  CPU_FPU_PE = 6,
  CPU_FPU_UNDEFINED = 7,
  CPU_BRANCH = 8,
  CPU_REP_TRAP = 9,
  CPU_REP_YIELD = 10,
  CPU_HLT = 11,
  CPU_INT = 12,
  CPU_SYSCALL = 13,
  CPU_SYSENTER = 14,
  CPU_REP_STOP = 15,
  CPU_FAULT = 0x10,  // plus the exception vector
  CPU_FAULT_DE = 0x10,
  CPU_FAULT_DB = 0x11,
  CPU_FAULT_BP = 0x13,
  CPU_FAULT_OF = 0x14,
  CPU_FAULT_BR = 0x15,
  CPU_FAULT_UD = 0x16,
  CPU_FAULT_NM = 0x17,
  CPU_FAULT_STACK = 0x19,  // machine: a thread's stack cannot grow further
  CPU_FAULT_NP = 0x1B,
  CPU_FAULT_SS = 0x1C,
  CPU_FAULT_GP = 0x1D,
  CPU_FAULT_PF = 0x1E,
  CPU_FAULT_GUARD = 0x1F,  // machine: a guard page was touched
  CPU_FAULT_MF = 0x20,
  CPU_FAULT_AC = 0x21,
  CPU_FAULT_XM = 0x23,  // SIMD floating-point exception
};

// Answers of TCpuContext::OnStep that end CpuRun (the machine's step answers).
enum : std::uint8_t {
  CPU_STEP_STOP = 48,
  CPU_STEP_BUDGET = 49,
  CPU_STEP_SWITCH = 50,
};

// ---------------------------------------------------------------------------
// Processor mode (TCpuContext::Mode).
using TCpuMode = std::uint8_t;
enum : TCpuMode {
  CPU_MODE_REAL = 0,
  CPU_MODE_V86 = 1,
  CPU_MODE_PROT16 = 2,
  CPU_MODE_PROT32 = 3,
  CPU_MODE_LONG = 4,
};

// TCpuContext::Options.
using TCpuOptions = std::uint8_t;
enum : TCpuOptions {
  CPU_OPT_FAST_FETCH = 0x01,
  CPU_OPT_REP_SINGLE = 0x02,
  CPU_OPT_RESUME = 0x04,
  CPU_OPT_KERNEL = 0x08,
  CPU_OPT_IGNORE_LOCK = 0x10,
  CPU_OPT_STOP_AT_REP = 0x20,
  CPU_OPT_TRACE_BRANCHES = 0x40,
  CPU_OPT_TRACE_TRANSFERS = 0x80,
};

// TCpuContext::TrapBits.
using TCpuTrapBits = std::uint8_t;
enum : TCpuTrapBits {
  CPU_TRAP_STEP = 0x02,
  CPU_TRAP_BREAKPOINT = 0x04,
  CPU_TRAP_DIV_OVERFLOW = 0x10,
};

// TCpuContext::Prefixes.
using TCpuPrefix = std::uint16_t;
enum : TCpuPrefix {
  CPU_PFX_REX_B = 0x01,
  CPU_PFX_REX_X = 0x02,
  CPU_PFX_REX_R = 0x04,
  CPU_PFX_REX_W = 0x08,
  CPU_PFX_REX = 0x10,
  CPU_PFX_LOCK = 0x20,
  CPU_PFX_ADDR = 0x40,
  CPU_PFX_OPSIZE = 0x80,
  CPU_PFX_REPNE = 0x100,
  CPU_PFX_REP = 0x200,
};

// TCpuContext::LogBits; the two port bits are also AccessPort's directions.
using TCpuLogBits = std::uint8_t;
enum : TCpuLogBits {
  CPU_LOG_READ = 0x01,
  CPU_LOG_WRITE = 0x02,
  CPU_LOG_FETCH = 0x04,
  CPU_LOG_PORT_IN = 0x20,
  CPU_LOG_PORT_OUT = 0x40,
};

// Kinds of TCpuContext::AccessMemory.
enum : std::uint8_t {
  CPU_ACCESS_READ = 1,
  CPU_ACCESS_WRITE = 2,
  CPU_ACCESS_FETCH = 4,
};

// Segment register numbers (TCpuContext::Segment, index into TCpuContext::Seg).
enum : std::uint8_t {
  CPU_SEG_ES = 0,
  CPU_SEG_CS = 1,
  CPU_SEG_SS = 2,
  CPU_SEG_DS = 3,
  CPU_SEG_FS = 4,
  CPU_SEG_GS = 5,
  CPU_SEG_FLAT = 6,
};

// General register numbers (TCpuContext::Gpr).
enum : std::uint8_t {
  CPU_RAX = 0, CPU_RCX = 1, CPU_RDX = 2, CPU_RBX = 3,
  CPU_RSP = 4, CPU_RBP = 5, CPU_RSI = 6, CPU_RDI = 7,
  CPU_R8 = 8, CPU_R9 = 9, CPU_R10 = 10, CPU_R11 = 11,
  CPU_R12 = 12, CPU_R13 = 13, CPU_R14 = 14, CPU_R15 = 15,
};

// RFLAGS bits.
inline constexpr std::uint64_t CPU_FLAG_CF = 1ULL << 0;
inline constexpr std::uint64_t CPU_FLAG_RESERVED1 = 1ULL << 1;
inline constexpr std::uint64_t CPU_FLAG_PF = 1ULL << 2;
inline constexpr std::uint64_t CPU_FLAG_AF = 1ULL << 4;
inline constexpr std::uint64_t CPU_FLAG_ZF = 1ULL << 6;
inline constexpr std::uint64_t CPU_FLAG_SF = 1ULL << 7;
inline constexpr std::uint64_t CPU_FLAG_TF = 1ULL << 8;
inline constexpr std::uint64_t CPU_FLAG_IF = 1ULL << 9;
inline constexpr std::uint64_t CPU_FLAG_DF = 1ULL << 10;
inline constexpr std::uint64_t CPU_FLAG_OF = 1ULL << 11;
inline constexpr std::uint64_t CPU_FLAG_IOPL = 3ULL << 12;
inline constexpr std::uint64_t CPU_FLAG_NT = 1ULL << 14;
inline constexpr std::uint64_t CPU_FLAG_RF = 1ULL << 16;
inline constexpr std::uint64_t CPU_FLAG_VM = 1ULL << 17;
inline constexpr std::uint64_t CPU_FLAG_AC = 1ULL << 18;
inline constexpr std::uint64_t CPU_FLAG_VIF = 1ULL << 19;
inline constexpr std::uint64_t CPU_FLAG_VIP = 1ULL << 20;
inline constexpr std::uint64_t CPU_FLAG_ID = 1ULL << 21;

// The value of TCpuContext::CodePageBase that means "no code page cached".
inline constexpr std::uint64_t CPU_NO_CODE_PAGE = 0xF0F0F0F0F0F0F00FULL;

// The value of TCpuContext::HostSseQuiet while a run has not yet looked at
// the host's MXCSR.
inline constexpr std::uint8_t CPU_SSE_HOST_UNSETTLED = 2;

// Bits of the page-state word that TCpuContext::LastReadPageFlags points at,
// as the processor reads them: writable; the frame is still shared
// (copy-on-write, or shared with its section: a store must go through
// WriteData, which copies it first); decoded code is kept from the page
// under its version word (a store must go through WriteData, which changes
// the version).
inline constexpr std::uint32_t CPU_PAGE_STATE_WRITABLE = 0x2;
// Set by the processor itself when it writes an operand back straight to
// the bytes it read (the page was written).
inline constexpr std::uint32_t CPU_PAGE_STATE_WRITTEN = 0x20;
inline constexpr std::uint32_t CPU_PAGE_STATE_CODE = 0x40;
inline constexpr std::uint32_t CPU_PAGE_STATE_SHARED = 0x500000;

// Pages the processor reads and writes itself, without calling ReadData or
// WriteData. Only the client's data callbacks fill the slots, for a page
// whose access they have just served on their fast path; the processor
// takes the slot of a later access within that page only while the page's
// state word still holds the value the client left (ExpectState), so any
// change of the page's protection, mapping or state sends the access back
// to the callback. A direct access does exactly what the callback's fast
// path would: copy the bytes (the host address read from Host at the time
// of the access) and, for a read, set LastReadHost, LastReadPageFlags and
// bit 0 of NoDirectWrite as ReadData does. The slots belong to the data
// callbacks the client names in DirectReadData and DirectWriteData: the
// client fills them only while ReadData and WriteData are those two, and
// the processor empties them before the next step or block it starts once
// either callback changed (a hook put in front of a callback then sees
// every access). The client empties them (CpuForgetDirectPages) when the
// words they point at go away or the context moves to another address
// space.
inline constexpr unsigned CPU_DIRECT_PAGES = 64;

// A slot holds only a page of its own index (CpuDirectSlot): an access
// that runs past its page never matches its first byte's slot.
//
// A page that holds kept code (CPU_PAGE_STATE_CODE) has no WriteTag: an
// ordinary store must go through WriteData. Its slot may instead name the
// page's version word in CodeVersion (while its ReadTag serves): the
// processor's direct handlers then store into the page themselves, give
// the word a new value (CpuNoteCodeStore) and leave the page watched.
struct TCpuDirectPage {
  std::uint64_t ReadTag;            // linear page address | 1; 0 = no direct read
  std::uint64_t WriteTag;           // the same for writes
  std::uint32_t* State;             // the client's page-state word
  std::uint8_t* const* Host;        // where the client keeps the page's host address
  std::uint32_t ExpectState;        // *State under which the slot holds
  std::uint64_t* CodeVersion;       // a watched code page's version word, or null
  // The host bytes CodeVersion versions: the word holds for the page only
  // while *Host is still these bytes (a page given other memory since may
  // come back to the same state word).
  const std::uint8_t* CodeHost;
};

// ---------------------------------------------------------------------------
// Segment cache; also the shape of GDTR, IDTR, LDTR and TR.
struct TCpuSegment {
  std::uint64_t Base;
  std::uint64_t Limit;     // highest valid offset, byte granular
  std::uint8_t Access;     // bit 7 present, 5-6 DPL, 4 S, 0-3 type; bit 0 = writable
  std::uint8_t Flags;      // descriptor byte 6: G, D/B, L, AVL, limit 16-19
  std::uint16_t Selector;
};

// One model-specific register.
struct TCpuMsr {
  std::uint64_t Value;
  std::uint32_t Number;
};

inline constexpr int CPU_MSR_COUNT = 85;

// One CPUID answer. The order (EAX, ECX, EDX, EBX) keeps vendor strings
// readable in the table; the instruction returns them in EAX, EBX, ECX, EDX.
struct TCpuidLeaf {
  std::uint32_t Eax;
  std::uint32_t Ecx;
  std::uint32_t Edx;
  std::uint32_t Ebx;
};

inline constexpr int CPU_CPUID_LEAF_COUNT = 28;

struct TCpuModelTable {
  std::uint32_t MaxStandardLeaf;
  std::uint32_t MaxExtendedLeaf;
  TCpuidLeaf Leaves[CPU_CPUID_LEAF_COUNT];  // standard 0-2, then extended from 3
};

// A 128-bit register slot (XMM, and the x87/MMX slots).
union alignas(16) TCpuVec128 {
  std::uint8_t B[16];
  std::uint16_t W[8];
  std::uint32_t D[4];
  std::uint64_t Q[2];
  std::int8_t SB[16];
  std::int16_t SW[8];
  std::int32_t SD[4];
  std::int64_t SQ[2];
  float F[4];
  double Dbl[2];
};
static_assert(sizeof(TCpuVec128) == 16);

// Decoded instructions kept between steps (cpu_code_cache.cpp): straight
// runs of instructions per code page, reused without decoding them again.
// A client that wants them makes one cache, points TCpuContext::CodeCache
// of its contexts at it and destroys it after their last run; without one
// every instruction is decoded afresh.
struct TCpuCodeCache;

// ---------------------------------------------------------------------------
// Callbacks. A non-zero status (usually CPU_FAULT_PF with CR2 and ErrorCode
// set by the callback) ends the instruction.
using TCpuReadCodeFn = TCpuStatus (*)(TCpuContext* cpu, std::uint64_t address,
                                      std::uint64_t count, void* buffer);
using TCpuReadDataFn = TCpuStatus (*)(TCpuContext* cpu, std::uint64_t address,
                                      std::uint64_t count, void* buffer);
using TCpuWriteDataFn = TCpuStatus (*)(TCpuContext* cpu, std::uint64_t address,
                                       std::uint64_t count, const void* buffer);
// kind: CPU_ACCESS_READ, CPU_ACCESS_WRITE or CPU_ACCESS_FETCH; done may be null.
using TCpuAccessMemoryFn = TCpuStatus (*)(TCpuContext* cpu, std::uint8_t kind,
                                          std::uint64_t address, std::uint64_t count,
                                          void* buffer, std::uint64_t* done);
// Answers 48, 49 and 50 end CpuRun; any other answer continues.
using TCpuOnStepFn = std::uint8_t (*)(TCpuContext* cpu, TCpuStatus status);
// direction: CPU_LOG_PORT_IN (0x20) or CPU_LOG_PORT_OUT (0x40); size 1, 2 or 4.
using TCpuAccessPortFn = TCpuStatus (*)(TCpuContext* cpu, std::uint8_t direction,
                                        std::uint16_t port, std::uint8_t size,
                                        void* buffer);

// ---------------------------------------------------------------------------
struct TCpuContext {
  // Code-page cache and direct-store support.
  std::uint64_t CodePageBase;          // linear page address, or CPU_NO_CODE_PAGE
  const std::uint8_t* CodePage;        // 4,096 host bytes of that page
  // The version word of the cached code page, or null. The processor clears
  // it before every ReadCode call; a client that versions its pages points
  // it at the page's word together with CodePage. The client's promise: an
  // odd value says that the page-state word carries CPU_PAGE_STATE_CODE (so
  // that no store reaches the page without a new version: the processor's
  // stores go through WriteData, or through a direct page that names the
  // word, TCpuDirectPage::CodeVersion), and lasts until a byte of the page
  // changes or its memory is given to other content. Then the word takes
  // another value: an even one, the state bit gone, which ReadCode makes
  // odd again (with the bit) when it next serves the page; or, for a store
  // that leaves the page watched (WriteData's or the processor's own), a
  // new odd value, the store noted in the CodeStore fields below. A value,
  // once replaced, never comes back while the code cache that saw it lives
  // (the client's counter, CodeVersionCounter, gives every value).
  // Instructions decoded from a page are reused, without looking at their
  // bytes again, while its word holds the odd value they were decoded
  // under; those of unversioned pages are compared with the page's bytes
  // before every use.
  const std::uint64_t* CodePageVersion;
  // The client's version counter (set whenever it fills a direct page with
  // a CodeVersion word, and living as long as such a slot): the word of a
  // page a store changes takes (++*counter << 1) | 1.
  std::uint64_t* CodeVersionCounter;
  // The last store that changed a watched code page and left it watched:
  // its version word, the value the store replaced and the one it gave,
  // and the host bytes it wrote. The values never come back, so a block of
  // kept code decoded under CodeStoreFrom whose bytes lie outside the store
  // holds the page's code under CodeStoreTo as well. CodeStoreWord null:
  // none.
  const std::uint64_t* CodeStoreWord;
  std::uint64_t CodeStoreFrom;
  std::uint64_t CodeStoreTo;
  const std::uint8_t* CodeStoreHost;
  std::uint64_t CodeStoreSize;
  TCpuCodeCache* CodeCache;  // the client's decoded-instruction cache, or null
  std::uint8_t* LastReadHost;          // host address of the last ReadData's first byte
  std::uint32_t* LastReadPageFlags;    // page-state word of that page
  std::uint8_t NoDirectWrite;          // bit 0 read crossed a page; bit 1 DR7 arms a write breakpoint
  // Set while ReadData or AccessMemory serves the read of a read-modify-write
  // (or a write probe): a page fault it raises is one of a write (error code
  // bit 1), as the processor reports it. Callbacks consult it only when failing.
  std::uint8_t ReadForWrite;

  // Status, options and mode.
  TCpuStatus LastStatus;
  std::uint8_t PendingDr6;
  TCpuOptions Options;
  TCpuTrapBits TrapBits;
  TCpuMode Mode;
  std::uint8_t StackSize;  // 2, 4 or 8

  // Callbacks.
  TCpuReadCodeFn ReadCode;
  TCpuReadDataFn ReadData;
  TCpuWriteDataFn WriteData;
  TCpuAccessMemoryFn AccessMemory;
  TCpuOnStepFn OnStep;
  TCpuAccessPortFn AccessPort;
  // The step callback's promise to leave the processor alone: while
  // (*StepQuietWord & StepQuietMask) is 0, OnStep, called with a status
  // below 9 and answering one that goes on, changes none of RIP, RFLAGS,
  // the segment bases and limits, the mode, the options, the trap bits,
  // the debug registers, the log switches, the code-page fields, the data
  // callbacks and the code cache, and no byte of a versioned code page but through the
  // client's versioning. Null: no promise; after every step the processor
  // then checks that nothing the next instruction depends on has moved.
  const std::uint32_t* StepQuietWord;
  std::uint32_t StepQuietMask;
  // The step callback's promise (nonzero) to read no decode field (below)
  // when called with CPU_DONE or CPU_BRANCH, and to leave this byte alone:
  // a step then need not write them for it. They are all in place when
  // CpuRun returns and when the callback is called with any other status.
  std::uint8_t StepIgnoresDecode;

  // Host slots, owned by the machine; the processor never reads them.
  union {
    void* HostSlot[8];
    struct {
      void* AddressSpace;
      void* Thread;
      void* Process;
      void* Machine;
      void* HostSlot4;
      void* HostSlot5;
      std::uintptr_t MachineValue;
      void* ClientSlot;
    };
  };

  // Decode fields of the current instruction.
  std::uint64_t EffectiveAddress;
  std::uint64_t Immediate;
  TCpuPrefix Prefixes;
  std::uint8_t PrefixCount;
  std::uint8_t ImmSize;
  std::uint8_t Length;
  std::uint8_t AddressSize;
  std::uint8_t ModRmReg;
  std::uint8_t ModRmRm;   // register number, or 16 for a memory operand
  std::uint8_t Segment;   // 0-5, or 6 (flat / not yet chosen)
  std::uint8_t OperandSize;
  alignas(16) std::uint8_t InstructionBytes[16];  // one aligned 16-byte store per step

  // Counters and branch record.
  std::uint64_t Tsc;
  std::uint64_t BranchSource;
  std::uint32_t InstructionCount;
  std::uint32_t RepCount;
  std::uint32_t ErrorCode;
  std::uint8_t BranchKind;   // 255 = none this step
  std::uint16_t OpcodeIndex; // 0-511

  // Access log.
  std::uint64_t FetchLogAddress;
  std::uint64_t ReadLogAddress;
  std::uint64_t WriteLogAddress;
  std::uint16_t PortLogNumber;
  TCpuLogBits LogBits;
  std::uint8_t PortLogSize;
  std::uint8_t StopRepAlways;
  std::uint8_t StopRepOnLog;
  std::uint8_t ReadLogSize;
  std::uint8_t WriteLogSize;
  std::uint8_t LogFetch;
  std::uint8_t LogRead;
  std::uint8_t LogWrite;
  std::uint8_t LogPortIn;
  std::uint8_t LogPortOut;

  // Always 0: stands for "no register" in the decoded addresses the code
  // cache keeps as register offsets into the context. (Gpr, Rip, Rflags and
  // Seg follow each other: the machine's clients read them as one block.)
  std::uint64_t NoRegister;

  // Architectural registers.
  std::uint64_t Gpr[16];
  std::uint64_t Rip;
  std::uint64_t Rflags;
  TCpuSegment Seg[7];  // ES, CS, SS, DS, FS, GS, flat
  std::uint64_t Cr[16];
  std::uint64_t Dr[8];
  TCpuSegment Idtr;
  TCpuSegment Gdtr;
  TCpuSegment Ldtr;
  TCpuSegment Tr;

  // x87, MMX and SSE state.
  std::uint64_t FpuIp;
  std::uint64_t FpuDp;
  std::uint8_t FpuRawValid[8];
  std::uint16_t Fcw;
  std::uint16_t Fsw;  // TOP in bits 11-13
  std::uint16_t Ftw;  // two bits per physical register: 0 valid, 1 zero, 2 special, 3 empty
  std::uint16_t Fop;
  std::uint16_t Fcs;
  std::uint16_t Fds;
  std::uint32_t Mxcsr;
  TCpuVec128 Xmm[16];
  TCpuVec128 Fpr[8];     // by physical number: Dbl[0] the value, Q[0] the MMX register
  TCpuVec128 FpuRaw[8];  // 10-byte extended copies: B[0..7] significand, B[8..9] sign+exponent

  // Model-specific registers and CPUID.
  TCpuMsr Msr[CPU_MSR_COUNT];
  const TCpuModelTable* CpuidTable;

  // Direct data pages, by bits 12-17 of the linear address, and the data
  // callbacks that own them.
  TCpuReadDataFn DirectReadData;
  TCpuWriteDataFn DirectWriteData;
  std::uint8_t DirectPagesUsed;  // set by the client with a slot
  TCpuDirectPage DirectPages[CPU_DIRECT_PAGES];

  // Steps the step callback lets go by without a call: while above 0, a
  // step of a decoded block that ends with a status of CPU_BRANCH or below
  // takes one from it in place of calling OnStep. Only the client sets it
  // (0: OnStep after every step), for steps its callback would answer with
  // their status and nothing else, and it tells how many went by uncalled
  // from what it set.
  std::uint32_t QuietSteps;

  // Set by CpuRun for its run: 1 when the host's MXCSR has the reset
  // control bits and the inexact flag set (cpu_sse_host.h), so that the
  // host's SSE unit may run an instruction whose only possible flag the
  // guest holds already without reading or writing either MXCSR. A run
  // starts with CPU_SSE_HOST_UNSETTLED (2): its first instruction that uses
  // the host's MXCSR settles it (CpuSseHostSettle), so that a run without
  // one touches the host's MXCSR not at all.
  std::uint8_t HostSseQuiet;
  // The run set the host's inexact flag while settling HostSseQuiet, and
  // clears it again at its end.
  std::uint8_t HostSseRestore;

  // Set by the client before CpuRun to keep the code page the last run left
  // cached (CodePageBase, CodePage and CodePageVersion), when it has checked
  // that ReadCode would serve that page the same way now; CpuRun clears it.
  // Without it a run's first fetch goes through ReadCode.
  std::uint8_t KeepCodePage;
};

// A store of `size` bytes at `host` has just changed the watched code page
// whose version word is `word`: the word takes a new odd value from the
// client's counter (the page stays watched) and the store is noted for the
// code kept from the page (TCpuContext::CodeStoreWord).
inline void CpuNoteCodeStore(TCpuContext* cpu, std::uint64_t* word, std::uint64_t* counter,
                             const std::uint8_t* host, std::uint64_t size) {
  const std::uint64_t to = (++*counter << 1) | 1;
  cpu->CodeStoreWord = word;
  cpu->CodeStoreFrom = *word;
  cpu->CodeStoreTo = to;
  cpu->CodeStoreHost = host;
  cpu->CodeStoreSize = size;
  *word = to;
}

// Empties the direct-page slots (TCpuDirectPage).
inline void CpuForgetDirectPages(TCpuContext* cpu) {
  for (TCpuDirectPage& d : cpu->DirectPages) d = TCpuDirectPage{};
  cpu->DirectPagesUsed = 0;
}

// The direct-page slot of `linear`, filled by a data callback.
inline TCpuDirectPage* CpuDirectSlot(TCpuContext* cpu, std::uint64_t linear) {
  return &cpu->DirectPages[(linear >> 12) & (CPU_DIRECT_PAGES - 1)];
}

// Positions in TCpuContext::Msr that instructions address directly.
enum : int {
  CPU_MSR_EFER = 0,
  CPU_MSR_STAR = 1,
  CPU_MSR_FS_BASE = 5,
  CPU_MSR_GS_BASE = 6,
  CPU_MSR_KERNEL_GS_BASE = 7,
  CPU_MSR_SYSENTER_CS = 8,
  CPU_MSR_TSC_AUX = 11,
};

// ---------------------------------------------------------------------------
// Entry points.

// Ignores its arguments and returns 0. CpuReset stores it in ClientSlot.
extern "C" std::uintptr_t CpuNullCallback();

// Writes the power-on state (and the MSR table); returns 0.
int CpuReset(TCpuContext* cpu);

// Fills the 85 MSR records with their reset values and clears the TSC.
void CpuInitMsrTable(TCpuContext* cpu);

// The built-in processor model answered by CPUID.
extern const TCpuModelTable CpuBuiltinModel;

// Runs steps until OnStep answers 48, 49 or 50; returns that answer.
std::uint8_t CpuRun(TCpuContext* cpu);

// A decoded-instruction cache of bounded size (about 1.3 MB, allocated here;
// null when no memory), and its release. One cache may serve many contexts
// run on one host thread at a time.
TCpuCodeCache* CpuCreateCodeCache();
void CpuDestroyCodeCache(TCpuCodeCache* cache);
// A cache made in memory the caller owns and gives back itself (never to
// CpuDestroyCodeCache): CpuCodeCacheSize() bytes aligned to
// CpuCodeCacheAlignment(), either zero as the system handed them out
// (`fresh`) or a cache an earlier CpuPlaceCodeCache made there, which is
// emptied.
std::size_t CpuCodeCacheSize();
std::size_t CpuCodeCacheAlignment();
TCpuCodeCache* CpuPlaceCodeCache(void* memory, bool fresh);

// Current privilege level: 0 with CPU_OPT_KERNEL, 3 in real and V86 mode,
// else the RPL of CS.
inline unsigned CpuCurrentPrivilege(const TCpuContext* cpu) {
  if (cpu->Options & CPU_OPT_KERNEL) return 0;
  if (cpu->Mode <= CPU_MODE_V86) return 3;
  return cpu->Seg[CPU_SEG_CS].Selector & 3u;
}
