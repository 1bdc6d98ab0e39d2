// Win32/Magistr: the virus appends a large body to a writable last section
// and overwrites the host's first 512 bytes at the entry point, keeping the
// originals inside its body (XOR-keyed in its second variant). Every
// executable is single-stepped; the branches into the last section are
// watched until one lands on the call that leads into the virus's main
// code, and behind that call the variant's code says where the host's bytes
// lie. The repair writes them back and cuts the body off.
#include <cstring>

#include "families/families.h"
#include "families/family_installs.h"
#include "machine/run/client.h"
#include "machine/machine.h"
#include "remover/framework/descriptor.h"
#include "platform/le_bytes.h"
#include "remover/scan/pe_image.h"
#include "remover/framework/remover.h"
#include "remover/repair/repair_plan.h"
#include "runtime/file.h"

// CALL rel32 with the displacement of either variant.
const char* const MagistrCallSignatures[2] = {"E82C610000", "E804720000"};
// RDTSC; CALL $+5; CLD; POP EAX; MOV EBP, EAX; SUB EBP, 401007h; TEST EBP, EBP; JZ.
const char* const MagistrCaptureSignatureA = "0F31E800000000FC588BE881ED0710400085ED7408";
const char* const MagistrCaptureSignatureB = "E838550000E8B353000085C07408909090908B642408";

namespace {

TMagistrDescriptor* State(TRemoverEx* remover) { return static_cast<TMagistrDescriptor*>(remover->Descriptor); }

uint32_t Ip(const TRemoverEx* remover) { return static_cast<uint32_t>(remover->Regs[16]); }

// Reads exactly `length` guest bytes at base + distance (no wrap).
bool ReadAt(TRemoverEx* remover, uint32_t base, uint32_t distance, void* buffer, uint32_t length) {
  const uint64_t at = uint64_t{base} + distance;
  if (at + length > 0x100000000ULL) return false;
  return remover->ReadGuestMemory(static_cast<uint32_t>(at), buffer, length) == length;
}

}  // namespace

bool Magistr_OnEntryPoint(TRemoverEx* remover) {
  const uint32_t count = remover->FileHeader && remover->Sections ? remover->FileHeader->NumberOfSections : 0;
  if (count == 0) return false;
  const TImageSectionHeader& last = remover->Sections[count - 1];
  if (last.SizeOfRawData < MAGISTR_MIN_RAW || !(last.Characteristics & 0x80000000u)) return false;
  TMagistrDescriptor* state = State(remover);
  state->VirusStart = remover->ImageBase + last.VirtualAddress;
  state->VirusEnd = state->VirusStart + last.VirtualSize;
  state->EntryOffset = remover->OptionalHeader
                           ? remover->RvaToFileSpan(remover->OptionalHeader->AddressOfEntryPoint, MAGISTR_HOST_BYTES)
                           : RM_NO_FILE_OFFSET;
  return true;
}

bool Magistr_OnStep(TRemoverEx* remover) {
  TMagistrDescriptor* state = State(remover);
  if (state->LastEvent != EMU_EV_BRANCH || !remover->Regs) return true;
  const uint32_t a = Ip(remover);
  if (a < state->VirusStart || a >= state->VirusEnd || state->VirusEnd - a > MAGISTR_MAX_TAIL) return true;
  state->PatternAddress = a;
  uint8_t window[MAGISTR_PATTERN_WINDOW];
  const uint32_t got = remover->ReadGuestMemory(a, window, sizeof window);
  for (uint32_t p = 0; p <= MAGISTR_PATTERN_LAST && p + 5 <= got; ++p) {
    if (window[p] != 0xE8) continue;
    bool hit = false;
    for (const char* call : MagistrCallSignatures) hit = hit || MatchHexSignature(window + p, 5, call);
    if (!hit) continue;
    state->CaptureAt = a + p + 5;
    state->StepLimit = MAGISTR_CAPTURE_STEPS;
    state->OnStep = Magistr_CaptureHost;
    break;
  }
  return true;
}

bool Magistr_CaptureHost(TRemoverEx* remover) {
  TMagistrDescriptor* state = State(remover);
  if (!remover->Regs) return false;
  const uint32_t at = state->CaptureAt;
  if (Ip(remover) != at) return true;
  const uint8_t* code = remover->Code;
  if (MatchHexSignature(code, sizeof remover->Code, MagistrCaptureSignatureA)) {
    // The host's bytes go over the entry point: a short read is no repair.
    state->Status = ReadAt(remover, at, MAGISTR_HOST_AT_A, state->HostBytes, MAGISTR_HOST_BYTES)
                        ? FS_INFECTED
                        : FS_CANT_CLEAN;
    return false;
  }
  if (!MatchHexSignature(code, sizeof remover->Code, MagistrCaptureSignatureB)) return true;
  state->Status = FS_CANT_CLEAN;
  uint8_t mov[5];
  if (!ReadAt(remover, at, MAGISTR_HOST_AT_B, state->HostBytes, MAGISTR_HOST_BYTES) ||
      !ReadAt(remover, at, MAGISTR_KEY_AT, mov, sizeof mov) || mov[0] != 0xBA)
    return false;
  uint32_t key = LoadLe32(mov + 1);
  uint8_t flag = 0;
  if (!ReadAt(remover, at, MAGISTR_KEY_FLAG_AT, &flag, 1)) return false;
  if (flag != 1) {
    uint8_t mask[4];
    if (!ReadAt(remover, at, MAGISTR_KEY_MASK_AT, mask, sizeof mask)) return false;
    key ^= LoadLe32(mask);
  }
  for (uint32_t i = 0; i < MAGISTR_HOST_BYTES; i += 4)
    StoreLe32(state->HostBytes + i, LoadLe32(state->HostBytes + i) ^ key);
  state->Status = FS_INFECTED;
  return false;
}

uint8_t Magistr_OnFault(TRemoverEx* remover) {
  // Every fault goes to the guest's own handlers, as the virus expects.
  TMagistrDescriptor* state = State(remover);
  const uint8_t reply = state->FaultCount >= 2 ? EMU_REPLY_END_PROCESS : EMU_REPLY_DELIVER;
  state->FaultCount = 1;
  return reply;
}

TResultCode Magistr_Clean(TRemoverEx* remover, TykBasFile* file) {
  const TMagistrDescriptor* state = State(remover);
  if (state->PatternAddress < state->VirusStart || state->EntryOffset == RM_NO_FILE_OFFSET) return RC_CANNOT_CLEAN;
  TRepairPlan plan(file);
  TResultCode rc = plan.ReadHeaders();
  if (rc < 0) return rc;
  const uint32_t size = state->PatternAddress - state->VirusStart;
  plan.Write(state->EntryOffset, state->HostBytes, MAGISTR_HOST_BYTES);
  plan.ResizeLastSection(size, size);
  return plan.Apply();
}

// The installed form.
namespace {
constexpr TRemoverDescriptor kMagistrForm{.Size = sizeof(TMagistrDescriptor), .Flags = RMF_SINGLE_STEP | RMF_STEP_LEAVES_PROCESSOR,
                                          .StepLimit = 0x1000, .CheckSystem = ReturnSuccess,
                                          .CheckFile = CheckFileEmulateExe, .OnEntryPoint = Magistr_OnEntryPoint,
                                          .OnStep = Magistr_OnStep, .OnFault = Magistr_OnFault,
                                          .Clean = Magistr_Clean};
}  // namespace

PURGIX_FAMILY_ROW(6, Magistr, u"Win32/Magistr", u"zqmagist", "RemoverMagistr");
TResultCode Magistr_Install(TRemoverEx* remover) {
  return InstallFamily<TMagistrDescriptor>(remover, kMagistrForm, LIVE_CHECK_COUNT);
}
