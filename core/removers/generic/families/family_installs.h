// Install routines of the family removers: each fills a descriptor (size,
// flags, step limit, the callback slots the family provides) and hands it to
// TRemover::InstallDescriptor.
#pragma once

#include "remover/descriptor.h"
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

// The families whose live-system check the Win32 program supplies. The
// boot-time program sets none: their CheckSystem slot then answers 0.
enum TLiveCheckFamily : uint32_t {
  LIVE_CHECK_PARITE,
  LIVE_CHECK_SALITY,
  LIVE_CHECK_VAMPIRO,
  LIVE_CHECK_KRIZ,
  LIVE_CHECK_BDG3SVX,
  LIVE_CHECK_LUDER,
  LIVE_CHECK_VIRUT,
  LIVE_CHECK_PEPATCHX,
  LIVE_CHECK_HEZHI,
  LIVE_CHECK_ALMAN,
  LIVE_CHECK_PREPENDER,
  LIVE_CHECK_MABEZAT,
  LIVE_CHECK_GAELICUM,
  LIVE_CHECK_SLUGIN,
  LIVE_CHECK_DOWNADUP,
  LIVE_CHECK_COUNT
};
// Puts a family's live-system check into the descriptors installed from
// then on (null: back to the answer 0). Called once at start-up.
void SetLiveSystemCheck(TLiveCheckFamily family, TRemoverCheckSystem check);
