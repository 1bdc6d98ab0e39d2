// The page side of sections and their views: what first-touch fills and the
// frame sharing between views need of a section. The section object itself
// (object header, names, file links, creation and mapping) builds on these.
#pragma once

#include <cstdint>

#include "machine/objects/object.h"
#include "machine/memory/page_table.h"

struct TEmuSectionObject;
struct TEmuFileObject;
struct TEmuVfsNode;
struct TEmuImageFileInfo;
class TykBasSeekableStream;

// One section of a program image, as the image description lists it.
struct TEmuImageSection {
  std::uint32_t VirtualAddress;
  std::uint32_t VirtualSize;
  std::uint32_t RawOffset;
  std::uint32_t RawSize;
  std::uint32_t Characteristics;  // IMAGE_SCN_* bits
  // End of the bytes the file really holds: RawOffset + RawSize, limited to
  // the file's size (0 for sections described without a file).
  std::uint32_t FileEnd;
};

struct TEmuImageDescriptor {
  std::uint32_t SectionAlignment;
  std::uint32_t ImageSize;
  std::uint32_t SectionCount;
  const TEmuImageSection* Sections;
};

// Fills one 4 KB page of an image at `imageOffset` (a page-aligned offset in
// the mapped image) for the image section `header`; false when it cannot.
using TEmuImagePageLoader = bool (*)(TEmuSectionObject* section, const TEmuImageSection* header,
                                     std::uint64_t imageOffset, std::uint8_t* page);

// TEmuSectionObject::Kind.
enum : std::uint32_t {
  EMU_SECTION_IMAGE = 0x10000,
  EMU_SECTION_FILE = 0x20000,
  EMU_SECTION_PAGE_FILE = 0x60000,
};

inline constexpr std::uint32_t EMU_SECTION_MAX_FRAMES = 4096;
// An image section larger than EMU_SECTION_MAX_FRAMES pages keeps its frame
// pointers in groups of this many, each made when a page of it is first
// filled: a large image costs host memory for what the guest touches, not
// for what its headers declare.
inline constexpr std::uint32_t EMU_SECTION_FRAME_GROUP = 512;

struct TEmuSectionObject {
  TEmuObjectHeader Header;  // object type 19 (Section)
  // Neighbours in the file node's list of sections.
  TEmuSectionObject* PreviousInNode;
  TEmuSectionObject* NextInNode;
  TEmuFileObject* FileObject;  // one reference held, or none
  TEmuVfsNode* Node;
  TEmuImageFileInfo* ImageFile;  // image sections: the owned image description
  std::uint64_t Size;
  std::uint32_t Attributes;
  std::uint32_t Kind;
  TykBasSeekableStream* Content;       // file data sections
  const TEmuImageDescriptor* Image;    // image sections
  TEmuImagePageLoader LoadImagePage;   // image sections
  std::int32_t ViewCount;
  // One frame pointer per 4 KB page of the section, FrameCount of them:
  // in one array (Frames), or, for an image of more than
  // EMU_SECTION_MAX_FRAMES pages, in groups of EMU_SECTION_FRAME_GROUP
  // (FrameGroups, one entry per group, null until a page of it is filled).
  std::uint32_t FrameCount;
  TEmuPageFrame** Frames;
  TEmuPageFrame*** FrameGroups;
};

struct TEmuSectionView {
  TEmuSectionView* Prev;
  TEmuSectionView* Next;
  TEmuSectionObject* Section;
  std::uint64_t Base;
  std::uint64_t Size;
  std::uint64_t End;
  std::uint64_t Offset;  // in the section
  std::uint32_t Protection;
  std::uint32_t Flags;
};

// The frame array for `size` bytes: min(pages, 4,096) zeroed entries, or
// for an image section (Kind set) one entry per page, grouped beyond 4,096
// pages; 0 or -1 (no memory).
int EmuAllocSectionPages(TEmuSectionObject* section, std::uint64_t size);
// The frame of page `index` (below FrameCount) of the section; null while
// the page was never filled.
TEmuPageFrame* EmuSectionFrame(const TEmuSectionObject* section, std::uint32_t index);
// The slot of page `index` (below FrameCount), its group made at need;
// null without memory for it.
TEmuPageFrame** EmuSectionFrameSlot(TEmuSectionObject* section, std::uint32_t index);
// The bytes of the section's frame array as made at creation (the groups
// made later are bounded by the frames the section holds).
std::uint64_t EmuSectionFrameArrayBytes(const TEmuSectionObject* section);
// Drops the array's frame references and frees it.
void EmuFreeSectionPages(TEmuFramePool* pool, TEmuSectionObject* section);
// Writes the dirty frames of the array back, page i at offset i x 4,096,
// none of it at or past `fileEnd`.
std::uint32_t EmuWriteBackSectionPages(TEmuSectionObject* section, TykBasSeekableStream* stream,
                                       std::uint64_t fileEnd = ~0ULL);
