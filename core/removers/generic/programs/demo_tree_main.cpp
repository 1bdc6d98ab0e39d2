// Builds the demo Windows tree the README's run commands scan:
//   purgix_demo_tree <folder> <PurgixBoot program> [short name [goat folder]]
// With a family's short name and the folder of the goat programs, the tree
// also holds that family's infected files (for zqpatchx, the download
// address its patches carry is written to <folder>/pepatchx-address.txt).
//   purgix_demo_tree --families
// lists the short names of the families it can make infected files for (the
// remover table's rows with a test tree layout), one a line, in the table's
// order.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/family_infector.h"
#include "support/family_tree.h"
#include "support/windows_tree.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--families") == 0) {
    for (const std::string& name : family_tree::Families()) std::printf("%s\n", name.c_str());
    return 0;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <folder> <PurgixBoot program> [short name [goat folder]]\n       %s --families\n",
                 argv[0], argv[0]);
    return 2;
  }
  windows_tree::TTreeOptions options;
  options.ProgramToCopy = argv[2];
  if (argc > 3) options.ShortName = argv[3];
  std::string virusName = "Win32/Virut";
  const bool family = argc > 4;
  if (family) {
    const auto& names = family_tree::Families();
    virusName = family_tree::VirusName(options.ShortName);
    if (virusName.empty() || std::find(names.begin(), names.end(), options.ShortName) == names.end()) {
      std::string list;
      for (const std::string& name : names) list += " " + name;
      std::fprintf(stderr, "purgix_demo_tree: no infected files are made for %s; families that have them:%s\n",
                   argv[3], list.c_str());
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
  // PEPatch.X tells its files by the download address, a setting: the one
  // the tree's patches carry goes beside the tree, for the demo to name.
  if (family && options.ShortName == "zqpatchx") {
    const std::string path = std::string(argv[1]) + "/pepatchx-address.txt";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file || std::fprintf(file, "%s\n", family_infector::kPEPatchXTestAddress) < 0 || std::fclose(file) != 0) {
      std::fprintf(stderr, "purgix_demo_tree: %s cannot be written\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
