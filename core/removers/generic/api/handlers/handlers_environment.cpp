// The command line and the process environment. The environment block is
// UTF-16 text in guest memory ("name=value" entries, each ended by a zero
// unit, the block by one more) whose address and byte size the process
// record keeps; the handlers read it only within that size. A change
// builds the new block whole and puts it in place (or in a new region,
// released old block only after the new one is written), so a failure
// leaves the old environment as it was.
#include <cstdint>
#include <memory>
#include <new>

#include "api/api_frame.h"
#include "api/api_status.h"
#include "api/api_text.h"
#include "platform/win_constants.h"
#include "machine/memory/guest_blocks.h"
#include "machine/memory/guest_memory.h"
#include "machine/memory/heap.h"
#include "machine/memory/page_table.h"
#include "machine/processes/process.h"
#include "machine/memory/virtual_memory.h"
#include "platform/le_bytes.h"

namespace {

// Longest variable name and value the calls take, in characters.
constexpr std::uint32_t kNameLimit = 256;
constexpr std::uint32_t kValueLimit = 513;
// ExpandEnvironmentStrings: the source is read up to 1,086 bytes; the result
// holds at most 1,630 units, terminator included.
constexpr std::uint32_t kExpandSourceBytes = 1086;
constexpr std::uint32_t kExpandRoom = 1630;

// The process parameters' Environment pointer.
constexpr std::uint32_t kParamsEnvironment32 = 0x48;
constexpr std::uint32_t kParamsEnvironment64 = 0x80;

// A host copy of the environment block.
struct TBlock {
  std::unique_ptr<std::uint16_t[]> Units;
  std::uint32_t Count = 0;  // units
};

// Reads the block (only its recorded size). A fault is the result; the
// copy has no units when the host had no memory for them.
TCpuStatus ReadBlock(TCpuContext* cpu, TBlock* block) {
  const TEmuProcess* process = ApiCallerProcess(cpu);
  const std::uint32_t count = process->EnvironmentBlock ? process->EnvironmentSize / 2 : 0;
  block->Units.reset(new (std::nothrow) std::uint16_t[count + 1]);
  if (!block->Units) return CPU_DONE;
  constexpr std::uint32_t kPiece = 4096;
  std::uint8_t raw[2 * kPiece];
  for (std::uint32_t done = 0; done < count;) {
    const std::uint32_t n = count - done < kPiece ? count - done : kPiece;
    if (TCpuStatus st = cpu->ReadData(cpu, process->EnvironmentBlock + 2ull * done, 2 * n, raw);
        st != CPU_DONE)
      return st;
    for (std::uint32_t i = 0; i < n; ++i) block->Units[done + i] = LoadLe16(raw + 2 * i);
    done += n;
  }
  block->Units[count] = 0;
  block->Count = count;
  return CPU_DONE;
}

// The entries of a block in order: [Start, End) is "name=value" without its
// zero; Equals is the place of the '=' that ends the name (a leading '='
// belongs to the name), or End when there is none.
struct TEntry {
  std::uint32_t Start, Equals, End;
};
bool NextEntry(const TBlock& block, std::uint32_t* at, TEntry* entry) {
  if (*at >= block.Count || block.Units[*at] == 0) return false;
  entry->Start = *at;
  std::uint32_t i = *at;
  while (i < block.Count && block.Units[i] != 0) ++i;
  entry->End = i;
  entry->Equals = i;
  for (std::uint32_t k = entry->Start + 1; k < i; ++k) {
    if (block.Units[k] == '=') {
      entry->Equals = k;
      break;
    }
  }
  *at = i + 1;
  return true;
}

bool NameIs(const TBlock& block, const TEntry& entry, const std::uint16_t* name, std::uint32_t length) {
  if (entry.Equals - entry.Start != length) return false;
  for (std::uint32_t i = 0; i < length; ++i)
    if (ApiAsciiLower(block.Units[entry.Start + i]) != ApiAsciiLower(name[i])) return false;
  return true;
}

bool FindEntry(const TBlock& block, const std::uint16_t* name, std::uint32_t length, TEntry* found) {
  std::uint32_t at = 0;
  TEntry entry;
  while (NextEntry(block, &at, &entry)) {
    if (entry.Equals < entry.End && NameIs(block, entry, name, length)) {
      *found = entry;
      return true;
    }
  }
  return false;
}

TCpuStatus Fail(TCpuContext* cpu, std::uint32_t error) {
  ApiSetLastError(cpu, error);
  cpu->Gpr[CPU_RAX] = 0;
  return CPU_DONE;
}

// GetEnvironmentVariableA/W (name, buffer, size in characters).
TCpuStatus GetVariable(TCpuContext* cpu, const std::uint64_t* a, bool wide) {
  cpu->Gpr[CPU_RAX] = 0;
  const std::uint64_t nameAddress = ApiPointerArgument(cpu, a[0]);
  const std::uint64_t buffer = ApiPointerArgument(cpu, a[1]);
  const std::uint32_t size = std::uint32_t(a[2]);
  if (nameAddress == 0) return Fail(cpu, API_ERROR_ENVVAR_NOT_FOUND);
  std::uint16_t name[kNameLimit + 1];
  std::uint32_t length = 0;
  if (TCpuStatus st = ApiReadGuestText(cpu, nameAddress, wide, kNameLimit, name, &length);
      st != CPU_DONE)
    return ApiFault(cpu, st);
  TBlock block;
  if (TCpuStatus st = ReadBlock(cpu, &block); st != CPU_DONE) return ApiFault(cpu, st);
  if (!block.Units) return Fail(cpu, API_ERROR_NOT_ENOUGH_MEMORY);
  TEntry entry;
  if (!FindEntry(block, name, length, &entry)) return Fail(cpu, API_ERROR_ENVVAR_NOT_FOUND);
  const std::uint32_t value = entry.Equals + 1;
  const std::uint32_t valueLength = entry.End - value;
  TCpuStatus st = CPU_DONE;
  if (valueLength < size) {
    // The block holds the value's zero right after it.
    st = ApiWriteGuestText(cpu, buffer, wide, &block.Units[value], valueLength + 1);
    cpu->Gpr[CPU_RAX] = valueLength;
  } else {
    if (size != 0) {
      static constexpr std::uint16_t kZero = 0;
      st = ApiWriteGuestText(cpu, buffer, wide, &kZero, 1);
    }
    cpu->Gpr[CPU_RAX] = valueLength + 1ull;
  }
  return ApiFault(cpu, st);
}

// Puts a new block in place of the old one: committed at the old address
// when its region holds it and every page takes the write, else written to
// a new region before the old one is released. Fails without touching the
// old block.
NTSTATUS StoreBlock(TCpuContext* cpu, const std::uint16_t* units, std::uint32_t count) {
  TEmuProcess* process = ApiCallerProcess(cpu);
  const std::uint64_t bytes = 2ull * count;
  std::unique_ptr<std::uint8_t[]> data(new (std::nothrow) std::uint8_t[bytes]);
  if (!data) return STATUS_NO_MEMORY;
  for (std::uint32_t i = 0; i < count; ++i) StoreLe(&data[2ull * i], units[i], 2);
  const std::uint64_t old = process->EnvironmentBlock;
  std::uint64_t at = old;
  const bool inPlace =
      old != 0 &&
      EmuAllocateVirtualMemory(process, &at, 0, bytes, EMU_MEM_PRIVATE, EMU_PAGE_READWRITE,
                               EMU_PURPOSE_ENVIRONMENT) == 0 &&
      at == old && EmuProbeGuestRange(process, old, bytes, EMU_PAGE_WRITE) == 0 &&
      cpu->WriteData(cpu, old, bytes, data.get()) == CPU_DONE;
  if (!inPlace) {
    at = 0;
    NTSTATUS st = EmuAllocateVirtualMemory(process, &at, bytes, bytes, EMU_MEM_RESERVE | EMU_MEM_COMMIT,
                                           EMU_PAGE_READWRITE, EMU_PURPOSE_ENVIRONMENT);
    if (st != 0) return st;
    if (cpu->WriteData(cpu, at, bytes, data.get()) != CPU_DONE) {
      EmuFreeVirtualMemory(process, at, 0, EMU_MEM_RELEASE);
      return STATUS_NO_MEMORY;
    }
    if (old != 0) EmuFreeVirtualMemory(process, old, 0, EMU_MEM_RELEASE);
    process->EnvironmentBlock = at;
    if (process->ProcessParameters)
      ApiWritePointer(cpu, process->ProcessParameters +
                               (ApiIs64(cpu) ? kParamsEnvironment64 : kParamsEnvironment32), at);
  }
  process->EnvironmentSize = std::uint32_t(bytes);
  return 0;
}

// SetEnvironmentVariableA/W (name, value): a null value removes the
// variable; a changed variable moves to the end of the block.
TCpuStatus SetVariable(TCpuContext* cpu, const std::uint64_t* a, bool wide) {
  const std::uint64_t nameAddress = ApiPointerArgument(cpu, a[0]);
  const std::uint64_t valueAddress = ApiPointerArgument(cpu, a[1]);
  std::uint16_t name[kNameLimit + 1];
  std::uint16_t value[kValueLimit + 1];
  std::uint32_t nameLength = 0, valueLength = 0;
  if (nameAddress != 0) {
    if (TCpuStatus st = ApiReadGuestText(cpu, nameAddress, wide, kNameLimit, name, &nameLength);
        st != CPU_DONE)
      return ApiFault(cpu, st);
  }
  bool badName = nameLength == 0;
  for (std::uint32_t i = 0; i < nameLength; ++i) badName = badName || name[i] == '=';
  if (badName) return ApiFailWin32(cpu, STATUS_INVALID_PARAMETER);
  if (valueAddress != 0) {
    if (TCpuStatus st = ApiReadGuestText(cpu, valueAddress, wide, kValueLimit, value, &valueLength);
        st != CPU_DONE)
      return ApiFault(cpu, st);
  }
  TBlock block;
  if (TCpuStatus st = ReadBlock(cpu, &block); st != CPU_DONE) return ApiFault(cpu, st);
  if (!block.Units) return ApiFailWin32(cpu, STATUS_NO_MEMORY);
  // The new block: every other entry, then the new one, then the end. An
  // entry that runs to the end of the guest's block (the guest can take its
  // zeros away) brings the copy's closing zero along: one unit more.
  const std::uint64_t room = std::uint64_t(block.Count) + 1 + nameLength + valueLength + 3;
  std::unique_ptr<std::uint16_t[]> units(new (std::nothrow) std::uint16_t[room]);
  if (!units) return ApiFailWin32(cpu, STATUS_NO_MEMORY);
  std::uint32_t n = 0;
  bool removed = false;
  std::uint32_t at = 0;
  TEntry entry;
  while (NextEntry(block, &at, &entry)) {
    if (entry.Equals < entry.End && NameIs(block, entry, name, nameLength)) {
      removed = true;
      continue;
    }
    for (std::uint32_t i = entry.Start; i <= entry.End; ++i) units[n++] = block.Units[i];
  }
  if (valueAddress == 0 && !removed) return ApiFailWin32(cpu, STATUS_VARIABLE_NOT_FOUND);
  if (valueAddress != 0) {
    for (std::uint32_t i = 0; i < nameLength; ++i) units[n++] = name[i];
    units[n++] = '=';
    for (std::uint32_t i = 0; i < valueLength; ++i) units[n++] = value[i];
    units[n++] = 0;
  }
  units[n++] = 0;
  if (NTSTATUS st = StoreBlock(cpu, units.get(), n); st != 0) return ApiFailWin32(cpu, st);
  cpu->Gpr[CPU_RAX] = 1;
  return CPU_DONE;
}

// ExpandEnvironmentStringsA/W (source, target, size in characters):
// "%name%" becomes the variable's value; a name without a variable stays
// as it is, and its closing '%' opens nothing. The answer counts the
// result's characters with the terminator.
TCpuStatus ExpandStrings(TCpuContext* cpu, const std::uint64_t* a, bool wide) {
  const std::uint64_t sourceAddress = ApiPointerArgument(cpu, a[0]);
  const std::uint64_t target = ApiPointerArgument(cpu, a[1]);
  const std::uint32_t size = std::uint32_t(a[2]);
  std::uint16_t source[kExpandSourceBytes];
  std::uint32_t length = 0;
  const std::uint32_t sourceLimit = (wide ? kExpandSourceBytes / 2 : kExpandSourceBytes) - 1;
  if (TCpuStatus st = ApiReadGuestText(cpu, sourceAddress, wide, sourceLimit, source, &length);
      st != CPU_DONE)
    return ApiFault(cpu, st);
  TBlock block;
  if (TCpuStatus st = ReadBlock(cpu, &block); st != CPU_DONE) return ApiFault(cpu, st);
  if (!block.Units) return Fail(cpu, API_ERROR_NOT_ENOUGH_MEMORY);

  // The result, cut at its room.
  std::uint16_t out[kExpandRoom];
  std::uint32_t n = 0;
  auto put = [&](std::uint16_t c) {
    if (n < kExpandRoom - 1) out[n++] = c;
  };
  std::uint32_t opened = 0;
  bool open = false;
  for (std::uint32_t i = 0; i < length; ++i) {
    const std::uint16_t c = source[i];
    if (c != '%') {
      put(c);
      continue;
    }
    if (!open) {
      open = true;
      opened = n;
      put(c);
      continue;
    }
    open = false;
    TEntry entry;
    if (opened < n && FindEntry(block, &out[opened + 1], n - opened - 1, &entry)) {
      n = opened;
      for (std::uint32_t k = entry.Equals + 1; k < entry.End; ++k) put(block.Units[k]);
    } else {
      put(c);
    }
  }
  out[n] = 0;
  const std::uint32_t total = n + 1;
  TCpuStatus st = CPU_DONE;
  if (!wide && size < total) {
    static constexpr std::uint16_t kZero = 0;
    if (target != 0 && size != 0) st = ApiWriteGuestText(cpu, target, false, &kZero, 1);
    cpu->Gpr[CPU_RAX] = total + 1ull;
  } else {
    const std::uint32_t written = size < total ? size : total;
    if (target != 0 && written != 0) st = ApiWriteGuestText(cpu, target, wide, out, written);
    cpu->Gpr[CPU_RAX] = total;
  }
  return ApiFault(cpu, st);
}

}  // namespace

TCpuStatus Api_GetCommandLineA(TCpuContext* cpu, std::uint64_t*) {
  cpu->Gpr[CPU_RAX] = ApiCallerProcess(cpu)->CommandLineA;
  return CPU_DONE;
}

TCpuStatus Api_GetCommandLineW(TCpuContext* cpu, std::uint64_t*) {
  cpu->Gpr[CPU_RAX] = ApiCallerProcess(cpu)->CommandLineW;
  return CPU_DONE;
}

TCpuStatus Api_GetEnvironmentVariableA(TCpuContext* cpu, std::uint64_t* a) { return GetVariable(cpu, a, false); }
TCpuStatus Api_GetEnvironmentVariableW(TCpuContext* cpu, std::uint64_t* a) { return GetVariable(cpu, a, true); }
TCpuStatus Api_SetEnvironmentVariableA(TCpuContext* cpu, std::uint64_t* a) { return SetVariable(cpu, a, false); }
TCpuStatus Api_SetEnvironmentVariableW(TCpuContext* cpu, std::uint64_t* a) { return SetVariable(cpu, a, true); }
TCpuStatus Api_ExpandEnvironmentStringsA(TCpuContext* cpu, std::uint64_t* a) { return ExpandStrings(cpu, a, false); }
TCpuStatus Api_ExpandEnvironmentStringsW(TCpuContext* cpu, std::uint64_t* a) { return ExpandStrings(cpu, a, true); }

// GetEnvironmentStrings / GetEnvironmentStringsA: an 8-bit copy of the
// block (the low byte of each unit) in a new block of the default heap.
TCpuStatus Api_GetEnvironmentStrings(TCpuContext* cpu, std::uint64_t*) {
  cpu->Gpr[CPU_RAX] = 0;
  TEmuProcess* process = ApiCallerProcess(cpu);
  TBlock block;
  if (TCpuStatus st = ReadBlock(cpu, &block); st != CPU_DONE) return ApiFault(cpu, st);
  if (!block.Units || block.Count == 0 || !process->DefaultHeap) return CPU_DONE;
  const std::uint64_t copy = EmuAllocateHeap(process, process->DefaultHeap, block.Count, 0);
  if (copy == 0) return CPU_DONE;
  if (TCpuStatus st = ApiWriteGuestText(cpu, copy, false, block.Units.get(), block.Count); st != CPU_DONE)
    return ApiFault(cpu, st);
  cpu->Gpr[CPU_RAX] = copy;
  return CPU_DONE;
}

// FreeEnvironmentStringsA (block): the environment block itself is never
// freed; a copy goes back to the default heap.
TCpuStatus Api_FreeEnvironmentStringsA(TCpuContext* cpu, std::uint64_t* a) {
  TEmuProcess* process = ApiCallerProcess(cpu);
  const std::uint64_t block = ApiPointerArgument(cpu, a[0]);
  bool freed = block == process->EnvironmentBlock;
  if (!freed && process->DefaultHeap) freed = EmuFreeHeap(process, process->DefaultHeap, block);
  cpu->Gpr[CPU_RAX] = freed ? 1 : 0;
  return CPU_DONE;
}
