#include "support/family_trees/family_trees.h"

namespace family_trees {

bool zqbg3svx(TTree& tree) {
  TBytes a;
  // The backdoor in the system folder next to a clean DLL that is also
  // loaded through AppInit_DLLs, and a copy outside the Windows folder,
  // which a run limited to that folder never reaches.
  if (!family_infector::InfectBDG3SVX(tree.Dll, &a) || !tree.Put("Windows/System32/svxhook.dll", a) ||
      !tree.Put("Windows/System32/other.dll", tree.Dll) || !tree.Put("Program Files/Goat/svxcopy.dll", a))
    return false;
  const std::u16string windowsKey = u"Microsoft\\Windows NT\\CurrentVersion\\Windows";
  if (!tree.SetSoftwareText(windowsKey, u"AppInit_DLLs", u"other.dll svxhook.dll") ||
      !tree.SetSoftwareText(windowsKey, u"Device", u"winspool,Ne00:")) {
    *tree.Error = "cannot fill the SOFTWARE hive";
    return false;
  }
  return true;
}

}  // namespace family_trees
