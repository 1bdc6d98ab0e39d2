// Handle tables: creation, resolution, closing, duplication, inheritance.
#include "machine/objects/handle_table.h"

#include <cstdlib>
#include <cstring>

#include "machine/processes/process.h"

namespace {

// No bounds check: the index must lie below BlockCount * 64. Index 130 is entry 2 of block 2.
TEmuHandleEntry* EntryAt(TEmuHandleTable* table, std::uint32_t index) {
  return &table->Blocks[index / EMU_HANDLE_BLOCK_ENTRIES][index % EMU_HANDLE_BLOCK_ENTRIES];
}

// Free entries form a stack linked by index, with -1 as its end, so the index freed last is used
// first.
void PushFree(TEmuHandleTable* table, std::uint32_t index) {
  EntryAt(table, index)->NextFree = table->FreeHead;
  table->FreeHead = std::int32_t(index);
}

// Clears an entry; the caller dereferences the object.
TEmuObjectHeader* ReleaseEntry(TEmuHandleTable* table, std::uint32_t index) {
  TEmuHandleEntry* e = EntryAt(table, index);
  // The object pointer has to be saved before the entry is wiped, since the caller still needs it
  // to drop the reference.
  TEmuObjectHeader* object = e->Object;
  std::memset(e, 0, sizeof(*e));
  PushFree(table, index);
  --table->InUse;
  // HandleCount follows open handles only; the reference the handle held is a separate count and
  // is still owed when this returns.
  --object->HandleCount;
  return object;
}

bool Resolve(TEmuHandleTable* table, TEmuHandle handle, std::uint32_t* indexOut) {
  // The two low bits of a handle are ignored: with base 0x10, both 0x18 and 0x1B name index 2. A
  // handle below the base wraps to a huge index, which the block test turns away.
  const std::uint32_t index = (handle - table->Base) / 4u;
  if (index / EMU_HANDLE_BLOCK_ENTRIES >= table->BlockCount) return false;
  if (!EntryAt(table, index)->Object) return false;
  *indexOut = index;
  return true;
}

}  // namespace

// Wipes the table without freeing blocks or closing handles, so a table already in use must first
// go through EmuCloseAllHandles and EmuFreeHandleTable.
void EmuInitHandleTable(TEmuProcess* process, std::uint32_t limit, std::uint32_t firstHandle) {
  TEmuHandleTable* t = &process->HandleTable;
  std::memset(t, 0, sizeof(*t));
  // The cap of 4096 equals 64 blocks of 64 entries, all that Blocks can address.
  t->Limit = limit < EMU_HANDLE_MAX_LIMIT ? limit : EMU_HANDLE_MAX_LIMIT;
  // Clearing the two low bits keeps handle values multiples of 4.
  t->Base = firstHandle & 0x3FFFFFFCu;
  t->BlockCount = 1;
  t->Blocks[0] = t->InlineBlock;
  // Each entry links to the one below and entry 0 ends the list with -1. The head is 63, so the
  // first handle given out is the base plus 252 and later ones descend.
  for (std::uint32_t i = 0; i < EMU_HANDLE_BLOCK_ENTRIES; ++i) t->InlineBlock[i].NextFree = std::int32_t(i) - 1;
  t->FreeHead = EMU_HANDLE_BLOCK_ENTRIES - 1;
}

void EmuFreeHandleTable(TEmuProcess* process) {
  TEmuHandleTable* t = &process->HandleTable;
  // Block 0 lies inside the process record and must not be passed to free.
  for (std::uint32_t b = 1; b < t->BlockCount; ++b) std::free(t->Blocks[b]);
  t->BlockCount = 1;
  t->FreeHead = -1;
  t->InUse = 0;
}

// The new handle takes over a reference the caller already holds; none is added here, while
// closing the handle drops one. On failure the caller still owns its reference.
NTSTATUS EmuCreateHandle(TEmuProcess* process, TEmuObjectHeader* object, std::uint32_t access,
                         std::uint32_t attributes, std::uint32_t extra, TEmuHandle* handleOut) {
  TEmuHandleTable* t = &process->HandleTable;
  std::uint32_t index;
  if (t->FreeHead < 0 || t->InUse >= t->Limit) {
    // A free entry beyond the limit is not used either: the limit counts
    // handles in use, whatever the blocks hold.
    if (t->InUse >= t->Limit || t->BlockCount >= EMU_HANDLE_MAX_BLOCKS)
      return STATUS_INSUFFICIENT_RESOURCES;
    auto* block = static_cast<TEmuHandleEntry*>(
        std::calloc(EMU_HANDLE_BLOCK_ENTRIES, sizeof(TEmuHandleEntry)));
    if (!block) return STATUS_INSUFFICIENT_RESOURCES;
    const std::uint32_t first = t->BlockCount * EMU_HANDLE_BLOCK_ENTRIES;
    t->Blocks[t->BlockCount++] = block;
    // The new block's last entry is used at once and the other 63 are pushed in ascending order.
    // For the second block the indexes used are 127, then 126, and so on down.
    for (std::uint32_t i = 0; i + 1 < EMU_HANDLE_BLOCK_ENTRIES; ++i) PushFree(t, first + i);
    index = first + EMU_HANDLE_BLOCK_ENTRIES - 1;
  } else {
    index = std::uint32_t(t->FreeHead);
    t->FreeHead = EntryAt(t, index)->NextFree;
  }
  const TEmuHandle value = t->Base + 4u * index;
  if (value == 0) {
    // InUse has not been raised yet, so putting the index back is all the undoing needed. A zero
    // value arises only from index 0 with a base of 0.
    PushFree(t, index);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  ++t->InUse;
  TEmuHandleEntry* e = EntryAt(t, index);
  e->Object = object;
  e->Access = access;
  // Only the three defined attribute bits are kept.
  e->Attributes = attributes & 7u;
  e->ClientId = extra;
  e->NextFree = 0;
  ++object->HandleCount;
  *handleOut = value;
  return 0;
}

// The pointer stays good while the table grows, since blocks do not move, but closing the handle
// wipes the entry behind it.
TEmuHandleEntry* EmuGetHandleEntry(TEmuProcess* process, TEmuHandle handle) {
  std::uint32_t index;
  if (!Resolve(&process->HandleTable, handle, &index)) return nullptr;
  return EntryAt(&process->HandleTable, index);
}

NTSTATUS EmuLookupHandle(TEmuProcess* process, TEmuHandle handle, TEmuObjectType type,
                         std::uint32_t access, TEmuObjectHeader** objectOut) {
  *objectOut = nullptr;
  TEmuHandleEntry* e = EmuGetHandleEntry(process, handle);
  if (!e) return STATUS_INVALID_HANDLE;
  if (type && e->Object->Type != type) return STATUS_OBJECT_TYPE_MISMATCH;
  // All wanted bits must be granted: 0x3 against a grant of 0x1 is denied, while a wanted access
  // of 0 passes.
  if ((e->Access & access) != access) return STATUS_ACCESS_DENIED;
  *objectOut = e->Object;
  return 0;
}

NTSTATUS EmuCloseHandle(TEmuProcess* process, TEmuHandle handle) {
  TEmuHandleTable* t = &process->HandleTable;
  std::uint32_t index;
  if (!Resolve(t, handle, &index)) return STATUS_INVALID_HANDLE;
  if (EntryAt(t, index)->Attributes & EMU_HANDLE_PROTECT_FROM_CLOSE) return STATUS_HANDLE_NOT_CLOSABLE;
  // The entry is cleared before the reference is dropped, so a destroy routine run by the
  // dereference already finds the handle gone.
  TEmuObjectHeader* object = ReleaseEntry(t, index);
  TEmuMachine* machine = process->Machine;
  if (!machine->TearingDown) EmuDereferenceObject(machine, object);
  return 0;
}

NTSTATUS EmuDuplicateHandle(TEmuProcess* sourceProcess, TEmuHandle sourceHandle,
                            TEmuProcess* targetProcess, TEmuHandle* handleOut,
                            std::uint32_t desiredAccess, std::uint32_t attributes,
                            std::uint32_t options) {
  TEmuMachine* machine = sourceProcess->Machine;
  TEmuObjectHeader* object = nullptr;
  std::uint32_t access = 0, extra = 0;
  bool pseudo = false;
  // Pseudo handles have no table entry. They stand for the source process or the running thread
  // and start with every right valid for their type.
  if (sourceHandle == EMU_CURRENT_PROCESS || sourceHandle == EMU_CURRENT_THREAD) {
    object = sourceHandle == EMU_CURRENT_PROCESS
                 ? sourceProcess->Object
                 : (machine->CurrentThread ? machine->CurrentThread->Object : nullptr);
    if (!object) return STATUS_INVALID_HANDLE;
    access = EmuObjectTypeTable[object->Type].ValidAccess;
    pseudo = true;
  } else {
    TEmuHandleEntry* e = EmuGetHandleEntry(sourceProcess, sourceHandle);
    if (!e) return STATUS_INVALID_HANDLE;
    object = e->Object;
    access = e->Access;
    extra = e->ClientId;
    // The source's attributes are added to the requested ones, so the copy of an inheritable
    // handle is inheritable too.
    attributes |= e->Attributes;
  }
  if (!(options & EMU_DUPLICATE_SAME_ACCESS))
    access = desiredAccess & EmuObjectTypeTable[object->Type].ValidAccess;
  attributes &= 7u;
  TEmuHandle handle = 0;
  // A local receives the value, so *handleOut is untouched on failure.
  NTSTATUS status = EmuCreateHandle(targetProcess, object, access, attributes, extra, &handle);
  if (status != 0) return status;
  // EmuCreateHandle adds no reference, so the copy gets its own here. It must come before the
  // source is closed: otherwise closing the last handle could destroy the object under the new
  // one.
  EmuReferenceObject(object);
  *handleOut = handle;
  if ((options & EMU_DUPLICATE_CLOSE_SOURCE) && !pseudo) {
    TEmuHandleEntry* e = EmuGetHandleEntry(sourceProcess, sourceHandle);
    // A source protected from closing stays open, and the duplication still succeeds.
    if (e && !(e->Attributes & EMU_HANDLE_PROTECT_FROM_CLOSE)) EmuCloseHandle(sourceProcess, sourceHandle);
  }
  return 0;
}

// Copies each inheritable entry to the same index, which keeps the handle value equal in the
// child. The child's old entries are overwritten without being closed, so it must hold no handles
// yet.
NTSTATUS EmuInheritHandles(TEmuProcess* process, TEmuProcess* parent) {
  TEmuHandleTable* from = &parent->HandleTable;
  TEmuHandleTable* to = &process->HandleTable;
  if (from->InUse == 0) return 0;
  // The child needs at least the parent's blocks so that every parent index exists. After a failed
  // allocation the blocks already added remain the table's and are freed with it.
  while (to->BlockCount < from->BlockCount) {
    auto* block = static_cast<TEmuHandleEntry*>(
        std::calloc(EMU_HANDLE_BLOCK_ENTRIES, sizeof(TEmuHandleEntry)));
    if (!block) return STATUS_NO_MEMORY;
    to->Blocks[to->BlockCount++] = block;
  }
  // Both tables share the machine's base, so values stay equal.
  to->FreeHead = -1;
  to->InUse = 0;
  const std::uint32_t entries = to->BlockCount * EMU_HANDLE_BLOCK_ENTRIES;
  for (std::uint32_t i = 0; i < entries; ++i) {
    TEmuHandleEntry* d = EntryAt(to, i);
    std::memset(d, 0, sizeof(*d));
    if (i / EMU_HANDLE_BLOCK_ENTRIES >= from->BlockCount) continue;
    const TEmuHandleEntry* s = EntryAt(from, i);
    if (!s->Object || !(s->Attributes & EMU_HANDLE_INHERIT)) continue;
    *d = *s;
    d->NextFree = 0;
    ++to->InUse;
    // Every inherited handle counts as a handle and holds a reference of its own, matching what a
    // later close takes away.
    ++s->Object->HandleCount;
    EmuReferenceObject(s->Object);
  }
  // Free entries in ascending order: the head is the highest free index.
  for (std::uint32_t i = 0; i < entries; ++i)
    if (!EntryAt(to, i)->Object) PushFree(to, i);
  return 0;
}

// Unlike EmuCloseHandle, this ignores protection from closing. The entry is tested afresh at each
// index, so handles closed meanwhile by a destroy routine are skipped.
void EmuCloseAllHandles(TEmuProcess* process) {
  TEmuHandleTable* t = &process->HandleTable;
  if (t->InUse == 0) return;
  TEmuMachine* machine = process->Machine;
  const std::uint32_t entries = t->BlockCount * EMU_HANDLE_BLOCK_ENTRIES;
  for (std::uint32_t i = 0; i < entries && t->InUse; ++i) {
    if (!EntryAt(t, i)->Object) continue;
    TEmuObjectHeader* object = ReleaseEntry(t, i);
    if (!machine->TearingDown) EmuDereferenceObject(machine, object);
  }
  t->InUse = 0;
}
