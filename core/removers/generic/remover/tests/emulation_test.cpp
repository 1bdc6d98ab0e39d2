// The scan driver's emulation of a file: a family whose check asks for
// emulation sees a program built by the mingw-w64 cross compiler reach its
// entry point (with the entry's code bytes), its step callbacks called in
// the second phase, a rerun in a new machine, and the end callback once
// per run.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "machine/run/client.h"
#include "remover/framework/remover.h"
#include "runtime/stream.h"
#include "support/file_bytes.h"

namespace {

const std::string kPrograms = PURGIX_MACHINE_E2E_DIR;
// Where the program's record keeps the count of its TLS callback's calls.
constexpr std::uint32_t kTlsCallsOffset = 172;

struct TRecorder {
  static inline int entries = 0;
  static inline int steps = 0;
  static inline int ends = 0;
  static inline int selects = 0;
  static inline int hooks = 0;
  static inline int stepsBeforeStop = 0;
  static inline bool rerunOnFirstStep = false;
  static inline bool goOnAtEntry = true;
  static inline std::vector<std::uint8_t> entryCode;
  static inline std::vector<std::uint32_t> stepIps;
  static inline std::uint32_t entryIp = 0;
  static inline std::uint32_t tlsCallsAtEntry = 0xFFFFFFFF;
  static inline std::uint32_t tlsCounterAddress = 0;

  static void Reset() {
    entries = steps = ends = selects = hooks = 0;
    stepsBeforeStop = 0;
    rerunOnFirstStep = false;
    goOnAtEntry = true;
    entryCode.clear();
    stepIps.clear();
    entryIp = 0;
    tlsCallsAtEntry = 0xFFFFFFFF;
  }

  static void CheckFile(TRemoverEx*, TRemoverDescriptor* d) { d->Action = RM_ACTION_EMULATE; }
  static TResultCode Select(TRemoverEx*) {
    ++selects;
    return 0;
  }
  static TResultCode Hooks(TRemoverEx*) {
    ++hooks;
    return 0;
  }
  static bool OnEntryPoint(TRemoverEx* r) {
    ++entries;
    entryCode.assign(r->Code, r->Code + sizeof r->Code);
    entryIp = static_cast<std::uint32_t>(r->Regs[16]);
    if (tlsCounterAddress) {
      std::uint8_t b[4] = {};
      std::uint32_t got = 0;
      if (EmuReadProcessMemory(r->Process, r->OptionalHeader->ImageBase + tlsCounterAddress, b, 4,
                               &got, 0) &&
          got == 4)
        tlsCallsAtEntry = b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t(b[3]) << 24;
    }
    return goOnAtEntry;
  }
  static bool OnStep(TRemoverEx* r) {
    ++steps;
    stepIps.push_back(static_cast<std::uint32_t>(r->Regs[16]));
    if (rerunOnFirstStep && r->RunCount == 0) {
      r->RequestRerun();
      return true;
    }
    return steps < stepsBeforeStop;
  }
  static TResultCode End(TRemoverEx*) {
    ++ends;
    return 0;
  }
};

class RemoverEmulation : public ::testing::Test {
 protected:
  void SetUp() override {
    EmuStartup();
    Load("i686");
  }
  void Load(const char* arch) {
    Program = ReadFileBytes(kPrograms + "/seh_program_" + arch + ".exe");
    if (Program.empty()) GTEST_SKIP() << "the mingw-w64 cross compiler built no program";
    TRecorder::Reset();
    TRecorder::tlsCounterAddress = SectionRva(".rslt") + kTlsCallsOffset;
  }
  void Install(std::uint32_t flags, std::uint32_t stepLimit) {
    TRemoverDescriptor d{};
    d.Size = sizeof d;
    d.Flags = flags;
    d.StepLimit = stepLimit;
    d.CheckFile = TRecorder::CheckFile;
    d.SelectTracedApis = TRecorder::Select;
    d.InstallApiHooks = TRecorder::Hooks;
    d.OnEntryPoint = TRecorder::OnEntryPoint;
    d.OnStep = TRecorder::OnStep;
    d.OnEmulationEnd = TRecorder::End;
    ASSERT_EQ(Remover.InstallDescriptor(&d), 0);
  }
  TResultCode Scan() {
    TykBasMemoryStream stream;
    stream.WriteAt(0, Program.data(), static_cast<std::uint32_t>(Program.size()), nullptr, nullptr);
    return Remover.ScanObject(&stream);
  }
  std::uint32_t SectionRva(const char* name) const {
    const std::uint32_t pe = Program[0x3C] | Program[0x3D] << 8;
    const std::uint32_t count = Program[pe + 6] | Program[pe + 7] << 8;
    const std::uint32_t optional = Program[pe + 20] | Program[pe + 21] << 8;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::size_t s = pe + 24 + optional + 40 * i;
      if (std::strncmp(reinterpret_cast<const char*>(&Program[s]), name, 8) == 0)
        return Program[s + 12] | Program[s + 13] << 8 | Program[s + 14] << 16;
    }
    return 0;
  }
  // The file's bytes at the entry point (the first section holds it).
  std::vector<std::uint8_t> EntryBytes() const {
    const std::uint32_t pe = Program[0x3C] | Program[0x3D] << 8;
    const std::uint32_t entry = Program[pe + 40] | Program[pe + 41] << 8 | Program[pe + 42] << 16;
    const std::uint32_t optional = Program[pe + 20] | Program[pe + 21] << 8;
    for (std::size_t s = pe + 24 + optional;; s += 40) {
      auto u32 = [&](std::size_t at) {
        return std::uint32_t(Program[at]) | Program[at + 1] << 8 | Program[at + 2] << 16 |
               std::uint32_t(Program[at + 3]) << 24;
      };
      const std::uint32_t va = u32(s + 12), size = u32(s + 8), raw = u32(s + 20);
      if (entry >= va && entry < va + size) {
        const std::size_t at = raw + (entry - va);
        return std::vector<std::uint8_t>(Program.begin() + at, Program.begin() + at + 32);
      }
    }
  }

  std::vector<std::uint8_t> Program;
  TRemoverEx Remover;
};

TEST_F(RemoverEmulation, FamilySeesTheEntryPointThenEveryStep) {
  Install(RMF_SINGLE_STEP | RMF_NO_API_FILTER, 0);
  TRecorder::stepsBeforeStop = 25;
  EXPECT_EQ(Scan(), 0);
  EXPECT_EQ(TRecorder::selects, 1);
  EXPECT_EQ(TRecorder::hooks, 1);
  ASSERT_EQ(TRecorder::entries, 1);
  EXPECT_EQ(TRecorder::entryIp, Remover.EntryPoint);
  EXPECT_EQ(TRecorder::entryCode, EntryBytes());
  // The TLS callback list was emptied before the loader could run it.
  EXPECT_EQ(TRecorder::tlsCallsAtEntry, 0u);
  // Single steps after the entry until the family said stop.
  EXPECT_EQ(TRecorder::steps, 25);
  ASSERT_FALSE(TRecorder::stepIps.empty());
  EXPECT_NE(TRecorder::stepIps.front(), Remover.EntryPoint);
  EXPECT_EQ(TRecorder::ends, 1);
  EXPECT_EQ(Remover.RunCount, 1u);
  // The machine is gone and so is the remover's view of it.
  EXPECT_EQ(Remover.Session, nullptr);
  EXPECT_EQ(Remover.Process, nullptr);
  EXPECT_EQ(Remover.Regs, nullptr);
}

TEST_F(RemoverEmulation, StepLimitBoundsTheSecondPhase) {
  Install(RMF_SINGLE_STEP | RMF_NO_API_FILTER, 10);
  TRecorder::stepsBeforeStop = 1000;
  EXPECT_EQ(Scan(), 0);
  EXPECT_EQ(TRecorder::entries, 1);
  // Ten run calls are handled; the eleventh's event is not.
  EXPECT_EQ(TRecorder::steps, 10);
  EXPECT_EQ(Remover.Descriptor->StepCount, 11u);
  EXPECT_EQ(TRecorder::ends, 1);
}

TEST_F(RemoverEmulation, TlsCallbacksRunOnlyWhenTheFamilyKeepsThem) {
  // In 64-bit images the callback list pointer is the fourth 8-byte field.
  for (const char* arch : {"i686", "x86_64"}) {
    for (const bool keep : {false, true}) {
      Load(arch);
      Install(keep ? RMF_KEEP_TLS_CALLBACKS : 0, 0);
      TRecorder::goOnAtEntry = false;
      EXPECT_EQ(Scan(), 0) << arch;
      ASSERT_EQ(TRecorder::entries, 1) << arch << " " << keep;
      EXPECT_EQ(TRecorder::tlsCallsAtEntry, keep ? 1u : 0u) << arch << " " << keep;
    }
  }
}

TEST_F(RemoverEmulation, EntryPointAnsweringStopStillEndsTheRunOnce) {
  Install(RMF_SINGLE_STEP, 0);
  TRecorder::goOnAtEntry = false;
  EXPECT_EQ(Scan(), 0);
  EXPECT_EQ(TRecorder::entries, 1);
  EXPECT_EQ(TRecorder::steps, 0);
  EXPECT_EQ(TRecorder::ends, 1);
}

TEST_F(RemoverEmulation, RerunRequestedInAStepMakesANewMachine) {
  Install(RMF_SINGLE_STEP | RMF_NO_API_FILTER, 0);
  TRecorder::rerunOnFirstStep = true;
  TRecorder::stepsBeforeStop = 3;
  EXPECT_EQ(Scan(), 0);
  EXPECT_EQ(Remover.RunCount, 2u);
  EXPECT_EQ(TRecorder::entries, 2);
  EXPECT_EQ(TRecorder::ends, 2);
}

TEST_F(RemoverEmulation, WithoutSingleStepAFaultWithoutOnFaultEndsTheRun) {
  // Only exception events: the program's first fault (an access violation)
  // stops the run, and a family without OnFault ends it there.
  Install(0, 0);
  TRecorder::stepsBeforeStop = 1000;
  EXPECT_EQ(Scan(), 0);
  EXPECT_EQ(TRecorder::entries, 1);
  EXPECT_EQ(TRecorder::steps, 0);
  EXPECT_EQ(TRecorder::ends, 1);
  EXPECT_EQ(Remover.Descriptor->LastEvent, std::uint32_t('9'));
  EXPECT_EQ(Remover.Descriptor->StepCount, 1u);
}

}  // namespace
