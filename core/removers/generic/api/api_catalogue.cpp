#include "api/api_catalogue.h"

#include <cstring>

namespace {

int CompareNoCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y || x == 0) return int(x) - int(y);
  }
}

}  // namespace

const TApiDllRow* ApiFindDllRow(const char* dllName) {
  if (dllName == nullptr) return nullptr;
  for (const TApiDllRow& row : g_ApiDllRows)
    if (CompareNoCase(row.DllName, dllName) == 0) return &row;
  return nullptr;
}

std::int32_t ApiFindExportIndex(const TApiDllRow* row, const char* name) {
  if (row == nullptr || name == nullptr || *name == 0) return -1;
  std::uint32_t low = 0, high = row->ExportCount;
  while (low < high) {
    std::uint32_t mid = low + (high - low) / 2;
    int c = std::strcmp(row->Exports[mid].Name(), name);
    if (c == 0) return static_cast<std::int32_t>(mid);
    if (c < 0)
      low = mid + 1;
    else
      high = mid;
  }
  return -1;
}

const TApiBuiltinImage* ApiFindBuiltinImage(const char* name, std::uint32_t bits) {
  // A machine's start looks up every file of its system folders: a search
  // of the ordered images, not a walk over all of them. Many names share
  // long beginnings (the API sets'); their lengths tell most apart first.
  const std::size_t length = std::strlen(name);
  unsigned low = 0;
  unsigned high = g_ApiBuiltinImageCount;
  while (low < high) {
    const unsigned mid = low + (high - low) / 2;
    const TApiBuiltinImage& image = g_ApiBuiltinImages[g_ApiBuiltinImageOrder[mid]];
    int c = image.NameLength < length ? -1 : image.NameLength > length ? 1 : 0;
    if (c == 0) c = CompareNoCase(image.Name, name);
    if (c == 0) c = image.Bits < bits ? -1 : image.Bits > bits ? 1 : 0;
    if (c == 0) return &image;
    if (c < 0)
      low = mid + 1;
    else
      high = mid;
  }
  return nullptr;
}

TApiImageRange ApiBuiltinImageRange(std::uint32_t row, bool is64Bit) {
  if (row == 0 || row > API_DLL_ROW_COUNT) return {0, 0};
  const TApiDllRow& r = g_ApiDllRows[row - 1];
  return is64Bit ? TApiImageRange{r.Base64, r.Size64} : TApiImageRange{r.Base32, r.Size32};
}

const TApiExport* ApiFindExportById(TApiId id, const TApiDllRow** rowOut) {
  std::uint32_t module = ApiIdModule(id);
  if (module == 0 || module >= API_STATIC_MODULE_SLOTS) return nullptr;
  const TApiDllRow* row = &g_ApiDllRows[module - 1];
  std::uint32_t index = ApiIdExport(id);
  if (index >= row->ExportCount) return nullptr;
  if (rowOut) *rowOut = row;
  return &row->Exports[index];
}
