// Memory access routines: code fetch, the out-of-line parts of data reads
// and writes (alignment, breakpoints), the write probe and the direct store
// that ends a read-modify-write.
#include "cpu/cpu_internal.h"

namespace {

// Length mask of breakpoint i from DR7's LENi field.
std::uint64_t BreakpointMask(const TCpuContext* cpu, unsigned i) {
  switch ((cpu->Dr[7] >> (18 + 4 * i)) & 3) {
    case 0: return 0;
    case 1: return 1;
    case 2: return cpu->Mode == CPU_MODE_LONG ? 7 : 2;
    default: return 3;
  }
}

// Bits of the breakpoints of type `rwMatch` (a bit set of acceptable R/W
// values) whose range overlaps [first, last].
unsigned MatchBreakpoints(const TCpuContext* cpu, std::uint64_t first, std::uint64_t last,
                          unsigned rwMatch) {
  const std::uint64_t dr7 = cpu->Dr[7];
  unsigned hits = 0;
  for (unsigned i = 0; i < 4; ++i) {
    if (!((dr7 >> (2 * i)) & 3)) continue;
    const unsigned rw = unsigned(dr7 >> (16 + 4 * i)) & 3;
    if (!((rwMatch >> rw) & 1)) continue;
    const std::uint64_t mask = BreakpointMask(cpu, i);
    const std::uint64_t lo = cpu->Dr[i] & ~mask;
    const std::uint64_t hi = cpu->Dr[i] | mask;
    if (first <= hi && lo <= last) hits |= 1u << i;
  }
  return hits;
}

}  // namespace

TCpuStatus CpuOp_Invalid(TCpuContext*) { return CPU_FAULT_UD; }

bool CpuAlignmentMismatch(const TCpuContext* cpu, std::uint64_t linear, std::uint64_t count) {
  if (cpu->Options & CPU_OPT_KERNEL) return false;
  if (cpu->Mode > CPU_MODE_V86 && (cpu->Seg[CPU_SEG_CS].Selector & 3) != 3) return false;
  std::uint64_t mask;
  switch (count) {
    case 6: case 28: case 108: mask = 3; break;
    case 10: mask = 7; break;
    case 14: case 94: mask = 1; break;
    default: mask = count - 1; break;
  }
  return (linear & mask) != 0;
}

TCpuStatus CpuAlignmentFault(TCpuContext* cpu) {
  cpu->ErrorCode = 0;
  return CPU_FAULT_AC;
}

void CpuCheckDataBreakpoints(TCpuContext* cpu, std::uint64_t linear, std::uint64_t count,
                             bool write) {
  // Reads match R/W 11; writes match 01 and 11.
  const unsigned hits =
      MatchBreakpoints(cpu, linear, linear + count - 1, write ? 0b1010u : 0b1000u);
  if (!hits) return;
  cpu->PendingDr6 = std::uint8_t(cpu->PendingDr6 | hits);
  cpu->TrapBits |= CPU_TRAP_BREAKPOINT;
  cpu->ErrorCode = write ? 4 : 5;
}

void CpuCheckIoBreakpoint(TCpuContext* cpu, std::uint16_t port, unsigned size) {
  const unsigned hits = MatchBreakpoints(cpu, port, std::uint64_t(port) + size - 1, 0b0100u);
  if (!hits) return;
  cpu->PendingDr6 = std::uint8_t(cpu->PendingDr6 | hits);
  cpu->TrapBits |= CPU_TRAP_BREAKPOINT;
  cpu->ErrorCode = 6;
}

TCpuStatus CpuFetchCode(TCpuContext* cpu, std::uint64_t count, void* buffer,
                        std::uint64_t offset) {
  const std::uint64_t first = cpu->Rip + offset;
  const std::uint64_t last = first + count - 1;
  const TCpuSegment& cs = cpu->Seg[CPU_SEG_CS];
  if (cpu->Mode == CPU_MODE_LONG ? !CpuIsCanonical(first) || !CpuIsCanonical(last)
                                 : last > cs.Limit) {
    cpu->ErrorCode = 0;
    return CPU_FAULT_GP;
  }
  std::uint64_t linear = cs.Base + first;
  if (cpu->Mode != CPU_MODE_LONG) linear = std::uint32_t(linear);
  // A client that does not version its pages leaves the word cleared.
  cpu->CodePageVersion = nullptr;
  return cpu->ReadCode(cpu, linear, count, buffer);
}

TCpuStatus CpuProbeWrite(TCpuContext* cpu, unsigned segment, const std::uint64_t* reg,
                         unsigned addressSize, std::uint64_t count) {
  const TCpuSegment& seg = cpu->Seg[segment];
  if (!(seg.Access & 0x80)) {
    cpu->ErrorCode = 0;
    return CPU_FAULT_GP;
  }
  if (!(seg.Access & 1)) {
    cpu->ErrorCode = seg.Selector & 0xFFFC;
    return CPU_FAULT_GP;
  }
  std::uint64_t offset, linear;
  TCpuStatus st = CpuLinearAddress(cpu, segment, reg, addressSize, count, 0, 0, &offset,
                                   &linear);
  if (st) return st;
  std::uint8_t chunk[16];
  for (std::uint64_t done = 0; done < count;) {
    const std::uint64_t n = count - done < 16 ? count - done : 16;
    std::uint64_t a = linear + done;
    if (cpu->Mode != CPU_MODE_LONG) a = std::uint32_t(a);
    // The probe stands for a write: a fault of its read is reported as one.
    // AccessMemory may fail without naming the address (a machine's quiet
    // accessor): the first byte it could not read then goes through ReadData,
    // which reports the fault with its address and the write bit.
    cpu->ReadForWrite = 1;
    std::uint64_t got = 0;
    st = cpu->AccessMemory(cpu, CPU_ACCESS_READ, a, n, chunk, &got);
    if (st == CPU_FAULT_PF && got < n) {
      std::uint8_t byte;
      const TCpuStatus again = cpu->ReadData(cpu, a + got, 1, &byte);
      if (again) st = again;
    }
    cpu->ReadForWrite = 0;
    if (st) return st;
    if ((st = cpu->WriteData(cpu, a, n, chunk))) return st;
    done += n;
  }
  return CPU_DONE;
}

TCpuStatus CpuWriteBack(TCpuContext* cpu, const void* buffer, unsigned size) {
  std::uint32_t* state = cpu->LastReadPageFlags;
  if (CpuWritesBackDirect(cpu, state)) {
    CpuWriteBackHost(cpu, cpu->LastReadHost, state, buffer, size);
    return CPU_DONE;
  }
  return CpuWriteOperand(cpu, size, buffer);
}
