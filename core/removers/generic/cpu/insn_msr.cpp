// WRMSR, RDTSC, RDMSR, RDPMC and CPUID.
#include "cpu/cpu_handlers.h"
#include "cpu/cpu_internal.h"

namespace {

TCpuMsr* FindMsr(TCpuContext* cpu, std::uint32_t number) {
  for (auto& m : cpu->Msr)
    if (m.Number == number) return &m;
  return nullptr;
}

void SetEdxEax(TCpuContext* cpu, std::uint64_t v) {
  cpu->Gpr[CPU_RAX] = std::uint32_t(v);
  cpu->Gpr[CPU_RDX] = v >> 32;
}

std::uint64_t EdxEax(const TCpuContext* cpu) {
  return (cpu->Gpr[CPU_RDX] << 32) | std::uint32_t(cpu->Gpr[CPU_RAX]);
}

TCpuStatus GeneralProtection(TCpuContext* cpu) {
  cpu->ErrorCode = 0;
  return CPU_FAULT_GP;
}

}  // namespace

TCpuStatus CpuOp_WRMSR(TCpuContext* cpu) {
  if (CpuCurrentPrivilege(cpu) != 0) return GeneralProtection(cpu);
  const std::uint32_t number = std::uint32_t(cpu->Gpr[CPU_RCX]);
  if (number == 0x10) {
    cpu->Tsc = EdxEax(cpu);
    return CPU_DONE;
  }
  TCpuMsr* m = FindMsr(cpu, number);
  if (!m) return GeneralProtection(cpu);
  m->Value = EdxEax(cpu);
  return CPU_DONE;
}

TCpuStatus CpuOp_RDMSR(TCpuContext* cpu) {
  if (CpuCurrentPrivilege(cpu) != 0) return GeneralProtection(cpu);
  const std::uint32_t number = std::uint32_t(cpu->Gpr[CPU_RCX]);
  if (number == 0x10) {
    SetEdxEax(cpu, cpu->Tsc);
    return CPU_DONE;
  }
  const TCpuMsr* m = FindMsr(cpu, number);
  if (!m) return GeneralProtection(cpu);
  SetEdxEax(cpu, m->Value);
  return CPU_DONE;
}

TCpuStatus CpuOp_RDTSC(TCpuContext* cpu) {
  if (CpuCurrentPrivilege(cpu) != 0 && (cpu->Cr[4] & 0x4)) return GeneralProtection(cpu);
  SetEdxEax(cpu, cpu->Tsc);
  return CPU_DONE;
}

TCpuStatus CpuOp_RDPMC(TCpuContext* cpu) {
  const std::uint32_t index = std::uint32_t(cpu->Gpr[CPU_RCX]);
  if (index > 3) return GeneralProtection(cpu);
  if (CpuCurrentPrivilege(cpu) != 0 && !(cpu->Cr[4] & 0x100)) return GeneralProtection(cpu);
  const TCpuMsr* m = FindMsr(cpu, 0xC0010004 + index);
  SetEdxEax(cpu, m ? m->Value : 0);
  return CPU_DONE;
}

TCpuStatus CpuOp_CPUID(TCpuContext* cpu) {
  const std::uint32_t leaf = std::uint32_t(cpu->Gpr[CPU_RAX]);
  std::uint32_t a = 0, b = 0, c = 0, d = 0;
  if (leaf == 0x8FFFFFFF) {
    a = 0x53275449;  // "IT'S"
    b = 0x4D414820;  // " HAM"
    c = 0x2052454D;  // "MER "
    d = 0x454D4954;  // "TIME"
  } else if (const TCpuModelTable* t = cpu->CpuidTable) {
    const bool extended = leaf & 0x80000000u;
    const std::uint32_t limit = extended ? t->MaxExtendedLeaf : t->MaxStandardLeaf;
    if (leaf <= limit) {
      const std::uint32_t entry = extended ? leaf - 0x80000000u + 3 : leaf;
      if (entry < CPU_CPUID_LEAF_COUNT) {
        const TCpuidLeaf& l = t->Leaves[entry];
        a = l.Eax;
        b = l.Ebx;
        c = l.Ecx;
        d = l.Edx;
      }
    }
  }
  cpu->Gpr[CPU_RAX] = a;
  cpu->Gpr[CPU_RBX] = b;
  cpu->Gpr[CPU_RCX] = c;
  cpu->Gpr[CPU_RDX] = d;
  return CPU_DONE;
}
