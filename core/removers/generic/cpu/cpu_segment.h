// Protected-mode segmentation shared by the segment loads, the system
// instructions and the far transfers: descriptor reads, the load rules for
// data, stack and code segments, and the snapshot that lets a far transfer
// undo a mode switch when a later step of the same instruction faults.
#pragma once

#include "cpu/cpu_context.h"

// Reads the descriptor of `selector` into *out (real-mode values in modes 0
// and 1). Faults: CPU_FAULT_GP with the selector for null selectors, a
// missing LDT, a selector beyond the table limit and unusable types; the
// memory callback's status when the table cannot be read.
TCpuStatus CpuLoadDescriptor(TCpuContext* cpu, std::uint16_t selector, TCpuSegment* out);

// The descriptor plus the load rules of ES (0), SS (2), DS (3), FS (4) or
// GS (5). The caller installs *out only on success. Loading SS outside
// 64-bit mode sets the stack size from the descriptor's B bit.
TCpuStatus CpuLoadSegment(TCpuContext* cpu, unsigned reg, std::uint16_t selector,
                          TCpuSegment* out);

// The same with the privilege level to check against given (IRET checks the
// new stack against the level it returns to).
TCpuStatus CpuLoadSegmentAt(TCpuContext* cpu, unsigned reg, std::uint16_t selector,
                            TCpuSegment* out, unsigned cpl);

// LDTR (kind 2) or TR (kind 11).
TCpuStatus CpuLoadSystemSegment(TCpuContext* cpu, unsigned kind, std::uint16_t selector);

// LSS, LFS, LGS: offset and selector from the memory operand.
TCpuStatus CpuLoadFarPointer(TCpuContext* cpu, unsigned reg);

// Reads and checks a code segment for a far transfer to `target` and switches
// mode, stack size and fast fetch for it. The caller installs *out in CS.
TCpuStatus CpuLoadCodeSegment(TCpuContext* cpu, std::uint64_t target, std::uint16_t selector,
                              TCpuSegment* out);

// What CpuLoadCodeSegment (and an IRET to virtual-8086 mode) may change
// before the instruction is complete.
struct TCpuModeSnapshot {
  TCpuMode Mode;
  std::uint8_t StackSize;
  TCpuOptions Options;
  std::uint8_t Access[6];

  void Save(const TCpuContext* cpu) {
    Mode = cpu->Mode;
    StackSize = cpu->StackSize;
    Options = cpu->Options;
    for (int i = 0; i < 6; ++i) Access[i] = cpu->Seg[i].Access;
  }
  void Restore(TCpuContext* cpu) const {
    cpu->Mode = Mode;
    cpu->StackSize = StackSize;
    cpu->Options = Options;
    for (int i = 0; i < 6; ++i) cpu->Seg[i].Access = Access[i];
  }
};
