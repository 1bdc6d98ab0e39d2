// The few COM and OLE automation calls the machine answers itself: object
// creation (always refused: no class is registered), BSTR strings and
// variants, UUIDs, GUIDs and their text, and the start of Visual Basic
// programs.
// BSTRs and UUID texts are blocks of the process's default heap: a 32-bit
// byte count, the UTF-16 text, and a 16-bit terminator; the guest holds the
// address of the text.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>

#include "api/api_frame.h"
#include "api/api_status.h"
#include "api/handlers/handlers_exception.h"
#include "machine/memory/guest_memory.h"
#include "machine/memory/heap.h"
#include "machine/machine.h"
#include "machine/processes/process.h"
#include "platform/le_bytes.h"

namespace {

constexpr std::uint32_t kClassNotRegistered = 0x80040154u;
constexpr std::uint32_t kOutOfMemory = 0x8007000Eu;  // E_OUTOFMEMORY
constexpr std::uint32_t kRpcOutOfMemory = 14;        // RPC_S_OUT_OF_MEMORY
// Characters a BSTR made here holds at most.
constexpr std::uint32_t kBstrCharacters = 32768;
constexpr std::uint32_t kBstrBytes = 2 * kBstrCharacters;
// Characters of a text whose length is counted.
constexpr std::uint32_t kCountLimit = 65536;
constexpr std::uint16_t kVtBstr = 8;
constexpr unsigned kUuidText = 36;
constexpr std::uint32_t kInvalidArgument = 0x80070057u;     // E_INVALIDARG
constexpr std::uint32_t kBadClassString = 0x800401F3u;      // CO_E_CLASSSTRING
constexpr std::uint32_t kBadInterfaceString = 0x800401F4u;  // CO_E_IIDSTRING
// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" without its terminator.
constexpr unsigned kGuidText = 38;

// GUIDs CoCreateGuid has made in this host process (mixed into the next).
std::uint64_t g_GuidsMade = 0;

std::uint64_t SplitMix(std::uint64_t* state) {
  std::uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The braced upper-case text of the GUID at `at`.
TCpuStatus GuidText(TCpuContext* cpu, std::uint64_t at, char (&text)[kGuidText + 1]) {
  std::uint8_t g[16];
  if (TCpuStatus st = EmuReadGuestMemory(cpu, at, 16, g); st != CPU_DONE) return ApiGuestFault(cpu, st);
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                unsigned(LoadLe32(g)), unsigned(LoadLe16(g + 4)), unsigned(LoadLe16(g + 6)), g[8],
                g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return CPU_DONE;
}

int HexDigit(std::uint16_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The GUID of a braced text (UTF-16, terminated right after the brace).
bool ParseGuid(const std::uint16_t* t, std::uint8_t (&g)[16]) {
  if (t[0] != '{' || t[kGuidText - 1] != '}' || t[kGuidText] != 0) return false;
  if (t[9] != '-' || t[14] != '-' || t[19] != '-' || t[24] != '-') return false;
  auto hex = [&](unsigned from, unsigned digits, std::uint64_t* v) {
    *v = 0;
    for (unsigned i = 0; i < digits; ++i) {
      const int d = HexDigit(t[from + i]);
      if (d < 0) return false;
      *v = *v << 4 | unsigned(d);
    }
    return true;
  };
  std::uint64_t v = 0;
  if (!hex(1, 8, &v)) return false;
  StoreLe(g, v, 4);
  if (!hex(10, 4, &v)) return false;
  StoreLe(g + 4, v, 2);
  if (!hex(15, 4, &v)) return false;
  StoreLe(g + 6, v, 2);
  static constexpr unsigned kBytes[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (unsigned i = 0; i < 8; ++i) {
    if (!hex(kBytes[i], 2, &v)) return false;
    g[8 + i] = std::uint8_t(v);
  }
  return true;
}

// CLSIDFromString and IIDFromString: the GUID of the text, or `failure`
// with the null GUID written.
TCpuStatus GuidFromText(TCpuContext* cpu, std::uint64_t textArgument, std::uint64_t outArgument,
                        std::uint32_t failure) {
  const std::uint64_t text = ApiPointerArgument(cpu, textArgument);
  const std::uint64_t out = ApiPointerArgument(cpu, outArgument);
  if (!out) return ApiAnswer(cpu, kInvalidArgument);
  std::uint8_t g[16] = {};
  std::uint32_t answer = 0;
  if (text) {
    // One character past the closing brace tells whether the text ends there.
    std::uint16_t units[kGuidText + 1] = {};
    std::uint32_t length = 0;
    if (TCpuStatus st = EmuGetGuestStringLength(cpu, EMU_STR_WIDE, text, kGuidText + 1, &length);
        st != CPU_DONE)
      return ApiGuestFault(cpu, st);
    if (length == kGuidText) {
      std::uint8_t raw[2 * kGuidText];
      if (TCpuStatus st = EmuReadGuestMemory(cpu, text, sizeof raw, raw); st != CPU_DONE)
        return ApiGuestFault(cpu, st);
      for (unsigned i = 0; i < kGuidText; ++i) units[i] = LoadLe16(raw + 2 * i);
    }
    if (length != kGuidText || !ParseGuid(units, g)) {
      std::fill(std::begin(g), std::end(g), std::uint8_t(0));
      answer = failure;
    }
  }
  cpu->Gpr[CPU_RAX] = answer;
  if (TCpuStatus st = EmuWriteGuestMemory(cpu, out, 16, g); st != CPU_DONE) return ApiGuestFault(cpu, st);
  return CPU_DONE;
}

unsigned VariantSize(const TCpuContext* cpu) { return ApiIs64(cpu) ? 24 : 16; }

// A BSTR of `bytes` bytes copied from `source` (zeros without one): 0 when
// the heap has no room. A fault while copying is kept in LastStatus and the
// block given back.
std::uint64_t MakeBstr(TCpuContext* cpu, std::uint64_t source, std::uint32_t bytes) {
  TEmuProcess* process = ApiCallerProcess(cpu);
  if (!process->DefaultHeap) return 0;
  const std::uint64_t block =
      EmuAllocateHeap(process, process->DefaultHeap, 4ull + bytes + 2, EMU_HEAP_ZERO_MEMORY);
  if (!block) return 0;
  TCpuStatus st = ApiWriteGuestValue(cpu, block, bytes, 4);
  if (st == CPU_DONE && source && bytes) st = EmuCopyGuestMemory(cpu, block + 4, source, bytes);
  if (st != CPU_DONE) {
    cpu->LastStatus = st;
    EmuFreeHeap(process, process->DefaultHeap, block);
    return 0;
  }
  return block + 4;
}

// A BSTR of `length` characters taken from `text` (embedded zeros kept),
// or of the text up to its terminator when `length` is -1; at most 32,768
// characters. 0 when none could be made; a fault is the answer.
TCpuStatus AllocateBstr(TCpuContext* cpu, std::uint64_t text, std::int64_t length,
                        std::uint64_t* bstr) {
  *bstr = 0;
  if (length < 0) {
    std::uint32_t n = 0;
    if (text)
      if (TCpuStatus st = EmuGetGuestStringLength(cpu, EMU_STR_WIDE, text, kCountLimit, &n);
          st != CPU_DONE)
        return ApiGuestFault(cpu, st);
    length = n;
  }
  if (length > std::int64_t(kBstrCharacters)) length = kBstrCharacters;
  cpu->LastStatus = CPU_DONE;
  *bstr = MakeBstr(cpu, text, std::uint32_t(2 * length));
  return cpu->LastStatus;
}

void FreeBstr(TCpuContext* cpu, std::uint64_t bstr) {
  TEmuProcess* process = ApiCallerProcess(cpu);
  if (bstr >= 4 && process->DefaultHeap) EmuFreeHeap(process, process->DefaultHeap, bstr - 4);
}

// SysReAllocString, SysReAllocStringLen (pointer, text, length or -1): a
// new BSTR replaces the old one, which is freed; when none is made the old
// one stays where it was and the answer is 0.
TCpuStatus ReAllocateBstr(TCpuContext* cpu, std::uint64_t pointer, std::uint64_t text,
                          std::int64_t length) {
  pointer = ApiPointerArgument(cpu, pointer);
  std::uint64_t old = 0;
  if (TCpuStatus st = EmuReadGuestMemory(cpu, pointer, cpu->StackSize, &old); st != CPU_DONE)
    return ApiGuestFault(cpu, st);
  std::uint64_t made = 0;
  if (text || length >= 0)
    if (TCpuStatus st = AllocateBstr(cpu, text, length, &made); st != CPU_DONE) return st;
  if (!made) return ApiAnswer(cpu, 0);
  if (TCpuStatus st = ApiWriteGuestValue(cpu, pointer, made, cpu->StackSize); st != CPU_DONE) {
    FreeBstr(cpu, made);
    return st;
  }
  FreeBstr(cpu, old);
  return ApiAnswer(cpu, 1);
}

TCpuStatus UuidToString(TCpuContext* cpu, std::uint64_t* a, bool wide) {
  cpu->Gpr[CPU_RAX] = 0;
  std::uint8_t u[16];
  if (TCpuStatus st = EmuReadGuestMemory(cpu, ApiPointerArgument(cpu, a[0]), 16, u); st != CPU_DONE)
    return ApiGuestFault(cpu, st);
  char text[kUuidText + 1];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[3], u[2],
                u[1], u[0], u[5], u[4], u[7], u[6], u[8], u[9], u[10], u[11], u[12], u[13], u[14],
                u[15]);
  TEmuProcess* process = ApiCallerProcess(cpu);
  const unsigned unit = wide ? 2 : 1;
  const std::uint64_t block = process->DefaultHeap
                                  ? EmuAllocateHeap(process, process->DefaultHeap, (kUuidText + 1) * unit, 0)
                                  : 0;
  if (!block) return ApiAnswer(cpu, kRpcOutOfMemory);
  if (TCpuStatus st = ApiWriteNarrowString(cpu, wide ? EMU_STR_WIDE : EMU_STR_NARROW, block, text,
                                           kUuidText + 1);
      st != CPU_DONE)
    return st;
  return ApiWriteGuestValue(cpu, ApiPointerArgument(cpu, a[1]), block, cpu->StackSize);
}

}  // namespace

// CoCreateInstance (class, outer, context, interface, object): no object,
// and the variable says so.
TCpuStatus Api_CoCreateInstance(TCpuContext* cpu, std::uint64_t* a) {
  const std::uint64_t object = ApiPointerArgument(cpu, a[4]);
  if (!object) return ApiAnswer(cpu, kInvalidArgument);
  cpu->Gpr[CPU_RAX] = kClassNotRegistered;
  return ApiWriteGuestValue(cpu, object, 0, cpu->StackSize);
}

// CoCreateGuid (GUID): a version-4 GUID whose random bits come from the
// machine's instruction clock and a count of the GUIDs made, so a run gives
// the same GUIDs every time and no two alike.
TCpuStatus Api_CoCreateGuid(TCpuContext* cpu, std::uint64_t* a) {
  const std::uint64_t at = ApiPointerArgument(cpu, a[0]);
  if (!at) return ApiAnswer(cpu, kInvalidArgument);
  TEmuMachine* machine = ApiCallerMachine(cpu);
  std::uint64_t seed = std::uint64_t(machine->Clock) << 32 | ++g_GuidsMade;
  std::uint8_t g[16];
  for (unsigned half = 0; half < 2; ++half) StoreLe(g + 8 * half, SplitMix(&seed), 8);
  g[7] = std::uint8_t((g[7] & 0x0F) | 0x40);
  g[8] = std::uint8_t((g[8] & 0x3F) | 0x80);
  cpu->Gpr[CPU_RAX] = 0;
  if (TCpuStatus st = EmuWriteGuestMemory(cpu, at, 16, g); st != CPU_DONE) return ApiGuestFault(cpu, st);
  return CPU_DONE;
}

// CLSIDFromString, SHCLSIDFromString (text, CLSID): the braced form; no
// text is the null CLSID. A text of another form is CO_E_CLASSSTRING with
// the null CLSID written (no ProgID is registered).
TCpuStatus Api_CLSIDFromString(TCpuContext* cpu, std::uint64_t* a) {
  return GuidFromText(cpu, a[0], a[1], kBadClassString);
}
// IIDFromString (text, IID): the same, failing with CO_E_IIDSTRING.
TCpuStatus Api_IIDFromString(TCpuContext* cpu, std::uint64_t* a) {
  return GuidFromText(cpu, a[0], a[1], kBadInterfaceString);
}

// CLSIDFromProgID, CLSIDFromProgIDEx (ProgID, CLSID): no ProgID is
// registered: CO_E_CLASSSTRING and the null CLSID.
TCpuStatus Api_CLSIDFromProgID(TCpuContext* cpu, std::uint64_t* a) {
  const std::uint64_t out = ApiPointerArgument(cpu, a[1]);
  if (!ApiPointerArgument(cpu, a[0]) || !out) return ApiAnswer(cpu, kInvalidArgument);
  const std::uint8_t none[16] = {};
  cpu->Gpr[CPU_RAX] = kBadClassString;
  if (TCpuStatus st = EmuWriteGuestMemory(cpu, out, 16, none); st != CPU_DONE) return ApiGuestFault(cpu, st);
  return CPU_DONE;
}

// StringFromCLSID, StringFromIID (GUID, text pointer): the braced text in
// a block of the task allocator (the caller frees it with CoTaskMemFree).
TCpuStatus Api_StringFromCLSID(TCpuContext* cpu, std::uint64_t* a) {
  const std::uint64_t out = ApiPointerArgument(cpu, a[1]);
  if (!out) return ApiAnswer(cpu, kInvalidArgument);
  char text[kGuidText + 1];
  if (TCpuStatus st = GuidText(cpu, ApiPointerArgument(cpu, a[0]), text); st != CPU_DONE) return st;
  TEmuProcess* process = ApiCallerProcess(cpu);
  const std::uint64_t block =
      process->DefaultHeap ? EmuAllocateHeap(process, process->DefaultHeap, 2 * (kGuidText + 1), 0) : 0;
  if (block) {
    if (TCpuStatus st = ApiWriteNarrowString(cpu, EMU_STR_WIDE, block, text, kGuidText + 1); st != CPU_DONE) {
      EmuFreeHeap(process, process->DefaultHeap, block);
      return st;
    }
  }
  cpu->Gpr[CPU_RAX] = block ? 0 : kOutOfMemory;
  return ApiWriteGuestValue(cpu, out, block, cpu->StackSize);
}

// StringFromGUID2 (GUID, buffer, characters): the braced text and its
// terminator (39 characters, the answer); 0 when it does not fit.
TCpuStatus Api_StringFromGUID2(TCpuContext* cpu, std::uint64_t* a) {
  const std::uint64_t buffer = ApiPointerArgument(cpu, a[1]);
  if (!buffer || std::int32_t(a[2]) < std::int32_t(kGuidText + 1)) return ApiAnswer(cpu, 0);
  char text[kGuidText + 1];
  if (TCpuStatus st = GuidText(cpu, ApiPointerArgument(cpu, a[0]), text); st != CPU_DONE) return st;
  cpu->Gpr[CPU_RAX] = kGuidText + 1;
  return ApiWriteNarrowString(cpu, EMU_STR_WIDE, buffer, text, kGuidText + 1);
}

// SysAllocString (text): 0 for no text.
TCpuStatus Api_SysAllocString(TCpuContext* cpu, std::uint64_t* a) {
  const std::uint64_t text = ApiPointerArgument(cpu, a[0]);
  std::uint64_t bstr = 0;
  if (text)
    if (TCpuStatus st = AllocateBstr(cpu, text, -1, &bstr); st != CPU_DONE) return st;
  return ApiAnswer(cpu, bstr);
}

// SysAllocStringLen (text, length): `length` characters of the text, or
// zeros without one.
TCpuStatus Api_SysAllocStringLen(TCpuContext* cpu, std::uint64_t* a) {
  std::uint64_t bstr = 0;
  if (TCpuStatus st = AllocateBstr(cpu, ApiPointerArgument(cpu, a[0]), std::uint32_t(a[1]), &bstr);
      st != CPU_DONE)
    return st;
  return ApiAnswer(cpu, bstr);
}

TCpuStatus Api_SysReAllocString(TCpuContext* cpu, std::uint64_t* a) {
  return ReAllocateBstr(cpu, a[0], ApiPointerArgument(cpu, a[1]), -1);
}
TCpuStatus Api_SysReAllocStringLen(TCpuContext* cpu, std::uint64_t* a) {
  return ReAllocateBstr(cpu, a[0], ApiPointerArgument(cpu, a[1]), std::uint32_t(a[2]));
}

// SysFreeString (BSTR): RAX unchanged.
TCpuStatus Api_SysFreeString(TCpuContext* cpu, std::uint64_t* a) {
  FreeBstr(cpu, ApiPointerArgument(cpu, a[0]));
  return CPU_DONE;
}

// SysStringLen (BSTR): characters, from the byte count before the text.
TCpuStatus Api_SysStringLen(TCpuContext* cpu, std::uint64_t* a) {
  const std::uint64_t bstr = ApiPointerArgument(cpu, a[0]);
  if (!bstr) return ApiAnswer(cpu, 0);
  std::uint32_t bytes = 0;
  if (TCpuStatus st = ApiReadGuestU32(cpu, bstr - 4, &bytes); st != CPU_DONE) return ApiGuestFault(cpu, st);
  return ApiAnswer(cpu, bytes / 2);
}

// VariantInit (variant): the empty type; RAX unchanged.
TCpuStatus Api_VariantInit(TCpuContext* cpu, std::uint64_t* a) {
  return ApiWriteGuestValue(cpu, ApiPointerArgument(cpu, a[0]), 0, 2);
}

// VariantClear (variant): the empty type; what it held stays.
TCpuStatus Api_VariantClear(TCpuContext* cpu, std::uint64_t* a) {
  cpu->Gpr[CPU_RAX] = 0;
  return ApiWriteGuestValue(cpu, ApiPointerArgument(cpu, a[0]), 0, 2);
}

// VariantCopy (destination, source): the source's bytes, a BSTR it holds
// copied into a BSTR of the destination's own.
TCpuStatus Api_VariantCopy(TCpuContext* cpu, std::uint64_t* a) {
  const std::uint64_t destination = ApiPointerArgument(cpu, a[0]), source = ApiPointerArgument(cpu, a[1]);
  std::uint8_t v[24] = {};
  const unsigned size = VariantSize(cpu);
  if (TCpuStatus st = EmuReadGuestMemory(cpu, source, size, v); st != CPU_DONE)
    return ApiGuestFault(cpu, st);
  cpu->Gpr[CPU_RAX] = 0;
  const std::uint64_t bstr = LoadLe(v + 8, cpu->StackSize);
  if (LoadLe16(v) == kVtBstr && bstr) {
    std::uint32_t bytes = 0;
    if (TCpuStatus st = ApiReadGuestU32(cpu, bstr - 4, &bytes); st != CPU_DONE)
      return ApiGuestFault(cpu, st);
    cpu->LastStatus = CPU_DONE;
    const std::uint64_t copy = bytes <= kBstrBytes ? MakeBstr(cpu, bstr, bytes) : 0;
    if (cpu->LastStatus != CPU_DONE) return cpu->LastStatus;
    if (!copy) {
      cpu->Gpr[CPU_RAX] = kOutOfMemory;
      return ApiWriteGuestValue(cpu, destination, 0, 2);
    }
    StoreLe(v + 8, copy, cpu->StackSize);
  }
  if (TCpuStatus st = EmuWriteGuestMemory(cpu, destination, size, v); st != CPU_DONE)
    return ApiGuestFault(cpu, st);
  return CPU_DONE;
}

// UuidCreate (UUID): the machine's instruction clock four times over, so a
// run gives the same UUIDs every time.
TCpuStatus Api_UuidCreate(TCpuContext* cpu, std::uint64_t* a) {
  const std::uint32_t clock = ApiCallerMachine(cpu)->Clock;
  std::uint8_t u[16];
  for (unsigned i = 0; i < 4; ++i) StoreLe(u + 4 * i, clock, 4);
  cpu->Gpr[CPU_RAX] = 0;
  if (TCpuStatus st = EmuWriteGuestMemory(cpu, ApiPointerArgument(cpu, a[0]), 16, u); st != CPU_DONE)
    return ApiGuestFault(cpu, st);
  return CPU_DONE;
}

// UuidToStringA, UuidToStringW (UUID, text pointer): the usual text form in
// lower-case digits, in a block of the process heap.
TCpuStatus Api_UuidToStringA(TCpuContext* cpu, std::uint64_t* a) { return UuidToString(cpu, a, false); }
TCpuStatus Api_UuidToStringW(TCpuContext* cpu, std::uint64_t* a) { return UuidToString(cpu, a, true); }

// RpcStringFreeA, RpcStringFreeW (text pointer): the block is freed; the
// pointer keeps its value.
TCpuStatus Api_RpcStringFreeA(TCpuContext* cpu, std::uint64_t* a) {
  std::uint64_t text = 0;
  if (TCpuStatus st = EmuReadGuestMemory(cpu, ApiPointerArgument(cpu, a[0]), cpu->StackSize, &text);
      st != CPU_DONE)
    return ApiGuestFault(cpu, st);
  TEmuProcess* process = ApiCallerProcess(cpu);
  if (text && process->DefaultHeap) EmuFreeHeap(process, process->DefaultHeap, text);
  return ApiAnswer(cpu, 0);
}

// ThunRTMain (the program's header): the Visual Basic program's code is not
// run; its thread ends through kernel32's ExitThread.
TCpuStatus Api_ThunRTMain(TCpuContext* cpu, std::uint64_t*) {
  return ApiContinueInSystemDll(cpu, 2, "ExitThread");
}
