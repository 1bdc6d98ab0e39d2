// Builds the demo Windows tree the README's run commands scan:
//   purgix_demo_tree <folder> <PurgixBoot program> [short name [goat folder]]
// With a family's short name and the folder of the goat programs, the tree
// also holds that family's infected files.
#include <cstdio>
#include <string>

#include "support/family_tree.h"
#include "support/windows_tree.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <folder> <PurgixBoot program> [short name [goat folder]]\n", argv[0]);
    return 2;
  }
  windows_tree::TTreeOptions options;
  options.ProgramToCopy = argv[2];
  if (argc > 3) options.ShortName = argv[3];
  std::string virusName = "Win32/Virut";
  const bool family = argc > 4;
  if (family) {
    virusName = family_tree::VirusName(options.ShortName);
    if (virusName.empty()) {
      std::string names;
      for (const std::string& name : family_tree::Families()) names += " " + name;
      std::fprintf(stderr, "purgix_demo_tree: no infected files are made for %s; families that have them:%s\n",
                   argv[3], names.c_str());
      return 2;
    }
  }
  // The boot run the Win32 program leaves behind: scan drive C, log to C:\.
  options.BootScript = "[ScanFiles]\r\nVirusName=" + virusName + "\r\nLogFile=C:\\" + options.ShortName +
                       ".log\r\nC:\\\r\n";
  std::string error;
  if (!windows_tree::BuildTree(argv[1], options, &error) ||
      (family && !family_tree::AddFamilyFiles(std::string(argv[1]) + "/c", options.ShortName, argv[4], &error))) {
    std::fprintf(stderr, "purgix_demo_tree: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
