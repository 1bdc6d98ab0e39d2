// An export id resolved by name is the one a guest program's import of
// that export reaches in the emulated machine: a family's hook, installed
// through its list, sees the call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine/run/client.h"
#include "remover/framework/remover.h"
#include "runtime/stream.h"
#include "support/file_bytes.h"

namespace {

// A family that hooks an export by name sees the guest's own call of it: a
// goat program built by the cross compiler calls msvcrt's malloc from its C
// run time's start-up (its size read off the stack at the stub: small). The
// hook passes the call on to the handler it replaced, so the program goes
// on as it would have.
struct THookFamily {
  static inline const TFamilyApi Apis[] = {{"kernel32.dll", "GetTickCount"}, {"msvcrt.dll", "malloc"}};
  static inline TApiHandlerEntry Saved[1] = {};
  static inline int Calls = 0;
  static inline uint64_t Size = 0;
  static inline uint32_t StubStops = 0;

  static TCpuStatus Hook(TCpuContext* cpu, uint64_t* args) {
    auto* remover = static_cast<TRemoverEx*>(EmuGetClientContext(cpu));
    if (remover && remover->Descriptor) ++Calls;
    return EmuInvokeApiHandler(&Saved[0], cpu, args);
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
      uint8_t size[4] = {};
      const uint32_t esp = static_cast<uint32_t>(remover->Regs[4]);
      // The stub has saved EBP (its frame) above the return address.
      if (remover->ReadGuestMemory(esp + 8, size, 4) == 4)
        Size = size[0] | size[1] << 8 | size[2] << 16 | uint32_t{size[3]} << 24;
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
  EXPECT_GT(THookFamily::Size, 0u);
  EXPECT_LT(THookFamily::Size, 0x10000u);
}

}  // namespace
