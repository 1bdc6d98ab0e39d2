// The install routines of the families built so far: the slots each one fills (and
// leaves empty), and a record large enough for its private state.
#include <gtest/gtest.h>

#include "families/families.h"
#include "families/family_installs.h"
#include "families/hook_families.h"
#include "remover/framework/remover.h"
#include "families/remover_rows.h"
#include "remover/framework/remover_table.h"

namespace {

// Each row runs one install routine and compares the slots by function address, so this proves the
// wiring and runs none of the callbacks themselves.
TEST(FamilyInstalls, SlotsAndPrivateStateOfTheBuiltFamilies) {
  struct TCase {
    // Counted from 1, while RemoverTable is indexed from 0: row 7 reads RemoverTable[6]. A row
    // inserted earlier in the table shifts these numbers.
    int Row;
    // The size of the family's own descriptor type. Row 18 gives the plain TRemoverDescriptor, so
    // it has no private state to make room for.
    size_t Size;
    // Only whether the slot is filled, not by which routine; row 19 is the one that expects it
    // empty.
    bool CheckSystem;
    TRemoverCheckFile CheckFile;
    TRemoverGoOn OnEntryPoint;
    TRemoverClean Clean;
    TRemoverGetBootScript GetBootScript;
    // The defaults let a row stop early. A row that needs OnStep must still write out the nulls
    // before it, as row 15 does.
    TRemoverFilterMember FilterArchiveMember = nullptr;
    TRemoverGoOn OnStep = nullptr;
  } cases[] = {
      {7, sizeof(TBDG3SVXDescriptor), true, BDG3SVX_CheckFile, BDG3SVX_OnEntryPoint, BDG3SVX_Clean,
       BDG3SVX_GetBootScript},
      {10, sizeof(TPEPatchXDescriptor), true, PEPatchX_CheckFile, PEPatchX_OnEntryPoint, PEPatchX_Clean, nullptr},
      {17, sizeof(TSluginDescriptor), true, Slugin_CheckFile, nullptr, Slugin_Clean, nullptr},
      {18, sizeof(TRemoverDescriptor), true, Downadup_CheckFile, nullptr, Downadup_Clean, nullptr},
      {19, sizeof(TBeastDescriptor), false, Beast_CheckFile, nullptr, Beast_Clean, nullptr},
      {16, sizeof(TGaelicumDescriptor), true, CheckFileEmulateExe, Gaelicum_OnEntryPoint, Gaelicum_Clean, nullptr},
      {13, sizeof(TPrependerDescriptor), true, Prepender_CheckFile, Prepender_OnEntryPoint, Prepender_Clean,
       nullptr},
      {8, sizeof(TLuderDescriptor), true, Luder_CheckFile, Luder_OnEntryPoint, Luder_Clean, nullptr,
       Luder_FilterArchiveMember},
      {15, sizeof(TMabezatDescriptor), true, Mabezat_CheckFile, Mabezat_OnEntryPoint, Mabezat_Clean, nullptr,
       nullptr, Mabezat_OnStep},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Row);
    // A new remover for each row, so a slot filled by one family cannot pass for the next one's.
    TRemoverEx remover;
    // ASSERT, because the descriptor is read right after; a failed install ends the whole test,
    // and the later rows are not tried.
    ASSERT_EQ(RemoverTable[c.Row - 1].Install(&remover), 0);
    const TRemoverDescriptor* d = remover.Descriptor;
    EXPECT_EQ(d->Size, c.Size);
    EXPECT_EQ(remover.DescriptorTemplate.Size, c.Size);
    EXPECT_EQ(d->CheckSystem != nullptr, c.CheckSystem);
    EXPECT_EQ(d->CheckFile, c.CheckFile);
    // A null in the row is checked too: rows 17, 18 and 19 pass only if this slot stays empty.
    EXPECT_EQ(d->OnEntryPoint, c.OnEntryPoint);
    EXPECT_EQ(d->Clean, c.Clean);
    EXPECT_EQ(d->GetBootScript, c.GetBootScript);
    // Empty for every row above, so these have no column. A family that fills one of them needs a
    // new column or a test of its own.
    EXPECT_EQ(d->SelectTracedApis, nullptr);
    EXPECT_EQ(d->InstallApiHooks, nullptr);
    EXPECT_EQ(d->FilterArchiveMember, c.FilterArchiveMember);
    EXPECT_EQ(d->OnStep, c.OnStep);
    EXPECT_EQ(d->OnBreakpoint, nullptr);
    EXPECT_EQ(d->OnFault, nullptr);
    EXPECT_EQ(d->OnHalt, nullptr);
    EXPECT_EQ(d->OnEmulationEnd, nullptr);
  }
  // The Agent repair is the special table's first routine.
  EXPECT_NE(SpecialRoutineTable[1].Routine, nullptr);
}

// Sality (and Tanatos, its second row) and Alman: the hooks, the filter's
// list and the stepping callbacks, each slot as the table gives it.
TEST(FamilyInstalls, SlotsOfTheFamiliesThatHookApiCalls) {
  // Both rows name the same install routine, so one set of expected slots serves for the two.
  for (int row : {2, 14}) {
    SCOPED_TRACE(row);
    TRemoverEx remover;
    ASSERT_EQ(RemoverTable[row - 1].Install(&remover), 0);
    const TRemoverDescriptor* d = remover.Descriptor;
    EXPECT_EQ(d->Size, sizeof(TSalityDescriptor));
    EXPECT_EQ(d->SelectTracedApis, nullptr);
    EXPECT_EQ(d->InstallApiHooks, Sality_InstallApiHooks);
    EXPECT_EQ(d->CheckFile, Sality_CheckFile);
    EXPECT_EQ(d->OnEntryPoint, Sality_OnEntryPoint);
    EXPECT_EQ(d->OnStep, Sality_OnStep);
    EXPECT_EQ(d->OnFault, Sality_OnFault);
    EXPECT_EQ(d->OnHalt, nullptr);
    EXPECT_EQ(d->Clean, Sality_Clean);
  }
  TRemoverEx remover;
  // Row 12, counted from 1 as above, so index 11.
  ASSERT_EQ(RemoverTable[12 - 1].Install(&remover), 0);
  const TRemoverDescriptor* d = remover.Descriptor;
  EXPECT_EQ(d->Size, sizeof(TAlmanDescriptor));
  // Alman fills both API slots, where the Sality rows leave this one null and fill only
  // InstallApiHooks.
  EXPECT_EQ(d->SelectTracedApis, Alman_SelectTracedApis);
  EXPECT_EQ(d->InstallApiHooks, Alman_InstallApiHooks);
  EXPECT_EQ(d->CheckFile, Alman_CheckFile);
  EXPECT_EQ(d->OnEntryPoint, Alman_OnEntryPoint);
  EXPECT_EQ(d->OnStep, Alman_OnStep);
  EXPECT_EQ(d->OnFault, nullptr);
  // Armed by the refused drop only.
  EXPECT_EQ(d->OnHalt, nullptr);
  EXPECT_EQ(d->Clean, Alman_Clean);
}

}  // namespace
