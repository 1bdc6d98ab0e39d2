#include "support/family_trees/family_trees.h"
#include "support/family_infector_hooks.h"

namespace family_trees {

bool zqslt(TTree& tree) {
  TBytes a, b, twice;
  // Both entry forms, a copy whose host code is never put back ("Can't
  // clean"), the dropped driver and DLL.
  const TBytes callGoat = family_infector::SalityGoat(tree.Exe, true), entryGoat = family_infector::SalityGoat(tree.Exe, false);
  return family_infector::InfectSality(callGoat, &a, {.Ending = family_infector::TSalityEnding::CreateMutex}) &&
         tree.Put("Program Files/Goat/sality.exe", a) &&
         family_infector::InfectSality(entryGoat, &b, {.CallForm = false, .LoadLibraryBefore = true}) &&
         tree.Put("Program Files/Goat/entry.exe", b) &&
         family_infector::InfectSality(callGoat, &twice, {.Restores = false}) &&
         tree.Put("Program Files/Goat/stuck.exe", twice) &&
         tree.Put("Windows/System32/drivers/amsint32.sys", family_infector::BuildSalityDriver(tree.Sys, 3)) &&
         tree.Put("Windows/System32/wmdrtc32.dll", family_infector::BuildSalityDll(tree.Dll, 0));
}

}  // namespace family_trees
