// Power-on state and the model-specific register table (the processor model
// CPUID answers is cpu_cpuid_model.cpp's).
#include "cpu/cpu_context.h"

#include <cstring>
#include <initializer_list>

extern "C" std::uintptr_t CpuNullCallback() { return 0; }

namespace {

struct TMsrInit {
  std::uint32_t Number;
  std::uint64_t Value;
};

// The fixed order matters: some instructions address records by position.
constexpr TMsrInit kMsrInit[CPU_MSR_COUNT] = {
    {0xC0000080, 0},  // 0 EFER
    {0xC0000081, 0},  // 1 STAR
    {0xC0000083, 0},  // 2 CSTAR
    {0xC0000082, 0},  // 3 LSTAR
    {0xC0000084, 0},  // 4 SFMASK
    {0xC0000100, 0},  // 5 FS_BASE
    {0xC0000101, 0},  // 6 GS_BASE
    {0xC0000102, 0},  // 7 KERNEL_GS_BASE
    {0x174, 0},       // 8 SYSENTER_CS
    {0x175, 0},       // 9 SYSENTER_ESP
    {0x176, 0},       // 10 SYSENTER_EIP
    {0xC0000103, 0},  // 11 TSC_AUX
    {0xFE, 0x508},    // 12 MTRR capabilities
    {0x179, 0x104},   // 13 MCG_CAP
    {0x17A, 0},       // 14 MCG_STATUS
    {0x17B, 0},       // 15 MCG_CTL
    {0x1D9, 0},       // 16 DEBUGCTL
    {0x1DB, 0}, {0x1DC, 0}, {0x1DD, 0}, {0x1DE, 0},  // 17-20 last branch / exception
    {0x200, 0}, {0x201, 0}, {0x202, 0}, {0x203, 0},  // 21-36 variable-range MTRRs
    {0x204, 0}, {0x205, 0}, {0x206, 0}, {0x207, 0},
    {0x208, 0}, {0x209, 0}, {0x20A, 0}, {0x20B, 0},
    {0x20C, 0}, {0x20D, 0}, {0x20E, 0}, {0x20F, 0},
    {0x250, 0},  // 37
    {0x258, 0},  // 38
    {0x259, 0},  // 39
    {0x268, 0}, {0x269, 0}, {0x26A, 0}, {0x26B, 0},  // 40-47 fixed-range MTRRs
    {0x26C, 0}, {0x26D, 0}, {0x26E, 0}, {0x26F, 0},
    {0x277, 0x0007040600070406ULL},  // 48 PAT
    {0x2FF, 0},                      // 49 MTRR default type
    {0x400, 0}, {0x401, 0}, {0x402, 0}, {0x403, 0},  // 50-69 machine-check banks
    {0x404, 0}, {0x405, 0}, {0x406, 0}, {0x407, 0},
    {0x408, 0}, {0x409, 0}, {0x40A, 0}, {0x40B, 0},
    {0x40C, 0}, {0x40D, 0}, {0x40E, 0}, {0x40F, 0},
    {0x410, 0}, {0x411, 0}, {0x412, 0}, {0x413, 0},
    {0xC0010000, 0}, {0xC0010001, 0}, {0xC0010002, 0}, {0xC0010003, 0},  // 70-73 event selects
    {0xC0010004, 0}, {0xC0010005, 0}, {0xC0010006, 0}, {0xC0010007, 0},  // 74-77 counters
    {0xC0010010, 0x20601},  // 78 SYSCFG
    {0xC0010016, 0}, {0xC0010017, 0}, {0xC0010018, 0}, {0xC0010019, 0},  // 79-82 IORR
    {0xC001001A, 0x4000000},  // 83 TOP_MEM
    {0xC001001D, 0},          // 84 TOP_MEM2
};

}  // namespace

void CpuInitMsrTable(TCpuContext* cpu) {
  for (int i = 0; i < CPU_MSR_COUNT; ++i) {
    cpu->Msr[i].Number = kMsrInit[i].Number;
    cpu->Msr[i].Value = kMsrInit[i].Value;
  }
  cpu->Tsc = 0;
}

int CpuReset(TCpuContext* cpu) {
  std::memset(static_cast<void*>(cpu), 0, sizeof(*cpu));
  cpu->ClientSlot = reinterpret_cast<void*>(&CpuNullCallback);
  cpu->CpuidTable = &CpuBuiltinModel;

  cpu->Seg[CPU_SEG_CS] = {0xFFFF0000, 0xFFFF, 0x9B, 0, 0xF000};
  cpu->Rip = 0xFFF0;
  cpu->Rflags = 2;
  for (int s : {CPU_SEG_ES, CPU_SEG_SS, CPU_SEG_DS, CPU_SEG_FS, CPU_SEG_GS})
    cpu->Seg[s] = {0, 0xFFFF, 0x93, 0, 0};
  cpu->Seg[CPU_SEG_FLAT] = {0, ~0ULL, 0xF3, 0, 0xFFFF};

  cpu->Gdtr.Limit = 0xFFFF;
  cpu->Idtr.Limit = 0xFFFF;
  cpu->Ldtr.Limit = 0xFFFF;
  cpu->Ldtr.Access = 0x82;
  cpu->Tr.Limit = 0xFFFF;
  cpu->Tr.Access = 0x83;

  cpu->Gpr[CPU_RDX] = 0xFC0;
  cpu->Cr[0] = 0x60000010;
  cpu->Dr[6] = 0xFFFF0FF0;
  cpu->Dr[7] = 0x400;

  cpu->Options = CPU_OPT_FAST_FETCH | CPU_OPT_KERNEL;
  cpu->Mode = CPU_MODE_REAL;
  cpu->StackSize = 2;

  CpuInitMsrTable(cpu);

  cpu->Fcw = 0x0040;
  cpu->Ftw = 0x5555;
  cpu->Mxcsr = 0x1F80;
  return 0;
}
