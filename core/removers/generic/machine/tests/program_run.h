// A mingw-built guest program run in a fresh machine through the client
// interface: created as the sample, run event by event until it stops at an
// export without a handler (or ends otherwise), exception events answered
// with delivery; and readers of the program file.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "api/api_dispatch.h"
#include "machine/run/client.h"
#include "machine/processes/process.h"
#include "machine/run/run_loop.h"

namespace e2e {

inline std::uint32_t Le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}

// RVA of a named section of a PE file (0 when absent).
inline std::uint32_t SectionRva(const std::vector<std::uint8_t>& file, const char* name) {
  if (file.size() < 0x40) return 0;
  const std::uint32_t pe = Le32(file, 0x3C);
  if (pe + 24 > file.size()) return 0;
  const std::uint32_t sections = file[pe + 6] | file[pe + 7] << 8;
  const std::uint32_t optional = file[pe + 20] | file[pe + 21] << 8;
  std::size_t at = pe + 24 + optional;
  for (std::uint32_t i = 0; i < sections && at + 40 <= file.size(); ++i, at += 40) {
    if (std::strncmp(reinterpret_cast<const char*>(&file[at]), name, 8) == 0) return Le32(file, at + 12);
  }
  return 0;
}


// One event as the tests compare it: the kind and the payload fields that
// do not depend on host addresses.
struct TSeenEvent {
  std::uint8_t Kind;
  std::uint32_t Clocks;
  std::string Module;
  std::string Export;
  std::uint32_t EntryKind;
  std::uint8_t FaultStatus;
  std::uint64_t FaultRip;
  bool operator==(const TSeenEvent&) const = default;
};

// The configuration every program run here gives its machine: the budgets
// of a scan's machine, and `program` as the sample (which must outlive the
// machine's creation).
inline void InitProgramConfig(TEmuMachineConfig* config, const std::vector<std::uint8_t>& program) {
  EmuInitMachineConfig(config, nullptr);
  config->Api = &g_ApiMachineInterface;
  config->PageBudget = 6144;
  config->ThreadLimit = 80;
  config->Sample.Buffer = program.data();
  config->Sample.BufferLength = std::uint32_t(program.size());
}

// A machine running one program: created with the program as the sample,
// run until it stops at an export without handler (or ends otherwise).
class TProgramRun {
 public:
  TProgramRun(const std::vector<std::uint8_t>& program, std::uint32_t traceFlags) : Program(program) {
    EmuStartup();
    InitProgramConfig(&Config, Program);
    Created = EmuCreateMachine(&Machine, &Config);
    if (Created < 0) return;
    for (int i = 0; i < 200; ++i) {
      TEmuMachineEvent event{};
      const std::uint32_t clocks = EmuRun(Machine, &event, traceFlags, 20'000'000);
      TSeenEvent seen{event.Kind, clocks, "", "", 0, 0, 0};
      switch (event.Kind) {
        case EMU_EV_API_UNHANDLED:
          if (event.CallInfo.ModuleName) seen.Module = event.CallInfo.ModuleName;
          if (event.CallInfo.ExportName) seen.Export = event.CallInfo.ExportName;
          break;
        case EMU_EV_GUEST_ENTRY:
          seen.EntryKind = event.GuestEntry.EntryKind;
          break;
        case EMU_EV_EXCEPTION:
          seen.FaultStatus = event.FaultInfo.Status;
          seen.FaultRip = event.FaultInfo.FaultRip;
          break;
        case EMU_EV_PROCESS_CREATED:
          if (!Process) Process = event.ProcessCreated.NewProcess ? event.ProcessCreated.NewProcess : event.Process;
          break;
        default:
          break;
      }
      Events.push_back(seen);
      if (event.Kind == EMU_EV_EXCEPTION) {
        EmuContinueAfterEvent(Machine, EMU_REPLY_DELIVER);
        continue;
      }
      if (event.Kind != EMU_EV_PROCESS_CREATED && event.Kind != EMU_EV_THREAD_CREATED &&
          event.Kind != EMU_EV_IMAGE_MAPPED && event.Kind != EMU_EV_GUEST_ENTRY &&
          event.Kind != EMU_EV_IMAGE_UNMAPPED && event.Kind != EMU_EV_SUSPICIOUS)
        break;
    }
  }
  ~TProgramRun() {
    if (Machine) EmuDestroyMachine(Machine);
  }
  TProgramRun(const TProgramRun&) = delete;
  TProgramRun& operator=(const TProgramRun&) = delete;

  std::string Kinds() const {
    std::string s;
    for (const TSeenEvent& e : Events) s += char(e.Kind);
    return s;
  }

  std::vector<std::uint8_t> Program;
  TEmuMachineConfig Config{};
  TEmuMachine* Machine = nullptr;
  TEmuProcess* Process = nullptr;
  TResultCode Created = 0;
  std::vector<TSeenEvent> Events;
};

}  // namespace e2e
