// Linux entry of PurgixBoot: the rescue-disk use of the boot-time program.
// It runs over a Windows installation whose drives are mapped to host
// folders and hands the process parameters to NativeStartup as the Session
// Manager would: the image path (as a Windows path when the program lies
// inside a mapped drive) and the command line.
#include <limits.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "platform/host_names.h"
#include "platform/host_paths.h"
#include "platform/nt_process.h"
#include "remover/native_startup.h"

namespace {

std::u16string Widen(const std::string& utf8) {
  std::u16string out;
  if (!PlatformUtf8ToUtf16(utf8, &out)) {
    // Bytes that are not UTF-8 are taken one to one.
    out.clear();
    for (unsigned char c : utf8) out.push_back(c);
  }
  return out;
}

// The program's path as Windows sees it: "L:\..." when it lies in a mapped
// drive, else its host path with '\' separators (its name still chooses
// the family; a boot script beside it cannot be reached).
std::u16string ImagePath(const char* argv0) {
  char resolved[PATH_MAX];
  std::string host = realpath(argv0, resolved) ? resolved : argv0;
  for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
    std::string root;
    if (!NT_SUCCESS(PlatformDriveRoot(letter, &root))) continue;
    std::string prefix = root == "/" ? root : root + "/";
    if (host.compare(0, prefix.size(), prefix) != 0) continue;
    std::u16string path;
    path += letter;
    path += u":\\";
    for (char16_t c : Widen(host.substr(prefix.size()))) path += c == u'/' ? u'\\' : c;
    return u"\\??\\" + path;
  }
  std::u16string path = Widen(host);
  for (char16_t& c : path) {
    if (c == u'/') c = u'\\';
  }
  return path;
}

// The command line: the program token, then each argument, quoted when it
// holds a blank (an argument cannot hold a double quote and a blank at once).
std::u16string CommandLine(int argc, char** argv, const std::u16string& image) {
  std::u16string line = u"\"" + image + u"\"";
  for (int i = 1; i < argc; ++i) {
    std::u16string arg = Widen(argv[i]);
    line += u' ';
    if (arg.empty() || arg.find(u' ') != std::u16string::npos) {
      line += u'"' + arg + u'"';
    } else {
      line += arg;
    }
  }
  return line;
}

// A counted string holds at most 32,767 characters; a longer text is not cut.
bool Counted(std::u16string& s, UNICODE_STRING* out) {
  if (s.size() > 0x7FFF) return false;
  const USHORT bytes = static_cast<USHORT>(s.size() * 2);
  *out = UNICODE_STRING{bytes, bytes, s.data()};
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!PlatformHasDriveMap()) {
    std::fprintf(stderr, "%s\n", PlatformNoDriveMapMessage().c_str());
    return 2;
  }
  std::u16string image = ImagePath(argc > 0 ? argv[0] : "PurgixBoot");
  std::u16string line = CommandLine(argc, argv, image);
  TNativeProcessParameters parameters{};
  if (!Counted(image, &parameters.ImagePathName) || !Counted(line, &parameters.CommandLine)) {
    std::fprintf(stderr, "The command line is longer than Windows allows (32,767 characters); nothing was scanned.\n");
    return 2;
  }
  TNativePeb peb{&parameters};
  return NativeStartup(&peb);
}
