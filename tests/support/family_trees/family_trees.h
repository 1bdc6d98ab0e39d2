// What a family's tree layout gets to lay its files out with. Each family
// with files in the generated trees has its own file here, named after its
// short name and defining family_trees::<short name>(TTree&): the build
// collects the files' names into the table of layouts (family_tree.cpp), so a
// family's tree is its own file and no list to edit. The layout writes the
// family's infected forms (family_infector*), the clean files and near
// misses that must be left alone, and the services and registry values the
// family's files come with.
#pragma once

#include <string>

#include "support/family_infector.h"

namespace family_trees {

using family_infector::TBytes;

struct TTree {
  // The folder mapped as C:.
  std::string Drive;
  // Set with a reason when a step fails.
  std::string* Error;
  // The goat programs: goat_x86.exe, goat_x86.dll, goat_x86.sys, goat_x64.exe.
  TBytes Exe, Dll, Sys, Exe64;

  // Writes a file under the drive (folders made as needed); an empty file
  // is a failed infection.
  bool Put(const std::string& rel, const TBytes& bytes);
  // An automatically started service under ControlSet001, with its
  // Parameters\ServiceDll where `serviceDll` is not empty.
  bool Service(const std::u16string& name, const std::u16string& imagePath, const std::u16string& serviceDll);
  // A text value under HKLM\SOFTWARE (`key` below SOFTWARE), the key made as
  // needed.
  bool SetSoftwareText(const std::u16string& key, const std::u16string& name, const std::u16string& value);
};

}  // namespace family_trees
