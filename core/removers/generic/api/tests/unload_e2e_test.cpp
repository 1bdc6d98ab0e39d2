// A mingw-built program (x86 and x64, no C run time) run in a fresh machine:
// it loads a DLL (its TLS callback and entry run), resolves an export that
// forwards through two more DLLs (one call loads both, and both entries
// run, in the order the DLLs were loaded), turns off the DLL's thread calls, frees it twice (the second free
// runs its DLL_PROCESS_DETACH), frees handles that name nothing and a
// data-file load, and stops at an export without a handler. The program
// records what it saw in its ".rslt" section, which the test reads back.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "api/tests/guest_program_run.h"
#include "support/file_bytes.h"

namespace {

#ifdef PURGIX_API_UNLOAD_DIR
const std::string kUnloadE2eDir = PURGIX_API_UNLOAD_DIR;
#else
const std::string kUnloadE2eDir;
#endif

std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// The program's Results record, field by field.
struct TUnloadResults {
  std::uint64_t Module = 0;
  std::int32_t AttachReasons[8] = {};
  std::int32_t AttachCount = 0, TlsAtLoad = 0, ChainDep = 0, FwdAttached = 0, DepSawFwd = 0, Disable = 0, Free = 0;
  std::int32_t Detach[2] = {};
  std::int32_t CountAfterFree = 0, SecondLoadCount = 0;
  std::int32_t FreeTwice[2] = {};
  std::int32_t FreeBad = 0, FreeBadError = 0, DisableBad = 0, DisableBadError = 0;
  std::uint64_t DataModule = 0;
  std::int32_t FreeData = 0, Marker = 0;
};

TUnloadResults ReadResults(const std::vector<std::uint8_t>& record) {
  std::uint8_t raw[160] = {};
  EXPECT_EQ(record.size(), sizeof raw);
  if (record.size() == sizeof raw) std::memcpy(raw, record.data(), sizeof raw);
  std::size_t o = 0;
  auto i32 = [&]() {
    const std::int32_t v = std::int32_t(Le32(raw + o));
    o += 4;
    return v;
  };
  auto u64 = [&]() {
    o = (o + 7) & ~std::size_t(7);
    const std::uint64_t v = Le32(raw + o) | std::uint64_t(Le32(raw + o + 4)) << 32;
    o += 8;
    return v;
  };
  TUnloadResults r;
  r.Module = u64();
  for (std::int32_t& v : r.AttachReasons) v = i32();
  r.AttachCount = i32();
  r.TlsAtLoad = i32();
  r.ChainDep = i32();
  r.FwdAttached = i32();
  r.DepSawFwd = i32();
  r.Disable = i32();
  r.Free = i32();
  r.Detach[0] = i32();
  r.Detach[1] = i32();
  r.CountAfterFree = i32();
  r.SecondLoadCount = i32();
  r.FreeTwice[0] = i32();
  r.FreeTwice[1] = i32();
  r.FreeBad = i32();
  r.FreeBadError = i32();
  r.DisableBad = i32();
  r.DisableBadError = i32();
  r.DataModule = u64();
  r.FreeData = i32();
  r.Marker = i32();
  return r;
}

class DllUnload : public ::testing::TestWithParam<const char*> {};

TEST_P(DllUnload, LoadedDllsAttachInDependencyOrderAndTheLastFreeDetaches) {
  const std::string dir = kUnloadE2eDir + "/" + GetParam();
  std::vector<std::uint8_t> program = ReadFileBytes(dir + "/unload_program.exe");
  // The DLLs where the search finds them, whatever the redirection.
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
  for (const char* name : {"unload_dll.dll", "unload_fwd.dll", "unload_dep.dll"}) {
    const std::vector<std::uint8_t> bytes = ReadFileBytes(dir + "/" + name);
    if (bytes.empty()) program.clear();
    for (const char* folder : {"C:\\WINDOWS\\system32\\", "C:\\WINDOWS\\SysWOW64\\"})
      files.emplace_back(std::string(folder) + name, bytes);
  }
  if (program.empty()) GTEST_SKIP() << "the mingw-w64 cross compilers built nothing";
  TGuestProgramRun run(program, files);
  ASSERT_GE(run.Created, 0);
  ASSERT_NE(run.Process, nullptr) << run.Kinds;
  EXPECT_EQ(run.StopExport(), "GetLargePageMinimum") << run.Kinds;
  const TUnloadResults r = ReadResults(run.Results(160));
  EXPECT_EQ(r.Marker, 0x600DF00D);
  ASSERT_NE(r.Module, 0u);
  // Loading: the entry ran once with DLL_PROCESS_ATTACH, after the TLS
  // callback.
  EXPECT_EQ(r.AttachCount, 1);
  EXPECT_EQ(r.AttachReasons[0], 1);
  EXPECT_EQ(r.TlsAtLoad, 1);
  // One GetProcAddress loaded the two DLLs of the forwarder chain: each
  // got its own run of its entry.
  EXPECT_EQ(r.ChainDep, 1) << "the last DLL of the chain";
  EXPECT_EQ(r.FwdAttached, 1) << "the middle DLL of the chain";
  EXPECT_EQ(r.DepSawFwd, 1) << "in the order they were loaded: the middle DLL first";
  EXPECT_EQ(r.Disable, 1);
  // A second LoadLibrary only counts; its FreeLibrary does not detach.
  EXPECT_EQ(r.SecondLoadCount, 1);
  EXPECT_EQ(r.FreeTwice[0], 1);
  EXPECT_EQ(r.FreeTwice[1], 0);
  // The last reference: DLL_PROCESS_DETACH, reported into the program.
  EXPECT_EQ(r.Free, 1);
  EXPECT_EQ(r.Detach[0], 100) << "reason 0";
  EXPECT_EQ(r.Detach[1], 1);
  EXPECT_EQ(r.CountAfterFree, 2);
  // Handles that name no module fail with ERROR_MOD_NOT_FOUND.
  EXPECT_EQ(r.FreeBad, 0);
  EXPECT_EQ(r.FreeBadError, 126);
  EXPECT_EQ(r.DisableBad, 0);
  EXPECT_EQ(r.DisableBadError, 126);
  // A data-file load gives an odd handle, which FreeLibrary accepts.
  EXPECT_EQ(r.DataModule & 1, 1u);
  EXPECT_EQ(r.FreeData, 1);
}

INSTANTIATE_TEST_SUITE_P(Arch, DllUnload, ::testing::Values("x86_64", "i686"),
                         [](const auto& i) { return std::string(i.param); });

}  // namespace
