// A mingw-built program (32-bit and 64-bit, no C run time) run in a fresh
// machine from creation to its last call: it raises with more parameters
// than a record holds, has a heap that generates exceptions fail, unwinds
// hand-built frame chains with RtlUnwind and runs a frame of the C
// compilers' layout through _except_handler3. What its handlers saw is read
// back from its ".rslt" section.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "machine/processes/process.h"
#include "machine/tests/program_run.h"
#include "support/file_bytes.h"
#include "platform/win_constants.h"

namespace {

using e2e::Le32;
using e2e::SectionRva;
using e2e::TProgramRun;

std::uint64_t Le64(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint64_t(Le32(b, at)) | std::uint64_t(Le32(b, at + 4)) << 32;
}

// The program's Results record.
struct TResults {
  std::uint32_t Marker, VectoredCalls, RaisedCode, RaisedCount;
  std::uint64_t RaisedLast, RaisedAddress;
  std::uint32_t NoMemoryCode, NoMemoryCount;
  std::uint64_t NoMemoryResult, ReAllocResult;
  std::uint32_t ReAllocCode, SearchCalls, UnwindCalls, UnwindFlags, OuterCalls, Landed;
  std::uint32_t FilterCode, FinallyRan, ExceptRan, Order;
  std::uint64_t UnwindResult;
};

TResults ReadResults(TEmuProcess* process, std::uint64_t at) {
  std::vector<std::uint8_t> b(104);
  std::uint32_t count = 0;
  EXPECT_TRUE(EmuReadProcessMemory(process, at, b.data(), std::uint32_t(b.size()), &count, 0));
  TResults r{};
  r.Marker = Le32(b, 0);
  r.VectoredCalls = Le32(b, 4);
  r.RaisedCode = Le32(b, 8);
  r.RaisedCount = Le32(b, 12);
  r.RaisedLast = Le64(b, 16);
  r.RaisedAddress = Le64(b, 24);
  r.NoMemoryCode = Le32(b, 32);
  r.NoMemoryCount = Le32(b, 36);
  r.NoMemoryResult = Le64(b, 40);
  r.ReAllocResult = Le64(b, 48);
  r.ReAllocCode = Le32(b, 56);
  r.SearchCalls = Le32(b, 60);
  r.UnwindCalls = Le32(b, 64);
  r.UnwindFlags = Le32(b, 68);
  r.OuterCalls = Le32(b, 72);
  r.Landed = Le32(b, 76);
  r.FilterCode = Le32(b, 80);
  r.FinallyRan = Le32(b, 84);
  r.ExceptRan = Le32(b, 88);
  r.Order = Le32(b, 92);
  r.UnwindResult = Le64(b, 96);
  return r;
}

struct TArch {
  const char* Name;
  bool Is64Bit;
};

class ExceptionProgram : public ::testing::TestWithParam<TArch> {
 protected:
  void SetUp() override {
    Program = ReadFileBytes(std::string(PURGIX_MACHINE_E2E_DIR) + "/exception_program_" +
                            GetParam().Name + ".exe");
    if (Program.empty()) GTEST_SKIP() << "the mingw-w64 cross compilers built no program";
    ResultsRva = SectionRva(Program, ".rslt");
    ASSERT_NE(ResultsRva, 0u);
  }
  std::vector<std::uint8_t> Program;
  std::uint32_t ResultsRva = 0;
};

TEST_P(ExceptionProgram, RaisesCatchesAndUnwindsThroughTheEmulatedSystem) {
  const bool is64 = GetParam().Is64Bit;
  TProgramRun run(Program, 0);
  ASSERT_EQ(run.Created, 0);
  ASSERT_NE(run.Process, nullptr) << run.Kinds();
  ASSERT_FALSE(run.Events.empty());
  ASSERT_EQ(run.Events.back().Kind, EMU_EV_API_UNHANDLED) << run.Kinds();
  ASSERT_EQ(run.Events.back().Export, "GetLargePageMinimum") << run.Kinds();
  const TResults r = ReadResults(run.Process, run.Process->ImageBase + ResultsRva);
  EXPECT_EQ(r.Marker, 0x600DF00Du);

  // RaiseException with 20 parameters: the record carries 15.
  EXPECT_EQ(r.RaisedCode, 0xE0000001u);
  EXPECT_EQ(r.RaisedCount, 15u);
  EXPECT_EQ(r.RaisedLast, 0x100u + 14);
  if (is64) {
    // Just after the trap of kernel32's stub.
    EXPECT_GT(r.RaisedAddress, run.Process->Kernel32Base);
  } else {
    // The caller's return address: inside the program.
    EXPECT_GT(r.RaisedAddress, run.Process->ImageBase);
    EXPECT_LT(r.RaisedAddress, run.Process->ImageBase + run.Process->ImageSize);
  }

  // The heap asked to generate exceptions: STATUS_NO_MEMORY without
  // parameters for the allocation and the reallocation, each answering 0
  // once the handler continued.
  EXPECT_EQ(r.NoMemoryCode, std::uint32_t(STATUS_NO_MEMORY));
  EXPECT_EQ(r.NoMemoryCount, 0u);
  EXPECT_EQ(r.NoMemoryResult, 0u);
  EXPECT_EQ(r.ReAllocCode, std::uint32_t(STATUS_NO_MEMORY));
  EXPECT_EQ(r.ReAllocResult, 0u);

  if (is64) {
    EXPECT_EQ(r.Landed, 1u);
    EXPECT_EQ(r.UnwindResult, 0x77u) << "RtlUnwind lands with the return value";
    EXPECT_EQ(r.VectoredCalls, 3u);
    return;
  }
  // Two frames: the inner handler is asked while searching, then called
  // once more while unwinding; the outer one lands at its code with the
  // chain head back at its own frame.
  EXPECT_EQ(r.SearchCalls, 1u);
  EXPECT_EQ(r.OuterCalls, 1u);
  EXPECT_EQ(r.UnwindCalls, 1u);
  EXPECT_EQ(r.UnwindFlags, 2u) << "EXCEPTION_UNWINDING";
  EXPECT_EQ(r.Landed, 1u);
  // The C compilers' frame: the filter saw the code, the termination level
  // ran before the filtered level's handler.
  EXPECT_EQ(r.FilterCode, 0xE0000003u);
  EXPECT_EQ(r.FinallyRan, 1u);
  EXPECT_EQ(r.ExceptRan, 2u);
  // The vectored handler saw every exception first: five.
  EXPECT_EQ(r.VectoredCalls, 5u);
}

INSTANTIATE_TEST_SUITE_P(Arch, ExceptionProgram,
                         ::testing::Values(TArch{"x86_64", true}, TArch{"i686", false}),
                         [](const ::testing::TestParamInfo<TArch>& info) { return std::string(info.param.Name); });

}  // namespace
