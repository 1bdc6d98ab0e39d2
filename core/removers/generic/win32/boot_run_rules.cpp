#include "win32/boot_run_rules.h"

#include "win32/text_8bit.h"

namespace {

bool EqualNoCaseAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  return true;
}

}  // namespace

uint16_t NativeImageResourceIdFor(uint16_t processorArchitecture) {
  switch (processorArchitecture) {
    case 0: return 110;  // PROCESSOR_ARCHITECTURE_INTEL
    case 9: return 111;  // PROCESSOR_ARCHITECTURE_AMD64
    default: return 0;
  }
}

bool IsPlainShortName(std::string_view shortName) {
  if (shortName.empty() || shortName == "." || shortName == "..") return false;
  for (char c : shortName) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' ||
        c == '>' || c == '|')
      return false;
  }
  return true;
}

std::string_view BootExecuteEntryOf(std::string_view programPath) {
  const size_t slash = programPath.rfind('\\');
  return slash == std::string_view::npos ? programPath : programPath.substr(slash + 1);
}

bool MergeBootExecuteEntry(const uint8_t* data, size_t size, std::string_view entry, std::string* out) {
  out->clear();
  const std::string_view list(reinterpret_cast<const char*>(data), data ? size : 0);
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find('\0', pos);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view existing = list.substr(pos, end - pos);
    if (!existing.empty()) {
      if (EqualNoCaseAscii(existing, entry)) {
        out->clear();
        return false;
      }
      out->append(existing);
      out->push_back('\0');
    }
    pos = end + 1;
  }
  out->append(entry);
  out->push_back('\0');
  out->push_back('\0');
  return true;
}
