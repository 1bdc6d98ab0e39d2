// A guest thread for running the built-in code of a mapped built-in image on
// the emulator's CPU alone: a TEB with stack limits, the cross compilers'
// test routines (tests/data/exception_handlers.c) in guest memory, and a
// step hook that stops at the first trapping stub and records which export
// was reached and with which arguments.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "api/tests/api_test_support.h"

struct TBuiltinTestCode {
  std::vector<std::uint8_t> Bytes;
  std::map<std::string, std::uint32_t> Offsets;  // undecorated name -> offset
  bool Loaded = false;
};

inline TBuiltinTestCode ReadBuiltinTestCode(bool is64) {
  TBuiltinTestCode c;
#ifdef PURGIX_API_HANDLERS_DIR
  std::string base = std::string(PURGIX_API_HANDLERS_DIR) + "/exception_handlers" + (is64 ? "64" : "32");
  c.Bytes = ApiReadFile(base + ".bin");
  std::ifstream nm(base + ".txt");
  std::string line;
  while (std::getline(nm, line)) {
    std::istringstream in(line);
    std::string value, kind, name;
    if (!(in >> value >> kind >> name) || kind != "T") continue;
    if (!is64 && !name.empty() && name[0] == '_') name = name.substr(1);  // 32-bit decoration
    name = name.substr(0, name.find('@'));
    c.Offsets[name] = static_cast<std::uint32_t>(std::stoul(value, nullptr, 16));
  }
  c.Loaded = !c.Bytes.empty() && c.Offsets.count("LoggingEntry") == 1;
#else
  (void)is64;
#endif
  return c;
}

// The compiled test routines of one bitness (Loaded false when the cross
// compilers were missing at build time).
inline const TBuiltinTestCode& BuiltinTestCode(bool is64) {
  static const TBuiltinTestCode code32 = ReadBuiltinTestCode(false);
  static const TBuiltinTestCode code64 = ReadBuiltinTestCode(true);
  return is64 ? code64 : code32;
}

class TBuiltinGuest {
 public:
  TBuiltinGuest(bool is64, const char* dll = "ntdll.dll") : G(is64, dll), Is64(is64), Dll(dll) {
    G.Cpu->OnStep = &TBuiltinGuest::OnStep;
    G.Cpu->HostSlot5 = this;
    Teb = G.Fixture.Allocate(0x2000);
    // Limits inside the stack's allocation, so that frames just outside
    // them still lie in readable memory.
    StackBase = G.StackTop;
    StackLimit = StackBase - 0x8000;
    if (is64) {
      G.Cpu->Seg[CPU_SEG_GS].Base = Teb;
      PutPtr(Teb + 0x08, StackBase);
      PutPtr(Teb + 0x10, StackLimit);
      PutPtr(Teb + 0x30, Teb);
    } else {
      G.Cpu->Seg[CPU_SEG_FS].Base = Teb;
      Put32(Teb + 0x00, 0xFFFFFFFF);
      Put32(Teb + 0x04, static_cast<std::uint32_t>(StackBase));
      Put32(Teb + 0x08, static_cast<std::uint32_t>(StackLimit));
      Put32(Teb + 0x18, static_cast<std::uint32_t>(Teb));
    }
    Code = G.Fixture.Allocate(0x1000, 0x40);
    G.Fixture.Poke(Code, BuiltinTestCode(is64).Bytes);
    Sentinel = G.StubAddress(Dll.c_str(), SentinelName());
  }

  // A trapping export of the image that serves as a return address.
  const char* SentinelName() const { return Dll == "ntdll.dll" ? "ZwYieldExecution" : "Beep"; }
  unsigned PointerSize() const { return Is64 ? 8 : 4; }
  std::uint64_t StackTop() const { return G.StackTop; }
  std::uint64_t Routine(const char* name) const { return Code + BuiltinTestCode(Is64).Offsets.at(name); }
  std::uint64_t Export(const char* name) { return G.StubAddress(Dll.c_str(), name); }

  void Put32(std::uint64_t at, std::uint32_t v) {
    G.Fixture.Poke(at, {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
  }
  void PutPtr(std::uint64_t at, std::uint64_t v) {
    std::vector<std::uint8_t> b(PointerSize());
    for (unsigned i = 0; i < b.size(); ++i) b[i] = std::uint8_t(v >> (8 * i));
    G.Fixture.Poke(at, b);
  }
  std::uint32_t Get32(std::uint64_t at) { return static_cast<std::uint32_t>(G.Fixture.PeekLe(at, 4)); }
  std::uint64_t GetPtr(std::uint64_t at) { return G.Fixture.PeekLe(at, PointerSize()); }

  // Runs from `rip` with the stack pointer `sp` until a stub traps; answers
  // the export reached ("" when the run stopped otherwise).
  std::string RunFrom(std::uint64_t rip, std::uint64_t sp) {
    G.Cpu->Rip = rip;
    G.Cpu->Gpr[CPU_RSP] = sp;
    Reached.clear();
    G.Run(500000);
    return Reached;
  }
  // The n-th argument of the export reached: 64-bit RCX, RDX, R8, R9; 32-bit
  // the stack above the stub's saved EBP and return address.
  std::uint64_t Argument(unsigned n) {
    if (Is64) return TrapRegisters[n];
    return Get32(TrapSp + 8 + 4 * n);
  }

  // Calls a guest routine; answers RAX. 32-bit: stdcall arguments, checked
  // to be removed by the callee.
  std::uint64_t Call(std::uint64_t routine, std::vector<std::uint64_t> args) {
    std::uint64_t top = G.StackTop - 0x2000, sp = top;
    if (Is64) {
      for (std::size_t i = 0; i < args.size() && i < 4; ++i) G.Cpu->Gpr[kArgumentRegisters[i]] = args[i];
      sp -= 0x30;
      PutPtr(sp, Sentinel);
    } else {
      for (std::size_t i = args.size(); i-- > 0;) Put32(sp -= 4, static_cast<std::uint32_t>(args[i]));
      Put32(sp -= 4, static_cast<std::uint32_t>(Sentinel));
    }
    EXPECT_EQ(RunFrom(routine, sp), SentinelName());
    if (Is64) {
      EXPECT_EQ(TrapSp + 0x78, sp + 8) << "stack balanced";
    } else {
      EXPECT_EQ(TrapSp + 4, top) << "callee-cleaned arguments";  // the stub pushed EBP
    }
    return Is64 ? G.Cpu->Gpr[CPU_RAX] : (G.Cpu->Gpr[CPU_RAX] & 0xFFFFFFFF);
  }

  static std::uint8_t OnStep(TCpuContext* cpu, TCpuStatus status) {
    auto* self = static_cast<TBuiltinGuest*>(cpu->HostSlot5);
    if (--self->G.StepsLeft == 0) return CPU_STEP_BUDGET;
    if (status <= CPU_BRANCH) return 0;
    if (status == CPU_FAULT_UD) {
      std::uint8_t trap[6] = {};
      cpu->AccessMemory(cpu, CPU_ACCESS_READ, cpu->Rip, 6, trap, nullptr);
      if (trap[0] == 0xF0 && trap[1] == 0xBB) {
        std::uint32_t index = trap[2] | trap[3] << 8;
        std::uint32_t slot = static_cast<std::uint16_t>((trap[4] | trap[5] << 8) + 128);
        if (slot >= 1 && slot <= API_DLL_ROW_COUNT) {
          const TApiDllRow& row = g_ApiDllRows[slot - 1];
          if (index < row.ExportCount) {
            self->Reached = row.Exports[index].Name();
            self->ReachedDll = row.DllName;
          }
        }
        self->TrapSp = cpu->Gpr[CPU_RSP];
        for (int i = 0; i < 4; ++i) self->TrapRegisters[i] = cpu->Gpr[kArgumentRegisters[i]];
      }
    }
    self->Status = status;
    return CPU_STEP_STOP;
  }

  static constexpr int kArgumentRegisters[4] = {CPU_RCX, CPU_RDX, CPU_R8, CPU_R9};

  TApiGuest G;
  bool Is64;
  std::string Dll;
  std::uint64_t Teb = 0, StackBase = 0, StackLimit = 0, Code = 0, Sentinel = 0;
  std::uint64_t TrapSp = 0;
  std::uint64_t TrapRegisters[4] = {};
  std::string Reached, ReachedDll;
  TCpuStatus Status = 0;
};

#define NEED_TEST_CODE(is64)                                                            \
  if (!BuiltinTestCode(is64).Loaded) GTEST_SKIP() << "the cross compilers' test code was not built"
