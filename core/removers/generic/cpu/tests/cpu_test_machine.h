// A minimal machine for CPU tests: sparse 4 KiB pages with read, write and
// execute permissions behind the six context callbacks, and a step callback
// that stops after a given number of steps or at the first non-branch
// status from 9 upward.
#pragma once

#include <xmmintrin.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cpu/cpu_context.h"

enum : std::uint32_t {
  TM_R = 0x1,
  TM_W = 0x2,  // also the page-state "writable" bit the CPU's direct store tests
  TM_X = 0x4,
  TM_RWX = TM_R | TM_W | TM_X,
  TM_CODE = 0x40,  // decoded code is kept from the page under its version (CPU_PAGE_STATE_CODE)
  TM_DIRTY = CPU_PAGE_STATE_WRITTEN,
  TM_COPY_ON_WRITE = 0x100000,
  // A guard page: the first data access to it answers CPU_FAULT_GUARD (once,
  // as the machine does) and takes the guard away.
  TM_GUARD = 0x200000,
};

// The decode fields a step leaves in the context, to compare two runs step
// by step.
struct TDecodeFields {
  std::uint64_t Immediate, EffectiveAddress;
  std::uint16_t Prefixes, OpcodeIndex;
  std::uint8_t Length, PrefixCount, ImmSize, AddressSize, ModRmReg, ModRmRm, Segment, OperandSize;
  bool operator==(const TDecodeFields&) const = default;
};

inline TDecodeFields DecodeFieldsOf(const TCpuContext* cpu) {
  return {cpu->Immediate, cpu->EffectiveAddress, cpu->Prefixes,    cpu->OpcodeIndex,
          cpu->Length,    cpu->PrefixCount,      cpu->ImmSize,     cpu->AddressSize,
          cpu->ModRmReg,  cpu->ModRmRm,          cpu->Segment,     cpu->OperandSize};
}

class TTestMachine;

// What a step leaves that an instruction can change, to compare two runs
// step by step.
struct TStepRecord {
  TCpuStatus Status;
  std::uint64_t Rip, Rflags, Gpr[16];
  TDecodeFields Decode;
  std::uint64_t Cr2, Tsc, BranchSource;
  std::uint32_t InstructionCount, ErrorCode;
  std::uint8_t BranchKind;
  // The access log, the last read (as linear addresses: the twins' host
  // pages differ) and the bytes the logged write left.
  std::uint8_t LogBits, ReadLogSize, WriteLogSize, NoDirectWrite;
  std::uint64_t ReadLogAddress, WriteLogAddress, LastRead, LastReadPage, Written;
  std::uint64_t Xmm[16][2];
  std::uint32_t Mxcsr;
  // The x87 unit: the registers by physical number with their raw images,
  // the control, status and tag words and the last instruction's pointers.
  std::uint64_t Fpr[8], FpuRaw[8][2];
  std::uint8_t FpuRawValid[8];
  std::uint16_t Fcw, Fsw, Ftw, Fop, Fcs, Fds;
  std::uint64_t FpuIp, FpuDp;
  bool operator==(const TStepRecord&) const = default;
};

// The record of the step the step callback was just called for.
TStepRecord StepRecordOf(const TTestMachine& m, const TCpuContext* cpu, TCpuStatus status);
// The fields in which two records differ, named, with both values.
std::string StepDifferences(const TStepRecord& a, const TStepRecord& b);

class TTestMachine {
 public:
  struct TPage {
    std::uint8_t Bytes[4096];
    std::uint32_t State;
    std::uint64_t Version;  // the page's version word (see VersionPages)
    std::uint8_t* Host;     // Bytes, for the processor's direct pages
  };

  TCpuContext Cpu;
  // The decoded-instruction cache of Cpu. With VersionPages the code pages
  // are versioned (TCpuContext::CodePageVersion): every write through the
  // callbacks, Poke and Map gives a page that holds kept code a new
  // version; without it the processor compares the bytes of kept code.
  std::unique_ptr<TCpuCodeCache, void (*)(TCpuCodeCache*)> Cache{CpuCreateCodeCache(),
                                                                  CpuDestroyCodeCache};
  bool VersionPages = true;
  // The data callbacks hand the processor each page they served within one
  // page (TCpuDirectPage), as the machine does: later accesses to it skip
  // the callbacks while the page's state stays as it was.
  bool OfferDirectPages = false;
  // With OfferDirectPages and VersionPages, as the machine's memory does: a
  // dirty page that holds kept code is offered for the processor's own
  // stores (TCpuDirectPage::CodeVersion), and WriteData's store within
  // such a page leaves it watched under a new version.
  bool OfferCodeStores = false;
  std::uint64_t LastVersion = 0;
  std::map<std::uint64_t, std::unique_ptr<TPage>> Pages;
  std::uint32_t StepLimit = 1;
  std::uint32_t Steps = 0;
  std::vector<TCpuStatus> Statuses;
  std::uint32_t ReadCodeCalls = 0;
  std::uint32_t WriteDataCalls = 0;
  std::uint32_t GuardFaults = 0;
  std::vector<std::uint8_t> Ports;  // bytes answered to port input

  explicit TTestMachine(TCpuMode mode = CPU_MODE_PROT32, bool kernel = false);

  void Map(std::uint64_t address, std::uint64_t size, std::uint32_t perms);
  void Protect(std::uint64_t address, std::uint64_t size, std::uint32_t perms);
  void Poke(std::uint64_t address, const void* data, std::size_t size);
  void Poke(std::uint64_t address, std::initializer_list<std::uint8_t> bytes) {
    std::vector<std::uint8_t> v(bytes);
    Poke(address, v.data(), v.size());
  }
  void Peek(std::uint64_t address, void* data, std::size_t size) const;
  std::uint64_t Peek64(std::uint64_t address, unsigned size = 8) const {
    std::uint64_t v = 0;
    Peek(address, &v, size);
    return v;
  }
  TPage* PageAt(std::uint64_t address) const;
  // The guest address of a host byte of a page: 0 for null, ~0 elsewhere
  // (the host addresses of two machines' pages differ).
  std::uint64_t GuestAddressOf(const std::uint8_t* host) const {
    if (!host) return 0;
    for (const auto& [address, page] : Pages)
      if (host >= page->Bytes && host < page->Bytes + sizeof(page->Bytes))
        return address + std::uint64_t(host - page->Bytes);
    return ~0ULL;
  }
  // The guest address of the page whose state word is `state`: 0 for null,
  // ~0 elsewhere.
  std::uint64_t PageOfState(const std::uint32_t* state) const {
    if (!state) return 0;
    for (const auto& [address, page] : Pages)
      if (state == &page->State) return address;
    return ~0ULL;
  }

  // Puts code at `address` (mapping it RWX if needed) and points RIP at it.
  void LoadCode(std::uint64_t address, std::initializer_list<std::uint8_t> bytes);
  void LoadCode(std::uint64_t address, const std::vector<std::uint8_t>& bytes);

  // Runs until `steps` steps were reported or a status of 9 or more came.
  std::uint8_t Run(std::uint32_t steps = 1);
  TCpuStatus LastStatus() const { return Statuses.empty() ? 0xFF : Statuses.back(); }

  void SetMode(TCpuMode mode, bool kernel);

  // A page's bytes are about to change (or the page is new): a new even
  // version, and the page no longer holds kept code.
  void Touch(TPage* page) {
    page->State &= ~std::uint32_t(TM_CODE);
    page->Version = ++LastVersion << 1;
  }
};

// The host's SSE unit runs the guest's scalar doubles only while its MXCSR
// holds no flag the guest's lacks: a clean one while this lives, whatever
// the tests before left in it.
class TCleanHostCsr {
 public:
  TCleanHostCsr() : Saved(_mm_getcsr()) { _mm_setcsr(0x1F80); }
  ~TCleanHostCsr() { _mm_setcsr(Saved); }
  TCleanHostCsr(const TCleanHostCsr&) = delete;
  TCleanHostCsr& operator=(const TCleanHostCsr&) = delete;

 private:
  unsigned Saved;
};
