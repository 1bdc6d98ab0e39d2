// Feeds arbitrary bytes to the RAR reader through a memory stream and drains
// every member the way the scan driver does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "runtime/rar_reader.h"
#include "runtime/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  TykBasMemoryStream source;
  if (size && source.WriteAt(0, data, static_cast<uint32_t>(size), nullptr, nullptr) < 0) return 0;

  TRarReader reader;
  if (reader.Open(&source) < 0) return 0;
  for (int guard = 0; guard < 100000; ++guard) {
    char16_t name[RAR_MAX_NAME];
    uint64_t unpacked = 0;
    if (reader.NextFile(name, RAR_MAX_NAME, &unpacked) != 0) break;
    // Every member handed out fits in the archive it came from.
    if (unpacked > size) std::abort();
    TykBasMemoryStream member;
    if (member.SetSize(static_cast<int64_t>(unpacked)) < 0) std::abort();
    TResultCode rc = reader.ExtractFile(&member);
    // A member from a memory source always comes out whole and no larger
    // than announced.
    if (rc != 0 || member.Size() != static_cast<int64_t>(unpacked)) std::abort();
  }
  reader.Close();
  return 0;
}
