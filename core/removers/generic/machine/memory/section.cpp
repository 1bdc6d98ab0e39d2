// Section objects and mapped views.
#include "machine/memory/section.h"

#include <cstdlib>
#include <cstring>

#include "machine/files/content_store.h"
#include "machine/files/file_object.h"
#include "machine/images/image.h"
#include "machine/processes/process.h"
#include "machine/memory/virtual_memory.h"

namespace {

constexpr std::uint32_t kWriteProtections = 0x44;    // PAGE_READWRITE, PAGE_EXECUTE_READWRITE
constexpr std::uint32_t kExecuteProtections = 0xF0;  // every PAGE_EXECUTE_*
constexpr std::uint32_t kReadProtections = 0xF6;     // all but NOACCESS and WRITECOPY
constexpr std::uint64_t kMaxPageFileSection = 0x40000000;  // 1 GiB
constexpr std::uint32_t kFileExecute = 0x20;

// The step must be a power of two, as the mask relies on it: 5,000 with a step of 4,096 becomes
// 9,095, which masks down to 8,192.
inline std::uint64_t AlignUp(std::uint64_t v, std::uint64_t a) { return (v + a - 1) & ~(a - 1); }

// Appends at the tail and updates the node's counters. Size and Kind must be set before the call,
// since the image count and LargestSection are taken from them.
void LinkIntoNode(TEmuSectionObject* s, TEmuVfsNode* node) {
  s->Node = node;
  auto* last = static_cast<TEmuSectionObject*>(node->LastSection);
  s->PreviousInNode = last;
  s->NextInNode = nullptr;
  if (last)
    last->NextInNode = s;
  else
    node->FirstSection = s;
  node->LastSection = s;
  ++node->SectionCount;
  if (s->Kind == EMU_SECTION_IMAGE) ++node->ImageSectionCount;
  if (s->Size > node->LargestSection) node->LargestSection = s->Size;
}

// Does nothing for a section that was not linked, so destroying a half-built section may call it.
void UnlinkFromNode(TEmuSectionObject* s) {
  TEmuVfsNode* node = s->Node;
  if (!node) return;
  if (s->PreviousInNode)
    s->PreviousInNode->NextInNode = s->NextInNode;
  else
    node->FirstSection = s->NextInNode;
  if (s->NextInNode)
    s->NextInNode->PreviousInNode = s->PreviousInNode;
  else
    node->LastSection = s->PreviousInNode;
  --node->SectionCount;
  if (s->Kind == EMU_SECTION_IMAGE) --node->ImageSectionCount;
  // A maximum cannot be undone by subtraction, so the remaining list is scanned again: with
  // sections of 8,192 and 4,096 bytes, removing the larger leaves 4,096, and removing both leaves
  // 0.
  std::uint64_t largest = 0;
  for (auto* o = static_cast<TEmuSectionObject*>(node->FirstSection); o; o = o->NextInNode)
    if (o->Size > largest) largest = o->Size;
  node->LargestSection = largest;
  s->Node = nullptr;
}

// Reads the view and its section, so it must run before the view is freed. The report is optional.
void FillReport(const TEmuSectionView* view, TEmuViewReport* report) {
  if (!report) return;
  report->Base = view->Base;
  report->ViewSize = view->Size;
  report->Offset = view->Offset;
  report->SectionSize = view->Section ? view->Section->Size : 0;
  report->SectionAttributes = view->Section ? view->Section->Attributes : 0;
  report->ViewProtection = view->Protection;
  report->ViewFlags = view->Flags;
}

// Which bits a file object's access needs for a data section's protection.
NTSTATUS CheckDataAccess(const TEmuFileObject* file, std::uint32_t protection) {
  if ((protection & kReadProtections) && !(file->Access & EMU_FILE_READ_DATA))
    return STATUS_ACCESS_DENIED;
  if ((protection & kExecuteProtections) && !(file->Access & kFileExecute))
    return STATUS_ACCESS_DENIED;
  if ((protection & kWriteProtections) && !(file->Access & EMU_FILE_WRITE_DATA))
    return STATUS_ACCESS_DENIED;
  return 0;
}

}  // namespace

bool EmuChargeSectionMemory(TEmuSectionObject* section) {
  std::uint32_t bytes = std::uint32_t(EmuSectionFrameArrayBytes(section));
  // An image with 5 sections adds 208 + 120 = 328 bytes to its frame array. Since ImageFile
  // decides this, it must be set before the charge.
  if (section->ImageFile) bytes += 208 + 24 * section->ImageFile->SectionCount;
  return EmuChargeObject(&section->Header, bytes);
}

// A name that already exists wins before any argument is checked, and the old section keeps its
// own size and attributes. Otherwise the order is: check the file and settle the size, build the
// object, allocate its frames, link it to the file node, then make the handle. On failure
// sectionOut stays null.
NTSTATUS EmuCreateSection(TEmuProcess* process, TEmuHandle file, std::uint32_t attributes,
                          std::uint64_t maximumSize, std::u16string_view name,
                          TEmuSectionObject** sectionOut, TEmuHandle* handleOut) {
  *sectionOut = nullptr;
  *handleOut = 0;
  TEmuMachine* machine = process->Machine;
  if (!name.empty()) {
    TEmuObjectHeader* existing = nullptr;
    std::uint32_t access = EMU_MAXIMUM_ALLOWED;
    if (EmuOpenNamedObject(machine, name, &access, EMU_OBJ_SECTION, &existing) == 0 && existing) {
      const NTSTATUS st = EmuCreateHandle(process, existing, access, 0, 0, handleOut);
      if (st != 0) {
        EmuDereferenceObject(machine, existing);
        return st;
      }
      // The handle holds the reference the lookup gave.
      *sectionOut = reinterpret_cast<TEmuSectionObject*>(existing);
      // This status is not zero, yet both outputs are valid, so a caller must not treat it as a
      // failure.
      return STATUS_OBJECT_NAME_EXISTS;
    }
  }
  const std::uint32_t protection = attributes & 0xFF;
  // Exactly one protection bit may be set: 0x04 & 0x03 is 0 and passes, 0x06 & 0x05 is 0x04 and is
  // refused.
  if (!protection || (protection & (protection - 1))) return STATUS_INVALID_PAGE_PROTECTION;
  const bool image = attributes & EMU_SEC_IMAGE;
  const bool withFile = file != EMU_NO_FILE_HANDLE && file != EMU_PAGE_FILE_HANDLE;

  TEmuFileObject* fileObject = nullptr;
  TEmuImageFileInfo* info = nullptr;
  std::uint64_t size = 0;
  std::uint32_t kind = 0;
  if (withFile) {
    TEmuHandleEntry* entry = EmuGetHandleEntry(process, file);
    if (!entry || !entry->Object) return STATUS_INVALID_HANDLE;
    if (entry->Object->Type != EMU_OBJ_FILE) return STATUS_OBJECT_TYPE_MISMATCH;
    fileObject = reinterpret_cast<TEmuFileObject*>(entry->Object);
    TEmuVfsNode* node = fileObject->Node;
    if (!node) return STATUS_INVALID_HANDLE;
    if (image) {
      // For an image either right is enough, and the requested protection is not compared with the
      // file's access.
      if (!(fileObject->Access & (EMU_FILE_READ_DATA | kFileExecute))) return STATUS_ACCESS_DENIED;
      if (!node->Content) return STATUS_INVALID_FILE_FOR_SECTION;
      // From here until the section object takes it over, info belongs to this function and each
      // failing exit has to free it.
      NTSTATUS st = EmuParseImage(node->Content, node->Size, &info);
      if (st == 0) st = EmuCheckSectionLayout(info);
      if (st != 0) {
        EmuFreeImageInfo(info);
        return st;
      }
      kind = EMU_SECTION_IMAGE;
      // The size comes from the image description; maximumSize is ignored for images.
      size = info->ImageSize;
    } else {
      NTSTATUS st = CheckDataAccess(fileObject, protection);
      if (st != 0) return st;
      // Pages written through the section go back to the file's content when the section is
      // destroyed, so shared content must be made private first. The section picks up the node's
      // Content pointer later, after this step may have changed it.
      if ((protection & kWriteProtections) && (node->Flags & EMU_VFS_SHARED_CONTENT) &&
          !EmuMakeVfsContentPrivate(node))
        return STATUS_DISK_FULL;
      // Zero asks for the file's present size, which an empty file cannot supply.
      if (maximumSize == 0) {
        if (node->Size == 0) return STATUS_MAPPED_FILE_SIZE_ZERO;
        maximumSize = node->Size;
      }
      // A larger maximum grows the file at once, but just for plain PAGE_READWRITE: a 10,000-byte
      // file with a maximum of 20,000 becomes 20,000 bytes long. With PAGE_EXECUTE_READWRITE the
      // same request is refused.
      if (maximumSize > node->Size) {
        if (protection != EMU_PAGE_READWRITE) return STATUS_SECTION_TOO_BIG;
        if (maximumSize > EMU_MAX_FILE_ALLOCATION || !EmuSetVfsAllocation(node, maximumSize))
          return STATUS_DISK_FULL;
        if (node->Content && node->Content->SetSize(std::int64_t(maximumSize)) < 0)
          return STATUS_DISK_FULL;
        node->Size = maximumSize;
      }
      // The frame array covers 4,096 pages of 4 KB, so exactly 16 MiB passes and one byte more
      // rounds up to a 4,097th page and fails.
      if (AlignUp(maximumSize, EMU_PAGE_SIZE) > EMU_SECTION_MAX_FRAMES * EMU_PAGE_SIZE)
        return STATUS_SECTION_TOO_BIG;
      kind = EMU_SECTION_FILE;
      // The size stays in bytes here, unlike a page-file section's, which is rounded up to whole
      // pages.
      size = maximumSize;
    }
  } else {
    if (image) return STATUS_INVALID_FILE_FOR_SECTION;
    if (maximumSize == 0) return STATUS_INVALID_PARAMETER;
    if (maximumSize > kMaxPageFileSection) return STATUS_SECTION_TOO_BIG;
    kind = EMU_SECTION_PAGE_FILE;
    size = AlignUp(maximumSize, EMU_PAGE_SIZE);
  }
  // A full handle table is refused before the object and its name exist.
  if (process->HandleTable.InUse >= process->HandleTable.Limit) {
    EmuFreeImageInfo(info);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  auto* s = reinterpret_cast<TEmuSectionObject*>(
      EmuCreateNamedObject(machine, name, EMU_OBJ_SECTION, sizeof(TEmuSectionObject)));
  if (!s) {
    EmuFreeImageInfo(info);
    return STATUS_NO_MEMORY;
  }
  s->Header.ReferenceCount = 1;
  s->Header.Destroy = EmuDestroySectionObject;
  s->Attributes = attributes;
  s->Kind = kind;
  s->Size = size;
  // Ownership of the image description passes to the section; from here its destroy routine frees
  // it.
  s->ImageFile = info;
  if (info) {
    s->Image = &info->Layout;
    s->LoadImagePage = EmuLoadImageSectionPage;
  }
  // Frames are kept for at most 4,096 pages of a data or page-file
  // section, which is mapped only as far as the array reaches; an image
  // keeps one for each of its pages, as Windows maps images whatever their
  // size, and fills them only where the guest touches it.
  if (EmuAllocSectionPages(s, size) != 0 || !EmuChargeSectionMemory(s)) {
    // Dropping the single reference runs EmuDestroySectionObject. Node and FileObject are not set
    // yet, so this path counts on the object arriving zeroed.
    EmuDereferenceObject(machine, &s->Header);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (fileObject) {
    s->FileObject = fileObject;
    // The section takes its own reference, so the file object outlives the closing of the caller's
    // file handle.
    EmuReferenceObject(&fileObject->Header);
    if (kind == EMU_SECTION_FILE) s->Content = fileObject->Node->Content;
    LinkIntoNode(s, fileObject->Node);
  }
  const NTSTATUS st = EmuCreateHandle(process, &s->Header, EMU_SECTION_ALL_ACCESS, 0, 0, handleOut);
  if (st != 0) {
    *handleOut = 0;
    // The section is fully linked by now; its destruction takes it off the node, frees the frames
    // and gives back the file reference.
    EmuDereferenceObject(machine, &s->Header);
    return st;
  }
  // The handle holds the creation's reference.
  *sectionOut = s;
  return 0;
}

NTSTATUS EmuOpenSection(TEmuProcess* process, std::uint32_t access, std::u16string_view name,
                        TEmuHandle* handleOut) {
  *handleOut = 0;
  if (access & 0x0CE0FFE0u) return STATUS_ACCESS_DENIED;
  if (name.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
  TEmuObjectHeader* object = nullptr;
  std::uint32_t granted = access;
  const NTSTATUS st = EmuOpenNamedObject(process->Machine, name, &granted, EMU_OBJ_SECTION, &object);
  if (st != 0) return st;
  // Rights outside EMU_SECTION_ALL_ACCESS that passed the first test are trimmed from the handle.
  // On success the handle keeps the lookup's reference; on failure it is dropped here.
  const NTSTATUS h =
      EmuCreateHandle(process, object, access & EMU_SECTION_ALL_ACCESS, 0, 0, handleOut);
  if (h != 0) EmuDereferenceObject(process->Machine, object);
  return h;
}

NTSTATUS EmuCreateSection(TEmuProcess* process, TEmuHandle file, std::uint32_t attributes,
                          std::uint64_t maximumSize, const char* name,
                          TEmuSectionObject** sectionOut, TEmuHandle* handleOut) {
  *sectionOut = nullptr;
  *handleOut = 0;
  // The outputs are cleared first, so a failed widening leaves them empty too. The wide name must
  // stay alive for the whole call, as the view is taken from it.
  const TEmuWideName wide(name);
  if (wide.Failed()) return STATUS_NO_MEMORY;
  return EmuCreateSection(process, file, attributes, maximumSize, wide.View(), sectionOut, handleOut);
}

NTSTATUS EmuOpenSection(TEmuProcess* process, std::uint32_t access, const char* name,
                        TEmuHandle* handleOut) {
  *handleOut = 0;
  const TEmuWideName wide(name);
  if (wide.Failed()) return STATUS_NO_MEMORY;
  return EmuOpenSection(process, access, wide.View(), handleOut);
}

// Builds the record alone: it takes no reference on the section and joins no list. The mapping
// code does both once the pages are in place.
TEmuSectionView* EmuNewSectionView(TEmuSectionObject* section, std::uint64_t base,
                                   std::uint64_t size, std::uint64_t offset,
                                   std::uint32_t protection) {
  auto* v = static_cast<TEmuSectionView*>(std::calloc(1, sizeof(TEmuSectionView)));
  if (!v) return nullptr;
  v->Section = section;
  v->Base = base;
  v->Size = size;
  // End is exclusive: base 0x10000 with size 0x2000 ends at 0x12000, which is the first address
  // outside.
  v->End = base + size;
  v->Offset = offset;
  v->Protection = protection;
  // The kind sits in the high bits and leaves the low ones for the EMU_VIEW_* flags: a writable
  // view of a whole file section ends up as 0x20003.
  v->Flags = section->Kind & 0xF0000;
  return v;
}

// On entry *base is the wanted address, or 0 to let the mapper choose; on exit it is the real one,
// or 0 after a failure. The region is reserved first, then the view is made, then its pages are
// mapped, and the view joins the process list last, so each failure has just the earlier steps to
// undo.
NTSTATUS EmuMapViewOfSection(TEmuProcess* process, TEmuSectionObject* section,
                             std::uint64_t offset, std::uint64_t viewSize,
                             std::uint32_t allocationType, std::uint32_t protection,
                             std::uint64_t* base, TEmuViewReport* report) {
  const std::uint64_t requested = *base;
  *base = 0;
  if (process->Terminating) return STATUS_PROCESS_IS_TERMINATING;
  if (!section) return STATUS_INVALID_PARAMETER;
  if (EmuDecodePageProtection(protection) < 0) return STATUS_INVALID_PAGE_PROTECTION;
  const std::uint32_t sectionProtection = section->Attributes & 0xFF;
  // A view may not write or execute beyond what the section was created for: a PAGE_READWRITE view
  // of a PAGE_READONLY section is refused.
  if ((protection & kWriteProtections) && !(sectionProtection & kWriteProtections))
    return STATUS_ACCESS_DENIED;
  if ((protection & kExecuteProtections) && !(sectionProtection & kExecuteProtections))
    return STATUS_ACCESS_DENIED;
  const std::uint64_t offsetStep =
      (section->Kind & EMU_SECTION_PAGE_OFFSETS) ? EMU_PAGE_SIZE : EMU_ALLOCATION_GRANULARITY;
  if ((requested & (EMU_ALLOCATION_GRANULARITY - 1)) || (offset & (offsetStep - 1)))
    return STATUS_MAPPED_ALIGNMENT;
  // Testing offset first keeps the subtraction from wrapping. With a section of 0x5000 bytes and
  // offset 0x2000, viewSize may be at most 0x3000.
  if (offset >= section->Size || viewSize > section->Size - offset) return STATUS_INVALID_VIEW_SIZE;
  std::uint64_t size = viewSize ? viewSize : section->Size - offset;
  // A 5,000-byte section mapped in full gives a view of 8,192 bytes, which is why the test for a
  // whole view rounds the section size too.
  size = AlignUp(size, EMU_PAGE_SIZE);
  const bool image = section->Kind == EMU_SECTION_IMAGE;
  const bool whole = offset == 0 && size >= AlignUp(section->Size, EMU_PAGE_SIZE);

  std::uint64_t at = requested;
  TEmuRegion* region = nullptr;
  const std::uint32_t regionType = image ? EMU_MEM_IMAGE : EMU_MEM_MAPPED;
  const std::uint32_t regionProtection = image ? EMU_PAGE_EXECUTE_WRITECOPY : protection;
  // The preferred base is tried just for a full view with no address asked for. If that range is
  // taken, region stays null and the search below finds another place.
  if (image && !at && whole && section->ImageFile) {
    const std::uint64_t preferred = section->ImageFile->ImageBase & ~(EMU_ALLOCATION_GRANULARITY - 1);
    // Comparing size with the room left below UserTop avoids the overflow that preferred + size
    // could have.
    if (preferred && preferred < process->UserTop && size <= process->UserTop - preferred) {
      region = EmuInsertRegion(process, preferred, size, regionType, regionProtection);
      if (region) at = preferred;
    }
  }
  // With an explicit address the search is skipped, and a range that cannot be reserved is an
  // error rather than a reason to move the view.
  if (!region) {
    if (!at) {
      at = (allocationType & EMU_MEM_TOP_DOWN)
               ? EmuFindFreeRangeTopDown(process, size, EMU_ALLOCATION_GRANULARITY)
               : EmuFindFreeRangeBottomUp(process, size, EMU_ALLOCATION_GRANULARITY);
      if (at == EMU_NO_RANGE) return STATUS_NO_MEMORY;
    }
    region = EmuInsertRegion(process, at, size, regionType, regionProtection);
    if (!region) return STATUS_CONFLICTING_ADDRESSES;
  }
  region->MappedFileName = section->Node ? section->Node->Name : nullptr;
  region->Purpose = image ? EMU_PURPOSE_IMAGE_VIEW : EMU_PURPOSE_DATA_VIEW;

  TEmuSectionView* view = EmuNewSectionView(section, at, size, offset, protection);
  if (!view) {
    EmuRemoveRegionAt(process, at);
    return STATUS_NO_MEMORY;
  }
  if (whole) view->Flags |= EMU_VIEW_WHOLE_SECTION;
  if (!image && section->Kind == EMU_SECTION_FILE && (protection & kWriteProtections))
    view->Flags |= EMU_VIEW_WRITABLE_FILE;
  const NTSTATUS mapped =
      image ? EmuMapImageViewPages(process, view)
            : EmuMapDataViewPages(process, view, std::uint32_t(EmuDecodePageProtection(protection)));
  // Mapping may have stopped halfway, so the full range is unmapped. The view is not listed and
  // holds no reference yet, so freeing it is enough.
  if (mapped != 0) {
    EmuUnmapPages(&process->PageTable, at, size / EMU_PAGE_SIZE);
    EmuRemoveRegionAt(process, at);
    std::free(view);
    return STATUS_NO_MEMORY;
  }
  // One reference per view keeps the section alive after its handles are closed, until the last
  // view goes.
  EmuReferenceObject(&section->Header);
  ++section->ViewCount;
  view->Prev = process->LastView;
  if (process->LastView)
    process->LastView->Next = view;
  else
    process->FirstView = view;
  process->LastView = view;
  *base = at;
  FillReport(view, report);
  // The view is mapped and usable although this status is not zero; it tells the caller that the
  // image is not at the base its headers name.
  if (image && section->ImageFile && at != section->ImageFile->ImageBase) return STATUS_IMAGE_NOT_AT_BASE;
  return 0;
}

// The view is freed here, so the caller's pointer is dead afterwards. The section is dereferenced
// last, because that may destroy it and write its pages back.
void EmuUnmapViewOfSection(TEmuProcess* process, TEmuSectionView* view) {
  EmuUnmapPages(&process->PageTable, view->Base, (view->Size + EMU_PAGE_MASK) / EMU_PAGE_SIZE);
  EmuRemoveRegionAt(process, view->Base);
  if (view->Prev)
    view->Prev->Next = view->Next;
  else
    process->FirstView = view->Next;
  if (view->Next)
    view->Next->Prev = view->Prev;
  else
    process->LastView = view->Prev;
  TEmuSectionObject* section = view->Section;
  std::free(view);
  if (!section) return;
  --section->ViewCount;
  EmuDereferenceObject(process->Machine, &section->Header);
}

TEmuSectionView* EmuFindSectionView(TEmuProcess* process, std::uint64_t address) {
  // A linear walk in mapping order; null when no range holds the address.
  for (TEmuSectionView* v = process->FirstView; v; v = v->Next)
    if (address >= v->Base && address < v->End) return v;
  return nullptr;
}

// Any address inside the view will do, not just its base.
NTSTATUS EmuUnmapViewAt(TEmuProcess* process, std::uint64_t address, TEmuViewReport* report) {
  if (process->Terminating) return STATUS_PROCESS_IS_TERMINATING;
  TEmuSectionView* view = EmuFindSectionView(process, address);
  if (!view) return STATUS_NOT_MAPPED_VIEW;
  FillReport(view, report);
  EmuUnmapViewOfSection(process, view);
  return 0;
}

// Each call takes the head off the list, so the loop ends when it is empty. It does not test
// Terminating, unlike EmuUnmapViewAt, so it also works for a process that is ending.
void EmuUnmapAllViews(TEmuProcess* process) {
  while (process->FirstView) EmuUnmapViewOfSection(process, process->FirstView);
  process->LastView = nullptr;
}

// Runs when the last reference goes. Dirty pages are written first, while Node and Content are
// still set, then the frames are freed, the node is unlinked, and the file reference is dropped
// last.
void EmuDestroySectionObject(TEmuMachine* machine, TEmuObjectHeader* object) {
  auto* s = reinterpret_cast<TEmuSectionObject*>(object);
  if (s->Frames || s->FrameGroups) {
    // Writing stops at the file's present size, so the padding of the last page does not reach the
    // file: for a 5,000-byte file, 904 bytes of the second page are written. The node is marked as
    // changed when the call reports more than zero.
    if (s->Kind == EMU_SECTION_FILE && ((s->Attributes & 0xFF) & kWriteProtections) && s->Content &&
        EmuWriteBackSectionPages(s, s->Content, s->Node ? s->Node->Size : s->Size) > 0 && s->Node)
      s->Node->Flags |= EMU_VFS_WRITTEN | EMU_VFS_MODIFIED;
    EmuFreeSectionPages(&machine->FramePool, s);
  }
  EmuFreeImageInfo(s->ImageFile);
  s->ImageFile = nullptr;
  s->Image = nullptr;
  UnlinkFromNode(s);
  if (s->FileObject) {
    TEmuFileObject* file = s->FileObject;
    s->FileObject = nullptr;
    // While the machine is being torn down the file object is left alone here.
    if (!machine->TearingDown) EmuDereferenceObject(machine, &file->Header);
  }
}
