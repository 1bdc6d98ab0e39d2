// Win32/Elkern: the virus sits at the entry point, decrypts itself and sets
// up an exception frame through FS:[0] before it hands over to the host.
// FS is cleared at the entry point, so that set-up faults; the fault moves
// the instruction pointer to the virus's hand-over code, which is
// single-stepped (a few instructions at most) to its jump to the host. The
// repair puts the entry point back (and, for the form that jumps from the
// host's entry, the host's first bytes) and zero-fills the body.
#include <algorithm>
#include <cstring>

#include "cpu/cpu_context.h"
#include "families/families.h"
#include "families/family_callbacks.h"
#include "families/family_installs.h"
#include "machine/run/client.h"
#include "remover/framework/descriptor.h"
#include "platform/le_bytes.h"
#include "remover/scan/pe_image.h"
#include "remover/framework/remover.h"
#include "remover/repair/repair_plan.h"
#include "runtime/file.h"

const char* const ElkernFaultSignatures[ELKERN_FAULT_FORMS] = {
    "64FF31648921BB0000007781C3000001",
    "64FF316489218B5C243481E3000000FF",
    "64FF3164892181C300000100742B6681",
    "64FF3164892181EB0000010081C30000",
};
// CALL next; POP EAX; SUB EAX, imm32.
const char* const ElkernHandOverA = "E800000000582D";

namespace {

TElkernDescriptor* State(TRemoverEx* remover) { return static_cast<TElkernDescriptor*>(remover->Descriptor); }

constexpr uint32_t kVariantA = 'A';
constexpr uint32_t kVariantB = 'B';
constexpr uint32_t kVariantC = 'C';
// Where variant C's hand-over code is looked for, behind the entry.
constexpr uint32_t kVariantCScan = 576;
// Behind the decryptor's set-up where the search starts (variants B, C).
constexpr uint32_t kTracedScan = 32;
constexpr uint32_t kHandOverALast = ELKERN_SCAN_BYTES - 9;
constexpr uint32_t kHandOverBLast = ELKERN_SCAN_BYTES - 17;

uint32_t Ip(TRemoverEx* remover) { return static_cast<uint32_t>(remover->Cpu->Rip); }
uint32_t Reg(TRemoverEx* remover, int index) { return static_cast<uint32_t>(remover->Cpu->Gpr[index]); }
constexpr int kEax = 0;
constexpr int kEbp = 5;

// One counted step of a FindEntry callback: false once the hand-over code
// has had its steps.
bool CountStep(TElkernDescriptor* state) { return ++state->FindSteps <= ELKERN_MAX_FIND_STEPS; }

bool AtJmpEax(const TRemoverEx* remover) { return remover->Code[0] == 0xFF && remover->Code[1] == 0xE0; }

}  // namespace

bool Elkern_OnEntryPoint(TRemoverEx* remover) {
  TElkernDescriptor* state = State(remover);
  remover->Cpu->Seg[CPU_SEG_FS] = TCpuSegment{};
  // Through the checked helper: the 5 bytes a variant B repair writes back
  // must lie in one section's raw data.
  state->VirusEntryOffset = remover->VaToFileSpan(remover->EntryPoint, sizeof state->EntryBytes);
  std::memcpy(state->EntryBytes, remover->Code, sizeof state->EntryBytes);
  const uint8_t first = remover->Code[0];
  if (first == 0xE8 && LoadLe32(remover->Code + 1) == 0) {
    state->Variant = kVariantC;
    FamilySingleStep(remover, true);
    remover->Descriptor->OnStep = Elkern_TraceDecryptor;
    state->ScanStart = remover->EntryPoint + kVariantCScan;
    state->VirusEntry = remover->EntryPoint;
    return Elkern_TraceDecryptor(remover);
  }
  if (first == 0xE8) {
    state->Variant = kVariantA;
    FamilySingleStep(remover, false);
    state->ScanStart = remover->EntryPoint;
    state->VirusEntry = remover->EntryPoint;
    return true;
  }
  if (first == 0xE9 || first == 0x9C) {
    state->Variant = kVariantB;
    FamilySingleStep(remover, true);
    remover->Descriptor->OnStep = Elkern_TraceDecryptor;
    return true;
  }
  return false;
}

bool Elkern_TraceDecryptor(TRemoverEx* remover) {
  TElkernDescriptor* state = State(remover);
  if (state->VirusEntry == 0) state->VirusEntry = Ip(remover);
  if (!state->SeenCall) {
    state->SeenCall = remover->Code[0] == 0xE8;
  } else if (!state->SeenPop) {
    state->SeenPop = remover->Code[0] == 0x5D;
  } else if (!state->SeenNext) {
    state->SeenNext = 1;
  } else if (state->SeenNext == 1) {
    // The instruction behind the POP EBP has set EBP to the body's base.
    state->SeenNext = 2;
    if (state->ScanStart == 0) state->ScanStart = Ip(remover) + kTracedScan;
    FamilySingleStep(remover, false);
    state->SavedEbp = Reg(remover, kEbp);
  }
  return true;
}

uint8_t Elkern_OnFault(TRemoverEx* remover) {
  TElkernDescriptor* state = State(remover);
  bool known = false;
  for (const char* signature : ElkernFaultSignatures)
    known = known || MatchHexSignature(remover->Code, sizeof remover->Code, signature);
  if (!known || state->ScanStart == 0) return EMU_REPLY_END_PROCESS;
  uint8_t scan[ELKERN_SCAN_BYTES];
  if (remover->ReadGuestMemory(state->ScanStart, scan, sizeof scan) != sizeof scan) return EMU_REPLY_END_PROCESS;
  uint32_t found = UINT32_MAX;
  if (state->Variant == kVariantA) {
    for (uint32_t at = 0; at <= kHandOverALast && found == UINT32_MAX; ++at)
      if (MatchHexSignature(scan + at, sizeof scan - at, ElkernHandOverA)) found = at;
    remover->Descriptor->OnStep = Elkern_FindEntryA;
  } else {
    for (uint32_t at = 0; at <= kHandOverBLast && found == UINT32_MAX; ++at) {
      const bool b = scan[at] == 0x81 && scan[at + 1] == 0xED && scan[at + 6] == 0x81 && scan[at + 7] == 0xC5;
      const bool c = scan[at + 12] == 0x55 && scan[at + 13] == 0xC3;
      if (b && (state->Variant == kVariantB || c)) found = at;
    }
    remover->Descriptor->OnStep = state->Variant == kVariantB ? Elkern_FindEntryB : Elkern_FindEntryC;
    remover->Cpu->Gpr[kEbp] = state->SavedEbp;
  }
  if (found == UINT32_MAX) return EMU_REPLY_END_PROCESS;
  remover->Cpu->Rip = uint64_t{state->ScanStart} + found;
  FamilySingleStep(remover, true);
  state->FindSteps = 0;
  return FAMILY_FAULT_GO_ON;
}

bool Elkern_FindEntryA(TRemoverEx* remover) {
  TElkernDescriptor* state = State(remover);
  if (!CountStep(state)) return false;
  if (!AtJmpEax(remover)) return true;
  state->HostEntry = Reg(remover, kEax);
  remover->Descriptor->Status = FS_INFECTED;
  return false;
}

bool Elkern_FindEntryB(TRemoverEx* remover) {
  TElkernDescriptor* state = State(remover);
  if (!CountStep(state)) return false;
  if (!AtJmpEax(remover)) return true;
  state->HostEntry = Reg(remover, kEax);
  remover->Descriptor->Status = FS_INFECTED;
  // The host's first bytes as the virus put them back in memory; the same
  // bytes as the infected entry mean it did not, and nothing can be restored.
  if (remover->ReadGuestMemory(state->HostEntry, state->HostBytes, sizeof state->HostBytes) !=
          sizeof state->HostBytes ||
      std::memcmp(state->HostBytes, state->EntryBytes, sizeof state->HostBytes) == 0)
    remover->Descriptor->Status = FS_CORRUPT;
  return false;
}

bool Elkern_FindEntryC(TRemoverEx* remover) {
  TElkernDescriptor* state = State(remover);
  if (!CountStep(state)) return false;
  if (remover->Code[0] != 0x55 || remover->Code[1] != 0xC3) return true;
  state->HostEntry = Reg(remover, kEbp);
  remover->Descriptor->Status = FS_INFECTED;
  return false;
}

TResultCode Elkern_Clean(TRemoverEx* remover, TykBasFile* file) {
  const TElkernDescriptor* state = State(remover);
  TRepairPlan plan(file);
  TResultCode rc = plan.ReadHeaders();
  if (rc < 0) return rc;
  const uint64_t base = plan.Optional->ImageBase;
  // The host's entry, taken from a register, must lie inside the image.
  if (state->HostEntry < base || state->HostEntry - base >= plan.Optional->SizeOfImage) return RC_CANNOT_CLEAN;
  plan.SetEntryPoint(static_cast<uint32_t>(state->HostEntry - base));
  if (state->Variant == kVariantB) {
    if (state->VirusEntryOffset == RM_NO_FILE_OFFSET) return RC_CANNOT_CLEAN;
    plan.Write(state->VirusEntryOffset, state->HostBytes, sizeof state->HostBytes);
  }
  const uint32_t count = plan.Headers().SectionCount();
  if (count == 0 || state->VirusEntry < base) return RC_CANNOT_CLEAN;
  const uint64_t rva = state->VirusEntry - base;
  const TImageSectionHeader* holder = nullptr;
  for (uint32_t i = 0; i < count && !holder; ++i) {
    const TImageSectionHeader& s = plan.Sections[i];
    if (rva >= s.VirtualAddress && rva - s.VirtualAddress < s.VirtualSize) holder = &s;
  }
  if (!holder) return RC_CANNOT_CLEAN;
  const uint64_t offset = rva - holder->VirtualAddress + holder->PointerToRawData;
  const uint64_t rawEnd = uint64_t{holder->PointerToRawData} + holder->SizeOfRawData;
  if (offset == 0 || offset >= rawEnd) return RC_CANNOT_CLEAN;
  // The zeroed span runs from the virus's entry to its section's end: a
  // host entry inside it, or host bytes put back inside it, would leave a
  // program that no longer starts.
  const uint64_t hostRva = state->HostEntry - base;
  const uint64_t sectionEnd = uint64_t{holder->VirtualAddress} + std::max(holder->VirtualSize, holder->SizeOfRawData);
  if (hostRva >= rva && hostRva < sectionEnd) return RC_CANNOT_CLEAN;
  if (state->Variant == kVariantB && uint64_t{state->VirusEntryOffset} + sizeof state->HostBytes > offset &&
      state->VirusEntryOffset < rawEnd)
    return RC_CANNOT_CLEAN;
  plan.ZeroToSectionEnd(offset);
  rc = plan.Apply();
  if (rc < 0) return rc;
  return state->Variant == kVariantB && state->HostBytes[0] == 0xE9 ? RM_RESCAN_FILE : rc;
}

// The installed form.
namespace {
constexpr TRemoverDescriptor kElkernForm{.Size = sizeof(TElkernDescriptor), .CheckFile = CheckFileEmulateExe,
                                         .OnEntryPoint = Elkern_OnEntryPoint, .OnFault = Elkern_OnFault,
                                         .Clean = Elkern_Clean};
}  // namespace

PURGIX_FAMILY_ROW(4, Elkern, u"Win32/Elkern", u"zqelkern", "RemoverElkern");
TResultCode Elkern_Install(TRemoverEx* remover) {
  return InstallFamily<TElkernDescriptor>(remover, kElkernForm, LIVE_CHECK_COUNT);
}
