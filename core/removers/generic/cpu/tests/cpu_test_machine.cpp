/*
 * Backs a TCpuContext with sparse guest pages and turns each finished step into a record that two
 * runs can be compared by. The memory callbacks find their machine through Cpu.Machine, check the
 * whole range before moving a byte, then copy and leave pointers to page bytes, state and version
 * in the context. Page state and version words are therefore shared with the processor, and
 * changing them is how kept code and direct pages go stale. A test constructs the machine, maps or
 * loads code, and calls Run, which OnStep ends.
 */
#include "cpu/tests/cpu_test_machine.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

TTestMachine* Self(TCpuContext* cpu) { return static_cast<TTestMachine*>(cpu->Machine); }

// Callers must return this result at once. The kinds passed here are 0 for data reads, 2 for
// writes and 0x10 for code fetches; AccessMemory passes its own access kind.
TCpuStatus PageFault(TCpuContext* cpu, std::uint64_t address, std::uint32_t kind) {
  cpu->Cr[2] = address;
  cpu->ErrorCode = kind;
  return CPU_FAULT_PF;
}

// Checks every page of [address, address + count) for `need`.
TTestMachine::TPage* CheckRange(TTestMachine* m, std::uint64_t address, std::uint64_t count,
                                std::uint32_t need, std::uint64_t* faultAt) {
  // The first page is returned so that single-page callers need no second lookup. A `need` of 0
  // asks only that the pages be mapped.
  TTestMachine::TPage* first = nullptr;
  for (std::uint64_t a = address & ~0xFFFULL;; a += 0x1000) {
    TTestMachine::TPage* p = m->PageAt(a);
    // The fault address is the first byte of the access inside the failing page. For 4 bytes at
    // 0x1FFE, a missing page 0x1000 reports 0x1FFE, while a missing page 0x2000 reports 0x2000.
    if (!p || (p->State & need) != need) {
      *faultAt = std::max(a, address);
      return nullptr;
    }
    if (!first) first = p;
    // Testing after the page check lets a range that ends in the topmost page finish before `a`
    // wraps to 0.
    if (a >= ((address + count - 1) & ~0xFFFULL)) break;
  }
  return first;
}

// A guard page in [address, address + count): the first touch faults once.
bool TouchGuard(TTestMachine* m, TCpuContext* cpu, std::uint64_t address, std::uint64_t count) {
  for (std::uint64_t a = address & ~0xFFFULL; a <= ((address + count - 1) & ~0xFFFULL); a += 0x1000) {
    TTestMachine::TPage* p = m->PageAt(a);
    if (p && (p->State & TM_GUARD)) {
      // Clearing the bit before reporting lets the retried access pass. Only the first guard page
      // found is cleared, so an access over two guard pages faults twice, once per attempt.
      p->State &= ~std::uint32_t(TM_GUARD);
      ++m->GuardFaults;
      cpu->Cr[2] = std::max(a, address);
      return true;
    }
  }
  return false;
}

// The range must have passed CheckRange, since the page pointer is used without a null test.
// Looking the page up for each byte makes page crossings work without a special case.
void Copy(TTestMachine* m, std::uint64_t address, void* buffer, std::uint64_t count, bool write) {
  auto* b = static_cast<std::uint8_t*>(buffer);
  for (std::uint64_t i = 0; i < count; ++i) {
    TTestMachine::TPage* p = m->PageAt(address + i);
    std::uint8_t& cell = p->Bytes[(address + i) & 0xFFF];
    if (write) {
      // Touch clears TM_CODE, so only the first byte stored in a page that holds kept code draws a
      // new version; the remaining bytes find the bit already clear.
      if (p->State & TM_CODE) m->Touch(p);
      cell = b[i];
      p->State |= TM_DIRTY;
    } else {
      b[i] = cell;
    }
  }
}

TCpuStatus ReadCode(TCpuContext* cpu, std::uint64_t address, std::uint64_t count, void* buffer) {
  TTestMachine* m = Self(cpu);
  // Counted before the check, so fetches that fault are included.
  ++m->ReadCodeCalls;
  std::uint64_t at;
  if (!CheckRange(m, address, count, TM_X, &at)) return PageFault(cpu, at, 0x10);
  Copy(m, address, buffer, count, false);
  // The context is given the page of the last byte, not the first: a 4-byte fetch at 0x1FFE
  // records page 0x2000. This needs a count of at least 1.
  const std::uint64_t last = address + count - 1;
  TTestMachine::TPage* page = m->PageAt(last);
  cpu->CodePageBase = last & ~0xFFFULL;
  cpu->CodePage = page->Bytes;
  // Touch hands out even versions, and the low bit marks that code was taken under this one. With
  // LastVersion at 3 the page has version 6, the fetch makes it 7, and the next Touch gives 8,
  // which no longer matches.
  if (m->VersionPages) {
    page->State |= TM_CODE;
    page->Version |= 1;
    cpu->CodePageVersion = &page->Version;
  }
  return CPU_DONE;
}

// With OfferDirectPages, the page of an access served within it: reads
// from any page that allows them, writes to writable pages that hold no
// kept code (a store there must go through WriteData, which versions it).
void OfferDirectPage(TTestMachine* m, TCpuContext* cpu, std::uint64_t address, std::uint64_t count) {
  // An access may end exactly at the page end: offset 0xFFC with 4 bytes sums to 0x1000 and is
  // offered, offset 0xFFD is not.
  if (!m->OfferDirectPages || ((address & 0xFFF) + count) > 0x1000) return;
  TTestMachine::TPage* p = m->PageAt(address);
  // Bit 0 keeps a valid tag apart from 0, which stands for no permission, even for page 0. Address
  // 0x403123 gives tag 0x403001.
  const std::uint64_t tag = (address & ~0xFFFULL) | 1;
  TCpuDirectPage* d = CpuDirectSlot(cpu, address);
  d->ReadTag = (p->State & TM_R) ? tag : 0;
  // One comparison demands TM_W and rules out the other three bits: state 0x3 masks to 0x2 and
  // matches, while 0x43 masks to 0x42 and does not.
  d->WriteTag = (p->State & (TM_W | TM_CODE | TM_COPY_ON_WRITE | TM_GUARD)) == TM_W ? tag : 0;
  d->State = &p->State;
  d->Host = &p->Host;
  // A snapshot to hold against the live word behind State. Setting TM_CODE in ReadCode or changing
  // rights in Protect makes the two differ, which ends the offer.
  d->ExpectState = p->State;
  // TM_DIRTY must already be set, so a code page that was never written is not offered by a read.
  // WriteData sets the bit before it makes its offer.
  const bool codeStores = m->OfferCodeStores && m->VersionPages &&
                          (p->State & (TM_W | TM_CODE | TM_DIRTY | TM_COPY_ON_WRITE | TM_GUARD)) ==
                              (TM_W | TM_CODE | TM_DIRTY);
  d->CodeVersion = codeStores ? &p->Version : nullptr;
  d->CodeHost = codeStores ? p->Host : nullptr;
  // The processor shares the counter Touch draws from, so both take versions from one sequence.
  if (codeStores) cpu->CodeVersionCounter = &m->LastVersion;
  cpu->DirectPagesUsed = 1;
}

TCpuStatus ReadData(TCpuContext* cpu, std::uint64_t address, std::uint64_t count, void* buffer) {
  TTestMachine* m = Self(cpu);
  std::uint64_t at;
  TTestMachine::TPage* p = CheckRange(m, address, count, TM_R, &at);
  // The read of a read-modify-write faults as a write.
  if (!p) return PageFault(cpu, at, cpu->ReadForWrite ? 2 : 0);
  // Guards are tested after permissions, so an access that page-faults leaves the guard armed.
  if (TouchGuard(m, cpu, address, count)) return CPU_FAULT_GUARD;
  Copy(m, address, buffer, count, false);
  // Reached only by a read that succeeded; after a fault these fields still describe the earlier
  // read.
  cpu->LastReadHost = p->Bytes + (address & 0xFFF);
  cpu->LastReadPageFlags = &p->State;
  // Neighbouring guest pages are separate host allocations, so a crossing access has no single
  // host range. Eight bytes at 0x1FFC sum to 0x1004 and set bit 0; the other bits of NoDirectWrite
  // are kept.
  const bool crosses = ((address & 0xFFF) + count) > 0x1000;
  cpu->NoDirectWrite = std::uint8_t((cpu->NoDirectWrite & ~1) | (crosses ? 1 : 0));
  OfferDirectPage(m, cpu, address, count);
  return CPU_DONE;
}

TCpuStatus WriteData(TCpuContext* cpu, std::uint64_t address, std::uint64_t count,
                     const void* buffer) {
  TTestMachine* m = Self(cpu);
  ++m->WriteDataCalls;
  std::uint64_t at;
  if (!CheckRange(m, address, count, TM_W, &at)) return PageFault(cpu, at, 2);
  if (TouchGuard(m, cpu, address, count)) return CPU_FAULT_GUARD;
  TTestMachine::TPage* p = m->PageAt(address);
  // A store that crosses into another page takes the Copy path instead, where Touch ends the watch
  // on each kept-code page it reaches.
  if (m->OfferCodeStores && m->VersionPages && (p->State & TM_CODE) &&
      (address & 0xFFF) + count <= 0x1000) {
    // A store within a watched page keeps it watched, under a new version.
    std::uint8_t* host = p->Bytes + (address & 0xFFF);
    std::memcpy(host, buffer, count);
    p->State |= TM_DIRTY;
    CpuNoteCodeStore(cpu, &p->Version, &m->LastVersion, host, count);
  } else {
    // With `write` true Copy only reads the buffer, so the cast never leads to a store through it.
    Copy(m, address, const_cast<void*>(buffer), count, true);
  }
  // The offer has to follow the store, because its snapshot must include the TM_DIRTY bit just
  // set.
  OfferDirectPage(m, cpu, address, count);
  return CPU_DONE;
}

TCpuStatus AccessMemory(TCpuContext* cpu, std::uint8_t kind, std::uint64_t address,
                        std::uint64_t count, void* buffer, std::uint64_t* done) {
  TTestMachine* m = Self(cpu);
  std::uint64_t at;
  // Only mapping matters here: permissions and guard pages are ignored. On a fault `done` is left
  // untouched.
  if (!CheckRange(m, address, count, 0, &at))
    return PageFault(cpu, at, cpu->ReadForWrite ? std::uint32_t{CPU_ACCESS_WRITE} : kind);
  Copy(m, address, buffer, count, kind == CPU_ACCESS_WRITE);
  if (done) *done = count;
  return CPU_DONE;
}

std::uint8_t OnStep(TCpuContext* cpu, TCpuStatus status) {
  TTestMachine* m = Self(cpu);
  // Recorded before the stop tests, so the status that ends a run is the last entry in Statuses.
  m->Statuses.push_back(status);
  ++m->Steps;
  if (m->Steps >= m->StepLimit) return CPU_STEP_STOP;
  if (status > CPU_BRANCH) return CPU_STEP_STOP;
  return 0;
}

TCpuStatus AccessPort(TCpuContext* cpu, std::uint8_t direction, std::uint16_t, std::uint8_t size,
                      void* buffer) {
  TTestMachine* m = Self(cpu);
  if (direction == CPU_LOG_PORT_IN) {
    // The port number is ignored and nothing is consumed: every input starts again at Ports[0],
    // and bytes past its end read as 0xFF. With Ports holding only 0x12, a 2-byte input yields
    // 0x12, 0xFF. Output is accepted and dropped.
    for (unsigned i = 0; i < size; ++i)
      static_cast<std::uint8_t*>(buffer)[i] = i < m->Ports.size() ? m->Ports[i] : 0xFF;
  }
  return CPU_DONE;
}

}  // namespace

TTestMachine::TTestMachine(TCpuMode mode, bool kernel) {
  CpuReset(&Cpu);
  Cpu.ReadCode = ReadCode;
  Cpu.ReadData = ReadData;
  Cpu.WriteData = WriteData;
  // Both routes use the same functions, so permissions, guards and counters behave alike on
  // either.
  Cpu.DirectReadData = ReadData;
  Cpu.DirectWriteData = WriteData;
  Cpu.AccessMemory = AccessMemory;
  Cpu.OnStep = OnStep;
  Cpu.AccessPort = AccessPort;
  // A raw pointer to this object: moving the machine would leave the callbacks working on the old
  // one.
  Cpu.Machine = this;
  Cpu.CodeCache = Cache.get();
  // Runs after CpuReset because it edits Options and Cr[0] in place rather than setting them
  // whole.
  SetMode(mode, kernel);
}

void TTestMachine::SetMode(TCpuMode mode, bool kernel) {
  Cpu.Mode = mode;
  if (kernel)
    Cpu.Options |= CPU_OPT_KERNEL;
  else
    Cpu.Options &= std::uint8_t(~CPU_OPT_KERNEL);
  if (mode == CPU_MODE_REAL || mode == CPU_MODE_V86) {
    for (int s = 0; s < 6; ++s) Cpu.Seg[s] = {0, 0xFFFF, std::uint8_t(s == CPU_SEG_CS ? 0x9A : 0x93), 0, 0};
    Cpu.StackSize = 2;
    Cpu.Cr[0] &= ~1ULL;
    return;
  }
  // The privilege level goes into the low two selector bits: user mode gives CS 0x33 in long mode,
  // 0x1B in the other protected modes, and 0x23 for the data segments.
  const std::uint16_t rpl = kernel ? 0 : 3;
  const std::uint64_t limit = 0xFFFFFFFFULL;
  Cpu.Seg[CPU_SEG_CS] = {0, limit, 0xFA, std::uint8_t(mode == CPU_MODE_LONG ? 0x20 : 0x40),
                         std::uint16_t((mode == CPU_MODE_LONG ? 0x30 : 0x18) | rpl)};
  for (int s : {CPU_SEG_ES, CPU_SEG_SS, CPU_SEG_DS, CPU_SEG_FS, CPU_SEG_GS})
    Cpu.Seg[s] = {0, limit, 0xF3, 0x40, std::uint16_t(0x20 | rpl)};
  if (mode == CPU_MODE_PROT16) {
    Cpu.StackSize = 2;
  } else {
    Cpu.StackSize = mode == CPU_MODE_LONG ? 8 : 4;
  }
  Cpu.Cr[0] |= 1;
}

TTestMachine::TPage* TTestMachine::PageAt(std::uint64_t address) const {
  // Keys are page-aligned. Each page is its own heap object, so pointers to it survive later
  // insertions into the map.
  auto it = Pages.find(address & ~0xFFFULL);
  return it == Pages.end() ? nullptr : it->second.get();
}

void TTestMachine::Map(std::uint64_t address, std::uint64_t size, std::uint32_t perms) {
  // The start is rounded down and the end is exclusive: Map(0x1FFF, 2) covers pages 0x1000 and
  // 0x2000. Pages already present keep their bytes.
  for (std::uint64_t a = address & ~0xFFFULL; a < address + size; a += 0x1000) {
    auto& p = Pages[a];
    if (!p) {
      p = std::make_unique<TPage>();
      std::memset(p->Bytes, 0, sizeof(p->Bytes));
      p->State = 0;
      p->Host = p->Bytes;
    }
    // Remapping replaces the whole state, TM_CODE included, so the version must change too or code
    // kept from the page would still match.
    Touch(p.get());
    p->State = perms;
  }
}

void TTestMachine::Protect(std::uint64_t address, std::uint64_t size, std::uint32_t perms) {
  // Bits outside TM_RWX survive, and unmapped pages are skipped. Since `perms` is ORed in,
  // TM_GUARD can be added this way but not removed.
  for (std::uint64_t a = address & ~0xFFFULL; a < address + size; a += 0x1000)
    if (TPage* p = PageAt(a)) p->State = (p->State & ~TM_RWX) | perms;
}

void TTestMachine::Poke(std::uint64_t address, const void* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    // Works regardless of page permissions and guards, and creates missing pages readable and
    // writable but not executable.
    if (!PageAt(address + i)) Map(address + i, 1, TM_R | TM_W);
    TPage* p = PageAt(address + i);
    if (p->State & TM_CODE) Touch(p);
    p->Bytes[(address + i) & 0xFFF] = static_cast<const std::uint8_t*>(data)[i];
  }
}

void TTestMachine::Peek(std::uint64_t address, void* data, std::size_t size) const {
  for (std::size_t i = 0; i < size; ++i) {
    // Unmapped bytes read as 0, and looking at a guard page does not trip it.
    TPage* p = PageAt(address + i);
    static_cast<std::uint8_t*>(data)[i] = p ? p->Bytes[(address + i) & 0xFFF] : 0;
  }
}

void TTestMachine::LoadCode(std::uint64_t address, const std::vector<std::uint8_t>& bytes) {
  // Mapping comes first because Poke would create the pages without TM_X and the first fetch would
  // fault. Pages that exist keep their permissions.
  for (std::size_t i = 0; i < bytes.size(); ++i)
    if (!PageAt(address + i)) Map(address + i, 1, TM_RWX);
  Poke(address, bytes.data(), bytes.size());
  // RIP is relative to the CS base: address 0x10100 with base 0x10000 gives 0x100. Set the mode
  // and segment base before loading, or the fetch lands elsewhere.
  Cpu.Rip = address - Cpu.Seg[CPU_SEG_CS].Base;
}

void TTestMachine::LoadCode(std::uint64_t address, std::initializer_list<std::uint8_t> bytes) {
  LoadCode(address, std::vector<std::uint8_t>(bytes));
}

std::uint8_t TTestMachine::Run(std::uint32_t steps) {
  // Steps is never reset here, so the limit is a running total: after 5 steps, Run(3) sets it to
  // 8.
  StepLimit = Steps + steps;
  return CpuRun(&Cpu);
}

TStepRecord StepRecordOf(const TTestMachine& m, const TCpuContext* cpu, TCpuStatus status) {
  // Zeroed first, so Written stays 0 when the step logged no write or one wider than 8 bytes.
  TStepRecord s{};
  s.Status = status;
  s.Rip = cpu->Rip;
  s.Rflags = cpu->Rflags;
  std::memcpy(s.Gpr, cpu->Gpr, sizeof(s.Gpr));
  s.Decode = DecodeFieldsOf(cpu);
  s.Cr2 = cpu->Cr[2];
  s.Tsc = cpu->Tsc;
  s.BranchSource = cpu->BranchSource;
  s.InstructionCount = cpu->InstructionCount;
  s.ErrorCode = cpu->ErrorCode;
  s.BranchKind = cpu->BranchKind;
  s.LogBits = cpu->LogBits;
  s.ReadLogSize = cpu->ReadLogSize;
  s.WriteLogSize = cpu->WriteLogSize;
  s.NoDirectWrite = cpu->NoDirectWrite;
  s.ReadLogAddress = cpu->ReadLogAddress;
  s.WriteLogAddress = cpu->WriteLogAddress;
  s.LastRead = m.GuestAddressOf(cpu->LastReadHost);
  s.LastReadPage = m.PageOfState(cpu->LastReadPageFlags);
  // The value is read back from guest memory, not from the log, so the record must be taken before
  // a later step overwrites it.
  if ((cpu->LogBits & CPU_LOG_WRITE) && cpu->WriteLogSize <= 8)
    s.Written = m.Peek64(cpu->WriteLogAddress, cpu->WriteLogSize);
  for (int i = 0; i < 16; ++i) {
    s.Xmm[i][0] = cpu->Xmm[i].Q[0];
    s.Xmm[i][1] = cpu->Xmm[i].Q[1];
  }
  s.Mxcsr = cpu->Mxcsr;
  for (int n = 0; n < 8; ++n) {
    s.Fpr[n] = cpu->Fpr[n].Q[0];
    s.FpuRaw[n][0] = cpu->FpuRaw[n].Q[0];
    s.FpuRaw[n][1] = cpu->FpuRaw[n].Q[1];
    s.FpuRawValid[n] = cpu->FpuRawValid[n];
  }
  s.Fcw = cpu->Fcw;
  s.Fsw = cpu->Fsw;
  s.Ftw = cpu->Ftw;
  s.Fop = cpu->Fop;
  s.Fcs = cpu->Fcs;
  s.Fds = cpu->Fds;
  s.FpuIp = cpu->FpuIp;
  s.FpuDp = cpu->FpuDp;
  return s;
}

// Returns an empty string when every listed field matches. A member added to TStepRecord needs a
// line here too, or two records could compare unequal with no difference named.
std::string StepDifferences(const TStepRecord& a, const TStepRecord& b) {
  std::string out;
  char buf[160];
  const auto field = [&](const char* name, std::uint64_t x, std::uint64_t y) {
    if (x == y) return;
    // The value from `a` comes first, as in " rip 0x1000/0x1002".
    std::snprintf(buf, sizeof(buf), " %s %#llx/%#llx", name, static_cast<unsigned long long>(x),
                  static_cast<unsigned long long>(y));
    out += buf;
  };
  field("status", a.Status, b.Status);
  field("rip", a.Rip, b.Rip);
  field("rflags", a.Rflags, b.Rflags);
  for (int r = 0; r < 16; ++r) field(("gpr" + std::to_string(r)).c_str(), a.Gpr[r], b.Gpr[r]);
  field("ea", a.Decode.EffectiveAddress, b.Decode.EffectiveAddress);
  field("imm", a.Decode.Immediate, b.Decode.Immediate);
  field("cr2", a.Cr2, b.Cr2);
  field("tsc", a.Tsc, b.Tsc);
  field("branch-source", a.BranchSource, b.BranchSource);
  field("count", a.InstructionCount, b.InstructionCount);
  field("error", a.ErrorCode, b.ErrorCode);
  field("prefixes", a.Decode.Prefixes, b.Decode.Prefixes);
  field("prefix-count", a.Decode.PrefixCount, b.Decode.PrefixCount);
  field("opcode", a.Decode.OpcodeIndex, b.Decode.OpcodeIndex);
  field("length", a.Decode.Length, b.Decode.Length);
  field("imm-size", a.Decode.ImmSize, b.Decode.ImmSize);
  field("address-size", a.Decode.AddressSize, b.Decode.AddressSize);
  field("modrm-reg", a.Decode.ModRmReg, b.Decode.ModRmReg);
  field("modrm-rm", a.Decode.ModRmRm, b.Decode.ModRmRm);
  field("segment", a.Decode.Segment, b.Decode.Segment);
  field("operand-size", a.Decode.OperandSize, b.Decode.OperandSize);
  field("branch-kind", a.BranchKind, b.BranchKind);
  field("log-bits", a.LogBits, b.LogBits);
  field("read-log-size", a.ReadLogSize, b.ReadLogSize);
  field("write-log-size", a.WriteLogSize, b.WriteLogSize);
  field("no-direct-write", a.NoDirectWrite, b.NoDirectWrite);
  field("read-log", a.ReadLogAddress, b.ReadLogAddress);
  field("write-log", a.WriteLogAddress, b.WriteLogAddress);
  field("last-read", a.LastRead, b.LastRead);
  field("last-read-page", a.LastReadPage, b.LastReadPage);
  field("written", a.Written, b.Written);
  for (int r = 0; r < 16; ++r) {
    field(("xmm" + std::to_string(r) + ".lo").c_str(), a.Xmm[r][0], b.Xmm[r][0]);
    field(("xmm" + std::to_string(r) + ".hi").c_str(), a.Xmm[r][1], b.Xmm[r][1]);
  }
  field("mxcsr", a.Mxcsr, b.Mxcsr);
  // The suffixes .lo and .hi name the two 64-bit halves of a register's raw image.
  for (int n = 0; n < 8; ++n) {
    const std::string r = "fpr" + std::to_string(n);
    field(r.c_str(), a.Fpr[n], b.Fpr[n]);
    field((r + ".raw.lo").c_str(), a.FpuRaw[n][0], b.FpuRaw[n][0]);
    field((r + ".raw.hi").c_str(), a.FpuRaw[n][1], b.FpuRaw[n][1]);
    field((r + ".raw-kind").c_str(), a.FpuRawValid[n], b.FpuRawValid[n]);
  }
  field("fcw", a.Fcw, b.Fcw);
  field("fsw", a.Fsw, b.Fsw);
  field("ftw", a.Ftw, b.Ftw);
  field("fop", a.Fop, b.Fop);
  field("fcs", a.Fcs, b.Fcs);
  field("fds", a.Fds, b.Fds);
  field("fpu-ip", a.FpuIp, b.FpuIp);
  field("fpu-dp", a.FpuDp, b.FpuDp);
  return out;
}
