// Two programs run one after the other in one process, each in its own
// machine: the second finds nothing of the first (memory, files, registry,
// named objects, handles, clocks, decoded code) and records exactly what it
// records in the first machine of a fresh process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "machine/processes/process.h"
#include "api/api_dispatch.h"
#include "machine/run/client.h"
#include "machine/run/run_loop.h"
#include "machine/tests/program_run.h"
#include "support/file_bytes.h"

namespace {

const std::string kPrograms = PURGIX_MACHINE_E2E_DIR;
// The child that runs the reader as the first machine of its process writes
// its record to the file this names.
constexpr const char* kRecordFileVariable = "PURGIX_ISOLATION_RECORD_FILE";
constexpr const char* kBitsVariable = "PURGIX_ISOLATION_BITS";

// The record's words (isolation_shared.h).
enum : unsigned {
  R_DATA_PAGE_ADDRESS, R_DATA_PAGE_WORD, R_FREE_ALLOCATION, R_FREE_WORD, R_CODE_PAGE_ADDRESS,
  R_CODE_RESULT, R_FILE_ATTRIBUTES, R_KEY_OPEN_STATUS, R_VALUE_STATUS, R_VALUE, R_MUTEX_FOUND,
  R_MUTEX_ERROR, R_EVENT_FOUND, R_EVENT_ERROR, R_SECTION_FOUND, R_SECTION_ERROR, R_NEW_HANDLE,
  R_TICK_COUNT, R_SYSTEM_TIME, R_DONE, R_COUNT
};
constexpr const char* kWordNames[R_COUNT] = {
    "data page address", "data page word", "free allocation", "free word", "code page address",
    "code result", "file attributes", "key open status", "value status", "value", "mutex found",
    "mutex error", "event found", "event error", "section found", "section error", "new handle",
    "tick count", "system time", "done"};
constexpr std::uint64_t kTracePattern = 0x5EC0DE5Au;
constexpr std::uint64_t kNoFile = 0xFFFFFFFFu;

using TRecord = std::vector<std::uint64_t>;

std::string ProgramPath(const char* name, bool is64) {
  return kPrograms + "/" + name + (is64 ? "_x86_64.exe" : "_i686.exe");
}

// Runs a program in a new machine, made as the scan driver makes one, to the
// export without a handler it ends at (the writer's file events passed
// over), and reads its record; `stop` names the stop.
TRecord RunAndRead(const std::vector<std::uint8_t>& program, std::string* stop = nullptr) {
  EmuStartup();
  TEmuMachineConfig config;
  e2e::InitProgramConfig(&config, program);
  TEmuMachine* machine = nullptr;
  if (EmuCreateMachine(&machine, &config) < 0) return {};
  TEmuProcess* process = nullptr;
  for (int i = 0; i < 200; ++i) {
    TEmuMachineEvent event{};
    EmuRun(machine, &event, 0, 20'000'000);
    if (event.Kind == EMU_EV_PROCESS_CREATED && !process)
      process = event.ProcessCreated.NewProcess ? event.ProcessCreated.NewProcess : event.Process;
    if (event.Kind == EMU_EV_PROCESS_CREATED || event.Kind == EMU_EV_THREAD_CREATED ||
        event.Kind == EMU_EV_IMAGE_MAPPED || event.Kind == EMU_EV_GUEST_ENTRY ||
        event.Kind == EMU_EV_IMAGE_UNMAPPED || event.Kind == EMU_EV_SUSPICIOUS ||
        event.Kind == EMU_EV_FILE_WRITTEN)
      continue;
    if (stop) {
      *stop = "event " + std::string(1, char(event.Kind));
      if (event.Kind == EMU_EV_API_UNHANDLED && event.CallInfo.ExportName)
        *stop += std::string(" ") + event.CallInfo.ExportName;
    }
    break;
  }
  TRecord record;
  const std::uint32_t rva = e2e::SectionRva(program, ".rslt");
  std::vector<std::uint8_t> raw(R_COUNT * 8);
  std::uint32_t count = 0;
  if (process && rva &&
      EmuReadProcessMemory(process, process->ImageBase + rva, raw.data(), std::uint32_t(raw.size()),
                           &count, 0)) {
    record.assign(R_COUNT, 0);
    for (unsigned i = 0; i < R_COUNT; ++i)
      for (unsigned b = 0; b < 8; ++b) record[i] |= std::uint64_t(raw[8 * i + b]) << (8 * b);
  }
  EmuDestroyMachine(machine);
  return record;
}

std::string Describe(const TRecord& record) {
  std::string s;
  for (unsigned i = 0; i < record.size() && i < R_COUNT; ++i) {
    char line[96];
    std::snprintf(line, sizeof line, "  %s: 0x%llx\n", kWordNames[i],
                  static_cast<unsigned long long>(record[i]));
    s += line;
  }
  return s;
}

// The reader's record in the first machine of a fresh process: this test
// binary started again for the child test below alone.
TRecord ReaderRecordOfAFreshProcess(bool is64) {
  char path[] = "/tmp/purgix_isolation_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  close(fd);
  const std::string command = std::string(kRecordFileVariable) + "=" + path + " " + kBitsVariable +
                              "=" + (is64 ? "64" : "32") + " /proc/" + std::to_string(getpid()) +
                              "/exe --gtest_filter=RunIsolationChild.* >/dev/null 2>&1";
  TRecord record;
  if (std::system(command.c_str()) == 0) {
    if (FILE* f = std::fopen(path, "r")) {
      unsigned long long word = 0;
      while (std::fscanf(f, "%llx", &word) == 1) record.push_back(word);
      std::fclose(f);
    }
  }
  std::remove(path);
  if (record.size() != R_COUNT) record.clear();
  return record;
}

struct TArch {
  const char* Name;
  bool Is64Bit;
};

class RunIsolation : public ::testing::TestWithParam<TArch> {
 protected:
  void SetUp() override {
    Writer = ReadFileBytes(ProgramPath("isolation_writer", GetParam().Is64Bit));
    Reader = ReadFileBytes(ProgramPath("isolation_reader", GetParam().Is64Bit));
    if (Writer.empty() || Reader.empty())
      GTEST_SKIP() << "the mingw-w64 cross compilers built no program";
  }
  std::vector<std::uint8_t> Writer, Reader;
};

TEST_P(RunIsolation, SecondProgramSeesWhatAFreshProcessSees) {
  // The writer left its traces: otherwise finding none proves nothing.
  std::string stop;
  const TRecord written = RunAndRead(Writer, &stop);
  ASSERT_EQ(written.size(), std::size_t(R_COUNT));
  EXPECT_EQ(written[R_DONE], 1u) << "stopped at " << stop << "\n" << Describe(written);
  EXPECT_NE(written[R_DATA_PAGE_ADDRESS], 0u);
  EXPECT_NE(written[R_CODE_PAGE_ADDRESS], 0u);
  EXPECT_EQ(written[R_CODE_RESULT], 0x11111111u);
  EXPECT_NE(written[R_FILE_ATTRIBUTES], kNoFile);
  EXPECT_EQ(written[R_KEY_OPEN_STATUS], 0u);
  EXPECT_EQ(written[R_VALUE_STATUS], 0u);
  EXPECT_EQ(written[R_VALUE], kTracePattern);
  EXPECT_EQ(written[R_MUTEX_FOUND], 1u);
  EXPECT_EQ(written[R_EVENT_FOUND], 1u);
  EXPECT_EQ(written[R_SECTION_FOUND], 1u);

  const TRecord after = RunAndRead(Reader, &stop);
  ASSERT_EQ(after.size(), std::size_t(R_COUNT));
  EXPECT_EQ(after[R_DONE], 1u) << "stopped at " << stop << "\n" << Describe(after);
  // Nothing of the writer: its own code ran at the same place, the pages
  // came zeroed and the names are unknown.
  EXPECT_EQ(after[R_CODE_RESULT], 0x22222222u);
  EXPECT_NE(after[R_DATA_PAGE_ADDRESS], 0u);
  EXPECT_EQ(after[R_DATA_PAGE_WORD], 0u);
  EXPECT_EQ(after[R_FREE_WORD], 0u);
  EXPECT_EQ(after[R_FILE_ATTRIBUTES], kNoFile);
  EXPECT_NE(after[R_KEY_OPEN_STATUS], 0u);
  EXPECT_EQ(after[R_MUTEX_FOUND], 0u);
  EXPECT_EQ(after[R_EVENT_FOUND], 0u);
  EXPECT_EQ(after[R_SECTION_FOUND], 0u);

  // And exactly what the first machine of a fresh process records: the
  // same places, handles, errors and clocks.
  const TRecord fresh = ReaderRecordOfAFreshProcess(GetParam().Is64Bit);
  ASSERT_EQ(fresh.size(), std::size_t(R_COUNT)) << "the child recorded nothing";
  for (unsigned i = 0; i < R_COUNT; ++i)
    EXPECT_EQ(after[i], fresh[i]) << kWordNames[i] << "\nafter the writer:\n"
                                  << Describe(after) << "fresh:\n"
                                  << Describe(fresh);
}

INSTANTIATE_TEST_SUITE_P(Bitness, RunIsolation,
                         ::testing::Values(TArch{"i686", false}, TArch{"x86_64", true}),
                         [](const auto& info) { return std::string(info.param.Name); });

// The child's half: run only when the parent names a record file, as the
// only test of a fresh process, so that its machine is the process's first.
TEST(RunIsolationChild, RecordsTheReaderInItsFirstMachine) {
  const char* out = std::getenv(kRecordFileVariable);
  const char* bits = std::getenv(kBitsVariable);
  if (!out || !bits) GTEST_SKIP() << "run by the isolation test in a child process";
  const bool is64 = std::string(bits) == "64";
  const std::vector<std::uint8_t> reader = ReadFileBytes(ProgramPath("isolation_reader", is64));
  ASSERT_FALSE(reader.empty());
  const TRecord record = RunAndRead(reader);
  ASSERT_EQ(record.size(), std::size_t(R_COUNT));
  FILE* f = std::fopen(out, "w");
  ASSERT_NE(f, nullptr);
  for (std::uint64_t word : record) std::fprintf(f, "%llx\n", static_cast<unsigned long long>(word));
  std::fclose(f);
}

}  // namespace
