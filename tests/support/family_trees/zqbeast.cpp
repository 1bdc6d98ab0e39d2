#include "support/family_trees/family_trees.h"

namespace family_trees {

bool zqbeast(TTree& tree) {
  TBytes a, b, twice;
  const TBytes doc = family_infector::BuildCompoundDocument();
  // A longer document holding the two blocks twice.
  const TBytes big = family_infector::BuildCompoundDocument(48 * 1024);
  return tree.Put("Users/Demo/Documents/clean.doc", doc) &&
         family_infector::InfectBeast(doc, true, true, &a) && tree.Put("Users/Demo/Documents/report.doc", a) &&
         family_infector::InfectBeast(doc, false, true, &b) && tree.Put("Users/Demo/Documents/half.doc", b) &&
         tree.Put("Users/Demo/Documents/long.doc", big) &&
         family_infector::InfectBeast(big, true, true, &a) &&
         family_infector::InfectBeast(a, true, true, &twice, family_infector::kBeastSecondBlock1At,
                                      family_infector::kBeastSecondBlock2At) &&
         tree.Put("Users/Demo/Documents/twice.doc", twice);
}

}  // namespace family_trees
