// The C run time's memory routines (memset, memcpy, memmove and kernel32's
// and ntdll's RtlMoveMemory, memcmp, memchr). The byte count is taken as 32
// bits; a long operation runs as one call per 64 KB piece (the stub's trap
// is issued again), so clocks, budgets and other threads go on between the
// pieces.
#include <cstdint>

#include "api/api_frame.h"
#include "api/handlers/handlers_memory.h"
#include "machine/memory/guest_memory.h"
#include "machine/processes/process.h"

namespace {

TCpuStatus CopyPiece(TCpuContext* cpu, TEmuPendingCopy* p, std::uint64_t size, bool*) {
  const TCpuStatus st = EmuCopyGuestMemory(cpu, p->Target, p->Source, size);
  p->Target += size;
  p->Source += size;
  return st;
}

// Target and Source are the upper ends of what is still to move.
TCpuStatus MoveDownPiece(TCpuContext* cpu, TEmuPendingCopy* p, std::uint64_t size, bool*) {
  p->Target -= size;
  p->Source -= size;
  return EmuMoveGuestMemory(cpu, p->Target, p->Source, size);
}

TCpuStatus ComparePiece(TCpuContext* cpu, TEmuPendingCopy* p, std::uint64_t size, bool* finished) {
  int order = 0;
  const TCpuStatus st = EmuCompareGuestMemory(cpu, p->Target, p->Source, size, &order);
  if (st == CPU_DONE && order != 0) {
    cpu->Gpr[CPU_RAX] = std::uint64_t(std::int64_t(order));
    *finished = true;
  }
  p->Target += size;
  p->Source += size;
  return st;
}

TCpuStatus FindPiece(TCpuContext* cpu, TEmuPendingCopy* p, std::uint64_t size, bool* finished) {
  std::uint64_t hit = 0;
  const TCpuStatus st = EmuFindGuestByte(cpu, p->Target, size, std::uint8_t(p->Value), &hit);
  if (st == CPU_DONE && hit != 0) {
    cpu->Gpr[CPU_RAX] = hit;
    *finished = true;
  }
  p->Target += size;
  return st;
}

struct TArguments {
  std::uint64_t First, Second;
  std::uint32_t Count;
};
TArguments Read(const TCpuContext* cpu, const std::uint64_t* a, bool secondIsPointer) {
  return {ApiPointerArgument(cpu, a[0]), secondIsPointer ? ApiPointerArgument(cpu, a[1]) : a[1],
          std::uint32_t(a[2])};
}

}  // namespace

// memset (destination, byte, count).
TCpuStatus Api_memset(TCpuContext* cpu, std::uint64_t* a) {
  const TArguments x = Read(cpu, a, false);
  cpu->Gpr[CPU_RAX] = x.First;
  return ApiRunChunked(cpu, a, 3, {EMU_PENDING_FILL, x.First, 0, x.Count, x.Second & 0xFF}, ApiFillPiece);
}

// memcpy (destination, source, count): forward.
TCpuStatus Api_memcpy(TCpuContext* cpu, std::uint64_t* a) {
  const TArguments x = Read(cpu, a, true);
  cpu->Gpr[CPU_RAX] = x.First;
  return ApiRunChunked(cpu, a, 3, {EMU_PENDING_COPY, x.First, x.Second, x.Count, 0}, CopyPiece);
}

// memmove, RtlMoveMemory (destination, source, count): a destination
// inside the source range above its start is moved from the top down.
TCpuStatus Api_RtlMoveMemory(TCpuContext* cpu, std::uint64_t* a) {
  const TArguments x = Read(cpu, a, true);
  cpu->Gpr[CPU_RAX] = x.First;
  if (x.Second < x.First && x.First - x.Second < x.Count)
    return ApiRunChunked(cpu, a, 3,
                         {EMU_PENDING_MOVE_DOWN, x.First + x.Count, x.Second + x.Count, x.Count, 0},
                         MoveDownPiece);
  return ApiRunChunked(cpu, a, 3, {EMU_PENDING_COPY, x.First, x.Second, x.Count, 0}, CopyPiece);
}

// memcmp (first, second, count): -1, 0 or 1 from the first piece that
// differs.
TCpuStatus Api_memcmp(TCpuContext* cpu, std::uint64_t* a) {
  const TArguments x = Read(cpu, a, true);
  cpu->Gpr[CPU_RAX] = 0;
  return ApiRunChunked(cpu, a, 3, {EMU_PENDING_COMPARE, x.First, x.Second, x.Count, 0}, ComparePiece);
}

// memchr (range, byte, count): the first place of the byte, or 0.
TCpuStatus Api_memchr(TCpuContext* cpu, std::uint64_t* a) {
  const TArguments x = Read(cpu, a, false);
  cpu->Gpr[CPU_RAX] = 0;
  return ApiRunChunked(cpu, a, 3, {EMU_PENDING_FIND, x.First, 0, x.Count, x.Second & 0xFF}, FindPiece);
}
