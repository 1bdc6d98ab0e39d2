// The exports a family hooks, watches or allows, named by DLL and export.
//
// An export's id (TApiId) is the catalogue's own numbering: the DLL's row
// and the export's place in it. A family never writes an id down; it lists
// the exports by name, TRemover::ResolveFamilyApis turns the list into ids
// once when the family installs, and the callbacks find each id again by
// its place in the list.
#pragma once

#include <cstdint>

#include "api/api_catalogue.h"

struct TFamilyApi {
  const char* Dll;     // file name, as the catalogue's DLL rows spell it ("kernel32.dll")
  const char* Export;  // export name, exact case
};

// The id of an export by DLL file name (any letter case) and export name
// (exact case), through the catalogue's look-up routines; 0 when the
// catalogue has no such export.
TApiId ApiIdByName(const char* dll, const char* exportName);

// Whether an id names an export of the DLL (by file name, any letter case).
bool ApiIdIsOfDll(TApiId id, const char* dll);

// Most exports one family resolves.
inline constexpr uint32_t REMOVER_FAMILY_APIS = 16;

// A hook: the family's list index of the export, and the handler that
// replaces the export's own in the current machine.
struct TFamilyApiHook {
  uint32_t Api;
  TApiHandler Handler;
};
