// Runs a mingw-built program as the sample of a fresh
// machine until it ends or stops at an export without a handler (the
// events that only report, written files and ended threads among them,
// pass, and so do the ends of the processes it started), with extra files
// placed in the machine's file system first; the program's ".rslt"
// section is then read back from guest memory. With `passInputWaits` a
// call that waits for the user (a question box, an empty message queue)
// goes on with the answer it set, as a remover that lets the sample run on
// would; the exports that waited are kept in order.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "api/api_dispatch.h"
#include "machine/run/client.h"
#include "machine/files/content_store.h"
#include "machine/processes/process.h"
#include "machine/run/run_loop.h"

class TGuestProgramRun {
 public:
  // `files`: {guest path, bytes}; `configure` may change the machine's
  // configuration before it is made; `prepare`, when given, sees the
  // machine before it runs (to add the client's overrides, say).
  TGuestProgramRun(std::vector<std::uint8_t> program,
                   const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& files,
                   void (*configure)(TEmuMachineConfig*) = nullptr, bool passInputWaits = false,
                   const std::function<void(TEmuMachine*)>& prepare = {})
      : Program(std::move(program)) {
    EmuStartup();
    EmuInitMachineConfig(&Config, nullptr);
    Config.Api = &g_ApiMachineInterface;
    Config.PageBudget = 6144;
    if (configure) configure(&Config);
    Config.Sample.Buffer = Program.data();
    Config.Sample.BufferLength = std::uint32_t(Program.size());
    Created = EmuCreateMachine(&Machine, &Config);
    if (Created < 0) return;
    for (const auto& [path, bytes] : files)
      EmuCreateVfsFileCopy(Machine, path.c_str(), bytes.data(), std::uint32_t(bytes.size()), 0);
    if (prepare) prepare(Machine);
    // Events that only report go on; the first other one ends the run.
    for (int i = 0; i < 200; ++i) {
      Last = TEmuMachineEvent{};
      EmuRun(Machine, &Last, 0, 20'000'000);
      Kinds += char(Last.Kind);
      if (Last.Kind == EMU_EV_PROCESS_CREATED && !Process)
        Process = Last.ProcessCreated.NewProcess ? Last.ProcessCreated.NewProcess : Last.Process;
      if (Last.Kind == EMU_EV_FILE_WRITTEN && Last.FileInfo.FileName)
        Written.emplace_back(Last.FileInfo.FileName, Last.FileInfo.Size);
      if (Last.Kind == EMU_EV_INPUT_WAIT && passInputWaits) {
        InputWaits.emplace_back(Last.CallInfo.ExportName ? Last.CallInfo.ExportName : "");
        continue;
      }
      const bool other = Process && Last.Process && Last.Process != Process;
      if (other && Last.Kind == EMU_EV_PROCESS_EXITED) {
        OtherExits.push_back(Last.ExitInfo);
        continue;
      }
      if (other && Last.Kind == EMU_EV_THREAD_EXITED) continue;
      if (Last.Kind != EMU_EV_PROCESS_CREATED && Last.Kind != EMU_EV_THREAD_CREATED &&
          Last.Kind != EMU_EV_THREAD_EXITED &&
          Last.Kind != EMU_EV_IMAGE_MAPPED && Last.Kind != EMU_EV_GUEST_ENTRY &&
          Last.Kind != EMU_EV_IMAGE_UNMAPPED && Last.Kind != EMU_EV_SUSPICIOUS &&
          Last.Kind != EMU_EV_THREAD_EXITED && Last.Kind != EMU_EV_FILE_WRITTEN)
        break;
    }
  }
  ~TGuestProgramRun() {
    if (Machine) EmuDestroyMachine(Machine);
  }
  TGuestProgramRun(const TGuestProgramRun&) = delete;
  TGuestProgramRun& operator=(const TGuestProgramRun&) = delete;

  // Whether the run ended with the process's exit, and its exit code and
  // termination kind.
  bool Exited() const { return Last.Kind == EMU_EV_PROCESS_EXITED; }
  std::uint32_t ExitCode() const { return Last.ExitInfo.ExitCode; }
  std::uint8_t TerminationKind() const { return Last.ExitInfo.TerminationKind; }

  // The export the run stopped at ("" when it stopped otherwise).
  std::string StopExport() const {
    return Last.Kind == EMU_EV_API_UNHANDLED && Last.CallInfo.ExportName ? Last.CallInfo.ExportName : "";
  }

  // `size` bytes of the program's ".rslt" section (empty when unreadable).
  std::vector<std::uint8_t> Results(std::size_t size) const {
    const std::uint32_t rva = SectionRva(".rslt");
    std::vector<std::uint8_t> out(size);
    std::uint32_t count = 0;
    if (!Process || !rva || !EmuReadProcessMemory(Process, Process->ImageBase + rva, out.data(),
                                                  std::uint32_t(size), &count, 0))
      return {};
    return out;
  }

  // The first `count` 32-bit words of the ".rslt" section (empty when
  // unreadable).
  std::vector<std::uint32_t> ResultWords(std::size_t count) const {
    const std::vector<std::uint8_t> raw = Results(4 * count);
    std::vector<std::uint32_t> words;
    for (std::size_t i = 0; i + 4 <= raw.size(); i += 4) words.push_back(Le32(&raw[i]));
    return words;
  }

  std::vector<std::uint8_t> Program;
  TEmuMachineConfig Config{};
  TEmuMachine* Machine = nullptr;
  TEmuProcess* Process = nullptr;
  TResultCode Created = 0;
  TEmuMachineEvent Last{};
  std::string Kinds;  // the kinds of the events in order
  // The files the program wrote, as their written events named them
  // (the node's own name and size), in order.
  std::vector<std::pair<std::string, std::uint64_t>> Written;
  // The exports whose calls waited for input, in order (passInputWaits).
  std::vector<std::string> InputWaits;
  // The ends of the processes the program started, in order (their records
  // may be gone: only the values are meant to be read).
  std::vector<TEmuExitInfo> OtherExits;

 private:
  static std::uint32_t Le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
  }
  std::uint32_t SectionRva(const char* name) const {
    const std::vector<std::uint8_t>& f = Program;
    if (f.size() < 0x40) return 0;
    const std::uint32_t pe = Le32(&f[0x3C]);
    if (std::size_t(pe) + 24 > f.size()) return 0;
    const std::uint32_t sections = f[pe + 6] | f[pe + 7] << 8;
    std::size_t at = std::size_t(pe) + 24 + (f[pe + 20] | f[pe + 21] << 8);
    for (std::uint32_t i = 0; i < sections && at + 40 <= f.size(); ++i, at += 40)
      if (std::strncmp(reinterpret_cast<const char*>(&f[at]), name, 8) == 0) return Le32(&f[at + 12]);
    return 0;
  }
};
