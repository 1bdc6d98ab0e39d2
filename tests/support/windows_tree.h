// A small Windows installation in a host folder, for the end-to-end tests
// of the boot-time program and for the demo run: drive C with a Windows
// folder, SYSTEM and SOFTWARE hives (Select\Current = 1, the Session
// Manager's BootExecute naming the program), a few folders with clean files,
// and the program itself copied in as System32\<short name>.nt.
#pragma once

#include <string>
#include <vector>

namespace windows_tree {

struct TTreeOptions {
  std::string ShortName = "zqvirut";     // the program is System32\<ShortName>.nt
  std::string ProgramToCopy;             // host path of the built PurgixBoot; empty: no copy
  bool CleanFiles = true;                // a few folders with clean files
  std::string BootScript;                // written beside the program as <ShortName>.lst when set
};

// Builds the tree under `root` (root/c is drive C). Needs PURGIX_DRIVE_C to
// point at root/c while it fills the hives: it sets the variable and leaves
// it set. Returns false with a reason in *error.
bool BuildTree(const std::string& root, const TTreeOptions& options, std::string* error);

// The BootExecute texts of the tree's current control set (PURGIX_DRIVE_C
// must point at the tree).
std::vector<std::u16string> ReadBootExecute();

}  // namespace windows_tree
