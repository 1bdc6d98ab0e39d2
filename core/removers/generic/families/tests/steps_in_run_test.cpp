// A single-stepping family's plain steps are handed to it from inside the
// machine's run (TRemover::StepsInRun) instead of one run call per step.
// The family must not be able to tell: every infected file of every family
// group is checked both ways, with every callback the family gets recorded
// (what it is, the stop count and kind, the registers, the segments, the
// machine's clocks and the code bytes it is shown, and what it answered),
// and the two records, the verdicts and the repaired files must be the
// same. Lowered step limits end the runs in the middle of their stepping,
// where the limit is counted inside the run.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "families/families.h"
#include "families/family_installs.h"
#include "families/tests/family_tree_fixture.h"
#include "machine/run/client.h"
#include "machine/machine.h"
#include "remover/framework/remover.h"
#include "remover/framework/text_helpers.h"
#include "runtime/file.h"
#include "support/family_fuzz_harness.h"
#include "support/family_infector.h"
#include "support/pe_patcher.h"

namespace {

using family_infector::TBytes;

// The callbacks the family installed, behind the recording ones: those of
// its descriptor template, and those its live descriptor holds now.
TRemoverDescriptor gTemplate{};
TRemoverDescriptor gLive{};
// One line of a record: a tag (1 a stop, 2 the answer) and its numbers.
using TLine = std::vector<uint64_t>;
std::vector<TLine>* gLog = nullptr;

std::string Text(const TLine& line) {
  std::string s = line.empty() ? "" : line[0] == 1 ? "stop" : "answer";
  for (size_t i = 1; i < line.size(); ++i) {
    char text[24];
    std::snprintf(text, sizeof text, " %llx", static_cast<unsigned long long>(line[i]));
    s += text;
  }
  return s;
}

void Note(TRemoverEx* r) {
  TLine l = {1};
  const TRemoverDescriptor* d = r->Descriptor;
  l.insert(l.end(), {d->StepCount, d->LastEvent, d->Flags});
  if (r->Regs) l.insert(l.end(), r->Regs, r->Regs + 17);
  if (r->Cpu) {
    l.push_back(r->Cpu->Rflags);
    for (const TCpuSegment& seg : r->Cpu->Seg) l.insert(l.end(), {seg.Selector, seg.Base});
  }
  if (r->Session) l.insert(l.end(), {r->Session->Clock, r->Session->TickCount});
  l.insert(l.end(), std::begin(r->Code), std::end(r->Code));
  gLog->push_back(std::move(l));
}

void Rewrap(TRemoverDescriptor* d);

template <auto Slot>
auto Recorded(TRemoverEx* r) {
  Note(r);
  const auto answer = (gLive.*Slot)(r);
  Rewrap(r->Descriptor);
  gLog->push_back({2, static_cast<uint64_t>(answer), r->Regs ? r->Regs[16] : 0});
  return answer;
}

template <auto Slot>
void RewrapSlot(TRemoverDescriptor* d) {
  if (d->*Slot == &Recorded<Slot>) return;
  gLive.*Slot = d->*Slot;
  if (d->*Slot) d->*Slot = &Recorded<Slot>;
}

// Puts the recording callbacks in front of whatever the family put in its
// slots since.
void Rewrap(TRemoverDescriptor* d) {
  RewrapSlot<&TRemoverDescriptor::OnEntryPoint>(d);
  RewrapSlot<&TRemoverDescriptor::OnStep>(d);
  RewrapSlot<&TRemoverDescriptor::OnBreakpoint>(d);
  RewrapSlot<&TRemoverDescriptor::OnFault>(d);
  RewrapSlot<&TRemoverDescriptor::OnHalt>(d);
  RewrapSlot<&TRemoverDescriptor::OnEmulationEnd>(d);
}

// Each file's check starts from the template: its callbacks are the
// family's own again.
void RecordedCheckFile(TRemoverEx* r, TRemoverDescriptor* d) {
  gLive = gTemplate;
  gTemplate.CheckFile(r, d);
  Rewrap(d);
}

struct TOutcome {
  std::vector<TLine> Log;
  int32_t Status = FS_NONE;
  uint32_t StepCount = 0;
  uint32_t LastEvent = 0;
  TResultCode Clean = 0;
  TBytes Repaired;
};

struct StepsInRun : family_tree::TFixture {
  // The family's check of `file` (as C:\f\file.bin) and, where it finds the
  // file infected and repairable, its repair of a copy.
  TOutcome Run(family_fuzz::TInstall install, const TBytes& file, bool inRun, uint32_t stepLimit) {
    TOutcome out;
    Put("f/file.bin", file);
    TRemoverEx r;
    EXPECT_EQ(install(&r), 0);
    r.StepsInRun = inRun;
    uint32_t& limit = r.DescriptorTemplate.StepLimit;
    if (stepLimit && (limit == 0 || stepLimit < limit)) limit = stepLimit;
    gTemplate = r.DescriptorTemplate;
    gLive = gTemplate;
    Rewrap(&r.DescriptorTemplate);
    gTemplate = gLive;
    if (r.DescriptorTemplate.CheckFile) r.DescriptorTemplate.CheckFile = RecordedCheckFile;
    gLog = &out.Log;
    WideCopy(r.Path, REMOVER_PATH_CHARS, u"C:\\f\\file.bin");
    TykBasFile stream;
    EXPECT_EQ(stream.Open(u"C:\\f\\file.bin", TYK_OPEN_EXISTING, TYK_ACCESS_READ, TYK_SHARE_READ, 0), 0);
    r.ScanObject(&stream);
    stream.Close();
    r.File = nullptr;
    const TRemoverDescriptor* d = r.Descriptor;
    out.Status = d->Status;
    out.StepCount = d->StepCount;
    out.LastEvent = d->LastEvent;
    if (d->Status == FS_INFECTED && d->Action == RM_ACTION_CLEAN && d->Clean) {
      Put("f/copy.bin", file);
      TykBasFile copy;
      EXPECT_EQ(copy.Open(u"C:\\f\\copy.bin", TYK_OPEN_EXISTING, TYK_ACCESS_READ_WRITE, TYK_SHARE_READ, 0), 0);
      r.Descriptor->File = &copy;
      out.Clean = r.Descriptor->Clean(&r, &copy);
      r.Descriptor->File = nullptr;
      copy.Close();
      out.Repaired = Get("f/copy.bin");
    }
    gLog = nullptr;
    return out;
  }

  // Both ways alike, under the family's step limit or a lower `stepLimit`;
  // the number of lines the record holds.
  size_t ExpectAlike(family_fuzz::TInstall install, const TBytes& file, uint32_t stepLimit = 0) {
    const TOutcome inRun = Run(install, file, true, stepLimit);
    const TOutcome byCall = Run(install, file, false, stepLimit);
    EXPECT_EQ(inRun.Status, byCall.Status);
    EXPECT_EQ(inRun.StepCount, byCall.StepCount);
    EXPECT_EQ(inRun.LastEvent, byCall.LastEvent);
    EXPECT_EQ(inRun.Clean, byCall.Clean);
    EXPECT_TRUE(inRun.Repaired == byCall.Repaired) << "the repairs differ";
    EXPECT_EQ(inRun.Log.size(), byCall.Log.size());
    for (size_t i = 0; i < inRun.Log.size() && i < byCall.Log.size(); ++i)
      if (inRun.Log[i] != byCall.Log[i]) {
        ADD_FAILURE() << "record line " << i << " differs:\n  in the run:   " << Text(inRun.Log[i])
                      << "\n  by run call:  " << Text(byCall.Log[i]);
        break;
      }
    return inRun.Log.size();
  }
};

using family_fuzz::kGroups;

TEST_F(StepsInRun, EveryFamilyGroupSeesTheSameStopsEitherWay) {
  size_t stops = 0;
  for (const family_fuzz::TGroupInfo& g : kGroups)
    for (int s = 0; s < g.Selectors; ++s) {
      TBytes base;
      const family_fuzz::TInstall install = g.Group(static_cast<uint8_t>(s), &base);
      if (!install || base.empty()) continue;
      SCOPED_TRACE(std::string(g.Name) + " base " + std::to_string(s));
      stops += ExpectAlike(install, base);
      // Limits that end the stepping part-way, at and just past a stop.
      if (g.Group == family_fuzz::TracerFamilies)
        for (uint32_t limit : {1u, 2u, 40u, 41u, 1000u}) ExpectAlike(install, base, limit);
    }
  // The records are not empty: the stepping families were stepped.
  EXPECT_GT(stops, 10000u);
}

// Damaged infections take the runs where intact ones never go: faults,
// exceptions and API calls in the middle of the stepping, decryptors that
// wander off.
TEST_F(StepsInRun, DamagedInfectionsSeeTheSameStopsEitherWay) {
  uint32_t seed = 20261217;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (const family_fuzz::TGroupInfo& g : kGroups)
    for (int s = 0; s < 8; ++s) {
      TBytes base;
      const family_fuzz::TInstall install = g.Group(static_cast<uint8_t>(s), &base);
      if (!install || base.empty()) continue;
      for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(std::string(g.Name) + " base " + std::to_string(s) + " round " + std::to_string(round));
        TBytes file = base;
        const int changes = 1 + static_cast<int>(next() % 8);
        for (int c = 0; c < changes; ++c) file[next() % file.size()] = static_cast<uint8_t>(next());
        // Damage that sends a decryptor into a loop of its own ends at a
        // limit of the test's, not the family's millions of steps.
        ExpectAlike(install, file, 20000);
      }
    }
}

TEST_F(StepsInRun, LoopsThatNeverEndStopAtTheSameStepEitherWay) {
  const TBytes goat = pe_patcher::NormaliseGoat(family_tree::Goat("goat_x86.exe"));
  family_infector::TPariteOptions parite;
  parite.EndlessLoop = true;
  family_infector::TKrizOptions kriz;
  kriz.EndlessLoop = true;
  TBytes pariteFile, krizFile;
  ASSERT_TRUE(family_infector::InfectParite(goat, &pariteFile, parite));
  ASSERT_TRUE(family_infector::InfectKriz(pe_patcher::NormaliseGoat(family_tree::Goat("goat_x86.exe"), 0xE0000000),
                                          &krizFile, kriz));
  for (uint32_t limit : {20000u, 20001u}) {
    SCOPED_TRACE(limit);
    EXPECT_GT(ExpectAlike(Parite_Install, pariteFile, limit), 2u * limit);
    EXPECT_GT(ExpectAlike(Kriz_Install, krizFile, limit), 2u * limit);
  }
}

}  // namespace
