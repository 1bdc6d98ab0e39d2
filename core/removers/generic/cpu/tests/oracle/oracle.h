// Host-CPU oracle for the emulator: generated instruction cases run natively
// (support/host_cpu.h) and on the emulator from the same state; results must
// agree bit for bit except for flags the architecture leaves undefined.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/host_cpu.h"

namespace oracle {

using host_cpu::Case;
using host_cpu::Mode;
using host_cpu::Result;

// ---- instruction forms -----------------------------------------------------

enum class Imm : std::uint8_t {
  kNone,
  kB,      // one byte
  kW,      // two bytes
  kWB,     // ENTER: a word and a byte
  kZ,      // operand size, 2 or 4
  kV,      // operand size, 8 with REX.W
  kMoffs,  // address size
  kRel8,   // branch displacement byte
  kRelZ,   // branch displacement, 2 or 4
};

// Traits of a form (bits).
enum : std::uint32_t {
  kByteOp = 1u << 0,       // operand size is 1 whatever the prefixes
  kMemOnly = 1u << 1,      // r/m must be memory (the register form is tested apart)
  kRegOnly = 1u << 2,      // r/m must be a register
  kLockable = 1u << 3,     // LOCK is valid with a memory operand
  kStack = 1u << 4,        // uses the stack: rSP points into the data window
  kFrame = 1u << 5,        // uses rBP as a frame pointer (ENTER, LEAVE)
  kRegInOpcode = 1u << 6,  // low three opcode bits name a register
  kOnly64 = 1u << 7,
  kOnly32 = 1u << 8,
  kNoOpsize = 1u << 9,     // no 66 prefix (it would select another instruction or size rule)
  kCountCl = 1u << 10,     // count in CL: give CL edge counts
  kXlat = 1u << 11,        // rBX + AL must address the window
  kDivide = 1u << 12,      // keep most quotients in range
  kCount = 1u << 13,       // the immediate byte is a shift count: edge counts
  kBranch = 1u << 14,      // a near branch: displacements near the pad
  kLoop = 1u << 15,        // counts in rCX near 0
  kNoSegment = 1u << 17,   // no segment override prefix
  kReturn = 1u << 18,      // RET: the stack top usually holds an address in the pad
  kNoInt80 = 1u << 19,     // the immediate is an interrupt vector: never 0x80 (system call)
  kCsOverride32 = 1u << 20,  // 32-bit memory operands always through CS (otherwise never)
  kString = 1u << 22,        // string instruction: rSI and rDI in the window, small counts in rCX
  kRep = 1u << 23,           // with an F3 prefix
  kRepne = 1u << 24,         // with an F2 prefix
  kSelector = 1u << 27,  // the r/m source is a segment selector (a mix of valid and faulting)
};

struct Form {
  const char* name;
  std::uint8_t op[2];
  std::uint8_t oplen;
  std::int8_t digit;  // ModRM.reg fixed to this value; -1 any (a register operand); -2 no ModRM
  Imm imm;
  std::uint32_t traits;
};

struct OracleCase {
  Case c;
  std::uint64_t undefined_flags = 0;  // flags not compared for this case
  // Memory bytes whose content is implementation-specific (not compared).
  std::uint64_t loose_memory = 0;
  unsigned loose_memory_size = 0;
  const char* form = "";
  // What the generator built, for the known-divergence predicates.
  unsigned opcode = 0;        // table index: 0x100 + b for 0F b
  unsigned digit = 0;         // ModRM.reg (low three bits)
  unsigned size = 0;          // operand size in bytes
  unsigned count = 0;         // shift count as given (immediate, 1 or CL)
  unsigned address_size = 0;  // 2, 4 or 8
  bool memory = false;        // the instruction addresses memory
  std::uint64_t target = 0;   // the memory operand's linear address, when aimed
  bool lock = false;
  bool opsize_prefix = false;
};

// A known, reported difference between the emulator and the host: the main
// tests leave its cases out, the DISABLED_ test of the same file runs only
// them, so the finding stays visible and reproducible until it is fixed.
struct Divergence {
  const char* what;
  bool (*matches)(const OracleCase&);
};

// Generates `count` cases of one form (both modes unless the form says).
void Generate(const Form& f, std::mt19937_64& rng, int count, std::vector<OracleCase>& out);
// Generates `per_form` cases of every form.
std::vector<OracleCase> GenerateAll(const Form* forms, std::size_t n, int per_form,
                                    std::uint64_t seed);
// Generates `count` runs of two to five instructions drawn from `forms`,
// register operands only (no LOCK, no memory access), so that flags and
// registers flow from one instruction into the next. The forms must leave
// no flag undefined that a later one could read.
std::vector<OracleCase> GenerateSequences(const Form* forms, std::size_t n, int count,
                                          std::uint64_t seed);

// ---- undefined flags -------------------------------------------------------

// The status flags an instruction leaves undefined, from the table in
// oracle_undefined_flags.cpp. `opcode` is the table index (0x100 + b for
// 0F b); count is the shift count as the instruction gives it; size in bytes.
// Sets *skip when the architecture leaves the result itself undefined.
std::uint64_t UndefinedFlags(unsigned opcode, unsigned digit, unsigned count, unsigned size,
                             bool* skip);

// ---- the emulator side -----------------------------------------------------

// Where the emulator keeps the descriptor tables of a case (no guest data).
inline constexpr std::uint64_t kTablesBase = 0x7FF00000;
// The host's GDT as user code sees it: the kernel entries with DPL 0, the
// three user entries (0x23 cleared where the kernel runs no 32-bit code), a
// busy TSS and the LDT descriptor for the given table; 16 entries.
std::vector<std::uint8_t> HostGdt(std::uint64_t ldt_base = kTablesBase + 0x1000,
                                  std::uint32_t ldt_limit = 7);

// Runs one instruction on the emulator from the case's state, with the same
// memory layout as the host runner, and reports in the host runner's terms.
Result RunOnEmulator(const Case& c);

// ---- comparison --------------------------------------------------------------

// Empty when the emulator's result matches the host's; otherwise what differs.
std::string Compare(const OracleCase& oc, const Result& host, const Result& emu);

// ---- host/model differences -------------------------------------------------

// A way a real processor of one kind differs from the modelled processor (an
// AMD Athlon 64, family 0xF): one row per form, keyed by the host's CPUID
// vendor and family range. A mismatch the row explains on that host is
// counted under the row, not as a failure; on every other host the same
// cases are compared as usual. A difference the modelled processor shares is
// fixed in the emulator instead of being listed here.
struct HostDifference {
  const char* vendor;       // "AuthenticAMD", "GenuineIntel"
  unsigned family_min, family_max;
  const char* form;         // the instruction form and inputs concerned
  const char* reason;       // what the host does and why the model differs
  const char* follows_model;  // which side does what the modelled processor does
  bool (*matches)(const OracleCase& oc, const Result& host, const Result& emu);
};
const std::vector<HostDifference>& HostDifferences();
// The row that explains this mismatch on this host, or null.
const HostDifference* ExplainedByHost(const OracleCase& oc, const Result& host, const Result& emu);

// Runs the cases on both sides and checks them with gtest; prints how many
// ran and matched, and the first mismatches in full.
//
// Each case goes to the host processor when the host can run its mode; a
// 32-bit case on a host whose kernel does not run 32-bit code goes to the
// second oracle (a CPU emulator library) where that is built in, and is
// otherwise skipped with the reason printed. A case whose host result
// differs from the emulator's runs on the host twice more: if the host does
// not give the same result again it is reported apart as unstable, never
// counted as a pass or a failure. Counts are printed per mode and oracle.
struct SuiteOutcome {
  std::size_t ran = 0;      // compared with some oracle
  std::size_t matched = 0;
  std::size_t host_memory = 0;  // differed only by reaching the test process's own memory on the host
  std::vector<std::string> mismatches;  // all of them, described
  std::size_t skipped = 0;        // no oracle could run them (the reason is printed)
  std::size_t unstable = 0;       // the host gave different results for the same case
  std::size_t host_differs = 0;   // explained by a row of the host difference table
  std::size_t second_known = 0;   // explained by a known fault of the second oracle
  std::size_t on_host = 0, on_second = 0;  // cases sent to each oracle
  // Cases whose data segment selectors were compared, and how many of them
  // ended with selectors other than the starting ones on the oracle.
  std::size_t segs_compared = 0, segs_loaded = 0;
};
SuiteOutcome RunSuite(const char* name, const std::vector<OracleCase>& cases);
// The same with every 32-bit case on the second oracle, whatever the host
// can run (so that the second oracle is checked on every host).
SuiteOutcome RunSuiteOnSecondOracle(const char* name, const std::vector<OracleCase>& cases);

// ---- the second oracle ---------------------------------------------------------

// An independent CPU emulator library (test-only) that checks the 32-bit
// cases where the host cannot run them. False, with the reason, when it is
// not built in or cannot start.
bool SecondOracleAvailable(std::string* why = nullptr);
// The case run on it, in the host runner's terms.
Result RunOnSecondOracle(const Case& c);
// The same for many cases at once (in a child process, so that a case the
// library cannot survive ends as crashed); false when it cannot run at all.
bool RunOnSecondOracle(const std::vector<Case>& cases, std::vector<Result>& results,
                       std::string* error);
// Error codes it cannot tell are reported as this value (never compared).
inline constexpr std::uint32_t kUnknownErrorCode = 0xFFFFFFFFu;
// Its own known faults, as data: the description of the fault that explains
// this mismatch, or null.
const char* SecondOracleKnownFault(const OracleCase& oc, const Result& second, const Result& emu);
// Name for reports ("unicorn 2.0.1").
std::string SecondOracleName();

// Per-form case count scaled down under the sanitizers.
int Scaled(int per_form);

// The whole check of one table of forms: generates per_form cases of each
// (seed overridable with PURGIX_ORACLE_SEED), runs both sides, prints the
// counts and a per-form tally of mismatches, and fails with the first
// mismatches in full.
// One hand-written case through both sides; empty when they agree.
std::string CompareOne(const OracleCase& oc);

// Cases matching any of `known`, or a divergence every table can meet (an
// over-long instruction running into unmapped code), are left out (when
// known_only is false) or are the only ones run (when it is true).
void CheckForms(const char* name, const std::vector<Form>& forms, int per_form, std::uint64_t seed,
                const std::vector<Divergence>& known = {}, bool known_only = false);
// The same check for runs of instructions (GenerateSequences).
void CheckSequences(const char* name, const std::vector<Form>& forms, int count, std::uint64_t seed);

}  // namespace oracle
