#include "support/family_trees/family_trees.h"

namespace family_trees {

bool zqdndup(TTree& tree) {
  TBytes a, b, c;
  if (!(family_infector::InfectDownadup(tree.Dll, false, 0, &a) && tree.Put("Windows/System32/kbdsvc.dll", a) &&
        family_infector::InfectDownadup(tree.Dll, false, 1, &b) && tree.Put("Windows/System32/mssvc.dll", b) &&
        family_infector::InfectDownadup(tree.Sys, true, 0, &c) && tree.Put("Windows/System32/drivers/kbdflt.sys", c) &&
        // Merely the same name as the worm's DLL: left alone.
        tree.Put("Program Files/Goat/kbdsvc.dll", tree.Dll) && tree.Put("Windows/System32/goodsvc.dll", tree.Dll))) {
    return false;
  }
  if (!tree.Service(u"kbdsvc", u"%SystemRoot%\\system32\\svchost.exe -k netsvcs",
               u"%SystemRoot%\\system32\\kbdsvc.dll") ||
      !tree.Service(u"kbdflt", u"system32\\drivers\\kbdflt.sys", u"") ||
      !tree.Service(u"goodsvc", u"%SystemRoot%\\system32\\svchost.exe -k netsvcs",
               u"%SystemRoot%\\system32\\goodsvc.dll")) {
    *tree.Error = "cannot fill the services";
    return false;
  }
  return true;
}

}  // namespace family_trees
