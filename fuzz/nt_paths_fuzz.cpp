// Feeds arbitrary paths to the DOS-to-NT conversion, the NT path resolver and
// the name pattern matcher. The resolver runs over a small drive with links
// that lead outside, back up and in circles: whatever it answers, a resolved
// path must lie inside the drive's folder, also as the host itself sees it.
//
// Input: one selector byte, then UTF-16LE units.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/host_names.h"
#include "platform/host_paths.h"
#include "platform/nt_rtl.h"

namespace {

std::string Root;  // the drive folder
std::string Base;  // the temporary folder holding it

void RemoveTree() {
  if (Base.empty()) return;
  nftw(Base.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
       FTW_DEPTH | FTW_PHYS);
}

void SetUp() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/purgix-fuzz-XXXXXX";
  if (!mkdtemp(pattern.data())) std::abort();
  char* real = realpath(pattern.c_str(), nullptr);
  Base = real;
  std::free(real);
  Root = Base + "/c";
  for (const char* d : {"/c", "/c/Windows", "/c/Windows/System32", "/c/dir", "/c/dir/Sub", "/outside"})
    mkdir((Base + d).c_str(), 0755);
  for (const char* f : {"/c/dir/File.txt", "/c/Windows/win.ini", "/outside/secret"}) {
    FILE* out = std::fopen((Base + f).c_str(), "w");
    if (out) std::fclose(out);
  }
  symlink((Base + "/outside").c_str(), (Base + "/c/abs_out").c_str());
  symlink("../outside", (Base + "/c/rel_out").c_str());
  symlink("../../..", (Base + "/c/dir/Sub/up").c_str());
  symlink("loop2", (Base + "/c/loop1").c_str());
  symlink("loop1", (Base + "/c/loop2").c_str());
  symlink("dir", (Base + "/c/inlink").c_str());
  setenv("PURGIX_DRIVE_C", Root.c_str(), 1);
  unsetenv("WINEPREFIX");
  std::atexit(RemoveTree);
}

bool Inside(const std::string& path) {
  return path == Root || path.compare(0, Root.size() + 1, Root + "/") == 0;
}

void CheckResolved(std::u16string_view ntPath) {
  THostPath out;
  if (PlatformResolveHostPathEx(ntPath, &out) != STATUS_SUCCESS) return;
  std::string full = out.Full();
  if (!Inside(full)) std::abort();
  // What the host makes of the path (links followed by the kernel) must stay
  // inside as well.
  char* real = realpath(full.c_str(), nullptr);
  if (real) {
    bool inside = Inside(real);
    std::free(real);
    if (!inside) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (Root.empty()) SetUp();
  if (size < 1 || size > 4096) return 0;
  std::u16string text;
  for (size_t i = 1; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  switch (data[0] % 3) {
    case 0: {
      std::u16string z = text;
      z.push_back(0);
      UNICODE_STRING nt{};
      if (!RtlDosPathNameToNtPathName_U(z.c_str(), &nt, nullptr, nullptr)) return 0;
      std::u16string_view converted(nt.Buffer, nt.Length / 2);
      if (converted.substr(0, 4) != u"\\??\\") std::abort();
      if (nt.Buffer[nt.Length / 2] != 0) std::abort();
      CheckResolved(converted);
      RtlFreeUnicodeString(&nt);
      break;
    }
    case 1:
      CheckResolved(text);
      break;
    case 2: {
      size_t cut = text.find(u'\0');
      std::u16string_view pattern = std::u16string_view(text).substr(0, cut);
      std::u16string_view name = cut == std::u16string::npos ? std::u16string_view() : std::u16string_view(text).substr(cut + 1);
      bool matched = PlatformMatchPattern(pattern, name);
      if (!PlatformMatchPattern(u"*", name)) std::abort();
      if (name.find_first_of(u"*?") == std::u16string_view::npos && !PlatformMatchPattern(name, name)) std::abort();
      (void)matched;
      break;
    }
  }
  return 0;
}
