// The rows of the remover table: one per family remover, with its virus
// name, short name, class name and install routine (from the family list the
// build collects from the PURGIX_FAMILY_ROW line in each family's source),
// and the special repair tools. The programs put them in place with
// SetRemoverTables.
#include "families/remover_rows.h"

#include "families/agent.h"
#include "families/family_installs.h"
#include "remover/framework/remover.h"
#include "remover/framework/run_outcome.h"

#define PURGIX_REMOVER_ROW(order, install, virusName, shortName, className) \
  {virusName, shortName, className, install##_Install, 0},
const TRemoverTableRow RemoverTable[REMOVER_TABLE_ROWS + 1] = {
    PURGIX_FAMILIES(PURGIX_REMOVER_ROW)
    {nullptr, nullptr, nullptr, nullptr, 0},
};
#undef PURGIX_REMOVER_ROW

const TRemoverTableRow SpecialRemoverTable[SPECIAL_REMOVER_ROWS + 1] = {
    {u"Win32/Agent", u"zqagent", "RemoverAgent", nullptr, 1},
    {u"Win32/Induc", u"zqinduc", "RemoverInduc", nullptr, 2},
    {nullptr, nullptr, nullptr, nullptr, 0},
};

namespace {
// The Induc repair means nothing at boot time. Nothing was checked, so the
// run is not reported as having found nothing, nor as complete.
TResultCode InducBootStub(TRemoverEx* remover, char16_t**, int) {
  NoteRunError();
  if (remover) remover->RunFailed = true;
  return 0;
}
}  // namespace

TSpecialRemoverRow SpecialRoutineTable[SPECIAL_ROUTINE_ROWS] = {
    {nullptr, nullptr},
    {nullptr, Agent_Routine},
    {nullptr, InducBootStub},
    {nullptr, nullptr},
};

const TRemoverTables FamilyRemoverTables = {RemoverTable, SpecialRemoverTable, SpecialRoutineTable};
