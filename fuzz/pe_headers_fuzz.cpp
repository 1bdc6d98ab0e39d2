// Hostile PE headers: ReadPeHeaders and DetectFileKind must end on any input
// without reading outside the stream, and the section lookups and last-
// section helpers must stay inside what the headers describe; a helper that
// refuses leaves the stream as it was.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "remover/scan/pe_image.h"
#include "remover/framework/remover.h"
#include "runtime/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  TykBasMemoryStream stream;
  if (size) stream.WriteAt(0, data, static_cast<uint32_t>(size), nullptr, nullptr);

  TRemoverEx remover;
  remover.File = &stream;
  remover.DetectFileKind();
  if (remover.Sections) {
    remover.RvaToFileOffset(remover.EntryPoint - remover.ImageBase);
    remover.SectionIndexOfVa(remover.EntryPoint);
    remover.ImportsNtoskrnl();
  }

  std::unique_ptr<TImageDosHeader> dos;
  std::unique_ptr<TImageFileHeader> file;
  std::unique_ptr<TImageOptionalHeader> optional;
  std::unique_ptr<TImageSectionHeader[]> sections;
  if (ReadPeHeaders(&stream, dos, file, optional, sections) >= 0 && sections) {
    const TImageSectionHeader& last = sections[file->NumberOfSections - 1];
    if (size < (1u << 16)) {
      auto unchangedOnRefusal = [&](TResultCode rc, const std::vector<uint8_t>& before) {
        if (rc < 0 && (static_cast<size_t>(stream.Size()) != before.size() ||
                       (!before.empty() && std::memcmp(stream.Data(), before.data(), before.size()) != 0)))
          __builtin_trap();
      };
      std::vector<uint8_t> before(stream.Data(), stream.Data() + stream.Size());
      unchangedOnRefusal(ResizeLastSection(&stream, dos.get(), file.get(), optional.get(), sections.get(),
                                           last.VirtualSize / 2, last.SizeOfRawData / 2),
                         before);
      if (ReadPeHeaders(&stream, dos, file, optional, sections) >= 0 && sections) {
        before.assign(stream.Data(), stream.Data() + stream.Size());
        unchangedOnRefusal(
            RemoveLastSection(&stream, dos.get(), file.get(), optional.get(), sections.get(), 0x1000), before);
      }
    }
  }
  IsWellFormedPe(&stream);
  return 0;
}
