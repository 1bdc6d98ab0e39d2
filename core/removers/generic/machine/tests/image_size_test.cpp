// Images of every size a process's address space can hold: a program whose
// image reaches past the 4,096 pages a data section keeps frames for is
// mapped, runs to its entry, and costs frames only for the pages it
// touches; one that no address space can hold is refused as an image the
// machine cannot load, with the status that says why.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "machine/tests/program_run.h"

namespace image_size {
namespace {

using e2e::kReturningImageBase32;
using e2e::kReturningImageBase64;

TEmuProcess* FirstProcess(TEmuMachine* machine) {
  for (TEmuProcess* p : EmuListRange<TEmuProcess, offsetof(TEmuProcess, MachineLinks)>(&machine->Processes))
    return p;
  return nullptr;
}

struct TRun {
  TResultCode Created = -1;
  NTSTATUS Refusal = 0;
  bool Reached = false;
  std::uint32_t PeakFrames = 0;
};

// Creates a machine for the program, runs it to its entry, and (when
// `touchEnd`) reads and writes the last bytes of its image there.
TRun RunProgram(bool is64, std::uint32_t imageSize, bool touchEnd) {
  EmuStartup();
  const std::vector<std::uint8_t> program = e2e::ReturningProgram(is64, imageSize);
  TEmuMachineConfig config;
  e2e::InitProgramConfig(&config, program);
  TEmuMachine* machine = nullptr;
  TRun run;
  run.Created = EmuCreateMachine(&machine, &config);
  run.Refusal = config.Start.ImageRefusal;
  if (run.Created < 0) return run;
  run.Reached = e2e::RunToEntry(machine);
  TEmuProcess* process = FirstProcess(machine);
  if (touchEnd && process) {
    const std::uint64_t end = (is64 ? kReturningImageBase64 : kReturningImageBase32) + imageSize - 8;
    std::uint8_t bytes[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    std::uint32_t count = 0;
    EXPECT_TRUE(EmuReadProcessMemory(process, end, bytes, 8, &count, 0));
    EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + 8), std::vector<std::uint8_t>(8, 0))
        << "the zero-filled area reads as zeros";
    const std::uint8_t written[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_TRUE(EmuWriteProcessMemory(process, end, written, 8, &count));
    EXPECT_TRUE(EmuReadProcessMemory(process, end, bytes, 8, &count, 0));
    EXPECT_EQ(std::memcmp(bytes, written, 8), 0);
  }
  run.PeakFrames = machine->FramePool.Peak;
  EmuDestroyMachine(machine);
  return run;
}

TEST(ImageSize, ImagesPastTheFrameArrayRunAndCostOnlyWhatTheyTouch) {
  struct TCase {
    bool Is64;
    std::uint32_t ImageSize;
  };
  const TCase cases[] = {
      {false, 16u << 20},           // the last size a frame array of 4,096 pages held
      {false, (16u << 20) + 0x1000},  // one page past it
      {false, 64u << 20},
      {false, 1u << 30},
      {true, (16u << 20) + 0x1000},
      {true, 64u << 20},
  };
  for (const bool is64 : {false, true}) {
    const TRun small = RunProgram(is64, 0x2000, false);
    ASSERT_GE(small.Created, 0);
    ASSERT_TRUE(small.Reached);
    for (const TCase& c : cases) {
      if (c.Is64 != is64) continue;
      SCOPED_TRACE(testing::Message() << (is64 ? "64" : "32") << "-bit, image of 0x" << std::hex << c.ImageSize);
      const TRun run = RunProgram(is64, c.ImageSize, false);
      ASSERT_GE(run.Created, 0) << "refused with status 0x" << std::hex << run.Refusal;
      EXPECT_EQ(run.Refusal, 0);
      EXPECT_TRUE(run.Reached);
      // The zero-filled area is never touched on the way to the entry.
      EXPECT_EQ(run.PeakFrames, small.PeakFrames);
      const TRun touched = RunProgram(is64, c.ImageSize, true);
      ASSERT_GE(touched.Created, 0);
      // One page touched: the image's frame read in, and the private copy
      // the write makes of it.
      EXPECT_LE(touched.PeakFrames, small.PeakFrames + 2);
    }
  }
}

TEST(ImageSize, AnImageNoAddressSpaceHoldsIsRefusedWithItsReason) {
  // Just below 2 GiB from 0x400000: it runs into the system DLLs' places
  // and the shared page at the top of a 32-bit address space.
  const TRun run = RunProgram(false, 0x7FFFF000u, false);
  EXPECT_EQ(run.Created, RC_BAD_FORMAT);
  EXPECT_TRUE(EmuIsImageRefusal(run.Refusal)) << std::hex << run.Refusal;
  EXPECT_NE(run.Refusal, STATUS_INVALID_IMAGE_FORMAT) << "the headers are sound: the size is the reason";
}

}  // namespace
}  // namespace image_size
