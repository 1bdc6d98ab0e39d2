// x86/x64 instruction decoder with Intel-syntax text output.
//
// DisDecode fills a caller-owned TDisInstruction with the length, raw bytes,
// prefixes, ModRM fields, immediate, effective address and four texts of one
// guest instruction. Every byte comes from a TDisSource: DisDecode binds one
// to the emulator's CPU context, whose callbacks read guest memory; tests and
// tools read from a plain byte buffer with DisDecodeFrom.
#pragma once

#include <cstddef>
#include <cstdint>

struct TCpuContext;
struct TDisInstruction;

// Status bytes shared with the processor emulator.
inline constexpr uint8_t DIS_STATUS_OK = 0;
inline constexpr uint8_t DIS_FAULT_GP = 0x1D;  // CPU_FAULT_GP
inline constexpr uint8_t DIS_FAULT_PF = 0x1E;  // CPU_FAULT_PF

// TDisInstruction::Options bits.
inline constexpr uint8_t DIS_OPT_LOWER = 0x01;
inline constexpr uint8_t DIS_OPT_SYMBOL = 0x40;

// TDisInstruction::Prefixes bits (the processor's prefix set).
inline constexpr uint16_t DIS_PFX_REX_B = 0x01;
inline constexpr uint16_t DIS_PFX_REX_X = 0x02;
inline constexpr uint16_t DIS_PFX_REX_R = 0x04;
inline constexpr uint16_t DIS_PFX_REX_W = 0x08;
inline constexpr uint16_t DIS_PFX_REX = 0x10;
inline constexpr uint16_t DIS_PFX_LOCK = 0x20;
inline constexpr uint16_t DIS_PFX_ADDR = 0x40;
inline constexpr uint16_t DIS_PFX_OPSIZE = 0x80;
inline constexpr uint16_t DIS_PFX_REPNE = 0x100;
inline constexpr uint16_t DIS_PFX_REP = 0x200;

// Opcode row flags (the processor's opcode-table flag values).
inline constexpr uint8_t DIS_OPF_MODRM = 0x01;
inline constexpr uint8_t DIS_OPF_OPSIZE = 0x02;
inline constexpr uint8_t DIS_OPF_SIGNEXT = 0x04;
inline constexpr uint8_t DIS_OPF_LOCKABLE = 0x08;
inline constexpr uint8_t DIS_OPF_MANDATORY = 0x20;
inline constexpr uint8_t DIS_OPF_ESCAPE3 = 0x40;

// Immediate kinds (the processor's immediate-size codes).
enum TDisImmKind : uint8_t {
  DIS_IMM_NONE = 0,
  DIS_IMM_B = 1,
  DIS_IMM_W = 2,
  DIS_IMM_WB = 3,
  DIS_IMM_Z = 5,
  DIS_IMM_FARPTR = 6,
  DIS_IMM_MOFFS = 7,
  DIS_IMM_V = 8,
  DIS_IMM_GRP3_B = 9,
  DIS_IMM_GRP3_Z = 10,
};

// Decode modes (TCpuMode values).
inline constexpr uint8_t DIS_MODE_16 = 2;
inline constexpr uint8_t DIS_MODE_32 = 3;
inline constexpr uint8_t DIS_MODE_64 = 4;

// Names an address; writes a zero-terminated name of at most capacity
// characters (terminator included) and returns non-zero when it did.
using TDisLookupSymbol = uint8_t (*)(TCpuContext* context, uint32_t userValue, uint64_t address,
                                     uint32_t reserved, char* text, uint32_t capacity);
using TDisAfterFormat = void (*)(TCpuContext* context, TDisInstruction* instruction);

inline constexpr size_t DIS_PREFIX_TEXT_SIZE = 20;
inline constexpr size_t DIS_OPERAND_TEXT_SIZE = 128;
inline constexpr size_t DIS_TEXT_SIZE = 148;
inline constexpr size_t DIS_DUMP_TEXT_SIZE = 40;
inline constexpr size_t DIS_MAX_LENGTH = 15;

struct TDisInstruction {
  // Inputs.
  uint64_t FetchAddress;        // linear address of byte 0 (no segment base added)
  uint64_t InstructionAddress;  // address shown; relative targets count from it
  TDisLookupSymbol LookupSymbol;
  TDisAfterFormat AfterFormat;
  uint32_t UserValue;
  uint8_t Options;
  uint8_t Mode;  // 4 64-bit, 3 32-bit, 2 and below 16-bit
  // Outputs: every one is written on every call.
  uint64_t EffectiveAddress;
  uint64_t Immediate;
  uint16_t Prefixes;
  uint8_t PrefixCount;
  uint8_t ImmSize;
  uint8_t Length;
  uint8_t ModRmReg;
  uint8_t ModRmRm;  // 16 for a memory operand
  uint8_t Segment;  // 0 ES .. 5 GS
  uint8_t OperandSize;
  uint8_t Bytes[32];
  char PrefixText[DIS_PREFIX_TEXT_SIZE];
  char OperandText[DIS_OPERAND_TEXT_SIZE];
  char Text[DIS_TEXT_SIZE];
  char DumpText[DIS_DUMP_TEXT_SIZE];
};

// Where the decoder reads guest bytes and registers. The CPU-context binding
// forwards to the context's callbacks; other sources serve tests and tools.
class TDisSource {
 public:
  virtual ~TDisSource() = default;
  // Context handed to LookupSymbol and AfterFormat (may be null).
  virtual TCpuContext* Context() { return nullptr; }
  // kind 1 read, 4 fetch; *count receives the bytes transferred.
  virtual uint8_t AccessMemory(uint8_t kind, uint64_t address, uint64_t size, void* buffer,
                               uint64_t* count) = 0;
  // Fetch with the code cache; 0 when every byte was read.
  virtual uint8_t ReadCode(uint64_t address, uint64_t size, void* buffer) = 0;
  virtual uint64_t Gpr(unsigned index) = 0;
  virtual uint64_t Rflags() = 0;
  virtual uint8_t ContextMode() = 0;  // the context's own mode
  virtual uint64_t SegmentBase(unsigned segment) = 0;  // 0 ES .. 5 GS, 6 flat
  // Base of the segment a selector loads; 0 on success.
  virtual uint8_t LoadDescriptorBase(uint16_t selector, uint64_t* base) = 0;
};

// Decodes one guest instruction through the CPU context's callbacks
// (AccessMemory fetches, ReadCode for the import-thunk probe) and its live
// registers, flags, mode and segment bases. Same results as DisDecodeFrom.
uint8_t DisDecode(TCpuContext* cpu, TDisInstruction* instruction);

// Decodes one instruction from a source. Returns 0, DIS_FAULT_GP (too long),
// DIS_FAULT_PF (a byte could not be fetched) or the source's own status.
uint8_t DisDecodeFrom(TDisSource& source, TDisInstruction& instruction);

// One row of the opcode table: index = one-byte opcode, or 0x100 + the byte
// after 0F.
struct TDisEnv;
using TDisFormatter = uint32_t (*)(TDisEnv& env, TDisInstruction& ins);
struct TDisOpcodeRow {
  TDisFormatter Formatter;
  uint8_t Flags;
  uint8_t ImmKind;
};
extern const TDisOpcodeRow DisOpcodeTable[512];

// Name tables.
extern const char* const DisSegmentPrefixNames[8];
extern const char* const DisSizeNames[10];
extern const char* const DisByteRegNames[8];
extern const char* const DisByteRegNamesRex[16];
extern const char* const DisRegNames16[16];
extern const char* const DisRegNames32[16];
extern const char* const DisRegNames64[16];
extern const char* const* const DisRegNamesBySize[10];
extern const char* const DisSegRegNames[8];
extern const char* const DisMmxRegNames[8];
extern const char* const DisXmmRegNames[16];
extern const char* const DisSibIndexNames32[64];
extern const char* const DisSibIndexNames64[64];

// Memory operand forms, by sign of the displacement (0 positive, 1
// negative: the number is then its magnitude), mod and rm; the SIB forms by
// sign, group and mod. Groups: 0 a base register; 1 base 5 with 32-bit
// addressing, 2 the same with REX.B; 3 base 5 with 64-bit addressing, 4 the
// same with REX.B. Null where rm takes the SIB path.
extern const char* const DisMem16Forms[2][3][8];
extern const char* const DisMem32Forms[2][3][16];
extern const char* const DisMem64Forms[2][3][16];
extern const char* const DisSibForms[2][5][3];

// Mnemonics of the groups, by ModRM.reg.
extern const char* const DisGroup1Names[8];    // 80-83 (and the ALU rows 00-3D)
extern const char* const DisGroup2Names[8];    // C0, C1, D0-D3
extern const char* const DisGroup3Names[8];    // F6, F7 (TEST formatted apart)
extern const char* const DisGroup5Names[8];    // FF
extern const char* const DisGroup6Names[8];    // 0F 00
extern const char* const DisGroup7Names[8];    // 0F 01, memory forms
extern const char* const DisGroup8Names[8];    // 0F BA
extern const char* const DisPrefetchNames[4];  // 0F 18, reg 0-3
