/*
 * Runs ScanObject on small in-memory files and compares the result code with the state left in the
 * remover. SetUp installs a probe family before each test, and Scan wraps the given bytes in a
 * stream. The probe's CheckFile picks a reaction from the first byte and records what it found on
 * entry. Those records are static and outlive the fixture, so SetUp must clear them. One later
 * test swaps in an emulating check instead of the probe.
 */
#include <gtest/gtest.h>

#include <vector>

#include "remover/framework/remover.h"
#include "runtime/stream.h"
#include "support/pe_builder.h"

namespace {

// A family used only here: private state after the header, a CheckFile that
// records what it saw and acts by the file's first byte.
struct TProbeDescriptor : TRemoverDescriptor {
  uint32_t Seen;
  uint32_t Marker;
};

struct Probe {
  static inline std::vector<uint32_t> privateOnEntry;
  static inline std::vector<int32_t> statusOnEntry;
  static inline int replacedCalls = 0;

  static void ReplacementCheckFile(TRemoverEx*, TRemoverDescriptor*) { ++replacedCalls; }

  static void CheckFile(TRemoverEx* remover, TRemoverDescriptor* d) {
    auto* p = static_cast<TProbeDescriptor*>(d);
    // The OR is zero only if both fields are zero, so one number covers both. Values left from an
    // earlier file would show as 0xDEAD | 0xBEEF = 0xFEEF.
    privateOnEntry.push_back(p->Seen | p->Marker);
    statusOnEntry.push_back(d->Status);
    p->Seen = 0xDEAD;
    p->Marker = 0xBEEF;
    uint8_t first = 0;
    uint32_t got = 0;
    d->File->ReadAt(0, &first, 1, &got, nullptr);
    switch (first) {
      case 'I': d->Status = FS_INFECTED; break;            // infected, no action
      case 'D': d->Action = RM_ACTION_DELETE; break;       // dropped file
      case 'C': d->Action = RM_ACTION_CLEAN; break;
      case 'E': d->Action = RM_ACTION_EMULATE; break;
      // Takes effect only if the slot survives into a later scan, where replacedCalls would count
      // it.
      case 'R': d->CheckFile = ReplacementCheckFile; break;
      default: break;
    }
    (void)remover;
  }
};

struct ScanObjectTest : ::testing::Test {
  TRemoverEx remover;
  void SetUp() override {
    TProbeDescriptor d{};
    // The size of the derived struct, so that the private fields after the header are included.
    d.Size = sizeof d;
    d.CheckFile = Probe::CheckFile;
    ASSERT_EQ(remover.InstallDescriptor(&d), 0);
    Probe::privateOnEntry.clear();
    Probe::statusOnEntry.clear();
    Probe::replacedCalls = 0;
  }
  TResultCode Scan(const std::vector<uint8_t>& bytes) {
    TykBasMemoryStream stream;
    stream.WriteAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr, nullptr);
    return remover.ScanObject(&stream);
  }
};

TEST_F(ScanObjectTest, PrivateStateAndReplacedSlotsAreFreshForEveryFile) {
  EXPECT_EQ(Scan({'R', 1, 2}), 0);
  EXPECT_EQ(Scan({'x', 1, 2}), 0);
  EXPECT_EQ(Scan({'x', 1, 2}), 0);
  // Guards the loop, which would pass on an empty vector. Had the replacement stayed in place
  // after 'R', only the first scan would be recorded here.
  ASSERT_EQ(Probe::privateOnEntry.size(), 3u);
  for (uint32_t seen : Probe::privateOnEntry) EXPECT_EQ(seen, 0u);
  EXPECT_EQ(Probe::replacedCalls, 0);
}

TEST_F(ScanObjectTest, StatusAndActionAfterTheCheck) {
  struct Case {
    uint8_t first;
    int32_t status;
    uint32_t action;
  } cases[] = {
      {'x', FS_OK, RM_ACTION_NONE},
      {'I', FS_INFECTED, RM_ACTION_CLEAN},   // infected without action: clean
      {'C', FS_INFECTED, RM_ACTION_CLEAN},
      {'D', FS_INFECTED, RM_ACTION_DELETE},
  };
  for (const Case& c : cases) {
    // Status carries over between scans. Without this reset the 'C' and 'D' rows would start as
    // infected from the 'I' row and prove nothing about their own action.
    remover.Descriptor->Status = FS_OK;
    EXPECT_EQ(Scan({c.first, 0, 0, 0}), 0);
    EXPECT_EQ(remover.Descriptor->Status, c.status) << c.first;
    EXPECT_EQ(remover.Descriptor->Action, c.action) << c.first;
  }
}

TEST_F(ScanObjectTest, StatusCarriesOverToTheRescan) {
  remover.Descriptor->Status = FS_CLEANED;
  Scan({'x'});
  ASSERT_EQ(Probe::statusOnEntry.size(), 1u);
  EXPECT_EQ(Probe::statusOnEntry[0], FS_CLEANED);
}

TEST_F(ScanObjectTest, EmulationThatCannotRunIsReportedAndHeadersAreFreed) {
  std::vector<uint8_t> exe = BuildSimpleExe();
  exe[0] = 'M';
  // An image without size cannot be mapped, so no machine is made for it.
  const size_t sizeOfImage = 0x80 + 24 + 56;
  exe[sizeOfImage] = exe[sizeOfImage + 1] = exe[sizeOfImage + 2] = exe[sizeOfImage + 3] = 0;
  // The probe reads 'M', so make an emulating family instead.
  remover.Descriptor->CheckFile = nullptr;
  // Set in the template because a slot changed in the descriptor does not last to the next file,
  // as the first test checks.
  remover.DescriptorTemplate.CheckFile = CheckFileEmulateExe;
  EXPECT_EQ(Scan(exe), RC_NOT_EMULATED);
  // The attempt counts as a run even though it fails.
  EXPECT_EQ(remover.RunCount, 1u);
  EXPECT_FALSE(remover.OptionalHeader);
  EXPECT_FALSE(remover.Sections);
  // A DLL is not emulated by that family.
  EXPECT_EQ(Scan(BuildSimpleExe(0x2102)), 0);
}

TEST_F(ScanObjectTest, RequestRerunOutsideEmulation) {
  // A refused request must also leave the flag unset.
  EXPECT_EQ(remover.RequestRerun(), RC_INVALID_OPERATION);
  EXPECT_FALSE(remover.RerunRequested);
}

}  // namespace
