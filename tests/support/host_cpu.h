// Runs x86 instruction bytes on the host processor, in user mode, from a
// chosen register, flag and memory state, and reports the state after them.
//
// This is the reference the CPU emulator's tests compare against: the same
// bytes, the same inputs, run natively. Every case runs in a forked child so
// that a faulting or looping instruction cannot harm the test process. Cases
// are batched (one child per few thousand cases); a case that kills its child
// is reported as crashed and the batch goes on with the next case.
//
// Layout of the child's address space (fixed, all below 4 GiB so that the
// 32-bit cases see the same addresses; the runner's own pages lie away from
// the data window plus or minus 2^28, where bit-string offsets reach):
//   kCodeBase  .. +0x1000  entry stub (not guest visible)
//   kPadBase   .. +0x2000  int3 (CC) bytes with the instruction at kTestAddr:
//                          falling through or branching nearby lands on a CC
//   kDataBase  .. +0x2000  guest data; only the window is loaded and compared,
//                          the rest starts zero and a write there is reported
//   kCtlBase               runner control block (not guest visible)
// GS base (64-bit mode) is kDataBase, so GS-relative operands stay in the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace host_cpu {

inline constexpr std::uint64_t kCodeBase = 0x0F000000;
inline constexpr std::uint64_t kPadBase = 0x10001000;
inline constexpr std::uint64_t kPadSize = 0x2000;
inline constexpr std::uint64_t kTestAddr = 0x10001800;
inline constexpr std::uint64_t kDataBase = 0x20000000;
inline constexpr std::uint64_t kDataSize = 0x2000;
inline constexpr std::uint64_t kWindowBase = 0x20000F80;  // spans the page boundary
inline constexpr std::size_t kWindowSize = 0x100;
inline constexpr std::uint64_t kCtlBase = 0x31230000;
inline constexpr std::uint64_t kGsBase = kDataBase;

// Linux x86-64 user selectors.
inline constexpr std::uint16_t kCs64 = 0x33;
inline constexpr std::uint16_t kCs32 = 0x23;
inline constexpr std::uint16_t kUserDs = 0x2B;

enum class Mode : std::uint8_t { k64, k32 };

// RFLAGS bits a case may set. IF is always on in user mode; IOPL, NT, VM and
// the virtual-interrupt bits cannot be changed from user mode.
inline constexpr std::uint64_t kFlagCF = 1u << 0;
inline constexpr std::uint64_t kFlagPF = 1u << 2;
inline constexpr std::uint64_t kFlagAF = 1u << 4;
inline constexpr std::uint64_t kFlagZF = 1u << 6;
inline constexpr std::uint64_t kFlagSF = 1u << 7;
inline constexpr std::uint64_t kFlagTF = 1u << 8;
inline constexpr std::uint64_t kFlagIF = 1u << 9;
inline constexpr std::uint64_t kFlagDF = 1u << 10;
inline constexpr std::uint64_t kFlagOF = 1u << 11;
inline constexpr std::uint64_t kFlagAC = 1u << 18;
inline constexpr std::uint64_t kStatusFlags = kFlagCF | kFlagPF | kFlagAF | kFlagZF | kFlagSF | kFlagOF;
// Bits a case may choose: status flags, DF, TF (single-step after the
// instruction) and AC (alignment checking; Linux runs user code with CR0.AM).
inline constexpr std::uint64_t kSettableFlags = kStatusFlags | kFlagDF | kFlagTF | kFlagAC;

struct State {
  std::uint64_t gpr[16];  // RAX RCX RDX RBX RSP RBP RSI RDI R8-R15
  std::uint64_t rflags;
  std::uint64_t rip;
};

// The x87/MMX/SSE state as the FXSAVE instruction lays it out (512 bytes):
// FCW at 0, FSW at 2, abridged FTW at 4, MXCSR at 24, ST0-ST7 (80 bits in
// 16-byte slots) from 32, XMM0-XMM15 from 160.
inline constexpr std::size_t kFxsaveSize = 512;
inline constexpr std::size_t kFxSt0 = 32;
inline constexpr std::size_t kFxXmm0 = 160;
inline constexpr std::size_t kFxMxcsr = 24;
// A clean image: FCW 0x37F, everything empty, MXCSR 0x1F80.
void DefaultFxsave(std::uint8_t* image);

struct Case {
  Mode mode = Mode::k64;
  std::uint8_t length = 0;   // bytes used in code
  // One instruction (16 bytes: one past the longest legal one), or a short
  // run of instructions without branches that runs to its end.
  std::uint8_t code[32] = {};
  std::uint8_t steps = 1;    // instructions in code (the emulator runs this many)
  // Where the instruction starts: inside the pad; it may run over a page
  // boundary, or over the pad's end (its bytes past the end are not mapped).
  std::uint64_t address = kTestAddr;
  State in{};                // rip is ignored: the instruction is at `address`
  std::uint8_t window[kWindowSize] = {};
  // The x87/SSE state the instruction starts from (FXSAVE layout); a clean
  // image unless fpu is set. MXCSR must hold only valid bits.
  bool fpu = false;
  alignas(16) std::uint8_t fxsave[kFxsaveSize] = {};
};

// Indexes into Result::seg.
enum : unsigned { kSegEs, kSegSs, kSegDs, kSegFs, kSegGs, kSegCount };
// "es" ... "gs".
const char* SegName(unsigned index);

enum class Outcome : std::uint8_t {
  kDone,     // the instruction completed; out.rip is where execution went next
  kFault,    // an exception; vector, error code and fault address are set
  kTimeout,  // the instruction did not finish within the watchdog's time
  kCrashed,  // the child died in a way the runner could not catch
};

struct Result {
  Outcome outcome = Outcome::kCrashed;
  std::uint8_t vector = 0;         // exception vector (0 #DE, 1 #DB, 3 #BP, 6 #UD, 13 #GP, 14 #PF, 17 #AC...)
  std::uint32_t error_code = 0;
  std::uint64_t fault_address = 0;  // CR2 for #PF, else the signal's address
  State out{};                      // at the fault, or after the instruction
  std::uint8_t window[kWindowSize] = {};
  std::int64_t stray_write = -1;    // offset in the data region written outside the window, or -1
  std::uint16_t cs = 0;             // code selector when the case ended (host runs only)
  // Data segment selectors when the case ended, in the order ES, SS, DS, FS,
  // GS (kSegEs...), where the oracle could see them (segs set).
  bool segs = false;
  std::uint16_t seg[5] = {};
  // Set where a null selector's RPL bits cannot be seen: on the host the
  // kernel's return to user mode (an IRET to an outer level) loads 0 into a
  // segment register that holds a null selector, so 1-3 read back as 0.
  bool null_rpl_lost = false;
  alignas(16) std::uint8_t fxsave[kFxsaveSize] = {};  // x87/SSE state after (host runs only)
};

// Runs every case; results[i] belongs to cases[i]. Returns false (and says
// why in *error) only when the runner itself cannot work (mapping refused,
// fork failed); per-case problems are outcomes.
bool RunCases(const std::vector<Case>& cases, std::vector<Result>& results, std::string* error);

// True when a #UD the host raised for `c` (reported in `host`) cannot come
// from the encoding: the same bytes, run again with every register but RSP
// pointing inside one page of the window, decode and reach the faulting
// instruction without #UD. An undefined encoding faults whatever the
// operands hold; a valid one faulting with #UD comes from around the process
// (a hypervisor that emulates a memory access it cannot decode injects #UD),
// so such a result says nothing about the instruction. False when the probe
// cannot tell (it faulted before reaching that instruction).
bool HostUdIsSpurious(const Case& c, const Result& host);
// The same for a case the emulator answered with `emu`: false where the
// emulator raised #UD too (then the two agree on the encoding, and any other
// difference is the emulator's to explain).
bool HostUdIsSpurious(const Case& c, const Result& host, const Result& emu);

// True when the host lets a 64-bit process run 32-bit code (compatibility
// mode through the 32-bit user code selector). Probed once; *why is set to
// the reason when it does not.
bool Supports32BitMode(std::string* why = nullptr);

// The processor the cases run on, from CPUID: vendor text ("AuthenticAMD",
// "GenuineIntel"), and family and model with the extended fields added.
// Differences between this processor and the modelled one are data keyed by
// these (the oracle's host difference table).
struct HostProcessor {
  std::string vendor;
  unsigned family = 0;
  unsigned model = 0;
};
const HostProcessor& Host();
// "AuthenticAMD family 0x19 model 0x1" for the suites' reports.
std::string DescribeHost();

// True when two host results agree in everything the runner reports (the
// x87/SSE image only when `with_fpu`).
bool SameResult(const Result& a, const Result& b, bool with_fpu);

// Fault vector names for messages ("#GP" ...).
const char* VectorName(std::uint8_t vector);

// One-line descriptions for failure messages.
std::string Hex(const std::uint8_t* bytes, std::size_t count);
std::string Describe(const Case& c);
std::string Describe(const Result& r, Mode mode);

}  // namespace host_cpu
