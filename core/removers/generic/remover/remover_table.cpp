/*
 * Decides which virus family this copy of the program removes. The program's own file name is
 * reduced to a base name and looked up among the family rows, with a class name, such as the one
 * stamped into the identification field, as the second key. Two tables are searched, the ordinary
 * families before the special ones, and the first ordinary row is the fallback. The result points
 * into these static tables, so callers neither own nor free it. A notice text can then explain a
 * choice that the program's name did not make.
 */
#include "remover/remover_table.h"

#include <cstring>

#include "families/agent.h"
#include "families/family_installs.h"
#include "remover/run_outcome.h"
#include "remover/text_helpers.h"
#include "runtime/crt.h"

// The field lives in writable data, is kept by the linker and is read through
// a volatile pointer only, so the compiler can neither fold nor drop it and a
// copy made for one family can be stamped in the program file.
extern "C" {
__attribute__((used)) volatile char RemoverIdentificationText[IDENTIFICATION_FIELD_SIZE] =
    "RemoverIdentification:NoIdentification\0                     ";
}
// An array accepts a shorter literal and fills the rest with zeros, so this check holds the
// literal, its final zero included, to exactly the field's size.
static_assert(sizeof("RemoverIdentification:NoIdentification\0                     ") ==
              IDENTIFICATION_FIELD_SIZE);

// Order matters: row 0 is the default family, and the first matching row wins a lookup. The
// all-null row must stay last, because the searches stop at a null VirusName. Tanatos shares
// Sality's install function.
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

// The numbers 1 and 2 match the positions of Agent_Routine and InducBootStub in
// SpecialRoutineTable, so the two tables must be changed together. This table too needs its
// closing null row.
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

namespace {

// Compares only as many characters as the prefix has, so "Win32/Virut" matches "win32/virut.A". A
// text shorter than the prefix fails at its terminator.
bool PrefixNoCase(const char16_t* prefix, const char16_t* text) {
  return _wcsnicmp(prefix, text, wcslen(prefix)) == 0;
}

const TRemoverTableRow* FindByShort(const TRemoverTableRow* table, const char16_t* name) {
  if (!name) return nullptr;
  for (const TRemoverTableRow* row = table; row->VirusName; ++row)
    if (EqualNoCaseAscii(row->ShortName, name)) return row;
  return nullptr;
}

const TRemoverTableRow* FindByClass(const TRemoverTableRow* table, const char* name) {
  if (!name) return nullptr;
  for (const TRemoverTableRow* row = table; row->VirusName; ++row)
    if (EqualNoCaseAscii8(row->ClassName, name)) return row;
  return nullptr;
}

}  // namespace

// Takes a full detection name, variant suffix included, and searches the ordinary families only.
// If one family name were the start of another, the longer one would have to come first in the
// table.
const TRemoverTableRow* FindRemoverByVirusName(const char16_t* text) {
  if (!text) return nullptr;
  for (const TRemoverTableRow* row = RemoverTable; row->VirusName; ++row)
    if (PrefixNoCase(row->VirusName, text)) return row;
  return nullptr;
}

const TRemoverTableRow* FindRemoverByShortName(const char16_t* name) {
  return FindByShort(RemoverTable, name);
}
const TRemoverTableRow* FindRemoverByClassName(const char* name) {
  return FindByClass(RemoverTable, name);
}
const TRemoverTableRow* FindSpecialRemoverByShortName(const char16_t* name) {
  return FindByShort(SpecialRemoverTable, name);
}
const TRemoverTableRow* FindSpecialRemoverByClassName(const char* name) {
  return FindByClass(SpecialRemoverTable, name);
}
const TRemoverTableRow* GetDefaultRemover() { return &RemoverTable[0]; }

// Copies what follows the first colon, up to a zero, the field's end or IDENTIFICATION_ROOM
// characters; out needs room for one more, the terminator. In the default field the colon is at
// index 21 and the zero at 38, so the value is "NoIdentification" and the padding spaces are not
// reached. Without a colon before the first zero, out is empty.
void ParseIdentificationField(const char* field, size_t fieldSize, char* out) {
  size_t i = 0;
  while (i < fieldSize && field[i] != ':' && field[i] != 0) ++i;
  size_t n = 0;
  if (i < fieldSize && field[i] == ':') {
    for (++i; i < fieldSize && field[i] != 0 && n < IDENTIFICATION_ROOM; ++i) out[n++] = field[i];
  }
  out[n] = 0;
}

void GetIdentificationClassName(char* out) {
  char copy[IDENTIFICATION_FIELD_SIZE];
  const volatile char* field = RemoverIdentificationText;
  // Copied byte by byte because memcpy does not take a volatile source.
  for (size_t i = 0; i < IDENTIFICATION_FIELD_SIZE; ++i) copy[i] = field[i];
  ParseIdentificationField(copy, IDENTIFICATION_FIELD_SIZE, out);
}

// Strips folders and the last extension: "C:\Tools\zqvirut.exe" gives "zqvirut", and "a.b.exe"
// gives "a.b". A null path gives an empty name.
void ProgramBaseName(const char16_t* programPath, char16_t* out, size_t outCapacity) {
  if (outCapacity == 0) return;
  out[0] = 0;
  if (!programPath) return;
  const char16_t* start = programPath;
  for (const char16_t* p = programPath; *p; ++p)
    if (*p == u'\\' || *p == u'/') start = p + 1;
  const char16_t* end = start;
  const char16_t* dot = nullptr;
  // The search starts after the last separator, so a dot in a folder name cuts nothing.
  for (; *end; ++end)
    if (*end == u'.') dot = end;
  if (dot) end = dot;
  size_t n = 0;
  // The n + 1 test keeps one place for the terminator; a longer name is cut short.
  for (const char16_t* p = start; p < end && n + 1 < outCapacity; ++p) out[n++] = *p;
  out[n] = 0;
}

// Never returns null. Both ordinary lookups come before the special ones, so a program named
// zqagent with the marker "RemoverVirut" gets the Virut row, chosen by marker.
const TRemoverTableRow* ChooseRemoverRow(const char16_t* programPath, const char* className,
                                         TRemoverChoice* how) {
  char16_t name[260];
  ProgramBaseName(programPath, name, 260);
  TRemoverChoice chosen = REMOVER_CHOSEN_BY_DEFAULT;
  const TRemoverTableRow* row = nullptr;
  if ((row = FindRemoverByShortName(name))) {
    chosen = REMOVER_CHOSEN_BY_NAME;
  } else if ((row = FindRemoverByClassName(className))) {
    chosen = REMOVER_CHOSEN_BY_MARKER;
  } else if ((row = FindSpecialRemoverByShortName(name))) {
    chosen = REMOVER_CHOSEN_BY_SPECIAL_NAME;
  } else if ((row = FindSpecialRemoverByClassName(className))) {
    chosen = REMOVER_CHOSEN_BY_SPECIAL_MARKER;
  } else {
    row = GetDefaultRemover();
  }
  if (how) *how = chosen;
  return row;
}

// Returns an empty text when the name itself made the choice, or when there is no row. The row
// must be a real one, not a table's closing null row, since its names are appended unchecked.
std::u16string RemoverChoiceNotice(const char16_t* programPath, const TRemoverTableRow* row,
                                   TRemoverChoice how) {
  if (!row || how == REMOVER_CHOSEN_BY_NAME || how == REMOVER_CHOSEN_BY_SPECIAL_NAME) return {};
  char16_t name[260];
  ProgramBaseName(programPath, name, 260);
  std::u16string text = u"The program's name \"";
  text += name;
  text += u"\" is no family's short name, so ";
  text += how == REMOVER_CHOSEN_BY_DEFAULT ? u"the first family was chosen"
                                           : u"its identification marker chose the family";
  text += u": this copy removes ";
  text += row->VirusName;
  text += u" (";
  text += row->ShortName;
  text += u"). A copy meant for another family must carry that family's short name, such as "
          u"zqvirut for Win32/Virut.";
  return text;
}
