// The in-memory registry: item and key records, the root keys, path
// lookup and the key and value operations.
#include "machine/system/registry.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "machine/processes/process.h"

namespace {

// Keeps a machine's registry as a tree in host memory. A key holds a doubly linked list of items;
// an item is either a value with its data or a subkey entry that owns the child key record. Items
// and keys are charged to one hive, whose item and byte limits the create and set calls check
// before adding. The public calls turn a handle or predefined root into a key through ResolveRoot,
// find names without regard to ASCII case, then read or change the tree. Open handles are counted
// per key, so deleting an open key marks it and the last close removes it.
char Fold(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// Host bytes an item holds (record with its copied name, owned data) and a
// key record.
std::uint64_t ItemBytes(const TEmuRegItem* item) {
  // Inline data are part of the record and have capacity 0, so just a separate buffer adds to the
  // sum. Charge and refund both use this result, so a capacity change in between must adjust the
  // hive itself, as EmuSetRegItemData does.
  std::uint64_t n = sizeof(TEmuRegItem) + item->DataCapacity;
  if (!(item->Flags & EMU_REG_NAME_BORROWED)) n += std::uint64_t(item->NameLength) + 1;
  return n;
}

bool HiveTakes(const TEmuRegHive* hive, std::uint64_t bytes) {
  // The first test keeps the unsigned subtraction from wrapping. With 90 of 100 bytes used, 10
  // more fit and 11 do not.
  return hive->BytesUsed <= hive->ByteBudget && bytes <= hive->ByteBudget - hive->BytesUsed;
}

void Uncharge(TEmuRegHive* hive, std::uint64_t bytes) {
  // Stops at 0, since a wrapped count would look like a full hive and block every later addition.
  hive->BytesUsed = hive->BytesUsed >= bytes ? hive->BytesUsed - bytes : 0;
}

void FreeItemStorage(TEmuRegItem* item) {
  // A nonzero capacity is the sign of a heap buffer the item owns; inline data must not reach
  // free. A copied name lies in the same block as the record and goes with it.
  if (item->DataCapacity) std::free(item->Data);
  std::free(item);
}

// Unlinks an item from its key without freeing it.
void UnlinkItem(TEmuRegItem* item) {
  TEmuRegKey* key = item->Owner;
  // An item in no list has nothing to unlink and was not charged through one, so the hive stays as
  // it is.
  if (!key) return;
  if (item->Previous)
    item->Previous->Next = item->Next;
  else
    key->First = item->Next;
  if (item->Next)
    item->Next->Previous = item->Previous;
  else
    key->Last = item->Previous;
  item->Previous = item->Next = nullptr;
  item->Owner = nullptr;
  TEmuRegHive* hive = key->Hive;
  if (hive) {
    --hive->ItemCount;
    // The refund reads the item's sizes, so it has to come before the storage is freed.
    Uncharge(hive, ItemBytes(item));
  }
}

}  // namespace

// Names are counted strings, so the lengths must match first. Only a to z are folded: "Software"
// equals "SOFTWARE", while bytes outside ASCII must match exactly.
bool EmuRegNamesEqual(const char* a, std::uint32_t aLength, const char* b, std::uint32_t bLength) {
  if (aLength != bLength) return false;
  for (std::uint32_t i = 0; i < aLength; ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

// ---------------------------------------------------------------------------
TEmuRegItem* EmuNewRegItem(std::uint32_t kind, const char* name, std::uint32_t length,
                           std::uint32_t flags) {
  const bool borrowed = flags & EMU_REG_NAME_BORROWED;
  // The record and its copied name share one allocation, the name right behind the record with one
  // byte for its zero.
  const std::size_t extra = borrowed ? 0 : std::size_t(length) + 1;
  if (!borrowed && length > 0xFFFFFFu) return nullptr;
  auto* item = static_cast<TEmuRegItem*>(std::calloc(1, sizeof(TEmuRegItem) + extra));
  if (!item) return nullptr;
  item->Kind = kind;
  item->Flags = flags;
  item->NameLength = length;
  if (borrowed) {
    // A borrowed name is not copied, so the caller's text must outlive the item.
    item->Name = name;
  } else {
    char* copy = reinterpret_cast<char*>(item + 1);
    if (length) std::memcpy(copy, name, length);
    copy[length] = 0;
    item->Name = copy;
  }
  // Data points at the zeroed inline buffer from the start, so an item without data still has a
  // readable pointer and length 0.
  item->Data = item->InlineData;
  return item;
}

// Adds at the tail, which keeps items in creation order; the enumeration calls count along this
// order. No limit is checked here, so callers test the hive first.
void EmuAppendRegItem(TEmuRegKey* key, TEmuRegItem* item) {
  item->Owner = key;
  item->Next = nullptr;
  item->Previous = key->Last;
  if (key->Last)
    key->Last->Next = item;
  else
    key->First = item;
  key->Last = item;
  if (TEmuRegHive* hive = key->Hive) {
    ++hive->ItemCount;
    hive->BytesUsed += ItemBytes(item);
  }
}

// Frees an item together with the key it owns and everything below that key. OpenCount is not
// looked at, so the caller must know that no handle names any of those keys.
void EmuDeleteRegItem(TEmuRegItem* item) {
  UnlinkItem(item);
  if (item->Key) {
    item->Key->OwningItem = nullptr;
    EmuFreeRegKey(item->Key);
  }
  FreeItemStorage(item);
}

bool EmuSetRegItemData(TEmuRegItem* item, const void* data, std::uint32_t length) {
  // An item not yet in a key has no hive, and its data are charged later when EmuAppendRegItem
  // adds its full size.
  TEmuRegHive* hive = item->Owner ? item->Owner->Hive : nullptr;
  const bool owned = item->DataCapacity != 0;
  // The old buffer goes only after the copy: the new data may lie in it.
  std::uint8_t* release = nullptr;
  // An owned buffer with room for the data and the zero is reused as it stands: neither branch
  // runs, and its capacity stays the same even if the data become short.
  if (length < EMU_REG_INLINE_DATA && !(owned && length < item->DataCapacity)) {
    // Short data go inline; an owned buffer is given back.
    if (owned) {
      release = item->Data;
      if (hive) Uncharge(hive, item->DataCapacity);
      item->DataCapacity = 0;
    }
    item->Data = item->InlineData;
  } else if (!(owned && length < item->DataCapacity)) {
    // length + 16 rounded down to 16 leaves room for the terminating zero.
    const std::uint64_t capacity = (std::uint64_t(length) + 16) & ~std::uint64_t(15);
    // DataCapacity has 32 bits; a length of 0xFFFFFFF0 would need 0x100000000 and is refused.
    if (capacity > 0xFFFFFFFFu) return false;
    // Cannot wrap: this branch is reached when the old capacity is 0 or no greater than the
    // length, and the new one exceeds the length. Only the growth has to fit the budget, as the
    // old charge is given back.
    const std::uint64_t grow = capacity - item->DataCapacity;
    if (hive && !HiveTakes(hive, grow)) return false;
    auto* buffer = static_cast<std::uint8_t*>(std::malloc(std::size_t(capacity)));
    // Nothing has been changed up to here, so a failed call leaves the old data and the charge
    // intact.
    if (!buffer) return false;
    if (owned) release = item->Data;
    if (hive) {
      Uncharge(hive, item->DataCapacity);
      hive->BytesUsed += capacity;
    }
    item->Data = buffer;
    item->DataCapacity = std::uint32_t(capacity);
  }
  item->Flags &= ~std::uint32_t(EMU_REG_DATA_BORROWED);
  // The source may overlap the item's own buffer when a value is set from its own data, so memmove
  // is needed.
  if (length) std::memmove(item->Data, data, length);
  item->Data[length] = 0;
  item->DataLength = length;
  std::free(release);
  return true;
}

// Links the new key and its item both ways and takes the hive from the parent. Without a parent
// there is no hive and no charge, so EmuInitRegistry enters the native root by hand. The budget is
// the caller's concern.
TEmuRegKey* EmuNewRegKey(TEmuRegKey* parent, TEmuRegItem* item) {
  auto* key = static_cast<TEmuRegKey*>(std::calloc(1, sizeof(TEmuRegKey)));
  if (!key) return nullptr;
  key->Parent = parent;
  key->OwningItem = item;
  if (parent) key->Hive = parent->Hive;
  if (item) item->Key = key;
  if (key->Hive) {
    ++key->Hive->KeyCount;
    key->Hive->BytesUsed += sizeof(TEmuRegKey);
  }
  return key;
}

// Frees the key and its whole subtree but leaves the key's own item, which EmuDeleteRegItem frees
// afterwards. A loop instead of recursion keeps deeply nested keys from using up the host stack.
void EmuFreeRegKey(TEmuRegKey* key) {
  if (!key) return;
  // Iterative over the depth: each step frees a leaf key and climbs back.
  TEmuRegKey* current = key;
  for (;;) {
    // Looking at the first item is enough: each pass descends into it or removes it, so the list
    // shrinks until the key is empty.
    TEmuRegItem* item = current->First;
    if (item && item->Key) {
      current = item->Key;  // descend first; its items go before it
      continue;
    }
    if (item) {
      UnlinkItem(item);
      FreeItemStorage(item);
      continue;
    }
    // `current` is empty: free it, and its owning item in the parent.
    TEmuRegKey* parent = current->Parent;
    TEmuRegItem* owning = current->OwningItem;
    if (TEmuRegHive* hive = current->Hive) {
      --hive->KeyCount;
      Uncharge(hive, sizeof(TEmuRegKey));
    }
    // Parent, item and this test are all taken before the free, because the record cannot be read
    // after it.
    const bool done = current == key;
    std::free(current);
    if (done) return;
    if (owning) {
      // The child record is gone, so its item is taken out too; otherwise the next pass over the
      // parent would descend into freed memory.
      owning->Key = nullptr;
      UnlinkItem(owning);
      FreeItemStorage(owning);
    }
    current = parent;
  }
}

TEmuRegItem* EmuFindRegItem(const TEmuRegKey* key, std::uint32_t kind, const char* name,
                            std::uint32_t length) {
  // A linear search. Comparing the kind lets a value and a subkey of the same name live side by
  // side in one key.
  for (TEmuRegItem* i = key->First; i; i = i->Next)
    if (i->Kind == kind && EmuRegNamesEqual(i->Name, i->NameLength, name, length)) return i;
  return nullptr;
}

void EmuTouchRegKey(TEmuMachine* machine, TEmuRegKey* key) {
  // A null key is accepted, so RemoveKey can pass on a parent that does not exist.
  if (key) key->LastWriteTime = EmuGetSystemTime(machine);
}

void EmuGetRegKeyInfo(const TEmuRegKey* key, TEmuRegKeyInfo* info) {
  std::memset(info, 0, sizeof(*info));
  // A key's name, class and title index live in its item in the parent, the class as that item's
  // data. The native root has no item, so these fields stay zero for it. Name and Class point into
  // the registry and are not copies.
  if (const TEmuRegItem* own = key->OwningItem) {
    info->NameLength = own->NameLength;
    info->Name = own->Name;
    info->ClassLength = own->DataLength;
    info->Class = own->Data;
    info->TitleIndex = own->TitleIndex;
  }
  for (const TEmuRegItem* i = key->First; i; i = i->Next) {
    if (i->Kind == EMU_REG_SUBKEY) {
      ++info->SubkeyCount;
      if (i->NameLength > info->LongestSubkeyName) info->LongestSubkeyName = i->NameLength;
      if (i->DataLength > info->LongestSubkeyClass) info->LongestSubkeyClass = i->DataLength;
    } else {
      ++info->ValueCount;
      if (i->NameLength > info->LongestValueName) info->LongestValueName = i->NameLength;
      if (i->DataLength > info->LongestValueData) info->LongestValueData = i->DataLength;
    }
  }
  info->LastWriteTime = key->LastWriteTime;
}

TEmuRegKey* EmuAddRegKey(TEmuRegKey* key, const char* name, std::int32_t length,
                         std::uint32_t flags) {
  // A negative length means zero-terminated text.
  const std::uint32_t n = length < 0 ? std::uint32_t(std::strlen(name)) : std::uint32_t(length);
  TEmuRegItem* item = EmuNewRegItem(EMU_REG_SUBKEY, name, n, flags & EMU_REG_NAME_BORROWED);
  if (!item) return nullptr;
  // Neither limit is tested here; EmuCreateRegistryKeyPath checks both before it calls.
  EmuAppendRegItem(key, item);
  TEmuRegKey* sub = EmuNewRegKey(key, item);
  if (!sub) {
    // The item has no key yet, so this unlinks and frees just the item, and the parent is as
    // before.
    EmuDeleteRegItem(item);
    return nullptr;
  }
  sub->Flags = flags;
  return sub;
}

TEmuRegKey* EmuFindRegistryKey(TEmuRegKey* start, const char* path, std::uint32_t length,
                               TEmuRegKey** parentOut, const char** lastOut,
                               std::uint32_t* lastLengthOut) {
  // Walks the components before the last, then looks up the last. For "A\B\C" the last one starts
  // at 4; the loop resolves A and B, and C is searched in B. Trailing and doubled backslashes are
  // skipped.
  if (!start) return nullptr;
  while (length && path[length - 1] == '\\') --length;
  // The last component.
  std::uint32_t lastStart = length;
  while (lastStart && path[lastStart - 1] != '\\') --lastStart;
  TEmuRegKey* key = start;
  std::uint32_t pos = 0;
  while (pos < lastStart) {
    std::uint32_t end = pos;
    while (end < lastStart && path[end] != '\\') ++end;
    if (end > pos) {
      TEmuRegItem* item = EmuFindRegItem(key, EMU_REG_SUBKEY, path + pos, end - pos);
      // The outputs stay unwritten when a parent is absent. EmuCreateRegistryKey relies on this:
      // it presets its parent to null and tests it afterwards.
      if (!item || !item->Key) return nullptr;
      key = item->Key;
    }
    pos = end + 1;
  }
  const std::uint32_t lastLength = length - lastStart;
  if (parentOut) *parentOut = key;
  if (lastOut) *lastOut = path + lastStart;
  if (lastLengthOut) *lastLengthOut = lastLength;
  // An empty path, or one of backslashes alone, names no key: the result is null, though the
  // parent output is set to the start key.
  if (lastLength == 0) return nullptr;
  TEmuRegItem* item = EmuFindRegItem(key, EMU_REG_SUBKEY, path + lastStart, lastLength);
  return item ? item->Key : nullptr;
}

// ---------------------------------------------------------------------------
namespace {

struct TRootRow {
  const char* Name;
  std::int32_t Parent;  // index in this table, -1: the native root
};

// The row order must match the EMU_REGROOT_ constants, and a parent must stand before its
// children, because EmuInitRegistry reads the parent's finished entry while it fills the table.
constexpr TRootRow kRoots[EMU_REGROOT_COUNT] = {
    {"Registry", -1},
    {"Machine", EMU_REGROOT_REGISTRY},
    {"SOFTWARE", EMU_REGROOT_MACHINE},
    {"Classes", EMU_REGROOT_SOFTWARE},
    {"User", EMU_REGROOT_REGISTRY},
    {"S-1-5-21", EMU_REGROOT_USER},
    {"SYSTEM", EMU_REGROOT_MACHINE},
    {"CurrentControlSet", EMU_REGROOT_SYSTEM},
    {"Hardware Profiles", EMU_REGROOT_CURRENT_CONTROL_SET},
    {"Current", EMU_REGROOT_HARDWARE_PROFILES},
};

TEmuRegHive* HiveOf(TEmuMachine* machine) { return machine->Registry; }

}  // namespace

bool EmuInitRegistry(TEmuMachine* machine) {
  auto* hive = static_cast<TEmuRegHive*>(std::calloc(1, sizeof(TEmuRegHive)));
  if (!hive) return false;
  hive->Machine = machine;
  hive->ItemLimit = EMU_REG_ITEM_LIMIT;
  hive->ByteBudget = EMU_REG_BYTE_BUDGET;
  TEmuRegKey* root = EmuNewRegKey(nullptr, nullptr);
  if (!root) {
    std::free(hive);
    return false;
  }
  // The root was made without a parent and so without a hive; it is attached here, and its count
  // and size are entered directly.
  root->Hive = hive;
  root->Flags = EMU_REGKEY_ROOT;
  hive->KeyCount = 1;
  hive->BytesUsed = sizeof(TEmuRegKey);
  hive->NativeRoot = root;
  // Set before the loop, because EmuFreeRegistry finds the hive through the machine when a root
  // key cannot be made.
  machine->Registry = hive;
  for (std::uint32_t i = 0; i < EMU_REGROOT_COUNT; ++i) {
    TEmuRegKey* parent = kRoots[i].Parent < 0 ? root : hive->Roots[kRoots[i].Parent];
    hive->Roots[i] = EmuAddRegKey(parent, kRoots[i].Name, -1,
                                  EMU_REGKEY_ROOT | EMU_REGKEY_NAME_BORROWED);
    if (!hive->Roots[i]) {
      EmuFreeRegistry(machine);
      return false;
    }
  }
  return true;
}

void EmuFreeRegistry(TEmuMachine* machine) {
  TEmuRegHive* hive = HiveOf(machine);
  if (!hive) return;
  // The tree goes before the hive, since freeing each key and item still updates the hive's
  // counters.
  EmuFreeRegKey(hive->NativeRoot);
  std::free(hive);
  machine->Registry = nullptr;
}

TEmuRegKey* EmuGetRegistryRoot(TEmuMachine* machine, std::uint32_t root) {
  TEmuRegHive* hive = HiveOf(machine);
  return hive && root < EMU_REGROOT_COUNT ? hive->Roots[root] : nullptr;
}

// ---------------------------------------------------------------------------
namespace {

bool IsPredefined(std::uint64_t handle, std::uint32_t* rootOut) {
  const std::uint32_t high = std::uint32_t(handle >> 32);
  // Accepts the 32-bit value and its sign-extended form: 0x80000002 and 0xFFFFFFFF80000002 name
  // the same root.
  if (high != 0 && high != 0xFFFFFFFFu) return false;
  switch (std::uint32_t(handle)) {
    case EMU_HKEY_CLASSES_ROOT: *rootOut = EMU_REGROOT_CLASSES; return true;
    case EMU_HKEY_CURRENT_USER: *rootOut = EMU_REGROOT_CURRENT_USER; return true;
    case EMU_HKEY_LOCAL_MACHINE: *rootOut = EMU_REGROOT_MACHINE; return true;
    case EMU_HKEY_USERS: *rootOut = EMU_REGROOT_USER; return true;
    case EMU_HKEY_CURRENT_CONFIG: *rootOut = EMU_REGROOT_CURRENT_CONFIG; return true;
    default: return false;
  }
}

// The key a root argument names (null: no key, the routine does nothing).
NTSTATUS ResolveRoot(TEmuProcess* process, std::uint64_t handle, bool nativeAllowed,
                     std::uint32_t access, TEmuRegKey** keyOut) {
  *keyOut = nullptr;
  TEmuMachine* machine = process->Machine;
  std::uint32_t root = 0;
  // Predefined roots need no table entry and skip the access test. Without a registry the status
  // is still 0 and the key null, so callers must test both.
  if (IsPredefined(handle, &root)) {
    *keyOut = EmuGetRegistryRoot(machine, root);
    return 0;
  }
  if (handle == 0 && nativeAllowed) {
    *keyOut = machine->Registry ? machine->Registry->NativeRoot : nullptr;
    return 0;
  }
  // Refuses a larger number before the cast, which could otherwise cut it down to some other
  // handle's number.
  if (handle > 0xFFFFFFFFu) return STATUS_INVALID_HANDLE;
  TEmuObjectHeader* object = nullptr;
  NTSTATUS status = EmuLookupHandle(process, TEmuHandle(handle), 0, 0, &object);
  if (status != 0) return status;
  // The lookup was given no type, so the type is checked here before the object is cast to a key
  // object.
  if (object->Type != EMU_OBJ_KEY) return STATUS_OBJECT_TYPE_MISMATCH;
  if (access) {
    TEmuHandleEntry* e = EmuGetHandleEntry(process, TEmuHandle(handle));
    // One shared bit is enough to pass. The callers ask for a single right each; several at once
    // would not all be enforced.
    if ((e->Access & access) == 0) return STATUS_ACCESS_DENIED;
  }
  *keyOut = reinterpret_cast<TEmuKeyObject*>(object)->Key;
  return 0;
}

std::uint32_t ExpandKeyAccess(std::uint32_t access) {
  // The specific rights are added because ResolveRoot tests those and not the generic bits, which
  // stay set.
  if (access & EMU_GENERIC_READ) access |= EMU_KEY_READ;
  if (access & EMU_GENERIC_WRITE) access |= EMU_KEY_WRITE;
  if (access & EMU_GENERIC_ALL) access |= EMU_KEY_ALL_ACCESS;
  return access;
}

bool AtItemLimit(const TEmuRegHive* hive) { return hive->ItemCount >= hive->ItemLimit; }

// Room for one more item with a copied name of `nameLength` and a key.
bool HasRoomForKey(const TEmuRegHive* hive, std::uint32_t nameLength) {
  // The sum equals what EmuAppendRegItem and EmuNewRegKey will charge, name terminator included.
  return HiveTakes(hive, sizeof(TEmuRegItem) + std::uint64_t(nameLength) + 1 + sizeof(TEmuRegKey));
}

// A key object for `key` and a handle to it.
NTSTATUS OpenKeyHandle(TEmuProcess* process, TEmuRegKey* key, std::uint32_t access,
                       TEmuHandle* handleOut) {
  TEmuMachine* machine = process->Machine;
  auto* object = reinterpret_cast<TEmuKeyObject*>(
      EmuCreateObject(machine, nullptr, EMU_OBJ_KEY, sizeof(TEmuKeyObject)));
  if (!object) return STATUS_NO_MEMORY;
  object->Key = key;
  object->Header.Destroy = &EmuDestroyKeyObject;
  // The count and the Destroy hook are in place before the handle is made, so that dropping the
  // object after a failure brings the count back down through EmuDestroyKeyObject.
  ++key->OpenCount;
  NTSTATUS status = EmuCreateHandle(process, &object->Header, ExpandKeyAccess(access), 0, 0, handleOut);
  if (status != 0) {
    EmuDereferenceObject(machine, &object->Header);
    return status;
  }
  return 0;
}

bool HandleTableFull(const TEmuProcess* process) {
  return process->HandleTable.InUse >= process->HandleTable.Limit;
}

// Removes a key whose item is in its parent, touching the parent.
void RemoveKey(TEmuMachine* machine, TEmuRegKey* key) {
  // Read first, because deleting the item frees the key record as well.
  TEmuRegKey* parent = key->Parent;
  if (key->OwningItem) EmuDeleteRegItem(key->OwningItem);
  EmuTouchRegKey(machine, parent);
}

bool HasSubkey(const TEmuRegKey* key) {
  for (const TEmuRegItem* i = key->First; i; i = i->Next)
    if (i->Kind == EMU_REG_SUBKEY) return true;
  return false;
}

void FillValueInfo(const TEmuRegItem* item, TEmuRegValueInfo* info) {
  // Name and Data are pointers into the item, so changing or deleting the value ends their use.
  info->NameLength = item->NameLength;
  info->Name = item->Name;
  info->TitleIndex = item->TitleIndex;
  info->Type = item->Type;
  info->DataLength = item->DataLength;
  info->Data = item->Data;
}

// The key a handle names for the value routines.
NTSTATUS KeyOfHandle(TEmuProcess* process, std::uint64_t handle, std::uint32_t access,
                     TEmuRegKey** keyOut) {
  // Passing false means handle 0 does not stand for the native root here, unlike in the create,
  // open and key enumeration calls.
  return ResolveRoot(process, handle, false, access, keyOut);
}

}  // namespace

NTSTATUS EmuCreateRegistryKey(TEmuProcess* process, std::uint64_t root, const char* path,
                              std::uint32_t pathLength, std::uint32_t access,
                              std::uint32_t titleIndex, const void* keyClass,
                              std::uint32_t classLength, std::uint32_t createOptions,
                              std::uint32_t* dispositionOut, TEmuHandle* handleOut) {
  TEmuMachine* machine = process->Machine;
  *handleOut = 0;
  TEmuRegKey* start = nullptr;
  NTSTATUS status = ResolveRoot(process, root, true, 0, &start);
  if (status != 0) return status;
  // Without a registry nothing can be created or found.
  if (!start) return STATUS_OBJECT_NAME_NOT_FOUND;
  TEmuRegHive* hive = machine->Registry;
  TEmuRegKey* parent = nullptr;
  const char* last = nullptr;
  std::uint32_t lastLength = 0;
  TEmuRegKey* key = EmuFindRegistryKey(start, path, pathLength, &parent, &last, &lastLength);
  // Just the last component can be created here. A null parent means an earlier one is absent;
  // EmuCreateRegistryKeyPath fills those in.
  if (!parent || lastLength == 0) return STATUS_OBJECT_NAME_NOT_FOUND;
  bool created = false;
  if (key) {
    // The disposition follows the Windows values: 2 for an existing key opened, 1 for a new one.
    if (dispositionOut) *dispositionOut = 2;
  } else {
    // A marked key takes no new subkeys, since EmuDestroyKeyObject does not remove a key that has
    // one.
    if (parent->Flags & EMU_REGKEY_DELETE_PENDING) return STATUS_KEY_DELETED;
    if (AtItemLimit(hive)) return STATUS_INSUFFICIENT_RESOURCES;
    if (!HasRoomForKey(hive, lastLength)) return STATUS_INSUFFICIENT_RESOURCES;
    // The class is kept in a buffer of at most classLength + 16 bytes after rounding.
    if (keyClass && classLength && !HiveTakes(hive, std::uint64_t(classLength) + 16))
      return STATUS_INSUFFICIENT_RESOURCES;
    TEmuRegItem* item = EmuNewRegItem(EMU_REG_SUBKEY, last, lastLength, 0);
    if (!item) return STATUS_NO_MEMORY;
    EmuAppendRegItem(parent, item);
    key = EmuNewRegKey(parent, item);
    if (!key) {
      EmuDeleteRegItem(item);
      return STATUS_NO_MEMORY;
    }
    item->TitleIndex = titleIndex;
    if (keyClass && classLength && !EmuSetRegItemData(item, keyClass, classLength)) {
      // Deletes the item and the new key record with it, as the item already owns the key.
      EmuDeleteRegItem(item);
      return STATUS_NO_MEMORY;
    }
    key->CreateOptions = createOptions;
    EmuTouchRegKey(machine, key);
    created = true;
    if (dispositionOut) *dispositionOut = 1;
  }
  if (HandleTableFull(process)) return STATUS_INSUFFICIENT_RESOURCES;
  auto* object = reinterpret_cast<TEmuKeyObject*>(
      EmuCreateObject(machine, nullptr, EMU_OBJ_KEY, sizeof(TEmuKeyObject)));
  if (!object) return STATUS_NO_MEMORY;
  object->Key = key;
  object->Header.Destroy = &EmuDestroyKeyObject;
  ++key->OpenCount;
  status = EmuCreateHandle(process, &object->Header, ExpandKeyAccess(access), 0, 0, handleOut);
  if (status != 0) {
    EmuDereferenceObject(machine, &object->Header);
    // Takes back a key made by this call when it got no handle. Testing `created` first matters:
    // an existing key that was marked may have been freed by the release above and must not be
    // read.
    if (created && key->OpenCount == 0 && key->OwningItem) EmuDeleteRegItem(key->OwningItem);
    return status;
  }
  // The parent's time changes for a new subkey, not for a mere open.
  if (created) EmuTouchRegKey(machine, parent);
  return 0;
}

NTSTATUS EmuCreateRegistryKeyPath(TEmuProcess* process, std::uint64_t root, const char* path,
                                  std::uint32_t pathLength, std::uint32_t access,
                                  std::uint32_t titleIndex, const void* keyClass,
                                  std::uint32_t classLength, std::uint32_t createOptions,
                                  std::uint32_t* dispositionOut, TEmuHandle* handleOut) {
  *handleOut = 0;
  TEmuRegKey* start = nullptr;
  NTSTATUS status = ResolveRoot(process, root, false, 0, &start);
  if (status != 0) return status;
  if (!start) return STATUS_OBJECT_NAME_NOT_FOUND;
  TEmuMachine* machine = process->Machine;
  TEmuRegHive* hive = machine->Registry;
  std::uint32_t end = pathLength;
  while (end && path[end - 1] == '\\') --end;
  std::uint32_t lastStart = end;
  while (lastStart && path[lastStart - 1] != '\\') --lastStart;
  TEmuRegKey* key = start;
  // Creates the missing parents one by one: for "A\B\C" it makes A and B, and the call at the end
  // makes C. Parents already made stay if a later step fails.
  for (std::uint32_t pos = 0; pos < lastStart;) {
    std::uint32_t stop = pos;
    while (stop < lastStart && path[stop] != '\\') ++stop;
    if (stop > pos) {
      TEmuRegItem* item = EmuFindRegItem(key, EMU_REG_SUBKEY, path + pos, stop - pos);
      if (item && item->Key) {
        key = item->Key;
      } else {
        if (key->Flags & EMU_REGKEY_DELETE_PENDING) return STATUS_KEY_DELETED;
        if (AtItemLimit(hive) || !HasRoomForKey(hive, stop - pos)) return STATUS_INSUFFICIENT_RESOURCES;
        TEmuRegKey* made = EmuAddRegKey(key, path + pos, std::int32_t(stop - pos), 0);
        if (!made) return STATUS_NO_MEMORY;
        EmuTouchRegKey(machine, made);
        key = made;
      }
    }
    pos = stop + 1;
  }
  // Walks the path again from the same root, now with every parent present, and handles the class,
  // limits and handle for the last key.
  return EmuCreateRegistryKey(process, root, path, pathLength, access, titleIndex, keyClass,
                              classLength, createOptions, dispositionOut, handleOut);
}

NTSTATUS EmuOpenRegistryKey(TEmuProcess* process, std::uint64_t root, const char* path,
                            std::uint32_t pathLength, std::uint32_t access, TEmuHandle* handleOut) {
  *handleOut = 0;
  TEmuRegKey* start = nullptr;
  NTSTATUS status = ResolveRoot(process, root, true, 0, &start);
  if (status != 0) return status;
  if (!start) return STATUS_OBJECT_NAME_NOT_FOUND;
  TEmuRegKey* key = EmuFindRegistryKey(start, path, pathLength, nullptr, nullptr, nullptr);
  if (!key) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (HandleTableFull(process)) return STATUS_INSUFFICIENT_RESOURCES;
  return OpenKeyHandle(process, key, access, handleOut);
}

// Makes a second handle to the same key. The rights come from `access`, not from the handle passed
// in, and the key's OpenCount rises by one.
NTSTATUS EmuReopenRegistryKey(TEmuProcess* process, std::uint64_t root, std::uint32_t access,
                              TEmuHandle* handleOut) {
  *handleOut = 0;
  TEmuRegKey* key = nullptr;
  NTSTATUS status = ResolveRoot(process, root, false, 0, &key);
  if (status != 0) return status;
  if (!key) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (HandleTableFull(process)) return STATUS_INSUFFICIENT_RESOURCES;
  return OpenKeyHandle(process, key, access, handleOut);
}

NTSTATUS EmuQueryRegistryKeyInfo(TEmuProcess* process, std::uint64_t root, TEmuRegKeyInfo* info) {
  TEmuRegKey* key = nullptr;
  NTSTATUS status = ResolveRoot(process, root, false, EMU_KEY_QUERY_VALUE, &key);
  if (status != 0) return status;
  if (!key) return STATUS_OBJECT_NAME_NOT_FOUND;
  EmuGetRegKeyInfo(key, info);
  return 0;
}

NTSTATUS EmuMarkRegistryKeyDeleted(TEmuProcess* process, TEmuHandle handle) {
  TEmuRegKey* key = nullptr;
  NTSTATUS status = ResolveRoot(process, handle, false, EMU_ACCESS_DELETE, &key);
  if (status != 0) return status;
  if (!key) return 0;
  if (key->Flags & EMU_REGKEY_ROOT) return STATUS_ACCESS_DENIED;
  // Subkeys have to be deleted first, so a delete does not take a whole tree with it.
  if (HasSubkey(key)) return STATUS_DIRECTORY_NOT_EMPTY;
  // Sets the mark and frees nothing: the handle used for this call still holds the key open.
  // EmuDestroyKeyObject removes it at the last close.
  key->Flags |= EMU_REGKEY_DELETE_PENDING;
  return 0;
}

NTSTATUS EmuDeleteRegistryKey(TEmuProcess* process, std::uint64_t root, const char* path,
                              std::uint32_t pathLength) {
  TEmuRegKey* start = nullptr;
  // The delete right is tested on the root handle, not on the key that the path names.
  NTSTATUS status = ResolveRoot(process, root, false, EMU_ACCESS_DELETE, &start);
  if (status != 0) return status;
  if (!start) return STATUS_OBJECT_NAME_NOT_FOUND;
  TEmuRegKey* key = EmuFindRegistryKey(start, path, pathLength, nullptr, nullptr, nullptr);
  if (!key) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (key->Flags & EMU_REGKEY_ROOT) return STATUS_ACCESS_DENIED;
  if (HasSubkey(key)) return STATUS_DIRECTORY_NOT_EMPTY;
  // Freeing an open key would leave key objects pointing at freed memory, so it is marked; with no
  // opens it goes at once.
  if (key->OpenCount > 0) {
    key->Flags |= EMU_REGKEY_DELETE_PENDING;
    return 0;
  }
  RemoveKey(process->Machine, key);
  return 0;
}

NTSTATUS EmuSetRegistryValue(TEmuProcess* process, std::uint64_t handle, const char* name,
                             std::uint32_t nameLength, std::uint32_t titleIndex, std::uint32_t type,
                             const void* data, std::uint32_t dataLength) {
  TEmuRegKey* key = nullptr;
  NTSTATUS status = KeyOfHandle(process, handle, EMU_KEY_SET_VALUE, &key);
  // With no registry the key is null and the status 0, so the call succeeds without storing
  // anything.
  if (status != 0 || !key) return status;
  TEmuRegHive* hive = key->Hive;
  TEmuRegItem* item = EmuFindRegItem(key, EMU_REG_VALUE, name, nameLength);
  bool created = false;
  if (!item) {
    if (AtItemLimit(hive)) return STATUS_INSUFFICIENT_RESOURCES;
    if (!HiveTakes(hive, sizeof(TEmuRegItem) + std::uint64_t(nameLength) + 1))
      return STATUS_INSUFFICIENT_RESOURCES;
    item = EmuNewRegItem(EMU_REG_VALUE, name, nameLength, 0);
    if (!item) return STATUS_NO_MEMORY;
    EmuAppendRegItem(key, item);
    created = true;
  }
  if (!EmuSetRegItemData(item, data, dataLength)) {
    // Worked out before the new item is deleted, because the delete refunds bytes and could change
    // the answer.
    const bool overBudget = !HiveTakes(hive, (std::uint64_t(dataLength) + 16) & ~std::uint64_t(15));
    // An existing value is kept, and its old data are still whole after the failed set.
    if (created) EmuDeleteRegItem(item);
    return overBudget ? STATUS_INSUFFICIENT_RESOURCES : STATUS_NO_MEMORY;
  }
  // Title index and type are written after the data succeed, so a failed set does not leave a new
  // type on old data.
  item->TitleIndex = titleIndex;
  item->Type = type;
  EmuTouchRegKey(process->Machine, key);
  return 0;
}

NTSTATUS EmuQueryRegistryValue(TEmuProcess* process, std::uint64_t handle, const char* name,
                               std::uint32_t nameLength, TEmuRegValueInfo* info) {
  TEmuRegKey* key = nullptr;
  NTSTATUS status = KeyOfHandle(process, handle, EMU_KEY_QUERY_VALUE, &key);
  if (status != 0) return status;
  if (!key) return STATUS_OBJECT_NAME_NOT_FOUND;
  const TEmuRegItem* item = EmuFindRegItem(key, EMU_REG_VALUE, name, nameLength);
  if (!item) return STATUS_OBJECT_NAME_NOT_FOUND;
  FillValueInfo(item, info);
  return 0;
}

NTSTATUS EmuEnumerateRegistryValue(TEmuProcess* process, std::uint64_t handle, std::uint32_t index,
                                   TEmuRegValueInfo* info) {
  TEmuRegKey* key = nullptr;
  NTSTATUS status = KeyOfHandle(process, handle, EMU_KEY_QUERY_VALUE, &key);
  if (status != 0) return status;
  if (!key) return STATUS_NO_MORE_ENTRIES;
  std::uint32_t n = 0;
  for (const TEmuRegItem* i = key->First; i; i = i->Next) {
    if (i->Kind != EMU_REG_VALUE) continue;
    // The index counts values alone. With value A, subkey K and value B in the list, index 1 gives
    // B. Deleting a value moves the later ones down by one.
    if (n++ == index) {
      FillValueInfo(i, info);
      return 0;
    }
  }
  return STATUS_NO_MORE_ENTRIES;
}

NTSTATUS EmuDeleteRegistryValue(TEmuProcess* process, std::uint64_t handle, const char* name,
                                std::uint32_t nameLength) {
  TEmuRegKey* key = nullptr;
  NTSTATUS status = KeyOfHandle(process, handle, EMU_KEY_SET_VALUE, &key);
  if (status != 0 || !key) return status;
  TEmuRegItem* item = EmuFindRegItem(key, EMU_REG_VALUE, name, nameLength);
  if (!item) return STATUS_OBJECT_NAME_NOT_FOUND;
  // Frees the value's data too, which ends the use of pointers that earlier queries returned.
  EmuDeleteRegItem(item);
  EmuTouchRegKey(process->Machine, key);
  return 0;
}

NTSTATUS EmuEnumerateRegistryKey(TEmuProcess* process, std::uint64_t root, std::uint32_t index,
                                 TEmuRegKeyInfo* info) {
  TEmuRegKey* key = nullptr;
  // Handle 0 is allowed and lists the keys directly under the native root.
  NTSTATUS status = ResolveRoot(process, root, true, EMU_KEY_ENUMERATE_SUB_KEYS, &key);
  if (status != 0) return status;
  if (!key) return STATUS_NO_MORE_ENTRIES;
  std::uint32_t n = 0;
  for (const TEmuRegItem* i = key->First; i; i = i->Next) {
    if (i->Kind != EMU_REG_SUBKEY) continue;
    if (n++ == index) {
      EmuGetRegKeyInfo(i->Key, info);
      return 0;
    }
  }
  return STATUS_NO_MORE_ENTRIES;
}

// Works on a key record without a handle: it tests neither access nor the root flag and does not
// update the parent's time, so those matters are left to the caller.
NTSTATUS EmuDeleteRegKeyRecord(TEmuRegKey* key) {
  if (!key) return STATUS_UNSUCCESSFUL;
  if (HasSubkey(key)) return STATUS_DIRECTORY_NOT_EMPTY;
  if (key->OpenCount > 0) {
    key->Flags |= EMU_REGKEY_DELETE_PENDING;
    return 0;
  }
  if (key->OwningItem) EmuDeleteRegItem(key->OwningItem);
  return 0;
}

void EmuDestroyKeyObject(TEmuMachine* machine, TEmuObjectHeader* keyObject) {
  auto* object = reinterpret_cast<TEmuKeyObject*>(keyObject);
  TEmuRegKey* key = object->Key;
  object->Key = nullptr;
  if (!key) return;
  // With two handles open, the first close brings the count from 2 to 1 and stops here; the second
  // reaches the removal test.
  if (--key->OpenCount > 0) return;
  // A key that gained a subkey since it was marked stays: freeing it would
  // free keys that handles still name.
  if ((key->Flags & EMU_REGKEY_DELETE_PENDING) && machine->Registry && !HasSubkey(key))
    RemoveKey(machine, key);
}
