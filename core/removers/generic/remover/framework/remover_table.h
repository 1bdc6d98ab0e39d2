// The table of family removers, the table of special repair tools and the
// identification text that a shipped copy is stamped with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/result_codes.h"

class TRemoverEx;

using TRemoverInstall = TResultCode (*)(TRemoverEx* remover);
using TSpecialRoutine = TResultCode (*)(TRemoverEx* remover, char16_t** argv, int argc);

struct TRemoverTableRow {
  const char16_t* VirusName;
  const char16_t* ShortName;
  const char* ClassName;
  // Remover table: the family's install routine. Special-remover table: the
  // index into SpecialRoutineTable, kept in SpecialIndex (Install is null).
  TRemoverInstall Install;
  uintptr_t SpecialIndex;

  // A special row carries an index below 0xFFFF instead of a routine.
  bool IsSpecial() const { return Install == nullptr && SpecialIndex != 0 && SpecialIndex < 0xFFFF; }
};

struct TSpecialRemoverRow {
  const char16_t* Title;
  TSpecialRoutine Routine;
};

inline constexpr int SPECIAL_REMOVER_ROWS = 2;
inline constexpr int SPECIAL_ROUTINE_ROWS = 4;

// The tables every lookup below reads: the family removers' rows
// (families/remover_rows.h: FamilyRemoverTables), which name the families'
// install routines and so stand above this framework. A program puts them
// in place before its start-up; returns the tables in place before.
struct TRemoverTables {
  const TRemoverTableRow* Removers;         // one row per family, then an all-zero row
  const TRemoverTableRow* SpecialRemovers;  // SPECIAL_REMOVER_ROWS rows, then an all-zero row
  TSpecialRemoverRow* SpecialRoutines;      // SPECIAL_ROUTINE_ROWS rows
};
const TRemoverTables* SetRemoverTables(const TRemoverTables* tables);
// The tables in place (null: none yet, and every lookup finds nothing).
const TRemoverTables* GetRemoverTables();

const TRemoverTableRow* FindRemoverByVirusName(const char16_t* text);
const TRemoverTableRow* FindRemoverByShortName(const char16_t* name);
const TRemoverTableRow* FindRemoverByClassName(const char* name);
const TRemoverTableRow* FindSpecialRemoverByShortName(const char16_t* name);
const TRemoverTableRow* FindSpecialRemoverByClassName(const char* name);
const TRemoverTableRow* GetDefaultRemover();

// The stamped field: "RemoverIdentification:" then 38 bytes of room and a
// final zero. The boot-time program stores "NoIdentification"
// (remover/framework/identification_text.cpp, which a program with a field of its own
// replaces: the Win32 program's names "RemoverMabezat"). A copy made for
// one remover has its class name and a zero written over the room's start.
inline constexpr size_t IDENTIFICATION_PREFIX_LENGTH = 22;
inline constexpr size_t IDENTIFICATION_ROOM = 38;
inline constexpr size_t IDENTIFICATION_FIELD_SIZE = IDENTIFICATION_PREFIX_LENGTH + IDENTIFICATION_ROOM + 1;
// The field lives in writable data, is kept by the linker and is read
// through a volatile pointer only, so the compiler can neither fold nor drop
// it and a copy made for one remover can be stamped in the program file.
extern "C" volatile char RemoverIdentificationText[IDENTIFICATION_FIELD_SIZE];

// Copies the class name held in the field (the text after the first ':' up
// to the first zero, at most IDENTIFICATION_ROOM characters) into out, which
// has room for IDENTIFICATION_ROOM + 1 characters.
void GetIdentificationClassName(char* out);
// The same over any field image (a copy read from a program file, say).
void ParseIdentificationField(const char* field, size_t fieldSize, char* out);

// The base name of a program path: the text after its last '\' (or '/'),
// cut at its last '.'. Writes at most outCapacity - 1 characters.
void ProgramBaseName(const char16_t* programPath, char16_t* out, size_t outCapacity);

// What chose the row at start-up.
enum TRemoverChoice {
  REMOVER_CHOSEN_BY_NAME,            // the program's name is the row's short name
  REMOVER_CHOSEN_BY_MARKER,          // the identification marker names the row's class
  REMOVER_CHOSEN_BY_SPECIAL_NAME,    // the name is a repair tool's short name
  REMOVER_CHOSEN_BY_SPECIAL_MARKER,  // the marker names a repair tool's class
  REMOVER_CHOSEN_BY_DEFAULT,         // nothing matched: the first row
};

// Start-up choice: short name, class name, special short name, special
// class name, then the default row. Never null once the tables are in
// place. With `how`, tells which of them chose.
const TRemoverTableRow* ChooseRemoverRow(const char16_t* programPath, const char* className,
                                         TRemoverChoice* how = nullptr);

// What a user is told when the program's name did not choose the row: a copy
// renamed by a browser ("zqvirut (1).exe") or a typing slip would otherwise
// remove another family in silence. Empty when the name chose.
std::u16string RemoverChoiceNotice(const char16_t* programPath, const TRemoverTableRow* row,
                                   TRemoverChoice how);
