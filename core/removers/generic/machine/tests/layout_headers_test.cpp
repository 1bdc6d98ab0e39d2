// The process and thread blocks against the structure layouts of the
// mingw-w64 headers: offsets compiled into object files by the cross
// compilers (x86 and x64) are used to read the machine's blocks back
// through guest memory.
#include <gtest/gtest.h>

#include "machine/tests/layout_probe_reader.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "machine/memory/guest_blocks.h"
#include "process_fixture.h"

namespace {

using layout_probe::ReadProbe;

enum UserProbe {
  kPebBeingDebugged,
  kPebLdr,
  kPebProcessParameters,
  kParamsImagePathName,
  kParamsCommandLine,
  kLdrInMemoryOrder,
  kTebPeb,
  kTibStackBase,
  kTibStackLimit,
  kTibVersion,
  kTibSelf,
  kStringLength,
  kStringBuffer,
  kUserProbeCount
};

enum KuserProbe {
  kTickCountMultiplier,
  kInterruptTime,
  kSystemTime,
  kTimeZoneBias,
  kImageNumberLow,
  kNtSystemRoot,
  kTimeZoneId,
  kNtProductType,
  kNtMajorVersion,
  kNtMinorVersion,
  kProcessorFeatures,
  kSuiteMask,
  kNxSupportPolicy,
  kComPlusPackage,
  kNumberOfPhysicalPages,
  kTestRetInstruction,
  kCookie,
  kTickCountLow,
  kTickCount,
  kKuserProbeCount
};

class LayoutAgainstHeaders : public ::testing::TestWithParam<bool> {
 protected:
  static const char* Arch(bool is64) { return is64 ? "x86_64" : "i686"; }
};

TEST_P(LayoutAgainstHeaders, ProcessAndThreadBlocks) {
  const bool is64 = GetParam();
  const auto probe = ReadProbe(std::string("user_") + Arch(is64) + ".o");
  if (!probe) GTEST_SKIP() << "no mingw-w64 layout probe for " << Arch(is64);
  ASSERT_EQ(probe->size(), std::size_t(kUserProbeCount));
  const auto& o = *probe;
  const unsigned w = is64 ? 8 : 4;

  TProcessFixture f(is64);
  TEmuProcess* p = nullptr;
  ASSERT_EQ(f.Create(&p, "C:\\probe\\image.exe", "image.exe /probe"), 0);
  p->BeingDebugged = 1;
  ASSERT_EQ(EmuSetupLoaderData(p), 0);  // rewrites the PEB
  TEmuThread* t = f.Thread(p);
  ASSERT_NE(t, nullptr);

  EXPECT_EQ(f.Read(p, p->PebAddress + o[kPebBeingDebugged], 1), 1u);
  EXPECT_EQ(f.Read(p, p->PebAddress + o[kPebLdr], w), p->LoaderData);
  EXPECT_EQ(f.Read(p, p->PebAddress + o[kPebProcessParameters], w), p->ProcessParameters);

  auto counted = [&](std::uint64_t at) {
    const auto length = std::uint32_t(f.Read(p, at + o[kStringLength], 2));
    return f.ReadWide(p, f.Read(p, at + o[kStringBuffer], w), length);
  };
  EXPECT_EQ(counted(p->ProcessParameters + o[kParamsImagePathName]), Wide("C:\\probe\\image.exe"));
  EXPECT_EQ(counted(p->ProcessParameters + o[kParamsCommandLine]), Wide("image.exe /probe"));

  const std::uint64_t head = p->LoaderData + o[kLdrInMemoryOrder];
  EXPECT_EQ(f.Read(p, head, w), head);
  EXPECT_EQ(f.Read(p, head + w, w), head);

  const std::uint64_t teb = t->TebAddress;
  EXPECT_EQ(f.Read(p, teb + o[kTebPeb], w), p->PebAddress);
  EXPECT_EQ(f.Read(p, teb + o[kTibStackBase], w), t->StackLimit + t->StackCommitSize);
  EXPECT_EQ(f.Read(p, teb + o[kTibStackLimit], w), t->StackLimit);
  EXPECT_EQ(f.Read(p, teb + o[kTibVersion], 4), 0x1E00u);
  EXPECT_EQ(f.Read(p, teb + o[kTibSelf], w), teb);
}

TEST_P(LayoutAgainstHeaders, SharedUserPage) {
  const bool is64 = GetParam();
  const auto probe = ReadProbe(std::string("kuser_") + Arch(is64) + ".o");
  if (!probe) GTEST_SKIP() << "no mingw-w64 driver-header probe for " << Arch(is64);
  ASSERT_EQ(probe->size(), std::size_t(kKuserProbeCount));
  const auto& o = *probe;
  TProcessFixture f(is64);
  TEmuProcess* p = nullptr;
  ASSERT_EQ(f.Create(&p), 0);
  const std::uint64_t u = 0x7FFE0000;
  struct Row {
    const char* Name;
    KuserProbe Field;
    unsigned Width;
    std::uint64_t Want;
  } rows[] = {
      {"TickCountMultiplier", kTickCountMultiplier, 4, 0x0FA00000},
      {"InterruptTime", kInterruptTime, 8, 0x5806052EDULL},
      {"SystemTime", kSystemTime, 8, 0x01C6C04C87061C51ULL},
      {"TimeZoneBias", kTimeZoneBias, 8, 0xFFFFFFEF3C773000ULL},
      {"ImageNumberLow/High", kImageNumberLow, 4, 0x014C014C},
      {"NtSystemRoot", kNtSystemRoot, 2, 'C'},
      {"TimeZoneId", kTimeZoneId, 4, 2},
      {"NtProductType", kNtProductType, 4, 1},
      {"NtMajorVersion", kNtMajorVersion, 4, 5},
      {"NtMinorVersion", kNtMinorVersion, 4, is64 ? 2u : 1u},
      {"ProcessorFeatures[2]", kProcessorFeatures, 4, 0x01010000},
      {"SuiteMask", kSuiteMask, 4, 0x110},
      {"NXSupportPolicy", kNxSupportPolicy, 1, 2},
      {"ComPlusPackage", kComPlusPackage, 4, 0xFFFFFFFF},
      {"NumberOfPhysicalPages", kNumberOfPhysicalPages, 4, 0x3FF3C},
      {"TestRetInstruction", kTestRetInstruction, 1, 0xC3},
      {"Cookie", kCookie, 4, EMU_SHARED_USER_COOKIE},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    EXPECT_EQ(f.Read(p, u + o[r.Field], r.Width), r.Want);
  }
  // The tick counts as a guest reads them: TickCount exactly, and the old
  // TickCountLow (32-bit only) scaled by the multiplier.
  f.Machine->Clock = 90ULL * 1000000;
  TCpuContext* cpu = &p->CpuTemplate;
  std::uint32_t tick = 0, low = 0, multiplier = 0;
  ASSERT_EQ(EmuReadGuestMemory(cpu, u + o[kTickCount], 4, &tick), CPU_DONE);
  ASSERT_EQ(EmuReadGuestMemory(cpu, u + o[kTickCountLow], 4, &low), CPU_DONE);
  ASSERT_EQ(EmuReadGuestMemory(cpu, u + o[kTickCountMultiplier], 4, &multiplier), CPU_DONE);
  const std::uint32_t want = EmuGetTickCount(f.Machine);
  EXPECT_EQ(tick, want);
  if (is64) {
    EXPECT_EQ(low, 0u);
  } else {
    const std::uint32_t fromLow = std::uint32_t((std::uint64_t(low) * multiplier) >> 24);
    EXPECT_LE(want - fromLow, 15u);
  }
}

INSTANTIATE_TEST_SUITE_P(Bitness, LayoutAgainstHeaders, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "X64" : "X86"; });

}  // namespace
