#include "remover/framework/remover_table.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "remover/framework/text_helpers.h"
#include "runtime/crt.h"

namespace {
// The tables the lookups read (SetRemoverTables).
const TRemoverTables* g_Tables = nullptr;
}  // namespace

const TRemoverTables* SetRemoverTables(const TRemoverTables* tables) {
  const TRemoverTables* previous = g_Tables;
  g_Tables = tables;
  return previous;
}

const TRemoverTables* GetRemoverTables() { return g_Tables; }

namespace {

bool PrefixNoCase(const char16_t* prefix, const char16_t* text) {
  return _wcsnicmp(prefix, text, wcslen(prefix)) == 0;
}

const TRemoverTableRow* FindByShort(const TRemoverTableRow* table, const char16_t* name) {
  if (!name || !table) return nullptr;
  for (const TRemoverTableRow* row = table; row->VirusName; ++row)
    if (EqualNoCaseAscii(row->ShortName, name)) return row;
  return nullptr;
}

const TRemoverTableRow* FindByClass(const TRemoverTableRow* table, const char* name) {
  if (!name || !table) return nullptr;
  for (const TRemoverTableRow* row = table; row->VirusName; ++row)
    if (EqualNoCaseAscii8(row->ClassName, name)) return row;
  return nullptr;
}

}  // namespace

const TRemoverTableRow* FindRemoverByVirusName(const char16_t* text) {
  if (!text || !g_Tables) return nullptr;
  for (const TRemoverTableRow* row = g_Tables->Removers; row->VirusName; ++row)
    if (PrefixNoCase(row->VirusName, text)) return row;
  return nullptr;
}

const TRemoverTableRow* FindRemoverByShortName(const char16_t* name) {
  return FindByShort(g_Tables ? g_Tables->Removers : nullptr, name);
}
const TRemoverTableRow* FindRemoverByClassName(const char* name) {
  return FindByClass(g_Tables ? g_Tables->Removers : nullptr, name);
}
const TRemoverTableRow* FindSpecialRemoverByShortName(const char16_t* name) {
  return FindByShort(g_Tables ? g_Tables->SpecialRemovers : nullptr, name);
}
const TRemoverTableRow* FindSpecialRemoverByClassName(const char* name) {
  return FindByClass(g_Tables ? g_Tables->SpecialRemovers : nullptr, name);
}
const TRemoverTableRow* GetDefaultRemover() { return g_Tables ? &g_Tables->Removers[0] : nullptr; }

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
  for (size_t i = 0; i < IDENTIFICATION_FIELD_SIZE; ++i) copy[i] = field[i];
  ParseIdentificationField(copy, IDENTIFICATION_FIELD_SIZE, out);
}

void ProgramBaseName(const char16_t* programPath, char16_t* out, size_t outCapacity) {
  if (outCapacity == 0) return;
  out[0] = 0;
  if (!programPath) return;
  const char16_t* start = programPath;
  for (const char16_t* p = programPath; *p; ++p)
    if (*p == u'\\' || *p == u'/') start = p + 1;
  const char16_t* end = start;
  const char16_t* dot = nullptr;
  for (; *end; ++end)
    if (*end == u'.') dot = end;
  if (dot) end = dot;
  size_t n = 0;
  for (const char16_t* p = start; p < end && n + 1 < outCapacity; ++p) out[n++] = *p;
  out[n] = 0;
}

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

namespace {

// Letters to insert, delete or change to make one name of the other,
// letter case aside.
size_t EditDistance(std::u16string_view a, std::u16string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      const size_t change = diagonal + (FoldAscii(a[i - 1]) == FoldAscii(b[j - 1]) ? 0 : 1);
      row[j] = std::min({change, above + 1, row[j - 1] + 1});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The family or repair whose short name is nearest to `name`, when it is
// near enough to be what was meant (a letter or two off, or a copy's
// " (1)"); null otherwise.
const TRemoverTableRow* NearestShortName(std::u16string_view name) {
  if (!g_Tables) return nullptr;
  const TRemoverTableRow* best = nullptr;
  size_t bestDistance = 0;
  for (const TRemoverTableRow* table : {g_Tables->Removers, g_Tables->SpecialRemovers}) {
    for (const TRemoverTableRow* row = table; row && row->VirusName; ++row) {
      const size_t d = EditDistance(name, row->ShortName);
      if (!best || d < bestDistance) {
        best = row;
        bestDistance = d;
      }
    }
  }
  return best && bestDistance <= std::max<size_t>(2, name.size() / 2) ? best : nullptr;
}

}  // namespace

std::u16string RemoverChoiceNotice(const char16_t* programPath, const TRemoverTableRow* row,
                                   TRemoverChoice how) {
  if (!row || how == REMOVER_CHOSEN_BY_NAME || how == REMOVER_CHOSEN_BY_SPECIAL_NAME) return {};
  char16_t name[260];
  ProgramBaseName(programPath, name, 260);
  const std::u16string what = row->IsSpecial() ? u"runs the " + std::u16string(row->VirusName) + u" repair"
                                               : u"removes " + std::u16string(row->VirusName);
  std::u16string text = u"The program's name \"";
  text += name;
  if (const TRemoverTableRow* tool = FindSpecialRemoverByShortName(name)) {
    // A repair tool's name loses to a marker that names a family (the Win32
    // program's, as built): the repair runs only in a copy whose marker
    // names it.
    text += u"\" is the short name of the ";
    text += tool->VirusName;
    text += u" repair, but this copy's identification marker chose first: this copy ";
    text += what;
    text += u" (";
    text += row->ShortName;
    text += u"). The repair runs in the copy of the program made for it, whose marker names it (";
    text += tool->ShortName;
    text += u".exe, built beside Purgix.exe).";
    return text;
  }
  text += u"\" is no family's short name, so ";
  text += how == REMOVER_CHOSEN_BY_DEFAULT ? u"the first family was chosen"
                                           : u"its identification marker chose the family";
  text += u": this copy ";
  text += what;
  text += u" (";
  text += row->ShortName;
  text += u"). A copy meant for another family must carry that family's short name";
  if (const TRemoverTableRow* nearest = NearestShortName(name)) {
    // A mistyped name most likely meant the family it nearly spells.
    text += u": the nearest to \"";
    text += name;
    text += u"\" is ";
    text += nearest->ShortName;
    text += u", for ";
    text += nearest->VirusName;
    text += u".";
  } else {
    text += u", such as zqvirut for Win32/Virut.";
  }
  return text;
}
