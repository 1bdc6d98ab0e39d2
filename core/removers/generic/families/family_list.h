// The family removers, one line each, in the remover table's order:
//   FAMILY(Install, virus name, short name, class name)
// where Install names the install routine Install_Install (a family that
// shares another's repair names that one). The remover table and its row
// count (remover_rows.h) and the install routines' declarations
// (family_installs.h) are all made from this list, so a new family is one
// line here beside its own file.
#pragma once

#define PURGIX_FAMILIES(FAMILY)                                                \
  FAMILY(Parite, u"Win32/Parite", u"zqparite", "RemoverParite")                \
  FAMILY(Sality, u"Win32/Sality", u"zqslt", "RemoverSality")                   \
  FAMILY(Vampiro, u"Win32/Vampiro", u"zqvampir", "RemoverVampiro")             \
  FAMILY(Elkern, u"Win32/Elkern", u"zqelkern", "RemoverElkern")                \
  FAMILY(Kriz, u"Win32/Kriz", u"zqkriz", "RemoverKriz")                        \
  FAMILY(Magistr, u"Win32/Magistr", u"zqmagist", "RemoverMagistr")             \
  FAMILY(BDG3SVX, u"Backdoor.Generic3.SVX", u"zqbg3svx", "RemoverBDG3SVX")     \
  FAMILY(Luder, u"I-Worm/Luder", u"zqluder", "RemoverLuder")                   \
  FAMILY(Virut, u"Win32/Virut", u"zqvirut", "RemoverVirut")                    \
  FAMILY(PEPatchX, u"Win32/PEPatch.X", u"zqpatchx", "RemoverPEPatchX")         \
  FAMILY(Hezhi, u"Win32/Hezhi", u"zqhezhi", "RemoverHezhi")                    \
  FAMILY(Alman, u"Win32/Alman", u"zqalman", "RemoverAlman")                    \
  FAMILY(Prepender, u"Win32/Prepender", u"zqprepnd", "RemoverPrepender")       \
  FAMILY(Sality, u"Win32/Tanatos", u"zqtanat", "RemoverTanatos")               \
  FAMILY(Mabezat, u"Win32/Mabezat", u"zqmabez", "RemoverMabezat")              \
  FAMILY(Gaelicum, u"Win32/Gaelicum", u"zqgael", "RemoverGaelicum")            \
  FAMILY(Slugin, u"Win32/Slugin", u"zqslugin", "RemoverSlugin")                \
  FAMILY(Downadup, u"Win32/Downadup", u"zqdndup", "RemoverDownadup")           \
  FAMILY(Beast, u"Win95/Beast", u"zqbeast", "RemoverBeast")
