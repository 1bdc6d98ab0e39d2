// The rows of the remover table: one per family remover, with its virus
// name, short name, class name and install routine, and the special repair
// tools. The programs put them in place with SetRemoverTables.
#include "families/remover_rows.h"

#include "families/agent.h"
#include "families/family_installs.h"
#include "remover/run_outcome.h"

const TRemoverTableRow RemoverTable[REMOVER_TABLE_ROWS + 1] = {
    {u"Win32/Parite", u"zqparite", "RemoverParite", Parite_Install, 0},
    {u"Win32/Sality", u"zqslt", "RemoverSality", Sality_Install, 0},
    {u"Win32/Vampiro", u"zqvampir", "RemoverVampiro", Vampiro_Install, 0},
    {u"Win32/Elkern", u"zqelkern", "RemoverElkern", Elkern_Install, 0},
    {u"Win32/Kriz", u"zqkriz", "RemoverKriz", Kriz_Install, 0},
    {u"Win32/Magistr", u"zqmagist", "RemoverMagistr", Magistr_Install, 0},
    {u"Backdoor.Generic3.SVX", u"zqbg3svx", "RemoverBDG3SVX", BDG3SVX_Install, 0},
    {u"I-Worm/Luder", u"zqluder", "RemoverLuder", Luder_Install, 0},
    {u"Win32/Virut", u"zqvirut", "RemoverVirut", Virut_Install, 0},
    {u"Win32/PEPatch.X", u"zqpatchx", "RemoverPEPatchX", PEPatchX_Install, 0},
    {u"Win32/Hezhi", u"zqhezhi", "RemoverHezhi", Hezhi_Install, 0},
    {u"Win32/Alman", u"zqalman", "RemoverAlman", Alman_Install, 0},
    {u"Win32/Prepender", u"zqprepnd", "RemoverPrepender", Prepender_Install, 0},
    {u"Win32/Tanatos", u"zqtanat", "RemoverTanatos", Sality_Install, 0},
    {u"Win32/Mabezat", u"zqmabez", "RemoverMabezat", Mabezat_Install, 0},
    {u"Win32/Gaelicum", u"zqgael", "RemoverGaelicum", Gaelicum_Install, 0},
    {u"Win32/Slugin", u"zqslugin", "RemoverSlugin", Slugin_Install, 0},
    {u"Win32/Downadup", u"zqdndup", "RemoverDownadup", Downadup_Install, 0},
    {u"Win95/Beast", u"zqbeast", "RemoverBeast", Beast_Install, 0},
    {nullptr, nullptr, nullptr, nullptr, 0},
};

const TRemoverTableRow SpecialRemoverTable[SPECIAL_REMOVER_ROWS + 1] = {
    {u"Win32/Agent", u"zqagent", "RemoverAgent", nullptr, 1},
    {u"Win32/Induc", u"zqinduc", "RemoverInduc", nullptr, 2},
    {nullptr, nullptr, nullptr, nullptr, 0},
};

namespace {
// The Induc repair means nothing at boot time. Nothing was checked, so the
// run is not reported as having found nothing.
TResultCode InducBootStub(TRemoverEx*, char16_t**, int) {
  NoteRunError();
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
