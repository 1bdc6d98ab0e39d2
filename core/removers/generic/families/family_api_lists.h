// The exports each emulating family hooks, watches or allows, by DLL and
// name (the ids come from the catalogue when the family installs; see
// remover/framework/family_apis.h). Each family's callbacks find an id by the index
// named here: remover->FamilyApiId(VIRUT_API_GET_TICK_COUNT).
#pragma once

#include <cstdint>

#include "remover/framework/family_apis.h"

// ---------------------------------------------------------------- Virut
// Hooked: the three Create calls the decrypted body announces itself with,
// and GetTickCount; watched as well: the affinity calls and the resource
// calls of its timing loops.
enum : uint32_t {
  VIRUT_API_CREATE_EVENT_A,
  VIRUT_API_CREATE_MUTEX_A,
  VIRUT_API_CREATE_SEMAPHORE_A,
  VIRUT_API_GET_TICK_COUNT,
  VIRUT_API_SET_PROCESS_AFFINITY_MASK,
  VIRUT_API_SET_THREAD_AFFINITY_MASK,
  VIRUT_API_FREE_RESOURCE,
  VIRUT_API_LOCK_RESOURCE,
  VIRUT_API_COUNT
};
extern const TFamilyApi VirutApis[VIRUT_API_COUNT];

// ---------------------------------------------------------------- Sality and Tanatos
enum : uint32_t {
  SALITY_API_LOAD_LIBRARY_A,
  SALITY_API_GET_MODULE_FILE_NAME_A,
  SALITY_API_CREATE_MUTEX_A,
  SALITY_API_COUNT
};
extern const TFamilyApi SalityApis[SALITY_API_COUNT];

// ---------------------------------------------------------------- Alman
// Hooked: VirtualAlloc and CreateFileA; allowed once the filter is on: all
// of the list.
enum : uint32_t {
  ALMAN_API_VIRTUAL_ALLOC,
  ALMAN_API_CREATE_FILE_A,
  ALMAN_API_GET_PROC_ADDRESS,
  ALMAN_API_GET_WINDOWS_DIRECTORY_A,
  ALMAN_API_LSTRCAT,
  ALMAN_API_LSTRCAT_A,
  ALMAN_API_GET_FILE_ATTRIBUTES_A,
  ALMAN_API_COUNT
};
extern const TFamilyApi AlmanApis[ALMAN_API_COUNT];

// ---------------------------------------------------------------- Hezhi
enum : uint32_t {
  HEZHI_API_OPEN_EVENT_A,
  HEZHI_API_WRITE_PROCESS_MEMORY,
  HEZHI_API_COUNT
};
extern const TFamilyApi HezhiApis[HEZHI_API_COUNT];
