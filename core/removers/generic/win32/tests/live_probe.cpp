// Runs the Win32 program's live-system checks by family name on the running
// system and prints "<family> <result in hex>" for each, as the work
// routine would call them. "map-module" and "map-crafted-module" first put
// a stand-in of the backdoor's module into the probe's own memory.
#include <cstdio>
#include <cstring>

#include "win32/live_checks.h"
#include "win32/win32_live_system.h"

namespace {

struct TCheck {
  const char* Name;
  TResultCode (*Check)(TLiveSystem&);
};

constexpr TCheck kChecks[] = {
    {"Parite", live::Parite_Check},       {"Sality", live::Sality_Check},     {"Vampiro", live::Vampiro_Check},
    {"Kriz", live::Kriz_Check},           {"BDG3SVX", live::BDG3SVX_Check},   {"Luder", live::Luder_Check},
    {"Virut", live::Virut_Check},         {"PEPatchX", live::PEPatchX_Check}, {"Hezhi", live::Hezhi_Check},
    {"Alman", live::Alman_Check},         {"Prepender", live::Prepender_Check}, {"Mabezat", live::Mabezat_Check},
    {"Gaelicum", live::Gaelicum_Check},   {"Slugin", live::Slugin_Check},     {"Downadup", live::Downadup_Check},
};

}  // namespace

bool MapBackdoorModule(bool crafted);

int main(int argc, char** argv) {
  TWin32LiveSystem system;
  int unknown = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "map-module") == 0 || std::strcmp(argv[i], "map-crafted-module") == 0) {
      if (!MapBackdoorModule(argv[i][4] == 'c')) ++unknown;
      continue;
    }
    bool found = false;
    for (const TCheck& check : kChecks) {
      if (std::strcmp(check.Name, argv[i]) != 0 && std::strcmp(argv[i], "all") != 0) continue;
      found = true;
      std::printf("%s %#x\n", check.Name, static_cast<unsigned>(check.Check(system)));
    }
    if (!found) {
      std::printf("unknown %s\n", argv[i]);
      ++unknown;
    }
  }
  std::fflush(stdout);
  return unknown;
}
