// Win32/Vampiro: the virus appends its body at a file-alignment boundary of
// the writable last section, puts a jump to it over the host's first entry
// bytes and raises MajorImageVersion by 16. The emulation starts directly
// at the body with FS cleared, so the body's exception-frame set-up faults;
// the host's entry address and bytes are then read from the body's data
// (through EBP, as the body addresses them) and put back.
#include <cstring>

#include "cpu/cpu_context.h"
#include "families/families.h"
#include "families/family_installs.h"
#include "machine/run/client.h"
#include "remover/framework/descriptor.h"
#include "platform/le_bytes.h"
#include "remover/scan/pe_image.h"
#include "remover/framework/remover.h"
#include "remover/repair/repair_plan.h"
#include "runtime/crt.h"
#include "runtime/file.h"

const char* const VampiroFaultSignature = "64FF306489208D85022040008985AE24";

namespace {

TVampiroDescriptor* State(TRemoverEx* remover) { return static_cast<TVampiroDescriptor*>(remover->Descriptor); }

constexpr uint32_t kWritable = 0x80000000;
constexpr uint32_t kBodyRead = 256;
// PUSH 0; PUSH 5, then the two displacements from EBP at +6 and +13.
constexpr uint8_t kPushes[4] = {0x6A, 0x00, 0x6A, 0x05};
constexpr uint32_t kPushesLast = 238;
constexpr uint32_t kBytesDispAt = 6;
constexpr uint32_t kEntryDispAt = 13;

const TImageSectionHeader* LastSection(TRemoverEx* remover) {
  if (!remover->FileHeader || !remover->OptionalHeader || !remover->Sections ||
      remover->FileHeader->NumberOfSections == 0)
    return nullptr;
  return &remover->Sections[remover->FileHeader->NumberOfSections - 1];
}

// The section whose virtual range holds a virtual address.
const TImageSectionHeader* SectionOf(TRemoverEx* remover, uint32_t va) {
  const int32_t index = remover->SectionIndexOfVa(va);
  return index < 0 ? nullptr : &remover->Sections[index];
}

}  // namespace

void Vampiro_CheckFile(TRemoverEx* remover, TRemoverDescriptor* descriptor) {
  if (remover->FileKind != FK_PE_EXE || remover->FileSize < VAMPIRO_MIN_FILE_SIZE) return;
  const TImageSectionHeader* last = LastSection(remover);
  if (last && (last->Characteristics & kWritable)) descriptor->Action = RM_ACTION_EMULATE;
}

bool Vampiro_OnEntryPoint(TRemoverEx* remover) {
  TRemoverDescriptor* d = remover->Descriptor;
  d->OnFault = nullptr;
  d->OnBreakpoint = nullptr;
  d->OnStep = nullptr;
  const TImageSectionHeader* last = LastSection(remover);
  if (!last || !(last->Characteristics & kWritable) || last->SizeOfRawData <= VAMPIRO_MIN_RAW_SIZE) return false;
  // A FileAlignment of 0 would never move on, and one that is no power of
  // two is no alignment a loader accepts.
  const uint32_t step = remover->OptionalHeader->FileAlignment;
  if (step == 0 || (step & (step - 1)) != 0) return false;
  const uint64_t start = uint64_t{remover->ImageBase} + last->VirtualAddress;
  for (uint64_t at = 0; at < last->SizeOfRawData; at += step) {
    const uint64_t va = start + at;
    uint8_t bytes[16];
    if (va + sizeof bytes > UINT32_MAX ||
        remover->ReadGuestMemory(static_cast<uint32_t>(va), bytes, sizeof bytes) != sizeof bytes)
      return false;
    if (bytes[0] != 0x9C || bytes[1] != 0x60) continue;
    TVampiroDescriptor* state = State(remover);
    d->OnFault = Vampiro_OnFault;
    d->OnBreakpoint = ReturnZero<bool, TRemoverEx*>;
    d->OnStep = ReturnZero<bool, TRemoverEx*>;
    state->VirusStart = static_cast<uint32_t>(va);
    remover->Cpu->Rip = va;
    remover->Cpu->Seg[CPU_SEG_FS] = TCpuSegment{};
    return true;
  }
  return false;
}

uint8_t Vampiro_OnFault(TRemoverEx* remover) {
  if (!MatchHexSignature(remover->Code, sizeof remover->Code, VampiroFaultSignature)) return EMU_REPLY_END_PROCESS;
  TRemoverDescriptor* d = remover->Descriptor;
  TVampiroDescriptor* state = State(remover);
  // Infected; only entry data that is read and placed in full makes the
  // file cleanable: anything less is "Corrupt", never a repair that writes
  // at offset 0 or cuts the last section to nothing.
  d->Status = FS_CORRUPT;
  const uint32_t ip = static_cast<uint32_t>(remover->Cpu->Rip);
  uint8_t body[kBodyRead];
  const uint32_t got = remover->ReadGuestMemory(ip, body, sizeof body);
  const uint8_t* pushes = nullptr;
  for (uint32_t at = 0; at <= kPushesLast && at + kEntryDispAt + 4 <= got; ++at) {
    if (std::memcmp(body + at, kPushes, sizeof kPushes) == 0) {
      pushes = body + at;
      break;
    }
  }
  if (!pushes) return EMU_REPLY_END_PROCESS;
  const uint32_t bytesDisp = LoadLe32(pushes + kBytesDispAt);
  const uint32_t entryDisp = LoadLe32(pushes + kEntryDispAt);
  if (bytesDisp == 0 || entryDisp == 0) return EMU_REPLY_END_PROCESS;
  const uint32_t ebp = static_cast<uint32_t>(remover->Cpu->Gpr[5]);
  uint8_t entry[4];
  if (remover->ReadGuestMemory(ebp + entryDisp, entry, sizeof entry) != sizeof entry ||
      remover->ReadGuestMemory(ebp + bytesDisp, state->HostEntryBytes, 5) != 5)
    return EMU_REPLY_END_PROCESS;
  const uint64_t hostEntry = uint64_t{LoadLe32(entry)} + remover->ImageBase;
  const TImageSectionHeader* virus = SectionOf(remover, state->VirusStart);
  if (hostEntry > UINT32_MAX || !virus) return EMU_REPLY_END_PROCESS;
  state->HostEntryOffset = remover->VaToFileSpan(static_cast<uint32_t>(hostEntry), 5);
  if (state->HostEntryOffset == RM_NO_FILE_OFFSET) return EMU_REPLY_END_PROCESS;
  state->VirusCut = state->VirusStart - remover->ImageBase - virus->VirtualAddress;
  state->Recorded = 1;
  d->Status = FS_INFECTED;
  return EMU_REPLY_END_PROCESS;
}

TResultCode Vampiro_Clean(TRemoverEx* remover, TykBasFile* file) {
  const TVampiroDescriptor* state = State(remover);
  if (!state->Recorded) return RC_CANNOT_CLEAN;
  TRepairPlan plan(file);
  TResultCode rc = plan.ReadHeaders();
  if (rc < 0) return rc;
  const uint32_t count = plan.Headers().SectionCount();
  if (count == 0) return RC_CANNOT_CLEAN;
  plan.Write(state->HostEntryOffset, state->HostEntryBytes, sizeof state->HostEntryBytes);
  if (plan.Optional->MajorImageVersion >= VAMPIRO_VERSION_MARK) {
    plan.Optional->MajorImageVersion = static_cast<uint16_t>(plan.Optional->MajorImageVersion - VAMPIRO_VERSION_MARK);
    plan.HeadersChanged();
  }
  TImageSectionHeader& last = plan.Sections[count - 1];
  if ((last.Characteristics & kWritable) &&
      (std::memcmp(last.Name, ".rsrc\0\0", 8) == 0 || std::memcmp(last.Name, ".text\0\0", 8) == 0)) {
    last.Characteristics &= ~kWritable;
    plan.HeadersChanged();
  }
  plan.ResizeLastSection(state->VirusCut, state->VirusCut);
  return plan.Apply();
}

// The installed form.
namespace {
constexpr TRemoverDescriptor kVampiroForm{.Size = sizeof(TVampiroDescriptor), .Flags = RMF_NO_API_FILTER,
                                          .CheckSystem = ReturnSuccess, .CheckFile = Vampiro_CheckFile,
                                          .OnEntryPoint = Vampiro_OnEntryPoint, .Clean = Vampiro_Clean};
}  // namespace

PURGIX_FAMILY_ROW(3, Vampiro, u"Win32/Vampiro", u"zqvampir", "RemoverVampiro");
TResultCode Vampiro_Install(TRemoverEx* remover) {
  return InstallFamily<TVampiroDescriptor>(remover, kVampiroForm, LIVE_CHECK_VAMPIRO);
}
