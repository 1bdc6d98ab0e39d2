// The exports the emulating families hook, watch or allow: each family's
// ids, resolved by name when it installs, name exactly the exports its
// description lists, read back through the catalogue's own numbering.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "api/api_dispatch.h"
#include "families/family_api_lists.h"
#include "remover/framework/remover.h"
#include "families/remover_rows.h"
#include "remover/framework/remover_table.h"

namespace {

using TExport = std::pair<std::string, std::string>;  // DLL, export

// What each family's description says it hooks, watches or allows.
struct TFamilyExport {
  // Compared whole, case included, with a table row's VirusName, so a spelling that differs gives
  // that family no described exports.
  const char16_t* Family;
  // Written in lower case because Named gives the DLL name so; the export beside it keeps its
  // exact case.
  const char* Dll;
  const char* Export;
} const kDescribed[] = {
    {u"Win32/Virut", "kernel32.dll", "CreateEventA"},
    {u"Win32/Virut", "kernel32.dll", "CreateMutexA"},
    {u"Win32/Virut", "kernel32.dll", "CreateSemaphoreA"},
    {u"Win32/Virut", "kernel32.dll", "GetTickCount"},
    {u"Win32/Virut", "kernel32.dll", "SetProcessAffinityMask"},
    {u"Win32/Virut", "kernel32.dll", "SetThreadAffinityMask"},
    {u"Win32/Virut", "kernel32.dll", "FreeResource"},
    {u"Win32/Virut", "kernel32.dll", "LockResource"},
    {u"Win32/Sality", "kernel32.dll", "LoadLibraryA"},
    {u"Win32/Sality", "kernel32.dll", "GetModuleFileNameA"},
    {u"Win32/Sality", "kernel32.dll", "CreateMutexA"},
    {u"Win32/Tanatos", "kernel32.dll", "LoadLibraryA"},
    {u"Win32/Tanatos", "kernel32.dll", "GetModuleFileNameA"},
    {u"Win32/Tanatos", "kernel32.dll", "CreateMutexA"},
    {u"Win32/Alman", "kernel32.dll", "VirtualAlloc"},
    {u"Win32/Alman", "kernel32.dll", "CreateFileA"},
    {u"Win32/Alman", "kernel32.dll", "GetProcAddress"},
    {u"Win32/Alman", "kernel32.dll", "GetWindowsDirectoryA"},
    {u"Win32/Alman", "kernel32.dll", "lstrcat"},
    {u"Win32/Alman", "kernel32.dll", "lstrcatA"},
    {u"Win32/Alman", "kernel32.dll", "GetFileAttributesA"},
    {u"Win32/Hezhi", "kernel32.dll", "OpenEventA"},
    {u"Win32/Hezhi", "kernel32.dll", "WriteProcessMemory"},
};

// Changes ASCII capitals only, by adding 32 ('K', 75, becomes 'k', 107); digits, the dot and other
// bytes stay as they are, whatever the locale.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// What an id names in the catalogue.
TExport Named(TApiId id) {
  // Starts null so that a lookup which sets no row is caught by the test below instead of being
  // dereferenced.
  const TApiDllRow* row = nullptr;
  const TApiExport* record = ApiFindExportById(id, &row);
  // The "?" pair matches no entry of kDescribed, so an unknown id makes the comparison of sets
  // fail and shows up in its output.
  if (!record || !row) return {"?", "?"};
  return {Lower(row->DllName), record->Name()};
}

TEST(FamilyApis, EachFamilysIdsNameTheExportsItsDescriptionLists) {
  for (int r = 0; r < REMOVER_TABLE_ROWS; ++r) {
    const TRemoverTableRow& row = RemoverTable[r];
    const std::u16string family = row.VirusName;
    SCOPED_TRACE(std::string(family.begin(), family.end()));
    std::set<TExport> described;
    // A family without an entry in kDescribed keeps an empty set, and must then resolve no ids at
    // all to pass.
    for (const TFamilyExport& e : kDescribed)
      if (family == e.Family) described.insert({e.Dll, e.Export});

    // A new remover for each row, so that the ids counted below come from this row's Install
    // alone.
    TRemoverEx remover;
    ASSERT_EQ(row.Install(&remover), 0);
    std::set<TExport> resolved;
    std::set<TApiId> ids;
    for (uint32_t i = 0; i < remover.FamilyApiCount; ++i) {
      const TApiId id = remover.FamilyApiId(i);
      // 0 is the answer for "no id", so within the count it would mean an entry left unresolved.
      ASSERT_NE(id, 0u);
      ASSERT_GE(id, API_LOWEST_STUB_ID) << "an id a stub can carry";
      ids.insert(id);
      resolved.insert(Named(id));
      EXPECT_TRUE(ApiIdIsOfDll(id, "KERNEL32.DLL"));
    }
    // Equality works both ways: an export described but not resolved fails, and so does one
    // resolved but not described.
    EXPECT_EQ(resolved, described);
    // A set drops repeats, so a list naming one export twice would still pass the comparison
    // above; only the count tells them apart.
    EXPECT_EQ(ids.size(), remover.FamilyApiCount) << "two entries of the list share an id";
  }
  // The lists' own indexes, as the callbacks will use them.
  TRemoverEx virut;
  ASSERT_EQ(FindRemoverByShortName(u"zqvirut")->Install(&virut), 0);
  // The sets above lose the order of the list, and two swapped entries would pass them. Looking up
  // through the index constants ties each constant checked here to its export.
  EXPECT_EQ(Named(virut.FamilyApiId(VIRUT_API_GET_TICK_COUNT)), TExport("kernel32.dll", "GetTickCount"));
  EXPECT_EQ(Named(virut.FamilyApiId(VIRUT_API_CREATE_SEMAPHORE_A)), TExport("kernel32.dll", "CreateSemaphoreA"));
  // The count used as an index is one past the last entry, and must answer 0.
  EXPECT_EQ(virut.FamilyApiId(VIRUT_API_COUNT), 0u);
  TRemoverEx alman;
  ASSERT_EQ(FindRemoverByShortName(u"zqalman")->Install(&alman), 0);
  // lstrcat and lstrcatA are separate entries, so the index must give the name without the suffix.
  EXPECT_EQ(Named(alman.FamilyApiId(ALMAN_API_LSTRCAT)), TExport("kernel32.dll", "lstrcat"));
  TRemoverEx hezhi;
  ASSERT_EQ(FindRemoverByShortName(u"zqhezhi")->Install(&hezhi), 0);
  EXPECT_EQ(Named(hezhi.FamilyApiId(HEZHI_API_WRITE_PROCESS_MEMORY)), TExport("kernel32.dll", "WriteProcessMemory"));
}

TEST(FamilyApis, ANameTheCatalogueLacksIsNoId) {
  struct TCase {
    const char* Dll;
    const char* Export;
    bool Found;
  } cases[] = {
      {"kernel32.dll", "GetTickCount", true},
      {"KERNEL32.DLL", "GetTickCount", true},   // DLL names in any case
      {"kernel32.dll", "gettickcount", false},  // export names exactly
      {"kernel32.dll", "NoSuchExport", false},
      {"nosuch.dll", "GetTickCount", false},
      {"kernel32", "GetTickCount", false},
      {"ntdll.dll", "NtClose", true},
  };
  for (const TCase& c : cases) EXPECT_EQ(ApiIdByName(c.Dll, c.Export) != 0, c.Found) << c.Dll << " " << c.Export;
  EXPECT_EQ(Named(ApiIdByName("ntdll.dll", "NtClose")), TExport("ntdll.dll", "NtClose"));
  // The loop over the families only expects a yes from this check; here it must say no.
  EXPECT_FALSE(ApiIdIsOfDll(ApiIdByName("ntdll.dll", "NtClose"), "kernel32.dll"));

  // A list with a name the catalogue lacks resolves to nothing, and the
  // previous list is gone with it.
  TRemoverEx remover;
  const TFamilyApi good[] = {{"kernel32.dll", "GetTickCount"}};
  const TFamilyApi bad[] = {{"kernel32.dll", "GetTickCount"}, {"kernel32.dll", "NoSuchExport"}};
  // Fills the list first, so that the failing call below has something to clear.
  ASSERT_EQ(remover.ResolveFamilyApis(good, 1), 0);
  EXPECT_EQ(remover.FamilyApiCount, 1u);
  // The first name of this list does resolve; the second fails the whole call, and the count must
  // drop to 0, not stay at 1.
  EXPECT_EQ(remover.ResolveFamilyApis(bad, 2), RC_OBJECT_NOT_FOUND);
  EXPECT_EQ(remover.FamilyApiCount, 0u);
  EXPECT_EQ(remover.FamilyApiId(0), 0u);
  // The array holds a single entry, so the call has to refuse on the count alone, before it reads
  // that many.
  EXPECT_EQ(remover.ResolveFamilyApis(good, REMOVER_FAMILY_APIS + 1), RC_INVALID_PARAMETER);
}

}  // namespace
