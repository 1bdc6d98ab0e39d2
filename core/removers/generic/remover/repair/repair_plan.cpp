/*
 * Collects a repair as a list of byte writes, header edits, at most one last-section change and at
 * most one truncation, and carries them out together. Adding a step checks it against the file
 * size taken at construction and, when loaded, the header copies. A failed check sets one sticky
 * flag that later successes do not clear. Apply runs the final check first, then the byte steps,
 * the headers, the section change and the truncation, in that order.
 */
#include "remover/repair/repair_plan.h"

#include <algorithm>
#include <cstring>

#include "runtime/stream.h"

// A null stream or a failed size query refuses the plan at once, so a later Apply answers
// RC_CANNOT_CLEAN without touching the stream.
TRepairPlan::TRepairPlan(TykBasSeekableStream* file) : Stream(file) {
  int64_t size = 0;
  if (Stream && Stream->GetSize(&size) >= 0 && size >= 0) {
    Size = static_cast<uint64_t>(size);
    SizeKnown = true;
  } else {
    Refused = true;
  }
}

TResultCode TRepairPlan::ReadHeaders() {
  if (!Stream) return RC_INVALID_PARAMETER;
  return ReadPeHeaders(Stream, Dos, File, Optional, Sections);
}

bool TRepairPlan::Take(bool ok) {
  if (!ok) Refused = true;
  return ok;
}

bool TRepairPlan::SpanFits(uint64_t offset, uint64_t length) const {
  if (!SizeKnown) return false;
  if (HasHeaders()) return RepairSpanSection(Headers(), Size, offset, length) >= 0;
  // The subtraction comes after offset <= Size, so it cannot wrap, while offset + length could.
  // With Size 100, offset 90 and length 20, 20 <= 10 fails.
  return offset <= Size && length <= Size - offset;
}

bool TRepairPlan::Write(uint64_t offset, const void* bytes, uint32_t length) {
  // An empty write is taken without a step, whatever its offset or pointer.
  if (length == 0) return true;
  if (!bytes || !SpanFits(offset, length)) return Take(false);
  TStep step{StepWrite, offset, length, {}};
  step.Bytes.assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + length);
  Steps.push_back(std::move(step));
  return true;
}

bool TRepairPlan::Zero(uint64_t offset, uint64_t length) {
  if (length == 0) return true;
  if (!SpanFits(offset, length)) return Take(false);
  Steps.push_back({StepZero, offset, length, {}});
  return true;
}

bool TRepairPlan::ZeroToSectionEnd(uint64_t offset, uint64_t maxLength) {
  if (!HasHeaders()) return Take(false);
  // Probing one byte finds the section that holds the offset; Zero then checks the whole span,
  // which matters when the file ends before the section does.
  const int32_t index = RepairSpanSection(Headers(), Size, offset, 1);
  if (index < 0) return Take(false);
  const TImageSectionHeader& s = Sections[index];
  // Added in 64 bits, since two 32-bit fields can wrap. Raw data at 0x400 of size 0x200 ends at
  // 0x600, so offset 0x500 clears at most 0x100 bytes.
  const uint64_t end = uint64_t{s.PointerToRawData} + s.SizeOfRawData;
  return Zero(offset, std::min(end - offset, maxLength));
}

bool TRepairPlan::SetEntryPoint(uint32_t rva) {
  if (!HasHeaders() || !IsEntryInImage(Headers(), rva)) return Take(false);
  Optional->AddressOfEntryPoint = rva;
  Changed = true;
  EntrySet = true;
  return true;
}

bool TRepairPlan::ResizeLastSection(uint32_t virtualSize, uint32_t rawSize) {
  if (!HasHeaders() || SectionOp != NoSectionOp) return Take(false);
  // Recorded before the check: a failed check refuses the plan, so the stored operation is not
  // carried out.
  SectionOp = ResizeOp;
  NewVirtualSize = virtualSize;
  NewRawSize = rawSize;
  // The entry point may still change: its check is Apply's.
  const TImageOptionalHeader noEntry = WithoutEntry();
  return Take(CheckResizeLastSection({Dos.get(), File.get(), &noEntry, Sections.get()}, Size, virtualSize,
                                     rawSize) >= 0);
}

bool TRepairPlan::RemoveLastSection(uint32_t newEntryPoint) {
  if (!HasHeaders() || SectionOp != NoSectionOp) return Take(false);
  SectionOp = RemoveOp;
  RemoveEntry = newEntryPoint;
  const TImageOptionalHeader noEntry = WithoutEntry();
  return Take(CheckRemoveLastSection({Dos.get(), File.get(), &noEntry, Sections.get()}, Size, newEntryPoint) >= 0);
}

TImageOptionalHeader TRepairPlan::WithoutEntry() const {
  TImageOptionalHeader copy = *Optional;
  copy.AddressOfEntryPoint = 0;
  return copy;
}

bool TRepairPlan::Truncate(uint64_t size) {
  // The bound against headers and sections waits for CheckFinal, because a section change added
  // later moves it.
  if (!SizeKnown || size > Size || TruncateSet) return Take(false);
  TruncateSet = true;
  TruncateAt = size;
  return true;
}

TResultCode TRepairPlan::CheckFinal() const {
  if (Refused || !SizeKnown) return RC_CANNOT_CLEAN;
  if (!HasHeaders()) return 0;
  const TPeHeaderSet pe = Headers();
  uint32_t count = pe.SectionCount();
  // A copy of the table takes the section change, so the truncation test sees the final layout
  // while Sections stays as it is for Apply.
  std::vector<TImageSectionHeader> after(pe.Sections, pe.Sections + count);
  switch (SectionOp) {
    case ResizeOp:
      if (CheckResizeLastSection(pe, Size, NewVirtualSize, NewRawSize) < 0) return RC_CANNOT_CLEAN;
      after.back().SizeOfRawData = NewRawSize;
      break;
    case RemoveOp:
      if (CheckRemoveLastSection(pe, Size, RemoveEntry) < 0) return RC_CANNOT_CLEAN;
      // The dropped section no longer limits the truncation, so its raw data may be cut off.
      after.pop_back();
      --count;
      break;
    case NoSectionOp:
      // Tested again because the header copies are public and may have changed since
      // SetEntryPoint.
      if (EntrySet && !IsEntryInImage(pe, Optional->AddressOfEntryPoint)) return RC_CANNOT_CLEAN;
      break;
  }
  if (TruncateSet) {
    // Only what lies behind the headers and every section's raw data goes.
    if (TruncateAt < PeHeadersEnd(pe)) return RC_CANNOT_CLEAN;
    // Sections without raw data set no limit. One at 0x400 with 0x200 bytes refuses a cut at 0x5FF
    // and allows one at 0x600.
    for (const TImageSectionHeader& s : after)
      if (s.SizeOfRawData && TruncateAt < uint64_t{s.PointerToRawData} + s.SizeOfRawData) return RC_CANNOT_CLEAN;
  }
  return 0;
}

TResultCode TRepairPlan::Apply(TResultCode success) {
  if (CheckFinal() < 0) return RC_CANNOT_CLEAN;
  TResultCode rc = 0;
  for (const TStep& step : Steps) {
    rc = step.Kind == StepWrite
             ? StreamWriteExact(Stream, static_cast<int64_t>(step.Offset), step.Bytes.data(),
                                static_cast<uint32_t>(step.Bytes.size()))
             : StreamWriteZeros(Stream, static_cast<int64_t>(step.Offset), step.Length);
    if (rc < 0) return rc;
  }
  if (HasHeaders()) {
    // The last-section helpers write the file header (removal), the optional
    // header and the section table themselves.
    uint32_t parts = 0;
    // Without Changed, edits to the copies are not written here; a section helper still runs.
    if (Changed) {
      parts = PE_WRITE_DOS | PE_WRITE_FILE | PE_WRITE_OPTIONAL | PE_WRITE_SECTIONS;
      if (SectionOp == ResizeOp) parts = PE_WRITE_DOS | PE_WRITE_FILE;
      if (SectionOp == RemoveOp) parts = PE_WRITE_DOS;
    }
    if (parts) {
      rc = WritePeHeaders(Stream, Dos.get(), File.get(), Optional.get(), Sections.get(), parts);
      if (rc < 0) return rc;
    }
    if (SectionOp == ResizeOp)
      rc = ::ResizeLastSection(Stream, Dos.get(), File.get(), Optional.get(), Sections.get(), NewVirtualSize,
                               NewRawSize);
    else if (SectionOp == RemoveOp)
      rc = ::RemoveLastSection(Stream, Dos.get(), File.get(), Optional.get(), Sections.get(), RemoveEntry);
    if (rc < 0) return rc;
  }
  if (TruncateSet) {
    int64_t now = 0;
    // The size is asked for again because the steps before may have changed it; SetSize is then
    // used only to shorten the file, not to extend it.
    rc = Stream->GetSize(&now);
    if (rc < 0) return rc;
    if (static_cast<uint64_t>(now) > TruncateAt) rc = Stream->SetSize(static_cast<int64_t>(TruncateAt));
    if (rc < 0) return rc;
  }
  return success;
}
