// What the code cache tests share (cpu_code_cache_test.cpp,
// cpu_code_cache_grant_test.cpp): the settings of their pages and step
// callbacks, twin machines, and the steps recorded and compared.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cpu/cpu_internal.h"
#include "cpu/tests/cpu_test_machine.h"

namespace cpu_code_cache_test {

constexpr std::uint64_t kCodePage = 0x401000;

// Versioned and unversioned code pages (TTestMachine::VersionPages), a
// step callback without or with the promise to leave the processor alone
// (TCpuContext::StepQuietWord; the recording callbacks only read), and
// without or with the promise to read no decode field of the steps that
// go on (TCpuContext::StepIgnoresDecode; the recorder keeps it).
// With Direct, the data callbacks hand the processor the pages they serve,
// and its own stores into watched code pages, as the machine's memory does
// (TTestMachine::OfferCodeStores): the direct handlers run.
struct TCacheSetting {
  bool Versioned;
  bool Quiet;
  bool IgnoresDecode;
  bool Direct = false;
};
class CpuCodeCache : public ::testing::TestWithParam<TCacheSetting> {
 protected:
  void Configure(TTestMachine& m) const {
    m.VersionPages = GetParam().Versioned;
    if (GetParam().Quiet) {
      static constexpr std::uint32_t kQuiet = 0;
      m.Cpu.StepQuietWord = &kQuiet;
      m.Cpu.StepQuietMask = ~0u;
    }
    m.Cpu.StepIgnoresDecode = GetParam().IgnoresDecode;
    m.OfferDirectPages = m.OfferCodeStores = GetParam().Direct;
  }
  // One of a pair of twin machines running `code` at kCodePage: twin 0
  // fetches the fast way, twin 1 byte by byte.
  void PrepareTwin(TTestMachine& m, const std::vector<std::uint8_t>& code, int twin) const {
    Configure(m);
    m.LoadCode(kCodePage, code);
    if (twin == 1) m.Cpu.Options &= std::uint8_t(~CPU_OPT_FAST_FETCH);
  }
};

// What a step leaves behind that decoding can influence.
struct TStepState {
  TCpuStatus Status;
  std::uint64_t Rip, Rflags, Cr2;
  std::uint64_t Gpr[16];
  std::uint32_t InstructionCount, ErrorCode;
  std::uint64_t Tsc;
  TDecodeFields Decode;
  std::uint8_t Bytes[16];
  bool operator==(const TStepState&) const = default;
};

struct TRecorder {
  std::vector<TStepState> Steps;
  std::uint32_t Limit = 0;
};

inline void CaptureDecode(const TCpuContext* cpu, TStepState* s) {
  s->Decode = DecodeFieldsOf(cpu);
  std::memset(s->Bytes, 0, sizeof s->Bytes);
  std::memcpy(s->Bytes, cpu->InstructionBytes, std::min<unsigned>(cpu->Length, 15));
}

// A callback that promised to ignore the decode fields (StepIgnoresDecode)
// reads them only where the promise does not hold.
inline TStepState CaptureStep(const TCpuContext* cpu, TCpuStatus status) {
  TStepState s{};
  s.Status = status;
  s.Rip = cpu->Rip;
  s.Rflags = cpu->Rflags;
  s.Cr2 = cpu->Cr[2];
  std::memcpy(s.Gpr, cpu->Gpr, sizeof(s.Gpr));
  s.InstructionCount = cpu->InstructionCount;
  s.ErrorCode = cpu->ErrorCode;
  s.Tsc = cpu->Tsc;
  if (!cpu->StepIgnoresDecode || (status != CPU_DONE && status != CPU_BRANCH)) CaptureDecode(cpu, &s);
  return s;
}

inline std::uint8_t RecordStep(TCpuContext* cpu, TCpuStatus status) {
  auto* rec = static_cast<TRecorder*>(cpu->HostSlot4);
  rec->Steps.push_back(CaptureStep(cpu, status));
  if (rec->Steps.size() >= rec->Limit || status > CPU_BRANCH) return CPU_STEP_STOP;
  return 0;
}

// Runs up to `steps` steps in one CpuRun, recording each.
inline std::vector<TStepState> RunRecorded(TTestMachine& m, std::uint32_t steps) {
  TRecorder rec;
  rec.Limit = steps;
  m.Cpu.OnStep = RecordStep;
  m.Cpu.HostSlot4 = &rec;
  CpuRun(&m.Cpu);
  m.Cpu.HostSlot4 = nullptr;
  // Every decode field is in place once the run returns.
  if (m.Cpu.StepIgnoresDecode && !rec.Steps.empty()) CaptureDecode(&m.Cpu, &rec.Steps.back());
  return rec.Steps;
}

// A step callback that records each step (up to Steps.Limit), then acts:
// Act sees the step and the recorder's answer, and answers in its place.
struct TActingRecorder {
  TRecorder Steps;
  std::function<std::uint8_t(TCpuContext* cpu, TCpuStatus status, std::uint8_t answer)> Act;
};

// Runs one CpuRun of `m` with `r` as its step callback.
inline void RunActing(TTestMachine& m, TActingRecorder* r) {
  m.Cpu.HostSlot5 = r;
  m.Cpu.OnStep = [](TCpuContext* cpu, TCpuStatus status) -> std::uint8_t {
    auto* self = static_cast<TActingRecorder*>(cpu->HostSlot5);
    cpu->HostSlot4 = &self->Steps;
    return self->Act(cpu, status, RecordStep(cpu, status));
  };
  CpuRun(&m.Cpu);
}

inline std::string Describe(const TStepState& s) {
  char buf[160];
  std::snprintf(buf, sizeof(buf), "status %#x rip %#llx len %u op %#x bytes %02x %02x %02x %02x",
                s.Status, static_cast<unsigned long long>(s.Rip), s.Decode.Length, s.Decode.OpcodeIndex,
                s.Bytes[0], s.Bytes[1], s.Bytes[2], s.Bytes[3]);
  return buf;
}

inline void ExpectSameSteps(const std::vector<TStepState>& cached, const std::vector<TStepState>& fresh,
                            const std::string& where) {
  ASSERT_EQ(cached.size(), fresh.size()) << where;
  for (std::size_t i = 0; i < cached.size(); ++i)
    ASSERT_TRUE(cached[i] == fresh[i]) << where << " step " << i << ": cached "
                                       << Describe(cached[i]) << " / fresh " << Describe(fresh[i]);
}

constexpr std::uint64_t kCpuCodeCacheData = 0x10000;

}  // namespace cpu_code_cache_test
