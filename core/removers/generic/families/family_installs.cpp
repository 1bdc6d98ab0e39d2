// The installed form of every family remover. A slot stays empty until the
// family's callback exists; CheckSystem holds ReturnSuccess (the boot-time
// program never checks the live system) except for Elkern and Beast, unless
// the Win32 program has put the family's live-system check in its place.
#include "families/family_installs.h"

#include "families/families.h"
#include "families/family_api_lists.h"
#include "families/virut.h"
#include "families/hook_families.h"

#include "remover/descriptor.h"
#include "remover/remover.h"

namespace {

constexpr uint32_t kHeader = sizeof(TRemoverDescriptor);
constexpr uint32_t kSalityFlags =
    RMF_SINGLE_STEP | RMF_NO_API_FILTER | RMF_MAP_IMAGE_REGIONS | RMF_CONTINUE_ON_THREAD_EVENTS;

constexpr TRemoverDescriptor Parite{.Size = sizeof(TPariteDescriptor), .Flags = RMF_SINGLE_STEP,
                                    .CheckSystem = ReturnSuccess, .CheckFile = Parite_CheckFile,
                                    .OnEntryPoint = Parite_OnEntryPoint, .Clean = Parite_Clean};
constexpr TRemoverDescriptor Sality{.Size = sizeof(TSalityDescriptor), .Flags = kSalityFlags,
                                    .StepLimit = 0x800000, .CheckSystem = ReturnSuccess,
                                    .InstallApiHooks = Sality_InstallApiHooks, .CheckFile = Sality_CheckFile,
                                    .OnEntryPoint = Sality_OnEntryPoint, .OnStep = Sality_OnStep,
                                    .OnFault = Sality_OnFault, .Clean = Sality_Clean};
constexpr TRemoverDescriptor Vampiro{.Size = sizeof(TVampiroDescriptor), .Flags = RMF_NO_API_FILTER,
                                     .CheckSystem = ReturnSuccess, .CheckFile = Vampiro_CheckFile,
                                     .OnEntryPoint = Vampiro_OnEntryPoint, .Clean = Vampiro_Clean};
constexpr TRemoverDescriptor Elkern{.Size = sizeof(TElkernDescriptor), .CheckFile = CheckFileEmulateExe,
                                    .OnEntryPoint = Elkern_OnEntryPoint, .OnFault = Elkern_OnFault,
                                    .Clean = Elkern_Clean};
constexpr TRemoverDescriptor Kriz{.Size = sizeof(TKrizDescriptor), .Flags = RMF_SINGLE_STEP,
                                  .CheckSystem = ReturnSuccess, .CheckFile = Kriz_CheckFile,
                                  .Clean = Kriz_Clean};
constexpr TRemoverDescriptor Magistr{.Size = sizeof(TMagistrDescriptor), .Flags = RMF_SINGLE_STEP,
                                     .StepLimit = 0x1000, .CheckSystem = ReturnSuccess,
                                     .CheckFile = CheckFileEmulateExe, .OnEntryPoint = Magistr_OnEntryPoint,
                                     .OnStep = Magistr_OnStep, .OnFault = Magistr_OnFault,
                                     .Clean = Magistr_Clean};
constexpr TRemoverDescriptor BDG3SVX{.Size = sizeof(TBDG3SVXDescriptor), .Flags = RMF_DEFAULT_TARGET_WINDIR,
                                     .StepLimit = 1, .CheckSystem = ReturnSuccess,
                                     .CheckFile = BDG3SVX_CheckFile, .OnEntryPoint = BDG3SVX_OnEntryPoint,
                                     .Clean = BDG3SVX_Clean, .GetBootScript = BDG3SVX_GetBootScript};
constexpr TRemoverDescriptor Luder{.Size = sizeof(TLuderDescriptor), .Flags = RMF_NO_API_FILTER | RMF_SCAN_ARCHIVES,
                                   .StepLimit = 2, .CheckSystem = ReturnSuccess, .CheckFile = Luder_CheckFile,
                                   .FilterArchiveMember = Luder_FilterArchiveMember,
                                   .OnEntryPoint = Luder_OnEntryPoint, .Clean = Luder_Clean};
constexpr TRemoverDescriptor Virut{.Size = sizeof(TVirutDescriptor),
                                   .Flags = RMF_SINGLE_STEP | RMF_NO_API_FILTER | RMF_MAP_IMAGE_REGIONS,
                                   .StepLimit = 0x200000, .CheckSystem = ReturnSuccess,
                                   .InstallApiHooks = Virut_InstallApiHooks, .CheckFile = Virut_CheckFile,
                                   .OnEntryPoint = Virut_OnEntryPoint, .OnHalt = Virut_OnHalt,
                                   .Clean = Virut_Clean};
constexpr TRemoverDescriptor PEPatchX{.Size = sizeof(TPEPatchXDescriptor), .Flags = RMF_SINGLE_STEP,
                                      .StepLimit = 10, .CheckSystem = ReturnSuccess,
                                      .CheckFile = PEPatchX_CheckFile, .OnEntryPoint = PEPatchX_OnEntryPoint,
                                      .Clean = PEPatchX_Clean};
constexpr TRemoverDescriptor Hezhi{.Size = sizeof(THezhiDescriptor), .Flags = RMF_NO_API_FILTER,
                                   .StepLimit = 0x30000, .CheckSystem = ReturnSuccess,
                                   .InstallApiHooks = Hezhi_InstallApiHooks, .CheckFile = CheckFileEmulateExe,
                                   .OnEntryPoint = Hezhi_OnEntryPoint, .OnFault = Hezhi_OnFault,
                                   .Clean = Hezhi_Clean};
constexpr TRemoverDescriptor Alman{.Size = sizeof(TAlmanDescriptor), .StepLimit = 0x600000,
                                   .CheckSystem = ReturnSuccess, .SelectTracedApis = Alman_SelectTracedApis,
                                   .InstallApiHooks = Alman_InstallApiHooks, .CheckFile = Alman_CheckFile,
                                   .OnEntryPoint = Alman_OnEntryPoint, .OnStep = Alman_OnStep,
                                   .Clean = Alman_Clean};
constexpr TRemoverDescriptor Prepender{.Size = sizeof(TPrependerDescriptor), .StepLimit = 1,
                                       .CheckSystem = ReturnSuccess, .CheckFile = Prepender_CheckFile,
                                       .OnEntryPoint = Prepender_OnEntryPoint, .Clean = Prepender_Clean};
constexpr TRemoverDescriptor Mabezat{.Size = sizeof(TMabezatDescriptor), .Flags = RMF_SINGLE_STEP,
                                     .StepLimit = 0x4000, .CheckSystem = ReturnSuccess,
                                     .CheckFile = Mabezat_CheckFile, .OnEntryPoint = Mabezat_OnEntryPoint,
                                     .OnStep = Mabezat_OnStep, .Clean = Mabezat_Clean};
constexpr TRemoverDescriptor Gaelicum{.Size = sizeof(TGaelicumDescriptor), .CheckSystem = ReturnSuccess,
                                      .CheckFile = CheckFileEmulateExe, .OnEntryPoint = Gaelicum_OnEntryPoint,
                                      .Clean = Gaelicum_Clean};
constexpr TRemoverDescriptor Slugin{.Size = sizeof(TSluginDescriptor), .CheckSystem = ReturnSuccess,
                                    .CheckFile = Slugin_CheckFile, .Clean = Slugin_Clean};
constexpr TRemoverDescriptor Downadup{.Size = kHeader, .Flags = RMF_REMOVE_SERVICE_OF_FILE,
                                      .StepLimit = 1, .CheckSystem = ReturnSuccess,
                                      .CheckFile = Downadup_CheckFile, .Clean = Downadup_Clean};
constexpr TRemoverDescriptor Beast{.Size = sizeof(TBeastDescriptor), .CheckFile = Beast_CheckFile,
                                   .Clean = Beast_Clean};

TRemoverCheckSystem LiveChecks[LIVE_CHECK_COUNT] = {};

// The exports the family hooks or watches are resolved by name first (an
// install fails when the catalogue lacks one); then the header is copied
// into a zero-filled record as large as the family's whole descriptor,
// private state included.
TResultCode Install(TRemoverEx* remover, const TRemoverDescriptor& form, TLiveCheckFamily live,
                    const TFamilyApi* apis = nullptr, uint32_t apiCount = 0) {
  if (!remover) return RC_INVALID_PARAMETER;
  const TResultCode rc = remover->ResolveFamilyApis(apis, apiCount);
  if (rc < 0) return rc;
  union TAnyDescriptor {
    TRemoverDescriptor Header;
    TBeastDescriptor Beast;
    TSluginDescriptor Slugin;
    TPEPatchXDescriptor PEPatchX;
    TBDG3SVXDescriptor BDG3SVX;
    TGaelicumDescriptor Gaelicum;
    TPrependerDescriptor Prepender;
    TLuderDescriptor Luder;
    TMabezatDescriptor Mabezat;
    TPariteDescriptor Parite;
    TKrizDescriptor Kriz;
    TMagistrDescriptor Magistr;
    TElkernDescriptor Elkern;
    TVampiroDescriptor Vampiro;
    THezhiDescriptor Hezhi;
    TVirutDescriptor Virut;
    // The families that hook the virus's API calls.
    TSalityDescriptor Sality;
    TAlmanDescriptor Alman;
  } record{};
  static_assert(sizeof(TRemoverDescriptor) <= sizeof(TAnyDescriptor));
  if (form.Size > sizeof record) return RC_INVALID_PARAMETER;
  record.Header = form;
  if (live < LIVE_CHECK_COUNT && LiveChecks[live]) record.Header.CheckSystem = LiveChecks[live];
  return remover->InstallDescriptor(&record.Header);
}

}  // namespace

void SetLiveSystemCheck(TLiveCheckFamily family, TRemoverCheckSystem check) {
  if (family < LIVE_CHECK_COUNT) LiveChecks[family] = check;
}

TResultCode Parite_Install(TRemoverEx* remover) { return Install(remover, Parite, LIVE_CHECK_PARITE); }
TResultCode Sality_Install(TRemoverEx* remover) { 
  return Install(remover, Sality, LIVE_CHECK_SALITY, SalityApis, SALITY_API_COUNT);
}
TResultCode Vampiro_Install(TRemoverEx* remover) { return Install(remover, Vampiro, LIVE_CHECK_VAMPIRO); }
TResultCode Elkern_Install(TRemoverEx* remover) { return Install(remover, Elkern, LIVE_CHECK_COUNT); }
TResultCode Kriz_Install(TRemoverEx* remover) {
  Kriz_TellIfMarkersUnset();
  return Install(remover, Kriz, LIVE_CHECK_KRIZ);
}
TResultCode Magistr_Install(TRemoverEx* remover) { return Install(remover, Magistr, LIVE_CHECK_COUNT); }
TResultCode BDG3SVX_Install(TRemoverEx* remover) { return Install(remover, BDG3SVX, LIVE_CHECK_BDG3SVX); }
TResultCode Luder_Install(TRemoverEx* remover) { return Install(remover, Luder, LIVE_CHECK_LUDER); }
TResultCode Virut_Install(TRemoverEx* remover) { 
  return Install(remover, Virut, LIVE_CHECK_VIRUT, VirutApis, VIRUT_API_COUNT);
}
TResultCode PEPatchX_Install(TRemoverEx* remover) { return Install(remover, PEPatchX, LIVE_CHECK_PEPATCHX); }
TResultCode Hezhi_Install(TRemoverEx* remover) { 
  return Install(remover, Hezhi, LIVE_CHECK_HEZHI, HezhiApis, HEZHI_API_COUNT);
}
TResultCode Alman_Install(TRemoverEx* remover) { 
  return Install(remover, Alman, LIVE_CHECK_ALMAN, AlmanApis, ALMAN_API_COUNT);
}
TResultCode Prepender_Install(TRemoverEx* remover) { return Install(remover, Prepender, LIVE_CHECK_PREPENDER); }
TResultCode Mabezat_Install(TRemoverEx* remover) { return Install(remover, Mabezat, LIVE_CHECK_MABEZAT); }
TResultCode Gaelicum_Install(TRemoverEx* remover) { return Install(remover, Gaelicum, LIVE_CHECK_GAELICUM); }
TResultCode Slugin_Install(TRemoverEx* remover) { return Install(remover, Slugin, LIVE_CHECK_SLUGIN); }
TResultCode Downadup_Install(TRemoverEx* remover) { return Install(remover, Downadup, LIVE_CHECK_DOWNADUP); }
TResultCode Beast_Install(TRemoverEx* remover) { return Install(remover, Beast, LIVE_CHECK_COUNT); }
