// Section objects and their mapped views: data sections over files, image
// sections over program files, page-file sections, names, views mapped into
// a process's address space, the memory charge of a section, and the write
// back of a file section's dirty pages when it goes.
#pragma once

#include <cstdint>

#include "machine/objects/handle_table.h"
#include "machine/memory/section_pages.h"
#include "platform/win_constants.h"

struct TEmuProcess;

// Section attributes and kinds.
enum : std::uint32_t {
  EMU_SEC_IMAGE = 0x1000000,
  // Set by the native creation handler: view offsets in 4 KB steps.
  EMU_SECTION_PAGE_OFFSETS = 0x80000,
  EMU_SECTION_ALL_ACCESS = 0xF001F,
};

// View flags besides the section's kind bits.
enum : std::uint32_t {
  EMU_VIEW_WRITABLE_FILE = 0x1,
  EMU_VIEW_WHOLE_SECTION = 0x2,
};

// Handle values that mean "no file": a page-file section.
inline constexpr TEmuHandle EMU_NO_FILE_HANDLE = 0;
inline constexpr TEmuHandle EMU_PAGE_FILE_HANDLE = 0xFFFFFFFFu;

struct TEmuViewReport {
  std::uint64_t Base;
  std::uint64_t ViewSize;
  std::uint64_t Offset;
  std::uint64_t SectionSize;
  std::uint32_t SectionAttributes;
  std::uint32_t ViewProtection;
  std::uint32_t ViewFlags;
};

// Creates a section (or opens the existing one of that name, answering
// STATUS_OBJECT_NAME_EXISTS). The section pointer is a borrowed one: the
// handle holds the reference.
// Names as EmuCreateNamedObject keeps them (an empty name: no name); the
// 8-bit forms widen one unit per byte.
NTSTATUS EmuCreateSection(TEmuProcess* process, TEmuHandle file, std::uint32_t attributes,
                          std::uint64_t maximumSize, std::u16string_view name,
                          TEmuSectionObject** sectionOut, TEmuHandle* handleOut);
NTSTATUS EmuCreateSection(TEmuProcess* process, TEmuHandle file, std::uint32_t attributes,
                          std::uint64_t maximumSize, const char* name,
                          TEmuSectionObject** sectionOut, TEmuHandle* handleOut);
NTSTATUS EmuOpenSection(TEmuProcess* process, std::uint32_t access, std::u16string_view name,
                        TEmuHandle* handleOut);
NTSTATUS EmuOpenSection(TEmuProcess* process, std::uint32_t access, const char* name,
                        TEmuHandle* handleOut);
NTSTATUS EmuMapViewOfSection(TEmuProcess* process, TEmuSectionObject* section,
                             std::uint64_t offset, std::uint64_t viewSize,
                             std::uint32_t allocationType, std::uint32_t protection,
                             std::uint64_t* base, TEmuViewReport* report);
void EmuUnmapViewOfSection(TEmuProcess* process, TEmuSectionView* view);
NTSTATUS EmuUnmapViewAt(TEmuProcess* process, std::uint64_t address, TEmuViewReport* report);
void EmuUnmapAllViews(TEmuProcess* process);
// Charges the frame array as made at creation (8 bytes per entry, or per
// group of a large image) plus 208 + 24 per section for an image to the
// object budget; false when the budget cannot take it.
bool EmuChargeSectionMemory(TEmuSectionObject* section);
TEmuSectionView* EmuNewSectionView(TEmuSectionObject* section, std::uint64_t base,
                                   std::uint64_t size, std::uint64_t offset,
                                   std::uint32_t protection);
void EmuDestroySectionObject(TEmuMachine* machine, TEmuObjectHeader* object);
// The view whose range holds `address`, or null.
TEmuSectionView* EmuFindSectionView(TEmuProcess* process, std::uint64_t address);
