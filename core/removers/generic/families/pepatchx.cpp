// Win32/PEPatch.X: a patch adds a 510-byte last section that downloads a
// file and then jumps to the host's entry point. The section is dropped and
// the entry point put back; the patch program itself is deleted.
#include <cstring>

#include "families/families.h"
#include "families/family_installs.h"
#include "remover/descriptor.h"
#include "remover/le_bytes.h"
#include "remover/remover.h"
#include "remover/repair_plan.h"
#include "runtime/file.h"

// "ToFileA", a zero byte, and the first 24 characters of the address the
// patch downloads from.
const uint8_t PEPatchXDownloadText[PEPATCHX_TEXT_LENGTH] = {
    'T', 'o', 'F', 'i', 'l', 'e', 'A', 0,   'h', 't', 't', 'p', ':', '/', '/', 'p',
    'e', 'p', 'a', 't', 'c', 'h', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', '/', 'd'};

namespace {

TPEPatchXDescriptor* State(TRemoverEx* remover) { return static_cast<TPEPatchXDescriptor*>(remover->Descriptor); }

bool MatchDownloadText(TRemover*, const uint8_t* bytes, uint64_t) {
  return std::memcmp(bytes, PEPatchXDownloadText, PEPATCHX_TEXT_LENGTH) == 0;
}

}  // namespace

void PEPatchX_CheckFile(TRemoverEx* remover, TRemoverDescriptor* descriptor) {
  if (remover->FileKind != FK_PE_EXE || !remover->FileHeader || !remover->OptionalHeader ||
      !remover->Sections || remover->FileHeader->NumberOfSections == 0)
    return;
  const TImageOptionalHeader& optional = *remover->OptionalHeader;
  if (optional.SizeOfImage == PEPATCHX_PATCH_IMAGE_SIZE &&
      optional.AddressOfEntryPoint == PEPATCHX_PATCH_ENTRY) {
    // Two header values are not enough to delete a program: the patch must
    // also carry its download code's text.
    if (remover->ScanFileBytes(MatchDownloadText)) {
      descriptor->Action = RM_ACTION_DELETE;
      return;
    }
  }
  const TImageSectionHeader& last = remover->Sections[remover->FileHeader->NumberOfSections - 1];
  if (last.SizeOfRawData == PEPATCHX_SECTION_RAW_SIZE &&
      last.Characteristics == PEPATCHX_SECTION_CHARACTERISTICS)
    descriptor->Action = RM_ACTION_EMULATE;
}

bool PEPatchX_OnEntryPoint(TRemoverEx* remover) {
  if (!remover->FileHeader || !remover->Sections || remover->FileHeader->NumberOfSections == 0) return false;
  const TImageSectionHeader& last = remover->Sections[remover->FileHeader->NumberOfSections - 1];
  const uint64_t start = uint64_t{remover->ImageBase} + last.VirtualAddress;
  if (start + PEPATCHX_TEXT_OFFSET + PEPATCHX_TEXT_LENGTH > UINT32_MAX) return false;
  uint8_t text[PEPATCHX_TEXT_LENGTH];
  if (remover->ReadGuestMemory(static_cast<uint32_t>(start + PEPATCHX_TEXT_OFFSET), text, sizeof text) !=
          sizeof text ||
      std::memcmp(text, PEPatchXDownloadText, sizeof text) != 0)
    return false;
  uint8_t dword[4];
  if (remover->ReadGuestMemory(static_cast<uint32_t>(start), dword, 4) != 4) return false;
  const uint32_t hostEntry = LoadLe32(dword);
  if (hostEntry >= remover->ImageBase && hostEntry <= remover->ImageEnd) {
    State(remover)->HostEntry = hostEntry - remover->ImageBase;
    remover->Descriptor->Status = FS_INFECTED;
  }
  return false;
}

TResultCode PEPatchX_Clean(TRemoverEx* remover, TykBasFile* file) {
  // The host entry comes from the patch's own code: the section goes only
  // when that entry lies in a section that stays.
  TRepairPlan plan(file);
  TResultCode rc = plan.ReadHeaders();
  if (rc < 0) return rc;
  plan.RemoveLastSection(State(remover)->HostEntry);
  return plan.Apply();
}

// The installed form.
namespace {
constexpr TRemoverDescriptor kPEPatchXForm{.Size = sizeof(TPEPatchXDescriptor), .Flags = RMF_SINGLE_STEP,
                                           .StepLimit = 10, .CheckSystem = ReturnSuccess,
                                           .CheckFile = PEPatchX_CheckFile, .OnEntryPoint = PEPatchX_OnEntryPoint,
                                           .Clean = PEPatchX_Clean};
}  // namespace

PURGIX_FAMILY_ROW(10, PEPatchX, u"Win32/PEPatch.X", u"zqpatchx", "RemoverPEPatchX");
TResultCode PEPatchX_Install(TRemoverEx* remover) {
  return InstallFamily<TPEPatchXDescriptor>(remover, kPEPatchXForm, LIVE_CHECK_PEPATCHX);
}
