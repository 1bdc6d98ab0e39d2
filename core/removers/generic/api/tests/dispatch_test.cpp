// The dispatcher over a guest thread that calls the stubs of the built-in
// images: fixed answers, unbound exports, forged ids, the filter, overrides,
// argument reading per convention, stack cleanup and the first outside call.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/api_catalogue.h"
#include "api/api_dispatch.h"
#include "api/tests/api_test_support.h"
#include "machine/machine.h"
#include "machine/processes/process.h"
#include "platform/win_constants.h"

namespace {

// Guest code calling `target` through a pointer after pushing `stackArgs`
// (last first), ending on INT3 once the call returns.
std::vector<std::uint8_t> CallCode(bool is64, std::uint64_t codeAt, std::uint64_t target,
                                   const std::vector<std::uint32_t>& stackArgs) {
  std::vector<std::uint8_t> c;
  auto le = [&c](std::uint64_t v, unsigned n) {
    for (unsigned i = 0; i < n; ++i) c.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  for (auto it = stackArgs.rbegin(); it != stackArgs.rend(); ++it) {
    c.push_back(0x68);  // push imm32
    le(*it, 4);
  }
  if (is64) {
    c.insert(c.end(), {0xFF, 0x15, 0x03, 0x00, 0x00, 0x00});  // call [rip+3]
    c.insert(c.end(), {0xCC, 0xEB, 0x08});                     // int3; (jmp over the slot)
    le(target, 8);
  } else {
    std::uint64_t slot = codeAt + c.size() + 7;
    c.insert(c.end(), {0xFF, 0x15});  // call [slot]
    le(slot, 4);
    c.push_back(0xCC);  // int3
    le(target, 4);
  }
  return c;
}

struct TCallOutcome {
  std::uint8_t RunResult;
  TCpuStatus LastStatus;
  std::uint64_t Before[16];
  std::uint64_t After[16];
  std::uint64_t RipAfter;
};

// Calls dll!name once from fresh guest code; the guest's registers start at
// recognisable values.
class TCallFixture {
 public:
  TCallFixture(bool is64, const char* image) : G(is64, image) {
    Code = G.Fixture.Allocate(0x1000, 0x40);
  }
  // The machine frees its own lists; the tests' lists live on the stack.
  ~TCallFixture() {
    Machine()->Overrides = nullptr;
    Machine()->OverrideCount = 0;
    Machine()->AllowedApis = nullptr;
    Machine()->AllowedCount = 0;
  }

  TCallOutcome Call(const char* dll, const char* name, const std::vector<std::uint32_t>& args = {},
                    std::uint64_t rcx = 0x1111, std::uint64_t rdx = 0x2222) {
    bool is64 = G.Cpu->Mode == CPU_MODE_LONG;
    std::uint64_t target = G.StubAddress(dll, name);
    EXPECT_NE(target, 0u) << dll << "!" << name;
    G.Fixture.Poke(Code, CallCode(is64, Code, target, args));
    TCallOutcome o{};
    for (unsigned i = 0; i < 16; ++i) G.Cpu->Gpr[i] = 0x1000 + i * 0x10;
    G.Cpu->Gpr[CPU_RCX] = rcx;
    G.Cpu->Gpr[CPU_RDX] = rdx;
    G.Cpu->Gpr[CPU_RAX] = 0xA5A5A5A5;
    G.Cpu->Gpr[CPU_RSP] = G.StackTop;
    G.Cpu->Rip = Code;
    std::memcpy(o.Before, G.Cpu->Gpr, sizeof o.Before);
    o.RunResult = G.Run(200);
    o.LastStatus = G.LastStatus;
    std::memcpy(o.After, G.Cpu->Gpr, sizeof o.After);
    o.RipAfter = G.Cpu->Rip;
    return o;
  }

  TEmuMachine* Machine() { return G.Fixture.Machine; }
  std::vector<TEmuMachineEvent> Events() {
    std::vector<TEmuMachineEvent> out;
    TEmuMachineEvent e;
    while (EmuTakeMachineEvent(Machine(), &e)) out.push_back(e);
    return out;
  }

  TApiGuest G;
  std::uint64_t Code = 0;
};

std::uint32_t IdOf(const char* dll, const char* name) {
  const TApiDllRow* row = ApiFindDllRow(dll);
  std::int32_t i = ApiFindExportIndex(row, name);
  return ApiMakeId(static_cast<std::uint32_t>(row - g_ApiDllRows) + 1, static_cast<std::uint32_t>(i));
}

// ---------------------------------------------------------------------------
struct TAnswerCase {
  const char* Image;
  const char* Dll;
  const char* Name;
  std::uint64_t Expected;  // the result register; kUnchanged: as it was
};
constexpr std::uint64_t kUnchanged = 0xA5A5A5A5;

TEST(ApiDispatch, FixedAnswersSetOnlyTheResultRegister) {
  const TAnswerCase cases[] = {
      {"KERNEL32.dll", "kernel32.dll", "CreateMailslotA", 2},
      {"KERNEL32.dll", "kernel32.dll", "GlobalUnlock", 1},
      {"KERNEL32.dll", "kernel32.dll", "GetTimeZoneInformation", ~0ULL},
      {"KERNEL32.dll", "kernel32.dll", "GlobalLock", 0x1111},  // the first argument
      {"KERNEL32.dll", "kernel32.dll", "SwitchToFiber", kUnchanged},
      {"KERNEL32.dll", "kernel32.dll", "Beep", 0},  // the DLL's default answer
      {"ADVAPI32.dll", "advapi32.dll", "RegSaveKeyA", 87},
      {"VERSION.dll", "version.dll", "GetFileVersionInfoA", 1},
      {"GDI32.dll", "gdi32.dll", "SetBkColor", ~0ULL},
      {"COMCTL32.dll", "comctl32.dll", "InitCommonControls", kUnchanged},
  };
  for (bool is64 : {false, true}) {
    for (const TAnswerCase& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + (is64 ? " 64-bit" : " 32-bit"));
      TCallFixture f(is64, c.Image);
      const TApiDllRow* row = ApiFindDllRow(c.Dll);
      const TApiExport& e = row->Exports[ApiFindExportIndex(row, c.Name)];
      std::vector<std::uint32_t> args;
      // 32-bit: the first argument on the stack, the rest zero.
      if (!is64)
        for (unsigned i = 0; i < e.ArgumentCount; ++i) args.push_back(i == 0 ? 0x1111 : 0);
      std::uint32_t clock = f.Machine()->Clock;
      std::uint64_t tsc = f.G.Cpu->Tsc;
      TCallOutcome o = f.Call(c.Dll, c.Name, args);
      EXPECT_EQ(o.LastStatus, CPU_FAULT_BP) << "the call did not return";
      std::uint64_t expected = c.Expected;
      if (!is64 && expected == ~0ULL) expected = 0xFFFFFFFF;  // 32-bit register write
      if (expected == kUnchanged) expected = o.Before[CPU_RAX];
      EXPECT_EQ(o.After[CPU_RAX] & (is64 ? ~0ULL : 0xFFFFFFFF), expected);
      for (unsigned r = 1; r < 16; ++r) {
        if (r == CPU_RSP) continue;
        EXPECT_EQ(o.After[r], o.Before[r]) << "register " << r;
      }
      // Callee-cleaned: the stack is back where it was before the pushes.
      EXPECT_EQ(o.After[CPU_RSP], o.Before[CPU_RSP]);
      // The return address the dispatcher saw: just after the call.
      EXPECT_EQ(f.G.Cpu->Cr[14], f.Code + 5 * args.size() + 6);
      EXPECT_EQ(f.Machine()->Clock - clock, 500u);
      EXPECT_GE(f.G.Cpu->Tsc - tsc, 1000u);
      EXPECT_EQ(f.G.Fixture.Process->ApiCallCount, 1u);
      EXPECT_TRUE(f.Events().empty());
    }
  }
}

TEST(ApiDispatch, UnboundExportStopsNamingModuleAndExport) {
  struct Case {
    const char* Image;
    const char* Dll;
    const char* Name;
  } cases[] = {
      {"KERNEL32.dll", "kernel32.dll", "BaseCheckRunApp"},  // an exception of a zero DLL
      {"ADVAPI32.dll", "advapi32.dll", "A_SHAFinal"},       // the same in a DLL with handlers
      {"msvcrt.dll", "msvcrt.dll", "_mbsrev"},              // a DLL without answers by default
  };
  for (bool is64 : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + (is64 ? " 64-bit" : " 32-bit"));
      TCallFixture f(is64, c.Image);
      TCallOutcome o = f.Call(c.Dll, c.Name);
      EXPECT_EQ(o.RunResult, CPU_STEP_STOP);
      // RIP stays on the trap of the stub.
      std::uint8_t trap[2] = {};
      f.G.Cpu->AccessMemory(f.G.Cpu, CPU_ACCESS_READ, o.RipAfter, 2, trap, nullptr);
      EXPECT_EQ(trap[0], 0xF0);
      EXPECT_EQ(trap[1], 0xBB);
      std::vector<TEmuMachineEvent> ev = f.Events();
      ASSERT_EQ(ev.size(), 1u);
      EXPECT_EQ(ev[0].Kind, EMU_EV_API_UNHANDLED);
      EXPECT_STREQ(ev[0].CallInfo.ModuleName, c.Dll);
      EXPECT_STREQ(ev[0].CallInfo.ExportName, c.Name);
      EXPECT_EQ(ev[0].CallInfo.ApiId, IdOf(c.Dll, c.Name));
      EXPECT_EQ(ev[0].CallInfo.FromSystemCall, 0);
    }
  }
}

TEST(ApiDispatch, SharedRowsReportTheirOwnName) {
  // The stubs of msvcrt's image carry row 9; a module in row 13 (MSVCR80)
  // uses the same records and names itself.
  TCallFixture f(false, nullptr);
  const TApiDllRow* row = ApiFindDllRow("MSVCR80.dll");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->Exports, ApiFindDllRow("msvcrt.dll")->Exports);
  std::int32_t i = ApiFindExportIndex(row, "_mbsrev");
  f.G.Cpu->InstructionBytes[0] = 0xF0;
  f.G.Cpu->InstructionBytes[1] = 0xBB;
  f.G.Cpu->Length = 6;
  EXPECT_EQ(EmuDispatchApiCall(f.G.Cpu, ApiMakeId(13, i), f.G.StackTop + 8), CPU_STEP_STOP);
  std::vector<TEmuMachineEvent> ev = f.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_STREQ(ev[0].CallInfo.ModuleName, "MSVCR80.dll");
  EXPECT_STREQ(ev[0].CallInfo.ExportName, "_mbsrev");
}

TEST(ApiDispatch, ExportMissingInThisBitnessIsUnhandled) {
  TCallFixture f(true, nullptr);
  const TApiDllRow* row = ApiFindDllRow("msvcrt.dll");
  std::int32_t i = ApiFindExportIndex(row, "_except_handler3");
  ASSERT_GE(i, 0);
  ASSERT_EQ(row->Exports[i].Ordinal64, 0);
  f.G.Cpu->InstructionBytes[0] = 0xF0;
  f.G.Cpu->InstructionBytes[1] = 0xBB;
  f.G.Cpu->Length = 6;
  f.G.Cpu->Rip = 0x1234;
  EXPECT_EQ(EmuDispatchApiCall(f.G.Cpu, ApiMakeId(9, i), f.G.StackTop + 0x80), CPU_STEP_STOP);
  EXPECT_EQ(f.G.Cpu->Rip, 0x1234u);
  std::vector<TEmuMachineEvent> ev = f.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_STREQ(ev[0].CallInfo.ExportName, "_except_handler3");
}

TEST(ApiDispatch, ForgedIdsAreRefusedWithoutCharging) {
  const TApiId forged[] = {0x00000000, 0x7FFFFFFF, 0xFF800000 /* slot 0 */, 0xFFB10000 /* slot 49 */,
                           0xFFFFFFFF /* slot 127 */, 0xFF81FFFF /* ntdll export 65535 */,
                           ApiMakeId(48, 0xFFFF), ApiMakeId(27, g_ApiDllRows[26].ExportCount)};
  for (bool is64 : {false, true}) {
    for (TApiId id : forged) {
      SCOPED_TRACE(id);
      TCallFixture f(is64, nullptr);
      f.G.Cpu->InstructionBytes[0] = 0xF0;
      f.G.Cpu->InstructionBytes[1] = 0xBB;
      f.G.Cpu->Length = 6;
      f.G.Cpu->Rip = 0x5000;
      std::uint32_t clock = f.Machine()->Clock;
      EXPECT_EQ(EmuDispatchApiCall(f.G.Cpu, id, f.G.StackTop), CPU_STEP_STOP);
      EXPECT_EQ(f.Machine()->Clock, clock);
      EXPECT_EQ(f.G.Cpu->Rip, 0x5000u);
      std::vector<TEmuMachineEvent> ev = f.Events();
      ASSERT_EQ(ev.size(), 1u);
      EXPECT_EQ(ev[0].Kind, EMU_EV_API_UNHANDLED);
      EXPECT_EQ(ev[0].CallInfo.ExportName, nullptr);
      EXPECT_EQ(ev[0].CallInfo.ApiId, id);
    }
  }
}

TEST(ApiDispatch, FilterWithEmptyAllowedListStopsFirstCallAndChargesNothing) {
  TCallFixture f(false, "KERNEL32.dll");
  f.Machine()->Flags |= EMU_MF_API_FILTER;
  std::uint32_t clock = f.Machine()->Clock;
  TCallOutcome o = f.Call("kernel32.dll", "GlobalUnlock", {0});
  EXPECT_EQ(o.RunResult, CPU_STEP_STOP);
  EXPECT_EQ(f.Machine()->Clock, clock);
  EXPECT_EQ(f.G.Fixture.Process->ApiCallCount, 0u);
  std::vector<TEmuMachineEvent> ev = f.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].CallInfo.ModuleName, nullptr);
  // Allowed: the call goes through.
  TApiId id = IdOf("kernel32.dll", "GlobalUnlock");
  f.Machine()->AllowedApis = &id;
  f.Machine()->AllowedCount = 1;
  o = f.Call("kernel32.dll", "GlobalUnlock", {0});
  EXPECT_EQ(o.LastStatus, CPU_FAULT_BP);
  EXPECT_EQ(o.After[CPU_RAX] & 0xFFFFFFFF, 1u);
  f.Machine()->AllowedApis = nullptr;
}

// Handlers that record what they were given.
std::uint64_t g_Seen[API_MAX_ARGUMENTS];
TCpuStatus RecordArguments(TCpuContext* cpu, std::uint64_t* arguments) {
  std::memcpy(g_Seen, arguments, sizeof g_Seen);
  cpu->Gpr[CPU_RAX] = 111;
  return CPU_DONE;
}
TCpuStatus AnswerTwoTwoTwo(TCpuContext* cpu, std::uint64_t*) {
  cpu->Gpr[CPU_RAX] = 222;
  return CPU_DONE;
}

TEST(ApiDispatch, OverrideAddedLastWins) {
  TCallFixture f(false, "KERNEL32.dll");
  TApiId id = IdOf("kernel32.dll", "GlobalUnlock");
  TApiOverride list[] = {{{&RecordArguments, 0}, id}, {{&AnswerTwoTwoTwo, 0}, id},
                         {{&RecordArguments, 0}, id + 1}};
  f.Machine()->Overrides = list;
  f.Machine()->OverrideCount = 3;
  TCallOutcome o = f.Call("kernel32.dll", "GlobalUnlock", {0});
  EXPECT_EQ(o.After[CPU_RAX] & 0xFFFFFFFF, 222u);
  f.Machine()->Overrides = nullptr;
  f.Machine()->OverrideCount = 0;
}

// Arguments per convention and the stack each stub leaves.
TEST(ApiDispatch, ArgumentsAndStackCleanupPerConvention) {
  struct Case {
    bool Is64;
    const char* Image;
    const char* Dll;
    std::uint8_t Convention;  // bits 0-1 wanted
    unsigned MinArguments;
  } cases[] = {
      {false, "KERNEL32.dll", "kernel32.dll", 0, 3},  // stdcall
      {false, "msvcrt.dll", "msvcrt.dll", 1, 2},      // cdecl
      {false, "ntdll.dll", "ntdll.dll", 3, 1},        // fastcall
      {true, "KERNEL32.dll", "kernel32.dll", 0, 6},   // the 64-bit convention
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Dll) + " convention " + std::to_string(c.Convention));
    const TApiDllRow* row = ApiFindDllRow(c.Dll);
    const TApiExport* pick = nullptr;
    for (std::uint32_t i = 0; i < row->ExportCount && !pick; ++i) {
      const TApiExport& e = row->Exports[i];
      if ((e.Convention & 3) == c.Convention && e.ArgumentCount >= c.MinArguments &&
          e.ArgumentCount <= 8 && !(e.Convention & (API_CONV_CODE32 | API_CONV_CODE64)) &&
          (c.Is64 ? e.Ordinal64 : e.Ordinal32) != 0)
        pick = &e;
    }
    ASSERT_NE(pick, nullptr);
    TCallFixture f(c.Is64, c.Image);
    TApiOverride over{{&RecordArguments, 0}, IdOf(c.Dll, pick->Name())};
    f.Machine()->Overrides = &over;
    f.Machine()->OverrideCount = 1;
    unsigned n = pick->ArgumentCount;
    unsigned inRegisters = c.Is64 ? 0 : (c.Convention == 3 ? 2 : 0);
    std::vector<std::uint32_t> stack;
    for (unsigned i = inRegisters; i < n; ++i) stack.push_back(0xA0000000u + i);
    std::memset(g_Seen, 0xEE, sizeof g_Seen);
    std::uint64_t rcx = c.Is64 ? 0x123456789ULL : 0xC0000000u, rdx = c.Is64 ? 0x987654321ULL : 0xD0000000u;
    if (c.Is64) {
      // Arguments 5 on lie above the home area: the guest code pushes them
      // below a 32-byte home area it reserves itself.
      stack.clear();
    }
    TCallOutcome o = f.Call(c.Dll, pick->Name(), stack, rcx, rdx);
    EXPECT_EQ(o.LastStatus, CPU_FAULT_BP);
    EXPECT_EQ(o.After[CPU_RAX] & 0xFFFFFFFF, 111u);
    if (c.Is64) {
      EXPECT_EQ(g_Seen[0], rcx);
      EXPECT_EQ(g_Seen[1], rdx);
      EXPECT_EQ(g_Seen[2], o.Before[CPU_R8]);
      EXPECT_EQ(g_Seen[3], o.Before[CPU_R9]);
      EXPECT_EQ(o.After[CPU_RSP], o.Before[CPU_RSP]);
      continue;
    }
    if (c.Convention == 3) {
      EXPECT_EQ(g_Seen[0], rcx);
      EXPECT_EQ(g_Seen[1], rdx);
    }
    for (unsigned i = inRegisters; i < n; ++i) EXPECT_EQ(g_Seen[i], 0xA0000000u + i) << i;
    if (inRegisters == 0) {
      EXPECT_EQ(g_Seen[n], 0u) << "a slot past the count was filled";
    }
    // Callee-cleaned stubs pop the arguments; cdecl leaves them to the caller.
    std::uint64_t pushed = 4ULL * stack.size();
    EXPECT_EQ(o.After[CPU_RSP], o.Before[CPU_RSP] - (c.Convention == 1 ? pushed : 0));
    f.Machine()->Overrides = nullptr;
  }
}

TEST(ApiDispatch, SixtyFourBitStackArgumentsComeFromAboveTheHomeArea) {
  TCallFixture f(true, nullptr);
  const TApiDllRow* row = ApiFindDllRow("kernel32.dll");
  std::int32_t i = ApiFindExportIndex(row, "CreateMailslotA");
  ASSERT_GE(i, 0);
  // A record with six arguments through an override of the same id.
  TApiOverride over{{&RecordArguments, 0}, ApiMakeId(2, i)};
  f.Machine()->Overrides = &over;
  f.Machine()->OverrideCount = 1;
  const TApiExport& e = row->Exports[i];
  ASSERT_GE(e.ArgumentCount, 4);
  std::uint64_t home = f.G.StackTop - 0x200;
  std::vector<std::uint8_t> bytes(8 * 8);
  for (unsigned k = 0; k < 8; ++k) bytes[8 * k] = static_cast<std::uint8_t>(0x50 + k);
  f.G.Fixture.Poke(home, bytes);
  f.G.Cpu->InstructionBytes[0] = 0xF0;
  f.G.Cpu->InstructionBytes[1] = 0xBB;
  f.G.Cpu->Length = 6;
  f.G.Cpu->Gpr[CPU_RSP] = home - 0x80;
  EXPECT_EQ(EmuDispatchApiCall(f.G.Cpu, ApiMakeId(2, i), home), CPU_DONE);
  for (unsigned k = 4; k < e.ArgumentCount; ++k) EXPECT_EQ(g_Seen[k], 0x50u + k) << k;
  f.Machine()->Overrides = nullptr;
}

TEST(ApiDispatch, UnreadableArgumentsFaultThroughAStubAndAnswerAccessViolationThroughASystemCall) {
  for (bool stub : {true, false}) {
    TCallFixture f(false, nullptr);
    std::int32_t i = ApiFindExportIndex(ApiFindDllRow("kernel32.dll"), "CreateMailslotA");
    f.G.Cpu->InstructionBytes[0] = stub ? 0xF0 : 0x0F;
    f.G.Cpu->InstructionBytes[1] = stub ? 0xBB : 0x34;
    f.G.Cpu->Length = stub ? 6 : 2;
    f.G.Cpu->Rip = 0x7000;
    TCpuStatus r = EmuDispatchApiCall(f.G.Cpu, ApiMakeId(2, i), 0x10);  // unmapped
    if (stub) {
      EXPECT_EQ(r, CPU_FAULT_PF);
      EXPECT_EQ(f.G.Cpu->Rip, 0x7000u);
    } else {
      EXPECT_EQ(r, CPU_DONE);
      EXPECT_EQ(f.G.Cpu->Gpr[CPU_RAX], std::uint32_t(STATUS_ACCESS_VIOLATION));
      EXPECT_EQ(f.G.Cpu->Rip, 0x7002u);
      EXPECT_EQ(f.G.Cpu->Gpr[CPU_RCX], f.G.Cpu->Gpr[CPU_RSP] & 0xFFFFFFFF);
    }
  }
}

TCpuStatus KeepRegisters(TCpuContext* cpu, std::uint64_t*) {
  cpu->Gpr[CPU_RCX] = 0xCAFE;
  return API_RESULT_KEEP_REGISTERS | EMU_STEP_STOP;
}
TCpuStatus NeedsInput(TCpuContext*, std::uint64_t*) { return API_RESULT_INPUT_WAIT; }

TEST(ApiDispatch, HandlerResultsBecomeEventsAndRegisterFixups) {
  // Bit 7 after a SYSCALL: RCX stays as the handler set it.
  {
    TCallFixture f(true, nullptr);
    TApiId id = IdOf("kernel32.dll", "GlobalUnlock");
    TApiOverride over{{&KeepRegisters, 0}, id};
    f.Machine()->Overrides = &over;
    f.Machine()->OverrideCount = 1;
    f.G.Cpu->InstructionBytes[0] = 0x0F;
    f.G.Cpu->InstructionBytes[1] = 0x05;
    f.G.Cpu->Length = 2;
    EXPECT_EQ(EmuDispatchApiCall(f.G.Cpu, id, f.G.StackTop), EMU_STEP_STOP);
    EXPECT_EQ(f.G.Cpu->Gpr[CPU_RCX], 0xCAFEu);
    f.Machine()->Overrides = nullptr;
  }
  // Input wait through a system call: the event names the export, flag 1.
  {
    TCallFixture f(true, nullptr);
    TApiId id = IdOf("kernel32.dll", "GlobalUnlock");
    TApiOverride over{{&NeedsInput, 0}, id};
    f.Machine()->Overrides = &over;
    f.Machine()->OverrideCount = 1;
    f.G.Cpu->InstructionBytes[0] = 0x0F;
    f.G.Cpu->InstructionBytes[1] = 0x05;
    f.G.Cpu->Length = 2;
    EXPECT_EQ(EmuDispatchApiCall(f.G.Cpu, id, f.G.StackTop), EMU_STEP_STOP);
    std::vector<TEmuMachineEvent> ev = f.Events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].Kind, EMU_EV_INPUT_WAIT);
    EXPECT_STREQ(ev[0].CallInfo.ExportName, "GlobalUnlock");
    EXPECT_EQ(ev[0].CallInfo.FromSystemCall, 1);
    f.Machine()->Overrides = nullptr;
  }
}

TEST(ApiDispatch, OnlyTheFirstNonExemptOutsideCallIsJudged) {
  TCpuStatus (*zero)(TCpuContext*, std::uint64_t*) = [](TCpuContext* cpu, std::uint64_t*) -> TCpuStatus {
    cpu->Gpr[CPU_RAX] = 0;
    return CPU_DONE;
  };
  struct Case {
    std::vector<const char*> Calls;
    bool Reported;
  } cases[] = {
      {{"GetProcAddress", "LoadLibraryA", "CloseHandle"}, true},  // exempt ones first
      {{"GlobalUnlock", "CloseHandle"}, false},                   // another call was first
      {{"CloseHandle", "CloseHandle"}, true},                     // reported once
  };
  for (const Case& c : cases) {
    TCallFixture f(false, "KERNEL32.dll");
    std::vector<TApiOverride> list;
    for (const char* n : {"GetProcAddress", "LoadLibraryA", "CloseHandle"})
      list.push_back({{zero, 0}, IdOf("kernel32.dll", n)});
    f.Machine()->Overrides = list.data();
    f.Machine()->OverrideCount = static_cast<std::uint32_t>(list.size());
    unsigned suspicious = 0;
    for (const char* n : c.Calls) {
      const TApiExport& e = ApiFindDllRow("kernel32.dll")->Exports[ApiFindExportIndex(ApiFindDllRow("kernel32.dll"), n)];
      f.Call("kernel32.dll", n, std::vector<std::uint32_t>(e.ArgumentCount, 0));
      for (const TEmuMachineEvent& ev : f.Events()) {
        EXPECT_EQ(ev.Kind, EMU_EV_SUSPICIOUS);
        EXPECT_EQ(ev.SuspiciousInfo.ApiId, IdOf("kernel32.dll", "CloseHandle"));
        ++suspicious;
      }
    }
    EXPECT_EQ(suspicious, c.Reported ? 1u : 0u) << c.Calls.front();
    EXPECT_EQ((f.Machine()->Behaviour >> 61) & 1, c.Reported ? 1u : 0u);
    f.Machine()->Overrides = nullptr;
  }
}

TEST(ApiDispatch, LastErrorSettersWriteTheTeb) {
  for (bool is64 : {false, true}) {
    TCallFixture f(is64, "KERNEL32.dll");
    std::uint64_t teb = f.G.Fixture.Allocate(0x2000);
    f.G.Guest.Thread.TebAddress = teb;
    TCallOutcome o = f.Call("kernel32.dll", "SetLastError", {5}, 5);
    EXPECT_EQ(o.LastStatus, CPU_FAULT_BP);
    EXPECT_EQ(o.After[CPU_RAX], 0u);
    EXPECT_EQ(f.G.Fixture.PeekLe(teb + (is64 ? 0x68 : 0x34), 4), 5u);
    // The 64-bit stub's ADD RSP after the trap recomputes the flags.
    if (!is64) {
      EXPECT_TRUE(f.G.Cpu->Rflags & CPU_FLAG_CF);
    }
  }
}

}  // namespace
