// Runs the Win32 program's live-system checks by family name on the running
// system (with the families' settings the program would read) and prints
// "<family> <result in hex>" for each, as the work routine would call them,
// and "report <status> <path or value>" for each file or value a check
// removed. "map-module" and "map-crafted-module" first put
// a stand-in of the backdoor's module into the probe's own memory.
#include <cstdio>
#include <cstring>

#include <string>

#include "families/setting_files.h"
#include "win32/live_checks.h"
#include "win32/win32_live_system.h"

namespace {

struct TCheck {
  const char* Name;
  TResultCode (*Check)(TLiveSystem&);
};

constexpr TCheck kChecks[] = {
    {"Parite", live::Parite_CheckSystem},       {"Sality", live::Sality_CheckSystem},     {"Vampiro", live::Vampiro_CheckSystem},
    {"Kriz", live::Kriz_CheckSystem},           {"BDG3SVX", live::BDG3SVX_CheckSystem},   {"Luder", live::Luder_CheckSystem},
    {"Virut", live::Virut_CheckSystem},         {"PEPatchX", live::PEPatchX_CheckSystem}, {"Hezhi", live::Hezhi_CheckSystem},
    {"Alman", live::Alman_CheckSystem},         {"Prepender", live::Prepender_CheckSystem}, {"Mabezat", live::Mabezat_CheckSystem},
    {"Gaelicum", live::Gaelicum_CheckSystem},   {"Slugin", live::Slugin_CheckSystem},     {"Downadup", live::Downadup_CheckSystem},
};

// What the checks remove is printed as "report <status> <file or value>".
class TProbeSystem : public TWin32LiveSystem {
 public:
  void Report(const std::string& what, int32_t status) override {
    std::printf("report %d %s\n", static_cast<int>(status), what.c_str());
  }
};

}  // namespace

bool MapBackdoorModule(bool crafted);

int main(int argc, char** argv) {
  // The families' settings, as the program reads them at start-up.
  std::string what, problem;
  if (!LoadFamilySettingFiles(&what, &problem)) {
    std::printf("setting %s: %s\n", what.c_str(), problem.c_str());
    return 1;
  }
  TProbeSystem system;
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
