// An export id resolved by name is the one a guest program's import of
// that export reaches in the emulated machine: a family's hook, installed
// through its list, sees the call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine/client.h"
#include "remover/remover.h"
#include "runtime/stream.h"
#include "support/file_bytes.h"

namespace {

// A family that hooks an export by name sees the guest's own call of it: a
// goat program built by the cross compiler calls msvcrt's _initterm from
// its C run time's start-up with the bounds of its initialiser table, which
// lie inside its image (read off the stack at the stub). The catalogue gives
// _initterm no answer yet, so the hook answers it.
struct THookFamily {
  static inline const TFamilyApi Apis[] = {{"kernel32.dll", "GetTickCount"}, {"msvcrt.dll", "_initterm"}};
  static inline TApiHandlerEntry Saved[1] = {};
  static inline int Calls = 0;
  static inline uint64_t First = 0, Last = 0;
  static inline uint32_t StubStops = 0;

  static TCpuStatus Hook(TCpuContext* cpu, uint64_t*) {
    auto* remover = static_cast<TRemoverEx*>(EmuGetClientContext(cpu));
    if (remover && remover->Descriptor) ++Calls;
    return 0;
  }
  static void CheckFile(TRemoverEx*, TRemoverDescriptor* d) { d->Action = RM_ACTION_EMULATE; }
  static TResultCode InstallHooks(TRemoverEx* remover) {
    const TFamilyApiHook hooks[] = {{1, Hook}};
    EXPECT_TRUE(remover->AddFamilyApiOverrides(hooks, 1, Saved));
    return 0;
  }
  static bool OnStep(TRemoverEx* remover) {
    if (remover->FamilyApiAtStop() == 1) {
      ++StubStops;
      uint8_t bounds[8] = {};
      const uint32_t esp = static_cast<uint32_t>(remover->Regs[4]);
      if (remover->ReadGuestMemory(esp + 4, bounds, 8) == 8) {
        First = bounds[0] | bounds[1] << 8 | bounds[2] << 16 | uint32_t{bounds[3]} << 24;
        Last = bounds[4] | bounds[5] << 8 | bounds[6] << 16 | uint32_t{bounds[7]} << 24;
      }
    }
    return Calls == 0;
  }
};

TEST(FamilyApis, AHookByNameSeesTheGuestsCallOfThatExport) {
  const std::vector<uint8_t> goat = ReadFileBytes(std::string(PURGIX_FAMILY_GOAT_DIR) + "/goat_x86.exe");
  ASSERT_FALSE(goat.empty());
  EmuStartup();
  TRemoverEx remover;
  ASSERT_EQ(remover.ResolveFamilyApis(THookFamily::Apis, 2), 0);
  TRemoverDescriptor d{};
  d.Size = sizeof d;
  d.Flags = RMF_SINGLE_STEP | RMF_NO_API_FILTER;
  d.StepLimit = 0x40000;
  d.CheckFile = THookFamily::CheckFile;
  d.InstallApiHooks = THookFamily::InstallHooks;
  d.OnStep = THookFamily::OnStep;
  ASSERT_EQ(remover.InstallDescriptor(&d), 0);
  TykBasMemoryStream stream;
  stream.WriteAt(0, goat.data(), static_cast<uint32_t>(goat.size()), nullptr, nullptr);
  ASSERT_EQ(remover.ScanObject(&stream), 0);
  EXPECT_EQ(THookFamily::Calls, 1);
  // Stopped at the export's stub before the hook ran, found by its place in
  // the family's list.
  EXPECT_EQ(THookFamily::StubStops, 1u);
  const uint32_t base = 0x400000;
  EXPECT_GE(THookFamily::First, base) << "the table lies in the goat's image";
  EXPECT_LE(THookFamily::First, THookFamily::Last);
  EXPECT_LT(THookFamily::Last, base + 0x100000);
}

}  // namespace
