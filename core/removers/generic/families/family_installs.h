// Install routines of the family removers: each fills a descriptor (size,
// flags, step limit, the callback slots the family provides) and hands it to
// TRemover::InstallDescriptor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "families/family_list.h"
#include "remover/descriptor.h"
#include "runtime/result_codes.h"

class TRemoverEx;
struct TFamilyApi;

// Every family's install routine, from the family list.
#define PURGIX_DECLARE_INSTALL(install, virusName, shortName, className) \
  TResultCode install##_Install(TRemoverEx* remover);
PURGIX_FAMILIES(PURGIX_DECLARE_INSTALL)
#undef PURGIX_DECLARE_INSTALL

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

// Installs a family: the exports it hooks or watches are resolved by name
// first (an install fails when the catalogue lacks one); then `form` is
// copied into a zero-filled record as large as the family's whole
// descriptor TDescriptor, private state included, and handed to the
// remover.
TResultCode InstallFamilyRecord(TRemoverEx* remover, TRemoverDescriptor* record, std::size_t recordSize,
                                const TRemoverDescriptor& form, TLiveCheckFamily live, const TFamilyApi* apis,
                                uint32_t apiCount);
template <class TDescriptor>
TResultCode InstallFamily(TRemoverEx* remover, const TRemoverDescriptor& form, TLiveCheckFamily live,
                          const TFamilyApi* apis = nullptr, uint32_t apiCount = 0) {
  union {
    TRemoverDescriptor Header;
    TDescriptor Whole;
  } record{};
  return InstallFamilyRecord(remover, &record.Header, sizeof record, form, live, apis, apiCount);
}
