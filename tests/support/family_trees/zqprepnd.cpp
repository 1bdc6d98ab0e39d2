#include "support/family_trees/family_trees.h"

namespace family_trees {

bool zqprepnd(TTree& tree) {
  TBytes notHost(0x3000);
  for (size_t i = 0; i < notHost.size(); ++i) notHost[i] = static_cast<uint8_t>(i * 7 + 1);
  const std::string date = "2008-5-12", other = "hello", upper = "2008-5-13";
  return tree.Put("Program Files/Goat/app.exe", family_infector::BuildPrependerCarrier(65, tree.Exe)) &&
         tree.Put("Program Files/Goat/tool.exe", family_infector::BuildPrependerCarrier(70, tree.Exe)) &&
         // The resource form and the host it left beside the file.
         tree.Put("Program Files/Goat/res.exe", family_infector::BuildPrependerCarrier(67, tree.Exe)) &&
         tree.Put("Program Files/Goat/res .exe", tree.Exe) &&
         // A file of the companion's name that is no copy of the virus's.
         tree.Put("Program Files/Goat/keep.exe", family_infector::BuildPrependerCarrier(69, tree.Exe)) &&
         tree.Put("Program Files/Goat/keep .exe", tree.Exe64) &&
         tree.Put("Program Files/Goat/bad.exe", family_infector::BuildPrependerCarrier(66, notHost)) &&
         tree.Put("Windows/System32/pmnlm.exe", family_infector::BuildPrependerDropper(67)) &&
         tree.Put("Windows/dll.dll", family_infector::BuildPrependerDll(0)) &&
         tree.Put("Program Files/Goat/_desktop.ini", TBytes(date.begin(), date.end())) &&
         tree.Put("Users/Demo/_desktop.ini", TBytes(other.begin(), other.end())) &&
         tree.Put("Users/Demo/Music/_DESKTOP.INI", TBytes(upper.begin(), upper.end()));
}

}  // namespace family_trees
