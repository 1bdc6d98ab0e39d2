// Win32/PEPatch.X: a patch adds a 510-byte last section that downloads a
// file and then jumps to the host's entry point. The section is dropped and
// the entry point put back; the patch program itself is deleted. Both forms
// are told by the download address the patch carries, which is a setting.
#include <cstring>
#include <string>

#include "families/families.h"
#include "families/family_installs.h"
#include "remover/framework/descriptor.h"
#include "remover/framework/front_end.h"
#include "platform/le_bytes.h"
#include "remover/framework/remover.h"
#include "remover/repair/repair_plan.h"
#include "remover/framework/run_outcome.h"
#include "runtime/file.h"

namespace {

// The patch's text as the setting gave it; the notice that nothing is looked
// for is given once while none is set.
struct TDownloadText {
  uint8_t Bytes[PEPATCHX_TEXT_LENGTH] = {};
  bool Set = false;
  bool OffTold = false;
};

TDownloadText& DownloadText() {
  static TDownloadText text;
  return text;
}

TPEPatchXDescriptor* State(TRemoverEx* remover) { return static_cast<TPEPatchXDescriptor*>(remover->Descriptor); }

bool MatchDownloadText(TRemover*, const uint8_t* bytes, uint64_t) {
  return std::memcmp(bytes, DownloadText().Bytes, PEPATCHX_TEXT_LENGTH) == 0;
}

}  // namespace

bool PEPatchX_SetDownloadAddress(const std::string& text, std::string* problem) {
  std::string address = text;
  if (!address.empty() && address.back() == '\n') address.pop_back();
  if (!address.empty() && address.back() == '\r') address.pop_back();
  for (unsigned char c : address) {
    if (c == '\n') {
      *problem = "it holds more than one line; it must hold the address alone";
      return false;
    }
    if (c <= ' ' || c == 0x7F) {
      *problem = "the address holds a blank or a control character";
      return false;
    }
  }
  if (address.compare(0, 7, "http://") != 0) {
    *problem = "the address must begin with http://";
    return false;
  }
  if (address.size() < PEPATCHX_ADDRESS_COMPARED) {
    *problem = "the address has " + std::to_string(address.size()) + " characters; the patch's first " +
               std::to_string(PEPATCHX_ADDRESS_COMPARED) + " are compared, so it must have at least " +
               std::to_string(PEPATCHX_ADDRESS_COMPARED);
    return false;
  }
  TDownloadText& held = DownloadText();
  static constexpr char kPrefix[] = "ToFileA";  // and its zero
  std::memcpy(held.Bytes, kPrefix, sizeof kPrefix);
  std::memcpy(held.Bytes + sizeof kPrefix, address.data(), PEPATCHX_ADDRESS_COMPARED);
  held.Set = true;
  return true;
}

void PEPatchX_ClearDownloadAddress() { DownloadText() = TDownloadText{}; }

const uint8_t* PEPatchX_DownloadText() { return DownloadText().Set ? DownloadText().Bytes : nullptr; }

void PEPatchX_TellIfAddressUnset() {
  TDownloadText& held = DownloadText();
  if (held.Set) return;
  // Nothing this run looks at can be told clean: never an all-clear.
  NoteRunError();
  if (held.OffTold) return;
  held.OffTold = true;
  ShowMessage(PEPATCHX_NO_ADDRESS_MESSAGE);
}

void PEPatchX_CheckFile(TRemoverEx* remover, TRemoverDescriptor* descriptor) {
  // Without the address neither form can be told: nothing is run or deleted.
  if (!DownloadText().Set) return;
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
      !DownloadText().Set || std::memcmp(text, DownloadText().Bytes, sizeof text) != 0)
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
  PEPatchX_TellIfAddressUnset();
  return InstallFamily<TPEPatchXDescriptor>(remover, kPEPatchXForm, LIVE_CHECK_PEPATCHX);
}
