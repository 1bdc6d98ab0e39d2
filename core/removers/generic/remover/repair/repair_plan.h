// A family's repair, written down before anything is written.
//
// Every value a repair takes from the infected file or from guest code
// (offsets, lengths, an entry point, section sizes) is checked when the
// step is added: a write must lie inside one section's raw data, behind the
// headers and inside the file (RepairSpanSection); an entry point inside the
// image and a section. Before the first byte is written the whole plan is
// checked once more against the headers the file ends with (after a last
// section is cut or dropped). A step that is refused refuses the plan, and
// Apply then answers RC_CANNOT_CLEAN with the file as it was: a repair never
// stops half-way on a value it could have checked. (A disk that fails in the
// middle of the writes is left to the scan driver's verified copy.)
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "remover/scan/pe_image.h"
#include "runtime/result_codes.h"

class TykBasSeekableStream;

class TRepairPlan {
 public:
  // The file opened for writing (the copy the scan driver hands to Clean).
  explicit TRepairPlan(TykBasSeekableStream* file);
  TRepairPlan(const TRepairPlan&) = delete;
  TRepairPlan& operator=(const TRepairPlan&) = delete;

  // Reads the file's PE headers (ReadPeHeaders) into the plan's copies. Its
  // error is the repair's (RC_NOT_EXECUTABLE for a file that is no PE
  // image). Without it the plan knows only the file's size and checks writes
  // against that (documents, not programs).
  TResultCode ReadHeaders();
  bool HasHeaders() const { return Optional != nullptr; }
  // The file's size when the plan was made.
  uint64_t FileSize() const { return Size; }

  // The header copies. A family that changes fields in them (a DOS-header
  // mark, the image version, a section's characteristics) says so with
  // HeadersChanged; Apply writes them back.
  std::unique_ptr<TImageDosHeader> Dos;
  std::unique_ptr<TImageFileHeader> File;
  std::unique_ptr<TImageOptionalHeader> Optional;
  std::unique_ptr<TImageSectionHeader[]> Sections;
  TPeHeaderSet Headers() const { return {Dos.get(), File.get(), Optional.get(), Sections.get()}; }
  void HeadersChanged() { Changed = true; }

  // Steps, in the order they are to be written. Each answers whether it was
  // taken; one that is not refuses the whole plan.
  // `length` bytes at a file offset (copied now).
  bool Write(uint64_t offset, const void* bytes, uint32_t length);
  // `length` zero bytes at a file offset.
  bool Zero(uint64_t offset, uint64_t length);
  // Zero bytes from a file offset to the end of the raw data of the section
  // that holds it, at most maxLength of them.
  bool ZeroToSectionEnd(uint64_t offset, uint64_t maxLength = UINT64_MAX);
  // A new AddressOfEntryPoint: inside the image and a section of the headers
  // the file ends with (checked again by Apply).
  bool SetEntryPoint(uint32_t rva);
  // The last-section helpers (at most one of them), with their checks made
  // now (but for the entry point, which may still change) and in full by
  // Apply.
  bool ResizeLastSection(uint32_t virtualSize, uint32_t rawSize);
  bool RemoveLastSection(uint32_t newEntryPoint);
  // Ends the file at `size`: no longer than it is, and (for a PE file) not
  // into the headers or any section's raw data.
  bool Truncate(uint64_t size);
  // A family's own check failed: the plan is refused.
  void Refuse() { Refused = true; }
  bool IsRefused() const { return Refused; }

  // Checks the whole plan, then writes it: RC_CANNOT_CLEAN with nothing
  // written when any step was refused or the file's final headers would not
  // hold; otherwise the first write error, or `success` once all is written.
  TResultCode Apply(TResultCode success = 0);

 private:
  enum TStepKind : uint8_t { StepWrite, StepZero };
  struct TStep {
    TStepKind Kind;
    uint64_t Offset;
    uint64_t Length;
    std::vector<uint8_t> Bytes;
  };
  enum TSectionOp : uint8_t { NoSectionOp, ResizeOp, RemoveOp };

  bool Take(bool ok);
  // The optional header without its entry point, for checks made before
  // the entry point is final.
  TImageOptionalHeader WithoutEntry() const;
  bool SpanFits(uint64_t offset, uint64_t length) const;
  TResultCode CheckFinal() const;

  TykBasSeekableStream* Stream;
  uint64_t Size = 0;
  bool SizeKnown = false;
  bool Refused = false;
  bool Changed = false;
  bool EntrySet = false;
  std::vector<TStep> Steps;
  TSectionOp SectionOp = NoSectionOp;
  uint32_t NewVirtualSize = 0;
  uint32_t NewRawSize = 0;
  uint32_t RemoveEntry = 0;
  bool TruncateSet = false;
  uint64_t TruncateAt = 0;
};
