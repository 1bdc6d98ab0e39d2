#include "family_tree.h"

#include <filesystem>

#include "families/remover_rows.h"
#include "support/family_trees/family_trees.h"
#include "support/family_infector.h"
#include "support/registry_ops.h"

// The tree layouts, one per file of family_trees/ (the build lists the
// files' names).
namespace family_trees {
#define PURGIX_FAMILY_TREE(shortName) bool shortName(TTree& tree);
#include "support/family_tree_layouts.inc"
#undef PURGIX_FAMILY_TREE
}  // namespace family_trees

namespace family_tree {

using family_infector::TBytes;

namespace {

const char16_t* const kServices = u"\\Registry\\Machine\\SYSTEM\\ControlSet001\\Services";
const char16_t* const kSoftware = u"\\Registry\\Machine\\SOFTWARE\\";
const char16_t* const kCurrentVersion = u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

struct TLayout {
  const char* ShortName;
  bool (*Lay)(family_trees::TTree&);
};
const TLayout kLayouts[] = {
#define PURGIX_FAMILY_TREE(shortName) {#shortName, family_trees::shortName},
#include "support/family_tree_layouts.inc"
#undef PURGIX_FAMILY_TREE
};

const TLayout* LayoutOf(const std::string& shortName) {
  for (const TLayout& layout : kLayouts)
    if (shortName == layout.ShortName) return &layout;
  return nullptr;
}

std::string Narrow(const char16_t* text) {
  std::string out;
  for (; *text; ++text) out += static_cast<char>(*text);
  return out;
}

const TRemoverTableRow* RowOf(const std::string& shortName) {
  for (const TRemoverTableRow* row = RemoverTable; row->VirusName; ++row)
    if (Narrow(row->ShortName) == shortName) return row;
  return nullptr;
}

}  // namespace

const std::vector<std::string>& Families() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const TRemoverTableRow* row = RemoverTable; row->VirusName; ++row)
      if (LayoutOf(Narrow(row->ShortName))) out.push_back(Narrow(row->ShortName));
    return out;
  }();
  return names;
}

std::vector<std::string> RowsWithoutTree() {
  std::vector<std::string> out;
  for (const TRemoverTableRow* row = RemoverTable; row->VirusName; ++row)
    if (!LayoutOf(Narrow(row->ShortName))) out.push_back(Narrow(row->ShortName));
  return out;
}

std::vector<std::string> Layouts() {
  std::vector<std::string> out;
  for (const TLayout& layout : kLayouts) out.push_back(layout.ShortName);
  return out;
}

std::string VirusName(const std::string& shortName) {
  const TRemoverTableRow* row = RowOf(shortName);
  return row ? Narrow(row->VirusName) : "";
}

bool AddFamilyFiles(const std::string& drive, const std::string& shortName, const std::string& goatDir,
                    std::string* error) {
  const TLayout* layout = RowOf(shortName) ? LayoutOf(shortName) : nullptr;
  if (!layout) {
    *error = "no tree layout for family " + shortName;
    return false;
  }
  family_trees::TTree tree{drive, error, ReadFileBytes(goatDir + "/goat_x86.exe"),
                           ReadFileBytes(goatDir + "/goat_x86.dll"), ReadFileBytes(goatDir + "/goat_x86.sys"),
                           ReadFileBytes(goatDir + "/goat_x64.exe")};
  if (tree.Exe.empty() || tree.Dll.empty() || tree.Sys.empty() || tree.Exe64.empty()) {
    *error = "goat programs missing in " + goatDir;
    return false;
  }
  // Windows' own record of its folder, which service paths expand to.
  if (!NT_SUCCESS(registry_ops::CreatePath(kCurrentVersion)) ||
      !NT_SUCCESS(registry_ops::SetString(kCurrentVersion, u"SystemRoot", u"C:\\WINDOWS"))) {
    *error = "cannot fill the SOFTWARE hive";
    return false;
  }
  // Clean programs every tree holds: they must stay as they are.
  if (!tree.Put("Program Files/Goat/clean.exe", tree.Exe) || !tree.Put("Program Files/Goat/clean64.exe", tree.Exe64) ||
      !tree.Put("Program Files/Goat/clean.dll", tree.Dll))
    return false;
  TBytes a;
  // A file of another family in every tree but its own.
  if (shortName != "zqdndup") {
    if (!family_infector::InfectDownadup(tree.Dll, false, 0, &a) || !tree.Put("Program Files/Other/netsvc.dll", a))
      return false;
  } else {
    if (!family_infector::InfectSlugin(tree.Exe, false, &a) || !tree.Put("Program Files/Other/slugin.exe", a))
      return false;
  }

  return layout->Lay(tree);
}

}  // namespace family_tree

namespace family_trees {

bool TTree::Put(const std::string& rel, const TBytes& bytes) {
  std::error_code ec;
  const std::filesystem::path path = std::filesystem::path(Drive) / rel;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec || bytes.empty() || !WriteFileBytes(path.string(), bytes)) {
    *Error = "cannot write " + rel;
    return false;
  }
  return true;
}

bool TTree::Service(const std::u16string& name, const std::u16string& imagePath, const std::u16string& serviceDll) {
  const std::u16string key = std::u16string(family_tree::kServices) + u"\\" + name;
  if (!NT_SUCCESS(registry_ops::CreatePath(key))) return false;
  if (!NT_SUCCESS(registry_ops::SetString(key, u"ImagePath", imagePath, REG_EXPAND_SZ))) return false;
  if (!NT_SUCCESS(registry_ops::SetDword(key, u"Start", 2))) return false;
  if (serviceDll.empty()) return true;
  return NT_SUCCESS(registry_ops::CreatePath(key + u"\\Parameters")) &&
         NT_SUCCESS(registry_ops::SetString(key + u"\\Parameters", u"ServiceDll", serviceDll, REG_EXPAND_SZ));
}

bool TTree::SetSoftwareText(const std::u16string& key, const std::u16string& name, const std::u16string& value) {
  const std::u16string path = family_tree::kSoftware + key;
  return NT_SUCCESS(registry_ops::CreatePath(path)) && NT_SUCCESS(registry_ops::SetString(path, name, value));
}

}  // namespace family_trees
