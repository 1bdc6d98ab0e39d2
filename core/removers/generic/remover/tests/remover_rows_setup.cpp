// The tests of this binary run with the family removers' table in place, as
// the programs run.
#include "families/remover_rows.h"

namespace {
[[maybe_unused]] const TRemoverTables* const kTablesBeforeTheTests = SetRemoverTables(&FamilyRemoverTables);
}  // namespace
