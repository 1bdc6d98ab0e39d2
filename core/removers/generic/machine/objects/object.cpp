// The object manager: the machine's object list, budget charging,
// references, names, access mapping and checks, tokens, client ids.
#include "machine/objects/object.h"
#include "machine/objects/sync.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "machine/memory/guest_memory.h"
#include "machine/processes/process.h"
#include "machine/objects/unicode_upcase.h"

// Rows 1-31 are the kernel object types in kernel order, 32-34 the
// machine's own: invalid attributes, generic read/write/execute/all, valid
// access.
const TEmuObjectTypeRow EmuObjectTypeTable[EMU_OBJ_TYPE_COUNT] = {
    {0, 0, 0, 0, 0, 0},
    {0x100, 0x20000, 0x20000, 0x20000, 0xF0001, 0x1F0001},           // Type
    {0x100, 0x20003, 0x2000C, 0x20003, 0xF000F, 0xF000F},            // Directory
    {0x100, 0x20001, 0x20000, 0x20001, 0xF0001, 0xF0001},            // SymbolicLink
    {0x100, 0x20008, 0x200E0, 0x20000, 0xF01FF, 0x1F01FF},           // Token
    {0xB0, 0x20410, 0x20BEB, 0x120000, 0x1F0FFF, 0x1F0FFF},          // Process
    {0xB0, 0x20048, 0x20037, 0x120000, 0x1F03FF, 0x1F03FF},          // Thread
    {0x0, 0x20004, 0x2000B, 0x120000, 0x1F001F, 0x1F001F},           // Job
    {0x0, 0x20001, 0x20002, 0x120000, 0x1F000F, 0x1F000F},           // DebugObject
    {0x100, 0x20001, 0x20002, 0x120000, 0x1F0003, 0x1F0003},         // Event
    {0x100, 0x120000, 0x120000, 0x120000, 0x1F0000, 0x1F0000},       // EventPair
    {0x100, 0x20001, 0x20000, 0x120000, 0x1F0001, 0x1F0001},         // Mutant
    {0x100, 0x20000, 0x20001, 0x120000, 0x1F0001, 0x1F0001},         // Callback
    {0x100, 0x20001, 0x20002, 0x120000, 0x1F0003, 0x1F0003},         // Semaphore
    {0x100, 0x20001, 0x20002, 0x120000, 0x1F0003, 0x1F0003},         // Timer
    {0x100, 0x20001, 0x20001, 0x20001, 0xF0001, 0xF0001},            // Profile
    {0x0, 0x20001, 0x20002, 0x20000, 0xF0003, 0x1F0003},             // KeyedEvent
    {0x130, 0x20303, 0x2001C, 0x20060, 0xF037F, 0xF037F},            // WindowStation
    {0x130, 0x20041, 0x200BE, 0x20100, 0xF01FF, 0xF01FF},            // Desktop
    {0x100, 0x20005, 0x20002, 0x20008, 0xF001F, 0x1F001F},           // Section
    {0x30, 0x20019, 0x20006, 0x20019, 0xF003F, 0x1F003F},            // Key
    {0x7B2, 0x20001, 0x10001, 0x0, 0x1F0001, 0x1F0001},              // Port
    {0x7B2, 0x20001, 0x10001, 0x0, 0x1F0001, 0x1F0001},              // WaitablePort
    {0x100, 0x120089, 0x120116, 0x1200A0, 0x1F01FF, 0x1F01FF},       // Adapter
    {0x100, 0x120089, 0x120116, 0x1200A0, 0x1F01FF, 0x1F01FF},       // Controller
    {0x100, 0x120089, 0x120116, 0x1200A0, 0x1F01FF, 0x1F01FF},       // Device
    {0x100, 0x120089, 0x120116, 0x1200A0, 0x1F01FF, 0x1F01FF},       // Driver
    {0x110, 0x20001, 0x20002, 0x120000, 0x1F0003, 0x1F0003},         // IoCompletion
    {0x130, 0x120089, 0x120116, 0x1200A0, 0x1F01FF, 0x1F01FF},       // File
    {0x100, 0x1, 0x2, 0x10, 0x120FFF, 0x1F0FFF},                     // WmiGuid
    {0x100, 0x20001, 0x10001, 0x0, 0x1F0001, 0x1F0001},              // FilterConnectionPort
    {0x100, 0x20001, 0x10001, 0x0, 0x1F0001, 0x1F0001},              // FilterCommunicationPort
    {0x100, 0x20001, 0x20000, 0x20001, 0xF0001, 0xF0001},            // FindFile
    {0x100, 0x20001, 0x20002, 0x20001, 0xF0003, 0xF0003},            // Socket
    {0x100, 0x20005, 0x20002, 0x20008, 0xF001F, 0x1F001F},           // ToolhelpSnapshot
};

// Bytes charged to the budget by object type, whatever hostSize the record really has; a process
// costs 22408. EmuDestroyObject reads the same entry to give the charge back, so Type must not
// change during an object's life.
const std::uint32_t EmuObjectTypeCharge[EMU_OBJ_TYPE_COUNT] = {
    0,   96, 96,  96,  136, 22408, 4736, 96, 96,  104, 96,  128, 96,  104, 64,  96,  96, 96,
    96,  184, 104, 96, 96,  96,  96,    96,   96, 144, 96,  96,  96,  112, 120, 168,
};

namespace {

// Row 0 of the tables is a filler, so type 0 is not valid.
bool ValidType(std::uint32_t type) { return type >= 1 && type < EMU_OBJ_TYPE_COUNT; }

// Steps back from the embedded links to their record. The list head, machine->Objects, has no
// record around it and must not be passed.
TEmuObjectHeader* FromLinks(TEmuListEntry* link) {
  return EmuListRecord<TEmuObjectHeader, offsetof(TEmuObjectHeader, Links)>(link);
}

// Room in the object budget for `bytes` more.
bool BudgetTakes(const TEmuMachine* machine, std::uint64_t bytes) {
  // The sum is made in 64 bits, so a large charge cannot wrap and appear to fit.
  return std::uint64_t(machine->ObjectBytes) + bytes <= machine->ObjectBudget;
}

// Makes no check of its own; callers ask BudgetTakes first. The peak only rises here.
void AddCharge(TEmuMachine* machine, std::uint32_t bytes) {
  machine->ObjectBytes += bytes;
  if (machine->ObjectBytes > machine->ObjectBytesPeak) machine->ObjectBytesPeak = machine->ObjectBytes;
}

// A name's stored form: the part after its last backslash, with the
// terminator the stored length counts. Null on no memory or a name too
// long for a 16-bit length.
char16_t* StoredName(std::u16string_view name, TEmuStringCapture* capture) {
  // A path such as \BaseNamedObjects\Foo is stored as Foo; directories play no part in matching.
  const std::size_t last = name.rfind(u'\\');
  const std::u16string_view part = last == std::u16string_view::npos ? name : name.substr(last + 1);
  // At 0x7FFC units the length is 0xFFFA and the maximum 0xFFFC, so both still fit in 16 bits.
  if (part.size() > 0x7FFC) return nullptr;
  auto* units = static_cast<char16_t*>(std::malloc(2 * (part.size() + 1)));
  if (!units) return nullptr;
  if (!part.empty()) std::memcpy(units, part.data(), 2 * part.size());
  units[part.size()] = 0;
  // For Foo this gives 8 bytes, the terminator included, and a maximum of 10. The buffer holds
  // only the 8, so readers must go by Length and not by MaximumLength.
  const auto length = std::uint16_t(2 * (part.size() + 1));
  *capture = {length, std::uint16_t(length + 2), 0, units};
  return units;
}

TEmuToken* TokenOf(TEmuThread* thread) {
  if (!thread) return nullptr;
  // An impersonation token takes the place of the process's token for as long as the thread
  // carries one.
  if (thread->ImpersonationToken) return thread->ImpersonationToken;
  return thread->Process ? thread->Process->Token : nullptr;
}

}  // namespace

// Returns a zeroed record with one reference, which belongs to the caller. The record type must
// begin with a TEmuObjectHeader, and hostSize is the size of the whole record. On any failure the
// list, counters and budget are unchanged.
TEmuObjectHeader* EmuCreateObject(TEmuMachine* machine, const TEmuStringCapture* name,
                                  TEmuObjectType type, std::uint32_t hostSize) {
  if (!ValidType(type) || hostSize < sizeof(TEmuObjectHeader)) return nullptr;
  const std::uint32_t charge = EmuObjectTypeCharge[type];
  // The name's host copy is charged with the object, so a guest cannot hold
  // large names beyond the budget.
  std::uint32_t nameBytes = 0;
  if (name && name->Length) {
    // The larger of the two lengths is used, since a captured string may claim a Length above its
    // maximum. With Length 8 and maximum 4, 8 bytes are allocated and the copy below fits.
    nameBytes = name->MaximumLength > name->Length ? name->MaximumLength : name->Length;
    if (!name->Buffer) return nullptr;
  }
  // Asked before anything is allocated, so a refusal has nothing to undo.
  if (!BudgetTakes(machine, std::uint64_t(charge) + nameBytes)) return nullptr;
  auto* object = static_cast<TEmuObjectHeader*>(std::calloc(1, hostSize));
  if (!object) return nullptr;
  if (nameBytes) {
    object->Name.Buffer = static_cast<char16_t*>(std::malloc(nameBytes));
    if (!object->Name.Buffer) {
      std::free(object);
      return nullptr;
    }
    std::memcpy(object->Name.Buffer, name->Buffer, name->Length);
    object->Name.Length = name->Length;
    object->Name.MaximumLength = std::uint16_t(nameBytes);
    // Booked as extra charge, the name's bytes are returned by EmuDestroyObject along with the
    // type's fixed charge.
    object->ExtraCharge = nameBytes;
  }
  if (type == EMU_OBJ_PROCESS) {
    // Processes go first, so searches by id meet them early.
    TEmuListEntry* head = &machine->Objects;
    // Insertion at the head by hand: the old first entry is still reached through head->Next, so
    // that pointer is replaced last.
    object->Links.Next = head->Next;
    object->Links.Prev = head;
    head->Next->Prev = &object->Links;
    head->Next = &object->Links;
  } else {
    EmuListAppend(&machine->Objects, &object->Links);
  }
  object->Machine = machine;
  object->HostSize = hostSize;
  object->ReferenceCount = 1;
  object->Type = type;
  // Counted only once nothing can fail any more.
  AddCharge(machine, charge + nameBytes);
  ++machine->ObjectCount;
  return object;
}

TEmuObjectHeader* EmuCreateNamedObject(TEmuMachine* machine, std::u16string_view name,
                                       TEmuObjectType type, std::uint32_t hostSize) {
  // An empty name makes an unnamed object, without a stored terminator.
  if (name.empty()) return EmuCreateObject(machine, nullptr, type, hostSize);
  TEmuStringCapture capture{};
  char16_t* units = StoredName(name, &capture);
  if (!units) return nullptr;
  TEmuObjectHeader* object = EmuCreateObject(machine, &capture, type, hostSize);
  // EmuCreateObject made its own copy of the name, so the temporary one goes whether or not it
  // succeeded.
  std::free(units);
  return object;
}

TEmuObjectHeader* EmuCreateNamedObject(TEmuMachine* machine, const char* name, TEmuObjectType type,
                                       std::uint32_t hostSize) {
  const TEmuWideName wide(name);
  // A failed conversion must not fall through, or the object would be created without its name.
  if (wide.Failed()) return nullptr;
  return EmuCreateNamedObject(machine, wide.View(), type, hostSize);
}

NTSTATUS EmuOpenNamedObject(TEmuMachine* machine, std::u16string_view name, std::uint32_t* access,
                            TEmuObjectType type, TEmuObjectHeader** objectOut) {
  *objectOut = nullptr;
  TEmuObjectAttributes attributes{};
  // Brings the name into the same form that EmuCreateNamedObject stores, last part plus counted
  // terminator; the search compares byte lengths, so the two must agree.
  char16_t* units = StoredName(name, &attributes.ObjectName);
  if (!units) return STATUS_NO_MEMORY;
  attributes.Attributes = EMU_OBJ_CASE_INSENSITIVE;
  const NTSTATUS st = EmuOpenObjectByName(machine, &attributes, access, type, objectOut);
  std::free(units);
  return st;
}

TEmuWideName::TEmuWideName(const char* name) {
  // A null or empty name allocates nothing and is not a failure.
  if (!name || !*name) return;
  Count = std::strlen(name);
  Units = static_cast<char16_t*>(std::malloc(2 * Count));
  if (!Units) {
    Count = 0;
    NoMemory = true;
    return;
  }
  // Going through an unsigned byte stops sign extension: 0xE9 becomes 0x00E9, not 0xFFE9. No
  // terminator is stored; Count gives the length.
  for (std::size_t i = 0; i < Count; ++i) Units[i] = char16_t(std::uint8_t(name[i]));
}

TEmuWideName::~TEmuWideName() { std::free(Units); }

bool EmuChargeObject(TEmuObjectHeader* object, std::uint32_t bytes) {
  TEmuMachine* machine = object->Machine;
  // The second test keeps the 32-bit ExtraCharge from wrapping, which would make the destroy give
  // back too little.
  if (!BudgetTakes(machine, bytes) || object->ExtraCharge > 0xFFFFFFFFu - bytes) return false;
  object->ExtraCharge += bytes;
  AddCharge(machine, bytes);
  return true;
}

void EmuUnchargeObject(TEmuObjectHeader* object, std::uint32_t bytes) {
  // No more is returned than was charged as extra. The name's bytes are in the same sum, so
  // callers must pass only what they charged themselves.
  if (bytes > object->ExtraCharge) bytes = object->ExtraCharge;
  object->ExtraCharge -= bytes;
  object->Machine->ObjectBytes -= bytes;
}

// Destroys whatever the reference count says; ordinary users go through EmuDereferenceObject.
void EmuDestroyObject(TEmuMachine* machine, TEmuObjectHeader* object) {
  if (!object) return;
  // The type's own routine runs first, while the header, name and list links are still intact.
  if (object->Destroy) object->Destroy(machine, object);
  // Threads still queued on the object forget it.
  if (object->FirstWaiter) EmuForgetWaiters(object);
  EmuListRemove(&object->Links);
  --machine->ObjectCount;
  // Type and ExtraCharge are read before the record is freed; together they are everything charged
  // for the object.
  const std::uint32_t charge = EmuObjectTypeCharge[object->Type] + object->ExtraCharge;
  machine->ObjectBytes = machine->ObjectBytes >= charge ? machine->ObjectBytes - charge : 0;
  std::free(object->Name.Buffer);
  std::free(object);
}

// True means the object is gone and the pointer must not be used again.
bool EmuDereferenceObject(TEmuMachine* machine, TEmuObjectHeader* object) {
  // During teardown EmuDestroyAllObjects frees the objects, so dropping a reference must not free
  // one as well.
  if (!object || machine->TearingDown) return false;
  if (--object->ReferenceCount > 0) return false;
  // A permanent object stays listed with a count of 0 and can still be opened by name.
  if (object->Flags & EMU_OBJ_PERMANENT) return false;
  EmuDestroyObject(machine, object);
  return true;
}

// Takes no notice of reference counts or the permanent flag. Each pass unlinks the object it
// destroys, which is what brings the loop to an end.
void EmuDestroyAllObjects(TEmuMachine* machine) {
  // A destroy routine may unlink or destroy others; take the first each time.
  while (!EmuListEmpty(&machine->Objects)) EmuDestroyObject(machine, FromLinks(machine->Objects.Next));
}

// Finds the first object of the type whose stored name matches, then checks access. `access`
// carries the wish in and the granted rights out, and is changed only on success.
NTSTATUS EmuOpenObjectByName(TEmuMachine* machine, const TEmuObjectAttributes* attributes,
                             std::uint32_t* access, TEmuObjectType type,
                             TEmuObjectHeader** objectOut) {
  *objectOut = nullptr;
  if (machine->ObjectCount == 0) return STATUS_OBJECT_NAME_NOT_FOUND;
  const TEmuStringCapture& want = attributes->ObjectName;
  const bool fold = attributes->Attributes & EMU_OBJ_CASE_INSENSITIVE;
  const std::uint32_t units = want.Length / 2u;
  TEmuObjectHeader* found = nullptr;
  std::uint32_t left = machine->ObjectCount;
  for (TEmuListEntry* l = machine->Objects.Next; l != &machine->Objects && left; l = l->Next, --left) {
    TEmuObjectHeader* o = FromLinks(l);
    // Equal byte lengths are required before any character is read, so one unit count bounds both
    // buffers.
    if (o->Type != type || o->Name.Length != want.Length) continue;
    bool same = true;
    for (std::uint32_t i = 0; i < units && same; ++i) {
      char16_t a = o->Name.Buffer[i], b = want.Buffer[i];
      if (fold) {
        // Folding works unit by unit and so leaves the length alone, which keeps the length test
        // valid for names that differ only in case.
        a = EmuUpcaseUnit(a);
        b = EmuUpcaseUnit(b);
      }
      same = a == b;
    }
    if (same) {
      found = o;
      break;
    }
  }
  if (!found) return STATUS_OBJECT_NAME_NOT_FOUND;
  // Tested only after the search, so a missing name is reported as not found even when the
  // attributes are invalid too.
  if (attributes->Attributes & EmuObjectTypeTable[type].InvalidAttributes)
    return STATUS_INVALID_PARAMETER;
  // Generic rights are turned into specific ones first, because the check refuses bits outside the
  // type's valid access.
  std::uint32_t granted = EmuMapGenericAccess(found, *access);
  NTSTATUS status = EmuCheckDesiredAccess(machine->CurrentThread, found, &granted);
  if (status != 0) return status;
  *access = granted;
  // This reference is the caller's, to be dropped later or handed on to EmuCreateHandle.
  EmuReferenceObject(found);
  *objectOut = found;
  return 0;
}

std::uint32_t EmuMapGenericAccess(const TEmuObjectHeader* object, std::uint32_t access) {
  if (!object || !ValidType(object->Type)) return 0;
  const TEmuObjectTypeRow& row = EmuObjectTypeTable[object->Type];
  // Specific bits are kept and the type's row is added for each generic bit. For an Event, generic
  // read and write together give 0x20001 | 0x20002 = 0x20003.
  std::uint32_t result = access;
  if (access & EMU_GENERIC_READ) result |= row.GenericRead;
  if (access & EMU_GENERIC_WRITE) result |= row.GenericWrite;
  if (access & EMU_GENERIC_EXECUTE) result |= row.GenericExecute;
  if (access & EMU_GENERIC_ALL) result |= row.GenericAll;
  // Drops the four generic bits once they have been translated.
  return result & 0x0FFFFFFFu;
}

NTSTATUS EmuCheckDesiredAccess(TEmuThread* thread, const TEmuObjectHeader* object,
                               std::uint32_t* access) {
  // An unknown type uses row 0, whose valid access is 0, so no type-specific right can pass.
  const std::uint32_t valid = EmuObjectTypeTable[ValidType(object->Type) ? object->Type : 0].ValidAccess;
  if (!(object->Machine->Flags & EMU_MF_NO_SECURITY_PRIVILEGE_TEST) &&
      (*access & EMU_ACCESS_SYSTEM_SECURITY)) {
    TEmuToken* token = TokenOf(thread);
    // The privilege has to be enabled, not merely held. A thread without a token is not stopped
    // here.
    if (token && !(token->Privileges[EMU_SE_SECURITY_PRIVILEGE] & EMU_PRIV_ENABLED))
      return STATUS_PRIVILEGE_NOT_HELD;
  }
  // Any bit outside the valid set refuses the whole request, and so does asking for nothing. An
  // Event has 0x1F0003, so 0x4 is denied.
  if (*access == 0 || (*access & ~(valid | EMU_ACCESS_SYSTEM_SECURITY | EMU_MAXIMUM_ALLOWED)))
    return STATUS_ACCESS_DENIED;
  // A request for the maximum becomes every valid right of the type, and the marker bit itself is
  // removed; an Event ends up with 0x1F0003.
  if (*access & EMU_MAXIMUM_ALLOWED) *access = (*access | valid) & ~EMU_MAXIMUM_ALLOWED;
  return 0;
}

TEmuToken* EmuCreateToken(TEmuMachine* machine) {
  // The cast holds because the header is the first part of the token record. The caller gets the
  // object's single reference.
  auto* token = reinterpret_cast<TEmuToken*>(
      EmuCreateObject(machine, nullptr, EMU_OBJ_TOKEN, sizeof(TEmuToken)));
  if (!token) return nullptr;
  static constexpr std::uint8_t kHeld[] = {5, 8, 9, 11, 12, 13, 14, 15, 17, 18, 19, 20, 22, 24, 25, 28};
  static constexpr std::uint8_t kEnabled[] = {10, 23, 29, 30};
  // The numbers are indexes into Privileges. Those in kHeld can be enabled later; entries in
  // neither list stay 0, meaning not held.
  for (std::uint8_t p : kHeld) token->Privileges[p] = EMU_PRIV_HELD;
  for (std::uint8_t p : kEnabled) token->Privileges[p] = EMU_PRIV_HELD | EMU_PRIV_ENABLED;
  return token;
}

bool EmuHasPrivilege(TCpuContext* cpu, std::uint32_t privilege, std::uint8_t mask) {
  TEmuToken* token = TokenOf(static_cast<TEmuThread*>(cpu->Thread));
  // The process on the CPU context is the fallback when the thread yields no token.
  if (!token && cpu->Process) token = static_cast<TEmuProcess*>(cpu->Process)->Token;
  // Without any token every question is answered yes, even for a number out of range, as this
  // comes before the range test.
  if (!token) return true;
  if (privilege >= EMU_PRIVILEGE_COUNT) return false;
  // One matching bit of the mask is enough. Asked with EMU_PRIV_ENABLED, a privilege that is only
  // held gives false.
  return (token->Privileges[privilege] & mask) != 0;
}

std::uint32_t EmuAllocateClientId(TEmuMachine* machine) {
  // Ids of the bitmap lie in 4..1020 (bit n stands for 4n); sequential ids
  // start at 1024. A scan that wraps past bit 255 takes the free bit it
  // lands on and hands out the id that bit stands for, so the two ranges
  // never meet.
  auto sequential = [machine]() -> std::uint32_t {
    // Keeps 4 * id within 32 bits; 0 tells the caller that no id is left. A counter of 256 gives
    // id 1024. These ids are not reused.
    if (machine->NextFallbackId >= 0x3FFFFFFFu) return 0;
    return 4u * machine->NextFallbackId++;
  };
  bool full = true;
  // The scan below stops only at a clear bit, so a full bitmap has to be ruled out first.
  for (std::uint64_t word : machine->IdBitmap) full = full && word == ~0ULL;
  if (full) return sequential();
  // The factor changes on every call, so the scan starts at a different bit even when the clock
  // stands still.
  machine->IdSeedFactor *= 3u;
  std::uint32_t position = machine->Clock
                               ? ((machine->Clock + machine->IdSeedFactor) & 0xFF)
                               : ((machine->IdSeedLow + machine->IdSeedFactor) & 0xFF);
  auto bitSet = [machine](std::uint32_t p) {
    // The position may run past 255, so it is wrapped before the word and bit are picked.
    p &= 0xFF;
    return (machine->IdBitmap[p >> 6] >> (p & 63)) & 1;
  };
  while (bitSet(position)) ++position;  // ends: at least one bit is clear
  if (position <= 128) return sequential();
  const std::uint32_t bit = position & 0xFF;
  // A free bit up to 128 is not handed out: the call takes a sequential id and leaves the bitmap
  // alone. Position 300 wraps to bit 44 and ends here.
  if (bit <= 128) return sequential();
  // Bit 200 is bit 8 of word 3 and gives id 800; it stays taken until EmuReleaseClientId clears
  // it.
  machine->IdBitmap[bit >> 6] |= 1ULL << (bit & 63);
  return 4u * bit;
}

void EmuReleaseClientId(TEmuMachine* machine, std::uint32_t id) {
  // Only ids that a bitmap bit can stand for are released. Id 1024 would be bit 256, outside the
  // four words, and sequential ids have nothing to give back.
  if (id == 0 || id >= 1024 || (id & 3)) return;
  const std::uint32_t bit = id / 4;
  machine->IdBitmap[bit >> 6] &= ~(1ULL << (bit & 63));
}

// The first matching flag wins. The tests run in rising order of the base priority that
// EmuGetBasePriority gives, so with several flags set the lowest applies: 0x60 yields class 1, not
// 2.
std::uint8_t EmuGetPriorityClass(std::uint32_t flags) {
  if (flags & 0x40) return 1;
  if (flags & 0x4000) return 5;
  if (flags & 0x20) return 2;
  if (flags & 0x8000) return 6;
  if (flags & 0x80) return 3;
  if (flags & 0x100) return 4;
  return 0;
}

// Takes the class numbers of EmuGetPriorityClass, which do not rise with priority: 5 and 6 lie on
// either side of 2. Flag 0x20 gives class 2 and so base priority 8.
std::uint8_t EmuGetBasePriority(std::uint8_t priorityClass) {
  switch (priorityClass) {
    case 1: return 4;
    case 2: return 8;
    case 3: return 13;
    case 4: return 24;
    case 5: return 6;
    case 6: return 10;
    default: return 0;
  }
}

// Reads the guest's string header, then copies the characters to a host buffer, which the caller
// gives back with EmuFreeStringCapture.
NTSTATUS EmuCaptureGuestCountedString(TCpuContext* cpu, std::uint64_t address,
                                      TEmuStringCapture* capture) {
  // Cleared first, so that every failure leaves a null Buffer and freeing the capture is still
  // allowed.
  std::memset(capture, 0, sizeof(*capture));
  const bool wide = cpu->Process && static_cast<TEmuProcess*>(cpu->Process)->Is64Bit;
  std::uint8_t header[16] = {};
  // A 64-bit guest pads the two lengths to 8 bytes before its 8-byte pointer; a 32-bit one has a
  // 4-byte pointer at offset 4. Without a process the 32-bit layout is used.
  const std::uint32_t headerSize = wide ? 16 : 8;
  if (EmuReadGuestMemory(cpu, address, headerSize, header) != CPU_DONE) return STATUS_ACCESS_VIOLATION;
  capture->Length = std::uint16_t(header[0] | header[1] << 8);
  capture->MaximumLength = std::uint16_t(header[2] | header[3] << 8);
  std::uint64_t buffer = 0;
  const unsigned at = wide ? 8 : 4, width = wide ? 8 : 4;
  // The pointer is put together byte by byte from little-endian order, so neither the host's byte
  // order nor the pointer's width matters.
  for (unsigned i = 0; i < width; ++i) buffer |= std::uint64_t(header[at + i]) << (8 * i);
  capture->GuestAddress = buffer;
  // An empty string succeeds with a null Buffer, whatever pointer the guest gave, so callers must
  // test Length before reading.
  if (capture->Length == 0) return 0;
  if (buffer == 0) return STATUS_INVALID_PARAMETER;
  // Two spare bytes are allocated but not written, so the copy has no terminator of its own and
  // must be read by Length.
  capture->Buffer = static_cast<char16_t*>(std::malloc(std::size_t(capture->Length) + 2));
  if (!capture->Buffer) return STATUS_INSUFFICIENT_RESOURCES;
  if (EmuReadGuestMemory(cpu, buffer, capture->Length, capture->Buffer) != CPU_DONE) {
    EmuFreeStringCapture(capture);
    return STATUS_ACCESS_VIOLATION;
  }
  return 0;
}

void EmuFreeStringCapture(TEmuStringCapture* capture) {
  std::free(capture->Buffer);
  // Makes a second call harmless. Length keeps its old value, so it no longer tells whether there
  // are characters to read.
  capture->Buffer = nullptr;
}
