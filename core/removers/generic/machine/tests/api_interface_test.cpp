// The machine reaches the emulated API only through the interface it was
// made with: a stub's trap goes to that interface's dispatcher with the
// stub's id and the calling thread's processor, and a machine made without
// one stops at the call as at an export nothing handles.
#include <gtest/gtest.h>

#include "api/api_catalogue.h"
#include "machine/api_interface.h"
#include "machine/tests/run_fixture.h"

namespace {

struct TSeenCall {
  unsigned Calls = 0;
  TApiId Id = 0;
  TCpuContext* Cpu = nullptr;
};
TSeenCall g_SeenCall;

TCpuStatus RecordingDispatch(TCpuContext* cpu, TApiId id, std::uint64_t) {
  ++g_SeenCall.Calls;
  g_SeenCall.Id = id;
  g_SeenCall.Cpu = cpu;
  return EMU_STEP_STOP;
}

const TApiHandlerEntry* NoHandlerTable(const TApiDllRow*) { return nullptr; }

// LOCK MOV EBX, id: the trap every stub carries.
std::vector<std::uint8_t> TrapOf(TApiId id) {
  return {0xF0, 0xBB, std::uint8_t(id), std::uint8_t(id >> 8), std::uint8_t(id >> 16), std::uint8_t(id >> 24),
          0xEB, 0xFE};
}

TEST(MachineApiInterface, StubTrapsGoToTheInstalledDispatcher) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
    TRunFixture f(is64);
    const TEmuApiInterface recording{RecordingDispatch, NoHandlerTable, nullptr};
    f.Machine->Api = &recording;
    const TApiId id = ApiMakeId(2, 7);
    f.Poke(TRunFixture::kCode, TrapOf(id));
    TEmuThread* t = f.NewThread(TRunFixture::kCode);
    ASSERT_NE(t, nullptr);
    f.Drain();
    g_SeenCall = {};
    f.Run(1000);
    EXPECT_EQ(g_SeenCall.Calls, 1u);
    EXPECT_EQ(g_SeenCall.Id, id);
    EXPECT_EQ(g_SeenCall.Cpu, &t->Cpu);
  }
}

TEST(MachineApiInterface, WithoutAnInterfaceACallStopsAsUnhandled) {
  TRunFixture f(false);
  f.Machine->Api = nullptr;
  const TApiId id = ApiMakeId(2, 7);
  f.Poke(TRunFixture::kCode, TrapOf(id));
  TEmuThread* t = f.NewThread(TRunFixture::kCode);
  ASSERT_NE(t, nullptr);
  f.Drain();
  TEmuMachineEvent e = f.Run(1000);
  bool unhandled = e.Kind == EMU_EV_API_UNHANDLED && e.CallInfo.ApiId == id;
  while (!unhandled && EmuTakeMachineEvent(f.Machine, &e))
    unhandled = e.Kind == EMU_EV_API_UNHANDLED && e.CallInfo.ApiId == id;
  EXPECT_TRUE(unhandled);
  EXPECT_EQ(e.Thread, t);
}

}  // namespace
