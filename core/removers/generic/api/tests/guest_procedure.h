// A guest procedure for the call fixture: a window or timer procedure of
// four arguments (stdcall in 32-bit guests) that counts its calls, records
// its arguments and the stack pointer it was entered with, and answers a
// fixed value. The handlers that make the calling thread run guest code
// (CreateWindowEx, CallWindowProc, DispatchMessage) are tested with it.
#pragma once

#include <cstdint>
#include <vector>

#include "api/tests/api_call_fixture.h"

class TRecordingProcedure {
 public:
  static constexpr std::uint32_t kAnswer = 0x77;

  explicit TRecordingProcedure(TApiCallFixture& f) : F(f) {
    Cells = f.Allocate(0x1000);
    Code = f.Allocate(0x1000, 0x40);
    std::vector<std::uint8_t> c;
    auto le = [&c](std::uint64_t v, unsigned width) {
      for (unsigned i = 0; i < width; ++i) c.push_back(std::uint8_t(v >> (8 * i)));
    };
    if (f.Is64) {
      c.insert(c.end(), {0x48, 0xB8});  // mov rax, Cells
      le(Cells, 8);
      c.insert(c.end(), {0x48, 0xFF, 0x00});              // inc qword [rax]
      c.insert(c.end(), {0x48, 0x89, 0x48, 0x08});        // mov [rax+8], rcx
      c.insert(c.end(), {0x48, 0x89, 0x50, 0x10});        // mov [rax+16], rdx
      c.insert(c.end(), {0x4C, 0x89, 0x40, 0x18});        // mov [rax+24], r8
      c.insert(c.end(), {0x4C, 0x89, 0x48, 0x20});        // mov [rax+32], r9
      c.insert(c.end(), {0x48, 0x89, 0x60, 0x28});        // mov [rax+40], rsp
      c.push_back(0xB8);                                  // mov eax, kAnswer
      le(kAnswer, 4);
      c.push_back(0xC3);                                  // ret
    } else {
      c.insert(c.end(), {0xFF, 0x05});  // inc dword [Cells]
      le(Cells, 4);
      for (unsigned i = 0; i < 4; ++i) {
        c.insert(c.end(), {0x8B, 0x44, 0x24, std::uint8_t(4 + 4 * i)});  // mov eax, [esp+4+4i]
        c.push_back(0xA3);                                              // mov [cell], eax
        le(Cells + 8 + 8 * i, 4);
      }
      c.insert(c.end(), {0x89, 0x25});  // mov [Cells+40], esp
      le(Cells + 40, 4);
      c.push_back(0xB8);
      le(kAnswer, 4);
      c.insert(c.end(), {0xC2, 0x10, 0x00});  // ret 16
    }
    f.Poke(Code, c);
  }

  std::uint64_t Calls() const { return F.PeekLe(Cells, F.Is64 ? 8 : 4); }
  // Argument i (0-3) of the last call, in the guest's width.
  std::uint64_t Argument(unsigned i) const { return F.PeekLe(Cells + 8 + 8 * i, F.PointerSize()); }
  std::uint64_t EntryStack() const { return F.PeekLe(Cells + 40, F.PointerSize()); }
  void Reset() { F.Poke(Cells, std::vector<std::uint8_t>(48, 0)); }

  std::uint64_t Code = 0;

 private:
  TApiCallFixture& F;
  std::uint64_t Cells = 0;
};
