// Programs for the benchmarks that run whole machines: read from the build
// tree (built there by the mingw-w64 cross compilers), given to a fresh
// machine as its sample, and run to their entry point.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "api/api_dispatch.h"
#include "machine/run/client.h"
#include "machine/run/run_loop.h"
#include "machine/tests/program_run.h"

namespace bench_programs {

inline std::vector<std::uint8_t> ReadProgram(const std::string& path) {
  std::vector<std::uint8_t> out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    std::uint8_t buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.insert(out.end(), buffer, buffer + n);
    std::fclose(f);
  }
  return out;
}

// A machine with the program as its sample (null when creation failed).
inline TEmuMachine* CreateMachine(const std::vector<std::uint8_t>& program) {
  TEmuMachineConfig config;
  e2e::InitProgramConfig(&config, program);
  TEmuMachine* machine = nullptr;
  return EmuCreateMachine(&machine, &config) < 0 ? nullptr : machine;
}

// Runs the machine until the start at the program's entry point; false
// when it never gets there.
inline bool RunToEntry(TEmuMachine* machine) { return e2e::RunToEntry(machine); }

}  // namespace bench_programs
