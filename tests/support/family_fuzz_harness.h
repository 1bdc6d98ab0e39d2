// What every family's fuzz target checks of one mutated infected file
// (each family group's target makes the files; this runs them):
//  - the family's check (with its emulation runs, in the real machine) and
//    its repair, run in process on a watched copy of the file: no write
//    outside the file (past its end, or at offset -1), the file never made
//    longer, and a repair that answers failure has written nothing at all
//    (it checks everything before its first write);
//  - the scan driver over the file on a temporary drive: the file ends as
//    it was, repaired ("Cleaned") or deleted ("Deleted"), never
//    half-written; no repair copy is left and no other file changes.
// Also replayed by an ordinary test over fixed mutations, so the same
// checks run in every build.
//
// Linux only (a temporary drive with hives).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/result_codes.h"

class TRemoverEx;

namespace family_fuzz {

using TInstall = TResultCode (*)(TRemoverEx* remover);

// Runs one file through the family; "" when every check held, else what
// broke first. The status the scan driver gave the file in *status.
std::string RunFamilyCase(TInstall install, const std::vector<uint8_t>& file, int32_t* status = nullptr);

// A family group: the family and the infected base file a selector byte
// chooses (null when the selector chooses nothing).
using TGroup = TInstall (*)(uint8_t selector, std::vector<uint8_t>* base);

// A fuzz input for a group: byte 0 is the selector; with its top bit set
// the rest is the whole file, otherwise (offset lo, offset hi, byte)
// triples changed in the group's base file (bits 4-6 of the selector give
// the offsets' bits 16-18).
std::string RunFuzzInput(TGroup group, const uint8_t* data, size_t size, int32_t* status = nullptr);

// The families that decide from fixed bytes (Slugin, Beast, Downadup,
// PEPatch.X, Backdoor.Generic3.SVX): their infected files, the Slugin DLL
// and the PEPatch.X patch program, built by the test infector over small
// built programs.
TInstall StaticFamilies(uint8_t selector, std::vector<uint8_t>* base);

// The families that run a program to its entry point or decide from fixed
// bytes with a repair of their own (Gaelicum, Prepender, Luder, Mabezat):
// their infected files, dropped files and worm copies over small built
// programs.
TInstall EntryFamilies(uint8_t selector, std::vector<uint8_t>* base);
// The families whose virus is made to fault in the machine (Elkern's three
// forms, Vampiro, Hezhi's two): their infected files over small built
// programs.
TInstall FaultFamilies(uint8_t selector, std::vector<uint8_t>* base);

// The families that single-step the infected program (Parite, Kriz,
// Magistr): their infected programs over small built programs.
TInstall TracerFamilies(uint8_t selector, std::vector<uint8_t>* base);

// Virut: its programs of each entry form but the jump behind the entry
// (the small programs have no such jump) over a small built program with
// imports, and web pages with one and two iframes.
TInstall VirutFamily(uint8_t selector, std::vector<uint8_t>* base);
// The families that hook the virus's API calls (Sality's two forms and its
// dropped driver and DLL, Alman's two variants and its dropped DLL): their
// infected programs over a small built program importing what the bodies
// call.
TInstall HookFamilies(uint8_t selector, std::vector<uint8_t>* base);

// Every group, with the name of its fuzz target (and seed corpus folder) and
// the selectors that choose its base files.
struct TGroupInfo {
  const char* Name;
  TGroup Group;
  int Selectors;
};
inline constexpr TGroupInfo kGroups[] = {{"families_fuzz", StaticFamilies, 16},
                                         {"entry_families_fuzz", EntryFamilies, 16},
                                         {"tracer_families_fuzz", TracerFamilies, 8},
                                         {"fault_families_fuzz", FaultFamilies, 16},
                                         {"virut_fuzz", VirutFamily, 8},
                                         {"hook_families_fuzz", HookFamilies, 16}};

}  // namespace family_fuzz
