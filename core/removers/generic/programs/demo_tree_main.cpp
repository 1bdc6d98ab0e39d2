// Builds the demo Windows tree the README's run command scans:
//   purgix_demo_tree <folder> <PurgixBoot program> [short name]
#include <cstdio>
#include <string>

#include "support/windows_tree.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <folder> <PurgixBoot program> [short name]\n", argv[0]);
    return 2;
  }
  windows_tree::TTreeOptions options;
  options.ProgramToCopy = argv[2];
  if (argc > 3) options.ShortName = argv[3];
  // The boot run the Win32 program leaves behind: scan drive C, log to C:\.
  options.BootScript = "[ScanFiles]\r\nVirusName=Win32/Virut\r\nLogFile=C:\\" + options.ShortName +
                       ".log\r\nC:\\\r\n";
  std::string error;
  if (!windows_tree::BuildTree(argv[1], options, &error)) {
    std::fprintf(stderr, "purgix_demo_tree: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
