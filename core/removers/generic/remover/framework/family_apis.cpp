/*
 * Turns the DLL and export names a family lists into API ids, which the family then refers to by
 * their index in that list. ResolveFamilyApis must succeed first; a failed call leaves the count
 * at 0, so later lookups find nothing. Hooks and allowed calls also need a Session.
 */
#include "remover/framework/family_apis.h"

#include "api/api_dispatch.h"
#include "machine/run/client.h"
#include "remover/framework/remover.h"

TApiId ApiIdByName(const char* dll, const char* exportName) {
  const TApiDllRow* row = ApiFindDllRow(dll);
  if (!row) return 0;
  const int32_t index = ApiFindExportIndex(row, exportName);
  if (index < 0) return 0;
  // Rows are numbered from 1 here, and 0 is kept as the answer for a name not found.
  return ApiMakeId(static_cast<uint32_t>(row - g_ApiDllRows) + 1, static_cast<uint32_t>(index));
}

bool ApiIdIsOfDll(TApiId id, const char* dll) {
  const TApiDllRow* named = ApiFindDllRow(dll);
  const TApiDllRow* row = nullptr;
  return named && ApiFindExportById(id, &row) && row == named;
}

TResultCode TRemover::ResolveFamilyApis(const TFamilyApi* apis, uint32_t count) {
  FamilyApiCount = 0;
  if (count > REMOVER_FAMILY_APIS || (count && !apis)) return RC_INVALID_PARAMETER;
  TApiId ids[REMOVER_FAMILY_APIS] = {};
  for (uint32_t i = 0; i < count; ++i) {
    ids[i] = ApiIdByName(apis[i].Dll, apis[i].Export);
    // A family that cannot watch what it means to watch would judge files
    // on the wrong calls: it does not install.
    if (ids[i] == 0) return RC_OBJECT_NOT_FOUND;
  }
  // Reached only when every name resolved, so a failed call leaves no partial set in use; slots
  // past count become 0.
  for (uint32_t i = 0; i < REMOVER_FAMILY_APIS; ++i) FamilyApiIds[i] = ids[i];
  FamilyApiCount = count;
  return 0;
}

TApiId TRemover::FamilyApiId(uint32_t index) const { return index < FamilyApiCount ? FamilyApiIds[index] : 0; }

int32_t TRemover::FamilyApiAtStop() const {
  const TApiId id = ApiIdAtStop();
  if (id == 0) return -1;
  for (uint32_t i = 0; i < FamilyApiCount; ++i)
    if (FamilyApiIds[i] == id) return static_cast<int32_t>(i);
  return -1;
}

bool TRemover::AddFamilyApiOverrides(const TFamilyApiHook* hooks, uint32_t count, TApiHandlerEntry* replaced) {
  if (count == 0) return true;
  if (!Session || !hooks || count > REMOVER_FAMILY_APIS) return false;
  // The extra zeroed slot ends the table even when all the others are filled. Entries are checked
  // before the single call below, so one bad index or null handler means no override is added.
  TApiOverride table[REMOVER_FAMILY_APIS + 1] = {};
  for (uint32_t i = 0; i < count; ++i) {
    const TApiId id = FamilyApiId(hooks[i].Api);
    if (id == 0 || !hooks[i].Handler) return false;
    table[i] = {{hooks[i].Handler, 0}, id};
  }
  return EmuAddApiOverrides(Session, table, replaced);
}

bool TRemover::AllowFamilyApis(const uint32_t* apis, uint32_t count) {
  if (count == 0) return true;
  if (!Session || !apis || count > REMOVER_FAMILY_APIS) return false;
  uint32_t ids[REMOVER_FAMILY_APIS + 1] = {};
  for (uint32_t i = 0; i < count; ++i) {
    // An index outside the resolved set gives 0, which refuses the whole list.
    ids[i] = FamilyApiId(apis[i]);
    if (ids[i] == 0) return false;
  }
  return EmuAddAllowedApis(Session, ids);
}
