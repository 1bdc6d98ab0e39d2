// Real compiled x87 code (tests/data/x87_kernels.c, built by the host
// compiler with -mfpmath=387 and SSE off into flat images): series, decimal
// conversion of doubles, integer and float conversions under every rounding
// mode, compares and conditional moves. The 64-bit image runs natively and
// is the reference; the emulator runs the same 64-bit image and the 32-bit
// build of the same source, and every byte of the job record must agree.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "cpu/tests/cpu_test_machine.h"

namespace {

// The job record of x87_kernels.c (the same layout in 32- and 64-bit code).
struct Job {
  double in[16];
  double out[64];
  std::int64_t iout[64];
  std::int32_t which;
  std::int32_t count;
  char text[256];
};
static_assert(sizeof(Job) == 16 * 8 + 64 * 8 + 64 * 8 + 8 + 256);

std::vector<std::uint8_t> Image(const char* name) {
  std::ifstream f(std::string(PURGIX_X87_KERNELS_DIR) + "/" + name, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Runs the 64-bit image natively from an executable copy.
bool RunNative(const std::vector<std::uint8_t>& image, Job* job) {
  void* p = mmap(nullptr, image.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  std::memcpy(p, image.data(), image.size());
  if (mprotect(p, image.size(), PROT_READ | PROT_EXEC) != 0) return false;
  reinterpret_cast<void (*)(Job*)>(p)(job);
  munmap(p, image.size());
  return true;
}

constexpr std::uint64_t kJob = 0x80000;
constexpr std::uint64_t kStackTop = 0xA0000;
constexpr std::uint64_t kReturn = 0xDEAD0000;  // unmapped: the return faults there

// Runs an image on the emulator in 64-bit or 32-bit mode; false when the run
// did not end by returning from the entry.
bool RunEmulated(const std::vector<std::uint8_t>& image, bool m64, Job* job, std::string* why) {
  TTestMachine m(m64 ? CPU_MODE_LONG : CPU_MODE_PROT32);
  const std::uint64_t base = m64 ? 0x10000 : 0x400000;
  m.Map(base, image.size(), TM_RWX);
  m.Poke(base, image.data(), image.size());
  m.Map(kJob, sizeof(Job), TM_R | TM_W);
  m.Poke(kJob, job, sizeof(Job));
  m.Map(kStackTop - 0x10000, 0x10000, TM_R | TM_W);
  TCpuContext& cpu = m.Cpu;
  cpu.Fcw = 0x037F;  // FNINIT state, as the host's
  cpu.Fsw = 0;
  cpu.Ftw = 0xFFFF;
  std::uint64_t sp = kStackTop - 64;
  if (m64) {
    cpu.Gpr[CPU_RDI] = kJob;
    m.Poke(sp, &kReturn, 8);
  } else {
    const std::uint32_t frame[2] = {std::uint32_t(kReturn), std::uint32_t(kJob)};
    m.Poke(sp, frame, 8);
  }
  cpu.Gpr[CPU_RSP] = sp;
  cpu.Rip = base;
  m.Statuses.reserve(1 << 20);
  m.Run(50'000'000);
  if (m.LastStatus() != CPU_FAULT_PF || cpu.Rip != kReturn) {
    *why = "stopped with status " + std::to_string(m.LastStatus()) + " at " + std::to_string(cpu.Rip) +
           " after " + std::to_string(m.Steps) + " steps";
    return false;
  }
  m.Peek(kJob, job, sizeof(Job));
  return true;
}

std::string FirstDifference(const Job& a, const Job& b) {
  const auto* x = reinterpret_cast<const std::uint8_t*>(&a);
  const auto* y = reinterpret_cast<const std::uint8_t*>(&b);
  for (std::size_t i = 0; i < sizeof(Job); ++i) {
    if (x[i] == y[i]) continue;
    char buf[160];
    if (i >= offsetof(Job, out) && i < offsetof(Job, iout)) {
      const std::size_t k = (i - offsetof(Job, out)) / 8;
      std::snprintf(buf, sizeof buf, "out[%zu]: native %.17g emulated %.17g", k, a.out[k], b.out[k]);
    } else if (i >= offsetof(Job, iout) && i < offsetof(Job, which)) {
      const std::size_t k = (i - offsetof(Job, iout)) / 8;
      std::snprintf(buf, sizeof buf, "iout[%zu]: native %lld emulated %lld", k,
                    static_cast<long long>(a.iout[k]), static_cast<long long>(b.iout[k]));
    } else {
      std::snprintf(buf, sizeof buf, "byte %zu", i);
    }
    return std::string(buf) + (i >= offsetof(Job, text) ? std::string(" text native '") + a.text +
                                                              "' emulated '" + b.text + "'"
                                                        : "");
  }
  return "";
}

TEST(X87CompiledCode, EmulatorMatchesTheHostOnCompiledKernels) {
  const std::vector<std::uint8_t> k64 = Image("k64.bin"), k32 = Image("k32.bin");
  ASSERT_GT(k64.size(), 256u);
  ASSERT_GT(k32.size(), 256u);
  std::vector<std::array<double, 16>> inputs = {
      {0.5, -1.25, 3.0, 10.0, -7.5, 0.001, 2.5, -0.5, 100.0, 1e-3, 42.0, -3.75, 1.5, 8.0, -64.0, 0.3},
      {-2.5, 1.5, 0.1, -0.1, 7.0, 1234.5678, -0.75, 3.5, 1e6, -1e6, 0.0, -0.0, 2.0, -2.0, 9.99, 0.7}};
  std::mt19937_64 rng(1487);
  std::uniform_real_distribution<double> dist(-50.0, 50.0);
  for (int s = 0; s < 4; ++s) {
    std::array<double, 16> v;
    for (double& d : v) d = dist(rng);
    inputs.push_back(v);
  }
  int compared = 0;
  for (int which = 0; which < 4; ++which) {
    for (const auto& in : inputs) {
      Job start{};
      std::memcpy(start.in, in.data(), sizeof start.in);
      start.which = which;
      Job native = start;
      ASSERT_TRUE(RunNative(k64, &native));
      for (bool m64 : {true, false}) {
        Job emu = start;
        std::string why;
        ASSERT_TRUE(RunEmulated(m64 ? k64 : k32, m64, &emu, &why)) << "kernel " << which << ": " << why;
        EXPECT_EQ(std::memcmp(&native, &emu, sizeof(Job)), 0)
            << "kernel " << which << (m64 ? " 64-bit" : " 32-bit") << ": " << FirstDifference(native, emu);
        ++compared;
      }
    }
  }
  std::printf("[x87 compiled] %d kernel runs compared with the host (64- and 32-bit images)\n", compared);
}

}  // namespace
