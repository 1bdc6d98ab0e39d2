// Install routines of the family removers: each fills a descriptor (size,
// flags, step limit, the callback slots the family provides) and hands it to
// TRemover::InstallDescriptor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "families/family_list.h"
#include "remover/framework/descriptor.h"
#include "runtime/result_codes.h"

class TRemoverEx;
struct TFamilyApi;

// Every family's install routine, from the family list.
#define PURGIX_DECLARE_INSTALL(order, install, virusName, shortName, className) \
  TResultCode install##_Install(TRemoverEx* remover);
PURGIX_FAMILIES(PURGIX_DECLARE_INSTALL)
#undef PURGIX_DECLARE_INSTALL

// A family's row of the remover table, written in the family's own source
// beside its install routine, one line:
//   PURGIX_FAMILY_ROW(order, Install, u"virus name", u"short name", "class name");
// The build collects these lines into the family list (family_rows_gen.py,
// which sorts the rows by their order key and refuses a key or name given
// twice). Compiled, the line checks that the list holds that very row, so a
// line the collector did not read, or a list older than the line, fails the
// build instead of leaving the family out of the table.
namespace family_rows {
struct TRowMark {
  int Order;
  TResultCode (*Install)(TRemoverEx*);
  const char16_t* VirusName;
  const char16_t* ShortName;
  const char* ClassName;
};
#define PURGIX_ROW_MARK(order, install, virusName, shortName, className) \
  TRowMark{order, install##_Install, virusName, shortName, className},
inline constexpr TRowMark kListed[] = {PURGIX_FAMILIES(PURGIX_ROW_MARK)};
#undef PURGIX_ROW_MARK

template <class TChar>
constexpr bool SameText(const TChar* a, const TChar* b) {
  for (; *a && *a == *b; ++a, ++b) {
  }
  return *a == *b;
}
constexpr bool Listed(int order, TResultCode (*install)(TRemoverEx*), const char16_t* virusName,
                      const char16_t* shortName, const char* className) {
  for (const TRowMark& row : kListed) {
    if (row.Order == order)
      return row.Install == install && SameText(row.VirusName, virusName) && SameText(row.ShortName, shortName) &&
             SameText(row.ClassName, className);
  }
  return false;
}
}  // namespace family_rows

#define PURGIX_FAMILY_ROW(order, install, virusName, shortName, className)                                 \
  static_assert(::family_rows::Listed(order, install##_Install, virusName, shortName, className),           \
                "the family list does not hold this row as written: it is collected from lines of exactly " \
                "this form by families/family_rows_gen.py")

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
