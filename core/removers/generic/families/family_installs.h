// Install routines of the family removers: each fills a descriptor (size,
// flags, step limit, the callback slots the family provides) and hands it to
// TRemover::InstallDescriptor.
#pragma once

#include "runtime/result_codes.h"

class TRemoverEx;

TResultCode Parite_Install(TRemoverEx* remover);
TResultCode Sality_Install(TRemoverEx* remover);
TResultCode Vampiro_Install(TRemoverEx* remover);
TResultCode Elkern_Install(TRemoverEx* remover);
TResultCode Kriz_Install(TRemoverEx* remover);
TResultCode Magistr_Install(TRemoverEx* remover);
TResultCode BDG3SVX_Install(TRemoverEx* remover);
TResultCode Luder_Install(TRemoverEx* remover);
TResultCode Virut_Install(TRemoverEx* remover);
TResultCode PEPatchX_Install(TRemoverEx* remover);
TResultCode Hezhi_Install(TRemoverEx* remover);
TResultCode Alman_Install(TRemoverEx* remover);
TResultCode Prepender_Install(TRemoverEx* remover);
TResultCode Mabezat_Install(TRemoverEx* remover);
TResultCode Gaelicum_Install(TRemoverEx* remover);
TResultCode Slugin_Install(TRemoverEx* remover);
TResultCode Downadup_Install(TRemoverEx* remover);
TResultCode Beast_Install(TRemoverEx* remover);
