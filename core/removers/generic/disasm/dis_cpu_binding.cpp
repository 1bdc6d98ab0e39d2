// DisDecode over an emulated processor's context.
#include <cstring>
#include <type_traits>

#include "cpu/cpu_context.h"
#include "cpu/cpu_segment.h"
#include "disasm/dis_internal.h"

// The record and the opcode table share the processor's bit values.
static_assert(DIS_PFX_REX_B == CPU_PFX_REX_B && DIS_PFX_REX_X == CPU_PFX_REX_X && DIS_PFX_REX_R == CPU_PFX_REX_R &&
              DIS_PFX_REX_W == CPU_PFX_REX_W && DIS_PFX_REX == CPU_PFX_REX && DIS_PFX_LOCK == CPU_PFX_LOCK &&
              DIS_PFX_ADDR == CPU_PFX_ADDR && DIS_PFX_OPSIZE == CPU_PFX_OPSIZE && DIS_PFX_REPNE == CPU_PFX_REPNE &&
              DIS_PFX_REP == CPU_PFX_REP);
static_assert(DIS_FAULT_GP == CPU_FAULT_GP && DIS_FAULT_PF == CPU_FAULT_PF);
static_assert(DIS_MODE_64 == CPU_MODE_LONG && DIS_MODE_32 == CPU_MODE_PROT32 && DIS_MODE_16 == CPU_MODE_PROT16);

namespace {

class TCpuContextSource final : public TDisSource {
 public:
  explicit TCpuContextSource(TCpuContext* cpu) : cpu_(cpu) {}
  TCpuContext* Context() override { return cpu_; }
  uint8_t AccessMemory(uint8_t kind, uint64_t address, uint64_t size, void* buffer, uint64_t* count) override {
    *count = 0;
    if (!cpu_->AccessMemory) return CPU_FAULT_PF;
    return cpu_->AccessMemory(cpu_, kind, address, size, buffer, count);
  }
  uint8_t ReadCode(uint64_t address, uint64_t size, void* buffer) override {
    if (!cpu_->ReadCode) return CPU_FAULT_PF;
    return cpu_->ReadCode(cpu_, address, size, buffer);
  }
  uint64_t Gpr(unsigned index) override { return cpu_->Gpr[index & 15]; }
  uint64_t Rflags() override { return cpu_->Rflags; }
  uint8_t ContextMode() override { return cpu_->Mode; }
  uint64_t SegmentBase(unsigned segment) override { return segment < 7 ? cpu_->Seg[segment].Base : 0; }
  // Far pointers are named through the selector's segment base. Reading the
  // descriptor goes through the processor's memory path, which records the
  // access, checks data breakpoints and sets fault fields; the stopped
  // thread must look exactly as before, so its context is put back whole.
  uint8_t LoadDescriptorBase(uint16_t selector, uint64_t* base) override {
    // The copy lives on the stack: naming a far branch must not allocate.
    static_assert(std::is_trivially_copyable_v<TCpuContext>);
    alignas(TCpuContext) unsigned char saved[sizeof(TCpuContext)];
    std::memcpy(saved, cpu_, sizeof(TCpuContext));
    TCpuSegment segment{};
    const TCpuStatus status = CpuLoadDescriptor(cpu_, selector, &segment);
    std::memcpy(cpu_, saved, sizeof(TCpuContext));
    if (status != CPU_DONE) return status;
    *base = segment.Base;
    return CPU_DONE;
  }

 private:
  TCpuContext* cpu_;
};

}  // namespace

uint8_t DisDecode(TCpuContext* cpu, TDisInstruction* instruction) {
  TCpuContextSource source(cpu);
  return DisDecodeFrom(source, *instruction);
}
