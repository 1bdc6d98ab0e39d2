// The CONTEXT, EXCEPTION_RECORD and DEBUG_EVENT records the machine writes,
// against the layouts of the mingw-w64 headers: offsets compiled into
// object files by the cross compilers of both bitnesses, used to read back
// what the machine saved.
#include <gtest/gtest.h>

#include "machine/tests/layout_probe_reader.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "machine/processes/exception.h"

namespace {

using layout_probe::ReadProbe;

// Probe order (both bitnesses; the 32-bit names in brackets).
enum {
  kSize, kFlags, kRip, kRsp, kRax, kRdi, kR15 /* Ebp */, kEflags, kSegCs, kSegFs, kDr0, kDr7,
  kFltSave, kXmm0 /* ExtendedRegisters */, kMxcsr /* RegisterArea */, kP4Home /* SegSs */,
  kRecordSize, kRecordAddress, kRecordCount, kRecordInformation, kDebugEventSize, kDebugUnion,
  kProbeCount
};

std::uint64_t Le(const std::vector<std::uint8_t>& b, std::uint32_t at, unsigned width) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v |= std::uint64_t(b[at + i]) << (8 * i);
  return v;
}

class ContextLayout : public ::testing::TestWithParam<bool> {};

TEST_P(ContextLayout, SavedFieldsSitWhereTheHeadersPutThem) {
  const bool is64 = GetParam();
  const auto probe = ReadProbe(std::string("context_") + (is64 ? "x86_64" : "i686") + ".o");
  if (!probe) GTEST_SKIP() << "no mingw-w64 context probe";
  ASSERT_EQ(probe->size(), std::size_t(kProbeCount));
  const auto& o = *probe;

  TCpuContext cpu{};
  CpuReset(&cpu);
  cpu.Mode = is64 ? CPU_MODE_LONG : CPU_MODE_PROT32;
  for (unsigned i = 0; i < 16; ++i) cpu.Gpr[i] = 0x1000 + i;
  cpu.Rip = 0x401234;
  cpu.Rflags = 0x246;
  cpu.Seg[CPU_SEG_CS].Selector = is64 ? 0x33 : 0x1B;
  cpu.Seg[CPU_SEG_FS].Selector = is64 ? 0x53 : 0x3B;
  cpu.Seg[CPU_SEG_SS].Selector = is64 ? 0x2B : 0x23;
  cpu.Dr[0] = 0x402000;
  cpu.Dr[7] = 0x401;
  cpu.Mxcsr = 0x1FA0;
  cpu.Fcw = 0x27F;
  cpu.Xmm[0].Q[0] = 0x1122334455667788ULL;
  std::vector<std::uint8_t> c(EMU_CONTEXT64_SIZE, 0xEE);
  const std::uint32_t flags = is64 ? 0x10001F : 0x1003F;
  for (int i = 0; i < 4; ++i) c[o[kFlags] + i] = std::uint8_t(flags >> (8 * i));
  const std::uint32_t size = is64 ? EmuSaveContext64(&cpu, c.data()) : EmuSaveContext32(&cpu, c.data());
  EXPECT_EQ(size, o[kSize]);
  const unsigned w = is64 ? 8 : 4;
  EXPECT_EQ(Le(c, o[kRip], w), 0x401234u);
  EXPECT_EQ(Le(c, o[kRsp], w), 0x1004u);
  EXPECT_EQ(Le(c, o[kRax], w), 0x1000u);
  EXPECT_EQ(Le(c, o[kRdi], w), 0x1007u);
  EXPECT_EQ(Le(c, o[kR15], w), is64 ? 0x100Fu : 0x1005u);
  EXPECT_EQ(Le(c, o[kEflags], 4), 0x246u);
  EXPECT_EQ(Le(c, o[kSegCs], 2), is64 ? 0x33u : 0x1Bu);
  EXPECT_EQ(Le(c, o[kSegFs], 2), is64 ? 0x53u : 0x3Bu);
  EXPECT_EQ(Le(c, o[kDr0], w), 0x402000u);
  EXPECT_EQ(Le(c, o[kDr7], w), 0x401u);
  EXPECT_EQ(Le(c, o[kFltSave], 2), 0x27Fu);
  if (is64) {
    EXPECT_EQ(Le(c, o[kXmm0], 8), 0x1122334455667788ULL);
    EXPECT_EQ(Le(c, o[kMxcsr], 4), 0x1FA0u);
    EXPECT_EQ(o[kP4Home], 0x18u);
    EXPECT_EQ(o[kFltSave], EMU_CTX64_FLTSAVE);
    EXPECT_EQ(o[kXmm0], EMU_CTX64_XMM0);
  } else {
    // The extended area is an FXSAVE image: XMM0 at 160 bytes into it.
    EXPECT_EQ(Le(c, o[kXmm0] + 160, 8), 0x1122334455667788ULL);
    EXPECT_EQ(Le(c, o[kXmm0] + 24, 4), 0x1FA0u);
    EXPECT_EQ(o[kMxcsr], EMU_CTX32_REGISTER_AREA);
    EXPECT_EQ(Le(c, o[kP4Home], 2), 0x23u);
  }

  // EXCEPTION_RECORD and DEBUG_EVENT.
  EXPECT_EQ(o[kRecordSize], is64 ? EMU_EXCEPTION_RECORD64_MAX : EMU_EXCEPTION_RECORD32_MAX);
  std::uint8_t record[EMU_EXCEPTION_RECORD64_MAX] = {};
  cpu.Rip = 0x401001;
  cpu.Immediate = 3;
  const std::uint32_t n = is64 ? EmuBuildExceptionRecord64(&cpu, CPU_FAULT_BP, record)
                               : EmuBuildExceptionRecord32(&cpu, CPU_FAULT_BP, record);
  ASSERT_GT(n, 0u);
  std::vector<std::uint8_t> r(record, record + sizeof record);
  EXPECT_EQ(Le(r, o[kRecordAddress], w), 0x401000u);
  EXPECT_EQ(Le(r, o[kRecordCount], 4), is64 ? 1u : 3u);
  EXPECT_EQ(n, o[kRecordInformation] + (is64 ? 1 : 3) * w);
  EXPECT_EQ(o[kDebugEventSize], is64 ? EMU_DEBUG_EVENT64_SIZE : EMU_DEBUG_EVENT32_SIZE);
  EXPECT_EQ(o[kDebugUnion], is64 ? 16u : 12u);
}

INSTANTIATE_TEST_SUITE_P(Bitness, ContextLayout, ::testing::Bool());

}  // namespace
