// The per-stream part of the scan: the family's check and the emulation of
// one opened file or archive member.
#include <cstring>

#include "remover/framework/remover.h"
#include "runtime/file.h"
#include "runtime/stream.h"

TResultCode TRemover::ScanObject(TykBasSeekableStream* stream) {
  TResultCode r = 0;
  if (Descriptor) {
    const int32_t keptStatus = Descriptor->Status;
    std::memset(static_cast<void*>(Descriptor), 0, DescriptorTemplate.Size);
    std::memcpy(static_cast<void*>(Descriptor), &DescriptorTemplate, sizeof(TRemoverDescriptor));
    Descriptor->Status = keptStatus;
  }
  File = stream;
  ReadFailed = false;
  // The kind probe, the header reader and the family's check all read the
  // file's first bytes: they are read once.
  auto* file = dynamic_cast<TykBasFileImplementation*>(stream);
  if (file) file->KeepHead(true);

  r = DetectFileKind();
  if (r >= 0 && Descriptor) {
    Descriptor->File = stream;
    if (Descriptor->CheckFile) Descriptor->CheckFile(Self(), Descriptor);
    // A check that could not read the whole file has not judged it: it is a
    // file that could not be read, shown and logged as such, never "OK".
    if (ReadFailed) {
      Descriptor->Action = RM_ACTION_NONE;
      Descriptor->Status = FS_CANT_OPEN;
      BeginFileWork();
    }
    if (Descriptor->Action != RM_ACTION_NONE) BeginFileWork();
    // A file marked infected without an action is still cleaned below, so
    // it is reported and logged like any file the family acted on.
    else if (Descriptor->Status == FS_INFECTED) BeginFileWork();
    switch (Descriptor->Action) {
      case RM_ACTION_EMULATE:
        r = EmulateFile();
        break;
      case RM_ACTION_CLEAN:
      case RM_ACTION_DELETE:
        Descriptor->Status = FS_INFECTED;
        break;
      default:
        break;
    }
  }
  if (r == RC_NOT_EXECUTABLE || r == RC_BAD_FORMAT) r = 0;
  if (Descriptor && Descriptor->Status == FS_INFECTED && Descriptor->Action != RM_ACTION_DELETE)
    Descriptor->Action = RM_ACTION_CLEAN;

  if (file) file->KeepHead(false);
  std::memset(DataRanges, 0, sizeof DataRanges);
  std::memset(ImageRegions, 0, sizeof ImageRegions);
  DataRangeCount = 0;
  FreeHeaders();
  return r;
}
