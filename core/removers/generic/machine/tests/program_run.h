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


inline void PutLe16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  b[at] = std::uint8_t(v);
  b[at + 1] = std::uint8_t(v >> 8);
}
inline void PutLe32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  PutLe16(b, at, v);
  PutLe16(b, at + 2, v >> 16);
}

inline constexpr std::uint64_t kReturningImageBase32 = 0x400000;
inline constexpr std::uint64_t kReturningImageBase64 = 0x140000000ULL;

// A console program whose entry returns: one code section and, when
// `imageSize` asks for more than 8 KiB, an uninitialised data section that
// takes the image up to `imageSize` (a multiple of 4 KiB), as programs with
// a large zero-filled data area have.
inline std::vector<std::uint8_t> ReturningProgram(bool is64 = false, std::uint32_t imageSize = 0x2000) {
  std::vector<std::uint8_t> b(0x400, 0);
  const bool area = imageSize > 0x2000;
  b[0] = 'M';
  b[1] = 'Z';
  PutLe32(b, 0x3C, 0x40);
  PutLe32(b, 0x40, 0x00004550);
  const std::size_t f = 0x44, o = f + 20;
  const std::uint32_t optionalSize = is64 ? 240 : 224;
  PutLe16(b, f, is64 ? 0x8664 : 0x14C);
  PutLe16(b, f + 2, area ? 2 : 1);
  PutLe16(b, f + 16, optionalSize);
  PutLe16(b, f + 18, is64 ? 0x22 : 0x102);
  PutLe16(b, o, is64 ? 0x20B : 0x10B);
  PutLe32(b, o + 16, 0x1000);  // entry
  PutLe32(b, o + 20, 0x1000);  // code base
  if (is64) {
    PutLe32(b, o + 24, std::uint32_t(kReturningImageBase64));
    PutLe32(b, o + 28, std::uint32_t(kReturningImageBase64 >> 32));
  } else {
    PutLe32(b, o + 28, std::uint32_t(kReturningImageBase32));
  }
  PutLe32(b, o + 32, 0x1000);  // section alignment
  PutLe32(b, o + 36, 0x200);   // file alignment
  PutLe16(b, o + 40, 4);       // OS version
  PutLe16(b, o + 48, 4);       // subsystem version
  PutLe32(b, o + 56, area ? imageSize : 0x2000);
  PutLe32(b, o + 60, 0x200);  // size of headers
  PutLe16(b, o + 68, 3);      // console
  // Stack and heap reserve and commit: 32-bit fields, or 64-bit ones.
  const std::size_t step = is64 ? 8 : 4;
  PutLe32(b, o + 72, 0x100000);
  PutLe32(b, o + 72 + step, 0x1000);
  PutLe32(b, o + 72 + 2 * step, 0x100000);
  PutLe32(b, o + 72 + 3 * step, 0x1000);
  PutLe32(b, o + (is64 ? 108 : 92), 16);  // directories
  const std::size_t s = o + optionalSize;
  std::memcpy(&b[s], ".text", 5);
  PutLe32(b, s + 8, 0x1000);
  PutLe32(b, s + 12, 0x1000);
  PutLe32(b, s + 16, 0x200);
  PutLe32(b, s + 20, 0x200);
  PutLe32(b, s + 36, 0x60000020);
  if (area) {
    std::memcpy(&b[s + 40], ".bss", 4);
    PutLe32(b, s + 40 + 8, imageSize - 0x2000);
    PutLe32(b, s + 40 + 12, 0x2000);
    PutLe32(b, s + 40 + 36, 0xC0000080);
  }
  b[0x200] = 0xC3;
  return b;
}

// Runs the machine until the start at the program's entry point (the
// loader's CONTEXT continued); false when it never gets there.
inline bool RunToEntry(TEmuMachine* machine) {
  for (int i = 0; i < 64; ++i) {
    TEmuMachineEvent event{};
    EmuRun(machine, &event, 0, 10'000'000);
    if (event.Kind == EMU_EV_GUEST_ENTRY && event.GuestEntry.EntryKind == 2) return true;
    // The loader's start comes as a user APC (a guest entry of kind 1).
    if (event.Kind != EMU_EV_PROCESS_CREATED && event.Kind != EMU_EV_THREAD_CREATED &&
        event.Kind != EMU_EV_IMAGE_MAPPED && event.Kind != EMU_EV_GUEST_ENTRY)
      return false;
  }
  return false;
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
