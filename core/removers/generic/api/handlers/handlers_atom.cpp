// Atoms: AddAtom, FindAtom, GetAtomName and DeleteAtom over a process's own
// table, and their Global forms over the machine's. A string atom gets a
// value from 0xC000 to 0xFFFF that no live atom holds; "#" and up to four
// digits, or a value passed instead of a name, make an integer atom that
// keeps its value. A table holds at most 16,383 atoms.
#include "api/handlers/handlers_atom.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "api/api_frame.h"
#include "api/api_text.h"
#include "platform/win_constants.h"
#include "machine/memory/guest_memory.h"
#include "machine/machine.h"
#include "machine/processes/process.h"

namespace {

constexpr std::uint32_t kMaxAtoms = 16383;
constexpr std::uint32_t kFirstStringAtom = 0xC000;
constexpr std::uint32_t kNameBytes = 128;  // terminator included
constexpr std::uint32_t kWideNameLimit = 256;

struct TAtom {
  std::uint16_t Value;
  std::uint16_t References;
  std::uint8_t Length;
  char Name[kNameBytes];
};

}  // namespace

struct TEmuAtomTable {
  TAtom* Records;  // in the order they were made
  std::uint32_t Count;
  std::uint32_t Capacity;
  // Values from 0xC000 up that an atom holds.
  std::uint64_t Used[(0x10000 - kFirstStringAtom) / 64];
};

void ApiFreeAtomTable(TEmuAtomTable* table) {
  if (!table) return;
  std::free(table->Records);
  std::free(table);
}

namespace {

// What a name or value argument names.
struct TAtomKey {
  bool Integer;
  std::uint16_t Value;  // integer atoms, and values given instead of a name
  std::uint8_t Length;
  char Name[kNameBytes];
};

bool SameName(const TAtom& atom, const TAtomKey& key) {
  if (atom.Length != key.Length) return false;
  for (std::uint32_t i = 0; i < key.Length; ++i)
    if (ApiAsciiLower(std::uint8_t(atom.Name[i])) != ApiAsciiLower(std::uint8_t(key.Name[i])))
      return false;
  return true;
}

// Reads the argument: a value up to 0xFFFF is an atom value, anything
// larger the address of a name (8-bit, or UTF-16 narrowed to its low bytes).
// A name of "#" and one to four digits is the integer atom of that number.
TCpuStatus ReadKey(TCpuContext* cpu, std::uint64_t argument, bool wide, TAtomKey* key) {
  *key = {};
  const std::uint64_t value = ApiPointerArgument(cpu, argument);
  if (value <= 0xFFFF) {
    key->Integer = true;
    key->Value = std::uint16_t(value);
    return CPU_DONE;
  }
  std::uint32_t bytes = 0;
  const TCpuStatus st = EmuReadGuestString(cpu, wide ? EMU_STR_WIDE_TO_NARROW : EMU_STR_NARROW,
                                           value, kNameBytes, key->Name, &bytes);
  if (st != CPU_DONE) return st;
  key->Length = std::uint8_t(std::strlen(key->Name));
  if (key->Name[0] == '#' && key->Length >= 2 && key->Length <= 5) {
    std::uint32_t number = 0;
    bool digits = true;
    for (std::uint32_t i = 1; i < key->Length; ++i) {
      digits = digits && key->Name[i] >= '0' && key->Name[i] <= '9';
      number = number * 10 + std::uint32_t(key->Name[i] - '0');
    }
    if (digits) {
      key->Integer = true;
      key->Value = std::uint16_t(number);
    }
  }
  return CPU_DONE;
}

TAtom* Find(TEmuAtomTable* table, const TAtomKey& key) {
  if (!table) return nullptr;
  for (std::uint32_t i = 0; i < table->Count; ++i) {
    TAtom& atom = table->Records[i];
    if (key.Integer ? atom.Value == key.Value : SameName(atom, key)) return &atom;
  }
  return nullptr;
}

TAtom* FindValue(TEmuAtomTable* table, std::uint64_t value) {
  TAtomKey key{};
  key.Integer = true;
  key.Value = std::uint16_t(value);
  return value <= 0xFFFF ? Find(table, key) : nullptr;
}

bool ValueUsed(const TEmuAtomTable* table, std::uint32_t value) {
  const std::uint32_t bit = value - kFirstStringAtom;
  return (table->Used[bit / 64] >> (bit % 64)) & 1;
}
void MarkValue(TEmuAtomTable* table, std::uint32_t value, bool used) {
  if (value < kFirstStringAtom) return;
  const std::uint32_t bit = value - kFirstStringAtom;
  if (used)
    table->Used[bit / 64] |= 1ull << (bit % 64);
  else
    table->Used[bit / 64] &= ~(1ull << (bit % 64));
}

// A value no atom holds: 0xC001 + the number of atoms when that one is
// free, else the next free one after it (there is always one: a table
// holds fewer atoms than there are values).
std::uint16_t FreeValue(const TEmuAtomTable* table) {
  std::uint32_t v = kFirstStringAtom + 1 + table->Count;
  for (std::uint32_t tries = 0; tries <= 0x10000 - kFirstStringAtom; ++tries, ++v) {
    if (v > 0xFFFF) v = kFirstStringAtom;
    if (!ValueUsed(table, v)) break;
  }
  return std::uint16_t(v);
}

// Adds the atom or a reference to it; the answer is the atom, or 0.
TCpuStatus AddAtom(TCpuContext* cpu, TEmuAtomTable** slot, std::uint64_t argument, bool wide) {
  cpu->Gpr[CPU_RAX] = 0;
  TAtomKey key;
  if (TCpuStatus st = ReadKey(cpu, argument, wide, &key); st != CPU_DONE) return ApiFault(cpu, st);
  if (key.Integer && key.Value == 0) return CPU_DONE;
  if (TAtom* atom = Find(*slot, key)) {
    if (atom->References != 0xFFFF) ++atom->References;
    cpu->Gpr[CPU_RAX] = atom->Value;
    return CPU_DONE;
  }
  if (!*slot) *slot = static_cast<TEmuAtomTable*>(std::calloc(1, sizeof(TEmuAtomTable)));
  TEmuAtomTable* table = *slot;
  if (!table || table->Count >= kMaxAtoms) {
    ApiSetLastError(cpu, API_ERROR_NOT_ENOUGH_MEMORY);
    return CPU_DONE;
  }
  if (table->Count == table->Capacity) {
    const std::uint32_t capacity = table->Capacity ? table->Capacity * 2 : 16;
    auto* records = static_cast<TAtom*>(std::realloc(table->Records, sizeof(TAtom) * capacity));
    if (!records) {
      ApiSetLastError(cpu, API_ERROR_NOT_ENOUGH_MEMORY);
      return CPU_DONE;
    }
    table->Records = records;
    table->Capacity = capacity;
  }
  TAtom& atom = table->Records[table->Count];
  atom = {};
  atom.References = 1;
  if (key.Integer) {
    // Its name is how GetAtomName shows it.
    atom.Value = key.Value;
    char digits[8];
    std::uint32_t n = 0;
    for (std::uint32_t v = key.Value; n == 0 || v != 0; v /= 10) digits[n++] = char('0' + v % 10);
    atom.Name[0] = '#';
    for (std::uint32_t i = 0; i < n; ++i) atom.Name[1 + i] = digits[n - 1 - i];
    atom.Length = std::uint8_t(n + 1);
  } else {
    atom.Value = FreeValue(table);
    std::memcpy(atom.Name, key.Name, key.Length);
    atom.Length = key.Length;
  }
  MarkValue(table, atom.Value, true);
  ++table->Count;
  cpu->Gpr[CPU_RAX] = atom.Value;
  return CPU_DONE;
}

TCpuStatus FindAtom(TCpuContext* cpu, TEmuAtomTable* table, std::uint64_t argument, bool wide) {
  cpu->Gpr[CPU_RAX] = 0;
  TAtomKey key;
  if (TCpuStatus st = ReadKey(cpu, argument, wide, &key); st != CPU_DONE) return ApiFault(cpu, st);
  if (key.Integer && key.Value < kFirstStringAtom) {
    cpu->Gpr[CPU_RAX] = key.Value;
    return CPU_DONE;
  }
  if (const TAtom* atom = Find(table, key); atom && atom->References != 0) cpu->Gpr[CPU_RAX] = atom->Value;
  return CPU_DONE;
}

TCpuStatus DeleteAtom(TCpuContext* cpu, TEmuAtomTable* table, std::uint64_t value) {
  cpu->Gpr[CPU_RAX] = 0;
  TAtom* atom = FindValue(table, value);
  if (!atom || --atom->References != 0) return CPU_DONE;
  MarkValue(table, atom->Value, false);
  const std::uint32_t index = std::uint32_t(atom - table->Records);
  std::memmove(atom, atom + 1, sizeof(TAtom) * (table->Count - index - 1));
  --table->Count;
  return CPU_DONE;
}

// GetAtomName (atom, buffer, size): the name, cut to the buffer (no
// terminator when it is cut); the answer counts the characters written
// before the terminator place.
TCpuStatus GetAtomName(TCpuContext* cpu, TEmuAtomTable* table, const std::uint64_t* a, bool wide) {
  cpu->Gpr[CPU_RAX] = 0;
  const std::uint64_t buffer = ApiPointerArgument(cpu, a[1]);
  const std::int32_t size = std::int32_t(std::uint32_t(a[2]));
  const std::uint64_t value = a[0] & 0xFFFF;
  const TAtom* atom = value != 0 ? FindValue(table, value) : nullptr;
  if (!atom || buffer == 0 || size <= 0) return CPU_DONE;
  std::uint32_t n = atom->Length + 1u;
  if (std::uint32_t(size) < n) n = std::uint32_t(size);
  if (wide && n > kWideNameLimit) n = kWideNameLimit;
  std::uint16_t units[kNameBytes + 1];
  for (std::uint32_t i = 0; i < n; ++i) units[i] = i < atom->Length ? std::uint8_t(atom->Name[i]) : 0;
  if (TCpuStatus st = ApiWriteGuestText(cpu, buffer, wide, units, n); st != CPU_DONE)
    return ApiFault(cpu, st);
  cpu->Gpr[CPU_RAX] = n - 1;
  return CPU_DONE;
}

TEmuAtomTable** GlobalTable(TCpuContext* cpu) {
  return &static_cast<TEmuMachine*>(cpu->Machine)->Atoms;
}
TEmuAtomTable** LocalTable(TCpuContext* cpu) { return &ApiCallerProcess(cpu)->Atoms; }

}  // namespace

TCpuStatus Api_GlobalAddAtomA(TCpuContext* cpu, std::uint64_t* a) { return AddAtom(cpu, GlobalTable(cpu), a[0], false); }
TCpuStatus Api_GlobalAddAtomW(TCpuContext* cpu, std::uint64_t* a) { return AddAtom(cpu, GlobalTable(cpu), a[0], true); }
TCpuStatus Api_AddAtomA(TCpuContext* cpu, std::uint64_t* a) { return AddAtom(cpu, LocalTable(cpu), a[0], false); }
TCpuStatus Api_AddAtomW(TCpuContext* cpu, std::uint64_t* a) { return AddAtom(cpu, LocalTable(cpu), a[0], true); }
TCpuStatus Api_GlobalFindAtomA(TCpuContext* cpu, std::uint64_t* a) { return FindAtom(cpu, *GlobalTable(cpu), a[0], false); }
TCpuStatus Api_GlobalFindAtomW(TCpuContext* cpu, std::uint64_t* a) { return FindAtom(cpu, *GlobalTable(cpu), a[0], true); }
TCpuStatus Api_FindAtomA(TCpuContext* cpu, std::uint64_t* a) { return FindAtom(cpu, *LocalTable(cpu), a[0], false); }
TCpuStatus Api_FindAtomW(TCpuContext* cpu, std::uint64_t* a) { return FindAtom(cpu, *LocalTable(cpu), a[0], true); }
TCpuStatus Api_GlobalGetAtomNameA(TCpuContext* cpu, std::uint64_t* a) { return GetAtomName(cpu, *GlobalTable(cpu), a, false); }
TCpuStatus Api_GlobalGetAtomNameW(TCpuContext* cpu, std::uint64_t* a) { return GetAtomName(cpu, *GlobalTable(cpu), a, true); }
TCpuStatus Api_GetAtomNameA(TCpuContext* cpu, std::uint64_t* a) { return GetAtomName(cpu, *LocalTable(cpu), a, false); }
TCpuStatus Api_GetAtomNameW(TCpuContext* cpu, std::uint64_t* a) { return GetAtomName(cpu, *LocalTable(cpu), a, true); }
TCpuStatus Api_GlobalDeleteAtom(TCpuContext* cpu, std::uint64_t* a) { return DeleteAtom(cpu, *GlobalTable(cpu), a[0]); }
TCpuStatus Api_DeleteAtom(TCpuContext* cpu, std::uint64_t* a) { return DeleteAtom(cpu, *LocalTable(cpu), a[0]); }
