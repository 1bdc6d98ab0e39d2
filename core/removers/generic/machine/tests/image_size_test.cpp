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

void Put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  b[at] = std::uint8_t(v);
  b[at + 1] = std::uint8_t(v >> 8);
}
void Put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  Put16(b, at, v);
  Put16(b, at + 2, v >> 16);
}

constexpr std::uint64_t kImageBase32 = 0x400000;
constexpr std::uint64_t kImageBase64 = 0x140000000ULL;

// A console program whose entry returns: one code section and, when
// `imageSize` asks for more than 8 KiB, an uninitialised data section that
// takes the image up to `imageSize`.
std::vector<std::uint8_t> Program(bool is64, std::uint32_t imageSize) {
  std::vector<std::uint8_t> b(0x400, 0);
  const bool area = imageSize > 0x2000;
  b[0] = 'M';
  b[1] = 'Z';
  Put32(b, 0x3C, 0x40);
  Put32(b, 0x40, 0x00004550);
  const std::size_t f = 0x44, o = f + 20;
  const std::uint32_t optionalSize = is64 ? 240 : 224;
  Put16(b, f, is64 ? 0x8664 : 0x14C);
  Put16(b, f + 2, area ? 2 : 1);
  Put16(b, f + 16, optionalSize);
  Put16(b, f + 18, is64 ? 0x22 : 0x102);
  Put16(b, o, is64 ? 0x20B : 0x10B);
  Put32(b, o + 16, 0x1000);  // entry
  Put32(b, o + 20, 0x1000);  // code base
  if (is64) {
    Put32(b, o + 24, std::uint32_t(kImageBase64));
    Put32(b, o + 28, std::uint32_t(kImageBase64 >> 32));
  } else {
    Put32(b, o + 28, std::uint32_t(kImageBase32));
  }
  Put32(b, o + 32, 0x1000);  // section alignment
  Put32(b, o + 36, 0x200);   // file alignment
  Put16(b, o + 40, 4);       // OS version
  Put16(b, o + 48, 4);       // subsystem version
  Put32(b, o + 56, area ? imageSize : 0x2000);
  Put32(b, o + 60, 0x200);  // size of headers
  Put16(b, o + 68, 3);      // console
  // Stack and heap sizes: 32-bit fields, or 64-bit ones (high halves 0).
  const std::size_t sizes = o + 72;
  const std::size_t step = is64 ? 8 : 4;
  Put32(b, sizes, 0x100000);
  Put32(b, sizes + step, 0x1000);
  Put32(b, sizes + 2 * step, 0x100000);
  Put32(b, sizes + 3 * step, 0x1000);
  Put32(b, o + (is64 ? 108 : 92), 16);  // directories
  const std::size_t s = o + optionalSize;
  std::memcpy(&b[s], ".text", 5);
  Put32(b, s + 8, 0x1000);
  Put32(b, s + 12, 0x1000);
  Put32(b, s + 16, 0x200);
  Put32(b, s + 20, 0x200);
  Put32(b, s + 36, 0x60000020);
  if (area) {
    std::memcpy(&b[s + 40], ".bss", 4);
    Put32(b, s + 40 + 8, imageSize - 0x2000);
    Put32(b, s + 40 + 12, 0x2000);
    Put32(b, s + 40 + 36, 0xC0000080);
  }
  b[0x200] = 0xC3;
  return b;
}

// Runs the machine until the start at the program's entry point.
bool RunToEntry(TEmuMachine* machine) {
  for (int i = 0; i < 64; ++i) {
    TEmuMachineEvent event{};
    EmuRun(machine, &event, 0, 10'000'000);
    if (event.Kind == EMU_EV_GUEST_ENTRY && event.GuestEntry.EntryKind == 2) return true;
    if (event.Kind != EMU_EV_PROCESS_CREATED && event.Kind != EMU_EV_THREAD_CREATED &&
        event.Kind != EMU_EV_IMAGE_MAPPED && event.Kind != EMU_EV_GUEST_ENTRY)
      return false;
  }
  return false;
}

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
  const std::vector<std::uint8_t> program = Program(is64, imageSize);
  TEmuMachineConfig config;
  e2e::InitProgramConfig(&config, program);
  TEmuMachine* machine = nullptr;
  TRun run;
  run.Created = EmuCreateMachine(&machine, &config);
  run.Refusal = config.Start.ImageRefusal;
  if (run.Created < 0) return run;
  run.Reached = RunToEntry(machine);
  TEmuProcess* process = FirstProcess(machine);
  if (touchEnd && process) {
    const std::uint64_t end = (is64 ? kImageBase64 : kImageBase32) + imageSize - 8;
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
