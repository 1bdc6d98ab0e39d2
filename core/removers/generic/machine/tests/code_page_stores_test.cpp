// The processor on guest memory, storing into the page it runs from: the
// kept code's runs end as the run with no code cache does.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "cpu/tests/cpu_test_machine.h"
#include "machine/memory/guest_memory.h"
#include "machine/memory/section_pages.h"
#include "machine/tests/machine_fixture.h"
#include "runtime/stream.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------
// Stores into the page the processor runs from: a decryptor's loop writes
// its own page (its next instruction, its own bytes, an earlier one of the
// loop, code it calls later, bytes no code runs from, across into the next
// page), also on an image page shared copy-on-write with a second view and
// with a write breakpoint armed. The same run with no code cache, where
// every instruction is decoded afresh and nothing runs from kept blocks,
// is the oracle: the kept code's runs (a step callback called after every
// step, one that promises to read no decode field and to leave the
// processor alone, one that lets steps go by) must end with the same
// registers, clocks, status and memory.

constexpr std::uint64_t kSmcCode = 0x30000;  // two pages of code
constexpr std::uint64_t kSmcImage = 0x400000;
constexpr std::uint64_t kSmcOtherView = 0x500000;

// How the code page is mapped, and what else is armed.
enum class TSmcPage { kPrivate, kSharedImage, kWriteBreakpointHit, kWriteBreakpointElsewhere };

struct TSmcStoreCase {
  const char* Name;
  bool LongMode;
  TSmcPage Page;
  Bytes Code;         // at the code page's start
  Bytes Far;          // at its offset 0xFF0 (on into the next page)
  std::uint32_t Steps;
};

// How the kept code is run (the oracle has no code cache).
enum class TSmcRunKind { kOracle, kCalledEveryStep, kHooked, kGranted };

struct TSmcRunResult {
  TCpuStatus Status = 0;
  std::uint64_t Rip = 0, Rflags = 0, Tsc = 0, Dr6 = 0;
  std::uint32_t Count = 0;
  std::uint64_t Gpr[16] = {};
  Bytes Code, Other;
  bool operator==(const TSmcRunResult& o) const {
    return Status == o.Status && Rip == o.Rip && Rflags == o.Rflags && Tsc == o.Tsc &&
           Dr6 == o.Dr6 && Count == o.Count && std::memcmp(Gpr, o.Gpr, sizeof Gpr) == 0 &&
           Code == o.Code && Other == o.Other;
  }
};

// The step callback: stops after the case's steps or at a status beyond a
// branch; with Grant, lets up to 7 steps go by after each call.
struct TSmcStepper {
  std::uint32_t Limit = 0;
  bool Grant = false;
  static std::uint8_t OnStep(TCpuContext* cpu, TCpuStatus status) {
    auto* self = static_cast<TSmcStepper*>(cpu->HostSlot5);
    if (status > CPU_BRANCH || cpu->InstructionCount >= self->Limit) return CPU_STEP_STOP;
    if (self->Grant) cpu->QuietSteps = std::min(7u, self->Limit - cpu->InstructionCount - 1);
    return 0;
  }
};

TSmcRunResult RunSmcStoreCase(const TSmcStoreCase& c, TSmcRunKind kind) {
  TSmcRunResult r;
  TMachineFixture f(c.LongMode);
  TEmuImageSection sec{0, 0x1000, 0, 0, 0xE0000020, 0};
  TEmuImageDescriptor image{512, 0x1000, 1, &sec};
  TEmuSectionObject section{};
  // The views live as long as their pages are mapped.
  TEmuSectionView a{nullptr, nullptr, &section, kSmcImage, 0x1000, kSmcImage + 0x1000, 0, 0x80, 0};
  TEmuSectionView b{nullptr, nullptr, &section, kSmcOtherView, 0x1000, kSmcOtherView + 0x1000,
                    0, 0x80, 0};
  const bool shared = c.Page == TSmcPage::kSharedImage;
  std::uint64_t code = shared ? kSmcImage : kSmcCode;
  static Bytes imageBytes;
  imageBytes.assign(0x1000, 0x90);
  std::copy(c.Code.begin(), c.Code.end(), imageBytes.begin());
  if (shared) {
    // One page of an image section, mapped twice: the code's first store
    // takes it a copy of its own; the other view keeps the section's bytes.
    section.Kind = EMU_SECTION_IMAGE;
    section.Image = &image;
    section.LoadImagePage = [](TEmuSectionObject*, const TEmuImageSection*, std::uint64_t,
                               std::uint8_t* page) {
      std::memcpy(page, imageBytes.data(), 0x1000);
      return true;
    };
    EXPECT_EQ(EmuAllocSectionPages(&section, 0x1000), 0);
    EXPECT_EQ(EmuMapImageViewPages(f.Process, &a), 0);
    EXPECT_EQ(EmuMapImageViewPages(f.Process, &b), 0);
  } else {
    EXPECT_EQ(EmuAllocateVirtualMemory(f.Process, &code, 0x2000, 0x2000, 0x3000, 0x40, 7), 0);
    f.Poke(code, imageBytes);
    if (!c.Far.empty()) f.Poke(code + 0xFF0, c.Far);
  }
  std::uint64_t stack = 0x60000;
  EXPECT_EQ(EmuAllocateVirtualMemory(f.Process, &stack, 0x1000, 0x1000, 0x3000, 0x04, 7), 0);
  TGuestThread t(f.Process, c.LongMode);
  TCpuContext& cpu = t.Thread.Cpu;
  cpu.Rip = code;
  cpu.Gpr[CPU_RSP] = stack + 0x800;
  if (c.Page == TSmcPage::kWriteBreakpointHit || c.Page == TSmcPage::kWriteBreakpointElsewhere) {
    // A one-byte write breakpoint on the code page's byte 0x40 (which the
    // cases store into), or on the stack page.
    cpu.Dr[0] = c.Page == TSmcPage::kWriteBreakpointHit ? code + 0x40 : stack;
    cpu.Dr[7] = 0x1 | (0x1 << 16);
  }
  TSmcStepper stepper{c.Steps, kind == TSmcRunKind::kGranted};
  cpu.OnStep = TSmcStepper::OnStep;
  cpu.HostSlot5 = &stepper;
  static constexpr std::uint32_t kQuiet = 0;
  if (kind == TSmcRunKind::kHooked) {
    cpu.StepQuietWord = &kQuiet;
    cpu.StepQuietMask = ~0u;
    cpu.StepIgnoresDecode = 1;
  }
  TCpuCodeCache* cache = kind == TSmcRunKind::kOracle ? nullptr : CpuCreateCodeCache();
  cpu.CodeCache = cache;
  CpuRun(&cpu);
  CpuDestroyCodeCache(cache);
  r.Status = cpu.LastStatus;
  r.Rip = cpu.Rip;
  r.Rflags = cpu.Rflags;
  r.Tsc = cpu.Tsc;
  r.Dr6 = cpu.Dr[6];
  r.Count = cpu.InstructionCount;
  std::memcpy(r.Gpr, cpu.Gpr, sizeof r.Gpr);
  r.Code = f.Peek(code, 0x2000 - (shared ? 0x1000 : 0));
  if (shared) {
    r.Other = f.Peek(kSmcOtherView, 0x1000);
    EXPECT_EQ(r.Other, imageBytes) << "the other view of the image page changed";
    EmuUnmapPages(&f.Process->PageTable, kSmcImage, 1);
    EmuUnmapPages(&f.Process->PageTable, kSmcOtherView, 1);
    EmuFreeSectionPages(&f.Machine->FramePool, &section);
  }
  return r;
}

TEST(CpuOnMachineMemory, StoresIntoTheRunningCodePageAsWithoutKeptCode) {
  // ECX counts the passes of each loop; EAX and EBX sum what the code
  // computes, so a pass run from stale bytes shows.
  const Bytes nextInstruction = {
      0xB9, 0x40, 0x00, 0x00, 0x00,              // mov ecx, 64
      0x80, 0x35, 0x02, 0x00, 0x00, 0x00, 0x03,  // L: xor byte [rip+2], 3 (the add's immediate)
      0x83, 0xC0, 0x01,                          // add eax, 1 (2, 1 by turns)
      0x01, 0xC3,                                // add ebx, eax
      0xFF, 0xC9, 0x75, 0xF0,                    // dec ecx; jnz L
      0xEB, 0xFE};                               // jmp $
  const Bytes movedIntoNext = {
      0xB9, 0x40, 0x00, 0x00, 0x00,              // mov ecx, 64
      0x88, 0x0D, 0x02, 0x00, 0x00, 0x00,        // L: mov [rip+2], cl (the add's immediate)
      0x83, 0xC3, 0x00,                          // add ebx, cl's value
      0xFF, 0xC9, 0x75, 0xF3,                    // dec ecx; jnz L
      0xEB, 0xFE};                               // jmp $
  const Bytes ownBytes = {
      0xB9, 0x40, 0x00, 0x00, 0x00,              // mov ecx, 64
      0x80, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0x01,  // L: add byte [rip-1], 1 (its own immediate)
      0x01, 0xC3,                                // add ebx, eax
      0x83, 0xC0, 0x01,                          // add eax, 1
      0xFF, 0xC9, 0x75, 0xF0,                    // dec ecx; jnz L
      0xEB, 0xFE};                               // jmp $
  const Bytes earlierInstruction = {
      0xB9, 0x40, 0x00, 0x00, 0x00,              // mov ecx, 64
      0x83, 0xC0, 0x01,                          // L: add eax, 1 (counts up)
      0x01, 0xC3,                                // add ebx, eax
      0xFE, 0x05, 0xF7, 0xFF, 0xFF, 0xFF,        // inc byte [rip-9] (the add's immediate)
      0xFF, 0xC9, 0x75, 0xF1,                    // dec ecx; jnz L
      0xEB, 0xFE};                               // jmp $
  // Decrypts the page's bytes from 0x40 on, never its own, with a byte
  // xor, a dword add and a byte move: the loop's blocks go on.
  const Bytes elsewhere = {
      0x48, 0x8D, 0x35, 0x39, 0x00, 0x00, 0x00,  // lea rsi, [rip+0x39] (byte 0x40)
      0xB9, 0x80, 0x00, 0x00, 0x00,              // mov ecx, 128
      0x80, 0x36, 0x5A,                          // L: xor byte [rsi], 0x5A
      0x01, 0x46, 0x10,                          // add [rsi+0x10], eax
      0x88, 0x4E, 0x20,                          // mov [rsi+0x20], cl
      0x48, 0xFF, 0xC6,                          // inc rsi
      0x01, 0xF3,                                // add ebx, esi
      0xFF, 0xC0,                                // inc eax
      0xFF, 0xC9, 0x75, 0xEC,                    // dec ecx; jnz L
      0xEB, 0xFE};                               // jmp $
  // The loop calls code at byte 0x40 (mov eax, imm32; ret) whose immediate
  // it then rewrites: the called block, kept from the pass before, is stale.
  Bytes calledLater = {
      0xB9, 0x40, 0x00, 0x00, 0x00,              // mov ecx, 64
      0xE8, 0x36, 0x00, 0x00, 0x00,              // L: call 0x40
      0x01, 0xC3,                                // add ebx, eax
      0xFE, 0x05, 0x2F, 0x00, 0x00, 0x00,        // inc byte [rip+0x2F] (byte 0x41)
      0xFF, 0xC9, 0x75, 0xEF,                    // dec ecx; jnz L
      0xEB, 0xFE};                               // jmp $
  calledLater.resize(0x40, 0x90);
  calledLater.insert(calledLater.end(), {0xB8, 0x05, 0x00, 0x00, 0x00, 0xC3});
  // The direct stores of other kinds, elsewhere on the page: moves of a
  // register and an immediate, SETcc, a shift and a NOT of memory, an x87
  // store.
  const Bytes storeKinds = {
      0xDB, 0xE3,                                // fninit
      0x48, 0x8D, 0x35, 0x77, 0x00, 0x00, 0x00,  // lea rsi, [rip+0x77] (byte 0x80)
      0xB9, 0x20, 0x00, 0x00, 0x00,              // mov ecx, 32
      0x89, 0x06,                                // L: mov [rsi], eax
      0xC6, 0x46, 0x04, 0x77,                    // mov byte [rsi+4], 0x77
      0x0F, 0x95, 0x46, 0x05,                    // setnz byte [rsi+5]
      0xD1, 0x66, 0x08,                          // shl dword [rsi+8], 1
      0xF7, 0x56, 0x0C,                          // not dword [rsi+12]
      0xD9, 0xE8,                                // fld1
      0xDD, 0x5E, 0x18,                          // fstp qword [rsi+24]
      0x48, 0x83, 0xC6, 0x20,                    // add rsi, 32
      0xFF, 0xC0,                                // inc eax
      0xFF, 0xC9, 0x75, 0xE1,                    // dec ecx; jnz L
      0xEB, 0xFE};                               // jmp $
  // The loop calls code at byte 0x40 (mov eax, 5; jmp +0; inc eax; ret)
  // and flips bits of that block's first byte (mov eax / mov edx) or of
  // its last (jmp +0 / jmp +1, over the inc).
  const auto callAndFlip = [](std::uint8_t disp, std::uint8_t bits) {
    Bytes b = {0xB9, 0x40, 0x00, 0x00, 0x00,        // mov ecx, 64
               0xE8, 0x36, 0x00, 0x00, 0x00,        // L: call 0x40
               0x01, 0xC3,                          // add ebx, eax
               0x80, 0x35, disp, 0x00, 0x00, 0x00, bits,  // xor byte [rip+disp], bits
               0xFF, 0xC9, 0x75, 0xEE,              // dec ecx; jnz L
               0xEB, 0xFE};                         // jmp $
    b.resize(0x40, 0x90);
    b.insert(b.end(), {0xB8, 0x05, 0x00, 0x00, 0x00, 0xEB, 0x00, 0x40, 0xC3});
    return b;
  };
  const Bytes calledFirstByte = callAndFlip(0x2D, 0x02);
  const Bytes calledLastByte = callAndFlip(0x33, 0x01);
  // The same in 32-bit code, with absolute addresses.
  Bytes calledLater32 = {
      0xB9, 0x40, 0x00, 0x00, 0x00,              // mov ecx, 64
      0xE8, 0x36, 0x00, 0x00, 0x00,              // L: call 0x40
      0x01, 0xC3,                                // add ebx, eax
      0xFE, 0x05, 0x41, 0x00, 0x03, 0x00,        // inc byte [0x30041]
      0x49, 0x75, 0xF0,                          // dec ecx; jnz L
      0xEB, 0xFE};                               // jmp $
  calledLater32.resize(0x40, 0x90);
  calledLater32.insert(calledLater32.end(), {0xB8, 0x05, 0x00, 0x00, 0x00, 0xC3});
  // A word store across into the next page, into code the loop calls
  // there (mov al, imm8 at 0xFFF with its immediate at 0x1000; ret).
  const Bytes acrossPages = {
      0xB9, 0x40, 0x00, 0x00, 0x00,              // mov ecx, 64
      0xBA, 0xB0, 0x00, 0x00, 0x00,              // mov edx, 0xB0 (dl: the opcode)
      0x66, 0x89, 0x15, 0xEE, 0x0F, 0x00, 0x00,  // L: mov [rip+0xFEE], dx (bytes 0xFFF, 0x1000)
      0xE8, 0xE9, 0x0F, 0x00, 0x00,              // call 0xFFF
      0x01, 0xC3,                                // add ebx, eax
      0xFE, 0xC6,                                // inc dh
      0xFF, 0xC9, 0x75, 0xEC,                    // dec ecx; jnz L
      0xEB, 0xFE};                               // jmp $
  const Bytes acrossPagesFar = {0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90,
                                0x90, 0x90, 0x90, 0x90, 0x90, 0xB0, 0x00, 0xC3};
  const TSmcStoreCase cases[] = {
      {"the next instruction of the running block", true, TSmcPage::kPrivate, nextInstruction, {}, 400},
      {"the next instruction, by a move", true, TSmcPage::kPrivate, movedIntoNext, {}, 200},
      {"the store's own instruction", true, TSmcPage::kPrivate, ownBytes, {}, 400},
      {"an earlier instruction of the loop", true, TSmcPage::kPrivate, earlierInstruction, {}, 400},
      {"elsewhere on the page", true, TSmcPage::kPrivate, elsewhere, {}, 1500},
      {"code called after the store", true, TSmcPage::kPrivate, calledLater, {}, 500},
      {"code called after the store, 32-bit", false, TSmcPage::kPrivate, calledLater32, {}, 500},
      {"the first byte of a block called later", true, TSmcPage::kPrivate, calledFirstByte, {}, 600},
      {"the last byte of a block called later", true, TSmcPage::kPrivate, calledLastByte, {}, 600},
      {"across into the next page", true, TSmcPage::kPrivate, acrossPages, acrossPagesFar, 600},
      {"other kinds of store, elsewhere on the page", true, TSmcPage::kPrivate, storeKinds, {}, 400},
      {"an image page shared with a second view", true, TSmcPage::kSharedImage, elsewhere, {}, 1500},
      {"an image page shared with a second view, the next instruction", true,
       TSmcPage::kSharedImage, nextInstruction, {}, 400},
      {"an image page shared with a second view, the called code", true, TSmcPage::kSharedImage,
       calledLater, {}, 500},
      {"a write breakpoint on the stored byte", true, TSmcPage::kWriteBreakpointHit, elsewhere, {},
       1500},
      {"a write breakpoint elsewhere", true, TSmcPage::kWriteBreakpointElsewhere, calledLater, {},
       500},
  };
  const struct {
    const char* Name;
    TSmcRunKind Kind;
  } kinds[] = {{"called after every step", TSmcRunKind::kCalledEveryStep},
               {"hooked", TSmcRunKind::kHooked},
               {"steps let go by", TSmcRunKind::kGranted}};
  for (const TSmcStoreCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TSmcRunResult oracle = RunSmcStoreCase(c, TSmcRunKind::kOracle);
    if (c.Page == TSmcPage::kWriteBreakpointHit)
      EXPECT_EQ(oracle.Status, CPU_FAULT_DB);
    else
      EXPECT_EQ(oracle.Count, c.Steps) << "the oracle's run ends early, status " << int(oracle.Status);
    for (const auto& k : kinds) {
      const TSmcRunResult kept = RunSmcStoreCase(c, k.Kind);
      EXPECT_TRUE(kept == oracle) << k.Name << ": status " << int(kept.Status) << " / "
                                  << int(oracle.Status) << ", rip " << std::hex << kept.Rip
                                  << " / " << oracle.Rip << ", eax " << kept.Gpr[CPU_RAX] << " / "
                                  << oracle.Gpr[CPU_RAX] << ", ebx " << kept.Gpr[CPU_RBX] << " / "
                                  << oracle.Gpr[CPU_RBX] << std::dec << ", steps " << kept.Count
                                  << " / " << oracle.Count << ", clocks " << kept.Tsc << " / "
                                  << oracle.Tsc;
    }
  }
}

// A processor keeps the direct page of a code page across runs. Where the
// page is given new memory since (decommitted and committed again, with
// another frame) and comes back to the same state word, a store through
// that direct page must version the new frame, not the old one: else the
// code kept from the new bytes runs on after they changed. The store comes
// from code kept on another page, so that no store of the page's own code
// offers its direct page afresh first.
TSmcRunResult RunAfterNewMemory(bool kept, bool* oldWordMoved) {
  TSmcRunResult r;
  TMachineFixture f(true);
  std::uint64_t called = kSmcCode;  // then the caller's page, then a spare one
  EXPECT_EQ(EmuAllocateVirtualMemory(f.Process, &called, 0x3000, 0x3000, 0x3000, 0x40, 7), 0);
  const std::uint64_t caller = called + 0x1000, spare = called + 0x2000;
  std::uint64_t stack = 0x60000;
  EXPECT_EQ(EmuAllocateVirtualMemory(f.Process, &stack, 0x1000, 0x1000, 0x3000, 0x04, 7), 0);
  const Bytes function = {0xB8, 0x05, 0x00, 0x00, 0x00, 0xC3};  // mov eax, 5; ret
  const Bytes loop = {
      0xB9, 0x10, 0x00, 0x00, 0x00,              // mov ecx, 16
      0xE8, 0xF6, 0xEF, 0xFF, 0xFF,              // L: call the function
      0x01, 0xC3,                                // add ebx, eax
      0x80, 0x35, 0xEE, 0xEF, 0xFF, 0xFF, 0x03,  // xor byte [its immediate], 3 (5, 6 by turns)
      0xFF, 0xC9, 0x75, 0xEE,                    // dec ecx; jnz L
      0xEB, 0xFE};                               // jmp $
  f.Poke(called, function);
  f.Poke(caller, loop);
  f.Poke(spare, {0xCC});
  TGuestThread t(f.Process, true);
  TCpuContext& cpu = t.Thread.Cpu;
  cpu.Gpr[CPU_RSP] = stack + 0x800;
  TSmcStepper stepper{0, false};
  cpu.OnStep = TSmcStepper::OnStep;
  cpu.HostSlot5 = &stepper;
  TCpuCodeCache* cache = kept ? CpuCreateCodeCache() : nullptr;
  cpu.CodeCache = cache;
  const auto run = [&] {
    cpu.Rip = caller;
    cpu.Gpr[CPU_RAX] = cpu.Gpr[CPU_RBX] = 0;
    stepper.Limit = cpu.InstructionCount + 1 + 16 * 7;
    CpuRun(&cpu);
  };
  run();
  // The called page's frame goes; the spare page's, freed after it and so
  // handed out first, becomes its new memory, with the function again.
  EXPECT_EQ(EmuFreeVirtualMemory(f.Process, called, 0x1000, 0x4000), 0);
  EXPECT_EQ(EmuFreeVirtualMemory(f.Process, spare, 0x1000, 0x4000), 0);
  std::uint64_t again = called;
  EXPECT_EQ(EmuAllocateVirtualMemory(f.Process, &again, 0, 0x1000, 0x1000, 0x40, 0), 0);
  f.Poke(called, function);
  // The version word the direct page named for the old memory: a store
  // into the new memory must leave it alone.
  const std::uint64_t* oldWord = CpuDirectSlot(&cpu, called)->CodeVersion;
  const std::uint64_t oldValue = oldWord ? *oldWord : 0;
  run();
  *oldWordMoved = oldWord && *oldWord != oldValue;
  CpuDestroyCodeCache(cache);
  r.Status = cpu.LastStatus;
  r.Rip = cpu.Rip;
  r.Rflags = cpu.Rflags;
  r.Tsc = cpu.Tsc;
  r.Count = cpu.InstructionCount;
  std::memcpy(r.Gpr, cpu.Gpr, sizeof r.Gpr);
  r.Code = f.Peek(called, 0x2000);
  return r;
}

TEST(CpuOnMachineMemory, AStoreAfterThePageGotNewMemoryVersionsTheNewMemory) {
  bool moved = false;
  const TSmcRunResult oracle = RunAfterNewMemory(false, &moved);
  const TSmcRunResult kept = RunAfterNewMemory(true, &moved);
  EXPECT_FALSE(moved) << "a store into the page's new memory versioned its old frame";
  EXPECT_EQ(oracle.Gpr[CPU_RCX], 0u);
  EXPECT_EQ(oracle.Gpr[CPU_RBX], 8u * (5 + 6));
  EXPECT_TRUE(kept == oracle) << std::hex << "ebx " << kept.Gpr[CPU_RBX] << " / "
                              << oracle.Gpr[CPU_RBX] << std::dec << ", steps " << kept.Count << " / "
                              << oracle.Count;
}

TEST(CpuOnMachineMemory, PushesGrowTheStackThroughGuardPages) {
  // A 32-bit thread pushes until its stack cannot grow: every guard page on
  // the way is taken silently, the last one ends the push with a stack
  // overflow and leaves ESP where the faulting push found it.
  TMachineFixture f(false);
  TGuestThread t(f.Process, false);
  std::uint64_t stack = 0x300000, teb = 0x7FFDE000, code = 0x10000;
  ASSERT_EQ(EmuAllocateVirtualMemory(f.Process, &stack, 0x10000, 0, 0x2000, 0x04, 2), 0);
  ASSERT_EQ(EmuCommitPages(f.Process, 0x30E000, 0x2000, 0x3), 0);
  ASSERT_EQ(EmuCommitPages(f.Process, 0x30D000, 0x1000, 0x200003), 0);
  ASSERT_EQ(EmuAllocateVirtualMemory(f.Process, &teb, 0x1000, 0x1000, 0x3001, 0x04, 1), 0);
  ASSERT_EQ(EmuAllocateVirtualMemory(f.Process, &code, 0x1000, 0x1000, 0x3000, 0x20, 7), 0);
  f.Poke(code, {0x50, 0xEB, 0xFD});  // push eax; jmp back
  t.Thread.TebAddress = teb;
  t.Thread.StackReservationBase = 0x300000;
  t.Thread.StackLimit = 0x30E000;
  t.Thread.Cpu.Rip = code;
  t.Thread.Cpu.Gpr[CPU_RSP] = 0x310000;
  t.Thread.Cpu.Gpr[CPU_RAX] = 0xA5A5A5A5;
  t.Run(100000);
  EXPECT_EQ(t.Thread.Cpu.LastStatus, CPU_FAULT_STACK);
  EXPECT_EQ(t.Thread.Cpu.Gpr[CPU_RSP], 0x303000u);
  EXPECT_EQ(t.Thread.Cpu.Rip, code);
  EXPECT_EQ(t.Thread.StackLimit, 0x302000u);
  EXPECT_EQ(f.PeekLe(teb + 8, 4), 0x302000u);
  EXPECT_EQ(f.PeekLe(0x303000, 4), 0xA5A5A5A5u);
  EXPECT_EQ(f.PeekLe(0x30FFFC, 4), 0xA5A5A5A5u);
}

}  // namespace
