// The family removers' rows of the remover table and the special repair
// tools (families/remover_rows.cpp). The remover framework below reads them
// only through the tables a program puts in place (SetRemoverTables).
#pragma once

#include "families/family_list.h"
#include "remover/framework/remover_table.h"

// One row per line of the family list.
#define PURGIX_COUNT_ROW(order, install, virusName, shortName, className) +1
inline constexpr int REMOVER_TABLE_ROWS = 0 PURGIX_FAMILIES(PURGIX_COUNT_ROW);
#undef PURGIX_COUNT_ROW

// Each ends with an all-zero row.
extern const TRemoverTableRow RemoverTable[REMOVER_TABLE_ROWS + 1];
extern const TRemoverTableRow SpecialRemoverTable[SPECIAL_REMOVER_ROWS + 1];
extern TSpecialRemoverRow SpecialRoutineTable[SPECIAL_ROUTINE_ROWS];

// The three, as SetRemoverTables takes them.
extern const TRemoverTables FamilyRemoverTables;
