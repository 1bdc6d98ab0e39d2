// RAR archives: each stored member is extracted into memory and scanned like
// a file; an infected member ends the archive and is logged. Members are
// never cleaned.
#include <cstring>
#include <memory>
#include <new>

#include "remover/framework/remover.h"
#include "remover/framework/text_helpers.h"
#include "runtime/rar_reader.h"
#include "runtime/stream.h"

TResultCode TRemoverEx::ScanArchive(TykBasSeekableStream* stream, const char* marker) {
  AppendPathSeparator(PathBuffer, REMOVER_PATH_BUFFER_CHARS);
  ShowFolder(PathBuffer);
  const size_t prefix = WideLength(PathBuffer);
  if (!stream || !marker || std::memcmp(marker, "Rar!", 4) != 0) return 0;

  std::unique_ptr<TRarReader> reader(new (std::nothrow) TRarReader());
  if (!reader) return 0;
  // Only a member's line is finished with the status: an archive none of
  // whose members the family looks at gets no line of its own (its own
  // task record is released by the caller, and overwritten on screen).
  bool memberBegun = false;
  if (reader->Open(stream) >= 0) {
    char16_t name[RAR_MAX_NAME];
    uint64_t size = 0;
    while (reader->NextFile(name, RAR_MAX_NAME, &size) == 0) {
      if (Descriptor && Descriptor->FilterArchiveMember &&
          !Descriptor->FilterArchiveMember(this, name, size))
        continue;
      // The member's line: the archive's path and the member name (a name too
      // long for the buffer is shown cut; it is display text only).
      PathBuffer[prefix] = 0;
      WideCopy(PathBuffer + prefix, REMOVER_PATH_BUFFER_CHARS - prefix, name);
      Task = UpdateTask(Task, FS_NONE, true);
      Task = BeginTask(u"%s", PathBuffer, FS_NONE, false);
      memberBegun = true;

      std::unique_ptr<TykBasMemoryStream> member(new (std::nothrow) TykBasMemoryStream());
      if (member && member->SetSize(static_cast<int64_t>(size)) >= 0 &&
          reader->ExtractFile(member.get()) >= 0) {
        FileKind = 0;
        ScanObject(member.get());
      }
      File = nullptr;
      if (Descriptor && Descriptor->Status == FS_INFECTED) {
        // The member that ends the archive is the run's finding: it goes to
        // the log as well as to the screen (the archive itself gets no line).
        LogStatusLine(PathBuffer, FileStatusWord(FS_INFECTED));
        break;
      }
    }
  }
  reader->Close();
  PathBuffer[prefix] = 0;
  if (memberBegun && Task) Task = UpdateTask(Task, Descriptor ? Descriptor->Status : FS_OK, true);
  return 0;
}
