// What every family's install routine shares: the live-system checks the
// Win32 program supplies, and the copy of the family's descriptor into the
// record the remover keeps. CheckSystem holds ReturnSuccess (the boot-time
// program never checks the live system) except for Elkern and Beast, unless
// the Win32 program has put the family's live-system check in its place.
#include "families/family_installs.h"

#include "remover/framework/descriptor.h"
#include "remover/framework/remover.h"

namespace {

TRemoverCheckSystem LiveChecks[LIVE_CHECK_COUNT] = {};

}  // namespace

void SetLiveSystemCheck(TLiveCheckFamily family, TRemoverCheckSystem check) {
  if (family < LIVE_CHECK_COUNT) LiveChecks[family] = check;
}

TResultCode InstallFamilyRecord(TRemoverEx* remover, TRemoverDescriptor* record, std::size_t recordSize,
                                const TRemoverDescriptor& form, TLiveCheckFamily live, const TFamilyApi* apis,
                                uint32_t apiCount) {
  if (!remover) return RC_INVALID_PARAMETER;
  const TResultCode rc = remover->ResolveFamilyApis(apis, apiCount);
  if (rc < 0) return rc;
  if (form.Size > recordSize) return RC_INVALID_PARAMETER;
  *record = form;
  if (live < LIVE_CHECK_COUNT && LiveChecks[live]) record->CheckSystem = LiveChecks[live];
  return remover->InstallDescriptor(record);
}
